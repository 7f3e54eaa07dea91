// The instruction helpers against a real PowerPC: tests/generated/ref/ppu_ref.c
// runs each instruction over tables of operands on a 64-bit PowerPC and its
// output is kept as ppu_ref.txt. Every row must equal the helper's result,
// except the rows of ppu_ref_overrides.txt, where this runtime deliberately
// computes another value (the override gives it).
#include "generated/ppu/ppu_recomp.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "kit.h"

namespace {

using Vals = std::vector<uint64_t>;
using Eval = std::function<Vals(const Vals&)>;

// The hex digits alternate 5 and A, so neighbouring CR fields differ and a write that strays
// outside its own field changes the result. The floating-point and vector compares below start
// from the same value.
constexpr uint32_t kCrIn = 0x5A5A5A5Au;  // CR before every integer case

// One table line. For "add 1 2 0 > 3 0 5a5a5a5a", in is {1, 2, 0} and out is {3, 0, 0x5a5a5a5a}.
// What each position means depends on the Eval that takes the row.
struct Row {
    std::string op;
    Vals in, out;
    std::string key;  // op and inputs as written
};

// Fills r from one line and returns true only if a ">" separates inputs from outputs. Values are
// hex without needing a prefix; a token that is not a number makes std::stoull throw, which ends
// the test rather than skipping the row.
bool parse_row(const std::string& line, Row* r) {
    std::istringstream s(line);
    if (!(s >> r->op)) return false;
    std::string tok;
    bool out = false;
    r->in.clear();
    r->out.clear();
    while (s >> tok) {
        // The marker must stand alone between spaces; from here on, values go to out.
        if (tok == ">") { out = true; continue; }
        (out ? r->out : r->in).push_back(std::stoull(tok, nullptr, 16));
    }
    // The key is raw text, not parsed values, so an override has to spell its operands exactly as
    // the reference row does: "add 1 2 0" and "add 01 2 0" are different keys.
    size_t gt = line.find(" > ");
    r->key = line.substr(0, gt);
    return out;
}

// Returns the rows of only_op in file order, or those of all ops if only_op is empty. Blank lines
// and lines starting with '#' are skipped, and a file that cannot be opened gives an empty vector,
// not an error.
std::vector<Row> read_rows(const std::string& path, const std::string& only_op) {
    std::vector<Row> rows;
    std::ifstream f(path);
    // The added space makes the match stop at the end of the op name, so "add" does not also pick
    // up the rows of "addc" or "add_".
    std::string line, prefix = only_op + " ";
    while (std::getline(f, line)) {
        if (line.empty() || line[0] == '#') continue;
        if (!only_op.empty() && line.compare(0, prefix.size(), prefix) != 0) continue;
        Row r;
        if (parse_row(line, &r)) rows.push_back(r);
    }
    return rows;
}

std::string fixture(const char* name) { return kt::source_dir() + "/tests/generated/ref/" + name; }

// ---- evaluation of each probed instruction by the helpers ----------------

struct IntSt {
    // a and b are the source registers. For immediate and one-operand forms b goes unused, but its
    // place in the row remains.
    uint64_t a, b;
    uint32_t xer, cr;
};

// Wraps an integer operation as an Eval: in = a, b, XER; out = result, XER, CR. All three inputs
// are read without a check, so every integer row must carry them. XER and CR are compared even for
// operations that do not touch them, so the table also has to show them unchanged.
Eval I(std::function<uint64_t(IntSt&)> f) {
    return [f](const Vals& in) {
        IntSt s{in[0], in[1], (uint32_t)in[2], kCrIn};
        uint64_t r = f(s);
        return Vals{r, s.xer, s.cr};
    };
}

// Record form of an integer operation: the same, then CR0 from the result.
Eval IR(std::function<uint64_t(IntSt&)> f) {
    // f runs first because ppu_cr0 takes the XER as the operation left it: for addeo_ that is the
    // value after ppu_addeo has updated it, not the one from the row.
    return I([f](IntSt& s) {
        uint64_t r = f(s);
        ppu_cr0(&s.cr, r, s.xer);
        return r;
    });
}

// A compare into a field; no register result.
Eval IC(unsigned field, std::function<uint32_t(IntSt&)> f) {
    // The zero only fills the result position, so compare rows have the same three outputs as
    // other integer rows and hold 0 in the first.
    return I([field, f](IntSt& s) {
        ppu_cr_set(&s.cr, field, f(s));
        return (uint64_t)0;
    });
}

// Floating-point values travel as bit images, so the final comparison is exact: -0 differs from +0
// and a NaN matches only a NaN with the same bits, neither of which holds with == on doubles.
double D(uint64_t u) { return ppu_u2f(u); }
uint64_t U(double d) { return ppu_f2u(d); }

// A vector register in big-endian byte order: b[0] is the most significant byte of the first word,
// as PowerPC numbers its elements.
struct Vec {
    uint8_t b[16];
};

// Builds a vector from the four words at in[at] to in[at + 3]. The swap assumes a little-endian
// host: word 0x00010203 ends up in memory as the bytes 00 01 02 03.
Vec vec_of(const Vals& in, size_t at) {
    Vec v;
    for (int i = 0; i < 4; i++) {
        uint32_t w = __builtin_bswap32((uint32_t)in[at + i]);
        memcpy(v.b + 4 * i, &w, 4);
    }
    return v;
}

// The reverse of vec_of: appends four words, swapped back to host values so that they compare
// directly with the parsed numbers.
void push_vec(Vals* out, const Vec& v) {
    for (int i = 0; i < 4; i++) {
        uint32_t w;
        memcpy(&w, v.b + 4 * i, 4);
        out->push_back(__builtin_bswap32(w));
    }
}

// Vector cases: in = vscr, then 4 words per operand; out = 4 words, vscr.
using V2 = std::function<void(uint8_t*, const uint8_t*, const uint8_t*, uint32_t*)>;
using V3 = std::function<void(uint8_t*, const uint8_t*, const uint8_t*, const uint8_t*, uint32_t*)>;
using V1 = std::function<void(uint8_t*, const uint8_t*, uint32_t*)>;

// Two operands at words 1 and 5, so nine inputs in all. d starts uninitialized, so the helper must
// write all 16 bytes. vscr is pushed after the call, which lets a change made through the pointer
// show in the output.
Eval VB2(V2 f) {
    return [f](const Vals& in) {
        uint32_t vscr = (uint32_t)in[0];
        Vec a = vec_of(in, 1), b = vec_of(in, 5), d;
        f(d.b, a.b, b.b, &vscr);
        Vals out;
        push_vec(&out, d);
        out.push_back(vscr);
        return out;
    };
}
// As VB2 with a third operand at word 9, so a row needs thirteen inputs.
Eval VB3(V3 f) {
    return [f](const Vals& in) {
        uint32_t vscr = (uint32_t)in[0];
        Vec a = vec_of(in, 1), b = vec_of(in, 5), c = vec_of(in, 9), d;
        f(d.b, a.b, b.b, c.b, &vscr);
        Vals out;
        push_vec(&out, d);
        out.push_back(vscr);
        return out;
    };
}
// One operand at word 1, so a row needs five inputs.
Eval VB1(V1 f) {
    return [f](const Vals& in) {
        uint32_t vscr = (uint32_t)in[0];
        Vec b = vec_of(in, 1), d;
        f(d.b, b.b, &vscr);
        Vals out;
        push_vec(&out, d);
        out.push_back(vscr);
        return out;
    };
}

// VF2 hands the helper a copy of VSCR, for operations whose result depends on its mode bit but
// which never change it. The row's VSCR therefore has to come out as it went in.
#define VF2(fn) VB2([](uint8_t* d, const uint8_t* a, const uint8_t* b, uint32_t* v) { fn(d, a, b, *v); })
// For helpers that take no VSCR. A return value is dropped, so the nibble from a vector compare is
// not checked through this wrapper.
#define VI2(fn) VB2([](uint8_t* d, const uint8_t* a, const uint8_t* b, uint32_t*) { fn(d, a, b); })

// Maps each op name of the table to its evaluation. In the names a trailing underscore marks the
// record form (add_ is "add."), further parts are immediates or field numbers, and "m" stands for
// minus. A name must match the first word of its rows exactly.
std::map<std::string, Eval> build_evals() {
    std::map<std::string, Eval> m;
    // Integer arithmetic.
    m["add"] = I([](IntSt& s) { return s.a + s.b; });
    m["add_"] = IR([](IntSt& s) { return s.a + s.b; });
    // PowerPC subtracts the first operand from the second: a = 1, b = 5 gives 4. The other subf
    // forms take a and b in the same order.
    m["subf"] = I([](IntSt& s) { return s.b - s.a; });
    m["subf_"] = IR([](IntSt& s) { return s.b - s.a; });
    m["addc"] = I([](IntSt& s) { return ppu_addc(&s.xer, s.a, s.b); });
    // The extended forms read the carry from XER as well as writing it, so the XER given in the
    // row is a real third operand here.
    m["adde"] = I([](IntSt& s) { return ppu_adde(&s.xer, s.a, s.b); });
    m["subfc"] = I([](IntSt& s) { return ppu_subfc(&s.xer, s.a, s.b); });
    m["subfe"] = I([](IntSt& s) { return ppu_subfe(&s.xer, s.a, s.b); });
    m["addo"] = I([](IntSt& s) { return ppu_addo(&s.xer, s.a, s.b); });
    m["subfo"] = I([](IntSt& s) { return ppu_subfo(&s.xer, s.a, s.b); });
    m["mullw"] = I([](IntSt& s) { return ppu_mullw(s.a, s.b); });
    m["mullw_"] = IR([](IntSt& s) { return ppu_mullw(s.a, s.b); });
    m["mulhw"] = I([](IntSt& s) { return ppu_mulhw(s.a, s.b); });
    m["mulhwu"] = I([](IntSt& s) { return ppu_mulhwu(s.a, s.b); });
    m["mulld"] = I([](IntSt& s) { return ppu_mulld(s.a, s.b); });
    m["mulhd"] = I([](IntSt& s) { return ppu_mulhd(s.a, s.b); });
    m["mulhdu"] = I([](IntSt& s) { return ppu_mulhdu(s.a, s.b); });
    m["mullwo"] = I([](IntSt& s) { return ppu_mullwo(&s.xer, s.a, s.b); });
    m["mulldo"] = I([](IntSt& s) { return ppu_mulldo(&s.xer, s.a, s.b); });
    m["divw"] = I([](IntSt& s) { return ppu_divw(s.a, s.b); });
    m["divwu"] = I([](IntSt& s) { return ppu_divwu(s.a, s.b); });
    m["divd"] = I([](IntSt& s) { return ppu_divd(s.a, s.b); });
    m["divdu"] = I([](IntSt& s) { return ppu_divdu(s.a, s.b); });
    m["divwo"] = I([](IntSt& s) { return ppu_divwo(&s.xer, s.a, s.b); });
    m["divwuo"] = I([](IntSt& s) { return ppu_divwuo(&s.xer, s.a, s.b); });
    m["divdo"] = I([](IntSt& s) { return ppu_divdo(&s.xer, s.a, s.b); });
    m["divduo"] = I([](IntSt& s) { return ppu_divduo(&s.xer, s.a, s.b); });
    m["and"] = I([](IntSt& s) { return s.a & s.b; });
    m["and_"] = IR([](IntSt& s) { return s.a & s.b; });
    m["andc"] = I([](IntSt& s) { return s.a & ~s.b; });
    m["or"] = I([](IntSt& s) { return s.a | s.b; });
    m["or_"] = IR([](IntSt& s) { return s.a | s.b; });
    m["orc"] = I([](IntSt& s) { return s.a | ~s.b; });
    m["xor"] = I([](IntSt& s) { return s.a ^ s.b; });
    m["xor_"] = IR([](IntSt& s) { return s.a ^ s.b; });
    m["nor"] = I([](IntSt& s) { return ~(s.a | s.b); });
    m["nand"] = I([](IntSt& s) { return ~(s.a & s.b); });
    m["eqv"] = I([](IntSt& s) { return ~(s.a ^ s.b); });
    // Shifts and rotates; b is the count register.
    m["slw"] = I([](IntSt& s) { return ppu_slw(s.a, s.b); });
    m["slw_"] = IR([](IntSt& s) { return ppu_slw(s.a, s.b); });
    m["srw"] = I([](IntSt& s) { return ppu_srw(s.a, s.b); });
    // Arithmetic right shifts take the XER because they set its carry bit when a negative value
    // loses one bits; the logical shifts have no such side effect.
    m["sraw"] = I([](IntSt& s) { return ppu_sraw(&s.xer, s.a, s.b); });
    m["sraw_"] = IR([](IntSt& s) { return ppu_sraw(&s.xer, s.a, s.b); });
    m["sld"] = I([](IntSt& s) { return ppu_sld(s.a, s.b); });
    m["srd"] = I([](IntSt& s) { return ppu_srd(s.a, s.b); });
    m["srad"] = I([](IntSt& s) { return ppu_srad(&s.xer, s.a, s.b); });
    // The suffix is the first and last mask bit, numbered from the most significant bit of the
    // word.
    m["rlwnm_0_31"] = I([](IntSt& s) { return ppu_rlwnm(s.a, s.b, 0, 31); });
    m["rlwnm_8_23"] = I([](IntSt& s) { return ppu_rlwnm(s.a, s.b, 8, 23); });
    // The first mask bit lies after the last, so the mask wraps round: bits 28 to 31 and 0 to 3,
    // which is 0xF000000F.
    m["rlwnm_28_3"] = I([](IntSt& s) { return ppu_rlwnm(s.a, s.b, 28, 3); });
    m["rldcl_0"] = I([](IntSt& s) { return ppu_rldcl(s.a, s.b, 0); });
    m["rldcl_40"] = I([](IntSt& s) { return ppu_rldcl(s.a, s.b, 40); });
    m["rldcr_63"] = I([](IntSt& s) { return ppu_rldcr(s.a, s.b, 63); });
    m["rldcr_15"] = I([](IntSt& s) { return ppu_rldcr(s.a, s.b, 15); });
    // One-operand forms and immediates.
    m["neg"] = I([](IntSt& s) { return 0 - s.a; });
    m["neg_"] = IR([](IntSt& s) { return 0 - s.a; });
    m["nego"] = I([](IntSt& s) { return ppu_nego(&s.xer, s.a); });
    m["addze"] = I([](IntSt& s) { return ppu_addze(&s.xer, s.a); });
    m["addme"] = I([](IntSt& s) { return ppu_addme(&s.xer, s.a); });
    m["subfze"] = I([](IntSt& s) { return ppu_subfze(&s.xer, s.a); });
    m["subfme"] = I([](IntSt& s) { return ppu_subfme(&s.xer, s.a); });
    m["addco"] = I([](IntSt& s) { return ppu_addco(&s.xer, s.a, s.b); });
    m["addeo"] = I([](IntSt& s) { return ppu_addeo(&s.xer, s.a, s.b); });
    m["addeo_"] = IR([](IntSt& s) { return ppu_addeo(&s.xer, s.a, s.b); });
    m["subfco"] = I([](IntSt& s) { return ppu_subfco(&s.xer, s.a, s.b); });
    m["subfeo"] = I([](IntSt& s) { return ppu_subfeo(&s.xer, s.a, s.b); });
    m["addzeo"] = I([](IntSt& s) { return ppu_addzeo(&s.xer, s.a); });
    m["addmeo"] = I([](IntSt& s) { return ppu_addmeo(&s.xer, s.a); });
    m["subfzeo"] = I([](IntSt& s) { return ppu_subfzeo(&s.xer, s.a); });
    m["subfmeo"] = I([](IntSt& s) { return ppu_subfmeo(&s.xer, s.a); });
    m["extsb"] = I([](IntSt& s) { return ppu_extsb(s.a); });
    m["extsh"] = I([](IntSt& s) { return ppu_extsh(s.a); });
    m["extsw"] = I([](IntSt& s) { return ppu_extsw(s.a); });
    m["extsb_"] = IR([](IntSt& s) { return ppu_extsb(s.a); });
    m["extsw_"] = IR([](IntSt& s) { return ppu_extsw(s.a); });
    m["cntlzw"] = I([](IntSt& s) { return ppu_cntlzw(s.a); });
    m["cntlzw_"] = IR([](IntSt& s) { return ppu_cntlzw(s.a); });
    m["cntlzd"] = I([](IntSt& s) { return ppu_cntlzd(s.a); });
    // Produces addic_m1, addic_1, addic_7fff and addic_m8000. The magnitude is printed in hex
    // after the "m", so -0x8000 becomes "m8000".
    for (int64_t si : {-1, 1, 0x7FFF, -0x8000}) {
        std::string n = si < 0 ? "m" : "";
        char h[16];
        snprintf(h, sizeof h, "%llx", (unsigned long long)(si < 0 ? -si : si));
        m["addic_" + n + h] = I([si](IntSt& s) { return ppu_addic(&s.xer, s.a, si); });
    }
    // Two underscores: the first marks the record form, the second sets off the immediate.
    m["addic__m1"] = IR([](IntSt& s) { return ppu_addic(&s.xer, s.a, -1); });
    m["addic__0"] = IR([](IntSt& s) { return ppu_addic(&s.xer, s.a, 0); });
    // Subtracts the register from the immediate, so a = 1 with immediate 64 gives 63. The 64 in
    // the next name is decimal, while 7fff is hex.
    m["subfic_0"] = I([](IntSt& s) { return ppu_subfic(&s.xer, s.a, 0); });
    m["subfic_64"] = I([](IntSt& s) { return ppu_subfic(&s.xer, s.a, 64); });
    m["subfic_m1"] = I([](IntSt& s) { return ppu_subfic(&s.xer, s.a, -1); });
    m["subfic_7fff"] = I([](IntSt& s) { return ppu_subfic(&s.xer, s.a, 0x7FFF); });
    // Multiplying by 2^64 - 1 modulo 2^64 equals multiplying by -1, so unsigned arithmetic gives
    // the right low 64 bits without signed overflow.
    m["mulli_m1"] = I([](IntSt& s) { return s.a * (uint64_t)-1; });
    m["mulli_3"] = I([](IntSt& s) { return s.a * 3; });
    m["andi__ffff"] = IR([](IntSt& s) { return s.a & 0xFFFF; });
    m["andi__8000"] = IR([](IntSt& s) { return s.a & 0x8000; });
    // The shifted logical immediates are zero-extended: 0x8000 becomes 0x80000000 and the upper 32
    // bits of the mask stay clear. With sign extension, the and forms would keep the upper half of
    // the register.
    m["andis__8000"] = IR([](IntSt& s) { return s.a & 0x80000000ull; });
    m["andis__ffff"] = IR([](IntSt& s) { return s.a & 0xFFFF0000ull; });
    m["ori_8001"] = I([](IntSt& s) { return s.a | 0x8001; });
    m["oris_8001"] = I([](IntSt& s) { return s.a | 0x80010000ull; });
    m["xori_ffff"] = I([](IntSt& s) { return s.a ^ 0xFFFF; });
    m["xoris_ffff"] = I([](IntSt& s) { return s.a ^ 0xFFFF0000ull; });
    for (unsigned sh : {0u, 1u, 2u, 31u})
        m["srawi_" + std::to_string(sh)] = I([sh](IntSt& s) { return ppu_srawi(&s.xer, s.a, sh); });
    m["srawi__2"] = IR([](IntSt& s) { return ppu_srawi(&s.xer, s.a, 2); });
    for (unsigned sh : {0u, 1u, 31u, 32u, 63u})
        m["sradi_" + std::to_string(sh)] = I([sh](IntSt& s) { return ppu_sradi(&s.xer, s.a, sh); });
    // Parameters of a rotate: shift, first mask bit, last mask bit. The 64-bit forms use only two
    // of them and leave me at 0.
    struct Rot { const char* name; unsigned sh, mb, me; };
    for (Rot r : {Rot{"0_0_31", 0, 0, 31}, {"1_0_30", 1, 0, 30}, {"31_1_31", 31, 1, 31},
                  {"16_16_31", 16, 16, 31}, {"8_0_7", 8, 0, 7}, {"4_28_31", 4, 28, 31},
                  {"0_16_15", 0, 16, 15}, {"5_30_2", 5, 30, 2}})
        m[std::string("rlwinm_") + r.name] = I([r](IntSt& s) { return ppu_rlwinm(s.a, r.sh, r.mb, r.me); });
    // The mask is the single top bit of the word, so the result is 0 or 0x80000000. As a 64-bit
    // value the latter is positive, which CR0 has to reflect.
    m["rlwinm__0_0_0"] = IR([](IntSt& s) { return ppu_rlwinm(s.a, 0, 0, 0); });
    m["rlwinm__1_0_31"] = IR([](IntSt& s) { return ppu_rlwinm(s.a, 1, 0, 31); });
    for (Rot r : {Rot{"0_32", 0, 32, 0}, {"1_0", 1, 0, 0}, {"63_1", 63, 1, 0}, {"32_32", 32, 32, 0},
                  {"8_56", 8, 56, 0}})
        m[std::string("rldicl_") + r.name] = I([r](IntSt& s) { return ppu_rldicl(s.a, r.sh, r.mb); });
    m["rldicl__0_32"] = IR([](IntSt& s) { return ppu_rldicl(s.a, 0, 32); });
    // rldicr is given the last mask bit, not the first; here the mb member carries it, so "4_59"
    // shifts by 4 and keeps bits 0 to 59.
    for (Rot r : {Rot{"0_31", 0, 31, 0}, {"4_59", 4, 59, 0}, {"60_3", 60, 3, 0}})
        m[std::string("rldicr_") + r.name] = I([r](IntSt& s) { return ppu_rldicr(s.a, r.sh, r.mb); });
    // The mask of rldic ends at bit 63 minus the shift: "2_30" keeps bits 30 to 61.
    for (Rot r : {Rot{"2_30", 2, 30, 0}, {"16_0", 16, 0, 0}, {"40_40", 40, 40, 0}})
        m[std::string("rldic_") + r.name] = I([r](IntSt& s) { return ppu_rldic(s.a, r.sh, r.mb); });
    for (Rot r : {Rot{"0_0_31", 0, 0, 31}, {"8_16_23", 8, 16, 23}, {"31_0_0", 31, 0, 0}, {"4_28_3", 4, 28, 3}})
        m[std::string("rlwimi_") + r.name] = I([r](IntSt& s) { return ppu_rlwimi(s.a, s.b, r.sh, r.mb, r.me); });
    for (Rot r : {Rot{"32_0", 32, 0, 0}, {"8_16", 8, 16, 0}, {"0_48", 0, 48, 0}})
        m[std::string("rldimi_") + r.name] = I([r](IntSt& s) { return ppu_rldimi(s.a, s.b, r.sh, r.mb); });
    // Compares.
    m["cmpw_cr0"] = IC(0, [](IntSt& s) { return ppu_cmpw(s.a, s.b, s.xer); });
    // The compares take the XER because PowerPC copies its summary overflow bit into the last bit
    // of the field. The name gives the field, which must agree with the first argument of IC.
    m["cmpw_cr1"] = IC(1, [](IntSt& s) { return ppu_cmpw(s.a, s.b, s.xer); });
    m["cmplw_cr7"] = IC(7, [](IntSt& s) { return ppu_cmplw(s.a, s.b, s.xer); });
    m["cmpd_cr6"] = IC(6, [](IntSt& s) { return ppu_cmpd(s.a, s.b, s.xer); });
    m["cmpld_cr3"] = IC(3, [](IntSt& s) { return ppu_cmpld(s.a, s.b, s.xer); });
    m["cmpwi_cr7_0"] = IC(7, [](IntSt& s) { return ppu_cmpw(s.a, 0, s.xer); });
    // Signed compares sign-extend their immediate, so -1 becomes all ones across 64 bits. The
    // logical ones below zero-extend it, so 0xFFFF there means 65535.
    m["cmpwi_cr7_m1"] = IC(7, [](IntSt& s) { return ppu_cmpw(s.a, (uint64_t)-1, s.xer); });
    m["cmplwi_cr2_1"] = IC(2, [](IntSt& s) { return ppu_cmplw(s.a, 1, s.xer); });
    m["cmplwi_cr2_ffff"] = IC(2, [](IntSt& s) { return ppu_cmplw(s.a, 0xFFFF, s.xer); });
    m["cmpdi_cr0_0"] = IC(0, [](IntSt& s) { return ppu_cmpd(s.a, 0, s.xer); });
    m["cmpdi_cr5_m1"] = IC(5, [](IntSt& s) { return ppu_cmpd(s.a, (uint64_t)-1, s.xer); });
    m["cmpldi_cr4_1"] = IC(4, [](IntSt& s) { return ppu_cmpld(s.a, 1, s.xer); });

    // Condition-register logic: in = CR, out = CR.
    using CrOp = void (*)(uint32_t*, unsigned, unsigned, unsigned);
    struct CrL { const char* name; CrOp fn; };
    for (CrL c : {CrL{"crand", ppu_crand}, {"cror", ppu_cror}, {"crxor", ppu_crxor}, {"crnand", ppu_crnand},
                  {"crnor", ppu_crnor}, {"creqv", ppu_creqv}, {"crandc", ppu_crandc}, {"crorc", ppu_crorc}}) {
        // Target and source bits of the CR, where bit 0 is the most significant. In "_4_4_4" all
        // three are the same bit, so the helper must read its sources before it writes: crxor then
        // clears the bit and creqv sets it.
        struct Bits { const char* name; unsigned d, a, b; };
        for (Bits b : {Bits{"_0_1_2", 0, 1, 2}, {"_31_30_29", 31, 30, 29}, {"_4_4_4", 4, 4, 4}, {"_17_3_28", 17, 3, 28}})
            m[std::string(c.name) + b.name] = [c, b](const Vals& in) {
                // The starting CR comes from the row here, not from kCrIn, and the CR is the only
                // output.
                uint32_t cr = (uint32_t)in[0];
                c.fn(&cr, b.d, b.a, b.b);
                return Vals{cr};
            };
    }
    for (auto [name, d, s] : {std::tuple{"mcrf_0_7", 0u, 7u}, {"mcrf_5_2", 5u, 2u}, {"mcrf_3_3", 3u, 3u}})
        m[name] = [d, s](const Vals& in) {
            uint32_t cr = (uint32_t)in[0];
            // Copies the four-bit field s over field d. With "mcrf_3_3" source and target are the
            // same field, so the CR must come back unchanged.
            ppu_mcrf(&cr, d, s);
            return Vals{cr};
        };
    // CR moves: in = CR, rS; out = CR, or the register for the reads.
    for (auto [name, fxm] : {std::pair{"mtcrf_80", 0x80u}, {"mtcrf_08", 0x08u}, {"mtcrf_01", 0x01u},
                             {"mtcrf_ff", 0xFFu}, {"mtcrf_5a", 0x5Au}, {"mtocrf_10", 0x10u}})
        m[name] = [fxm](const Vals& in) {
            uint32_t cr = (uint32_t)in[0];
            // Each mask bit selects one four-bit field, 0x80 for field 0 down to 0x01 for field 7.
            // 0x5A therefore replaces fields 1, 3, 4 and 6 and leaves the rest as they were.
            ppu_mtcrf(&cr, fxm, in[1]);
            return Vals{cr};
        };
    m["mfocrf_20"] = [](const Vals& in) { return Vals{ppu_mfocrf((uint32_t)in[0], 0x20)}; };
    m["mfocrf_01"] = [](const Vals& in) { return Vals{ppu_mfocrf((uint32_t)in[0], 0x01)}; };
    // Needs no helper: the CR is zero-extended, so the upper half of the register reads as zero.
    m["mfcr"] = [](const Vals& in) { return Vals{(uint64_t)(uint32_t)in[0]}; };

    // Scalar floating point: bit images in and out.
    using F2 = double (*)(double, double);
    using F3 = double (*)(double, double, double);
    using F1 = double (*)(double);
    // The pair type is spelled out so that each helper converts to one plain function pointer. The
    // single-precision forms share it, since a PowerPC register holds a single in double format.
    for (auto [name, fn] : {std::pair<const char*, F2>{"fadd", ppu_fadd}, {"fsub", ppu_fsub}, {"fmul", ppu_fmul},
                            {"fdiv", ppu_fdiv}, {"fadds", ppu_fadds}, {"fsubs", ppu_fsubs},
                            {"fmuls", ppu_fmuls}, {"fdivs", ppu_fdivs}})
        m[name] = [fn](const Vals& in) { return Vals{U(fn(D(in[0]), D(in[1])))}; };
    for (auto [name, fn] : {std::pair<const char*, F3>{"fmadd", ppu_fmadd}, {"fmsub", ppu_fmsub},
                            {"fnmadd", ppu_fnmadd}, {"fnmsub", ppu_fnmsub}, {"fmadds", ppu_fmadds},
                            {"fmsubs", ppu_fmsubs}, {"fnmadds", ppu_fnmadds}, {"fnmsubs", ppu_fnmsubs},
                            {"fsel", ppu_fsel}})
        m[name] = [fn](const Vals& in) { return Vals{U(fn(D(in[0]), D(in[1]), D(in[2])))}; };
    // The conversions to integer fit this signature because their integer result is carried as the
    // bit image of a double; fcfid takes its integer input in the same way.
    for (auto [name, fn] : {std::pair<const char*, F1>{"frsp", ppu_frsp}, {"fsqrt", ppu_fsqrt},
                            {"fsqrts", ppu_fsqrts}, {"fneg", ppu_fneg}, {"fabs", ppu_fabs},
                            {"fnabs", ppu_fnabs}, {"fctiwz", ppu_fctiwz}, {"fctidz", ppu_fctidz},
                            {"fcfid", ppu_fcfid}})
        m[name] = [fn](const Vals& in) { return Vals{U(fn(D(in[0])))}; };
    m["fmr"] = [](const Vals& in) { return Vals{in[0]}; };
    // rn is the PowerPC rounding mode: 0 to nearest, 1 toward zero, 2 toward plus infinity, 3
    // toward minus infinity.
    for (uint32_t rn = 0; rn < 4; rn++)
        m["fctiw_" + std::to_string(rn)] = [rn](const Vals& in) { return Vals{U(ppu_fctiw(D(in[0]), rn))}; };
    for (uint32_t rn : {0u, 3u})
        m["fctid_" + std::to_string(rn)] = [rn](const Vals& in) { return Vals{U(ppu_fctid(D(in[0]), rn))}; };
    // The output is the 32-bit single image as stored in memory; lfs goes the other way, from such
    // an image to the double image in the register.
    m["stfs"] = [](const Vals& in) { return Vals{ppu_stfs_bits(D(in[0]))}; };
    m["lfs"] = [](const Vals& in) { return Vals{U(ppu_lfs_bits((uint32_t)in[0]))}; };
    m["fcmpu_cr1"] = [](const Vals& in) {
        uint32_t cr = kCrIn;
        // No XER is involved, as the last bit of a floating-point compare means unordered. With a
        // NaN operand the field becomes 1, turning the CR into 0x515A5A5A.
        ppu_cr_set(&cr, 1, ppu_fcmpu(D(in[0]), D(in[1])));
        return Vals{cr};
    };
    m["fcmpo_cr7"] = [](const Vals& in) {
        uint32_t cr = kCrIn;
        ppu_cr_set(&cr, 7, ppu_fcmpo(D(in[0]), D(in[1])));
        return Vals{cr};
    };

    // Vector.
    m["vaddfp"] = VF2(vmx_vaddfp);
    m["vsubfp"] = VF2(vmx_vsubfp);
    m["vmaxfp"] = VF2(vmx_vmaxfp);
    m["vminfp"] = VF2(vmx_vminfp);
    m["vcmpeqfp"] = VI2(vmx_vcmpeqfp);
    m["vcmpgtfp"] = VI2(vmx_vcmpgtfp);
    m["vcmpgefp"] = VI2(vmx_vcmpgefp);
    m["vcmpequw"] = VI2(vmx_vcmpequw);
    m["vcmpgtuw"] = VI2(vmx_vcmpgtuw);
    m["vcmpgtsw"] = VI2(vmx_vcmpgtsw);
    m["vslw"] = VI2(vmx_vslw);
    m["vsrw"] = VI2(vmx_vsrw);
    m["vsraw"] = VI2(vmx_vsraw);
    m["vrlw"] = VI2(vmx_vrlw);
    m["vadduwm"] = VI2(vmx_vadduwm);
    m["vsubuwm"] = VI2(vmx_vsubuwm);
    m["vmaxsw"] = VI2(vmx_vmaxsw);
    m["vminsw"] = VI2(vmx_vminsw);
    m["vmaxuw"] = VI2(vmx_vmaxuw);
    m["vminuw"] = VI2(vmx_vminuw);
    m["vand"] = VI2(vmx_vand);
    m["vandc"] = VI2(vmx_vandc);
    m["vor"] = VI2(vmx_vor);
    m["vnor"] = VI2(vmx_vnor);
    m["vxor"] = VI2(vmx_vxor);
    m["vmrghw"] = VI2(vmx_vmrghw);
    m["vmrglw"] = VI2(vmx_vmrglw);
    m["vmrghh"] = VI2(vmx_vmrghh);
    m["vmrglh"] = VI2(vmx_vmrglh);
    m["vmrghb"] = VI2(vmx_vmrghb);
    m["vmrglb"] = VI2(vmx_vmrglb);
    // The result is 16 bytes of a followed by b, starting at byte sh: 0 gives a itself, and 15
    // gives the last byte of a and the first 15 of b.
    for (unsigned sh : {0u, 3u, 15u})
        m["vsldoi_" + std::to_string(sh)] =
            VB2([sh](uint8_t* d, const uint8_t* a, const uint8_t* b, uint32_t*) { vmx_vsldoi(d, a, b, sh); });
    m["vmaddfp"] = VB3([](uint8_t* d, const uint8_t* a, const uint8_t* b, const uint8_t* c, uint32_t* v) {
        vmx_vmaddfp(d, a, b, c, *v);
    });
    m["vnmsubfp"] = VB3([](uint8_t* d, const uint8_t* a, const uint8_t* b, const uint8_t* c, uint32_t* v) {
        vmx_vnmsubfp(d, a, b, c, *v);
    });
    m["vsel"] = VB3([](uint8_t* d, const uint8_t* a, const uint8_t* b, const uint8_t* c, uint32_t*) { vmx_vsel(d, a, b, c); });
    m["vperm"] = VB3([](uint8_t* d, const uint8_t* a, const uint8_t* b, const uint8_t* c, uint32_t*) { vmx_vperm(d, a, b, c); });
    // The estimates are held to the same exact comparison as everything else, with no tolerance: a
    // result that is off by one bit fails unless an override gives it.
    m["vrefp"] = VB1([](uint8_t* d, const uint8_t* b, uint32_t* v) { vmx_vrefp(d, b, *v); });
    m["vrsqrtefp"] = VB1([](uint8_t* d, const uint8_t* b, uint32_t* v) { vmx_vrsqrtefp(d, b, *v); });
    // u is a power-of-two scale: vctsxs with u = 1 turns 1.5 into 3, and vcfsx with u = 1 turns 3
    // back into 1.5. Only the conversion to integer gets a pointer to VSCR, because saturation
    // sets a sticky bit there.
    for (unsigned u : {0u, 1u, 31u}) {
        m["vctsxs_" + std::to_string(u)] = VB1([u](uint8_t* d, const uint8_t* b, uint32_t* v) { vmx_vctsxs(d, b, u, v); });
        m["vcfsx_" + std::to_string(u)] = VB1([u](uint8_t* d, const uint8_t* b, uint32_t*) { vmx_vcfsx(d, b, u); });
    }
    m["vctuxs_0"] = VB1([](uint8_t* d, const uint8_t* b, uint32_t* v) { vmx_vctuxs(d, b, 0, v); });
    for (unsigned u : {0u, 3u})
        m["vcfux_" + std::to_string(u)] = VB1([u](uint8_t* d, const uint8_t* b, uint32_t*) { vmx_vcfux(d, b, u); });
    m["vspltw_0"] = VB1([](uint8_t* d, const uint8_t* b, uint32_t*) { vmx_vspltw(d, b, 0); });
    m["vspltw_3"] = VB1([](uint8_t* d, const uint8_t* b, uint32_t*) { vmx_vspltw(d, b, 3); });
    // Element numbers count from the most significant end: halfword 5 is the low half of the third
    // word, and byte 9 in the next entry is that word's second byte.
    m["vsplth_5"] = VB1([](uint8_t* d, const uint8_t* b, uint32_t*) { vmx_vsplth(d, b, 5); });
    m["vspltb_9"] = VB1([](uint8_t* d, const uint8_t* b, uint32_t*) { vmx_vspltb(d, b, 9); });
    // The splat immediates read no operand, but their rows still need a VSCR and four words
    // because VB1 loads them. The immediate is a signed five-bit value, so -16 and 15 are its
    // limits; -16 fills each word with 0xFFFFFFF0.
    m["vspltisw_m16"] = VB1([](uint8_t* d, const uint8_t*, uint32_t*) { vmx_vspltisw(d, -16); });
    m["vspltisw_15"] = VB1([](uint8_t* d, const uint8_t*, uint32_t*) { vmx_vspltisw(d, 15); });
    m["vspltish_m1"] = VB1([](uint8_t* d, const uint8_t*, uint32_t*) { vmx_vspltish(d, -1); });
    m["vspltisb_m7"] = VB1([](uint8_t* d, const uint8_t*, uint32_t*) { vmx_vspltisb(d, -7); });
    // vcmpgtfp.: in = 4 + 4 words; out = 4 words, CR (field 6 from the nibble).
    m["vcmpgtfp_"] = [](const Vals& in) {
        Vec a = vec_of(in, 0), b = vec_of(in, 4), d;
        uint32_t cr = kCrIn;
        // The call fills d and returns the nibble for field 6: 8 if every element compares true, 2
        // if none does. All true turns the CR into 0x5A5A5A8A.
        ppu_cr_set(&cr, 6, vmx_vcmpgtfp(d.b, a.b, b.b));
        Vals out;
        push_vec(&out, d);
        out.push_back(cr);
        return out;
    };
    // The only input is an address, of which just the low four bits count; nothing is loaded from
    // it. An address ending in 3 gives the bytes 3 to 18 for lvsl and 13 to 28 for lvsr.
    m["lvsl"] = [](const Vals& in) {
        Vec d;
        ppu_lvsl(d.b, in[0]);
        Vals out;
        push_vec(&out, d);
        return out;
    };
    m["lvsr"] = [](const Vals& in) {
        Vec d;
        ppu_lvsr(d.b, in[0]);
        Vals out;
        push_vec(&out, d);
        return out;
    };
    return m;
}

// The map is built on the first call, so callers do not depend on the order in which globals are
// initialized, and the reference stays valid for the whole run.
const std::map<std::string, Eval>& evals() {
    static const std::map<std::string, Eval> m = build_evals();
    return m;
}

// Prints values as lower-case hex separated by spaces, like the values of a row, so a failure
// message can be held against the table directly.
std::string fmt(const Vals& v) {
    std::string s;
    char b[24];
    for (uint64_t x : v) {
        snprintf(b, sizeof b, "%s%llx", s.empty() ? "" : " ", (unsigned long long)x);
        s += b;
    }
    return s;
}

// The names come from map keys and are therefore sorted and unique; googletest rejects duplicate
// test names within a suite.
std::vector<std::string> op_names() {
    std::vector<std::string> v;
    for (auto& [k, e] : evals()) v.push_back(k);
    return v;
}

class Reference : public ::testing::TestWithParam<std::string> {};

// Every row of the instruction equals the helper's result, or the override.
TEST_P(Reference, MatchesProbeOrOverride) {
    const std::string& op = GetParam();
    // An evaluation without rows fails here instead of passing with nothing compared. The opposite
    // case, rows without an evaluation, is left to CoverageAndOverrides.
    std::vector<Row> rows = read_rows(fixture("ppu_ref.txt"), op);
    ASSERT_FALSE(rows.empty()) << "no reference rows for " << op;
    std::map<std::string, Vals> over;
    // Overrides are looked up by the text of op and inputs. If the same key occurs twice, the
    // later line wins.
    for (Row& r : read_rows(fixture("ppu_ref_overrides.txt"), op)) over[r.key] = r.out;
    const Eval& eval = evals().at(op);
    int bad = 0;
    for (const Row& r : rows) {
        auto o = over.find(r.key);
        const Vals& want = o != over.end() ? o->second : r.out;
        Vals got = eval(r.in);
        // Every differing row is counted but only the first 20 are printed, so one broken helper
        // does not flood the log. The comparison includes the number of outputs, so a missing or
        // extra value also counts as a difference.
        if (got != want && ++bad <= 20)
            ADD_FAILURE() << r.key << " > " << fmt(got) << "   (expected " << fmt(want)
                          << (o != over.end() ? ", an override" : "") << ")";
    }
    EXPECT_EQ(bad, 0) << op << ": rows that differ";
}

// The op name becomes the test name. Googletest accepts only letters, digits and underscores
// there, so a new key in build_evals cannot use the dot of a record form.
INSTANTIATE_TEST_SUITE_P(Ppu, Reference, ::testing::ValuesIn(op_names()),
                         [](const ::testing::TestParamInfo<std::string>& i) { return i.param; });

// Every probed instruction has an evaluation, and every override replaces a
// real row with a different value.
TEST(ReferenceTables, CoverageAndOverrides) {
    std::vector<Row> all = read_rows(fixture("ppu_ref.txt"), "");
    // Guards against a truncated or unreadable table, with which the checks below would have
    // little or nothing to look at.
    ASSERT_GT(all.size(), 10000u);
    std::map<std::string, Vals> probe;
    std::set<std::string> ops;
    for (Row& r : all) {
        probe[r.key] = r.out;
        ops.insert(r.op);
    }
    // A non-fatal check, so a single run lists every op that lacks an evaluation.
    for (const std::string& op : ops) EXPECT_TRUE(evals().count(op)) << op << " has no evaluation";
    for (Row& r : read_rows(fixture("ppu_ref_overrides.txt"), "")) {
        auto p = probe.find(r.key);
        // Has to be fatal, because the next line dereferences p.
        ASSERT_NE(p, probe.end()) << "override of a row the probe does not have: " << r.key;
        EXPECT_NE(p->second, r.out) << "override equal to the probe: " << r.key;
    }
}

#ifndef PPU_REF_FRESH
// An empty path means that the build supplied no fresh probe output, and the reproducibility test
// then skips itself.
#define PPU_REF_FRESH ""
#endif

// The committed table is what the probe prints today (built and run under
// qemu-ppc64 when the cross compiler and qemu are installed).
TEST(ReferenceTables, ReproducibleUnderQemu) {
    std::string fresh = PPU_REF_FRESH;
    if (fresh.empty())
        GTEST_SKIP() << "powerpc64-linux-gnu-gcc or qemu-ppc64 not found when the build was configured; "
                        "the committed reference table is used as it is";
    // The files are compared as whole texts, so comment lines, row order and spacing count as well
    // as the values.
    std::ifstream a(fresh), b(fixture("ppu_ref.txt"));
    ASSERT_TRUE(a.good()) << fresh;
    std::stringstream sa, sb;
    sa << a.rdbuf();
    sb << b.rdbuf();
    // Comparing inside EXPECT_TRUE keeps a mismatch to this short message; EXPECT_EQ would print
    // the contents of both tables, each thousands of lines long.
    EXPECT_TRUE(sa.str() == sb.str()) << "the probe's output differs from tests/generated/ref/ppu_ref.txt; "
                                         "rebuild the target ppu_ref_update to refresh it";
}

}  // namespace
