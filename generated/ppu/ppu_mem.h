// Guest memory access of generated code: the inline load test, the scalar
// stores' fast path, the vector loads and stores that address guest memory
// directly, and the float conversions of lfs/stfs. A scalar store is made
// inline only when its page's fast state allows (vm_store_fast); every
// other one calls vm_write8..vm_write64.
#pragma once

#if defined(__SSSE3__)
#include <immintrin.h>
#endif

// Loads from here up to the top of the window may be served inline.
constexpr uint32_t PPU_INLINE_LOW = 0x10000;
constexpr uint32_t PPU_INLINE_END = 0xE0000000;
// Offset of the GCM control register's reference word in the inject area:
// reads of it must reach vm_read32, which runs the reference poll.
constexpr uint32_t PPU_GCM_REF_WORD = 0x2008;

// True when an N-byte load at EA may be served inline: inline loads are on,
// 0x10000 <= EA and EA + N <= 0xE0000000 (so the access stays inside the
// reservation even when no bound is set), EA + N is within ppu_vm_size when
// that is set, and EA is not the GCM reference word. Each test is a
// compare-and-branch that is never taken on the fast path.
template <unsigned N>
static inline bool vm_load_inline(uint64_t ea) {
    uint32_t a = (uint32_t)ea;
    // ppu_vm_size 0 (unbounded) turns the bound into all ones.
    return PPU_LIKELY(vm_inline_ok != 0) &&
           PPU_LIKELY((uint32_t)(a - PPU_INLINE_LOW) <= PPU_INLINE_END - PPU_INLINE_LOW - N) &&
           PPU_LIKELY((uint64_t)a + (N - 1) <= (uint64_t)ppu_vm_size - 1) &&
           PPU_LIKELY(a != ppu_hle_inject_base + PPU_GCM_REF_WORD);
}

template <typename T>
static inline T vm_bswap_be(T v) {
    if constexpr (sizeof(T) == 2) return (T)__builtin_bswap16(v);
    if constexpr (sizeof(T) == 4) return (T)__builtin_bswap32(v);
    if constexpr (sizeof(T) == 8) return (T)__builtin_bswap64(v);
    return v;
}

// One guest load of sizeof(T) bytes: inline when the test allows, else the
// access function of its width.
template <typename T, T (*Slow)(uint64_t)>
static inline T vm_load_be(uint64_t ea) {
    if (PPU_LIKELY(vm_load_inline<sizeof(T)>(ea))) {
        T v;
        memcpy(&v, vm_base + (uint32_t)ea, sizeof v);
        return vm_bswap_be(v);
    }
    return Slow(ea);
}

static inline uint8_t vm_read8_inl(uint64_t ea) { return vm_load_be<uint8_t, vm_read8>(ea); }
static inline uint16_t vm_read16_inl(uint64_t ea) { return vm_load_be<uint16_t, vm_read16>(ea); }
static inline uint32_t vm_read32_inl(uint64_t ea) { return vm_load_be<uint32_t, vm_read32>(ea); }
static inline uint64_t vm_read64_inl(uint64_t ea) { return vm_load_be<uint64_t, vm_read64>(ea); }

// The same test with the four globals read once: they never change once guest
// code runs, so a generated function takes them at entry. From the span of
// bytes from 0x10000 up that may be loaded inline (0 when inline loads are
// off) comes, per width, the end of the offsets from 0x10000 a load may start
// at, which makes the switch, range and bound tests one unsigned comparison;
// the GCM reference word keeps its own.
//
// The comparison is made on the whole 64-bit EA, so an EA whose upper half is
// not zero (which guest code forming 32-bit addresses does not produce) takes
// the access function, which uses the low half as every load does; in return
// the fast path knows the EA fits in 32 bits and addresses memory with it
// as it stands, with no truncation on the way from the sum to the load.
struct vm_window {
    uint8_t* base;
    uint64_t end[4];  // per width 1, 2, 4, 8: offsets from 0x10000 below this may load inline (0: none)
    uint32_t ref;
};

static inline vm_window vm_window_now(void) {
    uint64_t top = PPU_INLINE_END;
    if (ppu_vm_size != 0 && ppu_vm_size < top) top = ppu_vm_size;
    const uint64_t span = PPU_LIKELY(vm_inline_ok != 0 && top > PPU_INLINE_LOW) ? top - PPU_INLINE_LOW : 0;
    auto end = [span](uint64_t n) { return span >= n ? span - n + 1 : 0; };
    return {vm_base, {end(1), end(2), end(4), end(8)}, ppu_hle_inject_base + PPU_GCM_REF_WORD};
}

template <unsigned N>
static inline bool vm_window_inline(const vm_window& w, uint64_t ea) {
    constexpr int width = N == 1 ? 0 : N == 2 ? 1 : N == 4 ? 2 : 3;
    // Below 0x10000 the difference wraps past any end.
    return PPU_LIKELY(ea - PPU_INLINE_LOW < w.end[width] && (uint32_t)ea != w.ref);
}

// A load's fast path alone: what the window test lets through, and what
// the loads of a loop whose window one test before it has shown to hold
// every address (vm_span_inside) do without a test of their own.
template <typename T>
static inline uint64_t vm_load_at(const uint8_t* p) {
    T v;
    memcpy(&v, p, sizeof v);
    return vm_bswap_be(v);
}
template <typename T>
static inline uint64_t vm_load_raw(const vm_window& w, uint64_t ea) {
    return vm_load_at<T>(w.base + ea);
}
static inline uint64_t vm_read8_raw(const vm_window& w, uint64_t ea) { return vm_load_raw<uint8_t>(w, ea); }
static inline uint64_t vm_read16_raw(const vm_window& w, uint64_t ea) { return vm_load_raw<uint16_t>(w, ea); }
static inline uint64_t vm_read32_raw(const vm_window& w, uint64_t ea) { return vm_load_raw<uint32_t>(w, ea); }
static inline uint64_t vm_read64_raw(const vm_window& w, uint64_t ea) { return vm_load_raw<uint64_t>(w, ea); }

// A table lookup inside a tested window: the host address of the table,
// taken once before the loop, and each entry's load from it at its index.
// The address is opaque to the compiler, which would otherwise fold it back
// into each entry's guest address and add the table's base to the index
// again inside the loop, one operation more on the lookup's chain. It is
// taken before the loop's test, for whatever the registers hold, so it is
// formed as a number: only the loop inside the window uses it.
static inline const uint8_t* vm_window_at(const vm_window& w, uint64_t ea) {
    uintptr_t p = (uintptr_t)w.base + (uintptr_t)ea;
    __asm__("" : "+r"(p));
    return (const uint8_t*)p;
}
static inline uint64_t vm_read8_at(const uint8_t* p) { return vm_load_at<uint8_t>(p); }
static inline uint64_t vm_read16_at(const uint8_t* p) { return vm_load_at<uint16_t>(p); }
static inline uint64_t vm_read32_at(const uint8_t* p) { return vm_load_at<uint32_t>(p); }
static inline uint64_t vm_read64_at(const uint8_t* p) { return vm_load_at<uint64_t>(p); }

// lfs's load: the word as a single. On x86 the word goes straight into a
// vector register and is swapped there, one operation fewer than a swapping
// integer load and a move across; elsewhere it is the word load.
static inline float vm_read_single_raw(const vm_window& w, uint64_t ea) {
#if defined(__SSSE3__)
    int32_t v;
    memcpy(&v, w.base + ea, 4);
    const __m128i swap = _mm_set_epi8(-1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, 0, 1, 2, 3);
    return _mm_cvtss_f32(_mm_castsi128_ps(_mm_shuffle_epi8(_mm_cvtsi32_si128(v), swap)));
#else
    return std::bit_cast<float>((uint32_t)vm_load_raw<uint32_t>(w, ea));
#endif
}

// The value comes back widened on both paths, so that the merge of the two
// needs no extension after the fast load.
template <typename T, T (*Slow)(uint64_t)>
static inline uint64_t vm_load_w(const vm_window& w, uint64_t ea) {
    if (vm_window_inline<sizeof(T)>(w, ea)) return vm_load_raw<T>(w, ea);
    uint64_t v = Slow(ea);
    __asm__("" : "+r"(v));  // widened here, not after the merge
    return v;
}

static inline float vm_read_single_w(const vm_window& w, uint64_t ea) {
    if (vm_window_inline<4>(w, ea)) return vm_read_single_raw(w, ea);
    return std::bit_cast<float>(vm_read32(ea));
}

// The same single for a load whose value only stores take, which want its
// bits in an integer register: the swapping word load.
static inline float vm_read_word_single_raw(const vm_window& w, uint64_t ea) {
    return std::bit_cast<float>((uint32_t)vm_load_raw<uint32_t>(w, ea));
}
static inline float vm_read_word_single_w(const vm_window& w, uint64_t ea) {
    if (vm_window_inline<4>(w, ea)) return vm_read_word_single_raw(w, ea);
    return std::bit_cast<float>(vm_read32(ea));
}

// A loop's window test (the generator's counted loops): whether every
// address e0 + k * step + u, k = 0 .. n - 1, 0 <= u <= span, of an N-byte
// access lies inside its window, so that the loop may run its accesses
// without their own tests. For a scalar load the window is the inline load
// test's, the GCM reference word kept out; for a vector form (Vector) every
// aligned block lies below 0xE0000000. A loop of more than 2^32 iterations
// (n 0 runs 2^64) is never bounded, which keeps the span inside 64 bits for
// the generator's steps; a span that wraps past 2^64 is never inside.
template <unsigned N, bool Vector>
static inline bool vm_span_inside(const vm_window& w, uint64_t e0, int64_t step, uint64_t n, uint64_t span = 0) {
    if (n == 0 || n > (1ull << 32)) return false;
    const uint64_t last = e0 + (uint64_t)((int64_t)(n - 1) * step);
    const uint64_t lo = step < 0 ? last : e0, top = step < 0 ? e0 : last, hi = top + span;
    if (hi < top) return false;
    if (Vector) return lo < PPU_INLINE_END && hi < PPU_INLINE_END;
    constexpr int width = N == 1 ? 0 : N == 2 ? 1 : N == 4 ? 2 : 3;
    return lo - PPU_INLINE_LOW < w.end[width] && hi - PPU_INLINE_LOW < w.end[width] && (w.ref < lo || w.ref > hi);
}

// A loop whose runs test at its exit may run again from its entry, after
// its stores: whether an access of it then reads what it read the first
// time. True when no byte the access takes over the n iterations is one a
// store of the loop writes, or when both stay at one address and the store,
// first in the iteration (Before), writes every byte the access reads. A
// vector form takes its aligned element or block. Only for accesses inside
// their windows (vm_span_inside), so no range wraps.
template <unsigned N, bool Vector>
static inline void vm_span_bytes(uint64_t e0, int64_t step, uint64_t span, uint64_t n, uint64_t* lo, uint64_t* hi) {
    const uint64_t last = e0 + (uint64_t)((int64_t)(n - 1) * step);
    const uint64_t low = step < 0 ? last : e0, top = (step < 0 ? e0 : last) + span;
    *lo = Vector ? low & ~(uint64_t)(N - 1) : low;
    *hi = (Vector ? top & ~(uint64_t)(N - 1) : top) + N;
}
template <unsigned NS, bool VS, unsigned NL, bool VL, bool Before>
static inline bool vm_reread_same(uint64_t s0, int64_t s_step, uint64_t s_span, uint64_t l0, int64_t l_step,
                                  uint64_t l_span, uint64_t n) {
    uint64_t s_lo, s_hi, l_lo, l_hi;
    vm_span_bytes<NS, VS>(s0, s_step, s_span, n, &s_lo, &s_hi);
    vm_span_bytes<NL, VL>(l0, l_step, l_span, n, &l_lo, &l_hi);
    if (s_hi <= l_lo || l_hi <= s_lo) return true;
    return Before && s_step == 0 && l_step == 0 && s_span == 0 && l_span == 0 && s_lo <= l_lo && l_hi <= s_hi;
}

static inline uint64_t vm_read8_w(const vm_window& w, uint64_t ea) { return vm_load_w<uint8_t, vm_read8>(w, ea); }
static inline uint64_t vm_read16_w(const vm_window& w, uint64_t ea) { return vm_load_w<uint16_t, vm_read16>(w, ea); }
static inline uint64_t vm_read32_w(const vm_window& w, uint64_t ea) { return vm_load_w<uint32_t, vm_read32>(w, ea); }
static inline uint64_t vm_read64_w(const vm_window& w, uint64_t ea) { return vm_load_w<uint64_t, vm_read64>(w, ea); }

// A scalar store inside the window: inline when the page's fast state
// allows, else the access function of its width. The stores of a loop whose
// window one test before it has shown to hold every address (vm_span_inside)
// are this alone (vm_write32_in).
template <typename T, void (*Full)(uint64_t, uint64_t)>
static inline void vm_store_in(const vm_window& w, uint64_t ea, uint64_t value) {
    if (PPU_LIKELY(vm_store_fast<T>(w.base + ea, (uint32_t)ea, (T)value))) return;
    Full(ea, value);
}

// A scalar store: as above inside the window, else the access function. The
// window's bound is the loads' (which keeps the null page and everything
// from 0xE0000000 out); the GCM reference word is only special to loads.
//
// The common store is aligned, and an aligned store never crosses a page:
// one comparison of the offset rotated by the width's alignment bits tests
// both the window and the alignment (misaligned low bits rotate to the top,
// past any end), and the store then needs no page-crossing test. Any other
// store takes the test as it stands.
template <typename T, void (*Full)(uint64_t, uint64_t)>
static inline void vm_store_w(const vm_window& w, uint64_t ea, uint64_t value) {
    constexpr int width = sizeof(T) == 1 ? 0 : sizeof(T) == 2 ? 1 : sizeof(T) == 4 ? 2 : 3;
    // Addressed by the offset alone: the host address and the page come
    // from it with the window's low end folded into constants.
    const uint64_t x = ea - PPU_INLINE_LOW, aligned_end = (w.end[width] + ((1u << width) - 1)) >> width;
    if (PPU_LIKELY(std::rotr(x, width) < aligned_end)) {
        const uint64_t* fast = &g_vm_page_fast[PPU_INLINE_LOW >> 12] + (x >> 12);
        if (PPU_LIKELY(vm_store_fast_in_page<T>(w.base + PPU_INLINE_LOW + x, fast, (uint32_t)ea, (T)value)))
            return;
        return Full(ea, value);
    }
    if (ea - PPU_INLINE_LOW < w.end[width]) return vm_store_in<T, Full>(w, ea, value);
    Full(ea, value);
}

#define PPU_STORE_FORMS(T, n)                                                                                     \
    static inline void vm_write##n##_w(const vm_window& w, uint64_t ea, uint64_t v) { vm_store_w<T, vm_write##n>(w, ea, v); } \
    static inline void vm_write##n##_in(const vm_window& w, uint64_t ea, uint64_t v) { vm_store_in<T, vm_write##n>(w, ea, v); }
PPU_STORE_FORMS(uint8_t, 8)
PPU_STORE_FORMS(uint16_t, 16)
PPU_STORE_FORMS(uint32_t, 32)
PPU_STORE_FORMS(uint64_t, 64)
#undef PPU_STORE_FORMS

// A run of stores through r1 (a prologue's saves) shares one test: when
// the run's whole span lies inside the window and inside one page whose fast
// state allows stores without the full path, vm_frame_open gives the span's
// host address, each store of the run is the store alone, and
// vm_frame_close raises the page's stamp once when the generation has moved
// on since the state was read, as each store's own test would have (the
// generation only grows). Otherwise every store takes its own path.
struct vm_frame {
    uint8_t* host;  // null: each store takes its own path
    uint64_t fast;
    uint32_t ea, len;
};

static inline vm_frame vm_frame_open(const vm_window& w, uint64_t ea, uint32_t len) {
    const uint64_t x = ea - PPU_INLINE_LOW;
    if (PPU_LIKELY(x < w.end[0] && len <= w.end[0] - x && ((uint32_t)ea & 0xFFFu) + len <= 0x1000u)) {
        const uint64_t f = __atomic_load_n(&g_vm_page_fast[PPU_INLINE_LOW >> 12] + (x >> 12), __ATOMIC_RELAXED);
        if (PPU_LIKELY(f != 0)) return {w.base + PPU_INLINE_LOW + x, f, (uint32_t)ea, len};
    }
    return {nullptr, 0, 0, 0};
}

template <typename T, void (*Full)(uint64_t, uint64_t)>
static inline void vm_frame_store(const vm_window& w, const vm_frame& f, uint32_t at, uint64_t ea, uint64_t value) {
    if (PPU_LIKELY(f.host != nullptr)) {
        const T be = vm_bswap_be((T)value);
        memcpy(f.host + at, &be, sizeof(T));
        return;
    }
    vm_store_w<T, Full>(w, ea, value);
}

static inline void vm_frame_close(const vm_frame& f) {
    if (f.host == nullptr) return;
    // The generation is read after the stores, as a single store reads it.
    __atomic_signal_fence(__ATOMIC_SEQ_CST);
    if (PPU_UNLIKELY(f.fast != __atomic_load_n(&g_guest_gen, __ATOMIC_RELAXED))) vm_store_restamp(f.ea, f.len);
}

#define PPU_FRAME_FORMS(T, n)                                                                                      \
    static inline void vm_frame_write##n(const vm_window& w, const vm_frame& f, uint32_t at, uint64_t ea,          \
                                         uint64_t v) {                                                             \
        vm_frame_store<T, vm_write##n>(w, f, at, ea, v);                                                           \
    }
PPU_FRAME_FORMS(uint8_t, 8)
PPU_FRAME_FORMS(uint16_t, 16)
PPU_FRAME_FORMS(uint32_t, 32)
PPU_FRAME_FORMS(uint64_t, 64)
#undef PPU_FRAME_FORMS

// Sign-extending loads (lha, lwa).
static inline uint64_t ppu_lha(uint64_t ea) { return (uint64_t)(int64_t)(int16_t)vm_read16_inl(ea); }
static inline uint64_t ppu_lwa(uint64_t ea) { return (uint64_t)(int64_t)(int32_t)vm_read32_inl(ea); }

// Vector images move raw between guest memory and registers: no switch, no
// store protocol. The aligned block of an EA below 0xE0000000 always lies
// inside the reservation; one at or above it would be host memory outside
// guest space, so such a load gives zeros and such a store is dropped.
static inline bool vm_vec_ok(uint64_t ea) { return PPU_LIKELY((uint32_t)ea < PPU_INLINE_END); }

// stvx's store: bytes 0-7 to EA, 8-15 to EA + 8; EA is already 16-aligned.
static inline void vm_raw_st16(uint64_t ea, const void* src) {
    uint32_t a = (uint32_t)ea;
    if (!vm_vec_ok(a)) return;
    uint64_t lo, hi;
    memcpy(&lo, src, 8);
    memcpy(&hi, (const uint8_t*)src + 8, 8);
    memcpy(vm_base + a, &lo, 8);
    memcpy(vm_base + (uint32_t)(a + 8), &hi, 8);
}

static inline void ppu_lvx(uint8_t* vd, uint64_t ea) {
    uint32_t a = (uint32_t)ea & 0xFFFFFFF0u;
    uint64_t lo = 0, hi = 0;
    if (vm_vec_ok(a)) {
        memcpy(&lo, vm_base + a, 8);
        memcpy(&hi, vm_base + a + 8, 8);
    }
    memcpy(vd, &lo, 8);
    memcpy(vd + 8, &hi, 8);
}

static inline void ppu_stvx(const uint8_t* vs, uint64_t ea) { vm_raw_st16((uint32_t)ea & 0xFFFFFFF0u, vs); }

// lvebx, lvehx, lvewx: the element lands at its own place in the image; the
// other elements are undefined, so the whole aligned block is loaded.
static inline void ppu_lvebx(uint8_t* vd, uint64_t ea) { ppu_lvx(vd, ea); }
static inline void ppu_lvehx(uint8_t* vd, uint64_t ea) { ppu_lvx(vd, ea); }
static inline void ppu_lvewx(uint8_t* vd, uint64_t ea) { ppu_lvx(vd, ea); }

// Element stores: only the aligned element at EA, taken from the same place
// of the image.
static inline void vm_vec_store_part(const uint8_t* vs, uint32_t a, uint32_t n) {
    if (!vm_vec_ok(a)) return;
    memcpy(vm_base + a, vs + (a & 0xF), n);
}
static inline void ppu_stvebx(const uint8_t* vs, uint64_t ea) { vm_vec_store_part(vs, (uint32_t)ea, 1); }
static inline void ppu_stvehx(const uint8_t* vs, uint64_t ea) { vm_vec_store_part(vs, (uint32_t)ea & ~1u, 2); }
static inline void ppu_stvewx(const uint8_t* vs, uint64_t ea) { vm_vec_store_part(vs, (uint32_t)ea & ~3u, 4); }

// lvlx: the bytes from EA to the end of its aligned block, left-justified,
// zeros after them. lvrx: the bytes of the block before EA, right-justified,
// zeros before them (all zeros for an aligned EA). Neither reads outside the
// aligned block.
static inline void ppu_lvlx(uint8_t* vd, uint64_t ea) {
    uint32_t off = (uint32_t)ea & 0xF;
    uint8_t blk[16];
    ppu_lvx(blk, ea);
    uint8_t r[16] = {};
    memcpy(r, blk + off, 16 - off);
    memcpy(vd, r, 16);
}

static inline void ppu_lvrx(uint8_t* vd, uint64_t ea) {
    uint32_t off = (uint32_t)ea & 0xF;
    uint8_t blk[16];
    ppu_lvx(blk, ea);
    uint8_t r[16] = {};
    memcpy(r + 16 - off, blk, off);
    memcpy(vd, r, 16);
}

// stvlx: the leading bytes of vS to EA up to the end of its block. stvrx: the
// trailing (EA & 0xF) bytes of vS to the start of the block, before EA.
static inline void ppu_stvlx(const uint8_t* vs, uint64_t ea) {
    uint32_t a = (uint32_t)ea;
    uint32_t off = a & 0xF;
    if (!vm_vec_ok(a)) return;
    memcpy(vm_base + a, vs, 16 - off);
}

static inline void ppu_stvrx(const uint8_t* vs, uint64_t ea) {
    uint32_t a = (uint32_t)ea;
    uint32_t off = a & 0xF;
    if (!vm_vec_ok(a)) return;
    memcpy(vm_base + (a & 0xFFFFFFF0u), vs + 16 - off, off);
}

// lvsl, lvsr: permute controls, no memory access.
static inline void ppu_lvsl(uint8_t* vd, uint64_t ea) {
    uint8_t sh = (uint8_t)(ea & 0xF);
    for (int i = 0; i < 16; i++) vd[i] = (uint8_t)(sh + i);
}

static inline void ppu_lvsr(uint8_t* vd, uint64_t ea) {
    uint8_t sh = (uint8_t)(ea & 0xF);
    for (int i = 0; i < 16; i++) vd[i] = (uint8_t)(16 - sh + i);
}

// lfs: the word as a single widened to double (a signalling NaN comes out
// quiet); stfs: the double rounded to single, nearest even.
static inline double ppu_lfs_bits(uint32_t w) { return (double)std::bit_cast<float>(w); }
static inline uint32_t ppu_stfs_bits(double d) { return std::bit_cast<uint32_t>((float)d); }

static inline double ppu_lfs(uint64_t ea) { return ppu_lfs_bits(vm_read32_inl(ea)); }
static inline double ppu_lfd(uint64_t ea) { return std::bit_cast<double>(vm_read64_inl(ea)); }
static inline void ppu_stfs(uint64_t ea, double d) { vm_write32(ea, ppu_stfs_bits(d)); }
static inline void ppu_stfd(uint64_t ea, double d) { vm_write64(ea, std::bit_cast<uint64_t>(d)); }
// stfiwx: the low word of the register's 64-bit image.
static inline void ppu_stfiwx(uint64_t ea, double d) { vm_write32(ea, (uint32_t)std::bit_cast<uint64_t>(d)); }
