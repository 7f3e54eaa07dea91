// lv2 reader-writer locks (calls 120-125, 127, 148): any number of readers
// or one writer, the writer known by its guest thread id.
#pragma once

#include <cstdint>

#include "runtime/core/ppu_context.h"

constexpr uint32_t LV2_RWLOCK_SLOTS = 256;

int64_t sys_rwlock_create(ppu_context* ctx);    // r3 out id, r4 attribute
int64_t sys_rwlock_destroy(ppu_context* ctx);   // r3 id
int64_t sys_rwlock_rlock(ppu_context* ctx);     // r3 id, r4 timeout (us, 0 none)
int64_t sys_rwlock_tryrlock(ppu_context* ctx);  // r3 id
int64_t sys_rwlock_runlock(ppu_context* ctx);   // r3 id
int64_t sys_rwlock_wlock(ppu_context* ctx);     // r3 id, r4 timeout (us, 0 none)
int64_t sys_rwlock_trywlock(ppu_context* ctx);  // r3 id
int64_t sys_rwlock_wunlock(ppu_context* ctx);   // r3 id
