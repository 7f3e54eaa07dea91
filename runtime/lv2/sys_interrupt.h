// Interrupt tags and interrupt threads of the system library: records only.
// Tags and handles are handed out from two small tables, lowest free entry
// first; nothing is bound, no thread starts, no interrupt is delivered (raw
// SPU interrupts have their own mechanism in the SPU runtime).
#pragma once

#include <cstdint>

#include "runtime/core/cell_result.h"
#include "runtime/core/hle_registry.h"

constexpr uint32_t SYS_INTR_TAGS = 32;
constexpr uint32_t SYS_INTR_THREADS = 16;

uint64_t sys_interrupt_tag_create(PS3_HLE_PARAMS);           // r3 out tag, r5 class
uint64_t sys_interrupt_tag_destroy(PS3_HLE_PARAMS);          // r3 tag
uint64_t sys_interrupt_thread_establish(PS3_HLE_PARAMS);     // r3 out handle, r4 tag, r5 thread, r6 argument
uint64_t sys_interrupt_thread_disestablish(PS3_HLE_PARAMS);  // r3 handle
uint64_t sys_interrupt_thread_eoi(PS3_HLE_PARAMS);
