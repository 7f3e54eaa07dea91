// The kernels of tests/generator/fixtures, generated and run on the runtime,
// against the same object run by qemu-ppc64: identical output. Also what the
// contract says of tail-branch chains, recursion, import stubs and the
// function table of real generated code.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "kit.h"
#include "runtime/core/hle_dispatch.h"
#include "runtime/core/hle_registry.h"
#include "runtime/core/ppu_functions.h"
#include "runtime/core/ppu_indirect.h"
#include "runtime/core/ppu_loader.h"
#include "runtime/core/ppu_run.h"
#include "runtime/core/vm.h"
#include "tools/ppu_gen/pgen_elf.h"

namespace {

// The NIDs of the kernels image's import stubs (fixtures/image_stubs.txt).
constexpr uint32_t NID_KT_EMIT = 0x6B745F65;
constexpr uint32_t NID_KT_DEPTH = 0x6B745F64;
constexpr uint32_t NID_KT_UNNAMED = 0x6B745F75;

struct run_record {
    std::string out;                  // kt_emit lines
    uintptr_t depth[4] = {};          // host stack at each kt_depth probe
    uint64_t toc = 0;                 // r2 the guest must have at every import
    unsigned imports = 0, toc_mismatches = 0;
};
run_record g_run;

std::string guest_string(uint64_t ea) {
    std::string s;
    for (unsigned i = 0; i < 256; i++) {
        const uint8_t* p = vm_host_ptr<uint8_t>(ea + i);
        if (!p || !*p) break;
        s.push_back((char)*p);
    }
    return s;
}

// Both handlers check r2 on the way in and scribble over it on the way out:
// the dispatcher must give the guest its TOC back.
void on_import(ppu_context* ctx) {
    g_run.imports++;
    if (ctx->gpr[2] != g_run.toc) g_run.toc_mismatches++;
    ctx->gpr[2] = 0xBAD0BAD0;
}

void kt_emit_handler(ppu_context* ctx) {
    char line[320];
    snprintf(line, sizeof line, "%s %016llx\n", guest_string(ctx->gpr[3]).c_str(), (unsigned long long)ctx->gpr[4]);
    g_run.out += line;
    on_import(ctx);
}

void kt_depth_handler(ppu_context* ctx) {
    char here;
    g_run.depth[ctx->gpr[3] & 3] = (uintptr_t)&here;
    on_import(ctx);
}

std::string qemu_output() {
    std::string cmd = std::string("qemu-ppc64 ") + KT_KERNELS_LINUX;
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) return {};
    std::string out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    EXPECT_EQ(pclose(p), 0) << cmd;
    return out;
}

class Kernels : public kt::GuestMemoryTest {
protected:
    // Loads and registers the image and runs its entry on this thread.
    void run() {
        uint32_t entry = ppu_load_elf(KT_KERNELS_IMAGE);
        ASSERT_NE(entry, 0u);
        g_run.toc = kt::peek32(entry + 4);
        ppu_recomp_register();
        ps3_hle_register_ctx(NID_KT_EMIT, "kt_emit", kt_emit_handler);
        ps3_hle_register_ctx(NID_KT_DEPTH, "kt_depth", kt_depth_handler);
        kt::StdCapture err(2);
        ASSERT_EQ(ppu_run(entry, VM_MAIN_STACK_TOP), 0);
        stderr_ = err.take();
    }
    std::string stderr_;
};

TEST_F(Kernels, PrintTheSameResultsAsQemu) {
    std::string expected = qemu_output();
    ASSERT_FALSE(expected.empty());
    run();
    EXPECT_EQ(g_run.out, expected);
    // The unnamed import reached the dispatcher's unresolved path (and gave 0).
    EXPECT_NE(stderr_.find("[hle] unresolved NID 0x6B745F75\n"), std::string::npos) << stderr_;
    EXPECT_NE(g_run.out.find("unnamed 0000000000000000\n"), std::string::npos);
    // Every import saw the module TOC, although each handler left garbage in r2.
    EXPECT_GT(g_run.imports, 20u);
    EXPECT_EQ(g_run.toc_mismatches, 0u);
}

TEST_F(Kernels, TailChainsRunAtConstantHostDepthAndRecursionNests) {
    run();
    // Probe 2 is taken by kernels_main, probe 3 at the end of a chain of
    // 100,000 tail branches: the host stack is no deeper there than one frame.
    long chain = (long)g_run.depth[2] - (long)g_run.depth[3];
    EXPECT_LT(chain < 0 ? -chain : chain, 1024) << chain;
    // Probe 1 is taken 16 guest recursion levels below probe 0: each level
    // is a host frame of its own.
    long deep = (long)g_run.depth[0] - (long)g_run.depth[1];
    EXPECT_GE(deep, 16 * 16) << deep;
}

// A stub called directly and through a function pointer reaches the
// dispatcher with its NID and leaves r2 as it was; an unnamed one answers 0.
TEST_F(Kernels, ImportStubsReachTheDispatcherWithTheirNids) {
    ASSERT_NE(ppu_load_elf(KT_KERNELS_IMAGE), 0u);
    ppu_recomp_register();
    ps3_hle_register_ctx(NID_KT_EMIT, "kt_emit", kt_emit_handler);
    pgen_elf elf;
    std::string err;
    ASSERT_TRUE(pgen_elf_load(KT_KERNELS_IMAGE, &elf, &err)) << err;
    const pgen_elf_symbol* emit = pgen_elf_symbol_named(elf, "kt_emit");
    const pgen_elf_symbol* unnamed = pgen_elf_symbol_named(elf, "kt_unnamed");
    ASSERT_TRUE(emit && unnamed);
    ppu_fn emit_fn = ppu_lookup_function((uint32_t)emit->value);
    ppu_fn unnamed_fn = ppu_lookup_function((uint32_t)unnamed->value);
    ASSERT_TRUE(emit_fn && unnamed_fn);

    kt::poke_bytes(0x00200000, "probe", 6);
    alignas(16) ppu_context ctx{};
    ctx.gpr[1] = VM_MAIN_STACK_TOP - 0x1000;
    ctx.gpr[2] = 0x12345678;
    ctx.gpr[3] = 0x00200000;
    ctx.gpr[4] = 0x2A;
    g_run.toc = 0x12345678;
    emit_fn(&ctx);
    EXPECT_EQ(g_run.out, "probe 000000000000002a\n");
    EXPECT_EQ(ctx.gpr[2], 0x12345678u);
    EXPECT_EQ(kt::peek64((uint32_t)ctx.gpr[1] + 40), 0x12345678u);

    ctx.ctr = emit->value;  // a function pointer holding the stub's address
    ctx.gpr[3] = 0x00200000;
    ps3_indirect_call(&ctx);
    EXPECT_EQ(g_run.out, "probe 000000000000002a\nprobe 000000000000002a\n");
    EXPECT_EQ(ctx.gpr[2], 0x12345678u);

    kt::StdCapture cap(2);
    ctx.gpr[3] = 99;
    unnamed_fn(&ctx);
    EXPECT_EQ(ctx.gpr[3], 0u);
    EXPECT_EQ(ctx.gpr[2], 0x12345678u);
    EXPECT_NE(cap.take().find("[hle] unresolved NID 0x6B745F75\n"), std::string::npos);
    EXPECT_EQ(g_run.imports, 2u);
}

extern "C" void kt_symbol_anchor() {}

// Every row names its function by the function's own symbol, and the
// table's rows loaded in any order give the same lookups.
class TableRows : public ::testing::TestWithParam<int> {};

TEST_P(TableRows, NamesAreTheSymbolsAndAnyOrderGivesTheSameLookups) {
    pgen_elf self;
    std::string err;
    ASSERT_TRUE(pgen_elf_load("/proc/self/exe", &self, &err)) << err;
    const pgen_elf_symbol* anchor = pgen_elf_symbol_named(self, "kt_symbol_anchor");
    ASSERT_TRUE(anchor);
    uintptr_t bias = (uintptr_t)&kt_symbol_anchor - (uintptr_t)anchor->value;

    ASSERT_GT(function_table_count, 2u);
    std::vector<size_t> order(function_table_count);
    for (size_t i = 0; i < order.size(); i++) order[i] = i;
    if (GetParam() == 1) std::reverse(order.begin(), order.end());
    if (GetParam() == 2) std::shuffle(order.begin(), order.end(), std::mt19937(12345));
    // The added entries come last and out of address order.
    const ppu_function_entry* t = function_table;
    EXPECT_GT(t[function_table_count - 2].addr, t[function_table_count - 1].addr);
    EXPECT_LT(t[function_table_count - 1].addr, t[function_table_count - 3].addr);

    for (size_t i : order) {
        const ppu_function_entry& row = t[i];
        char name[16];
        snprintf(name, sizeof name, "func_%08X", row.addr);
        EXPECT_STREQ(row.name, name);
        EXPECT_EQ(row.zero, 0u);
        const pgen_elf_symbol* sym = pgen_elf_symbol_named(self, row.name);
        ASSERT_TRUE(sym) << row.name;
        EXPECT_EQ((uintptr_t)sym->value + bias, (uintptr_t)row.fn) << row.name;
        ppu_register_function(row.addr, row.fn);
    }
    EXPECT_EQ(ppu_function_count(), function_table_count);
    for (uint64_t i = 0; i < function_table_count; i++) EXPECT_EQ(ppu_lookup_function(t[i].addr), t[i].fn);
}

INSTANTIATE_TEST_SUITE_P(Orders, TableRows, ::testing::Values(0, 1, 2));

}  // namespace
