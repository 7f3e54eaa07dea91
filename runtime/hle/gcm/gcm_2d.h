// The RSX 2D engines as the FIFO walker reaches them: the methods of the
// subchannels other than 0 and 1, and the guest-memory helpers of the
// walker's bulk copies.
#pragma once

#include <cstdint>

// One method of subchannel `subch` (2 to 7; 1 with GCM_SUBCH1_2D). No 2D
// class keeps registers yet, so every method is dropped.
void gcm_2d_method(uint32_t subch, uint32_t method, uint32_t value);

// The guest address the inline image's word of `method` (0x400 to 0x7FC)
// goes to, once the engine has written its first six inline-image words one
// by one; 0 until then (and while no inline image has a destination).
uint32_t gcm_2d_inline_dest(uint32_t method);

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
