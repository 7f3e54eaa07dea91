// The firmware-call dispatcher: the body of every firmware import stub.
#pragma once

#include <cstdint>

#include "runtime/core/ppu_context.h"

// Runs the firmware function of `nid` for the calling thread: delivers
// pending display events first, then serves the NID by a loaded guest
// module's export, a context row or a plain row, in that order; an
// unresolved NID answers 0. The result is in r3. On every way out r2 is as
// it was and the caller's TOC save slot (r1 + 40) holds it.
void ps3_hle_call(uint32_t nid, ppu_context* ctx);

// Test seam: when set, the dispatcher runs this before every firmware
// function in place of the GCM pump.
extern int (*g_hle_pump_hook)(int);

// The monotonic clock of the PS3_HLE_TOP report, in microseconds; null uses
// the host's. Tests may put their own clock here.
extern uint64_t (*g_hle_clock_us)(void);

// NIDs the dispatcher itself knows.
constexpr uint32_t PS3_NID_SYS_PROCESS_EXIT = 0xE6F2C1E7;
constexpr uint32_t PS3_NID_CELL_SPURS_INITIALIZE = 0xACFC8DBC;
