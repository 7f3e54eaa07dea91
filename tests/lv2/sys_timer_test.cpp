/*
 * Runs guest timers that post events to event queues and checks the events, the error codes and
 * the host threads behind the timers. A typical test creates a queue, connects a timer to it,
 * starts the timer, and reads events either one at a time with a blocking receive or in bulk with
 * a tryreceive. The fixture notes the number of host threads before the test, and most tests end
 * by waiting for that number to return. Results pass through the shared guest words at k_out and
 * k_events, so the helpers that use them belong on one thread at a time.
 */
#include "kit.h"
#include "lv2_call.h"
#include "waits.h"

#include <dirent.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <vector>

#include "runtime/lv2/lv2_objects.h"
#include "runtime/lv2/lv2_syscalls.h"
#include "runtime/lv2/sys_event.h"
#include "runtime/lv2/sys_time.h"
#include "runtime/lv2/sys_timer.h"

namespace {

using kt::k_out;
using kt::lv2_call;

// Guest buffer for up to eight event records of 32 bytes, 256 bytes in all.
constexpr uint32_t k_events = 0x0FF20000;

// Host threads of this process, or -1 when the host does not list them.
int host_threads() {
    // Linux keeps one entry per thread in this directory; the names starting with a dot are the
    // directory itself and its parent.
    DIR* d = opendir("/proc/self/task");
    if (!d) return -1;
    int n = 0;
    while (dirent* e = readdir(d))
        if (e->d_name[0] != '.') n++;
    closedir(d);
    return n;
}

// One event as the guest sees it, plus the return code of the receive. The payload means nothing
// unless rc is LV2_OK.
struct event {
    int64_t rc;
    uint64_t source, data1, data2, data3;
};

class Timer : public kt::GuestMemoryTest {
protected:
    // The order matters: sys_timer_init stops timers left running by an earlier test, so the
    // thread count has to be taken after it.
    void SetUp() override {
        static lv2_syscall_fn table[LV2_SYSCALL_SLOTS];
        sys_event_init(table);
        sys_timer_init(table);
        // A sanitizer may add a helper thread of its own on the first thread
        // creation: have that happen before counting. A joined thread can
        // stay listed a moment after its join returns, so the count is
        // taken once it has settled.
        std::thread([] {}).join();
        threads_before_ = settled_host_threads();
    }
    // No timer thread is left once every timer is stopped (a stopped
    // timer's thread may take a moment to leave the list).
    void expect_no_timer_threads() {
        if (threads_before_ >= 0) {
            // Polls first because a thread may still be listed for a moment; the check after it
            // then reports the actual number if the wait ran out. With a baseline of -1 the whole
            // check is skipped.
            kt::eventually([this] { return host_threads() == threads_before_; });
            EXPECT_EQ(host_threads(), threads_before_);
        }
    }
    // Takes a count as settled after five equal readings in a row, 200 us apart; one different
    // reading starts the row again. After 2000 rounds it gives up and returns the last reading. An
    // unlisted host gives -1 throughout and so returns -1.
    static int settled_host_threads() {
        int n = host_threads();
        for (int same = 0, i = 0; same < 5 && i < 2000; i++) {
            std::this_thread::sleep_for(std::chrono::microseconds(200));
            int m = host_threads();
            same = m == n ? same + 1 : 0;
            n = m;
        }
        return n;
    }
    // The id is read back at once, since the next call that uses k_out overwrites it.
    static uint32_t create() {
        EXPECT_EQ(lv2_call(sys_timer_create, {k_out}), LV2_OK);
        return kt::peek32(k_out);
    }
    // A new timer connected to queue q with source 1, data 2 and 3, started.
    static uint32_t start_connected(uint32_t q, uint64_t period_us) {
        uint32_t t = create();
        // Connected before the start, so that the first expiry already has a place to go.
        EXPECT_EQ(lv2_call(sys_timer_connect_event_queue, {t, q, 1, 2, 3}), LV2_OK);
        EXPECT_EQ(lv2_call(sys_timer_start, {t, 0, period_us}), LV2_OK);
        return t;
    }
    // Builds the context itself because the event comes back in r4 to r7, which a plain return
    // code would lose. The default timeout of one second turns a missing event into a failed check
    // instead of a hang.
    static event receive(uint32_t queue, uint64_t timeout_us = 1000000) {
        ppu_context ctx = kt::context({queue, 0, timeout_us}, 0);
        int64_t rc = sys_event_queue_receive(&ctx);
        return {rc, ctx.gpr[4], ctx.gpr[5], ctx.gpr[6], ctx.gpr[7]};
    }
    // Events waiting in the queue, taken out (at most 8).
    static std::vector<event> take_all(uint32_t queue) {
        // The call stores the number of events at k_out and the events as records of four 64-bit
        // words in k_events.
        EXPECT_EQ(lv2_call(sys_event_queue_tryreceive, {queue, k_events, 8, k_out}), LV2_OK);
        std::vector<event> v;
        for (uint32_t i = 0; i < kt::peek32(k_out); i++) {
            uint32_t at = k_events + 32 * i;
            v.push_back({0, kt::peek64(at), kt::peek64(at + 8), kt::peek64(at + 16), kt::peek64(at + 24)});
        }
        return v;
    }
    // Empties the queue from any thread.
    static void take_all_quiet(uint32_t queue) {
        // Passes 0 for the buffer, so threads that call this together do not write to k_events.
        // 127 is the full size of the queue used with it.
        lv2_call(sys_event_queue_tryreceive, {queue, 0, 127}, 0);
    }
    int threads_before_ = -1;
};

TEST_F(Timer, TenMillisecondTimerDeliversItsEvents) {
    uint32_t q = sys_event_queue_create_direct(0, 127);
    ASSERT_NE(q, 0u);
    uint32_t t = create();
    ASSERT_EQ(t, 1u);
    ASSERT_EQ(lv2_call(sys_timer_connect_event_queue, {t, q, 0xABC, 0x11, 0x22}), LV2_OK);
    // Taken before the start call, so the first expiry cannot be earlier than this time plus one
    // period.
    uint64_t started = sys_time_monotonic_us();
    ASSERT_EQ(lv2_call(sys_timer_start, {t, 0, 10000}), LV2_OK);
    if (threads_before_ >= 0) {
        EXPECT_EQ(host_threads(), threads_before_ + 1) << "one host thread per started timer";
    }

    uint64_t last = 0;
    for (int i = 0; i < 4; i++) {
        event e = receive(q);
        ASSERT_EQ(e.rc, LV2_OK) << "event " << i;
        EXPECT_EQ(e.source, 0xABCu);
        EXPECT_EQ(e.data1, 0x11u);
        EXPECT_EQ(e.data2, 0x22u);
        EXPECT_LE(e.data3, sys_time_monotonic_us()) << "an event never comes before its expiry";
        if (i == 0) {
            EXPECT_GE(e.data3, started + 10000);
        } else {
            // data3 is the planned expiry time and not the time of delivery. Each expiry is one
            // period after the last, so the difference is exactly 10000 us even if the host wakes
            // the thread late.
            EXPECT_EQ(e.data3 - last, 10000u) << "event " << i;
        }
        last = e.data3;
    }
    EXPECT_EQ(lv2_call(sys_timer_stop, {t}), LV2_OK);
    expect_no_timer_threads();
    // Removes what was sent before the stop. The 25 ms that follow span two full periods, so a
    // timer still running would show up.
    take_all(q);
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
    EXPECT_TRUE(take_all(q).empty()) << "a stopped timer sends nothing";
}

TEST_F(Timer, Errors) {
    for (uint32_t want = 1; want <= 64; want++) ASSERT_EQ(create(), want);
    EXPECT_EQ(lv2_call(sys_timer_create, {k_out}), LV2_EAGAIN) << "65th";
    // Ids run from 1 to 64, so these are the nearest values on either side.
    for (uint64_t bad : {0ull, 65ull}) {
        EXPECT_EQ(lv2_call(sys_timer_destroy, {bad}), LV2_ESRCH);
        EXPECT_EQ(lv2_call(sys_timer_start, {bad, 0, 1000}), LV2_ESRCH);
        EXPECT_EQ(lv2_call(sys_timer_stop, {bad}), LV2_ESRCH);
        EXPECT_EQ(lv2_call(sys_timer_connect_event_queue, {bad, 1, 0, 0, 0}), LV2_ESRCH);
        EXPECT_EQ(lv2_call(sys_timer_disconnect_event_queue, {bad}), LV2_ESRCH);
    }
    EXPECT_EQ(lv2_call(sys_timer_destroy, {5}), LV2_OK);
    EXPECT_EQ(lv2_call(sys_timer_start, {5, 0, 1000}), LV2_ESRCH) << "destroyed";
    EXPECT_EQ(create(), 5u) << "the lowest free id comes back";

    EXPECT_EQ(lv2_call(sys_timer_connect_event_queue, {1, 0, 0, 0, 0}), LV2_ESRCH);
    // Queue ids run from 1 to 128. Connecting checks only this range, so 128 is accepted although
    // no such queue was created.
    EXPECT_EQ(lv2_call(sys_timer_connect_event_queue, {1, 129, 0, 0, 0}), LV2_ESRCH);
    EXPECT_EQ(lv2_call(sys_timer_connect_event_queue, {1, 128, 0, 0, 0}), LV2_OK) << "the queue's use is not tested";
    EXPECT_EQ(lv2_call(sys_timer_disconnect_event_queue, {1}), LV2_OK);

    EXPECT_EQ(lv2_call(sys_timer_start, {1, 0, 0}), LV2_EINVAL) << "no one-shot timers";
    EXPECT_EQ(lv2_call(sys_timer_stop, {1}), LV2_OK) << "stopping a stopped timer";
    // Timer 1 has no queue at this point: starting does not need a connection.
    EXPECT_EQ(lv2_call(sys_timer_start, {1, 0, 50000}), LV2_OK);
    EXPECT_EQ(lv2_call(sys_timer_start, {1, 0, 50000}), LV2_EBUSY);
    EXPECT_EQ(lv2_call(sys_timer_stop, {1}), LV2_OK);
    EXPECT_EQ(lv2_call(sys_timer_start, {1, 0, 50000}), LV2_OK) << "a stopped timer starts again";
    EXPECT_EQ(lv2_call(sys_timer_destroy, {1}), LV2_OK) << "destroying a running timer";
    expect_no_timer_threads();
}

TEST_F(Timer, FullQueueDropsEventsButKeepsThePeriod) {
    uint32_t q = sys_event_queue_create_direct(0, 2);
    uint32_t t = start_connected(q, 1000);
    // About 40 periods pass while the queue has room for two events, so most expiries find it
    // full.
    std::this_thread::sleep_for(std::chrono::milliseconds(40));
    std::vector<event> first = take_all(q);
    ASSERT_EQ(first.size(), 2u) << "the queue holds two; the rest were dropped";
    EXPECT_EQ(first[1].data3 - first[0].data3, 1000u);
    event later = receive(q);
    ASSERT_EQ(later.rc, LV2_OK) << "events arrive again once there is room";
    // If the second stored event expired at T, the next one received is at T + 1000 * n with n
    // greater than 1. A timer that paused while the queue was full would give n = 1, and one that
    // restarted its period would break the multiple checked next.
    EXPECT_GT(later.data3, first[1].data3 + 1000) << "the dropped expiries still counted";
    EXPECT_EQ((later.data3 - first[1].data3) % 1000, 0u);
    EXPECT_EQ(lv2_call(sys_timer_destroy, {t}), LV2_OK);
    expect_no_timer_threads();
}

TEST_F(Timer, DestroyedQueueSilencesARunningTimer) {
    uint32_t q = sys_event_queue_create_direct(0, 127);
    uint32_t t = start_connected(q, 1000);
    // Waits for one delivery, so the connection is tied to this queue before the queue is
    // destroyed.
    ASSERT_EQ(receive(q).rc, LV2_OK);
    ASSERT_EQ(lv2_call(sys_event_queue_destroy, {q}), LV2_OK);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // LV2_EBUSY is used as a probe here: the timer keeps running although its queue is gone.
    EXPECT_EQ(lv2_call(sys_timer_start, {t, 0, 1000}), LV2_EBUSY) << "still running";
    // A queue created again under the same id gets nothing of the old
    // connection; connected, it receives again.
    uint32_t q2 = sys_event_queue_create_direct(0, 127);
    // The test makes sense only if the new queue gets the old id; otherwise an empty queue would
    // prove nothing.
    ASSERT_EQ(q2, q);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_TRUE(take_all(q2).empty()) << "the destroyed queue's connection is dead";
    ASSERT_EQ(lv2_call(sys_timer_connect_event_queue, {t, q2, 7, 8, 9}), LV2_OK);
    event e = receive(q2);
    ASSERT_EQ(e.rc, LV2_OK);
    // The old connection used source 1, so 7 shows that the event came through the new one, made
    // without restarting the timer.
    EXPECT_EQ(e.source, 7u);
    ASSERT_EQ(lv2_call(sys_timer_disconnect_event_queue, {t}), LV2_OK);
    EXPECT_EQ(lv2_call(sys_timer_stop, {t}), LV2_OK);
    expect_no_timer_threads();
}

TEST_F(Timer, ConnectedBeforeItsQueueExistsDeliversOnceTheQueueIsInUse) {
    // Queue ids are index + 1: the first queue created here will be 1.
    uint32_t t = start_connected(1, 1000);
    std::this_thread::sleep_for(std::chrono::milliseconds(3));  // expiries with no queue yet
    uint32_t q = sys_event_queue_create_direct(0, 127);
    ASSERT_EQ(q, 1u);
    event e = receive(q);
    ASSERT_EQ(e.rc, LV2_OK);
    EXPECT_EQ(e.source, 1u);
    EXPECT_EQ(e.data1, 2u);
    // Once delivering, the connection follows that queue and dies with it.
    ASSERT_EQ(lv2_call(sys_event_queue_destroy, {q}), LV2_OK);
    ASSERT_EQ(sys_event_queue_create_direct(0, 127), q);
    // Empties the queue first, so that the check after five more periods sees only newly sent
    // events.
    take_all(q);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_TRUE(take_all(q).empty());
    EXPECT_EQ(lv2_call(sys_timer_stop, {t}), LV2_OK);
    expect_no_timer_threads();
}

TEST_F(Timer, RegistrarInstallsAndStopsEveryTimer) {
    for (int i = 0; i < 3; i++) {
        // These timers have no queue and are never stopped by the test, so their threads can end
        // only through the init call below.
        uint32_t t = create();
        ASSERT_EQ(lv2_call(sys_timer_start, {t, 0, 100000}), LV2_OK);
    }
    lv2_syscall_fn table[LV2_SYSCALL_SLOTS] = {};
    sys_timer_init(table);
    expect_no_timer_threads();
    // The list includes the sleep and time calls (141 to 147), which the timer init installs along
    // with its own.
    kt::expect_installed(table, LV2_SYSCALL_SLOTS, {70, 71, 73, 74, 75, 76, 141, 142, 144, 145, 147});
    EXPECT_EQ(table[141], sys_timer_usleep);
    EXPECT_EQ(table[147], sys_time_get_timebase_frequency);
    EXPECT_EQ(create(), 1u) << "the table was cleared";
}

TEST_F(Timer, ConcurrentControl) {
    uint32_t q = sys_event_queue_create_direct(0, 127);
    // Timer 1 is shared by the four threads, and 2 to 5 belong to one thread each. They are
    // created here because create() reads its result from the shared k_out.
    for (int i = 0; i < 5; i++) create();
    std::vector<std::thread> threads;
    for (uint32_t k = 0; k < 4; k++) {
        threads.emplace_back([q, k] {
            const uint32_t own = 2 + k, shared = 1;
            for (int i = 0; i < 20; i++) {
                EXPECT_EQ(lv2_call(sys_timer_connect_event_queue, {own, q, own, 0, 0}), LV2_OK);
                EXPECT_EQ(lv2_call(sys_timer_start, {own, 0, 300}), LV2_OK);
                // Every thread starts, reconnects and stops the shared timer too.
                int64_t rc = lv2_call(sys_timer_start, {shared, 0, 300});
                // Another thread may have started the shared timer already, so both results are
                // right. The stop below must succeed either way, since stopping a stopped timer is
                // LV2_OK.
                EXPECT_TRUE(rc == LV2_OK || rc == LV2_EBUSY);
                lv2_call(sys_timer_connect_event_queue, {shared, q, shared, k, 0});
                // Longer than the 300 us period, so timers can expire while other threads
                // reconnect and stop them.
                std::this_thread::sleep_for(std::chrono::microseconds(500));
                EXPECT_EQ(lv2_call(sys_timer_stop, {shared}), LV2_OK);
                EXPECT_EQ(lv2_call(sys_timer_stop, {own}), LV2_OK);
                take_all_quiet(q);
            }
        });
    }
    for (auto& th : threads) th.join();
    // Every id must still be valid after the contention, and the thread count must fall back to
    // its start value.
    for (uint32_t id = 1; id <= 5; id++) EXPECT_EQ(lv2_call(sys_timer_destroy, {id}), LV2_OK);
    expect_no_timer_threads();
}

}  // namespace
