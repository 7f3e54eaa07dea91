// Generated code against the interpreter: every SPU program of the tests,
// the demo and the benchmarks, and seeded random programs, each translated
// at build time in both float modes, run from the same start state as
// generated code and as an interpreted job (host mode against the
// interpreter's host rules, exact mode against the SPU's), must end with
// the same registers, local store, channel state, guest memory and stop.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "generated/spu/spu_images.h"
#include "kit.h"
#include "runtime/spu/spu_channels.h"
#include "runtime/spu/spu_driver.h"
#include "runtime/spu/spu_gen.h"
#include "runtime/spu/spu_interp.h"
#include "runtime/spu/spu_lockline.h"
#include "runtime/spu/spu_mfc.h"
#include "runtime/spu/sys_spu.h"
#include "spu_kit.h"
#include "spu_test_images.h"

static const bool s_spu_hooks = (spu_install_vm_hooks(), true);

namespace {

// Guest memory the DMA programs write (the cross-check program's address).
constexpr uint32_t kEa = 0x00700000;
constexpr uint32_t kEaSize = 0x400;
// Where a return at depth 0 and the taskset entry lead: stop words, and
// regions that stop, so both runs end there alike.
constexpr uint32_t kSentinel = 0x3FFF0, kSentinelCode = 0x3333;
constexpr uint32_t kTasksetEntry = 0xA70, kTasksetCode = 0x3334;

struct image_ref {
    const spu_program_image* image;
    bool exact;
    std::string elf;
};

bool ends_with(const std::string& s, const std::string& tail) {
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// The ELF an image was generated from, by the names spu_gen_images.cmake
// gives them.
std::string elf_of(const std::string& name) {
    const std::string stem = name.substr(0, name.rfind('_'));
    const std::string mode = name.substr(name.rfind('_') + 1);
    if (stem.rfind("rnd", 0) == 0) return std::string(KT_SPU_TEST_IMAGES) + "/rnd_" + mode + "_" + stem.substr(3) + ".elf";
    if (stem.rfind("fix_", 0) == 0) return std::string(KT_SPU_FIXTURE_DIR) + "/" + stem.substr(4) + ".elf";
    if (stem.rfind("bench_", 0) == 0) return std::string(KT_SPU_TEST_IMAGES) + "/" + stem + ".elf";
    return std::string(KT_DEMO_SPU_DIR) + "/" + stem.substr(5) + ".elf";
}

std::vector<image_ref> images(bool random) {
    std::vector<image_ref> out;
    for (uint32_t i = 0; i < g_spu_program_image_count; i++) {
        const spu_program_image& im = g_spu_program_images[i];
        const std::string name = im.name;
        if ((name.rfind("rnd", 0) == 0) != random) continue;
        out.push_back({&im, ends_with(name, "_exact"), elf_of(name)});
    }
    return out;
}

spu_asm_program read_elf(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    spu_asm_program p;
    std::string err;
    EXPECT_TRUE(spu_asm_read_elf(bytes.data(), bytes.size(), &p, &err)) << path << ": " << err;
    return p;
}

void sentinel_stop(spu_context* ctx) { spu_gen_stop(ctx, kSentinelCode); }
void taskset_stop(spu_context* ctx) { spu_gen_stop(ctx, kTasksetCode); }

// The images registered once per process, with the sentinel regions beside
// them.
void register_images() {
    kt::spu_register_test_images([](int32_t id) {
        if (!spu_lookup(kSentinel, id)) spu_register_function(kSentinel, sentinel_stop);
        if (!spu_lookup(kTasksetEntry, id)) spu_register_function(kTasksetEntry, taskset_stop);
    });
}

// The stop service of both runs: the resuming stop goes on, others end.
uint32_t s_resumes = 0;
int resume_0x110(spu_context* ctx) {
    if (ctx->stop_code != 0x110) return 0;
    s_resumes++;
    ctx->status = 1;
    return 1;
}

void put_be32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; i++) p[i] = (uint8_t)(v >> (24 - 8 * i));
}

// Register values that reach every class of single (zeros of both signs,
// denormal patterns, ordinary and extended values) and of integer. Host
// float mode has NaNs, and which operand's NaN an operation returns depends
// on how the host compiler ordered them: its start states hold none (an
// exponent of 255 is an infinity there).
uint32_t random_word(std::mt19937& rng, bool nan) {
    const uint32_t sign = rng() & 0x80000000u;
    uint32_t w;
    switch (rng() % 8) {
    case 0: w = sign | (rng() & 0x7FFFFF); break;                                          // exponent 0
    case 1: w = sign | 0x7F800000u | (rng() & 0x7FFFFF); break;                            // exponent 255
    case 2: w = rng() % 64; break;                                                          // small
    case 3: w = sign | (uint32_t)(100 + rng() % 60) << 23 | (rng() & 0x7FFFFF); break;  // near 1
    default: w = (uint32_t)rng(); break;
    }
    return !nan && (w & 0x7F800000u) == 0x7F800000u ? w & 0xFF800000u : w;
}

// The start state: the image's segments in a local store of random bytes,
// random registers, full mailboxes and signal rings, the sentinel stops,
// and what the program at `entry` of a known program needs beyond that.
void start_state(spu_context* ctx, const spu_asm_program& p, const std::string& stem, uint32_t entry, uint32_t seed,
                 bool exact) {
    // One local store of random words for every program (made once: it is
    // most of the start state's cost).
    auto random_ls = [](bool nan) {
        std::vector<uint8_t> ls(sizeof ctx->ls);
        std::mt19937 rng(0x4C53);
        for (size_t a = 0; a < ls.size(); a += 4) put_be32(ls.data() + a, random_word(rng, nan));
        return ls;
    };
    static const std::vector<uint8_t> s_ls[2] = {random_ls(false), random_ls(true)};
    memset(ctx, 0, sizeof *ctx);
    ctx->ls_ptr = ctx->ls;
    memcpy(ctx->ls, s_ls[exact].data(), s_ls[exact].size());
    std::mt19937 rng(seed);
    for (const spu_asm_segment& s : p.segments) memcpy(ctx->ls + s.addr, s.bytes.data(), s.bytes.size());
    for (int r = 1; r < 128; r++)
        for (int i = 0; i < 4; i++) ctx->gpr[r][i] = random_word(rng, exact);
    ctx->gpr[0][0] = kSentinel;
    ctx->gpr[0][1] = ctx->gpr[0][2] = ctx->gpr[0][3] = 0;
    put_be32(ctx->ls + kSentinel, kSentinelCode);
    put_be32(ctx->ls + kTasksetEntry, kTasksetCode);
    ctx->srr0 = kSentinel;
    for (int i = 0; i < 64; i++) {
        spu_ring_push(&ctx->in_mbox, i == 0 ? 4 : (uint32_t)rng());
        spu_ring_push(&ctx->snr1, (uint32_t)rng());
        spu_ring_push(&ctx->snr2, (uint32_t)rng());
    }
    // DMA programs: their guest address in the argument registers, or in
    // the job descriptor's copy the job reads at r4 + 0x30.
    const uint32_t ea_args[4] = {0, kEa, 0, 0}, task_args[4] = {0x11, kEa, 0, 0};
    if (stem == "demo_spurs_pm" || stem == "demo_spu_calc") memcpy(ctx->gpr[entry == 0xA00 ? 4 : 3], ea_args, 16);
    if (stem == "demo_spurs_task") memcpy(ctx->gpr[3], task_args, 16);
    if (stem == "demo_spurs_job") {
        ctx->gpr[4][0] = 0x2000;
        put_be32(ctx->ls + 0x2030, kEa);
        put_be32(ctx->ls + 0x2034, 0x4A4F4201);
    }
    ctx->status = 1;
}

void release(spu_context* ctx) {
    spu_mfc_release(ctx);
    spu_coh_unregister(ctx);
}

// The interpreted job: the SPU's program with no generated code to hand
// back to (image -1), the stop service answered as spu_stop answers it.
void interpret(spu_context* ctx, uint32_t entry) {
    ctx->image_id = -1;
    uint32_t pc = entry;
    for (;;) {
        spu_interp_run_until(ctx, pc, 0);
        if (ctx->status != 2 || !g_spu_stop_hook || !g_spu_stop_hook(ctx) || ctx->status != 1) break;
        pc = ctx->pc;
    }
    release(ctx);
}

void generate(spu_context* ctx, int32_t image, uint32_t entry) {
    ctx->image_id = image;
    ctx->pc = entry;
    spu_fn fn = spu_lookup(entry, image);
    ASSERT_NE(fn, nullptr) << std::hex << entry;
    spu_run_with_halt(fn, ctx);
    release(ctx);
}

::testing::AssertionResult same_ring(const char* what, const spu_channel_ring& a, const spu_channel_ring& b) {
    if (a.count != b.count || a.read_index != b.read_index || (a.count && a.head != b.head) ||
        memcmp(a.ring, b.ring, sizeof a.ring) != 0)
        return ::testing::AssertionFailure() << what << " differs (count " << a.count << " vs " << b.count << ")";
    return ::testing::AssertionSuccess();
}

// Everything a run leaves that the program can see or that leaves it.
::testing::AssertionResult same_end(const spu_context& i, const spu_context& g, const std::string& gi,
                                    const std::string& gg) {
    if (i.status != g.status)
        return ::testing::AssertionFailure() << "status " << i.status << " interpreted, " << g.status << " generated";
    // A taken halt-if leaves the interpreter's stop code 0x1000 and
    // generated code's as it was.
    if (i.status == 2 && i.stop_code != g.stop_code)
        return ::testing::AssertionFailure() << std::hex << "stop 0x" << i.stop_code << " vs 0x" << g.stop_code;
    for (int r = 0; r < 128; r++)
        for (int l = 0; l < 4; l++)
            if (i.gpr[r][l] != g.gpr[r][l])
                return ::testing::AssertionFailure() << "r" << r << " lane " << l << ": 0x" << std::hex << i.gpr[r][l]
                                                     << " interpreted, 0x" << g.gpr[r][l] << " generated";
    if (memcmp(i.ls, g.ls, sizeof i.ls) != 0)
        for (uint32_t a = 0; a < sizeof i.ls; a++)
            if (i.ls[a] != g.ls[a]) return ::testing::AssertionFailure() << std::hex << "LS 0x" << a << " differs";
    for (auto& [what, a, b] : {std::tuple{"out_mbox", &i.out_mbox, &g.out_mbox},
                               std::tuple{"in_mbox", &i.in_mbox, &g.in_mbox},
                               std::tuple{"out_intr_mbox", &i.out_intr_mbox, &g.out_intr_mbox},
                               std::tuple{"snr1", &i.snr1, &g.snr1}, std::tuple{"snr2", &i.snr2, &g.snr2}}) {
        ::testing::AssertionResult r = same_ring(what, *a, *b);
        if (!r) return r;
    }
    if (memcmp(&i.mfc_lsa, &g.mfc_lsa, offsetof(spu_context, resv_ea) - offsetof(spu_context, mfc_lsa)) != 0 ||
        i.atomic_status != g.atomic_status)
        return ::testing::AssertionFailure() << "MFC channel state differs";
    if (i.event_mask != g.event_mask || i.srr0 != g.srr0 || i.int_enabled != g.int_enabled)
        return ::testing::AssertionFailure() << std::hex << "event mask 0x" << i.event_mask << "/0x" << g.event_mask
                                             << ", srr0 0x" << i.srr0 << "/0x" << g.srr0 << ", interrupts "
                                             << i.int_enabled << "/" << g.int_enabled;
    if (gi != gg) return ::testing::AssertionFailure() << "guest memory differs";
    return ::testing::AssertionSuccess();
}

class SpuGenDiff : public kt::GuestMemoryTest {
protected:
    void SetUp() override {
        register_images();
        saved_hook = g_spu_stop_hook;
        g_spu_stop_hook = resume_0x110;
        interp = kt::new_spu_context();
        gen = kt::new_spu_context();
    }
    void TearDown() override {
        g_spu_stop_hook = saved_hook;
        spu_interp_set_host_float(false);
    }

    // Runs every program (segment start) of the images both ways; the
    // number of programs run.
    uint32_t run_all(const std::vector<image_ref>& refs) {
        uint32_t programs = 0;
        kt::StdCapture quiet(2);
        for (const image_ref& ref : refs) {
            const spu_asm_program p = read_elf(ref.elf);
            const std::string name = ref.image->name, stem = name.substr(0, name.rfind('_'));
            spu_interp_set_host_float(!ref.exact);
            for (const spu_asm_segment& s : p.segments) {
                // A segment that starts with an untranslatable word holds
                // data: the interpreter faults there, generated code skips
                // the word (spu_gen_edges_test).
                const uint32_t first = (uint32_t)s.bytes[0] << 24 | s.bytes[1] << 16 | s.bytes[2] << 8 | s.bytes[3];
                if (spu_isa_decode(first) == 0) continue;
                const uint32_t seed = (uint32_t)ref.image->id * 7919u + s.addr;
                std::string guest[2];
                for (int way = 0; way < 2; way++) {
                    spu_context* c = way ? gen.get() : interp.get();
                    start_state(c, p, stem, s.addr, seed, ref.exact);
                    kt::poke_bytes(kEa, std::string(kEaSize, '\x5A').data(), kEaSize);
                    if (way) generate(c, ref.image->id, s.addr);
                    else interpret(c, s.addr);
                    guest[way] = kt::peek_bytes(kEa, kEaSize);
                }
                EXPECT_TRUE(same_end(*interp, *gen, guest[0], guest[1]))
                    << name << " at LS 0x" << std::hex << s.addr;
                programs++;
                stopped += gen->status == 2;
            }
        }
        quiet.take();
        return programs;
    }

    spu_stop_hook_fn saved_hook = nullptr;
    std::unique_ptr<spu_context> interp, gen;
    uint32_t stopped = 0;  // programs that ended with a stop, not a halt
};

TEST_F(SpuGenDiff, EveryProgramOfTheTestsDemoAndBenchmarksRunsAsInterpreted) {
    const std::vector<image_ref> refs = images(false);
    std::set<std::string> names;
    for (const image_ref& r : refs) names.insert(r.image->name);
    for (const char* want : {"fix_crosscheck_exact", "fix_stepped_host", "fix_interrupt_vector_host",
                             "bench_checksum_host", "bench_dot_exact", "bench_shufb_host", "demo_spu_demo_host",
                             "demo_spurs_pm_host", "demo_spurs_job_host", "demo_spurs_task_host",
                             "demo_spu_calc_exact"})
        EXPECT_TRUE(names.count(want)) << want;
    s_resumes = 0;
    EXPECT_GE(run_all(refs), names.size());
}

TEST_F(SpuGenDiff, SeededRandomProgramsRunAsInterpreted) {
    s_resumes = 0;
    const uint32_t n = run_all(images(true));
    EXPECT_GE(n, 1024u);
    EXPECT_GT(stopped, n * 3 / 4) << "most programs run to their final stop";
    EXPECT_GT(s_resumes, n / 4);  // the resuming stop went on, both ways
}

// The random programs hold every instruction of the table, so the two
// runs above compare every one of them.
TEST_F(SpuGenDiff, TheRandomProgramsHoldEveryInstructionOfTheTable) {
    std::set<int> seen;
    for (const image_ref& ref : images(true))
        for (const spu_asm_segment& s : read_elf(ref.elf).segments)
            for (size_t a = 0; a + 4 <= s.bytes.size(); a += 4) {
                const uint32_t w = (uint32_t)s.bytes[a] << 24 | s.bytes[a + 1] << 16 | s.bytes[a + 2] << 8 | s.bytes[a + 3];
                seen.insert(spu_isa_decode(w));
            }
    for (int op = 1; op < SPU_OP_COUNT; op++) EXPECT_TRUE(seen.count(op)) << spu_isa_rows[op].name;
}

}  // namespace
