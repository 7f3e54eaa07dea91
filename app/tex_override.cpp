/*
 * Replaces textures by image files found through a hash of the original texels and size. Init
 * scans the folders into fixed tables: HD assets (.dds, .hdp, .png) indexed by hash, and button
 * prompts per style. It then registers tex_override_callback, which hashes the texture it is
 * offered and answers with a prompt patched into HD data, a prompt alone, HD data alone, or
 * nothing. File contents are read when first needed; prompts and the bases of .hdp patches stay in
 * memory, while other HD data is read again for each answer and handed over. Style and hit counts
 * are atomics; the tables are plain memory.
 */
#include "app/tex_override.h"

#include <dirent.h>
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <stb_image.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/host_file.h"
#include "runtime/core/fnv.h"
#include "runtime/core/switches.h"
#include "runtime/rsx/metal/rsx_draw_engine.h"
#include "runtime/rsx/rsx_texture.h"

namespace {

constexpr uint32_t k_max_hd = 4096;
constexpr uint32_t k_max_prompts = 256;
constexpr uint32_t k_max_side = 8192;
constexpr size_t k_path_max = 512;
constexpr uint64_t k_mib = 1ull << 20;

struct HdAsset {
    uint64_t hash;
    uint64_t base_hash;
    uint32_t width, height, levels;
    uint32_t data_offset;
    uint32_t file_size;
    int is_png, is_hdp;
    int resident;
    int load_attempted, failed;
    uint8_t* resident_data;
    uint32_t resident_bytes;
    char path[k_path_max];
};

// pixels and patch are loaded at most once each, guarded by tried and patch_tried, and stay owned
// by the table. pixels comes from stb_image and patch from read_file_bytes, so free_tables
// releases them by different calls.
struct PromptAsset {
    uint64_t hash;
    uint32_t width, height;
    uint8_t* pixels;
    int tried;
    uint8_t* patch;
    uint32_t patch_size, patch_width, patch_height, patch_levels;
    int patch_tried;
    char path[k_path_max];
};

struct PromptTable {
    int found;
    uint32_t count;
    PromptAsset assets[k_max_prompts];
};

// A hash and the asset it names, kept sorted by hash for the hook's lookup.
struct HashIndex {
    uint64_t hash;
    uint32_t index;
};

int s_hd_enabled;
uint32_t s_hd_count;
HdAsset s_hd[k_max_hd];
HashIndex s_hd_index[k_max_hd];
uint64_t s_hd_budget_used;
uint64_t s_hd_budget_bytes = 512 * k_mib;
// Indexed by style: 1 xbox, 2 nintendo. Slot 0 is never scanned and stays empty, as style 0 means
// no prompts.
PromptTable s_prompts[3];
std::atomic<int> s_prompt_style{0};
std::atomic<uint32_t> s_hd_hits{0};
std::atomic<uint32_t> s_prompt_hits{0};

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The hash of a name's first 16 characters; false unless all are hex.
bool name_hash(const char* name, uint64_t* hash) {
    uint64_t h = 0;
    // The first digit ends up highest: a name starting 00000000000000ff gives 255. A shorter name
    // stops at its NUL, which is no hex digit.
    for (int i = 0; i < 16; i++) {
        const int v = hex_value(name[i]);
        if (v < 0) return false;
        h = h << 4 | (uint64_t)v;
    }
    *hash = h;
    return true;
}

uint32_t rd32(const uint8_t* p) { return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24; }

uint64_t rd64(const uint8_t* p) { return (uint64_t)rd32(p) | (uint64_t)rd32(p + 4) << 32; }

bool side_ok(uint32_t v) { return v >= 1 && v <= k_max_side; }

// "%s/%s" of folder and name; false when it does not fit, since a cut path
// would name another file.
bool join_path(char* out, const char* dir, const char* name) {
    const int n = snprintf(out, k_path_max, "%s/%s", dir, name);
    return n > 0 && (size_t)n < k_path_max;
}

// The image's size from the file without decoding it; false for a file the
// decoder does not read or a side outside 1..8192.
bool png_size(const char* path, uint32_t* width, uint32_t* height) {
    int w = 0, h = 0, comp = 0;
    if (!stbi_info(path, &w, &h, &comp)) return false;
    if (w < 1 || h < 1 || !side_ok((uint32_t)w) || !side_ok((uint32_t)h)) return false;
    *width = (uint32_t)w;
    *height = (uint32_t)h;
    return true;
}

// Decodes a file's bytes to RGBA8 when it has the size expected; the image
// header is read first so an image of another size is never decoded.
uint8_t* decode_rgba(const uint8_t* bytes, uint64_t size, uint32_t width, uint32_t height) {
    if (size > INT32_MAX) return nullptr;
    int w = 0, h = 0, comp = 0;
    if (!stbi_info_from_memory(bytes, (int)size, &w, &h, &comp) || (uint32_t)w != width || (uint32_t)h != height)
        return nullptr;
    // The 4 asks for four channels whatever the file has, so the result is width * height * 4
    // bytes.
    uint8_t* px = stbi_load_from_memory(bytes, (int)size, &w, &h, &comp, 4);
    if (px && ((uint32_t)w != width || (uint32_t)h != height)) {
        stbi_image_free(px);
        px = nullptr;
    }
    return px;
}

// The first bytes of a regular file (never blocking on a FIFO) and its size.
bool read_head(const char* path, uint8_t* head, size_t cap, size_t* got, uint64_t* size) {
    const int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat st;
    bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0;
    if (ok) {
        const ssize_t n = pread(fd, head, cap, 0);
        ok = n > 0;
        *got = ok ? (size_t)n : 0;
        *size = (uint64_t)st.st_size;
    }
    close(fd);
    return ok;
}

bool ends_with(const char* name, size_t len, const char* ext) { return len >= 4 && strcasecmp(name + len - 4, ext) == 0; }

const HdAsset* hd_find(uint64_t hash) {
    const HashIndex* end = s_hd_index + s_hd_count;
    const HashIndex* it =
        std::lower_bound((const HashIndex*)s_hd_index, end, hash, [](const HashIndex& e, uint64_t h) { return e.hash < h; });
    return it != end && it->hash == hash ? &s_hd[it->index] : nullptr;
}

HdAsset* hd_find_mut(uint64_t hash) { return const_cast<HdAsset*>(hd_find(hash)); }

// Keeps the index sorted as assets are appended (the scan is small and
// runs once).
void hd_index_add(uint64_t hash, uint32_t index) {
    HashIndex* end = s_hd_index + s_hd_count;
    HashIndex* it = std::lower_bound(s_hd_index, end, hash, [](const HashIndex& e, uint64_t h) { return e.hash < h; });
    // Moves the tail up one slot to open the gap. The caller adds the entry before raising
    // s_hd_count, so `end` is still the old end and the array has room for one more.
    std::memmove(it + 1, it, (size_t)(end - it) * sizeof *it);
    *it = {hash, index};
}

void scan_hd_dir(const char* dir) {
    DIR* d = opendir(dir);
    if (!d) return;
    while (s_hd_count < k_max_hd) {
        const dirent* e = readdir(d);
        if (!e) break;
        const char* name = e->d_name;
        const size_t len = strlen(name);
        uint64_t hash;
        if (name[0] == '.' || len < 16 || !name_hash(name, &hash)) continue;
        const bool dds = ends_with(name, len, ".dds"), hdp = ends_with(name, len, ".hdp"),
                   png = ends_with(name, len, ".png");
        if (!dds && !hdp && !png) continue;
        // The first file found for a hash wins, within a folder and across folders, so the order
        // of the scans in init sets the priority.
        if (hd_find(hash)) continue;
        HdAsset a = {};
        if (!join_path(a.path, dir, name)) continue;
        uint8_t head[148];
        size_t got = 0;
        uint64_t size = 0;
        // head has room for the 128-byte header plus the 20 bytes of the DX10 extension. The
        // parsers get the full file size, so they can check that the data fits without reading it.
        if (!read_head(a.path, head, sizeof head, &got, &size) || size > UINT32_MAX) continue;
        if (dds) {
            if (got < 128 || !parse_dds_bc7(head, size, &a.width, &a.height, &a.levels, &a.data_offset)) continue;
        } else if (png) {
            if (!png_size(a.path, &a.width, &a.height)) continue;
            a.levels = 1;
            a.is_png = 1;
        } else {
            if (got < 32 || !parse_hdp(head, size, &a.base_hash, &a.width, &a.height, &a.levels)) continue;
            a.is_hdp = 1;
        }
        a.hash = hash;
        a.file_size = (uint32_t)size;
        s_hd[s_hd_count] = a;
        hd_index_add(hash, s_hd_count);
        s_hd_count++;
    }
    closedir(d);
}

const PromptAsset* prompt_find(const PromptTable& t, uint64_t hash, uint32_t width, uint32_t height) {
    for (uint32_t i = 0; i < t.count; i++)
        if (t.assets[i].hash == hash && t.assets[i].width == width && t.assets[i].height == height) return &t.assets[i];
    return nullptr;
}

bool prompt_known(const PromptTable& t, uint64_t hash) {
    for (uint32_t i = 0; i < t.count; i++)
        if (t.assets[i].hash == hash) return true;
    return false;
}

void scan_prompt_dir(const char* dir, int style) {
    PromptTable& t = s_prompts[style];
    DIR* d = opendir(dir);
    if (!d) return;
    // Set as soon as the folder opens, even when it holds nothing usable: scan_prompt_roots then
    // skips this style in later roots, so sets from two roots never mix.
    t.found = 1;
    while (t.count < k_max_prompts) {
        const dirent* e = readdir(d);
        if (!e) break;
        const char* name = e->d_name;
        uint64_t hash;
        if (strlen(name) != 20 || !name_hash(name, &hash) || strcasecmp(name + 16, ".png") != 0) continue;
        if (prompt_known(t, hash)) continue;
        // The slot is filled in place and counted only once complete, so a rejected file leaves it
        // for the next.
        PromptAsset& p = t.assets[t.count];
        p = {};
        if (!join_path(p.path, dir, name) || !png_size(p.path, &p.width, &p.height)) continue;
        p.hash = hash;
        t.count++;
    }
    closedir(d);
}

void scan_prompt_roots(const char* fmt, const char* root) {
    char base[k_path_max], dir[k_path_max];
    const int n = snprintf(base, sizeof base, fmt, root);
    if (n <= 0 || (size_t)n >= sizeof base) return;
    static const char* const k_styles[] = {nullptr, "xbox", "nintendo"};
    for (int style = 1; style <= 2; style++) {
        if (s_prompts[style].found) continue;
        if (!join_path(dir, base, k_styles[style])) continue;
        scan_prompt_dir(dir, style);
    }
}

void scan_hd_root(const char* fmt, const char* root) {
    char dir[k_path_max];
    const int n = snprintf(dir, sizeof dir, fmt, root);
    if (n > 0 && (size_t)n < sizeof dir) scan_hd_dir(dir);
}

// The asset slots are not cleared, as a scan overwrites a slot whole before counting it. The
// counts must go to 0 after the loops that use them.
void free_tables() {
    for (uint32_t i = 0; i < s_hd_count; i++) free(s_hd[i].resident_data);
    for (PromptTable& t : s_prompts) {
        for (uint32_t i = 0; i < t.count; i++) {
            stbi_image_free(t.assets[i].pixels);
            free(t.assets[i].patch);
        }
        t.found = 0;
        t.count = 0;
    }
    s_hd_count = 0;
}

// The resident copy of a DDS asset, loaded once within the budget.
int ensure_hd_loaded(HdAsset* a) {
    // Loading is tried once for the life of the tables. A file that cannot be loaded or does not
    // fit the remaining budget is marked failed, which also stops stream_hd_payload from serving
    // it later.
    if (a->failed) return 0;
    if (a->load_attempted) return a->resident_data != nullptr;
    a->load_attempted = 1;
    uint64_t size = 0;
    uint8_t* file = read_file_bytes(a->path, &size, 128 * k_mib);
    uint32_t w, h, levels, offset;
    if (file && parse_dds_bc7(file, size, &w, &h, &levels, &offset)) {
        const uint32_t bytes = bc7_chain_bytes(w, h, levels);
        uint8_t* copy = s_hd_budget_used + bytes <= s_hd_budget_bytes ? (uint8_t*)malloc(bytes) : nullptr;
        if (copy) {
            // Only the level chain is kept, without the header, so the block indices of a patch
            // count from the start of the copy.
            memcpy(copy, file + offset, bytes);
            free(file);
            a->width = w;
            a->height = h;
            a->levels = levels;
            a->resident_data = copy;
            a->resident_bytes = bytes;
            s_hd_budget_used += bytes;
            return 1;
        }
    }
    free(file);
    a->failed = 1;
    return 0;
}

// to_free is what the receiver must free, null when the table owns data. It can differ from data:
// for a .dds it is the start of the file, while data points past the header.
struct hd_payload {
    const uint8_t* data;
    uint32_t width, height, levels;
    int bc7;
    void* to_free;
    uint64_t bytes; // the data's length
};

int stream_hd_payload(HdAsset* a, hd_payload* out) {
    *out = {};
    if (a->failed) return 0;
    if (a->resident) {
        if (!ensure_hd_loaded(a)) return 0;
        *out = {a->resident_data, a->width, a->height, a->levels, 1, nullptr, a->resident_bytes};
        return 1;
    }
    uint64_t size = 0;
    if (a->is_png) {
        uint8_t* file = read_file_bytes(a->path, &size, 64 * k_mib);
        uint8_t* px = file ? decode_rgba(file, size, a->width, a->height) : nullptr;
        free(file);
        if (!px) {
            a->failed = 1;
            return 0;
        }
        *out = {px, a->width, a->height, 1, 0, px, uint64_t(a->width) * a->height * 4};
        return 1;
    }
    if (a->is_hdp) {
        HdAsset* base = hd_find_mut(a->base_hash);
        // The base must be a different asset, a .dds, loaded, and of the same size and level
        // count, since patch records address blocks by position. ensure_hd_loaded keeps the base,
        // so later patches share the one copy.
        if (!base || base == a || base->is_png || base->is_hdp || !ensure_hd_loaded(base) ||
            base->width != a->width || base->height != a->height || base->levels != a->levels) {
            a->failed = 1;
            return 0;
        }
        uint8_t* patch = read_file_bytes(a->path, &size, 64 * k_mib);
        if (!patch) {
            a->failed = 1;
            return 0;
        }
        uint8_t* copy = (uint8_t*)malloc(base->resident_bytes);
        // A lack of memory may pass, so unlike the file errors this does not mark the asset
        // failed.
        if (!copy) {
            free(patch);
            return 0;
        }
        memcpy(copy, base->resident_data, base->resident_bytes);
        tex_apply_patch(copy, base->resident_bytes, patch, size);
        free(patch);
        *out = {copy, a->width, a->height, a->levels, 1, copy, base->resident_bytes};
        return 1;
    }
    uint8_t* file = read_file_bytes(a->path, &size, 128 * k_mib);
    uint32_t w, h, levels, offset;
    if (!file || !parse_dds_bc7(file, size, &w, &h, &levels, &offset)) {
        free(file);
        a->failed = 1;
        return 0;
    }
    *out = {file + offset, w, h, levels, 1, file, size - offset};
    return 1;
}

// The prompt's sibling ".hdp", loaded on its first use.
void load_prompt_patch(PromptAsset* p) {
    if (p->patch_tried) return;
    // Set before any check, so a prompt with no .hdp beside it is looked for once.
    p->patch_tried = 1;
    const size_t len = strlen(p->path);
    if (len < 5 || len > 511 || strcasecmp(p->path + len - 4, ".png") != 0) return;
    char path[k_path_max];
    memcpy(path, p->path, len - 4);
    memcpy(path + len - 4, ".hdp", 5);
    uint64_t size = 0;
    uint8_t* data = read_file_bytes(path, &size, 64 * k_mib);
    uint64_t base;
    uint32_t w, h, levels;
    if (!data || !parse_hdp(data, size, &base, &w, &h, &levels)) {
        free(data);
        return;
    }
    p->patch = data;
    p->patch_size = (uint32_t)size;
    p->patch_width = w;
    p->patch_height = h;
    p->patch_levels = levels;
}

void set_out(int* p, int v) {
    if (p) *p = v;
}

}  // namespace

uint64_t tex_fnv1a64(uint64_t h, const void* bytes, size_t len) {
    return fnv1a64(h, bytes, len);
}

uint64_t tex_override_hash(const void* texels, uint32_t width, uint32_t height, uint32_t format, uint32_t pitch) {
    uint8_t head[12];
    // Bits 5 and 6 of format are cleared in the hashed head, and pitch is left out of it. The
    // words are written low byte first, so the head does not depend on the host's byte order.
    const uint32_t words[3] = {width, height, format & ~0x60u};
    for (int i = 0; i < 3; i++)
        for (int b = 0; b < 4; b++) head[i * 4 + b] = (uint8_t)(words[i] >> (8 * b));
    uint64_t h = tex_fnv1a64(k_tex_fnv_basis, head, sizeof head);
    rsx_tex_layout l;
    rsx_texture_layout_pitched(format, width, height, pitch, &l);
    const uint8_t* p = static_cast<const uint8_t*>(texels);
    if (l.compressed) {
        // Hashes rows of 4x4 blocks, rounded up: width 10 gives 3 blocks a row. Only the used part
        // of each row counts, so padding up to row_pitch does not change the hash.
        const size_t row = (size_t)((width + 3) / 4) * l.block_bytes;
        for (uint32_t r = 0; r < (height + 3) / 4; r++) h = tex_fnv1a64(h, p + (size_t)r * l.row_pitch, row);
    } else if (l.swizzled) {
        h = tex_fnv1a64(h, p, (size_t)width * height * l.bytes_per_texel);
    } else {
        const size_t row = (size_t)width * l.bytes_per_texel;
        for (uint32_t r = 0; r < height; r++) h = tex_fnv1a64(h, p + (size_t)r * l.row_pitch, row);
    }
    return h;
}

// Each level halves the size, not below 1, and rounds up to 4x4 blocks of 16 bytes. 8x8 with 4
// levels is 4 + 1 + 1 + 1 = 7 blocks, 112 bytes. The i < 32 test keeps the shift defined. A sum
// over 32 bits gives 0, which parse_dds_bc7 takes as a bad file.
uint32_t bc7_chain_bytes(uint32_t width, uint32_t height, uint32_t levels) {
    uint64_t sum = 0;
    for (uint32_t i = 0; i < levels; i++) {
        const uint64_t bw = i < 32 && width > (1ull << i) ? (((uint64_t)(width >> i) + 3) >> 2) : 1;
        const uint64_t bh = i < 32 && height > (1ull << i) ? (((uint64_t)(height >> i) + 3) >> 2) : 1;
        sum += bw * bh * 16;
        if (sum > UINT32_MAX) return 0;
    }
    return (uint32_t)sum;
}

// Counts the levels down to 1x1, set by the longer side: 8x2 goes 8, 4, 2, 1 and gives 4.
uint32_t tex_full_chain(uint32_t width, uint32_t height) {
    uint32_t m = std::max(width, height), n = 1;
    while (m > 1) {
        m >>= 1;
        n++;
    }
    return n;
}

// size is the length of the whole file, though d may hold only its head: nothing past byte 148 is
// read. Outputs are written only on success.
int parse_dds_bc7(const uint8_t* d, uint64_t size, uint32_t* width, uint32_t* height, uint32_t* levels,
                  uint32_t* data_offset) {
    if (!d || size < 128 || memcmp(d, "DDS ", 4) != 0) return 0;
    const uint32_t h = rd32(d + 12), w = rd32(d + 16);
    if (!side_ok(w) || !side_ok(h)) return 0;
    uint32_t n = rd32(d + 28);
    // A level count of 0 is read as 1, and one above the full chain is cut to it, so an 8x8 file
    // claiming 10 levels gets 4.
    if (n < 1) n = 1;
    n = std::min(n, tex_full_chain(w, h));
    uint32_t offset;
    if (memcmp(d + 84, "BC7 ", 4) == 0) {
        offset = 128;
    } else if (memcmp(d + 84, "DX10", 4) == 0 && size >= 148 && (rd32(d + 128) == 98 || rd32(d + 128) == 99)) {
        offset = 148;
    } else {
        return 0;
    }
    const uint32_t chain = bc7_chain_bytes(w, h, n);
    if (!chain || size < (uint64_t)offset + chain) return 0;
    *width = w;
    *height = h;
    *levels = n;
    *data_offset = offset;
    return 1;
}

// Layout read here: magic at 0, base hash at 8, width, height and level count at 16, 20 and 24,
// record count at 28, then 20 bytes a record. Unlike in a .dds, a level count out of range rejects
// the file.
int parse_hdp(const uint8_t* d, uint64_t size, uint64_t* base_hash, uint32_t* width, uint32_t* height,
              uint32_t* levels) {
    if (!d || size < 32 || memcmp(d, "HDP1", 4) != 0) return 0;
    const uint32_t w = rd32(d + 16), h = rd32(d + 20), n = rd32(d + 24), records = rd32(d + 28);
    if (!side_ok(w) || !side_ok(h) || n < 1 || n > tex_full_chain(w, h)) return 0;
    // 64-bit: a record count near 2^32 / 20 must not wrap to a small size.
    if (size < 32 + 20 * (uint64_t)records) return 0;
    *base_hash = rd64(d + 8);
    *width = w;
    *height = h;
    *levels = n;
    return 1;
}

void tex_apply_patch(uint8_t* chain, uint32_t chain_bytes, const uint8_t* patch, uint64_t patch_size) {
    if (patch_size < 32) return;
    const uint32_t records = rd32(patch + 28);
    if (!records || patch_size < 32 + 20 * (uint64_t)records) return;
    const uint32_t blocks = chain_bytes / 16;
    for (uint32_t k = 0; k < records; k++) {
        // A record is a block index and the 16 bytes that replace that block: index 3 overwrites
        // bytes 48 to 63. An index past the chain is skipped, and when two records name one block
        // the later wins.
        const uint8_t* r = patch + 32 + 20 * (uint64_t)k;
        const uint32_t index = rd32(r);
        if (index < blocks) memcpy(chain + (uint64_t)index * 16, r + 4, 16);
    }
}

uint8_t* read_file_bytes(const char* path, uint64_t* size, uint64_t limit) {
    uint8_t* data = nullptr;
    uint64_t n = 0;
    // An empty file counts as a failure too, so a non-null result has at least one byte. The
    // caller frees it.
    if (host_file_read(path, limit, &data, &n) != HOST_FILE_OK || n == 0) {
        free(data);
        *size = 0;
        return nullptr;
    }
    *size = n;
    return data;
}

void telvoro_ios_tex_override_init(const char* documents_root, const char* bundle_root, int hd_enabled,
                                   int prompt_style) {
    free_tables();
    s_hd_enabled = hd_enabled ? 1 : 0;
    s_hd_budget_used = 0;
    s_prompt_style.store(prompt_style);
    const uint64_t budget = ps3_env_u64_base("PS3_HD_TEX_BUDGET_MB", 0, 10);
    // A value under 16, or one that would overflow when turned into bytes, leaves the budget as it
    // was, 512 MB at the start.
    if (budget >= 16 && budget <= (UINT64_MAX >> 20)) s_hd_budget_bytes = budget * k_mib;

    // Documents come before the bundle, so an HD file there hides the bundled one with the same
    // hash.
    if (documents_root && *documents_root) {
        for (const char* fmt : {"%s/hd_textures", "%s/mods/hd_textures", "%s/game/hd_textures"})
            scan_hd_root(fmt, documents_root);
        for (const char* fmt : {"%s/button_prompts", "%s/mods/button_prompts", "%s/game/button_prompts"})
            scan_prompt_roots(fmt, documents_root);
    }
    if (bundle_root && *bundle_root) {
        scan_hd_root("%s/hd_textures", bundle_root);
        scan_prompt_roots("%s/button_prompts", bundle_root);
    }
    // Runs after every scan, since a patch may be listed before its base. Only these bases are
    // kept in memory.
    for (uint32_t i = 0; i < s_hd_count; i++) {
        if (!s_hd[i].is_hdp || !s_hd[i].base_hash) continue;
        HdAsset* base = hd_find_mut(s_hd[i].base_hash);
        if (base && !base->is_png && !base->is_hdp) base->resident = 1;
    }
    rsx_draw_engine_set_tex_override(tex_override_callback);
    fprintf(stderr, "[tex_override] hd=%s (%u assets, %llu MB budget) prompts=(xbox=%u, nintendo=%u) style=%d\n",
            s_hd_enabled ? "on" : "off", s_hd_count, (unsigned long long)(s_hd_budget_bytes >> 20),
            s_prompts[1].count, s_prompts[2].count, prompt_style);
}

// Returns 1 with the outputs filled or 0 to leave the texture alone; each output pointer may be
// null. Data that comes with a null out_free stays owned by the tables; otherwise the receiver
// frees out_free, not out_data.
int tex_override_callback(const void* texels, uint32_t width, uint32_t height, uint32_t format, uint32_t pitch,
                          uint32_t flags, int* out_format, int* out_width, int* out_height, int* out_levels,
                          const void** out_data, uint64_t* out_data_bytes, int* out_compressed, int* out_is_prompt,
                          void** out_free) {
    if (!width || !height || !texels || flags) return 0;
    const uint64_t hash = tex_override_hash(texels, width, height, format, pitch);
    const PromptAsset* xbox = prompt_find(s_prompts[1], hash, width, height);
    const PromptAsset* nintendo = prompt_find(s_prompts[2], hash, width, height);
    // Tells whether either style has an image for this texture, whatever the current style, and is
    // written even when the answer is then 0.
    set_out(out_is_prompt, xbox || nintendo ? 1 : 0);

    HdAsset* hd = s_hd_enabled ? hd_find_mut(hash) : nullptr;
    // Compares aspect ratios by cross-multiplying: 2048x1024 for 512x256 gives 2048 * 256 = 1024 *
    // 512 and passes; 2048x2048 does not.
    if (hd && (uint64_t)hd->width * height != (uint64_t)hd->height * width) hd = nullptr;
    const int style = s_prompt_style.load(std::memory_order_relaxed);
    PromptAsset* prompt = const_cast<PromptAsset*>(style == 1 ? xbox : style == 2 ? nintendo : nullptr);

    auto give = [&](int fmt, uint32_t w, uint32_t h, uint32_t levels, const void* data, uint64_t bytes,
                    int compressed, void* to_free) {
        set_out(out_format, fmt);
        set_out(out_width, (int)w);
        set_out(out_height, (int)h);
        set_out(out_levels, (int)levels);
        if (out_data) *out_data = data;
        if (out_data_bytes) *out_data_bytes = bytes;
        set_out(out_compressed, compressed);
        if (out_free) *out_free = to_free;
        return 1;
    };

    // First choice: HD blocks with the prompt's own blocks patched in. It needs a BC7 asset, as
    // the patch replaces 16-byte blocks. A mismatch in size or levels frees the HD data and falls
    // through to the plain prompt.
    if (hd && prompt && !hd->is_png) {
        hd_payload bc7;
        if (stream_hd_payload(hd, &bc7) && bc7.bc7) {
            load_prompt_patch(prompt);
            if (prompt->patch && prompt->patch_width == bc7.width && prompt->patch_height == bc7.height &&
                prompt->patch_levels == bc7.levels) {
                const uint32_t bytes = bc7_chain_bytes(bc7.width, bc7.height, bc7.levels);
                // Streamed data belongs to this call and is patched in place; resident data is
                // shared by later answers, so it is copied first.
                uint8_t* data = bc7.to_free ? (uint8_t*)const_cast<uint8_t*>(bc7.data) : (uint8_t*)malloc(bytes);
                if (data) {
                    if (!bc7.to_free) memcpy(data, bc7.data, bytes);
                    tex_apply_patch(data, bytes, prompt->patch, prompt->patch_size);
                    s_prompt_hits.fetch_add(1);
                    return give(7, bc7.width, bc7.height, bc7.levels, data, bytes, 1,
                                bc7.to_free ? bc7.to_free : data);
                }
            } else {
                free(bc7.to_free);
            }
        }
    }
    if (prompt) {
        if (!prompt->tried) {
            prompt->tried = 1;
            uint64_t size = 0;
            uint8_t* file = read_file_bytes(prompt->path, &size, 16 * k_mib);
            prompt->pixels = file ? decode_rgba(file, size, prompt->width, prompt->height) : nullptr;
            free(file);
        }
        if (prompt->pixels) {
            s_prompt_hits.fetch_add(1);
            return give(3, prompt->width, prompt->height, 1, prompt->pixels,
                        uint64_t(prompt->width) * prompt->height * 4, 0, nullptr);
        }
    }
    if (hd) {
        hd_payload p;
        if (!stream_hd_payload(hd, &p)) return 0;
        // One line an upload: a texture uploads again only when its cache
        // entry goes, so the lines stay few and show what the count counts.
        const uint32_t hits = s_hd_hits.fetch_add(1) + 1;
        fprintf(stderr, "[tex_override] hd hit %u: %016llx %ux%u served %ux%u\n", hits, (unsigned long long)hash,
                width, height, p.width, p.height);
        return give(p.bc7 ? 7 : 3, p.width, p.height, p.levels, p.data, p.bytes, p.bc7, p.to_free);
    }
    return 0;
}

void telvoro_ios_tex_override_stats(uint32_t* assets, uint32_t* xbox_prompts, uint32_t* nintendo_prompts,
                                    uint32_t* hd_hits, uint32_t* prompt_hits) {
    if (assets) *assets = s_hd_count;
    if (xbox_prompts) *xbox_prompts = s_prompts[1].count;
    if (nintendo_prompts) *nintendo_prompts = s_prompts[2].count;
    if (hd_hits) *hd_hits = s_hd_hits.load();
    if (prompt_hits) *prompt_hits = s_prompt_hits.load();
}

void telvoro_ios_set_button_prompts(int style) {
    if (style < 0 || style > 2) style = 0;
    // exchange returns the old style, so the generation moves only on a real change.
    if (s_prompt_style.exchange(style) != style) rsx_draw_engine_bump_prompt_gen();
}

int telvoro_ios_get_button_prompts(void) { return s_prompt_style.load(); }

int telvoro_ios_button_prompts(void) { return telvoro_ios_get_button_prompts(); }
