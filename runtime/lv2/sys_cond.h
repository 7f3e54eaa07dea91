// lv2 condition variables (calls 105-110): each belongs to an lv2 mutex and
// keeps an explicit list of its waiters, oldest first, so a signal releases
// exactly the oldest waiter not yet signalled.
#pragma once

#include <cstdint>

#include "runtime/core/ppu_context.h"

constexpr uint32_t LV2_COND_SLOTS = 8192;

int64_t sys_cond_create(ppu_context* ctx);      // r3 out id, r4 mutex id, r5 attribute
int64_t sys_cond_destroy(ppu_context* ctx);     // r3 id
int64_t sys_cond_wait(ppu_context* ctx);        // r3 id, r4 timeout (us, 0 none)
int64_t sys_cond_signal(ppu_context* ctx);      // r3 id
int64_t sys_cond_signal_all(ppu_context* ctx);  // r3 id
int64_t sys_cond_signal_to(ppu_context* ctx);   // r3 id, r4 thread id (not used)
