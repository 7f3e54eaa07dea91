#include "tools/ppu_gen/pgen_analysis.h"

#include <algorithm>
#include <optional>

#include "tools/ppu_gen/pgen_emit.h"
#include "tools/ppu_gen/pgen_ppc.h"

namespace {

// ---- jump tables ------------------------------------------------------------

// What a register holds on the way to the branch.
struct sym {
    enum kind : uint8_t { UNKNOWN, CONST, INDEX, ADDR, ENTRY, TARGET } k = UNKNOWN;
    uint64_t c = 0;      // CONST: the value; ADDR, ENTRY, TARGET: the table's address
    uint64_t add = 0;    // TARGET: the constant added to the entry
    unsigned scale = 0;  // INDEX, ADDR, ENTRY, TARGET: bytes per entry
    unsigned size = 0;   // ENTRY, TARGET: bytes read per entry
    bool sign = false;   // ENTRY, TARGET: the word is sign-extended
};

sym known(uint64_t c) {
    sym s;
    s.k = sym::CONST;
    s.c = c;
    return s;
}

// The instructions that lead to the branch without a break: back from it
// until an instruction after which control does not fall through, at most
// `limit` of them, inside the function.
std::vector<uint32_t> straight_line(const pgen_elf& elf, uint32_t start, uint32_t at, unsigned limit) {
    std::vector<uint32_t> words;
    for (uint32_t a = at; a > start && words.size() < limit;) {
        a -= 4;
        uint32_t w;
        if (!pgen_elf_read_u32(elf, a, &w) || !pgen_insn_flow(a, w).falls_through) break;
        words.push_back(w);
    }
    std::reverse(words.begin(), words.end());
    return words;
}

// A scaling of the index into rA: a left shift by 1 to 3 (sldi, slwi,
// clrlsldi and the masked rlwinm forms).
unsigned index_scale(uint32_t w) {
    const pgen_op op = pgen_decode(w);
    unsigned sh = 0;
    if (op == PGEN_OP_RLWINM && pgen_me(w) == 31 - pgen_rb(w)) sh = pgen_rb(w);
    if ((op == PGEN_OP_RLDICR && pgen_mb6(w) == 63 - pgen_sh6(w)) || op == PGEN_OP_RLDIC) sh = pgen_sh6(w);
    return sh >= 1 && sh <= 3 ? 1u << sh : 0;
}

sym entry_at(uint64_t addr, unsigned scale, unsigned size, bool sign) {
    sym s;
    s.k = sym::ENTRY;
    s.c = addr;
    s.scale = scale;
    s.size = size;
    s.sign = sign;
    return s;
}

sym index_times(unsigned s) {
    sym i;
    i.k = sym::INDEX;
    i.scale = s;
    return i;
}

// The guard of the index: an unsigned compare with K whose field a later
// conditional branch tests.
struct guard {
    std::optional<uint64_t> k;
    unsigned field = 0;
    bool tested = false;
};

// One instruction of the run-up, on the register values.
void step(const pgen_elf& elf, uint32_t w, sym* r, sym* ctr, guard* g) {
    const pgen_op op = pgen_decode(w);
    const unsigned d = pgen_rd(w), a = pgen_ra(w), b = pgen_rb(w);
    const int64_t si = pgen_simm(w);
    const uint32_t writes = pgen_gpr_writes(w);
    sym out;  // the new value of the register written, when there is one
    bool set = false;
    auto read_const = [&](uint64_t ea, unsigned n) {
        if (n == 4) {
            uint32_t v;
            if (pgen_elf_read_u32(elf, ea, &v)) return known(v);
        } else {
            uint64_t v;
            if (pgen_elf_read_u64(elf, ea, &v)) return known(v);
        }
        return sym{};
    };
    switch (op) {
    case PGEN_OP_ADDI:
    case PGEN_OP_ADDIS: {
        const uint64_t imm = op == PGEN_OP_ADDI ? (uint64_t)si : (uint64_t)(si * 65536);
        if (a == 0) out = known(imm);
        else if (r[a].k == sym::CONST) out = known(r[a].c + imm);
        else if (r[a].k == sym::ADDR && op == PGEN_OP_ADDI) out = r[a], out.c += imm;
        set = true;
        break;
    }
    case PGEN_OP_LWZ:
    case PGEN_OP_LWA:
    case PGEN_OP_LD: {
        const uint64_t disp = (uint64_t)(op == PGEN_OP_LWZ ? si : pgen_ds(w));
        const unsigned n = op == PGEN_OP_LD ? 8 : 4;
        // A TOC slot (or any constant word of the file), or an entry of an
        // indexed table.
        if (a && r[a].k == sym::CONST) out = read_const(r[a].c + disp, n);
        else if (a && r[a].k == sym::ADDR) out = entry_at(r[a].c + disp, r[a].scale, n, op == PGEN_OP_LWA);
        set = true;
        break;
    }
    case PGEN_OP_LWZX:
    case PGEN_OP_LWAX:
    case PGEN_OP_LDX: {
        const unsigned n = op == PGEN_OP_LDX ? 8 : 4;
        const sym x = a ? r[a] : known(0), y = r[b];
        if (x.k == sym::CONST && y.k == sym::INDEX) out = entry_at(x.c, y.scale, n, op == PGEN_OP_LWAX);
        else if (y.k == sym::CONST && x.k == sym::INDEX) out = entry_at(y.c, x.scale, n, op == PGEN_OP_LWAX);
        else if (x.k == sym::ADDR && y.k == sym::CONST) out = entry_at(x.c + y.c, x.scale, n, op == PGEN_OP_LWAX);
        else if (x.k == sym::CONST && y.k == sym::ADDR) out = entry_at(x.c + y.c, y.scale, n, op == PGEN_OP_LWAX);
        set = true;
        break;
    }
    case PGEN_OP_ADD: {
        const sym x = r[a], y = r[b];
        auto join = [&](const sym& p, const sym& q) {
            if (p.k == sym::CONST && q.k == sym::CONST) return known(p.c + q.c);
            if (p.k == sym::CONST && q.k == sym::INDEX) {
                sym s = q;
                s.k = sym::ADDR;
                s.c = p.c;
                return s;
            }
            if (p.k == sym::ENTRY && q.k == sym::CONST) {
                sym s = p;
                s.k = sym::TARGET;
                s.add = q.c;
                return s;
            }
            return sym{};
        };
        out = join(x, y);
        if (out.k == sym::UNKNOWN) out = join(y, x);
        set = true;
        break;
    }
    case PGEN_OP_EXTSW:
        if (r[d].k == sym::ENTRY && r[d].size == 4) out = r[d], out.sign = true;
        else if (r[d].k == sym::CONST) out = known((uint64_t)(int64_t)(int32_t)r[d].c);
        r[a] = out;
        return;
    case PGEN_OP_OR:
        if (d == b) {  // mr
            r[a] = r[d];
            return;
        }
        break;
    case PGEN_OP_MTSPR:
        if (pgen_spr(w) == PGEN_SPR_CTR) *ctr = r[d];
        return;
    case PGEN_OP_MULLI:
        if (si == 2 || si == 4 || si == 8) out = r[a].k == sym::CONST ? known(r[a].c * (uint64_t)si) : index_times((unsigned)si);
        set = true;
        break;
    case PGEN_OP_CMPLI:
        g->k = pgen_uimm(w);
        g->field = pgen_crfd(w);
        g->tested = false;
        return;
    case PGEN_OP_BC:
        if (!(d & 16) && g->k && pgen_ra(w) / 4 == g->field) g->tested = true;
        return;
    default: break;
    }
    if (set) {
        r[d] = out;
        return;
    }
    if (unsigned s = index_scale(w)) {
        // Whatever the index was, it is now an index times s.
        r[a] = r[d].k == sym::CONST ? sym{} : index_times(s);
        return;
    }
    for (unsigned n = 0; n < 32; n++)
        if (writes & (1u << n)) r[n] = sym{};
}

}  // namespace

bool pgen_find_jump_table(const pgen_elf& elf, uint32_t toc, uint32_t start, uint32_t end, uint32_t at,
                          pgen_jump_table* out) {
    *out = pgen_jump_table{};
    sym r[32], ctr;
    r[2] = known(toc);
    guard g;
    for (uint32_t w : straight_line(elf, start, at, 40)) step(elf, w, r, &ctr, &g);
    if (ctr.k == sym::ENTRY) ctr.k = sym::TARGET, ctr.add = 0;  // a table of absolute addresses
    if (ctr.k != sym::TARGET || ctr.c > 0xFFFFFFFFull) return false;

    out->base = (uint32_t)ctr.c;
    out->scale = ctr.scale;
    out->size = ctr.size;
    out->sign = ctr.sign;
    out->add = ctr.add;
    out->bounded = g.k && g.tested && *g.k < 4096;
    const unsigned limit = out->bounded ? (unsigned)*g.k + 1 : 1024;
    for (unsigned i = 0; i < limit; i++) {
        const uint64_t ea = ctr.c + (uint64_t)i * ctr.scale;
        uint64_t v;
        if (ctr.size == 4) {
            uint32_t x;
            if (!pgen_elf_read_u32(elf, ea, &x)) break;
            v = ctr.sign ? (uint64_t)(int64_t)(int32_t)x : x;
        } else if (!pgen_elf_read_u64(elf, ea, &v)) {
            break;
        }
        const uint32_t t = (uint32_t)(v + ctr.add);
        // Without a guard the table ends at the first entry that does not
        // point at an instruction of the function.
        if (!out->bounded && (t % 4 || t < start || t >= end)) break;
        out->targets.push_back(t);
        out->count = i + 1;
    }
    return out->count > 0;
}

// ---- entry copies -------------------------------------------------------------

namespace {

// Where r1 stands relative to its value at entry, and the pushes: `base` is
// r1 before the latest push (what a reload of the back chain gives back).
struct frame {
    bool reached = false;
    std::optional<int64_t> sp, base;
    uint32_t modified = 0;  // r14..r31 possibly changed since entry
    bool operator==(const frame& o) const {
        return reached == o.reached && sp == o.sp && base == o.base && modified == o.modified;
    }
};

frame meet(const frame& x, const frame& y) {
    if (!x.reached) return y;
    if (!y.reached) return x;
    frame m;
    m.reached = true;
    m.sp = x.sp == y.sp ? x.sp : std::nullopt;
    m.base = x.base == y.base ? x.base : std::nullopt;
    m.modified = x.modified | y.modified;
    return m;
}

frame after(const frame& in, uint32_t w) {
    frame f = in;
    const pgen_op op = pgen_decode(w);
    const unsigned d = pgen_rd(w), a = pgen_ra(w);
    const uint32_t writes = pgen_gpr_writes(w);
    if ((op == PGEN_OP_STDU || op == PGEN_OP_STWU) && d == 1 && a == 1) {
        f.base = f.sp;
        if (f.sp) f.sp = *f.sp + (op == PGEN_OP_STDU ? pgen_ds(w) : pgen_simm(w));
        return f;
    }
    if ((op == PGEN_OP_STDUX || op == PGEN_OP_STWUX) && d == 1 && a == 1) {
        f.base = f.sp;
        f.sp.reset();
        return f;
    }
    if (op == PGEN_OP_ADDI && d == 1 && a == 1) {
        if (f.sp) f.sp = *f.sp + pgen_simm(w);
        return f;
    }
    if (op == PGEN_OP_LD && d == 1 && a == 1 && pgen_ds(w) == 0) {
        f.sp = f.base;
        f.base.reset();
        return f;
    }
    if (writes & 2) f.sp.reset(), f.base.reset();
    f.modified |= writes & 0xFFFFC000u;
    return f;
}

// An r1-based store: its offset from r1 and its width.
bool stack_store(uint32_t w, int64_t* disp, unsigned* width) {
    const pgen_op op = pgen_decode(w);
    if (pgen_ra(w) != 1) return false;
    switch (op) {
    case PGEN_OP_STB: *width = 1, *disp = pgen_simm(w); return true;
    case PGEN_OP_STH: *width = 2, *disp = pgen_simm(w); return true;
    case PGEN_OP_STW:
    case PGEN_OP_STFS: *width = 4, *disp = pgen_simm(w); return true;
    case PGEN_OP_STFD: *width = 8, *disp = pgen_simm(w); return true;
    case PGEN_OP_STD: *width = 8, *disp = pgen_ds(w); return true;
    case PGEN_OP_STMW: *width = 4 * (32 - pgen_rd(w)), *disp = pgen_simm(w); return true;
    default: return false;
    }
}

}  // namespace

pgen_entry_copies pgen_find_entry_copies(const std::vector<pgen_cfg_node>& nodes) {
    pgen_entry_copies out;
    if (nodes.empty()) return out;
    std::vector<frame> in(nodes.size());
    in[0].reached = true;
    in[0].sp = 0;
    std::vector<size_t> work{0};
    std::vector<uint8_t> queued(nodes.size(), 0);
    queued[0] = 1;
    while (!work.empty()) {
        size_t i = work.back();
        work.pop_back();
        queued[i] = 0;
        const frame o = after(in[i], nodes[i].word);
        for (uint32_t s : nodes[i].succ) {
            frame m = meet(in[s], o);
            if (m == in[s]) continue;
            in[s] = m;
            if (!queued[s]) queued[s] = 1, work.push_back(s);
        }
    }

    // Saves: std rK, d(r1) of an unchanged rK at a known frame position.
    std::set<unsigned> conflict;
    std::set<size_t> save_sites;
    for (size_t i = 0; i < nodes.size(); i++) {
        const uint32_t w = nodes[i].word;
        const unsigned k = pgen_rd(w);
        if (!in[i].reached || !in[i].sp || pgen_decode(w) != PGEN_OP_STD || pgen_ra(w) != 1 || k < 14) continue;
        if (in[i].modified & (1u << k)) continue;
        const int64_t slot = *in[i].sp + pgen_ds(w);
        auto it = out.slot.find(k);
        if (it != out.slot.end() && it->second != slot) conflict.insert(k);
        out.slot[k] = slot;
        save_sites.insert(i);
    }
    // Any other store into a save slot makes it untrustworthy; so does one
    // at an unknown frame position.
    for (size_t i = 0; i < nodes.size(); i++) {
        int64_t disp;
        unsigned width;
        if (!in[i].reached || save_sites.count(i) || !stack_store(nodes[i].word, &disp, &width)) continue;
        for (const auto& [k, slot] : out.slot) {
            if (!in[i].sp) {
                conflict.insert(k);
                continue;
            }
            const int64_t at = *in[i].sp + disp;
            if (at < slot + 8 && slot < at + (int64_t)width) conflict.insert(k);
        }
    }
    for (unsigned k : conflict) out.slot.erase(k);

    // Restores: ld rK, d(r1) from rK's slot.
    for (size_t i = 0; i < nodes.size(); i++) {
        const uint32_t w = nodes[i].word;
        const unsigned k = pgen_rd(w);
        if (!in[i].reached || !in[i].sp || pgen_decode(w) != PGEN_OP_LD || pgen_ra(w) != 1) continue;
        auto it = out.slot.find(k);
        if (it == out.slot.end() || *in[i].sp + pgen_ds(w) != it->second) continue;
        out.restores.insert(nodes[i].addr);
        out.copied.insert(k);
    }
    return out;
}

// ---- counted loops ------------------------------------------------------------

namespace {

// A register's value inside one iteration, as a sum of registers' values at
// the iteration's start plus a constant, plus a value that the iteration
// computes but that is known to lie in [0, span] whatever the registers hold
// (a masked index, as a table lookup takes).
struct affine {
    bool known = true;
    std::vector<unsigned> regs;  // sorted
    int64_t c = 0;
    uint64_t span = 0;
    int mask = -1;  // the node of the one mask whose result that value is (-1: none, or several)
};

// The largest span a bounded value may have, so that sums of them stay far
// inside 64 bits.
constexpr uint64_t k_max_span = 1u << 20;

affine unknown() { return affine{false, {}, 0, 0, -1}; }

affine plus(affine x, const affine& y) {
    if (!x.known || !y.known || x.span + y.span > k_max_span) return unknown();
    x.regs.insert(x.regs.end(), y.regs.begin(), y.regs.end());
    std::sort(x.regs.begin(), x.regs.end());
    x.c += y.c;
    x.mask = x.span && y.span ? -1 : x.span ? x.mask : y.mask;
    x.span += y.span;
    return x;
}

affine constant(int64_t c) { return affine{true, {}, c, 0, -1}; }

// A value known only to lie in [0, mask] (the result of the mask at node):
// bounded when the mask is small enough.
affine bounded(uint64_t mask, size_t node) {
    return mask <= k_max_span ? affine{true, {}, 0, mask, (int)node} : unknown();
}

// The accesses a window test can cover: scalar loads and stores, integer
// and float, and the vector forms that reach guest memory at the window's
// base. Their
// size, whether they are vector forms, and their addressing ('d'
// displacement, 'q' the DS form's displacement, 'x' indexed) and update.
struct covered_form {
    pgen_op op;
    unsigned size;
    bool vector;
    char form;
    bool update;
    bool store = false;
};
const covered_form k_covered[] = {
    {PGEN_OP_LBZ, 1, false, 'd', false},    {PGEN_OP_LBZU, 1, false, 'd', true},   {PGEN_OP_LBZX, 1, false, 'x', false},
    {PGEN_OP_LBZUX, 1, false, 'x', true},   {PGEN_OP_LHZ, 2, false, 'd', false},   {PGEN_OP_LHZU, 2, false, 'd', true},
    {PGEN_OP_LHZX, 2, false, 'x', false},   {PGEN_OP_LHZUX, 2, false, 'x', true},  {PGEN_OP_LHA, 2, false, 'd', false},
    {PGEN_OP_LHAU, 2, false, 'd', true},    {PGEN_OP_LHAX, 2, false, 'x', false},  {PGEN_OP_LHAUX, 2, false, 'x', true},
    {PGEN_OP_LWZ, 4, false, 'd', false},    {PGEN_OP_LWZU, 4, false, 'd', true},   {PGEN_OP_LWZX, 4, false, 'x', false},
    {PGEN_OP_LWZUX, 4, false, 'x', true},   {PGEN_OP_LWA, 4, false, 'q', false},   {PGEN_OP_LWAX, 4, false, 'x', false},
    {PGEN_OP_LWAUX, 4, false, 'x', true},   {PGEN_OP_LD, 8, false, 'q', false},    {PGEN_OP_LDU, 8, false, 'q', true},
    {PGEN_OP_LDX, 8, false, 'x', false},    {PGEN_OP_LDUX, 8, false, 'x', true},   {PGEN_OP_LHBRX, 2, false, 'x', false},
    {PGEN_OP_LWBRX, 4, false, 'x', false},  {PGEN_OP_LDBRX, 8, false, 'x', false},
    // Scalar stores: the window part of their test (the page's fast state
    // is still asked at every store).
    {PGEN_OP_STB, 1, false, 'd', false, true},    {PGEN_OP_STBU, 1, false, 'd', true, true},
    {PGEN_OP_STBX, 1, false, 'x', false, true},   {PGEN_OP_STBUX, 1, false, 'x', true, true},
    {PGEN_OP_STH, 2, false, 'd', false, true},    {PGEN_OP_STHU, 2, false, 'd', true, true},
    {PGEN_OP_STHX, 2, false, 'x', false, true},   {PGEN_OP_STHUX, 2, false, 'x', true, true},
    {PGEN_OP_STW, 4, false, 'd', false, true},    {PGEN_OP_STWU, 4, false, 'd', true, true},
    {PGEN_OP_STWX, 4, false, 'x', false, true},   {PGEN_OP_STWUX, 4, false, 'x', true, true},
    {PGEN_OP_STD, 8, false, 'q', false, true},    {PGEN_OP_STDU, 8, false, 'q', true, true},
    {PGEN_OP_STDX, 8, false, 'x', false, true},   {PGEN_OP_STDUX, 8, false, 'x', true, true},
    {PGEN_OP_STHBRX, 2, false, 'x', false, true}, {PGEN_OP_STWBRX, 4, false, 'x', false, true},
    {PGEN_OP_STDBRX, 8, false, 'x', false, true}, {PGEN_OP_STFS, 4, false, 'd', false, true},
    {PGEN_OP_STFSU, 4, false, 'd', true, true},   {PGEN_OP_STFSX, 4, false, 'x', false, true},
    {PGEN_OP_STFSUX, 4, false, 'x', true, true},  {PGEN_OP_STFD, 8, false, 'd', false, true},
    {PGEN_OP_STFDU, 8, false, 'd', true, true},   {PGEN_OP_STFDX, 8, false, 'x', false, true},
    {PGEN_OP_STFDUX, 8, false, 'x', true, true},  {PGEN_OP_STFIWX, 4, false, 'x', false, true},
    {PGEN_OP_LFS, 4, false, 'd', false},    {PGEN_OP_LFSU, 4, false, 'd', true},   {PGEN_OP_LFSX, 4, false, 'x', false},
    {PGEN_OP_LFSUX, 4, false, 'x', true},   {PGEN_OP_LFD, 8, false, 'd', false},   {PGEN_OP_LFDU, 8, false, 'd', true},
    {PGEN_OP_LFDX, 8, false, 'x', false},   {PGEN_OP_LFDUX, 8, false, 'x', true},  {PGEN_OP_LVX, 16, true, 'x', false},
    {PGEN_OP_LVXL, 16, true, 'x', false},   {PGEN_OP_STVX, 16, true, 'x', false},  {PGEN_OP_STVXL, 16, true, 'x', false},
    {PGEN_OP_LVEBX, 1, true, 'x', false},   {PGEN_OP_LVEHX, 2, true, 'x', false},  {PGEN_OP_LVEWX, 4, true, 'x', false},
    {PGEN_OP_STVEBX, 1, true, 'x', false},  {PGEN_OP_STVEHX, 2, true, 'x', false}, {PGEN_OP_STVEWX, 4, true, 'x', false},
};

const covered_form* covered_form_of(uint32_t w) {
    const pgen_op op = pgen_decode(w);
    for (const covered_form& f : k_covered)
        if (f.op == op) return &f;
    return nullptr;
}

// What an access adds to its base register: its displacement, or rB.
affine displacement(const covered_form& f, uint32_t w, const affine reg[32]) {
    if (f.form == 'd') return constant(pgen_simm(w));
    if (f.form == 'q') return constant(pgen_ds(w));
    return reg[pgen_rb(w)];
}

bool is_bdnz(uint32_t w) { return pgen_decode(w) == PGEN_OP_BC && !pgen_lk(w) && (pgen_rd(w) & 0x16) == 0x10; }

// Whether the instruction stands in the way of a counted loop: a call, a
// branch, a write of CTR.
bool breaks_loop(uint32_t addr, uint32_t w) {
    const pgen_flow f = pgen_insn_flow(addr, w);
    if (f.calls || f.has_target || !f.falls_through) return true;
    const pgen_op op = pgen_decode(w);
    if (op == PGEN_OP_BCLR || op == PGEN_OP_BCCTR) return true;
    return op == PGEN_OP_MTSPR && pgen_spr(w) == PGEN_SPR_CTR;
}

// One instruction's effect on the registers' values (node: its place).
void step_affine(uint32_t w, size_t node, affine reg[32]) {
    const pgen_op op = pgen_decode(w);
    const unsigned d = pgen_rd(w), a = pgen_ra(w), b = pgen_rb(w);
    auto ra0 = [&] { return a ? reg[a] : constant(0); };
    switch (op) {
    case PGEN_OP_ADDI: reg[d] = plus(ra0(), constant(pgen_simm(w))); return;
    case PGEN_OP_ADDIS: reg[d] = plus(ra0(), constant((int64_t)(int32_t)(uint32_t)((uint64_t)pgen_simm(w) << 16))); return;
    case PGEN_OP_OR:
        if (d == b) {  // mr rA, rS
            reg[a] = reg[d];
            return;
        }
        break;
    case PGEN_OP_ADD:
        if (!pgen_oe(w)) {
            reg[d] = plus(reg[a], reg[b]);
            return;
        }
        break;
    // The masks: rA below the mask's value, whatever rS holds.
    case PGEN_OP_ANDI_RC: reg[a] = bounded(pgen_uimm(w), node); return;
    case PGEN_OP_RLWINM: {
        const unsigned mb = pgen_f5(w), me = pgen_me(w);
        reg[a] = mb <= me ? bounded((0xFFFFFFFFu >> mb) & (0xFFFFFFFFu << (31 - me)), node) : unknown();
        return;
    }
    case PGEN_OP_RLDICL: reg[a] = bounded(~0ull >> pgen_mb6(w), node); return;
    case PGEN_OP_RLDIC: {
        const unsigned sh = pgen_sh6(w), mb = pgen_mb6(w);
        reg[a] = mb <= 63 - sh ? bounded((~0ull >> mb) & (~0ull << sh), node) : unknown();
        return;
    }
    default: break;
    }
    if (const covered_form* f = covered_form_of(w); f && f->update) {
        reg[a] = plus(reg[a], displacement(*f, w, reg));
        // An integer load's target (a load into its own base register is an
        // invalid form).
        if (!f->store && pgen_op_class(op) == PGEN_CLASS_MEM && d != a) reg[d] = unknown();
        return;
    }
    const uint32_t writes = pgen_gpr_writes(w);
    for (unsigned r = 0; r < 32; r++)
        if (writes >> r & 1) reg[r] = unknown();
}

}  // namespace

std::vector<pgen_window_loop> pgen_find_window_loops(const std::vector<pgen_cfg_node>& nodes,
                                                     const std::set<uint32_t>& labels) {
    std::vector<pgen_window_loop> loops;
    // How many edges reach each node.
    std::vector<unsigned> preds(nodes.size(), 0);
    for (const pgen_cfg_node& n : nodes)
        for (uint32_t s : n.succ) preds[s]++;
    for (size_t latch = 0; latch < nodes.size(); latch++) {
        const uint32_t lw = nodes[latch].word;
        if (!is_bdnz(lw) || pgen_aa(lw) || pgen_bd(lw) > 0) continue;
        const uint32_t head_addr = (uint32_t)(nodes[latch].addr + (uint64_t)pgen_bd(lw));
        size_t head = latch;
        while (head > 0 && nodes[head].addr > head_addr && nodes[head - 1].addr + 4 == nodes[head].addr) head--;
        if (nodes[head].addr != head_addr || head == 0) continue;
        // The only ways into the head: the fall from the node before it and
        // the back edge.
        const pgen_cfg_node& before = nodes[head - 1];
        const bool falls_in = before.addr + 4 == head_addr &&
                              std::find(before.succ.begin(), before.succ.end(), (uint32_t)head) != before.succ.end();
        if (!falls_in || preds[head] != 2) continue;
        bool straight = true;
        for (size_t i = head; i < latch && straight; i++)
            straight = (i == head || !labels.count(nodes[i].addr)) && !breaks_loop(nodes[i].addr, nodes[i].word);
        if (!straight || (latch > head && labels.count(nodes[latch].addr))) continue;

        // The registers' values through one iteration; those that end as
        // themselves plus a constant step the same way every iteration.
        affine reg[32];
        for (unsigned r = 0; r < 32; r++) reg[r] = affine{true, {r}, 0, 0, -1};
        std::vector<std::pair<size_t, affine>> addresses;
        for (size_t i = head; i <= latch; i++) {
            const uint32_t w = nodes[i].word;
            if (const covered_form* f = covered_form_of(w)) {
                const unsigned a = pgen_ra(w);
                const affine base = a ? reg[a] : constant(0);
                addresses.push_back({i, plus(base, displacement(*f, w, reg))});
            }
            step_affine(w, i, reg);
        }
        int64_t steps[32];
        bool stepping[32];
        for (unsigned r = 0; r < 32; r++) {
            stepping[r] = reg[r].known && reg[r].span == 0 && reg[r].regs.size() == 1 && reg[r].regs[0] == r;
            steps[r] = stepping[r] ? reg[r].c : 0;
        }
        pgen_window_loop loop{head, latch, {}};
        for (const auto& [i, ea] : addresses) {
            if (!ea.known) continue;
            int64_t step = 0;
            bool ok = true;
            for (unsigned r : ea.regs) {
                ok &= stepping[r];
                step += steps[r];
            }
            // Bounded steps keep the span of a loop of up to 2^32 iterations
            // inside 64 bits.
            if (!ok || step > (1 << 20) || step < -(1 << 20)) continue;
            const covered_form* f = covered_form_of(nodes[i].word);
            pgen_window_access x{i, ea.regs, ea.c, step, ea.span, f->size, f->vector};
            // A table lookup: an integer load from a fixed base plus one
            // mask's result, which may address the table's entries from its
            // host address and the mask's index.
            const bool int_load = !f->store && !f->vector && pgen_op_class(pgen_decode(nodes[i].word)) == PGEN_CLASS_MEM;
            if (int_load && step == 0 && ea.mask >= 0) {
                unsigned bits, shift;
                x.index_node = ea.mask;
                x.index_scale = pgen_mask_low_bits(nodes[(size_t)ea.mask].word, &bits, &shift) ? 1u << shift : 1;
            }
            loop.accesses.push_back(x);
        }
        if (!loop.accesses.empty()) loops.push_back(std::move(loop));
    }
    return loops;
}
