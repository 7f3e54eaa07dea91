// The reference fences: queued by the walker, published into the control
// register's ref word one per 200 microseconds of guest polling, and a full
// ring that drops its oldest without losing the order of what is published.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "gcm_fifo_kit.h"
#include "kit.h"
#include "runtime/core/compat/win32.h"
#include "runtime/hle/gcm/cellGcmSys.h"

uint64_t cellGcm_fifo_kick_event(PS3_HLE_PARAMS);

namespace {

using gcmkit::CTRL_REF;
using gcmkit::vclock;

class Fences : public gcmkit::FifoTest {
protected:
    static HANDLE kick() { return (HANDLE)(uintptr_t)cellGcm_fifo_kick_event(0, 0, 0, 0, 0, 0, 0, 0); }
    static bool kicked() { return WaitForSingleObject(kick(), 0) == 0; }
};

TEST_F(Fences, PollingPublishesOneFencePer200usAndKicksAfterTheLast) {
    struct {
        bool put_differs;
        bool kick;
    } cases[] = {{true, true}, {false, false}};
    uint32_t value = 0;
    for (auto& c : cases) {
        SCOPED_TRACE(c.put_differs);
        kt::poke32(gcmkit::CTRL_PUT, c.put_differs ? 0x100 : 0);
        kt::poke32(gcmkit::CTRL_GET, 0);
        for (uint32_t i = 1; i <= 10; i++) gcm_ref_push_at(value + i, 0);
        vclock().advance_us(200);
        (void)kicked();  // nothing left from before
        for (uint32_t i = 1; i <= 10; i++) {
            cellGcm_ref_on_poll();
            EXPECT_EQ(kt::peek32(CTRL_REF), value + i);
            // Polls in between publish nothing.
            vclock().advance_us(199);
            cellGcm_ref_on_poll();
            EXPECT_EQ(kt::peek32(CTRL_REF), value + i);
            if (i < 10) {
                EXPECT_FALSE(kicked()) << i;
            }
            vclock().advance_us(1);
        }
        EXPECT_EQ(gcm_ref_queued(), 0u);
        EXPECT_EQ(kicked(), c.kick);
        value += 10;
    }
}

TEST_F(Fences, AnEmptyRingWithPutAtGetPublishesAndKicksNothing) {
    kt::poke32(CTRL_REF, 0x99);
    (void)kicked();
    const uint64_t published = g_gcm_ref_pub_count.load();
    cellGcm_ref_on_poll();
    EXPECT_EQ(kt::peek32(CTRL_REF), 0x99u);
    EXPECT_EQ(g_gcm_ref_pub_count.load(), published);
    EXPECT_FALSE(kicked());
}

std::vector<uint32_t> s_published;  // under the publication lock
void note_published(uint32_t v) { s_published.push_back(v); }

TEST_F(Fences, AFullRingDropsItsOldestBesidePollersAndPublishesInOrder) {
    constexpr uint32_t N = 3 * 4096;
    s_published.clear();
    g_gcm_ref_publish_trace = note_published;
    std::atomic<bool> done{false};
    auto poller = [&] {
        for (;;) {
            const bool last = done.load();
            vclock().advance_us(200);
            cellGcm_ref_on_poll();
            if (last && gcm_ref_queued() == 0) return;
        }
    };
    kt::StdCapture err(2);
    // Two rings' worth before anyone polls makes the overflow certain however
    // the threads are scheduled; the last ring races the pollers.
    uint32_t v = 1;
    for (; v <= 2 * 4096; v++) gcm_ref_push_at(v, 0);
    std::thread a(poller), b(poller);
    for (; v <= N; v++) gcm_ref_push_at(v, 0);
    done = true;
    a.join();
    b.join();
    g_gcm_ref_publish_trace = nullptr;
    ASSERT_FALSE(s_published.empty());
    EXPECT_GT(s_published.front(), 4096u) << "the oldest ring was dropped";
    for (size_t i = 1; i < s_published.size(); i++)
        ASSERT_LT(s_published[i - 1], s_published[i]) << "each value at most once, in order, at " << i;
    EXPECT_EQ(s_published.back(), N);
    EXPECT_EQ(kt::peek32(CTRL_REF), N);
    EXPECT_NE(err.take().find("[cellGcmSys] fence queue overflow -- oldest dropped\n"), std::string::npos);
}

}  // namespace
