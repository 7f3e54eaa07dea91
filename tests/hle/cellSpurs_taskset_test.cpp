// SPURS tasksets, tasks and the taskset engine: fake task images (synthetic
// SPU ELFs whose generated entries make taskset calls through the real SPU
// driver) run on the engine's threads against a real instance; creation and
// its refusals, the attribute forms, joins, exits that start the next task,
// signals, latched wakes, shutdown and concurrent creation.
#include <gtest/gtest.h>

#include <pthread.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "fresh_process.h"
#include "kit.h"
#include "lv2_call.h"
#include "runtime/core/diag_hooks.h"
#include "runtime/core/hle_registry.h"
#include "runtime/core/vm.h"
#include "runtime/hle/spurs/spu_workload.h"
#include "runtime/hle/spurs/spurs_taskset.h"
#include "runtime/spu/spu_context.h"
#include "runtime/spu/spu_driver.h"
#include "runtime/spu/spu_gen.h"
#include "runtime/spu/spu_lockline.h"
#include "spu_elf_image.h"
#include "text.h"
#include "waits.h"

uint64_t cellSpursInitialize(PS3_HLE_PARAMS);
uint64_t cellSpursFinalize(PS3_HLE_PARAMS);
uint64_t cellSpursCreateTaskset(PS3_HLE_PARAMS);
uint64_t cellSpursCreateTasksetWithAttribute(PS3_HLE_PARAMS);
uint64_t _cellSpursTasksetAttributeInitialize(PS3_HLE_PARAMS);
uint64_t cellSpursTasksetAttributeSetTasksetSize(PS3_HLE_PARAMS);
uint64_t cellSpursDestroyTaskset(PS3_HLE_PARAMS);
uint64_t cellSpursShutdownTaskset(PS3_HLE_PARAMS);
uint64_t cellSpursJoinTaskset(PS3_HLE_PARAMS);
uint64_t cellSpursCreateTask(PS3_HLE_PARAMS);
uint64_t cellSpursCreateTaskWithAttribute(PS3_HLE_PARAMS);
uint64_t _cellSpursTaskAttributeInitialize(PS3_HLE_PARAMS);
uint64_t cellSpursJoinTask(PS3_HLE_PARAMS);
uint64_t cellSpursTaskExitCodeInitialize(PS3_HLE_PARAMS);
uint64_t cellSpursGetTasksetInfo(PS3_HLE_PARAMS);

namespace {

using kt::peek32;
using kt::plain_call;

constexpr uint32_t SPURS = 0x0A700000;
constexpr uint32_t TASKSET = 0x0A710000;  // taskset n at TASKSET + 0x4000 * n
constexpr uint32_t OUT = 0x0A720000;
constexpr uint32_t ATTR = 0x0A720100;
constexpr uint32_t ARGS = 0x0A720200;
constexpr uint32_t INFO = 0x0A730000;
constexpr uint32_t IMAGES = 0x0A780000;  // image n at IMAGES + 0x10000 * n
constexpr uint32_t UNMAPPED = 0xF0000000;
constexpr uint32_t TASK_LS = 0x3000;     // where the fake tasks load
constexpr uint32_t RESUME_LS = 0x3100;   // where a wait returns to
constexpr int32_t IMAGE_ID = 71;

// What the fake tasks saw.
std::atomic<uint32_t> g_runs{0};
std::atomic<uint32_t> g_resumed{0};
std::atomic<uint32_t> g_waiting{0};
std::atomic<bool> g_off_main{true};
pthread_t g_main;
std::mutex g_seen_lock;
std::vector<uint32_t> g_args;      // each run's first argument word
std::vector<uint32_t> g_identity;  // each run's (taskset low 16 bits << 16 | task)

uint32_t ls32(const spu_context* c, uint32_t lsa) {
    uint32_t v;
    memcpy(&v, c->ls + lsa, 4);
    return vm_bswap32(v);
}

// The taskset exit call at the taskset entry.
void task_exit(spu_context* c) {
    c->gpr[3][0] = 0;
    spu_gen_bi(c, 0xA70, 0);
}

// Notes its run, its argument and the task it was started as, and exits.
void task_note(spu_context* c) {
    if (pthread_equal(pthread_self(), g_main)) g_off_main = false;
    {
        std::lock_guard<std::mutex> l(g_seen_lock);
        g_args.push_back(c->gpr[3][0]);
        g_identity.push_back((ls32(c, 0x27BC) & 0xFFFF) << 16 | ls32(c, 0x27D4));
    }
    g_runs++;
    task_exit(c);
}

// Readies task 1 of its taskset, as SPU code would, and exits.
void task_ready_next(spu_context* c) {
    spurs_taskset_bitset_update(ls32(c, 0x27BC) + 0x10, 1, true);
    g_runs++;
    task_exit(c);
}

// Waits for a signal (a call of the taskset entry, as generated code makes
// it) and exits; a wait ended by shutdown does not come back.
void task_wait(spu_context* c) {
    g_waiting++;
    c->gpr[3][0] = 2;
    spu_gen_call_indirect(c, 0, 0xA70, RESUME_LS);
    g_resumed++;
    task_exit(c);
}

// A task image at IMAGES + 0x10000 * slot run by `fn`; its guest address.
// `vaddr` past the local store makes an image that does not load.
uint32_t image(uint32_t slot, spu_fn fn, uint32_t vaddr = TASK_LS, int32_t id = IMAGE_ID) {
    std::vector<uint8_t> elf = kt::spu_elf_image({0x40, 0x80, 0x00, 0x03}, vaddr, 0x200, (uint8_t)(slot + 1));
    const uint32_t ea = IMAGES + 0x10000 * slot;
    kt::poke_bytes(ea, elf.data(), elf.size());
    // A task's image is as long as its ELF says.
    const uint64_t size = spu_elf_image_size(elf.data(), elf.size());
    spu_workload_register_img(spu_workload_fingerprint(elf.data(), size), fn, id, "fake task");
    return ea;
}

// Bytes of the bit sets, which task threads change while the test reads
// them: atomic loads.
uint8_t live8(uint32_t ea) { return __atomic_load_n(vm_host_range(ea, 1), __ATOMIC_RELAXED); }
bool bit(uint32_t set_ea, uint32_t n) { return (live8(set_ea + n / 8) & (0x80u >> (n % 8))) != 0; }
bool no_bits(uint32_t set_ea) {
    for (uint32_t i = 0; i < 16; i++)
        if (live8(set_ea + i)) return false;
    return true;
}
bool idle(uint32_t ts) { return no_bits(ts + 0x10) && no_bits(ts + 0x20) && no_bits(ts + 0x30); }

class TasksetTest : public kt::GuestMemoryTest {
protected:
    void SetUp() override {
        static const bool s_once = [] {
            spu_install_vm_hooks();
            spurs_taskset_install();
            return true;
        }();
        (void)s_once;
        g_main = pthread_self();
        g_runs = g_resumed = g_waiting = 0;
        g_off_main = true;
        {
            std::lock_guard<std::mutex> l(g_seen_lock);
            g_args.clear();
            g_identity.clear();
        }
        ASSERT_EQ(plain_call(cellSpursInitialize, SPURS, 1), 0u);
    }
    void TearDown() override { plain_call(cellSpursFinalize, SPURS); }

    static uint32_t taskset(uint32_t n) { return TASKSET + 0x4000 * n; }
    static uint32_t create(uint32_t ts) { return (uint32_t)plain_call(cellSpursCreateTaskset, SPURS, ts, 0, 0, 1); }
    // Creates a task; its id, or ~0 when the creation failed.
    static uint32_t task(uint32_t ts, uint32_t elf, uint32_t arg0 = 0) {
        kt::poke32(ARGS, arg0);
        kt::poke32(OUT, ~0u);
        if (plain_call(cellSpursCreateTask, ts, OUT, elf, 0, 0, 0, ARGS) != 0) return ~0u;
        return peek32(OUT);
    }
};

TEST_F(TasksetTest, CreationTakesASlotAndRefusesWhatItCannotServe) {
    const uint32_t ts = taskset(0);
    ASSERT_EQ(create(ts), 0u);
    EXPECT_EQ(kt::peek64(ts + 0x60), SPURS);
    EXPECT_EQ(peek32(ts + 0x1890), 6400u);
    const uint32_t wid = peek32(ts + 0x74);
    EXPECT_LT(wid, 16u);
    EXPECT_EQ(kt::peek64(SPURS + 0xB00 + 0x20 * wid + 8), ts);  // the slot's data
    EXPECT_NE(peek32(SPURS + 0xB0) & (0x80000000u >> wid), 0u);

    struct {
        uint32_t spurs, ts;
        uint32_t rc;
    } refused[] = {
        {SPURS, ts, 0x8041072A},             // a second taskset at one address
        {0, ts, 0x80410731},                 // null instance
        {SPURS, 0, 0x80410731},              // null taskset
        {SPURS + 0x1000, taskset(1), 0x8041070F},  // not an instance
        {SPURS, UNMAPPED, 0x8041090D},       // outside guest memory
    };
    for (const auto& k : refused)
        EXPECT_EQ(plain_call(cellSpursCreateTaskset, k.spurs, k.ts, 0, 0, 1), k.rc) << std::hex << k.ts;

    // ELF 0 takes an id and runs nothing; the taskset is then kept while a
    // task is enabled.
    EXPECT_EQ(task(ts, 0), 0u);
    EXPECT_EQ(task(ts, 0), 1u);
    EXPECT_TRUE(bit(ts + 0x30, 1));
    EXPECT_TRUE(bit(ts + 0x10, 1));
    EXPECT_EQ(g_runs.load(), 0u);
    EXPECT_EQ(plain_call(cellSpursDestroyTaskset, ts), 0x8041070Au);
    EXPECT_EQ(create(ts), 0x8041072Au);
}

TEST_F(TasksetTest, TheHundredAndTwentyNinthTaskFindsNoId) {
    const uint32_t ts = taskset(0);
    ASSERT_EQ(create(ts), 0u);
    for (uint32_t n = 0; n < 128; n++) ASSERT_EQ(task(ts, 0), n);
    kt::StdCapture out(1);
    EXPECT_EQ(plain_call(cellSpursCreateTask, ts, OUT, 0, 0, 0, 0, 0), 0x80410724u);
    EXPECT_NE(out.take().find(kt::format(
                  "[cellSpurs] CreateTask: taskset 0x%08X has no free task id (all 128 enabled)\n", ts)),
              std::string::npos);
    EXPECT_EQ(spurs_taskset_take_slot(ts, 128), 128u);
}

// A task address that names no live taskset is refused before anything is
// written there, also once other tasksets exist.
TEST_F(TasksetTest, TasksGoOnlyToALiveTaskset) {
    const uint32_t garbage = taskset(3);
    for (uint32_t at = 0; at < 0x80; at += 4) kt::poke32(garbage + at, 0);
    EXPECT_EQ(task(garbage, 0), ~0u);
    ASSERT_EQ(create(taskset(0)), 0u);
    EXPECT_EQ(plain_call(cellSpursCreateTask, garbage, OUT, 0, 0, 0, 0, 0), 0x8041072Fu);
    EXPECT_EQ(plain_call(cellSpursCreateTask, 0, OUT, 0, 0, 0, 0, 0), 0x80410731u);
    EXPECT_TRUE(no_bits(garbage + 0x30));
    EXPECT_TRUE(no_bits(garbage + 0x10));
    // A destroyed taskset takes no more tasks either.
    ASSERT_EQ(plain_call(cellSpursDestroyTaskset, taskset(0)), 0u);
    EXPECT_EQ(plain_call(cellSpursCreateTask, taskset(0), OUT, 0, 0, 0, 0, 0), 0x8041072Fu);
}

// Joining names the id creation handed out, within its taskset: a reused id
// and the same id in a second taskset each join.
TEST_F(TasksetTest, JoinTaskFindsReusedIdsAndTasksOfEveryTaskset) {
    const uint32_t a = taskset(0), b = taskset(1), note = image(0, task_note);
    ASSERT_EQ(create(a), 0u);
    ASSERT_EQ(create(b), 0u);
    ASSERT_EQ(task(a, note), 0u);
    ASSERT_TRUE(kt::eventually([&] { return idle(a); }));
    ASSERT_EQ(task(a, note), 0u);  // the id again
    ASSERT_TRUE(kt::eventually([&] { return idle(a); }));
    ASSERT_EQ(task(b, 0), 0u);
    kt::poke32(OUT, ~0u);
    EXPECT_EQ(plain_call(cellSpursJoinTask, a, 0, OUT), 0u);
    EXPECT_EQ(peek32(OUT), 0u);
    EXPECT_EQ(plain_call(cellSpursJoinTask, b, 0, 0), 0u);
    EXPECT_EQ(plain_call(cellSpursJoinTask, a, 0, 0), 0x80410725u);  // joined already
    EXPECT_EQ(plain_call(cellSpursJoinTask, b, 5, 0), 0x80410725u);
    EXPECT_EQ(g_runs.load(), 2u);
}

TEST_F(TasksetTest, ATaskRunsOnItsOwnThreadAndItsExitLetsTheTasksetJoin) {
    const uint32_t ts = taskset(0);
    ASSERT_EQ(create(ts), 0u);
    ASSERT_EQ(task(ts, image(0, task_note), 0x1234), 0u);
    ASSERT_TRUE(kt::eventually([&] { return idle(ts); }));
    EXPECT_EQ(g_runs.load(), 1u);
    EXPECT_TRUE(g_off_main.load());
    EXPECT_EQ(g_args.at(0), 0x1234u);
    EXPECT_TRUE(no_bits(ts + 0x40));
    kt::StdCapture out(1);
    EXPECT_EQ(plain_call(cellSpursJoinTaskset, ts), 0u);
    const std::string text = out.take();
    EXPECT_NE(text.find(kt::format("[cellSpurs] JoinTaskset(0x%08X): complete\n", ts)), std::string::npos) << text;
    // Released: the address takes a taskset again.
    EXPECT_EQ(create(ts), 0u);
}

TEST_F(TasksetTest, AnExitStartsTheTaskItReadied) {
    const uint32_t ts = taskset(0), next = image(1, task_note);
    ASSERT_EQ(create(ts), 0u);
    // Task 1: enabled, not ready, not started.
    const uint32_t arg[4] = {0x11, 0, 0, 0};
    spurs_taskset_add_task(ts, 1, next, 0, arg, nullptr);
    spurs_taskset_bitset_update(ts + 0x10, 1, false);
    kt::StdCapture out(1);
    ASSERT_EQ(task(ts, image(0, task_ready_next)), 0u);
    ASSERT_TRUE(kt::eventually([&] { return g_runs.load() == 2 && idle(ts); }));
    const std::string text = out.take();
    EXPECT_NE(text.find(kt::format("[taskset] start task 1 of taskset 0x%08X elf=0x%08X (after task 0 exited)\n",
                                   ts, next)),
              std::string::npos)
        << text;
    EXPECT_EQ(g_args.at(0), 0x11u);
    EXPECT_EQ(g_identity.at(0), (ts & 0xFFFF) << 16 | 1);
    EXPECT_EQ(g_compat_real_taskid.load(), 1u);
    EXPECT_EQ(plain_call(cellSpursJoinTaskset, ts), 0u);
}

// A released taskset gives its started-bits entry back: exits of the
// tasksets made after eight others still start the tasks they ready.
TEST_F(TasksetTest, ExitsStartTasksInEveryTasksetMadeInTurn) {
    const uint32_t next = image(1, task_note), first = image(0, task_ready_next);
    for (uint32_t n = 0; n < 10; n++) {
        const uint32_t ts = 0x0A740000 + 0x2000 * n;
        ASSERT_EQ(create(ts), 0u) << n;
        spurs_taskset_add_task(ts, 1, next, 0, nullptr, nullptr);
        spurs_taskset_bitset_update(ts + 0x10, 1, false);
        ASSERT_EQ(task(ts, first), 0u);
        ASSERT_TRUE(kt::eventually([&] { return g_runs.load() == 2 * (n + 1) && idle(ts); })) << n;
        ASSERT_EQ(plain_call(cellSpursJoinTaskset, ts), 0u) << n;
    }
}

// A task whose image does not load ends as an exit does.
TEST_F(TasksetTest, ATaskThatDoesNotLoadStillEnds) {
    const uint32_t ts = taskset(0);
    ASSERT_EQ(create(ts), 0u);
    kt::StdCapture err(2);
    ASSERT_EQ(task(ts, image(0, task_note, 0x3FFFE)), 0u);
    ASSERT_TRUE(err.wait_for(kt::format("[spu_workload] async image=%d ELF LOAD FAILED\n", IMAGE_ID)));
    err.take();
    EXPECT_EQ(plain_call(cellSpursJoinTaskset, ts), 0u);
    EXPECT_EQ(g_runs.load(), 0u);
}

TEST_F(TasksetTest, ASignalResumesAWaitingTask) {
    const uint32_t ts = taskset(0);
    ASSERT_EQ(create(ts), 0u);
    const uint32_t id = task(ts, image(0, task_wait));
    ASSERT_EQ(id, 0u);
    ASSERT_TRUE(kt::eventually([] { return g_waiting.load() == 1; }));
    EXPECT_EQ(g_resumed.load(), 0u);
    ASSERT_TRUE(kt::eventually([&] { return spu_taskset_signal_parked_obj(ts, 0) == 1; }));
    ASSERT_TRUE(kt::eventually([&] { return g_resumed.load() == 1 && idle(ts); }));
    EXPECT_TRUE(no_bits(ts + 0x40));
    EXPECT_EQ(plain_call(cellSpursJoinTaskset, ts), 0u);
}

TEST_F(TasksetTest, ASignalSentBeforeTheWaitIsTakenAtOnce) {
    const uint32_t ts = taskset(0);
    ASSERT_EQ(create(ts), 0u);
    spu_taskset_signal_task(ts, 7);
    EXPECT_TRUE(bit(ts + 0x40, 7));
    EXPECT_FALSE(spu_taskset_wait_signal(ts, 7));
    EXPECT_FALSE(bit(ts + 0x40, 7));
}

TEST_F(TasksetTest, ALatchedWakeReleasesOneWaitOnly) {
    const uint32_t ts = taskset(0);
    ASSERT_EQ(create(ts), 0u);
    spu_taskset_latch_wake(ts);
    spu_taskset_latch_wake(ts);  // one latch per taskset
    EXPECT_FALSE(spu_taskset_wait_signal(ts, 2));
    EXPECT_FALSE(spu_taskset_consume_wake(ts));
    std::atomic<bool> done{false};
    kt::StdCapture out(1);
    std::thread waiter([&] {
        spu_taskset_parked_add(ts, 2, 0);
        EXPECT_FALSE(spu_taskset_wait_signal(ts, 2));
        spu_taskset_parked_del(ts, 2);
        done = true;
    });
    ASSERT_TRUE(out.wait_for(" enter task=2 taskset="));  // the line counts the process's waits
    EXPECT_FALSE(done.load());
    ASSERT_TRUE(kt::eventually([&] { return spu_taskset_signal_parked_obj(ts, 0) == 1; }));
    waiter.join();
    EXPECT_TRUE(done.load());
    spu_taskset_latch_wake(ts);
    EXPECT_TRUE(spu_taskset_consume_wake(ts));
}

// Shutdown releases a waiting task (its wait answers true) and the exit
// that follows drops the tasks not yet started.
TEST_F(TasksetTest, ShutdownEndsWaitsAndDropsUnstartedTasks) {
    const uint32_t ts = taskset(0), note = image(1, task_note);
    ASSERT_EQ(create(ts), 0u);
    std::atomic<int> shut{-1};
    std::thread waiter([&] {
        spu_taskset_parked_add(ts, 3, 0);
        shut = spu_taskset_wait_signal(ts, 3) ? 1 : 0;
        spu_taskset_parked_del(ts, 3);
    });
    ASSERT_EQ(task(ts, image(0, task_wait)), 0u);
    ASSERT_TRUE(kt::eventually([] { return g_waiting.load() == 1; }));
    const uint32_t arg[4] = {0x55, 0, 0, 0};
    spurs_taskset_add_task(ts, 5, note, 0, arg, nullptr);  // ready, never started
    ASSERT_EQ(plain_call(cellSpursShutdownTaskset, ts), 0u);
    ASSERT_TRUE(kt::eventually([&] { return shut.load() != -1; }));
    waiter.join();
    EXPECT_EQ(shut.load(), 1);
    EXPECT_TRUE(spurs_taskset_is_shutting_down(ts));
    EXPECT_EQ(plain_call(cellSpursJoinTaskset, ts), 0u);
    EXPECT_EQ(g_resumed.load(), 0u);
    EXPECT_EQ(g_runs.load(), 0u);
    EXPECT_TRUE(idle(ts));
    // A taskset made anew at the address is not shutting down.
    ASSERT_EQ(create(ts), 0u);
    EXPECT_FALSE(spurs_taskset_is_shutting_down(ts));
}

TEST_F(TasksetTest, SixtyFourTasksFromFourThreadsEachRunOnceAsThemselves) {
    const uint32_t ts = taskset(0), note = image(0, task_note);
    ASSERT_EQ(create(ts), 0u);
    std::vector<std::thread> makers;
    std::atomic<uint32_t> refused{0};
    for (uint32_t t = 0; t < 4; t++) {
        makers.emplace_back([&, t] {
            const uint32_t args = ARGS + 0x100 + 0x400 * t;
            for (uint32_t n = 0; n < 16; n++) {
                kt::poke32(args + 16 * n, 0x1000 + 16 * t + n);
                if (plain_call(cellSpursCreateTask, ts, 0, note, 0, 0, 0, args + 16 * n) != 0) refused++;
            }
        });
    }
    for (std::thread& m : makers) m.join();
    EXPECT_EQ(refused.load(), 0u);
    EXPECT_EQ(plain_call(cellSpursJoinTaskset, ts), 0u);
    ASSERT_EQ(g_runs.load(), 64u);
    std::lock_guard<std::mutex> l(g_seen_lock);
    std::set<uint32_t> args(g_args.begin(), g_args.end());
    EXPECT_EQ(args.size(), 64u);
    EXPECT_EQ(*args.begin(), 0x1000u);
    EXPECT_EQ(*args.rbegin(), 0x103Fu);
}

// Parking, unparking and parked signalling from many threads at once.
TEST_F(TasksetTest, TheParkedTableTakesConcurrentChanges) {
    const uint32_t ts = taskset(0);
    ASSERT_EQ(create(ts), 0u);
    std::vector<std::thread> parkers;
    for (uint32_t t = 0; t < 4; t++) {
        parkers.emplace_back([ts, t] {
            for (uint32_t n = 0; n < 500; n++) {
                spu_taskset_parked_add(ts, t, 0x100 * t);
                spu_taskset_parked_del(ts, t);
            }
            spu_taskset_parked_add(ts, 10 + t, 0x100 * t);
        });
    }
    for (uint32_t n = 0; n < 200; n++) spu_taskset_signal_parked_obj(ts, 0x100);
    for (std::thread& p : parkers) p.join();
    for (uint32_t at = 0x40; at < 0x50; at += 4) kt::poke32(ts + at, 0);
    EXPECT_EQ(spu_taskset_signal_parked_obj(ts, 0x200), 2u);  // object 0x200, and task 10's object 0
    EXPECT_TRUE(bit(ts + 0x40, 12));
    EXPECT_TRUE(bit(ts + 0x40, 10));
    EXPECT_EQ(spu_taskset_signal_parked_obj(ts, 0), 4u);
    EXPECT_EQ(spu_taskset_signal_parked_obj(ts + 0x4000, 0), 0u);
}

// The R8 form takes the sixth register as the argument address and no LS
// pattern; the created task carries those arguments.
TEST_F(TasksetTest, TaskAttributeR8FormPassesTheSixthRegisterAsArgument) {
    const uint32_t ts = taskset(0);
    ASSERT_EQ(create(ts), 0u);
    const uint32_t words[4] = {0xA1, 0xA2, 0xA3, 0xA4};
    for (int i = 0; i < 4; i++) kt::poke32(ARGS + 4 * i, words[i]);
    kt::poke32(ARGS + 0x40, 0xFFFFFFFF);
    kt::StdCapture out(1);
    ASSERT_EQ(plain_call(_cellSpursTaskAttributeInitialize, ATTR, 1, 0x330000, 0, 0x0A720400, ARGS, ARGS + 0x40,
                         0x0A720500),
              0u);
    EXPECT_EQ(plain_call(cellSpursCreateTaskWithAttribute, ts, OUT, ATTR), 0u);
    const std::string text = out.take();
    EXPECT_NE(text.find(kt::format("[cellSpurs] TaskAttr R8-form: argument_ea=0x%08X (was 0x%08X)\n", ARGS,
                                   0x0A720500)),
              std::string::npos)
        << text;
    const uint32_t rec = ts + 0x80 + 48 * peek32(OUT);
    for (int i = 0; i < 4; i++) EXPECT_EQ(peek32(rec + 4 * i), words[i]);
    for (int i = 0; i < 4; i++) EXPECT_EQ(peek32(rec + 32 + 4 * i), 0u);
    EXPECT_EQ(kt::peek64(rec + 24), 0x0A720400u);  // the context
    EXPECT_EQ(plain_call(cellSpursCreateTaskWithAttribute, ts, OUT, 0), 0x80410731u);
    EXPECT_EQ(plain_call(_cellSpursTaskAttributeInitialize, 0, 1, 0, 0, 0, 0, 0, 0), 0x80410731u);
}

TEST_F(TasksetTest, TasksetAttributesExitCodesAndInformation) {
    ASSERT_EQ(plain_call(_cellSpursTasksetAttributeInitialize, ATTR, 0), 0u);
    struct {
        uint32_t attr, size, rc;
    } sizes[] = {{ATTR, 10496, 0},          {0, 10496, 0x80410911},   {ATTR + 4, 10496, 0x80410910},
                 {ATTR, 8000, 0x80410902}, {UNMAPPED, 6400, 0x8041090D}};
    for (const auto& k : sizes)
        EXPECT_EQ(plain_call(cellSpursTasksetAttributeSetTasksetSize, k.attr, k.size), k.rc) << k.size;
    const uint32_t ts = taskset(0);
    ASSERT_EQ(plain_call(cellSpursCreateTasksetWithAttribute, SPURS, ts, ATTR), 0u);
    EXPECT_EQ(peek32(ts + 0x1890), 10496u);
    EXPECT_EQ(plain_call(cellSpursCreateTasksetWithAttribute, SPURS, taskset(1), 0), 0x80410911u);
    EXPECT_EQ(plain_call(cellSpursCreateTasksetWithAttribute, SPURS, taskset(1), ATTR + 4), 0x80410910u);

    kt::poke64(ts + 0x68, 0x0102030405060708ull);
    ASSERT_EQ(plain_call(cellSpursGetTasksetInfo, ts, INFO), 0u);
    EXPECT_EQ(kt::peek64(INFO + 0x2400), 0x0102030405060708ull);
    EXPECT_EQ(peek32(INFO + 0x2408), peek32(ts + 0x74));
    EXPECT_EQ(peek32(INFO + 0x241C), 10496u);
    EXPECT_EQ(plain_call(cellSpursGetTasksetInfo, ts + 0x40, INFO), 0x80410730u);

    struct {
        uint32_t block, rc;
    } codes[] = {{OUT, 0}, {0, 0x80410911}, {OUT + 0x40, 0x80410910}, {UNMAPPED, 0x8041090D}};
    kt::poke32(OUT + 0x7C, 9);
    for (const auto& k : codes) EXPECT_EQ(plain_call(cellSpursTaskExitCodeInitialize, k.block), k.rc);
    EXPECT_EQ(peek32(OUT + 0x7C), 0u);
}

}  // namespace

// COMPAT_NO_TASKSET: a task runs without the taskset context in its local
// store (no identity at 0x27BC, no "built" line) and still ends as an exit.
class TasksetContextSwitchTest : public TasksetTest, public ::testing::WithParamInterface<bool> {};

TEST_P(TasksetContextSwitchTest, TheContextIsPlantedUnlessTheSwitchIsSet) {
    const bool no_context = GetParam();
    if (no_context) KT_NEEDS_FRESH_PROCESS("COMPAT_NO_TASKSET");
    kt::set_switch("COMPAT_NO_TASKSET", no_context ? "1" : nullptr);
    const uint32_t ts = taskset(0);
    ASSERT_EQ(create(ts), 0u);
    kt::StdCapture out(1);
    ASSERT_EQ(task(ts, image(0, task_note)), 0u);
    ASSERT_TRUE(kt::eventually([&] { return g_runs.load() == 1 && idle(ts); }));
    EXPECT_EQ(plain_call(cellSpursJoinTaskset, ts), 0u);
    const std::string text = out.take();
    const bool built =
        text.find(kt::format("[taskset] built SpursTasksetContext image=%d taskset=0x%08X task=0\n", IMAGE_ID, ts)) !=
        std::string::npos;
    EXPECT_EQ(built, !no_context) << text;
    std::lock_guard<std::mutex> l(g_seen_lock);
    EXPECT_EQ(g_identity.at(0) >> 16, no_context ? 0u : (ts & 0xFFFF));
}

INSTANTIATE_TEST_SUITE_P(Switch, TasksetContextSwitchTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& p) { return p.param ? "Set" : "Unset"; });

// COMPAT_WS_DRAIN=N: a signal wait with no signal gives up after N seconds,
// one for N below 1, says so and answers "not shutting down".
struct DrainCase {
    const char* value;
    uint32_t seconds;
};

class TasksetDrainSwitchTest : public TasksetTest, public ::testing::WithParamInterface<DrainCase> {};

TEST_P(TasksetDrainSwitchTest, AnUnsignalledWaitGivesUp) {
    KT_NEEDS_FRESH_PROCESS("COMPAT_WS_DRAIN");
    kt::set_switch("COMPAT_WS_DRAIN", GetParam().value);
    const uint32_t ts = taskset(0);
    ASSERT_EQ(create(ts), 0u);
    kt::StdCapture out(1);
    EXPECT_FALSE(spu_taskset_wait_signal(ts, 4));
    const std::string text = out.take();
    EXPECT_NE(text.find(kt::format("[spu_workload] task 4 (taskset 0x%08X) WS_DRAIN resume after %us (no signal)\n",
                                   ts, GetParam().seconds)),
              std::string::npos)
        << text;
    EXPECT_FALSE(bit(ts + 0x40, 4));
    // A signal still ends a wait before the time is up.
    spu_taskset_signal_task(ts, 4);
    kt::StdCapture again(1);
    EXPECT_FALSE(spu_taskset_wait_signal(ts, 4));
    EXPECT_EQ(again.take().find("WS_DRAIN"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Switch, TasksetDrainSwitchTest,
                         ::testing::Values(DrainCase{"0", 1}, DrainCase{"2", 2}, DrainCase{"-3", 1}),
                         [](const ::testing::TestParamInfo<DrainCase>& p) {
                             return std::string("Value") + std::to_string(p.index);
                         });

// Counts the tasks running at once, for the serial switch.
std::atomic<uint32_t> g_in_flight{0};
std::atomic<uint32_t> g_most_in_flight{0};

void task_gauge(spu_context* c) {
    const uint32_t now = ++g_in_flight;
    uint32_t most = g_most_in_flight.load();
    while (now > most && !g_most_in_flight.compare_exchange_weak(most, now)) {
    }
    // A while off the processor, so that a task run beside it would be
    // seen; a sleep's length holds on a loaded machine, a yield's does not.
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    g_in_flight--;
    g_runs++;
    task_exit(c);
}

// COMPAT_SPU_SERIAL: task runs take turns, and a task waiting for a signal
// lets the others run.
TEST_F(TasksetTest, SerialTaskRunsTakeTurnsAndAWaitGivesUpTheTurn) {
    KT_NEEDS_FRESH_PROCESS("COMPAT_SPU_SERIAL");
    kt::set_switch("COMPAT_SPU_SERIAL", "1");
    const uint32_t ts = taskset(0), gauge = image(1, task_gauge);
    ASSERT_EQ(create(ts), 0u);
    ASSERT_EQ(task(ts, image(0, task_wait)), 0u);
    ASSERT_TRUE(kt::eventually([] { return g_waiting.load() == 1; }));
    for (uint32_t n = 0; n < 8; n++) ASSERT_NE(task(ts, gauge), ~0u);
    ASSERT_TRUE(kt::eventually([] { return g_runs.load() == 8; }));
    EXPECT_EQ(g_most_in_flight.load(), 1u);
    EXPECT_EQ(g_resumed.load(), 0u);
    ASSERT_TRUE(kt::eventually([&] { return spu_taskset_signal_parked_obj(ts, 0) == 1; }));
    EXPECT_EQ(plain_call(cellSpursJoinTaskset, ts), 0u);
    EXPECT_EQ(g_resumed.load(), 1u);
}

// Counts its runs in its own local store and notes the count it found.
std::vector<uint32_t> g_found;  // under g_seen_lock

void task_count(spu_context* c) {
    const uint32_t n = ls32(c, 0x3F000);
    const uint32_t next = vm_bswap32(n + 1);
    memcpy(c->ls + 0x3F000, &next, 4);
    {
        std::lock_guard<std::mutex> l(g_seen_lock);
        g_found.push_back(n);
    }
    g_runs++;
    task_exit(c);
}

// COMPAT_PERSIST_LS: a task's later run of the same taskset and id finds
// the local store its first run left, and a taskset made anew starts fresh.
class TasksetPersistSwitchTest : public TasksetTest, public ::testing::WithParamInterface<bool> {};

TEST_P(TasksetPersistSwitchTest, LaterRunsOfATaskKeepItsLocalStoreOnlyWithTheSwitch) {
    const bool on = GetParam();
    if (on) KT_NEEDS_FRESH_PROCESS("COMPAT_PERSIST_LS");
    kt::set_switch("COMPAT_PERSIST_LS", on ? "1" : nullptr);
    const uint32_t ts = taskset(0), count = image(0, task_count);
    ASSERT_EQ(create(ts), 0u);
    kt::StdCapture out(1);
    for (uint32_t run = 1; run <= 2; run++) {
        ASSERT_EQ(task(ts, count), 0u);
        ASSERT_TRUE(kt::eventually([&] { return g_runs.load() == run && idle(ts); }));
    }
    EXPECT_EQ(plain_call(cellSpursJoinTaskset, ts), 0u);
    ASSERT_EQ(create(ts), 0u);
    ASSERT_EQ(task(ts, count), 0u);
    ASSERT_TRUE(kt::eventually([&] { return g_runs.load() == 3 && idle(ts); }));
    EXPECT_EQ(plain_call(cellSpursJoinTaskset, ts), 0u);
    const std::string text = out.take();
    {
        std::lock_guard<std::mutex> l(g_seen_lock);
        EXPECT_EQ(g_found, (std::vector<uint32_t>{0, on ? 1u : 0u, 0}));
    }
    const std::string first = kt::format("[persist-ls] taskset=0x%08X task=0 image=%d first load\n", ts, IMAGE_ID);
    const std::string reuse =
        kt::format("[persist-ls] taskset=0x%08X task=0 image=%d REUSE (state retained)\n", ts, IMAGE_ID);
    EXPECT_EQ(text.find(first) != std::string::npos, on) << text;
    EXPECT_EQ(text.find(reuse) != std::string::npos, on) << text;
}

INSTANTIATE_TEST_SUITE_P(Switch, TasksetPersistSwitchTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& p) { return p.param ? "Set" : "Unset"; });

// SPURS_TASKATTR_DESC: the context argument names a descriptor {context,
// context size, LS-pattern address}; the sixth register is the argument.
TEST_F(TasksetTest, TaskAttributeDescriptorFormReadsContextSizeAndPatternFromIt) {
    KT_NEEDS_FRESH_PROCESS("SPURS_TASKATTR_DESC");
    kt::set_switch("SPURS_TASKATTR_DESC", "1");
    const uint32_t ts = taskset(0), desc = ARGS + 0x80, lsp = ARGS + 0x40, ctx = 0x0A720400;
    ASSERT_EQ(create(ts), 0u);
    const uint32_t words[4] = {0xB1, 0xB2, 0xB3, 0xB4}, lsp_words[4] = {0, 0, 0xF0000000, 0x3};
    for (int i = 0; i < 4; i++) kt::poke32(ARGS + 4 * i, words[i]);
    for (int i = 0; i < 4; i++) kt::poke32(lsp + 4 * i, lsp_words[i]);
    kt::poke32(desc, ctx);
    kt::poke32(desc + 4, 0x800);
    kt::poke32(desc + 8, lsp);
    kt::StdCapture out(1);
    ASSERT_EQ(plain_call(_cellSpursTaskAttributeInitialize, ATTR, 1, 0x330000, 0, desc, ARGS, 0x0A720600,
                         0x0A720500),
              0u);
    EXPECT_EQ(plain_call(cellSpursCreateTaskWithAttribute, ts, OUT, ATTR), 0u);
    const std::string text = out.take();
    EXPECT_NE(text.find(kt::format("[cellSpurs] TaskAttr DESC-form: desc=0x%08X -> ctx=0x%08X size=%u lsp=0x%08X "
                                   "arg=0x%08X\n",
                                   desc, ctx, 0x800, lsp, ARGS)),
              std::string::npos)
        << text;
    int32_t attr_size;  // the attribute is the library's own, in host order
    memcpy(&attr_size, vm_host_range(ATTR + 4, 4), 4);
    EXPECT_EQ(attr_size, 0x800);
    const uint32_t rec = ts + 0x80 + 48 * peek32(OUT);
    for (int i = 0; i < 4; i++) EXPECT_EQ(peek32(rec + 4 * i), words[i]);
    for (int i = 0; i < 4; i++) EXPECT_EQ(peek32(rec + 32 + 4 * i), lsp_words[i]);
    EXPECT_EQ(kt::peek64(rec + 24), ctx);
}

// SPU_LS_DUMP: each task run's local store, as the run left it, goes to a
// file named by the prefix and the image.
TEST_F(TasksetTest, LocalStoreDumpWritesTheStoreTheRunLeft) {
    KT_NEEDS_FRESH_PROCESS("SPU_LS_DUMP");
    kt::TempDir dir;
    const std::string prefix = dir.path() + "/ls";
    kt::set_switch("SPU_LS_DUMP", prefix.c_str());
    const uint32_t ts = taskset(0);
    ASSERT_EQ(create(ts), 0u);
    kt::StdCapture err(2);
    ASSERT_EQ(task(ts, image(0, task_count)), 0u);
    ASSERT_TRUE(kt::eventually([&] { return g_runs.load() == 1 && idle(ts); }));
    EXPECT_EQ(plain_call(cellSpursJoinTaskset, ts), 0u);
    const std::string path = kt::format("%s_img%d.bin", prefix.c_str(), IMAGE_ID);
    ASSERT_TRUE(err.wait_for("[spu_workload] wrote local store -> " + path + "\n"));
    std::ifstream f(path, std::ios::binary);
    const std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    ASSERT_EQ(bytes.size(), 0x40000u);
    EXPECT_EQ(bytes[0x3F003], 1u);  // the count the run stored
    EXPECT_EQ(bytes[TASK_LS], 0x40u);  // the loaded image
}

// A task whose image no generated code serves cannot start: it ends as an
// exit does, whether its creation or another task's exit starts it, so
// that the taskset can be joined.
TEST_F(TasksetTest, ATaskWithoutGeneratedCodeEndsAsAnExitAndTheTasksetJoins) {
    const std::vector<uint8_t> elf = kt::spu_elf_image({0x40, 0x80, 0x00, 0x03}, TASK_LS, 0x200, 0x6B);
    const uint32_t unserved = IMAGES + 0x60000;
    kt::poke_bytes(unserved, elf.data(), elf.size());
    const uint32_t ts = taskset(0), ts2 = taskset(1);
    kt::StdCapture err(2);
    ASSERT_EQ(create(ts), 0u);
    ASSERT_EQ(task(ts, unserved), 0u);
    ASSERT_TRUE(kt::eventually([&] { return idle(ts); }));
    EXPECT_NE(err.take().find(kt::format("[spu_workload] async dispatch MISS fp=0x%016llX",
                                         (unsigned long long)spu_workload_fingerprint(
                                             elf.data(), spu_elf_image_size(elf.data(), elf.size())))),
              std::string::npos);
    EXPECT_EQ(plain_call(cellSpursJoinTaskset, ts), 0u);
    // Task 1, readied by task 0's exit, cannot start either.
    ASSERT_EQ(create(ts2), 0u);
    spurs_taskset_add_task(ts2, 1, unserved, 0, nullptr, nullptr);
    spurs_taskset_bitset_update(ts2 + 0x10, 1, false);
    ASSERT_EQ(task(ts2, image(0, task_ready_next)), 0u);
    ASSERT_TRUE(kt::eventually([&] { return g_runs.load() == 1 && idle(ts2); }));
    EXPECT_EQ(plain_call(cellSpursJoinTaskset, ts2), 0u);
}

// SPU_DUMP_MISS: an image no generated entry serves is written to the
// folder once, under its fingerprint and size.
TEST_F(TasksetTest, AMissedImageIsDumpedOncePerFingerprint) {
    KT_NEEDS_FRESH_PROCESS("SPU_DUMP_MISS");
    kt::TempDir dir;
    kt::set_switch("SPU_DUMP_MISS", dir.path().c_str());
    const std::vector<uint8_t> elf = kt::spu_elf_image({0x40, 0x80, 0x00, 0x03}, TASK_LS, 0x200, 0x5A);
    const uint32_t ea = IMAGES + 0x70000;
    kt::poke_bytes(ea, elf.data(), elf.size());
    const uint32_t size = (uint32_t)elf.size();
    const std::string path = kt::format("%s/spujob_%016llX_%u.bin", dir.path().c_str(),
                                        (unsigned long long)spu_workload_fingerprint(elf.data(), size), size);
    const std::string line = "[spu_workload] wrote " + path + "\n";
    kt::StdCapture err(2);
    EXPECT_FALSE(spu_workload_dispatch_async(ea, size, 0, 0, 0));
    EXPECT_FALSE(spu_workload_dispatch_async(ea, size, 0, 0, 0));
    const std::string text = err.take();
    const size_t at = text.find(line);
    ASSERT_NE(at, std::string::npos) << text;
    EXPECT_EQ(text.find(line, at + 1), std::string::npos) << text;
    std::ifstream f(path, std::ios::binary);
    const std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    EXPECT_EQ(bytes, elf);
}

// The first dispatch with a context prints, once, the words at +0xCC0 of
// each context word that lies in 1..0x0FFFFFFF, marking local-store values.
TEST_F(TasksetTest, TheFirstContextDispatchPrintsContextBufferCandidatesOnce) {
    const uint32_t ts = taskset(0), ctx = 0x0A721000, buf = 0x0A722000, note = image(0, task_note);
    ASSERT_EQ(create(ts), 0u);
    kt::poke32(ctx + 0x14, buf);
    kt::poke32(ctx + 0x1C, 0x50000000);  // not a candidate
    kt::poke32(buf + 0xCC0, 0x5);
    kt::poke32(buf + 0xCC4, 0x0A000000);
    kt::StdCapture out(1);
    for (uint32_t run = 1; run <= 2; run++) {
        ASSERT_EQ(plain_call(cellSpursCreateTask, ts, OUT, note, ctx, 0, 0, ARGS), 0u);
        ASSERT_TRUE(kt::eventually([&] { return g_runs.load() == run && idle(ts); }));
    }
    const std::string text = out.take();
    const std::string line = kt::format(
        "[ctxbuf cand 0x%08X +0xCC0]: 00000005<LS 0A000000 00000000 00000000 00000000 00000000 00000000 00000000\n",
        buf);
    const size_t at = text.find(line);
    ASSERT_NE(at, std::string::npos) << text;
    EXPECT_EQ(text.find("[ctxbuf cand", at + 1), std::string::npos) << text;
    EXPECT_EQ(text.find("[ctxbuf cand 0x50000000"), std::string::npos) << text;
}

// COMPAT_SYNC_ACK: each signal wait raises the ticket lanes of the barrier
// quadword at the watched sync line that lag its counter (16-bit wrapping
// order) to the counter, and says so; lanes at or past it stay.
class TasksetSyncAckTest : public TasksetTest, public ::testing::WithParamInterface<bool> {
protected:
    void TearDown() override {
        __atomic_store_n(&g_barrier_sync_watch, 0u, __ATOMIC_SEQ_CST);
        TasksetTest::TearDown();
    }
};

TEST_P(TasksetSyncAckTest, AWaitRaisesTheLanesBehindTheCounterOnlyWithTheSwitch) {
    KT_NEEDS_FRESH_PROCESS("COMPAT_SYNC_ACK");
    const bool on = GetParam();
    kt::set_switch("COMPAT_SYNC_ACK", on ? "1" : nullptr);
    const uint32_t ts = taskset(0), sync = 0x0A740000;
    const uint16_t before[8] = {0x0005, 0x0003, 0x0005, 0x0007, 0xFFFF, 0x0004, 0x0100, 0x0000};
    const uint16_t after[8] = {0x0005, 0x0005, 0x0005, 0x0007, 0x0005, 0x0005, 0x0100, 0x0005};
    for (uint32_t i = 0; i < 8; i++) kt::poke16(sync + 2 * i, before[i]);
    __atomic_store_n(&g_barrier_sync_watch, sync, __ATOMIC_SEQ_CST);
    ASSERT_EQ(create(ts), 0u);
    spu_taskset_signal_task(ts, 2);  // the wait returns at once
    kt::StdCapture out(1);
    EXPECT_FALSE(spu_taskset_wait_signal(ts, 2));
    const std::string text = out.take();
    for (uint32_t i = 0; i < 8; i++) EXPECT_EQ(kt::peek16(sync + 2 * i), on ? after[i] : before[i]) << i;
    const std::string line = kt::format("[sync-ack] lanes advanced to tickets (sync=0x%08X)\n", sync);
    EXPECT_EQ(text.find(line) != std::string::npos, on) << text;
    // Nothing left to raise: no line.
    spu_taskset_signal_task(ts, 2);
    kt::StdCapture again(1);
    EXPECT_FALSE(spu_taskset_wait_signal(ts, 2));
    EXPECT_EQ(again.take().find("[sync-ack]"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Switch, TasksetSyncAckTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& p) { return p.param ? "Set" : "Unset"; });

// SPU_WORKDESC_DUMP, COMPAT_REAL_POLICY and COMPAT_POLICY_CTX look at the
// tasks of image 3 only, as they start: each switch prints its own lines,
// and none of them prints for a task of another image.
struct PolicySwitchCase {
    const char* name;
    const char* line;  // one of the switch's lines, printf form of the taskset or (by_ctx) the context
    bool by_ctx;
};

class TasksetPolicySwitchTest : public TasksetTest, public ::testing::WithParamInterface<PolicySwitchCase> {};

TEST_P(TasksetPolicySwitchTest, ATaskOfImageThreePrintsTheSwitchsLines) {
    KT_NEEDS_FRESH_PROCESS(GetParam().name);
    kt::set_switch(GetParam().name, "1");
    const uint32_t ts = taskset(0), ctx = 0x0A721000;
    for (uint32_t i = 0; i < 256; i += 4) kt::poke32(ctx + i, 0xC0000000 + i);
    kt::poke32(ctx + 0x10, 0);  // no argument block
    ASSERT_EQ(create(ts), 0u);
    const uint32_t other = image(1, task_note), policy = image(5, task_note, TASK_LS, 3);
    kt::StdCapture out(1);
    ASSERT_EQ(plain_call(cellSpursCreateTask, ts, OUT, other, ctx, 0, 0, ARGS), 0u);
    ASSERT_TRUE(kt::eventually([&] { return g_runs.load() == 1 && idle(ts); }));
    const std::string quiet = out.peek();
    ASSERT_EQ(plain_call(cellSpursCreateTask, ts, OUT, policy, ctx, 0, 0, ARGS), 0u);
    ASSERT_TRUE(kt::eventually([&] { return g_runs.load() == 2 && idle(ts); }));
    const std::string text = out.take();
    for (const char* mark : {"[work-desc]", "[taskset-bits]", "[policy-ctx]"})
        EXPECT_EQ(quiet.find(mark), std::string::npos) << quiet;
    const std::string want = kt::format(GetParam().line, GetParam().by_ctx ? ctx : ts);
    EXPECT_NE(text.find(want), std::string::npos) << want << "\n" << text;
    size_t lines = 0;
    for (size_t at = text.find(std::string(want, 0, want.find(']') + 1)); at != std::string::npos;
         at = text.find(std::string(want, 0, want.find(']') + 1), at + 1))
        lines++;
    EXPECT_EQ(lines, std::string(GetParam().name) == "SPU_WORKDESC_DUMP" ? 16u : 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Switch, TasksetPolicySwitchTest,
    ::testing::Values(
        // The work descriptor: 16 lines of 4 words; the second line shows the
        // cleared argument word.
        PolicySwitchCase{"SPU_WORKDESC_DUMP",
                         "[work-desc] task=0 ea=0x%08X +10: 00000000 C0000014 C0000018 C000001C\n", true},
        // Task 0 is enabled and ready as it starts; the engine keeps no
        // running or waiting bits.
        PolicySwitchCase{"COMPAT_REAL_POLICY",
                         "[taskset-bits] taskset=0x%08X RUNNING=00000000000000000000000000000000 "
                         "READY=80000000000000000000000000000000 READY2=00000000000000000000000000000000 "
                         "ENABLED=80000000000000000000000000000000 SIGNALLED=00000000000000000000000000000000 "
                         "WAITING=00000000000000000000000000000000\n",
                         false},
        PolicySwitchCase{"COMPAT_POLICY_CTX", "[policy-ctx] taskset=0x%08X task=0 probe rc=0xFFFFFFFF\n", false}),
    [](const ::testing::TestParamInfo<PolicySwitchCase>& p) { return std::string(p.param.name); });

// One caller of the signals for every signal of the stats test.
__attribute__((noinline)) void signal_from_one_place(uint32_t ts, uint32_t task) {
    spu_taskset_signal_task(ts, task);
    asm volatile("");  // not a tail call: the caller stays this function
}

// SPU_SIG_STATS: signals are counted per (taskset, task, caller); the first
// signal 5 s after counting began prints the rates and starts again.
TEST_F(TasksetTest, SignalStatsPrintEveryFiveSecondsPerTaskAndCaller) {
    KT_NEEDS_FRESH_PROCESS("SPU_SIG_STATS");
    kt::set_switch("SPU_SIG_STATS", "1");
    const uint32_t ts = taskset(0);
    ASSERT_EQ(create(ts), 0u);
    kt::StdCapture out(1);
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < 3; i++) signal_from_one_place(ts, 6);
    signal_from_one_place(ts, 7);
    EXPECT_EQ(out.peek().find("[sig-stats]"), std::string::npos);
    std::this_thread::sleep_until(start + std::chrono::milliseconds(5100));
    signal_from_one_place(ts, 7);
    const std::string text = out.take();
    for (uint32_t task : {6u, 7u}) {
        const std::string head = kt::format("[sig-stats] taskset=0x%08X task=%u caller=0x", ts, task);
        const size_t at = text.find(head);
        ASSERT_NE(at, std::string::npos) << text;
        EXPECT_EQ(text.find(head, at + 1), std::string::npos) << text;
        const size_t eol = text.find('\n', at);
        EXPECT_EQ(text.substr(eol - 2, 2), "/s") << text;
    }
    // The counts started again: the next signal prints nothing.
    kt::StdCapture again(1);
    signal_from_one_place(ts, 6);
    EXPECT_EQ(again.take().find("[sig-stats]"), std::string::npos);
    for (int i = 0; i < 2; i++) spu_taskset_wait_signal(ts, 6 + i);
}

// SPURS_TASKSET_TRACE: task creation dumps what the task is made from: the
// words behind each argument word that looks like a guest address, argument
// 1's object's first pointer, the context buffer and the ELF's head.
TEST_F(TasksetTest, TasksetTraceDumpsWhatATaskIsCreatedFrom) {
    KT_NEEDS_FRESH_PROCESS("SPURS_TASKSET_TRACE");
    kt::set_switch("SPURS_TASKSET_TRACE", "1");
    const uint32_t ts = taskset(0), a0 = 0x0A721000, a1 = 0x0A721100, inner = 0x0A721200, ctx = 0x0A721300;
    for (uint32_t i = 0; i < 64; i += 4) {
        kt::poke32(a0 + i, 0xA0000000 + i);
        kt::poke32(a1 + i, 0xA1000000 + i);
        kt::poke32(inner + i, 0xB0000000 + i);
        kt::poke32(ctx + i, 0xC0000000 + i);
    }
    kt::poke32(a1, inner);
    kt::poke32(ctx + 0x10, 0);  // no argument block
    const uint32_t elf = image(0, task_note);
    ASSERT_EQ(create(ts), 0u);
    const uint32_t args[4] = {a0, a1, 5, 0x60000000};  // the last two are no addresses
    for (uint32_t i = 0; i < 4; i++) kt::poke32(ARGS + 4 * i, args[i]);
    kt::StdCapture out(1);
    ASSERT_EQ(plain_call(cellSpursCreateTask, ts, OUT, elf, ctx, 0, 0, ARGS), 0u);
    ASSERT_TRUE(kt::eventually([&] { return g_runs.load() == 1 && idle(ts); }));
    kt::set_switch("SPURS_TASKSET_TRACE", nullptr);
    const std::string text = out.take();
    auto words = [](uint32_t first, uint32_t from = 0) {
        std::string w;
        for (uint32_t i = from; i < 16; i++) w += kt::format(" %08X", first + 4 * i);
        return w;
    };
    const std::string want[] = {
        kt::format("[argdump] arg0@0x%08X:", a0) + words(0xA0000000) + "\n",
        kt::format("[argdump] arg1@0x%08X: %08X", a1, inner) + words(0xA1000000, 1) + "\n",
        kt::format("[a1obj] *arg1@0x%08X:", inner) + words(0xB0000000) + "\n",
        kt::format("[heapobj] context@0x%08X: C0000000 C0000004 C0000008 C000000C 00000000", ctx) +
            words(0xC0000000, 5) + "\n",
        kt::format("[descblk] elf@0x%08X: 7F454C46", elf),
    };
    for (const std::string& w : want) EXPECT_NE(text.find(w), std::string::npos) << w << "\n" << text;
    EXPECT_EQ(text.find("arg2@"), std::string::npos) << text;
    EXPECT_EQ(text.find("arg3@"), std::string::npos) << text;
}
