// Guest access functions and the guest-store protocol.
#include "runtime/core/vm_access.h"

#include <pthread.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "runtime/core/diag_hooks.h"
#include "runtime/core/gcm_hooks.h"
#include "runtime/core/host_clock.h"
#include "runtime/core/ppu_context.h"
#include "runtime/core/ppu_resv.h"
#include "runtime/core/switches.h"
#include "runtime/core/vm.h"
#include "runtime/core/vm_lockline.h"
#include "runtime/core/vm_read32.h"
#include "runtime/core/vm_stamp.h"

#define LIKELY(x) __builtin_expect(!!(x), 1)
#define UNLIKELY(x) __builtin_expect(!!(x), 0)
// The host return address into the calling generated function.
#define CALLER() __builtin_return_address(0)

namespace {

template <typename T>
inline T to_be(T v) {
    if constexpr (sizeof(T) == 2) return vm_bswap16(v);
    if constexpr (sizeof(T) == 4) return vm_bswap32(v);
    if constexpr (sizeof(T) == 8) return vm_bswap64(v);
    return v;
}

template <typename T>
inline T load_be(const uint8_t* p) {
    T v;
    memcpy(&v, p, sizeof v);
    return to_be(v);
}

template <typename T>
__attribute__((noinline)) void locked_store(uint32_t ea, uint8_t* p, T be) {
    spu_lockline_lock();
    memcpy(p, &be, sizeof be);
    spu_coh_notify_write(ea);
    spu_lockline_unlock();
}

// Step 3 of the store protocol: the store itself, under the lock line when
// an SPU has reserved the line of the first byte.
template <typename T>
inline void coherent_store(uint32_t ea, uint8_t* p, T be) {
    if (UNLIKELY(spu_coh_is_reserved(ea))) return locked_store<T>(ea, p, be);
    memcpy(p, &be, sizeof be);
}

// ---- spin detector ---------------------------------------------------------

thread_local constinit vm_spin_state t_spin8{}, t_spin16{}, t_spin64{};

uint32_t peek_be32(uint32_t ea) {
    const uint8_t* p = vm_host_range(ea, 4);
    return p ? load_be<uint32_t>(p) : 0;
}

}  // namespace

constinit thread_local vm_spin_state t_vm_spin32 = {0, 0};

__attribute__((noinline, cold)) void vm_spin_report32(uint32_t ea, uint32_t value) {
    uint32_t page = ppu_hle_inject_base + 0x2000;
    if (ea - page < 0x1000) {
        fprintf(stderr, "[HOTREAD] GCM control spin: put=0x%08X get=0x%08X ref=0x%08X (addr 0x%08X)\n",
                peek_be32(page), peek_be32(page + 4), peek_be32(page + 8), ea);
        return;
    }
    ppu_context* ctx = g_active_ctx;
    fprintf(stderr, "[HOTREAD] spinning on 0x%08X (=0x%08X) guest cia=0x%08X lr=0x%08X\n", ea, value,
            ctx ? (uint32_t)ctx->cia : 0u, ctx ? (uint32_t)ctx->lr : 0u);
}

namespace {

// ---- forced reads ----------------------------------------------------------

struct forced_read {
    bool on;
    uint32_t addr, value;
};

forced_read read_forced_settings() {
    return forced_read{ps3_env_text("PPU_FORCE_READ_ADDR") != nullptr, (uint32_t)vm_env_hex("PPU_FORCE_READ_ADDR", 0),
                       (uint32_t)vm_env_hex("PPU_FORCE_READ_VAL", 0)};
}

// ---- out of range ----------------------------------------------------------

// Accesses outside guest memory reach the raw-SPU windows, whatever the
// bound: their local stores and shadow words are plain memory, and 32-bit
// accesses of the problem-state areas go to the raw-SPU registers as well.
// Anything else is reported.
__attribute__((noinline, cold)) const uint8_t* outside_host(uint32_t ea, uint32_t width, const void* caller) {
    const uint8_t* p = vm_raw_window_range(ea, width);
    if (!p) vm_oob_report(ea, width, caller);
    return p;
}

}  // namespace

__attribute__((noinline, cold)) uint32_t vm_load32_outside(uint32_t ea, const void* caller) {
    const uint8_t* p = outside_host(ea, 4, caller);
    if (!p) return 0;
    uint32_t v = 0;
    if (spu_raw_is_reg(ea) && vm_raw_spu_reg_load(ea, &v)) return v;
    // A shadow word is also written by the raw SPU's own thread.
    if ((ea & 3) == 0) return vm_bswap32(__atomic_load_n((const uint32_t*)p, __ATOMIC_RELAXED));
    return load_be<uint32_t>(p);
}

namespace {

// A register store is written to its shadow word first; the register then
// sees the value.
template <typename T>
__attribute__((noinline, cold)) void store_outside(uint32_t ea, uint64_t value, const void* caller) {
    uint8_t* p = const_cast<uint8_t*>(outside_host(ea, sizeof(T), caller));
    if (!p) return;
    const T be = to_be((T)value);
    if (ea % sizeof(T) == 0) __atomic_store_n((T*)p, be, __ATOMIC_RELAXED);
    else memcpy(p, &be, sizeof be);
    if (sizeof(T) == 4 && spu_raw_is_reg(ea)) vm_raw_spu_reg_store(ea, (uint32_t)value, 4);
}

// ---- stores ----------------------------------------------------------------

// True when a store into the null page, or one caught by a null-store
// sweep, is to be dropped.
__attribute__((noinline, cold)) bool null_store_dropped(uint32_t ea, uint64_t report_value, uint32_t width,
                                                        const void* caller) {
    if (ea < VM_NULL_PAGE_END) return PS3_DIAG(null_store, ea, report_value, width, caller) != 0;
    return PS3_DIAG(null_sweep, ea) != 0;
}

// Steps 2 to 5 of a generated store: bound, null page, coherent store,
// stamps. `report_value` is what the null-page report shows.
template <typename T>
inline void guest_store(uint32_t ea, uint64_t value, uint64_t report_value, const void* caller) {
    constexpr uint32_t N = sizeof(T);
    uint8_t* p = vm_generated_range(ea, N);
    if (UNLIKELY(!p)) {
        store_outside<T>(ea, value, caller);
        return;
    }
    if (UNLIKELY(ea < VM_NULL_PAGE_END || __atomic_load_n(&g_null_sweep_hi, __ATOMIC_RELAXED) != 0) &&
        null_store_dropped(ea, report_value, N, caller))
        return;
    coherent_store<T>(ea, p, to_be((T)value));
    vm_stamp_store(ea, N);
}

template <typename T>
inline void hle_store(uint32_t ea, uint64_t value) {
    constexpr uint32_t N = sizeof(T);
    if (UNLIKELY(ea >= __atomic_load_n(&g_ww_lo, __ATOMIC_RELAXED) &&
                 ea < __atomic_load_n(&g_ww_hi, __ATOMIC_RELAXED)))
        ps3_ww_report_inline(ea, (T)value, N);
    uint8_t* p = vm_host_range(ea, N);
    if (UNLIKELY(!p)) {
        vm_oob_report(ea, N);
        return;
    }
    coherent_store<T>(ea, p, to_be((T)value));
    if (UNLIKELY(__atomic_load_n(&g_resv_store_active, __ATOMIC_RELAXED) >= 1)) ppu_resv_break_store(ea);
}

template <typename T>
inline bool put_direct(uint32_t ea, T value) {
    uint8_t* p = vm_host_range(ea, sizeof(T));
    if (!p) return false;
    T be = to_be(value);
    memcpy(p, &be, sizeof be);
    return true;
}

}  // namespace

// ---- reports ---------------------------------------------------------------

namespace {

constexpr uint64_t k_oob_lines = 40;
constexpr uint64_t k_oob_summary_ns = 1000000000;

// The accesses past the first 40 since the last summary; the last one's
// fields are racy by design, a summary only needs one recent access.
struct oob_summary {
    std::atomic<uint64_t> count{0};
    std::atomic<uint64_t> next_ns{0};
    std::atomic<uint32_t> ea{0}, width{0};
    std::atomic<const void*> caller{nullptr};
};

oob_summary s_oob;

}  // namespace

void vm_oob_report(uint32_t ea, uint32_t width, const void* caller) {
    static ps3_cap s_cap;
    if (ps3_cap_first(&s_cap, k_oob_lines)) {
        fprintf(stderr, "[vm] OOB access 0x%08X (+%u)\n", ea, width);
        // The summaries start a second after the last single line.
        if (s_cap.count.load(std::memory_order_relaxed) >= k_oob_lines)
            s_oob.next_ns.store(ps3_mono_ns() + k_oob_summary_ns, std::memory_order_relaxed);
        return;
    }
    s_oob.count.fetch_add(1, std::memory_order_relaxed);
    s_oob.ea.store(ea, std::memory_order_relaxed);
    s_oob.width.store(width, std::memory_order_relaxed);
    s_oob.caller.store(caller, std::memory_order_relaxed);
    uint64_t now = ps3_mono_ns(), due = s_oob.next_ns.load(std::memory_order_relaxed);
    if (now < due || !s_oob.next_ns.compare_exchange_strong(due, now + k_oob_summary_ns)) return;
    uint64_t n = s_oob.count.exchange(0, std::memory_order_relaxed);
    const void* last_caller = s_oob.caller.load(std::memory_order_relaxed);
    fprintf(stderr, "[vm] %llu more OOB accesses, the last 0x%08X (+%u) in guest function 0x%08X\n",
            (unsigned long long)n, s_oob.ea.load(std::memory_order_relaxed),
            s_oob.width.load(std::memory_order_relaxed), last_caller ? vm_caller_fn(last_caller) : 0u);
}

void ps3_ww_report_inline(uint32_t ea, uint64_t value, uint32_t width) {
    static ps3_cap s_cap;
    if (!ps3_cap_first(&s_cap, 64)) return;
    fprintf(stderr, "[ww-hle] 0x%08X <- 0x%llX (w%d) from an HLE (libs/)\n", ea, (unsigned long long)value,
            (int)width);
    fflush(stderr);
}

// ---- loads -----------------------------------------------------------------

// The slow halves of the loads: the diagnostics, the null page and the GCM
// reference word, in each load's own order. They run for EAs below the hook
// floor: the reported low page, or every EA while a read diagnostic is on.

namespace {

__attribute__((noinline)) uint8_t read8_watched(uint32_t ea, const uint8_t* p, const void* caller) {
    bool diag = vm_read_diag_on();
    if (diag) PS3_DIAG(hotmap, ea, 1);
    if (ea < VM_LOW_REPORT_END) PS3_DIAG(null_read, ea, 1, caller);
    if (diag) {
        static const forced_read s_forced = read_forced_settings();
        if (s_forced.on && s_forced.addr == ea) return (uint8_t)s_forced.value;
        PS3_DIAG(read_watch, ea, 1, caller);
    }
    return *p;
}

inline bool refpoll_on() { return PS3_SWITCH_MODE("GCM_REFPOLL", PS3_SWITCH_DEFAULT_ON); }

}  // namespace

__attribute__((noinline)) uint32_t vm_read32_refpoll(uint32_t ea, const uint8_t* p) {
    if (refpoll_on()) ppu_gcm_ref_poll();
    return load_be<uint32_t>(p);
}

__attribute__((noinline)) uint32_t vm_read32_watched(uint32_t ea, const uint8_t* p, const void* caller) {
    bool diag = vm_read_diag_on();
    if (diag) PS3_DIAG(read_watch, ea, 4, caller);
    if (ea < VM_LOW_REPORT_END) PS3_DIAG(null_read, ea, 4, caller);
    if (diag) {
        static const forced_read s_forced = read_forced_settings();
        if (s_forced.on && s_forced.addr == ea) return s_forced.value;
    }
    if (ea == ppu_hle_inject_base + VM_GCM_REF_WORD_OFFSET && refpoll_on()) ppu_gcm_ref_poll();
    uint32_t v = load_be<uint32_t>(p);
    if (diag) PS3_DIAG(read32_watch, ea, v, caller);
    return v;
}

namespace {

// The bound of a load: the host address, or null with the report made.
inline const uint8_t* load_host(uint32_t ea, uint32_t width, const void* caller) {
    const uint8_t* p = vm_generated_range(ea, width);
    if (UNLIKELY(!p)) return outside_host(ea, width, caller);
    return p;
}

__attribute__((noinline)) void read64_watched(uint32_t ea, const void* caller) {
    if (vm_read_diag_on()) PS3_DIAG(hotmap, ea, 8);
    if (ea < VM_LOW_REPORT_END) PS3_DIAG(null_read, ea, 8, caller);
}

}  // namespace

uint8_t vm_read8(uint64_t ea64) {
    uint32_t ea = (uint32_t)ea64;
    const uint8_t* p = load_host(ea, 1, CALLER());
    if (UNLIKELY(!p)) return 0;
    uint8_t v;
    if (UNLIKELY(ea < vm_read_hook_floor())) v = read8_watched(ea, p, CALLER());
    else v = *p;
    if (UNLIKELY(vm_spin_repeat(t_spin8, ea)))
        fprintf(stderr, "[HOTREAD8] spinning on 0x%08X val=0x%02X tid=%lu guest-fn=0x%08X\n", ea, v,
                (unsigned long)pthread_self(), vm_caller_fn(CALLER()));
    return v;
}

uint16_t vm_read16(uint64_t ea64) {
    uint32_t ea = (uint32_t)ea64;
    const uint8_t* p = load_host(ea, 2, CALLER());
    if (UNLIKELY(!p)) return 0;
    if (UNLIKELY(vm_read_diag_on())) {
        PS3_DIAG(read_watch, ea, 2, CALLER());
        PS3_DIAG(hotmap, ea, 2);
    }
    uint16_t v = load_be<uint16_t>(p);
    if (UNLIKELY(vm_spin_repeat(t_spin16, ea))) fprintf(stderr, "[HOTREAD16] spinning on 0x%08X\n", ea);
    return v;
}

uint32_t vm_read32(uint64_t ea) { return vm_read32_body<true>(ea, CALLER()); }

uint64_t vm_read64(uint64_t ea64) {
    uint32_t ea = (uint32_t)ea64;
    const uint8_t* p = load_host(ea, 8, CALLER());
    if (UNLIKELY(!p)) return 0;
    if (UNLIKELY(ea < vm_read_hook_floor())) read64_watched(ea, CALLER());
    uint64_t v = load_be<uint64_t>(p);
    if (UNLIKELY(vm_spin_repeat(t_spin64, ea)))
        fprintf(stderr, "[HOTREAD64] spinning on 0x%08X (=0x%016llX) guest-fn=0x%08X\n", ea, (unsigned long long)v,
                vm_caller_fn(CALLER()));
    return v;
}

// ---- generated code's stores ---------------------------------------------

namespace {

// The null-page report of a doubleword shows its upper word.
template <typename T>
inline uint64_t reported(uint64_t value) {
    return sizeof(T) == 8 ? value >> 32 : value;
}

// A store while a write watch is on: step 1, then the rest. Watches see the
// stored bytes; a doubleword is watched as the two words the guest sees.
template <typename T>
__attribute__((noinline)) void store_watched(uint32_t ea, uint64_t value, const void* caller) {
    if constexpr (sizeof(T) == 8) {
        PS3_DIAG(write_watch, ea, value >> 32, 4, caller);
        PS3_DIAG(write_watch, ea + 4, (uint32_t)value, 4, caller);
    } else {
        PS3_DIAG(write_watch, ea, (T)value, sizeof(T), caller);
    }
    guest_store<T>(ea, value, reported<T>(value), caller);
}

// The whole protocol, out of line: watches, stores outside guest memory or
// into the null page, a null sweep, SPU reservations, and stamps that must
// be raised or that span a page or local memory.
template <typename T>
__attribute__((noinline)) void store_slow(uint32_t ea, uint64_t value, const void* caller) {
    if (UNLIKELY(vm_write_diag_on())) return store_watched<T>(ea, value, caller);
    guest_store<T>(ea, value, reported<T>(value), caller);
}

// A generated store's common case with no call and no frame: none of the
// protocol's diagnostic steps in force (watches, null sweep), inside guest
// memory above the null page, no SPU reservation on its line; the store,
// then its page's stamp, which only needs raising (out of line, renewing
// the page's fast state) when the page's fast state is not at this
// generation.
template <typename T>
inline void generated_store(uint64_t ea64, uint64_t value, const void* caller) {
    constexpr uint32_t N = sizeof(T);
    const uint32_t ea = (uint32_t)ea64;
    uint8_t* p = vm_generated_range(ea, N);
    if (UNLIKELY(__atomic_load_n(&g_vm_store_steps, __ATOMIC_RELAXED) != 0 || !p || ea < VM_NULL_PAGE_END ||
                 spu_coh_is_reserved(ea)))
        return store_slow<T>(ea, value, caller);
    const T be = to_be((T)value);
    memcpy(p, &be, N);
    if (LIKELY(vm_stamp_one_page(ea, N)) &&
        LIKELY(__atomic_load_n(&g_vm_page_fast[ea >> 12], __ATOMIC_RELAXED) == vm_stamp_generation()))
        return;
    vm_store_restamp(ea, N);
}

// ---- fast state ---------------------------------------------------------------

// True when some line of `page` is reserved by an SPU: the bitmap bytes of
// its 32 lines, from the slot of its first line on.
bool page_reserved(uint32_t page) {
    const uint32_t first = spu_coh_slot_of(page << 12).byte;
    for (uint32_t b = first; b < first + 32 / 8; b++)
        if (__atomic_load_n(&s_coh_bitmap[b], __ATOMIC_SEQ_CST) != 0) return true;
    return false;
}

// Sets the fast state of `page`, whose stamp is at least `g`, when every
// condition holds; checked again after the setting against a concurrent
// change of a condition, whose maker clears the state after its change.
void page_fast_mark(uint32_t page, uint64_t g) {
    if (page < (VM_NULL_PAGE_END >> 12) || __atomic_load_n(&g_vm_stamp_writer_fence, __ATOMIC_RELAXED) != 0 ||
        ((uint64_t)page + 1) << 12 > vm_limit())
        return;
    uint64_t* word = &g_vm_page_fast[page];
    if (__atomic_load_n(word, __ATOMIC_RELAXED) == g) return;
    if (__atomic_load_n(&g_vm_store_steps, __ATOMIC_RELAXED) != 0 || page_reserved(page)) return;
    __atomic_store_n(word, g, __ATOMIC_SEQ_CST);
    if (__atomic_load_n(&g_vm_store_steps, __ATOMIC_SEQ_CST) != 0 || page_reserved(page))
        __atomic_store_n(word, 0, __ATOMIC_SEQ_CST);
}

}  // namespace

uint64_t g_vm_page_fast[VM_STAMP_PAGES];

__attribute__((noinline)) void vm_store_restamp(uint32_t ea, uint32_t len) {
    if (!vm_stamp_one_page(ea, len)) {
        ps3_guest_stamp(ea, len);
        return;
    }
    const uint32_t page = ea >> 12;
    const uint64_t g = vm_stamp_generation();
    vm_stamp_raise(&g_guest_page_gen[page], g);
    page_fast_mark(page, g);
}

void vm_store_steps_set(uint32_t step, bool on) {
    if (!on) {
        __atomic_fetch_and(&g_vm_store_steps, ~step, __ATOMIC_SEQ_CST);
        return;
    }
    __atomic_fetch_or(&g_vm_store_steps, step, __ATOMIC_SEQ_CST);
    vm_page_fast_forget_all();
}

void vm_page_fast_forget(uint32_t ea) { __atomic_store_n(&g_vm_page_fast[ea >> 12], 0, __ATOMIC_SEQ_CST); }

void vm_page_fast_forget_all(void) {
    for (uint32_t page = 0; page < VM_STAMP_PAGES; page++)
        if (__atomic_load_n(&g_vm_page_fast[page], __ATOMIC_SEQ_CST) != 0)
            __atomic_store_n(&g_vm_page_fast[page], 0, __ATOMIC_SEQ_CST);
}

void vm_write8(uint64_t ea, uint64_t value) { generated_store<uint8_t>(ea, value, CALLER()); }
void vm_write16(uint64_t ea, uint64_t value) { generated_store<uint16_t>(ea, value, CALLER()); }
void vm_write32(uint64_t ea, uint64_t value) { generated_store<uint32_t>(ea, value, CALLER()); }
void vm_write64(uint64_t ea, uint64_t value) { generated_store<uint64_t>(ea, value, CALLER()); }

// ---- firmware stores and kernel out-values ---------------------------------

void vm_hle_write8(uint32_t ea, uint64_t value) { hle_store<uint8_t>(ea, value); }
void vm_hle_write16(uint32_t ea, uint64_t value) { hle_store<uint16_t>(ea, value); }
void vm_hle_write32(uint32_t ea, uint64_t value) { hle_store<uint32_t>(ea, value); }
void vm_hle_write64(uint32_t ea, uint64_t value) { hle_store<uint64_t>(ea, value); }

bool vm_put32(uint32_t ea, uint32_t value) { return put_direct<uint32_t>(ea, value); }
bool vm_put64(uint32_t ea, uint64_t value) { return put_direct<uint64_t>(ea, value); }

// ---- settings ----------------------------------------------------------------

uint64_t vm_env_hex(const char* name, uint64_t fallback) { return ps3_env_u64_base(name, fallback, 16); }

int64_t vm_env_dec(const char* name, int64_t fallback) { return ps3_env_i64_base(name, fallback, 10); }
