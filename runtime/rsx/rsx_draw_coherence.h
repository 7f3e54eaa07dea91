// Whether guest memory is newer than a draw-engine target: the write stamps
// of guest pages (and of 128-byte lines of RSX local memory) against the
// generation the target was made from. And the copies that keep the two
// consistent: colour surfaces read back into guest memory before the CPU
// reads them, CPU-written pixels carried into surfaces, cached textures
// re-validated over written ranges, and scaled-image blits done on the GPU
// (the entries the graphics library calls are in rsx_draw_engine.h).
// Frame clock thread only.
#pragma once

#include <cstdint>

struct rsx_engine_backend;
struct eng_surface;
struct eng_zdepth;

// 1 when guest memory in [offset, offset + length) of local (main 0) or
// main memory may be newer than `generation`.
int eng_pages_dirty(uint32_t main, uint32_t offset, uint64_t length, uint64_t generation);
// 1 when guest memory under a target of `rows` rows of `row_bytes`, `pitch`
// apart, is newer than the target; 0 for an empty or unresolved target.
int eng_target_stale(uint32_t main, uint32_t offset, uint32_t pitch, uint32_t row_bytes, uint32_t rows,
                     uint64_t generation);
// The stale test of a colour surface (0 while its handle is a published
// portrait image, which outlives the surface's memory) and of a depth
// buffer over the extent last written.
int eng_color_stale(const eng_surface* e);
int eng_depth_stale(const eng_zdepth* z);

// Makes every cached texture of the location whose bytes overlap
// [offset, offset + length) check its contents again at its next use.
void eng_textures_touch(uint32_t main, uint32_t offset, uint64_t length);
// The texture cache's side of eng_textures_touch: entries of `location`
// whose bytes overlap [offset, offset + length) are checked in full at their
// next use.
void eng_texture_cache_touch(uint32_t location, uint32_t offset, uint64_t length);

// 1 while the budget of RSX_ENGINE_COHERENCE_LOG lasts, using one message
// of it; else 0.
int eng_coherence_log(void);

// The copies work over `ops` from the engine's start until its shutdown.
void eng_coherence_start(const rsx_engine_backend* ops);
void eng_coherence_stop(void);
