// lv2 mutexes (calls 100-104): an owner (guest thread id) and a lock depth
// guarded by the record's host mutex; blocked lockers wait on its condition.
#pragma once

#include <cstdint>

#include "runtime/core/ppu_context.h"

constexpr uint32_t LV2_MUTEX_SLOTS = 8192;

int64_t sys_mutex_create(ppu_context* ctx);   // r3 out id, r4 attribute
int64_t sys_mutex_destroy(ppu_context* ctx);  // r3 id
int64_t sys_mutex_lock(ppu_context* ctx);     // r3 id, r4 timeout (us, 0 none)
int64_t sys_mutex_trylock(ppu_context* ctx);  // r3 id
int64_t sys_mutex_unlock(ppu_context* ctx);   // r3 id

// For condition variables: the mutex exists.
bool lv2_mutex_in_use(uint32_t id);
// Releases every level held by tid at once: LV2_OK with the depth in *depth,
// ESRCH for a mutex not in use, EPERM when tid does not hold it.
int64_t lv2_mutex_release_all(uint32_t id, uint64_t tid, int32_t* depth);
// Takes the mutex again for tid with the given depth, blocking while another
// thread holds it: LV2_OK, or ESRCH when the mutex is destroyed meanwhile.
int64_t lv2_mutex_reacquire(uint32_t id, uint64_t tid, int32_t depth);
