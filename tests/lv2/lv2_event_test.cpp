// lv2 event queues, ports and flags, and the host-side queue functions.
#include <atomic>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "fresh_process.h"
#include "lv2_calls.h"
#include "text.h"
#include "runtime/lv2/lv2_syscalls.h"
#include "runtime/lv2/sys_event.h"
#include "runtime/lv2/sys_event_flag.h"

using namespace lv2t;

namespace {

// Drives the event queue, port and flag system calls as guest threads and checks return codes,
// registers and guest memory against exact values. Events enter a queue from host functions such
// as sys_event_queue_push_by_id or from a port send, and leave it through receive, tryreceive or
// drain. A flag is a separate 64-bit word whose bits a wait tests and may clear. Blocking cases
// put a guest on its own host thread, then push, set, cancel or destroy from the main thread and
// join. The later tests set a switch before their first call and inspect captured stderr or
// replaced hooks.
enum : uint32_t {
    FLAG_CREATE = 82, FLAG_DESTROY = 83, FLAG_WAIT = 85, FLAG_TRYWAIT = 86, FLAG_SET = 87, FLAG_CLEAR = 118,
    FLAG_GET = 139,
    // Names without a number continue from the one before, so receive is 130 and tryreceive 131.
    // Drain is set outright because 132 is skipped; inserting a name here would shift the ones
    // after it.
    Q_CREATE = 128, Q_DESTROY, Q_RECEIVE, Q_TRYRECEIVE, Q_DRAIN = 133,
    PORT_CREATE = 134, PORT_DESTROY, PORT_CONNECT, PORT_DISCONNECT, PORT_SEND,
};

// An event fills four 64-bit words, 32 bytes from here. OUT lies 0x200 lower, so a count or flag
// pattern written there cannot overwrite a received event.
constexpr uint32_t EVBUF = SCRATCH + 0x400;
constexpr uint32_t OUT = SCRATCH + 0x200;

class EventTest : public KernelTest {
protected:
    // Guest threads 2 and 3, each with its own register set. Blocking tests run b on another host
    // thread so that a stays usable from the main one.
    Guest a{2}, b{3};

    // The cast through uint32_t keeps a negative size from being sign-extended: -5 reaches the
    // call as 0xFFFFFFFB in a 64-bit register.
    uint32_t queue(int32_t size, uint64_t key = 0) { return create(a, Q_CREATE, {0, key, (uint64_t)(uint32_t)size}); }
    uint32_t port(uint64_t name) { return create(a, PORT_CREATE, {1, name}); }
    uint32_t flag(uint64_t init) { return create(a, FLAG_CREATE, {0, init}); }

    // Receives with a timeout; r4..r7 and the buffer must agree.
    uint32_t receive(Guest& g, uint32_t q, uint64_t timeout, uint64_t want_src = 0, uint64_t want_d1 = 0) {
        // The marker makes a receive that reports success but writes nothing fail the buffer
        // checks below. EVBUF is shared by the callers of this helper, so two threads must not be
        // inside it at once.
        kt::poke64(EVBUF, 0xDEAD);
        uint32_t rc = g.sc(Q_RECEIVE, {q, EVBUF, timeout});
        // The bitwise OR binds tighter than &&, so the checks run when either expected value is
        // nonzero. With both left at 0 only the return code matters, which suits timeouts and
        // cancelled waits.
        if (rc == 0 && want_src | want_d1) {
            EXPECT_EQ(g.ctx.gpr[4], want_src);
            EXPECT_EQ(g.ctx.gpr[5], want_d1);
            EXPECT_EQ(kt::peek64(EVBUF), want_src);
            EXPECT_EQ(kt::peek64(EVBUF + 8), want_d1);
        }
        return rc;
    }
};

}  // namespace

// ---- Queues ----

TEST_F(EventTest, QueueCapacityBySize) {
    // Sizes 1 to 127 are taken as given, while 0, negative sizes and 128 fall back to 127. For
    // size 3, three pushes succeed and the fourth returns -1.
    struct {
        int32_t size;
        int capacity;
    } cases[] = {{0, 127}, {128, 127}, {-5, 127}, {1, 1}, {127, 127}, {3, 3}};
    for (auto& k : cases) {
        uint32_t q = queue(k.size);
        ASSERT_NE(q, 0u);
        for (int i = 0; i < k.capacity; i++) ASSERT_EQ(sys_event_queue_push_by_id(q, 1, i, 0, 0), 0) << k.size;
        EXPECT_EQ(sys_event_queue_push_by_id(q, 1, 999, 0, 0), -1) << k.size;
        // Destroying the queue also discards its unread events, so the next size starts with an
        // empty one.
        EXPECT_EQ(a.sc(Q_DESTROY, {q}), 0u);
    }
}

TEST_F(EventTest, ReceiveDeliversTheOldestEventBigEndian) {
    uint32_t q = queue(8);
    ASSERT_EQ(sys_event_queue_push_by_id(q, 0x1111222233334444ull, 0xA1, 0xA2, 0xA3), 0);
    ASSERT_EQ(sys_event_queue_push_by_id(q, 0x5555, 0xB1, 0xB2, 0xB3), 0);
    EXPECT_EQ(receive(a, q, 0, 0x1111222233334444ull, 0xA1), 0u);
    EXPECT_EQ(a.ctx.gpr[6], 0xA2u);
    EXPECT_EQ(a.ctx.gpr[7], 0xA3u);
    // Compares raw bytes rather than going through peek64, which pins the byte order in guest
    // memory: the most significant byte, 0x11, comes first.
    EXPECT_EQ(kt::peek_bytes(EVBUF, 8), std::string("\x11\x11\x22\x22\x33\x33\x44\x44", 8));
    // The fourth word of the event, at 3 * 8 = 24, must match r7.
    EXPECT_EQ(kt::peek64(EVBUF + 24), 0xA3u);
    EXPECT_EQ(receive(a, q, 0, 0x5555, 0xB1), 0u);
}

TEST_F(EventTest, TryReceiveTakesAtMostTheRequestedNumber) {
    uint32_t q = queue(8);
    for (int i = 1; i <= 3; i++) sys_event_queue_push_by_id(q, 7, i, 0, 0);
    constexpr uint32_t ARRAY = SCRATCH + 0x1000;
    // A requested count of 0 still takes one event. Of 1, 2 and 3 it removes the first, leaving 2
    // and 3 for the next call.
    EXPECT_EQ(a.sc(Q_TRYRECEIVE, {q, ARRAY, 0, OUT}), 0u);
    EXPECT_EQ(kt::peek32(OUT), 1u);
    EXPECT_EQ(kt::peek64(ARRAY + 8), 1u);
    sys_event_queue_push_by_id(q, 7, 4, 0, 0);
    // Ten are requested but three are queued: 2, 3 and the newly pushed 4. The call returns those
    // without waiting for more, and they lie 32 bytes apart in the array.
    EXPECT_EQ(a.sc(Q_TRYRECEIVE, {q, ARRAY, 10, OUT}), 0u);
    EXPECT_EQ(kt::peek32(OUT), 3u);
    for (int i = 0; i < 3; i++) EXPECT_EQ(kt::peek64(ARRAY + 32 * i + 8), 2u + i);
    // An empty queue is not an error for tryreceive: it succeeds and reports a count of 0.
    EXPECT_EQ(a.sc(Q_TRYRECEIVE, {q, ARRAY, 10, OUT}), 0u);
    EXPECT_EQ(kt::peek32(OUT), 0u);
    sys_event_queue_push_by_id(q, 7, 9, 0, 0);
    EXPECT_EQ(a.sc(Q_DRAIN, {q}), 0u);
    // The one-microsecond timeout proves that the drain removed event 9; had it stayed, this
    // receive would have returned 0.
    EXPECT_EQ(receive(a, q, 1), E_TIMEDOUT);
}

TEST_F(EventTest, TimedReceiveTimesOutOrGetsAPushFromAnotherThread) {
    uint32_t q = queue(8);
    auto t0 = std::chrono::steady_clock::now();
    // Timeouts are in microseconds, so 1000 must last at least the 1.0 ms checked next.
    EXPECT_EQ(receive(a, q, 1000), E_TIMEDOUT);
    EXPECT_GE(ms_since(t0), 1.0);
    std::thread producer([q] {
        // The delay lets the main thread enter its receive first, so the push has a waiting
        // receiver to wake.
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        sys_event_queue_push_by_id(q, 0x77, 0x88, 0, 0);
    });
    EXPECT_EQ(receive(a, q, 60000000, 0x77, 0x88), 0u);  // a timeout that only a hang reaches
    producer.join();
}

TEST_F(EventTest, CancelReleasesReceiversAfterDeliveringWhatIsQueued) {
    uint32_t q = queue(8);
    std::atomic<int> got_event{0}, cancelled{0};
    auto receiver = [&](uint64_t tid) {
        Guest g(tid);
        // A buffer address of 0 is passed because the outcome is judged by the return code alone.
        // It also keeps the two receivers from sharing EVBUF.
        uint32_t rc = g.sc(Q_RECEIVE, {q, 0, 0});
        if (rc == 0) got_event++;
        else if (rc == E_CANCELED) cancelled++;
    };
    std::thread r1 = kt::blocked_thread([&] { receiver(10); });
    std::thread r2 = kt::blocked_thread([&] { receiver(11); });
    // One event for two blocked receivers, followed at once by the cancel. The event must still be
    // handed over, so one receiver gets 0 and the other E_CANCELED, whichever of them wakes first.
    sys_event_queue_push_by_id(q, 1, 2, 3, 4);
    sys_event_queue_cancel_by_id(q);
    r1.join();
    r2.join();
    EXPECT_EQ(got_event.load(), 1);
    EXPECT_EQ(cancelled.load(), 1);
    // The cancelled state persists: a later receive without a timeout returns at once instead of
    // blocking. After the uncancel the same queue waits again and can time out.
    EXPECT_EQ(receive(a, q, 0), E_CANCELED);
    sys_event_queue_uncancel_by_id(q);
    EXPECT_EQ(receive(a, q, 1000), E_TIMEDOUT);
}

TEST_F(EventTest, DestroyReleasesABlockedReceiverWithEsrch) {
    uint32_t q = queue(8);
    // Starts at 0, the success code, so that E_SRCH can only have come from the receive.
    std::atomic<uint32_t> rc{0};
    std::thread r = kt::blocked_thread([&] { rc = receive(b, q, 0); });
    EXPECT_EQ(a.sc(Q_DESTROY, {q}), 0u);
    r.join();
    EXPECT_EQ(rc.load(), E_SRCH);
    // The slot serves a new queue; the woken receiver took nothing from it.
    uint32_t again = queue(8);
    // The lowest free id is handed out again, so the old number now names a different queue. The
    // push and receive after it show that the new queue starts without leftovers.
    EXPECT_EQ(again, q);
    sys_event_queue_push_by_id(again, 5, 6, 0, 0);
    EXPECT_EQ(receive(a, again, 0, 5, 6), 0u);
}

TEST_F(EventTest, HostQueuesAndKeys) {
    // Host-created and guest-created queues draw ids from one table: the host call takes 1 and the
    // guest calls continue with 2, 3 and 4.
    EXPECT_EQ(sys_event_queue_create_direct(0x8000000000005250ull, 32), 1u);
    EXPECT_EQ(queue(4, 0), 2u);
    EXPECT_EQ(queue(4, 0x1234), 3u);
    // A key already in use is accepted and gets a queue of its own. Lookup by that key then
    // returns the lower id, 3, until that queue is destroyed and 4 takes its place.
    EXPECT_EQ(queue(4, 0x1234), 4u);
    // Key 0 means no key: queue 2 was created with it, yet the lookup finds nothing and returns 0.
    EXPECT_EQ(sys_event_find_queue_by_key(0), 0u);
    EXPECT_EQ(sys_event_find_queue_by_key(0x1234), 3u);
    EXPECT_EQ(sys_event_find_queue_by_key(0x8000000000005250ull), 1u);
    EXPECT_EQ(sys_event_find_queue_by_key(0x9999), 0u);
    EXPECT_EQ(sys_event_queue_type(1), 1u);
    // Three ways to miss: 0 is not an id, 5 is not in use, and 129 lies beyond the 128 entries of
    // the table.
    for (uint32_t bad : {0u, 5u, 129u}) EXPECT_EQ(sys_event_queue_push_by_id(bad, 0, 0, 0, 0), -1) << bad;
    // An injected event is read by an ordinary guest receive, in the same order of source and data
    // as a pushed one.
    EXPECT_EQ(sys_event_queue_inject(1, 9, 8, 7, 6), 0);
    EXPECT_EQ(receive(a, 1, 0, 9, 8), 0u);
    EXPECT_EQ(a.sc(Q_DESTROY, {3}), 0u);
    EXPECT_EQ(sys_event_find_queue_by_key(0x1234), 4u);
}

// ---- Ports ----

TEST_F(EventTest, PortConnectDisconnectAndSend) {
    uint32_t q = queue(2);
    uint32_t p = port(0xCAFE);
    ASSERT_NE(p, 0u);
    // The steps run in order on one port, each relying on the state left by those before it. A
    // failed connect leaves the port unconnected, so the later connect to q still succeeds;
    // connecting twice gives E_ISCONN.
    struct {
        uint32_t call;
        std::initializer_list<uint64_t> args;
        uint32_t want;
    } steps[] = {
        {PORT_SEND, {p, 1, 2, 3}, E_NOTCONN},
        {PORT_DISCONNECT, {p}, E_NOTCONN},
        {PORT_CONNECT, {p, 77}, E_SRCH},
        {PORT_CONNECT, {p, 0}, E_SRCH},
        {PORT_CONNECT, {p, q}, 0},
        {PORT_CONNECT, {p, q}, E_ISCONN},
        {PORT_SEND, {p, 1, 2, 3}, 0},
        {PORT_SEND, {p, 4, 5, 6}, 0},
        {PORT_SEND, {p, 7, 8, 9}, E_BUSY},  // the queue holds two
        {PORT_SEND, {0, 1, 2, 3}, E_SRCH},
        {PORT_SEND, {257, 1, 2, 3}, E_SRCH},
    };
    int i = 0;
    for (auto& s : steps) EXPECT_EQ(a.sc(s.call, s.args), s.want) << "step " << i++;
    // The source is the name given when the port was created, 0xCAFE, and the three send arguments
    // follow as data. The rejected 7, 8, 9 was dropped, so two receives empty the queue.
    EXPECT_EQ(receive(a, q, 0, 0xCAFE, 1), 0u);
    EXPECT_EQ(a.ctx.gpr[6], 2u);
    EXPECT_EQ(a.ctx.gpr[7], 3u);
    EXPECT_EQ(receive(a, q, 0, 0xCAFE, 4), 0u);
    EXPECT_EQ(a.sc(PORT_DISCONNECT, {p}), 0u);
    // Disconnecting leaves the port itself in existence, hence E_NOTCONN here; only after the
    // destroy does its id give E_SRCH.
    EXPECT_EQ(a.sc(PORT_SEND, {p, 1, 2, 3}), E_NOTCONN);
    EXPECT_EQ(a.sc(PORT_DESTROY, {p}), 0u);
    EXPECT_EQ(a.sc(PORT_DESTROY, {p}), E_SRCH);
}

static uint32_t s_offered_queue = 0, s_offered_work = 0;
// Replaces the dispatch hook and records its arguments, so the test can see what a port send
// offers without running an SPU.
static int record_offer(void*, uint32_t queue, uint32_t work) {
    s_offered_queue = queue;
    s_offered_work = work;
    return 0;
}

TEST_F(EventTest, SendOffersTheEventToSpuThreadsByQueueId) {
    // Static, so that the address handed to the install call stays valid after the test body ends.
    // Copying the current table first leaves the hooks not replaced here as they were.
    static lv2_upper_hooks hooks;
    hooks = *lv2_upper();
    hooks.spu_dispatch_frame_by_queue = record_offer;
    lv2_upper_hooks_install(&hooks);
    uint32_t q = queue(2);
    uint32_t p = port(0xCAFE);
    ASSERT_EQ(a.sc(PORT_CONNECT, {p, q}), 0u);
    ASSERT_EQ(a.sc(PORT_SEND, {p, 1, 2, 3}), 0u);
    EXPECT_EQ(s_offered_queue, q);
    // The work value is the second data word of the send: for 1, 2, 3 it is 2.
    EXPECT_EQ(s_offered_work, 2u);
    lv2_upper_hooks_install(nullptr);
}

TEST_F(EventTest, SendOnAnUnusedPortReachesTheQueueOfTheSameNumber) {
    // Uses up queue ids 1 to 5 while no port exists, so that number 5 names a queue but not a
    // port.
    for (int i = 0; i < 5; i++) ASSERT_NE(queue(4), 0u);
    EXPECT_EQ(a.sc(PORT_SEND, {5, 0x10, 0x20, 0x30}), 0u);
    // No port means no name, so the event arrives with source 0. The nonzero first data word keeps
    // the checks in receive() active.
    EXPECT_EQ(receive(a, 5, 0, 0, 0x10), 0u);
    EXPECT_EQ(a.ctx.gpr[4], 0u);
    EXPECT_EQ(a.sc(PORT_SEND, {6, 1, 2, 3}), E_SRCH);  // no queue 6
}

// ---- Flags ----

TEST_F(EventTest, FlagWaitModesTable) {
    // Here seen is the pattern the call writes out, taken before any clearing, and after is what
    // remains in the flag. For 0b0111 with bits 0b0110 and mode 0x11, seen is 0b0111 and after is
    // 0b0111 & ~0b0110 = 0b0001.
    struct {
        uint64_t pattern, bits;
        uint32_t mode, want;
        uint64_t seen, after;
    } cases[] = {
        {0b0101, 0b0100, 0x00, 0, 0b0101, 0b0101},        // OR, one bit set
        {0b0101, 0b0110, 0x00, 0, 0b0101, 0b0101},        // OR, any of them
        {0b0101, 0b0101, 0x01, 0, 0b0101, 0b0101},        // AND, all set
        {0b0101, 0b0110, 0x01, E_BUSY, 0b0101, 0b0101},   // AND, one missing
        {0b0101, 0b0100, 0x10, 0, 0b0101, 0b0001},        // clear the requested bits
        {0b0111, 0b0110, 0x11, 0, 0b0111, 0b0001},        // AND and clear them
        {0b0101, 0b0100, 0x20, 0, 0b0101, 0},             // clear all
        {0b0101, 0b0100, 0x30, 0, 0b0101, 0b0001},        // 0x10 wins over 0x20
        {0b0101, 0b1000, 0x20, E_BUSY, 0b0101, 0b0101},   // failed try: nothing cleared
    };
    for (auto& k : cases) {
        uint32_t f = flag(k.pattern);
        kt::poke64(OUT, 0xDEAD);
        EXPECT_EQ(a.sc(FLAG_TRYWAIT, {f, k.bits, k.mode, OUT}), k.want) << k.pattern << "/" << k.bits << "/" << k.mode;
        // Holds for the E_BUSY rows too: a failed try still reports the current pattern and
        // replaces the 0xDEAD marker.
        EXPECT_EQ(kt::peek64(OUT), k.seen);
        EXPECT_EQ(a.sc(FLAG_GET, {f, OUT}), 0u);
        EXPECT_EQ(kt::peek64(OUT), k.after);
        if (k.want == 0) {
            // The blocking wait agrees with the try when the condition holds.
            EXPECT_EQ(a.sc(FLAG_CLEAR, {f, 0}), 0u);
            // Brings back the starting pattern, since modes 0x10 and 0x20 made the try consume
            // bits. Without it the blocking wait could hang on a condition that no longer holds.
            EXPECT_EQ(a.sc(FLAG_SET, {f, k.pattern}), 0u);
            EXPECT_EQ(a.sc(FLAG_WAIT, {f, k.bits, k.mode, OUT, 0}), 0u);
            EXPECT_EQ(kt::peek64(OUT), k.seen);
        }
        EXPECT_EQ(a.sc(FLAG_DESTROY, {f}), 0u);
    }
}

TEST_F(EventTest, AndWaitBlocksUntilTheMissingBitIsSet) {
    uint32_t f = flag(0b0101);
    // No call returns this value here, so reading ~0u later means that the wait has not come back
    // yet.
    std::atomic<uint32_t> rc{~0u};
    std::thread w = kt::blocked_thread([&] { rc = b.sc(FLAG_WAIT, {f, 0b0110, 0x11, OUT, 0}); });
    // The flag becomes 0b1101. Bit 2 of the requested 0b0110 is present but bit 1 is missing, so
    // the waiter must go back to sleep; the pause gives a wrong wake-up time to show.
    EXPECT_EQ(a.sc(FLAG_SET, {f, 0b1000}), 0u);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(rc.load(), ~0u);
    EXPECT_EQ(a.sc(FLAG_SET, {f, 0b0010}), 0u);
    w.join();
    EXPECT_EQ(rc.load(), 0u);
    // Setting 0b0010 completes the pattern to 0b1111, which is what the waiter sees. Mode 0x11
    // then clears the two requested bits and leaves 0b1001.
    EXPECT_EQ(kt::peek64(OUT), 0b1111u);
    EXPECT_EQ(a.sc(FLAG_GET, {f, OUT}), 0u);
    EXPECT_EQ(kt::peek64(OUT), 0b1001u);
}

TEST_F(EventTest, FlagTimeoutWritesThePatternAndDestroyWakesWithEsrch) {
    uint32_t f = flag(0b0001);
    kt::poke64(OUT, 0xDEAD);
    EXPECT_EQ(a.sc(FLAG_WAIT, {f, 0b0010, 0x01, OUT, 1000}), E_TIMEDOUT);
    // A timeout still writes the current pattern, unlike the destroy below, which leaves its
    // marker untouched.
    EXPECT_EQ(kt::peek64(OUT), 0b0001u);
    std::atomic<uint32_t> rc{~0u};
    // A separate output word, so that the pattern written by the timeout cannot be mistaken for
    // one written by the destroyed wait.
    constexpr uint32_t OUT2 = OUT + 0x40;
    kt::poke64(OUT2, 0xDEAD);
    std::thread w = kt::blocked_thread([&] { rc = b.sc(FLAG_WAIT, {f, 0b0010, 0x01, OUT2, 0}); });
    EXPECT_EQ(a.sc(FLAG_DESTROY, {f}), 0u);
    w.join();
    EXPECT_EQ(rc.load(), E_SRCH);
    EXPECT_EQ(kt::peek64(OUT2), 0xDEADu);
    EXPECT_EQ(a.sc(FLAG_WAIT, {f, 1, 0, OUT, 0}), E_SRCH);
}

TEST_F(EventTest, WakeAllSetsEveryPattern) {
    uint32_t f = flag(0);
    std::atomic<uint32_t> rc{~0u};
    // An AND wait on eight bits of an empty flag can be met only if the wake sets them together.
    // The waiter then sees a word with all 64 bits set.
    std::thread w = kt::blocked_thread([&] { rc = b.sc(FLAG_WAIT, {f, 0xF0F0, 0x01, OUT, 0}); });
    compat_wake_all_event_flags();
    w.join();
    EXPECT_EQ(rc.load(), 0u);
    EXPECT_EQ(kt::peek64(OUT), ~0ull);
}

TEST_F(EventTest, WaitForNoBitsCopiesTheWordAtR29InsideGuestMemoryOnly) {
    constexpr uint32_t R29 = SCRATCH + 0x800;
    kt::poke32(R29, 0x11223344);
    // Zeroed first, so that the value found there afterwards must have been copied by the wait.
    kt::poke32(R29 + 36, 0);
    a.ctx.gpr[29] = R29;
    EXPECT_EQ(a.sc(FLAG_WAIT, {77, 0, 0, OUT, 0}), 0u);  // the flag id is not looked at
    EXPECT_EQ(kt::peek32(R29 + 36), 0x11223344u);
    // Near and past the end of guest memory nothing is read or written.
    for (uint64_t r29 : {0xDFFFFFF0ull, 0xFFFFFFF0ull, 0xFFFFFFFFFFFFFFF0ull}) {
        a.ctx.gpr[29] = r29;
        // The target is r29 + 36, and each start fails differently: 0xDFFFFFF0 gives 0xE0000014,
        // 0xFFFFFFF0 carries past 32 bits, and the last wraps a 64-bit sum to 0x14. The call must
        // still return 0.
        EXPECT_EQ(a.sc(FLAG_WAIT, {1, 0, 0, OUT, 0}), 0u);
    }
}

TEST_F(EventTest, FlagIdsOutOfRangeOrUnused) {
    // Id 0 is reserved, 1 is unused because no flag was made, and 257 is past the 256 entries. The
    // wait asks for bit 1, since a wait for no bits succeeds without looking at the id.
    for (uint64_t id : {0ull, 1ull, 257ull}) {
        EXPECT_EQ(a.sc(FLAG_WAIT, {id, 1, 0, OUT, 0}), E_SRCH) << id;
        EXPECT_EQ(a.sc(FLAG_SET, {id, 1}), E_SRCH) << id;
        EXPECT_EQ(a.sc(FLAG_TRYWAIT, {id, 1, 0, OUT}), E_SRCH) << id;
    }
}

// ---- Many producers ----

TEST_F(EventTest, FourProducersAndAConsumerLoseNothingAndKeepOrder) {
    constexpr int PRODUCERS = 4, PUSHES = 10000;
    uint32_t q = queue(127);
    std::atomic<int> rejected{0}, finished{0};
    std::vector<std::thread> producers;
    for (int p = 0; p < PRODUCERS; p++)
        producers.emplace_back([&, p] {
            for (int i = 0; i < PUSHES; i++)
                if (sys_event_queue_push_by_id(q, 0x50, (uint64_t)p, (uint64_t)i, 0) != 0) rejected++;
            finished++;
        });
    int received = 0;
    // Starting at -1 lets push number 0 pass the strict comparison below.
    int64_t last[PRODUCERS] = {-1, -1, -1, -1};
    std::set<uint64_t> seen;
    bool ordered = true;
    Guest consumer(9);
    for (;;) {
        uint32_t rc = consumer.sc(Q_RECEIVE, {q, 0, 1000});
        if (rc == E_TIMEDOUT) {
            if (finished.load() == PRODUCERS) break;
            continue;
        }
        ASSERT_EQ(rc, 0u);
        uint64_t p = consumer.ctx.gpr[5], i = consumer.ctx.gpr[6];
        // Guards the index into last[] against a corrupted producer number.
        ASSERT_LT(p, (uint64_t)PRODUCERS);
        // Compares with greater-than rather than last + 1, because rejected pushes leave gaps in a
        // producer's numbering.
        ordered &= (int64_t)i > last[p];
        last[p] = (int64_t)i;
        // Packs producer and push number into one key: producer 2, push 5 becomes 0x200000005. The
        // push number stays below 10000, so the halves cannot overlap.
        seen.insert(p << 32 | i);
        received++;
    }
    for (std::thread& t : producers) t.join();
    // Accepted and refused pushes must add up to 4 * 10000 = 40000.
    EXPECT_EQ(received + rejected.load(), PRODUCERS * PUSHES);
    EXPECT_EQ(seen.size(), (size_t)received);  // no event twice
    EXPECT_TRUE(ordered);
    EXPECT_GT(received, 0);
}

// ---- Stack dumps and the SPU task switch ----

namespace {

size_t count_of(const std::string& text, const std::string& what) {
    size_t n = 0;
    // Resumes one character after each hit, so overlapping occurrences would be counted as well.
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
    return n;
}

}  // namespace

// PS3_WAITBT: the first receive of each (thread id mod 8, queue id mod 8)
// pair dumps the caller's guest stack, labelled with both.
TEST_F(EventTest, WaitBacktraceDumpsTheFirstReceiveOfEachThreadAndQueuePair) {
    KT_NEEDS_FRESH_PROCESS("PS3_WAITBT");
    kt::set_switch("PS3_WAITBT", "1");
    const uint32_t q = queue(8);
    Guest same_pair{10};  // thread 10 is thread 2 mod 8
    kt::StdCapture err(2);
    // Thread 2 receives twice, thread 10 falls on the same pair, and thread 3 opens a new one:
    // four receives, two dumps. Pushing before each receive keeps them from waiting.
    for (Guest* g : {&a, &a, &same_pair, &b}) {
        ASSERT_EQ(sys_event_queue_push_by_id(q, 1, 2, 3, 4), 0);
        ASSERT_EQ(receive(*g, q, 1000), 0u);
    }
    const std::string text = err.take();
    EXPECT_EQ(count_of(text, kt::format("[GSTACK:waitbt tid=2 q=%u] chain:", q)), 1u) << text;
    EXPECT_EQ(count_of(text, kt::format("[GSTACK:waitbt tid=3 q=%u] chain:", q)), 1u) << text;
    // The bare suffix matches dumps under any label, so this also catches an unexpected one for
    // thread 10.
    EXPECT_EQ(count_of(text, "] chain:"), 2u) << text;
}

// WAITBT_EVERY=n: every n-th receive with an id outside the table, counted
// per (thread id mod 8, id mod 8), dumps the stack with its number.
TEST_F(EventTest, WaitBacktraceEveryNthReceiveOfAnIdOutsideTheTable) {
    KT_NEEDS_FRESH_PROCESS("WAITBT_EVERY");
    kt::set_switch("WAITBT_EVERY", "3");
    const uint32_t q = queue(8);
    kt::StdCapture err(2);
    // With n = 3, seven failing receives dump at numbers 3 and 6; the seventh starts a new group
    // of three.
    for (int i = 0; i < 7; i++) EXPECT_EQ(receive(a, 200, 1000), E_SRCH);
    EXPECT_EQ(receive(b, 200, 1000), E_SRCH);  // another thread: its own count
    ASSERT_EQ(sys_event_queue_push_by_id(q, 1, 2, 3, 4), 0);
    ASSERT_EQ(receive(a, q, 1000), 0u);  // a queue in the table: not counted
    const std::string text = err.take();
    EXPECT_EQ(count_of(text, "[GSTACK:wait#3 tid=2 q=200] chain:"), 1u) << text;
    EXPECT_EQ(count_of(text, "[GSTACK:wait#6 tid=2 q=200] chain:"), 1u) << text;
    EXPECT_EQ(count_of(text, "] chain:"), 2u) << text;
}

// PS3_EVT_SEND_STACK: the first send on each port id mod 8 dumps the
// sender's guest stack.
TEST_F(EventTest, SendStackDumpsTheFirstSendOfEachPortModEight) {
    KT_NEEDS_FRESH_PROCESS("PS3_EVT_SEND_STACK");
    kt::set_switch("PS3_EVT_SEND_STACK", "1");
    const uint32_t q = queue(8), p = port(0xCAFE);
    ASSERT_EQ(a.sc(PORT_CONNECT, {p, q}), 0u);
    kt::StdCapture err(2);
    ASSERT_EQ(a.sc(PORT_SEND, {p, 1, 2, 3}), 0u);
    ASSERT_EQ(a.sc(PORT_SEND, {p, 1, 2, 3}), 0u);
    a.sc(PORT_SEND, {p + 8, 1, 2, 3});  // the same port id mod 8
    // No port p + 1 was created, yet its dump is expected: the stack is written for the id as
    // passed, whether or not the send succeeds. The results of these two sends are therefore not
    // checked.
    a.sc(PORT_SEND, {p + 1, 1, 2, 3});
    const std::string text = err.take();
    EXPECT_EQ(count_of(text, kt::format("[GSTACK:port_send producer port=%u] chain:", p)), 1u) << text;
    EXPECT_EQ(count_of(text, kt::format("[GSTACK:port_send producer port=%u] chain:", p + 1)), 1u) << text;
    EXPECT_EQ(count_of(text, "] chain:"), 2u) << text;
}

namespace {

// Stands for the recorded SPURS context; 0 means that none has been recorded yet.
uint32_t s_spurs_ctx = 0;
std::vector<std::vector<uint32_t>> s_task_starts;
uint32_t fake_spurs_context(void*) { return s_spurs_ctx; }
uint32_t fake_task_start(void*, uint32_t elf, uint32_t limit, uint32_t context) {
    s_task_starts.push_back({elf, limit, context});
    // Shows up in the log line as the decimal size=4660.
    return 0x1234;
}

}  // namespace

// COMPAT_SPUTASK: the first receive without a timeout once a SPURS context
// is recorded starts the task image at 0x4F5F80 with it, once; receives
// with a timeout or before the context do not.
class EventSpuTaskTest : public EventTest, public ::testing::WithParamInterface<bool> {
protected:
    // Hooks and recordings live outside the fixture and would carry over into the next case.
    // Resetting them here also covers a body that left early on a failed ASSERT.
    void TearDown() override {
        lv2_upper_hooks_install(nullptr);
        s_task_starts.clear();
        s_spurs_ctx = 0;
    }
};

TEST_P(EventSpuTaskTest, TheFirstUntimedReceiveAfterAContextStartsTheTaskOnce) {
    KT_NEEDS_FRESH_PROCESS("COMPAT_SPUTASK");
    const bool on = GetParam();
    // A null value leaves the switch unset for the false case.
    kt::set_switch("COMPAT_SPUTASK", on ? "1" : nullptr);
    static lv2_upper_hooks hooks;
    hooks = *lv2_upper();
    hooks.spurs_context = fake_spurs_context;
    hooks.spu_task_start = fake_task_start;
    lv2_upper_hooks_install(&hooks);
    const uint32_t q = queue(8);
    // Queues an event first, so that even a receive without a timeout returns at once.
    auto take = [&](uint64_t timeout) {
        ASSERT_EQ(sys_event_queue_push_by_id(q, 1, 2, 3, 4), 0);
        ASSERT_EQ(receive(a, q, timeout), 0u);
    };
    kt::StdCapture err(2);
    take(0);  // no context yet
    s_spurs_ctx = 0x00ABC000;
    take(1000);  // a timeout
    // Covers both refusals together: an untimed receive without a context, then a timed one with
    // it. Of the next two untimed receives, the first starts the task and the second must not.
    EXPECT_TRUE(s_task_starts.empty());
    take(0);
    take(0);
    const std::string text = err.take();
    const std::string line =
        kt::format("[compat] SPUTASK: q=%u task image 0x004F5F80 size=4660 spurs_ctx=0x00ABC000 -> started\n", q);
    if (on) {
        ASSERT_EQ(s_task_starts.size(), 1u);
        EXPECT_EQ(s_task_starts[0], (std::vector<uint32_t>{0x4F5F80, 0x200000, 0x00ABC000}));
        EXPECT_EQ(count_of(text, line), 1u) << text;
    } else {
        EXPECT_TRUE(s_task_starts.empty());
        // With the switch unset, the log must not mention the task in any form.
        EXPECT_EQ(count_of(text, "SPUTASK"), 0u) << text;
    }
}

INSTANTIATE_TEST_SUITE_P(Switch, EventSpuTaskTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& p) { return p.param ? "Set" : "Unset"; });
