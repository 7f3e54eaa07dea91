#include "tools/ppu_gen/pgen_program.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <sstream>

#include "tools/ppu_gen/pgen_analysis.h"
#include "tools/ppu_gen/pgen_identity.h"
#include "tools/ppu_gen/pgen_emit.h"
#include "tools/ppu_gen/pgen_names.h"
#include "tools/ppu_gen/pgen_ppc.h"

const char* const pgen_header_name = "ppu_generated.h";
const char* const pgen_table_file_name = "ppu_function_table.cpp";

std::string pgen_file_name(unsigned file) { return pgen_fmt("ppu_generated_%02u.cpp", file); }

unsigned pgen_file_of(uint32_t addr, uint32_t lo, uint32_t hi) {
    if (hi <= lo || addr <= lo) return 1;
    uint64_t idx = (uint64_t)PGEN_FILE_COUNT * (addr - lo) / (hi - lo);
    return (unsigned)std::min<uint64_t>(idx, PGEN_FILE_COUNT - 1) + 1;
}

namespace {

bool exec_section_at(const pgen_elf& elf, uint64_t vaddr) {
    const pgen_elf_section* s = pgen_elf_section_at(elf, vaddr);
    return s && (s->flags & PGEN_SHF_EXECINSTR);
}

// The code address of a function descriptor: the platform's 8-byte form
// holds it in the first word, the 24-byte form in the first doubleword.
bool descriptor_code(const pgen_elf& elf, uint64_t desc, uint64_t size, uint32_t* code) {
    if (size == 8) return pgen_elf_read_u32(elf, desc, code);
    uint64_t v;
    if (!pgen_elf_read_u64(elf, desc, &v) || v > 0xFFFFFFFFull) return false;
    *code = (uint32_t)v;
    return true;
}

bool parse_hex(const std::string& tok, uint64_t limit, uint64_t* v) {
    if (tok.empty()) return false;
    errno = 0;
    char* end = nullptr;
    unsigned long long x = strtoull(tok.c_str(), &end, 16);
    if (errno || *end || tok[0] == '-' || x > limit) return false;
    *v = x;
    return true;
}

// Splits text into lines of whitespace-separated tokens, dropping comments.
std::vector<std::vector<std::string>> tokens(const std::string& text) {
    std::vector<std::vector<std::string>> lines;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        line = line.substr(0, line.find('#'));
        std::istringstream ls(line);
        std::vector<std::string> t;
        std::string tok;
        while (ls >> tok) t.push_back(tok);
        lines.push_back(std::move(t));
    }
    return lines;
}

}  // namespace

std::vector<uint32_t> pgen_entries_from_symbols(const pgen_elf& elf) {
    std::vector<uint32_t> out;
    auto add = [&](uint32_t a) {
        if (a && a % 4 == 0 && (elf.sections.empty() || exec_section_at(elf, a))) out.push_back(a);
    };
    for (const pgen_elf_symbol& s : elf.symbols) {
        if (s.type != PGEN_STT_FUNC || s.shndx == PGEN_SHN_UNDEF || s.shndx >= PGEN_SHN_LORESERVE) continue;
        if (s.shndx >= elf.sections.size()) continue;
        if (elf.sections[s.shndx].flags & PGEN_SHF_EXECINSTR) {
            if (s.value <= 0xFFFFFFFFull) add((uint32_t)s.value);
            continue;
        }
        uint32_t code;
        if (descriptor_code(elf, s.value, s.size, &code)) add(code);
    }
    uint32_t code;
    if (elf.entry <= 0xFFFFFFFFull) {
        if (exec_section_at(elf, elf.entry)) add((uint32_t)elf.entry);
        else if (descriptor_code(elf, elf.entry, 8, &code)) add(code);
    }
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
}

void pgen_default_range(const pgen_elf& elf, const std::vector<uint32_t>& entries, uint32_t* start, uint32_t* end) {
    *start = *end = 0;
    if (entries.empty()) return;
    *start = *std::min_element(entries.begin(), entries.end());
    uint32_t top = *std::max_element(entries.begin(), entries.end());
    uint64_t e = (uint64_t)top + 4;
    if (const pgen_elf_section* s = pgen_elf_section_at(elf, top)) {
        e = s->addr + s->size;
    } else {
        for (const pgen_elf_segment& g : elf.segments)
            if (g.type == PGEN_PT_LOAD && top >= g.vaddr && top - g.vaddr < g.filesz) e = g.vaddr + g.filesz;
    }
    *end = (uint32_t)std::min<uint64_t>(e, 0xFFFFFFFCull);
}

bool pgen_default_toc(const pgen_elf& elf, uint32_t* toc) {
    if (elf.entry > 0xFFFFFFFFull || exec_section_at(elf, elf.entry)) return false;
    return pgen_elf_read_u32(elf, elf.entry + 4, toc);
}

bool pgen_parse_entries(const std::string& text, std::vector<uint32_t>* out, std::string* err) {
    out->clear();
    unsigned n = 0;
    for (const auto& t : tokens(text)) {
        n++;
        for (const std::string& tok : t) {
            uint64_t v;
            if (!parse_hex(tok, 0xFFFFFFFFull, &v)) {
                *err = pgen_fmt("entry list line %u: \"%s\" is not a hexadecimal address", n, tok.c_str());
                return false;
            }
            out->push_back((uint32_t)v);
        }
    }
    std::sort(out->begin(), out->end());
    out->erase(std::unique(out->begin(), out->end()), out->end());
    return true;
}

bool pgen_parse_stubs(const std::string& text, const pgen_elf* elf, pgen_nid_fn nid_of, std::vector<pgen_stub>* out,
                      std::string* err) {
    out->clear();
    unsigned n = 0;
    auto is_hex = [](const std::string& t) { return t.rfind("0x", 0) == 0 || t.rfind("0X", 0) == 0; };
    for (const auto& t : tokens(text)) {
        n++;
        if (t.empty()) continue;
        const bool by_nid = t.size() >= 2 && is_hex(t[1]);
        if (t.size() < 2 || t.size() > (by_nid ? 3u : 2u)) {
            *err = pgen_fmt("stub list line %u: expected <address or symbol> <NID> [name] or <address or symbol> <name>", n);
            return false;
        }
        pgen_stub s{0, 0, by_nid ? (t.size() == 3 ? t[2] : std::string()) : t[1]};
        uint64_t v;
        if (is_hex(t[0])) {
            if (!parse_hex(t[0], 0xFFFFFFFFull, &v)) {
                *err = pgen_fmt("stub list line %u: bad address \"%s\"", n, t[0].c_str());
                return false;
            }
            s.addr = (uint32_t)v;
        } else {
            const pgen_elf_symbol* sym = elf ? pgen_elf_symbol_named(*elf, t[0]) : nullptr;
            if (!sym || sym->value > 0xFFFFFFFFull) {
                *err = pgen_fmt("stub list line %u: no symbol \"%s\" in the executable", n, t[0].c_str());
                return false;
            }
            s.addr = (uint32_t)sym->value;
        }
        if (by_nid) {
            if (!parse_hex(t[1], 0xFFFFFFFFull, &v)) {
                *err = pgen_fmt("stub list line %u: bad NID \"%s\"", n, t[1].c_str());
                return false;
            }
            s.nid = (uint32_t)v;
        } else if (nid_of) {
            s.nid = nid_of(s.name.c_str());
        } else {
            *err = pgen_fmt("stub list line %u: no NID given for \"%s\"", n, s.name.c_str());
            return false;
        }
        out->push_back(s);
    }
    return true;
}

namespace {

// What following the branches of a function from its entry finds.
struct reach {
    std::vector<uint8_t> seen;  // per word: reached as an instruction
    std::vector<uint8_t> data;  // per word: part of a jump table
    std::set<uint32_t> labels, bad_targets;
    std::map<uint32_t, std::vector<uint32_t>> tables;  // bctr -> its known targets, sorted
};

// One instruction's translation and what it touches.
struct emitted {
    pgen_pieces pieces;
    pgen_insn_info info;
    bool falls_off = false;  // runs into the next entry: a tail branch to it
    bool translated = true;  // false: the instruction has no translation (or a bad target)
    // An access a loop's window test covers: its translation inside the
    // tested window, for the loop's copy that runs after the test passed.
    pgen_pieces inside;
    pgen_insn_info inside_info;  // and what it touches there
};

// What the function's locals need declared: every slot an instruction
// touches, the window, the float copies.
struct body_locals {
    pgen_slots touched;
    bool loads = false;
    uint32_t shadows = 0;
    unsigned frames = 0;  // runs of frame stores, each with a local f<n>_
};

// What one instruction does to the context beyond writing its locals.
struct node_ctx {
    int restore = -1;  // the register it sets back to its entry copy, or -1
    pgen_slots kept;   // a call: the slots its callee returns with unchanged
};

// A function translated but not yet written out: its body depends on what
// its callees are known to leave unchanged. Translating a function again
// gives the same result, so none is kept beyond the step that needs it.
struct prepared {
    pgen_function f{};
    reach r;
    std::vector<pgen_cfg_node> nodes;
    pgen_entry_copies copies;
    std::vector<uint32_t> singles;
    std::vector<pgen_window_loop> loops;
    body_locals locals;
    std::vector<emitted> em;
    std::vector<int> callee;  // per node: the function it calls directly, or -1
};

// What a function's callers may rely on when it returns: the general
// registers (bit n for rn) that the context then holds as they were when it
// was called, and whether it may leave a target in the pending-call slot.
// Only a function that never leaves one keeps anything, since its callers'
// drains would otherwise run further functions.
struct callee_summary {
    uint32_t kept = ~0u;
    bool leaves_slot = false;
    bool operator==(const callee_summary& o) const { return kept == o.kept && leaves_slot == o.leaves_slot; }
};
const callee_summary k_unknown_callee{0, true};

struct builder {
    const pgen_input& in;
    pgen_program* p;
    std::vector<uint32_t> sorted;         // the sorted entry list with the stubs merged in
    std::map<uint32_t, size_t> index;     // entry -> function
    std::map<uint32_t, int> stub_of;      // stub address -> stub
    std::vector<callee_summary> sums;     // per function: what its callers may rely on so far
    // Per function: the functions it calls directly, each once in the order
    // of its first call, and its summary when that is known already, since
    // it depends on no summary that can change.
    std::vector<std::vector<size_t>> calls;
    std::vector<std::optional<callee_summary>> settled;
    bool replaying = false;               // translating again: issues and counts are already taken

    // The end of a function entered at a: the next entry of the sorted list.
    uint32_t end_of(uint32_t a) const {
        auto it = std::upper_bound(sorted.begin(), sorted.end(), a);
        return it == sorted.end() ? in.code_end : *it;
    }
    // A direct target must be an instruction of the code that is not inside
    // an import stub (only a stub's first address stands for it).
    bool target_ok(uint64_t t) const {
        if (t % 4 || t < in.code_start || t >= in.code_end) return false;
        auto it = std::upper_bound(sorted.begin(), sorted.end(), (uint32_t)t);
        if (it == sorted.begin()) return true;
        uint32_t owner = *(it - 1);
        return owner == t || !stub_of.count(owner);
    }
    void add_function(uint32_t a, bool added) {
        auto st = stub_of.find(a);
        index[a] = p->functions.size();
        p->functions.push_back({a, end_of(a), added, st == stub_of.end() ? -1 : st->second,
                                pgen_file_of(a, in.code_start, in.code_end)});
        p->bodies.emplace_back();
        sums.push_back(st == stub_of.end() ? callee_summary{} : k_unknown_callee);
        calls.emplace_back();
        settled.push_back(st == stub_of.end() ? std::nullopt : std::optional(k_unknown_callee));
    }
    void issue(uint32_t a, uint32_t w, uint32_t fn, std::string what) {
        if (!replaying) p->issues.push_back({a, w, fn, std::move(what)});
    }

    void stub_body(size_t i);
    prepared prepare(size_t i);
    void note_calls(size_t i, const prepared& x);
    void summarize_all();
    callee_summary summarize(const prepared& f) const;
    std::vector<node_ctx> node_ctxs(const prepared& f) const;
    void function_body(size_t i, prepared& x);
    reach follow_branches(const pgen_function& f);
    void report_unreached(const pgen_function& f, const reach& r);
    std::vector<pgen_cfg_node> nodes_of(const pgen_function& f, const reach& r) const;
    emitted emit_instruction(const pgen_function& f, const reach& r, const pgen_cfg_node& n, const pgen_emit_env& env);
    void emit_inside(const pgen_cfg_node& n, const pgen_emit_env& env, emitted* e);
    void frame_store_runs(const std::vector<pgen_cfg_node>& nodes, const reach& r, const std::vector<pgen_emit_env>& envs,
                          std::vector<emitted>& em, body_locals* locals);
    std::vector<emitted> emit_instructions(const pgen_function& f, const reach& r, const std::vector<pgen_cfg_node>& nodes,
                                           const pgen_entry_copies& copies, const std::vector<uint32_t>& singles,
                                           const std::vector<pgen_window_loop>& loops, body_locals* locals);
};

void builder::stub_body(size_t i) {
    const pgen_function& f = p->functions[i];
    const pgen_stub& s = in.stubs[(size_t)f.stub];
    std::string& out = p->bodies[i];
    out = pgen_fmt("// Import stub: %s\n", s.name.empty() ? "(no name)" : s.name.c_str());
    out += pgen_function_head(f.addr) + pgen_fmt("    %s(0x%08Xu, ctx);\n}\n", PGEN_NAME(HLE_CALL), s.nid);
}

// The label after a loop that its first copy jumps to, and the heads of
// the iterations of its copies that run inside its tested window: W_ as the
// loop is (also the label of the copy whose runs test at the loop's exit,
// whose iterations start at D_), and V_ for the copy as the loop is beside
// that one.
std::string after_loop_label_name(uint32_t next) { return pgen_fmt("X_%08X", next); }
std::string copy_label_name(const char* prefix, uint32_t head) { return pgen_fmt("%s%08X", prefix, head); }
// A table lookup's locals, by node: the table's host address (its load's
// node) and the index its mask keeps (the mask's node).
std::string table_local_name(size_t load) { return pgen_fmt("t%zu_", load); }
std::string index_local_name(size_t mask) { return pgen_fmt("x%zu_", mask); }

// An instruction's pieces as text: each request becomes the statements for
// the slots given, at its indentation. `single_in` and `single_out`: the
// registers known to hold singles before and after the instruction, for the
// stores there. A jump becomes a goto, or, when `jump_code` is given, that
// code in a block of its own in the goto's place; a jump to `inside_head`
// goes to the loop copy's head instead, the label `inside` names.
std::string render_pieces(const pgen_pieces& pieces, const pgen_slots& flush_in, const pgen_slots& flush_out,
                          const pgen_slots& reload, uint32_t single_in, uint32_t single_out,
                          const std::string* jump_code = nullptr, int64_t inside_head = -1, const char* inside = "W_") {
    std::string out;
    for (const pgen_piece& pc : pieces) {
        if (pc.kind == PGEN_PIECE_TEXT) {
            out += pc.text;
            continue;
        }
        if (pc.kind == PGEN_PIECE_GOTO) {
            if (!jump_code) {
                out += pc.text + "goto " +
                       ((int64_t)pc.target == inside_head ? copy_label_name(inside, pc.target)
                                                          : pgen_label_name(pc.target)) +
                       ";\n";
                continue;
            }
            const std::string indent = pc.text.substr(0, pc.text.find_first_not_of(' '));
            out += pc.text + "{\n";
            // The copy one level further in.
            for (size_t i = 0; i < jump_code->size();) {
                size_t nl = jump_code->find('\n', i);
                out += indent + jump_code->substr(i, nl + 1 - i);
                i = nl + 1;
            }
            out += indent + "}\n";
            continue;
        }
        const pgen_slots& set = pc.kind == PGEN_PIECE_FLUSH ? flush_in : pc.kind == PGEN_PIECE_TAIL ? flush_out : reload;
        for (unsigned s = 0; s < PGEN_SLOT_COUNT; s++) {
            if (!set.test(s)) continue;
            out += pc.text +
                   (pc.kind == PGEN_PIECE_RELOAD ? pgen_slot_load(s)
                                                 : pgen_slot_store(s, pc.kind == PGEN_PIECE_FLUSH ? single_in : single_out)) +
                   "\n";
        }
    }
    return out;
}

// The target of an instruction's local jump, when it makes one.
const pgen_piece* jump_of(const pgen_pieces& pieces) {
    for (const pgen_piece& pc : pieces)
        if (pc.kind == PGEN_PIECE_GOTO) return &pc;
    return nullptr;
}

// The words of the function that following its branches reaches, the
// labels they need, and the targets of its jump tables. Direct targets in
// other functions that are not entries become added entries.
reach builder::follow_branches(const pgen_function& f) {
    const uint32_t slots = (f.end - f.addr) / 4;
    auto inside = [&](uint64_t t) { return t >= f.addr && t < f.end; };
    reach r;
    r.seen.assign(slots, 0);
    r.data.assign(slots, 0);
    std::vector<uint32_t> work{f.addr};
    while (!work.empty()) {
        uint32_t a = work.back();
        work.pop_back();
        uint32_t slot = (a - f.addr) / 4;
        if (r.seen[slot]) continue;
        r.seen[slot] = 1;
        uint32_t w;
        if (!pgen_elf_read_u32(*in.elf, a, &w)) continue;  // reported when emitted
        pgen_flow fl = pgen_insn_flow(a, w);
        if (fl.has_target) {
            if (!target_ok(fl.target)) {
                r.bad_targets.insert(a);
            } else if (!fl.is_call && inside(fl.target)) {
                r.labels.insert((uint32_t)fl.target);
                work.push_back((uint32_t)fl.target);
            } else if (!index.count((uint32_t)fl.target)) {
                add_function((uint32_t)fl.target, true);
            }
        }
        pgen_jump_table jt;
        if (pgen_decode(w) == PGEN_OP_BCCTR && !pgen_lk(w) &&
            pgen_find_jump_table(*in.elf, in.toc, f.addr, f.end, a, &jt)) {
            std::vector<uint32_t>& known = r.tables[a];
            for (uint32_t t : jt.targets) {
                if (t % 4 == 0 && inside(t)) {
                    known.push_back(t);
                    r.labels.insert(t);
                    work.push_back(t);
                } else {
                    issue(a, w, f.addr, pgen_fmt("bctr: jump-table target 0x%08X is not an instruction of the function", t));
                }
            }
            std::sort(known.begin(), known.end());
            known.erase(std::unique(known.begin(), known.end()), known.end());
            // The table's own words are data, not code left unreached.
            for (uint64_t e = jt.base; e < (uint64_t)jt.base + (uint64_t)jt.count * jt.scale; e += 4)
                if (inside(e)) r.data[(e - f.addr) / 4] = 1;
        }
        if (fl.falls_through && a + 4 < f.end) work.push_back(a + 4);
    }
    return r;
}

// Code reached only through an indirect branch whose targets are not known
// is not found by following branches: after such a bctr, every word left
// unreached that is an instruction, other than the nops that pad code to its
// alignment, is reported rather than dropped.
void builder::report_unreached(const pgen_function& f, const reach& r) {
    const uint32_t slots = (f.end - f.addr) / 4;
    bool unknown_branch = false;
    for (uint32_t slot = 0; slot < slots; slot++) {
        uint32_t w, a = f.addr + 4 * slot;
        if (r.seen[slot] && pgen_elf_read_u32(*in.elf, a, &w) && pgen_decode(w) == PGEN_OP_BCCTR && !pgen_lk(w) &&
            !r.tables.count(a))
            unknown_branch = true;
    }
    if (!unknown_branch) return;
    for (uint32_t slot = 0; slot < slots; slot++) {
        uint32_t a = f.addr + 4 * slot, w;
        if (!r.seen[slot] && !r.data[slot] && pgen_elf_read_u32(*in.elf, a, &w) && w != 0x60000000u &&
            pgen_decode(w) != PGEN_OP_INVALID)
            issue(a, w, f.addr, pgen_mnemonic(w) + ": not reached except perhaps through an indirect branch");
    }
}

// The reached instructions, in address order, and their successors inside
// the function.
std::vector<pgen_cfg_node> builder::nodes_of(const pgen_function& f, const reach& r) const {
    const uint32_t slots = (f.end - f.addr) / 4;
    auto inside = [&](uint64_t t) { return t >= f.addr && t < f.end; };
    std::vector<pgen_cfg_node> nodes;
    std::vector<int> node_of(slots, -1);
    for (uint32_t slot = 0; slot < slots; slot++) {
        uint32_t w = 0;
        if (!r.seen[slot]) continue;
        pgen_elf_read_u32(*in.elf, f.addr + 4 * slot, &w);
        node_of[slot] = (int)nodes.size();
        nodes.push_back({f.addr + 4 * slot, w, {}});
    }
    for (pgen_cfg_node& n : nodes) {
        pgen_flow fl = pgen_insn_flow(n.addr, n.word);
        std::vector<uint32_t> to;
        if (fl.falls_through && n.addr + 4 < f.end) to.push_back(n.addr + 4);
        if (fl.has_target && !fl.is_call && inside(fl.target) && !r.bad_targets.count(n.addr)) to.push_back((uint32_t)fl.target);
        auto t = r.tables.find(n.addr);
        if (t != r.tables.end()) to.insert(to.end(), t->second.begin(), t->second.end());
        for (uint32_t x : to)
            if (node_of[(x - f.addr) / 4] >= 0) n.succ.push_back((uint32_t)node_of[(x - f.addr) / 4]);
    }
    return nodes;
}

// The floating-point registers known to hold singles after an instruction:
// none after a call (the callee may change any).
uint32_t singles_after(const pgen_cfg_node& n, uint32_t before) {
    return pgen_insn_flow(n.addr, n.word).calls ? 0 : pgen_fpr_singles_after(n.word, before);
}

// Per instruction, the floating-point registers that hold singles before it
// on every path: nothing is known at entry.
std::vector<uint32_t> fpr_singles(const std::vector<pgen_cfg_node>& nodes) {
    std::vector<uint32_t> singles(nodes.size(), ~0u);
    if (nodes.empty()) return singles;
    singles[0] = 0;
    std::vector<size_t> q{0};
    std::vector<uint8_t> queued(nodes.size(), 0), seen(nodes.size(), 0);
    queued[0] = seen[0] = 1;
    while (!q.empty()) {
        size_t k = q.back();
        q.pop_back();
        queued[k] = 0;
        const uint32_t out = singles_after(nodes[k], singles[k]);
        for (uint32_t s : nodes[k].succ) {
            const uint32_t m = singles[s] & out;
            if (m == singles[s] && seen[s]) continue;
            singles[s] = m;
            seen[s] = 1;
            if (!queued[s]) queued[s] = 1, q.push_back(s);
        }
    }
    return singles;
}

// One instruction: its comment line, then its translation, or why it has
// none (also listed as an issue).
emitted builder::emit_instruction(const pgen_function& f, const reach& r, const pgen_cfg_node& n,
                                  const pgen_emit_env& env) {
    const uint32_t a = n.addr, w = n.word;
    emitted e;
    const std::string mn = pgen_mnemonic(w);
    std::string why;
    e.pieces.push_back({PGEN_PIECE_TEXT, pgen_fmt("    // %08X: %08X %s\n", a, w, mn.c_str())});
    if (r.bad_targets.count(a)) {
        issue(a, w, f.addr, pgen_fmt("%s: target 0x%08llX is not an instruction of the code range", mn.c_str(),
                                     (unsigned long long)pgen_insn_flow(a, w).target));
        e.pieces.push_back({PGEN_PIECE_TEXT, "    // not translated: bad target\n"});
        e.translated = false;
    } else if (pgen_emit_insn(env, a, w, &e.pieces, &why, &e.info)) {
        if (!replaying) p->instructions++;
    } else {
        issue(a, w, f.addr, mn + ": " + why);
        e.pieces.push_back({PGEN_PIECE_TEXT, "    // not translated: " + why + "\n"});
        e.translated = false;
    }
    return e;
}

// An access a loop's window test covers: its form inside the tested window.
void builder::emit_inside(const pgen_cfg_node& n, const pgen_emit_env& env, emitted* e) {
    pgen_emit_env inside = env;
    inside.window_known = true;
    std::string why;
    e->inside.assign(1, e->pieces.front());  // the address line
    if (!pgen_emit_insn(inside, n.addr, n.word, &e->inside, &why, &e->inside_info))
        e->inside = e->pieces, e->inside_info = e->info;
}

// What each CR field holds after an instruction: a call reloads every local;
// a write of what a condition reads, or of the field, ends what is known of
// it; the instruction's own compare or record form sets its field.
void cr_known_after(const emitted& e, pgen_cr_source known[8]) {
    const bool reloads = pgen_pieces_request(e.pieces, PGEN_PIECE_RELOAD);
    pgen_slots written = e.info.def;
    if (e.info.sets_r1) written.set(PGEN_SLOT_GPR + 1);
    for (unsigned fld = 0; fld < 8; fld++) {
        pgen_cr_source& c = known[fld];
        if (c.field < 0) continue;
        if (reloads || (c.reads & written).any() || written.test(PGEN_SLOT_CR + fld)) c = pgen_cr_source{};
        else if (e.info.def.test(PGEN_SLOT_XER)) c.cond[3].clear();
    }
    if (e.info.cr.field >= 0) known[e.info.cr.field] = e.info.cr;
}

// Node i runs into node i + 1 and nothing else does: the next word, no
// label, no other successor.
bool falls_into_next(const std::vector<pgen_cfg_node>& nodes, const reach& r, size_t i) {
    return i + 1 < nodes.size() && nodes[i + 1].addr == nodes[i].addr + 4 && !r.labels.count(nodes[i + 1].addr) &&
           nodes[i].succ.size() == 1 && nodes[i].succ[0] == i + 1;
}

// Node i goes on into node i + 1 (the next word, no label) or jumps.
bool falls_into_next_or_jumps(const std::vector<pgen_cfg_node>& nodes, const reach& r, size_t i) {
    if (i + 1 >= nodes.size() || nodes[i + 1].addr != nodes[i].addr + 4 || r.labels.count(nodes[i + 1].addr)) return false;
    for (uint32_t s : nodes[i].succ)
        if (s == i + 1) return true;
    return false;
}

// Whether the single that node k loads serves stores alone: along the
// straight-line code after it, until something writes the register again,
// stores read it and nothing else does.
bool single_for_stores(const std::vector<pgen_cfg_node>& nodes, const reach& r, const std::vector<emitted>& em,
                       size_t k) {
    const unsigned slot = PGEN_SLOT_FPR + (unsigned)em[k].info.single_load;
    bool stored = false;
    for (size_t j = k; falls_into_next(nodes, r, j);) {
        const pgen_insn_info& x = em[++j].info;
        if (x.use.test(slot)) {
            if (!x.stores) return false;
            stored = true;
        }
        if (x.def.test(slot)) break;
    }
    return stored;
}

// A run of stores through r1, such as a prologue's saves: two or more in
// straight-line code (no label, no other successor), with between them only
// plain code that makes no other store, no call and no system instruction,
// and moves r1 only by addi r1, r1, N or by the run's own update stores.
// Their span, from r1 as it is at the first, must fit in a page. The first
// store then opens the span with one test, each store takes its place in it,
// and the last closes it (vm_frame_open, vm_frame_close).
// An instruction translated as text alone: no request, jump or loop copy.
bool text_alone(const emitted& e) {
    if (e.falls_off || !e.translated || !e.inside.empty()) return false;
    for (const pgen_piece& pc : e.pieces)
        if (pc.kind != PGEN_PIECE_TEXT) return false;
    return true;
}

bool plain_between(const emitted& e, const pgen_cfg_node& n, int64_t* r1_step) {
    if (e.info.syncs || e.info.stores || !text_alone(e)) return false;
    if (pgen_op_class(pgen_decode(n.word)) == PGEN_CLASS_SYS) return false;
    *r1_step = 0;
    if (e.info.sets_r1) {
        if (pgen_decode(n.word) != PGEN_OP_ADDI || pgen_rd(n.word) != 1 || pgen_ra(n.word) != 1) return false;
        *r1_step = pgen_simm(n.word);
    }
    return true;
}

void builder::frame_store_runs(const std::vector<pgen_cfg_node>& nodes, const reach& r,
                               const std::vector<pgen_emit_env>& envs, std::vector<emitted>& em, body_locals* locals) {
    struct member {
        size_t node;
        int64_t at;  // from r1 at the run's first store
        unsigned size;
    };
    auto store_of = [&](size_t k, int64_t* disp, unsigned* size, bool* update) {
        return text_alone(em[k]) && pgen_frame_store(nodes[k].word, disp, size, update);
    };
    for (size_t k = 0; k < nodes.size();) {
        int64_t disp;
        unsigned size;
        bool update;
        if (!store_of(k, &disp, &size, &update)) {
            k++;
            continue;
        }
        std::vector<member> run{{k, disp, size}};
        int64_t r1 = update ? disp : 0;  // r1 now, from r1 at the first store
        for (size_t j = k; falls_into_next(nodes, r, j);) {
            j++;
            int64_t step;
            if (store_of(j, &disp, &size, &update)) {
                run.push_back({j, r1 + disp, size});
                if (update) r1 += disp;
            } else if (plain_between(em[j], nodes[j], &step)) {
                r1 += step;
            } else {
                break;
            }
        }
        int64_t lo = run[0].at, hi = run[0].at + run[0].size;
        for (const member& m : run) lo = std::min(lo, m.at), hi = std::max(hi, m.at + (int64_t)m.size);
        if (run.size() < 2 || hi - lo > 4096) {
            k++;
            continue;
        }
        const std::string name = pgen_fmt("f%u_", locals->frames++);
        for (const member& m : run) {
            pgen_emit_env env = envs[m.node];
            env.frame = name.c_str();
            env.frame_at = (uint32_t)(m.at - lo);
            emitted e;
            std::string why;
            e.pieces.push_back(em[m.node].pieces.front());
            if (!pgen_emit_insn(env, nodes[m.node].addr, nodes[m.node].word, &e.pieces, &why, &e.info)) continue;
            em[m.node].pieces = e.pieces;
        }
        const std::string base =
            lo < 0 ? pgen_fmt("r1 - %lluull", (unsigned long long)-lo) : pgen_fmt("r1 + %lluull", (unsigned long long)lo);
        pgen_pieces& first = em[run.front().node].pieces;
        first.insert(first.begin() + 1,
                     {PGEN_PIECE_TEXT, pgen_fmt("    %s = %s(w_, %s, %lldu);  // the run's stores to %08X share one test\n",
                                                name.c_str(), PGEN_NAME(FRAME_OPEN), base.c_str(), (long long)(hi - lo),
                                                nodes[run.back().node].addr)});
        em[run.back().node].pieces.push_back(
            {PGEN_PIECE_TEXT, pgen_fmt("    %s(%s);\n", PGEN_NAME(FRAME_CLOSE), name.c_str())});
        k = run.back().node + 1;
    }
}

// The translation of every reached instruction, in address order, with the
// tail branch after one that runs into the next entry.
std::vector<emitted> builder::emit_instructions(const pgen_function& f, const reach& r,
                                                const std::vector<pgen_cfg_node>& nodes, const pgen_entry_copies& copies,
                                                const std::vector<uint32_t>& singles,
                                                const std::vector<pgen_window_loop>& loops, body_locals* locals) {
    std::vector<emitted> em(nodes.size());
    std::vector<pgen_emit_env> envs(nodes.size());
    std::set<size_t> covered;
    // Inside the tested window a table lookup's load reads its entry from
    // the table's host address and its mask's index.
    std::map<size_t, std::string> table_entry;
    std::set<size_t> index_masks;
    for (const pgen_window_loop& l : loops)
        for (const pgen_window_access& x : l.accesses) {
            covered.insert(x.node);
            if (x.index_node < 0) continue;
            index_masks.insert((size_t)x.index_node);
            table_entry[x.node] = table_local_name(x.node) + " + " + index_local_name((size_t)x.index_node) +
                                  (x.index_scale > 1 ? pgen_fmt(" * %uull", x.index_scale) : "");
        }
    // What each CR field holds along straight-line code, for the branches.
    pgen_cr_source known[8];
    for (size_t k = 0; k < nodes.size(); k++) {
        const uint32_t a = nodes[k].addr, w = nodes[k].word;
        // A label joins other paths, and a word not reached from the one
        // before (after a branch away) starts afresh.
        if (r.labels.count(a) || (k > 0 && (nodes[k - 1].addr + 4 != a || !pgen_insn_flow(nodes[k - 1].addr, nodes[k - 1].word).falls_through)))
            for (pgen_cr_source& c : known) c = pgen_cr_source{};
        uint32_t readable;
        if (!pgen_elf_read_u32(*in.elf, a, &readable)) {
            issue(a, 0, f.addr, "instruction not inside the executable's loaded data");
            em[k].pieces.push_back({PGEN_PIECE_TEXT, pgen_fmt("    // %08X: not in the executable\n", a)});
            em[k].translated = false;
            continue;
        }
        auto t = r.tables.find(a);
        const pgen_emit_env env = envs[k] = {f.addr, f.end, in.toc, t == r.tables.end() ? nullptr : &t->second,
                                             copies.restores.count(a) > 0, known, singles[k]};
        emitted& e = em[k] = emit_instruction(f, r, nodes[k], env);
        if (covered.count(k) || index_masks.count(k)) {
            pgen_emit_env inside = env;
            if (auto t = table_entry.find(k); t != table_entry.end()) inside.table_entry = t->second;
            if (index_masks.count(k)) inside.mask_index = index_local_name(k);
            emit_inside(nodes[k], inside, &e);
        }
        locals->loads |= e.info.loads;
        locals->touched |= e.info.use | e.info.def;
        locals->shadows |= e.info.shadows;
        cr_known_after(e, known);
        if (pgen_insn_flow(a, w).falls_through && a + 4 == f.end) {
            if (f.end >= in.code_end) {
                issue(a, w, f.addr, "control runs past the end of the code range");
            } else {
                e.falls_off = true;
                e.pieces.push_back({PGEN_PIECE_TAIL, "    "});
                e.pieces.push_back({PGEN_PIECE_TEXT, pgen_fmt("    %s = %s;\n    return;\n", PGEN_NAME(TRAMPOLINE),
                                                              pgen_func_name(f.end).c_str())});
            }
        }
    }
    // A single that only stores take is loaded again in the word form (the
    // other forms of the instruction, and what it touches, stay as they were).
    for (size_t k = 0; k < nodes.size(); k++) {
        if (em[k].info.single_load < 0 || em[k].falls_off || !single_for_stores(nodes, r, em, k)) continue;
        pgen_emit_env env = envs[k];
        env.cr_known = nullptr;  // a load reads no CR field
        env.single_for_stores = true;
        emitted e;
        std::string why;
        e.pieces.push_back(em[k].pieces.front());
        if (!pgen_emit_insn(env, nodes[k].addr, nodes[k].word, &e.pieces, &why, &e.info)) continue;
        if (!em[k].inside.empty()) emit_inside(nodes[k], env, &e);
        em[k] = e;
    }
    // A splat of a word that lvewx has just loaded (vspltw of its result)
    // loads the word itself, its mask known as it is built; the host
    // compiler then drops the element load, whose result nothing else reads.
    for (size_t k = 0; k + 1 < nodes.size(); k++) {
        const uint32_t w = nodes[k + 1].word;
        if (em[k].info.element_load.empty() || !falls_into_next(nodes, r, k) || em[k + 1].falls_off ||
            pgen_decode(w) != PGEN_OP_VSPLTW || pgen_rb(w) != pgen_rd(nodes[k].word))
            continue;
        auto fused = [&](const std::string& load) {
            const size_t at = load.find("lvewx(");
            return pgen_fmt("    v%u = %s", pgen_rd(w), load.substr(0, at).c_str()) +
                   pgen_fmt("lvewx_splat<%u>(", pgen_ra(w) & 3) + load.substr(at + 6) + ";\n";
        };
        emitted& e = em[k + 1];
        e.pieces.resize(1);  // the address line
        e.pieces.push_back({PGEN_PIECE_TEXT, fused(em[k].info.element_load)});
        pgen_insn_info info;
        info.use = em[k].info.use;
        info.def.set(PGEN_SLOT_VR + pgen_rd(w));
        info.loads = true;
        e.info = info;
        if (!em[k].inside.empty()) {
            e.inside = {e.pieces.front(), {PGEN_PIECE_TEXT, fused(em[k].inside_info.element_load)}};
            e.inside_info = info;
        }
    }
    frame_store_runs(nodes, r, envs, em, locals);
    return em;
}

// What is known, at one place, of each local against the context: the
// local holds what the context does (clean); the local holds the register's
// value at the function's entry (local_entry); the context does
// (ctx_entry). A local needs no store where it is clean, nor where both it
// and the context hold the entry value, as a saved register restored from
// its entry copy does on a path that made no call. r1 is never stored (it
// goes to the context at once) and is followed apart.
struct ctx_state {
    pgen_slots clean, local_entry, ctx_entry;
    pgen_slots dirty() const { return ~(clean | (local_entry & ctx_entry)); }
    bool operator==(const ctx_state& o) const {
        return clean == o.clean && local_entry == o.local_entry && ctx_entry == o.ctx_entry;
    }
    // What holds on every one of two paths.
    void meet(const ctx_state& o) {
        clean &= o.clean;
        local_entry &= o.local_entry;
        ctx_entry &= o.ctx_entry;
    }
};

ctx_state entry_state() {
    ctx_state s;
    s.clean.set();
    s.local_entry.set();
    s.ctx_entry.set();
    return s;
}

// After the instruction's own writes of its locals.
ctx_state after_defs(const emitted& e, const node_ctx& c, ctx_state s) {
    s.clean &= ~e.info.def;
    s.local_entry &= ~e.info.def;
    if (c.restore >= 0) s.local_entry.set(PGEN_SLOT_GPR + (unsigned)c.restore);
    return s;
}

// A call: the flush stores every local that differs, then the callee may
// change every slot but those it keeps, which the reload takes again.
void call_state(const node_ctx& c, ctx_state* s) {
    s->ctx_entry = s->local_entry | (s->ctx_entry & s->clean);
    s->clean.set();
    s->local_entry &= c.kept;
    s->ctx_entry &= c.kept;
}

// After the instruction: an unconditional call leaves every local clean; a
// conditional one joins its path with the one that does not call.
ctx_state state_after(const emitted& e, const node_ctx& c, const ctx_state& before) {
    ctx_state s = after_defs(e, c, before);
    if (e.info.syncs) {
        call_state(c, &s);
    } else if (pgen_pieces_request(e.pieces, PGEN_PIECE_RELOAD)) {
        ctx_state called = s;
        call_state(c, &called);
        s.meet(called);
    }
    return s;
}

// The state before each instruction: forward from the entry, where every
// local is clean and holds its entry value.
// Stores on the edges into a join (from node, to node -> locals): see
// join_stores.
typedef std::map<std::pair<size_t, size_t>, pgen_slots> edge_stores;

// The context takes the locals stored on an edge.
ctx_state after_edge(ctx_state s, const edge_stores* es, size_t from, size_t to) {
    if (!es) return s;
    auto e = es->find({from, to});
    if (e == es->end()) return s;
    s.ctx_entry = (s.ctx_entry & ~e->second) | (s.local_entry & e->second) | (s.ctx_entry & s.clean);
    s.clean |= e->second;
    return s;
}

std::vector<ctx_state> states_before(const std::vector<pgen_cfg_node>& nodes, const std::vector<emitted>& em,
                                     const std::vector<node_ctx>& nc, const edge_stores* es = nullptr) {
    std::vector<ctx_state> in(nodes.size(), entry_state());
    std::vector<uint8_t> reached(nodes.size(), 0), queued(nodes.size(), 0);
    std::vector<size_t> q;
    if (!nodes.empty()) reached[0] = 1, queued[0] = 1, q.push_back(0);
    while (!q.empty()) {
        size_t k = q.back();
        q.pop_back();
        queued[k] = 0;
        const ctx_state o = state_after(em[k], nc[k], in[k]);
        for (uint32_t s : nodes[k].succ) {
            ctx_state m = in[s];
            m.meet(after_edge(o, es, k, s));
            if (reached[s] && m == in[s]) continue;
            reached[s] = 1;
            in[s] = m;
            if (!queued[s]) queued[s] = 1, q.push_back(s);
        }
    }
    return in;
}

// The locals whose value is still read after each instruction: backward from
// the exits, where the context holds everything. A flush reads what it
// stores; a call's reload writes every local its callee may change.
std::vector<pgen_slots> live_after(const std::vector<pgen_cfg_node>& nodes, const std::vector<emitted>& em,
                                   const std::vector<node_ctx>& nc, const std::vector<ctx_state>& state_in,
                                   const edge_stores& es) {
    std::vector<pgen_slots> live_in(nodes.size()), live_out(nodes.size());
    for (bool changed = true; changed;) {
        changed = false;
        for (size_t k = nodes.size(); k-- > 0;) {
            const emitted& e = em[k];
            pgen_slots o;
            for (uint32_t s : nodes[k].succ) {
                o |= live_in[s];
                if (auto e = es.find({k, s}); e != es.end()) o |= e->second;
            }
            pgen_slots flushed = e.info.syncs || pgen_pieces_request(e.pieces, PGEN_PIECE_FLUSH)
                                     ? after_defs(e, nc[k], state_in[k]).dirty()
                                     : pgen_slots();
            if (e.falls_off) flushed |= state_after(e, nc[k], state_in[k]).dirty();
            pgen_slots li = e.info.use | flushed | (e.info.syncs ? o & nc[k].kept : o & ~e.info.def);
            if (li != live_in[k] || o != live_out[k]) changed = true;
            live_in[k] = li;
            live_out[k] = o;
        }
    }
    return live_out;
}

// At a join some paths may bring a local the context already holds and
// others one they changed: a store before the next call, on a path where
// the context already holds the value, is wasted. Where the straight run
// from the join reaches an unconditional call without writing such a
// local, each path that changed it stores it on its way into the join
// instead (before its jump, or before the label on the path that falls
// in), and the join then finds it clean on every path. Only joins every
// path enters by falling in or by a plain jump; not in functions with
// loops that test their window once, whose copies duplicate the jumps.
constexpr size_t k_join_scan_max = 16;

edge_stores join_stores(const std::vector<pgen_cfg_node>& nodes, const reach& r, const std::vector<emitted>& em,
                        const std::vector<node_ctx>& nc, const std::vector<ctx_state>& state_in, bool loops) {
    edge_stores out;
    if (loops) return out;
    std::vector<std::vector<size_t>> preds(nodes.size());
    for (size_t k = 0; k < nodes.size(); k++)
        for (uint32_t s : nodes[k].succ) preds[s].push_back(k);
    for (size_t t = 1; t < nodes.size(); t++) {
        if (!r.labels.count(nodes[t].addr) || preds[t].size() < 2) continue;
        // The locals the straight run from the join writes before its call.
        pgen_slots written;
        bool reaches_call = false;
        for (size_t i = t, n = 0; n < k_join_scan_max; i++, n++) {
            written |= em[i].info.def;
            if (em[i].info.syncs) {
                reaches_call = true;
                break;
            }
            if (i > t && r.labels.count(nodes[i].addr)) break;
            if (!falls_into_next(nodes, r, i)) break;
        }
        if (!reaches_call) continue;
        pgen_slots some, every;
        every.set();
        bool plain = true;
        std::vector<pgen_slots> dirty;  // per path into the join
        for (size_t p : preds[t]) {
            const pgen_piece* j = jump_of(em[p].pieces);
            const bool jumps = j && j->target == nodes[t].addr, falls = p + 1 == t && nodes[p].addr + 4 == nodes[t].addr;
            plain &= jumps != falls && !em[p].falls_off;
            dirty.push_back(state_after(em[p], nc[p], state_in[p]).dirty());
            some |= dirty.back();
            every &= dirty.back();
        }
        const pgen_slots moved = some & ~every & ~written;
        if (!plain || moved.none()) continue;
        for (size_t q = 0; q < preds[t].size(); q++)
            if ((dirty[q] & moved).any()) out[{preds[t][q], t}] = dirty[q] & moved;
    }
    return out;
}

std::string edge_store_text(const pgen_slots& slots, uint32_t single) {
    std::string out;
    for (unsigned sl = 0; sl < PGEN_SLOT_COUNT; sl++)
        if (slots.test(sl)) out += "    " + pgen_slot_store(sl, single) + "\n";
    return out;
}

// The last node of the straight run from the label at node j to the
// function exit that ends it (a return or a tail branch), when the run is
// short and holds no other label, no jump and no call: a jump to the label
// may take a copy of it, whose stores to the context are then only of what
// may differ on the jump's own path.
constexpr size_t k_exit_copy_max = 8;

bool exit_run(const std::vector<pgen_cfg_node>& nodes, const reach& r, const std::vector<emitted>& em, size_t j,
              size_t* last) {
    for (size_t i = j; i < nodes.size() && i < j + k_exit_copy_max; i++) {
        if (i > j && r.labels.count(nodes[i].addr)) return false;
        const emitted& e = em[i];
        if (e.info.syncs || jump_of(e.pieces) || pgen_pieces_request(e.pieces, PGEN_PIECE_RELOAD)) return false;
        if (nodes[i].succ.empty()) {
            *last = i;
            return true;
        }
        if (nodes[i].succ.size() != 1 || nodes[i].succ[0] != i + 1) return false;
    }
    return false;
}

// The entry run: the nodes from the entry on that every path runs in order,
// before any label, branch, call or store to the context. Each local is
// declared, and loaded from the context, just before the first of them that
// touches it, or after the run when none does, so that the host compiler can
// move a load into the paths that read it.
std::vector<size_t> declare_points(const std::vector<pgen_cfg_node>& nodes, const reach& r,
                                   const std::vector<emitted>& em, size_t* end) {
    size_t run = 0;
    while (run < nodes.size() && !r.labels.count(nodes[run].addr)) {
        const emitted& e = em[run];
        bool plain = !e.info.syncs && !e.falls_off;
        for (const pgen_piece& pc : e.pieces) plain &= pc.kind == PGEN_PIECE_TEXT;
        if (!plain || nodes[run].succ.size() != 1 || nodes[run].succ[0] != run + 1) break;
        run++;
    }
    if (run >= nodes.size()) run = 0;
    *end = run;
    std::vector<size_t> at(PGEN_SLOT_COUNT, run);
    for (size_t k = run; k-- > 0;) {
        const pgen_slots t = em[k].info.use | em[k].info.def;
        for (unsigned s = 0; s < PGEN_SLOT_COUNT; s++)
            if (t.test(s)) at[s] = k;
    }
    return at;
}

// The runs of float operations that can share one test (pgen_insn_info::
// run_dest): two or more of one kind (vector, or single precision on the
// float copies) in straight-line code, with nothing but the fall from one
// node to the next (no label, no tail branch) from the first to the last.
// Between them may stand instructions that move ahead of the run unchanged
// in effect: plain code (no call, no jump, no store to the context, no
// guest store) that neither reads nor writes what an operation before it in
// the run writes, nor writes what one reads. A load of a single that writes
// a register an operation before it reads or writes moves ahead too, into a
// local of its own: the run's operations after it read that local, and the
// register takes its value where the load stood.
struct float_run {
    size_t first = 0, last = 0;  // nodes; last == first: no run starts here
    std::vector<size_t> ahead;   // the instructions that move ahead of it
    std::vector<size_t> ops;     // its operations and renamed loads, in order
    std::set<size_t> renamed;    // the loads that take a local of their own
    size_t count = 0;            // its operations
};

// Guest stores, and the system instructions (barriers, traps), keep their
// place among the guest's other effects.
bool moves_ahead(const emitted& e, const pgen_cfg_node& n) {
    if (e.info.syncs || e.info.stores || e.falls_off || e.info.sets_r1 || jump_of(e.pieces)) return false;
    for (const pgen_piece& pc : e.pieces)
        if (pc.kind != PGEN_PIECE_TEXT) return false;
    return pgen_op_class(pgen_decode(n.word)) != PGEN_CLASS_SYS;
}

std::vector<float_run> float_runs(const std::vector<pgen_cfg_node>& nodes, const reach& r, const std::vector<emitted>& em) {
    std::vector<float_run> runs(nodes.size());
    for (size_t k = 0; k < nodes.size(); k++) runs[k].first = runs[k].last = k;
    auto next_in_line = [&](size_t i) { return falls_into_next(nodes, r, i); };
    for (size_t k = 0; k < nodes.size();) {
        const pgen_insn_info& head = em[k].info;
        if (head.run_dest < 0 || em[k].falls_off) {
            k++;
            continue;
        }
        float_run run;
        run.first = k;
        run.ops.push_back(k);
        run.count = 1;
        pgen_slots touched = head.use | head.def, written = head.def;
        std::vector<size_t> between, renamed;
        size_t i = k;
        while (next_in_line(i)) {
            const size_t j = i + 1;
            const pgen_insn_info& x = em[j].info;
            const bool ahead = x.run_dest < 0 && moves_ahead(em[j], nodes[j]) && (x.use & written).none();
            if (x.run_dest >= 0 && x.run_vector == head.run_vector && !em[j].falls_off) {
                run.ahead.insert(run.ahead.end(), between.begin(), between.end());
                run.ops.insert(run.ops.end(), renamed.begin(), renamed.end());
                run.renamed.insert(renamed.begin(), renamed.end());
                between.clear();
                renamed.clear();
                run.ops.push_back(j);
                run.count++;
                run.last = j;
                touched |= x.use | x.def;
                written |= x.def;
            } else if (ahead && (x.def & touched).none()) {
                between.push_back(j);
            } else if (ahead && x.load_dest >= 0 && !head.run_vector) {
                // Its address is computed in its place among the others.
                between.push_back(j);
                renamed.push_back(j);
                touched |= x.def;
                written |= x.def;
            } else {
                break;
            }
            i = j;
        }
        if (run.count >= 2) {
            runs[k] = run;
            k = run.last + 1;
        } else {
            k++;
        }
    }
    return runs;
}

// An access's first address, from the registers at the loop's entry.
std::string first_address(const pgen_window_access& x) {
    std::string e0;
    for (unsigned r : x.regs) e0 += (e0.empty() ? "" : " + ") + pgen_fmt("r%u", r);
    if (e0.empty()) e0 = pgen_fmt("(uint64_t)%lldll", (long long)x.offset);
    else if (x.offset > 0) e0 += pgen_fmt(" + %lldull", (long long)x.offset);
    else if (x.offset < 0) e0 += pgen_fmt(" - %lldull", -(long long)x.offset);
    return e0;
}

// The test before a loop that its accesses stay inside their windows on
// every iteration: the first address of each from the registers as they are
// at the loop's entry, its step, the iteration count in CTR, and the bound
// of its masked part when it has one.
std::string window_test(const pgen_window_loop& loop) {
    std::string t;
    for (const pgen_window_access& x : loop.accesses) {
        const std::string e0 = first_address(x);
        const std::string span = x.span ? pgen_fmt(", 0x%llXull", (unsigned long long)x.span) : "";
        t += (t.empty() ? "" : " && ") + pgen_fmt("%s<%u, %s>(w_, %s, %lldll, ctr%s)", PGEN_NAME(SPAN_INSIDE), x.size,
                                                  x.vector ? "true" : "false", e0.c_str(), (long long)x.step,
                                                  span.c_str());
    }
    return t;
}

// What a loop whose runs test at its exit tests there, per kind (scalar,
// vector): the registers whose values show every iteration's NaNs, and
// whether some results are summed across the iterations instead.
struct exit_tests {
    std::vector<std::string> carried[2];
    bool summed[2] = {false, false};
};

// Whether the copy of a loop that runs inside its tested window may test
// its runs once, at the loop's exit, rather than in every iteration, and run
// again from its entry as written when that test fails, with the locals it
// writes (`writes`) as they were there. It must have a run, and nothing in
// it may act outside the function's locals but covered loads and stores:
// no call, no store to the context, no system instruction, no change of
// VSCR, and no access the window test does not cover (none reaches an
// access function but a store's own protocol). A result a run's test would
// have stopped at may then feed later iterations: no store may read it, or
// anything computed from it, so that the second run stores what the first
// stored, and every load must read there what it read the first time,
// which `guard` tests at run time (vm_reread_same of each load and each
// store) when the loop stores. With NJ set every vector run's test fails,
// and the copy would only run twice: a loop with one runs so only while NJ
// is clear, which the guard tests too.
struct exit_plan {
    bool deferred = false;
    pgen_slots writes;
    std::string guard;
};

exit_plan tests_at_exit(const std::vector<pgen_cfg_node>& nodes, const std::vector<emitted>& em,
                        const std::vector<float_run>& runs, const pgen_window_loop& loop) {
    exit_plan plan;
    bool has_run = false;
    pgen_slots tainted;  // what a run's result may reach
    auto info_of = [&](size_t i) -> const pgen_insn_info& { return em[i].inside.empty() ? em[i].info : em[i].inside_info; };
    for (size_t i = loop.head; i <= loop.latch; i++) {
        const bool inside = !em[i].inside.empty();
        const pgen_pieces& pieces = inside ? em[i].inside : em[i].pieces;
        const pgen_insn_info& info = info_of(i);
        const pgen_op op = pgen_decode(nodes[i].word);
        if (info.syncs || info.sets_r1 || em[i].falls_off || ((info.loads || info.stores) && !inside) ||
            pgen_op_class(op) == PGEN_CLASS_SYS || op == PGEN_OP_MTVSCR)
            return {};
        for (const pgen_piece& pc : pieces)
            if (pc.kind != PGEN_PIECE_TEXT && !(pc.kind == PGEN_PIECE_GOTO && i == loop.latch)) return {};
        if (runs[i].last > i) {
            has_run = true;
            if (em[i].info.run_vector && plan.guard.empty()) plan.guard = pgen_fmt("!(vscr & %s)", PGEN_NAME(VSCR_NJ));
            for (size_t j : runs[i].ops)
                if (em[j].info.run_dest >= 0) tainted |= em[j].info.def;
        }
        plan.writes |= info.def;
    }
    if (!has_run) return {};
    // Each access has its range in the guard; a splat that loads the word
    // lvewx has just loaded reads what that lvewx reads.
    std::set<size_t> described;
    for (const pgen_window_access& x : loop.accesses) described.insert(x.node);
    for (size_t i = loop.head; i <= loop.latch; i++)
        if ((info_of(i).loads || info_of(i).stores) && !described.count(i) &&
            !(described.count(i - 1) && pgen_decode(nodes[i].word) == PGEN_OP_VSPLTW))
            return {};
    // Around the back edge until nothing more is reached.
    for (bool grew = true; grew;) {
        grew = false;
        for (size_t i = loop.head; i <= loop.latch; i++) {
            const pgen_insn_info& info = info_of(i);
            if ((info.use & tainted).any() && (info.def & ~tainted).any()) {
                tainted |= info.def;
                grew = true;
            }
        }
    }
    for (size_t i = loop.head; i <= loop.latch; i++)
        if (info_of(i).stores && (info_of(i).use & tainted).any()) return {};
    for (const pgen_window_access& st : loop.accesses) {
        if (!info_of(st.node).stores) continue;
        for (const pgen_window_access& ld : loop.accesses) {
            if (info_of(ld.node).stores) continue;
            plan.guard += (plan.guard.empty() ? "" : " && ") +
                          pgen_fmt("%s<%u, %s, %u, %s, %s>(%s, %lldll, 0x%llXull, %s, %lldll, 0x%llXull, ctr)",
                                   PGEN_NAME(REREAD_SAME), st.size, st.vector ? "true" : "false", ld.size,
                                   ld.vector ? "true" : "false", st.node < ld.node ? "true" : "false",
                                   first_address(st).c_str(), (long long)st.step, (unsigned long long)st.span,
                                   first_address(ld).c_str(), (long long)ld.step, (unsigned long long)ld.span);
        }
    }
    plan.deferred = true;
    return plan;
}

// The function's definition: its locals declared and loaded, then each
// instruction under its label, the requests turned into stores and loads.
// A loop whose window is tested once runs as two copies: the test before its
// head jumps to the one whose covered accesses take no test of their own,
// and the other, the loop as written, jumps over that copy when it ends.
std::string assemble(const pgen_function& f, const std::vector<pgen_cfg_node>& nodes, const reach& r,
                     const std::vector<emitted>& em, const pgen_entry_copies& copies, const body_locals& locals,
                     const std::vector<uint32_t>& singles, const std::vector<node_ctx>& nc,
                     const std::vector<ctx_state>& state_in, const std::vector<pgen_slots>& live_out,
                     const std::vector<pgen_window_loop>& loops, const edge_stores& es) {
    std::string out = pgen_fmt("// Guest 0x%08X to 0x%08X%s\n", f.addr, f.end,
                               f.added ? ", entered from a branch into another function" : "");
    out += pgen_function_head(f.addr);
    std::map<uint32_t, size_t> node_at;
    for (size_t k = 0; k < nodes.size(); k++) node_at[nodes[k].addr] = k;
    // Whether node k's jump takes a copy of a short exit whose stores would
    // be fewer on its path: the exit's first and last nodes.
    auto exit_copy = [&](size_t k, size_t* first, size_t* last) {
        const pgen_piece* j = jump_of(em[k].pieces);
        if (!j) return false;
        auto t = node_at.find(j->target);
        if (t == node_at.end() || state_after(em[k], nc[k], state_in[k]).dirty() == state_in[t->second].dirty())
            return false;
        *first = t->second;
        return exit_run(nodes, r, em, t->second, last);
    };
    size_t run_end;
    std::vector<size_t> declare_at = declare_points(nodes, r, em, &run_end);
    // A guard that ends the entry run by a jump to an exit it copies (a
    // function's early return): the locals that neither the guard nor the
    // exit touches are loaded after it, on the path that goes on, so that
    // the early return does not load them.
    if (size_t first, last; run_end + 1 < nodes.size() && falls_into_next_or_jumps(nodes, r, run_end) &&
                            exit_copy(run_end, &first, &last)) {
        pgen_slots touched = em[run_end].info.use | em[run_end].info.def;
        for (size_t i = first; i <= last; i++) touched |= em[i].info.use | em[i].info.def;
        for (unsigned sl = 0; sl < PGEN_SLOT_COUNT; sl++)
            if (declare_at[sl] == run_end && !touched.test(sl)) declare_at[sl] = run_end + 1;
    }
    // The declarations of the locals due before node k, each entry copy after its register.
    auto declare = [&](size_t k) {
        std::string d;
        for (unsigned s = 0; s < PGEN_SLOT_COUNT; s++)
            if (locals.touched.test(s) && declare_at[s] == k) d += "    " + pgen_slot_declare(s) + "\n";
        return d;
    };
    auto declare_copies = [&](size_t k) {
        std::string d;
        for (unsigned n : copies.copied)
            if (declare_at[PGEN_SLOT_GPR + n] == k) d += pgen_fmt("    const uint64_t e%u = r%u;  // saved by the prologue\n", n, n);
        return d;
    };
    out += declare(0);
    if (locals.loads) out += pgen_window_line();
    for (unsigned n = 0; n < locals.frames; n++) out += pgen_fmt("    %s f%u_{};\n", PGEN_NAME(FRAME_TYPE), n);
    // The table lookups' locals, set where their loops begin.
    for (const pgen_window_loop& l : loops)
        for (const pgen_window_access& x : l.accesses)
            if (x.index_node >= 0)
                out += pgen_fmt("    const uint8_t* %s = nullptr;  // a table's host address\n", table_local_name(x.node).c_str());
    std::set<size_t> indices;
    for (const pgen_window_loop& l : loops)
        for (const pgen_window_access& x : l.accesses)
            if (x.index_node >= 0 && indices.insert((size_t)x.index_node).second)
                out += pgen_fmt("    uint64_t %s = 0;  // a table's index\n", index_local_name((size_t)x.index_node).c_str());
    for (unsigned n = 0; n < 32; n++)
        if (locals.shadows >> n & 1) out += pgen_fmt("    float s%u = 0.0f;  // f%u as a single, while it holds one\n", n, n);
    out += declare_copies(0);
    auto render_as = [&](size_t k, const pgen_pieces& pieces, const ctx_state& st, const std::string* jump_code,
                         int64_t inside_head, const char* inside = "W_") {
        return render_pieces(pieces, after_defs(em[k], nc[k], st).dirty(), state_after(em[k], nc[k], st).dirty(),
                             live_out[k] & locals.touched & ~nc[k].kept, singles[k],
                             singles_after(nodes[k], singles[k]), jump_code, inside_head, inside);
    };
    auto render = [&](size_t k, const ctx_state& st, const std::string* jump_code) {
        return render_as(k, em[k].pieces, st, jump_code, -1);
    };
    // A run of float operations: the instructions that move ahead of it,
    // then one test for all of its operations, and only when it fails each
    // with its own (the run as written).
    const std::vector<float_run> runs = float_runs(nodes, r, em);
    // Inside a loop's tested window (inside_head >= 0) a covered access
    // takes its form without a test.
    auto pieces_of = [&](size_t i, int64_t inside_head) -> const pgen_pieces& {
        return inside_head >= 0 && !em[i].inside.empty() ? em[i].inside : em[i].pieces;
    };
    auto indented = [](const std::string& code) {
        std::string out;
        for (size_t p = 0; p < code.size();) {
            const size_t nl = code.find('\n', p);
            out += "    " + code.substr(p, nl + 1 - p);
            p = nl + 1;
        }
        return out;
    };
    // The run in a block of its own, which holds the renamed loads' locals.
    // In a loop that tests at its exit (`deferred`, given the slots the loop
    // writes outside the run's operations) the run keeps its results, and
    // adds to the loop's sum for its kind those of them the exit test does
    // not see in a register: a result that goes to a register the run read
    // on the way to it, and that nothing else in the loop writes, is a NaN
    // at the exit when it was one in any iteration, each iteration's NaN
    // making the next one's.
    auto render_run = [&](const float_run& run, int64_t inside_head, exit_tests* deferred, const pgen_slots& elsewhere) {
        std::string out;
        std::map<size_t, std::string> local;  // renamed load -> its local
        for (size_t i : run.ahead) {
            if (!run.renamed.count(i)) {
                out += indented(render_as(i, pieces_of(i, inside_head), state_in[i], nullptr, inside_head));
                continue;
            }
            local[i] = pgen_fmt("l%zu_", local.size());
            const std::string& value =
                inside_head >= 0 && !em[i].inside.empty() ? em[i].inside_info.load_value : em[i].info.load_value;
            out += indented(pieces_of(i, inside_head).front().text +
                            pgen_fmt("    const float %s = %s;\n", local[i].c_str(), value.c_str()));
        }
        const bool vector = em[run.first].info.run_vector;
        const char* const reg = vector ? "v%u" : "s%u";
        std::map<unsigned, std::string> latest;  // register -> the run's value of it so far
        std::string fast, results, commit, each;
        std::vector<std::string> temps;
        std::set<std::string> consumed;  // results a later operation reads
        std::map<std::string, std::set<unsigned>> reads;  // result -> the registers read on the way to it
        unsigned count = 0;
        for (size_t i : run.ops) {
            const pgen_insn_info& g = em[i].info;
            if (run.renamed.count(i)) {
                const unsigned d = (unsigned)g.load_dest;
                latest[d] = local[i];
                each += pgen_fmt("            s%u = %s;\n            f%u = (double)s%u;\n", d, local[i].c_str(), d, d);
                continue;
            }
            std::string args;
            const std::string t = pgen_fmt("g%u_", count++);
            for (unsigned o : g.run_operands) {
                if (latest.count(o)) consumed.insert(latest[o]);
                if (latest.count(o)) reads[t].insert(reads[latest[o]].begin(), reads[latest[o]].end());
                else reads[t].insert(o);
                args += (args.empty() ? "" : ", ") + (latest.count(o) ? latest[o] : pgen_fmt(reg, o));
            }
            fast += pgen_fmt("        const %s %s = %s(%s);\n", vector ? PGEN_NAME(VR_TYPE) : "float", t.c_str(),
                             g.run_fn.c_str(), args.c_str());
            temps.push_back(t);
            latest[(unsigned)g.run_dest] = t;
            each += indented(indented(render_as(i, pieces_of(i, inside_head), state_in[i], nullptr, inside_head)));
        }
        // A NaN that an operation of a run reads makes its result a NaN
        // (in the same lane), so that the test needs only the results no
        // later operation reads; a vector run's test fails whenever NJ is set.
        std::string summed;
        for (const std::string& t : temps) {
            if (consumed.count(t)) continue;
            results += (results.empty() ? "" : ", ") + t;
            bool carried = false;
            for (const auto& [n, v] : latest)
                if (v == t && reads[t].count(n) && !elsewhere.test((vector ? PGEN_SLOT_VR : PGEN_SLOT_FPR) + n)) {
                    if (deferred) deferred->carried[vector].push_back(pgen_fmt(reg, n));
                    carried = true;
                    break;
                }
            if (!carried) summed += ", " + t;
        }
        // A register kept in single precision has its double set too.
        const char* const in = deferred ? "        " : "            ";
        for (const auto& [n, t] : latest)
            commit += vector ? pgen_fmt("%sv%u = %s;\n", in, n, t.c_str())
                             : pgen_fmt("%ss%u = %s;\n%sf%u = %s;\n", in, n, t.c_str(), in, n, t.c_str());
        const std::string test = vector ? pgen_fmt("%s(vscr, %s)", PGEN_NAME(VMX_RUN_SPECIAL), results.c_str())
                                        : pgen_fmt("%s(%s)", PGEN_NAME(FP_RUN_SPECIAL), results.c_str());
        if (deferred) {
            const char* sum = vector ? "vt_" : "ft_";
            if (!summed.empty()) {
                fast += pgen_fmt("        %s = %s(%s%s);\n", sum, vector ? PGEN_NAME(VMX_RUN_SUM) : PGEN_NAME(FP_RUN_SUM),
                                 sum, summed.c_str());
                deferred->summed[vector] = true;
            }
            return pgen_fmt("    // %08X to %08X: tested at the loop's exit\n    {\n", nodes[run.first].addr,
                            nodes[run.last].addr) +
                   out + fast + commit + "    }\n";
        }
        return pgen_fmt("    // %08X to %08X: one test for the run\n    {\n", nodes[run.first].addr, nodes[run.last].addr) +
               out + fast + pgen_fmt("        if (%s(!%s)) {\n", PGEN_NAME(LIKELY), test.c_str()) + commit + "        } else {\n" +
               each + "        }\n    }\n";
    };
    // A loop copy whose runs test at its exit: in a block that keeps the
    // locals it writes as they were at its entry (a float copy beside its
    // double) and the sums of its runs; when the test fails they are put
    // back and the loop runs again as written, each operation with its own
    // test.
    auto deferred_loop = [&](uint32_t head, const std::string& body, const pgen_slots& writes, const exit_tests& x) {
        std::string saves, restores, test;
        auto keep = [&](const std::string& type, const std::string& name) {
            saves += pgen_fmt("    const %s %s_at = %s;\n", type.c_str(), name.c_str(), name.c_str());
            restores += pgen_fmt("            %s = %s_at;\n", name.c_str(), name.c_str());
        };
        for (unsigned sl = 0; sl < PGEN_SLOT_COUNT; sl++) {
            if (!writes.test(sl)) continue;
            std::string type;
            const std::string name = pgen_slot_local(sl, &type);
            keep(type, name);
            const unsigned n = sl - PGEN_SLOT_FPR;
            if (sl >= PGEN_SLOT_FPR && sl < PGEN_SLOT_VR && (locals.shadows >> n & 1)) keep("float", pgen_fmt("s%u", n));
        }
        for (int vector = 0; vector < 2; vector++) {
            std::string values;
            if (x.summed[vector]) {
                saves += vector ? pgen_fmt("    %s vt_ = {};\n", PGEN_NAME(VR_TYPE)) : "    float ft_ = 0.0f;\n";
                values = vector ? "vt_" : "ft_";
            }
            for (const std::string& r : x.carried[vector]) values += (values.empty() ? "" : ", ") + r;
            if (values.empty()) continue;
            test += (test.empty() ? "" : " || ") +
                    (vector ? pgen_fmt("%s(vscr, %s)", PGEN_NAME(VMX_RUN_SPECIAL), values.c_str())
                            : pgen_fmt("%s(%s)", PGEN_NAME(FP_RUN_SPECIAL), values.c_str()));
        }
        return "    {\n" + indented(saves + copy_label_name("D_", head) + ":;\n" + body) +
               pgen_fmt("        if (%s(%s)) {\n", PGEN_NAME(UNLIKELY), test.c_str()) + restores +
               pgen_fmt("            goto %s;\n        }\n    }\n", pgen_label_name(head).c_str());
    };
    std::map<size_t, const pgen_window_loop*> loop_at_head, loop_at_latch;
    std::map<const pgen_window_loop*, exit_plan> plans;
    for (const pgen_window_loop& l : loops) {
        loop_at_head[l.head] = loop_at_latch[l.latch] = &l;
        plans[&l] = tests_at_exit(nodes, em, runs, l);
        // Its copy that stores runs beside one that tests as the loop is,
        // which the jump after the loop leaves.
        if (!plans[&l].guard.empty() && (em[l.latch].falls_off || l.latch + 1 >= nodes.size())) plans[&l] = exit_plan{};
    }
    std::set<size_t> after_loop;
    for (size_t k = 0; k < nodes.size(); k++) {
        if (k > 0) out += declare(k) + declare_copies(k);
        // The run's own declarations come before its block.
        for (size_t i = k + 1; i <= runs[k].last; i++) out += declare(i) + declare_copies(i);
        if (after_loop.count(k)) out += after_loop_label_name(nodes[k].addr) + ":;\n";
        if (auto h = loop_at_head.find(k); h != loop_at_head.end()) {
            for (const pgen_window_access& x : h->second->accesses)
                if (x.index_node >= 0)
                    out += pgen_fmt("    %s = %s(w_, %s);\n", table_local_name(x.node).c_str(), PGEN_NAME(WINDOW_AT),
                                    first_address(x).c_str());
            const std::string test = window_test(*h->second), w = copy_label_name("W_", nodes[k].addr);
            const std::string& guard = plans.at(h->second).guard;
            if (guard.empty())
                out += pgen_fmt("    if (%s((%s))) goto %s;\n", PGEN_NAME(LIKELY), test.c_str(), w.c_str());
            else
                out += pgen_fmt("    if (%s((%s))) {\n        if (%s((%s))) goto %s;\n        goto %s;\n    }\n",
                                PGEN_NAME(LIKELY), test.c_str(), PGEN_NAME(LIKELY), guard.c_str(), w.c_str(),
                                copy_label_name("V_", nodes[k].addr).c_str());
        }
        if (k > 0) {
            // The stores of the path that falls into a join.
            const pgen_piece* j = jump_of(em[k - 1].pieces);
            if (auto e = es.find({k - 1, k}); e != es.end() && !(j && j->target == nodes[k].addr))
                out += edge_store_text(e->second, singles_after(nodes[k - 1], singles[k - 1]));
        }
        if (r.labels.count(nodes[k].addr)) out += pgen_label_name(nodes[k].addr) + ":;\n";
        if (runs[k].last > k) {
            out += render_run(runs[k], -1, nullptr, pgen_slots());
            k = runs[k].last;
            continue;
        }
        // A jump to a short exit whose stores would be fewer on this path
        // takes a copy of it.
        std::string copy;
        bool copied = false;
        if (size_t first, last; exit_copy(k, &first, &last)) {
            ctx_state d = state_after(em[k], nc[k], state_in[k]);
            // Without the instructions' address lines, which stay unique.
            copy = pgen_fmt("    // the exit at %08X\n", nodes[first].addr);
            for (size_t i = first; i <= last; i++) {
                const std::string code = render(i, d, nullptr);
                for (size_t p = 0; p < code.size();) {
                    size_t nl = code.find('\n', p);
                    if (code.compare(p, 7, "    // ") != 0) copy += code.substr(p, nl + 1 - p);
                    p = nl + 1;
                }
                d = state_after(em[i], nc[i], d);
            }
            copied = true;
        } else if (const pgen_piece* j = jump_of(em[k].pieces)) {
            // The stores of a jump into a join, before the jump.
            auto t = node_at.find(j->target);
            if (auto e = t == node_at.end() ? es.end() : es.find({k, t->second}); e != es.end()) {
                copy = edge_store_text(e->second, singles_after(nodes[k], singles[k])) + "    goto " +
                       pgen_label_name(j->target) + ";\n";
                copied = true;
            }
        }
        out += render(k, state_in[k], copied ? &copy : nullptr);
        if (auto l = loop_at_latch.find(k); l != loop_at_latch.end()) {
            const pgen_window_loop& loop = *l->second;
            if (!em[k].falls_off && k + 1 < nodes.size()) {
                out += "    goto " + after_loop_label_name(nodes[k + 1].addr) + ";\n";
                after_loop.insert(k + 1);
            }
            const uint32_t head = nodes[loop.head].addr;
            const exit_plan& plan = plans.at(&loop);
            // The copy's iterations under the label of `prefix`; `x` when
            // its runs test at the loop's exit.
            auto copy = [&](const char* prefix, exit_tests* x) {
                std::string body;
                for (size_t i = loop.head; i <= loop.latch; i++) {
                    if (runs[i].last > i) {
                        // What the loop writes outside the run's operations.
                        pgen_slots elsewhere;
                        for (size_t j = loop.head; j <= loop.latch; j++) {
                            const bool op = j >= runs[i].first && j <= runs[i].last && em[j].info.run_dest >= 0;
                            if (!op) elsewhere |= em[j].inside.empty() ? em[j].info.def : em[j].inside_info.def;
                        }
                        body += render_run(runs[i], head, x, elsewhere);
                        i = runs[i].last;
                        continue;
                    }
                    body += render_as(i, pieces_of(i, head), state_in[i], nullptr, head, prefix);
                }
                return body;
            };
            out += copy_label_name("W_", head) + ":;\n";
            if (!plan.deferred) {
                out += copy("W_", nullptr);
            } else {
                exit_tests x;
                const std::string body = copy("D_", &x);
                out += deferred_loop(head, body, plan.writes, x);
                if (!plan.guard.empty())
                    out += "    goto " + after_loop_label_name(nodes[k + 1].addr) + ";\n" + copy_label_name("V_", head) +
                           ":;\n" + copy("V_", nullptr);
            }
        }
    }
    // A label whose every jump took a copy is left out.
    for (uint32_t a : r.labels) {
        const std::string name = pgen_label_name(a);
        const size_t at = out.find("\n" + name + ":;\n");
        if (at != std::string::npos && out.find("goto " + name + ";") == std::string::npos)
            out.erase(at + 1, name.size() + 3);
    }
    out += "}\n";
    return out;
}

// A function that calls itself runs every other level of its recursion
// inline: its body is emitted a second time as a copy the compiler must
// inline, which the function's own calls of itself call, while the copy's
// calls of the function stay real calls. Those levels then cost no host
// call, frame or reading of the window, which the copy takes from its
// caller. Each call of the copy is followed by the drain, as any call is: a
// tail branch of the copy leaves its target in the slot and returns (a
// function that never leaves the slot written needs none). Only small
// functions that call themselves once: each call of the copy adds a whole
// body to the function, and one that grows to several bodies loses more to
// its size and its spills than the host calls save.
constexpr uint32_t k_inline_self_max_bytes = 4 * 128;
constexpr size_t k_inline_self_max_calls = 1;

std::string inline_self_calls(const std::string& body, const pgen_function& f, bool window, bool never_leaves_slot) {
    const std::string name = pgen_func_name(f.addr), copy_name = name + "_inline";
    const std::string call = pgen_direct_call(f.addr, !never_leaves_slot), head = pgen_function_head(f.addr),
                      window_line = pgen_window_line();
    std::vector<size_t> calls;
    for (size_t at = body.find(call); at != std::string::npos; at = body.find(call, at + call.size())) calls.push_back(at);
    const size_t h = body.find(head), w = body.find(window_line);
    if (calls.empty() || calls.size() > k_inline_self_max_calls || f.end - f.addr > k_inline_self_max_bytes ||
        h == std::string::npos || (window && (w == std::string::npos || w < h)))
        return body;
    std::string copy = body;
    if (window) copy.erase(w, window_line.size());
    copy.replace(h, head.size(),
                 pgen_fmt("static inline __attribute__((always_inline)) void %s(ppu_context* ctx%s) {\n",
                          copy_name.c_str(), window ? pgen_fmt(", const %s& w_", PGEN_NAME(WINDOW_TYPE)).c_str() : ""));
    copy.insert(h, pgen_fmt("// The copy that %s's calls of itself run inline.\n", name.c_str()));
    std::string outer = body;
    for (size_t k = calls.size(); k-- > 0;) {
        const size_t bol = outer.rfind('\n', calls[k]) + 1;
        const std::string indent = outer.substr(bol, calls[k] - bol);
        std::string inlined = pgen_fmt("%s(ctx%s);", copy_name.c_str(), window ? ", w_" : "");
        if (!never_leaves_slot) inlined += pgen_fmt("\n%s%s(ctx);", indent.c_str(), PGEN_NAME(DRAIN));
        outer.replace(calls[k], call.size(), inlined);
    }
    return copy + "\n" + outer;
}

prepared builder::prepare(size_t i) {
    prepared x;
    x.f = p->functions[i];  // copied: adding functions moves the vector
    x.r = follow_branches(x.f);
    report_unreached(x.f, x.r);
    x.nodes = nodes_of(x.f, x.r);
    x.copies = pgen_find_entry_copies(x.nodes);
    x.singles = fpr_singles(x.nodes);
    x.loops = pgen_find_window_loops(x.nodes, x.r.labels);
    x.em = emit_instructions(x.f, x.r, x.nodes, x.copies, x.singles, x.loops, &x.locals);
    for (unsigned k : x.copies.copied) x.locals.touched.set(PGEN_SLOT_GPR + k);
    for (const pgen_cfg_node& n : x.nodes) {
        const pgen_flow fl = pgen_insn_flow(n.addr, n.word);
        auto t = index.find((uint32_t)fl.target);
        // bcl to the next word only reads the program counter.
        const bool direct = fl.is_call && fl.has_target && fl.target != n.addr + 4ull && !x.r.bad_targets.count(n.addr);
        x.callee.push_back(direct && t != index.end() ? (int)t->second : -1);
    }
    return x;
}

pgen_slots gpr_slots(uint32_t regs) {
    pgen_slots s;
    for (unsigned n = 0; n < 32; n++)
        if (regs >> n & 1) s.set(PGEN_SLOT_GPR + n);
    return s;
}

std::vector<node_ctx> builder::node_ctxs(const prepared& x) const {
    std::vector<node_ctx> nc(x.nodes.size());
    for (size_t k = 0; k < x.nodes.size(); k++) {
        const pgen_cfg_node& n = x.nodes[k];
        if (x.copies.restores.count(n.addr) && pgen_decode(n.word) == PGEN_OP_LD) nc[k].restore = (int)pgen_rd(n.word);
        if (x.callee[k] >= 0 && pgen_pieces_request(x.em[k].pieces, PGEN_PIECE_RELOAD)) {
            const callee_summary& c = sums[(size_t)x.callee[k]];
            if (!c.leaves_slot) nc[k].kept = gpr_slots(c.kept);
        }
    }
    return nc;
}

// Whether an instruction may leave a target in the pending-call slot: a tail
// branch (to a known function, through the dispatcher, or into the next
// entry), and the calls no drain follows (system calls, calls through LR).
bool may_leave_slot(const emitted& e, const pgen_cfg_node& n) {
    if (e.falls_off) return true;
    for (const pgen_piece& pc : e.pieces)
        if (pc.kind == PGEN_PIECE_TEXT && pc.text.find(std::string(PGEN_NAME(TRAMPOLINE)) + " =") != std::string::npos)
            return true;
    const pgen_op op = pgen_decode(n.word);
    return op == PGEN_OP_SC || (op == PGEN_OP_BCCTR && !pgen_lk(n.word)) || (op == PGEN_OP_BCLR && pgen_lk(n.word));
}

// r1 against its value at entry, from the frame pushes and pops: an update
// store through r1 (stdu r1, -N(r1)) and addi r1, r1, N move it by a known
// amount; any other write of it, such as a pop that loads the back chain
// (which a store dropped at the null page would change), leaves it unknown.
struct r1_offset {
    bool reached = false, known = false;
    int64_t off = 0;
};

r1_offset r1_after(const emitted& e, const pgen_cfg_node& n, const node_ctx& c, r1_offset s) {
    if (e.info.sets_r1) {
        const pgen_op op = pgen_decode(n.word);
        if (op == PGEN_OP_STDU && pgen_ra(n.word) == 1) s.off += pgen_ds(n.word);
        else if ((op == PGEN_OP_STWU && pgen_ra(n.word) == 1) || (op == PGEN_OP_ADDI && pgen_rd(n.word) == 1 && pgen_ra(n.word) == 1))
            s.off += pgen_simm(n.word);
        else s.known = false;
    }
    if (pgen_pieces_request(e.pieces, PGEN_PIECE_RELOAD) && !c.kept.test(PGEN_SLOT_GPR + 1)) s.known = false;
    return s;
}

// A function keeps rn when it holds its entry value at every return: never
// written, set back from its entry copy, or kept by the callees between; r1
// when every return finds it at its entry offset. It keeps nothing when it
// may leave the slot written, or has an instruction without a translation or
// an end that is no return.
// Whether a function keeps nothing whatever its callees keep: it has an
// instruction without a translation or one that may leave the slot written.
bool keeps_nothing(const prepared& x) {
    for (size_t k = 0; k < x.nodes.size(); k++)
        if (!x.em[k].translated || may_leave_slot(x.em[k], x.nodes[k])) return true;
    return false;
}

callee_summary builder::summarize(const prepared& x) const {
    if (keeps_nothing(x)) return k_unknown_callee;
    const std::vector<node_ctx> nc = node_ctxs(x);
    const std::vector<ctx_state> st = states_before(x.nodes, x.em, nc);
    std::vector<r1_offset> r1(x.nodes.size());
    if (!x.nodes.empty()) r1[0] = {true, true, 0};
    for (bool changed = true; changed;) {
        changed = false;
        for (size_t k = 0; k < x.nodes.size(); k++) {
            if (!r1[k].reached) continue;
            const r1_offset o = r1_after(x.em[k], x.nodes[k], nc[k], r1[k]);
            for (uint32_t s : x.nodes[k].succ) {
                r1_offset m = r1[s];
                if (!m.reached) m = o;
                else if (m.known && (!o.known || o.off != m.off)) m.known = false;
                if (m.reached == r1[s].reached && m.known == r1[s].known && m.off == r1[s].off) continue;
                r1[s] = m;
                changed = true;
            }
        }
    }
    callee_summary out{~0u, false};
    for (size_t k = 0; k < x.nodes.size(); k++) {
        const bool ret = pgen_decode(x.nodes[k].word) == PGEN_OP_BCLR && !pgen_lk(x.nodes[k].word);
        if (!ret) {
            if (x.nodes[k].succ.empty()) return k_unknown_callee;
            continue;
        }
        const pgen_slots entry = after_defs(x.em[k], nc[k], st[k]).local_entry;
        for (unsigned n = 0; n < 32; n++)
            if (n != 1 && !entry.test(PGEN_SLOT_GPR + n)) out.kept &= ~(1u << n);
        const r1_offset o = r1_after(x.em[k], x.nodes[k], nc[k], r1[k]);
        if (o.reached && (!o.known || o.off != 0)) out.kept &= ~2u;
    }
    return out;
}

// What the fixpoint needs of a function just translated: its callees, and
// its summary when no summary it reads can change (it calls only import
// stubs, or keeps nothing whatever its callees keep).
void builder::note_calls(size_t i, const prepared& x) {
    bool fixed = true;
    for (int c : x.callee) {
        if (c < 0) continue;
        if (std::find(calls[i].begin(), calls[i].end(), (size_t)c) == calls[i].end()) calls[i].push_back((size_t)c);
        if (p->functions[(size_t)c].stub < 0) fixed = false;
    }
    if (!fixed && !keeps_nothing(x)) return;
    settled[i] = summarize(x);
}

// From every function keeping everything down to what each provably
// keeps: a summary that changes sends its callers round again. A function
// whose summary is needed again is translated again rather than kept.
void builder::summarize_all() {
    const size_t n = p->functions.size();
    std::vector<std::vector<size_t>> callers(n);
    std::vector<size_t> work;
    std::vector<uint8_t> queued(n, 0);
    for (size_t i = 0; i < n; i++) {
        if (p->functions[i].stub >= 0) continue;
        for (size_t c : calls[i]) callers[c].push_back(i);
        work.push_back(i);
        queued[i] = 1;
    }
    while (!work.empty()) {
        const size_t i = work.back();
        work.pop_back();
        queued[i] = 0;
        const callee_summary s = settled[i] ? *settled[i] : summarize(prepare(i));
        if (s == sums[i]) continue;
        sums[i] = s;
        for (size_t c : callers[i])
            if (!queued[c]) queued[c] = 1, work.push_back(c);
    }
}

void builder::function_body(size_t i, prepared& x) {
    const std::vector<node_ctx> nc = node_ctxs(x);
    // A call of a function that never leaves the slot written needs no drain.
    for (size_t k = 0; k < x.nodes.size(); k++) {
        const int c = x.callee[k];
        if (c < 0 || sums[(size_t)c].leaves_slot) continue;
        const std::string drained = pgen_direct_call(p->functions[(size_t)c].addr),
                          plain = pgen_direct_call(p->functions[(size_t)c].addr, false);
        for (pgen_pieces* pieces : {&x.em[k].pieces, &x.em[k].inside})
            for (pgen_piece& pc : *pieces)
                if (size_t at; pc.kind == PGEN_PIECE_TEXT && (at = pc.text.find(drained)) != std::string::npos)
                    pc.text.replace(at, drained.size(), plain);
    }
    std::vector<ctx_state> state_in = states_before(x.nodes, x.em, nc);
    const edge_stores es = join_stores(x.nodes, x.r, x.em, nc, state_in, !x.loops.empty());
    if (!es.empty()) state_in = states_before(x.nodes, x.em, nc, &es);
    const std::vector<pgen_slots> live_out = live_after(x.nodes, x.em, nc, state_in, es);
    p->bodies[i] = inline_self_calls(
        assemble(x.f, x.nodes, x.r, x.em, x.copies, x.locals, x.singles, nc, state_in, live_out, x.loops, es), x.f,
        x.locals.loads, !sums[i].leaves_slot);
}

}  // namespace

bool pgen_generate(const pgen_input& in, pgen_program* program, std::string* err) {
    *program = pgen_program{};
    if (!in.elf) {
        *err = "no executable";
        return false;
    }
    if (in.code_end <= in.code_start || in.code_start % 4 || in.code_end % 4) {
        *err = pgen_fmt("bad code range 0x%08X..0x%08X", in.code_start, in.code_end);
        return false;
    }
    // Every word of the range must come from the file, which bounds what
    // the translation walks however the range was given.
    for (uint64_t a = in.code_start; a < in.code_end;) {
        uint64_t chunk = std::min<uint64_t>(in.code_end - a, 4096);
        uint8_t probe[4096];
        if (!pgen_elf_read(*in.elf, a, probe, chunk)) {
            *err = pgen_fmt("the code range 0x%08X..0x%08X is not all inside the executable's loaded data", in.code_start,
                            in.code_end);
            return false;
        }
        a += chunk;
    }
    builder b{in, program, {}, {}, {}, {}, {}, {}, false};
    b.sorted = in.entries;
    for (size_t i = 0; i < in.stubs.size(); i++) {
        if (!b.stub_of.emplace(in.stubs[i].addr, (int)i).second) {
            *err = pgen_fmt("stub 0x%08X is listed twice", in.stubs[i].addr);
            return false;
        }
        b.sorted.push_back(in.stubs[i].addr);
    }
    std::sort(b.sorted.begin(), b.sorted.end());
    b.sorted.erase(std::unique(b.sorted.begin(), b.sorted.end()), b.sorted.end());
    if (b.sorted.empty()) {
        *err = "no entries";
        return false;
    }
    for (uint32_t a : b.sorted) {
        if (a % 4 || a < in.code_start || a >= in.code_end) {
            *err = pgen_fmt("entry 0x%08X is not an instruction of the code range 0x%08X..0x%08X", a, in.code_start,
                            in.code_end);
            return false;
        }
    }
    for (uint32_t a : b.sorted) b.add_function(a, false);
    // Added entries are appended while the loop runs and are translated too.
    for (size_t i = 0; i < program->functions.size(); i++) {
        if (program->functions[i].stub >= 0) b.stub_body(i);
        else b.note_calls(i, b.prepare(i));
    }
    // Every function is translated once more for its summary when needed,
    // and once more to be written out; its issues are those just listed.
    b.replaying = true;
    b.summarize_all();
    for (size_t i = 0; i < program->functions.size(); i++) {
        if (program->functions[i].stub >= 0) continue;
        prepared x = b.prepare(i);
        b.function_body(i, x);
    }
    return true;
}

std::string pgen_header_text(const pgen_input& in, const pgen_program& program) {
    std::vector<uint32_t> addrs;
    for (const pgen_function& f : program.functions) addrs.push_back(f.addr);
    std::sort(addrs.begin(), addrs.end());
    std::string out = pgen_fmt(
        "// Generated from %s; do not edit.\n"
        "// The common header of the generated PPU files: the semantics header (the\n"
        "// register context, the runtime functions and globals generated code uses,\n"
        "// and the static helpers), then the prototypes of all %zu generated functions.\n"
        "#pragma once\n\n#include \"%s\"\n\n"
        "// Each function declares a local for every register it touches; some are\n"
        "// only written, on paths that never come back.\n"
        "#pragma GCC diagnostic ignored \"-Wunused-variable\"\n"
        "#pragma GCC diagnostic ignored \"-Wunused-but-set-variable\"\n\n"
        "// Every generated function lies in one section, whose end the linker\n"
        "// marks: the table gives it to the lookup that names host code.\n"
        "#define PPU_GENERATED_CODE __attribute__((section(\"%s\")))\n\n"
        "extern \"C\" {\n",
        in.source_name.c_str(), addrs.size(), PGEN_NAME(SEMANTICS_HEADER), PGEN_NAME(CODE_SECTION));
    for (uint32_t a : addrs) out += "PPU_GENERATED_CODE void " + pgen_func_name(a) + "(ppu_context* ctx);\n";
    out += pgen_fmt("extern char __stop_%s[];\n}\n", PGEN_NAME(CODE_SECTION));
    return out;
}

std::string pgen_file_text(const pgen_input& in, const pgen_program& program, unsigned file) {
    std::vector<size_t> order;
    for (size_t i = 0; i < program.functions.size(); i++)
        if (program.functions[i].file == file) order.push_back(i);
    std::sort(order.begin(), order.end(),
              [&](size_t x, size_t y) { return program.functions[x].addr < program.functions[y].addr; });
    std::string out = pgen_fmt("// Generated from %s; do not edit.\n// File %u of %u: %zu functions.\n#include \"%s\"\n",
                               in.source_name.c_str(), file, PGEN_FILE_COUNT, order.size(), pgen_header_name);
    for (size_t i : order) out += "\n" + program.bodies[i];
    return out;
}

std::string pgen_table_text(const pgen_input& in, const pgen_program& program) {
    std::string out = pgen_fmt(
        "// Generated from %s; do not edit.\n"
        "// The function table: the sorted entries, then those added for branches\n"
        "// into the middle of other functions.\n"
        "#include \"%s\"\n#include \"%s\"\n\n"
        "extern const %s %s[] = {\n",
        in.source_name.c_str(), pgen_header_name, PGEN_NAME(TABLE_HEADER), PGEN_NAME(TABLE_ROW), PGEN_NAME(TABLE));
    for (const pgen_function& f : program.functions) {
        std::string name = pgen_func_name(f.addr);
        out += pgen_fmt("    {0x%08Xu, 0, %s, \"%s\"},\n", f.addr, name.c_str(), name.c_str());
    }
    out += pgen_fmt("};\nextern const uint64_t %s = %zu;\n", PGEN_NAME(TABLE_COUNT), program.functions.size());
    out += pgen_fmt("extern const void* const %s = __stop_%s;\n", PGEN_NAME(TABLE_CODE_END), PGEN_NAME(CODE_SECTION));
    return out;
}

std::string pgen_report_text(const pgen_program& program) {
    std::string out;
    for (const pgen_issue& i : program.issues)
        out += pgen_fmt("0x%08X 0x%08X in %s: %s\n", i.addr, i.word, pgen_func_name(i.func).c_str(), i.what.c_str());
    return out;
}

namespace {

bool write_if_changed(const std::string& path, const std::string& text, std::string* err) {
    if (FILE* f = fopen(path.c_str(), "rb")) {
        std::string old;
        char buf[65536];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, f)) > 0) old.append(buf, n);
        fclose(f);
        if (old == text) return true;
    }
    std::string tmp = path + ".tmp";
    FILE* f = fopen(tmp.c_str(), "wb");
    bool ok = f && fwrite(text.data(), 1, text.size(), f) == text.size();
    if (f && fclose(f) != 0) ok = false;
    if (!ok || rename(tmp.c_str(), path.c_str()) != 0) {
        *err = "cannot write " + path;
        remove(tmp.c_str());
        return false;
    }
    return true;
}

}  // namespace

bool pgen_write_outputs(const std::string& dir, const pgen_input& in, const pgen_program& program, std::string* err) {
    if (!write_if_changed(dir + "/" + pgen_header_name, pgen_header_text(in, program), err)) return false;
    for (unsigned k = 1; k <= PGEN_FILE_COUNT; k++)
        if (!write_if_changed(dir + "/" + pgen_file_name(k), pgen_file_text(in, program, k), err)) return false;
    if (!write_if_changed(dir + "/" + pgen_identity_file_name, pgen_identity_text(in), err)) return false;
    return write_if_changed(dir + "/" + pgen_table_file_name, pgen_table_text(in, program), err);
}
