// Lightweight mutexes and condition variables of the system library.
//
// A lightweight mutex is a 24-byte record in guest memory {owner, waiter,
// attribute, recursion count, sleep queue, pad}; the host backs each one,
// keyed by its guest address, with a semaphore of maximum count one, held in
// a table of LWM_TABLE_SIZE entries: an address is entered on first use and
// leaves at destroy; with the table full, create, lock and trylock of a new
// address answer EAGAIN. Every mutex is recursive. Whether a
// caller already holds a mutex is decided by the host thread that took it,
// not by the guest thread id alone: host threads running guest callbacks
// share one id.
//
// A lightweight condition is an 8-byte record {mutex address, identifier}
// with no host state: a wait gives the mutex up for a millisecond and takes
// it back, signals do nothing, and the guest re-tests its condition.
#pragma once

#include <cstdint>

#include "runtime/core/hle_registry.h"
#include "runtime/core/ppu_context.h"

constexpr uint32_t LWM_TABLE_SIZE = 65536;
constexpr uint32_t LWCOND_ID_BASE = 0x4C000000;

// Context handlers (arguments from r3, result in r3).
void sys_lwmutex_create(ppu_context* ctx);           // r3 mutex, r4 attribute
void sys_lwmutex_destroy_counted(ppu_context* ctx);  // r3 mutex
void sys_lwmutex_lock(ppu_context* ctx);             // r3 mutex, r4 timeout in us (0: none)
void sys_lwmutex_trylock(ppu_context* ctx);          // r3 mutex
void sys_lwmutex_unlock(ppu_context* ctx);           // r3 mutex
void sys_lwcond_create(ppu_context* ctx);            // r3 condition, r4 mutex, r5 attribute
void sys_lwcond_destroy(ppu_context* ctx);
void sys_lwcond_signal(ppu_context* ctx);
void sys_lwcond_signal_all(ppu_context* ctx);
void sys_lwcond_signal_to(ppu_context* ctx);
void sys_lwcond_wait(ppu_context* ctx);              // r3 condition, r4 timeout (not read)

// Plain rows of the same functions (hidden by the context rows once the
// library is registered) and sys_lwmutex_reset_all, which changes nothing.
uint64_t hle_sys_lwmutex_create(PS3_HLE_PARAMS);
uint64_t sys_lwmutex_destroy(PS3_HLE_PARAMS);
uint64_t hle_sys_lwmutex_lock(PS3_HLE_PARAMS);
uint64_t hle_sys_lwmutex_trylock(PS3_HLE_PARAMS);
uint64_t hle_sys_lwmutex_unlock(PS3_HLE_PARAMS);
uint64_t sys_lwmutex_reset_all(PS3_HLE_PARAMS);
uint64_t hle_sys_lwcond_create(PS3_HLE_PARAMS);
uint64_t hle_sys_lwcond_destroy(PS3_HLE_PARAMS);
uint64_t hle_sys_lwcond_signal(PS3_HLE_PARAMS);
uint64_t hle_sys_lwcond_signal_all(PS3_HLE_PARAMS);
uint64_t hle_sys_lwcond_wait(PS3_HLE_PARAMS);
