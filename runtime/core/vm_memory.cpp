// Guest memory globals, the reservation and the load-time inline-load switch.
#include "runtime/core/vm.h"

#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "platform/host_memory.h"
#include "runtime/core/host_fault.h"
#include "runtime/core/ppu_context.h"
#include "runtime/core/ppu_loader.h"
#include "runtime/core/switches.h"

// Owns the guest address space: reserves it, changes page access, copies and clears ranges, and
// names a guest stack overflow when a host fault hits a guard page. Two page bitmaps carry the
// state: vm_protect_pages writes them together with the host protection, vm_range_touches_noaccess
// reads the first, and the fault handler reads the second. vm_reserve has to succeed before pages
// can be protected. The inline-load and write-watch switches are set by a static object's
// constructor, from the environment.
uint8_t* vm_base = nullptr;
uint32_t ppu_vm_size = 0;
uint32_t vm_inline_ok = 0;
uint32_t s_vm_write_watch_enabled = 0;
uint32_t ppu_hle_inject_base = VM_HLE_INJECT_BASE;
uint32_t g_vm_store_steps = 0;
uint32_t g_vm_noaccess_pages = 0;
uint8_t g_vm_page_bitmap[VM_PAGE_BITMAP_BYTES];

namespace {

// One bit per guest page: any page without access, and among them the
// guard pages of stacks. Words are read and changed atomically.
constexpr uint64_t k_map_words = VM_PAGE_COUNT / 64;
uint64_t s_noaccess_map[k_map_words];
uint64_t s_guard_map[k_map_words];

bool page_marked(const uint64_t* map, uint64_t page) {
    return (__atomic_load_n(&map[page / 64], __ATOMIC_ACQUIRE) >> (page % 64)) & 1;
}

// Sets or clears the bits of pages [first, last] and answers how many
// changed.
uint32_t mark_pages(uint64_t* map, uint64_t first, uint64_t last, bool on) {
    uint32_t changed = 0;
    for (uint64_t w = first / 64; w <= last / 64; w++) {
        uint64_t lo = w == first / 64 ? first % 64 : 0, hi = w == last / 64 ? last % 64 : 63;
        // Bits lo to hi of this word. For pages 3 to 5 that is 0x3F without 0x07, giving 0x38.
        uint64_t bits = (hi == 63 ? ~0ull : (2ull << hi) - 1) & ~((1ull << lo) - 1);
        uint64_t old = on ? __atomic_fetch_or(&map[w], bits, __ATOMIC_ACQ_REL)
                          : __atomic_fetch_and(&map[w], ~bits, __ATOMIC_ACQ_REL);
        // Counts only the bits that really flipped: marking pages 3 to 5 when 4 is already marked
        // answers 2. This keeps g_vm_noaccess_pages right when ranges overlap or are marked twice.
        changed += (uint32_t)__builtin_popcountll((on ? ~old : old) & bits);
    }
    return changed;
}

}  // namespace

// The range must lie inside the guest pages, since the map index is not checked here. The first
// and last words are trimmed to the range, so marked neighbours sharing a word do not count.
bool vm_range_touches_noaccess(uint64_t ea, uint64_t len) {
    if (len == 0) return false;
    const uint64_t first = ea >> VM_PAGE_SHIFT, last = (ea + len - 1) >> VM_PAGE_SHIFT;
    for (uint64_t w = first / 64; w <= last / 64; w++) {
        uint64_t bits = __atomic_load_n(&s_noaccess_map[w], __ATOMIC_ACQUIRE);
        if (w == first / 64) bits &= ~0ull << (first % 64);
        if (w == last / 64 && last % 64 != 63) bits &= (2ull << (last % 64)) - 1;
        if (bits) return true;
    }
    return false;
}

bool vm_protect_pages(uint64_t ea, uint64_t len, vm_page_state state) {
    // Compared by subtraction, because ea + len could wrap for a huge length.
    if (!vm_base || ea > VM_RESERVATION_SIZE || len > VM_RESERVATION_SIZE - ea) return false;
    if (len == 0) return true;
    const uint64_t ps = host_page_size();
    // The host can only protect whole pages of its own, so the range grows to host page bounds and
    // the neighbours inside them change state too. With 16 KiB host pages, 0x1000 bytes at 0x5000
    // become 0x4000 to 0x8000.
    const uint64_t lo = ea & ~(ps - 1), hi = (ea + len + ps - 1) & ~(ps - 1);
    if (hi > VM_RESERVATION_SIZE) return false;
    const uint64_t first = lo >> VM_PAGE_SHIFT, last = (hi - 1) >> VM_PAGE_SHIFT;
    void* host = vm_base + lo;
    if (state == VM_PAGES_ACCESSIBLE) {
        // Opened before the marks are cleared, the reverse of the order below: a page that is not
        // marked must already be accessible.
        if (mprotect(host, hi - lo, PROT_READ | PROT_WRITE) != 0) return false;
        mark_pages(s_guard_map, first, last, false);
        __atomic_fetch_sub(&g_vm_noaccess_pages, mark_pages(s_noaccess_map, first, last, false), __ATOMIC_ACQ_REL);
        return true;
    }
    // Marked first, so the checked helper refuses the range before it can fault.
    __atomic_fetch_add(&g_vm_noaccess_pages, mark_pages(s_noaccess_map, first, last, true), __ATOMIC_ACQ_REL);
    // Also clears old guard marks when the new state is plain no access, so that a fault there is
    // not reported as a stack overflow.
    mark_pages(s_guard_map, first, last, state == VM_PAGES_GUARD);
    if (mprotect(host, hi - lo, PROT_NONE) == 0) return true;
    // The host refused, so the marks and the page count are taken back.
    mark_pages(s_guard_map, first, last, false);
    __atomic_fetch_sub(&g_vm_noaccess_pages, mark_pages(s_noaccess_map, first, last, false), __ATOMIC_ACQ_REL);
    return false;
}

// ---- fault report ------------------------------------------------------------

namespace {

struct sigaction s_prev_segv, s_prev_bus;

// Appends text or a number to a line built without the C library's
// formatting, which a signal handler must not use.
struct fault_line {
    // Not terminated: n is the length. Text beyond 96 bytes is cut off.
    char text[96];
    size_t n = 0;
    void put(const char* s) {
        while (*s && n < sizeof text) text[n++] = *s++;
    }
    void put_hex8(uint32_t v) {
        for (int shift = 28; shift >= 0 && n < sizeof text; shift -= 4)
            text[n++] = "0123456789ABCDEF"[(v >> shift) & 15];
    }
    void put_dec(uint32_t v) {
        char d[10];
        int k = 0;
        // Digits come out lowest first and are copied in reverse. The loop runs at least once, so
        // 0 prints as "0"; ten places hold the largest 32-bit value.
        do d[k++] = (char)('0' + v % 10); while ((v /= 10) != 0);
        while (k > 0 && n < sizeof text) text[n++] = d[--k];
    }
};

// Runs as a signal handler, so it uses only atomic loads, a stack buffer and write(). Whatever it
// reports, the fault then goes on to the handler that was there before.
void on_fault(int sig, siginfo_t* info, void* uc) {
    uint64_t ea = vm_guest_addr(info->si_addr);
    if (ea != ~0ull && page_marked(s_guard_map, ea >> VM_PAGE_SHIFT)) {
        // Walks up to the first page that is not a guard. Stacks grow downwards with the guard
        // below them, so that page is the low end of the overflowed stack. With guards at 0x10000
        // and 0x11000 and 4 KiB pages, a fault in either reports 0x12000.
        uint64_t page = ea >> VM_PAGE_SHIFT;
        while (page < VM_PAGE_COUNT && page_marked(s_guard_map, page)) page++;
        const ppu_context* ctx = g_active_ctx;
        fault_line line;
        line.put("guest stack overflow below 0x");
        line.put_hex8((uint32_t)(page << VM_PAGE_SHIFT));
        line.put(", thread ");
        line.put_dec(ctx ? (uint32_t)ctx->tid : 0u);
        line.put("\n");
        ssize_t w = write(2, line.text, line.n);
        (void)w;
    }
    host_fault_pass_on(sig == SIGBUS ? s_prev_bus : s_prev_segv, sig, info, uc);
}

}  // namespace

void vm_install_fault_report(void) {
    // Once: a second install would take our own handler for the previous one.
    static bool s_installed = false;
    if (__atomic_exchange_n(&s_installed, true, __ATOMIC_ACQ_REL)) return;
    host_fault_install(on_fault, &s_prev_segv, &s_prev_bus);
}

// Calling it again after success changes nothing. MAP_NORESERVE lets the large mapping exist
// without swap being set aside for it; fresh pages read as zero.
bool vm_reserve(void) {
    if (vm_base) return true;
    // One mapping for both, so the windows always find their place.
    void* p = mmap(nullptr, VM_RESERVATION_SIZE + VM_RAW_SPU_WINDOWS_SIZE, PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (p == MAP_FAILED) return false;
    vm_base = static_cast<uint8_t*>(p);
    return true;
}

bool vm_copy_to_guest(uint64_t ea, const void* src, uint64_t len) {
    uint8_t* dst = vm_host_range(ea, len);
    if (!dst) return false;
    // memcpy must not be given a null pointer even for zero bytes, so an empty copy skips it and
    // may pass a null src.
    if (len) memcpy(dst, src, len);
    return true;
}

bool vm_copy_from_guest(void* dst, uint64_t ea, uint64_t len) {
    const uint8_t* src = vm_host_range(ea, len);
    if (!src) return false;
    if (len) memcpy(dst, src, len);
    return true;
}

bool vm_fill_guest(uint64_t ea, uint8_t value, uint64_t len) {
    uint8_t* dst = vm_host_range(ea, len);
    if (!dst) return false;
    if (len) memset(dst, value, len);
    return true;
}

// Whole host pages are handed back to the kernel, which supplies zero pages on the next touch;
// only the ragged ends are written. With 4 KiB pages, 0x3000 bytes from 0x1800 drop 0x2000 to
// 0x4000 and clear 0x800 bytes on each side. This relies on the mapping being private and
// anonymous. A range without a whole page, or a failed madvise, is cleared by hand.
bool vm_zero_guest(uint64_t ea, uint64_t len) {
    uint8_t* dst = vm_host_range(ea, len);
    if (!dst) return false;
    const uint64_t page = host_page_size();
    uintptr_t start = (uintptr_t)dst, end = start + len;
    uintptr_t first = (start + page - 1) & ~(uintptr_t)(page - 1), last = end & ~(uintptr_t)(page - 1);
    if (first < last && madvise((void*)first, last - first, MADV_DONTNEED) == 0) {
        memset(dst, 0, first - start);
        memset((void*)last, 0, end - last);
    } else {
        memset(dst, 0, len);
    }
    return true;
}

// Any of these switches asks for every generated load to reach the access
// functions, where the read diagnostics live.
static const char* const k_read_switches[] = {
    "PPU_RWATCH", "PPU_FORCE_READ_ADDR", "COMPAT_RWATCH", "PPU_RVAL",
    "PPU_RVAL64", "PPU_HOTMAP", "PPU_HOTREAD", "PPU_SPINBT",
};

// Runs while static objects are constructed, so the environment must be set before the process
// starts. The globals it writes have constant initialisers, which are in place before any
// constructor and cannot overwrite its results.
VmInlineInit::VmInlineInit() {
    uint32_t inline_ok = 1;
    for (const char* name : k_read_switches)
        if (ps3_env_text(name)) inline_ok = 0;
    vm_inline_ok = inline_ok;
    s_vm_write_watch_enabled = (ps3_env_text("PPU_WVAL") || ps3_env_text("PPU_WWATCH")) ? 1 : 0;
    // Registers the watch as a store step as well, since the fast store path is meant to be used
    // only when no step is in force.
    vm_store_steps_set(VM_STORE_STEP_WATCH, s_vm_write_watch_enabled != 0);
}

static VmInlineInit s_vm_inline_init;
