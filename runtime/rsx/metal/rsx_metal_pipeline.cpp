// The Metal engine's pipelines: guest shader functions cached in memory by
// the hash of their HLSL and on disk as translated MSL (with its SPIR-V
// beside it), render pipeline and depth-stencil states from the decoded
// render state, and the host-stall bracket around compiles in cutscenes.
#include <glslang/build_info.h>
#include <spirv_cross_c.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/host_file.h"
#include "platform/host_folders.h"
#include "platform/mtl_spirv.h"
#include "runtime/core/frame_clock.h"
#include "runtime/core/host_clock.h"
#include "runtime/core/switches.h"
#include "runtime/hle/audio/cellAudio.h"
#include "runtime/rsx/metal/rsx_draw_engine.h"
#include "runtime/rsx/metal/rsx_metal_engine_internal.h"
#include "runtime/rsx/rsx_draw_pipeline.h"
#include "runtime/rsx/rsx_hlsl_msl.h"
#include "runtime/rsx/rsx_vertex.h"

namespace {

// The function table, the MSL buffer and the log are fixed in size. A text that would need an
// entry past ENG_FUNCS gets no function, and translated MSL has to fit ENG_MSL_CAP with its
// terminating zero.
constexpr uint32_t ENG_FUNCS = 4096;
constexpr uint32_t ENG_MSL_CAP = 0x80000;
constexpr uint32_t ENG_LOG_CAP = 8192;

// A pipeline's handle is its index here plus one, which leaves 0 free to mean failure. Entries are
// appended only, and the count goes back to zero in eng_pipelines_shutdown.
eng_pipe s_eng_pipe[ENG_MAX_PIPELINES];
uint32_t s_eng_pipe_count = 0;

struct eng_func {
    uint64_t key;
    // Null when translation or compilation failed. The entry is kept all the same, so the same
    // text fails at once next time.
    mtl_function* fn;
    eng_vs_reads vs_reads;  // vertex functions: what they read of the constant block
};
eng_func s_eng_func[ENG_FUNCS];
uint32_t s_eng_func_count = 0;

// One shared work buffer for the current MSL. read_cached or the translator fills it; the compile,
// the disk write and the SPIR-V lookup then read it. A second translation must not start before
// these are done, or they would act on the wrong shader.
char s_msl[ENG_MSL_CAP];
char s_log[ENG_LOG_CAP];

ps3_cap s_compile_reports;

// --- Hooks ------------------------------------------------------------------

int default_cutscene(void*) {
    const frame_clock_services* sv = frame_clock_services_in_force();
    return sv->realtime_cutscene_active ? sv->realtime_cutscene_active(sv->user) : 0;
}
uint64_t default_stall_begin(void*) { return cellAudioHostStallBegin(); }
void default_stall_end(void*, uint64_t start) { cellAudioHostStallEnd(start); }
uint32_t default_vp_cb_serial(void*) { return rsx_draw_engine_vp_cb_serial(); }
const eng_hooks k_default_hooks = {nullptr,           default_cutscene, default_stall_begin, default_stall_end,
                                   nullptr,           default_vp_cb_serial};
const eng_hooks* s_hooks = &k_default_hooks;

// A hook table may leave single entries null. Each of those falls back to the default behaviour,
// while a missing table is dealt with in eng_install_hooks.
int eng_cutscene(void) {
    return s_hooks->realtime_cutscene ? s_hooks->realtime_cutscene(s_hooks->user) : default_cutscene(nullptr);
}

// --- Disk cache ---------------------------------------------------------------

// Found at the first translation after the engine starts, so a start sees
// the folder and maths mode then in force.
bool s_cache_found = false;
std::string s_cache_dir;  // empty: no disk cache

// The folder's name carries what the MSL depends on besides the HLSL: the
// maths mode, the translator's version and the libraries'.
std::string cache_folder_name(void) {
    unsigned sx_major = 0, sx_minor = 0, sx_patch = 0;
    spvc_get_version(&sx_major, &sx_minor, &sx_patch);
    char name[128];
    snprintf(name, sizeof name, "msl-v1-%s-t%u-glslang%d.%d.%d-spvc%u.%u.%u",
             ps3_env_text("KESTRUNE_MSL_FAST") ? "fast" : "precise", RSX_HLSL_MSL_VERSION, GLSLANG_VERSION_MAJOR,
             GLSLANG_VERSION_MINOR, GLSLANG_VERSION_PATCH, sx_major, sx_minor, sx_patch);
    return name;
}

bool make_dir(const std::string& path) { return mkdir(path.c_str(), 0700) == 0 || errno == EEXIST; }

// Any failure here leaves s_cache_dir empty, which turns the disk cache off without stopping
// translation.
void find_cache_dir(void) {
    s_cache_dir.clear();
    char caches[1024];
    if (!host_folder_path(HOST_FOLDER_CACHES, true, caches, sizeof caches)) return;
    std::string dir = std::string(caches) + "/shadercache";
    if (!make_dir(dir)) return;
    dir += "/" + cache_folder_name();
    if (!make_dir(dir)) return;
    struct stat st;
    // mkdir also reports EEXIST for a plain file of that name, so the path counts only once stat
    // shows a directory.
    if (stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) s_cache_dir = dir;
}

const std::string& cache_dir(void) {
    if (!s_cache_found) find_cache_dir();
    // Set even when no folder was found, so a failed search is not repeated for each shader.
    s_cache_found = true;
    return s_cache_dir;
}

// Decodes each sequence to its code point and checks it. The bytes E2 82 AC start with cp = 2, go
// to 2 << 6 | 0x02 = 0x82, then to 0x82 << 6 | 0x2C = 0x20AC, which lies above the three-byte
// minimum 0x800 and passes. Empty input is valid.
bool valid_utf8(const uint8_t* p, size_t n) {
    size_t i = 0;
    while (i < n) {
        const uint8_t c = p[i];
        uint32_t len, cp;
        if (c < 0x80) {
            i++;
            continue;
        } else if ((c & 0xE0) == 0xC0) {
            len = 2;
            cp = c & 0x1F;
        } else if ((c & 0xF0) == 0xE0) {
            len = 3;
            cp = c & 0x0F;
        } else if ((c & 0xF8) == 0xF0) {
            len = 4;
            cp = c & 0x07;
        } else {
            return false;
        }
        // A sequence cut off by the end of the data is refused before its missing bytes are read.
        // The loop condition keeps i below n, so the subtraction cannot wrap.
        if (n - i < len) return false;
        for (uint32_t k = 1; k < len; k++) {
            if ((p[i + k] & 0xC0) != 0x80) return false;
            cp = cp << 6 | (p[i + k] & 0x3F);
        }
        // Overlong forms, surrogates and values above U+10FFFF are not UTF-8.
        const uint32_t min_cp[5] = {0, 0, 0x80, 0x800, 0x10000};
        // C0 80 decodes to 0, below the two-byte minimum 0x80, and is refused as overlong.
        if (cp < min_cp[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
        i += len;
    }
    return true;
}

// Writes through a temporary file renamed over the name, so a reader sees
// the old file or the whole new one.
bool write_atomic(const std::string& path, const void* data, size_t n) {
    // The process id keeps two running copies from writing the same temporary file. The file sits
    // in the target's own folder because rename cannot cross file systems.
    const std::string tmp = path + ".tmp" + std::to_string((long)getpid());
    FILE* f = fopen(tmp.c_str(), "wb");
    if (!f) return false;
    bool ok = fwrite(data, 1, n, f) == n;
    // Buffered data may reach the disk only at fclose, so its result counts too. It stands first
    // in the expression so the file is closed even after a short write.
    ok = fclose(f) == 0 && ok;
    if (ok && rename(tmp.c_str(), path.c_str()) == 0) return true;
    unlink(tmp.c_str());
    return false;
}

// The cached MSL for `base` (path without extension) into s_msl, with its
// SPIR-V recorded under it; false when either is absent or unusable.
bool read_cached(const std::string& base) {
    uint8_t* msl = nullptr;
    uint64_t msl_n = 0;
    // The limit is one byte under the buffer's size, to leave room for the terminator added below.
    if (host_file_read((base + ".msl").c_str(), ENG_MSL_CAP - 1, &msl, &msl_n) != HOST_FILE_OK) return false;
    // The MSL is used as a C string from here on, so a zero byte inside it would silently cut the
    // shader short. Empty files are refused as well.
    bool ok = msl_n > 0 && msl_n < ENG_MSL_CAP && !memchr(msl, 0, msl_n) && valid_utf8(msl, msl_n);
    uint8_t* spv = nullptr;
    uint64_t spv_n = 0;
    if (ok) {
        // SPIR-V is a stream of 32-bit words, so a length that is no multiple of 4 marks a damaged
        // file.
        ok = host_file_read((base + ".spv").c_str(), 64u << 20, &spv, &spv_n) == HOST_FILE_OK && spv_n >= 4 &&
             spv_n % 4 == 0;
    }
    if (ok) {
        memcpy(s_msl, msl, msl_n);
        s_msl[msl_n] = 0;
        // The bytes are copied into real words before use, which gives them the type and alignment
        // of uint32_t.
        std::vector<uint32_t> words(spv_n / 4);
        memcpy(words.data(), spv, spv_n);
        // The record is keyed by the MSL text, so s_msl has to be complete and terminated first.
        // vs_reads_of_msl looks the words up again by the same text.
        mtl_spirv_record(s_msl, words.data(), words.size());
    }
    free(msl);
    free(spv);
    return ok;
}

void write_cached(const std::string& base) {
    // The first call, with no buffer, only asks for the word count; the second fetches the words.
    // A count of 0 means no SPIR-V is recorded for this text, and then nothing is written, since
    // read_cached would refuse an MSL file on its own.
    const size_t n = mtl_spirv_lookup(s_msl, nullptr, 0);
    if (n == 0) return;
    std::vector<uint32_t> words(n);
    mtl_spirv_lookup(s_msl, words.data(), n);
    // The SPIR-V first: an MSL file without one counts as absent.
    if (!write_atomic(base + ".spv", words.data(), n * 4)) return;
    write_atomic(base + ".msl", s_msl, strlen(s_msl));
}

// --- Shader functions ---------------------------------------------------------------

void dump_shader(const char* name, const char* text) {
    // The switch is read once, at the first call, and later changes to it have no effect. Unset or
    // empty means no dumps.
    static const char* s_dir = [] {
        const char* v = ps3_env_text("KESTRUNE_METAL_SHADER_DUMP");
        return v && *v ? v : nullptr;
    }();
    if (!s_dir) return;
    char path[1025];
    // A path that would be cut off is skipped, as the shortened name could point at another file.
    if (snprintf(path, sizeof path, "%s/%s", s_dir, name) >= (int)sizeof path) return;
    FILE* f = fopen(path, "w");
    if (!f) return;
    fputs(text, f);
    fclose(f);
}

mtl_function* compile_guest_function(const char* name) { return eng_compile_main0(s_bk.dev, s_msl, name); }

double ms_since(uint64_t start_ns) { return (double)(ps3_mono_ns() - start_ns) / 1e6; }

void compile_report(const char* what, double ms, int cached) {
    // The time is tested first, so compiles under 15 ms do not use up the 100 reports.
    if (ms < 15.0 || !ps3_cap_first(&s_compile_reports, 100)) return;
    printf("[AV] compile=%s ms=%.2f cached=%d scene=%d\n", what, ms, cached, eng_cutscene());
}

// The constant-block slots the SPIR-V of the MSL in s_msl reads.
eng_vs_reads vs_reads_of_msl(void) {
    std::vector<uint32_t> words(mtl_spirv_lookup(s_msl, nullptr, 0));
    mtl_spirv_lookup(s_msl, words.data(), words.size());
    return eng_vs_reads_of_spirv(words.data(), words.size());
}

// Looks in memory first, then on disk, and translates last. The table keeps ownership of the
// returned function until shutdown, so callers must not release it. Null means the table is full
// or the shader failed, now or earlier.
mtl_function* eng_function(const char* text, int stage, const char* prefix, eng_vs_reads* reads = nullptr) {
    uint64_t key = ENG_FNV_BASIS;
    // FNV-1a over the HLSL bytes up to the terminator. The key serves both the table and the file
    // names, so changing the hash orphans the files already on disk.
    for (const char* p = text; *p; p++) key = (key ^ (uint8_t)*p) * ENG_FNV_PRIME;
    for (uint32_t i = 0; i < s_eng_func_count; i++) {
        if (s_eng_func[i].key != key) continue;
        if (reads) *reads = s_eng_func[i].vs_reads;
        return s_eng_func[i].fn;
    }
    if (s_eng_func_count >= ENG_FUNCS) return nullptr;
    const uint64_t start = ps3_mono_ns();
    char hlsl_name[64], msl_name[64], label[64];
    snprintf(hlsl_name, sizeof hlsl_name, "%s_%016llx.hlsl", prefix, (unsigned long long)key);
    snprintf(msl_name, sizeof msl_name, "%s_%016llx.msl", prefix, (unsigned long long)key);
    snprintf(label, sizeof label, "%s %016llx", prefix, (unsigned long long)key);
    dump_shader(hlsl_name, text);
    const std::string& dir = cache_dir();
    char base_name[64];
    snprintf(base_name, sizeof base_name, "%s_%016llx", prefix, (unsigned long long)key);
    const std::string base = dir.empty() ? std::string() : dir + "/" + base_name;
    mtl_function* fn = nullptr;
    int cached = 0;
    // Cached MSL that no longer compiles leaves fn null. Control then falls into the translation
    // below, and a good result overwrites the bad files.
    if (!dir.empty() && read_cached(base)) {
        fn = compile_guest_function(hlsl_name);
        if (fn) {
            dump_shader(msl_name, s_msl);
            cached = 1;
        }
    }
    if (!fn) {
        if (rsx_hlsl_to_msl(text, stage, s_msl, ENG_MSL_CAP, s_log, ENG_LOG_CAP) != 0) {
            fprintf(stderr, "[rsx engine/metal] %s %016llx: %s\n", prefix, (unsigned long long)key, s_log);
        } else {
            dump_shader(msl_name, s_msl);
            fn = compile_guest_function(label);
            // Only MSL that has compiled is stored, so a translation the Metal compiler refuses
            // never reaches the disk.
            if (fn && !dir.empty()) write_cached(base);
        }
    }
    compile_report(prefix, ms_since(start), cached);
    eng_vs_reads vs_reads{};
    // This stays set for fragment functions and failed compiles, where no SPIR-V is scanned. Only
    // a working vertex function replaces it with its scanned reads.
    vs_reads.all = 1;
    if (fn && stage == 0) vs_reads = vs_reads_of_msl();
    if (reads) *reads = vs_reads;
    // Failures are stored too. Without that, a draw using a broken shader would translate it again
    // each time its pipeline is asked for.
    s_eng_func[s_eng_func_count++] = {key, fn, vs_reads};
    return fn;
}

// --- Render state -------------------------------------------------------------------------

mtl_blend_factor blend_factor(uint32_t v) {
    switch (v) {
    case 0: return MTL_BLEND_ZERO;
    case 0x300: return MTL_BLEND_SRC_COLOR;
    case 0x301: return MTL_BLEND_ONE_MINUS_SRC_COLOR;
    case 0x302: return MTL_BLEND_SRC_ALPHA;
    case 0x303: return MTL_BLEND_ONE_MINUS_SRC_ALPHA;
    case 0x304: return MTL_BLEND_DST_ALPHA;
    case 0x305: return MTL_BLEND_ONE_MINUS_DST_ALPHA;
    case 0x306: return MTL_BLEND_DST_COLOR;
    case 0x307: return MTL_BLEND_ONE_MINUS_DST_COLOR;
    case 0x308: return MTL_BLEND_SRC_ALPHA_SATURATED;
    default: return MTL_BLEND_ONE;
    }
}

mtl_blend_op blend_op(uint32_t v) {
    switch (v) {
    case 0x8007: return MTL_BLEND_MIN;
    case 0x8008: return MTL_BLEND_MAX;
    case 0x800A: return MTL_BLEND_SUBTRACT;
    case 0x800B: return MTL_BLEND_REVERSE_SUBTRACT;
    default: return MTL_BLEND_ADD;
    }
}

mtl_compare compare_of(uint32_t func) {
    // OpenGL's compare enums run from 0x200 (never) to 0x207 (always). 0x203, less or equal, gives
    // 3 and is cast directly, so mtl_compare must number its first seven values in the same order.
    // Values below 0x200 wrap to a large number and end as ALWAYS, as does 0x207.
    const uint32_t v = func - 0x200;
    return v < 7 ? (mtl_compare)v : MTL_COMPARE_ALWAYS;
}

// OpenGL's stencil enums again. KEEP, 0x1E00, is reached through the default together with unknown
// values.
mtl_stencil_op stencil_op(uint32_t v) {
    switch (v) {
    case 0: return MTL_STENCIL_ZERO;
    case 0x150A: return MTL_STENCIL_INVERT;
    case 0x1E01: return MTL_STENCIL_REPLACE;
    case 0x1E02: return MTL_STENCIL_INCREMENT_CLAMP;
    case 0x1E03: return MTL_STENCIL_DECREMENT_CLAMP;
    case 0x8507: return MTL_STENCIL_INCREMENT_WRAP;
    case 0x8508: return MTL_STENCIL_DECREMENT_WRAP;
    default: return MTL_STENCIL_KEEP;
    }
}

// Reinterprets the register bits as a float. Infinities and NaN become 0, so a bad depth offset
// cannot reach the bias, slope or clamp.
float float_of(uint32_t bits) {
    float f;
    memcpy(&f, &bits, 4);
    return std::isfinite(f) ? f : 0.0f;
}

// From the lowest bit up the nibble holds alpha, red, green and blue. 0xE therefore writes colour
// and leaves alpha alone.
uint32_t mask_of_nibble(uint32_t t) {
    return (t & 1 ? (uint32_t)MTL_WRITE_ALPHA : 0u) | (t & 2 ? (uint32_t)MTL_WRITE_RED : 0u) | (t & 4 ? (uint32_t)MTL_WRITE_GREEN : 0u) |
           (t & 8 ? (uint32_t)MTL_WRITE_BLUE : 0u);
}

// Chooses how targets 1 to 3 get their masks. 0 gives them target 0's mask and blend switch; 1,
// the default, uses their own nibble; any other value takes target 0's mask when the nibble is not
// zero, and writes nothing when it is.
int64_t mrt_mode(void) {
    static const int64_t s_mode = ps3_env_i64("KESTRUNE_METAL_MRT_MASK", 1);
    return s_mode;
}

// Returns a handle from 1 up, or 0 on failure. The table entry is filled and counted only after
// both state objects exist, so a failure leaves no half-built pipeline behind.
uint32_t build_pipeline(const char* vs_text, const char* fs_text, const eng_render_state* rs,
                        const rsx_vertex_layout_plan* layout, uint32_t stride, uint32_t color_format,
                        uint32_t target_count) {
    // These checks come before any shader work, so a full table or a missing device costs no
    // compile.
    if (!stride || !s_bk.dev || !s_bk.guest_shaders || s_eng_pipe_count >= ENG_MAX_PIPELINES || !rs) return 0;
    const uint32_t n = target_count < 1 ? 1 : target_count > 4 ? 4 : target_count;
    eng_vs_reads vs_reads{};
    mtl_function* vs = eng_function(vs_text, 0, "vp", &vs_reads);
    mtl_function* fs = eng_function(fs_text, 1, "fp");
    if (!vs || !fs) return 0;
    mtl_pipeline_desc pd{};
    pd.vertex = vs;
    pd.fragment = fs;
    const uint32_t attrs = layout ? (layout->count > 16 ? 16u : layout->count) : 0u;
    // Each attribute is a float4 in one interleaved buffer, 16 bytes apart: attribute 3 starts at
    // byte 48. The draw code has to bind that buffer at index 30, the slot whose stride is set
    // below.
    for (uint32_t i = 0; i < attrs; i++) pd.attributes[i] = {MTL_VF_FLOAT4, 16 * i, 30};
    pd.layout_stride[30] = stride;
    pd.depth_format = pd.stencil_format = MTL_PF_DEPTH32_FLOAT_STENCIL8;
    const uint32_t cm = rs->color_mask;
    // The guest mask has one byte per channel, and any set bit in a byte enables that channel.
    // 0x00FFFFFF writes colour without alpha.
    const uint32_t base_mask = (cm & 0xFF ? (uint32_t)MTL_WRITE_BLUE : 0u) | (cm & 0xFF00 ? (uint32_t)MTL_WRITE_GREEN : 0u) |
                               (cm & 0xFF0000 ? (uint32_t)MTL_WRITE_RED : 0u) | (cm & 0xFF000000u ? (uint32_t)MTL_WRITE_ALPHA : 0u);
    const int64_t mode = mrt_mode();
    for (uint32_t i = 0; i < n; i++) {
        mtl_color_attachment_desc& c = pd.color[i];
        c.format = eng_pixel_format(color_format);
        bool blend = rs->blend != 0;
        c.write_mask = base_mask;
        if (i >= 1 && mode != 0) {
            // Each target has its own nibble and blend bit. For target 2 the shift is 8, which
            // brings bits 8 to 11 down, and bit 2 of blend_mrt switches its blending.
            const uint32_t t = rs->color_mask_mrt >> (4 * i);
            blend = (rs->blend_mrt >> i) & 1;
            c.write_mask = mode != 1 && (t & 0xF) ? base_mask : mask_of_nibble(t);
        }
        // Only the on/off switch differs between targets; factors and operations are the same for
        // all of them.
        if (blend) {
            c.blending = true;
            c.src_rgb = blend_factor(rs->blend_src_color);
            c.dst_rgb = blend_factor(rs->blend_dst_color);
            c.src_alpha = blend_factor(rs->blend_src_alpha);
            c.dst_alpha = blend_factor(rs->blend_dst_alpha);
            c.rgb_op = blend_op(rs->blend_eq_color);
            c.alpha_op = blend_op(rs->blend_eq_alpha);
        }
    }
    mtl_error err{};
    mtl_pipeline* pso = mtl_device_new_pipeline(s_bk.dev, &pd, &err);
    if (!pso) {
        fprintf(stderr, "[rsx engine/metal] pipeline state failed: %s\n", err.description);
        return 0;
    }
    mtl_depth_stencil_desc dd{};
    // With the depth test off every fragment passes and depth is not written, even if depth_write
    // is set. This is OpenGL's rule.
    dd.depth_compare = rs->depth_test ? compare_of(rs->depth_func) : MTL_COMPARE_ALWAYS;
    dd.depth_write = rs->depth_test && rs->depth_write;
    if (rs->stencil_test) {
        dd.stencil_enabled = true;
        dd.front = {compare_of(rs->stencil_func), stencil_op(rs->stencil_fail), stencil_op(rs->stencil_zfail),
                    stencil_op(rs->stencil_pass), rs->stencil_func_mask, rs->stencil_write_mask};
        // With two-sided stencil the back face takes its own compare function and operations,
        // while the masks are the front's. Otherwise it copies the front.
        dd.back = rs->two_sided_stencil
                      ? mtl_stencil_desc{compare_of(rs->back_stencil_func), stencil_op(rs->back_stencil_fail),
                                         stencil_op(rs->back_stencil_zfail), stencil_op(rs->back_stencil_pass),
                                         rs->stencil_func_mask, rs->stencil_write_mask}
                      : dd.front;
    }
    mtl_depth_stencil* ds = mtl_device_new_depth_stencil(s_bk.dev, &dd);
    if (!ds) {
        // No handle has been given out yet, so nobody else could release this pipeline.
        mtl_pipeline_release(pso);
        return 0;
    }
    eng_pipe& p = s_eng_pipe[s_eng_pipe_count];
    p = eng_pipe{pso, ds, MTL_CULL_NONE, MTL_WINDING_CLOCKWISE, 0, 0, 0, vs_reads};
    if (rs->cull) {
        p.cull = rs->cull_face == 0x404 || rs->cull_face == 0x408 ? MTL_CULL_FRONT
                 : rs->cull_face == 0x405                          ? MTL_CULL_BACK
                                                                   : MTL_CULL_NONE;
    }
    p.winding = rs->front_face == 0x901 ? MTL_WINDING_COUNTER_CLOCKWISE : MTL_WINDING_CLOCKWISE;
    if (rs->poly_offset) {
        const float factor = float_of(rs->poly_offset_factor), units = float_of(rs->poly_offset_units);
        p.bias = units;
        p.slope = factor;
        // Only passes that write depth and no colour get a clamp; for others it stays 0, which
        // Metal takes as no clamp.
        if (rs->color_mask == 0 && rs->depth_write) {
            // A bound on the offset that grows with units and factor. Units 4 and factor 2 give
            // about 0.0000002 + 2 * 3 / 1024 = 0.0059; from a factor of about 6.83 the 0.02 limit
            // takes over.
            float s = std::fabs(units) / 16777215.0f + std::fabs(factor) * 3.0f / 1024.0f;
            if (s > 0.02f) s = 0.02f;
            // The clamp takes the sign of the offset, because Metal reads a positive clamp as an
            // upper bound and a negative one as a lower bound. If either value is positive, the
            // positive form wins.
            p.clamp = factor > 0 || units > 0 ? s : std::fmin(factor, units) < 0 ? -s : 0.0f;
        }
    }
    return ++s_eng_pipe_count;
}

}  // namespace

// Only the pointer is kept, so the table must outlive its use. Null puts the defaults back.
void eng_install_hooks(const eng_hooks* hooks) { s_hooks = hooks ? hooks : &k_default_hooks; }

uint32_t eng_vp_cb_serial(void) {
    return s_hooks->vp_cb_serial ? s_hooks->vp_cb_serial(s_hooks->user) : rsx_draw_engine_vp_cb_serial();
}
const eng_hooks* eng_hooks_in_force(void) { return s_hooks; }

uint32_t eng_pipeline_create(void*, const char* vs, const char* fs, const eng_render_state* rs,
                             const rsx_vertex_layout_plan* layout, uint32_t stride, uint32_t color_format,
                             uint32_t target_count) {
    // Asked once and kept, so begin and end stay paired even if the cutscene starts or stops
    // during the compile.
    const int scene = eng_cutscene();
    uint64_t stall = 0;
    if (scene) stall = s_hooks->stall_begin ? s_hooks->stall_begin(s_hooks->user) : cellAudioHostStallBegin();
    const uint64_t start = ps3_mono_ns();
    const uint32_t h = build_pipeline(vs, fs, rs, layout, stride, color_format, target_count);
    // Every way out ends the stall: a mark left set would silence the mixer.
    if (scene) {
        if (s_hooks->stall_end)
            s_hooks->stall_end(s_hooks->user, stall);
        else
            cellAudioHostStallEnd(stall);
    }
    compile_report("pipeline_total", ms_since(start), -1);
    return h;
}

// The entry is emptied but not reused and the count stays, so the other handles keep their
// meaning. ENG_MAX_PIPELINES thus limits pipelines created between shutdowns, not those alive.
void eng_pipeline_release(void*, uint32_t handle) {
    if (handle < 1 || handle > s_eng_pipe_count) return;
    eng_pipe& p = s_eng_pipe[handle - 1];
    mtl_pipeline_release(p.pso);
    mtl_depth_stencil_release(p.ds);
    p.pso = nullptr;
    p.ds = nullptr;
}

// Null for 0, for handles out of range and for released pipelines. The pointer leads into the
// static table, so its contents change when the handle is released.
const eng_pipe* eng_pipe_at(uint32_t handle) {
    if (handle < 1 || handle > s_eng_pipe_count || !s_eng_pipe[handle - 1].pso) return nullptr;
    return &s_eng_pipe[handle - 1];
}

bool eng_pipeline_info_of(uint32_t handle, eng_pipeline_info* out) {
    const eng_pipe* p = eng_pipe_at(handle);
    if (!p) return false;
    *out = {p->pso, p->ds, p->cull, p->winding, p->bias, p->slope, p->clamp};
    return true;
}

// Builds a pipeline with one unblended colour target from two functions of the helper library. The
// caller owns the result; on null, err tells why.
mtl_pipeline* eng_helper_pipeline(const char* vs, const char* fs, mtl_pixel_format f, mtl_error* err) {
    *err = mtl_error{};
    if (!s_eng_helper_lib) {
        snprintf(err->description, sizeof err->description, "no helper library");
        return nullptr;
    }
    mtl_pipeline_desc pd{};
    pd.vertex = mtl_library_new_function(s_eng_helper_lib, vs);
    pd.fragment = mtl_library_new_function(s_eng_helper_lib, fs);
    pd.color[0].format = f;
    pd.color[0].write_mask = MTL_WRITE_ALL;
    mtl_pipeline* p = mtl_device_new_pipeline(s_bk.dev, &pd, err);
    // The pipeline state keeps what it needs of the functions, so both can go whether or not the
    // build worked.
    mtl_function_release(pd.vertex);
    mtl_function_release(pd.fragment);
    return p;
}

void eng_pipelines_shutdown(void) {
    for (uint32_t i = 0; i < s_eng_pipe_count; i++) eng_pipeline_release(nullptr, i + 1);
    // Reset only after the loop, because eng_pipeline_release checks each handle against this
    // count.
    s_eng_pipe_count = 0;
    for (uint32_t i = 0; i < s_eng_func_count; i++) mtl_function_release(s_eng_func[i].fn);
    s_eng_func_count = 0;
    // Makes the next translation look for the folder again, so a restarted engine picks up a
    // changed setting.
    s_cache_found = false;
}

void eng_dump_shader(const char* name, const char* text) { dump_shader(name, text); }

mtl_function* eng_compile_main0(mtl_device* dev, const char* msl, const char* label) {
    // Guest programs round as the guest's hardware does: no fused or
    // reordered float arithmetic.
    const mtl_compile_options precise{false};
    mtl_error err{};
    mtl_library* lib = mtl_device_new_library_with_options(dev, msl, &precise, &err);
    if (!lib) {
        fprintf(stderr, "[RSX metal] %s: MSL compile failed: %s\n", label, err.description);
        return nullptr;
    }
    // SPIRV-Cross renames the entry point to main0, since MSL does not allow a function called
    // main. The function stays valid after its library is released.
    mtl_function* fn = mtl_library_new_function(lib, "main0");
    mtl_library_release(lib);
    if (!fn) fprintf(stderr, "[RSX metal] %s: no main0 in the compiled MSL\n", label);
    return fn;
}

mtl_blend_factor eng_blend_factor(uint32_t v) { return blend_factor(v); }
mtl_blend_op eng_blend_op(uint32_t v) { return blend_op(v); }
mtl_compare eng_compare_of(uint32_t func) { return compare_of(func); }
mtl_stencil_op eng_stencil_op(uint32_t v) { return stencil_op(v); }

uint32_t eng_metal_pipeline_count(void) { return s_eng_pipe_count; }
uint32_t eng_metal_function_count(void) { return s_eng_func_count; }
// May run the folder search itself. The text is empty without a disk cache, and the pointer holds
// only until the search runs again after a shutdown.
const char* eng_shader_cache_dir(void) { return cache_dir().c_str(); }
