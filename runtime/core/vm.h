// Guest memory: the one host reservation that holds the guest's 32-bit
// address space, its bound, the inline-load switch and the checked way from a
// guest range to host memory.
//
// A guest byte at effective address EA lives at vm_base + EA. Every
// multi-byte guest value is big-endian.
#pragma once

#include <cstddef>
#include <cstdint>

// Size of the reservation; every guest address from here up is outside it.
constexpr uint64_t VM_RESERVATION_SIZE = 0xE0000000ull;

// Fixed places of the address map that more than one module uses.
constexpr uint32_t VM_NULL_PAGE_END = 0x1000;         // stores below are dropped
constexpr uint32_t VM_LOW_REPORT_END = 0x10000;       // loads below are reported
constexpr uint32_t VM_MAIN_STACK_TOP = 0x0FF00000;
constexpr uint32_t VM_MAIN_STACK_SIZE = 0x00400000;
constexpr uint32_t VM_MAIN_STACK_LOW = VM_MAIN_STACK_TOP - VM_MAIN_STACK_SIZE;  // allocators stay below
constexpr uint32_t VM_TLS_WINDOW_BASE = 0x10F00000;
constexpr uint32_t VM_TLS_WINDOW_END = 0x11000000;
constexpr uint32_t VM_HLE_INJECT_BASE = 0x20000000;
constexpr uint32_t VM_HEAP_BASE = 0x50000000;
constexpr uint32_t VM_HEAP_END = 0x58000000;
constexpr uint32_t VM_AUDIO_RINGS_BASE = 0x58000000;
constexpr uint32_t VM_RSX_LOCAL_BASE = 0xC0000000;
constexpr uint32_t VM_RSX_LOCAL_SIZE = 0x10000000;
constexpr uint32_t VM_THREAD_STACKS_BASE = 0xD0000000;
constexpr uint32_t VM_RAW_SPU_BASE = 0xE0000000;
constexpr uint32_t VM_GCM_REF_WORD_OFFSET = 0x2008;  // inject base + this: reads must not be inline
// The firmware libraries' own places in the inject area (offsets from its base).
constexpr uint32_t VM_HLE_ADEC_OFFSET = 0x40000;  // cellAdec: 4 PCM items and buffers, 0x4000 apart
constexpr uint32_t VM_HLE_VDEC_OFFSET = 0x50000;  // cellVdec: 4 picture items, 0x100 apart
constexpr uint32_t VM_HLE_DMUX_OFFSET = 0x60000;  // cellDmux: 16 AU information copies, 0x40 apart
// cellGcmSys: the 65,536 16-byte report records (1 MiB), outside the local
// memory the game is given.
constexpr uint32_t VM_HLE_GCM_REPORT_OFFSET = 0x100000;

// Written once before guest code runs, read without locks afterwards.
extern uint8_t* vm_base;                 // null until reserved
extern uint32_t ppu_vm_size;             // 0: unbounded; the runner sets 0xE0000000
extern uint32_t vm_inline_ok;            // 1: generated code may load inline
extern uint32_t s_vm_write_watch_enabled;// 1: a write-watch switch was given
extern uint32_t ppu_hle_inject_base;     // 0x20000000, never changed

// The guest-store protocol's diagnostic steps in force, one bit per step:
// while the word is 0 a generated store skips their tests. Whoever turns a
// step on sets its bit first (through vm_store_steps_set) and clears it once
// the step can no longer catch a store. (SPU reservations are not among
// them: once SPU code runs they stay armed, and the store's own test of its
// line is cheaper than the whole protocol.)
constexpr uint32_t VM_STORE_STEP_WATCH = 1u;    // write watch switches
constexpr uint32_t VM_STORE_STEP_BARRIER = 2u;  // watched synchronisation line
constexpr uint32_t VM_STORE_STEP_SWEEP = 4u;    // null-store sweep
extern uint32_t g_vm_store_steps;

// Turning a step on also clears every page's fast state (vm_access.h),
// which skips the steps' tests.
void vm_store_steps_set(uint32_t step, bool on);

// Reserves the guest space (0xE0000000 bytes, zero, readable and writable,
// backed only once touched) with the raw-SPU windows beside it, and sets
// vm_base. Returns false and leaves
// vm_base null when the host refuses. Calling it again keeps the first
// reservation.
bool vm_reserve(void);

// The upper bound of guest addresses currently in force: ppu_vm_size when
// set, never beyond the reservation.
static inline uint64_t vm_limit(void) {
    // No bound (0) wraps to the largest last address, so one minimum serves
    // both cases.
    const uint64_t last = (uint32_t)(ppu_vm_size - 1u);
    return (last < VM_RESERVATION_SIZE - 1 ? last : VM_RESERVATION_SIZE - 1) + 1;
}

// True when [ea, ea + len) lies inside the bound (64-bit arithmetic, so a
// guest value can never wrap past it). Generated code's own accesses test
// only this: a guard page they reach faults in hardware.
static inline bool vm_in_bound(uint64_t ea, uint64_t len) {
    uint64_t limit = vm_limit();
    return vm_base != nullptr && ea <= limit && len <= limit - ea;
}

// Pages host code must not touch: the guard pages below guest stacks and
// memory handed back (no access in the host either). One bit per 4 KiB
// guest page, kept by vm_protect_pages; the count of marked pages lets the
// checked helper skip the map while there are none.
constexpr uint32_t VM_PAGE_SHIFT = 12;
constexpr uint64_t VM_PAGE_COUNT = VM_RESERVATION_SIZE >> VM_PAGE_SHIFT;
extern uint32_t g_vm_noaccess_pages;

// Pages that SPU DMA found committed: one bit per 64 KiB page of the 4 GiB
// space (byte ea >> 19, bit (ea >> 16) & 7). Set, never cleared.
constexpr uint32_t VM_PAGE_BITMAP_BYTES = 1u << 13;
extern uint8_t g_vm_page_bitmap[VM_PAGE_BITMAP_BYTES];

// True when a page of [ea, ea + len), a range inside the bound, is marked.
bool vm_range_touches_noaccess(uint64_t ea, uint64_t len);

// True when [ea, ea + len) lies inside guest memory and touches no guard
// page or uncommitted page.
static inline bool vm_range_ok(uint64_t ea, uint64_t len) {
    return vm_in_bound(ea, len) &&
           (__atomic_load_n(&g_vm_noaccess_pages, __ATOMIC_RELAXED) == 0 || !vm_range_touches_noaccess(ea, len));
}

// The one checked way from a guest range to host memory: the host address
// of [ea, ea + len), or null when any byte of it lies outside guest memory
// or on a page without access. Every direct access of guest memory from
// host code goes through here.
static inline uint8_t* vm_host_range(uint64_t ea, uint64_t len) {
    return vm_range_ok(ea, len) ? vm_base + ea : nullptr;
}

// The host address of a range of generated code's own loads and stores:
// the bound alone (see vm_in_bound), null outside it. For the access
// functions only; host code uses vm_host_range.
static inline uint8_t* vm_generated_range(uint64_t ea, uint64_t len) {
    return vm_in_bound(ea, len) ? vm_base + ea : nullptr;
}

// What vm_protect_pages makes of a range.
enum vm_page_state {
    VM_PAGES_ACCESSIBLE,  // readable and writable, unmarked
    VM_PAGES_GUARD,       // no access, marked: the guard page below a stack
    VM_PAGES_UNCOMMITTED, // no access, marked: memory handed back
};

// Sets the host protection of [ea, ea + len), widened to host pages, and
// keeps the page map in step: marked before access is taken away, unmarked
// once it is given. False, nothing changed, when the widened range leaves
// the reservation or the host refuses.
bool vm_protect_pages(uint64_t ea, uint64_t len, vm_page_state state);

// Installs SIGSEGV and SIGBUS handlers that keep the previous ones: a fault
// on a guard page prints "guest stack overflow below 0x%08X, thread %u"
// (the lowest byte of the stack above it, the faulting thread's id) before
// the fault goes on to the previous handler, or ends the process.
void vm_install_fault_report(void);

// The raw-SPU windows: 6 MiB mapped beside the reservation, guest
// 0xE0000000..0xE05FFFFF, one 1 MiB window per raw SPU (its local store,
// then its problem-state registers' shadow words). They lie outside guest
// memory and its bound; only the guest's own accesses (vm_access.h) and the
// raw-SPU runtime reach them, through here.
constexpr uint32_t VM_RAW_SPU_WINDOWS_SIZE = 0x600000;

// The host address of [ea, ea + len) inside the windows, or null when any
// byte of it lies outside them.
static inline uint8_t* vm_raw_window_range(uint64_t ea, uint64_t len) {
    const uint64_t end = (uint64_t)VM_RAW_SPU_BASE + VM_RAW_SPU_WINDOWS_SIZE;
    return vm_base && ea >= VM_RAW_SPU_BASE && ea <= end && len <= end - ea ? vm_base + ea : nullptr;
}

template <typename T>
static inline T* vm_host_ptr(uint64_t ea, uint64_t count = 1) {
    if (count > VM_RESERVATION_SIZE / sizeof(T)) return nullptr;
    return reinterpret_cast<T*>(vm_host_range(ea, count * sizeof(T)));
}

// Guest address of a host pointer into the reservation; ~0ull when it is not one.
static inline uint64_t vm_guest_addr(const void* host) {
    const uint8_t* p = static_cast<const uint8_t*>(host);
    if (!vm_base || p < vm_base || (uint64_t)(p - vm_base) >= VM_RESERVATION_SIZE) return ~0ull;
    return (uint64_t)(p - vm_base);
}

// Block copies between host buffers and guest memory (bytes unchanged).
// False, and nothing copied, when the guest range is not inside guest memory.
bool vm_copy_to_guest(uint64_t ea, const void* src, uint64_t len);
bool vm_copy_from_guest(void* dst, uint64_t ea, uint64_t len);
bool vm_fill_guest(uint64_t ea, uint8_t value, uint64_t len);
// Zeroes [ea, ea + len): the partial pages at its ends are written, the
// whole pages between are handed back to the reservation, which reads them
// as zero again without them ever being touched. Only while no other thread
// uses the range (the load).
bool vm_zero_guest(uint64_t ea, uint64_t len);

// Big-endian conversions of host values.
static inline uint16_t vm_bswap16(uint16_t v) { return __builtin_bswap16(v); }
static inline uint32_t vm_bswap32(uint32_t v) { return __builtin_bswap32(v); }
static inline uint64_t vm_bswap64(uint64_t v) { return __builtin_bswap64(v); }

// Load-time switch holder: the constructor reads the eight read-diagnostic
// switches and the write-watch switches. The single static instance is
// constructed before main; constructing another re-reads the environment.
class VmInlineInit {
public:
    VmInlineInit();
};
