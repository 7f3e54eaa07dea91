// The SPU interpreter: decoders, the instruction set, the run loop with its
// hand-back rules, and live-code interpretation for the branch resolver.
#include "runtime/spu/spu_interp.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "runtime/core/switches.h"
#include "runtime/lv2/sys_event.h"
#include "runtime/spu/spu_channels.h"
#include "runtime/spu/spu_driver.h"
#include "runtime/spu/spu_float.h"
#include "runtime/spu/spu_gen.h"
#include "runtime/spu/spu_ls.h"
#include "runtime/spu/spu_profile.h"
#include "runtime/spu/spu_registry.h"
#include "runtime/spu/spu_taskset.h"

const char* const spu_op_name[SPU_OP_COUNT] = {
    ".word",
#define SPU_INTERP_OP_NAME(n) #n,
    SPU_INTERP_OPS(SPU_INTERP_OP_NAME)
#undef SPU_INTERP_OP_NAME
};

uint64_t g_spu_interp_steps = 0;
uint32_t g_spu_interp_last_pc = 0;

// ---------------------------------------------------------------------------
// Decoding.

int spu_dec_ri10(uint32_t word) {
    switch (word >> 24) {
    case 0x04: return SPU_OP_ori;
    case 0x05: return SPU_OP_orhi;
    case 0x06: return SPU_OP_orbi;
    case 0x0C: return SPU_OP_sfi;
    case 0x0D: return SPU_OP_sfhi;
    case 0x14: return SPU_OP_andi;
    case 0x15: return SPU_OP_andhi;
    case 0x16: return SPU_OP_andbi;
    case 0x1C: return SPU_OP_ai;
    case 0x1D: return SPU_OP_ahi;
    case 0x24: return SPU_OP_stqd;
    case 0x34: return SPU_OP_lqd;
    case 0x44: return SPU_OP_xori;
    case 0x45: return SPU_OP_xorhi;
    case 0x46: return SPU_OP_xorbi;
    case 0x4C: return SPU_OP_cgti;
    case 0x4D: return SPU_OP_cgthi;
    case 0x4E: return SPU_OP_cgtbi;
    case 0x4F: return SPU_OP_hgti;
    case 0x5C: return SPU_OP_clgti;
    case 0x5D: return SPU_OP_clgthi;
    case 0x5E: return SPU_OP_clgtbi;
    case 0x5F: return SPU_OP_hlgti;
    case 0x74: return SPU_OP_mpyi;
    case 0x75: return SPU_OP_mpyui;
    case 0x7C: return SPU_OP_ceqi;
    case 0x7D: return SPU_OP_ceqhi;
    case 0x7E: return SPU_OP_ceqbi;
    case 0x7F: return SPU_OP_heqi;
    default: return 0;
    }
}

int spu_dec_rr(uint32_t word) {
    switch (word >> 21) {
    case 0x000: return SPU_OP_stop;
    case 0x001: return SPU_OP_lnop;
    case 0x002: return SPU_OP_sync;
    case 0x003: return SPU_OP_dsync;
    case 0x00C: return SPU_OP_mfspr;
    case 0x040: return SPU_OP_sf;
    case 0x041: return SPU_OP_or;
    case 0x042: return SPU_OP_bg;
    case 0x048: return SPU_OP_sfh;
    case 0x049: return SPU_OP_nor;
    case 0x053: return SPU_OP_absdb;
    case 0x058: return SPU_OP_rot;
    case 0x059: return SPU_OP_rotm;
    case 0x05A: return SPU_OP_rotma;
    case 0x05B: return SPU_OP_shl;
    case 0x05C: return SPU_OP_roth;
    case 0x05D: return SPU_OP_rothm;
    case 0x05E: return SPU_OP_rotmah;
    case 0x05F: return SPU_OP_shlh;
    case 0x0C0: return SPU_OP_a;
    case 0x0C1: return SPU_OP_and;
    case 0x0C2: return SPU_OP_cg;
    case 0x0C8: return SPU_OP_ah;
    case 0x0C9: return SPU_OP_nand;
    case 0x0D3: return SPU_OP_avgb;
    case 0x10C: return SPU_OP_mtspr;
    case 0x128: return SPU_OP_biz;
    case 0x129: return SPU_OP_binz;
    case 0x12A: return SPU_OP_bihz;
    case 0x12B: return SPU_OP_bihnz;
    case 0x140: return SPU_OP_stopd;
    case 0x144: return SPU_OP_stqx;
    case 0x1A8: return SPU_OP_bi;
    case 0x1A9: return SPU_OP_bisl;
    case 0x1AA: return SPU_OP_iret;
    case 0x1AB: return SPU_OP_bisled;
    case 0x1AC: return SPU_OP_hbr;
    case 0x1B0: return SPU_OP_gb;
    case 0x1B1: return SPU_OP_gbh;
    case 0x1B2: return SPU_OP_gbb;
    case 0x1B4: return SPU_OP_fsm;
    case 0x1B5: return SPU_OP_fsmh;
    case 0x1B6: return SPU_OP_fsmb;
    case 0x1B8: return SPU_OP_frest;
    case 0x1B9: return SPU_OP_frsqest;
    case 0x1C4: return SPU_OP_lqx;
    case 0x1CC: return SPU_OP_rotqbybi;
    case 0x1CD: return SPU_OP_rotqmbybi;
    case 0x1CF: return SPU_OP_shlqbybi;
    case 0x1D4: return SPU_OP_cbx;
    case 0x1D5: return SPU_OP_chx;
    case 0x1D6: return SPU_OP_cwx;
    case 0x1D7: return SPU_OP_cdx;
    case 0x1D8: return SPU_OP_rotqbi;
    case 0x1D9: return SPU_OP_rotqmbi;
    case 0x1DB: return SPU_OP_shlqbi;
    case 0x1DC: return SPU_OP_rotqby;
    case 0x1DD: return SPU_OP_rotqmby;
    case 0x1DF: return SPU_OP_shlqby;
    case 0x1F0: return SPU_OP_orx;
    case 0x201: return SPU_OP_nop;
    case 0x240: return SPU_OP_cgt;
    case 0x241: return SPU_OP_xor;
    case 0x248: return SPU_OP_cgth;
    case 0x249: return SPU_OP_eqv;
    case 0x250: return SPU_OP_cgtb;
    case 0x253: return SPU_OP_sumb;
    case 0x258: return SPU_OP_hgt;
    case 0x2A5: return SPU_OP_clz;
    case 0x2A6: return SPU_OP_xswd;
    case 0x2AE: return SPU_OP_xshw;
    case 0x2B4: return SPU_OP_cntb;
    case 0x2B6: return SPU_OP_xsbh;
    case 0x2C0: return SPU_OP_clgt;
    case 0x2C1: return SPU_OP_andc;
    case 0x2C2: return SPU_OP_fcgt;
    case 0x2C3: return SPU_OP_dfcgt;
    case 0x2C4: return SPU_OP_fa;
    case 0x2C5: return SPU_OP_fs;
    case 0x2C6: return SPU_OP_fm;
    case 0x2C8: return SPU_OP_clgth;
    case 0x2C9: return SPU_OP_orc;
    case 0x2CA: return SPU_OP_fcmgt;
    case 0x2CB: return SPU_OP_dfcmgt;
    case 0x2CC: return SPU_OP_dfa;
    case 0x2CD: return SPU_OP_dfs;
    case 0x2CE: return SPU_OP_dfm;
    case 0x2D0: return SPU_OP_clgtb;
    case 0x2D8: return SPU_OP_hlgt;
    case 0x340: return SPU_OP_addx;
    case 0x341: return SPU_OP_sfx;
    case 0x342: return SPU_OP_cgx;
    case 0x343: return SPU_OP_bgx;
    case 0x346: return SPU_OP_mpyhha;
    case 0x34E: return SPU_OP_mpyhhau;
    case 0x35C: return SPU_OP_dfma;
    case 0x35D: return SPU_OP_dfms;
    case 0x35E: return SPU_OP_dfnms;
    case 0x35F: return SPU_OP_dfnma;
    case 0x398: return SPU_OP_fscrrd;
    case 0x3B8: return SPU_OP_fesd;
    case 0x3B9: return SPU_OP_frds;
    case 0x3BA: return SPU_OP_fscrwr;
    case 0x3BF: return SPU_OP_dftsv;
    case 0x3C0: return SPU_OP_ceq;
    case 0x3C2: return SPU_OP_fceq;
    case 0x3C3: return SPU_OP_dfceq;
    case 0x3C4: return SPU_OP_mpy;
    case 0x3C5: return SPU_OP_mpyh;
    case 0x3C6: return SPU_OP_mpyhh;
    case 0x3C7: return SPU_OP_mpys;
    case 0x3C8: return SPU_OP_ceqh;
    case 0x3CA: return SPU_OP_fcmeq;
    case 0x3CB: return SPU_OP_dfcmeq;
    case 0x3CC: return SPU_OP_mpyu;
    case 0x3CE: return SPU_OP_mpyhhu;
    case 0x3D0: return SPU_OP_ceqb;
    case 0x3D4: return SPU_OP_fi;
    case 0x3D8: return SPU_OP_heq;
    default: return 0;
    }
}

int spu_dec_ri7(uint32_t word) {
    switch (word >> 21) {
    case 0x078: return SPU_OP_roti;
    case 0x079: return SPU_OP_rotmi;
    case 0x07A: return SPU_OP_rotmai;
    case 0x07B: return SPU_OP_shli;
    case 0x07C: return SPU_OP_rothi;
    case 0x07D: return SPU_OP_rothmi;
    case 0x07E: return SPU_OP_rotmahi;
    case 0x07F: return SPU_OP_shlhi;
    case 0x1F4: return SPU_OP_cbd;
    case 0x1F5: return SPU_OP_chd;
    case 0x1F6: return SPU_OP_cwd;
    case 0x1F7: return SPU_OP_cdd;
    case 0x1F8: return SPU_OP_rotqbii;
    case 0x1F9: return SPU_OP_rotqmbii;
    case 0x1FB: return SPU_OP_shlqbii;
    case 0x1FC: return SPU_OP_rotqbyi;
    case 0x1FD: return SPU_OP_rotqmbyi;
    case 0x1FF: return SPU_OP_shlqbyi;
    default: return 0;
    }
}

int spu_decode(uint32_t word) {
    switch (word >> 28) {
    case 0x8: return SPU_OP_selb;
    case 0xB: return SPU_OP_shufb;
    case 0xC: return SPU_OP_mpya;
    case 0xD: return SPU_OP_fnms;
    case 0xE: return SPU_OP_fma;
    case 0xF: return SPU_OP_fms;
    default: break;
    }
    switch (word >> 25) {
    case 0x08: return SPU_OP_hbra;
    case 0x09: return SPU_OP_hbrr;
    case 0x21: return SPU_OP_ila;
    default: break;
    }
    switch (word >> 23) {
    case 0x040: return SPU_OP_brz;
    case 0x041: return SPU_OP_stqa;
    case 0x042: return SPU_OP_brnz;
    case 0x044: return SPU_OP_brhz;
    case 0x046: return SPU_OP_brhnz;
    case 0x047: return SPU_OP_stqr;
    case 0x060: return SPU_OP_bra;
    case 0x061: return SPU_OP_lqa;
    case 0x062: return SPU_OP_brasl;
    case 0x064: return SPU_OP_br;
    case 0x065: return SPU_OP_fsmbi;
    case 0x066: return SPU_OP_brsl;
    case 0x067: return SPU_OP_lqr;
    case 0x081: return SPU_OP_il;
    case 0x082: return SPU_OP_ilhu;
    case 0x083: return SPU_OP_ilh;
    case 0x0C1: return SPU_OP_iohl;
    default: break;
    }
    switch (word >> 21) {
    case 0x10D: return SPU_OP_wrch;
    case 0x00F: return SPU_OP_rchcnt;
    case 0x00D: return SPU_OP_rdch;
    default: break;
    }
    if (int op = spu_dec_ri10(word)) return op;
    switch (word >> 22) {
    case 0x1D8: return SPU_OP_cflts;
    case 0x1D9: return SPU_OP_cfltu;
    case 0x1DA: return SPU_OP_csflt;
    case 0x1DB: return SPU_OP_cuflt;
    default: break;
    }
    if (int op = spu_dec_rr(word)) return op;
    return spu_dec_ri7(word);
}

// ---------------------------------------------------------------------------
// Register values in SPU element numbering.

namespace {

using q = spu_q;

inline int32_t sext(uint32_t v, int bits) { return (int32_t)(v << (32 - bits)) >> (32 - bits); }

inline uint8_t byte_of(const q& v, int b) { return (uint8_t)(v.w[b >> 2] >> (24 - 8 * (b & 3))); }
inline void set_byte(q* v, int b, uint8_t x) {
    int s = 24 - 8 * (b & 3);
    v->w[b >> 2] = (v->w[b >> 2] & ~(0xFFu << s)) | (uint32_t)x << s;
}
inline uint16_t half_of(const q& v, int h) { return (uint16_t)(v.w[h >> 1] >> ((h & 1) ? 0 : 16)); }
inline void set_half(q* v, int h, uint16_t x) {
    int s = (h & 1) ? 0 : 16;
    v->w[h >> 1] = (v->w[h >> 1] & ~(0xFFFFu << s)) | (uint32_t)x << s;
}

using u128 = unsigned __int128;
inline u128 to128(const q& v) {
    return (u128)v.w[0] << 96 | (u128)v.w[1] << 64 | (u128)v.w[2] << 32 | v.w[3];
}
inline q from128(u128 x) {
    return q{{(uint32_t)(x >> 96), (uint32_t)(x >> 64), (uint32_t)(x >> 32), (uint32_t)x}};
}
inline u128 rotl128(u128 x, unsigned s) { return s == 0 ? x : (x << s) | (x >> (128 - s)); }

inline q splat(uint32_t x) { return q{{x, x, x, x}}; }
inline q splat16(uint32_t x) { return splat((x & 0xFFFF) * 0x10001u); }
inline q splat8(uint32_t x) { return splat((x & 0xFF) * 0x01010101u); }

inline uint32_t shift_left_half(uint32_t x, uint32_t y) {
    y &= 0x1F;
    return y > 15 ? 0 : x << y;
}
inline uint32_t shift_right_half(uint32_t x, uint32_t y) {
    y = (0u - y) & 0x1F;
    return y > 15 ? 0 : x >> y;
}
inline q preferred(uint32_t x) { return q{{x, 0, 0, 0}}; }

template <typename F>
inline q per_word(const q& a, const q& b, F f) {
    q r;
    for (int i = 0; i < 4; i++) r.w[i] = f(a.w[i], b.w[i]);
    return r;
}
template <typename F>
inline q per_half(const q& a, const q& b, F f) {
    q r{};
    for (int h = 0; h < 8; h++) set_half(&r, h, (uint16_t)f(half_of(a, h), half_of(b, h)));
    return r;
}
template <typename F>
inline q per_byte(const q& a, const q& b, F f) {
    q r{};
    for (int i = 0; i < 16; i++) set_byte(&r, i, (uint8_t)f(byte_of(a, i), byte_of(b, i)));
    return r;
}

inline uint32_t mask_of(bool c) { return c ? 0xFFFFFFFFu : 0; }

// The identity insertion control with `n` bytes at (addr & -n & 15) set to
// the insertion pattern starting at `first`.
q insertion(uint32_t addr, int n, uint8_t first) {
    q r{};
    for (int i = 0; i < 16; i++) set_byte(&r, i, (uint8_t)(0x10 + i));
    int at = (int)(addr & 0xF) & ~(n - 1);
    for (int i = 0; i < n; i++) set_byte(&r, at + i, (uint8_t)(first + i));
    return r;
}

// Single-precision compare key: exponent-0 values are zero; the others are
// sign-magnitude numbers.
inline int64_t sf_key(uint32_t x) {
    if (spu_sf_exp(x) == 0) return 0;
    int64_t m = x & 0x7FFFFFFF;
    return (x & 0x80000000u) ? -m : m;
}
inline int64_t sf_mag(uint32_t x) { return spu_sf_exp(x) == 0 ? 0 : (int64_t)(x & 0x7FFFFFFF); }

inline double as_double(uint64_t b) {
    double d;
    memcpy(&d, &b, 8);
    return d;
}
template <typename F>
inline q per_double(const q& a, const q& b, F f) {
    q r;
    for (int d = 0; d < 2; d++) spu_q_set_dw(&r, d, f(as_double(spu_q_dw(a, d)), as_double(spu_q_dw(b, d))) ? ~0ull : 0);
    return r;
}

}  // namespace

// ---------------------------------------------------------------------------
// Per-instruction functions.

spu_q spu_fsmbi(uint32_t i16) {
    q r{};
    for (int i = 0; i < 16; i++) set_byte(&r, i, (i16 >> (15 - i)) & 1 ? 0xFF : 0);
    return r;
}
spu_q spu_andbi(spu_q a, int32_t i10) { return per_word(a, splat8((uint32_t)i10), [](uint32_t x, uint32_t y) { return x & y; }); }
spu_q spu_orbi(spu_q a, int32_t i10) { return per_word(a, splat8((uint32_t)i10), [](uint32_t x, uint32_t y) { return x | y; }); }
spu_q spu_xorbi(spu_q a, int32_t i10) { return per_word(a, splat8((uint32_t)i10), [](uint32_t x, uint32_t y) { return x ^ y; }); }
spu_q spu_andhi(spu_q a, int32_t i10) {
    return per_word(a, splat16((uint32_t)sext((uint32_t)i10, 10)), [](uint32_t x, uint32_t y) { return x & y; });
}
spu_q spu_orhi(spu_q a, int32_t i10) {
    return per_word(a, splat16((uint32_t)sext((uint32_t)i10, 10)), [](uint32_t x, uint32_t y) { return x | y; });
}
spu_q spu_xorhi(spu_q a, int32_t i10) {
    return per_word(a, splat16((uint32_t)sext((uint32_t)i10, 10)), [](uint32_t x, uint32_t y) { return x ^ y; });
}
spu_q spu_shlhi(spu_q a, int32_t i7) { return per_half(a, splat16((uint32_t)i7), shift_left_half); }
spu_q spu_shlqbi(spu_q a, spu_q b) { return from128(to128(a) << (b.w[0] & 7)); }
spu_q spu_shlqbii(spu_q a, int32_t i7) { return spu_shlqbi(a, splat((uint32_t)i7)); }
spu_q spu_rotqbi(spu_q a, spu_q b) { return from128(rotl128(to128(a), b.w[0] & 7)); }
spu_q spu_rotqbii(spu_q a, int32_t i7) { return spu_rotqbi(a, splat((uint32_t)i7)); }
spu_q spu_rotqmbi(spu_q a, spu_q b) { return from128(to128(a) >> ((0u - b.w[0]) & 7)); }
spu_q spu_rotqmbii(spu_q a, int32_t i7) { return spu_rotqmbi(a, splat((uint32_t)i7)); }
spu_q spu_rothmi(spu_q a, int32_t i7) { return per_half(a, splat16((uint32_t)i7), shift_right_half); }
spu_q spu_shufb(spu_q a, spu_q b, spu_q c) {
    q r{};
    for (int i = 0; i < 16; i++) {
        uint8_t s = byte_of(c, i);
        uint8_t v;
        if ((s & 0xC0) == 0x80) v = 0x00;
        else if ((s & 0xE0) == 0xC0) v = 0xFF;
        else if ((s & 0xE0) == 0xE0) v = 0x80;
        else v = (s & 0x10) ? byte_of(b, s & 0xF) : byte_of(a, s & 0xF);
        set_byte(&r, i, v);
    }
    return r;
}
spu_q spu_cbd(uint32_t addr) { return insertion(addr, 1, 0x03); }
spu_q spu_chd(uint32_t addr) { return insertion(addr, 2, 0x02); }
spu_q spu_cwd(uint32_t addr) { return insertion(addr, 4, 0x00); }
spu_q spu_cdd(uint32_t addr) { return insertion(addr, 8, 0x00); }
spu_q spu_cbx(spu_q a, spu_q b) { return spu_cbd(a.w[0] + b.w[0]); }
spu_q spu_chx(spu_q a, spu_q b) { return spu_chd(a.w[0] + b.w[0]); }
spu_q spu_cwx(spu_q a, spu_q b) { return spu_cwd(a.w[0] + b.w[0]); }
spu_q spu_cdx(spu_q a, spu_q b) { return spu_cdd(a.w[0] + b.w[0]); }
spu_q spu_fcgt(spu_q a, spu_q b) {
    return per_word(a, b, [](uint32_t x, uint32_t y) { return mask_of(sf_key(x) > sf_key(y)); });
}
spu_q spu_fceq(spu_q a, spu_q b) {
    return per_word(a, b, [](uint32_t x, uint32_t y) { return mask_of(sf_key(x) == sf_key(y)); });
}
spu_q spu_fcmgt(spu_q a, spu_q b) {
    return per_word(a, b, [](uint32_t x, uint32_t y) { return mask_of(sf_mag(x) > sf_mag(y)); });
}
spu_q spu_fcmeq(spu_q a, spu_q b) {
    return per_word(a, b, [](uint32_t x, uint32_t y) { return mask_of(sf_mag(x) == sf_mag(y)); });
}
spu_q spu_fesd(spu_q a) {
    q r;
    for (int d = 0; d < 2; d++) {
        uint32_t x = a.w[2 * d];
        uint64_t sign = (uint64_t)(x & 0x80000000u) << 32;
        uint32_t e = spu_sf_exp(x), f = x & 0x7FFFFF;
        uint64_t v;
        if (e == 255) v = f ? 0x7FF8000000000000ull : sign | 0x7FF0000000000000ull;
        else if (e == 0) v = f ? 0 : sign;
        else v = sign | (uint64_t)(e + 896) << 52 | (uint64_t)f << 29;
        spu_q_set_dw(&r, d, v);
    }
    return r;
}
spu_q spu_frds(spu_q a) {
    q r{};
    for (int d = 0; d < 2; d++) {
        uint64_t x = spu_q_dw(a, d);
        uint32_t v;
        if ((x & 0x7FFFFFFFFFFFFFFFull) > 0x7FF0000000000000ull) {
            v = 0x7FC00000;
        } else if (((x >> 52) & 0x7FF) == 0) {
            v = (uint32_t)(x >> 32) & 0x80000000u;
        } else {
            float f = (float)as_double(x);
            memcpy(&v, &f, 4);
        }
        r.w[2 * d] = v;
    }
    return r;
}
spu_q spu_dfa(spu_q a, spu_q b) { return spu_dfop(a, b, 0); }
spu_q spu_dfs(spu_q a, spu_q b) { return spu_dfop(a, b, 1); }
spu_q spu_dfm(spu_q a, spu_q b) { return spu_dfop(a, b, 2); }
spu_q spu_dfcmeq(spu_q a, spu_q b) {
    return per_double(a, b, [](double x, double y) { return std::fabs(x) == std::fabs(y); });
}
spu_q spu_dfcmgt(spu_q a, spu_q b) {
    return per_double(a, b, [](double x, double y) { return std::fabs(x) > std::fabs(y); });
}
spu_q spu_dftsv(spu_q a, uint32_t classes) {
    q r;
    for (int d = 0; d < 2; d++) {
        uint64_t x = spu_q_dw(a, d);
        bool neg = x >> 63;
        uint64_t mag = x & 0x7FFFFFFFFFFFFFFFull;
        uint32_t cls;
        if (mag > 0x7FF0000000000000ull) cls = 0x40;
        else if (mag == 0x7FF0000000000000ull) cls = neg ? 0x10 : 0x20;
        else if (mag == 0) cls = neg ? 0x04 : 0x08;
        else if ((mag >> 52) == 0) cls = neg ? 0x01 : 0x02;
        else cls = 0;
        spu_q_set_dw(&r, d, (cls & classes) ? ~0ull : 0);
    }
    return r;
}

// ---------------------------------------------------------------------------
// The call-trace ring.

namespace {

struct trace_entry {
    uint32_t from, to;
};
trace_entry s_trace[32];
uint32_t s_trace_i = 0;

}  // namespace

void spu_trace_call(uint32_t from, uint32_t to) {
    s_trace[s_trace_i % 32] = {from, to};
    s_trace_i++;
}

void spu_trace_dump(uint32_t pc) {
    if (!ps3_env_text("SPU_CALLTRACE")) return;
    fprintf(stderr, "[SPU-TRACE] halt at LS 0x%05X; last %d calls (from->to):\n", pc & 0x3FFFF, 32);
    uint32_t n = s_trace_i < 32 ? s_trace_i : 32;
    for (uint32_t i = s_trace_i - n; i < s_trace_i; i++)
        fprintf(stderr, "   0x%05X -> 0x%05X\n", s_trace[i % 32].from, s_trace[i % 32].to);
}

// ---------------------------------------------------------------------------
// One instruction.

namespace {

constexpr uint32_t IRQ_E = 0x00040000;
constexpr uint32_t IRQ_D = 0x00080000;

inline q reg(const spu_context* ctx, uint32_t r) {
    q v;
    memcpy(v.w, ctx->gpr[r], 16);
    return v;
}
inline void set_reg(spu_context* ctx, uint32_t r, const q& v) { memcpy(ctx->gpr[r], v.w, 16); }

// An indirect branch: taken, its interrupt flags take effect with it.
inline void indirect(spu_context* ctx, uint32_t w, uint32_t target, bool taken, uint32_t next) {
    if (!taken) {
        ctx->pc = next;
        return;
    }
    if (w & IRQ_E) ctx->int_enabled = 1;
    else if (w & IRQ_D) ctx->int_enabled = 0;
    ctx->pc = target & 0x3FFFC;
}

inline int halt(spu_context* ctx) {
    spu_trace_dump(ctx->pc);
    ctx->status = 4;
    ctx->stop_code = 0x1000;
    return 1;
}

// An immediate form is its register form with the immediate in every
// element of the second operand (I10 and I7 sign-extended, the control
// words' I7 unsigned).
int register_form(int op, uint32_t w, q* b) {
    const uint32_t i10 = (uint32_t)sext((w >> 14) & 0x3FF, 10);
    const uint32_t i7 = (uint32_t)sext((w >> 14) & 0x7F, 7);
    const uint32_t u7 = (w >> 14) & 0x7F;
    switch (op) {
    case SPU_OP_ai: *b = splat(i10); return SPU_OP_a;
    case SPU_OP_ahi: *b = splat16(i10); return SPU_OP_ah;
    case SPU_OP_sfi: *b = splat(i10); return SPU_OP_sf;
    case SPU_OP_sfhi: *b = splat16(i10); return SPU_OP_sfh;
    case SPU_OP_mpyi: *b = splat(i10); return SPU_OP_mpy;
    case SPU_OP_mpyui: *b = splat(i10); return SPU_OP_mpyu;
    case SPU_OP_andi: *b = splat(i10); return SPU_OP_and;
    case SPU_OP_andhi: *b = splat16(i10); return SPU_OP_and;
    case SPU_OP_andbi: *b = splat8(i10); return SPU_OP_and;
    case SPU_OP_ori: *b = splat(i10); return SPU_OP_or;
    case SPU_OP_orhi: *b = splat16(i10); return SPU_OP_or;
    case SPU_OP_orbi: *b = splat8(i10); return SPU_OP_or;
    case SPU_OP_xori: *b = splat(i10); return SPU_OP_xor;
    case SPU_OP_xorhi: *b = splat16(i10); return SPU_OP_xor;
    case SPU_OP_xorbi: *b = splat8(i10); return SPU_OP_xor;
    case SPU_OP_ceqi: *b = splat(i10); return SPU_OP_ceq;
    case SPU_OP_ceqhi: *b = splat16(i10); return SPU_OP_ceqh;
    case SPU_OP_ceqbi: *b = splat8(i10); return SPU_OP_ceqb;
    case SPU_OP_cgti: *b = splat(i10); return SPU_OP_cgt;
    case SPU_OP_cgthi: *b = splat16(i10); return SPU_OP_cgth;
    case SPU_OP_cgtbi: *b = splat8(i10); return SPU_OP_cgtb;
    case SPU_OP_clgti: *b = splat(i10); return SPU_OP_clgt;
    case SPU_OP_clgthi: *b = splat16(i10); return SPU_OP_clgth;
    case SPU_OP_clgtbi: *b = splat8(i10); return SPU_OP_clgtb;
    case SPU_OP_heqi: *b = splat(i10); return SPU_OP_heq;
    case SPU_OP_hgti: *b = splat(i10); return SPU_OP_hgt;
    case SPU_OP_hlgti: *b = splat(i10); return SPU_OP_hlgt;
    case SPU_OP_shli: *b = splat(i7); return SPU_OP_shl;
    case SPU_OP_shlhi: *b = splat16(i7); return SPU_OP_shlh;
    case SPU_OP_roti: *b = splat(i7); return SPU_OP_rot;
    case SPU_OP_rothi: *b = splat16(i7); return SPU_OP_roth;
    case SPU_OP_rotmi: *b = splat(i7); return SPU_OP_rotm;
    case SPU_OP_rothmi: *b = splat16(i7); return SPU_OP_rothm;
    case SPU_OP_rotmai: *b = splat(i7); return SPU_OP_rotma;
    case SPU_OP_rotmahi: *b = splat16(i7); return SPU_OP_rotmah;
    case SPU_OP_shlqbii: *b = splat(i7); return SPU_OP_shlqbi;
    case SPU_OP_rotqbii: *b = splat(i7); return SPU_OP_rotqbi;
    case SPU_OP_rotqmbii: *b = splat(i7); return SPU_OP_rotqmbi;
    case SPU_OP_shlqbyi: *b = splat(i7); return SPU_OP_shlqby;
    case SPU_OP_rotqbyi: *b = splat(i7); return SPU_OP_rotqby;
    case SPU_OP_rotqmbyi: *b = splat(i7); return SPU_OP_rotqmby;
    case SPU_OP_cbd: *b = splat(u7); return SPU_OP_cbx;
    case SPU_OP_chd: *b = splat(u7); return SPU_OP_chx;
    case SPU_OP_cwd: *b = splat(u7); return SPU_OP_cwx;
    case SPU_OP_cdd: *b = splat(u7); return SPU_OP_cdx;
    default: return op;
    }
}
inline uint32_t clz32(uint32_t x) { return x ? (uint32_t)__builtin_clz(x) : 32; }

}  // namespace

int spu_step(spu_context* ctx) {
    const uint32_t pc = ctx->pc & 0x3FFFC;
    const uint32_t w = spu_ls_be32(ctx, pc);
    const uint32_t next = (pc + 4) & 0x3FFFC;
    const int decoded = spu_decode(w);
    ctx->pc = pc;
    const uint32_t rt = w & 0x7F, ra = (w >> 7) & 0x7F, rb = (w >> 14) & 0x7F;
    const uint32_t rt4 = (w >> 21) & 0x7F, rc = w & 0x7F;
    const uint32_t u7 = (w >> 14) & 0x7F;
    const uint32_t i8 = (w >> 14) & 0xFF;
    const int32_t i10 = sext((w >> 14) & 0x3FF, 10);
    const uint32_t i16 = (w >> 7) & 0xFFFF;
    const int32_t s16 = sext(i16, 16);
    const uint32_t i18 = (w >> 7) & 0x3FFFF;
    const uint32_t rel = (pc + ((uint32_t)s16 << 2)) & 0x3FFFC;
    const uint32_t abs = ((uint32_t)s16 << 2) & 0x3FFFC;

    if (decoded == SPU_OP_word) {
        fprintf(stderr, "[spu_interp] unimplemented op '%s' (0x%08X) at LS 0x%05X\n", spu_op_name[0], w, pc);
        ctx->pc = pc;
        ctx->status = 4;
        return 1;
    }

    q A = reg(ctx, ra), B = reg(ctx, rb), T = reg(ctx, rt);
    const int op = register_form(decoded, w, &B);
    q r{};
    uint32_t dest = rt;
    bool write = true;

    switch (op) {
    // Loads and stores.
    case SPU_OP_lqd: spu_ls_load(ctx, A.w[0] + ((uint32_t)i10 << 4), ctx->gpr[rt]); ctx->pc = next; return 0;
    case SPU_OP_lqx: spu_ls_load(ctx, A.w[0] + B.w[0], ctx->gpr[rt]); ctx->pc = next; return 0;
    case SPU_OP_lqa: spu_ls_load(ctx, abs, ctx->gpr[rt]); ctx->pc = next; return 0;
    case SPU_OP_lqr: spu_ls_load(ctx, rel, ctx->gpr[rt]); ctx->pc = next; return 0;
    case SPU_OP_stqd: spu_ls_store(ctx, A.w[0] + ((uint32_t)i10 << 4), T.w); ctx->pc = next; return 0;
    case SPU_OP_stqx: spu_ls_store(ctx, A.w[0] + B.w[0], T.w); ctx->pc = next; return 0;
    case SPU_OP_stqa: spu_ls_store(ctx, abs, T.w); ctx->pc = next; return 0;
    case SPU_OP_stqr: spu_ls_store(ctx, rel, T.w); ctx->pc = next; return 0;

    // Immediate loads and insertion controls.
    case SPU_OP_il: r = splat((uint32_t)s16); break;
    case SPU_OP_ilh: r = splat(i16 << 16 | i16); break;
    case SPU_OP_ilhu: r = splat(i16 << 16); break;
    case SPU_OP_ila: r = splat(i18); break;
    case SPU_OP_iohl: r = per_word(T, T, [&](uint32_t x, uint32_t) { return x | i16; }); break;
    case SPU_OP_fsmbi: r = spu_fsmbi(i16); break;
    case SPU_OP_cbx: r = spu_cbx(A, B); break;
    case SPU_OP_chx: r = spu_chx(A, B); break;
    case SPU_OP_cwx: r = spu_cwx(A, B); break;
    case SPU_OP_cdx: r = spu_cdx(A, B); break;

    // Integer arithmetic.
    case SPU_OP_a: r = per_word(A, B, [](uint32_t x, uint32_t y) { return x + y; }); break;
    case SPU_OP_ah: r = per_half(A, B, [](uint32_t x, uint32_t y) { return x + y; }); break;
    case SPU_OP_sf: r = per_word(A, B, [](uint32_t x, uint32_t y) { return y - x; }); break;
    case SPU_OP_sfh: r = per_half(A, B, [](uint32_t x, uint32_t y) { return y - x; }); break;
    case SPU_OP_addx:
        for (int i = 0; i < 4; i++) r.w[i] = A.w[i] + B.w[i] + (T.w[i] & 1);
        break;
    case SPU_OP_sfx:
        for (int i = 0; i < 4; i++) r.w[i] = B.w[i] + ~A.w[i] + (T.w[i] & 1);
        break;
    case SPU_OP_cg: r = per_word(A, B, [](uint32_t x, uint32_t y) { return (uint32_t)((uint64_t)x + y > 0xFFFFFFFFull); }); break;
    case SPU_OP_cgx:
        for (int i = 0; i < 4; i++) r.w[i] = (uint32_t)((uint64_t)A.w[i] + B.w[i] + (T.w[i] & 1) > 0xFFFFFFFFull);
        break;
    case SPU_OP_bg: r = per_word(A, B, [](uint32_t x, uint32_t y) { return (uint32_t)(y >= x); }); break;
    case SPU_OP_bgx:
        for (int i = 0; i < 4; i++) r.w[i] = (T.w[i] & 1) ? (uint32_t)(B.w[i] >= A.w[i]) : (uint32_t)(B.w[i] > A.w[i]);
        break;
    case SPU_OP_mpy:
        r = per_word(A, B, [](uint32_t x, uint32_t y) { return (uint32_t)((int32_t)(int16_t)x * (int16_t)y); });
        break;
    case SPU_OP_mpyu: r = per_word(A, B, [](uint32_t x, uint32_t y) { return (x & 0xFFFF) * (y & 0xFFFF); }); break;
    case SPU_OP_mpya: {
        q C = reg(ctx, rc);
        dest = rt4;
        for (int i = 0; i < 4; i++) r.w[i] = (uint32_t)((int32_t)(int16_t)A.w[i] * (int16_t)B.w[i]) + C.w[i];
        break;
    }
    case SPU_OP_mpyh: r = per_word(A, B, [](uint32_t x, uint32_t y) { return ((x >> 16) * (y & 0xFFFF)) << 16; }); break;
    case SPU_OP_mpys:
        r = per_word(A, B, [](uint32_t x, uint32_t y) {
            return (uint32_t)(((int32_t)(int16_t)x * (int16_t)y) >> 16);
        });
        break;
    case SPU_OP_mpyhh:
        r = per_word(A, B, [](uint32_t x, uint32_t y) {
            return (uint32_t)((int32_t)(int16_t)(x >> 16) * (int16_t)(y >> 16));
        });
        break;
    case SPU_OP_mpyhha:
        for (int i = 0; i < 4; i++)
            r.w[i] = T.w[i] + (uint32_t)((int32_t)(int16_t)(A.w[i] >> 16) * (int16_t)(B.w[i] >> 16));
        break;
    case SPU_OP_mpyhhu: r = per_word(A, B, [](uint32_t x, uint32_t y) { return (x >> 16) * (y >> 16); }); break;
    case SPU_OP_mpyhhau:
        for (int i = 0; i < 4; i++) r.w[i] = T.w[i] + (A.w[i] >> 16) * (B.w[i] >> 16);
        break;

    // Logic.
    case SPU_OP_and: r = per_word(A, B, [](uint32_t x, uint32_t y) { return x & y; }); break;
    case SPU_OP_andc: r = per_word(A, B, [](uint32_t x, uint32_t y) { return x & ~y; }); break;
    case SPU_OP_or: r = per_word(A, B, [](uint32_t x, uint32_t y) { return x | y; }); break;
    case SPU_OP_orc: r = per_word(A, B, [](uint32_t x, uint32_t y) { return x | ~y; }); break;
    case SPU_OP_orx: r = preferred(A.w[0] | A.w[1] | A.w[2] | A.w[3]); break;
    case SPU_OP_xor: r = per_word(A, B, [](uint32_t x, uint32_t y) { return x ^ y; }); break;
    case SPU_OP_nand: r = per_word(A, B, [](uint32_t x, uint32_t y) { return ~(x & y); }); break;
    case SPU_OP_nor: r = per_word(A, B, [](uint32_t x, uint32_t y) { return ~(x | y); }); break;
    case SPU_OP_eqv: r = per_word(A, B, [](uint32_t x, uint32_t y) { return ~(x ^ y); }); break;
    case SPU_OP_selb: {
        q C = reg(ctx, rc);
        dest = rt4;
        for (int i = 0; i < 4; i++) r.w[i] = (C.w[i] & B.w[i]) | (~C.w[i] & A.w[i]);
        break;
    }
    case SPU_OP_shufb: dest = rt4; r = spu_shufb(A, B, reg(ctx, rc)); break;

    // Bit counts, masks and gathers.
    case SPU_OP_clz: r = per_word(A, A, [](uint32_t x, uint32_t) { return clz32(x); }); break;
    case SPU_OP_cntb: r = per_byte(A, A, [](uint32_t x, uint32_t) { return (uint32_t)__builtin_popcount(x); }); break;
    case SPU_OP_fsm:
        for (int i = 0; i < 4; i++) r.w[i] = mask_of((A.w[0] >> (3 - i)) & 1);
        break;
    case SPU_OP_fsmh:
        for (int h = 0; h < 8; h++) set_half(&r, h, (A.w[0] >> (7 - h)) & 1 ? 0xFFFF : 0);
        break;
    case SPU_OP_fsmb: r = spu_fsmbi(A.w[0] & 0xFFFF); break;
    case SPU_OP_gb: {
        uint32_t v = 0;
        for (int i = 0; i < 4; i++) v = v << 1 | (A.w[i] & 1);
        r = preferred(v);
        break;
    }
    case SPU_OP_gbh: {
        uint32_t v = 0;
        for (int h = 0; h < 8; h++) v = v << 1 | (half_of(A, h) & 1);
        r = preferred(v);
        break;
    }
    case SPU_OP_gbb: {
        uint32_t v = 0;
        for (int b = 0; b < 16; b++) v = v << 1 | (byte_of(A, b) & 1);
        r = preferred(v);
        break;
    }
    case SPU_OP_avgb: r = per_byte(A, B, [](uint32_t x, uint32_t y) { return (x + y + 1) >> 1; }); break;
    case SPU_OP_absdb: r = per_byte(A, B, [](uint32_t x, uint32_t y) { return x > y ? x - y : y - x; }); break;
    case SPU_OP_sumb:
        for (int i = 0; i < 4; i++) {
            uint32_t sa = 0, sb = 0;
            for (int k = 0; k < 4; k++) {
                sa += byte_of(A, 4 * i + k);
                sb += byte_of(B, 4 * i + k);
            }
            r.w[i] = sb << 16 | sa;
        }
        break;
    case SPU_OP_xsbh:
        for (int h = 0; h < 8; h++) set_half(&r, h, (uint16_t)(int16_t)(int8_t)half_of(A, h));
        break;
    case SPU_OP_xshw: r = per_word(A, A, [](uint32_t x, uint32_t) { return (uint32_t)(int32_t)(int16_t)x; }); break;
    case SPU_OP_xswd:
        for (int d = 0; d < 2; d++) spu_q_set_dw(&r, d, (uint64_t)(int64_t)(int32_t)A.w[2 * d + 1]);
        break;

    // Element shifts and rotates.
    case SPU_OP_shl: r = per_word(A, B, [](uint32_t x, uint32_t y) { y &= 0x3F; return y > 31 ? 0 : x << y; }); break;
    case SPU_OP_shlh: r = per_half(A, B, shift_left_half); break;
    case SPU_OP_rot:
        r = per_word(A, B, [](uint32_t x, uint32_t y) { y &= 31; return y ? (x << y) | (x >> (32 - y)) : x; });
        break;
    case SPU_OP_roth:
        r = per_half(A, B, [](uint32_t x, uint32_t y) { y &= 15; return y ? (x << y) | (x >> (16 - y)) : x; });
        break;
    case SPU_OP_rotm:
        r = per_word(A, B, [](uint32_t x, uint32_t y) { y = (0u - y) & 0x3F; return y > 31 ? 0 : x >> y; });
        break;
    case SPU_OP_rothm: r = per_half(A, B, shift_right_half); break;
    case SPU_OP_rotma:
        r = per_word(A, B, [](uint32_t x, uint32_t y) {
            y = (0u - y) & 0x3F;
            return (uint32_t)((int32_t)x >> (y > 31 ? 31 : y));
        });
        break;
    case SPU_OP_rotmah:
        r = per_half(A, B, [](uint32_t x, uint32_t y) {
            y = (0u - y) & 0x1F;
            return (uint32_t)((int16_t)x >> (y > 15 ? 15 : y));
        });
        break;

    // Quadword shifts and rotates.
    case SPU_OP_shlqbi: r = spu_shlqbi(A, B); break;
    case SPU_OP_rotqbi: r = spu_rotqbi(A, B); break;
    case SPU_OP_rotqmbi: r = spu_rotqmbi(A, B); break;
    case SPU_OP_shlqby:
    case SPU_OP_shlqbybi: {
        uint32_t n = op == SPU_OP_shlqby ? B.w[0] & 0x1F : (B.w[0] >> 3) & 0x1F;
        r = n > 15 ? q{} : from128(to128(A) << (8 * n));
        break;
    }
    case SPU_OP_rotqby:
    case SPU_OP_rotqbybi: {
        uint32_t n = op == SPU_OP_rotqby ? B.w[0] & 0xF : (B.w[0] >> 3) & 0xF;
        r = from128(rotl128(to128(A), 8 * n));
        break;
    }
    case SPU_OP_rotqmby:
    case SPU_OP_rotqmbybi: {
        uint32_t n = op == SPU_OP_rotqmby ? (0u - B.w[0]) & 0x1F : (0u - (B.w[0] >> 3)) & 0x1F;
        r = n > 15 ? q{} : from128(to128(A) >> (8 * n));
        break;
    }

    // Compares.
    case SPU_OP_ceq: r = per_word(A, B, [](uint32_t x, uint32_t y) { return mask_of(x == y); }); break;
    case SPU_OP_ceqh: r = per_half(A, B, [](uint32_t x, uint32_t y) { return x == y ? 0xFFFFu : 0; }); break;
    case SPU_OP_ceqb: r = per_byte(A, B, [](uint32_t x, uint32_t y) { return x == y ? 0xFFu : 0; }); break;
    case SPU_OP_cgt: r = per_word(A, B, [](uint32_t x, uint32_t y) { return mask_of((int32_t)x > (int32_t)y); }); break;
    case SPU_OP_cgth:
        r = per_half(A, B, [](uint32_t x, uint32_t y) { return (int16_t)x > (int16_t)y ? 0xFFFFu : 0; });
        break;
    case SPU_OP_cgtb:
        r = per_byte(A, B, [](uint32_t x, uint32_t y) { return (int8_t)x > (int8_t)y ? 0xFFu : 0; });
        break;
    case SPU_OP_clgt: r = per_word(A, B, [](uint32_t x, uint32_t y) { return mask_of(x > y); }); break;
    case SPU_OP_clgth: r = per_half(A, B, [](uint32_t x, uint32_t y) { return x > y ? 0xFFFFu : 0; }); break;
    case SPU_OP_clgtb: r = per_byte(A, B, [](uint32_t x, uint32_t y) { return x > y ? 0xFFu : 0; }); break;

    // Halts: `pc` stays on the instruction.
    case SPU_OP_heq: ctx->pc = pc; if (A.w[0] == B.w[0]) return halt(ctx); ctx->pc = next; return 0;
    case SPU_OP_hgt: ctx->pc = pc; if ((int32_t)A.w[0] > (int32_t)B.w[0]) return halt(ctx); ctx->pc = next; return 0;
    case SPU_OP_hlgt: ctx->pc = pc; if (A.w[0] > B.w[0]) return halt(ctx); ctx->pc = next; return 0;

    // Direct branches and calls.
    case SPU_OP_br: ctx->pc = rel; return 0;
    case SPU_OP_bra: ctx->pc = abs; return 0;
    case SPU_OP_brz: ctx->pc = T.w[0] == 0 ? rel : next; return 0;
    case SPU_OP_brnz: ctx->pc = T.w[0] != 0 ? rel : next; return 0;
    case SPU_OP_brhz: ctx->pc = (T.w[0] & 0xFFFF) == 0 ? rel : next; return 0;
    case SPU_OP_brhnz: ctx->pc = (T.w[0] & 0xFFFF) != 0 ? rel : next; return 0;
    case SPU_OP_brsl:
    case SPU_OP_brasl: {
        uint32_t target = op == SPU_OP_brsl ? rel : abs;
        set_reg(ctx, rt, preferred(next));
        spu_trace_call(pc, target);
        ctx->pc = target;
        return 0;
    }

    // Indirect branches: every form honours the interrupt flags.
    case SPU_OP_bi: indirect(ctx, w, A.w[0], true, next); return 0;
    case SPU_OP_bisl: set_reg(ctx, rt, preferred(next)); indirect(ctx, w, A.w[0], true, next); return 0;
    case SPU_OP_biz: indirect(ctx, w, A.w[0], T.w[0] == 0, next); return 0;
    case SPU_OP_binz: indirect(ctx, w, A.w[0], T.w[0] != 0, next); return 0;
    case SPU_OP_bihz: indirect(ctx, w, A.w[0], (T.w[0] & 0xFFFF) == 0, next); return 0;
    case SPU_OP_bihnz: indirect(ctx, w, A.w[0], (T.w[0] & 0xFFFF) != 0, next); return 0;
    case SPU_OP_bisled:
        set_reg(ctx, rt, preferred(next));
        indirect(ctx, w, A.w[0], (__atomic_load_n(&ctx->event_status, __ATOMIC_RELAXED) & ctx->event_mask) != 0, next);
        return 0;
    case SPU_OP_iret: {
        uint32_t target = ctx->srr0 & 0x3FFFC;
        indirect(ctx, w, target, true, next);
        if (ctx->irq_saved && target == (ctx->irq_pc & 0x3FFFC)) {
            memcpy(ctx->gpr, ctx->irq_regs, sizeof ctx->gpr);
            ctx->irq_saved = 0;
        }
        return 0;
    }

    // Hints, no-operations, barriers and the control registers.
    case SPU_OP_hbr:
    case SPU_OP_hbra:
    case SPU_OP_hbrr:
    case SPU_OP_nop:
    case SPU_OP_lnop:
    case SPU_OP_mtspr:
    case SPU_OP_fscrwr:
        ctx->pc = next;
        return 0;
    case SPU_OP_sync:
    case SPU_OP_dsync:
        spu_gen_sync();
        ctx->pc = next;
        return 0;
    case SPU_OP_mfspr:
    case SPU_OP_fscrrd:
        break;

    // Channels.
    case SPU_OP_rdch: {
        q v = spu_rdch(ctx, (int)ra);
        r = preferred(v.w[0]);
        break;
    }
    case SPU_OP_rchcnt: r = preferred(spu_rchcnt(ctx, (int)ra)); break;
    case SPU_OP_wrch:
        spu_wrch(ctx, (int)ra, (uint64_t)T.w[1] << 32 | T.w[0], (uint64_t)T.w[3] << 32 | T.w[2]);
        ctx->pc = next;
        return 0;

    // Stops.
    case SPU_OP_stop:
    case SPU_OP_stopd:
        ctx->stop_code = op == SPU_OP_stop ? (w & 0x3FFF) : 0x3FFF;
        ctx->status = 2;
        ctx->pc = next;
        return 1;

    // Single precision.
    case SPU_OP_fa: r = spu_sf_add(A, B, 0); break;
    case SPU_OP_fs: r = spu_sf_add(A, B, 0x80000000u); break;
    case SPU_OP_fm: r = spu_sf_mul(A, B); break;
    case SPU_OP_fma: dest = rt4; r = spu_sf_madd(A, B, reg(ctx, rc), 0, 0); break;
    case SPU_OP_fms: dest = rt4; r = spu_sf_madd(A, B, reg(ctx, rc), 0, 0x80000000u); break;
    case SPU_OP_fnms: dest = rt4; r = spu_sf_madd(A, B, reg(ctx, rc), 0x80000000u, 0); break;
    case SPU_OP_fcgt: r = spu_fcgt(A, B); break;
    case SPU_OP_fceq: r = spu_fceq(A, B); break;
    case SPU_OP_fcmgt: r = spu_fcmgt(A, B); break;
    case SPU_OP_fcmeq: r = spu_fcmeq(A, B); break;
    case SPU_OP_frest: r = spu_frest(A); break;
    case SPU_OP_frsqest: r = spu_frsqest(A); break;
    case SPU_OP_fi: r = spu_fi(A, B); break;
    case SPU_OP_cflts: r = spu_cflts(A, i8); break;
    case SPU_OP_cfltu: r = spu_cfltu(A, i8); break;
    case SPU_OP_csflt: r = spu_csflt(A, i8); break;
    case SPU_OP_cuflt: r = spu_cuflt(A, i8); break;

    // Double precision.
    case SPU_OP_dfa: r = spu_dfa(A, B); break;
    case SPU_OP_dfs: r = spu_dfs(A, B); break;
    case SPU_OP_dfm: r = spu_dfm(A, B); break;
    case SPU_OP_dfma: r = spu__dfmx(A, B, T, false, false); break;
    case SPU_OP_dfms: r = spu__dfmx(A, B, T, false, true); break;
    case SPU_OP_dfnma: r = spu__dfmx(A, B, T, true, false); break;
    case SPU_OP_dfnms: r = spu__dfmx(A, B, T, true, true); break;
    case SPU_OP_dfceq: r = per_double(A, B, [](double x, double y) { return x == y; }); break;
    case SPU_OP_dfcgt: r = per_double(A, B, [](double x, double y) { return x > y; }); break;
    case SPU_OP_dfcmeq: r = spu_dfcmeq(A, B); break;
    case SPU_OP_dfcmgt: r = spu_dfcmgt(A, B); break;
    case SPU_OP_dftsv: r = spu_dftsv(A, u7); break;
    case SPU_OP_fesd: r = spu_fesd(A); break;
    case SPU_OP_frds: r = spu_frds(A); break;

    default:
        write = false;
        break;
    }
    if (write) set_reg(ctx, dest, r);
    ctx->pc = next;
    return 0;
}

// ---------------------------------------------------------------------------
// Runs.

namespace {

constexpr int32_t TASKSET_SERVICE_IMAGE = 22;
constexpr uint32_t STEPCAP_RESULT = 0x2000;

// COMPAT_SPU_TRACE: the last 64 PCs of a run, for the first n runs.
struct pc_trace {
    uint32_t pcs[64];
    uint64_t n;
    void add(uint32_t pc) { pcs[n++ % 64] = pc; }
    void print() const {
        uint64_t k = n < 64 ? n : 64;
        for (uint64_t i = n - k; i < n; i++) fprintf(stderr, " %05X", pcs[i % 64]);
        fputc('\n', stderr);
    }
};

int64_t trace_runs() {
    static const int64_t v = ps3_env_i64("COMPAT_SPU_TRACE", 0);
    return v;
}
uint64_t step_cap() {
    static const uint64_t v = ps3_env_u64("SPU_STEPCAP", 0);
    return v;
}

// SPU_INTERP_STATS: steps per (image, 1 KiB page) in 64 slots, reported
// and reset once the interval in seconds has passed (checked every 65,536
// steps). Process-wide, updated without locks.
struct page_slot {
    int32_t image;
    uint32_t page;  // PC & ~0x3FF, plus 1 (0: empty)
    int64_t steps;
};
page_slot s_pages[64];
uint64_t s_stat_steps = 0;
int64_t s_stat_since_ns = 0;

int64_t stats_seconds() {
    static const int64_t v = ps3_env_i64("SPU_INTERP_STATS", 0);
    return v;
}

int64_t now_ns() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (int64_t)ts.tv_sec * 1000000000 + ts.tv_nsec;
}

void stats_report(int64_t now, int64_t secs) {
    page_slot top[64];
    int n = 0;
    for (page_slot& p : s_pages) {
        page_slot v{__atomic_load_n(&p.image, __ATOMIC_RELAXED), __atomic_load_n(&p.page, __ATOMIC_RELAXED),
                    __atomic_exchange_n(&p.steps, 0, __ATOMIC_RELAXED)};
        __atomic_store_n(&p.page, 0, __ATOMIC_RELAXED);
        if (v.page && v.steps) top[n++] = v;
    }
    std::sort(top, top + n, [](const page_slot& a, const page_slot& b) { return a.steps > b.steps; });
    int64_t total = 0;
    for (int i = 0; i < n; i++) total += top[i].steps;
    double elapsed = (double)(now - s_stat_since_ns) / 1e9;
    fprintf(stderr, "[spu-interp] %.1fM steps/s over %lds; top pages:\n", (double)total / elapsed / 1e6, (long)secs);
    for (int i = 0; i < n && i < 6; i++)
        fprintf(stderr, "  img=0x%08X ls=0x%05X  %lld steps\n", (uint32_t)top[i].image, top[i].page - 1,
                (long long)top[i].steps);
}

void stats_step(const spu_context* ctx, uint32_t pc) {
    const int64_t secs = stats_seconds();
    if (__builtin_expect(secs <= 0, 1)) return;
    uint32_t page = (pc & ~0x3FFu) + 1;
    uint32_t h = ((uint32_t)ctx->image_id * 31 + (page >> 10)) & 63;
    for (int probe = 0; probe < 64; probe++) {
        page_slot& p = s_pages[(h + probe) & 63];
        uint32_t have = __atomic_load_n(&p.page, __ATOMIC_RELAXED);
        if (have == 0) {
            __atomic_store_n(&p.image, ctx->image_id, __ATOMIC_RELAXED);
            __atomic_store_n(&p.page, page, __ATOMIC_RELAXED);
        } else if (have != page || __atomic_load_n(&p.image, __ATOMIC_RELAXED) != ctx->image_id) {
            continue;
        }
        __atomic_fetch_add(&p.steps, 1, __ATOMIC_RELAXED);
        break;
    }
    if (__atomic_add_fetch(&s_stat_steps, 1, __ATOMIC_RELAXED) % 65536 != 0) return;
    int64_t now = now_ns();
    int64_t since = __atomic_load_n(&s_stat_since_ns, __ATOMIC_RELAXED);
    if (since == 0) {
        __atomic_store_n(&s_stat_since_ns, now, __ATOMIC_RELAXED);
    } else if (now - since >= secs * 1000000000) {
        stats_report(now, secs);
        __atomic_store_n(&s_stat_since_ns, now, __ATOMIC_RELAXED);
    }
}

// COMPAT_VID_GATE1TRACE: a line when a run leaves LS 0x26E80-0x26F13.
constexpr uint32_t GATE1_LO = 0x26E80, GATE1_HI = 0x26F14;

void gate1_step(const spu_context* ctx, uint32_t from, uint32_t to) {
    static const int64_t lines = ps3_env_i64("COMPAT_VID_GATE1TRACE", 0);
    if (__builtin_expect(lines <= 0, 1)) return;
    if (from < GATE1_LO || from >= GATE1_HI || (to >= GATE1_LO && to < GATE1_HI)) return;
    static ps3_cap s_cap;
    if (!ps3_cap_first(&s_cap, (uint64_t)lines)) return;
    fprintf(stderr, "[spu-gate1] img=%d leave 0x%05X -> 0x%05X r3=%08X %08X %08X %08X LS[0x%05X]=%08X %08X %08X %08X\n",
            ctx->image_id, from, to, ctx->gpr[3][0], ctx->gpr[3][1], ctx->gpr[3][2], ctx->gpr[3][3], GATE1_LO,
            spu_ls_be32(ctx, GATE1_LO), spu_ls_be32(ctx, GATE1_LO + 4), spu_ls_be32(ctx, GATE1_LO + 8),
            spu_ls_be32(ctx, GATE1_LO + 12));
}

// A taskset call at its entry, served in the host.
bool taskset_call(const spu_context* ctx, uint32_t pc) {
    const spu_title_profile& p = g_spu_profile;
    if (pc != p.taskset_call_pc) return false;
    return ctx->image_id == TASKSET_SERVICE_IMAGE ||
           (ctx->pm_mode && spu_ls_be32(ctx, p.taskset_mark_ls) == p.taskset_call_pc);
}

// The event posted for a thread's re-run, delivered at its receive stop.
bool deliver_pending_event(spu_context* ctx) {
    if (!__atomic_load_n(&g_spu_pending_evt_valid, __ATOMIC_ACQUIRE)) return false;
    spu_ring_pop(&ctx->out_mbox);
    ctx->svc_reply[0] = 0;
    ctx->svc_reply[1] = __atomic_load_n(&g_spu_pending_evt.data1, __ATOMIC_RELAXED);
    ctx->svc_reply[2] = __atomic_load_n(&g_spu_pending_evt.data2, __ATOMIC_RELAXED);
    ctx->svc_reply[3] = __atomic_load_n(&g_spu_pending_evt.data3, __ATOMIC_RELAXED);
    ctx->svc_reply_count = 4;
    ctx->svc_reply_pos = 0;
    __atomic_store_n(&g_spu_pending_evt_valid, 0, __ATOMIC_RELEASE);
    ctx->status = 1;
    return true;
}

}  // namespace

uint32_t spu_interp_run_until(spu_context* ctx, uint32_t pc, uint32_t stop_pc) {
    ctx->pc = pc & 0x3FFFC;
    ctx->status = 1;
    uint64_t steps = 0;
    static ps3_cap s_trace_cap;
    const int64_t trace_n = trace_runs();
    const bool tracing = trace_n > 0 && ps3_cap_first(&s_trace_cap, (uint64_t)trace_n);
    const uint64_t cap = tracing ? step_cap() : 0;
    pc_trace trace{};
    for (;;) {
        while (taskset_call(ctx, ctx->pc)) {
            int32_t saved = ctx->image_id;
            ctx->image_id = TASKSET_SERVICE_IMAGE;
            spu_spurs_taskset_syscall(ctx);
            ctx->image_id = saved;
            ctx->pc = ctx->gpr[0][0] & 0x3FFFC;
        }
        const uint32_t at = ctx->pc;
        if (ctx->image_id >= 0 && ((stop_pc != 0 && at == stop_pc) || spu_lifted_lookup(ctx, at))) {
            g_spu_interp_steps = steps;
            return at;
        }
        g_spu_interp_last_pc = at;
        if (tracing) {
            trace.add(at);
            if (cap && steps >= cap) {
                fprintf(stderr, "[spu-trace] STEPCAP pc=0x%05X after %llu steps; last %d PCs:", at,
                        (unsigned long long)steps, 64);
                trace.print();
                const spu_title_profile& p = g_spu_profile;
                fprintf(stderr, "[spu-trace] taskset=0x%08X task=0x%08X mark=0x%08X\n",
                        spu_ls_be32(ctx, p.taskset_ea_ls), spu_ls_be32(ctx, p.task_id_ls),
                        spu_ls_be32(ctx, p.taskset_mark_ls));
                g_spu_interp_steps = steps;
                return STEPCAP_RESULT;
            }
        }
        stats_step(ctx, at);
        steps++;
        int stopped = spu_step(ctx);
        gate1_step(ctx, at, ctx->pc);
        if (stopped == 0) continue;
        if (ctx->status == 2 && ctx->stop_code == 0x110 && deliver_pending_event(ctx)) continue;
        if (tracing) {
            fprintf(stderr, "[spu-trace] halt stop=0x%X pc=0x%05X after %llu steps; last %d PCs:", ctx->stop_code,
                    ctx->pc & 0x3FFFF, (unsigned long long)steps, 64);
            trace.print();
        }
        g_spu_interp_steps = steps;
        return ctx->stop_code;
    }
}

uint32_t spu_interp_run(spu_context* ctx, uint32_t pc) {
    static ps3_cap s_runs;
    if (PS3_SWITCH("PS3_SPUSTAT")) {
        uint64_t n = s_runs.count.fetch_add(1, std::memory_order_relaxed) + 1;
        if (n % 256 == 0) fprintf(stderr, "[SPUINTERP] %llu interpreted runs <-- slow path%c", (unsigned long long)n, '\n');
    }
    return spu_interp_run_until(ctx, pc, 0);
}

void spu_dispatch(spu_context* ctx, uint32_t pc) {
    ctx->pc = pc & 0x3FFFC;
    for (;;) {
        const uint32_t at = ctx->pc & 0x3FFFC;
        spu_fn fn = ctx->image_id >= 0 ? spu_lifted_lookup(ctx, at) : nullptr;
        if (fn) {
            ctx->pc = at;
            g_spu_trampoline_fn = nullptr;
            fn(ctx);
            g_spu_trampoline_fn = nullptr;
        } else {
            spu_interp_run_until(ctx, at, 0);
            if (ctx->status == 1 && (ctx->pc & 0x3FFFC) == at) return;
        }
        if (ctx->status == 2 || ctx->status == 4) return;
    }
}

int spu_interpret_live_code(spu_context* ctx, uint32_t pc) {
    const uint32_t start = pc & 0x3FFFC;
    const uint32_t stop_pc = ctx->interp_stop_pc;
    spu_interp_run_until(ctx, pc, stop_pc);
    if (ctx->status == 2) return 1;
    if (ctx->status != 1 || ctx->pc == start) return 0;
    if (ctx->image_id >= 0 && (stop_pc == 0 || ctx->pc != stop_pc) && spu_lifted_lookup(ctx, ctx->pc))
        g_spu_trampoline_fn = spu_indirect_branch;
    return 1;
}
