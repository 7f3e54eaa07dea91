// lv2 event flags (calls 82, 83, 85-87, 118, 139): 64-bit patterns that
// threads wait on with AND or OR conditions.
#pragma once

#include <cstdint>

#include "runtime/core/ppu_context.h"

constexpr uint32_t LV2_EVENT_FLAG_SLOTS = 256;

// Wait modes.
constexpr uint32_t LV2_EVF_AND = 0x01;        // all requested bits (else any)
constexpr uint32_t LV2_EVF_CLEAR = 0x10;      // clear the requested bits on success
constexpr uint32_t LV2_EVF_CLEAR_ALL = 0x20;  // clear the whole pattern on success

int64_t sys_event_flag_create(ppu_context* ctx);   // r3 out id, r4 attribute, r5 initial pattern
int64_t sys_event_flag_destroy(ppu_context* ctx);  // r3 id
int64_t sys_event_flag_wait(ppu_context* ctx);     // r3 id, r4 bits, r5 mode, r6 out pattern, r7 timeout
int64_t sys_event_flag_trywait(ppu_context* ctx);  // r3 id, r4 bits, r5 mode, r6 out pattern
int64_t sys_event_flag_set(ppu_context* ctx);      // r3 id, r4 bits (also called by host code)
int64_t sys_event_flag_clear(ppu_context* ctx);    // r3 id, r4 mask of bits to keep
int64_t sys_event_flag_get(ppu_context* ctx);      // r3 id, r4 out pattern

// Every flag in use gets all bits set and its waiters are woken.
void compat_wake_all_event_flags(void);

// Clears the flag table (the event registrar does this).
void lv2_event_flag_reset(void);
