// The lv2 system-call entry that generated code calls for `sc`: the number
// in r11, arguments from r3, the result in r3.
#pragma once

#include <atomic>
#include <cstdint>

#include "runtime/core/ppu_context.h"

void lv2_syscall(ppu_context* ctx);

// The TTY write (calls 403 and 988), with folding of repeated short lines.
void lv2_tty_write(ppu_context* ctx);

// Per guest thread id below 64: the number of the call the thread is in, 0
// when none.
constexpr uint32_t LV2_SC_INFLIGHT_SLOTS = 64;
extern std::atomic<uint32_t> g_sc_inflight[LV2_SC_INFLIGHT_SLOTS];
