// Blocking channel reads and event bits with real producer threads.
#include <pthread.h>

#include <atomic>
#include <thread>
#include <vector>

#include "kit.h"
#include "runtime/core/compat/win32.h"
#include "runtime/core/host_clock.h"
#include "runtime/core/vm_access.h"
#include "runtime/spu/spu_channels.h"
#include "runtime/spu/spu_driver.h"
#include "runtime/spu/spu_lockline.h"
#include "runtime/spu/spu_mfc.h"
#include "spu_kit.h"
#include "waits.h"

// Sets a second thread against a context whose own thread reads, polls or acknowledges channels,
// and checks that waits end, locks are given back and no event bit is lost. In the blocking tests
// the test thread plays the SPU, while the other waits for a sign that it is blocked, then pushes
// a word and wakes it or requests a stop. Regions run through spu_run_with_halt give 1 when a halt
// unwound them and 0 when they returned. The ring and the slim lock are also raced on their own,
// without a context.
static const bool s_spu_hooks = (spu_install_vm_hooks(), true);

namespace {

using SpuChannelThreads = kt::GuestMemoryTest;

// Status 8 marks a context in a blocking read. The load is atomic because the SPU's thread changes
// the field while another thread polls it.
bool blocked(spu_context* ctx) { return __atomic_load_n(&ctx->status, __ATOMIC_RELAXED) == 8; }

// Whether nobody holds the context's channel lock.
bool channel_lock_free(spu_context* ctx) {
    // The pointer is null until a first blocking wait makes the lock, so null counts as free.
    // Trying the lock, rather than taking it, turns a leaked hold into a failed check instead of a
    // hang.
    auto* l = static_cast<pthread_rwlock_t*>(__atomic_load_n(&ctx->ch_wait_lock, __ATOMIC_ACQUIRE));
    if (!l) return true;
    if (pthread_rwlock_trywrlock(l) != 0) return false;
    pthread_rwlock_unlock(l);
    return true;
}

TEST_F(SpuChannelThreads, APushEndsABlockedInboxRead) {
    auto ctx = kt::new_spu_context(3);
    ctx->group_id = 0x100;
    std::thread producer([&] {
        // Holding the push back until the reader shows itself blocked means the read started on an
        // empty inbox. The word then goes in before the wake, so the woken reader finds it.
        ASSERT_TRUE(kt::eventually([&] { return blocked(ctx.get()); }));
        spu_ring_push(&ctx->in_mbox, 0xBEEF);
        spu_ch_wake(ctx.get());
    });
    EXPECT_EQ(kt::spu_rd(ctx.get(), 29), 0xBEEFu);
    producer.join();
    EXPECT_EQ(ctx->status, 1);
}

// The wake record and the slim lock of a context are made by its first
// blocking wait, never by a wake with nobody waiting, and given back by
// spu_ch_release.
TEST_F(SpuChannelThreads, WaitObjectsLiveFromTheFirstWaitToTheRelease) {
    const uint32_t base = spu_ch_wait_objects();
    auto ctx = kt::new_spu_context(3);
    ctx->group_id = 0x100;
    for (int i = 0; i < 3; i++) spu_ch_wake(ctx.get());
    spu_event_raise(ctx.get(), SPU_EVENT_TAG_UPDATE);
    spu_request_stop(ctx.get());
    spu_clear_stop_request(ctx.get());
    EXPECT_EQ(ctx->ch_wait_cond, nullptr) << "a wake with nobody waiting made a record";
    EXPECT_EQ(spu_ch_wait_objects(), base);
    // The reader marks itself blocked before its first wait: only the
    // objects that wait makes show it has really begun.
    std::thread producer([&] {
        ASSERT_TRUE(kt::eventually([&] { return spu_ch_wait_objects() == base + 2; }));
        spu_ring_push(&ctx->in_mbox, 1);
        spu_ch_wake(ctx.get());
    });
    EXPECT_EQ(kt::spu_rd(ctx.get(), 29), 1u);
    producer.join();
    // The wake record and the lock outlive the wait that made them. They are released once the
    // read has returned and the producer has been joined, when no thread uses them any more.
    EXPECT_EQ(spu_ch_wait_objects(), base + 2);
    spu_ch_release(ctx.get());
    EXPECT_EQ(ctx->ch_wait_cond, nullptr);
    EXPECT_EQ(ctx->ch_wait_lock, nullptr);
    EXPECT_EQ(spu_ch_wait_objects(), base);
    spu_ch_wake(ctx.get());  // after the release: nothing to reach, nothing made
    EXPECT_EQ(spu_ch_wait_objects(), base);
}

// Producers racing for the last places of a ring each test the room and
// push under one hold: the ring never holds more than the limit.
TEST_F(SpuChannelThreads, RacingPushesNeverPassTheLimit) {
    spu_channel_ring r{};
    constexpr int k_producers = 4, k_each = 20000;
    std::atomic<int> over{0}, pushed{0}, popped{0};
    std::atomic<bool> done{false};
    std::vector<std::thread> producers;
    for (int p = 0; p < k_producers; p++)
        producers.emplace_back([&] {
            for (int i = 0; i < k_each; i++) {
                // A refused push is skipped, not retried, so the number that gets in varies from
                // run to run and is compared with the pops, not with 80000.
                if (!spu_ring_push_below(&r, 1, 4)) continue;
                pushed++;
                // The consumer can only lower the count, so a value above 4 seen here must come
                // from producers overshooting.
                if (spu_ring_count(&r) > 4) over++;
            }
        });
    std::thread consumer([&] {
        // The only consumer: a count it sees stays until it pops.
        while (!done.load() || spu_ring_count(&r)) {
            if (!spu_ring_count(&r)) continue;
            spu_ring_pop(&r);
            popped++;
        }
    });
    for (auto& t : producers) t.join();
    // Set after the producers are joined: a consumer that sees done and then an empty ring knows
    // that no push can follow.
    done = true;
    consumer.join();
    EXPECT_EQ(over.load(), 0);
    EXPECT_EQ(pushed.load(), popped.load());
}

TEST_F(SpuChannelThreads, AStopRequestEndsABlockedReadWithNothingPushed) {
    auto ctx = kt::new_spu_context(3);
    ctx->group_id = 0x100;
    std::thread stopper([&] {
        ASSERT_TRUE(kt::eventually([&] { return blocked(ctx.get()); }));
        spu_request_stop(ctx.get());
    });
    // Called outside spu_run_with_halt, the stopped read returns 0 and puts the status back to 1.
    // Inside it, as in the next test, the same request unwinds the region.
    EXPECT_EQ(kt::spu_rd(ctx.get(), 3), 0u);
    stopper.join();
    EXPECT_EQ(ctx->status, 1);
    EXPECT_TRUE(channel_lock_free(ctx.get()));
}

void read_inbox_region(spu_context* ctx) {
    kt::spu_rd(ctx, 29);
    ctx->stop_code = 0xDEAD;  // never reached: the halt unwinds
}

TEST_F(SpuChannelThreads, AHaltInsideAChannelReadLeavesNoLockHeld) {
    auto ctx = kt::new_spu_context(3);
    ctx->group_id = 0x100;
    std::thread stopper([&] {
        ASSERT_TRUE(kt::eventually([&] { return blocked(ctx.get()); }));
        spu_request_stop(ctx.get());
    });
    EXPECT_EQ(spu_run_with_halt(read_inbox_region, ctx.get()), 1);
    stopper.join();
    EXPECT_NE(ctx->stop_code, 0xDEADu);
    EXPECT_TRUE(channel_lock_free(ctx.get()));
    // Neither is the lock line held.
    std::thread([] {
        // A lock line left held would hang this thread. Asking from the halted thread would prove
        // less if its holder could take it again.
        spu_lockline_lock();
        spu_lockline_unlock();
    }).join();
}

TEST_F(SpuChannelThreads, ConcurrentRaisesAndAcksLoseNoBit) {
    constexpr uint32_t kLine = 0x00690000;
    constexpr int kRounds = 1000000;
    auto ctx = kt::new_spu_context(3);
    // Enables both bits this test races on: the tag update needs its mask bit to be raised at all.
    kt::spu_wr(ctx.get(), 1, 0x401);
    kt::spu_reserve(ctx.get(), kLine);
    std::atomic<bool> done{false};
    int raised = 0;
    std::thread breaker([&] {
        for (int i = 0; i < kRounds; i++) {
            spu_lockline_lock();
            // Raises the bit only after the last one was acknowledged, since two raises of a set
            // bit would merge and the totals could not match. Setting resv_valid again lets the
            // same reservation be broken repeatedly, and the lock line is held over the whole
            // step.
            if (!(__atomic_load_n(&ctx->event_status, __ATOMIC_RELAXED) & SPU_EVENT_LOST_RESERVATION)) {
                __atomic_store_n(&ctx->resv_valid, 1u, __ATOMIC_RELAXED);
                spu_coh_notify_write(kLine);
                raised++;
            }
            spu_lockline_unlock();
        }
        done.store(true);
    });
    int acked = 0;
    for (int i = 0; i < kRounds || !done.load(); i++) {
        kt::spu_wr(ctx.get(), 23, 1);  // Tg, on the SPU's own thread
        uint32_t ev = __atomic_load_n(&ctx->event_status, __ATOMIC_RELAXED);
        // This thread has just raised the tag bit and nobody else clears it, so if it is missing,
        // an update from the breaker has overwritten it.
        ASSERT_TRUE(ev & SPU_EVENT_TAG_UPDATE) << i;
        kt::spu_wr(ctx.get(), 2, SPU_EVENT_TAG_UPDATE);
        if (ev & SPU_EVENT_LOST_RESERVATION) {
            kt::spu_wr(ctx.get(), 2, SPU_EVENT_LOST_RESERVATION);
            acked++;
        }
    }
    breaker.join();
    const uint32_t left = ctx->event_status;
    EXPECT_EQ(left & SPU_EVENT_TAG_UPDATE, 0u);
    // The last raise may come after the final look at the status and stay pending. With 500 raised
    // and 499 acknowledged, the bit left over makes up the difference.
    EXPECT_EQ(acked + ((left & SPU_EVENT_LOST_RESERVATION) ? 1 : 0), raised);
    spu_coh_unregister(ctx.get());
    spu_mfc_release(ctx.get());
}

TEST_F(SpuChannelThreads, TheSlimLockSleepTimesOutOrEndsOnAWake) {
    // Null is the ready state of both objects, so they need no set-up call.
    static void* lock = nullptr;
    static void* cond = nullptr;
    AcquireSRWLockExclusive(&lock);
    const uint64_t t0 = ps3_mono_ns();
    SetLastError(0);
    // The sleep returns with the lock held again even on a timeout, which lets the second sleep
    // below follow without taking it anew.
    EXPECT_EQ(SleepConditionVariableSRW(&cond, &lock, 20), 0);
    EXPECT_GE(ps3_mono_ns() - t0, 20000000ull);
    EXPECT_EQ(GetLastError(), ERROR_TIMEOUT);
    std::atomic<bool> sleeping{false};
    std::thread waker([&] {
        ASSERT_TRUE(kt::eventually([&] { return sleeping.load(); }));
        // The sleeper lets go of the lock while it sleeps.
        AcquireSRWLockExclusive(&lock);
        WakeAllConditionVariable(&cond);
        ReleaseSRWLockExclusive(&lock);
    });
    // Set while the lock is still held: the waker can't get the lock until the sleep has let it
    // go, so its wake can't come too early and be missed.
    sleeping.store(true);
    EXPECT_EQ(SleepConditionVariableSRW(&cond, &lock, 0xFFFFFFFFu), 1);
    ReleaseSRWLockExclusive(&lock);
    waker.join();
}

void poll_inbox_region(spu_context* ctx) {
    spu_rchcnt(ctx, 29);
    ctx->stop_code = 0xDEAD;
}

TEST_F(SpuChannelThreads, PollingAnEmptyInboxHaltsWhenAsked) {
    auto ctx = kt::new_spu_context(3);
    ctx->halt_on_empty_inbox = 1;
    EXPECT_EQ(spu_run_with_halt(poll_inbox_region, ctx.get()), 1);
    EXPECT_NE(ctx->stop_code, 0xDEADu);
    // With a word waiting, the same poll returns although the halt flag is still set, and the
    // region runs to its end.
    spu_ring_push(&ctx->in_mbox, 1);
    EXPECT_EQ(spu_run_with_halt(poll_inbox_region, ctx.get()), 0);
    EXPECT_EQ(ctx->stop_code, 0xDEADu);
}

}  // namespace
