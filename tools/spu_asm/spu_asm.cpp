// The SPU assembler: two-pass text assembly over the instruction table,
// and SPU ELF files.
#include "tools/spu_asm/spu_asm.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>

#include "runtime/spu/spu_isa.h"

// Each field is masked to its width so that a stray high bit cannot spill into its neighbour. With
// op11 0, rt 3, ra 4 and rb 5 the word is 5 << 14 | 4 << 7 | 3, which is 0x14203.
uint32_t spu_asm_rr(uint32_t op11, uint32_t rt, uint32_t ra, uint32_t rb) {
    return (op11 & 0x7FF) << 21 | (rb & 0x7F) << 14 | (ra & 0x7F) << 7 | (rt & 0x7F);
}
// The low seven bits hold rc here, so rt moves up to bit 21, unlike in the other layouts.
uint32_t spu_asm_rrr(uint32_t op4, uint32_t rt, uint32_t ra, uint32_t rb, uint32_t rc) {
    return (op4 & 0xF) << 28 | (rt & 0x7F) << 21 | (rb & 0x7F) << 14 | (ra & 0x7F) << 7 | (rc & 0x7F);
}
// The mask turns a negative value into its two's complement field: -1 is stored as 0x7F.
uint32_t spu_asm_ri7(uint32_t op11, uint32_t rt, uint32_t ra, int32_t i7) {
    return (op11 & 0x7FF) << 21 | ((uint32_t)i7 & 0x7F) << 14 | (ra & 0x7F) << 7 | (rt & 0x7F);
}
uint32_t spu_asm_ri8(uint32_t op10, uint32_t rt, uint32_t ra, uint32_t i8) {
    return (op10 & 0x3FF) << 22 | (i8 & 0xFF) << 14 | (ra & 0x7F) << 7 | (rt & 0x7F);
}
uint32_t spu_asm_ri10(uint32_t op8, uint32_t rt, uint32_t ra, int32_t i10) {
    return (op8 & 0xFF) << 24 | ((uint32_t)i10 & 0x3FF) << 14 | (ra & 0x7F) << 7 | (rt & 0x7F);
}
uint32_t spu_asm_ri16(uint32_t op9, uint32_t rt, int32_t i16) {
    return (op9 & 0x1FF) << 23 | ((uint32_t)i16 & 0xFFFF) << 7 | (rt & 0x7F);
}
uint32_t spu_asm_ri18(uint32_t op7, uint32_t rt, uint32_t i18) {
    return (op7 & 0x7F) << 25 | (i18 & 0x3FFFF) << 7 | (rt & 0x7F);
}

namespace {

// The instructions are the table's (runtime/spu/spu_isa.h): row 0, the
// undecodable word, is no mnemonic.
const spu_isa_row* find_insn(const std::string& name) {
    // Compares exactly, in lower case as the callers pass it; a linear search is run for every
    // lookup.
    for (int op = 1; op < SPU_OP_COUNT; op++)
        if (name == spu_isa_rows[op].name) return &spu_isa_rows[op];
    return nullptr;
}

// The forms whose word can carry the e or d flag. The disassembler tests for the same three, so
// the two lists must stay in step.
bool flagged_form(spu_form f) { return f == SPU_F_BI || f == SPU_F_IRET || f == SPU_F_BRANCH_TA; }

// The instruction and its interrupt flag for a mnemonic, the flag taken from
// an e or d suffix of an indirect branch.
const spu_isa_row* lookup(const std::string& name, uint32_t* flags) {
    *flags = 0;
    // The full name is tried first, so a mnemonic that itself ends in e or d, such as and, is not
    // cut. Only when that fails is bid read as bi with the D flag.
    if (const spu_isa_row* i = find_insn(name)) return i;
    if (name.size() < 2) return nullptr;
    char last = name.back();
    if (last != 'e' && last != 'd') return nullptr;
    const spu_isa_row* i = find_insn(name.substr(0, name.size() - 1));
    // A suffix on an instruction of another form is refused, so the caller reports the name as
    // unknown.
    if (!i || !flagged_form(i->form)) return nullptr;
    *flags = last == 'e' ? SPU_ASM_FLAG_E : SPU_ASM_FLAG_D;
    return i;
}

std::string trim(const std::string& s) {
    size_t b = 0, e = s.size();
    while (b < e && isspace((unsigned char)s[b])) b++;
    while (e > b && isspace((unsigned char)s[e - 1])) e--;
    return s.substr(b, e - b);
}

// A digit cannot start a name, which lets eval tell a number from a label by one character. A dot
// can, so .loop is a valid label.
bool ident_start(char c) { return isalpha((unsigned char)c) || c == '_' || c == '.'; }
bool ident_char(char c) { return isalnum((unsigned char)c) || c == '_' || c == '.'; }

// State shared by the helpers during assembly. The first pass fills labels and the final pass only
// reads them; pc is the address of the statement being handled.
struct ctx {
    std::map<std::string, uint32_t> labels;
    bool final_pass = false;
    uint32_t pc = 0;
    std::string err;
};

bool fail(ctx* c, const std::string& what) {
    // Keeps the first message, the one nearest the cause. Returning false lets callers write
    // return fail(...).
    if (c->err.empty()) c->err = what;
    return false;
}

// term (+|- term)*, a term a number, a label or "." (the current address).
bool eval(ctx* c, const std::string& text, int64_t* out) {
    std::string s = trim(text);
    if (s.empty()) return fail(c, "missing value");
    int64_t total = 0;
    size_t i = 0;
    int sign = 1;
    // Flips between expecting a term and expecting an operator. With lab at 0x100, "lab + 8 - 4"
    // adds 0x100, then 8, then -4, and gives 0x104.
    bool want_term = true;
    while (i < s.size()) {
        char ch = s[i];
        if (isspace((unsigned char)ch)) {
            i++;
            continue;
        }
        if (want_term) {
            if (ch == '-' || ch == '+') {
                // Signs before a term accumulate, so "8 - -4" gives 12.
                if (ch == '-') sign = -sign;
                i++;
                continue;
            }
            int64_t v = 0;
            if (isdigit((unsigned char)ch)) {
                char* end = nullptr;
                v = (int64_t)strtoull(s.c_str() + i, &end, 0);
                size_t n = (size_t)(end - (s.c_str() + i));
                // A number that runs into a name character, such as 12ab, is an error and not 12
                // followed by a label.
                if (n == 0 || (i + n < s.size() && ident_char(s[i + n]))) return fail(c, "bad number '" + s + "'");
                i += n;
            } else if (ch == '.' && (i + 1 >= s.size() || !ident_char(s[i + 1]))) {
                // pc moves only after a whole statement is collected, so every "." in one .word
                // list gives the address of the first word.
                v = c->pc;
                i++;
            } else if (ident_start(ch)) {
                size_t b = i;
                while (i < s.size() && ident_char(s[i])) i++;
                std::string name = s.substr(b, i - b);
                auto it = c->labels.find(name);
                // An unknown label counts as 0 in the first pass, because it may be defined
                // further down; the final pass has the full table and reports it.
                if (it != c->labels.end()) v = it->second;
                else if (c->final_pass) return fail(c, "unknown label '" + name + "'");
            } else {
                return fail(c, "bad value '" + s + "'");
            }
            total += sign * v;
            sign = 1;
            want_term = false;
        } else {
            if (ch != '+' && ch != '-') return fail(c, "bad value '" + s + "'");
            sign = ch == '-' ? -1 : 1;
            want_term = true;
            i++;
        }
    }
    // Catches an expression that ends in an operator, such as "8 +".
    if (want_term) return fail(c, "bad value '" + s + "'");
    *out = total;
    return true;
}

bool reg(ctx* c, const std::string& text, uint32_t* out) {
    std::string s = trim(text);
    // The aliases are replaced first, so the number parser below needs no special case for them.
    if (s == "$lr") s = "$0";
    if (s == "$sp") s = "$1";
    size_t i = 0;
    if (i < s.size() && s[i] == '$') i++;
    if (i < s.size() && (s[i] == 'r' || s[i] == 'R')) i++;
    // Some prefix is required: $3, r3 and $r3 are accepted, a bare 3 is not. This keeps a number
    // from being taken for a register.
    if (i == 0 || i >= s.size()) return fail(c, "bad register '" + text + "'");
    char* end = nullptr;
    unsigned long v = strtoul(s.c_str() + i, &end, 10);
    // Refuses trailing text, numbers above 127 and a prefix with no digits.
    if (*end || v > 127 || end == s.c_str() + i) return fail(c, "bad register '" + text + "'");
    *out = (uint32_t)v;
    return true;
}

// A channel or special register: a number, or $chN / $spN.
bool chan(ctx* c, const std::string& text, uint32_t* out) {
    std::string s = trim(text);
    // What follows the prefix goes through eval, so an expression works too: $ch20+1 is channel
    // 21. A plain $sp is not cut and fails there, since it names a general register and not a
    // special one.
    if (s.rfind("$ch", 0) == 0) s = s.substr(3);
    else if (s.rfind("$sp", 0) == 0 && s.size() > 3) s = s.substr(3);
    int64_t v;
    if (!eval(c, s, &v)) return false;
    if (v < 0 || v > 127) return fail(c, "channel out of range '" + text + "'");
    *out = (uint32_t)v;
    return true;
}

// A value that must fit `bits` bits, signed or (when unsigned_ok) unsigned.
bool imm(ctx* c, const std::string& text, int bits, bool unsigned_ok, int32_t* out) {
    int64_t v;
    if (!eval(c, text, &v)) return false;
    // For 7 bits the range is -64 to 127 with unsigned_ok and -64 to 63 without. The result keeps
    // its sign and the encoders mask it, so -1 and 127 both give the field 0x7F.
    int64_t lo = -(int64_t(1) << (bits - 1));
    int64_t hi = unsigned_ok ? (int64_t(1) << bits) - 1 : (int64_t(1) << (bits - 1)) - 1;
    if (v < lo || v > hi) return fail(c, "value out of range '" + trim(text) + "'");
    *out = (int32_t)v;
    return true;
}

// A branch target as a word offset from pc (relative) or a word address.
bool target(ctx* c, const std::string& text, bool relative, int32_t* out) {
    int64_t v;
    if (!eval(c, text, &v)) return false;
    // From pc 0x100 a relative target of 0x80 is -0x80 bytes, or -32 words; as an absolute target
    // it is word 0x20.
    if (relative) v -= c->pc;
    // Must come before the shift, which would silently drop the two low bits.
    if (v & 3) return fail(c, "target not word aligned '" + trim(text) + "'");
    v >>= 2;
    // The relative field is a signed 16-bit word count, which reaches from 131072 bytes back to
    // 131068 bytes ahead; the absolute one is unsigned.
    if (relative ? (v < -32768 || v > 32767) : (v < 0 || v > 0xFFFF))
        return fail(c, "target out of range '" + trim(text) + "'");
    *out = (int32_t)v;
    return true;
}

std::vector<std::string> split_operands(const std::string& s) {
    std::vector<std::string> out;
    std::string t = trim(s);
    // Blank text means no operands at all, which want(0) relies on. An empty place between commas
    // does count as an operand and fails later, when it is parsed.
    if (t.empty()) return out;
    int depth = 0;
    std::string cur;
    for (char ch : t) {
        if (ch == '(') depth++;
        if (ch == ')') depth--;
        // A comma inside parentheses stays part of its operand.
        if (ch == ',' && depth == 0) {
            out.push_back(trim(cur));
            cur.clear();
        } else {
            cur += ch;
        }
    }
    out.push_back(trim(cur));
    return out;
}

// "offset(reg)".
bool mem(ctx* c, const std::string& text, int64_t* offset, uint32_t* ra) {
    std::string s = trim(text);
    size_t open = s.rfind('(');
    // The search result is tested first, so back() is never called on an empty string.
    if (open == std::string::npos || s.back() != ')') return fail(c, "expected offset(register) '" + s + "'");
    if (!reg(c, s.substr(open + 1, s.size() - open - 2), ra)) return false;
    std::string off = trim(s.substr(0, open));
    *offset = 0;
    // An omitted offset means 0: ($3) is the same as 0($3).
    return off.empty() || eval(c, off, offset);
}

// Finds the table row, splits the operands and lets the row's form decide their number, order and
// ranges. The word is written only once all checks have passed, so a failed call leaves it as it
// was.
bool encode(ctx* c, const std::string& mnemonic, const std::string& operands, uint32_t* word) {
    uint32_t flags = 0;
    const spu_isa_row* in = lookup(mnemonic, &flags);
    if (!in) return fail(c, "unknown instruction '" + mnemonic + "'");
    std::vector<std::string> o = split_operands(operands);
    // On a mismatch this records the message and returns false. The forms with optional operands
    // call it after finding too many, just for that message.
    auto want = [&](size_t n) {
        if (o.size() == n) return true;
        return fail(c, mnemonic + " takes " + std::to_string(n) + " operand(s)");
    };
    uint32_t rt = 0, ra = 0, rb = 0, rc = 0;
    int32_t i = 0, j = 0;
    switch (in->form) {
    case SPU_F_RR:
        if (!want(3) || !reg(c, o[0], &rt) || !reg(c, o[1], &ra) || !reg(c, o[2], &rb)) return false;
        *word = spu_asm_rr(in->opcode, rt, ra, rb);
        return true;
    case SPU_F_RR_TA:
        if (!want(2) || !reg(c, o[0], &rt) || !reg(c, o[1], &ra)) return false;
        *word = spu_asm_rr(in->opcode, rt, ra, 0);
        return true;
    case SPU_F_RR_AB:
        // These instructions have no result register, so the two operands go to ra and rb and the
        // rt field stays 0.
        if (!want(2) || !reg(c, o[0], &ra) || !reg(c, o[1], &rb)) return false;
        *word = spu_asm_rr(in->opcode, 0, ra, rb);
        return true;
    case SPU_F_NONE:
        if (!want(0)) return false;
        *word = spu_asm_rr(in->opcode, 0, 0, 0);
        return true;
    case SPU_F_STOP:
        if (o.size() > 1) return want(1);
        // The 15-bit check is wider than the field; the next line narrows the result to 0 through
        // 0x3FFF, the 14 bits of a stop code. Without an operand the code is 0.
        if (o.size() == 1 && !imm(c, o[0], 15, true, &i)) return false;
        if (i < 0 || i > 0x3FFF) return fail(c, "stop code out of range");
        *word = spu_asm_rr(in->opcode, 0, 0, 0) | (uint32_t)i;
        return true;
    case SPU_F_STOPD:
        // Operands may be left off from the right; those missing encode as register 0.
        if (o.size() > 3) return want(3);
        if (o.size() > 0 && !reg(c, o[0], &rt)) return false;
        if (o.size() > 1 && !reg(c, o[1], &ra)) return false;
        if (o.size() > 2 && !reg(c, o[2], &rb)) return false;
        *word = spu_asm_rr(in->opcode, rt, ra, rb);
        return true;
    case SPU_F_CH_READ:
        if (!want(2) || !reg(c, o[0], &rt) || !chan(c, o[1], &ra)) return false;
        *word = spu_asm_rr(in->opcode, rt, ra, 0);
        return true;
    case SPU_F_CH_WRITE:
        // Source order differs from the read form, but the fields do not: the channel always sits
        // in ra and the general register in rt.
        if (!want(2) || !chan(c, o[0], &ra) || !reg(c, o[1], &rt)) return false;
        *word = spu_asm_rr(in->opcode, rt, ra, 0);
        return true;
    case SPU_F_RT:
        if (!want(1) || !reg(c, o[0], &rt)) return false;
        *word = spu_asm_rr(in->opcode, rt, 0, 0);
        return true;
    case SPU_F_RA:
        if (!want(1) || !reg(c, o[0], &ra)) return false;
        *word = spu_asm_rr(in->opcode, 0, ra, 0);
        return true;
    case SPU_F_BI:
        if (!want(1) || !reg(c, o[0], &ra)) return false;
        *word = spu_asm_rr(in->opcode, 0, ra, 0) | flags;
        return true;
    case SPU_F_IRET:
        // The register is optional and encodes as 0 when absent.
        if (o.size() > 1) return want(1);
        if (o.size() == 1 && !reg(c, o[0], &ra)) return false;
        *word = spu_asm_rr(in->opcode, 0, ra, 0) | flags;
        return true;
    case SPU_F_BRANCH_TA:
        if (!want(2) || !reg(c, o[0], &rt) || !reg(c, o[1], &ra)) return false;
        *word = spu_asm_rr(in->opcode, rt, ra, 0) | flags;
        return true;
    case SPU_F_HBR: {
        // The first operand is the address of the branch being hinted, taken relative to the hint
        // itself.
        if (!want(2) || !target(c, o[0], true, &i) || !reg(c, o[1], &ra)) return false;
        if (i < -256 || i > 255) return fail(c, "branch instruction too far from the hint");
        // The 9-bit word offset is split over two fields: the low seven bits go in rt and the top
        // two in rb. A branch 0x210 bytes ahead is 0x84 words away, so rt gets 4 and rb gets 1.
        uint32_t off = (uint32_t)i & 0x1FF;
        *word = spu_asm_rr(in->opcode, off & 0x7F, ra, off >> 7);
        return true;
    }
    case SPU_F_RRR:
        if (!want(4) || !reg(c, o[0], &rt) || !reg(c, o[1], &ra) || !reg(c, o[2], &rb) || !reg(c, o[3], &rc))
            return false;
        *word = spu_asm_rrr(in->opcode, rt, ra, rb, rc);
        return true;
    case SPU_F_RI7:
        if (!want(3) || !reg(c, o[0], &rt) || !reg(c, o[1], &ra) || !imm(c, o[2], 7, true, &i)) return false;
        *word = spu_asm_ri7(in->opcode, rt, ra, i);
        return true;
    case SPU_F_RI7_ADDR: {
        int64_t off;
        if (!want(2) || !reg(c, o[0], &rt) || !mem(c, o[1], &off, &ra)) return false;
        // Checked as a 64-bit value before the cast, so a huge offset cannot wrap into range.
        if (off < -64 || off > 127) return fail(c, "offset out of range '" + o[1] + "'");
        *word = spu_asm_ri7(in->opcode, rt, ra, (int32_t)off);
        return true;
    }
    case SPU_F_RI8:
        if (!want(3) || !reg(c, o[0], &rt) || !reg(c, o[1], &ra) || !imm(c, o[2], 8, true, &i)) return false;
        // imm also lets negative values through when unsigned ones are allowed, and this field
        // takes none.
        if (i < 0) return fail(c, "scale out of range '" + o[2] + "'");
        *word = spu_asm_ri8(in->opcode, rt, ra, (uint32_t)i);
        return true;
    case SPU_F_RI10:
        if (!want(3) || !reg(c, o[0], &rt) || !reg(c, o[1], &ra) || !imm(c, o[2], 10, false, &i)) return false;
        *word = spu_asm_ri10(in->opcode, rt, ra, i);
        return true;
    case SPU_F_RI10_MEM: {
        int64_t off;
        if (!want(2) || !reg(c, o[0], &rt) || !mem(c, o[1], &off, &ra)) return false;
        // The field counts units of 16 bytes: 32($3) stores 2 and -16($3) stores -1. The reach in
        // bytes is therefore -8192 to 8176.
        if (off & 15) return fail(c, "offset not a multiple of 16 '" + o[1] + "'");
        off /= 16;
        if (off < -512 || off > 511) return fail(c, "offset out of range '" + o[1] + "'");
        *word = spu_asm_ri10(in->opcode, rt, ra, (int32_t)off);
        return true;
    }
    case SPU_F_RI10_HALT:
        if (!want(2) || !reg(c, o[0], &ra) || !imm(c, o[1], 10, false, &i)) return false;
        *word = spu_asm_ri10(in->opcode, 0, ra, i);
        return true;
    case SPU_F_RI16_IMM:
        if (!want(2) || !reg(c, o[0], &rt) || !imm(c, o[1], 16, true, &i)) return false;
        *word = spu_asm_ri16(in->opcode, rt, i);
        return true;
    case SPU_F_RI16_REL:
    case SPU_F_RI16_ABS:
        // The two forms share one layout and differ only in whether the target is measured from
        // pc.
        if (!want(2) || !reg(c, o[0], &rt) || !target(c, o[1], in->form == SPU_F_RI16_REL, &i)) return false;
        *word = spu_asm_ri16(in->opcode, rt, i);
        return true;
    case SPU_F_RI16_BR:
    case SPU_F_RI16_BRA:
        if (!want(1) || !target(c, o[0], in->form == SPU_F_RI16_BR, &i)) return false;
        *word = spu_asm_ri16(in->opcode, 0, i);
        return true;
    case SPU_F_RI18:
        if (!want(2) || !reg(c, o[0], &rt) || !imm(c, o[1], 18, true, &i)) return false;
        // Leaves 0 through 0x3FFFF, enough for any local store address.
        if (i < 0) return fail(c, "value out of range '" + o[1] + "'");
        *word = spu_asm_ri18(in->opcode, rt, (uint32_t)i);
        return true;
    case SPU_F_HBRA:
    case SPU_F_HBRR: {
        // The first operand locates the branch and is relative in both forms; the second is where
        // the branch goes, relative only for SPU_F_HBRR.
        if (!want(2) || !target(c, o[0], true, &j) || !target(c, o[1], in->form == SPU_F_HBRR, &i)) return false;
        if (j < -256 || j > 255) return fail(c, "branch instruction too far from the hint");
        // Split as in the register hint, but the top two bits go to bit 23 because the 16-bit
        // target fills bits 7 to 22.
        uint32_t off = (uint32_t)j & 0x1FF;
        *word = (in->opcode & 0x7F) << 25 | (off >> 7) << 23 | ((uint32_t)i & 0xFFFF) << 7 | (off & 0x7F);
        return true;
    }
    }
    // Reached only for a row whose form has no case above; a new form in the table needs one here
    // and one in the disassembler.
    return fail(c, "unknown form");
}

std::string strip_comment(const std::string& line) {
    // Cuts at whichever marker comes first, so "# see // this" is dropped from the # on.
    size_t cut = line.size();
    size_t h = line.find('#');
    if (h != std::string::npos) cut = h;
    size_t s = line.find("//");
    if (s != std::string::npos && s < cut) cut = s;
    return line.substr(0, cut);
}

// A run of consecutive words from addr. A new one begins where .org moves the address after words
// have been emitted.
struct chunk {
    uint32_t addr;
    std::vector<uint32_t> words;
};

// One pass over the text; the final pass encodes.
bool run_pass(ctx* c, const std::string& text, std::vector<chunk>* chunks, std::string* entry_expr, int* entry_line,
              int* err_line) {
    // Both passes start from the same state, so the final one meets each statement at the address
    // the first one gave it. The initial chunk at 0 may stay empty and is dropped at the end.
    chunks->clear();
    chunks->push_back({0, {}});
    c->pc = 0;
    int line_no = 0;
    size_t pos = 0;
    // The equality lets a last line without a newline be read; pos then becomes size + 1 and the
    // loop ends.
    while (pos <= text.size()) {
        size_t nl = text.find('\n', pos);
        if (nl == std::string::npos) nl = text.size();
        std::string line = trim(strip_comment(text.substr(pos, nl - pos)));
        pos = nl + 1;
        line_no++;
        *err_line = line_no;
        // Labels.
        for (;;) {
            // Several labels may stand before one statement, as in "a: b: nop", and all get the
            // same address.
            size_t colon = line.find(':');
            if (colon == std::string::npos) break;
            std::string name = trim(line.substr(0, colon));
            bool ok = !name.empty() && ident_start(name[0]);
            for (char ch : name) ok = ok && ident_char(ch);
            // Text before a colon that is no valid name is left in the line, to be judged as an
            // instruction.
            if (!ok) break;
            if (!c->final_pass) {
                if (c->labels.count(name)) return fail(c, "label '" + name + "' defined twice");
                // The address is taken before the statement on the line runs, so a label in front
                // of .align marks the start of the padding and not the aligned address after it.
                c->labels[name] = c->pc;
            }
            line = trim(line.substr(colon + 1));
        }
        if (line.empty()) continue;
        size_t sp = 0;
        while (sp < line.size() && !isspace((unsigned char)line[sp])) sp++;
        std::string op = line.substr(0, sp);
        // Only the operation ignores case; label names keep theirs.
        for (char& ch : op) ch = (char)tolower((unsigned char)ch);
        std::string rest = trim(line.substr(sp));
        if (op == ".org") {
            int64_t v;
            if (!eval(c, rest, &v)) return false;
            // 0x3FFFC is the last word of the 256 KB local store.
            if (v < 0 || v > 0x3FFFC || (v & 3)) return fail(c, ".org needs a word address in the LS");
            c->pc = (uint32_t)v;
            // A chunk with no words yet is simply moved, so several .org lines in a row leave no
            // empty chunks between them.
            if (chunks->back().words.empty()) chunks->back().addr = c->pc;
            else chunks->push_back({c->pc, {}});
            continue;
        }
        // Kept as text and evaluated after both passes, so it can name a label defined later. If
        // there are several, the last one counts.
        if (op == ".entry") {
            *entry_expr = rest;
            *entry_line = line_no;
            continue;
        }
        // Accepted and ignored, so sources that carry these directives still assemble.
        if (op == ".global" || op == ".globl" || op == ".text") continue;
        std::vector<uint32_t> out;
        if (op == ".word") {
            for (const std::string& v : split_operands(rest)) {
                int64_t x;
                if (!eval(c, v, &x)) return false;
                // Takes the signed and the unsigned 32-bit range, so -1 and 0xFFFFFFFF give the
                // same word.
                if (x < -(int64_t(1) << 31) || x > 0xFFFFFFFFll) return fail(c, "word out of range '" + v + "'");
                out.push_back((uint32_t)x);
            }
        } else if (op == ".align") {
            int64_t a;
            if (!eval(c, rest, &a)) return false;
            // a & (a - 1) is 0 only for powers of two. The padding is made of zero words: .align
            // 16 at 0x104 emits three of them and ends at 0x110.
            if (a < 4 || (a & (a - 1)) || a > 0x40000) return fail(c, ".align needs a power of two of 4 or more");
            while (((c->pc + 4 * out.size()) & (uint32_t)(a - 1)) != 0) out.push_back(0);
        } else {
            uint32_t w = 0;
            // The first pass needs only sizes, and each instruction is one word, so it just checks
            // that the mnemonic exists. The word it pushes is a placeholder, thrown away when the
            // final pass clears the chunks.
            if (c->final_pass) {
                if (!encode(c, op, rest, &w)) return false;
            } else if (!lookup(op, &w)) {
                return fail(c, "unknown instruction '" + op + "'");
            }
            out.push_back(w);
        }
        for (uint32_t w : out) {
            // Tested before each word, so one at 0x3FFFC still fits and the next one fails.
            if (c->pc > 0x3FFFC) return fail(c, "code runs past the end of the LS");
            chunks->back().words.push_back(w);
            c->pc += 4;
        }
    }
    return true;
}

void put_be32(std::vector<uint8_t>* v, uint32_t x) {
    // Most significant byte first, whatever the byte order of the host.
    for (int s = 24; s >= 0; s -= 8) v->push_back((uint8_t)(x >> s));
}
void put_be16(std::vector<uint8_t>* v, uint32_t x) {
    v->push_back((uint8_t)(x >> 8));
    v->push_back((uint8_t)x);
}
uint32_t get_be32(const uint8_t* p) { return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3]; }
uint32_t get_be16(const uint8_t* p) { return (uint32_t)p[0] << 8 | p[1]; }

}  // namespace

// Runs the first pass to place labels, the second to encode, then evaluates the entry. The output
// is touched only after all three succeed, so a failed call leaves it unchanged.
bool spu_asm_text(const std::string& text, spu_asm_program* out, std::string* error) {
    ctx c;
    std::vector<chunk> chunks;
    std::string entry_expr;
    int entry_line = 0, err_line = 0;
    bool ok = run_pass(&c, text, &chunks, &entry_expr, &entry_line, &err_line);
    if (ok) {
        c.final_pass = true;
        ok = run_pass(&c, text, &chunks, &entry_expr, &entry_line, &err_line);
    }
    int64_t entry = 0;
    if (ok && !entry_expr.empty()) {
        // Points an error in the entry expression at the .entry line, not at the last line read.
        err_line = entry_line;
        ok = eval(&c, entry_expr, &entry);
    }
    if (!ok) {
        if (error) *error = "line " + std::to_string(err_line) + ": " + c.err;
        return false;
    }
    out->segments.clear();
    out->labels.clear();
    for (const chunk& k : chunks) {
        // A chunk that never received words would otherwise become an empty segment.
        if (k.words.empty()) continue;
        spu_asm_segment s;
        s.addr = k.addr;
        for (uint32_t w : k.words) put_be32(&s.bytes, w);
        out->segments.push_back(std::move(s));
    }
    // The labels come out sorted by name, the order of the map, not by address.
    for (const auto& [name, addr] : c.labels) out->labels.push_back({name, addr});
    // Without .entry the program starts at the first segment in source order, which need not be
    // the lowest address.
    out->entry = !entry_expr.empty() ? (uint32_t)entry : (out->segments.empty() ? 0 : out->segments[0].addr);
    return true;
}

// Leaves out row 0, which is no instruction.
size_t spu_asm_mnemonic_count(void) { return SPU_OP_COUNT - 1; }

const char* spu_asm_mnemonic(size_t i, uint32_t* word, uint32_t* operand_mask) {
    // Index 0 is row 1. There is no bounds check, so i must be below spu_asm_mnemonic_count().
    const spu_isa_row& in = spu_isa_rows[i + 1];
    *word = spu_isa_base_word(in);
    *operand_mask = spu_isa_operand_mask(in);
    return in.name;
}

bool spu_asm_find_label(const spu_asm_program& p, const std::string& name, uint32_t* addr) {
    // The address is left untouched when the name is not found.
    for (const spu_asm_label& l : p.labels)
        if (l.name == name) {
            *addr = l.addr;
            return true;
        }
    return false;
}

bool spu_asm_line(const std::string& line, uint32_t pc, uint32_t* word, std::string* error) {
    ctx c;
    // The label table is empty and this counts as the final pass, so a label name is an error
    // while "." gives pc. The line goes straight to encode, so directives and label definitions
    // are refused as well.
    c.final_pass = true;
    c.pc = pc;
    std::string l = trim(strip_comment(line));
    size_t sp = 0;
    while (sp < l.size() && !isspace((unsigned char)l[sp])) sp++;
    std::string op = l.substr(0, sp);
    for (char& ch : op) ch = (char)tolower((unsigned char)ch);
    if (encode(&c, op, trim(l.substr(sp)), word)) return true;
    if (error) *error = c.err;
    return false;
}

namespace {

// A target `offset` bytes from pc: its LS address, or, where it wraps
// around the LS, an expression from "." that the assembler reads back.
std::string relative_target(uint32_t pc, int32_t offset) {
    char b[32];
    const int64_t t = (int64_t)pc + offset;
    // The sum is formed in 64 bits so that both ends can be tested. From 0x3FFFC an offset of 8
    // falls outside the local store and prints as ".+0x8"; from 0 an offset of -4 prints as
    // ".-0x4".
    if (t >= 0 && t < 0x40000) snprintf(b, sizeof b, "0x%X", (uint32_t)t);
    else snprintf(b, sizeof b, ".%c0x%X", offset < 0 ? '-' : '+', (uint32_t)(offset < 0 ? -offset : offset));
    return b;
}

}  // namespace

// Decodes the word to a table row and prints its operands in the order encode reads them for the
// same form, so a change to one needs the same change in the other.
std::string spu_asm_disassemble(uint32_t w, uint32_t pc) {
    const int op = spu_isa_decode(w);
    char b[96];
    // A word that matches no instruction is still printed in a form the assembler accepts.
    if (op == 0) {
        snprintf(b, sizeof b, ".word 0x%08X", w);
        return b;
    }
    const spu_isa_row& r = spu_isa_rows[op];
    const unsigned rt = spu_isa_rt(w), ra = spu_isa_ra(w), rb = spu_isa_rb(w);
    std::string name = r.name;
    if (r.form == SPU_F_BI || r.form == SPU_F_IRET || r.form == SPU_F_BRANCH_TA) {
        // E is tested first, so a word with both bits set prints with the e suffix.
        if (w & SPU_ASM_FLAG_E) name += 'e';
        else if (w & SPU_ASM_FLAG_D) name += 'd';
    }
    const char* n = name.c_str();
    // Relative targets are stored in words, so the factor 4 gives bytes.
    const int32_t rel = spu_isa_sext(spu_isa_i16(w), 16) * 4;
    // The hints name their branch instruction by a signed 9-bit word offset.
    const std::string hinted = relative_target(pc, spu_isa_sext(rb << 7 | rt, 9) * 4);
    // The address hints keep the top two offset bits at bit 23, the register hint keeps them in
    // the rb field, hence two versions. Both are worked out for every word, but only the hint
    // cases print them.
    const std::string hinted_a = relative_target(pc, spu_isa_sext(((w >> 23) & 3) << 7 | rt, 9) * 4);
    switch (r.form) {
    case SPU_F_RR: snprintf(b, sizeof b, "%s $%u, $%u, $%u", n, rt, ra, rb); break;
    case SPU_F_RR_TA: snprintf(b, sizeof b, "%s $%u, $%u", n, rt, ra); break;
    case SPU_F_RR_AB: snprintf(b, sizeof b, "%s $%u, $%u", n, ra, rb); break;
    case SPU_F_NONE: snprintf(b, sizeof b, "%s", n); break;
    case SPU_F_STOP: snprintf(b, sizeof b, "%s 0x%X", n, spu_isa_stop_code(w)); break;
    case SPU_F_STOPD: snprintf(b, sizeof b, "%s $%u, $%u, $%u", n, rt, ra, rb); break;
    case SPU_F_CH_READ: snprintf(b, sizeof b, "%s $%u, $ch%u", n, rt, ra); break;
    case SPU_F_CH_WRITE: snprintf(b, sizeof b, "%s $ch%u, $%u", n, ra, rt); break;
    case SPU_F_RT: snprintf(b, sizeof b, "%s $%u", n, rt); break;
    case SPU_F_RA:
    case SPU_F_BI:
    case SPU_F_IRET: snprintf(b, sizeof b, "%s $%u", n, ra); break;
    case SPU_F_BRANCH_TA: snprintf(b, sizeof b, "%s $%u, $%u", n, rt, ra); break;
    case SPU_F_HBR: snprintf(b, sizeof b, "%s %s, $%u", n, hinted.c_str(), ra); break;
    // This form has its result register at bit 21, so the common rt, taken from the low bits,
    // would be wrong here.
    case SPU_F_RRR: snprintf(b, sizeof b, "%s $%u, $%u, $%u, $%u", n, spu_isa_rt4(w), ra, rb, spu_isa_rc(w)); break;
    case SPU_F_RI7:
        // This one instruction shows its field unsigned, the others signed. The assembler reads
        // both back, as it accepts -64 to 127 for the field.
        if (op == SPU_OP_dftsv) snprintf(b, sizeof b, "%s $%u, $%u, %u", n, rt, ra, spu_isa_u7(w));
        else snprintf(b, sizeof b, "%s $%u, $%u, %d", n, rt, ra, spu_isa_i7(w));
        break;
    case SPU_F_RI7_ADDR: snprintf(b, sizeof b, "%s $%u, %u($%u)", n, rt, spu_isa_u7(w), ra); break;
    case SPU_F_RI8: snprintf(b, sizeof b, "%s $%u, $%u, %u", n, rt, ra, spu_isa_i8(w)); break;
    case SPU_F_RI10: snprintf(b, sizeof b, "%s $%u, $%u, %d", n, rt, ra, spu_isa_i10(w)); break;
    // Undoes the division by 16 in encode, so the text shows bytes.
    case SPU_F_RI10_MEM: snprintf(b, sizeof b, "%s $%u, %d($%u)", n, rt, spu_isa_i10(w) * 16, ra); break;
    case SPU_F_RI10_HALT: snprintf(b, sizeof b, "%s $%u, %d", n, ra, spu_isa_i10(w)); break;
    case SPU_F_RI16_IMM: snprintf(b, sizeof b, "%s $%u, 0x%X", n, rt, spu_isa_i16(w)); break;
    case SPU_F_RI16_REL: snprintf(b, sizeof b, "%s $%u, %s", n, rt, relative_target(pc, rel).c_str()); break;
    case SPU_F_RI16_ABS: snprintf(b, sizeof b, "%s $%u, 0x%X", n, rt, spu_isa_abs_target(w)); break;
    case SPU_F_RI16_BR: snprintf(b, sizeof b, "%s %s", n, relative_target(pc, rel).c_str()); break;
    case SPU_F_RI16_BRA: snprintf(b, sizeof b, "%s 0x%X", n, spu_isa_abs_target(w)); break;
    case SPU_F_RI18: snprintf(b, sizeof b, "%s $%u, 0x%X", n, rt, spu_isa_i18(w)); break;
    case SPU_F_HBRA:
        snprintf(b, sizeof b, "%s %s, 0x%X", n, hinted_a.c_str(), spu_isa_abs_target(w));
        break;
    case SPU_F_HBRR:
        snprintf(b, sizeof b, "%s %s, %s", n, hinted_a.c_str(), relative_target(pc, rel).c_str());
        break;
    }
    return b;
}

// Layout: the ELF header, the program headers, each segment's bytes at a
// 16-byte aligned offset, the section names, the section headers.
std::vector<uint8_t> spu_asm_write_elf(const spu_asm_program& p) {
    const uint32_t ehsize = 52, phentsize = 32, shentsize = 40;
    const uint32_t phnum = (uint32_t)p.segments.size();
    std::vector<uint32_t> offs;
    // All offsets are worked out before any byte is written, because the headers at the front
    // refer to what follows.
    uint32_t off = ehsize + phnum * phentsize;
    for (const spu_asm_segment& s : p.segments) {
        // With one segment the headers end at 52 + 32 = 84, which rounds up to 96.
        off = (off + 15) & ~15u;
        offs.push_back(off);
        off += (uint32_t)s.bytes.size();
    }
    // Section names are given as offsets into this string: 0 is the empty name, 1 is .text and 7
    // is .shstrtab.
    const char shstr[] = "\0.text\0.shstrtab\0";
    const uint32_t shstr_size = sizeof shstr;  // includes the final NUL
    const uint32_t shstr_off = off;
    off += shstr_size;
    // For one segment of 16 bytes at 96, the names start at 112 and end at 130, so the section
    // headers go to 132.
    const uint32_t shoff = (off + 3) & ~3u;
    // The null section and the name table are always there; .text is added only if there is a
    // segment.
    const uint32_t shnum = p.segments.empty() ? 2 : 3;

    std::vector<uint8_t> v;
    const uint8_t ident[16] = {0x7F, 'E', 'L', 'F', 1 /* 32-bit */, 2 /* big-endian */, 1 /* version */};
    for (uint8_t b : ident) v.push_back(b);
    put_be16(&v, 2);   // ET_EXEC
    put_be16(&v, 23);  // EM_SPU
    put_be32(&v, 1);
    put_be32(&v, p.entry);
    // ELF uses offset 0 to say there is no program header table.
    put_be32(&v, phnum ? ehsize : 0);
    put_be32(&v, shoff);
    put_be32(&v, 0);  // flags
    put_be16(&v, ehsize);
    put_be16(&v, phentsize);
    put_be16(&v, phnum);
    put_be16(&v, shentsize);
    put_be16(&v, shnum);
    put_be16(&v, shnum - 1);  // .shstrtab is the last section
    for (size_t k = 0; k < p.segments.size(); k++) {
        const spu_asm_segment& s = p.segments[k];
        put_be32(&v, 1);  // PT_LOAD
        put_be32(&v, offs[k]);
        put_be32(&v, s.addr);
        put_be32(&v, s.addr);
        // File size and memory size are equal, as zero-filled space is stored as real bytes.
        put_be32(&v, (uint32_t)s.bytes.size());
        put_be32(&v, (uint32_t)s.bytes.size());
        put_be32(&v, 7);  // read, write, execute
        put_be32(&v, 16);
    }
    for (size_t k = 0; k < p.segments.size(); k++) {
        // Fills the gap up to the planned offset with zeros. The offsets ascend, so this only ever
        // grows the buffer.
        v.resize(offs[k], 0);
        for (uint8_t b : p.segments[k].bytes) v.push_back(b);
    }
    v.resize(shstr_off, 0);
    for (uint32_t i = 0; i < shstr_size; i++) v.push_back((uint8_t)shstr[i]);
    v.resize(shoff, 0);
    // Writes one 40-byte header. The fields fixed at 0 are link, info and, at the end, the entry
    // size.
    auto section = [&](uint32_t name, uint32_t type, uint32_t flags, uint32_t addr, uint32_t offset, uint32_t size,
                       uint32_t align) {
        put_be32(&v, name);
        put_be32(&v, type);
        put_be32(&v, flags);
        put_be32(&v, addr);
        put_be32(&v, offset);
        put_be32(&v, size);
        put_be32(&v, 0);
        put_be32(&v, 0);
        put_be32(&v, align);
        put_be32(&v, 0);
    };
    section(0, 0, 0, 0, 0, 0, 0);
    // Only the first segment gets a section; the others are described by their program headers
    // alone.
    if (!p.segments.empty())
        section(1, 1 /* PROGBITS */, 6 /* alloc, exec */, p.segments[0].addr, offs[0],
                (uint32_t)p.segments[0].bytes.size(), 16);
    section(7, 3 /* STRTAB */, 0, 0, shstr_off, shstr_size, 1);
    return v;
}

// Checks the header, then copies out each loadable segment. Labels come back empty, since no
// symbols are read.
bool spu_asm_read_elf(const uint8_t* d, size_t n, spu_asm_program* out, std::string* error) {
    auto bad = [&](const char* why) {
        if (error) *error = why;
        return false;
    };
    // The length test comes first, so the header reads below stay inside the buffer. The literal
    // is split because \x7F would otherwise take the E as another hex digit.
    if (n < 52 || memcmp(d, "\x7F" "ELF", 4) != 0) return bad("not an ELF file");
    if (d[4] != 1 || d[5] != 2) return bad("not a 32-bit big-endian ELF");
    if (get_be16(d + 18) != 23) return bad("not an SPU ELF (machine 23)");
    uint32_t phoff = get_be32(d + 28);
    uint32_t phentsize = get_be16(d + 42), phnum = get_be16(d + 44);
    // Testing phoff against n first keeps n - phoff from wrapping, and the 64-bit product cannot
    // overflow. Entries larger than 32 bytes are allowed and are stepped over at their stated
    // size.
    if (phnum && (phentsize < 32 || phoff > n || (uint64_t)phnum * phentsize > n - phoff))
        return bad("program headers outside the file");
    // From here on the output is changed, so a bad segment later leaves it partly filled.
    out->segments.clear();
    out->labels.clear();
    out->entry = get_be32(d + 24);
    for (uint32_t k = 0; k < phnum; k++) {
        const uint8_t* ph = d + phoff + (size_t)k * phentsize;
        // Only PT_LOAD entries carry memory contents.
        if (get_be32(ph) != 1) continue;
        uint32_t off = get_be32(ph + 4), vaddr = get_be32(ph + 8);
        uint32_t filesz = get_be32(ph + 16), memsz = get_be32(ph + 20);
        if (filesz > memsz || off > n || filesz > n - off) return bad("segment outside the file");
        // Written as a subtraction so that the sum cannot wrap: a segment at 0x3FFF0 may hold at
        // most 0x10 bytes.
        if (vaddr >= 0x40000 || memsz > 0x40000 - vaddr) return bad("segment outside the local store");
        spu_asm_segment s;
        s.addr = vaddr;
        s.bytes.assign(d + off, d + off + filesz);
        // Memory beyond the bytes in the file starts as zero, so the segment is padded to its full
        // size.
        s.bytes.resize(memsz, 0);
        out->segments.push_back(std::move(s));
    }
    return true;
}
