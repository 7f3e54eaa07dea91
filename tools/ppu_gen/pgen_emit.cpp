/*
 * Turns one PowerPC instruction word at a time into C++ source text that works on local copies of
 * the guest's registers. pgen_emit_insn decodes the word and hands it to the emitter method for
 * its class, which appends lines of text mixed with requests to flush the locals to the context,
 * reload them, or jump to a label. While it builds the text, the emitter records which register
 * slots the instruction reads and writes, and facts that let neighbouring instructions share work.
 * The pieces reach the caller's list as a whole or, when there is no translation, not at all. The
 * functions at the end answer questions about control flow, register writes and frame stores from
 * the word alone, and must stay in step with what the emitter does.
 */
#include "tools/ppu_gen/pgen_emit.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <iterator>

#include "tools/ppu_gen/pgen_names.h"

// Formats into a stack buffer first. vsnprintf returns the full length even when it cuts the text
// off, so a result of 255 characters fits with its terminator, while one of 256 takes a second
// pass into a string of exactly that size. A formatting error gives an empty string.
std::string pgen_fmt(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    char small[256];
    int n = vsnprintf(small, sizeof small, fmt, ap);
    va_end(ap);
    if (n < 0) return {};
    if ((size_t)n < sizeof small) return std::string(small, (size_t)n);
    std::string s((size_t)n, '\0');
    // The first pass used up the argument list, so it has to be started again before the arguments
    // can be read a second time.
    va_start(ap, fmt);
    // The size counts the terminator, which lands on the string's own closing null; without the +
    // 1 the last character would be lost.
    vsnprintf(s.data(), s.size() + 1, fmt, ap);
    va_end(ap);
    return s;
}

// Eight upper-case hex digits with leading zeros, so 0x10200 gives func_00010200. Function heads,
// direct calls and tail branches all take the name from here, which is what makes them meet in the
// generated source.
std::string pgen_func_name(uint32_t addr) { return pgen_fmt("func_%08X", addr); }
std::string pgen_label_name(uint32_t addr) { return pgen_fmt("L_%08X", addr); }
std::string pgen_function_head(uint32_t addr) {
    return pgen_fmt("void %s(ppu_context* ctx) {\n", pgen_func_name(addr).c_str());
}
// Declares the local that the load and store text names through k_window; the w_ spelled out here
// and that constant have to stay the same.
std::string pgen_window_line(void) {
    return pgen_fmt("    const %s w_ = %s();\n", PGEN_NAME(WINDOW_TYPE), PGEN_NAME(WINDOW_NOW));
}
// Without drain the callee is called directly; with it, the callee is handed as an argument to the
// helper that makes the call.
std::string pgen_direct_call(uint32_t target, bool drain) {
    if (!drain) return pgen_fmt("%s(ctx);", pgen_func_name(target).c_str());
    return pgen_fmt("%s(%s, ctx);", PGEN_NAME(CALL_DRAIN), pgen_func_name(target).c_str());
}

bool pgen_pieces_request(const pgen_pieces& pieces, pgen_piece_kind kind) {
    for (const pgen_piece& p : pieces)
        if (p.kind == kind) return true;
    return false;
}

namespace {

// A slot's local and its place in the context, for the plain slots (the
// vector images and the CR fields have statements of their own).
struct slot_place {
    std::string type, local, field;
};

// Relies on the slot numbers running GPR, FPR, VR, CR and then the single registers, with the GPR
// slots starting at 0, since s is printed as the register number unchanged. Callers must sort out
// the vector and CR slots first: either would fall through to the default and come out as fpscr.
slot_place place_of(unsigned s) {
    if (s < PGEN_SLOT_FPR) return {"uint64_t", pgen_fmt("r%u", s), pgen_fmt("ctx->gpr[%u]", s)};
    if (s < PGEN_SLOT_VR) return {"double", pgen_fmt("f%u", s - PGEN_SLOT_FPR), pgen_fmt("ctx->fpr[%u]", s - PGEN_SLOT_FPR)};
    switch (s) {
    case PGEN_SLOT_XER: return {"uint32_t", "xer", "ctx->xer"};
    case PGEN_SLOT_CTR: return {"uint64_t", "ctr", "ctx->ctr"};
    case PGEN_SLOT_VSCR: return {"uint32_t", "vscr", "ctx->vscr"};
    default: return {"uint32_t", "fpscr", "ctx->fpscr"};
    }
}

bool is_vr(unsigned s) { return s >= PGEN_SLOT_VR && s < PGEN_SLOT_CR; }
bool is_cr(unsigned s) { return s >= PGEN_SLOT_CR && s < PGEN_SLOT_XER; }

}  // namespace

// Gives an assignment without a type, so the same text serves to refresh an existing local and,
// with a type put in front by pgen_slot_declare, to declare one.
std::string pgen_slot_load(unsigned s) {
    if (is_vr(s)) return pgen_fmt("v%u = %s(ctx->vr[%u]);", s - PGEN_SLOT_VR, PGEN_NAME(VR_LOAD), s - PGEN_SLOT_VR);
    // CR field 0 is the top four bits of the word, so field f sits 28 - 4f bits up: field 2 is
    // shifted by 20, field 7 by 0. The local then holds a bare nibble with LT as 8, GT as 4, EQ as
    // 2 and SO as 1.
    if (is_cr(s)) return pgen_fmt("c%u = (ctx->cr >> %u) & 0xFu;", s - PGEN_SLOT_CR, 28 - 4 * (s - PGEN_SLOT_CR));
    const slot_place p = place_of(s);
    return p.local + " = " + p.field + ";";
}

// Bit n of single says that FPR n currently holds a single. For such a register the float local is
// the one kept up to date, so the context is filled from it, widened, and not from the double
// local, which may be behind.
std::string pgen_slot_store(unsigned s, uint32_t single) {
    if (s >= PGEN_SLOT_FPR && s < PGEN_SLOT_VR && (single >> (s - PGEN_SLOT_FPR) & 1))
        return pgen_fmt("ctx->fpr[%u] = (double)s%u;", s - PGEN_SLOT_FPR, s - PGEN_SLOT_FPR);
    if (is_vr(s)) return pgen_fmt("%s(ctx->vr[%u], v%u);", PGEN_NAME(VR_STORE), s - PGEN_SLOT_VR, s - PGEN_SLOT_VR);
    if (is_cr(s)) {
        unsigned f = s - PGEN_SLOT_CR, sh = 28 - 4 * f;
        // Replaces one nibble and keeps the rest: for field 2 the shift is 20 and the mask
        // 0xFF0FFFFF. The local is not masked here, so each statement that sets a CR local must
        // leave nothing above its low four bits, or the extra bits would spill into the
        // neighbouring field.
        return pgen_fmt("ctx->cr = (ctx->cr & 0x%08Xu) | c%u << %u;", ~(0xFu << sh), f, sh);
    }
    const slot_place p = place_of(s);
    return p.field + " = " + p.local + ";";
}

// The vector and CR entries leave the context field empty, because just the type and the name are
// used here.
std::string pgen_slot_local(unsigned s, std::string* type) {
    const slot_place p = is_vr(s)   ? slot_place{PGEN_NAME(VR_TYPE), pgen_fmt("v%u", s - PGEN_SLOT_VR), ""}
                         : is_cr(s) ? slot_place{"uint32_t", pgen_fmt("c%u", s - PGEN_SLOT_CR), ""}
                                    : place_of(s);
    *type = p.type;
    return p.local;
}

// The type put in front must agree with the one pgen_slot_local reports for the same slot, as both
// describe the same local.
std::string pgen_slot_declare(unsigned s) {
    // A vector register is a host vector value (kept in a host vector register).
    if (is_vr(s)) return std::string(PGEN_NAME(VR_TYPE)) + " " + pgen_slot_load(s);
    if (is_cr(s)) return "uint32_t " + pgen_slot_load(s);
    return place_of(s).type + " " + pgen_slot_load(s);
}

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
    // A null result means the operation is not in this table, which the callers use to move on to
    // their next group of forms.
    for (const op_fn& e : table)
        if (e.op == op) return e.fn;
    return nullptr;
}

// The ull suffix makes the generated arithmetic unsigned and 64 bits wide. A negative immediate
// arrives already sign-extended, so -8 is written as 0xFFFFFFFFFFFFFFF8ull.
std::string lit(uint64_t v) { return v < 10 ? pgen_fmt("%lluull", (unsigned long long)v) : pgen_fmt("0x%llXull", (unsigned long long)v); }
// expr plus a signed constant, written as an unsigned 64-bit sum.
std::string plus(const std::string& expr, int64_t v) {
    // RA0 gives the text 0 when the instruction names r0 as its base, and the sum then folds into
    // one literal: addi r3, 0, -1 becomes r3 = 0xFFFFFFFFFFFFFFFFull.
    if (expr == "0") return lit((uint64_t)v);
    if (v == 0) return expr;
    if (v > 0) return expr + pgen_fmt(" + %lldull", (long long)v);
    // A negative constant becomes a subtraction of its magnitude, so a displacement of -16 from r1
    // reads r1 - 16ull. The callers pass displacements and immediates of at most 32 bits, so
    // negating v cannot overflow.
    return expr + pgen_fmt(" - %lldull", (long long)-v);
}

// The scalar loads and stores: access width, value kind and addressing form.
struct mem_form {
    pgen_op op;
    // Width of the access in bytes: 1, 2, 4 or 8. The functions that pick a helper by size treat
    // whatever is not 1, 2 or 4 as 8.
    uint8_t size;
    // Loads: 'z' zero-extended, 's' sign-extended, 'r' byte-reversed, 'f' lfs,
    // 'g' lfd. Stores: 'w' plain, 'R' byte-reversed, 'h' stfs, 'k' stfd,
    // 'i' stfiwx.
    char kind;
    char form;  // 'd' register + displacement, 'q' DS form, 'x' register + register
    // The update forms write the effective address back to rA after the access.
    bool update;
};

// Lists the plain loads and stores, integer and floating point, one row for each operation. Both
// emitter::mem and pgen_frame_store work from it, so a new row reaches the two at once.
// Multiple-word, reservation and cache-line operations are not here, because one row cannot
// describe them; mem handles them after this lookup fails.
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
    {PGEN_OP_LFS, 4, 'f', 'd', false},    {PGEN_OP_LFSU, 4, 'f', 'd', true},    {PGEN_OP_LFSX, 4, 'f', 'x', false},
    {PGEN_OP_LFSUX, 4, 'f', 'x', true},   {PGEN_OP_LFD, 8, 'g', 'd', false},    {PGEN_OP_LFDU, 8, 'g', 'd', true},
    {PGEN_OP_LFDX, 8, 'g', 'x', false},   {PGEN_OP_LFDUX, 8, 'g', 'x', true},   {PGEN_OP_STFS, 4, 'h', 'd', false},
    {PGEN_OP_STFSU, 4, 'h', 'd', true},   {PGEN_OP_STFSX, 4, 'h', 'x', false},  {PGEN_OP_STFSUX, 4, 'h', 'x', true},
    {PGEN_OP_STFD, 8, 'k', 'd', false},   {PGEN_OP_STFDU, 8, 'k', 'd', true},   {PGEN_OP_STFDX, 8, 'k', 'x', false},
    {PGEN_OP_STFDUX, 8, 'k', 'x', true},  {PGEN_OP_STFIWX, 4, 'i', 'x', false},
};

// Null means the operation has no row. fp uses that to tell a floating-point load or store from
// arithmetic, and mem to go on to its special cases.
const mem_form* mem_form_of(pgen_op op) {
    for (const mem_form& f : k_mem)
        if (f.op == op) return &f;
    return nullptr;
}

// Has to name each store kind used in k_mem; a new store letter left out here would make
// pgen_frame_store turn its instruction down.
bool is_store(const mem_form& f) { return f.kind == 'w' || f.kind == 'R' || f.kind == 'h' || f.kind == 'k' || f.kind == 'i'; }

// The ordinary loads, which take the window and a guest address. The functions below pick the same
// widths from other helper families, and load and emit_store choose the family from what the
// environment says is already known.
const char* read_fn(unsigned size) {
    switch (size) {
    case 1: return PGEN_NAME(READ8W);
    case 2: return PGEN_NAME(READ16W);
    case 4: return PGEN_NAME(READ32W);
    default: return PGEN_NAME(READ64W);
    }
}

const char* raw_read_fn(unsigned size) {
    switch (size) {
    case 1: return PGEN_NAME(READ8_RAW);
    case 2: return PGEN_NAME(READ16_RAW);
    case 4: return PGEN_NAME(READ32_RAW);
    default: return PGEN_NAME(READ64_RAW);
    }
}

// These helpers take one argument, a host address, where the other read families take the window
// and a guest address.
const char* at_read_fn(unsigned size) {
    switch (size) {
    case 1: return PGEN_NAME(READ8_AT);
    case 2: return PGEN_NAME(READ16_AT);
    case 4: return PGEN_NAME(READ32_AT);
    default: return PGEN_NAME(READ64_AT);
    }
}

const char* write_fn(unsigned size) {
    switch (size) {
    case 1: return PGEN_NAME(WRITE8W);
    case 2: return PGEN_NAME(WRITE16W);
    case 4: return PGEN_NAME(WRITE32W);
    default: return PGEN_NAME(WRITE64W);
    }
}

// The helpers for a run of frame stores also take the run's span and this store's place in it,
// ahead of the address and the value.
const char* frame_write_fn(unsigned size) {
    switch (size) {
    case 1: return PGEN_NAME(FRAME_WRITE8);
    case 2: return PGEN_NAME(FRAME_WRITE16);
    case 4: return PGEN_NAME(FRAME_WRITE32);
    default: return PGEN_NAME(FRAME_WRITE64);
    }
}

const char* write_in_fn(unsigned size) {
    switch (size) {
    case 1: return PGEN_NAME(WRITE8_IN);
    case 2: return PGEN_NAME(WRITE16_IN);
    case 4: return PGEN_NAME(WRITE32_IN);
    default: return PGEN_NAME(WRITE64_IN);
    }
}

// There is no case for one byte, which would come out as the 64-bit swap; the byte-reversed rows
// of k_mem have widths 2, 4 and 8.
const char* bswap_fn(unsigned size) {
    return size == 2 ? "__builtin_bswap16" : size == 4 ? "__builtin_bswap32" : "__builtin_bswap64";
}

const char* uint_type(unsigned size) { return size == 2 ? "uint16_t" : size == 4 ? "uint32_t" : "uint64_t"; }

// The name of the window local that the inline load and store tests read.
constexpr const char* k_window = "w_";

// Builds the text for one instruction. An operand's text and its entry in info are made together:
// asking for R(3) both returns r3 and marks that register as read. Ask for an operand only on a
// path that uses it, and do not write a local's name by hand unless the read is already counted or
// is of a value this instruction has just written.
struct emitter {
    const pgen_emit_env& env;
    uint32_t addr, w;
    // Receives the pieces in order. pgen_emit_insn points it at a list of its own, so text is
    // merged with earlier text of the same instruction and not with that of the one before.
    pgen_pieces* out;
    std::string* why;
    pgen_insn_info& info;
    std::string ind = "    ";

    // Consecutive lines share one text piece.
    void line(const std::string& s) {
        // A flush, reload or jump ends the current text piece, and the next line starts a new one,
        // so the requests keep their exact place between the statements.
        if (out->empty() || out->back().kind != PGEN_PIECE_TEXT) out->push_back({PGEN_PIECE_TEXT, std::string()});
        std::string& t = out->back().text;
        t.append(ind);
        t.append(s);
        t.push_back('\n');
    }
    // The piece holds no statements, just the indentation in force where it was asked for.
    void request(pgen_piece_kind kind) { out->push_back({kind, ind}); }
    // A local jump, optionally headed ("if (x) ").
    void jump(const std::string& head, uint32_t target) { out->push_back({PGEN_PIECE_GOTO, ind + head, target}); }
    // A block, optionally headed ("if (x) "); close() ends it.
    void open(const std::string& head = std::string()) {
        line(head + "{");
        ind += "    ";
    }
    void close() {
        // The indentation shrinks before the brace is written, so that the brace lines up with its
        // opening line. Each close needs an open before it: taking four characters off an empty
        // indentation would wrap round.
        ind.resize(ind.size() - 4);
        line("}");
    }
    void flush() { request(PGEN_PIECE_FLUSH); }
    void reload() { request(PGEN_PIECE_RELOAD); }
    // Returns false so that a method can leave with return no(...). The message is written without
    // a test, so why must not be null.
    bool no(const char* reason) {
        *why = reason;
        return false;
    }

    // ---- the locals -------------------------------------------------------
    std::string ref(unsigned slot, std::string name) {
        // Marks the register's value from before this instruction as needed. A slot that is only
        // written must not be marked, or it would look as if it had to be loaded first.
        info.use.set(slot);
        return name;
    }
    std::string defd(unsigned slot, std::string name) {
        info.def.set(slot);
        return name;
    }
    std::string both(unsigned slot, std::string name) {
        info.use.set(slot);
        info.def.set(slot);
        return name;
    }
    std::string R(unsigned n) { return ref(PGEN_SLOT_GPR + n, pgen_fmt("r%u", n)); }
    // rA as a base or addend, 0 when the instruction names r0.
    std::string RA0(unsigned n) { return n ? R(n) : std::string("0"); }
    // A register known to hold a single is read as its float copy widened
    // (the same value), so that only the float is kept up to date.
    std::string F(unsigned n) {
        // The cast text is counted as a read of the FPR slot like the double itself, and the
        // shadow bit adds that the float copy is involved.
        if (env.fpr_single >> n & 1) {
            info.shadows |= 1u << n;
            return ref(PGEN_SLOT_FPR + n, pgen_fmt("((double)s%u)", n));
        }
        return ref(PGEN_SLOT_FPR + n, pgen_fmt("f%u", n));
    }
    std::string V(unsigned n) { return ref(PGEN_SLOT_VR + n, pgen_fmt("v%u", n)); }
    std::string VD(unsigned n) { return defd(PGEN_SLOT_VR + n, pgen_fmt("v%u", n)); }
    std::string C(unsigned f) { return ref(PGEN_SLOT_CR + f, pgen_fmt("c%u", f)); }
    std::string xer() { return ref(PGEN_SLOT_XER, "xer"); }
    // A helper given the pointer may read XER and write it, so the slot counts as both. Where a
    // plain name is wanted with the same marking, callers strip the leading & with substr(1).
    std::string xer_ptr() { return both(PGEN_SLOT_XER, "&xer"); }
    std::string ctr() { return ref(PGEN_SLOT_CTR, "ctr"); }
    std::string vscr() { return ref(PGEN_SLOT_VSCR, "vscr"); }
    std::string vscr_ptr() { return both(PGEN_SLOT_VSCR, "&vscr"); }
    std::string fpscr() { return ref(PGEN_SLOT_FPSCR, "fpscr"); }
    std::string fpscr_ptr() { return both(PGEN_SLOT_FPSCR, "&fpscr"); }
    // CR bit b (0 is CR0.LT) as 0 or 1, and the whole word.
    std::string cr_bit(unsigned b) { return pgen_fmt("((%s >> %u) & 1u)", C(b / 4).c_str(), 3 - b % 4); }
    // Puts the word together from the eight field locals, so a use of it marks every CR field as
    // read, even when the instruction cares about one of them.
    std::string cr_word() {
        std::string s = "(";
        for (unsigned f = 0; f < 8; f++) s += (f ? " | " : "") + C(f) + (f < 7 ? pgen_fmt(" << %u", 28 - 4 * f) : "");
        return s + ")";
    }

    // CR0 from the register just written, for the record forms (a read of
    // the value just written, not of the register's earlier value).
    void record(unsigned reg, bool rc) {
        if (!rc) return;
        // The register is named directly and not through R(), which would mark its earlier value
        // as read. XER is read for its summary overflow bit, which goes into the field's SO.
        set_cr(0, pgen_fmt("%s(r%u, %s)", PGEN_NAME(REC), reg, xer().c_str()));
        known_cr(0, pgen_fmt("(int64_t)r%u < 0", reg), pgen_fmt("(int64_t)r%u > 0", reg), pgen_fmt("r%u == 0", reg),
                 "(xer >> 31)", pgen_slots().set(PGEN_SLOT_GPR + reg));
    }
    // Records, next to the nibble itself, a C++ condition for each bit of a CR field in the order
    // LT, GT, EQ, SO, the order in which a branch's BI counts them. reads names the registers the
    // conditions depend on; if one of those changes, the texts no longer describe the field. There
    // is room for one field, so a second call replaces the first.
    void known_cr(unsigned field, std::string lt, std::string gt, std::string eq, std::string so, pgen_slots reads) {
        info.cr.field = (int)field;
        info.cr.cond[0] = std::move(lt);
        info.cr.cond[1] = std::move(gt);
        info.cr.cond[2] = std::move(eq);
        info.cr.cond[3] = std::move(so);
        info.cr.reads = reads;
    }
    // rn = value. r1 goes to the context at once.
    void set(unsigned reg, const std::string& value, bool rc = false) {
        // r1 is written through to the context, so it never needs a flush.
        if (reg == 1) info.use.set(PGEN_SLOT_GPR + 1), info.sets_r1 = true;
        else info.def.set(PGEN_SLOT_GPR + reg);
        line(pgen_fmt("r%u = %s;", reg, value.c_str()));
        if (reg == 1) line("ctx->gpr[1] = r1;");
        // Comes after the assignment because the record text compares the register's new value
        // with zero.
        record(reg, rc);
    }
    // rA = a mask's value; the mask of a table lookup also keeps its index
    // (env.mask_index): the low bits it keeps, which it then shifts, or
    // else its whole result.
    void set_mask(unsigned reg, const std::string& value, bool rc) {
        // Outside a table lookup the index name is empty and the mask is an ordinary assignment.
        if (env.mask_index.empty()) return set(reg, value, rc);
        unsigned bits, shift;
        if (!pgen_mask_low_bits(w, &bits, &shift)) {
            line(env.mask_index + " = " + value + ";");
            return set(reg, env.mask_index, rc);
        }
        // The index is taken from rS before the target is set, which matters when both are the
        // same register. With 8 bits, a shift of 2, rS in r4 and the target r3, the index becomes
        // (uint64_t)(uint8_t)r4 and r3 becomes the index << 2. The mask's own text in value is not
        // used on this path.
        line(pgen_fmt("%s = (uint64_t)(%s)%s;", env.mask_index.c_str(), bits == 8 ? "uint8_t" : "uint16_t",
                      R(pgen_rd(w)).c_str()));
        set(reg, shift ? pgen_fmt("%s << %u", env.mask_index.c_str(), shift) : env.mask_index, rc);
    }
    // Writes the double local alone. Where the result is a single, the caller also has to set the
    // float copy, as the lfs case does beforehand and single_copy does afterwards.
    void set_f(unsigned reg, const std::string& value) {
        line(defd(PGEN_SLOT_FPR + reg, pgen_fmt("f%u", reg)) + " = " + value + ";");
    }
    void set_cr(unsigned field, const std::string& nibble) {
        line(defd(PGEN_SLOT_CR + field, pgen_fmt("c%u", field)) + " = " + nibble + ";");
    }
    void set_ctr(const std::string& value) { line(defd(PGEN_SLOT_CTR, "ctr") + " = " + value + ";"); }
    std::string call(const char* fn, const std::string& args) { return std::string(fn) + "(" + args + ")"; }
    std::string xer_call(const char* fn, const std::string& args) { return call(fn, xer_ptr() + ", " + args); }
    // A load through the window, by the width's function or the one given;
    // inside a window its loop has tested, the width's load without a test.
    // A table lookup's load reads its entry at the host address given.
    std::string load(unsigned size, const std::string& ea, const char* fn = nullptr) {
        info.loads = true;
        // A lookup's entry address replaces the whole guest address, so ea is not used. A caller
        // that names its own function skips this path, as the single-precision loads do.
        if (!fn && !env.table_entry.empty()) return pgen_fmt("%s(%s)", at_read_fn(size), env.table_entry.c_str());
        if (!fn) fn = env.window_known ? raw_read_fn(size) : read_fn(size);
        return pgen_fmt("%s(%s, %s)", fn, k_window, ea.c_str());
    }
    // A store through the window, as a statement; inside a window its loop
    // has tested, without the window's part of the test; in a run of frame
    // stores, at its place in the run's span.
    void emit_store(unsigned size, const std::string& ea, const std::string& value) {
        // A store sets loads as well, since its text names the window local just as a load's does.
        // The store-conditionals, whose text does not use the window, set stores alone.
        info.loads = info.stores = true;
        // A non-zero frame is the span of the run this store belongs to. It is tested first, so it
        // wins over a window already known.
        if (env.frame) {
            line(pgen_fmt("%s(%s, %s, %uu, %s, %s);", frame_write_fn(size), k_window, env.frame, env.frame_at, ea.c_str(),
                          value.c_str()));
            return;
        }
        line(pgen_fmt("%s(%s, %s, %s);", env.window_known ? write_in_fn(size) : write_fn(size), k_window, ea.c_str(),
                      value.c_str()));
    }

    bool integer(pgen_op op);
    bool cr(pgen_op op);
    bool mem(pgen_op op);
    bool branch(pgen_op op);
    bool sys(pgen_op op);
    bool fp(pgen_op op);
    void single_copy(unsigned d);
    bool vector(pgen_op op);
    void tail_to(uint32_t target);
    void indirect_branch();
    void search(const std::vector<uint32_t>& t, size_t lo, size_t hi);
    std::string branch_cond(unsigned bo, unsigned bi);
};

// Tries three groups in turn: the arithmetic forms with an overflow variant, the one-operand
// helpers, then the rest case by case. Forms with side effects on XER go through xer_call, so that
// XER is marked as read and written; those with a simple C++ equivalent are written as plain
// operators on unsigned 64-bit locals, which wrap as the guest's registers do.
bool emitter::integer(pgen_op op) {
    const unsigned d = pgen_rd(w), a = pgen_ra(w), b = pgen_rb(w);
    // Each operand is read, and counted as read, only where a form uses it.
    auto ra = [&] { return R(a); };
    auto rb = [&] { return R(b); };
    const int64_t si = pgen_simm(w);
    const uint64_t ui = pgen_uimm(w);
    const bool rc = pgen_rc(w), oe = pgen_oe(w);
    // The logical, shift and rotate forms name their target rA and source rS.
    const unsigned s = d;
    auto rs = [&] { return R(s); };

    // XO-form arithmetic: {plain, overflow form or null}; an overflow form
    // without a helper is reported.
    struct xo_pair {
        pgen_op op;
        const char* plain;
        const char* ovf;
        int args;  // 1: rA only; 2: rA, rB
        // Says that the plain form also needs XER. The overflow forms take it regardless: mullw is
        // MULLW's helper on rA and rB alone, while mullwo's gets &xer ahead of them.
        bool carry;
    };
    static const xo_pair xo[] = {
        {PGEN_OP_ADDC, PGEN_NAME(ADDC), PGEN_NAME(ADDCO), 2, true},
        {PGEN_OP_ADDE, PGEN_NAME(ADDE), PGEN_NAME(ADDEO), 2, true},
        {PGEN_OP_ADDZE, PGEN_NAME(ADDZE), PGEN_NAME(ADDZEO), 1, true},
        {PGEN_OP_ADDME, PGEN_NAME(ADDME), PGEN_NAME(ADDMEO), 1, true},
        {PGEN_OP_SUBFC, PGEN_NAME(SUBFC), PGEN_NAME(SUBFCO), 2, true},
        {PGEN_OP_SUBFE, PGEN_NAME(SUBFE), PGEN_NAME(SUBFEO), 2, true},
        {PGEN_OP_SUBFZE, PGEN_NAME(SUBFZE), PGEN_NAME(SUBFZEO), 1, true},
        {PGEN_OP_SUBFME, PGEN_NAME(SUBFME), PGEN_NAME(SUBFMEO), 1, true},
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
        // The high multiplies have no overflow helper, so a set OE bit is turned down here before
        // any text is made.
        if (oe && !x.ovf) return no("overflow-recording form without a translation");
        std::string args = x.args == 2 ? ra() + ", " + rb() : ra();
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
        set(a, call(fn, rs()), rc);
        return true;
    }

    switch (op) {
    case PGEN_OP_ADDI: set(d, plus(RA0(a), si)); return true;
    // The immediate is shifted as unsigned, cut to 32 bits and sign-extended again. An immediate
    // of -1 gives 0xFFFF0000 and then -65536; with r0 as the base, -32768 gives the literal
    // 0xFFFFFFFF80000000ull.
    case PGEN_OP_ADDIS: set(d, plus(RA0(a), (int64_t)(int32_t)(uint32_t)((uint64_t)si << 16))); return true;
    case PGEN_OP_ADDIC:
    // The record form is an operation of its own, so the choice depends on op and not on the
    // word's Rc bit. The operand is ra() and not RA0, because r0 here means the register.
    case PGEN_OP_ADDIC_RC:
        set(d, xer_call(PGEN_NAME(ADDIC), ra() + pgen_fmt(", %lldll", (long long)si)), op == PGEN_OP_ADDIC_RC);
        return true;
    case PGEN_OP_SUBFIC: set(d, xer_call(PGEN_NAME(SUBFIC), ra() + pgen_fmt(", %lldll", (long long)si))); return true;
    // The product is unsigned, which gives the same low 64 bits as a signed one, so a negative
    // factor can be used in its sign-extended form.
    case PGEN_OP_MULLI: set(d, ra() + " * " + lit((uint64_t)si)); return true;
    case PGEN_OP_ORI:
        // A no-op still succeeds, leaving no text and no slots marked. With different registers a
        // zero immediate becomes a plain copy.
        if (s == a && ui == 0) return true;  // nop
        set(a, ui ? rs() + " | " + lit(ui) : rs());
        return true;
    case PGEN_OP_ORIS: set(a, ui ? rs() + " | " + lit(ui << 16) : rs()); return true;
    case PGEN_OP_XORI: set(a, ui ? rs() + " ^ " + lit(ui) : rs()); return true;
    case PGEN_OP_XORIS: set(a, ui ? rs() + " ^ " + lit(ui << 16) : rs()); return true;
    case PGEN_OP_ANDI_RC: set_mask(a, rs() + " & " + lit(ui), true); return true;
    case PGEN_OP_ANDIS_RC: set(a, rs() + " & " + lit(ui << 16), true); return true;
    case PGEN_OP_ADD:
        set(d, oe ? xer_call(PGEN_NAME(ADDO), ra() + ", " + rb()) : ra() + " + " + rb(), rc);
        return true;
    // Subtract-from takes rA away from rB, so the plain text swaps the operands: subf r3, r4, r5
    // gives r3 = r5 - r4. The overflow helper receives them in instruction order, rA first.
    case PGEN_OP_SUBF:
        set(d, oe ? xer_call(PGEN_NAME(SUBFO), ra() + ", " + rb()) : rb() + " - " + ra(), rc);
        return true;
    case PGEN_OP_NEG: set(d, oe ? xer_call(PGEN_NAME(NEGO), ra()) : "0 - " + ra(), rc); return true;
    case PGEN_OP_AND: set(a, rs() + " & " + rb(), rc); return true;
    case PGEN_OP_ANDC: set(a, rs() + " & ~" + rb(), rc); return true;
    // Both sources the same is the usual register move, written as a copy.
    case PGEN_OP_OR: set(a, s == b ? rs() : rs() + " | " + rb(), rc); return true;
    case PGEN_OP_ORC: set(a, rs() + " | ~" + rb(), rc); return true;
    case PGEN_OP_XOR: set(a, rs() + " ^ " + rb(), rc); return true;
    case PGEN_OP_NOR: set(a, "~(" + rs() + " | " + rb() + ")", rc); return true;
    case PGEN_OP_NAND: set(a, "~(" + rs() + " & " + rb() + ")", rc); return true;
    case PGEN_OP_EQV: set(a, "~(" + rs() + " ^ " + rb() + ")", rc); return true;
    // Counts the set bits of each byte into that same byte, so 0x0103 gives 0x0102. The braces
    // keep s_ and r_ local, and the source is copied once because the loop reads it eight times.
    case PGEN_OP_POPCNTB:
        open();
        line("const uint64_t s_ = " + rs() + ";");
        line("uint64_t r_ = 0;");
        line("for (unsigned i_ = 0; i_ < 64; i_ += 8) r_ |= (uint64_t)__builtin_popcount((unsigned)(s_ >> i_) & 0xFFu) << i_;");
        set(a, "r_");
        close();
        return true;
    // The count comes from a register and can reach or pass the operand's width, where a C++ shift
    // is undefined, so the register shifts go through helpers and not through << and >>.
    case PGEN_OP_SLW: set(a, call(PGEN_NAME(SLW), rs() + ", " + rb()), rc); return true;
    case PGEN_OP_SRW: set(a, call(PGEN_NAME(SRW), rs() + ", " + rb()), rc); return true;
    case PGEN_OP_SLD: set(a, call(PGEN_NAME(SLD), rs() + ", " + rb()), rc); return true;
    case PGEN_OP_SRD: set(a, call(PGEN_NAME(SRD), rs() + ", " + rb()), rc); return true;
    case PGEN_OP_SRAW: set(a, xer_call(PGEN_NAME(SRAW), rs() + ", " + rb()), rc); return true;
    case PGEN_OP_SRAD: set(a, xer_call(PGEN_NAME(SRAD), rs() + ", " + rb()), rc); return true;
    // The rB field holds the shift count itself here, so b is printed as a number and no register
    // is read.
    case PGEN_OP_SRAWI: set(a, xer_call(PGEN_NAME(SRAWI), rs() + pgen_fmt(", %u", b)), rc); return true;
    case PGEN_OP_SRADI: set(a, xer_call(PGEN_NAME(SRADI), rs() + pgen_fmt(", %u", pgen_sh6(w))), rc); return true;
    case PGEN_OP_RLWINM:
        set_mask(a, call(PGEN_NAME(RLWINM_I), rs() + pgen_fmt(", %u, %u, %u", b, pgen_f5(w), pgen_me(w))), rc);
        return true;
    case PGEN_OP_RLWNM:
        set(a, call(PGEN_NAME(RLWNM), rs() + ", " + rb() + pgen_fmt(", %u, %u", pgen_f5(w), pgen_me(w))), rc);
        return true;
    // The insert forms keep the bits of rA outside the mask, so rA is an operand as well as the
    // target and counts as read.
    case PGEN_OP_RLWIMI:
        set(a, call(PGEN_NAME(RLWIMI), ra() + ", " + rs() + pgen_fmt(", %u, %u, %u", b, pgen_f5(w), pgen_me(w))), rc);
        return true;
    case PGEN_OP_RLDICL:
        set_mask(a, call(PGEN_NAME(RLDICL_I), rs() + pgen_fmt(", %u, %u", pgen_sh6(w), pgen_mb6(w))), rc);
        return true;
    // The six-bit field that pgen_mb6 extracts is the mask's end in this form and not its
    // beginning; the same goes for rldcr.
    case PGEN_OP_RLDICR:
        set(a, call(PGEN_NAME(RLDICR_I), rs() + pgen_fmt(", %u, %u", pgen_sh6(w), pgen_mb6(w))), rc);
        return true;
    case PGEN_OP_RLDIC:
        set_mask(a, call(PGEN_NAME(RLDIC_I), rs() + pgen_fmt(", %u, %u", pgen_sh6(w), pgen_mb6(w))), rc);
        return true;
    case PGEN_OP_RLDIMI:
        set(a, call(PGEN_NAME(RLDIMI), ra() + ", " + rs() + pgen_fmt(", %u, %u", pgen_sh6(w), pgen_mb6(w))), rc);
        return true;
    case PGEN_OP_RLDCL:
        set(a, call(PGEN_NAME(RLDCL), rs() + ", " + rb() + pgen_fmt(", %u", pgen_mb6(w))), rc);
        return true;
    case PGEN_OP_RLDCR:
        set(a, call(PGEN_NAME(RLDCR), rs() + ", " + rb() + pgen_fmt(", %u", pgen_mb6(w))), rc);
        return true;
    default: return no("integer instruction without a translation");
    }
}

bool emitter::cr(pgen_op op) {
    const unsigned d = pgen_rd(w), a = pgen_ra(w), b = pgen_rb(w);
    static const op_fn crl[] = {
        {PGEN_OP_CRAND, PGEN_NAME(CRAND)}, {PGEN_OP_CROR, PGEN_NAME(CROR)},   {PGEN_OP_CRXOR, PGEN_NAME(CRXOR)},
        {PGEN_OP_CRNAND, PGEN_NAME(CRNAND)}, {PGEN_OP_CRNOR, PGEN_NAME(CRNOR)}, {PGEN_OP_CREQV, PGEN_NAME(CREQV)},
        {PGEN_OP_CRANDC, PGEN_NAME(CRANDC)}, {PGEN_OP_CRORC, PGEN_NAME(CRORC)},
    };
    if (const char* fn = fn_of(crl, op)) {
        // The helper works on the whole word; only the target's field changes.
        open();
        line("uint32_t cr_ = " + cr_word() + ";");
        line(pgen_fmt("%s(&cr_, %u, %u, %u);", fn, d, a, b));
        // Takes just the target's nibble back out of the word: target bit 6 lies in field 1, so
        // the shift is 24. The other fields are read to build the word but not marked as written,
        // and their locals stay as they were.
        set_cr(d / 4, pgen_fmt("(cr_ >> %u) & 0xFu", 28 - 4 * (d / 4)));
        close();
        return true;
    }

    const bool l64 = pgen_cmp_l(w);
    // Emits the helper call that sets the field, then records the same comparison as C++
    // conditions for a branch that follows. The casts carry the form's width and sign: cmpwi r3, 0
    // has (int32_t)r3 < (int32_t)0ull for LT, so the upper half of the register plays no part.
    auto compare = [&](const char* fn, bool is_signed, const std::string& rhs, bool rhs_reg) {
        set_cr(pgen_crfd(w), pgen_fmt("%s(%s, %s, %s)", fn, R(a).c_str(), rhs.c_str(), xer().c_str()));
        const char* t = is_signed ? (l64 ? "int64_t" : "int32_t") : (l64 ? "uint64_t" : "uint32_t");
        const std::string x = pgen_fmt("(%s)r%u", t, a), y = pgen_fmt("(%s)%s", t, rhs.c_str());
        pgen_slots reads;
        reads.set(PGEN_SLOT_GPR + a);
        // In the immediate forms the bits of the rB field belong to the constant, so marking them
        // as a register would record a read that does not happen.
        if (rhs_reg) reads.set(PGEN_SLOT_GPR + b);
        known_cr(pgen_crfd(w), x + " < " + y, x + " > " + y, x + " == " + y, "(xer >> 31)", reads);
        return true;
    };
    switch (op) {
    case PGEN_OP_CMPI: return compare(l64 ? PGEN_NAME(CMPD) : PGEN_NAME(CMPW), true, lit((uint64_t)pgen_simm(w)), false);
    case PGEN_OP_CMPLI: return compare(l64 ? PGEN_NAME(CMPLD) : PGEN_NAME(CMPLW), false, lit(pgen_uimm(w)), false);
    case PGEN_OP_CMP: return compare(l64 ? PGEN_NAME(CMPD) : PGEN_NAME(CMPW), true, R(b), true);
    case PGEN_OP_CMPL: return compare(l64 ? PGEN_NAME(CMPLD) : PGEN_NAME(CMPLW), false, R(b), true);
    case PGEN_OP_MCRF: set_cr(pgen_crfd(w), C(pgen_crfs(w))); return true;
    case PGEN_OP_MFCR: set(d, "(uint64_t)" + cr_word()); return true;
    case PGEN_OP_MFOCRF: set(d, pgen_fmt("%s(%s, 0x%02X)", PGEN_NAME(MFOCRF), cr_word().c_str(), pgen_fxm(w))); return true;
    case PGEN_OP_MTCRF:
    case PGEN_OP_MTOCRF:
        // The field mask counts from its top bit: 0x80 selects CR0, taken from bits 31 to 28 of
        // the register, and 0x01 selects CR7. Any number of fields can be set by one instruction.
        for (unsigned f = 0; f < 8; f++)
            if (pgen_fxm(w) & (0x80u >> f)) set_cr(f, pgen_fmt("(uint32_t)(%s >> %u) & 0xFu", R(d).c_str(), 28 - 4 * f));
        return true;
    case PGEN_OP_MCRXR:
        // XER is a 32-bit local, so the shift leaves the top nibble with nothing above it. The
        // copy has to come before the next line clears those four bits.
        set_cr(pgen_crfd(w), xer() + " >> 28");
        line(xer_ptr().substr(1) + " &= 0x0FFFFFFFu;");
        return true;
    default: return no("condition-register instruction without a translation");
    }
}

// Checks run from special to general: the TOC reload and the entry-value reload are ordinary ld
// words that the table would also match, so they have to be caught first. Operations without a
// table row are left to the switch at the end.
bool emitter::mem(pgen_op op) {
    const unsigned d = pgen_rd(w), a = pgen_ra(w), b = pgen_rb(w);

    // The guest's TOC reload from its caller-frame slot, ld r2, 40(r1), stands
    // for the module TOC: no memory access.
    if (w == 0xE8410028u) {
        set(2, lit(env.toc));
        return true;
    }
    // A prologue's save of a non-volatile register, reloaded: its entry value.
    if (env.entry_restore && op == PGEN_OP_LD) {
        set(d, pgen_fmt("e%u", d));
        return true;
    }

    if (const mem_form* f = mem_form_of(op)) {
        std::string ea;
        // In the indexed form an rA field of 0 means no base, which leaves rB alone.
        if (f->form == 'x') ea = a ? R(a) + " + " + R(b) : R(b);
        else ea = plus(f->update ? R(a) : RA0(a), f->form == 'q' ? pgen_ds(w) : pgen_simm(w));
        const bool store = is_store(*f);
        // Builds the access for an address text e, which is the full expression for the plain
        // forms and the name ea for the update forms.
        auto access = [&](const std::string& e) {
            switch (f->kind) {
            case 'z': set(d, load(f->size, e)); break;
            // The value is narrowed to the signed type of its width and then widened, so a
            // halfword of 0x8000 becomes 0xFFFFFFFFFFFF8000 in the register.
            case 's':
                set(d, pgen_fmt("(uint64_t)(int64_t)(%s)%s", f->size == 2 ? "int16_t" : "int32_t", load(f->size, e).c_str()));
                break;
            case 'r': set(d, call(bswap_fn(f->size), load(f->size, e))); break;
            case 'f':
                // The single first: the register now holds one, and its
                // double is the single widened.
                info.shadows |= 1u << d;
                {
                    const char* fn = env.single_for_stores
                                         ? (env.window_known ? PGEN_NAME(READ_WORD_SINGLE_RAW) : PGEN_NAME(READ_WORD_SINGLE_W))
                                         : (env.window_known ? PGEN_NAME(READ_SINGLE_RAW) : PGEN_NAME(READ_SINGLE_W));
                    const std::string value = load(4, e, fn);
                    info.single_load = (int)d;
                    line(pgen_fmt("s%u = %s;", d, value.c_str()));
                    // The load's text can be reused later by the plain form alone. In an update
                    // form it names ea, a local of a block that has closed by then.
                    if (!f->update) info.load_dest = (int)d, info.load_value = value;
                }
                set_f(d, pgen_fmt("(double)s%u", d));
                break;
            case 'g': set_f(d, call(PGEN_NAME(U2F), load(8, e))); break;
            case 'w': emit_store(f->size, e, R(d)); break;
            // The cast comes before the swap, so that just the low bytes the guest stores are
            // reversed: sthbrx swaps (uint16_t) of the register.
            case 'R': emit_store(f->size, e, call(bswap_fn(f->size), pgen_fmt("(%s)", uint_type(f->size)) + R(d))); break;
            case 'h': emit_store(4, e, call(PGEN_NAME(STFS_BITS), F(d))); break;
            case 'k': emit_store(8, e, call(PGEN_NAME(F2U), F(d))); break;
            // stfiwx stores the low 32 bits of the register's bit image, with no conversion to an
            // integer or a single.
            default: emit_store(4, e, "(uint32_t)" + call(PGEN_NAME(F2U), F(d))); break;
            }
        };
        if (!f->update) {
            access(ea);
            return true;
        }
        open();
        // The address is worked out once, before the access, and rA is set last. For stdu r1,
        // -16(r1) this stores the old r1 at r1 - 16 and then moves r1 there; setting r1 first
        // would store the new value.
        line("const uint64_t ea = " + ea + ";");
        access("ea");
        set(a, "ea");
        close();
        (void)store;
        return true;
    }

    switch (op) {
    case PGEN_OP_LMW:
    case PGEN_OP_STMW:
        open();
        // The base is read into ea before the first load, because lmw may overwrite rA on its way
        // up to r31.
        line("const uint64_t ea = " + plus(RA0(a), pgen_simm(w)) + ";");
        for (unsigned r = d; r < 32; r++) {
            // Successive registers use successive words: starting from r29, the addresses are ea,
            // ea + 4 and ea + 8.
            std::string at = r == d ? std::string("ea") : pgen_fmt("ea + %uull", 4 * (r - d));
            if (op == PGEN_OP_LMW) set(r, load(4, at));
            else emit_store(4, at, R(r));
        }
        close();
        return true;
    case PGEN_OP_DCBZ:
        // The PPU's cache line is 128 bytes; the zeros are ordinary guest stores.
        open();
        // Rounds down to the line, so 0x12B4 starts at 0x1280. The loop then writes sixteen zero
        // doublewords.
        line("const uint64_t ea = (" + (a ? R(a) + " + " + R(b) : R(b)) + ") & ~127ull;");
        line(pgen_fmt("for (uint64_t i_ = 0; i_ < 128; i_ += 8) %s(%s, ea + i_, 0);", write_fn(8), k_window));
        info.loads = info.stores = true;
        close();
        return true;
    case PGEN_OP_LWARX:
    case PGEN_OP_LDARX:
    case PGEN_OP_STWCX:
    case PGEN_OP_STDCX: {
        // Through the runtime's reservations; a store-conditional leaves
        // EQ for stored, and SO, in CR0.
        const std::string ea = "(uint32_t)(" + (a ? R(a) + " + " + R(b) : R(b)) + ")";
        if (op == PGEN_OP_LWARX) set(d, call(PGEN_NAME(LWARX), ea));
        else if (op == PGEN_OP_LDARX) set(d, call(PGEN_NAME(LDARX), ea));
        else {
            // The nibble for CR0 has 2 for EQ when the store was made and 1 for SO from XER's top
            // bit, with LT and GT clear. A store made while SO is set therefore gives 3.
            info.stores = true;
            const bool word = op == PGEN_OP_STWCX;
            const std::string v = word ? "(uint32_t)" + R(d) : R(d);
            set_cr(0, pgen_fmt("(%s(%s, %s) ? 2u : 0u) | %s >> 31", word ? PGEN_NAME(STWCX) : PGEN_NAME(STDCX),
                               ea.c_str(), v.c_str(), xer().c_str()));
        }
        return true;
    }
    case PGEN_OP_LSWI:
    case PGEN_OP_LSWX:
    case PGEN_OP_STSWI:
    // Reported as untranslated, which makes pgen_emit_insn return false with this message.
    case PGEN_OP_STSWX: return no("string loads and stores have no translation");
    default: return no("memory instruction without a translation");
    }
}

void emitter::tail_to(uint32_t target) {
    // The target reads its registers from the context, so the locals have to be written back
    // before this function returns. Leaving the target in the trampoline and returning, in place
    // of a nested call, keeps a chain of tail branches from growing the host stack.
    flush();
    line(pgen_fmt("%s = %s;", PGEN_NAME(TRAMPOLINE), pgen_func_name(target).c_str()));
    line("return;");
}

// The branch condition of BO and BI, after emitting the CTR decrement the
// counting forms make; "" when the branch is always taken.
std::string emitter::branch_cond(unsigned bo, unsigned bi) {
    std::string cond;
    // BO bit 4 clear means the branch counts. The decrement is emitted as a statement first, so
    // the test reads the new value; BO bit 2 then picks equal to zero over not equal. BO 16, the
    // bdnz form, gives ctr != 0.
    if (!(bo & 4)) {
        set_ctr(ctr() + " - 1");
        cond = (bo & 2) ? "ctr == 0" : "ctr != 0";
    }
    // BO bit 16 clear means a CR bit is tested, and BO bit 8 says which value branches: 12
    // branches when the bit is set, 4 when it is clear. With BO 20 neither test applies and the
    // result is empty.
    if (!(bo & 16)) {
        std::string bit = cr_bit(bi);
        // The field's condition itself, when the code just before set it.
        const pgen_cr_source* known = env.cr_known ? &env.cr_known[bi / 4] : nullptr;
        if (known && known->field == (int)(bi / 4) && !known->cond[bi % 4].empty()) {
            bit = "(" + known->cond[bi % 4] + ")";
            // The condition names registers in place of the CR local, so those must count as read
            // too; otherwise their locals might not be loaded when the text runs.
            info.use |= known->reads;
            if (bi % 4 == 3) info.use.set(PGEN_SLOT_XER);
        }
        // Both forms of the text are in parentheses, so the negation covers the whole condition.
        if (!(bo & 8)) bit = "!" + bit;
        cond = cond.empty() ? bit : cond + " && " + bit;
    }
    return cond;
}

// The known targets are reached by comparisons, as a binary search over
// their addresses; never a host jump table.
void emitter::search(const std::vector<uint32_t>& t, size_t lo, size_t hi) {
    // Covers the entries from lo up to but not including hi, which must be in ascending order for
    // the halving to work. Up to four are compared one by one; ten are split into five and five,
    // and each five into two and three. An address that matches none runs out of the nested blocks
    // to the code after them.
    if (hi - lo <= 4) {
        for (size_t i = lo; i < hi; i++) line(pgen_fmt("if (t_ == 0x%08Xu) goto %s;", t[i], pgen_label_name(t[i]).c_str()));
        return;
    }
    size_t mid = lo + (hi - lo) / 2;
    open(pgen_fmt("if (t_ < 0x%08Xu) ", t[mid]));
    search(t, lo, mid);
    close();
    open("else ");
    search(t, mid, hi);
    close();
}

// bctr: a known target is a local jump; any other one is a tail branch
// through the dispatcher, whose own drain runs in the caller.
void emitter::indirect_branch() {
    // The jumps to known targets stay inside this function, where the locals remain valid, so the
    // flush is needed just for the path that found no match and leaves.
    if (env.targets && !env.targets->empty()) {
        open();
        line("const uint32_t t_ = (uint32_t)" + ctr() + ";");
        search(*env.targets, 0, env.targets->size());
        close();
    }
    flush();
    line(pgen_fmt("%s(ctx);", PGEN_NAME(INDIRECT_CALL)));
    line("return;");
}

bool emitter::branch(pgen_op op) {
    // In a branch the fields where other instructions have rD and rA hold BO and BI.
    const unsigned bo = pgen_rd(w), bi = pgen_ra(w);
    const bool lk = pgen_lk(w);
    const uint32_t ret = addr + 4;
    switch (op) {
    case PGEN_OP_B:
    case PGEN_OP_BC: {
        int64_t disp = op == PGEN_OP_B ? pgen_li(w) : pgen_bd(w);
        // The sum is made in 64 bits and cut to 32, so a negative displacement works: from
        // 0x10200, a displacement of -0x10 gives 0x101F0. With the absolute bit set, the
        // displacement is the address.
        uint32_t target = (uint32_t)(pgen_aa(w) ? (uint64_t)disp : addr + (uint64_t)disp);
        std::string cond = op == PGEN_OP_B ? std::string() : branch_cond(bo, bi);
        // Stands outside the condition, so LR gets the return address whether or not the branch is
        // taken.
        if (lk) line(pgen_fmt("ctx->lr = 0x%08Xull;", ret));
        // bcl to the next instruction only reads the program counter into LR.
        if (lk && target == ret) return true;
        // Inside this function's range a branch without link becomes a goto with no flush, because
        // the label is reached with the same locals. The end address is not part of the range.
        const bool local = !lk && target >= env.start && target < env.end;
        if (local) {
            jump(cond.empty() ? std::string() : "if (" + cond + ") ", target);
            return true;
        }
        if (!cond.empty()) open("if (" + cond + ") ");
        if (lk) {
            flush();
            line(pgen_direct_call(target));
            reload();
            // The flush and reload sit inside the condition. Locals and context are known to agree
            // afterwards only if the branch has no condition; on the path not taken nothing was
            // written back.
            info.syncs = cond.empty();
        } else {
            tail_to(target);
        }
        if (!cond.empty()) close();
        return true;
    }
    case PGEN_OP_BCLR: {
        if (lk) {
            // A call through LR: the target is LR as it was, and LR is the
            // return address whether or not the call is made.
            open();
            // The target has to be saved first, since the next statement replaces LR with the
            // return address.
            line("const uint32_t t_ = (uint32_t)ctx->lr;");
            line(pgen_fmt("ctx->lr = 0x%08Xull;", ret));
            std::string cond = branch_cond(bo, bi);
            if (!cond.empty()) open("if (" + cond + ") ");
            flush();
            line(pgen_fmt("%s(ctx, t_);", PGEN_NAME(INDIRECT_CALL_TO)));
            reload();
            info.syncs = cond.empty();
            if (!cond.empty()) close();
            close();
            return true;
        }
        std::string cond = branch_cond(bo, bi);
        if (!cond.empty()) open("if (" + cond + ") ");
        // The return needs the locals in the context, since the caller goes on from there. On a
        // conditional return both steps stay inside the test, and the path that runs on keeps its
        // locals.
        flush();
        line("return;");
        if (!cond.empty()) close();
        return true;
    }
    case PGEN_OP_BCCTR: {
        if (!(bo & 4)) return no("bcctr with a CTR decrement is an invalid form");
        std::string cond = branch_cond(bo, bi);
        if (!cond.empty()) open("if (" + cond + ") ");
        if (lk) {
            line(pgen_fmt("ctx->lr = 0x%08Xull;", ret));
            flush();
            line(pgen_fmt("%s(%s, ctx);", PGEN_NAME(CALL_DRAIN), PGEN_NAME(INDIRECT_CALL)));
            reload();
            info.syncs = cond.empty();
        } else {
            indirect_branch();
        }
        if (!cond.empty()) close();
        return true;
    }
    default: return no("branch without a translation");
    }
}

bool emitter::sys(pgen_op op) {
    const unsigned d = pgen_rd(w), a = pgen_ra(w), b = pgen_rb(w);
    switch (op) {
    case PGEN_OP_SC:
        // The call works on the context, so the locals are written out before it and read back
        // after it. Nothing here is conditional, so the two agree afterwards.
        flush();
        line(pgen_fmt("%s(ctx);", PGEN_NAME(SYSCALL)));
        reload();
        info.syncs = true;
        return true;
    case PGEN_OP_MFSPR:
    case PGEN_OP_MFTB:
        // mftb shares the switch below with mfspr; without this test an mftb naming another
        // register would be translated as a move from it.
        if (op == PGEN_OP_MFTB && pgen_spr(w) != PGEN_SPR_TBL && pgen_spr(w) != PGEN_SPR_TBU)
            return no("mftb of a register other than the time base is an invalid form");
        switch (pgen_spr(w)) {
        case PGEN_SPR_LR: set(d, "ctx->lr"); return true;
        case PGEN_SPR_CTR: set(d, ctr()); return true;
        case PGEN_SPR_XER: set(d, xer()); return true;
        // VRSAVE lives beside the context, one per thread.
        case PGEN_SPR_VRSAVE: set(d, std::string("(uint64_t)") + PGEN_NAME(VRSAVE)); return true;
        case PGEN_SPR_TBL: set(d, pgen_fmt("%s()", PGEN_NAME(MFTB))); return true;
        case PGEN_SPR_TBU: set(d, pgen_fmt("%s()", PGEN_NAME(MFTBU))); return true;
        default: return no("move from a special register without a translation");
        }
    case PGEN_OP_MTSPR:
        switch (pgen_spr(w)) {
        case PGEN_SPR_LR: line("ctx->lr = " + R(d) + ";"); return true;
        case PGEN_SPR_CTR: set_ctr(R(d)); return true;
        case PGEN_SPR_XER: line(defd(PGEN_SLOT_XER, "xer") + " = (uint32_t)" + R(d) + ";"); return true;
        case PGEN_SPR_VRSAVE: line(pgen_fmt("%s = (uint32_t)%s;", PGEN_NAME(VRSAVE), R(d).c_str())); return true;
        default: return no("move to a special register without a translation");
        }
    case PGEN_OP_SYNC:
        // An L field of 1 is the lightweight form; other values get the full barrier.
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
        // A trap whose condition holds stops the program with a report of
        // where, instead of running on past the guest's own failure check.
        const unsigned to = d;
        // No TO bit set means no comparison can trap, so no text is needed.
        if (to == 0) return true;
        const bool word = op == PGEN_OP_TW || op == PGEN_OP_TWI;
        const bool imm = op == PGEN_OP_TWI || op == PGEN_OP_TDI;
        const char* st = word ? "int32_t" : "int64_t";
        const char* ut = word ? "uint32_t" : "uint64_t";
        const std::string stop = pgen_fmt("%s(0x%08Xu, 0x%08Xu);", PGEN_NAME(TRAP), addr, env.start);
        if (trap_always(to)) {
            line(stop);
            return true;
        }
        std::string x = R(a), y = imm ? lit((uint64_t)pgen_simm(w)) : R(b);
        std::string cond;
        // Adds one comparison for each TO bit that is set, joined by ||: signed less and greater,
        // equal, then unsigned less and greater. twi with TO 4 on r3 and 0 gives (uint32_t)r3 ==
        // (uint32_t)0ull. The always-trapping combinations were dealt with above, so at least one
        // bit is set and the condition is not empty.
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
        line("if (" + cond + ") " + stop);
        return true;
    }
    default: return no("system instruction without a translation");
    }
}

// Scalar floating point: every form is its helper of the semantics header,
// inline; the record forms copy FPSCR's top four bits into CR1.
bool emitter::fp(pgen_op op) {
    if (mem_form_of(op)) return mem(op);
    const unsigned d = pgen_rd(w), a = pgen_ra(w), b = pgen_rb(w), c = pgen_f5(w);
    // The helper's name is the prefix followed by the operation's own name, so a new operation
    // needs a helper spelled to match.
    const std::string fn = std::string(PGEN_NAME(FP_PREFIX)) + pgen_op_name(op);
    // Operands named by the fields: a = frA, b = frB, c = frC, 'R' FPSCR's rounding mode.
    struct shape {
        pgen_op op;
        const char* args;
    };
    // The letters stand in the helper's argument order, so the multiply-add forms pass frB before
    // frC. The plain multiplies use frC as their second factor and do not read frB.
    static const shape shapes[] = {
        {PGEN_OP_FADD, "ab"},    {PGEN_OP_FSUB, "ab"},    {PGEN_OP_FDIV, "ab"},     {PGEN_OP_FMUL, "ac"},
        {PGEN_OP_FADDS, "ab"},   {PGEN_OP_FSUBS, "ab"},   {PGEN_OP_FDIVS, "ab"},    {PGEN_OP_FMULS, "ac"},
        {PGEN_OP_FMADD, "abc"},  {PGEN_OP_FMSUB, "abc"},  {PGEN_OP_FNMADD, "abc"},  {PGEN_OP_FNMSUB, "abc"},
        {PGEN_OP_FMADDS, "abc"}, {PGEN_OP_FMSUBS, "abc"}, {PGEN_OP_FNMADDS, "abc"}, {PGEN_OP_FNMSUBS, "abc"},
        {PGEN_OP_FSEL, "abc"},   {PGEN_OP_FSQRT, "b"},    {PGEN_OP_FSQRTS, "b"},    {PGEN_OP_FRES, "b"},
        {PGEN_OP_FRSQRTE, "b"},  {PGEN_OP_FRSP, "b"},     {PGEN_OP_FCTIWZ, "b"},    {PGEN_OP_FCTIDZ, "b"},
        {PGEN_OP_FCFID, "b"},    {PGEN_OP_FNEG, "b"},     {PGEN_OP_FABS, "b"},      {PGEN_OP_FNABS, "b"},
        {PGEN_OP_FCTIW, "bR"},   {PGEN_OP_FCTID, "bR"},
    };
    // On operands known to be singles, the four basic operations and the
    // square root in host single precision (the same result), on the
    // registers' float copies.
    const uint32_t single = env.fpr_single;
    // fmuls has its second factor in the frC field; the other three use frB.
    const unsigned second = op == PGEN_OP_FMULS ? c : b;
    const bool two = op == PGEN_OP_FADDS || op == PGEN_OP_FSUBS || op == PGEN_OP_FDIVS || op == PGEN_OP_FMULS;
    if ((two && (single >> a & 1) && (single >> second & 1)) || (op == PGEN_OP_FSQRTS && (single >> b & 1))) {
        info.def.set(PGEN_SLOT_FPR + d);
        info.shadows |= 1u << d;
        // The helper gets pointers to both locals of the target and so sets the double and its
        // float copy together, which is why single_copy is not called on this path.
        std::string args = pgen_fmt("&f%u, &s%u, ", d, d);
        if (two) args += ref(PGEN_SLOT_FPR + a, pgen_fmt("s%u", a)) + ", " + ref(PGEN_SLOT_FPR + second, pgen_fmt("s%u", second));
        else args += ref(PGEN_SLOT_FPR + b, pgen_fmt("s%u", b));
        line(std::string(PGEN_NAME(FP_INLINE_PREFIX)) + pgen_op_name(op) + "(" + args + ");");
        // Its special case is a NaN result alone: a run of them can share one test.
        if (!pgen_rc(w)) {
            // Describes the operation for sharing a test: the target, the fast helper's name and
            // the operand registers in order. A record form is left out, since its CR1 statement
            // has to follow it.
            info.run_dest = (int)d;
            info.run_fn = std::string(PGEN_NAME(FP_FAST_PREFIX)) + pgen_op_name(op);
            info.run_operands = two ? std::vector<unsigned>{a, second} : std::vector<unsigned>{b};
        }
        if (pgen_rc(w)) set_cr(1, call(PGEN_NAME(FP_CR1), fpscr()));
        return true;
    }
    bool done = false;
    for (const shape& s : shapes) {
        if (s.op != op) continue;
        std::string args;
        for (const char* p = s.args; *p; p++) {
            if (!args.empty()) args += ", ";
            args += *p == 'a' ? F(a) : *p == 'b' ? F(b) : *p == 'c' ? F(c) : fpscr();
        }
        set_f(d, fn + "(" + args + ")");
        done = true;
        break;
    }
    if (!done) {
        switch (op) {
        case PGEN_OP_FMR: set_f(d, F(b)); break;
        // Returns from inside the switch, because a compare writes a CR field and no FPR, and the
        // steps after the switch are for instructions that write one.
        case PGEN_OP_FCMPU:
        case PGEN_OP_FCMPO: {
            set_cr(pgen_crfd(w), fn + "(" + F(a) + ", " + F(b) + ")");
            const std::string x = F(a), y = F(b);
            pgen_slots reads;
            reads.set(PGEN_SLOT_FPR + a).set(PGEN_SLOT_FPR + b);
            // The fourth condition means unordered here and not summary overflow: a value that
            // differs from itself is a NaN, so the text is true when either operand is one.
            known_cr(pgen_crfd(w), x + " < " + y, x + " > " + y, x + " == " + y,
                     "(" + x + " != " + x + " || " + y + " != " + y + ")", reads);
            return true;
        }
        case PGEN_OP_MFFS: set_f(d, fn + "(" + fpscr() + ")"); break;
        case PGEN_OP_MTFSF: line(pgen_fmt("%s(%s, 0x%02X, %s);", fn.c_str(), fpscr_ptr().c_str(), (w >> 17) & 0xFF, F(b).c_str())); break;
        case PGEN_OP_MTFSFI: line(pgen_fmt("%s(%s, %u, %u);", fn.c_str(), fpscr_ptr().c_str(), pgen_crfd(w), (w >> 12) & 0xF)); break;
        case PGEN_OP_MTFSB0:
        case PGEN_OP_MTFSB1: line(pgen_fmt("%s(%s, %u);", fn.c_str(), fpscr_ptr().c_str(), d)); break;
        case PGEN_OP_MCRFS: {
            // The field is copied, and its exception bits (not FEX, VX) are cleared.
            const unsigned sh = 28 - 4 * pgen_crfs(w);
            set_cr(pgen_crfd(w), pgen_fmt("(%s >> %u) & 0xFu", fpscr().c_str(), sh));
            // The mask limits the clearing to the exception bits of the copied field. For field 0
            // it comes to 0x90000000, so the two bits between, 0x60000000, are kept. The copy
            // above must be emitted first, as it needs the bits still set.
            line(pgen_fmt("%s = %s(fpscr & ~0x%08Xu);", fpscr_ptr().substr(1).c_str(), PGEN_NAME(FPSCR_SETTLE),
                          0x9FF80700u & (0xFu << sh)));
            return true;
        }
        default: return no("floating-point instruction without a translation");
        }
    }
    if (pgen_rc(w)) set_cr(1, call(PGEN_NAME(FP_CR1), fpscr()));
    // Has to follow the assignment, because it narrows the double just written.
    single_copy(d);
    return true;
}

// A register that now holds a single gets its float copy, which the
// single-precision forms read.
void emitter::single_copy(unsigned d) {
    // Asks the same rule that tracks singles from one instruction to the next, so a float copy is
    // made exactly where later code will expect one. A register that holds a single loses nothing
    // in the narrowing.
    if (!(pgen_fpr_singles_after(w, env.fpr_single) >> d & 1)) return;
    info.shadows |= 1u << d;
    line(pgen_fmt("s%u = (float)f%u;", d, d));
}

// Vector registers are host values (ppu_vmx_inline.h): every instruction is
// its inline form, which takes and returns them; loads and stores move the
// guest's images between guest memory and the values.
bool emitter::vector(pgen_op op) {
    const unsigned v = pgen_rd(w), a = pgen_ra(w), b = pgen_rb(w), c = pgen_f5(w);
    const std::string inl = PGEN_NAME(VMX_INLINE_PREFIX);
    // The memory forms: the inline form's name, whether it stores, and
    // whether it reaches guest memory through the window (lvsl and lvsr
    // reach no memory; the left and right forms use their image helpers).
    struct vmem {
        pgen_op op;
        const char* form;
        bool store, window;
    };
    // The forms ending in l differ from their partners by a cache hint alone, so each pair shares
    // one name.
    static const vmem k_vmem[] = {
        {PGEN_OP_LVX, "lvx", false, true},       {PGEN_OP_LVXL, "lvx", false, true},
        {PGEN_OP_STVX, "stvx", true, true},      {PGEN_OP_STVXL, "stvx", true, true},
        {PGEN_OP_LVEBX, "lvebx", false, true},   {PGEN_OP_LVEHX, "lvehx", false, true},
        {PGEN_OP_LVEWX, "lvewx", false, true},   {PGEN_OP_STVEBX, "stvebx", true, true},
        {PGEN_OP_STVEHX, "stvehx", true, true},  {PGEN_OP_STVEWX, "stvewx", true, true},
        {PGEN_OP_LVSL, "lvsl", false, false},    {PGEN_OP_LVSR, "lvsr", false, false},
        {PGEN_OP_LVLX, "lvlx", false, false},    {PGEN_OP_LVLXL, "lvlx", false, false},
        {PGEN_OP_LVRX, "lvrx", false, false},    {PGEN_OP_LVRXL, "lvrx", false, false},
        {PGEN_OP_STVLX, "stvlx", true, false},   {PGEN_OP_STVLXL, "stvlx", true, false},
        {PGEN_OP_STVRX, "stvrx", true, false},   {PGEN_OP_STVRXL, "stvrx", true, false},
    };
    for (const vmem& m : k_vmem) {
        if (m.op != op) continue;
        const std::string ea = a ? R(a) + " + " + R(b) : R(b);
        const std::string args = m.window ? pgen_fmt("%s, %s", k_window, ea.c_str()) : ea;
        info.loads |= m.window;
        info.stores = m.store;
        // Inside a window its loop has tested: the form without a test.
        const std::string fn = (m.window && env.window_known ? PGEN_NAME(VMX_RAW_PREFIX) : inl) + m.form;
        if (m.store) line(fn + "(" + V(v) + ", " + args + ");");
        else line(VD(v) + " = " + fn + "(" + args + ");");
        // Keeps the load's expression, without its assignment, for use apart from this statement.
        if (op == PGEN_OP_LVEWX) info.element_load = fn + "(" + args + ")";
        return true;
    }
    switch (op) {
    case PGEN_OP_DSS:
    case PGEN_OP_DST:
    case PGEN_OP_DSTST: return true;  // data-stream hints: no host code
    case PGEN_OP_MFVSCR: line(VD(v) + " = " + inl + "mfvscr(" + vscr() + ");"); return true;
    case PGEN_OP_MTVSCR: line(defd(PGEN_SLOT_VSCR, "vscr") + " = " + inl + "mtvscr(" + V(b) + ");"); return true;
    default: break;
    }

    // The operands of each form, in its argument order: a vA, b vB, c vC,
    // n the VSCR value (NJ), s a pointer to VSCR (SAT); and as template
    // arguments, known when generated: u the unsigned field of vA, i its
    // signed value, h vsldoi's shift.
    struct shape {
        pgen_op op;
        const char* args;
    };
    static const shape shapes[] = {
        {PGEN_OP_VMHADDSHS, "abcs"}, {PGEN_OP_VMHRADDSHS, "abcs"}, {PGEN_OP_VMLADDUHM, "abc"},
        {PGEN_OP_VMSUMUBM, "abc"},   {PGEN_OP_VMSUMMBM, "abc"},    {PGEN_OP_VMSUMUHM, "abc"},
        {PGEN_OP_VMSUMUHS, "abcs"},  {PGEN_OP_VMSUMSHM, "abc"},    {PGEN_OP_VMSUMSHS, "abcs"},
        {PGEN_OP_VSEL, "abc"},       {PGEN_OP_VPERM, "abc"},       {PGEN_OP_VSLDOI, "abh"},
        {PGEN_OP_VMADDFP, "abcn"},   {PGEN_OP_VNMSUBFP, "abcn"},   {PGEN_OP_VADDUBS, "abs"},
        {PGEN_OP_VADDUHS, "abs"},    {PGEN_OP_VADDUWS, "abs"},     {PGEN_OP_VADDSBS, "abs"},
        {PGEN_OP_VADDSHS, "abs"},    {PGEN_OP_VADDSWS, "abs"},     {PGEN_OP_VSUBUBS, "abs"},
        {PGEN_OP_VSUBUHS, "abs"},    {PGEN_OP_VSUBUWS, "abs"},     {PGEN_OP_VSUBSBS, "abs"},
        {PGEN_OP_VSUBSHS, "abs"},    {PGEN_OP_VSUBSWS, "abs"},     {PGEN_OP_VSUM4UBS, "abs"},
        {PGEN_OP_VSUM4SBS, "abs"},   {PGEN_OP_VSUM4SHS, "abs"},    {PGEN_OP_VSUM2SWS, "abs"},
        {PGEN_OP_VSUMSWS, "abs"},    {PGEN_OP_VPKUHUS, "abs"},     {PGEN_OP_VPKUWUS, "abs"},
        {PGEN_OP_VPKSHUS, "abs"},    {PGEN_OP_VPKSWUS, "abs"},     {PGEN_OP_VPKSHSS, "abs"},
        {PGEN_OP_VPKSWSS, "abs"},    {PGEN_OP_VADDFP, "abn"},      {PGEN_OP_VSUBFP, "abn"},
        {PGEN_OP_VMAXFP, "abn"},     {PGEN_OP_VMINFP, "abn"},      {PGEN_OP_VREFP, "bn"},
        {PGEN_OP_VRSQRTEFP, "bn"},   {PGEN_OP_VEXPTEFP, "bn"},     {PGEN_OP_VLOGEFP, "bn"},
        {PGEN_OP_VRFIN, "bn"},       {PGEN_OP_VRFIZ, "bn"},        {PGEN_OP_VRFIP, "bn"},
        {PGEN_OP_VRFIM, "bn"},       {PGEN_OP_VCFUX, "bu"},        {PGEN_OP_VCFSX, "bu"},
        {PGEN_OP_VCTUXS, "bus"},     {PGEN_OP_VCTSXS, "bus"},      {PGEN_OP_VSPLTB, "bu"},
        {PGEN_OP_VSPLTH, "bu"},      {PGEN_OP_VSPLTW, "bu"},       {PGEN_OP_VSPLTISB, "i"},
        {PGEN_OP_VSPLTISH, "i"},     {PGEN_OP_VSPLTISW, "i"},      {PGEN_OP_VUPKHSB, "b"},
        {PGEN_OP_VUPKHSH, "b"},      {PGEN_OP_VUPKLSB, "b"},       {PGEN_OP_VUPKLSH, "b"},
        {PGEN_OP_VUPKHPX, "b"},      {PGEN_OP_VUPKLPX, "b"},
    };
    // An operation with no row in the table takes vA and vB, so a form with other operands must
    // have a row or it would silently be given these two.
    const char* args = "ab";  // the two-operand forms
    for (const shape& s : shapes)
        if (s.op == op) args = s.args;
    // Depends on the order of the operations: the vector arithmetic starts at VMHADDSHS and runs
    // to the end of the list. Without the test, an operation from elsewhere would get the default
    // operands.
    if (op < PGEN_OP_VMHADDSHS || op >= PGEN_OP_COUNT) return no("vector instruction without a translation");
    // Values known at generation time go into the template arguments and registers into the call.
    // vspltw v3, v4, 2 gives a call with <2> and the argument v4; a form with no constants has no
    // angle brackets.
    std::string list, targs;
    auto add = [](std::string& to, const std::string& x) { to += (to.empty() ? "" : ", ") + x; };
    for (const char* p = args; *p; p++) {
        switch (*p) {
        case 'a': add(list, V(a)); break;
        case 'b': add(list, V(b)); break;
        case 'c': add(list, V(c)); break;
        case 'u': add(targs, pgen_fmt("%u", a)); break;
        case 'i': add(targs, pgen_fmt("%d", pgen_vsimm(w))); break;
        case 'h': add(targs, pgen_fmt("%u", pgen_vsh(w))); break;
        case 'n': add(list, vscr()); break;
        default: add(list, vscr_ptr()); break;
        }
    }
    const std::string expr = inl + pgen_op_name(op) + (targs.empty() ? "" : "<" + targs + ">") + "(" + list + ")";
    line(VD(v) + " = " + expr + ";");
    // The float arithmetic whose special cases all show as a NaN in its
    // result can share one test with the operations around it.
    static const pgen_op k_run_ops[] = {PGEN_OP_VADDFP, PGEN_OP_VSUBFP, PGEN_OP_VMADDFP,
                                        PGEN_OP_VNMSUBFP, PGEN_OP_VREFP, PGEN_OP_VRSQRTEFP};
    if (std::find(std::begin(k_run_ops), std::end(k_run_ops), op) != std::end(k_run_ops)) {
        // The operands are listed in the helper's argument order. The VSCR letter is passed over,
        // as it is not a vector register.
        info.run_dest = (int)v;
        info.run_vector = true;
        info.run_fn = std::string(PGEN_NAME(VMX_FAST_PREFIX)) + pgen_op_name(op);
        for (const char* p = args; *p; p++)
            if (*p == 'a' || *p == 'b' || *p == 'c') info.run_operands.push_back(*p == 'a' ? a : *p == 'b' ? b : c);
    }
    // A record form sets CR6 from the result just written.
    if (pgen_vmx_compare(op) && (w & 0x400))
        set_cr(6, pgen_fmt("%s(v%u)", op == PGEN_OP_VCMPBFP ? PGEN_NAME(VMX_REC_BOUNDS) : PGEN_NAME(VMX_REC), v));
    return true;
}

}  // namespace

// The entry point for one instruction. It returns false with a message in *why when there is no
// translation, and then neither adds to *out nor leaves anything in *info. info may be null; why
// may not.
bool pgen_emit_insn(const pgen_emit_env& env, uint32_t addr, uint32_t word, pgen_pieces* out, std::string* why,
                    pgen_insn_info* info) {
    pgen_op op = pgen_decode(word);
    pgen_pieces body;
    pgen_insn_info local;
    emitter e{env, addr, word, &body, why, info ? *info : local};
    // The emitter's methods mostly add marks and do not clear them, so the caller's structure has
    // to be emptied before they run.
    e.info = pgen_insn_info{};
    bool ok = false;
    switch (pgen_op_class(op)) {
    case PGEN_CLASS_INT: ok = e.integer(op); break;
    case PGEN_CLASS_CR: ok = e.cr(op); break;
    case PGEN_CLASS_MEM: ok = e.mem(op); break;
    case PGEN_CLASS_BRANCH: ok = e.branch(op); break;
    case PGEN_CLASS_SYS: ok = e.sys(op); break;
    case PGEN_CLASS_FLOAT: ok = e.fp(op); break;
    case PGEN_CLASS_VECTOR: ok = e.vector(op); break;
    default: ok = e.no("not an instruction the generator knows"); break;
    }
    // The pieces move over only after the whole instruction has succeeded, since a method may fail
    // after it has already written some lines.
    if (ok) out->insert(out->end(), std::make_move_iterator(body.begin()), std::make_move_iterator(body.end()));
    else e.info = pgen_insn_info{};
    return ok;
}

// Tells where control can go after the instruction, without making text. Its targets and its idea
// of an unconditional branch have to agree with emitter::branch, or the code laid out from these
// answers would not fit the code emitted.
pgen_flow pgen_insn_flow(uint32_t addr, uint32_t word) {
    pgen_flow f{true, false, false, false, 0};
    const unsigned bo = pgen_rd(word);
    // Both bits set means neither CTR nor a CR bit is tested, the case in which branch_cond
    // returns an empty condition.
    const bool always = (bo & 0x14) == 0x14;
    const pgen_flow_kind kind = pgen_op_flow(pgen_decode(word));
    switch (kind) {
    case PGEN_FLOW_B:
    case PGEN_FLOW_BC: {
        const bool b = kind == PGEN_FLOW_B;
        int64_t disp = b ? pgen_li(word) : pgen_bd(word);
        f.target = (uint32_t)(pgen_aa(word) ? (uint64_t)disp : addr + (uint64_t)disp);
        f.is_call = f.calls = pgen_lk(word);
        // A linking branch to the next instruction only sets LR, so it has no target to follow,
        // matching the early return in emitter::branch.
        f.has_target = !(f.is_call && f.target == addr + 4ull);
        // A call comes back to the next instruction, and a conditional branch may not be taken. A
        // plain b, or a bc with BO 20, does neither.
        f.falls_through = f.is_call || (!b && !always);
        break;
    }
    case PGEN_FLOW_LR:
        f.falls_through = pgen_lk(word) || !always;
        f.calls = pgen_lk(word);
        break;
    case PGEN_FLOW_CTR:
        f.falls_through = pgen_lk(word) || !always;
        f.calls = pgen_lk(word);
        break;
    // The TO field of a trap lies in the same bits as BO, so bo holds the trap's conditions here.
    case PGEN_FLOW_TRAP: f.falls_through = !trap_always(bo); break;
    case PGEN_FLOW_SC: f.calls = true; break;
    default: break;
    }
    return f;
}

// Bit n of the mask says that FPR n is known to hold a single. Returns the mask after the
// instruction; one that changes no FPR leaves it as it was.
uint32_t pgen_fpr_singles_after(uint32_t w, uint32_t before) {
    const unsigned d = pgen_rd(w), b = pgen_rb(w), c = pgen_f5(w);
    auto is = [&](unsigned r) { return (before >> r) & 1; };
    bool single;
    switch (pgen_op_fpr(pgen_decode(w))) {
    case PGEN_FPR_SINGLE: single = true; break;
    case PGEN_FPR_DOUBLE: single = false; break;
    case PGEN_FPR_AS_B: single = is(b); break;
    case PGEN_FPR_AS_BC: single = is(b) && is(c); break;
    default: return before;
    }
    // Changes just the target's bit. With f1 and f2 single, the mask is 6; copying f1 to f3 gives
    // 14, while a double result in f2 gives 2.
    return single ? before | 1u << d : before & ~(1u << d);
}

// Returns a mask with bit n set for each general register the instruction writes; the update loads
// write both their target and their base.
uint32_t pgen_gpr_writes(uint32_t word) {
    const uint32_t d = 1u << pgen_rd(word), a = 1u << pgen_ra(word);
    switch (pgen_op_writes(pgen_decode(word))) {
    case PGEN_WRITES_D: return d;
    case PGEN_WRITES_A: return a;
    case PGEN_WRITES_DA: return d | a;
    // The multiple load fills its target and every register above it: from r29 the mask is
    // 0xE0000000.
    case PGEN_WRITES_D_UP: return ~0u << pgen_rd(word);
    case PGEN_WRITES_ALL: return ~0u;
    default: return 0;
    }
}

// Recognises a store at a constant distance from r1, integer or floating point. For std r31,
// -8(r1) it gives -8, 8 bytes and no update. The three results are left untouched when it returns
// false.
bool pgen_frame_store(uint32_t word, int64_t* disp, unsigned* size, bool* update) {
    const mem_form* f = mem_form_of(pgen_decode(word));
    // The indexed forms are turned down because their offset is in a register and not in the word.
    if (!f || !is_store(*f) || f->form == 'x' || pgen_ra(word) != 1) return false;
    *disp = f->form == 'q' ? pgen_ds(word) : pgen_simm(word);
    *size = f->size;
    *update = f->update;
    return true;
}
