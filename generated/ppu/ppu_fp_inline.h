// The inline forms of the single-precision arithmetic that the generator
// writes when it knows every operand register holds a single (loaded by lfs
// or computed by a single-precision instruction): the operation in host
// single precision. For operands that are singles, +, -, *, / and the square
// root rounded once to single give exactly the double result rounded to
// single (double's 53 bits are more than twice single's 24 plus two, so the
// double rounding is innocuous), so the result is ppu_fadds's bit for bit;
// a NaN result takes ppu_fadds itself, for its NaN rules, on the singles
// widened (a register that holds a single, a NaN included, is exactly its
// float widened).
//
// Each register known to hold a single also has its value as a host float
// (s<n> beside f<n>); the forms read the floats and write both, so that a
// chain of them stays in single precision instead of converting twice per
// step.
#pragma once

// ppu_fast_ is the host arithmetic alone, which a run of these forms that
// shares one test uses (ppu_special_run).
#define PPU_FP_INL2(name, fast, ref, op)                                                        \
    static inline float fast(float x, float y) { return x op y; }                              \
    static inline void name(double* d, float* ds, float x, float y) {                          \
        const float r = fast(x, y);                                                              \
        if (PPU_LIKELY(r == r)) {                                                                \
            *d = r;                                                                              \
            *ds = r;                                                                             \
            return;                                                                              \
        }                                                                                        \
        *d = ref((double)x, (double)y);                                                          \
        *ds = (float)*d;                                                                         \
    }
PPU_FP_INL2(ppu_inl_fadds, ppu_fast_fadds, ppu_fadds, +)
PPU_FP_INL2(ppu_inl_fsubs, ppu_fast_fsubs, ppu_fsubs, -)
PPU_FP_INL2(ppu_inl_fmuls, ppu_fast_fmuls, ppu_fmuls, *)
PPU_FP_INL2(ppu_inl_fdivs, ppu_fast_fdivs, ppu_fdivs, /)
#undef PPU_FP_INL2

static inline float ppu_fast_fsqrts(float y) { return sqrtf(y); }
static inline void ppu_inl_fsqrts(double* d, float* ds, float y) {
    const float r = ppu_fast_fsqrts(y);
    if (PPU_LIKELY(r == r)) {
        *d = r;
        *ds = r;
        return;
    }
    *d = ppu_fsqrts((double)y);
    *ds = (float)*d;
}

// The one test of a run of these forms: the results summed, so that a NaN
// result anywhere is a NaN sum (a sum of opposite infinities sends the run
// to the forms' own tests too, which is only slower).
template <typename... R>
static inline bool ppu_special_run(float r, R... rest) {
    float sum = r;
    ((sum += rest), ...);
    return sum != sum;
}

// A loop whose runs test once, at its exit, keeps one sum of the results
// every iteration's test would have read: a NaN in any of them stays a NaN
// in the sum, which ppu_special_run then tests.
template <typename... R>
static inline float ppu_run_sum(float sum, R... r) {
    ((sum += r), ...);
    return sum;
}
