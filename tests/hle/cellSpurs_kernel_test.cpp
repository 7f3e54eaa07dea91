// The SPURS kernel and its lanes running policy modules: generated entries
// of synthetic SPU ELF images, registered by fingerprint, run by the real
// SPU driver on the policy-module contexts; the back-off of idle
// workloads, contention, priorities, the refusals of a running module, the
// taskset context and the lock-line classification.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "fresh_process.h"
#include "kit.h"
#include "lv2_call.h"
#include "runtime/core/diag_hooks.h"
#include "runtime/core/hle_registry.h"
#include "runtime/hle/spurs/cellSpurs.h"
#include "runtime/hle/spurs/spu_workload.h"
#include "runtime/hle/spurs/spurs_pm.h"
#include "runtime/lv2/lv2_objects.h"
#include "runtime/lv2/lv2_syscalls.h"
#include "runtime/lv2/sys_vm.h"
#include "runtime/spu/spu_channels.h"
#include "runtime/spu/spu_driver.h"
#include "runtime/spu/spu_gen.h"
#include "spu_elf_image.h"
#include "text.h"
#include "waits.h"

uint64_t cellSpursInitialize(PS3_HLE_PARAMS);
uint64_t cellSpursFinalize(PS3_HLE_PARAMS);
uint64_t cellSpursAddWorkload(PS3_HLE_PARAMS);
uint64_t cellSpursRemoveWorkload(PS3_HLE_PARAMS);
uint64_t cellSpursReadyCountStore(PS3_HLE_PARAMS);

namespace {

using kt::peek32;
using kt::peek8;
using kt::plain_call;

constexpr uint32_t SPURS = 0x0A500000;  // instance n at SPURS + 0x1000 * n
constexpr uint32_t OUT = 0x0A510000;
constexpr uint32_t PRIO = 0x0A511000;
constexpr uint32_t TASKSET = 0x0A520000;
constexpr uint32_t IMAGES = 0x0A600000;  // image n at IMAGES + 0x40000 * n
constexpr uint32_t UNMAPPED = 0xF0000000;
constexpr uint32_t BUSY = 0x8041070A;

// What the fake policy modules saw.
std::atomic<uint32_t> g_runs{0};
std::atomic<uint32_t> g_inside{0};
std::atomic<uint32_t> g_lanes{0};  // bit per lane that entered
std::atomic<bool> g_release{false};
std::atomic<uint32_t> g_runs_of[16];
std::mutex g_order_lock;
std::vector<uint32_t> g_order;  // workload ids in run order
uint32_t g_seen_count = 0;      // the LS counter word as a run found it

// A byte of the instance record that the kernel and the lanes change.
uint8_t live8(uint32_t ea) { return __atomic_load_n(vm_host_range(ea, 1), __ATOMIC_RELAXED); }

uint32_t ls32(const spu_context* c, uint32_t lsa) {
    uint32_t v;
    memcpy(&v, c->ls + lsa, 4);
    return vm_bswap32(v);
}

void note_entry(spu_context* c) {
    g_lanes |= 1u << ls32(c, 0x1C8);
    g_runs_of[ls32(c, 0x1D8)]++;
}

// Returns through its link register, which lands on the exit entry.
void pm_exit(spu_context* c) {
    note_entry(c);
    {
        std::lock_guard<std::mutex> l(g_order_lock);
        g_order.push_back(ls32(c, 0x1D8));
    }
    g_runs++;
    spu_gen_bi(c, c->gpr[0][0], 0);
}

// Calls the kernel's poll entry once, then exits.
void pm_poll(spu_context* c) {
    g_runs++;
    c->gpr[0][0] = SPURS_PM_EXIT_LS;
    spu_gen_bi(c, SPURS_PM_POLL_LS, 0);
}

// Stays inside until the test releases it.
void pm_block(spu_context* c) {
    note_entry(c);
    g_inside++;
    EXPECT_TRUE(kt::eventually([] { return g_release.load(); }));
    g_inside--;
    g_runs++;
    spu_gen_bi(c, c->gpr[0][0], 0);
}

void pm_halt(spu_context* c) {
    g_runs++;
    spu_halt(c);
}

// Counts its runs in local store.
void pm_count(spu_context* c) {
    g_seen_count = ls32(c, 0x30000);
    uint32_t v = vm_bswap32(g_seen_count + 1);
    memcpy(c->ls + 0x30000, &v, 4);
    spu_gen_bi(c, c->gpr[0][0], 0);
}

constexpr uint32_t FLOW_DATA = 0x0A530000;  // what the DMA module reads

// One GET of 16 bytes into LS 0x3000 and one lock-line claim, a job-pipeline
// word at LS 0xDF0 counting its runs, then the exit.
void pm_dma(spu_context* c) {
    const uint32_t get[] = {0x3000, 0, FLOW_DATA, 0x10, 1, 0x40};
    for (int ch = 16; ch <= 21; ch++) spu_wrch(c, ch, get[ch - 16]);
    const uint32_t claim[] = {0x3080, 0, FLOW_DATA + 0x80, 0x80, 2, 0xB4};
    for (int ch = 16; ch <= 21; ch++) spu_wrch(c, ch, claim[ch - 16]);
    const uint32_t runs = vm_bswap32(ls32(c, 0xDF0) + 1);
    memcpy(c->ls + 0xDF0, &runs, 4);
    spu_gen_bi(c, c->gpr[0][0], 0);
}

// A synthetic image at IMAGES + 0x40000 * slot, registered under its
// fingerprint with `fn`; its guest address.
uint32_t image(uint32_t slot, spu_fn fn, size_t size = 0x200) {
    std::vector<uint8_t> elf = kt::spu_elf_image({0x40, 0x80, 0x00, 0x03}, SPURS_PM_LOAD_LS, size, (uint8_t)(slot + 1));
    elf.resize(size);
    const uint32_t ea = IMAGES + 0x40000 * slot;
    kt::poke_bytes(ea, elf.data(), elf.size());
    spu_workload_register_img(spu_workload_fingerprint(elf.data(), elf.size()), fn, 0, "fake pm");
    return ea;
}

class SpursKernelTest : public kt::GuestMemoryTest {
protected:
    void SetUp() override {
        g_runs = g_inside = g_lanes = 0;
        g_release = false;
        for (auto& n : g_runs_of) n = 0;
        std::lock_guard<std::mutex> l(g_order_lock);
        g_order.clear();
        g_seen_count = 0;
    }
    // Instances finalised and their policy contexts freed.
    void TearDown() override {
        g_release = true;
        for (uint32_t n = 0; n < 5; n++) {
            plain_call(cellSpursFinalize, SPURS + 0x1000 * n);
            spurs_policy_release_instance(SPURS + 0x1000 * n);
        }
    }
    static uint32_t init(uint32_t n, uint32_t spus) {
        return (uint32_t)plain_call(cellSpursInitialize, SPURS + 0x1000 * n, spus);
    }
    static uint32_t add(uint32_t spurs, uint32_t pm, uint32_t max_c = 1, uint32_t prio = 0, uint64_t data = 0,
                        uint32_t size = 0x200) {
        EXPECT_EQ(plain_call(cellSpursAddWorkload, spurs, OUT, pm, size, data, prio, 1, max_c), 0u);
        return peek32(OUT);
    }
    // Finalisation is refused while a lane runs a module, which the kernel
    // may start again at any pass; it succeeds between two runs.
    static bool finalised(uint32_t spurs) {
        return kt::eventually([&] { return plain_call(cellSpursFinalize, spurs) == 0; });
    }
    // A pass with the lanes idle again afterwards: whether it started a run.
    static bool pass_and_settle(uint32_t spurs, uint32_t wid) {
        const uint32_t before = g_runs.load();
        const uint32_t started = spurs_kernel_pass(spurs);
        EXPECT_TRUE(kt::eventually([&] { return g_runs.load() == before + started && live8(spurs + 0x20 + wid) == 0; }));
        return started != 0;
    }
};

// ---- The kernel ------------------------------------------------------------------------

TEST_F(SpursKernelTest, AnIdleWorkloadBacksOffToEverySixteenthPass) {
    KT_NEEDS_FRESH_PROCESS("PS3_NO_SPURS_PM");
    kt::set_switch("PS3_NO_SPURS_PM", "");
    ASSERT_EQ(init(0, 1), 0u);
    const uint32_t wid = add(SPURS, image(0, pm_exit));
    std::vector<uint32_t> ran;
    for (uint32_t pass = 1; pass <= 48; pass++)
        if (pass_and_settle(SPURS, wid)) ran.push_back(pass);
    EXPECT_EQ(ran, (std::vector<uint32_t>{1, 2, 4, 8, 16, 32, 48}));
    // A ready count brings it back at once, and the kernel takes one off.
    ASSERT_EQ(plain_call(cellSpursReadyCountStore, SPURS, wid, 2), 0u);
    EXPECT_TRUE(pass_and_settle(SPURS, wid));
    EXPECT_EQ(peek8(SPURS + wid), 1);
}

TEST_F(SpursKernelTest, AModuleThatPollsRunsEveryPass) {
    KT_NEEDS_FRESH_PROCESS("PS3_NO_SPURS_PM");
    kt::set_switch("PS3_NO_SPURS_PM", "");
    ASSERT_EQ(init(0, 1), 0u);
    const uint32_t wid = add(SPURS, image(1, pm_poll));
    for (uint32_t pass = 1; pass <= 6; pass++) EXPECT_TRUE(pass_and_settle(SPURS, wid)) << pass;
}

TEST_F(SpursKernelTest, MaximumContentionOneKeepsItToOneOfThreeLanes) {
    KT_NEEDS_FRESH_PROCESS("PS3_NO_SPURS_PM");
    kt::set_switch("PS3_NO_SPURS_PM", "");
    ASSERT_EQ(init(0, 3), 0u);
    const uint32_t wid = add(SPURS, image(2, pm_block), 1);
    EXPECT_EQ(spurs_kernel_pass(SPURS), 1u);
    ASSERT_TRUE(kt::eventually([] { return g_inside.load() == 1; }));
    EXPECT_EQ(live8(SPURS + 0x20 + wid), 1);
    EXPECT_EQ(spurs_kernel_pass(SPURS), 0u);
    g_release = true;
    EXPECT_TRUE(kt::eventually([&] { return g_runs.load() == 1 && live8(SPURS + 0x20 + wid) == 0; }));
}

TEST_F(SpursKernelTest, PriorityZeroKeepsTheWorkloadOffThatLaneOnly) {
    KT_NEEDS_FRESH_PROCESS("PS3_NO_SPURS_PM");
    kt::set_switch("PS3_NO_SPURS_PM", "");
    ASSERT_EQ(init(0, 3), 0u);
    const uint8_t prio[8] = {1, 1, 0, 1, 1, 1, 1, 1};
    kt::poke_bytes(PRIO, prio, 8);
    const uint32_t wid = add(SPURS, image(3, pm_block), 3, PRIO);
    EXPECT_EQ(spurs_kernel_pass(SPURS), 2u);
    ASSERT_TRUE(kt::eventually([] { return g_inside.load() == 2; }));
    EXPECT_EQ(g_lanes.load(), 0x3u);
    EXPECT_EQ(live8(SPURS + 0x20 + wid), 2);
    g_release = true;
    EXPECT_TRUE(kt::eventually([&] { return g_runs.load() == 2 && live8(SPURS + 0x20 + wid) == 0; }));
}

TEST_F(SpursKernelTest, AnotherInstancesWorkloadIsNeverPicked) {
    KT_NEEDS_FRESH_PROCESS("PS3_NO_SPURS_PM");
    kt::set_switch("PS3_NO_SPURS_PM", "");
    ASSERT_EQ(init(0, 2), 0u);
    ASSERT_EQ(init(1, 1), 0u);
    const uint32_t wid = add(SPURS + 0x1000, image(4, pm_exit));
    plain_call(cellSpursReadyCountStore, SPURS + 0x1000, wid, 5);
    for (int i = 0; i < 4; i++) EXPECT_EQ(spurs_kernel_pass(SPURS), 0u);
    EXPECT_TRUE(pass_and_settle(SPURS + 0x1000, wid));
}

TEST_F(SpursKernelTest, SixteenWorkloadsOnOneLaneRunInTurn) {
    KT_NEEDS_FRESH_PROCESS("PS3_NO_SPURS_PM");
    kt::set_switch("PS3_NO_SPURS_PM", "");
    ASSERT_EQ(init(0, 1), 0u);
    const uint32_t pm = image(5, pm_exit);
    for (uint32_t i = 0; i < 16; i++) ASSERT_EQ(add(SPURS, pm), i);
    for (uint32_t i = 0; i < 16; i++) plain_call(cellSpursReadyCountStore, SPURS, i, 2);
    for (uint32_t n = 0; n < 20; n++) ASSERT_TRUE(pass_and_settle(SPURS, n % 16)) << n;
    EXPECT_EQ(g_order, (std::vector<uint32_t>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 0, 1, 2, 3}));
}

TEST_F(SpursKernelTest, NoPolicyModuleRunsWithTheSwitchSetEmpty) {
    KT_NEEDS_FRESH_PROCESS("PS3_NO_SPURS_PM");
    kt::set_switch("PS3_NO_SPURS_PM", "");
    kt::StdCapture err(2);
    ASSERT_EQ(init(0, 2), 0u);
    const uint32_t wid = add(SPURS, image(6, pm_exit));
    plain_call(cellSpursReadyCountStore, SPURS, wid, 3);
    ASSERT_TRUE(err.wait_for("[HOSTTID] spurs_kernel="));
    // The kernel has read the switch; give it time it would use to run.
    EXPECT_FALSE(kt::eventually([] { return g_runs.load() != 0; }, std::chrono::milliseconds(50)));
    EXPECT_EQ(plain_call(cellSpursFinalize, SPURS), 0u);
    EXPECT_EQ(peek8(SPURS + wid), 3);
}

TEST_F(SpursKernelTest, TheKernelRunsAReadyWorkloadOnItsOwn) {
    kt::StdCapture out(1);
    ASSERT_EQ(init(0, 2), 0u);
    const uint32_t wid = add(SPURS, image(7, pm_exit));
    ASSERT_EQ(plain_call(cellSpursReadyCountStore, SPURS, wid, 1), 0u);
    EXPECT_TRUE(kt::eventually([] { return g_runs.load() >= 1; }));
    EXPECT_TRUE(out.wait_for("PM resolved"));
    out.take();
    EXPECT_TRUE(finalised(SPURS));
}

TEST_F(SpursKernelTest, ConcurrentReadyCountStoresEachGetARun) {
    ASSERT_EQ(init(0, 3), 0u);
    const uint32_t pm = image(8, pm_exit);
    constexpr uint32_t k_threads = 4, k_rounds = 40;
    for (uint32_t i = 0; i < k_threads; i++) ASSERT_EQ(add(SPURS, pm, 1, 0, i), i);
    std::vector<std::thread> ts;
    std::atomic<uint32_t> done{0};
    for (uint32_t i = 0; i < k_threads; i++) {
        ts.emplace_back([&, i] {
            for (uint32_t r = 0; r < k_rounds; r++) {
                const uint32_t before = g_runs_of[i].load();
                ASSERT_EQ(plain_call(cellSpursReadyCountStore, SPURS, i, 1), 0u);
                ASSERT_TRUE(kt::eventually([&] { return g_runs_of[i].load() > before; }));
            }
            done++;
        });
    }
    for (auto& t : ts) t.join();
    EXPECT_EQ(done.load(), k_threads);
    // Every count stored was taken by a start of its workload.
    EXPECT_TRUE(kt::eventually([] {
        for (uint32_t i = 0; i < k_threads; i++)
            if (live8(SPURS + i) != 0) return false;
        return true;
    }));
    EXPECT_TRUE(finalised(SPURS));
}

TEST_F(SpursKernelTest, AModuleOutsideGuestMemoryIsNotAvailable) {
    KT_NEEDS_FRESH_PROCESS("PS3_NO_SPURS_PM");
    kt::set_switch("PS3_NO_SPURS_PM", "");
    ASSERT_EQ(init(0, 1), 0u);
    // One module runs past the end of guest memory, one lies wholly outside.
    const uint32_t edge = add(SPURS, (uint32_t)vm_limit() - 0x100, 1, 0, 0, 0x200);
    const uint32_t high = add(SPURS, UNMAPPED, 1, 0, 0, 0x200);
    plain_call(cellSpursReadyCountStore, SPURS, edge, 1);
    plain_call(cellSpursReadyCountStore, SPURS, high, 1);
    kt::StdCapture out(1);
    EXPECT_EQ(spurs_kernel_pass(SPURS), 0u);
    EXPECT_EQ(out.take(),
              "[cellSpurs] wid=0 PM NOT LIFTED (fp=0x0000000000000000 size=512) -- workload will not run\n"
              "[cellSpurs] wid=1 PM NOT LIFTED (fp=0x0000000000000000 size=512) -- workload will not run\n");
    EXPECT_EQ(spurs_kernel_pass(SPURS), 0u);
    EXPECT_EQ(peek8(SPURS + edge), 1);
    EXPECT_EQ(peek8(SPURS + high), 1);
}

// SPU_DUMP_MISS: a policy module without generated code is written out as
// it is resolved, and named; without the switch nothing is written.
class SpursKernelDumpMissTest : public SpursKernelTest, public ::testing::WithParamInterface<bool> {};

TEST_P(SpursKernelDumpMissTest, AModuleThatIsNotAvailableIsDumpedOnceWithTheSwitch) {
    KT_NEEDS_FRESH_PROCESS("SPU_DUMP_MISS");
    const bool on = GetParam();
    kt::TempDir dir;
    kt::set_switch("SPU_DUMP_MISS", on ? dir.path().c_str() : nullptr);
    kt::set_switch("PS3_NO_SPURS_PM", "");
    std::vector<uint8_t> pm(0x180);
    for (size_t i = 0; i < pm.size(); i++) pm[i] = (uint8_t)(i * 7 + 1);
    const uint32_t ea = IMAGES + 0x40000 * 12;
    kt::poke_bytes(ea, pm.data(), pm.size());
    ASSERT_EQ(init(0, 1), 0u);
    const uint32_t wid = add(SPURS, ea, 1, 0, 0, (uint32_t)pm.size());
    plain_call(cellSpursReadyCountStore, SPURS, wid, 1);
    const uint64_t fp = spu_workload_fingerprint(pm.data(), pm.size());
    char name[64];
    snprintf(name, sizeof name, "/spujob_%016llX_%u.bin", (unsigned long long)fp, (unsigned)pm.size());
    const std::string path = dir.path() + name;
    kt::StdCapture out(1);
    EXPECT_EQ(spurs_kernel_pass(SPURS), 0u);
    EXPECT_EQ(spurs_kernel_pass(SPURS), 0u);  // resolved once: no second dump
    const std::string text = out.take();
    const std::string line = "[cellSpurs] wid=" + std::to_string(wid) + " PM dumped to " + path + "\n";
    std::ifstream f(path, std::ios::binary);
    EXPECT_EQ(f.good(), on);
    if (on) {
        EXPECT_EQ(std::vector<uint8_t>(std::istreambuf_iterator<char>(f), {}), pm);
        EXPECT_NE(text.find(line), std::string::npos) << text;
        EXPECT_EQ(text.find(line), text.rfind(line));
    } else {
        EXPECT_EQ(text.find("PM dumped"), std::string::npos) << text;
    }
}

INSTANTIATE_TEST_SUITE_P(Switch, SpursKernelDumpMissTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& p) { return p.param ? "Set" : "Unset"; });

// ---- Runs of a policy module ----------------------------------------------------------

TEST_F(SpursKernelTest, AModuleFillingLocalStoreRunsAndOneByteMoreIsRefused) {
    const uint32_t pm = image(10, pm_exit, SPURS_PM_MAX_SIZE + 1);
    kt::poke8(pm + SPURS_PM_MAX_SIZE - 1, 0x5A);
    EXPECT_EQ(spu_run_policy_module(pm_exit, 0, pm, SPURS_PM_MAX_SIZE, 0, 0, SPURS, 0), SPURS_PM_EXITED);
    EXPECT_EQ(g_runs.load(), 1u);
    EXPECT_EQ(spu_run_policy_module(pm_exit, 0, pm, SPURS_PM_MAX_SIZE + 1, 0, 0, SPURS, 0), SPURS_PM_REFUSED);
    EXPECT_EQ(spu_run_policy_module(pm_exit, 0, pm, 0, 0, 0, SPURS, 0), SPURS_PM_REFUSED);
    EXPECT_EQ(spu_run_policy_module(pm_exit, 0, pm, 0x100, 0, 16, SPURS, 0), SPURS_PM_REFUSED);
    EXPECT_EQ(spu_run_policy_module(pm_exit, 0, pm, 0x100, 0, 0, SPURS, 6), SPURS_PM_REFUSED);
    EXPECT_EQ(spu_run_policy_module(nullptr, 0, pm, 0x100, 0, 0, SPURS, 0), SPURS_PM_REFUSED);
    // A module whose bytes leave guest memory is never copied.
    EXPECT_EQ(spu_run_policy_module(pm_exit, 0, 0xDFFFFF00u, 0x200, 0, 0, SPURS, 0), SPURS_PM_REFUSED);
    EXPECT_EQ(g_runs.load(), 1u);
}

TEST_F(SpursKernelTest, ExitThroughTheKernelEntryIsZeroAndAHaltIsNot) {
    const uint32_t pm = image(11, pm_exit);
    EXPECT_EQ(spu_run_policy_module(pm_exit, 0, pm, 0x200, 0, 0, SPURS, 0), SPURS_PM_EXITED);
    kt::StdCapture err(2);
    EXPECT_EQ(spu_run_policy_module(pm_halt, 0, pm, 0x200, 0, 1, SPURS, 0), SPURS_PM_ENDED_ELSEWHERE);
    EXPECT_NE(err.take().find("[pm-end] lane 0 ctx="), std::string::npos);
}

std::string s_words;
void pm_words(spu_context* c) {
    char b[200];
    snprintf(b, sizeof b, "%X %X %X %X %X %X %X %X %X %X r0=%X r1=%X r3=%X r4=%X,%X,%X,%X", ls32(c, 0x1C0),
             ls32(c, 0x1C4), ls32(c, 0x1C8), ls32(c, 0x1CC), ls32(c, 0x1D0), ls32(c, 0x1D4), ls32(c, 0x1D8),
             ls32(c, 0x1DC), ls32(c, 0x1E0), ls32(c, 0x1E4), c->gpr[0][0], c->gpr[1][0], c->gpr[3][0], c->gpr[4][0],
             c->gpr[4][1], c->gpr[4][2], c->gpr[4][3]);
    s_words = b;
    s_words += c->pm_mode == 1 && ls32(c, 0xA00) == 0x7F454C46 ? " loaded" : " not loaded";
    spu_gen_bi(c, c->gpr[0][0], 0);
}

TEST_F(SpursKernelTest, TheModuleFindsTheKernelsWordsAndRegisters) {
    const uint32_t pm = image(12, pm_words);
    EXPECT_EQ(spu_run_policy_module(pm_words, 0, pm, 0x200, 0x0102030405060708ull, 3, SPURS, 4), SPURS_PM_EXITED);
    char want[200];
    snprintf(want, sizeof want, "0 %X 4 8 0 A00 3 3 9C0 9D0 r0=9C0 r1=3FFB0 r3=100 r4=1020304,5060708,0,0 loaded",
             SPURS);
    EXPECT_EQ(s_words, want);
}

TEST_F(SpursKernelTest, TheSameArgumentFindsLocalStoreAsLeftAndANewOneStartsAfresh) {
    const uint32_t pm = image(13, pm_count);
    EXPECT_EQ(spu_run_policy_module(pm_count, 0, pm, 0x200, 7, 2, SPURS, 0), SPURS_PM_EXITED);
    EXPECT_EQ(g_seen_count, 0u);
    EXPECT_EQ(spu_run_policy_module(pm_count, 0, pm, 0x200, 7, 2, SPURS, 0), SPURS_PM_EXITED);
    EXPECT_EQ(g_seen_count, 1u);
    // Another lane has a context of its own.
    EXPECT_EQ(spu_run_policy_module(pm_count, 0, pm, 0x200, 7, 2, SPURS, 1), SPURS_PM_EXITED);
    EXPECT_EQ(g_seen_count, 0u);
    kt::StdCapture err(2);
    EXPECT_EQ(spu_run_policy_module(pm_count, 0, pm, 0x200, 8, 2, SPURS, 0), SPURS_PM_EXITED);
    EXPECT_EQ(g_seen_count, 0u);
    EXPECT_EQ(err.take(), "[spurs-pm] wid=2 spu=0 workload data changed 0x7 -> 0x8: fresh PM context\n");
    // Released, the workload's contexts are gone.
    EXPECT_EQ(spurs_policy_release_workload(SPURS, 2), 0u);
    EXPECT_EQ(spu_run_policy_module(pm_count, 0, pm, 0x200, 8, 2, SPURS, 0), SPURS_PM_EXITED);
    EXPECT_EQ(g_seen_count, 0u);
    EXPECT_EQ(spurs_policy_release_workload(SPURS, 16), SPURS_PM_REFUSED);
    spurs_policy_release_instance(SPURS);
}

TEST_F(SpursKernelTest, AFifthInstancesModulesAreRefused) {
    const uint32_t pm = image(14, pm_exit);
    for (uint32_t n = 0; n < 4; n++)
        EXPECT_EQ(spu_run_policy_module(pm_exit, 0, pm, 0x200, 0, 0, SPURS + 0x1000 * n, 0), SPURS_PM_EXITED);
    EXPECT_EQ(spu_run_policy_module(pm_exit, 0, pm, 0x200, 0, 0, SPURS + 0x4000, 0), SPURS_PM_REFUSED);
    spurs_policy_release_instance(SPURS);
    EXPECT_EQ(spu_run_policy_module(pm_exit, 0, pm, 0x200, 0, 0, SPURS + 0x4000, 0), SPURS_PM_EXITED);
    for (uint32_t n = 1; n <= 4; n++) spurs_policy_release_instance(SPURS + 0x1000 * n);
}

TEST_F(SpursKernelTest, ReleasingAnInstanceWaitsForItsRunThenFreesEveryContext) {
    const uint32_t counter = image(17, pm_count), blocker = image(18, pm_block);
    ASSERT_EQ(spu_run_policy_module(pm_count, 0, counter, 0x200, 1, 1, SPURS, 0), SPURS_PM_EXITED);
    ASSERT_EQ(spu_run_policy_module(pm_count, 0, counter, 0x200, 1, 1, SPURS, 0), SPURS_PM_EXITED);
    ASSERT_EQ(g_seen_count, 1u);
    std::thread run([&] { spu_run_policy_module(pm_block, 0, blocker, 0x200, 0, 2, SPURS, 3); });
    ASSERT_TRUE(kt::eventually([] { return g_inside.load() == 1; }));
    std::atomic<bool> released{false};
    std::atomic<pid_t> tid{0};
    std::thread release([&] {
        tid = kt::host_tid();
        spurs_policy_release_instance(SPURS);
        released = true;
    });
    ASSERT_TRUE(kt::eventually([&] { return tid.load() != 0; }));
    ASSERT_TRUE(kt::wait_blocked(tid.load()));
    EXPECT_FALSE(released.load());
    // A new run of the instance is refused while it is being released.
    EXPECT_EQ(spu_run_policy_module(pm_count, 0, counter, 0x200, 1, 1, SPURS, 0), SPURS_PM_REFUSED);
    g_release = true;
    run.join();
    release.join();
    EXPECT_TRUE(released.load());
    ASSERT_EQ(spu_run_policy_module(pm_count, 0, counter, 0x200, 1, 1, SPURS, 0), SPURS_PM_EXITED);
    EXPECT_EQ(g_seen_count, 0u);
    spurs_policy_release_instance(SPURS);
}

TEST_F(SpursKernelTest, RemovalAndFinalisationAreRefusedWhileTheModuleRuns) {
    KT_NEEDS_FRESH_PROCESS("PS3_NO_SPURS_PM");
    kt::set_switch("PS3_NO_SPURS_PM", "");
    ASSERT_EQ(init(0, 2), 0u);
    const uint32_t wid = add(SPURS, image(15, pm_block));
    ASSERT_EQ(spurs_kernel_pass(SPURS), 1u);
    ASSERT_TRUE(kt::eventually([] { return g_inside.load() == 1; }));
    EXPECT_EQ(plain_call(cellSpursRemoveWorkload, SPURS, wid), BUSY);
    EXPECT_EQ(plain_call(cellSpursFinalize, SPURS), BUSY);
    EXPECT_EQ(peek8(SPURS + 0x80 + wid), 2);
    EXPECT_EQ(spurs_policy_release_workload(SPURS, wid), SPURS_PM_REFUSED);
    g_release = true;
    ASSERT_TRUE(kt::eventually([&] { return g_runs.load() == 1 && live8(SPURS + 0x20 + wid) == 0; }));
    EXPECT_EQ(plain_call(cellSpursRemoveWorkload, SPURS, wid), 0u);
    EXPECT_EQ(plain_call(cellSpursFinalize, SPURS), 0u);
}

// The diagnostics of policy-module runs, each a switch: its line and its cap
// over more runs than the cap, all on lane 0 of one workload.
struct PmDumpCase {
    const char* name;
    const char* line;  // printf form of the data word
    const char* mark;  // begins each counted line
    uint32_t cap;       // lines per thread
    bool watch;         // the workload's argument is the watched sync line
    bool lane0_only;    // lane 1's run prints nothing
};

class SpursPmDumpTest : public SpursKernelTest, public ::testing::WithParamInterface<PmDumpCase> {
protected:
    void TearDown() override {
        __atomic_store_n(&g_barrier_sync_watch, 0u, __ATOMIC_SEQ_CST);
        spurs_policy_release_instance(SPURS);
        SpursKernelTest::TearDown();
    }
};

TEST_P(SpursPmDumpTest, EachRunPrintsItsLinesUpToTheCap) {
    const PmDumpCase& k = GetParam();
    KT_NEEDS_FRESH_PROCESS(k.name);
    kt::set_switch(k.name, "1");
    for (uint32_t i = 0; i < 16; i += 4) kt::poke32(FLOW_DATA + i, 0xD0000000 + i);
    const uint32_t pm = image(13, pm_dma);
    const uint64_t arg = FLOW_DATA + 0x80;
    if (k.watch) __atomic_store_n(&g_barrier_sync_watch, (uint32_t)arg, __ATOMIC_SEQ_CST);
    kt::StdCapture out(1);
    // Another lane, and for the watch another workload argument: no lines
    // (the claim log counts every lane's runs).
    EXPECT_EQ(spu_run_policy_module(pm_dma, 0, pm, 0x200, arg, 3, SPURS, 1), SPURS_PM_EXITED);
    if (k.watch) {
        EXPECT_EQ(spu_run_policy_module(pm_dma, 0, pm, 0x200, arg + 0x100, 4, SPURS, 0), SPURS_PM_EXITED);
    }
    const std::string quiet = out.peek();
    for (uint32_t run = 0; run <= k.cap; run++)
        ASSERT_EQ(spu_run_policy_module(pm_dma, 0, pm, 0x200, arg, 3, SPURS, 0), SPURS_PM_EXITED);
    const std::string text = out.take();
    EXPECT_EQ(quiet.find(k.mark) == std::string::npos, k.lane0_only) << quiet;
    const std::string line = kt::format(k.line, (uint32_t)arg);
    EXPECT_NE(text.find(line), std::string::npos) << line << text;
    size_t n = 0;
    for (size_t at = text.find(k.mark); at != std::string::npos; at = text.find(k.mark, at + 1)) n++;
    EXPECT_EQ(n, k.cap) << text;
}

INSTANTIATE_TEST_SUITE_P(
    Switch, SpursPmDumpTest,
    ::testing::Values(
        // The GET, with the words it brought to its LSA.
        PmDumpCase{"SPURS_PM_FLOW",
                   "cmd=0x40 lsa=0x03000 ea=0x00A530000 size=0x10 tag=1 ls: D0000000 D0000004 D0000008 D000000C\n",
                   "[pm-flow] wid=3 data=", 6, true, true},
        // The run's records in order: the GET, then the dispatch of the
        // exit entry its return makes (a lock-line claim is no MFC queue
        // command); then the kernel's context words.
        PmDumpCase{"SPURS_PM_FLOW_ALL",
                   "[pm-flow] wid=3 data=0x%X records=2\n[pm-flow] #0 pc=0x00A00 cmd=0x40 lsa=0x03000 ea=0x00A530000 "
                   "size=0x10 tag=1 ls: D0000000 D0000004 D0000008 D000000C\n[pm-flow] #1 pc=0x009C0\n"
                   "[pm-flow] LS[0x1C0]: 00000000 0A500000 00000000 00000008 00000000 00000A00 00000003 00000003 "
                   "000009C0 000009D0\n",
                   "[pm-flow] wid=3 data=", 6, false, true},
        // The first of its runs on lane 0 finds the run of lane 1 in its
        // own context only: the pipeline word counts the lane's runs.
        PmDumpCase{"SPURS_PM_PIPE", "[pm-pipe] wid=3 run=1: 00000001 00000000", "[pm-pipe] wid=3 run=", 299, false,
                   true},
        PmDumpCase{"SPURS_PM_CLAIMLOG", "[pm-claim] wid=3 spu=0 putllc=1 sync=0\n", "[pm-claim] wid=3 spu=", 64,
                   false, false}),
    [](const ::testing::TestParamInfo<PmDumpCase>& p) { return std::string(p.param.name); });

// ---- The taskset context and the classification ------------------------------------------

TEST_F(SpursKernelTest, TheTaskContextOfTaskFive) {
    for (uint32_t i = 0; i < 0x80; i += 4) kt::poke32(TASKSET + i, 0x11000000 + i);
    kt::poke32(TASKSET + 0x64, SPURS);
    const uint32_t rec = TASKSET + 0x80 + 48 * 5;
    for (uint32_t i = 0; i < 48; i += 4) kt::poke32(rec + i, 0x22000000 + i);
    kt::poke64(rec + 0x10, 0x0000000000ABC000ull);
    std::vector<uint8_t> ls(0x40000, 0xEE);
    EXPECT_EQ(spurs_pm_build_context(ls.data(), TASKSET, 5, 0, 0), 0xABC000ull);
    auto w = [&](uint32_t a) { return (uint32_t)ls[a] << 24 | ls[a + 1] << 16 | ls[a + 2] << 8 | ls[a + 3]; };
    EXPECT_EQ(w(0x27D4), 5u);
    EXPECT_EQ(w(0x27C4), 0xA70u);
    EXPECT_EQ(w(0x27BC), TASKSET);
    EXPECT_EQ(w(0x2700 + 0x10), 0x11000010u);
    EXPECT_EQ(w(0x2780), 0x22000000u);
    EXPECT_EQ(w(0x2790), 0u);
    EXPECT_EQ(w(0x2794), 0xABC000u);
    EXPECT_EQ(std::string((const char*)&ls[0x27A0], 16), std::string(16, '\xFF'));
    EXPECT_EQ(w(0x2FB8), 0x2700u);
    EXPECT_EQ(w(0x1C4), SPURS);
    EXPECT_EQ(std::string((const char*)&ls[0x1E4], 6), "TKTKTK");
    EXPECT_EQ(ls[0x3000], 0xEE);
    EXPECT_EQ(spurs_pm_build_context(ls.data(), UNMAPPED, 5, 0, 0), 0u);
}

// The taskset policy module's own scheduling: the next task after the last
// that is ready and not running, wrapping at 128; marking it running moves
// it from ready to running and records it at 0x73.
TEST_F(SpursKernelTest, TaskSelectionWrapsAndSkipsRunningTasks) {
    for (uint32_t i = 0; i < 0x80; i += 4) kt::poke32(TASKSET + i, 0);
    auto set = [](uint32_t at, uint32_t task) {
        const uint32_t ea = TASKSET + at + task / 8;
        kt::poke8(ea, (uint8_t)(peek8(ea) | 0x80u >> (task % 8)));
    };
    EXPECT_EQ(spurs_pm_select_task(TASKSET, 0), SPURS_PM_REFUSED);  // nothing ready
    for (uint32_t t : {3u, 40u, 127u}) set(0x10, t);
    set(0x00, 40);  // ready but already running
    struct {
        uint32_t last, next;
    } cases[] = {{0, 3}, {3, 127}, {127, 3}, {2, 3}, {126, 127}, {0xFFFFFFFFu, 3}};
    for (const auto& k : cases) EXPECT_EQ(spurs_pm_select_task(TASKSET, k.last), k.next) << k.last;
    spurs_pm_mark_running(TASKSET, 127);
    EXPECT_EQ(peek8(TASKSET + 0x10 + 15), 0);     // no longer ready
    EXPECT_EQ(peek8(TASKSET + 0x00 + 15), 0x01);  // running
    EXPECT_EQ(peek8(TASKSET + 0x73), 127);
    EXPECT_EQ(spurs_pm_select_task(TASKSET, 3), 3u);  // only task 3 is left
    spurs_pm_mark_running(TASKSET, 3);
    EXPECT_EQ(spurs_pm_select_task(TASKSET, 0), SPURS_PM_REFUSED);
    EXPECT_EQ(peek8(TASKSET + 0x73), 3);
    EXPECT_EQ(spurs_pm_select_task(UNMAPPED, 0), SPURS_PM_REFUSED);
    spurs_pm_mark_running(UNMAPPED, 3);  // ignored
    spurs_pm_mark_running(TASKSET, 128);  // no such task: ignored
    EXPECT_EQ(peek8(TASKSET + 0x73), 3);
}

TEST_F(SpursKernelTest, LockLineClassificationAgainstARealVmRegion) {
    static lv2_syscall_fn table[LV2_SYSCALL_SLOTS];
    sys_vm_init(table);
    const uint32_t region = kt::lv2_call_out(sys_vm_memory_map, {0x2000000, 0x100000, 0, 0, 0, kt::k_out});
    ASSERT_EQ(region, 0x60000000u);
    const int64_t inval = kt::lv2_code(kt::E_INVAL), perm = kt::lv2_code(kt::E_PERM);
    struct {
        uint32_t ea;
        uint64_t flags;
        int64_t want;
    } cases[] = {
        {0x30000000, 1, inval}, {0xD0000000, 2, perm}, {0xF0000000, 2, 0},      {0xF0000000, 1, perm},
        {0x00010000, 0, inval}, {0x00010000, 4, inval}, {0x00010000, 3, 0},     {0x10000000, 1, 0},
        {0x20000000, 1, 0},     {0xC0000000, 2, 0},     {0xE0000000, 1, 0},     {0x60000000, 1, perm},
        {0x61FFFFFF, 2, perm},  {0x62000000, 1, inval}, {0x6F000000, 3, inval}, {0x40000000, 1, inval},
    };
    for (const auto& k : cases) EXPECT_EQ(lv2_spu_lock_line_classify(k.ea, k.flags), k.want) << std::hex << k.ea;
}

TEST_F(SpursKernelTest, AnElfMeasuredAtAGuestAddressStaysInGuestMemory) {
    std::vector<uint8_t> elf = kt::spu_elf_image(std::vector<uint8_t>(0x300, 1));
    const uint32_t at = IMAGES + 0x40000 * 16;
    kt::poke_bytes(at, elf.data(), elf.size());
    EXPECT_EQ(spu_elf_image_size_at(at, 0x200000), elf.size());
    // At the end of guest memory the limit shrinks to what is there.
    const uint32_t end = (uint32_t)vm_limit();
    kt::poke_bytes(end - 0x20, elf.data(), 0x20);
    EXPECT_EQ(spu_elf_image_size_at(end - 0x20, 0x200000), 0u);  // no room for a header
    kt::poke_bytes(end - 0x100, elf.data(), 0x100);
    EXPECT_EQ(spu_elf_image_size_at(end - 0x100, 0x200000), 0x100u);
    EXPECT_EQ(spu_elf_image_size_at(UNMAPPED, 0x200000), 0u);
}

}  // namespace
