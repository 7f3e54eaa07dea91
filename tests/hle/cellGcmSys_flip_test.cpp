// cellGcmSys, the flip side: flip requests into the command buffer and
// direct ones, the ticks, the pump that delivers the guest's handlers, the
// flip status and the counters the frame clock shares.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "fresh_process.h"
#include "guest_callback.h"
#include "kit.h"
#include "runtime/core/ppu_context.h"
#include "runtime/diag/ppu_call_diag.h"
#include "runtime/hle/gcm/cellGcmSys.h"
#include "runtime/lv2/lv2_syscalls.h"

uint64_t _cellGcmSetFlipCommand(PS3_HLE_PARAMS);
uint64_t _cellGcmSetFlipCommandWithWaitLabel(PS3_HLE_PARAMS);
uint64_t cellGcmSetFlipHandler(PS3_HLE_PARAMS);
uint64_t cellGcmSetVBlankHandler(PS3_HLE_PARAMS);
uint64_t cellGcmSetUserHandler(PS3_HLE_PARAMS);
uint64_t cellGcmQueueUserCommand(PS3_HLE_PARAMS);
uint64_t cellGcmGetFlipStatus(PS3_HLE_PARAMS);
uint64_t cellGcmResetFlipStatus(PS3_HLE_PARAMS);
uint64_t cellGcmGetVBlankCount(PS3_HLE_PARAMS);
uint64_t cellGcmSetPrepareFlip(PS3_HLE_PARAMS);
uint64_t cellGcmGetCurrentDisplayBufferId(PS3_HLE_PARAMS);
uint64_t cellGcmSetWaitFlip(PS3_HLE_PARAMS);

namespace {

constexpr uint32_t IO_ADDR = 0x30000000;
constexpr uint32_t CTX = 0x0A300000;  // a command context of the test's own
constexpr uint32_t INVALID = 0x80210703u;

uint64_t call(uint64_t (*fn)(PS3_HLE_PARAMS), uint64_t a = 0, uint64_t b = 0, uint64_t c = 0, uint64_t d = 0) {
    return fn(a, b, c, d, 0, 0, 0, 0);
}

class GcmFlip : public kt::GuestMemoryTest {
protected:
    void SetUp() override {
        lv2_install_core_hooks();  // the callback stacks of guest calls
        ASSERT_EQ(cellGcmInit(0x10000, 0x100000, IO_ADDR, 0, 0, 0, 0, 0), 0u);
        ASSERT_EQ(cellGcmSetDisplayBuffer(0, 0, 5120, 1280, 720, 0, 0, 0), 0u);
        ASSERT_EQ(cellGcmSetDisplayBuffer(1, 0x400000, 5120, 1280, 720, 0, 0, 0), 0u);
        context(0x2000);
    }
    // Handlers off, what is pending delivered to none, the library ended:
    // the next test starts as the first did.
    void TearDown() override {
        call(cellGcmSetFlipHandler, 0);
        call(cellGcmSetVBlankHandler, 0);
        call(cellGcmSetUserHandler, 0);
        ppu_gcm_pump();
        cellGcmTerminate(0, 0, 0, 0, 0, 0, 0, 0);
        kt::GuestMemoryTest::TearDown();
    }
    // A context whose buffer starts the IO region with `room` bytes.
    void context(uint32_t room) {
        kt::poke32(CTX + 0, IO_ADDR);
        kt::poke32(CTX + 4, IO_ADDR + room);
        kt::poke32(CTX + 8, IO_ADDR);
    }
    uint32_t put() { return kt::peek32(ppu_hle_inject_base + 0x2000); }
    static void tick() {
        cellGcmTickVBlank();
        cellGcmTickFlip();
    }
    // The flip handler's arguments, in order.
    static std::vector<uint64_t> flip_args(const kt::GuestCallback& cb) {
        std::vector<uint64_t> v;
        for (auto& a : cb.calls) v.push_back(a[0]);
        return v;
    }
};

// Runs a sequence of events: D direct flip, F flip into the command buffer,
// R the walker reaches a marker, T a vblank and flip tick, P a pump.
void run(const std::string& events, uint32_t ctx) {
    for (char e : events) {
        switch (e) {
            case 'D': EXPECT_EQ(cellGcmSetFlipCommand(1, 0, 0, 0, 0, 0, 0, 0), 0u); break;
            case 'F': EXPECT_EQ(call(_cellGcmSetFlipCommand, ctx, 1), 0u); break;
            case 'R': gcm_fifo_flip_reached(1); break;
            case 'T':
                cellGcmTickVBlank();
                cellGcmTickFlip();
                break;
            case 'P': ppu_gcm_pump(); break;
        }
    }
}

TEST_F(GcmFlip, EventSequencesGiveHandlerCallsAndStatus) {
    struct {
        const char* events;
        std::vector<uint64_t> args;
        uint32_t status;
        uint32_t flips;
    } cases[] = {
        {"DTP", {0, 1}, 0, 1},       // at the request, then from the pump after the tick
        {"DP", {0}, 1, 1},           // no tick yet: still waiting
        {"DDTP", {0, 0, 1}, 0, 2},   // two flips, one tick: both complete, one delivery
        {"DTDP", {0, 0, 1}, 1, 2},   // a request between tick and pump stays waiting
        {"DTPTP", {0, 1}, 0, 1},     // a tick with nothing to complete delivers nothing
        {"FTP", {0}, 1, 0},          // a marker not reached yet does not complete
        {"FRTP", {0, 1}, 0, 1},      // reached, then the tick completes it
        {"FRRTP", {0, 1}, 0, 2},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.events);
        kt::GuestCallback cb;
        ASSERT_EQ(call(cellGcmSetFlipHandler, cb.opd()), 0u);
        uint32_t before = cellGcm_flip_request_count();
        context(0x2000);
        run(c.events, CTX);
        EXPECT_EQ(flip_args(cb), c.args);
        EXPECT_EQ(call(cellGcmGetFlipStatus), c.status);
        EXPECT_EQ(cellGcm_flip_request_count() - before, c.flips);
        // Settle before the next case: reached markers and direct flips
        // completed, status done.
        run("DTPDTP", CTX);
        ASSERT_EQ(call(cellGcmSetFlipHandler, 0), 0u);
    }
}

TEST_F(GcmFlip, ContextFlipWritesTheMarkerOnlyWithRoomForTheFlush) {
    struct {
        uint32_t room;
        bool marker;
    } cases[] = {{4104, true}, {4100, false}};
    for (auto& c : cases) {
        SCOPED_TRACE(c.room);
        kt::poke32(IO_ADDR, 0);
        context(c.room);
        uint32_t flips = cellGcm_flip_request_count(), put0 = put();
        cellGcm_take_flip_pending();
        ASSERT_EQ(call(_cellGcmSetFlipCommand, CTX, 1), 0u);
        EXPECT_EQ(put(), put0);
        if (c.marker) {
            EXPECT_EQ(kt::peek32(IO_ADDR), GCM_FLIP_MARKER | 1);
            EXPECT_EQ(kt::peek32(CTX + 8), IO_ADDR + 4);
            EXPECT_EQ(cellGcm_flip_request_count(), flips);  // counted when the walker reaches it
            EXPECT_EQ(cellGcm_take_flip_pending(), 0u);
        } else {
            EXPECT_EQ(kt::peek32(IO_ADDR), 0u);
            EXPECT_EQ(kt::peek32(CTX + 8), IO_ADDR);
            EXPECT_EQ(cellGcm_flip_request_count(), flips + 1);  // direct
            EXPECT_EQ(cellGcm_take_flip_pending(), 1u);
        }
        EXPECT_EQ(call(cellGcmGetFlipStatus), 1u);
    }
}

TEST_F(GcmFlip, WaitLabelFlipWritesTheSemaphoreWordsBeforeTheMarker) {
    context(4120);
    ASSERT_EQ(call(_cellGcmSetFlipCommandWithWaitLabel, CTX, 1, 9, 0xABCD), 0u);
    const uint32_t want[5] = {0x00040064u, 9 * 16, 0x00040068u, 0xABCD, GCM_FLIP_MARKER | 1};
    for (uint32_t i = 0; i < 5; i++) EXPECT_EQ(kt::peek32(IO_ADDR + 4 * i), want[i]) << i;
    EXPECT_EQ(kt::peek32(CTX + 8), IO_ADDR + 20);
    EXPECT_EQ(kt::peek32(ppu_hle_inject_base + 16 * 9), 0u);  // the walker's semaphore, not the library, sets it
    // Without room: the label gets the value at once and the flip is direct.
    kt::poke32(IO_ADDR, 0);
    context(4119);
    uint32_t flips = cellGcm_flip_request_count();
    ASSERT_EQ(call(_cellGcmSetFlipCommandWithWaitLabel, CTX, 1, 10, 0x77), 0u);
    EXPECT_EQ(kt::peek32(IO_ADDR), 0u);
    EXPECT_EQ(kt::peek32(CTX + 8), IO_ADDR);
    EXPECT_EQ(kt::peek32(ppu_hle_inject_base + 16 * 10), 0x77u);
    EXPECT_EQ(cellGcm_flip_request_count(), flips + 1);
    EXPECT_EQ(call(_cellGcmSetFlipCommandWithWaitLabel, CTX, 1, 256, 0), INVALID);
}

TEST_F(GcmFlip, BadBuffersChangeNothing) {
    uint32_t flips = cellGcm_flip_request_count();
    EXPECT_EQ(cellGcmSetDisplayBuffer(8, 0, 0, 0, 0, 0, 0, 0), INVALID);
    EXPECT_EQ(cellGcmSetFlipCommand(8, 0, 0, 0, 0, 0, 0, 0), INVALID);
    EXPECT_EQ(cellGcmSetFlipCommand(2, 0, 0, 0, 0, 0, 0, 0), INVALID);  // not registered
    EXPECT_EQ(call(cellGcmSetPrepareFlip, CTX, 5), INVALID);
    EXPECT_EQ(call(cellGcmGetFlipStatus), 0u);
    EXPECT_EQ(cellGcm_flip_request_count(), flips);
    // A prepared flip counts and is done at once.
    EXPECT_EQ(call(cellGcmSetPrepareFlip, CTX, 1), 0u);
    EXPECT_EQ(cellGcm_flip_request_count(), flips + 1);
    EXPECT_EQ(call(cellGcmGetCurrentDisplayBufferId), 1u);
    EXPECT_EQ(call(cellGcmGetFlipStatus), 0u);
}

TEST_F(GcmFlip, VBlankCountReadsAdvanceTheTicksCounter) {
    uint32_t n = (uint32_t)call(cellGcmGetVBlankCount);
    EXPECT_EQ(call(cellGcmGetVBlankCount), n + 1);
    cellGcmTickVBlank();
    cellGcmTickVBlank();
    EXPECT_EQ(call(cellGcmGetVBlankCount), n + 4);
}

TEST_F(GcmFlip, VBlankHandlerRunsFromThePumpWithTheCount) {
    kt::GuestCallback cb;
    ASSERT_EQ(call(cellGcmSetVBlankHandler, cb.opd()), 0u);
    EXPECT_EQ(gcm_handler_mask(), 0x2u);
    g_gcm_pump_due.store(0);
    tick();
    EXPECT_TRUE(ppu_gcm_pump_due());
    EXPECT_TRUE(cb.calls.empty());  // never from the ticking thread
    ppu_gcm_pump();
    EXPECT_FALSE(ppu_gcm_pump_due());
    ASSERT_EQ(cb.calls.size(), 1u);
    EXPECT_EQ(cb.calls[0][0], 1u);
    // Two ticks between pumps are one delivery.
    tick();
    tick();
    ppu_gcm_pump();
    ASSERT_EQ(cb.calls.size(), 2u);
    EXPECT_EQ(cb.calls[1][0], 3u);
}

TEST_F(GcmFlip, UserCommandRaisesThePumpAndReachesTheHandler) {
    kt::GuestCallback cb;
    ASSERT_EQ(call(cellGcmSetUserHandler, cb.opd()), 0u);
    EXPECT_EQ(gcm_handler_mask(), 0x80u);
    g_gcm_pump_due.store(0);
    ASSERT_EQ(call(cellGcmQueueUserCommand, 0x1234), 0u);
    EXPECT_TRUE(ppu_gcm_pump_due());
    ppu_gcm_pump();
    ASSERT_EQ(cb.calls.size(), 1u);
    EXPECT_EQ(cb.calls[0][0], 0x1234u);
    ppu_gcm_pump();
    EXPECT_EQ(cb.calls.size(), 1u);
}

TEST_F(GcmFlip, PendingBitsAreConsumedWithoutAGuestCaller) {
    ps3_guest_caller_fn saved = g_ps3_guest_caller;
    g_ps3_guest_caller = nullptr;
    ASSERT_EQ(call(cellGcmSetFlipHandler, 0x0A3F0000), 0u);
    run("DTP", CTX);
    EXPECT_EQ(call(cellGcmGetFlipStatus), 0u);
    g_ps3_guest_caller = saved;
    kt::GuestCallback cb;
    ASSERT_EQ(call(cellGcmSetFlipHandler, cb.opd()), 0u);
    ppu_gcm_pump();
    EXPECT_TRUE(cb.calls.empty());
}

// The wait delivers what a tick completed: the status turns to done and the
// flip handler runs from inside the wait. A flip no tick completed keeps it
// waiting through the whole wait, with no delivery.
TEST_F(GcmFlip, WaitFlipPumpsTheTickThatCompletedTheFlip) {
    struct {
        const char* events;
        std::vector<uint64_t> args;
        uint32_t status;
    } cases[] = {
        {"DT", {0, 1}, 0},
        {"D", {0}, 1},
        {"FRT", {0, 1}, 0},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.events);
        kt::GuestCallback cb;
        ASSERT_EQ(call(cellGcmSetFlipHandler, cb.opd()), 0u);
        context(0x2000);
        run(c.events, CTX);
        call(cellGcmSetWaitFlip);
        EXPECT_EQ(call(cellGcmGetFlipStatus), c.status);
        EXPECT_EQ(flip_args(cb), c.args);
        run("DTPDTP", CTX);
        ASSERT_EQ(call(cellGcmSetFlipHandler, 0), 0u);
    }
}

// Flips on a guest thread beside a ticking frame clock: the counter equals
// the requests, whatever the interleaving.
TEST_F(GcmFlip, FlipCounterHoldsEveryRequestBesideA1kHzTicker) {
    std::atomic<bool> stop{false};
    std::thread ticker([&] {
        while (!stop.load()) {
            tick();
            cellGcm_take_flip_pending();
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    uint32_t before = cellGcm_flip_request_count();
    for (int i = 0; i < 10000; i++) {
        ASSERT_EQ(cellGcmSetFlipCommand(i & 1, 0, 0, 0, 0, 0, 0, 0), 0u);
        if (i % 100 == 0) ppu_gcm_pump();
        if (i % 1000 == 0) call(cellGcmGetVBlankCount);
    }
    stop.store(true);
    ticker.join();
    EXPECT_EQ(cellGcm_flip_request_count() - before, 10000u);
}

}  // namespace

// The flip handler only from the pump (the switch is read once per process).
class GcmFlipOnTick : public GcmFlip {
protected:
    static void SetUpTestSuite() {
        kt::set_switch("GCM_FLIPCB_ONTICK", "1");
        GcmFlip::SetUpTestSuite();
    }
    void SetUp() override {
        KT_NEEDS_FRESH_PROCESS("GCM_FLIPCB_ONTICK");
        GcmFlip::SetUp();
    }
};

TEST_F(GcmFlipOnTick, FlipHandlerRunsOnlyFromThePump) {
    KT_NEEDS_FRESH_PROCESS("GCM_FLIPCB_ONTICK");
    kt::GuestCallback cb;
    ASSERT_EQ(call(cellGcmSetFlipHandler, cb.opd()), 0u);
    run("D", CTX);
    EXPECT_TRUE(cb.calls.empty());
    run("TP", CTX);
    EXPECT_EQ(flip_args(cb), std::vector<uint64_t>{1});
}

// With COMPAT_HANDLERFIX a handler descriptor the guest cleared gets its
// code word back before the pump calls it.
class GcmHandlerFix : public GcmFlip {
protected:
    static void SetUpTestSuite() {
        kt::set_switch("COMPAT_HANDLERFIX", "1");
        GcmFlip::SetUpTestSuite();
    }
    void SetUp() override {
        KT_NEEDS_FRESH_PROCESS("COMPAT_HANDLERFIX");
        GcmFlip::SetUp();
    }
};

TEST_F(GcmHandlerFix, ClearedDescriptorIsRestoredBeforeTheCall) {
    KT_NEEDS_FRESH_PROCESS("COMPAT_HANDLERFIX");
    kt::GuestCallback cb;
    const uint32_t code = kt::peek32(cb.opd());
    ASSERT_EQ(call(cellGcmSetVBlankHandler, cb.opd()), 0u);
    kt::poke32(cb.opd(), 0);
    cellGcmTickVBlank();
    kt::StdCapture err(2);
    ppu_gcm_pump();
    std::string log = err.take();
    EXPECT_EQ(kt::peek32(cb.opd()), code);
    EXPECT_EQ(cb.calls.size(), 1u);
    char line[96];
    snprintf(line, sizeof line, "[HANDLERFIX] restored clobbered OPD 0x%08X code=0x%08X\n", cb.opd(), code);
    EXPECT_NE(log.find(line), std::string::npos) << log;
}

// GCM_FLIP_BT=7: requests 2 to 12 dump the calling thread's guest stack and
// its indirect-call ring under "flip#N"; 1 and 13 dump nothing.
class GcmFlipBt : public GcmFlip {
protected:
    static void SetUpTestSuite() {
        kt::set_switch("GCM_FLIP_BT", "7");
        GcmFlip::SetUpTestSuite();
    }
};

TEST_F(GcmFlipBt, RequestsAroundTheNumberDumpStackAndRing) {
    KT_NEEDS_FRESH_PROCESS("GCM_FLIP_BT and the request count");
    ppu_context ctx{};
    ctx.tid = 3;
    ctx.gpr[1] = 0x0A380000;
    ppu_context* saved_ctx = g_active_ctx;
    g_active_ctx = &ctx;
    const uint32_t saved_pos = g_bctrl_pos[3], saved_word = g_bctrl_ring[3][0];
    g_bctrl_ring[3][0] = 0x00ABCDE0;
    g_bctrl_pos[3] = 1;
    kt::StdCapture err(2);
    for (int i = 0; i < 13; i++) ASSERT_EQ(cellGcmSetFlipCommand(i & 1, 0, 0, 0, 0, 0, 0, 0), 0u);
    const std::string log = err.take();
    g_active_ctx = saved_ctx;
    g_bctrl_pos[3] = saved_pos;
    g_bctrl_ring[3][0] = saved_word;
    run("TP", CTX);
    for (int n = 1; n <= 13; n++) {
        SCOPED_TRACE(n);
        const bool dumped = n >= 2 && n <= 12;
        const std::string stack = "[GSTACK:flip#" + std::to_string(n) + "] sp=0x0A380000 ";
        const std::string ring = "[BCTRL:flip#" + std::to_string(n) + "] tid=3 last 1 indirect targets: 00ABCDE0\n";
        EXPECT_EQ(log.find(stack) != std::string::npos, dumped) << log;
        EXPECT_EQ(log.find(ring) != std::string::npos, dumped);
    }
}
