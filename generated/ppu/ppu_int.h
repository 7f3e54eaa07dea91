// Fixed-point instructions: arithmetic with XER's carry (and the overflow
// forms), multiply and divide, shifts, rotates and masks, compares into CR
// fields, record forms and the condition-register operations.
//
// Registers are 64-bit; word instructions use the low 32 bits of their
// operands. Compares and record forms return a CR nibble (LT 8, GT 4, EQ 2,
// SO 1) with XER.SO copied in; ppu_cr_set stores a nibble into a field.
#pragma once

// ---- CR and XER words -------------------------------------------------

static inline uint32_t ppu_ca(uint32_t xer) { return (xer >> 29) & 1; }

static inline void ppu_set_ca(uint32_t* xer, uint32_t ca) {
    *xer = (*xer & 0xDFFFFFFFu) | (ca << 29);
}

// Overflow forms: OV = ov, and SO collects it.
static inline void ppu_set_ov(uint32_t* xer, uint32_t ov) {
    *xer = (*xer & 0xBFFFFFFFu) | (ov << 30) | (ov << 31);
}

// Field n is the nibble at bits 31-4n .. 28-4n.
static inline uint32_t ppu_cr_get(uint32_t cr, unsigned field) { return (cr >> (28 - 4 * field)) & 0xF; }

static inline void ppu_cr_set(uint32_t* cr, unsigned field, uint32_t nibble) {
    unsigned s = 28 - 4 * field;
    *cr = (*cr & ~(0xFu << s)) | (nibble << s);
}

// CR bit b (0 = CR0.LT ... 31 = CR7.SO).
static inline uint32_t ppu_cr_bit(uint32_t cr, unsigned b) { return (cr >> (31 - b)) & 1; }

static inline void ppu_cr_put_bit(uint32_t* cr, unsigned b, uint32_t v) {
    *cr = (*cr & ~(1u << (31 - b))) | ((v & 1) << (31 - b));
}

// ---- compares and record forms ----------------------------------------

static inline uint32_t ppu_nibble(bool lt, bool gt, uint32_t xer) {
    return ((uint32_t)lt << 3) | ((uint32_t)gt << 2) | ((uint32_t)(!lt & !gt) << 1) | (xer >> 31);
}

// cmpw/cmpwi, cmplw/cmplwi: low words; cmpd/cmpdi, cmpld/cmpldi: full values.
// Immediates are passed already extended (SI sign-, UI zero-extended).
static inline uint32_t ppu_cmpw(uint64_t a, uint64_t b, uint32_t xer) {
    return ppu_nibble((int32_t)a < (int32_t)b, (int32_t)a > (int32_t)b, xer);
}
static inline uint32_t ppu_cmplw(uint64_t a, uint64_t b, uint32_t xer) {
    return ppu_nibble((uint32_t)a < (uint32_t)b, (uint32_t)a > (uint32_t)b, xer);
}
static inline uint32_t ppu_cmpd(uint64_t a, uint64_t b, uint32_t xer) {
    return ppu_nibble((int64_t)a < (int64_t)b, (int64_t)a > (int64_t)b, xer);
}
static inline uint32_t ppu_cmpld(uint64_t a, uint64_t b, uint32_t xer) {
    return ppu_nibble(a < b, a > b, xer);
}

// Record forms compare the whole 64-bit result with 0.
static inline uint32_t ppu_rec(uint64_t result, uint32_t xer) { return ppu_cmpd(result, 0, xer); }

// Sets CR0 from a result; returns the nibble for the branch that follows.
static inline uint32_t ppu_cr0(uint32_t* cr, uint64_t result, uint32_t xer) {
    uint32_t n = ppu_rec(result, xer);
    *cr = (*cr & 0x0FFFFFFFu) | (n << 28);
    return n;
}

// ---- additions and subtractions with the carry ------------------------

// a + b + cin; CA = carry out of the 64-bit addition.
static inline uint64_t ppu_add3(uint32_t* xer, uint64_t a, uint64_t b, uint64_t cin) {
    uint64_t t, r;
    bool c1 = __builtin_add_overflow(a, b, &t);
    bool c2 = __builtin_add_overflow(t, cin, &r);
    ppu_set_ca(xer, (uint32_t)(c1 | c2));
    return r;
}

static inline uint64_t ppu_addc(uint32_t* xer, uint64_t a, uint64_t b) { return ppu_add3(xer, a, b, 0); }
static inline uint64_t ppu_addic(uint32_t* xer, uint64_t a, int64_t si) { return ppu_add3(xer, a, (uint64_t)si, 0); }
static inline uint64_t ppu_adde(uint32_t* xer, uint64_t a, uint64_t b) { return ppu_add3(xer, a, b, ppu_ca(*xer)); }
static inline uint64_t ppu_addze(uint32_t* xer, uint64_t a) { return ppu_add3(xer, a, 0, ppu_ca(*xer)); }
static inline uint64_t ppu_addme(uint32_t* xer, uint64_t a) { return ppu_add3(xer, a, ~0ull, ppu_ca(*xer)); }
// subf family: rB - rA computed as ~rA + rB + 1.
static inline uint64_t ppu_subfc(uint32_t* xer, uint64_t a, uint64_t b) { return ppu_add3(xer, ~a, b, 1); }
static inline uint64_t ppu_subfic(uint32_t* xer, uint64_t a, int64_t si) { return ppu_add3(xer, ~a, (uint64_t)si, 1); }
static inline uint64_t ppu_subfe(uint32_t* xer, uint64_t a, uint64_t b) { return ppu_add3(xer, ~a, b, ppu_ca(*xer)); }
static inline uint64_t ppu_subfze(uint32_t* xer, uint64_t a) { return ppu_add3(xer, ~a, 0, ppu_ca(*xer)); }
static inline uint64_t ppu_subfme(uint32_t* xer, uint64_t a) { return ppu_add3(xer, ~a, ~0ull, ppu_ca(*xer)); }

// Their overflow forms (addco .. subfmeo): the same sum and CA, and OV when
// the two addends have one sign and the sum the other.
static inline uint64_t ppu_add3o(uint32_t* xer, uint64_t a, uint64_t b, uint64_t cin) {
    const uint64_t r = ppu_add3(xer, a, b, cin);
    ppu_set_ov(xer, (uint32_t)(((a ^ r) & (b ^ r)) >> 63));
    return r;
}
static inline uint64_t ppu_addco(uint32_t* xer, uint64_t a, uint64_t b) { return ppu_add3o(xer, a, b, 0); }
static inline uint64_t ppu_addeo(uint32_t* xer, uint64_t a, uint64_t b) { return ppu_add3o(xer, a, b, ppu_ca(*xer)); }
static inline uint64_t ppu_addzeo(uint32_t* xer, uint64_t a) { return ppu_add3o(xer, a, 0, ppu_ca(*xer)); }
static inline uint64_t ppu_addmeo(uint32_t* xer, uint64_t a) { return ppu_add3o(xer, a, ~0ull, ppu_ca(*xer)); }
static inline uint64_t ppu_subfco(uint32_t* xer, uint64_t a, uint64_t b) { return ppu_add3o(xer, ~a, b, 1); }
static inline uint64_t ppu_subfeo(uint32_t* xer, uint64_t a, uint64_t b) { return ppu_add3o(xer, ~a, b, ppu_ca(*xer)); }
static inline uint64_t ppu_subfzeo(uint32_t* xer, uint64_t a) { return ppu_add3o(xer, ~a, 0, ppu_ca(*xer)); }
static inline uint64_t ppu_subfmeo(uint32_t* xer, uint64_t a) { return ppu_add3o(xer, ~a, ~0ull, ppu_ca(*xer)); }

// ---- multiply and divide ----------------------------------------------

static inline uint64_t ppu_mullw(uint64_t a, uint64_t b) {
    return (uint64_t)((int64_t)(int32_t)a * (int64_t)(int32_t)b);
}
static inline uint64_t ppu_mulhw(uint64_t a, uint64_t b) {
    return (uint64_t)(int64_t)(int32_t)(ppu_mullw(a, b) >> 32);
}
static inline uint64_t ppu_mulhwu(uint64_t a, uint64_t b) {
    return ((uint64_t)(uint32_t)a * (uint32_t)b) >> 32;
}
static inline uint64_t ppu_mulld(uint64_t a, uint64_t b) { return a * b; }
static inline uint64_t ppu_mulhd(uint64_t a, uint64_t b) {
    return (uint64_t)(((__int128)(int64_t)a * (int64_t)b) >> 64);
}
static inline uint64_t ppu_mulhdu(uint64_t a, uint64_t b) {
    return (uint64_t)(((unsigned __int128)a * b) >> 64);
}

// A zero divisor and the one overflowing quotient give 0; the host never
// divides by zero.
static inline uint64_t ppu_divw(uint64_t a, uint64_t b) {
    int32_t x = (int32_t)a, y = (int32_t)b;
    if (PPU_UNLIKELY(y == 0 || (x == INT32_MIN && y == -1))) return 0;
    return (uint32_t)(x / y);
}
static inline uint64_t ppu_divwu(uint64_t a, uint64_t b) {
    uint32_t x = (uint32_t)a, y = (uint32_t)b;
    if (PPU_UNLIKELY(y == 0)) return 0;
    return x / y;
}
static inline uint64_t ppu_divd(uint64_t a, uint64_t b) {
    int64_t x = (int64_t)a, y = (int64_t)b;
    if (PPU_UNLIKELY(y == 0 || (x == INT64_MIN && y == -1))) return 0;
    return (uint64_t)(x / y);
}
static inline uint64_t ppu_divdu(uint64_t a, uint64_t b) {
    if (PPU_UNLIKELY(b == 0)) return 0;
    return a / b;
}

// Overflow forms (addo, subfo, nego, mullwo, mulldo, divwo, divwuo, divdo,
// divduo): the same results, with OV and SO set as the architecture says.
static inline uint64_t ppu_addo(uint32_t* xer, uint64_t a, uint64_t b) {
    int64_t r;
    ppu_set_ov(xer, __builtin_add_overflow((int64_t)a, (int64_t)b, &r));
    return (uint64_t)r;
}
static inline uint64_t ppu_subfo(uint32_t* xer, uint64_t a, uint64_t b) {
    int64_t r;
    ppu_set_ov(xer, __builtin_sub_overflow((int64_t)b, (int64_t)a, &r));
    return (uint64_t)r;
}
static inline uint64_t ppu_nego(uint32_t* xer, uint64_t a) {
    ppu_set_ov(xer, a == 0x8000000000000000ull);
    return 0 - a;
}
static inline uint64_t ppu_mullwo(uint32_t* xer, uint64_t a, uint64_t b) {
    uint64_t r = ppu_mullw(a, b);
    ppu_set_ov(xer, (int64_t)r != (int64_t)(int32_t)r);
    return r;
}
static inline uint64_t ppu_mulldo(uint32_t* xer, uint64_t a, uint64_t b) {
    int64_t r;
    ppu_set_ov(xer, __builtin_mul_overflow((int64_t)a, (int64_t)b, &r));
    return (uint64_t)r;
}
static inline uint64_t ppu_divwo(uint32_t* xer, uint64_t a, uint64_t b) {
    ppu_set_ov(xer, (int32_t)b == 0 || ((int32_t)a == INT32_MIN && (int32_t)b == -1));
    return ppu_divw(a, b);
}
static inline uint64_t ppu_divwuo(uint32_t* xer, uint64_t a, uint64_t b) {
    ppu_set_ov(xer, (uint32_t)b == 0);
    return ppu_divwu(a, b);
}
static inline uint64_t ppu_divdo(uint32_t* xer, uint64_t a, uint64_t b) {
    ppu_set_ov(xer, b == 0 || ((int64_t)a == INT64_MIN && (int64_t)b == -1));
    return ppu_divd(a, b);
}
static inline uint64_t ppu_divduo(uint32_t* xer, uint64_t a, uint64_t b) {
    ppu_set_ov(xer, b == 0);
    return ppu_divdu(a, b);
}

// ---- counts and extensions ----------------------------------------------

static inline uint64_t ppu_cntlzw(uint64_t s) { return (uint32_t)s ? (uint64_t)__builtin_clz((uint32_t)s) : 32; }
static inline uint64_t ppu_cntlzd(uint64_t s) { return s ? (uint64_t)__builtin_clzll(s) : 64; }
static inline uint64_t ppu_extsb(uint64_t s) { return (uint64_t)(int64_t)(int8_t)s; }
static inline uint64_t ppu_extsh(uint64_t s) { return (uint64_t)(int64_t)(int16_t)s; }
static inline uint64_t ppu_extsw(uint64_t s) { return (uint64_t)(int64_t)(int32_t)s; }

// ---- shifts -----------------------------------------------------------

// slw/srw: count rB & 0x3F; 32 and up shift everything out.
static inline uint64_t ppu_slw(uint64_t s, uint64_t b) { return (uint32_t)((uint64_t)(uint32_t)s << (b & 0x3F)); }
static inline uint64_t ppu_srw(uint64_t s, uint64_t b) { return (uint64_t)(uint32_t)s >> (b & 0x3F); }

// sraw with n = 0..63: v >> min(n, 31), sign-extended; CA when v is negative
// and a 1-bit was shifted out (for n >= 32 every bit is).
static inline uint64_t ppc_sraw(uint32_t* xer, int32_t v, uint32_t n) {
    uint32_t m = n > 31 ? 31 : n;
    uint32_t lost = n > 31 ? (uint32_t)v : (uint32_t)v & ((1u << m) - 1);
    ppu_set_ca(xer, (uint32_t)((v < 0) & (lost != 0)));
    return (uint64_t)(int64_t)(v >> m);
}

static inline uint64_t ppu_sraw(uint32_t* xer, uint64_t s, uint64_t b) {
    return ppc_sraw(xer, (int32_t)s, (uint32_t)(b & 0x3F));
}
static inline uint64_t ppu_srawi(uint32_t* xer, uint64_t s, unsigned sh) { return ppc_sraw(xer, (int32_t)s, sh & 31); }

// sld/srd: count rB & 0x7F; 64 and up shift everything out.
static inline uint64_t ppu_sld(uint64_t s, uint64_t b) {
    uint64_t n = b & 0x7F;
    return n > 63 ? 0 : s << n;
}
static inline uint64_t ppu_srd(uint64_t s, uint64_t b) {
    uint64_t n = b & 0x7F;
    return n > 63 ? 0 : s >> n;
}

static inline uint64_t ppu_srad_n(uint32_t* xer, uint64_t s, uint32_t n) {
    uint32_t m = n > 63 ? 63 : n;
    uint64_t lost = n > 63 ? s : s & ((1ull << m) - 1);
    ppu_set_ca(xer, (uint32_t)(((int64_t)s < 0) & (lost != 0)));
    return (uint64_t)((int64_t)s >> m);
}
static inline uint64_t ppu_srad(uint32_t* xer, uint64_t s, uint64_t b) { return ppu_srad_n(xer, s, (uint32_t)(b & 0x7F)); }
static inline uint64_t ppu_sradi(uint32_t* xer, uint64_t s, unsigned sh) { return ppu_srad_n(xer, s, sh & 63); }

// ---- rotates and masks --------------------------------------------------

static inline uint32_t ppu_rotl32(uint32_t x, unsigned n) {
    n &= 31;
    return n ? (x << n) | (x >> (32 - n)) : x;
}
static inline uint64_t ppu_rotl64(uint64_t x, unsigned n) {
    n &= 63;
    return n ? (x << n) | (x >> (64 - n)) : x;
}

// Mask of bits mb..me in the guest's numbering (bit 0 is the most
// significant); mb > me wraps around.
static inline uint64_t ppu_mask64(unsigned mb, unsigned me) {
    uint64_t a = ~0ull >> (mb & 63), b = ~0ull << (63 - (me & 63));
    return mb <= me ? a & b : a | b;
}

// Word rotates work on the low word duplicated into both halves, under the
// 64-bit mask mb+32..me+32: with mb <= me the result is the rotated word
// under the mask, zero-extended; a wrapping mask also keeps high-half bits.
static inline uint64_t ppu_rot32dup(uint64_t s, unsigned sh) {
    uint64_t r = ppu_rotl32((uint32_t)s, sh);
    return r | (r << 32);
}
static inline uint64_t ppu_rlwinm(uint64_t s, unsigned sh, unsigned mb, unsigned me) {
    return ppu_rot32dup(s, sh) & ppu_mask64(mb + 32, me + 32);
}
static inline uint64_t ppu_rlwnm(uint64_t s, uint64_t b, unsigned mb, unsigned me) {
    return ppu_rlwinm(s, (unsigned)(b & 31), mb, me);
}
// rlwimi: the rotated word replaces the masked bits of rA; the rest of rA stays.
static inline uint64_t ppu_rlwimi(uint64_t a, uint64_t s, unsigned sh, unsigned mb, unsigned me) {
    uint64_t m = ppu_mask64(mb + 32, me + 32);
    return (ppu_rot32dup(s, sh) & m) | (a & ~m);
}

static inline uint64_t ppu_rldicl(uint64_t s, unsigned sh, unsigned mb) { return ppu_rotl64(s, sh) & ppu_mask64(mb, 63); }
static inline uint64_t ppu_rldicr(uint64_t s, unsigned sh, unsigned me) { return ppu_rotl64(s, sh) & ppu_mask64(0, me); }
static inline uint64_t ppu_rldic(uint64_t s, unsigned sh, unsigned mb) { return ppu_rotl64(s, sh) & ppu_mask64(mb, 63 - (sh & 63)); }
static inline uint64_t ppu_rldimi(uint64_t a, uint64_t s, unsigned sh, unsigned mb) {
    uint64_t m = ppu_mask64(mb, 63 - (sh & 63));
    return (ppu_rotl64(s, sh) & m) | (a & ~m);
}
static inline uint64_t ppu_rldcl(uint64_t s, uint64_t b, unsigned mb) { return ppu_rotl64(s, (unsigned)(b & 63)) & ppu_mask64(mb, 63); }
static inline uint64_t ppu_rldcr(uint64_t s, uint64_t b, unsigned me) { return ppu_rotl64(s, (unsigned)(b & 63)) & ppu_mask64(0, me); }

// ---- condition-register logic and moves ---------------------------------

#define PPU_CR_LOGIC(name, expr)                                                    \
    static inline void name(uint32_t* cr, unsigned d, unsigned ba, unsigned bb) {   \
        uint32_t a = ppu_cr_bit(*cr, ba), b = ppu_cr_bit(*cr, bb);                  \
        ppu_cr_put_bit(cr, d, (expr));                                              \
    }
PPU_CR_LOGIC(ppu_crand, a & b)
PPU_CR_LOGIC(ppu_cror, a | b)
PPU_CR_LOGIC(ppu_crxor, a ^ b)
PPU_CR_LOGIC(ppu_crnand, ~(a & b))
PPU_CR_LOGIC(ppu_crnor, ~(a | b))
PPU_CR_LOGIC(ppu_creqv, ~(a ^ b))
PPU_CR_LOGIC(ppu_crandc, a & ~b)
PPU_CR_LOGIC(ppu_crorc, a | ~b)
#undef PPU_CR_LOGIC

// The CR bits selected by an FXM field mask (0x80 is CR0, 0x01 CR7).
static inline uint32_t ppu_fxm_mask(unsigned fxm) {
    uint32_t m = 0;
    for (unsigned i = 0; i < 8; i++)
        if (fxm & (0x80u >> i)) m |= 0xF0000000u >> (4 * i);
    return m;
}

// mtcrf, mtocrf: the selected fields from the low word of rS.
static inline void ppu_mtcrf(uint32_t* cr, unsigned fxm, uint64_t s) {
    uint32_t m = ppu_fxm_mask(fxm);
    *cr = (*cr & ~m) | ((uint32_t)s & m);
}

// mfocrf: the selected field; the other bits read as 0.
static inline uint64_t ppu_mfocrf(uint32_t cr, unsigned fxm) { return cr & ppu_fxm_mask(fxm); }

// mcrf: field d = field s.
static inline void ppu_mcrf(uint32_t* cr, unsigned d, unsigned s) { ppu_cr_set(cr, d, ppu_cr_get(*cr, s)); }
