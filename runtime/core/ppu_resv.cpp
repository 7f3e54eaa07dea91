// PPU reservation holders, reservation breaking and store-conditionals.
#include "runtime/core/ppu_resv.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "runtime/core/diag_hooks.h"
#include "runtime/core/spin.h"
#include "runtime/core/switches.h"
#include "runtime/core/vm.h"
#include "runtime/core/vm_access.h"
#include "runtime/core/vm_lockline.h"

// Slots are filled and emptied by compare-and-swap, so walkers need no lock. A null slot is free,
// or counted but not filled yet.
ppu_context* g_resv_ctxs[PPU_RESV_SLOTS];
uint32_t g_resv_ctx_n = 0;
int32_t g_resv_store_active = -1;

namespace {

// Store-conditionals serialise per 16-byte granule: (ea >> 4) & 0x3FF.
uint32_t g_resv_locks[1024];

// The value the thread's last load-reserve read, host order.
constinit thread_local uint64_t t_reserved_value = 0;

// The count also grows for contexts that found no slot, so it is clamped here before it bounds a
// walk: 130 gives 128.
uint32_t holder_count() {
    uint32_t n = __atomic_load_n(&g_resv_ctx_n, __ATOMIC_ACQUIRE);
    return n < PPU_RESV_SLOTS ? n : PPU_RESV_SLOTS;
}

template <typename F>
inline void for_each_holder(F&& f) {
    uint32_t n = holder_count();
    for (uint32_t i = 0; i < n; i++)
        if (ppu_context* c = __atomic_load_n(&g_resv_ctxs[i], __ATOMIC_ACQUIRE)) f(c);
}

// Clears a reservation unless its owner has moved it meanwhile.
inline void clear_if(ppu_context* c, bool (*match)(uint64_t resv, uint32_t ea), uint32_t ea) {
    uint64_t r = __atomic_load_n(&c->reservation, __ATOMIC_RELAXED);
    // PPU_RESV_NONE has to be ruled out first: cut to 32 bits it is 0, and would look like a
    // reservation on EA 0. The exchange then expects the value just read, so a reservation the
    // owner has taken on another EA since then survives.
    if (r < PPU_RESV_NONE && match(r, ea))
        __atomic_compare_exchange_n(&c->reservation, &r, PPU_RESV_NONE, false, __ATOMIC_RELAXED,
                                    __ATOMIC_RELAXED);
}

bool same_word(uint64_t r, uint32_t ea) { return (((uint32_t)r ^ ea) & ~3u) == 0; }
// EAs differing only in their low seven bits share a 128-byte line: 0x1010 ^ 0x107F is 0x6F, the
// same line, while 0x107F ^ 0x1080 is 0xFF, two lines.
bool same_line(uint64_t r, uint32_t ea) { return ((uint32_t)r ^ ea) <= 127; }
bool exactly(uint64_t r, uint32_t ea) { return r == ea; }

// Matches the whole EA and includes the calling thread's own context.
void break_exact(uint32_t ea) {
    for_each_holder([ea](ppu_context* c) { clear_if(c, exactly, ea); });
}

bool is_registered(const ppu_context* ctx) {
    bool found = false;
    for_each_holder([&](ppu_context* c) { found |= c == ctx; });
    return found;
}

// Store-conditionals by contexts that never registered, each named once.
void note_unregistered(ppu_context* ctx) {
    if (!ctx || !PS3_SWITCH("RESV_DIAG") || is_registered(ctx)) return;
    static std::mutex s_lock;
    static ppu_context* s_seen[64];
    static uint32_t s_seen_n;
    std::lock_guard<std::mutex> g(s_lock);
    for (uint32_t i = 0; i < s_seen_n; i++)
        if (s_seen[i] == ctx) return;
    if (s_seen_n == 64) return;
    s_seen[s_seen_n++] = ctx;
    fprintf(stderr, "[RESV-UNREG] stwcx/stdcx by UNREGISTERED ctx=%p tid=%llu (n_reg=%ld)\n", (void*)ctx,
            (unsigned long long)ctx->tid, (long)__atomic_load_n(&g_resv_ctx_n, __ATOMIC_RELAXED));
}

// Guest memory is big-endian, so both values are swapped and the comparison is made on the bytes
// as stored. On failure the exchange overwrites only the local e.
template <typename T>
inline bool cas_be(T* word, T expected, T value) {
    T e = expected, v = value;
    if constexpr (sizeof(T) == 4) { e = vm_bswap32(e); v = vm_bswap32(v); }
    else { e = vm_bswap64(e); v = vm_bswap64(v); }
    return __atomic_compare_exchange_n(word, &e, v, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
}

// Failed store-conditionals counted per EA; every 200,000th failure prints
// the five most frequent and starts over.
void note_cas_failure(uint32_t ea) {
    struct entry { uint32_t ea, count; };
    static std::mutex s_lock;
    static entry s_eas[64];
    static uint32_t s_n;
    static long s_total;
    std::lock_guard<std::mutex> g(s_lock);
    uint32_t i = 0;
    while (i < s_n && s_eas[i].ea != ea) i++;
    // With 64 EAs in the table, a new one adds to the total only, until the next report empties
    // the table.
    if (i < s_n) s_eas[i].count++;
    else if (s_n < 64) s_eas[s_n++] = entry{ea, 1};
    if (++s_total % 200000 != 0) return;
    std::sort(s_eas, s_eas + s_n, [](const entry& a, const entry& b) { return a.count > b.count; });
    fprintf(stderr, "[cas-fail] %ld failed store-conditionals; top EAs:\n", s_total);
    for (uint32_t k = 0; k < s_n && k < 5; k++)
        fprintf(stderr, "[cas-fail]   0x%08X  x%u\n", s_eas[k].ea, s_eas[k].count);
    s_n = 0;
}

void cas_diagnostics(uint32_t ea, uint32_t expected, uint32_t value, bool ok, bool spu_line,
                     const ppu_context* ctx) {
    struct line_watch {
        bool on;
        uint32_t line;
    };
    // The environment is read at the first call only; the address is rounded down to its 128-byte
    // line.
    static const line_watch s_watch{ps3_env_text("PPU_CASWATCH") != nullptr,
                                    (uint32_t)vm_env_hex("PPU_CASWATCH", 0) & ~0x7Fu};
    if (ok && s_watch.on && (ea & ~0x7Fu) == s_watch.line) {
        static ps3_cap s_cap;
        if (ps3_cap_first(&s_cap, 200))
            fprintf(stderr, "[caswatch] 0x%08X %08X -> %08X lr=0x%08X tid=%u\n", ea, expected, value,
                    ctx ? (uint32_t)ctx->lr : 0u, ctx ? (uint32_t)ctx->tid : 0u);
    }
    if (!ok && PS3_SWITCH("PPU_CAS_FAIL")) note_cas_failure(ea);
    if (spu_line && PS3_SWITCH("SPU_PUTLLC_WHY")) {
        static std::atomic<uint64_t> s_steals{0};
        uint64_t k = s_steals.fetch_add(1, std::memory_order_relaxed) + 1;
        // Prints the 1st, 100,001st, 200,001st and so on.
        if (k % 100000 == 1)
            fprintf(stderr, "[ppu-steals-resv] %llu: PPU CAS on reserved line 0x%08X\n", (unsigned long long)k,
                    ea & ~0x7Fu);
    }
}

struct cas_outcome {
    bool ok;
    bool checked;   // went through the reservation check (diagnostics apply)
    bool spu_line;  // the line was SPU-reserved
};

// Null means the store fails without touching memory. A doubleword at 0x1004 is refused silently
// (0x1004 & 7 is 4); an aligned EA outside guest memory is also reported.
template <typename T>
T* conditional_word(uint32_t ea) {
    // Reservations are naturally aligned; an unaligned one cannot succeed.
    if (ea & (sizeof(T) - 1)) return nullptr;
    T* w = vm_host_ptr<T>(ea);
    if (!w) vm_oob_report(ea, sizeof(T));
    return w;
}

// The common body of both store-conditionals; `extra_break` is a second EA
// whose exact reservations a success also ends (the doubleword's second
// word), or ea itself.
template <typename T>
cas_outcome store_conditional(uint32_t ea, T expected, T value, uint32_t extra_break) {
    T* word = conditional_word<T>(ea);
    if (!word) return {false, false, false};
    // With the switch on, the value comparison alone decides: no granule lock, no reservation
    // check, and no reservations broken.
    if (PS3_SWITCH("PPU_RESV_OFF")) return {cas_be(word, expected, value), false, false};
    ppu_context* ctx = g_active_ctx;
    note_unregistered(ctx);
    // EA 0x12340 takes lock 0x234. EAs 16 KiB apart share a lock, which costs only waiting. An
    // aligned doubleword lies within one granule, so it also serialises with store-conditionals on
    // either of its words.
    uint32_t* lock = &g_resv_locks[(ea >> 4) & 0x3FF];
    ps3_spin_take(lock);
    // Checked under the granule lock, which a winner holds until it has broken the other
    // reservations. Without that, a thread whose reservation was about to be broken could still
    // pass, and succeed if the old value had been put back. A thread without a context has no
    // reservation to check and relies on the value alone.
    if (ctx && __atomic_load_n(&ctx->reservation, __ATOMIC_RELAXED) != ea) {
        ps3_spin_release(lock);
        return {false, true, false};
    }
    cas_outcome out{false, true, spu_coh_is_reserved(ea) != 0};
    if (out.spu_line) {
        // The lock line is taken inside the granule lock; keep that order. The write and its
        // notice share one hold of it, so whoever takes the lock line next sees both or neither.
        spu_lockline_lock();
        out.ok = cas_be(word, expected, value);
        if (out.ok) spu_coh_notify_write(ea);
        spu_lockline_unlock();
    } else {
        out.ok = cas_be(word, expected, value);
    }
    if (out.ok) {
        // Only a successful store ends reservations here. For a doubleword at 0x1000, those on
        // exactly 0x1000 and 0x1004 go.
        break_exact(ea);
        if (extra_break != ea) break_exact(extra_break);
    }
    ps3_spin_release(lock);
    return out;
}

inline bool in_write_window(uint32_t lo_ea, uint32_t hi_ea) {
    uint32_t lo = __atomic_load_n(&g_ww_lo, __ATOMIC_RELAXED), hi = __atomic_load_n(&g_ww_hi, __ATOMIC_RELAXED);
    return lo_ea >= lo && hi_ea < hi;
}

}  // namespace

void ppu_resv_register(ppu_context* ctx) {
    if (__atomic_load_n(&g_resv_store_active, __ATOMIC_RELAXED) < 0)
        __atomic_store_n(&g_resv_store_active, ps3_env_text("PPU_RESV_STORE") ? 1 : 0, __ATOMIC_RELAXED);
    if (is_registered(ctx)) return;
    // Repeats until the context has a slot or all slots are counted as taken. The compare-and-swap
    // from null means two registrations cannot get the same slot.
    for (;;) {
        uint32_t n = __atomic_load_n(&g_resv_ctx_n, __ATOMIC_ACQUIRE);
        // An empty slot below the count: one a context left.
        for (uint32_t i = 0; i < n && i < PPU_RESV_SLOTS; i++) {
            ppu_context* empty = nullptr;
            if (__atomic_compare_exchange_n(&g_resv_ctxs[i], &empty, ctx, false, __ATOMIC_ACQ_REL, __ATOMIC_RELAXED))
                return;
        }
        if (n >= PPU_RESV_SLOTS) {
            // No slot is left: only the count grows, and the context stays out of every walk.
            __atomic_fetch_add(&g_resv_ctx_n, 1u, __ATOMIC_ACQ_REL);
            return;
        }
        // The next slot; another registration may take it first once the
        // count shows it, and then this one looks again.
        if (!__atomic_compare_exchange_n(&g_resv_ctx_n, &n, n + 1, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE))
            continue;
        // Raising the count makes slot n visible before it is filled, so another registration's
        // scan may claim it first; the loop then starts over.
        ppu_context* empty = nullptr;
        if (__atomic_compare_exchange_n(&g_resv_ctxs[n], &empty, ctx, false, __ATOMIC_ACQ_REL, __ATOMIC_RELAXED))
            return;
    }
}

void ppu_resv_unregister(ppu_context* ctx) {
    for (uint32_t i = 0; i < holder_count(); i++) {
        // Set anew for each slot, because a failed exchange overwrites it with the slot's content.
        // The count is not lowered; the emptied slot is reused by a later registration.
        ppu_context* held = ctx;
        __atomic_compare_exchange_n(&g_resv_ctxs[i], &held, nullptr, false, __ATOMIC_ACQ_REL, __ATOMIC_RELAXED);
    }
}

void ppu_resv_break_store(uint32_t ea) {
    for_each_holder([ea](ppu_context* c) { clear_if(c, same_word, ea); });
}

void ppu_resv_break_line(uint32_t ea) {
    ppu_context* self = g_active_ctx;
    for_each_holder([ea, self](ppu_context* c) {
        if (c != self) clear_if(c, same_line, ea);
    });
}

uint32_t ppu_stwcx32(uint32_t ea, uint32_t expected, uint32_t value) {
    cas_outcome r = store_conditional<uint32_t>(ea, expected, value, ea);
    if (r.checked) {
        cas_diagnostics(ea, expected, value, r.ok, r.spu_line, g_active_ctx);
        if (r.ok && in_write_window(ea, ea)) PS3_DIAG(write_watch, ea, value, 4, __builtin_return_address(0));
    }
    return r.ok ? 1 : 0;
}

namespace {

// The reservation is taken before the load, so that a store-conditional of
// another thread that lands between them breaks it. An aligned word inside
// guest memory is read atomically, as the other threads' store-conditionals
// write it; any other goes through the checked access function.
template <typename T>
T load_reserve(uint32_t ea) {
    if (ppu_context* ctx = g_active_ctx) __atomic_store_n(&ctx->reservation, (uint64_t)ea, __ATOMIC_SEQ_CST);
    T v;
    T* word = (ea & (sizeof(T) - 1)) ? nullptr : vm_host_ptr<T>(ea);
    if (!word) v = sizeof(T) == 4 ? (T)vm_read32(ea) : (T)vm_read64(ea);
    else if constexpr (sizeof(T) == 4) v = vm_bswap32(__atomic_load_n(word, __ATOMIC_SEQ_CST));
    else v = vm_bswap64(__atomic_load_n(word, __ATOMIC_SEQ_CST));
    // Kept per thread, not per context, and replaced by the next load-reserve of either width. A
    // word is zero-extended, and ppu_stwcx cuts it back to 32 bits.
    t_reserved_value = v;
    return v;
}

void end_own_reservation() {
    if (ppu_context* ctx = g_active_ctx) __atomic_store_n(&ctx->reservation, PPU_RESV_NONE, __ATOMIC_RELAXED);
}

}  // namespace

uint32_t ppu_lwarx(uint32_t ea) { return load_reserve<uint32_t>(ea); }
uint64_t ppu_ldarx(uint32_t ea) { return load_reserve<uint64_t>(ea); }

// If ppu_lwarx read 5 at 0x1000, this stores the new value only while the word is still 5 and the
// context's reservation is still 0x1000. With the reservation check in force, a second call
// without a new load-reserve then fails, since the first ended the reservation.
uint32_t ppu_stwcx(uint32_t ea, uint32_t value) {
    const uint32_t ok = ppu_stwcx32(ea, (uint32_t)t_reserved_value, value);
    end_own_reservation();
    return ok;
}

uint32_t ppu_stdcx(uint32_t ea, uint64_t value) {
    const uint32_t ok = ppu_stdcx64(ea, t_reserved_value, value);
    end_own_reservation();
    return ok;
}

uint32_t ppu_stdcx64(uint32_t ea, uint64_t expected, uint64_t value) {
    cas_outcome r = store_conditional<uint64_t>(ea, expected, value, ea + 4);
    // The arguments are swapped on purpose, so that the test asks whether either word touches the
    // window. For a window of 0x1004 to 0x1008 and ea 0x1000, 0x1004 >= 0x1004 and 0x1000 < 0x1008
    // both hold.
    if (r.checked && r.ok && __atomic_load_n(&g_ww_lo, __ATOMIC_RELAXED) != 0 && in_write_window(ea + 4, ea)) {
        // Reported as two words in big-endian order: of 0x1122334455667788, ea gets 0x11223344 and
        // ea + 4 gets 0x55667788.
        PS3_DIAG(write_watch, ea, value >> 32, 4, __builtin_return_address(0));
        PS3_DIAG(write_watch, ea + 4, (uint32_t)value, 4, __builtin_return_address(0));
    }
    return r.ok ? 1 : 0;
}
