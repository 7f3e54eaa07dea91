// Interrupt tags and interrupt threads: two record tables.
#include "runtime/lv2/sys_interrupt.h"

#include <cstdio>
#include <mutex>

#include "runtime/core/vm_access.h"

namespace {

// Hands out interrupt tags and interrupt threads as indexes into two fixed tables, where a nonzero
// in_use marks a taken entry. A tag must exist before a thread can be established on it.
// Establishing only records the thread and its argument; nothing here starts or signals one. One
// lock covers both tables.
struct intr_tag {
    uint32_t in_use;
    uint32_t cls;
};

struct intr_thread {
    uint32_t in_use;
    uint32_t tag;
    uint64_t thread;
    uint64_t arg;
};

// Guest threads create and destroy concurrently: one lock keeps two of them
// from taking the same entry.
std::mutex s_lock;
intr_tag s_tags[SYS_INTR_TAGS];
intr_thread s_threads[SYS_INTR_THREADS];

// Call with s_lock held and keep it until the entry is filled, or two callers could get the same
// index. The result is signed so that -1 can mean full.
template <typename T, uint32_t N>
int32_t lowest_free(T (&table)[N]) {
    for (uint32_t i = 0; i < N; i++)
        if (!table[i].in_use) return (int32_t)i;
    return -1;
}

// Frees entry `index` of a table; ENOENT when it is out of range or free.
template <typename T, uint32_t N>
uint64_t release(T (&table)[N], uint32_t index) {
    std::lock_guard<std::mutex> lock(s_lock);
    // The range test comes first so that a bad handle is not used to read the table.
    if (index >= N || !table[index].in_use) return SYS_INTR_ENOENT;
    table[index].in_use = 0;
    return 0;
}

}  // namespace

uint64_t sys_interrupt_tag_create(uint64_t r3, uint64_t, uint64_t r5, uint64_t, uint64_t, uint64_t, uint64_t,
                                  uint64_t) {
    printf("[sys_interrupt] tag_create(class=%u)\n", (uint32_t)r5);
    uint32_t out = (uint32_t)r3;
    // Rejected before an entry is taken, so a null output address uses up nothing.
    if (!out) return SYS_INTR_ENULL;
    std::lock_guard<std::mutex> lock(s_lock);
    int32_t i = lowest_free(s_tags);
    if (i < 0) return SYS_INTR_EFULL;
    s_tags[i] = {1, (uint32_t)r5};
    // Handles start at 0, so 0 is a valid tag and failure shows only in the return value.
    vm_hle_write32(out, (uint32_t)i);
    return 0;
}

uint64_t sys_interrupt_tag_destroy(uint64_t r3, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                   uint64_t) {
    uint32_t tag = (uint32_t)r3;
    printf("[sys_interrupt] tag_destroy(%u)\n", tag);
    return release(s_tags, tag);
}

uint64_t sys_interrupt_thread_establish(uint64_t r3, uint64_t r4, uint64_t r5, uint64_t r6, uint64_t, uint64_t,
                                        uint64_t, uint64_t) {
    uint32_t out = (uint32_t)r3, tag = (uint32_t)r4;
    printf("[sys_interrupt] thread_establish(tag=%u)\n", tag);
    if (!out) return SYS_INTR_ENULL;
    std::lock_guard<std::mutex> lock(s_lock);
    // Checked under the same lock that fills the thread entry, so the tag cannot be destroyed in
    // between.
    if (tag >= SYS_INTR_TAGS || !s_tags[tag].in_use) return SYS_INTR_ENOENT;
    int32_t i = lowest_free(s_threads);
    if (i < 0) return SYS_INTR_EFULL;
    s_threads[i] = {1, tag, r5, r6};
    vm_hle_write32(out, (uint32_t)i);
    return 0;
}

uint64_t sys_interrupt_thread_disestablish(uint64_t r3, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                           uint64_t) {
    uint32_t handle = (uint32_t)r3;
    printf("[sys_interrupt] thread_disestablish(%u)\n", handle);
    return release(s_threads, handle);
}

// Reports success for whatever arguments it gets, without touching the tables or the lock.
uint64_t sys_interrupt_thread_eoi(uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
    return 0;
}
