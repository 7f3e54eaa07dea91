/*
 * Groups consecutive draws and clears into the same targets as passes, and writes each pass as
 * colour and depth images plus one line in passes.txt. The state in s_pd moves from unread to
 * armed in pd_capturing, and to capturing in open_index, which pd_present calls after a busy
 * enough frame or pd_note_draw after a set time. While capturing, enter_pass closes the open pass
 * as soon as the targets differ, and close_pass does the read-backs and ends the capture at the
 * pass limit. pd_start has to come first, since the read-backs go through the backend it stores.
 */
#include "runtime/rsx/rsx_draw_passdump.h"

#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "runtime/core/switches.h"
#include "runtime/hle/gcm/cellGcmSys.h"
#include "runtime/rsx/metal/rsx_draw_engine.h"
#include "runtime/rsx/rsx_dispatch.h"
#include "runtime/rsx/rsx_draw_pipeline.h"
#include "runtime/rsx/rsx_draw_surface.h"
#include "runtime/rsx/rsx_engine_backend.h"

namespace {

// PD_UNREAD has to stay zero: the memset in pd_stop relies on it to make the next pd_capturing
// read the switches again. PD_OFF lasts until pd_stop.
enum : uint32_t { PD_UNREAD, PD_ARMED, PD_CAPTURING, PD_OFF };
constexpr uint32_t PD_DESC_BYTES = 2048;

// Targets and depth are kept as record indices, not copies. The records are looked up when the
// pass closes, so sizes, offsets and pixels are those of that moment.
struct pass_dump {
    uint32_t state;
    char dir[1024];
    // Guest draws a frame needs at its present for the capture to start with the next one; used
    // only while after_s is 0.
    uint32_t min_draws;
    uint32_t after_s;  // seconds after the start; 0: not used
    uint32_t max_passes;
    uint64_t start_ms;
    uint32_t frame;    // the frame being built
    FILE* passes;
    FILE* draws_file;
    // Passes closed so far, which is also the number of the open pass in the text and the file
    // names.
    uint32_t pass;
    uint32_t open;
    uint32_t target_count;
    int targets[4];
    int depth;
    uint32_t draws, clears;
    char desc[PD_DESC_BYTES];
    // Length without the terminating zero, at most PD_DESC_BYTES - 1.
    uint32_t desc_len;
};

pass_dump s_pd;
const rsx_engine_backend* s_ops;
// Not part of s_pd, so a clock set by pd_set_clock survives pd_stop.
uint64_t (*s_ms_now)(void) = ps3_ms_now;

// Appends to the pass description; appends stop at its end.
void desc_append(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void desc_append(const char* fmt, ...) {
    if (s_pd.desc_len >= PD_DESC_BYTES - 1) return;
    va_list ap;
    va_start(ap, fmt);
    const int n = vsnprintf(s_pd.desc + s_pd.desc_len, PD_DESC_BYTES - s_pd.desc_len, fmt, ap);
    va_end(ap);
    // vsnprintf returns the length the whole text would have had, so it is cut to what fitted.
    // With desc_len 2000 and n 100, 47 characters are stored, desc_len becomes 2047 and later
    // appends return at once.
    if (n > 0) s_pd.desc_len += uint32_t(n) < PD_DESC_BYTES - s_pd.desc_len ? uint32_t(n) : PD_DESC_BYTES - 1 - s_pd.desc_len;
}

uint8_t to_byte(float v) {
    if (!(v > 0.0f)) return 0;
    if (v >= 1.0f) return 255;
    return uint8_t(v * 255.0f + 0.5f);
}

// Infinities become the largest finite half and NaN becomes 0. For other values the mantissa is
// scaled as an integer: 0x3C00 has exponent 15 and mantissa 0, so 1024 * 2^-10 = 1.0.
float half_to_float(uint16_t h) {
    const uint32_t e = h >> 10 & 0x1F, m = h & 0x3FF;
    const float sign = h & 0x8000 ? -1.0f : 1.0f;
    if (e == 0x1F) return m ? 0.0f : sign * 65504.0f;
    if (e == 0) return sign * std::ldexp(float(m), -24);
    return sign * std::ldexp(float(m | 0x400), int(e) - 25);
}

// Writes a surface as a binary PPM.
void write_surface(int index, const char* path) {
    const eng_surface* e = eng_surface_rec(index);
    if (!e || !e->handle || !e->width || !e->height || !s_ops->readback) return;
    // Bytes per pixel; a format not listed gives 0 and no image.
    const uint32_t bpp = e->format == 3 || e->format == 12 ? 4 : e->format == 11 ? 8 : e->format == 13 ? 16 : 0;
    if (!bpp) return;
    // Draws still queued have to reach the surface before it is read back.
    if (s_ops->submit_and_wait) s_ops->submit_and_wait(s_ops->user, ENG_SUBMIT_FLUSH);
    std::vector<uint8_t> px(size_t(e->width) * e->height * bpp);
    // The last argument is the row pitch. Rows are packed without padding, which the index i * bpp
    // below depends on.
    s_ops->readback(s_ops->user, e->handle, 0, 0, e->width, e->height, px.data(), e->width * bpp);
    std::vector<uint8_t> rgb(size_t(e->width) * e->height * 3);
    size_t nonblack = 0;
    for (size_t i = 0; i < size_t(e->width) * e->height; ++i) {
        const uint8_t* p = &px[i * bpp];
        uint8_t* o = &rgb[i * 3];
        for (int c = 0; c < 3; ++c) {
            float f;
            if (e->format == 3) {
                o[c] = p[c];
                continue;
            } else if (e->format == 11) {
                uint16_t h;
                memcpy(&h, p + 2 * c, 2);
                f = half_to_float(h);
            } else if (e->format == 13) {
                memcpy(&f, p + 4 * c, 4);
            } else {
                // Format 12 holds a single float, repeated in all three channels as grey.
                memcpy(&f, p, 4);
            }
            o[c] = to_byte(f);
        }
        // Counted after the conversion to bytes, so a float pixel with all channels below about
        // 0.002 counts as black.
        nonblack += (o[0] | o[1] | o[2]) != 0;
    }
    FILE* f = fopen(path, "wb");
    if (!f) return;
    fprintf(f, "P6\n%u %u\n255\n", e->width, e->height);
    fwrite(rgb.data(), 1, rgb.size(), f);
    fclose(f);
    const char* name = strrchr(path, '/');
    fprintf(stderr, "[scanout] capture %s target=%08x size=%ux%u nonblack=%zu\n", name ? name + 1 : path, e->offset,
            e->width, e->height, nonblack);
}

void close_files(void) {
    if (s_pd.passes) fclose(s_pd.passes);
    if (s_pd.draws_file) fclose(s_pd.draws_file);
    // The null pointers let pd_stop call this again after close_pass has closed the files at the
    // limit.
    s_pd.passes = s_pd.draws_file = nullptr;
}

// Writes the text line and images of the open pass, if there is one. It may reach the pass limit,
// close the files and switch to PD_OFF, so callers check the state again before they use
// s_pd.passes.
void close_pass(void) {
    if (!s_pd.open) return;
    s_pd.open = 0;
    char path[1200];
    fprintf(s_pd.passes, "pass %03u: draws %u clears %u |", s_pd.pass, s_pd.draws, s_pd.clears);
    for (uint32_t i = 0; i < s_pd.target_count; ++i) {
        const eng_surface* e = eng_surface_rec(s_pd.targets[i]);
        // A target without a record is left out, but the others keep the letter of their slot:
        // target 1 is B even then.
        if (!e) continue;
        fprintf(s_pd.passes, " %c 0x%08X fmt %d %ux%u p%u", 'A' + int(i), e->offset, int(e->format), e->width,
                e->height, e->pitch);
        snprintf(path, sizeof path, "%s/pass%03u_t%u.ppm", s_pd.dir, s_pd.pass, i);
        write_surface(s_pd.targets[i], path);
    }
    if (const eng_zdepth* z = eng_zdepth_rec(s_pd.depth)) {
        // A range of -1..-1 in the text means that the depth was not read back.
        double lo = -1, hi = -1;
        // Only the written part of the buffer is read when that is known and smaller; a written
        // size of 0 selects the full size.
        const uint32_t w = z->written_width && z->written_width < z->width ? z->written_width : z->width;
        const uint32_t h = z->written_height && z->written_height < z->height ? z->written_height : z->height;
        if (s_ops->depth_readback && z->handle && w && h) {
            std::vector<float> v(size_t(w) * h);
            if (s_ops->depth_readback(s_ops->user, z->handle, 0, 0, w, h, v.data(), w * 4) == 0) {
                lo = hi = v[0];
                for (float x : v) {
                    lo = x < lo ? x : lo;
                    hi = x > hi ? x : hi;
                }
                // Stretches the depths found to 0..255: in a pass with 0.5..1.0, a depth of 0.75
                // becomes 128. A flat buffer would divide by zero, so its range is taken as 1 and
                // the image is black.
                const double range = hi > lo ? hi - lo : 1.0;
                std::vector<uint8_t> grey(v.size());
                for (size_t i = 0; i < v.size(); ++i) grey[i] = uint8_t((v[i] - lo) / range * 255.0 + 0.5);
                snprintf(path, sizeof path, "%s/pass%03u_z.pgm", s_pd.dir, s_pd.pass);
                if (FILE* f = fopen(path, "wb")) {
                    fprintf(f, "P5\n%u %u\n255\n", w, h);
                    fwrite(grey.data(), 1, grey.size(), f);
                    fclose(f);
                }
            }
        }
        fprintf(s_pd.passes, " | zeta 0x%08X p%u depth %.9g..%.9g (%ux%u, written %ux%u)", z->offset, z->pitch, lo, hi,
                z->width, z->height, z->written_width, z->written_height);
    }
    fprintf(s_pd.passes, " |%s\n", s_pd.desc);
    s_pd.pass++;
    // Tested after the increment, so a limit of 0 still writes one pass.
    if (s_pd.pass >= s_pd.max_passes) {
        fprintf(s_pd.passes, "stopped after %u passes\n", s_pd.pass);
        close_files();
        s_pd.state = PD_OFF;
        fprintf(stderr, "[rsx engine] pass dump: %u passes written to %s\n", s_pd.pass, s_pd.dir);
    }
}

// Starts a new pass unless the targets are those of the open one.
void enter_pass(const int* targets, uint32_t count, int depth) {
    // The order of the targets counts too: {2,1} after {1,2} starts a new pass.
    bool same = s_pd.open && s_pd.target_count == count && s_pd.depth == depth;
    for (uint32_t i = 0; same && i < count; ++i) same = s_pd.targets[i] == targets[i];
    if (same) return;
    close_pass();
    // close_pass may just have hit the limit. No pass is opened then, and the callers see that
    // from s_pd.open.
    if (s_pd.state != PD_CAPTURING) return;
    s_pd.open = 1;
    s_pd.target_count = count > 4 ? 4 : count;
    for (uint32_t i = 0; i < s_pd.target_count; ++i) s_pd.targets[i] = targets[i];
    s_pd.depth = depth;
    s_pd.draws = s_pd.clears = 0;
    s_pd.desc[0] = 0;
    s_pd.desc_len = 0;
}

// Starts the capture. If passes.txt can't be created the dump goes off for good instead of trying
// again at each draw or present; without draws.txt only the lines per draw are missing.
void open_index(void) {
    char path[1200];
    snprintf(path, sizeof path, "%s/passes.txt", s_pd.dir);
    s_pd.passes = fopen(path, "w");
    if (s_pd.passes && ps3_env_text("RSX_ENGINE_PASS_DUMP_DRAWS")) {
        snprintf(path, sizeof path, "%s/draws.txt", s_pd.dir);
        s_pd.draws_file = fopen(path, "w");
    }
    s_pd.state = s_pd.passes ? PD_CAPTURING : PD_OFF;
    s_pd.open = 0;
}

} // namespace

// Takes the time that RSX_ENGINE_PASS_DUMP_AFTER counts from. A clock of one's own has to be set
// before this call, or the start and the later readings come from different clocks.
void pd_start(const rsx_engine_backend* ops) {
    s_ops = ops;
    s_pd.start_ms = s_ms_now();
}

void pd_set_clock(uint64_t (*ms_now)(void)) { s_ms_now = ms_now ? ms_now : ps3_ms_now; }

// The first call also arms the dump, so pd_present calls it without using the result. Armed still
// returns 0.
int pd_capturing(void) {
    if (s_pd.state == PD_UNREAD) {
        const char* dir = ps3_env_text("RSX_ENGINE_PASS_DUMP");
        if (!dir || !*dir) {
            s_pd.state = PD_OFF;
        } else {
            // Cut to 1023 characters, which leaves room for the file names in the 1200-byte path
            // buffers.
            snprintf(s_pd.dir, sizeof s_pd.dir, "%s", dir);
            s_pd.min_draws = uint32_t(ps3_env_u64("RSX_ENGINE_PASS_DUMP_MINDRAWS", 1));
            s_pd.after_s = uint32_t(ps3_env_u64("RSX_ENGINE_PASS_DUMP_AFTER", 0));
            s_pd.max_passes = uint32_t(ps3_env_u64("RSX_ENGINE_PASS_DUMP_MAX", 64));
            s_pd.depth = -1;
            s_pd.state = PD_ARMED;
        }
    }
    return s_pd.state == PD_CAPTURING;
}

// A clear can open a pass but not start the capture: while the dump is only armed it goes
// unrecorded.
void pd_note_clear(const rsx_dispatch* d, const int* targets, uint32_t count, int depth) {
    if (!pd_capturing()) return;
    enter_pass(targets, count, depth);
    if (!s_pd.open) return;
    s_pd.clears++;
    // Each register holds the origin in its low half and the size in its high half: 0x02D00000 is
    // origin 0, size 720.
    const uint32_t h = d->regs[0x08C0 >> 2], v = d->regs[0x08C4 >> 2];
    desc_append(" [clear after %u draws, scissor %u,%u %ux%u]", s_pd.draws, h & 0xFFFF, v & 0xFFFF, h >> 16, v >> 16);
}

namespace {

// Reads the register's bits as a float. The method is a byte offset, hence the shift to a word
// index.
float reg_float(const rsx_dispatch* d, uint32_t method) {
    float f;
    memcpy(&f, &d->regs[method >> 2], 4);
    return f;
}

// The source tag of a texture at (location, offset): the colour surface and
// depth buffer there with their write serials, "G" for guest memory only.
void source_tag(uint32_t location, uint32_t offset, char* out, size_t size) {
    // Length written so far, which also decides on the comma. Each table gives its first match
    // only, so a result may look like "S3@17,Z0@5".
    size_t n = 0;
    out[0] = 0;
    for (uint32_t i = 0; i < eng_surface_count(); ++i) {
        const eng_surface* e = eng_surface_rec(int(i));
        if (e->handle && e->location == location && e->offset == offset) {
            n += size_t(snprintf(out + n, size - n, "S%u@%llu", i, (unsigned long long)e->write_serial));
            break;
        }
    }
    for (int i = 0; n < size; ++i) {
        // The depth records have no count here; the first index without a record ends the walk.
        const eng_zdepth* z = eng_zdepth_rec(i);
        if (!z) break;
        if (z->handle && z->location == location && z->offset == offset) {
            snprintf(out + n, size - n, "%sZ%d@%llu", n ? "," : "", i, (unsigned long long)z->write_serial);
            n = strlen(out);
            break;
        }
    }
    if (!n) snprintf(out, size, "G");
}

} // namespace

void pd_note_draw(const rsx_dispatch* d, const int* targets, uint32_t count, int depth, const eng_render_state* rs,
                  uint32_t pipeline, uint32_t texture_mask) {
    // The start by time can fall in the middle of a frame, and this draw is then the first one
    // recorded.
    if (!pd_capturing() && s_pd.state == PD_ARMED && s_pd.after_s) {
        const uint64_t in = (s_ms_now() - s_pd.start_ms) / 1000;
        if (in < s_pd.after_s) return;
        open_index();
        if (s_pd.passes) fprintf(s_pd.passes, "from a draw of frame %u, %u s in\n", s_pd.frame, uint32_t(in));
    }
    if (s_pd.state != PD_CAPTURING) return;
    enter_pass(targets, count, depth);
    if (!s_pd.open) return;
    if (s_pd.draws_file) {
        fprintf(s_pd.draws_file, "pass %03u draw %u: pipe %u cmask %08X blend %u %X/%X dt %u dw %u at %u |", s_pd.pass,
                s_pd.draws, pipeline, rs->color_mask, rs->blend, rs->blend_src_color, rs->blend_dst_color,
                rs->depth_test, rs->depth_write, rs->alpha_test);
        for (uint32_t u = 0; u < 16; ++u) {
            if (!(texture_mask >> u & 1)) continue;
            rsx_dsp_texture t;
            rsx_dsp_get_texture(d, u, &t);
            fprintf(s_pd.draws_file, " t%u %u:0x%08X f%02X %ux%u", u, t.main_memory, t.offset, t.format, t.width,
                    t.height);
        }
        fputc('\n', s_pd.draws_file);
    }
    // The state and textures come from the first draw of the pass; later draws only add to the
    // count. Clears noted before it stand earlier in the same text.
    if (s_pd.draws == 0) {
        rsx_dsp_surface sf;
        rsx_dsp_get_surface(d, &sf);
        desc_append(" rt_sel %u cfmt %u zfmt %u clip %ux%u | pipe %u dt %u dw %u df %u cmask %08X blend %u %X/%X "
                    "stencil %u vpz %g+%g |",
                    sf.color_target, sf.color_format, sf.depth_format, sf.clip_width, sf.clip_height, pipeline,
                    rs->depth_test, rs->depth_write, rs->depth_func, rs->color_mask, rs->blend, rs->blend_src_color,
                    rs->blend_dst_color, rs->stencil_test, double(reg_float(d, 0x0A38)), double(reg_float(d, 0x0A28)));
        for (uint32_t u = 0; u < 16; ++u) {
            if (!(texture_mask >> u & 1)) continue;
            rsx_dsp_texture t;
            rsx_dsp_get_texture(d, u, &t);
            char tag[64];
            source_tag(t.main_memory, t.offset, tag, sizeof tag);
            desc_append(" t%u %u:0x%08X f%02X %ux%u p%u%s r%04X zf%u %s", u, t.main_memory, t.offset, t.format,
                        t.width, t.height, t.pitch, t.cube ? " cube" : "", t.remap, t.address >> 28, tag);
        }
    }
    // Raised last, so draws.txt numbers draws from 0 and a clear reports the draws before it.
    s_pd.draws++;
}

void pd_present(int selected, uint32_t frame, uint32_t draws) {
    pd_capturing();
    // Draws after this present belong to the next frame.
    s_pd.frame = frame + 1;
    // The frame just ended is only measured; capture begins with the one after it, at a frame
    // boundary.
    if (s_pd.state == PD_ARMED && !s_pd.after_s && draws >= s_pd.min_draws) {
        open_index();
        if (s_pd.passes) fprintf(s_pd.passes, "frame %u (after a frame of %u guest draws)\n", frame + 1, draws);
    } else if (s_pd.state == PD_CAPTURING) {
        // Closes the pass even if the next frame uses the same targets, so none spans two frames.
        close_pass();
        if (s_pd.state == PD_CAPTURING) {
            char path[1200];
            // close_pass has already advanced the number, so present004 follows pass003.
            snprintf(path, sizeof path, "%s/present%03u.ppm", s_pd.dir, s_pd.pass);
            write_surface(selected, path);
            const eng_surface* e = eng_surface_rec(selected);
            fprintf(s_pd.passes, "present%03u: surface %d 0x%08X, %u guest draws\n", s_pd.pass, selected,
                    e ? e->offset : 0, draws);
            // Keeps the index complete up to this frame even if the process ends abruptly.
            fflush(s_pd.passes);
        }
    }
}

// Has to run while the backend still exists, because closing the last pass reads surfaces back.
// Afterwards pd_start is needed again, as the backend and start time are gone.
void pd_stop(void) {
    // The pass open at the end is written like any other.
    if (s_pd.state == PD_CAPTURING) close_pass();
    close_files();
    memset(&s_pd, 0, sizeof s_pd);
    s_ops = nullptr;
}
