// Write stamps: when guest memory was last written, so that the renderer
// can tell whether guest memory it copied earlier has changed since.
//
// A reader takes a generation with an atomic fetch-and-add of g_guest_gen
// (keeping the value before the add, vm_stamp_take) before it copies; a
// range is unchanged while no stamp in it exceeds that generation. Writers
// stamp with the current value (vm_stamp_generation, after their data
// store); stamps only ever increase.
#pragma once

#include <cstdint>

constexpr uint32_t VM_STAMP_PAGES = 1u << 20;        // 4 KiB pages of the 4 GiB space
constexpr uint32_t VM_VRAM_FIRST_PAGE = 0xC0000;      // RSX local memory, 0xC0000000..
constexpr uint32_t VM_VRAM_LAST_PAGE = 0xCFFFF;       // ..0xCFFFFFFF
constexpr uint32_t VM_VRAM_LINES_PER_PAGE = 32;       // 128-byte lines

extern uint64_t g_guest_gen;  // starts at 1; advanced only by readers
extern uint64_t g_guest_page_gen[VM_STAMP_PAGES];
extern uint64_t g_vram_line_gen[(VM_VRAM_LAST_PAGE - VM_VRAM_FIRST_PAGE + 1) * VM_VRAM_LINES_PER_PAGE];

static inline uint64_t* vm_vram_line_stamp(uint32_t page, uint32_t line) {
    return &g_vram_line_gen[(page & 0xFFFF) * VM_VRAM_LINES_PER_PAGE + line];
}

// The generation a writer stamps with, read after its data store. The
// load must not pass the store (which x86 allows): a load that still sees a
// generation from before a reader's take would stamp a write that the
// reader's copy missed as old. Stores are the hot side, so the ordering is
// asymmetric: the writer keeps the order with a compiler barrier, and the
// reader's take makes every thread pass a full barrier after its add (see
// vm_stamp_take). Where the host has no such process barrier, writers
// fence. The thread sanitizer does not model fences and warns about them;
// it still sees the atomics.
extern uint8_t g_vm_stamp_writer_fence;  // 1 until the process barrier is known to exist
#if defined(__SANITIZE_THREAD__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wtsan"
#endif
static inline uint64_t vm_stamp_generation(void) {
    if (__builtin_expect(__atomic_load_n(&g_vm_stamp_writer_fence, __ATOMIC_RELAXED) != 0, 0))
        __atomic_thread_fence(__ATOMIC_SEQ_CST);
    else
        __atomic_signal_fence(__ATOMIC_SEQ_CST);
    return __atomic_load_n(&g_guest_gen, __ATOMIC_RELAXED);
}
#if defined(__SANITIZE_THREAD__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

// A reader's generation, taken before it copies guest memory: the value
// before the increment. After the add every thread of the process passes a
// full barrier, so a writer whose generation load saw the old value has
// made its data visible before the reader copies.
uint64_t vm_stamp_take(void);

// Raises a stamp to g unless it is already there or higher.
static inline void vm_stamp_raise(uint64_t* stamp, uint64_t g) {
    uint64_t cur = __atomic_load_n(stamp, __ATOMIC_RELAXED);
    while (cur < g &&
           !__atomic_compare_exchange_n(stamp, &cur, g, true, __ATOMIC_RELEASE, __ATOMIC_RELAXED)) {
    }
}

// Marks [ea, ea + len) as written now (the range ends at 0xFFFFFFFF at the
// latest). Inline for the store functions; block writers call
// ps3_guest_stamp.
static inline void vm_stamp_range(uint32_t ea, uint64_t len) {
    if (len == 0) return;
    uint64_t g = vm_stamp_generation();
    uint64_t last = (uint64_t)ea + len - 1;
    if (last > 0xFFFFFFFFull) last = 0xFFFFFFFFull;
    uint32_t first_page = ea >> 12, last_page = (uint32_t)(last >> 12);
    for (uint32_t p = first_page;; p++) {
        if (__builtin_expect(p >= VM_VRAM_FIRST_PAGE && p <= VM_VRAM_LAST_PAGE, 0)) {
            uint32_t l0 = p == first_page ? (ea >> 7) & 31 : 0;
            uint32_t l1 = p == last_page ? (uint32_t)(last >> 7) & 31 : 31;
            for (uint32_t l = l0; l <= l1; l++) vm_stamp_raise(vm_vram_line_stamp(p, l), g);
        }
        vm_stamp_raise(&g_guest_page_gen[p], g);
        if (p == last_page) break;
    }
}

void ps3_guest_stamp(uint32_t ea, uint64_t len);

// The stamp of one scalar store: a single page outside local memory is the
// common case; everything else takes the general path.
static inline bool vm_stamp_one_page(uint32_t ea, uint32_t len) {
    const uint32_t page = ea >> 12;
    return (ea & 0xFFF) + len <= 0x1000 && page - VM_VRAM_FIRST_PAGE > VM_VRAM_LAST_PAGE - VM_VRAM_FIRST_PAGE;
}

static inline void vm_stamp_store(uint32_t ea, uint32_t len) {
    if (__builtin_expect(vm_stamp_one_page(ea, len), 1)) {
        vm_stamp_raise(&g_guest_page_gen[ea >> 12], vm_stamp_generation());
        return;
    }
    ps3_guest_stamp(ea, len);
}

// True when a store just made needs no stamp work: the common case, with its
// page already stamped at the current generation. Otherwise vm_stamp_store.
static inline bool vm_stamp_is_current(uint32_t ea, uint32_t len) {
    if (!vm_stamp_one_page(ea, len)) return false;
    const uint64_t g = vm_stamp_generation();
    return __atomic_load_n(&g_guest_page_gen[ea >> 12], __ATOMIC_RELAXED) >= g;
}
