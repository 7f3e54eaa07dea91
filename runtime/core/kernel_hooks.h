// What the core asks of the lv2 kernel: the thread table (the main thread's
// registration, guest stacks for guest calls made by host threads, the
// per-thread profiling stamps), the system-call table, and the mmapper
// calls that the system-call entry serves itself. The kernel installs the
// record at start-up; with none installed the main thread is thread 1, a
// host thread's guest calls get no stack of their own (and give none back),
// stamps are dropped,
// every table slot is empty and the mmapper calls answer ENOSYS.
#pragma once

#include <atomic>
#include <cstdint>

#include "runtime/core/ppu_context.h"

struct ppu_kernel_hooks {
    void* user;
    // Registers the main thread; its guest thread id.
    uint32_t (*register_main_thread)(void* user);
    // A fresh guest stack for guest calls of a host thread with no context:
    // its top, or 0 when none can be had.
    uint32_t (*callback_stack)(void* user);
    // Gives back a stack that callback_stack handed out (its top), once
    // its host thread ends.
    void (*release_callback_stack)(void* user, uint32_t top);
    // The guest function that last made a system or firmware call on the
    // thread whose context this is.
    void (*prof_stamp)(void* user, ppu_context* ctx, uint32_t fn);
    // Runs the table's handler of the number in r11 and stores its result in
    // r3: 1. No handler: 0, and the context is left alone.
    int (*try_syscall)(void* user, ppu_context* ctx);
    // The mmapper calls of the entry: 330 (allocate address), the size of
    // the block `id` (0 when unknown), and the address search of 337.
    int64_t (*mmapper_allocate_address)(void* user, ppu_context* ctx);
    uint32_t (*mmapper_block_size)(void* user, uint32_t id);
    int64_t (*mmapper_search_map_address)(void* user, uint32_t start, uint32_t size, uint32_t* addr);
    // Where prof_stamp keeps the stamp of the thread whose context this is,
    // the same place for the same context for the life of the process, so
    // that the firmware-call dispatcher may keep it per thread and store
    // there itself. Null (or a null answer): the dispatcher calls prof_stamp.
    std::atomic<uint32_t>* (*prof_slot)(void* user, ppu_context* ctx);
};

// Installs `hooks` (null: the idle record). Start-up only.
void ppu_kernel_hooks_install(const ppu_kernel_hooks* hooks);
// The record in force, never null. Read on every system and firmware call,
// hence inline.
extern const ppu_kernel_hooks* g_ppu_kernel_hooks;
static inline const ppu_kernel_hooks* ppu_kernel(void) { return g_ppu_kernel_hooks; }
// Counts the installations, so that what a caller keeps of one record (the
// stamp places) is never taken for another's at the same address.
extern uint32_t g_ppu_kernel_hooks_epoch;
