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
#include <thread>
#include <vector>

#include "kit.h"
#include "generated/ppu/ppu_recomp.h"
#include "runtime/core/gcm_hooks.h"
#include "runtime/core/hle_dispatch.h"
#include "runtime/core/hle_registry.h"
#include "runtime/core/ppu_functions.h"
#include "runtime/core/ppu_indirect.h"
#include "runtime/core/ppu_loader.h"
#include "runtime/core/ppu_prof.h"
#include "runtime/core/ppu_resv.h"
#include "runtime/core/ppu_run.h"
#include "runtime/core/vm.h"
#include "runtime/core/vm_stamp.h"
#include "tools/ppu_gen/pgen_elf.h"

namespace {

// The NIDs of the kernels image's import stubs (fixtures/image_stubs.txt).
constexpr uint32_t NID_KT_EMIT = 0x6B745F65;
constexpr uint32_t NID_KT_DEPTH = 0x6B745F64;
constexpr uint32_t NID_KT_UNNAMED = 0x6B745F75;
constexpr uint32_t NID_KT_PARALLEL = 0x6B745F70;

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

// kt_parallel(f, a, b): f(a) and f(b) as two guest threads, each on a host
// thread and a context of its own, registered as a reservation holder as
// every guest thread is, with a stack below the caller's.
alignas(16) ppu_context g_thread_ctx[2];
bool g_threads_registered = false;

void kt_parallel_handler(ppu_context* ctx) {
    const uint32_t desc = (uint32_t)ctx->gpr[3];
    const uint32_t code = (uint32_t)kt::peek64(desc), toc = (uint32_t)kt::peek64(desc + 8);
    ppu_fn fn = ppu_lookup_function(code);
    EXPECT_TRUE(fn) << std::hex << code;
    if (fn) {
        // Both contexts are set before either thread starts: a running
        // thread's stores look at every registered holder's reservation.
        for (unsigned k = 0; k < 2; k++) {
            ppu_context& c = g_thread_ctx[k];
            c = ppu_context{};
            c.gpr[1] = (uint32_t)ctx->gpr[1] - 0x10000u * (k + 1);
            c.gpr[2] = toc;
            c.gpr[3] = ctx->gpr[4 + k];
            c.gpr[13] = ctx->gpr[13];
            c.tid = k + 2;
            c.reservation = PPU_RESV_NONE;
            if (!g_threads_registered) ppu_resv_register(&c);
        }
        std::thread threads[2];
        for (unsigned k = 0; k < 2; k++) {
            ppu_context& c = g_thread_ctx[k];
            threads[k] = std::thread([&c, fn] {
                g_active_ctx = &c;
                ppu_call_and_drain(fn, &c);
                g_active_ctx = nullptr;
            });
        }
        for (std::thread& t : threads) t.join();
        g_threads_registered = true;
    }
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

// The kernels image loaded and its generated functions registered; the
// generated function of one of its symbols (null, and a failure, without).
struct kernels_image {
    pgen_elf elf;
    kernels_image() {
        EXPECT_NE(ppu_load_elf(KT_KERNELS_IMAGE), 0u);
        ppu_recomp_register();
        std::string err;
        EXPECT_TRUE(pgen_elf_load(KT_KERNELS_IMAGE, &elf, &err)) << err;
    }
    ppu_fn fn(const char* name) const {
        const pgen_elf_symbol* s = pgen_elf_symbol_named(elf, name);
        ppu_fn f = s ? ppu_lookup_function((uint32_t)s->value) : nullptr;
        EXPECT_TRUE(f) << name;
        return f;
    }
};

class Kernels : public kt::GuestMemoryTest {
protected:
    // What the guest emitted and probed belongs to one test only.
    ~Kernels() override { g_run = run_record{}; }
    // Loads and registers the image and runs its entry on this thread.
    void run() {
        uint32_t entry = ppu_load_elf(KT_KERNELS_IMAGE);
        ASSERT_NE(entry, 0u);
        g_run.toc = kt::peek32(entry + 4);
        ppu_recomp_register();
        ps3_hle_register_ctx(NID_KT_EMIT, "kt_emit", kt_emit_handler);
        ps3_hle_register_ctx(NID_KT_DEPTH, "kt_depth", kt_depth_handler);
        ps3_hle_register_ctx(NID_KT_PARALLEL, "kt_parallel", kt_parallel_handler);
        kt::StdCapture err(2);
        ASSERT_EQ(ppu_run(entry, VM_MAIN_STACK_TOP), 0);
        stderr_ = err.take();
    }
    std::string stderr_;
};

// The lines where the runtime computes another value than qemu by design,
// with the value it must give.
struct override_row {
    const char* tag;
    uint64_t value;
    const char* why;
};
const override_row k_overrides[] = {
    {"ovr_fmadds", 0x4B800000, "fused in double, then rounded to single: a tie, to even"},
    {"ovr_lfs", 0x7FFC000EE0000000, "widening to double quiets a signalling NaN"},
    {"ovr_fctiwz", 0xFFFFFFFF80000000, "a NaN converts to 0x80000000 sign-extended into the image"},
    {"ovr_stfs", 0x3F800001, "stfs rounds the double to single, nearest even"},
    {"ovr_mtfsf", 0x00000800, "mtfsf keeps every bit but FEX and VX"},
    {"ovr_frsp", 0x7FF8000000000000, "a signalling NaN with only low payload bits becomes the default NaN"},
    {"ovr_vmaddfp", 0x7FC000007FC00000, "any NaN operand of vmaddfp gives the default NaN"},
};

std::vector<std::pair<std::string, std::string>> tagged_lines(const std::string& text) {
    std::vector<std::pair<std::string, std::string>> v;
    size_t i = 0;
    while (i < text.size()) {
        size_t nl = text.find('\n', i);
        if (nl == std::string::npos) nl = text.size();
        std::string line = text.substr(i, nl - i);
        size_t sp = line.rfind(' ');
        v.emplace_back(line.substr(0, sp), sp == std::string::npos ? std::string() : line.substr(sp + 1));
        i = nl + 1;
    }
    return v;
}

TEST_F(Kernels, PrintTheSameResultsAsQemu) {
    std::string expected = qemu_output();
    ASSERT_FALSE(expected.empty());
    run();
    // Line by line: the same tags in the same order, the same values except
    // on the override rows, which hold the runtime's own.
    auto ours = tagged_lines(g_run.out), theirs = tagged_lines(expected);
    ASSERT_EQ(ours.size(), theirs.size()) << g_run.out;
    unsigned overrides = 0;
    for (size_t i = 0; i < ours.size(); i++) {
        ASSERT_EQ(ours[i].first, theirs[i].first) << i;
        const override_row* o = nullptr;
        for (const override_row& r : k_overrides)
            if (ours[i].first == r.tag) o = &r;
        if (!o) {
            EXPECT_EQ(ours[i].second, theirs[i].second) << ours[i].first;
            continue;
        }
        overrides++;
        EXPECT_EQ(std::stoull(ours[i].second, nullptr, 16), o->value) << o->tag << ": " << o->why;
    }
    EXPECT_EQ(overrides, sizeof k_overrides / sizeof k_overrides[0]);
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

// The entry copies: a callee overwrites its caller's save area (and LR
// slot); after the caller's epilogue r14..r31 are what they were at its
// entry, while LR comes from the overwritten slot.
TEST_F(Kernels, AScribbledSaveAreaDoesNotReachTheCallersRegisters) {
    const kernels_image image;
    ppu_fn fn = image.fn("edge_scribbled_caller");
    ASSERT_TRUE(fn);
    alignas(16) ppu_context ctx{};
    const uint32_t sp = VM_MAIN_STACK_TOP - 0x1000;
    ctx.gpr[1] = sp;
    ctx.gpr[3] = 0x00C0FFEE;
    for (unsigned r = 14; r < 32; r++) ctx.gpr[r] = 0x1111111100000000ull * (r - 13) + r;
    ppu_call_and_drain(fn, &ctx);
    for (unsigned r = 14; r < 32; r++) EXPECT_EQ(ctx.gpr[r], 0x1111111100000000ull * (r - 13) + r) << "r" << r;
    EXPECT_EQ(ctx.lr, 0x00C0FFEEu);
    EXPECT_EQ(ctx.gpr[1], sp);
    // The save area itself was overwritten.
    for (uint32_t off = 8; off <= 144; off += 8) EXPECT_EQ(kt::peek64(sp - off), ~0ull) << off;
}

// A caller skips reading back only what its callee provably leaves as it
// was: a saved register one return path leaves changed, the target a tail
// branch on one path leaves in the slot, r1 popped by loading a back chain
// whose store the null page dropped. A register one path into a join
// changed reaches the context before the call after the join. And a saved
// register restored on a path where the context took another value is
// stored again at the return.
TEST_F(Kernels, CallersSeeWhatTheirCalleesChangedOnEveryPath) {
    const kernels_image image;
    struct call_case {
        const char* fn;
        uint64_t r3;
        uint64_t sp;        // r1 at the call
        uint64_t result;    // r3 after it
    };
    const uint64_t sp = VM_MAIN_STACK_TOP - 0x1000;
    // The push's store at 0xFE0 is dropped; the pop then loads this.
    const uint32_t low_sp = 0x1000, held = kt::peek32(low_sp - 32), held_lo = kt::peek32(low_sp - 28);
    kt::poke32(low_sp - 32, 0);
    kt::poke32(low_sp - 28, 0x4321);
    const call_case cases[] = {
        {"edge_kept_caller", 0, sp, 5},
        {"edge_kept_caller", 1, sp, 77},
        {"edge_tail_caller", 0, sp, 99},
        {"edge_tail_caller", 1, sp, 1},
        {"edge_backchain_caller", 0, low_sp, 0x4321},
        {"edge_join_call", 1, sp, 7},
        {"edge_join_call", 0, sp, 0x2020},
    };
    for (const call_case& c : cases) {
        SCOPED_TRACE(std::string(c.fn) + " r3 = " + std::to_string(c.r3));
        ppu_fn fn = image.fn(c.fn);
        ASSERT_TRUE(fn);
        alignas(16) ppu_context ctx{};
        ctx.gpr[1] = c.sp;
        ctx.gpr[3] = c.r3;
        ctx.gpr[20] = 0x2020;
        kt::StdCapture err(2);  // the null page's report
        ppu_call_and_drain(fn, &ctx);
        err.take();
        EXPECT_EQ(ctx.gpr[3], c.result);
    }
    kt::poke32(low_sp - 32, held);
    kt::poke32(low_sp - 28, held_lo);
    ppu_fn join = image.fn("edge_join_restore");
    ASSERT_TRUE(join);
    for (uint64_t r3 : {0ull, 1ull}) {
        alignas(16) ppu_context ctx{};
        ctx.gpr[1] = sp;
        ctx.gpr[3] = r3;
        ctx.gpr[30] = 0x3030;
        ppu_call_and_drain(join, &ctx);
        EXPECT_EQ(ctx.gpr[30], 0x3030u) << r3;
        EXPECT_EQ(ctx.gpr[1], sp) << r3;
    }
}

// A run of stores through r1 stores every value where the guest put it
// when its span lies in one page, when it crosses into the next (each store
// then takes its own path), and drops them all when the stack lies in the
// null page. Every page it stores into is stamped after a reader's take.
TEST_F(Kernels, AFramesRunOfStoresIsStoredWhereverTheStackLies) {
    const kernels_image image;
    ppu_fn fn = image.fn("edge_frame_saves");
    ASSERT_TRUE(fn);
    const uint32_t page = VM_MAIN_STACK_TOP - 0x4000;
    struct stack_case {
        const char* name;
        uint32_t sp;
        bool stored;
    } cases[] = {
        {"inside one page", page + 0x800, true},
        {"across a page end", page, true},
        {"in the null page", 0x800, false},
    };
    const uint32_t offsets[] = {0u - 24, 0u - 16, 0u - 8, 16, 0u - 64};
    for (const stack_case& c : cases) {
        SCOPED_TRACE(c.name);
        uint64_t before[5];
        for (unsigned k = 0; k < 5; k++) {
            before[k] = kt::peek64(c.sp + offsets[k]);
            kt::poke64(c.sp + offsets[k], 0x5A5A5A5A5A5A5A5Aull + k);
        }
        alignas(16) ppu_context ctx{};
        ctx.gpr[1] = c.sp;
        ctx.gpr[29] = 0x2929;
        ctx.gpr[30] = 0x3030;
        ctx.gpr[31] = 0x3131;
        ctx.lr = 0x1234;
        const uint64_t taken = vm_stamp_take();
        kt::StdCapture err(2);  // the null page's reports
        ppu_call_and_drain(fn, &ctx);
        err.take();
        const uint64_t want[5] = {0x2929, 0x3030, 0x3131, 0x1234, c.sp};
        for (unsigned k = 0; k < 5; k++) {
            EXPECT_EQ(kt::peek64(c.sp + offsets[k]), c.stored ? want[k] : 0x5A5A5A5A5A5A5A5Aull + k) << k;
            if (c.stored) {
                EXPECT_GT(g_guest_page_gen[(c.sp + offsets[k]) >> 12], taken) << k;
            }
            kt::poke64(c.sp + offsets[k], before[k]);
        }
        EXPECT_EQ(ctx.gpr[1], c.sp);
    }
}

// A trap whose condition holds names the instruction and its function and
// ends the run with the trap's status; one whose condition fails runs on.
// A function that calls itself runs every other level inline in its caller's
// host frame: stores of those levels into the null page are dropped as any
// level's are, their loads read it, and the recursion goes on with what
// they read.
TEST_F(Kernels, ARecursionsInlineLevelsMeetTheNullPageAsItsCalledOnesDo) {
    const kernels_image image;
    // A C function's symbol names its descriptor, whose first word is the code.
    const pgen_elf_symbol* desc = pgen_elf_symbol_named(image.elf, "edge_rec_store");
    ASSERT_TRUE(desc);
    ppu_fn fn = ppu_lookup_function((uint32_t)kt::peek64((uint32_t)desc->value));
    ASSERT_TRUE(fn);
    const uint32_t slots = 0x100;
    uint32_t kept[4], before[4];
    for (unsigned k = 0; k < 4; k++) {
        kept[k] = kt::peek32(slots + 4 * k);
        kt::poke32(slots + 4 * k, before[k] = 0x01010101u * (k + 1));
    }
    alignas(16) ppu_context ctx{};
    ctx.gpr[1] = VM_MAIN_STACK_TOP - 0x1000;
    ctx.gpr[3] = slots;
    ctx.gpr[4] = 9;
    kt::StdCapture err(2);
    ppu_call_and_drain(fn, &ctx);
    err.take();
    uint32_t expected = 0;
    for (unsigned n = 1; n <= 9; n++) expected = expected * 3 + before[n & 3];
    EXPECT_EQ((uint32_t)ctx.gpr[3], expected);
    for (unsigned k = 0; k < 4; k++) EXPECT_EQ(kt::peek32(slots + 4 * k), before[k]) << k;
    EXPECT_EQ(ctx.gpr[1], VM_MAIN_STACK_TOP - 0x1000);
    for (unsigned k = 0; k < 4; k++) kt::poke32(slots + 4 * k, kept[k]);
}

TEST_F(Kernels, ATakenTrapReportsWhereItStoppedAndEndsTheRun) {
    ASSERT_NE(ppu_load_elf(KT_KERNELS_IMAGE), 0u);
    ppu_recomp_register();
    pgen_elf elf;
    std::string err;
    ASSERT_TRUE(pgen_elf_load(KT_KERNELS_IMAGE, &elf, &err)) << err;
    const pgen_elf_symbol* sym = pgen_elf_symbol_named(elf, "edge_trap_if");
    ASSERT_TRUE(sym);
    const uint32_t entry = (uint32_t)sym->value;
    ppu_fn fn = ppu_lookup_function(entry);
    ASSERT_TRUE(fn);
    alignas(16) ppu_context ctx{};
    ctx.gpr[1] = VM_MAIN_STACK_TOP - 0x1000;
    ctx.gpr[3] = 8;
    fn(&ctx);
    EXPECT_EQ(ctx.gpr[3], 1u);
    char expected[96];
    // The last line (a child that starts afresh loads the image first).
    snprintf(expected, sizeof expected, "(^|\n)\\[ppu\\] trap at 0x%08X in func_%08X\n$", entry + 4, entry);
    ctx.gpr[3] = 7;
    // Threads an earlier test of this process left would be forked
    // mid-flight: the child starts afresh instead.
    const std::string style = GTEST_FLAG_GET(death_test_style);
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(fn(&ctx), ::testing::ExitedWithCode(PPU_TRAP_EXIT_STATUS), expected);
    GTEST_FLAG_SET(death_test_style, style);
}

// A counted loop tests its loads' window once, before it, and then loads
// without a test each; a loop whose addresses leave the window anywhere runs
// as written, every load with its own test: past the bound its loads read 0,
// at the GCM reference word the poll runs first. (edge_sum_singles: f1 += n
// singles through lfsu; edge_sum_words: the same through lwzu;
// edge_sum_vectors: v2 += n vectors through lvx.)
unsigned g_ref_polls = 0;

TEST_F(Kernels, ALoopTestsItsWindowOnceElseEveryLoad) {
    const kernels_image image;
    ppu_fn sum_singles = image.fn("edge_sum_singles"), sum_vectors = image.fn("edge_sum_vectors");
    ppu_fn sum_words = image.fn("edge_sum_words");
    ASSERT_TRUE(sum_singles && sum_vectors && sum_words);
    // The sum of n singles, and of the same n words read as integers.
    auto call = [](ppu_fn fn, uint32_t p, uint32_t n) {
        alignas(16) ppu_context ctx{};
        ctx.gpr[1] = VM_MAIN_STACK_TOP - 0x1000;
        ctx.gpr[3] = p;
        ctx.gpr[4] = n;
        fn(&ctx);
        return ctx;
    };
    auto sum = [&](uint32_t p, uint32_t n) { return call(sum_singles, p, n).fpr[1]; };
    auto words = [&](uint32_t p, uint32_t n) { return call(sum_words, p, n).gpr[3]; };
    auto put = [](uint32_t ea, std::initializer_list<float> v) {
        for (float f : v) kt::poke32(ea, std::bit_cast<uint32_t>(f)), ea += 4;
    };
    put(0x00300000, {1, 2, 4, 8});
    EXPECT_EQ(sum(0x00300000, 4), 15.0);
    const uint64_t all = 0x3F800000ull + 0x40000000 + 0x40800000 + 0x41000000;
    EXPECT_EQ(words(0x00300000, 4), all);

    const uint32_t bound = ppu_vm_size;
    put(0x003FFFF8, {1, 2, 4, 8});
    ppu_vm_size = 0x00400000;
    {
        kt::StdCapture quiet(2);  // the out-of-range reports
        EXPECT_EQ(sum(0x003FFFF8, 4), 3.0);
        EXPECT_EQ(words(0x003FFFF8, 4), 0x3F800000ull + 0x40000000);
    }
    ppu_vm_size = bound;

    static const ppu_gcm_hooks counting = {nullptr, [](void*) {}, [](void*) { g_ref_polls++; }};
    ppu_gcm_hooks_install(&counting);
    const uint32_t ref = ppu_hle_inject_base + 0x2008;
    put(ref - 8, {1, 2, 4, 8});
    EXPECT_EQ(sum(ref - 8, 4), 15.0);
    EXPECT_EQ(g_ref_polls, 1u);
    EXPECT_EQ(words(ref - 8, 4), all);
    EXPECT_EQ(g_ref_polls, 2u);
    ppu_gcm_hooks_install(nullptr);

    for (uint32_t i = 0; i < 12; i++) kt::poke32(0x00310000 + 4 * i, std::bit_cast<uint32_t>((float)(i + 1)));
    const ppu_context ctx = call(sum_vectors, 0x00310000, 3);
    for (uint32_t lane = 0; lane < 4; lane++) {
        uint32_t be;
        memcpy(&be, ctx.vr[2] + 4 * lane, 4);
        EXPECT_EQ(std::bit_cast<float>(vm_bswap32(be)), 3.0f * (float)(lane + 5)) << lane;
    }
}

// A loop's load from a base plus a masked index (a table lookup) is tested
// once for every index the mask allows; where that range leaves the window
// or holds the GCM reference word, though the loads made stay clear of
// both, the loop runs as written with the same sums, and a load that does
// reach either is served as the per-load test serves it (edge_table_sum).
TEST_F(Kernels, ATableLookupInALoopTestsTheMasksWholeRangeOnce) {
    const kernels_image image;
    ppu_fn table_sum = image.fn("edge_table_sum");
    ASSERT_TRUE(table_sum);
    auto sum = [&](uint32_t table, uint32_t n) {
        alignas(16) ppu_context ctx{};
        ctx.gpr[1] = VM_MAIN_STACK_TOP - 0x1000;
        ctx.gpr[3] = table;
        ctx.gpr[4] = n;
        table_sum(&ctx);
        return ctx.gpr[3];
    };
    auto fill = [](uint32_t table, uint32_t words) {
        for (uint32_t i = 0; i < words; i++) kt::poke32(table + 4 * i, i + 1);
    };
    // Inside: the 256 entries once and again, each index masked.
    fill(0x00340000, 256);
    EXPECT_EQ(sum(0x00340000, 512), 2u * (256u * 257 / 2));

    // The mask's range crosses the bound, the loads do not; then they do.
    const uint32_t bound = ppu_vm_size;
    ppu_vm_size = 0x00400000;
    // A table whose last entry ends at the bound is inside: every entry
    // read, the last one included.
    fill(0x003FFC00, 256);
    EXPECT_EQ(sum(0x003FFC00, 256), 256u * 257 / 2);
    fill(0x003FFE00, 128);
    EXPECT_EQ(sum(0x003FFE00, 4), 10u);
    {
        kt::StdCapture quiet(2);  // the out-of-range reports
        EXPECT_EQ(sum(0x003FFE00, 130), 128u * 129 / 2);
    }
    ppu_vm_size = bound;

    // The range holds the reference word: the loads that miss it run no
    // poll, the one that reads it runs one.
    static const ppu_gcm_hooks counting = {nullptr, [](void*) {}, [](void*) { g_ref_polls++; }};
    ppu_gcm_hooks_install(&counting);
    const uint32_t ref = ppu_hle_inject_base + 0x2008;
    fill(ref - 0x100, 4);
    fill(ref - 8, 4);
    const unsigned polls = g_ref_polls;
    EXPECT_EQ(sum(ref - 0x100, 4), 10u);
    EXPECT_EQ(g_ref_polls, polls);
    EXPECT_EQ(sum(ref - 8, 4), 10u);
    EXPECT_EQ(g_ref_polls, polls + 1);
    ppu_gcm_hooks_install(nullptr);
}

// A counted loop's stores the same: tested once, they still ask their
// page's fast state each; past the bound they are dropped (edge_fill_words:
// n words set through stwu).
TEST_F(Kernels, ALoopsStoresTestTheirWindowOnceElseEveryStore) {
    const kernels_image image;
    ppu_fn fill = image.fn("edge_fill_words");
    ASSERT_TRUE(fill);
    auto run = [&](uint32_t p, uint32_t n, uint32_t v) {
        alignas(16) ppu_context ctx{};
        ctx.gpr[1] = VM_MAIN_STACK_TOP - 0x1000;
        ctx.gpr[3] = p;
        ctx.gpr[4] = n;
        ctx.gpr[5] = v;
        fill(&ctx);
    };
    run(0x00330000, 4, 0x11223344);
    for (uint32_t i = 0; i < 4; i++) EXPECT_EQ(kt::peek32(0x00330000 + 4 * i), 0x11223344u) << i;
    // Stores there first, so that both pages are in their fast state.
    run(0x003FFFF8, 4, 0xA5A5A5A5);
    run(0x003FFFF8, 4, 0xA5A5A5A5);
    const uint32_t bound = ppu_vm_size;
    ppu_vm_size = 0x00400000;
    {
        kt::StdCapture quiet(2);  // the out-of-range reports
        run(0x003FFFF8, 4, 0x55667788);
    }
    ppu_vm_size = bound;
    EXPECT_EQ(kt::peek32(0x003FFFF8), 0x55667788u);
    EXPECT_EQ(kt::peek32(0x003FFFFC), 0x55667788u);
    EXPECT_EQ(kt::peek32(0x00400000), 0xA5A5A5A5u);
    EXPECT_EQ(kt::peek32(0x00400004), 0xA5A5A5A5u);
}

// A single that only stores take is loaded as its word: every bit pattern,
// signalling NaNs and denormals among them, reaches memory unchanged, and
// the register still holds the single widened (edge_copy_singles).
TEST_F(Kernels, SinglesThatOnlyStoresTakeKeepEveryBit) {
    const kernels_image image;
    ppu_fn copy = image.fn("edge_copy_singles");
    ASSERT_TRUE(copy);
    const uint32_t words[] = {0x7F800001, 0x3F800000, 0xFFC00001, 0x00000001, 0x80000000, 0x807FFFFF, 0x7F800000, 0x7FBFFFFF};
    const uint32_t src = 0x00340000, dst = 0x00341000, once = 0x00342000;
    const unsigned n = sizeof words / sizeof words[0];
    for (unsigned i = 0; i < n; i++) kt::poke32(src + 4 * i, words[i]);
    alignas(16) ppu_context ctx{};
    ctx.gpr[1] = VM_MAIN_STACK_TOP - 0x1000;
    ctx.gpr[3] = src;
    ctx.gpr[4] = dst;
    ctx.gpr[5] = n;
    ctx.gpr[6] = once;
    copy(&ctx);
    for (unsigned i = 0; i < n; i++) EXPECT_EQ(kt::peek32(dst + 4 * i), words[i]) << i;
    EXPECT_EQ(kt::peek32(once), words[0]);
    EXPECT_EQ(std::bit_cast<uint64_t>(ctx.fpr[1]), std::bit_cast<uint64_t>(ppu_lfs_bits(words[0])));
    EXPECT_EQ(std::bit_cast<uint64_t>(ctx.fpr[0]), std::bit_cast<uint64_t>(ppu_lfs_bits(words[n - 1])));
    for (unsigned i = 0; i < n; i++) kt::poke32(src + 4 * i, 0), kt::poke32(dst + 4 * i, 0);
    kt::poke32(once, 0);
}

// A splat of an element that lvewx has just loaded: the word in every
// element where the load put it there, else zeros, at every place of the
// word in its block and with the address's low bits set, straight and in a
// counted loop (edge_splat_word).
TEST_F(Kernels, ASplatOfAnElementLoadIsTheTwoInstructions) {
    const kernels_image image;
    ppu_fn splat = image.fn("edge_splat_word");
    ASSERT_TRUE(splat);
    const uint32_t block = 0x00343000, word = 0x3F800000;  // 1.0
    for (uint32_t off : {0u, 4u, 8u, 12u, 1u, 7u, 14u}) {
        const uint32_t at = (off & 0xC) / 4;
        for (unsigned i = 0; i < 4; i++) kt::poke32(block + 4 * i, i == at ? word : 0xDEADBEEF);
        alignas(16) ppu_context ctx{};
        ctx.gpr[1] = VM_MAIN_STACK_TOP - 0x1000;
        ctx.gpr[3] = block + off;
        ctx.gpr[4] = 3;
        splat(&ctx);
        auto element = [&](unsigned r, unsigned l) {
            uint32_t v = 0;
            for (unsigned k = 0; k < 4; k++) v = v << 8 | ctx.vr[r][4 * l + k];
            return v;
        };
        for (unsigned l = 0; l < 4; l++) {
            EXPECT_EQ(element(1, l), l == at ? word : 0u) << off << " " << l;
            EXPECT_EQ(element(2, l), at == 2 ? word : 0u) << off << " " << l;
            EXPECT_EQ(element(3, l), at == 1 ? word : 0u) << off << " " << l;
            EXPECT_EQ(element(4, l), at == 0 ? 0x40400000u : 0u) << off << " " << l;  // 3.0
            EXPECT_EQ(element(5, l), at == 0 ? word : 0u) << off << " " << l;
        }
    }
    for (unsigned i = 0; i < 4; i++) kt::poke32(block + 4 * i, 0);
}

// A run of vector float operations shares one test: its results are the
// operations' own, one by one, also where a NaN, an infinity or, with NJ
// set, a denormal in any lane sends the run to its operations' own paths,
// and where the first NaN comes from an operation inside the run
// (edge_float_run, against the image helpers in the same order).
TEST_F(Kernels, ARunOfVectorFloatOperationsIsExactWhereverItsTestFails) {
    const kernels_image image;
    ppu_fn run = image.fn("edge_float_run");
    ASSERT_TRUE(run);
    const uint32_t lanes[][3][4] = {
        {{0x3F800000, 0x40000000, 0x40400000, 0x40800000}, {0x3F000000, 0x3E800000, 0x40A00000, 0xBF800000}, {0, 0x80000000, 0x3F800000, 0x41200000}},
        {{0x3F800000, 0x7FC00001, 0x40400000, 0x40800000}, {0x3F000000, 0x3E800000, 0x7F800001, 0xBF800000}, {0, 0x80000000, 0x3F800000, 0x41200000}},
        {{0x7F800000, 0x40000000, 0x40400000, 0x40800000}, {0x3F000000, 0xFF800000, 0x40A00000, 0xBF800000}, {0xFF800000, 0x80000000, 0x3F800000, 0x41200000}},
        {{0x00000001, 0x00800000, 0x40400000, 0x80000003}, {0x3F000000, 0x3E800000, 0x00400000, 0xBF800000}, {0, 0x00000010, 0x3F800000, 0x41200000}},
        // The first NaN only in v5 = v4 - v2, infinity less infinity.
        {{0x3F800000, 0x3F800000, 0x3F800000, 0x3F800000}, {0x3F000000, 0x7F800000, 0x40A00000, 0xBF800000}, {0, 0, 0x3F800000, 0x41200000}},
    };
    for (const auto& in : lanes)
        for (uint32_t vscr : {0u, (uint32_t)PPU_VSCR_NJ}) {
            alignas(16) ppu_context ctx{};
            ctx.gpr[1] = VM_MAIN_STACK_TOP - 0x1000;
            ctx.vscr = vscr;
            alignas(16) uint8_t v[7][16] = {};
            for (unsigned r = 0; r < 3; r++)
                for (unsigned l = 0; l < 4; l++)
                    for (unsigned k = 0; k < 4; k++) v[r + 1][4 * l + k] = ctx.vr[r + 1][4 * l + k] = (uint8_t)(in[r][l] >> (24 - 8 * k));
            run(&ctx);
            vmx_vmaddfp(v[3], v[1], v[3], v[2], vscr);
            vmx_vaddfp(v[4], v[3], v[1], vscr);
            vmx_vsubfp(v[5], v[4], v[2], vscr);
            vmx_vnmsubfp(v[1], v[5], v[3], v[2], vscr);
            vmx_vrefp(v[6], v[1], vscr);
            for (unsigned r = 1; r < 7; r++)
                EXPECT_EQ(memcmp(ctx.vr[r], v[r], 16), 0) << "v" << r << " lanes " << std::hex << in[0][0] << " VSCR " << vscr;
        }
}

// The same for single-precision operations with loads between them, one
// moved ahead of the run and two renamed, one of those live out of the run
// and one overwritten in it (edge_single_run): against the double helpers in
// the guest's order. A NaN or infinity in any operand sends the run to its
// operations' own paths.
TEST_F(Kernels, ARunOfSingleOperationsIsExactWhereverItsTestFails) {
    const kernels_image image;
    ppu_fn run = image.fn("edge_single_run");
    ASSERT_TRUE(run);
    const uint32_t cases[][5] = {
        {0x3F800000, 0x40000000, 0x40400000, 0x40800000, 0x40A00000},
        {0x3FC00000, 0xC0200000, 0x3E800000, 0x3F000001, 0xBF400000},
        {0x7F800000, 0x00000000, 0x40400000, 0x40800000, 0x3F800000},
        {0x7FC00001, 0x40000000, 0x7F800001, 0x40800000, 0x3F800000},
        {0x7F7FFFFF, 0x7F7FFFFF, 0xFF800000, 0x7F800000, 0x00000000},
        {0x00000001, 0x3F000000, 0x80000001, 0x00800000, 0x00000003},
        {0x3F800000, 0x3F800000, 0x3F800000, 0x00000000, 0x7F800000},
        {0x3F800000, 0x3F800000, 0x3F800000, 0x40000000, 0xFFC00000},
    };
    for (const auto& c : cases) {
        for (unsigned i = 0; i < 5; i++) kt::poke32(0x00320000 + 4 * i, c[i]);
        alignas(16) ppu_context ctx{};
        ctx.gpr[1] = VM_MAIN_STACK_TOP - 0x1000;
        ctx.gpr[3] = 0x00320000;
        run(&ctx);
        auto single = [](uint32_t u) { return ppu_lfs_bits(u); };
        const double f3 = ppu_fmuls(single(c[0]), single(c[1]));
        const double f4 = ppu_fadds(f3, single(c[0]));
        const double f6 = ppu_fsubs(f4, single(c[2]));
        const double f1 = ppu_fmuls(single(c[4]), single(c[3]));
        const double want[7] = {0, f1, single(c[2]), f3, f4, single(c[3]), f6};
        for (unsigned r = 1; r < 7; r++)
            EXPECT_EQ(std::bit_cast<uint64_t>(ctx.fpr[r]), std::bit_cast<uint64_t>(want[r])) << "f" << r << " " << std::hex << c[0];
    }
    for (unsigned i = 0; i < 5; i++) kt::poke32(0x00320000 + 4 * i, 0);
}

// Every register of two contexts, bit for bit.
void expect_same_registers(const ppu_context& got, const ppu_context& want, const std::string& what) {
    for (unsigned r = 0; r < 32; r++) {
        EXPECT_EQ(got.gpr[r], want.gpr[r]) << "r" << r << " " << what;
        EXPECT_EQ(std::bit_cast<uint64_t>(got.fpr[r]), std::bit_cast<uint64_t>(want.fpr[r])) << "f" << r << " " << what;
        EXPECT_EQ(memcmp(got.vr[r], want.vr[r], 16), 0) << "v" << r << " " << what;
    }
    EXPECT_EQ(got.cr, want.cr) << what;
    EXPECT_EQ(got.xer, want.xer) << what;
    EXPECT_EQ(got.ctr, want.ctr) << what;
    EXPECT_EQ(got.vscr, want.vscr) << what;
}

// A counted loop of loads and float runs alone tests its runs once, at its
// exit, and when that test fails runs again as written from its entry:
// every register ends as the operations one by one leave it, wherever the
// special value comes (the first, a middle or the last of one, two or five
// iterations), whether its NaN stays in a register the run reads back (f1,
// v1) or reaches the next iteration only through another (f2 by way of f4),
// and for the vectors with NJ clear and set (edge_dot_singles,
// edge_dot_vectors, against the helpers in the guest's order).
TEST_F(Kernels, ALoopTestingItsRunsAtItsExitEndsAsTheOperationsOneByOne) {
    const kernels_image image;
    ppu_fn singles = image.fn("edge_dot_singles"), vectors = image.fn("edge_dot_vectors");
    ASSERT_TRUE(singles && vectors);
    constexpr uint32_t A = 0x00360000, B = 0x00360100;
    constexpr uint32_t PINF = 0x7F800000, NINF = 0xFF800000;
    // The word put into a[p] (one lane of it for the vectors) and the
    // accumulators' first values: f1 (v1) and f4 (v4).
    struct kind {
        uint32_t word, acc, factor;
    };
    const kind kinds[] = {
        {0x3FC00000, 0x3F800000, 0x3F800000},  // nothing special
        {0x7F800001, 0x3F800000, 0x3F800000},  // a signalling NaN with a payload
        {0xFFC00123, 0x3F800000, 0x3F800000},  // a negative quiet NaN
        {PINF, NINF, 0x3F800000},              // f1 meets infinity less infinity
        {0x00000000, 0x3F800000, PINF},        // f2 alone meets zero times infinity
        {0x00000001, 0x3F800000, 0x3F800000},  // a denormal product
        {0x00800000, 0x3F800000, 0x3F000000},  // a denormal from normals
        {0x7F7FFFFF, 0x3F800000, 0x40000000},  // overflow to infinity
    };
    auto plain = [](uint32_t i) { return std::bit_cast<uint32_t>(0.75f + 0.5f * (float)i); };
    // r3 -> a, r4 -> b, r5 = n, r6 = 40.
    auto entry = [](uint32_t n, uint32_t vscr) {
        ppu_context c{};
        c.gpr[1] = VM_MAIN_STACK_TOP - 0x1000;
        c.gpr[3] = A;
        c.gpr[4] = B;
        c.gpr[5] = n;
        c.gpr[6] = 40;
        c.vscr = vscr;
        return c;
    };
    for (uint32_t n : {1u, 2u, 5u})
        for (uint32_t p : {0u, n / 2, n - 1})
            for (const kind& k : kinds) {
                const std::string what = "n " + std::to_string(n) + " at " + std::to_string(p) + " word " +
                                         std::to_string(k.word);
                // The singles.
                for (uint32_t i = 0; i < n; i++) {
                    kt::poke32(A + 4 * i, i == p ? k.word : plain(i));
                    kt::poke32(B + 4 * i, plain(i + 3));
                }
                alignas(16) ppu_context ctx = entry(n, 0);
                ctx.fpr[1] = ppu_lfs_bits(k.acc);
                ctx.fpr[4] = ppu_lfs_bits(k.factor);
                ppu_context want = ctx;
                want.fpr[1] = ppu_frsp(want.fpr[1]);
                want.fpr[4] = ppu_frsp(want.fpr[4]);
                for (uint32_t i = 0; i < n; i++) {
                    want.fpr[12] = ppu_lfs_bits(kt::peek32(A + 4 * i));
                    want.fpr[11] = ppu_lfs_bits(kt::peek32(B + 4 * i));
                    want.fpr[10] = ppu_fmuls(want.fpr[12], want.fpr[11]);
                    want.fpr[1] = ppu_fadds(want.fpr[1], want.fpr[10]);
                    want.fpr[2] = ppu_fmuls(want.fpr[10], want.fpr[4]);
                    want.fpr[4] = want.fpr[2];
                }
                want.gpr[3] = A + 4 * n - 4;
                want.gpr[4] = B + 4 * n - 4;
                want.gpr[6] = 40 + n;
                want.ctr = 0;
                singles(&ctx);
                expect_same_registers(ctx, want, "singles " + what);

                // The vectors: the word in lane p % 4 of a[p].
                auto put = [](uint8_t* img, unsigned lane, uint32_t w) {
                    for (unsigned b = 0; b < 4; b++) img[4 * lane + b] = (uint8_t)(w >> (24 - 8 * b));
                };
                for (uint32_t vscr : {0u, (uint32_t)PPU_VSCR_NJ}) {
                    for (uint32_t i = 0; i < n; i++)
                        for (unsigned l = 0; l < 4; l++) {
                            kt::poke32(A + 16 * i + 4 * l, i == p && l == p % 4 ? k.word : plain(i + l));
                            kt::poke32(B + 16 * i + 4 * l, plain(i + 3 - l));
                        }
                    alignas(16) ppu_context vctx = entry(n, vscr);
                    for (unsigned l = 0; l < 4; l++) {
                        put(vctx.vr[1], l, l == p % 4 ? k.acc : plain(l));
                        put(vctx.vr[4], l, l == p % 4 ? k.factor : 0x3F800000);
                        put(vctx.vr[0], l, 0x80000000);
                    }
                    ppu_context vwant = vctx;
                    for (uint32_t i = 0; i < n; i++) {
                        for (unsigned b = 0; b < 16; b++) {
                            vwant.vr[12][b] = kt::peek8(A + 16 * i + b);
                            vwant.vr[11][b] = kt::peek8(B + 16 * i + b);
                        }
                        vmx_vmaddfp(vwant.vr[10], vwant.vr[12], vwant.vr[0], vwant.vr[11], vscr);
                        vmx_vaddfp(vwant.vr[1], vwant.vr[1], vwant.vr[10], vscr);
                        vmx_vmaddfp(vwant.vr[2], vwant.vr[10], vwant.vr[0], vwant.vr[4], vscr);
                        memcpy(vwant.vr[4], vwant.vr[2], 16);
                    }
                    vwant.gpr[9] = 16 * n;
                    vwant.gpr[6] = 40 + n;
                    vwant.ctr = 0;
                    vectors(&vctx);
                    expect_same_registers(vctx, vwant, "vectors VSCR " + std::to_string(vscr) + " " + what);
                }
            }
    for (uint32_t i = 0; i < 80; i++) kt::poke32(A + 4 * i, 0), kt::poke32(B + 4 * i, 0);
}

// The same for a loop that stores as it goes: a single stored to a stack
// slot and loaded back by lvewx in the same iteration, where running again
// stores the same values and reads the slot only after its store. Where a
// load of the loop reads the slot too (its singles run over it), the loop
// tests in every iteration instead. Every register and the slot end as the
// operations one by one leave them (edge_splat_products).
TEST_F(Kernels, ALoopThatStoresTestsItsRunsAtItsExitOnlyWhereRunningAgainReadsTheSame) {
    const kernels_image image;
    ppu_fn products = image.fn("edge_splat_products");
    ASSERT_TRUE(products);
    constexpr uint32_t SP = VM_MAIN_STACK_TOP - 0x1000, SLOT = SP - 64, B = 0x00360200;
    auto plain = [](uint32_t i) { return std::bit_cast<uint32_t>(0.75f + 0.5f * (float)i); };
    auto put = [](uint8_t* img, unsigned lane, uint32_t w) {
        for (unsigned b = 0; b < 4; b++) img[4 * lane + b] = (uint8_t)(w >> (24 - 8 * b));
    };
    const uint32_t words[][2] = {
        // a[p], and lane 0 of v1 at the entry
        {0x3FC00000, 0x3F800000},  // nothing special
        {0xFFC00123, 0x3F800000},  // a negative quiet NaN
        {0x7F800000, 0xFF800000},  // infinity less infinity in v1
        {0x00000001, 0x3F800000},  // a denormal product
        {0x00800000, 0x3F800000},  // a denormal from normals (b's lane 0 is a half)
    };
    for (uint32_t n : {1u, 2u, 5u})
        for (uint32_t p : {0u, n / 2, n - 1})
            for (const auto& w : words)
                for (uint32_t vscr : {0u, (uint32_t)PPU_VSCR_NJ})
                    for (bool over_slot : {false, true}) {
                        // The singles lie apart, or run over the slot at p.
                        const uint32_t a = over_slot ? SLOT - 4 * p : 0x00360000;
                        auto setup = [&] {
                            for (uint32_t i = 0; i < n; i++) {
                                kt::poke32(a + 4 * i, i == p ? w[0] : plain(i));
                                for (unsigned l = 0; l < 4; l++) kt::poke32(B + 16 * i + 4 * l, l ? plain(i + l) : 0x3F000000);
                            }
                        };
                        alignas(16) ppu_context ctx{};
                        ctx.gpr[1] = SP;
                        ctx.gpr[3] = a;
                        ctx.gpr[4] = B;
                        ctx.gpr[5] = n;
                        ctx.gpr[6] = 48;
                        ctx.vscr = vscr;
                        for (unsigned l = 0; l < 4; l++) {
                            put(ctx.vr[1], l, l ? plain(l) : w[1]);
                            put(ctx.vr[12], l, 0x80000000);
                        }
                        // The operations one by one, on guest memory.
                        setup();
                        ppu_context want = ctx;
                        for (uint32_t i = 0; i < n; i++) {
                            for (unsigned b = 0; b < 16; b++) want.vr[13][b] = kt::peek8(B + 16 * i + b);
                            const uint32_t word = kt::peek32(a + 4 * i);
                            want.fpr[0] = ppu_lfs_bits(word);
                            kt::poke32(SLOT, word);
                            for (unsigned l = 0; l < 4; l++) put(want.vr[0], l, kt::peek32(SLOT));
                            vmx_vmaddfp(want.vr[0], want.vr[0], want.vr[12], want.vr[13], vscr);
                            vmx_vaddfp(want.vr[1], want.vr[1], want.vr[0], vscr);
                        }
                        want.gpr[9] = 16 * n;
                        want.gpr[10] = a + 4 * n - 4;
                        want.gpr[11] = SP - 112;
                        want.ctr = 0;
                        const uint32_t slot = kt::peek32(SLOT);
                        setup();
                        products(&ctx);
                        const std::string what = "n " + std::to_string(n) + " at " + std::to_string(p) + " word " +
                                                 std::to_string(w[0]) + " VSCR " + std::to_string(vscr) +
                                                 (over_slot ? " over the slot" : "");
                        expect_same_registers(ctx, want, what);
                        EXPECT_EQ(kt::peek32(SLOT), slot) << what;
                    }
    for (uint32_t i = 0; i < 20; i++) kt::poke32(B + 4 * i, 0), kt::poke32(0x00360000 + 4 * i, 0);
}

// The generated functions share one section: every row lies below its end,
// and the lookup names nothing from the end on.
TEST(GeneratedCode, TheLookupKnowsWhereTheGeneratedCodeEnds) {
    ASSERT_NE(function_table_code_end, nullptr);
    const uintptr_t end = reinterpret_cast<uintptr_t>(function_table_code_end);
    uintptr_t top = 0;
    for (uint64_t i = 0; i < function_table_count; i++) {
        const uintptr_t h = reinterpret_cast<uintptr_t>(function_table[i].fn);
        EXPECT_LT(h, end) << function_table[i].name;
        top = std::max(top, h);
    }
    ppu_recomp_register();
    EXPECT_NE(ppu_prof_resolve_host(end - 1), 0u);
    EXPECT_EQ(ppu_prof_resolve_host(end), 0u);
    EXPECT_EQ(ppu_prof_resolve_host(end + 64), 0u);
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
