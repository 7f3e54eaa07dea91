#include "tools/ppu_gen/pgen_emit.h"

#include <cstdarg>
#include <cstdio>

#include "tools/ppu_gen/pgen_names.h"

std::string pgen_fmt(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    char small[256];
    int n = vsnprintf(small, sizeof small, fmt, ap);
    va_end(ap);
    if (n < 0) return {};
    if ((size_t)n < sizeof small) return std::string(small, (size_t)n);
    std::string s((size_t)n, '\0');
    va_start(ap, fmt);
    vsnprintf(s.data(), s.size() + 1, fmt, ap);
    va_end(ap);
    return s;
}

std::string pgen_func_name(uint32_t addr) { return pgen_fmt("func_%08X", addr); }
std::string pgen_label_name(uint32_t addr) { return pgen_fmt("L_%08X", addr); }

namespace {

// TO conditions that hold for any operands: <, > and = signed, or <, > and =
// unsigned.
bool trap_always(unsigned to) { return (to & 0x1C) == 0x1C || (to & 0x07) == 0x07; }

// An operation and the helper that carries it.
struct op_fn {
    pgen_op op;
    const char* fn;
};
template <size_t N>
const char* fn_of(const op_fn (&table)[N], pgen_op op) {
    for (const op_fn& e : table)
        if (e.op == op) return e.fn;
    return nullptr;
}

std::string R(unsigned n) { return pgen_fmt("ctx->gpr[%u]", n); }
// rA as a base or addend, 0 when the instruction names r0.
std::string RA0(unsigned n) { return n ? R(n) : std::string("0"); }
std::string lit(uint64_t v) { return v < 10 ? pgen_fmt("%lluull", (unsigned long long)v) : pgen_fmt("0x%llXull", (unsigned long long)v); }
// expr plus a signed constant, written as an unsigned 64-bit sum.
std::string plus(const std::string& expr, int64_t v) {
    if (expr == "0") return lit((uint64_t)v);
    if (v == 0) return expr;
    if (v > 0) return expr + pgen_fmt(" + %lldull", (long long)v);
    return expr + pgen_fmt(" - %lldull", (long long)-v);
}

struct emitter {
    const pgen_emit_env& env;
    uint32_t addr, w;
    std::string* out;
    std::string* why;

    void line(const std::string& s) {
        out->append("    ");
        out->append(s);
        out->push_back('\n');
    }
    bool no(const char* reason) {
        *why = reason;
        return false;
    }
    // CR0 from the register just written, for the record forms.
    void record(unsigned reg, bool rc) {
        if (rc) line(pgen_fmt("%s(&ctx->cr, %s, ctx->xer);", PGEN_NAME(CR0), R(reg).c_str()));
    }
    void set(unsigned reg, const std::string& value, bool rc = false) {
        line(R(reg) + " = " + value + ";");
        record(reg, rc);
    }
    std::string call(const char* fn, const std::string& args) { return std::string(fn) + "(" + args + ")"; }
    std::string xer_call(const char* fn, const std::string& args) { return call(fn, "&ctx->xer, " + args); }

    bool integer(pgen_op op);
    bool cr(pgen_op op);
    bool mem(pgen_op op);
    bool branch(pgen_op op);
    bool sys(pgen_op op);
    bool vector(pgen_op op);
    void tail_to(uint32_t target);
    std::string branch_cond(unsigned bo, unsigned bi);
};

bool emitter::integer(pgen_op op) {
    const unsigned d = pgen_rd(w), a = pgen_ra(w), b = pgen_rb(w);
    const std::string rd = R(d), ra = R(a), rb = R(b);
    const int64_t si = pgen_simm(w);
    const uint64_t ui = pgen_uimm(w);
    const bool rc = pgen_rc(w), oe = pgen_oe(w);
    // The logical, shift and rotate forms name their target rA and source rS.
    const unsigned s = d;
    const std::string rs = rd;

    // XO-form arithmetic: {plain, overflow form or null}; the overflow forms
    // of the carrying instructions have no helper and are reported.
    struct xo_pair {
        pgen_op op;
        const char* plain;
        const char* ovf;
        int args;  // 1: rA only; 2: rA, rB
        bool carry;
    };
    static const xo_pair xo[] = {
        {PGEN_OP_ADDC, PGEN_NAME(ADDC), nullptr, 2, true},     {PGEN_OP_ADDE, PGEN_NAME(ADDE), nullptr, 2, true},
        {PGEN_OP_ADDZE, PGEN_NAME(ADDZE), nullptr, 1, true},   {PGEN_OP_ADDME, PGEN_NAME(ADDME), nullptr, 1, true},
        {PGEN_OP_SUBFC, PGEN_NAME(SUBFC), nullptr, 2, true},   {PGEN_OP_SUBFE, PGEN_NAME(SUBFE), nullptr, 2, true},
        {PGEN_OP_SUBFZE, PGEN_NAME(SUBFZE), nullptr, 1, true}, {PGEN_OP_SUBFME, PGEN_NAME(SUBFME), nullptr, 1, true},
        {PGEN_OP_MULLW, PGEN_NAME(MULLW), PGEN_NAME(MULLWO), 2, false},
        {PGEN_OP_MULLD, PGEN_NAME(MULLD), PGEN_NAME(MULLDO), 2, false},
        {PGEN_OP_DIVW, PGEN_NAME(DIVW), PGEN_NAME(DIVWO), 2, false},
        {PGEN_OP_DIVWU, PGEN_NAME(DIVWU), PGEN_NAME(DIVWUO), 2, false},
        {PGEN_OP_DIVD, PGEN_NAME(DIVD), PGEN_NAME(DIVDO), 2, false},
        {PGEN_OP_DIVDU, PGEN_NAME(DIVDU), PGEN_NAME(DIVDUO), 2, false},
        {PGEN_OP_MULHW, PGEN_NAME(MULHW), nullptr, 2, false},  {PGEN_OP_MULHWU, PGEN_NAME(MULHWU), nullptr, 2, false},
        {PGEN_OP_MULHD, PGEN_NAME(MULHD), nullptr, 2, false},  {PGEN_OP_MULHDU, PGEN_NAME(MULHDU), nullptr, 2, false},
    };
    for (const xo_pair& x : xo) {
        if (x.op != op) continue;
        if (oe && !x.ovf) return no("overflow-recording form without a translation");
        std::string args = x.args == 2 ? ra + ", " + rb : ra;
        if (oe) set(d, xer_call(x.ovf, args), rc);
        else set(d, x.carry ? xer_call(x.plain, args) : call(x.plain, args), rc);
        return true;
    }

    // One-operand helpers: rA = f(rS).
    static const op_fn un[] = {
        {PGEN_OP_EXTSB, PGEN_NAME(EXTSB)},   {PGEN_OP_EXTSH, PGEN_NAME(EXTSH)}, {PGEN_OP_EXTSW, PGEN_NAME(EXTSW)},
        {PGEN_OP_CNTLZW, PGEN_NAME(CNTLZW)}, {PGEN_OP_CNTLZD, PGEN_NAME(CNTLZD)},
    };
    if (const char* fn = fn_of(un, op)) {
        set(a, call(fn, rs), rc);
        return true;
    }

    switch (op) {
    case PGEN_OP_ADDI: set(d, plus(RA0(a), si)); return true;
    case PGEN_OP_ADDIS: set(d, plus(RA0(a), (int64_t)(int32_t)(uint32_t)((uint64_t)si << 16))); return true;
    case PGEN_OP_ADDIC:
    case PGEN_OP_ADDIC_RC:
        set(d, xer_call(PGEN_NAME(ADDIC), ra + pgen_fmt(", %lldll", (long long)si)), op == PGEN_OP_ADDIC_RC);
        return true;
    case PGEN_OP_SUBFIC: set(d, xer_call(PGEN_NAME(SUBFIC), ra + pgen_fmt(", %lldll", (long long)si))); return true;
    case PGEN_OP_MULLI: set(d, ra + " * " + lit((uint64_t)si)); return true;
    case PGEN_OP_ORI:
        if (s == a && ui == 0) return true;  // nop
        set(a, ui ? rs + " | " + lit(ui) : rs);
        return true;
    case PGEN_OP_ORIS: set(a, ui ? rs + " | " + lit(ui << 16) : rs); return true;
    case PGEN_OP_XORI: set(a, ui ? rs + " ^ " + lit(ui) : rs); return true;
    case PGEN_OP_XORIS: set(a, ui ? rs + " ^ " + lit(ui << 16) : rs); return true;
    case PGEN_OP_ANDI_RC: set(a, rs + " & " + lit(ui), true); return true;
    case PGEN_OP_ANDIS_RC: set(a, rs + " & " + lit(ui << 16), true); return true;
    case PGEN_OP_ADD:
        set(d, oe ? xer_call(PGEN_NAME(ADDO), ra + ", " + rb) : ra + " + " + rb, rc);
        return true;
    case PGEN_OP_SUBF:
        set(d, oe ? xer_call(PGEN_NAME(SUBFO), ra + ", " + rb) : rb + " - " + ra, rc);
        return true;
    case PGEN_OP_NEG: set(d, oe ? xer_call(PGEN_NAME(NEGO), ra) : "0 - " + ra, rc); return true;
    case PGEN_OP_AND: set(a, rs + " & " + rb, rc); return true;
    case PGEN_OP_ANDC: set(a, rs + " & ~" + rb, rc); return true;
    case PGEN_OP_OR: set(a, s == b ? rs : rs + " | " + rb, rc); return true;
    case PGEN_OP_ORC: set(a, rs + " | ~" + rb, rc); return true;
    case PGEN_OP_XOR: set(a, rs + " ^ " + rb, rc); return true;
    case PGEN_OP_NOR: set(a, "~(" + rs + " | " + rb + ")", rc); return true;
    case PGEN_OP_NAND: set(a, "~(" + rs + " & " + rb + ")", rc); return true;
    case PGEN_OP_EQV: set(a, "~(" + rs + " ^ " + rb + ")", rc); return true;
    case PGEN_OP_POPCNTB:
        line("{");
        line("    const uint64_t s_ = " + rs + ";");
        line("    uint64_t r_ = 0;");
        line("    for (unsigned i_ = 0; i_ < 64; i_ += 8) r_ |= (uint64_t)__builtin_popcount((unsigned)(s_ >> i_) & 0xFFu) << i_;");
        line("    " + R(a) + " = r_;");
        line("}");
        return true;
    case PGEN_OP_SLW: set(a, call(PGEN_NAME(SLW), rs + ", " + rb), rc); return true;
    case PGEN_OP_SRW: set(a, call(PGEN_NAME(SRW), rs + ", " + rb), rc); return true;
    case PGEN_OP_SLD: set(a, call(PGEN_NAME(SLD), rs + ", " + rb), rc); return true;
    case PGEN_OP_SRD: set(a, call(PGEN_NAME(SRD), rs + ", " + rb), rc); return true;
    case PGEN_OP_SRAW: set(a, xer_call(PGEN_NAME(SRAW), rs + ", " + rb), rc); return true;
    case PGEN_OP_SRAD: set(a, xer_call(PGEN_NAME(SRAD), rs + ", " + rb), rc); return true;
    case PGEN_OP_SRAWI: set(a, xer_call(PGEN_NAME(SRAWI), rs + pgen_fmt(", %u", b)), rc); return true;
    case PGEN_OP_SRADI: set(a, xer_call(PGEN_NAME(SRADI), rs + pgen_fmt(", %u", pgen_sh6(w))), rc); return true;
    case PGEN_OP_RLWINM:
        set(a, call(PGEN_NAME(RLWINM), rs + pgen_fmt(", %u, %u, %u", b, pgen_f5(w), pgen_me(w))), rc);
        return true;
    case PGEN_OP_RLWNM:
        set(a, call(PGEN_NAME(RLWNM), rs + ", " + rb + pgen_fmt(", %u, %u", pgen_f5(w), pgen_me(w))), rc);
        return true;
    case PGEN_OP_RLWIMI:
        set(a, call(PGEN_NAME(RLWIMI), ra + ", " + rs + pgen_fmt(", %u, %u, %u", b, pgen_f5(w), pgen_me(w))), rc);
        return true;
    case PGEN_OP_RLDICL:
        set(a, call(PGEN_NAME(RLDICL), rs + pgen_fmt(", %u, %u", pgen_sh6(w), pgen_mb6(w))), rc);
        return true;
    case PGEN_OP_RLDICR:
        set(a, call(PGEN_NAME(RLDICR), rs + pgen_fmt(", %u, %u", pgen_sh6(w), pgen_mb6(w))), rc);
        return true;
    case PGEN_OP_RLDIC:
        set(a, call(PGEN_NAME(RLDIC), rs + pgen_fmt(", %u, %u", pgen_sh6(w), pgen_mb6(w))), rc);
        return true;
    case PGEN_OP_RLDIMI:
        set(a, call(PGEN_NAME(RLDIMI), ra + ", " + rs + pgen_fmt(", %u, %u", pgen_sh6(w), pgen_mb6(w))), rc);
        return true;
    case PGEN_OP_RLDCL:
        set(a, call(PGEN_NAME(RLDCL), rs + ", " + rb + pgen_fmt(", %u", pgen_mb6(w))), rc);
        return true;
    case PGEN_OP_RLDCR:
        set(a, call(PGEN_NAME(RLDCR), rs + ", " + rb + pgen_fmt(", %u", pgen_mb6(w))), rc);
        return true;
    default: return no("integer instruction without a translation");
    }
}

bool emitter::cr(pgen_op op) {
    const unsigned d = pgen_rd(w), a = pgen_ra(w), b = pgen_rb(w);
    const std::string cmp_a = R(a);
    static const op_fn crl[] = {
        {PGEN_OP_CRAND, PGEN_NAME(CRAND)}, {PGEN_OP_CROR, PGEN_NAME(CROR)},   {PGEN_OP_CRXOR, PGEN_NAME(CRXOR)},
        {PGEN_OP_CRNAND, PGEN_NAME(CRNAND)}, {PGEN_OP_CRNOR, PGEN_NAME(CRNOR)}, {PGEN_OP_CREQV, PGEN_NAME(CREQV)},
        {PGEN_OP_CRANDC, PGEN_NAME(CRANDC)}, {PGEN_OP_CRORC, PGEN_NAME(CRORC)},
    };
    if (const char* fn = fn_of(crl, op)) {
        line(pgen_fmt("%s(&ctx->cr, %u, %u, %u);", fn, d, a, b));
        return true;
    }

    auto compare = [&](const char* fn, const std::string& rhs) {
        line(pgen_fmt("%s(&ctx->cr, %u, %s(%s, %s, ctx->xer));", PGEN_NAME(CR_SET), pgen_crfd(w), fn, cmp_a.c_str(),
                      rhs.c_str()));
        return true;
    };
    const bool l64 = pgen_cmp_l(w);
    switch (op) {
    case PGEN_OP_CMPI: return compare(l64 ? PGEN_NAME(CMPD) : PGEN_NAME(CMPW), lit((uint64_t)pgen_simm(w)));
    case PGEN_OP_CMPLI: return compare(l64 ? PGEN_NAME(CMPLD) : PGEN_NAME(CMPLW), lit(pgen_uimm(w)));
    case PGEN_OP_CMP: return compare(l64 ? PGEN_NAME(CMPD) : PGEN_NAME(CMPW), R(b));
    case PGEN_OP_CMPL: return compare(l64 ? PGEN_NAME(CMPLD) : PGEN_NAME(CMPLW), R(b));
    case PGEN_OP_MCRF: line(pgen_fmt("%s(&ctx->cr, %u, %u);", PGEN_NAME(MCRF), pgen_crfd(w), pgen_crfs(w))); return true;
    case PGEN_OP_MFCR: set(d, "ctx->cr"); return true;
    case PGEN_OP_MFOCRF: set(d, pgen_fmt("%s(ctx->cr, 0x%02X)", PGEN_NAME(MFOCRF), pgen_fxm(w))); return true;
    case PGEN_OP_MTCRF:
    case PGEN_OP_MTOCRF:
        line(pgen_fmt("%s(&ctx->cr, 0x%02X, %s);", PGEN_NAME(MTCRF), pgen_fxm(w), R(d).c_str()));
        return true;
    case PGEN_OP_MCRXR:
        line(pgen_fmt("%s(&ctx->cr, %u, ctx->xer >> 28);", PGEN_NAME(CR_SET), pgen_crfd(w)));
        line("ctx->xer &= 0x0FFFFFFFu;");
        return true;
    default: return no("condition-register instruction without a translation");
    }
}

// The scalar loads and stores: access width, value kind and addressing form.
struct mem_form {
    pgen_op op;
    uint8_t size;
    char kind;  // 'z' load zero-extended, 's' sign-extended, 'r' byte-reversed; 'w' store, 'R' byte-reversed store
    char form;  // 'd' register + displacement, 'q' DS form, 'x' register + register
    bool update;
};

const mem_form k_mem[] = {
    {PGEN_OP_LBZ, 1, 'z', 'd', false},    {PGEN_OP_LBZU, 1, 'z', 'd', true},    {PGEN_OP_LBZX, 1, 'z', 'x', false},
    {PGEN_OP_LBZUX, 1, 'z', 'x', true},   {PGEN_OP_LHZ, 2, 'z', 'd', false},    {PGEN_OP_LHZU, 2, 'z', 'd', true},
    {PGEN_OP_LHZX, 2, 'z', 'x', false},   {PGEN_OP_LHZUX, 2, 'z', 'x', true},   {PGEN_OP_LHA, 2, 's', 'd', false},
    {PGEN_OP_LHAU, 2, 's', 'd', true},    {PGEN_OP_LHAX, 2, 's', 'x', false},   {PGEN_OP_LHAUX, 2, 's', 'x', true},
    {PGEN_OP_LWZ, 4, 'z', 'd', false},    {PGEN_OP_LWZU, 4, 'z', 'd', true},    {PGEN_OP_LWZX, 4, 'z', 'x', false},
    {PGEN_OP_LWZUX, 4, 'z', 'x', true},   {PGEN_OP_LWA, 4, 's', 'q', false},    {PGEN_OP_LWAX, 4, 's', 'x', false},
    {PGEN_OP_LWAUX, 4, 's', 'x', true},   {PGEN_OP_LD, 8, 'z', 'q', false},     {PGEN_OP_LDU, 8, 'z', 'q', true},
    {PGEN_OP_LDX, 8, 'z', 'x', false},    {PGEN_OP_LDUX, 8, 'z', 'x', true},    {PGEN_OP_STB, 1, 'w', 'd', false},
    {PGEN_OP_STBU, 1, 'w', 'd', true},    {PGEN_OP_STBX, 1, 'w', 'x', false},   {PGEN_OP_STBUX, 1, 'w', 'x', true},
    {PGEN_OP_STH, 2, 'w', 'd', false},    {PGEN_OP_STHU, 2, 'w', 'd', true},    {PGEN_OP_STHX, 2, 'w', 'x', false},
    {PGEN_OP_STHUX, 2, 'w', 'x', true},   {PGEN_OP_STW, 4, 'w', 'd', false},    {PGEN_OP_STWU, 4, 'w', 'd', true},
    {PGEN_OP_STWX, 4, 'w', 'x', false},   {PGEN_OP_STWUX, 4, 'w', 'x', true},   {PGEN_OP_STD, 8, 'w', 'q', false},
    {PGEN_OP_STDU, 8, 'w', 'q', true},    {PGEN_OP_STDX, 8, 'w', 'x', false},   {PGEN_OP_STDUX, 8, 'w', 'x', true},
    {PGEN_OP_LHBRX, 2, 'r', 'x', false},  {PGEN_OP_LWBRX, 4, 'r', 'x', false},  {PGEN_OP_LDBRX, 8, 'r', 'x', false},
    {PGEN_OP_STHBRX, 2, 'R', 'x', false}, {PGEN_OP_STWBRX, 4, 'R', 'x', false}, {PGEN_OP_STDBRX, 8, 'R', 'x', false},
};

const char* read_fn(unsigned size) {
    switch (size) {
    case 1: return PGEN_NAME(READ8);
    case 2: return PGEN_NAME(READ16);
    case 4: return PGEN_NAME(READ32);
    default: return PGEN_NAME(READ64);
    }
}

const char* write_fn(unsigned size) {
    switch (size) {
    case 1: return PGEN_NAME(WRITE8);
    case 2: return PGEN_NAME(WRITE16);
    case 4: return PGEN_NAME(WRITE32);
    default: return PGEN_NAME(WRITE64);
    }
}

const char* bswap_fn(unsigned size) {
    return size == 2 ? "__builtin_bswap16" : size == 4 ? "__builtin_bswap32" : "__builtin_bswap64";
}

const char* uint_type(unsigned size) {
    return size == 2 ? "uint16_t" : size == 4 ? "uint32_t" : "uint64_t";
}

bool emitter::mem(pgen_op op) {
    const unsigned d = pgen_rd(w), a = pgen_ra(w), b = pgen_rb(w);

    // The guest's TOC reload from its caller-frame slot, ld r2, 40(r1), stands
    // for the module TOC: no memory access.
    if (w == 0xE8410028u) {
        set(2, lit(env.toc));
        return true;
    }

    for (const mem_form& f : k_mem) {
        if (f.op != op) continue;
        std::string ea;
        if (f.form == 'x') ea = a ? R(a) + " + " + R(b) : R(b);
        else ea = plus(f.update ? R(a) : RA0(a), f.form == 'q' ? pgen_ds(w) : pgen_simm(w));
        std::string access;
        auto value_of = [&](const std::string& e) -> std::string {
            switch (f.kind) {
            case 'z': return call(read_fn(f.size), e);
            case 's': return call(f.size == 2 ? PGEN_NAME(LHA) : PGEN_NAME(LWA), e);
            case 'r': return call(bswap_fn(f.size), call(read_fn(f.size), e));
            case 'w': return call(write_fn(f.size), e + ", " + R(d));
            default:
                return call(write_fn(f.size), e + ", " + call(bswap_fn(f.size), pgen_fmt("(%s)", uint_type(f.size)) + R(d)));
            }
        };
        const bool store = f.kind == 'w' || f.kind == 'R';
        if (!f.update) {
            if (store) line(value_of(ea) + ";");
            else set(d, value_of(ea));
            return true;
        }
        line("{");
        line("    const uint64_t ea = " + ea + ";");
        if (store) line("    " + value_of("ea") + ";");
        else line("    " + R(d) + " = " + value_of("ea") + ";");
        line("    " + R(a) + " = ea;");
        line("}");
        return true;
    }

    switch (op) {
    case PGEN_OP_LMW:
    case PGEN_OP_STMW:
        line("{");
        line("    const uint64_t ea = " + plus(RA0(a), pgen_simm(w)) + ";");
        for (unsigned r = d; r < 32; r++) {
            std::string at = r == d ? std::string("ea") : pgen_fmt("ea + %uull", 4 * (r - d));
            if (op == PGEN_OP_LMW) line("    " + R(r) + " = " + call(PGEN_NAME(READ32), at) + ";");
            else line("    " + call(PGEN_NAME(WRITE32), at + ", " + R(r)) + ";");
        }
        line("}");
        return true;
    case PGEN_OP_DCBZ:
        // The PPU's cache line is 128 bytes; the zeros are ordinary guest stores.
        line("{");
        line("    const uint64_t ea = (" + (a ? R(a) + " + " + R(b) : R(b)) + ") & ~127ull;");
        line("    for (uint64_t i_ = 0; i_ < 128; i_ += 8) " + call(PGEN_NAME(WRITE64), "ea + i_, 0") + ";");
        line("}");
        return true;
    case PGEN_OP_LWARX:
    case PGEN_OP_LDARX:
    case PGEN_OP_STWCX:
    case PGEN_OP_STDCX: return no("load-and-reserve and store-conditional have no translation");
    case PGEN_OP_LSWI:
    case PGEN_OP_LSWX:
    case PGEN_OP_STSWI:
    case PGEN_OP_STSWX: return no("string loads and stores have no translation");
    default: return no("memory instruction without a translation");
    }
}

void emitter::tail_to(uint32_t target) {
    line(pgen_fmt("%s = %s;", PGEN_NAME(TRAMPOLINE), pgen_func_name(target).c_str()));
    line("return;");
}

// The branch condition of BO and BI, after emitting the CTR decrement the
// counting forms make; "" when the branch is always taken.
std::string emitter::branch_cond(unsigned bo, unsigned bi) {
    std::string cond;
    if (!(bo & 4)) {
        line("ctx->ctr -= 1;");
        cond = (bo & 2) ? "ctx->ctr == 0" : "ctx->ctr != 0";
    }
    if (!(bo & 16)) {
        std::string bit = pgen_fmt("%s(ctx->cr, %u)", PGEN_NAME(CR_BIT), bi);
        if (!(bo & 8)) bit = "!" + bit;
        cond = cond.empty() ? bit : cond + " && " + bit;
    }
    return cond;
}

bool emitter::branch(pgen_op op) {
    const unsigned bo = pgen_rd(w), bi = pgen_ra(w);
    const bool lk = pgen_lk(w);
    const uint32_t ret = addr + 4;
    switch (op) {
    case PGEN_OP_B:
    case PGEN_OP_BC: {
        int64_t disp = op == PGEN_OP_B ? pgen_li(w) : pgen_bd(w);
        uint32_t target = (uint32_t)(pgen_aa(w) ? (uint64_t)disp : addr + (uint64_t)disp);
        std::string cond = op == PGEN_OP_B ? std::string() : branch_cond(bo, bi);
        if (lk) line(pgen_fmt("ctx->lr = 0x%08Xull;", ret));
        // bcl to the next instruction only reads the program counter into LR.
        if (lk && target == ret) return true;
        std::string head = cond.empty() ? std::string() : "if (" + cond + ") ";
        if (lk) {
            line(head + pgen_fmt("%s(%s, ctx);", PGEN_NAME(CALL_DRAIN), pgen_func_name(target).c_str()));
        } else if (target >= env.start && target < env.end) {
            line(head + "goto " + pgen_label_name(target) + ";");
        } else if (cond.empty()) {
            tail_to(target);
        } else {
            line(head + "{");
            line(pgen_fmt("    %s = %s;", PGEN_NAME(TRAMPOLINE), pgen_func_name(target).c_str()));
            line("    return;");
            line("}");
        }
        return true;
    }
    case PGEN_OP_BCLR: {
        if (lk) return no("a call through LR has no translation");
        std::string cond = branch_cond(bo, bi);
        line(cond.empty() ? std::string("return;") : "if (" + cond + ") return;");
        return true;
    }
    case PGEN_OP_BCCTR: {
        if (!(bo & 4)) return no("bcctr with a CTR decrement is an invalid form");
        std::string cond = branch_cond(bo, bi);
        std::string head = cond.empty() ? std::string() : "if (" + cond + ") ";
        if (lk) {
            line(pgen_fmt("ctx->lr = 0x%08Xull;", ret));
            line(head + pgen_fmt("%s(%s, ctx);", PGEN_NAME(CALL_DRAIN), PGEN_NAME(INDIRECT_CALL)));
        } else if (cond.empty()) {
            // An unknown target is a tail branch through the dispatcher: the
            // caller's drain follows.
            line(pgen_fmt("%s(ctx);", PGEN_NAME(INDIRECT_CALL)));
            line("return;");
        } else {
            line(head + "{");
            line(pgen_fmt("    %s(ctx);", PGEN_NAME(INDIRECT_CALL)));
            line("    return;");
            line("}");
        }
        return true;
    }
    default: return no("branch without a translation");
    }
}

bool emitter::sys(pgen_op op) {
    const unsigned d = pgen_rd(w), a = pgen_ra(w), b = pgen_rb(w);
    switch (op) {
    case PGEN_OP_SC: line(pgen_fmt("%s(ctx);", PGEN_NAME(SYSCALL))); return true;
    case PGEN_OP_MFSPR:
    case PGEN_OP_MFTB:
        switch (pgen_spr(w)) {
        case PGEN_SPR_LR: set(d, "ctx->lr"); return true;
        case PGEN_SPR_CTR: set(d, "ctx->ctr"); return true;
        case PGEN_SPR_XER: set(d, "ctx->xer"); return true;
        // The context keeps no VRSAVE: it reads as 0 and writes are dropped.
        case PGEN_SPR_VRSAVE: set(d, "0"); return true;
        case PGEN_SPR_TBL: set(d, pgen_fmt("%s()", PGEN_NAME(MFTB))); return true;
        case PGEN_SPR_TBU: set(d, pgen_fmt("%s()", PGEN_NAME(MFTBU))); return true;
        default: return no("move from a special register without a translation");
        }
    case PGEN_OP_MTSPR:
        switch (pgen_spr(w)) {
        case PGEN_SPR_LR: line("ctx->lr = " + R(d) + ";"); return true;
        case PGEN_SPR_CTR: line("ctx->ctr = " + R(d) + ";"); return true;
        case PGEN_SPR_XER: line("ctx->xer = (uint32_t)" + R(d) + ";"); return true;
        case PGEN_SPR_VRSAVE: return true;
        default: return no("move to a special register without a translation");
        }
    case PGEN_OP_SYNC:
        line(pgen_fmt("%s();", pgen_sync_l(w) == 1 ? PGEN_NAME(LWSYNC) : PGEN_NAME(SYNC)));
        return true;
    case PGEN_OP_EIEIO: line(pgen_fmt("%s();", PGEN_NAME(EIEIO))); return true;
    case PGEN_OP_ISYNC: line(pgen_fmt("%s();", PGEN_NAME(ISYNC))); return true;
    case PGEN_OP_DCBT:
    case PGEN_OP_DCBTST:
    case PGEN_OP_DCBF:
    case PGEN_OP_DCBST:
    case PGEN_OP_DCBI:
    case PGEN_OP_ICBI: return true;  // cache hints: no host code
    case PGEN_OP_TW:
    case PGEN_OP_TWI:
    case PGEN_OP_TD:
    case PGEN_OP_TDI: {
        // A trap whose condition holds stops the program with a host trap
        // instead of running on past the guest's own failure check.
        const unsigned to = d;
        if (to == 0) return true;
        const bool word = op == PGEN_OP_TW || op == PGEN_OP_TWI;
        const bool imm = op == PGEN_OP_TWI || op == PGEN_OP_TDI;
        const char* st = word ? "int32_t" : "int64_t";
        const char* ut = word ? "uint32_t" : "uint64_t";
        std::string x = R(a), y = imm ? lit((uint64_t)pgen_simm(w)) : R(b);
        if (trap_always(to)) {
            line("__builtin_trap();");
            return true;
        }
        std::string cond;
        auto add = [&](unsigned bit, const char* type, const char* rel) {
            if (!(to & bit)) return;
            if (!cond.empty()) cond += " || ";
            cond += pgen_fmt("(%s)%s %s (%s)%s", type, x.c_str(), rel, type, y.c_str());
        };
        add(16, st, "<");
        add(8, st, ">");
        add(4, ut, "==");
        add(2, ut, "<");
        add(1, ut, ">");
        line("if (" + cond + ") __builtin_trap();");
        return true;
    }
    default: return no("system instruction without a translation");
    }
}

// Vector loads and stores move whole images between guest memory and the
// registers; the vector arithmetic has no translation yet.
bool emitter::vector(pgen_op op) {
    static const op_fn k_vmem[] = {
        {PGEN_OP_LVX, PGEN_NAME(LVX)},       {PGEN_OP_LVXL, PGEN_NAME(LVX)},     {PGEN_OP_STVX, PGEN_NAME(STVX)},
        {PGEN_OP_STVXL, PGEN_NAME(STVX)},    {PGEN_OP_LVEBX, PGEN_NAME(LVEBX)},  {PGEN_OP_LVEHX, PGEN_NAME(LVEHX)},
        {PGEN_OP_LVEWX, PGEN_NAME(LVEWX)},   {PGEN_OP_STVEBX, PGEN_NAME(STVEBX)}, {PGEN_OP_STVEHX, PGEN_NAME(STVEHX)},
        {PGEN_OP_STVEWX, PGEN_NAME(STVEWX)}, {PGEN_OP_LVSL, PGEN_NAME(LVSL)},    {PGEN_OP_LVSR, PGEN_NAME(LVSR)},
        {PGEN_OP_LVLX, PGEN_NAME(LVLX)},     {PGEN_OP_LVLXL, PGEN_NAME(LVLX)},   {PGEN_OP_LVRX, PGEN_NAME(LVRX)},
        {PGEN_OP_LVRXL, PGEN_NAME(LVRX)},    {PGEN_OP_STVLX, PGEN_NAME(STVLX)},  {PGEN_OP_STVLXL, PGEN_NAME(STVLX)},
        {PGEN_OP_STVRX, PGEN_NAME(STVRX)},   {PGEN_OP_STVRXL, PGEN_NAME(STVRX)},
    };
    const unsigned v = pgen_rd(w), a = pgen_ra(w), b = pgen_rb(w);
    if (const char* fn = fn_of(k_vmem, op)) {
        line(pgen_fmt("%s(ctx->vr[%u], %s);", fn, v, (a ? R(a) + " + " + R(b) : R(b)).c_str()));
        return true;
    }
    return no("vector instruction without a translation");
}

}  // namespace

bool pgen_emit_insn(const pgen_emit_env& env, uint32_t addr, uint32_t word, std::string* out, std::string* why) {
    pgen_op op = pgen_decode(word);
    std::string body;
    emitter e{env, addr, word, &body, why};
    bool ok = false;
    switch (pgen_op_class(op)) {
    case PGEN_CLASS_INT: ok = e.integer(op); break;
    case PGEN_CLASS_CR: ok = e.cr(op); break;
    case PGEN_CLASS_MEM: ok = e.mem(op); break;
    case PGEN_CLASS_BRANCH: ok = e.branch(op); break;
    case PGEN_CLASS_SYS: ok = e.sys(op); break;
    case PGEN_CLASS_FLOAT: ok = e.no("floating-point instruction without a translation"); break;
    case PGEN_CLASS_VECTOR: ok = e.vector(op); break;
    default: ok = e.no("not an instruction the generator knows"); break;
    }
    if (ok) out->append(body);
    return ok;
}

pgen_flow pgen_insn_flow(uint32_t addr, uint32_t word) {
    pgen_flow f{true, false, false, 0};
    pgen_op op = pgen_decode(word);
    const unsigned bo = pgen_rd(word);
    const bool always = (bo & 0x14) == 0x14;
    switch (op) {
    case PGEN_OP_B:
    case PGEN_OP_BC: {
        int64_t disp = op == PGEN_OP_B ? pgen_li(word) : pgen_bd(word);
        f.target = (uint32_t)(pgen_aa(word) ? (uint64_t)disp : addr + (uint64_t)disp);
        f.is_call = pgen_lk(word);
        f.has_target = !(f.is_call && f.target == addr + 4ull);
        f.falls_through = f.is_call || (op == PGEN_OP_BC && !always);
        break;
    }
    case PGEN_OP_BCLR:
    case PGEN_OP_BCCTR: f.falls_through = pgen_lk(word) || !always; break;
    case PGEN_OP_TW:
    case PGEN_OP_TWI:
    case PGEN_OP_TD:
    case PGEN_OP_TDI: f.falls_through = !trap_always(bo); break;
    default: break;
    }
    return f;
}
