// The main queue, its timers, serial queues, semaphores and one-time
// initialisation. No test adopts the main queue, so it runs on a thread of
// its own, as in any process without the loop.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "platform/host_queue.h"
#include "waits.h"

namespace {

struct fake_clock {
    std::atomic<uint64_t> now{1000};
};

uint64_t fake_now(void* p) { return static_cast<fake_clock*>(p)->now.load(); }

void noop(void*) {}

// A worker's synchronous post returns after the loop ran the task; a
// synchronous post made on the main thread runs inline, before the task
// that made it goes on.
TEST(MainQueue, SyncPostWaitsForTheLoopAndRunsInlineOnIt) {
    struct state {
        std::atomic<bool> ran{false};
        bool on_main = false;
        std::vector<int> order;
    } st;
    std::thread worker([&] {
        host_main_queue_post_sync(
            [](void* p) {
                auto* s = static_cast<state*>(p);
                s->on_main = host_main_queue_is_main_thread();
                s->order.push_back(1);
                host_main_queue_post_sync([](void* q) { static_cast<state*>(q)->order.push_back(2); }, s);
                s->order.push_back(3);
                s->ran = true;
            },
            &st);
        EXPECT_TRUE(st.ran.load()) << "returned before the task ran";
    });
    worker.join();
    EXPECT_TRUE(st.on_main);
    EXPECT_EQ(st.order, (std::vector<int>{1, 2, 3}));
    EXPECT_FALSE(host_main_queue_is_main_thread());
    EXPECT_FALSE(host_main_queue_adopt()) << "the queue already runs on a thread of its own";
}

// Posts from several threads each keep their order on the main thread.
TEST(MainQueue, PostsRunInOrder) {
    struct state {
        std::vector<int> seen;
    } st;
    struct item {
        state* s;
        int v;
    };
    std::vector<item> items;
    for (int i = 0; i < 100; i++) items.push_back({&st, i});
    for (item& it : items)
        host_main_queue_post([](void* p) { auto* i = static_cast<item*>(p); i->s->seen.push_back(i->v); }, &it);
    host_main_queue_post_sync(noop, nullptr);
    ASSERT_EQ(st.seen.size(), 100u);
    for (int i = 0; i < 100; i++) EXPECT_EQ(st.seen[i], i);
}

// On a fake clock a 0.5 s timer runs 10 times in 5 s, whatever the steps
// the clock takes; a jump of several intervals runs it once, and a
// cancelled timer runs no more.
TEST(MainQueue, RepeatingTimerFollowsTheInjectedClock) {
    static fake_clock clock;
    const host_clock c = {&clock, fake_now};
    host_main_queue_set_clock(&c);
    static std::atomic<int> fired{0};
    const int id = host_timer_start(500000000ull, [](void*) { fired++; }, nullptr);
    ASSERT_GT(id, 0);
    for (int step = 0; step < 50; step++) {  // 5 s in steps of 0.1 s
        clock.now += 100000000ull;
        host_main_queue_post_sync(noop, nullptr);  // the loop has looked at the time
    }
    EXPECT_EQ(fired.load(), 10);
    clock.now += 2000000000ull;  // four intervals at once
    host_main_queue_post_sync(noop, nullptr);
    EXPECT_EQ(fired.load(), 11);
    clock.now += 500000000ull;
    host_main_queue_post_sync(noop, nullptr);
    EXPECT_EQ(fired.load(), 12);
    host_main_queue_post_sync([](void* p) { host_timer_cancel(*static_cast<const int*>(p)); },
                              const_cast<int*>(&id));
    clock.now += 5000000000ull;
    host_main_queue_post_sync(noop, nullptr);
    EXPECT_EQ(fired.load(), 12);
    host_main_queue_set_clock(nullptr);
}

// A timer on the host's own clock fires without any post to wake the loop.
TEST(MainQueue, TimerOnTheHostClockFiresByItself) {
    static std::atomic<int> fired{0};
    const int id = host_timer_start(1000000ull, [](void*) { fired++; }, nullptr);
    ASSERT_GT(id, 0);
    EXPECT_TRUE(kt::eventually([] { return fired.load() >= 3; }));
    host_timer_cancel(id);
}

TEST(MainQueue, TimerSlotsRunOutAndComeBack) {
    std::vector<int> ids;
    for (int i = 0; i < k_host_timers_max; i++) ids.push_back(host_timer_start(3600000000000ull, noop, nullptr));
    for (int id : ids) EXPECT_GT(id, 0);
    EXPECT_EQ(host_timer_start(3600000000000ull, noop, nullptr), 0) << "every slot is taken";
    EXPECT_EQ(host_timer_start(0, noop, nullptr), 0);
    host_timer_cancel(ids[3]);
    EXPECT_EQ(host_timer_start(3600000000000ull, noop, nullptr), ids[3]);
}

// A serial queue runs its tasks in order on its own thread, synchronous
// posts included; destroying it runs what was queued.
TEST(SerialQueue, RunsInOrderOnItsThreadAndDrainsAtDestroy) {
    const int q = host_serial_queue_create("test serial");
    ASSERT_GT(q, 0);
    struct state {
        std::vector<int> seen;
        std::thread::id thread;
        bool same_thread = true;
    } st;
    struct item {
        state* s;
        int v;
    };
    std::vector<item> items;
    for (int i = 0; i < 50; i++) items.push_back({&st, i});
    auto record = [](void* p) {
        auto* i = static_cast<item*>(p);
        if (i->v == 0) i->s->thread = std::this_thread::get_id();
        i->s->same_thread = i->s->same_thread && i->s->thread == std::this_thread::get_id();
        i->s->seen.push_back(i->v);
    };
    for (int i = 0; i < 25; i++) ASSERT_TRUE(host_serial_queue_post(q, record, &items[i]));
    ASSERT_TRUE(host_serial_queue_post_sync(q, record, &items[25]));
    EXPECT_EQ(st.seen.size(), 26u);
    for (int i = 26; i < 50; i++) ASSERT_TRUE(host_serial_queue_post(q, record, &items[i]));
    host_serial_queue_destroy(q);
    ASSERT_EQ(st.seen.size(), 50u);
    for (int i = 0; i < 50; i++) EXPECT_EQ(st.seen[i], i);
    EXPECT_TRUE(st.same_thread);
    EXPECT_NE(st.thread, std::this_thread::get_id());
    EXPECT_FALSE(host_serial_queue_post(q, record, &items[0])) << "a destroyed queue takes nothing";
    EXPECT_FALSE(host_serial_queue_post(0, record, &items[0]));
    EXPECT_FALSE(host_serial_queue_post(k_host_serial_queues_max + 1, record, &items[0]));
}

// A guest thread waits for the UI: it posts to the main queue and waits on
// a semaphore the main thread signals; a wait with a deadline ends by it.
TEST(Semaphore, HandsOffBetweenThreadsAndTimesOut) {
    host_semaphore s;
    host_semaphore_init(&s, 0);
    EXPECT_FALSE(host_semaphore_wait_ns(&s, 1000000ull));
    host_main_queue_post([](void* p) { host_semaphore_signal(static_cast<host_semaphore*>(p)); }, &s);
    host_semaphore_wait(&s);
    host_semaphore_signal(&s);
    EXPECT_TRUE(host_semaphore_wait_ns(&s, 5000000000ull));
    host_semaphore_destroy(&s);
}

// Racing callers of one flag: the function runs once, and every caller
// returns after it did.
TEST(Once, RunsOnceAndLaterCallersSeeItDone) {
    static host_once_flag flag;
    static std::atomic<int> runs{0};
    static std::atomic<bool> done{false};
    std::vector<std::thread> threads;
    std::atomic<int> saw_done{0};
    for (int i = 0; i < 8; i++)
        threads.emplace_back([&] {
            host_once(
                &flag,
                [](void*) {
                    runs++;
                    std::this_thread::yield();
                    done = true;
                },
                nullptr);
            if (done.load()) saw_done++;
        });
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(runs.load(), 1);
    EXPECT_EQ(saw_done.load(), 8);
}

}  // namespace
