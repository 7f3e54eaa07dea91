// The RSX 2D engines as the FIFO walker reaches them: the methods of the
// subchannels other than 0 and 1, and the guest-memory helpers of the
// walker's bulk copies.
//
// A subchannel's class follows from its number: 2 and 3 the 2D surface, 4
// and 5 the inline image or the swizzled surface, 6 and 7 the scaled image.
// Everything runs on the frame clock thread; the registers are plain
// statics, one set per class.
#pragma once

#include <cstdint>

// One method of subchannel `subch` (2 to 7; 1 with GCM_SUBCH1_2D).
void gcm_2d_method(uint32_t subch, uint32_t method, uint32_t value);

// The scaled image's blit from its registers; writing the input point
// (0x40C on subchannels 6 and 7) calls it.
void nv3089_blit(void);

// The guest address a run of `bytes` of inline-image words from `method`
// (0x400 to 0x7FC) goes to, once the engine has written its first six
// inline-image words one by one: 0 until then, and 0 unless the whole run
// lies in local memory, or in main memory mapped contiguously, and passes
// the bulk-RAM rule.
uint32_t gcm_2d_inline_dest(uint32_t method, uint32_t bytes);

// Copies len bytes within guest memory (the ranges may overlap); a range
// whose lines SPU code has reserved is written under the lock line and
// notified. The written range is stamped. Nothing happens when either range
// lies outside guest memory.
void gcm_row_copy(uint32_t dst, uint32_t src, uint32_t len);

// 1 when [ea, ea + len) may be copied as plain guest RAM: ea at least
// 0x10000 and a multiple of 4, the end at most 0xE0000000 and within the
// guest memory bound, and the range clear of the control-register page of
// the inject area (inject base + 0x2000 to + 0x2FFF); else 0.
int gcm_bulk_ram(uint32_t ea, uint32_t len);

// The blit paths' switches: NV309E_BLIT (swizzled destinations),
// NV3089_ROWCOPY (row copies) and NV3089_SCALED_ROWS (scaled rows), each
// on unless set to 0. Read on first use; NV3089_SCALED_ROWS_GATE and
// gcm_2d_set_paths change them later.
struct gcm_2d_paths {
    int swizzle, row_copy, scaled_rows;
};
gcm_2d_paths gcm_2d_get_paths(void);
void gcm_2d_set_paths(const gcm_2d_paths* paths);

// PERF_BLIT's clock (null: the monotonic clock); resets its counters.
void gcm_2d_set_perf_clock(uint64_t (*now_ns)(void));

// Rows and pixels the scaled-rows path copied so far.
uint64_t gcm_2d_scaled_rows(void);
uint64_t gcm_2d_scaled_pixels(void);
