// The generator on small executables written here word by word: the slice
// rule, function boundaries, added entries, stubs, the table's rows and the
// report of instructions it does not translate.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "kit.h"
#include "runtime/core/ps3_nid.h"
#include "tools/ppu_gen/pgen_analysis.h"
#include "tools/ppu_gen/pgen_elf.h"
#include "tools/ppu_gen/pgen_emit.h"
#include "tools/ppu_gen/pgen_program.h"

namespace {

// A 64-bit big-endian PowerPC executable with a code section, a descriptor
// section and a symbol table.
struct test_elf {
    static constexpr uint32_t text_base = 0x10000;
    static constexpr uint32_t opd_base = 0x20000;
    std::vector<uint32_t> text;
    std::vector<uint8_t> opd;
    struct sym {
        std::string name;
        uint64_t value, size;
        uint8_t type;
        uint16_t shndx;  // 1 .text, 2 .opd
    };
    std::vector<sym> syms;
    uint64_t entry = 0;

    uint32_t at(size_t i) const { return text_base + 4 * (uint32_t)i; }
    // A 24-byte descriptor of the 64-bit form for code, returning its address.
    uint32_t descriptor(uint32_t code) {
        uint32_t a = opd_base + (uint32_t)opd.size();
        for (int i = 0; i < 24; i++) opd.push_back(i >= 4 && i < 8 ? (uint8_t)(code >> (8 * (7 - i))) : 0);
        return a;
    }

    std::vector<uint8_t> bytes() const {
        std::vector<uint8_t> f(0x1000, 0);
        auto put = [&](size_t off, uint64_t v, int n) {
            if (f.size() < off + n) f.resize(off + n);
            for (int i = 0; i < n; i++) f[off + i] = (uint8_t)(v >> (8 * (n - 1 - i)));
        };
        size_t text_off = 0x1000;
        for (size_t i = 0; i < text.size(); i++) put(text_off + 4 * i, text[i], 4);
        size_t opd_off = 0x8000;
        f.resize(opd_off);
        f.insert(f.end(), opd.begin(), opd.end());
        std::string strtab(1, '\0'), shstr(1, '\0');
        std::vector<uint8_t> symtab(24, 0);
        for (const sym& s : syms) {
            size_t o = symtab.size();
            symtab.resize(o + 24);
            uint32_t name = (uint32_t)strtab.size();
            strtab += s.name + '\0';
            for (int i = 0; i < 4; i++) symtab[o + i] = (uint8_t)(name >> (24 - 8 * i));
            symtab[o + 4] = (uint8_t)(0x10 | s.type);  // global
            symtab[o + 7] = (uint8_t)s.shndx;
            for (int i = 0; i < 8; i++) symtab[o + 8 + i] = (uint8_t)(s.value >> (56 - 8 * i));
            for (int i = 0; i < 8; i++) symtab[o + 16 + i] = (uint8_t)(s.size >> (56 - 8 * i));
        }
        size_t sym_off = f.size();
        f.insert(f.end(), symtab.begin(), symtab.end());
        size_t str_off = f.size();
        f.insert(f.end(), strtab.begin(), strtab.end());
        const char* names[] = {"", ".text", ".opd", ".symtab", ".strtab", ".shstrtab"};
        std::vector<uint32_t> name_idx;
        for (const char* n : names) {
            name_idx.push_back((uint32_t)shstr.size());
            shstr += std::string(n) + '\0';
        }
        size_t shstr_off = f.size();
        f.insert(f.end(), shstr.begin(), shstr.end());
        size_t sh_off = (f.size() + 7) & ~size_t(7);
        f.resize(sh_off + 6 * 64, 0);
        struct sec {
            uint32_t type;
            uint64_t flags, addr, off, size;
            uint32_t link;
        } secs[6] = {{0, 0, 0, 0, 0, 0},
                     {1, 6, text_base, text_off, 4 * text.size(), 0},
                     {1, 3, opd_base, opd_off, opd.size(), 0},
                     {2, 0, 0, sym_off, symtab.size(), 4},
                     {3, 0, 0, str_off, strtab.size(), 0},
                     {3, 0, 0, shstr_off, shstr.size(), 0}};
        for (int i = 0; i < 6; i++) {
            size_t o = sh_off + 64 * i;
            put(o, name_idx[i], 4);
            put(o + 4, secs[i].type, 4);
            put(o + 8, secs[i].flags, 8);
            put(o + 16, secs[i].addr, 8);
            put(o + 24, secs[i].off, 8);
            put(o + 32, secs[i].size, 8);
            put(o + 40, secs[i].link, 4);
        }
        memcpy(f.data(), "\x7F" "ELF\x02\x02\x01", 7);
        put(16, 2, 2);    // ET_EXEC
        put(18, 21, 2);   // EM_PPC64
        put(24, entry, 8);
        put(32, 64, 8);   // e_phoff
        put(40, sh_off, 8);
        put(54, 56, 2);
        put(56, 2, 2);
        put(58, 64, 2);
        put(60, 6, 2);
        put(62, 5, 2);
        // Two loadable segments: the code, and the descriptors.
        put(64, 1, 4);
        put(64 + 8, text_off, 8);
        put(64 + 16, text_base, 8);
        put(64 + 32, 4 * text.size(), 8);
        put(64 + 40, 4 * text.size(), 8);
        put(120, 1, 4);
        put(120 + 8, opd_off, 8);
        put(120 + 16, opd_base, 8);
        put(120 + 32, opd.size(), 8);
        put(120 + 40, opd.size(), 8);
        return f;
    }
};

// Instruction words.
uint32_t li(unsigned rd, int16_t v) { return 0x38000000u | rd << 21 | (uint16_t)v; }
uint32_t addi(unsigned rd, unsigned ra, int16_t v) { return 0x38000000u | rd << 21 | ra << 16 | (uint16_t)v; }
uint32_t b(uint32_t from, uint32_t to) { return 0x48000000u | ((to - from) & 0x03FFFFFCu); }
uint32_t bl(uint32_t from, uint32_t to) { return b(from, to) | 1; }
uint32_t bne(uint32_t from, uint32_t to) { return 0x40820000u | ((to - from) & 0xFFFCu); }
constexpr uint32_t k_blr = 0x4E800020u;
constexpr uint32_t k_cmpwi_r3_0 = 0x2C030000u;
constexpr uint32_t k_lswi = 0x7C6024AAu;   // lswi r3, r0, 4
constexpr uint32_t k_stswi = 0x7C6025AAu;  // stswi r3, r0, 4

struct generated {
    pgen_elf elf;
    pgen_input in;
    pgen_program prog;

    explicit generated(const test_elf& t, std::vector<pgen_stub> stubs = {}, bool from_symbols = true) {
        std::string err;
        EXPECT_TRUE(pgen_elf_parse(t.bytes(), &elf, &err)) << err;
        in.elf = &elf;
        in.source_name = "test.elf";
        in.toc = 0x28000;
        in.stubs = std::move(stubs);
        if (from_symbols) in.entries = pgen_entries_from_symbols(elf);
        std::vector<uint32_t> all = in.entries;
        for (const pgen_stub& s : in.stubs) all.push_back(s.addr);
        pgen_default_range(elf, all, &in.code_start, &in.code_end);
        EXPECT_TRUE(pgen_generate(in, &prog, &err)) << err;
    }
    const std::string& body(uint32_t addr) const {
        for (size_t i = 0; i < prog.functions.size(); i++)
            if (prog.functions[i].addr == addr) return prog.bodies[i];
        static const std::string none;
        ADD_FAILURE() << "no function at " << std::hex << addr;
        return none;
    }
    std::vector<uint32_t> table_order() const {
        std::vector<uint32_t> v;
        for (const pgen_function& f : prog.functions) v.push_back(f.addr);
        return v;
    }
};

// The translated statements of a body, without the guest-instruction comments.
std::string code_of(const std::string& body, uint32_t from) {
    std::string out;
    size_t pos = body.find(pgen_fmt("    // %08X:", from));
    if (pos == std::string::npos) return out;
    size_t end = body.rfind('}');
    std::string rest = body.substr(pos, end - pos);
    size_t i = 0;
    while (i < rest.size()) {
        size_t nl = rest.find('\n', i);
        std::string line = rest.substr(i, nl - i);
        if (line.find("    // ") != 0 && line.find("L_") != 0) out += line + "\n";
        i = nl + 1;
    }
    return out;
}

TEST(SliceRule, FirstAndLastFunctionOfEachFileOfTheTitle) {
    const uint32_t lo = 0x10200, hi = 0x555CE8;
    struct {
        uint32_t first, last;
    } files[16] = {{0x00010200, 0x00064740}, {0x000647B4, 0x000B79DC}, {0x000B9004, 0x0010D1B4},
                   {0x0010E1C0, 0x001616E0}, {0x001618F0, 0x001B529C}, {0x001B6668, 0x0020A388},
                   {0x0020A47C, 0x0025E8B0}, {0x0025EA10, 0x002B2F4C}, {0x002B2FD4, 0x00306AC0},
                   {0x00307B00, 0x0035BAC4}, {0x0035C3F4, 0x003AFFA8}, {0x003B0160, 0x004043C8},
                   {0x004047E4, 0x00458BC8}, {0x00458D80, 0x004ACBC4}, {0x004AD518, 0x00501608},
                   {0x0050189C, 0x00555CC8}};
    for (unsigned k = 0; k < 16; k++) {
        EXPECT_EQ(pgen_file_of(files[k].first, lo, hi), k + 1) << std::hex << files[k].first;
        EXPECT_EQ(pgen_file_of(files[k].last, lo, hi), k + 1) << std::hex << files[k].last;
    }
    EXPECT_EQ(pgen_file_of(0x647B4, lo, hi), 2u);
    EXPECT_EQ(pgen_file_of(0x64740, lo, hi), 1u);
    // A slice begins at lo + k * span / 16: the first address at or past it
    // belongs to the later file, the one before it to the earlier.
    const uint64_t span = hi - lo;
    for (unsigned k = 1; k < 16; k++) {
        uint32_t begin = (uint32_t)(lo + (k * span + 15) / 16);
        EXPECT_EQ(pgen_file_of(begin, lo, hi), k + 1) << k;
        EXPECT_EQ(pgen_file_of(begin - 1, lo, hi), k) << k;
    }
}

// Three functions: the first falls into the second after a call that never
// returns; the second branches into the middle of the third and calls into
// the middle of it too; the third loops locally.
test_elf boundary_program() {
    test_elf t;
    t.text = {
        li(3, 1),                // 0x10000 f1
        0,                       // 0x10004 bl (patched below)
        addi(3, 3, 1),           // 0x10008 f2
        0,                       // 0x1000C bl into f3's middle
        0,                       // 0x10010 b into f3's middle
        li(4, 0),                // 0x10014 f3
        addi(4, 4, 1),           // 0x10018 loop
        k_cmpwi_r3_0,            // 0x1001C
        0,                       // 0x10020 bne loop
        k_blr,                   // 0x10024
    };
    t.text[1] = bl(t.at(1), t.at(5));
    t.text[3] = bl(t.at(3), t.at(7));
    t.text[4] = b(t.at(4), t.at(6));
    t.text[8] = bne(t.at(8), t.at(6));
    for (uint32_t code : {t.at(0), t.at(2), t.at(5)})
        t.syms.push_back({pgen_fmt("f_%X", code), t.descriptor(code), 24, PGEN_STT_FUNC, 2});
    return t;
}

TEST(Boundaries, FallThroughIntoTheNextEntryIsATailBranch) {
    generated g(boundary_program());
    EXPECT_TRUE(g.prog.issues.empty());
    // The callee sees r3 in the context; nothing is read back, since the
    // tail branch that follows reads no register. The callee never leaves
    // a target in the slot, so no drain follows its call.
    EXPECT_EQ(code_of(g.body(0x10000), 0x10004),
              "    ctx->lr = 0x00010008ull;\n"
              "    ctx->gpr[3] = r3;\n"
              "    func_00010014(ctx);\n"
              "    g_trampoline_fn = func_00010008;\n"
              "    return;\n");
}

TEST(Boundaries, BranchesIntoAFunctionAddEntriesThatRepeatItsCode) {
    generated g(boundary_program());
    // The sorted entries first, then the added ones in the order found: the
    // call target (found first, in f2's first instruction) before the branch
    // target.
    EXPECT_EQ(g.table_order(), (std::vector<uint32_t>{0x10000, 0x10008, 0x10014, 0x1001C, 0x10018}));
    EXPECT_TRUE(g.prog.functions[3].added && g.prog.functions[4].added);
    EXPECT_FALSE(g.prog.functions[2].added);
    // Direct calls and tail branches name entries only.
    EXPECT_NE(g.body(0x10008).find("ppu_call_and_drain(func_0001001C, ctx);"), std::string::npos);
    EXPECT_NE(g.body(0x10008).find("g_trampoline_fn = func_00010018;"), std::string::npos);
    // An added function repeats the code of the one it lies in, from its own
    // address to the next listed entry: its loop branch leaves its range and
    // becomes a tail branch, while the containing function loops locally.
    EXPECT_EQ(g.prog.functions[4].end, 0x10028u);
    EXPECT_EQ(code_of(g.body(0x10018), 0x10018), code_of(g.body(0x10014), 0x10018));
    EXPECT_NE(g.body(0x10014).find("goto L_00010018;"), std::string::npos);
    EXPECT_NE(g.body(0x1001C).find("if (!((int32_t)r3 == (int32_t)0ull)) {\n"
                                   "        ctx->cr = (ctx->cr & 0x0FFFFFFFu) | c0 << 28;\n"
                                   "        g_trampoline_fn = func_00010018;"),
              std::string::npos)
        << g.body(0x1001C);
    // Each added function goes to the file of its own address.
    for (const pgen_function& f : g.prog.functions)
        EXPECT_EQ(f.file, pgen_file_of(f.addr, g.in.code_start, g.in.code_end));
}

TEST(Table, RowsAreTheSortedEntriesThenTheAddedOnesNamedLikeTheirFunctions) {
    generated g(boundary_program());
    std::string table = pgen_table_text(g.in, g.prog);
    std::string rows;
    for (uint32_t a : g.table_order()) rows += pgen_fmt("    {0x%08Xu, 0, func_%08X, \"func_%08X\"},\n", a, a, a);
    EXPECT_NE(table.find("extern const ppu_function_entry function_table[] = {\n" + rows + "};\n"), std::string::npos);
    EXPECT_NE(table.find("extern const uint64_t function_table_count = 5;"), std::string::npos);
    // Every function is defined in exactly one file and declared in the header.
    std::string header = pgen_header_text(g.in, g.prog);
    for (uint32_t a : g.table_order()) {
        std::string def = pgen_fmt("void func_%08X(ppu_context* ctx) {", a);
        unsigned defined = 0;
        for (unsigned k = 1; k <= PGEN_FILE_COUNT; k++) {
            std::string file = pgen_file_text(g.in, g.prog, k);
            for (size_t p = file.find(def); p != std::string::npos; p = file.find(def, p + 1)) defined++;
        }
        EXPECT_EQ(defined, 1u) << std::hex << a;
        EXPECT_NE(header.find(pgen_fmt("void func_%08X(ppu_context* ctx);", a)), std::string::npos);
    }
}

TEST(Stubs, EachStubHandsItsNidToTheDispatcher) {
    test_elf t;
    t.text = {li(3, 5), 0, k_blr, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    t.text[1] = bl(t.at(1), t.at(4));
    t.syms.push_back({"caller", t.descriptor(t.at(0)), 24, PGEN_STT_FUNC, 2});
    t.syms.push_back({"imp_a", t.at(4), 32, PGEN_STT_FUNC, 1});
    t.syms.push_back({"imp_b", t.at(12), 32, PGEN_STT_FUNC, 1});
    pgen_elf elf;
    std::string err;
    ASSERT_TRUE(pgen_elf_parse(t.bytes(), &elf, &err));
    std::vector<pgen_stub> stubs;
    // A name alone has its NID computed.
    auto nid_of = [](const char* name) -> uint32_t { return std::string(name) == "cellFsOpen" ? 0x718BF5F8u : 0; };
    ASSERT_TRUE(pgen_parse_stubs("# comment\nimp_a cellFsOpen\n0x10030 0x42B23552\n", &elf, nid_of, &stubs, &err))
        << err;
    EXPECT_EQ(stubs[0].nid, 0x718BF5F8u);
    EXPECT_EQ(stubs[0].name, "cellFsOpen");
    ASSERT_EQ(stubs.size(), 2u);
    EXPECT_EQ(stubs[0].addr, 0x10010u);
    EXPECT_EQ(stubs[1].addr, 0x10030u);
    EXPECT_TRUE(stubs[1].name.empty());
    for (const char* bad : {"nosuch 0x1\n", "0x10010 cellFsOpen extra\n", "0x10010\n", "0x10010 0xZZ\n"})
        EXPECT_FALSE(pgen_parse_stubs(bad, &elf, nid_of, &stubs, &err)) << bad;
    EXPECT_FALSE(pgen_parse_stubs("0x10010 cellFsOpen\n", &elf, nullptr, &stubs, &err));

    ASSERT_TRUE(pgen_parse_stubs("imp_a 0x718BF5F8 cellFsOpen\n0x10030 0x42B23552\n", &elf, nullptr, &stubs, &err));
    generated g(t, stubs);
    EXPECT_TRUE(g.prog.issues.empty()) << pgen_report_text(g.prog);
    EXPECT_EQ(g.body(0x10010),
              "// Import stub: cellFsOpen\nvoid func_00010010(ppu_context* ctx) {\n    ps3_hle_call(0x718BF5F8u, ctx);\n}\n");
    EXPECT_NE(g.body(0x10030).find("ps3_hle_call(0x42B23552u, ctx);"), std::string::npos);
    EXPECT_NE(g.body(0x10000).find("ppu_call_and_drain(func_00010010, ctx);"), std::string::npos);
}

TEST(Report, EveryReachedInstructionWithoutATranslationIsListed) {
    test_elf t;
    t.text = {k_cmpwi_r3_0, 0, k_lswi, k_stswi, 0x00000000, k_blr, 0x00000000, 0x60000000u,
              0x7C6C43A6 /* mtspr 268, r3 */, 0x4E800420 /* bctr */, 0x00000000};
    t.text[1] = bne(t.at(1), t.at(8));
    t.syms.push_back({"f", t.descriptor(t.at(0)), 24, PGEN_STT_FUNC, 2});
    generated g(t);
    std::string report = pgen_report_text(g.prog);
    EXPECT_EQ(report,
              "0x00010008 0x7C6024AA in func_00010000: lswi: string loads and stores have no translation\n"
              "0x0001000C 0x7C6025AA in func_00010000: stswi: string loads and stores have no translation\n"
              "0x00010010 0x00000000 in func_00010000: ?: not an instruction the generator knows\n"
              "0x00010020 0x7C6C43A6 in func_00010000: mtspr: move to a special register without a translation\n");
    // The padding after the return and after the final bctr is never
    // reached and not reported. What is reported is marked in place.
    EXPECT_NE(g.body(0x10000).find("    // 00010008: 7C6024AA lswi\n    // not translated: "), std::string::npos);
    EXPECT_EQ(g.prog.instructions, 4u);
}

// A jump table's targets are reached only through CTR: without known
// targets their code is listed, not dropped. Words after a return in a
// function without an indirect branch, and nops anywhere, are padding or
// data and stay silent.
TEST(Report, CodeOnlyAnIndirectBranchCouldReachIsListed) {
    test_elf t;
    t.text = {0x7C6903A6 /* mtctr r3 */, 0x4E800420 /* bctr */, 0x60000000, li(3, 1), k_blr,  // f
              k_blr, 0x60000000 /* nop */, 0x00000000};                           // g
    t.syms.push_back({"f", t.descriptor(t.at(0)), 24, PGEN_STT_FUNC, 2});
    t.syms.push_back({"g", t.descriptor(t.at(5)), 24, PGEN_STT_FUNC, 2});
    generated g(t);
    EXPECT_EQ(pgen_report_text(g.prog),
              "0x0001000C 0x38600001 in func_00010000: addi: not reached except perhaps through an indirect branch\n"
              "0x00010010 0x4E800020 in func_00010000: blr: not reached except perhaps through an indirect branch\n");
}

TEST(Report, BranchesOutOfTheCodeAndRunningOffItsEndAreListed) {
    test_elf t;
    t.text = {0, 0, li(3, 1)};
    t.text[0] = b(t.at(0), 0x50000);         // outside the code
    t.text[1] = 0x40820000u | 0x7FFC;  // bne +0x7FFC: past the end of the code
    t.syms.push_back({"f", t.descriptor(t.at(0)), 24, PGEN_STT_FUNC, 2});
    t.syms.push_back({"g", t.descriptor(t.at(1)), 24, PGEN_STT_FUNC, 2});
    generated g(t);
    std::string report = pgen_report_text(g.prog);
    EXPECT_NE(report.find("0x00010000 0x48040000 in func_00010000: b: target 0x00050000 is not an instruction"),
              std::string::npos)
        << report;
    EXPECT_NE(report.find("0x00010004 0x40827FFC in func_00010004: bc: target 0x00018000 is not an instruction"),
              std::string::npos)
        << report;
    EXPECT_NE(report.find("0x00010008 0x38600001 in func_00010004: control runs past the end of the code range"),
              std::string::npos)
        << report;
}

TEST(Entries, SymbolsInCodeAndDescriptorsAndTheEntryDescriptor) {
    test_elf t;
    t.text = {k_blr, k_blr, k_blr, k_blr};
    t.syms.push_back({"in_code", t.at(1), 4, PGEN_STT_FUNC, 1});
    t.syms.push_back({"by_descriptor", t.descriptor(t.at(2)), 24, PGEN_STT_FUNC, 2});
    t.syms.push_back({"data_object", t.at(3), 4, 1 /* STT_OBJECT */, 1});
    // The entry descriptor of the platform's 8-byte form: code, TOC.
    uint32_t desc = test_elf::opd_base + (uint32_t)t.opd.size();
    for (uint32_t v : {t.at(0), 0x28000u})
        for (int i = 0; i < 4; i++) t.opd.push_back((uint8_t)(v >> (24 - 8 * i)));
    t.entry = desc;
    pgen_elf elf;
    std::string err;
    ASSERT_TRUE(pgen_elf_parse(t.bytes(), &elf, &err));
    EXPECT_EQ(pgen_entries_from_symbols(elf), (std::vector<uint32_t>{0x10000, 0x10004, 0x10008}));
    uint32_t toc = 0;
    ASSERT_TRUE(pgen_default_toc(elf, &toc));
    EXPECT_EQ(toc, 0x28000u);
    uint32_t lo, hi;
    pgen_default_range(elf, pgen_entries_from_symbols(elf), &lo, &hi);
    EXPECT_EQ(lo, 0x10000u);
    EXPECT_EQ(hi, 0x10010u);

    std::vector<uint32_t> listed;
    ASSERT_TRUE(pgen_parse_entries("0x10008\n10000 # first\n\n0x10004 0x10000\n", &listed, &err));
    EXPECT_EQ(listed, (std::vector<uint32_t>{0x10000, 0x10004, 0x10008}));
    EXPECT_FALSE(pgen_parse_entries("0x10000 zz\n", &listed, &err));
}

TEST(Generate, RefusesEntriesAndRangesOutsideTheCode) {
    test_elf t;
    t.text = {k_blr, k_blr};
    pgen_elf elf;
    std::string err;
    ASSERT_TRUE(pgen_elf_parse(t.bytes(), &elf, &err));
    struct {
        std::vector<uint32_t> entries;
        uint32_t start, end;
    } cases[] = {
        {{0x10000, 0x10010}, 0x10000, 0x10008},  // an entry past the range
        {{0x10002}, 0x10000, 0x10008},           // not a multiple of 4
        {{}, 0x10000, 0x10008},                  // nothing to translate
        {{0x10000}, 0x10000, 0x20000},           // the range leaves the file's code
        {{0x10000}, 0x10008, 0x10000},           // an empty range
    };
    for (const auto& c : cases) {
        pgen_input in;
        in.elf = &elf;
        in.entries = c.entries;
        in.code_start = c.start;
        in.code_end = c.end;
        pgen_program prog;
        err.clear();
        EXPECT_FALSE(pgen_generate(in, &prog, &err));
        EXPECT_FALSE(err.empty());
    }
}

TEST(Elf, DamagedFilesAreRefusedWithAMessage) {
    test_elf t;
    t.text = {k_blr};
    std::vector<uint8_t> good = t.bytes();
    struct {
        const char* what;
        size_t off;
        std::vector<uint8_t> bytes;  // written at off; empty: cut the file there
    } cases[] = {
        {"short", 40, {}},
        {"class 1", 4, {1}},
        {"phoff past the end", 32, {0x7F, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xF0}},
        {"segment past the end", 64 + 32, {0, 0, 0, 0, 0x10, 0, 0, 0}},
        {"section headers cut", 0x8000, {}},
        {"shoff wraps", 40, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xC0}},
    };
    for (const auto& c : cases) {
        std::vector<uint8_t> f = good;
        if (c.bytes.empty()) f.resize(c.off);
        else std::copy(c.bytes.begin(), c.bytes.end(), f.begin() + c.off);
        pgen_elf elf;
        std::string err;
        EXPECT_FALSE(pgen_elf_parse(f, &elf, &err)) << c.what;
        EXPECT_FALSE(err.empty()) << c.what;
    }
}

// An instruction's translation with its flush and reload requests spelled out.
std::string emitted(const pgen_emit_env& env, uint32_t word, pgen_insn_info* info = nullptr) {
    pgen_pieces pieces;
    std::string why, out;
    EXPECT_TRUE(pgen_emit_insn(env, 0x10000, word, &pieces, &why, info)) << std::hex << word << " " << why;
    for (const pgen_piece& p : pieces)
        out += p.kind == PGEN_PIECE_TEXT    ? p.text
               : p.kind == PGEN_PIECE_FLUSH ? p.text + "<flush>\n"
                                            : p.text + "<reload>\n";
    return out;
}

struct emit_case {
    uint32_t word;
    const char* code;
};

// The forms whose translation the differential kernels cannot show, because
// the kernels do not reach them (sc, mfxer, the indexed update loads) or
// because any translation gives the same results there (the time base, the
// barriers, traps, hints, the TOC reload and r1 going to the context
// at once): each becomes exactly the call or statement the contract names,
// with the context brought up to date before the system call.
TEST(Translation, WhatTheDifferentialKernelsCannotShow) {
    const emit_case cases[] = {
        {0x44000002, "    <flush>\n    lv2_syscall(ctx);\n    <reload>\n"},   // sc
        {0x7D4C42E6, "    r10 = ppu_mftb();\n"},                               // mftb r10
        {0x7D4D42E6, "    r10 = ppu_mftbu();\n"},                              // mftbu r10
        {0x7D4C42A6, "    r10 = ppu_mftb();\n"},                               // mfspr r10, 268
        {0x7C0004AC, "    ppu_sync();\n"},                                     // sync
        {0x7C2004AC, "    ppu_lwsync();\n"},                                   // lwsync
        {0x7C0006AC, "    ppu_eieio();\n"},                                    // eieio
        {0x4C00012C, "    ppu_isync();\n"},                                    // isync
        {0xE8410028, "    r2 = 0x28000ull;\n"},                                // ld r2, 40(r1)
        {0xE8410030, "    r2 = vm_read64_w(w_, r1 + 48ull);\n"},
        {0x7FE00008, "    ppu_trap(0x00010000u, 0x00010000u);\n"},             // trap
        {0x0C000000, ""},                                                      // twi 0: never
        {0x7C6102A6, "    r3 = xer;\n"},                                       // mfxer r3
        {0x7C0043A6, "    g_ppu_vrsave = (uint32_t)r0;\n"},                     // mtvrsave r0
        {0x7C00222C, ""},                                                      // dcbt r0, r4
        {0x7C210B78, "    r1 = r1;\n    ctx->gpr[1] = r1;\n"},                // mr r1, r1: at once
        {0x7C2324EE, "    {\n        const uint64_t ea = r3 + r4;\n        f1 = ppu_u2f(vm_read64_w(w_, ea));\n"
                     "        r3 = ea;\n    }\n"},                           // lfdux f1, r3, r4
    };
    const pgen_emit_env env{0x10000, 0x10010, 0x28000};
    for (const auto& c : cases) EXPECT_EQ(emitted(env, c.word), c.code) << std::hex << c.word;
}

// mftb names the time base alone: with another register's number it is an
// invalid form, reported rather than read as a move from that register.
TEST(Translation, MftbOfAnotherRegisterIsReported) {
    const pgen_emit_env env{0x10000, 0x10010, 0x28000};
    for (uint32_t word : {0x7C6102E6u /* xer */, 0x7C6802E6u /* lr */, 0x7C6902E6u /* ctr */, 0x7C6042E6u /* vrsave */}) {
        pgen_pieces pieces;
        std::string why;
        EXPECT_FALSE(pgen_emit_insn(env, 0x10000, word, &pieces, &why)) << std::hex << word;
        EXPECT_EQ(why, "mftb of a register other than the time base is an invalid form");
        EXPECT_TRUE(pieces.empty());
    }
    EXPECT_EQ(emitted(env, 0x7C6C42E6), "    r3 = ppu_mftb();\n");  // mftb r3
}

// A register that holds a single is kept as its float copy: a load of a
// single or a single-precision result sets the copy, and with the operands
// known to hold singles the basic single-precision forms work on the copies
// (the same result, which the kernels therefore cannot tell apart).
TEST(Translation, SinglesWorkOnTheirFloatCopies) {
    pgen_emit_env env{0x10000, 0x10010, 0x28000};
    EXPECT_EQ(emitted(env, 0xC0230008), "    s1 = vm_read_single_w(w_, r3 + 8ull);\n    f1 = (double)s1;\n");  // lfs
    EXPECT_EQ(emitted(env, 0xEC22193A), "    f1 = ppu_fmadds(f2, f3, f4);\n    s1 = (float)f1;\n");  // fmadds
    env.fpr_single = 1u << 2 | 1u << 3 | 1u << 4;
    EXPECT_EQ(emitted(env, 0xEC22182A), "    ppu_inl_fadds(&f1, &s1, s2, s3);\n");  // fadds f1, f2, f3
    EXPECT_EQ(emitted(env, 0xEC220132), "    ppu_inl_fmuls(&f1, &s1, s2, s4);\n");  // fmuls f1, f2, f4
    // Otherwise the helper, with a single operand read as its float copy.
    env.fpr_single = 1u << 2;
    EXPECT_EQ(emitted(env, 0xEC22182A), "    f1 = ppu_fadds(((double)s2), f3);\n    s1 = (float)f1;\n");
}

// The floating-point registers known to hold singles, instruction by instruction.
TEST(Translation, SinglesAreFollowedThroughLoadsArithmeticAndMoves) {
    EXPECT_EQ(pgen_fpr_singles_after(0xC0230008, 0), 1u << 1);                  // lfs f1
    EXPECT_EQ(pgen_fpr_singles_after(0xC8230008, 1u << 1), 0u);                 // lfd f1
    EXPECT_EQ(pgen_fpr_singles_after(0xFC22182A, 1u << 1 | 1u << 2), 1u << 2);  // fadd f1 (double)
    EXPECT_EQ(pgen_fpr_singles_after(0xFC201890, 1u << 3), 1u << 1 | 1u << 3);  // fmr f1, f3
    EXPECT_EQ(pgen_fpr_singles_after(0xFC201818, 0), 1u << 1);                  // frsp f1
    EXPECT_EQ(pgen_fpr_singles_after(0xD0230008, 1u << 1), 1u << 1);            // stfs keeps it
    EXPECT_EQ(pgen_fpr_singles_after(0xFC20048E, 1u << 1), 0u);                 // mffs f1
}

// Every row's own word decodes to that row: no two rows claim the same
// encoding, and none is hidden behind a row whose form tests more bits.
TEST(Decode, EachRowsWordDecodesToItsRow) {
    for (unsigned op = 0; op < PGEN_OP_COUNT; op++)
        EXPECT_EQ(pgen_decode(pgen_op_word((pgen_op)op)), (pgen_op)op) << pgen_op_name((pgen_op)op);
}

// The assembler's words of every floating-point and vector form decode to
// the instruction of that name and translate.
TEST(Decode, EveryFloatingPointAndVectorFormByItsAssemblerWord) {
    static const struct {
        uint32_t word;
        const char* name;
    } forms[] = {
        {0xFC22182Au, "fadd"}, {0xFC22182Bu, "fadd."}, {0xFC221828u, "fsub"}, {0xFC220132u, "fmul"},
        {0xFC221824u, "fdiv"}, {0xFC22193Au, "fmadd"}, {0xFC221938u, "fmsub"}, {0xFC22193Eu, "fnmadd"},
        {0xFC22193Cu, "fnmsub"}, {0xEC22182Au, "fadds"}, {0xEC221828u, "fsubs"}, {0xEC220132u, "fmuls"},
        {0xEC221824u, "fdivs"}, {0xEC22193Au, "fmadds"}, {0xEC221938u, "fmsubs"}, {0xEC22193Eu, "fnmadds"},
        {0xEC22193Cu, "fnmsubs"}, {0xFC20182Cu, "fsqrt"}, {0xEC20182Cu, "fsqrts"}, {0xEC201830u, "fres"},
        {0xFC201834u, "frsqrte"}, {0xFC22192Eu, "fsel"}, {0xFC201818u, "frsp"}, {0xFC20181Cu, "fctiw"},
        {0xFC20181Eu, "fctiwz"}, {0xFC201E5Cu, "fctid"}, {0xFC201E5Eu, "fctidz"}, {0xFC201E9Cu, "fcfid"},
        {0xFF821800u, "fcmpu"}, {0xFC821840u, "fcmpo"}, {0xFC201890u, "fmr"}, {0xFC201850u, "fneg"},
        {0xFC201A10u, "fabs"}, {0xFC201910u, "fnabs"}, {0xFC20048Eu, "mffs"}, {0xFDFE1D8Eu, "mtfsf"},
        {0xFF80310Cu, "mtfsfi"}, {0xFF20008Cu, "mtfsb0"}, {0xFF20004Cu, "mtfsb1"}, {0xFD0C0080u, "mcrfs"},
        {0xC0230008u, "lfs"}, {0xC4230008u, "lfsu"}, {0x7C23242Eu, "lfsx"}, {0x7C23246Eu, "lfsux"},
        {0xC8230008u, "lfd"}, {0xCC230008u, "lfdu"}, {0x7C2324AEu, "lfdx"}, {0x7C2324EEu, "lfdux"},
        {0xD0230008u, "stfs"}, {0xD4230008u, "stfsu"}, {0x7C23252Eu, "stfsx"}, {0x7C23256Eu, "stfsux"},
        {0xD8230008u, "stfd"}, {0xDC230008u, "stfdu"}, {0x7C2325AEu, "stfdx"}, {0x7C2325EEu, "stfdux"},
        {0x7C2327AEu, "stfiwx"}, {0x10221920u, "vmhaddshs"}, {0x10221921u, "vmhraddshs"},
        {0x10221922u, "vmladduhm"}, {0x10221924u, "vmsumubm"}, {0x10221925u, "vmsummbm"},
        {0x10221926u, "vmsumuhm"}, {0x10221927u, "vmsumuhs"}, {0x10221928u, "vmsumshm"}, {0x10221929u, "vmsumshs"},
        {0x1022192Au, "vsel"}, {0x1022192Bu, "vperm"}, {0x1022196Cu, "vsldoi"}, {0x102220EEu, "vmaddfp"},
        {0x102220EFu, "vnmsubfp"}, {0x10221BC6u, "vcmpbfp"}, {0x102218C6u, "vcmpeqfp"}, {0x10221806u, "vcmpequb"},
        {0x10221846u, "vcmpequh"}, {0x10221886u, "vcmpequw"}, {0x102219C6u, "vcmpgefp"}, {0x10221AC6u, "vcmpgtfp"},
        {0x10221B06u, "vcmpgtsb"}, {0x10221B46u, "vcmpgtsh"}, {0x10221B86u, "vcmpgtsw"}, {0x10221A06u, "vcmpgtub"},
        {0x10221A46u, "vcmpgtuh"}, {0x10221A86u, "vcmpgtuw"}, {0x10221800u, "vaddubm"}, {0x10221840u, "vadduhm"},
        {0x10221880u, "vadduwm"}, {0x10221980u, "vaddcuw"}, {0x10221A00u, "vaddubs"}, {0x10221A40u, "vadduhs"},
        {0x10221A80u, "vadduws"}, {0x10221B00u, "vaddsbs"}, {0x10221B40u, "vaddshs"}, {0x10221B80u, "vaddsws"},
        {0x10221C00u, "vsububm"}, {0x10221C40u, "vsubuhm"}, {0x10221C80u, "vsubuwm"}, {0x10221D80u, "vsubcuw"},
        {0x10221E00u, "vsububs"}, {0x10221E40u, "vsubuhs"}, {0x10221E80u, "vsubuws"}, {0x10221F00u, "vsubsbs"},
        {0x10221F40u, "vsubshs"}, {0x10221F80u, "vsubsws"}, {0x10221802u, "vmaxub"}, {0x10221842u, "vmaxuh"},
        {0x10221882u, "vmaxuw"}, {0x10221902u, "vmaxsb"}, {0x10221942u, "vmaxsh"}, {0x10221982u, "vmaxsw"},
        {0x10221A02u, "vminub"}, {0x10221A42u, "vminuh"}, {0x10221A82u, "vminuw"}, {0x10221B02u, "vminsb"},
        {0x10221B42u, "vminsh"}, {0x10221B82u, "vminsw"}, {0x10221C02u, "vavgub"}, {0x10221C42u, "vavguh"},
        {0x10221C82u, "vavguw"}, {0x10221D02u, "vavgsb"}, {0x10221D42u, "vavgsh"}, {0x10221D82u, "vavgsw"},
        {0x10221804u, "vrlb"}, {0x10221844u, "vrlh"}, {0x10221884u, "vrlw"}, {0x10221904u, "vslb"},
        {0x10221944u, "vslh"}, {0x10221984u, "vslw"}, {0x102219C4u, "vsl"}, {0x10221A04u, "vsrb"},
        {0x10221A44u, "vsrh"}, {0x10221A84u, "vsrw"}, {0x10221AC4u, "vsr"}, {0x10221B04u, "vsrab"},
        {0x10221B44u, "vsrah"}, {0x10221B84u, "vsraw"}, {0x10221C04u, "vand"}, {0x10221C44u, "vandc"},
        {0x10221C84u, "vor"}, {0x10221D04u, "vnor"}, {0x10221CC4u, "vxor"}, {0x10200604u, "mfvscr"},
        {0x10001E44u, "mtvscr"}, {0x10221808u, "vmuloub"}, {0x10221848u, "vmulouh"}, {0x10221908u, "vmulosb"},
        {0x10221948u, "vmulosh"}, {0x10221A08u, "vmuleub"}, {0x10221A48u, "vmuleuh"}, {0x10221B08u, "vmulesb"},
        {0x10221B48u, "vmulesh"}, {0x10221E08u, "vsum4ubs"}, {0x10221F08u, "vsum4sbs"}, {0x10221E48u, "vsum4shs"},
        {0x10221E88u, "vsum2sws"}, {0x10221F88u, "vsumsws"}, {0x1022180Au, "vaddfp"}, {0x1022184Au, "vsubfp"},
        {0x1020190Au, "vrefp"}, {0x1020194Au, "vrsqrtefp"}, {0x1020198Au, "vexptefp"}, {0x102019CAu, "vlogefp"},
        {0x10201A0Au, "vrfin"}, {0x10201A4Au, "vrfiz"}, {0x10201A8Au, "vrfip"}, {0x10201ACAu, "vrfim"},
        {0x10251B0Au, "vcfux"}, {0x10251B4Au, "vcfsx"}, {0x10251B8Au, "vctuxs"}, {0x10251BCAu, "vctsxs"},
        {0x10221C0Au, "vmaxfp"}, {0x10221C4Au, "vminfp"}, {0x1022180Cu, "vmrghb"}, {0x1022184Cu, "vmrghh"},
        {0x1022188Cu, "vmrghw"}, {0x1022190Cu, "vmrglb"}, {0x1022194Cu, "vmrglh"}, {0x1022198Cu, "vmrglw"},
        {0x10251A0Cu, "vspltb"}, {0x10251A4Cu, "vsplth"}, {0x10221A8Cu, "vspltw"}, {0x103B030Cu, "vspltisb"},
        {0x103B034Cu, "vspltish"}, {0x103B038Cu, "vspltisw"}, {0x10221C0Cu, "vslo"}, {0x10221C4Cu, "vsro"},
        {0x1022180Eu, "vpkuhum"}, {0x1022184Eu, "vpkuwum"}, {0x1022188Eu, "vpkuhus"}, {0x102218CEu, "vpkuwus"},
        {0x1022190Eu, "vpkshus"}, {0x1022194Eu, "vpkswus"}, {0x1022198Eu, "vpkshss"}, {0x102219CEu, "vpkswss"},
        {0x10221B0Eu, "vpkpx"}, {0x10201A0Eu, "vupkhsb"}, {0x10201A4Eu, "vupkhsh"}, {0x10201A8Eu, "vupklsb"},
        {0x10201ACEu, "vupklsh"}, {0x10201B4Eu, "vupkhpx"}, {0x10201BCEu, "vupklpx"}, {0x7C00066Cu, "dss"},
        {0x7C0322ACu, "dst"}, {0x7C0322ECu, "dstst"}, {0x10221EC6u, "vcmpgtfp."}, {0x10221C06u, "vcmpequb."},
        {0x10221FC6u, "vcmpbfp."},
    };
    const pgen_emit_env env{0x10000, 0x10010, 0x28000};
    for (const auto& f : forms) {
        EXPECT_EQ(pgen_mnemonic(f.word), f.name) << std::hex << f.word;
        pgen_pieces out;
        std::string why;
        EXPECT_TRUE(pgen_emit_insn(env, 0x10000, f.word, &out, &why)) << f.name << ": " << why;
    }
}

// What each instruction reports touching drives the flushes: written
// locals, read ones, and whether every path through it calls.
TEST(Translation, EachInstructionReportsTheLocalsItReadsAndWrites) {
    const pgen_emit_env env{0x10000, 0x10010, 0x28000};
    pgen_insn_info info;
    emitted(env, 0x7C632214, &info);  // add r3, r3, r4
    EXPECT_TRUE(info.use.test(PGEN_SLOT_GPR + 3) && info.use.test(PGEN_SLOT_GPR + 4));
    EXPECT_TRUE(info.def.test(PGEN_SLOT_GPR + 3));
    EXPECT_EQ(info.def.count(), 1u);
    EXPECT_FALSE(info.syncs);
    emitted(env, 0x7C632015, &info);  // addc. r3, r3, r4: XER's carry and CR0
    EXPECT_TRUE(info.def.test(PGEN_SLOT_XER) && info.def.test(PGEN_SLOT_CR + 0) && info.use.test(PGEN_SLOT_XER));
    emitted(env, 0x38210010, &info);  // addi r1, r1, 16: written through, never dirty
    EXPECT_FALSE(info.def.test(PGEN_SLOT_GPR + 1));
    emitted(env, 0x48000011, &info);  // bl: every path calls
    EXPECT_TRUE(info.syncs);
    emitted(env, 0x41820011, &info);  // beql: a conditional call does not
    EXPECT_FALSE(info.syncs);
    emitted(env, 0x80640008, &info);  // lwz r3, 8(r4): through the window
    EXPECT_TRUE(info.loads);
    emitted(env, 0x10251BCA, &info);  // vctsxs: SAT in VSCR
    EXPECT_TRUE(info.def.test(PGEN_SLOT_VR + 1) && info.def.test(PGEN_SLOT_VSCR) && info.use.test(PGEN_SLOT_VR + 3));
}

// The locals: before a call the context gets every local written since it
// was last up to date; after it only the locals still read are loaded again;
// a return stores what is left.
TEST(Locals, CallsSeeTheContextAndReloadOnlyWhatIsRead) {
    test_elf t;
    t.text = {li(3, 1), li(4, 2), 0, 0x7CA31A14 /* add r5, r3, r3 */, k_blr, li(3, 7), k_blr};
    t.text[2] = bl(t.at(2), t.at(5));
    t.syms.push_back({"f", t.descriptor(t.at(0)), 24, PGEN_STT_FUNC, 2});
    t.syms.push_back({"g", t.descriptor(t.at(5)), 24, PGEN_STT_FUNC, 2});
    generated g(t);
    EXPECT_TRUE(g.prog.issues.empty());
    EXPECT_EQ(code_of(g.body(0x10000), 0x10008),
              "    ctx->lr = 0x0001000Cull;\n"
              "    ctx->gpr[3] = r3;\n"
              "    ctx->gpr[4] = r4;\n"
              "    func_00010014(ctx);\n"
              "    r3 = ctx->gpr[3];\n"
              "    r5 = r3 + r3;\n"
              "    ctx->gpr[5] = r5;\n"
              "    return;\n");
}

// A function that calls itself gets a copy the compiler must inline, which
// its calls of itself run, each followed by the drain when the function may
// leave a target in the slot (here: when it ends in a tail branch); the copy
// takes the window from its caller and calls the function itself. Not for a
// function that calls itself more than once.
TEST(Calls, AFunctionThatCallsItselfRunsEveryOtherLevelInline) {
    constexpr uint32_t k_stw_r3 = 0x9061FFF8u;  // stw r3, -8(r1)
    struct self_case {
        const char* name;
        bool store;
        unsigned calls;
        bool copied;
        bool tail;
    } cases[] = {
        {"with a store", true, 1, true, false},
        {"without memory access", false, 1, true, false},
        {"two calls", true, 2, false, false},
        {"five calls", true, 5, false, false},
        {"a tail branch", true, 1, true, true},
        {"five calls and a tail branch", false, 5, false, true},
    };
    for (const self_case& c : cases) {
        SCOPED_TRACE(c.name);
        test_elf t;
        t.text = {k_cmpwi_r3_0, 0, k_blr};
        t.text[1] = bne(t.at(1), t.at(3));
        if (c.store) t.text.push_back(k_stw_r3);
        t.text.push_back(addi(3, 3, -1));
        for (unsigned k = 0; k < c.calls; k++) t.text.push_back(bl(t.at(t.text.size()), t.at(0)));
        t.text.push_back(c.tail ? b(t.at(t.text.size()), t.at(t.text.size() + 1)) : k_blr);
        t.syms.push_back({"f", t.descriptor(t.at(0)), 4 * (uint32_t)t.text.size(), PGEN_STT_FUNC, 2});
        if (c.tail) {
            t.syms.push_back({"g", t.descriptor(t.at(t.text.size())), 4, PGEN_STT_FUNC, 2});
            t.text.push_back(k_blr);
        }
        const std::string call = c.tail ? "ppu_call_and_drain(func_00010000, ctx);" : "func_00010000(ctx);";
        const std::string drain = c.tail ? "\n    ppu_drain(ctx);" : "";
        generated g(t);
        EXPECT_TRUE(g.prog.issues.empty());
        const std::string& body = g.body(0x10000);
        const size_t outer = body.find("\nvoid func_00010000(ppu_context* ctx) {\n");
        ASSERT_NE(outer, std::string::npos) << body;
        const std::string copy = body.substr(0, outer), own = body.substr(outer);
        auto count = [](const std::string& text, const std::string& what) {
            size_t n = 0;
            for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
            return n;
        };
        if (!c.copied) {
            EXPECT_EQ(copy.find("_inline"), std::string::npos) << body;
            EXPECT_EQ(count(own, call), c.calls) << body;
            EXPECT_EQ(count(own, "drain"), c.tail ? c.calls : 0u) << body;
            continue;
        }
        const std::string w = c.store ? ", w_" : "";
        EXPECT_NE(copy.find("static inline __attribute__((always_inline)) void func_00010000_inline(ppu_context* ctx" +
                            std::string(c.store ? ", const vm_window& w_" : "") + ") {\n"),
                  std::string::npos)
            << body;
        EXPECT_EQ(count(copy, "vm_window_now"), 0u) << body;
        EXPECT_EQ(count(copy, "    " + call + "\n"), c.calls) << body;
        EXPECT_EQ(count(own, "vm_window_now"), c.store ? 1u : 0u) << body;
        EXPECT_EQ(count(own, call), 0u) << body;
        EXPECT_EQ(count(own, "    func_00010000_inline(ctx" + w + ");" + drain + "\n"), c.calls) << body;
        EXPECT_EQ(count(body, "drain"), c.tail ? 2 * c.calls : 0u) << body;
    }
}

// After a direct call, the registers the callee provably returns with
// unchanged are not read back: a saved register every return restores from
// its entry copy, one it never writes, r1 when every return pops by
// addition what was pushed. A callee that may leave a target in the slot
// keeps nothing and its call keeps its drain.
TEST(Calls, ACalleesKeptRegistersAreNotReadBack) {
    constexpr uint32_t k_std_r31 = 0xFBE1FFF8u, k_ld_r31 = 0xEBE1FFF8u;  // std / ld r31, -8(r1)
    constexpr uint32_t k_push = 0xF821FFE1u;                                // stdu r1, -32(r1)
    constexpr uint32_t k_mflr = 0x7C0802A6u, k_mtlr = 0x7C0803A6u, k_save_lr = 0xF8010010u, k_load_lr = 0xE8010010u;
    const uint32_t pop = addi(1, 1, 32);
    struct callee_case {
        const char* name;
        std::vector<uint32_t> code;  // the callee; kHelper stands for a call of the helper after it
        bool r1, r20, r31;           // read back after the call
        bool drained;
    };
    constexpr uint32_t kHelper = 1;
    const callee_case cases[] = {
        {"restores r31 on every return", {k_std_r31, k_push, li(31, 5), pop, k_ld_r31, k_blr}, false, false, false, false},
        {"one return leaves r31 changed",
         {k_std_r31, k_push, li(31, 5), k_cmpwi_r3_0, 0x40820010 /* bne +16 */, pop, k_ld_r31, k_blr, pop, k_blr},
         false, false, true, false},
        {"pops its frame by loading the back chain", {k_push, 0xE8210000 /* ld r1, 0(r1) */, k_blr}, true, false, false,
         false},
        {"calls a function that writes r20",
         {k_mflr, k_save_lr, k_push, kHelper, pop, k_load_lr, k_mtlr, k_blr}, false, true, false, false},
        {"tail-branches on one path", {k_cmpwi_r3_0, 0x41820000 | 8 /* beq to the helper */, k_blr}, true, true, true,
         true},
        {"makes a system call", {0x44000002, k_blr}, true, true, true, true},
    };
    for (const callee_case& c : cases) {
        SCOPED_TRACE(c.name);
        test_elf t;
        t.text = {li(20, 1), li(31, 2), 0, 0x7C7FA214 /* add r3, r31, r20 */, 0x7C630A14 /* add r3, r3, r1 */, k_blr};
        const size_t callee = t.text.size();
        t.text[2] = bl(t.at(2), t.at(callee));
        t.text.insert(t.text.end(), c.code.begin(), c.code.end());
        const size_t helper = t.text.size();
        for (size_t k = callee; k < helper; k++)
            if (t.text[k] == kHelper) t.text[k] = bl(t.at(k), t.at(helper));
        if (c.code[1] == (0x41820000 | 8)) t.text[callee + 1] = 0x41820000 | (uint32_t)(4 * (helper - callee - 1));
        t.text.push_back(li(20, 9));
        t.text.push_back(k_blr);
        for (size_t at : {size_t(0), callee, helper})
            t.syms.push_back({pgen_fmt("f%zu", at), t.descriptor(t.at(at)), 4, PGEN_STT_FUNC, 2});
        generated g(t);
        EXPECT_TRUE(g.prog.issues.empty());
        const std::string code = code_of(g.body(0x10000), 0x10008);
        EXPECT_EQ(code.find("ppu_call_and_drain(") != std::string::npos, c.drained) << code;
        EXPECT_EQ(code.find("r1 = ctx->gpr[1];") != std::string::npos, c.r1) << code;
        EXPECT_EQ(code.find("r20 = ctx->gpr[20];") != std::string::npos, c.r20) << code;
        EXPECT_EQ(code.find("r31 = ctx->gpr[31];") != std::string::npos, c.r31) << code;
    }
}

// A local needs no store where it and the context both hold the register's
// entry value: a saved register restored from its entry copy on a path that
// made no call. Where the paths into a join differ, the store stays.
TEST(Locals, ARestoredRegisterIsStoredOnlyWhereTheContextChanged) {
    test_elf t;
    t.text = {
        0xFBC1FFF0,     // 0x10000 std r30, -16(r1)
        0xF821FFD1,     // 0x10004 stdu r1, -48(r1)
        k_cmpwi_r3_0,   // 0x10008
        0x4182000C,     // 0x1000C beq 0x10018: r30 unchanged on this path
        li(30, 7),      // 0x10010
        0,              // 0x10014 bl g: the context gets r30 = 7
        addi(1, 1, 48), // 0x10018 the join
        0xEBC1FFF0,     // 0x1001C ld r30, -16(r1): its entry copy
        k_blr,          // 0x10020
        k_blr,          // 0x10024 g
    };
    t.text[5] = bl(t.at(5), t.at(9));
    t.syms.push_back({"f", t.descriptor(t.at(0)), 4, PGEN_STT_FUNC, 2});
    t.syms.push_back({"g", t.descriptor(t.at(9)), 4, PGEN_STT_FUNC, 2});
    generated g(t);
    EXPECT_TRUE(g.prog.issues.empty());
    const std::string& body = g.body(0x10000);
    EXPECT_NE(code_of(body, 0x10020).find("    ctx->gpr[30] = r30;\n"), std::string::npos) << body;
    // Without the call on either path the restored r30 is never stored.
    t.text[5] = 0x60000000;  // nop
    generated plain(t);
    EXPECT_EQ(plain.body(0x10000).find("ctx->gpr[30] ="), std::string::npos) << plain.body(0x10000);
}

// A run of stores through r1 opens its span with one test at its first
// store, gives each store its offset in the span (from r1 as it was at the
// first, an update store moving r1 for the stores after it) and closes the
// span after its last. A store through another register ends the run; a
// lone store, or a span wider than a page, keeps its own test.
TEST(FrameStores, ARunOfStoresThroughR1SharesOneTest) {
    constexpr uint32_t k_std_r31 = 0xFBE1FFF8u, k_std_r30 = 0xFBC1FFF0u;  // std r31, -8(r1); std r30, -16(r1)
    struct run_case {
        const char* name;
        std::vector<uint32_t> code;
        std::vector<std::string> lines;  // in this order in the body
    };
    const run_case cases[] = {
        {"a prologue's saves and push",
         {k_std_r31, k_std_r30, li(4, 1), 0xF821FFE1 /* stdu r1, -32(r1) */, 0xF8810008 /* std r4, 8(r1) */, k_blr},
         {"    f0_ = vm_frame_open(w_, r1 - 32ull, 32u);", "    vm_frame_write64(w_, f0_, 24u, r1 - 8ull, r31);\n",
          "    vm_frame_write64(w_, f0_, 16u, r1 - 16ull, r30);\n", "        vm_frame_write64(w_, f0_, 0u, ea, r1);\n",
          "    vm_frame_write64(w_, f0_, 8u, r1 + 8ull, r4);\n    vm_frame_close(f0_);\n"}},
        {"a store through another register between",
         {k_std_r31, 0x90640000 /* stw r3, 0(r4) */, k_std_r30, k_blr},
         {"    vm_write64_w(w_, r1 - 8ull, r31);\n", "    vm_write32_w(w_, r4, r3);\n",
          "    vm_write64_w(w_, r1 - 16ull, r30);\n"}},
        {"a span wider than a page", {k_std_r31, 0xFBC11000 /* std r30, 4096(r1) */, k_blr},
         {"    vm_write64_w(w_, r1 - 8ull, r31);\n", "    vm_write64_w(w_, r1 + 4096ull, r30);\n"}},
    };
    for (const run_case& c : cases) {
        SCOPED_TRACE(c.name);
        test_elf t;
        t.text = c.code;
        t.syms.push_back({"f", t.descriptor(t.at(0)), 4, PGEN_STT_FUNC, 2});
        generated g(t);
        EXPECT_TRUE(g.prog.issues.empty());
        const std::string& body = g.body(0x10000);
        size_t at = 0;
        for (const std::string& l : c.lines) {
            const size_t found = body.find(l, at);
            EXPECT_NE(found, std::string::npos) << l << "\n" << body;
            if (found != std::string::npos) at = found + l.size();
        }
        const bool run = c.lines[0].find("vm_frame_open") != std::string::npos;
        EXPECT_EQ(body.find("vm_frame_open") != std::string::npos, run) << body;
        EXPECT_EQ(body.find("vm_write64_w") == std::string::npos, run) << body;
    }
}

// At a join that one path enters having changed a register and another
// with the context holding it, the changing path stores it on its way in
// (before its jump), and the call after the join does not store it again.
TEST(Locals, APathIntoAJoinStoresWhatItChanged) {
    test_elf t;
    t.text = {
        0x2C230000,   // 0x10000 cmpdi r3, 0
        0x4182000C,   // 0x10004 beq 0x10010
        li(20, 7),    // 0x10008
        0,            // 0x1000C b 0x10014
        0,            // 0x10010 bl g: the context holds r20 after it
        0,            // 0x10014 the join: bl g
        k_blr,        // 0x10018
        k_blr,        // 0x1001C g
    };
    t.text[3] = b(t.at(3), t.at(5));
    t.text[4] = bl(t.at(4), t.at(7));
    t.text[5] = bl(t.at(5), t.at(7));
    t.syms.push_back({"f", t.descriptor(t.at(0)), 4, PGEN_STT_FUNC, 2});
    t.syms.push_back({"g", t.descriptor(t.at(7)), 4, PGEN_STT_FUNC, 2});
    generated g(t);
    EXPECT_TRUE(g.prog.issues.empty());
    const std::string& body = g.body(0x10000);
    // CR0, which the other path stored at its call, goes the same way.
    EXPECT_NE(body.find("    {\n        ctx->gpr[20] = r20;\n        ctx->cr = (ctx->cr & 0x0FFFFFFFu) | c0 << 28;\n"
                        "        goto L_00010014;\n    }\n"),
              std::string::npos)
        << body;
    EXPECT_EQ(code_of(body, 0x10014), "    ctx->lr = 0x00010018ull;\n    func_0001001C(ctx);\n    return;\n") << body;
}

// A register kept in single precision is written to the context as its
// float copy widened, before a call and at the return; after the call,
// which may change it, it is read from the context again.
TEST(Locals, SinglesAreStoredFromTheirFloatCopies) {
    test_elf t;
    t.text = {0xC0230008 /* lfs f1, 8(r3) */, 0, 0xEC41082A /* fadds f2, f1, f1 */, k_blr, k_blr};
    t.text[1] = bl(t.at(1), t.at(4));
    t.syms.push_back({"f", t.descriptor(t.at(0)), 24, PGEN_STT_FUNC, 2});
    t.syms.push_back({"g", t.descriptor(t.at(4)), 24, PGEN_STT_FUNC, 2});
    generated g(t);
    EXPECT_TRUE(g.prog.issues.empty());
    const std::string& body = g.body(0x10000);
    EXPECT_NE(code_of(body, 0x10004).find("    ctx->fpr[1] = (double)s1;\n"), std::string::npos) << body;
    EXPECT_NE(code_of(body, 0x10008).find("    f2 = ppu_fadds(f1, f1);\n"), std::string::npos) << body;
    EXPECT_NE(code_of(body, 0x1000C).find("    ctx->fpr[2] = (double)s2;\n"), std::string::npos) << body;
}

// A branch right after the compare that set its field tests the compare's
// condition; once an operand has changed, or at a label, the field's bit.
TEST(Locals, BranchesTestTheConditionOfTheCompareBeforeThem) {
    test_elf t;
    t.text = {
        0x7F832000,  // 0x10000 cmpw cr7, r3, r4
        0x38A50001,  // 0x10004 addi r5, r5, 1
        0x419E0010,  // 0x10008 beq cr7, 0x10018
        0x7F832000,  // 0x1000C cmpw cr7, r3, r4
        0x38630001,  // 0x10010 addi r3, r3, 1: an operand changes
        0x419D0008,  // 0x10014 bgt cr7, 0x1001C
        k_blr,       // 0x10018
        k_blr,       // 0x1001C
    };
    t.syms.push_back({"f", t.descriptor(t.at(0)), 24, PGEN_STT_FUNC, 2});
    generated g(t);
    EXPECT_TRUE(g.prog.issues.empty());
    const std::string& body = g.body(0x10000);
    EXPECT_NE(body.find("    if (((int32_t)r3 == (int32_t)r4)) {\n"), std::string::npos) << body;
    EXPECT_NE(body.find("    if (((c7 >> 2) & 1u)) goto L_0001001C;\n"), std::string::npos) << body;
}

// A jump to a short exit takes a copy of it that stores only what may
// differ on the jump's own path; the exit reached by falling through
// stores what that path wrote. Locals that neither the entry's straight run
// nor the copied exit touches are loaded after the branch that ends the run,
// so the early exit does not load them.
TEST(Locals, AJumpToAnExitStoresOnlyWhatItsPathChanged) {
    test_elf t;
    t.text = {
        k_cmpwi_r3_0,  // 0x10000
        0x41820010,    // 0x10004 beq 0x10014
        addi(4, 4, 1), // 0x10008
        addi(5, 5, 1), // 0x1000C
        0x7C0802A6,    // 0x10010 mflr r0
        k_blr,         // 0x10014
    };
    t.syms.push_back({"f", t.descriptor(t.at(0)), 24, PGEN_STT_FUNC, 2});
    generated g(t);
    EXPECT_TRUE(g.prog.issues.empty());
    const std::string& body = g.body(0x10000);
    EXPECT_NE(body.find("    if (((int32_t)r3 == (int32_t)0ull)) {\n"
                        "        // the exit at 00010014\n"
                        "        ctx->cr = (ctx->cr & 0x0FFFFFFFu) | c0 << 28;\n"
                        "        return;\n"
                        "    }\n"),
              std::string::npos)
        << body;
    EXPECT_EQ(code_of(body, 0x10014),
              "    ctx->gpr[0] = r0;\n"
              "    ctx->gpr[4] = r4;\n"
              "    ctx->gpr[5] = r5;\n"
              "    ctx->cr = (ctx->cr & 0x0FFFFFFFu) | c0 << 28;\n"
              "    return;\n");
    // r3 and CR0 before the compare; r0, r4 and r5 after the branch and its
    // copy of the exit, before the next instruction.
    const size_t compare = body.find("    // 00010000:"), copy_end = body.find("    }\n", body.find("    // 00010004:")),
                 next = body.find("    // 00010008:");
    EXPECT_LT(body.find("uint64_t r3 = ctx->gpr[3];"), compare);
    for (const char* late : {"uint64_t r0 = ctx->gpr[0];", "uint64_t r4 = ctx->gpr[4];", "uint64_t r5 = ctx->gpr[5];"}) {
        const size_t at = body.find(late);
        EXPECT_TRUE(at > copy_end && at < next) << late << "\n" << body;
    }
}

// Entry copies: a prologue's save of an unchanged r14..r31 into the frame,
// reloaded from the same slot after the frame is popped, gives the entry
// value; a slot another store reaches, or a register changed before its
// store, is reloaded from memory like LR.
TEST(EntryCopies, SavedRegistersComeBackFromTheirEntryValues) {
    test_elf t;
    t.text = {
        0x7C0802A6,  // 0x10000 mflr r0
        0xFBE1FFF8,  // 0x10004 std r31, -8(r1)
        0xFBC1FFF0,  // 0x10008 std r30, -16(r1)
        0xF8010010,  // 0x1000C std r0, 16(r1)
        0xF821FFC1,  // 0x10010 stdu r1, -64(r1)
        0x7C7F1B78,  // 0x10014 mr r31, r3
        0xFBA10020,  // 0x10018 std r29, 32(r1): at entry r1 - 32
        0x7C7C1B78,  // 0x1001C mr r28, r3
        0xFB810028,  // 0x10020 std r28, 40(r1): r28 changed, not a save
        0,           // 0x10024 bl g
        0xF8810038,  // 0x10028 std r4, 56(r1): over r31's slot
        0x38210040,  // 0x1002C addi r1, r1, 64
        0xE8010010,  // 0x10030 ld r0, 16(r1)
        0xEBE1FFF8,  // 0x10034 ld r31, -8(r1)
        0xEBC1FFF0,  // 0x10038 ld r30, -16(r1)
        0xEBA1FFE0,  // 0x1003C ld r29, -32(r1)
        0xEB81FFE8,  // 0x10040 ld r28, -24(r1)
        0x7C0803A6,  // 0x10044 mtlr r0
        k_blr,       // 0x10048
        k_blr,       // 0x1004C g
    };
    t.text[9] = bl(t.at(9), t.at(19));
    t.syms.push_back({"f", t.descriptor(t.at(0)), 24, PGEN_STT_FUNC, 2});
    t.syms.push_back({"g", t.descriptor(t.at(19)), 24, PGEN_STT_FUNC, 2});
    generated g(t);
    EXPECT_TRUE(g.prog.issues.empty());
    const std::string& body = g.body(0x10000);
    for (const char* present : {"const uint64_t e30 = r30;", "const uint64_t e29 = r29;", "    r30 = e30;\n",
                                "    r29 = e29;\n", "    r31 = vm_read64_w(w_, r1 - 8ull);\n",
                                "    r28 = vm_read64_w(w_, r1 - 24ull);\n", "    r0 = vm_read64_w(w_, r1 + 16ull);\n",
                                "    vm_frame_write64(w_, f0_, 56u, r1 - 8ull, r31);\n"})
        EXPECT_NE(body.find(present), std::string::npos) << present << "\n" << body;
    EXPECT_EQ(body.find("e31"), std::string::npos);
    EXPECT_EQ(body.find("e28"), std::string::npos);
}

// A counted loop (a straight run back to its head through bdnz) whose loads
// and vector accesses step by constants tests their window once, before the
// head, and then runs as a copy whose covered accesses have no test of their
// own; the loop as written stays for when the test fails. An address from a
// register the loop loads is not covered; a call, or another way into the
// head, leaves the loop as it is.
TEST(WindowLoops, ASteppingLoopTestsItsAccessesOnceBeforeItsHead) {
    auto program = [](uint32_t tweak_at, uint32_t tweak) {
        test_elf t;
        t.text = {
            0x7C8903A6,       // 0x10000 mtctr r4
            li(9, 0),         // 0x10004 li r9, 0
            0x7C234C2E,       // 0x10008 lfsx f1, r3, r9: the head
            addi(9, 9, 4),    // 0x1000C addi r9, r9, 4
            0xC04A0008,       // 0x10010 lfs f2, 8(r10): a base that stays
            addi(11, 9, 16),  // 0x10014 addi r11, r9, 16
            0x7C0358CE,       // 0x10018 lvx v0, r3, r11
            0x4200FFEC,       // 0x1001C bdnz 0x10008
            k_blr,            // 0x10020
            k_blr,            // 0x10024 g
        };
        if (tweak_at) t.text[(tweak_at - 0x10000) / 4] = tweak ? tweak : bl(tweak_at, 0x10024);
        t.syms.push_back({"f", t.descriptor(t.at(0)), 24, PGEN_STT_FUNC, 2});
        t.syms.push_back({"g", t.descriptor(t.at(9)), 24, PGEN_STT_FUNC, 2});
        return t;
    };
    generated plain(program(0, 0));
    EXPECT_TRUE(plain.prog.issues.empty());
    const std::string& body = plain.body(0x10000);
    EXPECT_NE(body.find("    if (PPU_LIKELY((vm_span_inside<4, false>(w_, r3 + r9, 4ll, ctr) && "
                        "vm_span_inside<4, false>(w_, r10 + 8ull, 0ll, ctr) && "
                        "vm_span_inside<16, true>(w_, r3 + r9 + 20ull, 4ll, ctr)))) goto W_00010008;\n"
                        "L_00010008:;\n"),
              std::string::npos)
        << body;
    // The loop as written, then the jump over the copy, the copy and its
    // own back edge.
    size_t from = 0;
    for (const char* in_order : {"    s1 = vm_read_single_w(w_, r3 + r9);\n", "    v0 = vmx_inl_lvx(w_, r3 + r11);\n",
                                 "    if (ctr != 0) goto L_00010008;\n", "    goto X_00010020;\nW_00010008:;\n",
                                 "    s1 = vm_read_single_raw(w_, r3 + r9);\n", "    s2 = vm_read_single_raw(w_, r10 + 8ull);\n",
                                 "    v0 = vmx_raw_lvx(w_, r3 + r11);\n", "    if (ctr != 0) goto W_00010008;\nX_00010020:;\n"}) {
        const size_t at = body.find(in_order, from);
        EXPECT_NE(at, std::string::npos) << in_order << "\n" << body;
        from = at == std::string::npos ? from : at;
    }
    // r9 loaded in the loop: its accesses are not covered, r10's still is.
    generated loaded(program(0x1000C, 0x81290000 /* lwz r9, 0(r9) */));
    EXPECT_NE(loaded.body(0x10000).find("vm_span_inside<4, false>(w_, r10 + 8ull, 0ll, ctr)))) goto W_"), std::string::npos)
        << loaded.body(0x10000);
    EXPECT_EQ(loaded.body(0x10000).find("inside<4, false>(w_, r3 + r9"), std::string::npos) << loaded.body(0x10000);
    // A call in the loop, or a second way into its head: no test, no copy.
    generated calling(program(0x10014, 0));
    EXPECT_EQ(calling.body(0x10000).find("W_"), std::string::npos) << calling.body(0x10000);
    generated entered(program(0x10020, b(0x10020, 0x10008)));
    EXPECT_EQ(entered.body(0x10000).find("W_"), std::string::npos) << entered.body(0x10000);
}

// A load from a base plus a masked index (a table lookup: rlwinm, rldic,
// rldicl or andi., then add) is covered by one test of the whole range the
// mask allows; a mask that wraps bounds nothing, and the load keeps its test.
// Inside the tested window the load reads its entry from the table's host
// address, taken once before the loop, plus the mask's index: the low byte
// or halfword the mask keeps, scaled by its shift, or else the mask's value.
// A base that steps, or a sum of two masks, keeps the plain load.
TEST(WindowLoops, AMaskedIndexIsCoveredForItsWholeRange) {
    auto program = [](uint32_t mask_word, uint32_t add_word, uint32_t step_word) {
        test_elf t;
        t.text = {
            0x7C8903A6,  // 0x10000 mtctr r4
            mask_word,   // 0x10004 the head: r7 from r6 by a mask
            add_word,    // 0x10008 add r7, r5, r7 (the table's base)
            0x81070010,  // 0x1000C lwz r8, 16(r7)
            0x7C634214,  // 0x10010 add r3, r3, r8
            step_word,   // 0x10014 addi r6, r6, 1 (the next index)
            0x4200FFEC,  // 0x10018 bdnz 0x10004
            k_blr,
        };
        t.syms.push_back({"f", t.descriptor(t.at(0)), 24, PGEN_STT_FUNC, 2});
        return t;
    };
    const uint32_t add_base = 0x7CE53A14, next_index = addi(6, 6, 1);
    struct masked {
        uint32_t word;
        const char* span;   // null: not covered
        const char* index;  // the index the mask keeps, then its value from it; null: the plain load
        const char* value;
        const char* entry;  // the entry's host address
        uint32_t add = 0x7CE53A14, step = 0;
    } const cases[] = {
        {0x54C715BA, "0x3FCull", "(uint64_t)(uint8_t)r6", "x1_ << 2", "t3_ + x1_ * 4ull"},  // rlwinm r7, r6, 2, 22, 29
        {0x78C715A8, "0x3FCull", "(uint64_t)(uint8_t)r6", "x1_ << 2", "t3_ + x1_ * 4ull"},  // rldic r7, r6, 2, 54
        {0x78C70620, "0xFFull", "(uint64_t)(uint8_t)r6", "x1_", "t3_ + x1_"},              // rldicl r7, r6, 0, 56
        {0x54C70BFC, "0x1FFFEull", "(uint64_t)(uint16_t)r6", "x1_ << 1", "t3_ + x1_ * 2ull"},  // rlwinm r7, r6, 1, 15, 30
        {0x70C700FF, "0xFFull", "(uint64_t)(uint8_t)r6", "x1_", "t3_ + x1_"},              // andi. r7, r6, 0xFF
        {0x70C70FF0, "0xFF0ull", "r6 & 0xFF0ull", "x1_", "t3_ + x1_"},                     // andi. r7, r6, 0xFF0
        {0x54C7103A, nullptr, nullptr, nullptr, nullptr},  // rlwinm r7, r6, 2, 0, 29: most of a word
        {0x54C71736, nullptr, nullptr, nullptr, nullptr},  // rlwinm r7, r6, 2, 28, 27: a mask that wraps
        // r5 steps by 4: no fixed table.
        {0x54C715BA, "0x3FCull", nullptr, nullptr, nullptr, add_base, addi(5, 5, 4)},
        // add r7, r7, r7: two masks' results.
        {0x54C715BA, "0x7F8ull", nullptr, nullptr, nullptr, 0x7CE73A14},
    };
    for (const masked& m : cases) {
        generated g(program(m.word, m.add, m.step ? m.step : next_index));
        EXPECT_TRUE(g.prog.issues.empty());
        const std::string& body = g.body(0x10000);
        if (!m.span) {
            EXPECT_EQ(body.find("W_"), std::string::npos) << std::hex << m.word << "\n" << body;
            continue;
        }
        const std::string base = m.add == add_base ? "r5 + 16ull" : "(uint64_t)16ll";
        const std::string step = m.step ? "4ll" : "0ll";
        EXPECT_NE(body.find("vm_span_inside<4, false>(w_, " + base + ", " + step + ", ctr, " + m.span + ")))) goto W_"),
                  std::string::npos)
            << std::hex << m.word << "\n" << body;
        const size_t inside = body.find("W_00010004:;");
        ASSERT_NE(inside, std::string::npos) << body;
        if (!m.index) {
            EXPECT_NE(body.find("    r8 = vm_read32_raw(w_, r7 + 16ull);\n", inside), std::string::npos) << body;
            EXPECT_EQ(body.find("x1_"), std::string::npos) << body;
            continue;
        }
        // The loop as written is unchanged; its copy inside the window keeps
        // the index and loads from the table.
        EXPECT_NE(body.find("    t3_ = vm_window_at(w_, r5 + 16ull);\n    if (PPU_LIKELY("), std::string::npos) << body;
        EXPECT_NE(body.find("    r8 = vm_read32_w(w_, r7 + 16ull);\n"), std::string::npos) << body;
        EXPECT_NE(body.find(std::string("    x1_ = ") + m.index + ";\n    r7 = " + m.value + ";\n", inside),
                  std::string::npos)
            << std::hex << m.word << "\n" << body;
        EXPECT_NE(body.find(std::string("    r8 = vm_read32_at(") + m.entry + ");\n", inside), std::string::npos)
            << std::hex << m.word << "\n" << body;
    }
}

// A windowed counted loop of loads, integer and float operations and
// stores tests its runs once, at its exit: the copy keeps what the loop
// writes as it was at the entry, runs without the runs' tests (a result the
// run reads back into its own register is tested there, any other summed),
// and when the exit test fails puts everything back and runs the loop as
// written. A loop that stores must store nothing a run's result reaches,
// and its copy runs only where a test before it finds that each load reads
// nothing the stores write, or only what a store before it in the iteration
// has just written at one address; elsewhere the loop's copy as it is runs.
// So does a loop with a vector run while NJ is set.
// A barrier, a move to VSCR, a write of r1, a load the window test does not
// cover or a store of what a run computed keeps the test in every iteration
// (a call leaves the loop as written).
TEST(WindowLoops, ALoopOfLoadsAndRunsAloneTestsItsRunsAtItsExit) {
    auto program = [](uint32_t tweak) {
        test_elf t;
        t.text = {
            0x7C8903A6,  // 0x10000 mtctr r4
            0xC0230000,  // 0x10004 lfs f1, 0(r3)
            li(9, 0),    // 0x10008
            0x7C434C2E,  // 0x1000C lfsx f2, r3, r9: the head
            0xEC6200B2,  // 0x10010 fmuls f3, f2, f2
            0xEC21182A,  // 0x10014 fadds f1, f1, f3
            addi(9, 9, 4),
            tweak,       // 0x1001C
            0x4200FFEC,  // 0x10020 bdnz 0x1000C
            k_blr,       // 0x10024
        };
        t.syms.push_back({"f", t.descriptor(t.at(0)), 24, PGEN_STT_FUNC, 2});
        return t;
    };
    generated plain(program(0x60000000 /* nop */));
    EXPECT_TRUE(plain.prog.issues.empty());
    const std::string& body = plain.body(0x10000);
    size_t from = 0;
    for (const char* in_order :
         {"    if (ctr != 0) goto L_0001000C;\n    goto X_00010024;\nW_0001000C:;\n    {\n",
          "        const uint64_t r9_at = r9;\n", "        const double f1_at = f1;\n        const float s1_at = s1;\n",
          "        const uint64_t ctr_at = ctr;\n    D_0001000C:;\n",
          "        s2 = vm_read_single_raw(w_, r3 + r9);\n",
          "            const float g0_ = ppu_fast_fmuls(s2, s2);\n"
          "            const float g1_ = ppu_fast_fadds(s1, g0_);\n"
          "            s1 = g1_;\n",
          "        if (ctr != 0) goto D_0001000C;\n"
          "        if (PPU_UNLIKELY(ppu_special_run(s1))) {\n"
          "            r9 = r9_at;\n",
          "            ctr = ctr_at;\n            goto L_0001000C;\n        }\n    }\nX_00010024:;\n"}) {
        const size_t at = body.find(in_order, from);
        EXPECT_NE(at, std::string::npos) << in_order << "\n" << body;
        from = at == std::string::npos ? from : at;
    }
    EXPECT_EQ(body.find("ft_"), std::string::npos) << body;
    EXPECT_EQ(body.find("PPU_LIKELY(!ppu_special_run", body.find("W_0001000C:;")), std::string::npos) << body;

    struct tweak {
        uint32_t word;
        const char* what;
        const char* guard;  // null: the test stays in every iteration
    } const cases[] = {
        {0xD04A0000, "stfs f2, 0(r10)", "vm_reread_same<4, false, 4, false, false>(r10, 0ll, 0x0ull, r3 + r9, 4ll, 0x0ull, ctr)"},
        {0x7C0349CE, "stvx v0, r3, r9", "vm_reread_same<16, true, 4, false, false>(r3 + r9 + 4ull, 4ll, 0x0ull, r3 + r9, 4ll, 0x0ull, ctr)"},
        {0xD02A0000, "stfs f1, 0(r10)", nullptr},  // the run's sum
        {0xD06A0000, "stfs f3, 0(r10)", nullptr},  // the run's product
        {0x10000644, "mtvscr v0", nullptr},
        {0x7C0004AC, "sync", nullptr},
        {0x3821FFF0, "addi r1, r1, -16", nullptr},
        {0x816B0000, "lwz r11, 0(r11)", nullptr},
    };
    for (const tweak& k : cases) {
        generated g(program(k.word));
        const std::string& b = g.body(0x10000);
        EXPECT_NE(b.find("W_0001000C"), std::string::npos) << k.what << "\n" << b;
        if (!k.guard) {
            EXPECT_EQ(b.find("D_0001000C"), std::string::npos) << k.what << "\n" << b;
            EXPECT_EQ(b.find("_at = "), std::string::npos) << k.what << "\n" << b;
            continue;
        }
        EXPECT_NE(b.find(std::string("ctr)))) {\n        if (PPU_LIKELY((") + k.guard +
                         "))) goto W_0001000C;\n        goto V_0001000C;\n    }\nL_0001000C:;\n"),
                  std::string::npos)
            << k.what << "\n" << b;
        EXPECT_NE(b.find("        if (ctr != 0) goto D_0001000C;\n"), std::string::npos) << k.what << "\n" << b;
        EXPECT_NE(b.find("    goto X_00010024;\nV_0001000C:;\n"), std::string::npos) << k.what << "\n" << b;
        EXPECT_NE(b.find("    if (ctr != 0) goto V_0001000C;\nX_00010024:;\n"), std::string::npos) << k.what << "\n" << b;
    }

    // A vector run's test fails whenever NJ is set: the copy that tests at
    // the exit runs only while it is clear, the copy as it is otherwise.
    test_elf v;
    v.text = {
        0x7C8903A6,     // 0x10000 mtctr r4
        li(9, 0),       // 0x10004
        0x7C4348CE,     // 0x10008 lvx v2, r3, r9: the head
        0x1062100A,     // 0x1000C vaddfp v3, v2, v2
        0x1021180A,     // 0x10010 vaddfp v1, v1, v3
        addi(9, 9, 16),
        0x4200FFF0,     // 0x10018 bdnz 0x10008
        k_blr,          // 0x1001C
    };
    v.syms.push_back({"f", v.descriptor(v.at(0)), 24, PGEN_STT_FUNC, 2});
    generated gv(v);
    const std::string& vb = gv.body(0x10000);
    for (const char* present : {"ctr)))) {\n        if (PPU_LIKELY((!(vscr & PPU_VSCR_NJ)))) goto W_00010008;\n"
                                "        goto V_00010008;\n",
                                "        if (PPU_UNLIKELY(vmx_special_run(vscr, v1))) {\n",
                                "V_00010008:;\n", "    if (ctr != 0) goto V_00010008;\nX_0001001C:;\n"})
        EXPECT_NE(vb.find(present), std::string::npos) << present << "\n" << vb;
}

// Runs of float operations compute with one test for the whole run:
// their host arithmetic into temporaries, later ones reading earlier ones'
// results, the registers set from them when the test passes, and otherwise
// the operations as written, each with its own test. An instruction between
// them that touches nothing of the run moves ahead of it, and so does a load
// of a single that overwrites what the run reads, into a local of its own;
// any other ends it. A run tests only the results that no later operation of
// it reads, as a NaN carries into those that do.
TEST(FloatRuns, RunsOfFloatOperationsShareOneTest) {
    test_elf t;
    t.text = {
        0x1001100A,  // 0x10000 vaddfp v0, v1, v2
        0x100010EE,  // 0x10004 vmaddfp v0, v0, v3, v2
        0x10800184,  // 0x10008 vslw v4, v0, v0: not float arithmetic
        0x1080110A,  // 0x1000C vrefp v4, v2
        k_blr,
    };
    t.syms.push_back({"f", t.descriptor(t.at(0)), 24, PGEN_STT_FUNC, 2});
    generated g(t);
    EXPECT_TRUE(g.prog.issues.empty());
    const std::string& body = g.body(0x10000);
    EXPECT_NE(body.find("    // 00010000 to 00010004: one test for the run\n"
                        "    {\n"
                        "        const vmx_u4 g0_ = vmx_fast_vaddfp(v1, v2);\n"
                        "        const vmx_u4 g1_ = vmx_fast_vmaddfp(g0_, v2, v3);\n"
                        "        if (PPU_LIKELY(!vmx_special_run(vscr, g1_))) {\n"
                        "            v0 = g1_;\n"
                        "        } else {\n"
                        "            // 00010000: 1001100A vaddfp\n"
                        "            v0 = vmx_inl_vaddfp(v1, v2, vscr);\n"
                        "            // 00010004: 100010EE vmaddfp\n"
                        "            v0 = vmx_inl_vmaddfp(v0, v2, v3, vscr);\n"
                        "        }\n"
                        "    }\n"),
              std::string::npos)
        << body;
    EXPECT_NE(body.find("    v4 = vmx_inl_vrefp(v2, vscr);\n"), std::string::npos) << body;
    EXPECT_EQ(body.find("00010008 to"), std::string::npos) << body;

    // Single precision on the float copies, with loads between: lfs f5
    // touches nothing of the run and moves ahead of it; lfs f2, which the
    // first fmuls reads, moves ahead into a local of its own, which the last
    // fadds reads and f2 takes; fmr f7, f2 reads what the run wrote and ends
    // it.
    test_elf s;
    s.text = {
        0xC0230000,  // 0x10000 lfs f1, 0(r3)
        0xC0430004,  // 0x10004 lfs f2, 4(r3)
        0xEC6100B2,  // 0x10008 fmuls f3, f1, f2
        0xC0A3000C,  // 0x1000C lfs f5, 12(r3)
        0xEC83082A,  // 0x10010 fadds f4, f3, f1
        0xC0430008,  // 0x10014 lfs f2, 8(r3)
        0xECC4102A,  // 0x10018 fadds f6, f4, f2
        0xFCE01090,  // 0x1001C fmr f7, f2
        0xED07082A,  // 0x10020 fadds f8, f7, f1
        k_blr,
    };
    s.syms.push_back({"f", s.descriptor(s.at(0)), 24, PGEN_STT_FUNC, 2});
    generated gs(s);
    EXPECT_TRUE(gs.prog.issues.empty());
    const std::string& sb = gs.body(0x10000);
    EXPECT_NE(sb.find("    // 00010008 to 00010018: one test for the run\n"
                      "    {\n"
                      "        // 0001000C: C0A3000C lfs\n"
                      "        s5 = vm_read_single_w(w_, r3 + 12ull);\n"
                      "        f5 = (double)s5;\n"
                      "        // 00010014: C0430008 lfs\n"
                      "        const float l0_ = vm_read_single_w(w_, r3 + 8ull);\n"
                      "        const float g0_ = ppu_fast_fmuls(s1, s2);\n"
                      "        const float g1_ = ppu_fast_fadds(g0_, s1);\n"
                      "        const float g2_ = ppu_fast_fadds(g1_, l0_);\n"
                      "        if (PPU_LIKELY(!ppu_special_run(g2_))) {\n"
                      "            s2 = l0_;\n"
                      "            f2 = l0_;\n"
                      "            s3 = g0_;\n"
                      "            f3 = g0_;\n"
                      "            s4 = g1_;\n"
                      "            f4 = g1_;\n"
                      "            s6 = g2_;\n"
                      "            f6 = g2_;\n"
                      "        } else {\n"
                      "            // 00010008: EC6100B2 fmuls\n"
                      "            ppu_inl_fmuls(&f3, &s3, s1, s2);\n"
                      "            // 00010010: EC83082A fadds\n"
                      "            ppu_inl_fadds(&f4, &s4, s3, s1);\n"
                      "            s2 = l0_;\n"
                      "            f2 = (double)s2;\n"
                      "            // 00010018: ECC4102A fadds\n"
                      "            ppu_inl_fadds(&f6, &s6, s4, s2);\n"
                      "        }\n"
                      "    }\n"
                      "    double f7 = ctx->fpr[7];\n"
                      "    // 0001001C: FCE01090 fmr\n"),
              std::string::npos)
        << sb;
    EXPECT_EQ(sb.find("00010020 to"), std::string::npos) << sb;
    EXPECT_EQ(sb.find("l1_"), std::string::npos) << sb;
}

// A single that stores alone read, until its register is written again,
// is loaded as its word (whose bits the stores take as they are); one that
// anything else reads is loaded into a float.
TEST(FloatLoads, ASingleOnlyStoresReadIsLoadedAsItsWord) {
    test_elf t;
    t.text = {
        0xC0230000,  // 0x10000 lfs f1, 0(r3)
        0xD0240000,  // 0x10004 stfs f1, 0(r4): stores alone read f1
        0xC0430004,  // 0x10008 lfs f2, 4(r3)
        0xD0440004,  // 0x1000C stfs f2, 4(r4)
        0xEC62102A,  // 0x10010 fadds f3, f2, f2: f2 is read by arithmetic too
        0xC0230008,  // 0x10014 lfs f1, 8(r3): the first f1 is written again
        0xEC21082A,  // 0x10018 fadds f1, f1, f1
        k_blr,
    };
    t.syms.push_back({"f", t.descriptor(t.at(0)), 32, PGEN_STT_FUNC, 2});
    generated g(t);
    EXPECT_TRUE(g.prog.issues.empty());
    const std::string& body = g.body(0x10000);
    EXPECT_NE(body.find("    s1 = vm_read_word_single_w(w_, r3);\n"), std::string::npos) << body;
    EXPECT_NE(body.find("    s2 = vm_read_single_w(w_, r3 + 4ull);\n"), std::string::npos) << body;
    EXPECT_NE(body.find("    s1 = vm_read_single_w(w_, r3 + 8ull);\n"), std::string::npos) << body;
}

// A bctr fed from a table of offsets: the index guarded by cmplwi and bgt,
// scaled, the entry loaded and added to the table's address. Its targets
// become labels reached by comparisons; any other CTR value goes to the
// dispatcher. Without the guard the entries are read while they point into
// the function. The table's words are data, not code left unreached.
test_elf table_program(bool guarded) {
    test_elf t;
    t.text = {
        0x2B830003,  // 0x10000 cmplwi cr7, r3, 3
        0x419D004C,  // 0x10004 bgt cr7, 0x10050
        0x3D200001,  // 0x10008 lis r9, 1
        0x39290028,  // 0x1000C addi r9, r9, 0x28
        0x5463103A,  // 0x10010 slwi r3, r3, 2
        0x7D49182E,  // 0x10014 lwzx r10, r9, r3
        0x7D4A4A14,  // 0x10018 add r10, r10, r9
        0x7D4903A6,  // 0x1001C mtctr r10
        0x4E800420,  // 0x10020 bctr
        0x60000000,  // 0x10024 nop
        0x10, 0x18, 0x20, 0x10,                 // 0x10028 the table
        li(3, 10), k_blr, li(3, 11), k_blr,     // 0x10038
        li(3, 12), k_blr,                       // 0x10048
        li(3, -1), k_blr,                       // 0x10050 default
    };
    if (!guarded) t.text[0] = t.text[1] = 0x60000000;
    t.syms.push_back({"f", t.descriptor(t.at(0)), 24, PGEN_STT_FUNC, 2});
    return t;
}

TEST(JumpTables, KnownTargetsAreComparedWithCtr) {
    for (bool guarded : {true, false}) {
        generated g(table_program(guarded));
        EXPECT_EQ(pgen_report_text(g.prog), "") << guarded;
        const std::string& body = g.body(0x10000);
        const std::string code = code_of(body, 0x10020);
        EXPECT_EQ(code.find("    {\n"
                            "        const uint32_t t_ = (uint32_t)ctr;\n"
                            "        if (t_ == 0x00010038u) goto L_00010038;\n"
                            "        if (t_ == 0x00010040u) goto L_00010040;\n"
                            "        if (t_ == 0x00010048u) goto L_00010048;\n"
                            "    }\n"),
                  0u)
            << code;
        // Any other value: the dispatcher, with the context up to date.
        size_t dispatch = code.find("    ctx->ctr = ctr;\n    ps3_indirect_call(ctx);\n    return;\n");
        EXPECT_NE(dispatch, std::string::npos) << code;
        for (const char* target : {"L_00010038:;\n    // 00010038: 3860000A addi\n    r3 = 0xAull;\n",
                                   "L_00010040:;\n    // 00010040: 3860000B addi\n    r3 = 0xBull;\n",
                                   "L_00010048:;\n    // 00010048: 3860000C addi\n    r3 = 0xCull;\n"})
            EXPECT_NE(body.find(target), std::string::npos) << target << body;
        EXPECT_EQ(body.find("switch"), std::string::npos);
    }
    // What the table search found.
    test_elf t = table_program(true);
    generated g(t);
    pgen_jump_table jt;
    ASSERT_TRUE(pgen_find_jump_table(g.elf, g.in.toc, 0x10000, 0x10058, 0x10020, &jt));
    EXPECT_TRUE(jt.bounded);
    EXPECT_EQ(jt.base, 0x10028u);
    EXPECT_EQ(jt.count, 4u);
    EXPECT_EQ(jt.targets, (std::vector<uint32_t>{0x10038, 0x10040, 0x10048, 0x10038}));
}

// The title's import stubs, shipped as data by name: 195 stubs 32 bytes
// apart from 0x554488, 14 of them without a name, in 16 runs of ascending
// NID (so the computed NIDs order each run as the executable does).
TEST(Stubs, TheTitlesStubListGivesItsImports) {
    std::string text, err;
    FILE* f = fopen((kt::source_dir() + "/tools/ppu_gen/data/KXPA41862_stubs.txt").c_str(), "rb");
    ASSERT_TRUE(f);
    char buf[16384];
    text.assign(buf, fread(buf, 1, sizeof buf, f));
    fclose(f);
    std::vector<pgen_stub> stubs;
    ASSERT_TRUE(pgen_parse_stubs(text, nullptr, ps3_compute_nid, &stubs, &err)) << err;
    ASSERT_EQ(stubs.size(), 195u);
    unsigned unnamed = 0, runs = 1;
    for (size_t k = 0; k < stubs.size(); k++) {
        EXPECT_EQ(stubs[k].addr, 0x554488u + 0x20 * k);
        unnamed += stubs[k].name.empty();
        if (k && stubs[k].nid < stubs[k - 1].nid) runs++;
    }
    EXPECT_EQ(unnamed, 14u);
    EXPECT_EQ(runs, 16u);
    struct {
        uint32_t addr, nid;
        const char* name;
    } known[] = {{0x5544E8, 0x718BF5F8, "cellFsOpen"},       {0x5544A8, 0x4CEF342E, ""},
                 {0x555CC8, 0xEBE5F72F, "sys_spu_image_import"}, {0x555CA8, 0xE6F2C1E7, "sys_process_exit"},
                 {0x554A08, 0x21425307, "cellSaveDataListAutoLoad"}, {0x555AF8, 0x42B23552, ""}};
    for (const auto& k : known) {
        const pgen_stub& s = stubs[(k.addr - 0x554488) / 0x20];
        EXPECT_EQ(s.nid, k.nid) << std::hex << k.addr;
        EXPECT_EQ(s.name, k.name);
    }
}

// The differential kernels (built with the cross compiler for this test):
// nothing in them is left untranslated, and the two branches into other
// functions' middles are the only added entries.
TEST(KernelsImage, TranslatesCompletely) {
    pgen_elf elf;
    std::string err, text;
    ASSERT_TRUE(pgen_elf_load(KT_KERNELS_IMAGE, &elf, &err)) << err;
    FILE* f = fopen(KT_KERNELS_STUBS, "rb");
    ASSERT_TRUE(f);
    char buf[4096];
    text.assign(buf, fread(buf, 1, sizeof buf, f));
    fclose(f);
    pgen_input in;
    in.elf = &elf;
    ASSERT_TRUE(pgen_parse_stubs(text, &elf, nullptr, &in.stubs, &err)) << err;
    ASSERT_EQ(in.stubs.size(), 4u);
    in.entries = pgen_entries_from_symbols(elf);
    ASSERT_TRUE(pgen_default_toc(elf, &in.toc));
    pgen_default_range(elf, in.entries, &in.code_start, &in.code_end);
    pgen_program prog;
    ASSERT_TRUE(pgen_generate(in, &prog, &err)) << err;
    EXPECT_EQ(pgen_report_text(prog), "");
    size_t added = 0, stubs = 0;
    for (const pgen_function& fn : prog.functions) {
        added += fn.added;
        stubs += fn.stub >= 0;
    }
    EXPECT_EQ(added, 2u);
    EXPECT_EQ(stubs, 4u);
    for (const char* name : {"kernels_main", "special_main", "edge_x", "edge_tail_indirect", "image_entry"})
        EXPECT_NE(pgen_elf_symbol_named(elf, name), nullptr) << name;
}

}  // namespace
