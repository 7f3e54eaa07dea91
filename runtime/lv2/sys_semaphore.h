// lv2 semaphores (calls 90-94, 114): a counter with a maximum, guarded by the
// record's host mutex; waiters block on its condition.
#pragma once

#include <cstdint>

#include "runtime/core/ppu_context.h"

constexpr uint32_t LV2_SEMAPHORE_SLOTS = 256;

int64_t sys_semaphore_create(ppu_context* ctx);     // r3 out id, r4 attribute, r5 initial, r6 maximum
int64_t sys_semaphore_destroy(ppu_context* ctx);    // r3 id
int64_t sys_semaphore_wait(ppu_context* ctx);       // r3 id, r4 timeout (us, 0 none)
int64_t sys_semaphore_trywait(ppu_context* ctx);    // r3 id
int64_t sys_semaphore_post(ppu_context* ctx);       // r3 id, r4 count
int64_t sys_semaphore_get_value(ppu_context* ctx);  // r3 id, r4 out s32
