// The conventions every lv2 object family shares: identifiers, reuse, table
// limits, timeouts and the fate of waiters when an object is destroyed.
#include <atomic>
#include <thread>
#include <vector>

#include "lv2_calls.h"

using namespace lv2t;

namespace {

struct family {
    const char* name;
    uint32_t create_call;
    std::vector<uint64_t> create_args;  // after the out-pointer
    uint32_t destroy_call;
    std::vector<uint32_t> id_calls;  // calls taking the id in r3
    uint32_t slots;
};

// The condition family needs mutex 1 to exist.
const family k_families[] = {
    {"mutex", 100, {0}, 101, {101, 102, 103, 104}, 8192},
    {"cond", 105, {1, 0}, 106, {106, 107, 108, 109, 110}, 8192},
    {"rwlock", 120, {0}, 121, {121, 122, 123, 124, 125, 127, 148}, 256},
    {"semaphore", 90, {0, 0, 1}, 91, {91, 92, 93, 94, 114}, 256},
    {"event queue", 128, {0, 0, 8}, 129, {129, 130, 131, 133}, 128},
    {"event port", 134, {1, 0}, 135, {135, 136, 137, 138}, 256},
    {"event flag", 82, {0, 0}, 83, {83, 85, 86, 87, 118, 139}, 256},
};

class ObjectsTest : public KernelTest {
protected:
    Guest g{2};

    uint32_t make(const family& f) { return create(g, f.create_call, f.create_args); }
    void SetUp() override {
        KernelTest::SetUp();
        ASSERT_EQ(g.sc(100, {SCRATCH + 0x40, 0}), 0u);  // mutex 1, for the conditions
        ASSERT_EQ(kt::peek32(SCRATCH + 0x40), 1u);
    }
};

}  // namespace

TEST_F(ObjectsTest, IdentifiersOutOfRangeAreEsrch) {
    for (const family& f : k_families)
        for (uint32_t call : f.id_calls)
            for (uint64_t id : {(uint64_t)0, (uint64_t)f.slots + 1, (uint64_t)0xFFFFFFFF})
                EXPECT_EQ(g.sc(call, {id, 1, 1, SCRATCH + 0x80, 1}), E_SRCH)
                    << f.name << " call " << call << " id " << id;
}

TEST_F(ObjectsTest, TheLowestFreeIdentifierIsReusedFirst) {
    for (const family& f : k_families) {
        lv2_register_all_syscalls(g_lv2_syscalls);
        SetUp();
        uint32_t first = f.create_call == 100 ? 2 : 1;  // mutex 1 is the conditions'
        for (uint32_t i = 0; i < 5; i++) ASSERT_EQ(make(f), first + i) << f.name;
        EXPECT_EQ(g.sc(f.destroy_call, {first + 2}), 0u) << f.name;
        EXPECT_EQ(g.sc(f.destroy_call, {first + 2}), E_SRCH) << f.name;
        EXPECT_EQ(make(f), first + 2) << f.name;
        EXPECT_EQ(make(f), first + 5) << f.name;
    }
}

TEST_F(ObjectsTest, AFullTableGivesEagain) {
    for (const family& f : k_families) {
        lv2_register_all_syscalls(g_lv2_syscalls);
        SetUp();
        uint32_t have = f.create_call == 100 ? 1 : 0;
        for (uint32_t i = have; i < f.slots; i++) ASSERT_LT(make(f), 0x80000000u) << f.name << " " << i;
        EXPECT_EQ(make(f), E_AGAIN) << f.name;
    }
}

// Out-pointers a create call refuses: none, and one past guest memory.
constexpr uint32_t k_bad_outs[] = {0, 0xFFFFFFFC};

// Bad out-pointers, as many calls as the table has entries, are refused with
// EFAULT before anything is made: the next good call gets the first entry.
TEST_F(ObjectsTest, ABadOutPointerIsEfaultAndTakesNoEntry) {
    for (const family& f : k_families) {
        lv2_register_all_syscalls(g_lv2_syscalls);
        SetUp();
        for (uint32_t i = 0; i < f.slots; i++)
            ASSERT_EQ(create(g, f.create_call, f.create_args, k_bad_outs[i % 2]), E_FAULT) << f.name << " " << i;
        EXPECT_EQ(make(f), f.create_call == 100 ? 2u : 1u) << f.name;
    }
    // Calls whose out-pointer is not the first argument, or that make more
    // than an id.
    struct {
        const char* name;
        uint32_t call;
        std::vector<uint64_t> args;
        size_t out_at;
        uint32_t tries;  // enough to use the table or the area up
    } const others[] = {
        {"timer", 70, {0}, 0, 64},
        {"memory", 348, {0x10000, 0, 0}, 2, 1024},
        {"container", 324, {0, 0x100000}, 0, 16},
        {"mmapper address", 330, {0x10000000, 0, 0x10000000, 0}, 3, 1024},
        {"shared memory", 332, {1, 0x1000, 0, 0}, 3, 64},
        {"thread", 41, {0, 0x100, 0, 1000, 0x4000, 1, 0}, 0, 64},
    };
    for (const auto& c : others) {
        lv2_register_all_syscalls(g_lv2_syscalls);
        std::vector<uint64_t> args = c.args;
        for (uint32_t i = 0; i < c.tries; i++) {
            args[c.out_at] = k_bad_outs[i % 2];
            ASSERT_EQ(g.sc(c.call, args), E_FAULT) << c.name << " " << i;
        }
        args[c.out_at] = SCRATCH + 0x100;
        EXPECT_EQ(g.sc(c.call, args), 0u) << c.name;
        if (c.call == 41) {
            EXPECT_EQ(g.sc(44, {kt::peek64(SCRATCH + 0x100), SCRATCH + 0x110}), 0u);
        }
    }
}

TEST_F(ObjectsTest, RegistrationResetsEveryTable) {
    for (const family& f : k_families) make(f);
    lv2_register_all_syscalls(g_lv2_syscalls);
    // Mutex 1, made first, serves the condition again.
    for (const family& f : k_families) EXPECT_EQ(make(f), 1u) << f.name;
}

TEST_F(ObjectsTest, TimeoutOfOneMicrosecondEndsAtOnce) {
    Guest other(3);
    uint32_t q = create(g, 128, {0, 0, 8}), s = create(g, 90, {0, 0, 1}), f = create(g, 82, {0, 0});
    ASSERT_EQ(g.sc(102, {1, 0}), 0u);  // mutex 1 held by g
    struct {
        Guest* who;
        uint32_t call;
        std::initializer_list<uint64_t> args;
    } waits[] = {
        {&g, 130, {q, 0, 1}},
        {&g, 92, {s, 1}},
        {&g, 85, {f, 1, 0, 0, 1}},
        {&other, 102, {1, 1}},
    };
    for (auto& w : waits) {
        auto t0 = std::chrono::steady_clock::now();
        EXPECT_EQ(w.who->sc(w.call, w.args), E_TIMEDOUT) << w.call;
        EXPECT_LT(ms_since(t0), k_deadline_ignored_ms) << w.call;
    }
}

// Every family whose threads block wakes them when the object is destroyed.
TEST_F(ObjectsTest, DestroyWakesBlockedThreadsWithEsrch) {
    struct blocking {
        const char* name;
        uint32_t create_call;
        std::vector<uint64_t> create_args;
        uint32_t prepare_call;  // run by the holder first (0: none)
        uint32_t wait_call;
        std::vector<uint64_t> wait_args;  // after the id
        uint32_t destroy_call;
    } cases[] = {
        {"mutex lock", 100, {0}, 102, 102, {0}, 101},
        {"rwlock wlock", 120, {0}, 122, 125, {0}, 121},
        {"rwlock rlock", 120, {0}, 125, 122, {0}, 121},
        {"semaphore wait", 90, {0, 0, 1}, 0, 92, {0}, 91},
        {"queue receive", 128, {0, 0, 8}, 0, 130, {0, 0}, 129},
        {"flag wait", 82, {0, 0}, 0, 85, {1, 1, 0, 0}, 83},
    };
    for (auto& k : cases) {
        uint32_t id = create(g, k.create_call, k.create_args);
        ASSERT_LT(id, 0x80000000u) << k.name;
        if (k.prepare_call) {
            ASSERT_EQ(g.sc(k.prepare_call, {id, 0}), 0u) << k.name;
        }

        constexpr int WAITERS = 3;
        std::atomic<int> esrch{0}, other{0};
        std::vector<std::thread> ts;
        for (int w = 0; w < WAITERS; w++)
            ts.emplace_back([&, w] {
                Guest waiter(40 + w);
                std::vector<uint64_t> args = {id};
                args.insert(args.end(), k.wait_args.begin(), k.wait_args.end());
                (waiter.sc(k.wait_call, args) == E_SRCH ? esrch : other)++;
            });
        std::this_thread::sleep_for(std::chrono::milliseconds(3));
        EXPECT_EQ(g.sc(k.destroy_call, {id}), 0u) << k.name;
        for (std::thread& t : ts) t.join();
        EXPECT_EQ(esrch.load(), WAITERS) << k.name;
        EXPECT_EQ(other.load(), 0) << k.name;
    }
}

// A waiter woken after its object was destroyed and the record reused by a
// new, ready object leaves as from a destroyed one: the generation moved on.
TEST(WaitPolicyTest, AWakeUpChecksTheGenerationItWaitedOn) {
    static lv2_wait_obj o;
    bool ready = false, waiting = false;
    o.in_use = 1;
    lv2_wait_end end = LV2_WAIT_READY;
    std::thread waiter([&] {
        std::unique_lock<std::mutex> lk(o.guard);
        uint32_t gen = o.gen;
        waiting = true;  // the guard is held from here until the wait releases it
        end = lv2_wait(&o, lk, gen, lv2_deadline_after(0), [&] { return ready; });
    });
    ASSERT_TRUE(eventually([&] {
        std::lock_guard<std::mutex> lk(o.guard);
        return waiting;
    }));
    {
        std::lock_guard<std::mutex> lk(o.guard);
        lv2_retire_locked(&o);    // destroyed...
        lv2_activate_locked(&o);  // ...and the slot given to a new object
        ready = true;
    }
    waiter.join();
    EXPECT_EQ(end, LV2_WAIT_GONE);
}
