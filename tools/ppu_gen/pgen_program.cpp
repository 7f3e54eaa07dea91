#include "tools/ppu_gen/pgen_program.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <sstream>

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

struct builder {
    const pgen_input& in;
    pgen_program* p;
    std::vector<uint32_t> sorted;         // the sorted entry list with the stubs merged in
    std::map<uint32_t, size_t> index;     // entry -> function
    std::map<uint32_t, int> stub_of;      // stub address -> stub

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
    }
    void issue(uint32_t a, uint32_t w, uint32_t fn, std::string what) { p->issues.push_back({a, w, fn, std::move(what)}); }

    void stub_body(size_t i);
    void function_body(size_t i);
};

void builder::stub_body(size_t i) {
    const pgen_function& f = p->functions[i];
    const pgen_stub& s = in.stubs[(size_t)f.stub];
    std::string& out = p->bodies[i];
    out = pgen_fmt("// Import stub: %s\n", s.name.empty() ? "(no name)" : s.name.c_str());
    out += pgen_fmt("void %s(ppu_context* ctx) {\n    %s(0x%08Xu, ctx);\n}\n", pgen_func_name(f.addr).c_str(),
                    PGEN_NAME(HLE_CALL), s.nid);
}

void builder::function_body(size_t i) {
    const pgen_function f = p->functions[i];  // copied: adding functions moves the vector
    const uint32_t slots = (f.end - f.addr) / 4;
    std::vector<uint8_t> seen(slots, 0);
    std::set<uint32_t> labels, bad_targets;
    std::vector<uint32_t> work{f.addr};
    while (!work.empty()) {
        uint32_t a = work.back();
        work.pop_back();
        uint32_t slot = (a - f.addr) / 4;
        if (seen[slot]) continue;
        seen[slot] = 1;
        uint32_t w;
        if (!pgen_elf_read_u32(*in.elf, a, &w)) continue;  // reported when emitted
        pgen_flow fl = pgen_insn_flow(a, w);
        if (fl.has_target) {
            if (!target_ok(fl.target)) {
                bad_targets.insert(a);
            } else if (!fl.is_call && fl.target >= f.addr && fl.target < f.end) {
                labels.insert((uint32_t)fl.target);
                work.push_back((uint32_t)fl.target);
            } else if (!index.count((uint32_t)fl.target)) {
                add_function((uint32_t)fl.target, true);
            }
        }
        if (fl.falls_through && a + 4 < f.end) work.push_back(a + 4);
    }

    // Code reached only through an indirect branch (a jump table) is not
    // found by following the known targets: after a bctr, every word left
    // unreached that is an instruction, other than the nops that pad code
    // to its alignment, is reported rather than dropped.
    bool indirect_branch = false;
    for (uint32_t slot = 0; slot < slots; slot++) {
        uint32_t w;
        if (seen[slot] && pgen_elf_read_u32(*in.elf, f.addr + 4 * slot, &w) && pgen_decode(w) == PGEN_OP_BCCTR &&
            !pgen_lk(w))
            indirect_branch = true;
    }
    if (indirect_branch) {
        for (uint32_t slot = 0; slot < slots; slot++) {
            uint32_t a = f.addr + 4 * slot, w;
            if (!seen[slot] && pgen_elf_read_u32(*in.elf, a, &w) && w != 0x60000000u && pgen_decode(w) != PGEN_OP_INVALID)
                issue(a, w, f.addr, pgen_mnemonic(w) + ": not reached except perhaps through an indirect branch");
        }
    }

    const pgen_emit_env env{f.addr, f.end, in.toc};
    std::string out = pgen_fmt("// Guest 0x%08X to 0x%08X%s\n", f.addr, f.end,
                               f.added ? ", entered from a branch into another function" : "");
    out += pgen_fmt("void %s(ppu_context* ctx) {\n", pgen_func_name(f.addr).c_str());
    for (uint32_t slot = 0; slot < slots; slot++) {
        if (!seen[slot]) continue;
        uint32_t a = f.addr + 4 * slot;
        if (labels.count(a)) out += pgen_label_name(a) + ":;\n";
        uint32_t w = 0;
        if (!pgen_elf_read_u32(*in.elf, a, &w)) {
            issue(a, 0, f.addr, "instruction not inside the executable's loaded data");
            out += pgen_fmt("    // %08X: not in the executable\n", a);
            continue;
        }
        const std::string mn = pgen_mnemonic(w);
        out += pgen_fmt("    // %08X: %08X %s\n", a, w, mn.c_str());
        std::string why;
        if (bad_targets.count(a)) {
            issue(a, w, f.addr, pgen_fmt("%s: target 0x%08llX is not an instruction of the code range", mn.c_str(),
                                         (unsigned long long)pgen_insn_flow(a, w).target));
            out += "    // not translated: bad target\n";
        } else if (pgen_emit_insn(env, a, w, &out, &why)) {
            p->instructions++;
        } else {
            issue(a, w, f.addr, mn + ": " + why);
            out += "    // not translated: " + why + "\n";
        }
        if (pgen_insn_flow(a, w).falls_through && a + 4 == f.end) {
            if (f.end >= in.code_end) {
                issue(a, w, f.addr, "control runs past the end of the code range");
            } else {
                // Falling into the next entry is a tail branch to it.
                out += pgen_fmt("    %s = %s;\n    return;\n", PGEN_NAME(TRAMPOLINE), pgen_func_name(f.end).c_str());
            }
        }
    }
    out += "}\n";
    p->bodies[i] = std::move(out);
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
    builder b{in, program, {}, {}, {}};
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
        else b.function_body(i);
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
        "#pragma once\n\n#include \"%s\"\n\nextern \"C\" {\n",
        in.source_name.c_str(), addrs.size(), PGEN_NAME(SEMANTICS_HEADER));
    for (uint32_t a : addrs) out += "void " + pgen_func_name(a) + "(ppu_context* ctx);\n";
    out += "}\n";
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
    return write_if_changed(dir + "/" + pgen_table_file_name, pgen_table_text(in, program), err);
}
