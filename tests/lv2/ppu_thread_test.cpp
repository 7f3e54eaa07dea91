// PPU threads: creation, stacks, exit by unwinding, join, detach, queries.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "fixtures.h"
#include "fresh_process.h"
#include "lv2_calls.h"
#include "runtime/core/ppu_resv.h"
#include "runtime/diag/ps3_ftrace.h"
#include "runtime/lv2/sys_ppu_thread.h"
#include "waits.h"

using namespace lv2t;

namespace {

enum : uint32_t { CREATE = 41, EXIT, YIELD, JOIN, DETACH, JOIN_STATE, SET_PRIO, GET_PRIO, STACK_INFO, RENAME = 56 };

// Entry descriptors the test trampoline tells apart.
enum : uint64_t {
    BODY_GATE = 0x100,      // waits for the gate, then returns
    BODY_EXIT7 = 0x200,     // exits with 7 from inside nested calls
    BODY_RECORD = 0x300,    // records its registers and stack information
    BODY_OVERFLOW = 0x400,  // writes below its stack
    BODY_RETURN = 0x500,    // returns at once
};

std::atomic<bool> s_gate{false};
std::atomic<int> s_after_exit{0};
ppu_context s_seen;  // read after join
uint32_t s_seen_stack[2];

constexpr uint32_t OUT = SCRATCH + 0x200;
constexpr uint32_t THREAD_OUT = SCRATCH + 0x300;  // written by the threads themselves

// Stand-ins for the guards of the system-call entry and the firmware-call
// dispatcher: count a depth, restore r2, on every way out.
thread_local int t_depth = 0;
struct Guard {
    ppu_context* ctx;
    uint64_t r2;
    explicit Guard(ppu_context* c) : ctx(c), r2(c->gpr[2]) { t_depth++; }
    ~Guard() {
        ctx->gpr[2] = r2;
        t_depth--;
    }
};

// A system call as the entry makes it.
void syscall_entry(ppu_context* ctx, uint32_t number) {
    Guard g(ctx);
    ctx->gpr[11] = number;
    lv2_try_syscall(ctx);
}

// A firmware call whose handler clobbers r2 and ends the thread.
void firmware_thread_exit(ppu_context* ctx) {
    Guard g(ctx);
    ctx->gpr[2] = 0xBAD;
    ctx->gpr[3] = 7;
    sys_ppu_thread_exit(ctx);
}

// Nested guest calls, the innermost one exiting through a system call (even
// depth) or a firmware call (odd).
void nested_guest_calls(ppu_context* ctx, int depth, bool via_firmware) {
    Guard g(ctx);
    g_active_ctx = ctx;
    if (depth > 0) {
        nested_guest_calls(ctx, depth - 1, via_firmware);
        return;
    }
    g_trampoline_fn = [](ppu_context*) {};  // a pending call left behind
    if (via_firmware) firmware_thread_exit(ctx);
    ctx->gpr[3] = 7;
    syscall_entry(ctx, EXIT);
}

void test_trampoline(ppu_context* ctx) {
    switch (ctx->cia) {
    case BODY_GATE:
        while (!s_gate.load()) std::this_thread::sleep_for(std::chrono::microseconds(200));
        return;
    case BODY_EXIT7:
        nested_guest_calls(ctx, 6, ctx->gpr[3] & 1);
        s_after_exit++;
        return;
    case BODY_RECORD: {
        s_seen = *ctx;
        Guest self(ctx->tid);
        self.sc(STACK_INFO, {THREAD_OUT});
        s_seen_stack[0] = kt::peek32(THREAD_OUT);
        s_seen_stack[1] = kt::peek32(THREAD_OUT + 4);
        return;
    }
    case BODY_OVERFLOW: {
        // A guest stack growing down past its base, as deep recursion does.
        volatile uint8_t* sp = vm_base + ctx->gpr[1];
        for (int i = 0; i < 0x10000; i += 64) sp[-i] = 1;
        return;
    }
    default: return;
    }
}

class ThreadTest : public KernelTest {
protected:
    Guest main_thread{1};

    void SetUp() override {
        KernelTest::SetUp();
        g_ppu_thread_entry_trampoline = test_trampoline;
        s_after_exit = 0;
        s_gate = false;
        ASSERT_EQ(ppu_thread_register_main(), 1u);
    }
    // Detached threads end on their own: the next test finds every slot
    // but the main one free again.
    void TearDown() override {
        s_gate = true;
        uint64_t alive = 0;
        EXPECT_TRUE(kt::eventually([&] {
            for (alive = 2; alive <= PPU_THREAD_SLOTS; alive++)
                if (main_thread.sc(SET_PRIO, {alive, 500}) != E_SRCH) return false;
            return true;
        }, std::chrono::seconds(60))) << "thread " << alive << " of the test is still there";
    }
    // Creates a thread; its id, or the failing code.
    uint32_t spawn(uint64_t body, uint64_t arg = 0, uint32_t stack = 0x4000, uint64_t flags = 1) {
        uint32_t rc = main_thread.sc(CREATE, {OUT, body, arg, 500, stack, flags, 0});
        return rc ? rc : (uint32_t)kt::peek64(OUT);
    }
    // Joins; the exit status, or the failing code in the high word.
    uint64_t join(uint64_t id, Guest* by = nullptr) {
        uint32_t rc = (by ? by : &main_thread)->sc(JOIN, {id, OUT + 8});
        return rc ? (uint64_t)rc << 32 : kt::peek64(OUT + 8);
    }
};

}  // namespace

TEST_F(ThreadTest, IdsRunFrom2To64ThenEagain) {
    s_gate = false;
    std::vector<uint32_t> ids;
    for (uint32_t i = 0; i < 63; i++) ids.push_back(spawn(BODY_GATE, 1000 + i));
    for (uint32_t i = 0; i < 63; i++) ASSERT_EQ(ids[i], i + 2);
    EXPECT_EQ(spawn(BODY_GATE), E_AGAIN);
    s_gate = true;
    for (uint32_t i = 0; i < 63; i++) EXPECT_EQ(join(ids[i]), 1000u + i);  // r3 when the entry returned
    uint32_t again = spawn(BODY_RETURN);
    EXPECT_EQ(again, 2u);
    EXPECT_EQ(join(again), 0u);
}

TEST_F(ThreadTest, StackBaseRegistersAndStackSizes) {
    uint64_t page = (uint64_t)sysconf(_SC_PAGESIZE);
    main_thread.ctx.gpr[2] = 0x8000;
    struct {
        uint32_t asked, size;
    } cases[] = {{100, 0x4000}, {0, 0x100000}, {16385, 16385}, {0x4000, 0x4000}};
    for (auto& k : cases) {
        uint32_t id = spawn(BODY_RECORD, 0xA5A5, k.asked);
        ASSERT_LT(id, 65u);
        EXPECT_EQ(join(id), 0xA5A5u);
        uint64_t base = VM_THREAD_STACKS_BASE + page;
        EXPECT_EQ(s_seen_stack[0], base) << k.asked;
        EXPECT_EQ(s_seen_stack[1], k.size) << k.asked;
        EXPECT_EQ(s_seen.gpr[1], ((base + k.size) & ~15ull) - 48) << k.asked;
        EXPECT_EQ(s_seen.gpr[2], 0x8000u);
        EXPECT_EQ(s_seen.gpr[3], 0xA5A5u);
        EXPECT_EQ(s_seen.cia, (uint64_t)BODY_RECORD);
        EXPECT_EQ(s_seen.tid, id);
        // Joined, the thread gave its stack back: the next one starts there.
    }
}

namespace {

// Base and size of a live thread's stack, as it would ask for them.
std::pair<uint32_t, uint32_t> stack_of(uint32_t id) {
    Guest t(id);
    t.sc(STACK_INFO, {THREAD_OUT + 0x40});
    return {kt::peek32(THREAD_OUT + 0x40), kt::peek32(THREAD_OUT + 0x44)};
}

}  // namespace

TEST_F(ThreadTest, ThousandCreateJoinCyclesReuseTheStacks) {
    s_gate = false;
    uint32_t alive = spawn(BODY_GATE, 0, 0);
    ASSERT_LT(alive, 65u);
    for (uint32_t i = 0; i < 1000; i++) ASSERT_EQ(join(spawn(BODY_RETURN, i, 0)), i) << "cycle " << i;
    // Detached threads give theirs back too, once ended.
    for (uint32_t i = 0; i < 300; i++) {
        uint32_t id = spawn(BODY_RETURN, i, 0, 0);
        ASSERT_LT(id, 65u) << i;
        // A detached thread's slot is freed when it ends: its id is unknown.
        ASSERT_TRUE(kt::eventually([this, id] { return main_thread.sc(JOIN, {id, OUT + 8}) == E_SRCH; })) << i;
    }
    s_gate = true;
    EXPECT_EQ(join(alive), 0u);
}

TEST_F(ThreadTest, GivenBackStacksAreReusedLowestFirstAndMerged) {
    uint64_t page = (uint64_t)sysconf(_SC_PAGESIZE);
    s_gate = false;
    uint32_t a = spawn(BODY_GATE, 0, 0x4000), b = spawn(BODY_GATE, 0, 0x4000), c = spawn(BODY_GATE, 0, 0x4000);
    uint32_t base_a = stack_of(a).first, base_b = stack_of(b).first, base_c = stack_of(c).first;
    EXPECT_EQ(base_a, VM_THREAD_STACKS_BASE + page);
    EXPECT_EQ(base_b, base_a + 0x4000 + page);
    EXPECT_EQ(base_c, base_b + 0x4000 + page);
    // a and b end: their runs merge into one that holds a larger stack.
    std::vector<uint32_t> ended = {a, b};
    s_gate = true;
    for (uint32_t id : ended) EXPECT_EQ(join(id), 0u);
    EXPECT_EQ(join(c), 0u);
    s_gate = false;
    uint32_t big = spawn(BODY_GATE, 0, 0x4000 * 2 + page);
    EXPECT_EQ(stack_of(big).first, base_a);
    uint32_t small = spawn(BODY_GATE, 0, 0x4000);
    EXPECT_EQ(stack_of(small).first, base_a + 0x8000 + 2 * page) << "right after the larger one";
    s_gate = true;
    EXPECT_EQ(join(big), 0u);
    EXPECT_EQ(join(small), 0u);
}

TEST_F(ThreadTest, ExitFromNestedCallsIsJoinedWithItsStatus) {
    for (uint64_t via_firmware : {0, 1}) {
        uint32_t id = spawn(BODY_EXIT7, via_firmware);
        EXPECT_EQ(join(id), 7u) << via_firmware;
    }
    EXPECT_EQ(s_after_exit.load(), 0);  // the entry never continued
}

TEST_F(ThreadTest, WithoutUnwindingExitReturnsToTheGuest) {
    kt::set_switch("PS3_NO_THREAD_EXIT_UNWIND", "1");
    uint32_t id = spawn(BODY_EXIT7, 0);
    EXPECT_EQ(join(id), 7u);
    EXPECT_EQ(s_after_exit.load(), 1);
    // The main thread's exit point is never armed.
    main_thread.ctx.gpr[3] = 5;
    kt::set_switch("PS3_NO_THREAD_EXIT_UNWIND", nullptr);
    EXPECT_EQ(main_thread.sc(EXIT, {5}), 0u);
}

TEST_F(ThreadTest, JoinAndDetachRules) {
    uint32_t detached = spawn(BODY_GATE, 0, 0x4000, 0);
    EXPECT_EQ(join(detached), (uint64_t)E_INVAL << 32);
    EXPECT_EQ(join(1), (uint64_t)E_INVAL << 32);  // the main thread is not joinable
    EXPECT_EQ(join(65), (uint64_t)E_SRCH << 32);
    EXPECT_EQ(join(0), (uint64_t)E_SRCH << 32);
    EXPECT_EQ(main_thread.sc(DETACH, {65}), E_SRCH);

    uint32_t waiting = spawn(BODY_GATE);
    Guest self(waiting);
    EXPECT_EQ(join(waiting, &self), (uint64_t)E_DEADLK << 32);  // joining oneself
    // Two joiners while the thread runs: one waits, the other is refused.
    std::atomic<uint64_t> results[2] = {~0ull, ~0ull};
    std::atomic<int> returned{0};
    Guest joiners[2] = {Guest(9), Guest(10)};
    std::vector<std::thread> ts;
    for (int i = 0; i < 2; i++)
        ts.emplace_back([&, i] {
            results[i] = join(waiting, &joiners[i]);
            returned++;
        });
    ASSERT_TRUE(eventually([&] { return returned.load() == 1; }));
    EXPECT_EQ(main_thread.sc(DETACH, {waiting}), E_INVAL);  // the waiting joiner frees it
    s_gate = true;
    for (std::thread& t : ts) t.join();
    EXPECT_EQ(results[0] + results[1], (uint64_t)E_INVAL << 32);  // one 0, one EINVAL

    // Detaching a joinable thread frees its slot: at once when it has ended,
    // else when it ends.
    uint32_t ended = spawn(BODY_RETURN);
    ASSERT_TRUE(eventually([&] {
        Guest probe(ended);
        return probe.sc(JOIN_STATE, {OUT}) == 0 && kt::peek32(OUT) == 1 && main_thread.sc(GET_PRIO, {ended, OUT}) == 0;
    }));
    EXPECT_EQ(main_thread.sc(DETACH, {ended}), 0u);
    EXPECT_TRUE(eventually([&] { return spawn(BODY_RETURN, 0, 0x4000, 0) == ended; }));
}

TEST_F(ThreadTest, PriorityNameAndStackQueries) {
    uint32_t id = spawn(BODY_GATE);
    EXPECT_EQ(main_thread.sc(GET_PRIO, {id, OUT}), 0u);
    EXPECT_EQ(kt::peek32(OUT), 500u);
    EXPECT_EQ(main_thread.sc(SET_PRIO, {id, 3000}), 0u);
    EXPECT_EQ(main_thread.sc(GET_PRIO, {id, OUT}), 0u);
    EXPECT_EQ(kt::peek32(OUT), 3000u);
    EXPECT_EQ(main_thread.sc(GET_PRIO, {65, OUT}), 0u);
    EXPECT_EQ(kt::peek32(OUT), 1000u);
    EXPECT_EQ(main_thread.sc(SET_PRIO, {65, 1}), E_SRCH);
    kt::poke_bytes(SCRATCH + 0x800, "renamed", 8);
    EXPECT_EQ(main_thread.sc(RENAME, {id, SCRATCH + 0x800}), 0u);
    EXPECT_EQ(main_thread.sc(RENAME, {65, SCRATCH + 0x800}), E_SRCH);

    kt::poke64(OUT, ~0ull);
    EXPECT_EQ(main_thread.sc(STACK_INFO, {OUT}), 0u);
    EXPECT_EQ(kt::peek64(OUT), 0u);  // the main thread: base 0, size 0
    Guest callback(0x7FFF0000);
    EXPECT_EQ(callback.sc(STACK_INFO, {OUT}), 0u);
    EXPECT_EQ(kt::peek32(OUT), 0xD0000000u);
    EXPECT_EQ(kt::peek32(OUT + 4), 0x00100000u);
    EXPECT_EQ(callback.sc(JOIN_STATE, {OUT}), 0u);
    EXPECT_EQ(kt::peek32(OUT), 0u);
    EXPECT_EQ(main_thread.sc(YIELD), 0u);
    s_gate = true;
    EXPECT_EQ(join(id), 0u);
}

TEST_F(ThreadTest, CallbackStacksComeFromTheSameArea) {
    uint64_t page = (uint64_t)sysconf(_SC_PAGESIZE);
    uint32_t top = ppu_thread_callback_stack();
    EXPECT_EQ(top, VM_THREAD_STACKS_BASE + page + 0x100000 - 256);
    uint32_t id = spawn(BODY_RECORD);
    EXPECT_EQ(join(id), 0u);
    EXPECT_EQ(s_seen_stack[0], top + 256 + page);
    ppu_thread_release_callback_stack(top);
}

TEST_F(ThreadTest, ProfilingStamps) {
    s_gate = false;
    uint32_t id = spawn(BODY_GATE);
    ppu_context loose{};
    ppu_prof_stamp(&loose, 0x1234);
    EXPECT_EQ(ppu_thread_prof_pc(id), 0u);
    EXPECT_EQ(ppu_thread_prof_pc(1), 0u);
    EXPECT_EQ(ppu_thread_prof_pc(65), 0u);
    EXPECT_EQ(ppu_thread_cpu_us(), 0u);
    s_gate = true;
    EXPECT_EQ(join(id), 0u);
}

// Ten thousand exits from inside nested system and firmware calls on one
// host thread: every guard runs, and nothing of the dispatch state is left.
std::atomic<int> s_resets{0};
TEST_F(ThreadTest, RepeatedExitsLeaveNoStateBehind) {
    ppu_thread_add_exit_point_reset([] { s_resets++; });
    std::thread host([] {
        ppu_context ctx{};
        ctx.tid = 0x7FFF0000;  // no slot: only the unwinding is exercised
        for (int i = 0; i < 10000; i++) {
            ctx.gpr[2] = 0x1000 + i;
            ctx.gpr[3] = (uint64_t)i;
            ctx.cia = BODY_EXIT7;
            bool unwound = ppu_thread_run_at_exit_point(test_trampoline, &ctx);
            ASSERT_TRUE(unwound) << i;
            ASSERT_EQ(t_depth, 0) << i;
            ASSERT_EQ(ctx.gpr[2], 0x1000u + i) << i;
            ASSERT_TRUE(g_trampoline_fn == nullptr) << i;
            ASSERT_TRUE(g_active_ctx == nullptr) << i;
        }
    });
    host.join();
    EXPECT_EQ(s_after_exit.load(), 0);
    EXPECT_EQ(s_resets.load(), 10000);
    // And on real guest threads, one after another in the same slot.
    for (int i = 0; i < 100; i++) ASSERT_EQ(join(spawn(BODY_EXIT7, (uint64_t)i)), 7u) << i;
}

// Created threads hold reservations as the main thread does: each one's
// context joins the tracker's holders when its host thread starts.
TEST_F(ThreadTest, EveryCreatedThreadRegistersWithTheReservationTracker) {
    s_gate = false;
    uint32_t a = spawn(BODY_GATE), b = spawn(BODY_GATE);
    // The holders' thread ids; a slot's context registers once, with the
    // first thread it runs.
    auto held_tids = [] {
        std::vector<uint64_t> tids;
        const uint32_t n = __atomic_load_n(&g_resv_ctx_n, __ATOMIC_ACQUIRE);
        for (uint32_t i = 0; i < n && i < PPU_RESV_SLOTS; i++)
            if (ppu_context* c = __atomic_load_n(&g_resv_ctxs[i], __ATOMIC_ACQUIRE)) tids.push_back(c->tid);
        return tids;
    };
    auto holds = [&](uint64_t tid) {
        const std::vector<uint64_t> tids = held_tids();
        return std::count(tids.begin(), tids.end(), tid) == 1;
    };
    EXPECT_TRUE(kt::eventually([&] { return holds(a) && holds(b); }));
    s_gate = true;
    EXPECT_EQ(join(a), 0u);
    EXPECT_EQ(join(b), 0u);
}

// With the tracer on, the main thread and every created thread name
// themselves in its file, and a rename replaces the name.
class TracedThreads : public ThreadTest {
protected:
    kt::TempDir dir;
    std::string path = dir.path() + "/trace.txt";
    void SetUp() override {
        KT_NEEDS_FRESH_PROCESS("PS3_FTRACE");
        kt::set_switch("PS3_FTRACE", ("0:1000:" + path).c_str());
        ThreadTest::SetUp();
    }
    uint32_t spawn_named(uint64_t body, const char* name) {
        kt::poke_bytes(SCRATCH + 0x800, name, strlen(name) + 1);
        uint32_t rc = main_thread.sc(CREATE, {OUT, body, 0, 500, 0x4000, 1, SCRATCH + 0x800});
        return rc ? rc : (uint32_t)kt::peek64(OUT);
    }
};

TEST_F(TracedThreads, ThreadsNameThemselvesInTheTraceFile) {
    s_gate = false;
    kt::StdCapture err(2);
    uint32_t worker = spawn_named(BODY_RETURN, "worker");
    uint32_t renamed = spawn_named(BODY_GATE, "first name");
    EXPECT_EQ(join(worker), 0u);
    kt::poke_bytes(SCRATCH + 0x900, "second name", 12);
    EXPECT_EQ(main_thread.sc(RENAME, {renamed, SCRATCH + 0x900}), 0u);
    s_gate = true;
    EXPECT_EQ(join(renamed), 0u);
    ps3_ft_dump();
    err.take();
    const std::string file = kt::read_file(path);
    EXPECT_NE(file.find("\nT 1 main\nT 2 worker\nT 3 second name\n"), std::string::npos) << file;
}

TEST_F(ThreadTest, NoTrampolineMakesTheThreadANoOp) {
    g_ppu_thread_entry_trampoline = nullptr;
    kt::StdCapture err(2);
    uint32_t id = spawn(BODY_RETURN, 0x44);
    EXPECT_EQ(join(id), 0x44u);
    std::string out = err.take();
    EXPECT_NE(out.find("[THREAD 2] g_ppu_thread_entry_trampoline is NULL \xE2\x80\x94 thread is a no-op!\n"),
              std::string::npos);
}

namespace {

// In a death test's child: a kernel of its own, and thread 1 creating a
// joinable thread with the given body and stack size; its id.
void death_kernel() {
    kt::guest_memory_init();
    lv2_register_all_syscalls(g_lv2_syscalls);
    g_ppu_thread_entry_trampoline = test_trampoline;
    ppu_thread_register_main();
}
uint64_t death_spawn(uint64_t body, uint32_t stack) {
    Guest g(1);
    EXPECT_EQ(g.sc(CREATE, {OUT, body, 0, 0, stack, 1, 0}), 0u);
    return kt::peek64(OUT);
}
void death_join(uint64_t id) { Guest(1).sc(JOIN, {id, 0}); }

}  // namespace

TEST(ThreadDeathTest, StackOverflowHitsTheGuardPage) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            death_kernel();
            death_join(death_spawn(BODY_OVERFLOW, 0x4000));
        },
        "");
}

TEST(ThreadDeathTest, StackOverflowHitsTheGuardPageOfAReusedStack) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            death_kernel();
            // A large stack given back: the overflowing thread's guard page
            // lies inside it.
            death_join(death_spawn(BODY_RETURN, 0x10000));
            uint64_t holder = death_spawn(BODY_RETURN, 0x4000);
            death_join(death_spawn(BODY_OVERFLOW, 0x4000));
            death_join(holder);
        },
        "");
}
