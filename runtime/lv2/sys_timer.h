// lv2 timers: periodic events into an event queue, each started timer on a
// host thread of its own. Stopping or destroying a timer ends its thread and
// waits for it, so no timer thread outlives its timer.
#pragma once

#include <cstdint>

#include "runtime/core/ppu_context.h"

constexpr uint32_t SYS_TIMER_SLOTS = 64;

// System calls 70, 71 and 73-76 (installed with the time calls by
// sys_timer_init, which also stops every running timer).
int64_t sys_timer_create(ppu_context* ctx);
int64_t sys_timer_destroy(ppu_context* ctx);
int64_t sys_timer_start(ppu_context* ctx);
int64_t sys_timer_stop(ppu_context* ctx);
int64_t sys_timer_connect_event_queue(ppu_context* ctx);
int64_t sys_timer_disconnect_event_queue(ppu_context* ctx);
