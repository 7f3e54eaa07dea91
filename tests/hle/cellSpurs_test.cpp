// cellSpurs instances and workloads: attributes, initialisation and its
// limits, ports and the attached-queue list, finalisation, workload slots
// shared by the instances, ready counts, and the guest record's layout.
#include <gtest/gtest.h>

#include <unistd.h>

#include <climits>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

#include "event_queue_sweep.h"
#include "fresh_process.h"
#include "kit.h"
#include "lv2_call.h"
#include "runtime/core/hle_registry.h"
#include "runtime/hle/spurs/cellSpurs.h"
#include "runtime/lv2/sys_event.h"
#include "runtime/spu/spu_lockline.h"
#include "spu_kit.h"
#include "text.h"
#include "waits.h"

// Drives the cellSpurs calls with guest addresses and checks three things: the code each returns,
// the bytes it leaves in the guest record, and the ports and queue list kept on the host. An
// instance has to be initialised before workloads can be added to it, but ports can be attached
// with no instance at all. Instances, ports and workload slots outlive a single test, so the
// fixture's clean-up gives them back. Finalising ties the parts together: it frees the instance,
// cancels the queues still on the list and releases their ports.
uint64_t cellSpursInitialize(PS3_HLE_PARAMS);
uint64_t cellSpursInitializeWithAttribute(PS3_HLE_PARAMS);
uint64_t cellSpursFinalize(PS3_HLE_PARAMS);
uint64_t _cellSpursAttributeInitialize(PS3_HLE_PARAMS);
uint64_t cellSpursAttributeSetNamePrefix(PS3_HLE_PARAMS);
uint64_t cellSpursGetNumSpuThread(PS3_HLE_PARAMS);
uint64_t cellSpursGetInfo(PS3_HLE_PARAMS);
uint64_t cellSpursAttachLv2EventQueue(PS3_HLE_PARAMS);
uint64_t cellSpursDetachLv2EventQueue(PS3_HLE_PARAMS);
uint64_t cellSpursAddWorkload(PS3_HLE_PARAMS);
uint64_t cellSpursAddWorkloadWithAttribute(PS3_HLE_PARAMS);
uint64_t _cellSpursWorkloadAttributeInitialize(PS3_HLE_PARAMS);
uint64_t cellSpursRemoveWorkload(PS3_HLE_PARAMS);
uint64_t cellSpursReadyCountStore(PS3_HLE_PARAMS);
uint64_t cellSpursReadyCountSwap(PS3_HLE_PARAMS);
uint64_t cellSpursReadyCountCompareAndSwap(PS3_HLE_PARAMS);
uint64_t cellSpursGetWorkloadInfo(PS3_HLE_PARAMS);
uint64_t cellSpursSetMaxContention(PS3_HLE_PARAMS);

namespace {

using kt::peek32;
using kt::peek8;
using kt::plain_call;

// Instances 0 to 4 take 0x0A300000 to 0x0A304FFF, which ends below ATTR, so a record does not
// overlap the argument buffers.
constexpr uint32_t SPURS = 0x0A300000;  // instance n at SPURS + 0x1000 * n
constexpr uint32_t ATTR = 0x0A310000;
constexpr uint32_t OUT = 0x0A311000;
constexpr uint32_t TEXT = 0x0A312000;
constexpr uint32_t PM = 0x0A320000;
// The calls tested with this address answer NULLP, the same code as for address 0.
constexpr uint32_t UNMAPPED = 0xF0000000;

constexpr uint32_t INVAL = 0x80410702, NOMEM = 0x80410704, SRCH = 0x80410705, BUSY = 0x8041070A,
                   STAT = 0x8041070F, NULLP = 0x80410711;

// Gives each test a state with no instance, no held port and no used workload slot. Tests rely on
// this when they expect the first workload to get slot 0.
class SpursTest : public kt::GuestMemoryTest {
protected:
    void SetUp() override {
        // The comma expression initialises a function-local static, so the hooks are installed
        // once per process, by the first SetUp that runs.
        static const bool s_hooks = (spu_install_vm_hooks(), true);
        (void)s_hooks;
        // No policy module runs in these tests: the kernel stays idle.
        kt::set_switch("PS3_NO_SPURS_PM", "");
    }
    // Instances finalised, ports detached; the queues go with queues_.
    void TearDown() override {
        // Results are ignored because most tests leave some of these addresses uninitialised.
        // Instance 4 lies outside the loop, so a test that creates it must finalise it itself.
        for (uint32_t n = 0; n < 4; n++) plain_call(cellSpursFinalize, SPURS + 0x1000 * n);
        // Ports can be held while no instance exists, as in the port tests, so they are released
        // apart from the instances.
        for (uint32_t port = 0; port < 64; port++) plain_call(cellSpursDetachLv2EventQueue, SPURS, port);
    }
    // Destroyed with the fixture object, which is after TearDown, so the ports are detached before
    // the queues go.
    kt::EventQueueSweep queues_;
    static uint32_t init(uint32_t n, uint32_t spus = 1) { return (uint32_t)plain_call(cellSpursInitialize, SPURS + 0x1000 * n, spus); }
    // Adds a workload with fixed module, size and data, and no priority table. OUT is preset to
    // 0xDEAD, so a caller that asks for wid sees that value if the call stored no slot number.
    static uint32_t add(uint32_t spurs, uint32_t min_c = 1, uint32_t max_c = 1, uint32_t* wid = nullptr) {
        kt::poke32(OUT, 0xDEAD);
        uint32_t rc = (uint32_t)plain_call(cellSpursAddWorkload, spurs, OUT, PM, 0x100, 0x1122334455667788ull, 0,
                                           min_c, max_c);
        if (wid) *wid = peek32(OUT);
        return rc;
    }
};

// Reads the word in host byte order, without the swap that peek32 makes: the attribute fields
// checked with it are stored in host order. The memcpy avoids any alignment demand on the guest
// address.
int32_t host_i32(uint32_t ea) {
    int32_t v;
    memcpy(&v, vm_host_range(ea, 4), 4);
    return v;
}

// The attribute call and the initialisation have different limits. Counts 0 and 9 are replaced by
// 1 and then initialise; 7 and 8 are stored as given, with result 0, and are refused with INVAL
// only when the instance is initialised.
TEST_F(SpursTest, AttributeSpuCountsAndTheInitialisationsTheyAllow) {
    struct {
        uint32_t given;
        int32_t kept;
        uint32_t init;
    } cases[] = {{0, 1, 0}, {9, 1, 0}, {6, 6, 0}, {7, 7, INVAL}, {8, 8, INVAL}};
    for (const auto& k : cases) {
        ASSERT_EQ(plain_call(_cellSpursAttributeInitialize, ATTR, 0, 0, k.given, 100), 0u);
        EXPECT_EQ(host_i32(ATTR), k.kept) << k.given;
        // 4 + 4 * 7 = 32, the word just before the name prefix at 36; it holds the fifth argument,
        // 100.
        EXPECT_EQ(host_i32(ATTR + 4 + 4 * 7), 100) << k.given;
        EXPECT_EQ(plain_call(cellSpursInitializeWithAttribute, SPURS, ATTR), k.init) << k.given;
        // Without this, a round that succeeded would make the next one answer BUSY for the same
        // address.
        plain_call(cellSpursFinalize, SPURS);
    }
    // A null record, an unmapped attribute and an unmapped record share one answer.
    EXPECT_EQ(plain_call(cellSpursInitializeWithAttribute, 0, ATTR), NULLP);
    EXPECT_EQ(plain_call(cellSpursInitializeWithAttribute, SPURS, UNMAPPED), NULLP);
    EXPECT_EQ(plain_call(cellSpursInitialize, UNMAPPED, 1), NULLP);
}

TEST_F(SpursTest, NamePrefixKeepsFifteenCharactersAndInitialisationPrintsThem) {
    // 20 letters and their terminator, five letters more than the attribute keeps.
    kt::poke_bytes(TEXT, "abcdefghijklmnopqrst", 21);
    ASSERT_EQ(plain_call(_cellSpursAttributeInitialize, ATTR, 0, 0, 1, 0), 0u);
    EXPECT_EQ(plain_call(cellSpursAttributeSetNamePrefix, ATTR, TEXT, 20), 0u);
    // The prefix field is 16 bytes: 15 letters and a zero. The explicit length makes the
    // comparison include that zero. The kept length, 15, follows at 36 + 16 = 52.
    EXPECT_EQ(kt::peek_bytes(ATTR + 36, 16), std::string("abcdefghijklmno\0", 16));
    EXPECT_EQ(host_i32(ATTR + 52), 15);
    // Size 0 or no prefix changes nothing.
    EXPECT_EQ(plain_call(cellSpursAttributeSetNamePrefix, ATTR, TEXT, 0), 0u);
    // After both calls the length is still 15, so the earlier prefix was neither cut nor cleared.
    EXPECT_EQ(plain_call(cellSpursAttributeSetNamePrefix, ATTR, 0, 5), 0u);
    EXPECT_EQ(host_i32(ATTR + 52), 15);
    // Capture of standard output starts after the attribute calls, because the text taken below
    // must equal the initialisation line exactly.
    kt::StdCapture out(1);
    ASSERT_EQ(plain_call(cellSpursInitializeWithAttribute, SPURS, ATTR), 0u);
    char want[160];
    snprintf(want, sizeof want,
             "[cellSpurs] Initialize \"abcdefghijklmno\" ea=0x%08X nSpus=1 (real BE instance + kernel poll)\n", SPURS);
    EXPECT_EQ(out.take(), want);
    // Initialisation also fills the guest record. The instance test reads byte 0x76 again after
    // finalising, to show that the record is left alone.
    EXPECT_EQ(peek8(SPURS + 0x76), 1);
    EXPECT_EQ(kt::peek64(SPURS + 0x60), ~0ull);
}

// Four instances can be live at once. The checks run in an order that tells the refusals apart:
// same address, no room left, bad SPU count, unknown instance.
TEST_F(SpursTest, OneAddressTwiceIsBusyAndAFifthInstanceFindsNoRecord) {
    ASSERT_EQ(init(0, 2), 0u);
    EXPECT_EQ(init(0, 2), BUSY);
    for (uint32_t n = 1; n < 4; n++) ASSERT_EQ(init(n), 0u) << n;
    EXPECT_EQ(init(4), NOMEM);
    // Address 0 is already in use and all four places are taken, yet the answer is INVAL: the SPU
    // count is checked before either of those.
    EXPECT_EQ(init(0, 7), INVAL);
    plain_call(cellSpursGetNumSpuThread, SPURS, OUT);
    // Still the 2 of the first initialisation; the refused ones did not change it.
    EXPECT_EQ(peek32(OUT), 2u);
    EXPECT_EQ(plain_call(cellSpursGetNumSpuThread, SPURS + 0x4000, OUT), STAT);
    // Finalised, the address is free again; the record is left as it was.
    EXPECT_EQ(plain_call(cellSpursFinalize, SPURS + 0x3000), 0u);
    // Finalising twice is answered with STAT, as for an address that was not initialised.
    EXPECT_EQ(plain_call(cellSpursFinalize, SPURS + 0x3000), STAT);
    EXPECT_EQ(peek8(SPURS + 0x3000 + 0x76), 1);
    // The place given up by instance 3 now takes the address that was refused with NOMEM above.
    EXPECT_EQ(init(4), 0u);
    // TearDown stops at instance 3, so this one would otherwise stay live and use up a place in
    // later tests.
    plain_call(cellSpursFinalize, SPURS + 0x4000);
}

TEST_F(SpursTest, GetInfoReportsOneSpuForAnUnknownInstance) {
    ASSERT_EQ(init(0, 3), 0u);
    // All ones in the 40 bytes, so the zero expected at offset 36 must have been written by the
    // call.
    for (uint32_t at = 0; at < 40; at += 4) kt::poke32(OUT + at, 0xFFFFFFFF);
    EXPECT_EQ(plain_call(cellSpursGetInfo, SPURS, OUT), 0u);
    EXPECT_EQ(peek32(OUT), 3u);
    EXPECT_EQ(peek32(OUT + 36), 0u);
    // Nothing was initialised here, yet the call succeeds with a count of 1, unlike
    // cellSpursGetNumSpuThread, which answers STAT.
    EXPECT_EQ(plain_call(cellSpursGetInfo, SPURS + 0x2000, OUT), 0u);
    EXPECT_EQ(peek32(OUT), 1u);
}

// ---- Ports ---------------------------------------------------------------------------

uint32_t attach(uint32_t queue, uint32_t port, bool dynamic, uint32_t* got = nullptr) {
    // The byte at OUT works both ways: a static attach reads the wanted port from it, and a
    // dynamic one stores the port it chose there. It is read back into got even when the attach
    // fails.
    kt::poke8(OUT, (uint8_t)port);
    uint32_t rc = (uint32_t)plain_call(cellSpursAttachLv2EventQueue, SPURS, queue, OUT, dynamic ? 1 : 0);
    if (got) *got = peek8(OUT);
    return rc;
}

// Returns the queues on the attached list in list order. The count is capped at 8 so that the
// vector stays within the local array.
std::vector<uint32_t> listed() {
    uint32_t q[8];
    uint32_t n = spurs_attached_queues(q, 8);
    return std::vector<uint32_t>(q, q + (n < 8 ? n : 8));
}

TEST_F(SpursTest, DynamicAttachTakesTheHighPortsFirstThenZeroThenIsBusy) {
    const uint32_t q = sys_event_queue_create_direct(0x5100, 8);
    ASSERT_NE(q, 0u);
    // 48 attaches of the same queue fill ports 16 to 63 in rising order; one queue may hold many
    // ports.
    for (uint32_t want = 16; want < 64; want++) {
        uint32_t got = 0;
        ASSERT_EQ(attach(q, 0, true, &got), 0u);
        ASSERT_EQ(got, want);
    }
    uint32_t got = 99;
    EXPECT_EQ(attach(q, 0, true, &got), 0u);
    EXPECT_EQ(got, 0u);
    // With port 0 taken as well, 15 more succeed, which makes 48 + 1 + 15 = 64. The next finds no
    // free port and is BUSY.
    for (uint32_t p = 1; p < 16; p++) ASSERT_EQ(attach(q, 0, true), 0u);
    EXPECT_EQ(attach(q, 0, true), BUSY);
    EXPECT_EQ(spurs_port_queue(0), q);
    EXPECT_EQ(spurs_port_queue(63), q);
    // 64 is past the last port and reads as 0, just like a free port.
    EXPECT_EQ(spurs_port_queue(64), 0u);
    // The queue holds all 64 ports but is listed once.
    EXPECT_EQ(listed(), std::vector<uint32_t>{q});
}

TEST_F(SpursTest, StaticAttachChecksThePortAndQueueZeroLeavesItFree) {
    const uint32_t q = sys_event_queue_create_direct(0x5101, 8);
    // Ports run from 0 to 63, so 64 is the first one refused.
    EXPECT_EQ(attach(q, 64, false), INVAL);
    // Queue 0 is accepted but takes nothing. If it held the port, the real attach below would be
    // BUSY.
    EXPECT_EQ(attach(0, 5, false), 0u);
    EXPECT_EQ(spurs_port_queue(5), 0u);
    EXPECT_EQ(attach(q, 5, false), 0u);
    EXPECT_EQ(spurs_port_queue(5), q);
    // The port is taken even for the queue that already holds it.
    EXPECT_EQ(attach(q, 5, false), BUSY);
    EXPECT_EQ(plain_call(cellSpursAttachLv2EventQueue, 0, q, OUT, 0), NULLP);
    EXPECT_EQ(plain_call(cellSpursAttachLv2EventQueue, SPURS, q, UNMAPPED, 0), NULLP);
}

TEST_F(SpursTest, AQueueLeavesTheListWhenNoPortHoldsIt) {
    const uint32_t a = sys_event_queue_create_direct(0x5102, 8), b = sys_event_queue_create_direct(0x5103, 8);
    ASSERT_EQ(attach(a, 1, false), 0u);
    ASSERT_EQ(attach(a, 2, false), 0u);
    ASSERT_EQ(attach(b, 3, false), 0u);
    // Two ports hold a, yet it appears once, in the order of first attachment.
    EXPECT_EQ(listed(), (std::vector<uint32_t>{a, b}));
    // A queue whose attach found its port taken holds no port.
    const uint32_t c = sys_event_queue_create_direct(0x5104, 8);
    // The refused queue must not stay on the list, since finalising an instance cancels the queues
    // found there.
    EXPECT_EQ(attach(c, 3, false), BUSY);
    EXPECT_EQ(listed(), (std::vector<uint32_t>{a, b}));
    EXPECT_EQ(plain_call(cellSpursDetachLv2EventQueue, SPURS, 1), 0u);
    EXPECT_EQ(listed(), (std::vector<uint32_t>{a, b}));  // port 2 still holds a
    EXPECT_EQ(plain_call(cellSpursDetachLv2EventQueue, SPURS, 2), 0u);
    EXPECT_EQ(listed(), std::vector<uint32_t>{b});
    // Detaching a port number out of range is answered with 0 and changes nothing checked here.
    EXPECT_EQ(plain_call(cellSpursDetachLv2EventQueue, SPURS, 200), 0u);
    // Finalising an instance no longer cancels the detached queue.
    ASSERT_EQ(init(0), 0u);
    // At this point b is still listed and a is not, so a must come through uncancelled.
    ASSERT_EQ(plain_call(cellSpursFinalize, SPURS), 0u);
    int64_t rc = -1;
    // The event is pushed before the receive, so a working queue answers at once with 0; a
    // cancelled one would answer with an error instead.
    sys_event_queue_push_by_id(a, 1, 2, 3, 4);
    ppu_context ctx = kt::context({a, 0, 0}, 9);
    rc = sys_event_queue_receive(&ctx);
    EXPECT_EQ(rc, 0);
}

TEST_F(SpursTest, FinaliseCancelsTheListedQueuesAndReleasesTheirReceivers) {
    const uint32_t q = sys_event_queue_create_direct(0x5105, 8);
    ASSERT_EQ(init(0), 0u);
    ASSERT_EQ(attach(q, 7, false), 0u);
    // Starts at 1, which is neither success nor the cancel code, so the final value must come from
    // the receive.
    std::atomic<int64_t> rc{1};
    std::thread receiver([&] {
        ppu_context ctx = kt::context({q, 0, 0}, 12);
        rc = sys_event_queue_receive(&ctx);
    });
    // The receiver may or may not be waiting yet. Either order gives the same result, because a
    // cancelled queue stays cancelled until it is attached again, and so also turns away a
    // receiver that comes late.
    ASSERT_EQ(plain_call(cellSpursFinalize, SPURS), 0u);
    receiver.join();
    EXPECT_EQ((uint32_t)rc.load(), kt::E_CANCELED);
    // Finalising released the port itself; no detach was called.
    EXPECT_EQ(spurs_port_queue(7), 0u);
    EXPECT_TRUE(listed().empty());
    // Attaching again un-cancels it.
    ASSERT_EQ(attach(q, 7, false), 0u);
    sys_event_queue_push_by_id(q, 1, 2, 3, 4);
    ppu_context ctx = kt::context({q, 0, 0}, 9);
    EXPECT_EQ(sys_event_queue_receive(&ctx), 0);
}

// ---- Workloads -----------------------------------------------------------------------

TEST_F(SpursTest, AddWorkloadFillsTheGuestRecord) {
    ASSERT_EQ(init(0), 0u);
    // Eight different values, so that a changed order in the record would show.
    const uint8_t prio[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    kt::poke_bytes(TEXT, prio, 8);
    ASSERT_EQ(plain_call(cellSpursAddWorkload, SPURS, OUT, PM, 0x345, 0xAABBCCDD00112233ull, TEXT, 2, 3), 0u);
    EXPECT_EQ(peek32(OUT), 0u);
    // Information for slot n starts at 0xB00 + 0x20 * n: module address at 0, data at 8, size at
    // 16, unique id at 20 and eight priorities at 24.
    const uint32_t info = SPURS + 0xB00;
    EXPECT_EQ(kt::peek64(info), PM);
    EXPECT_EQ(kt::peek64(info + 8), 0xAABBCCDD00112233ull);
    EXPECT_EQ(peek32(info + 16), 0x345u);
    EXPECT_EQ(peek32(info + 20), 0u);
    EXPECT_EQ(kt::peek_bytes(info + 24, 8), std::string((const char*)prio, 8));
    // 2 is the value of a slot in use; removal turns it into 3. The slot's minimum and maximum
    // contention are the bytes at 0x40 and 0x50.
    EXPECT_EQ(peek8(SPURS + 0x80), 2);
    EXPECT_EQ(peek8(SPURS + 0x40), 2);
    EXPECT_EQ(peek8(SPURS + 0x50), 3);
    EXPECT_EQ(peek8(SPURS + 0xBD), 0xFF);
    // One bit per slot, starting from the highest: slot 0 is 0x80000000, slot 1 is 0x40000000, and
    // both together make the 0xC0000000 below.
    EXPECT_EQ(peek32(SPURS + 0xB0), 0x80000000u);
    uint32_t wid = 0;
    ASSERT_EQ(add(SPURS, 1, 1, &wid), 0u);
    EXPECT_EQ(wid, 1u);
    // The id is the top byte of the big-endian word, so 1 reads as 0x01000000.
    EXPECT_EQ(peek32(info + 0x20 + 20), 0x01000000u);  // the unique id
    // Without a priority table each of the eight priorities becomes 1.
    EXPECT_EQ(kt::peek_bytes(info + 0x20 + 24, 8), std::string(8, '\1'));
    EXPECT_EQ(peek32(SPURS + 0xB0), 0xC0000000u);
}

TEST_F(SpursTest, ContentionZeroIsOneInTheGuestAndZeroInTheHost) {
    ASSERT_EQ(init(0), 0u);
    uint32_t wid = 0;
    ASSERT_EQ(add(SPURS, 0, 0, &wid), 0u);
    // The guest bytes are raised to 1, while the information call further down still reports the 0
    // that was passed.
    EXPECT_EQ(peek8(SPURS + 0x40 + wid), 1);
    EXPECT_EQ(peek8(SPURS + 0x50 + wid), 1);
    ASSERT_EQ(plain_call(cellSpursGetWorkloadInfo, SPURS, wid, TEXT), 0u);
    EXPECT_EQ(peek8(TEXT + 33), 0);
    EXPECT_EQ(peek8(TEXT + 34), 0);
    EXPECT_EQ(kt::peek64(TEXT), 0x1122334455667788ull);
    EXPECT_EQ(peek32(TEXT + 16), PM);
    EXPECT_EQ(peek32(TEXT + 20), 0x100u);
    // An empty slot is INVAL here, whereas removing one or storing its ready count answers SRCH.
    EXPECT_EQ(plain_call(cellSpursGetWorkloadInfo, SPURS, 9, TEXT), INVAL);
    // Only the low byte is kept: 0x105 is 261, and 261 - 256 = 5. The guest byte and the reported
    // value both follow.
    EXPECT_EQ(plain_call(cellSpursSetMaxContention, SPURS, wid, 0x105), 0u);
    EXPECT_EQ(peek8(SPURS + 0x50 + wid), 5);
    plain_call(cellSpursGetWorkloadInfo, SPURS, wid, TEXT);
    EXPECT_EQ(peek8(TEXT + 34), 5);
}

TEST_F(SpursTest, SixteenWorkloadsAcrossInstancesAndTheSeventeenthChangesNothing) {
    ASSERT_EQ(init(0), 0u);
    ASSERT_EQ(init(1), 0u);
    // Slots are numbered across instances. Even ones go to instance 0 and odd ones to instance 1,
    // eight each, so the shared total of 16 is reached, not a limit per instance.
    for (uint32_t i = 0; i < 16; i++) ASSERT_EQ(add(SPURS + 0x1000 * (i & 1)), 0u) << i;
    // A copy of the whole 4,096-byte record, so that any byte written before the refusal would be
    // noticed.
    const std::string before = kt::peek_bytes(SPURS, 4096);
    kt::poke32(OUT, 0xDEAD);
    EXPECT_EQ(plain_call(cellSpursAddWorkload, SPURS, OUT, PM, 0x100, 0, 0, 1, 1), NOMEM);
    EXPECT_EQ(kt::peek_bytes(SPURS, 4096), before);
    EXPECT_EQ(peek32(OUT), 0xDEADu);
    // Another instance's workload is not this one's to change.
    EXPECT_EQ(plain_call(cellSpursRemoveWorkload, SPURS, 1), SRCH);
    EXPECT_EQ(plain_call(cellSpursReadyCountStore, SPURS, 1, 3), SRCH);
    // 16 is past the last slot and fails the range check, before the question of who owns it.
    EXPECT_EQ(plain_call(cellSpursRemoveWorkload, SPURS, 16), INVAL);
}

TEST_F(SpursTest, RemovalZeroesTheInformationAndMarksTheSlotRemoved) {
    ASSERT_EQ(init(0), 0u);
    uint32_t wid = 0;
    ASSERT_EQ(add(SPURS, 1, 1, &wid), 0u);
    // A second workload stays in place, so the mask must go from 0xC0000000 to 0x40000000 and not
    // simply to 0.
    ASSERT_EQ(add(SPURS), 0u);
    EXPECT_EQ(plain_call(cellSpursRemoveWorkload, SPURS, wid), 0u);
    EXPECT_EQ(kt::peek_bytes(SPURS + 0xB00, 32), std::string(32, '\0'));
    EXPECT_EQ(peek8(SPURS + 0x80 + wid), 3);
    EXPECT_EQ(peek32(SPURS + 0xB0), 0x40000000u);
    EXPECT_EQ(plain_call(cellSpursRemoveWorkload, SPURS, wid), SRCH);
    EXPECT_EQ(plain_call(cellSpursGetWorkloadInfo, SPURS, wid, TEXT), INVAL);
    // The next addition takes the slot again.
    uint32_t again = 9;
    ASSERT_EQ(add(SPURS, 1, 1, &again), 0u);
    // The lowest free slot, 0, is used again rather than the untouched slot 2.
    EXPECT_EQ(again, wid);
    EXPECT_EQ(peek8(SPURS + 0x80 + wid), 2);
}

TEST_F(SpursTest, ReadyCountsStoreSwapAndCompare) {
    ASSERT_EQ(init(0), 0u);
    uint32_t wid = 0;
    ASSERT_EQ(add(SPURS), 0u);
    // The second addition gets slot 1, so the reads at SPURS + wid also show that the ready count
    // is indexed by slot.
    ASSERT_EQ(add(SPURS, 1, 1, &wid), 0u);
    // The count is a single byte: 300 - 256 = 44.
    EXPECT_EQ(plain_call(cellSpursReadyCountStore, SPURS, wid, 300), 0u);
    EXPECT_EQ(peek8(SPURS + wid), 44);
    EXPECT_EQ(plain_call(cellSpursReadyCountSwap, SPURS, wid, OUT, 7), 0u);
    EXPECT_EQ(peek32(OUT), 44u);
    EXPECT_EQ(peek8(SPURS + wid), 7);
    // 6 does not match the stored 7, so nothing is changed, yet the result is still 0. A caller
    // learns the outcome from the old value in OUT.
    EXPECT_EQ(plain_call(cellSpursReadyCountCompareAndSwap, SPURS, wid, OUT, 6, 9), 0u);
    EXPECT_EQ(peek32(OUT), 7u);
    EXPECT_EQ(peek8(SPURS + wid), 7);
    EXPECT_EQ(plain_call(cellSpursReadyCountCompareAndSwap, SPURS, wid, OUT, 7, 9), 0u);
    EXPECT_EQ(peek32(OUT), 7u);
    EXPECT_EQ(peek8(SPURS + wid), 9);
    EXPECT_EQ(plain_call(cellSpursReadyCountSwap, SPURS, wid, 0, 1), NULLP);
    EXPECT_EQ(plain_call(cellSpursReadyCountStore, SPURS, 16, 1), INVAL);
    // Slot 5 is in range but empty, hence SRCH instead of the INVAL for slot 16.
    EXPECT_EQ(plain_call(cellSpursReadyCountStore, SPURS, 5, 1), SRCH);
    // The instance is checked before the slot: this one was not initialised, so the answer is STAT
    // although slot 1 is in use elsewhere.
    EXPECT_EQ(plain_call(cellSpursReadyCountStore, SPURS + 0x3000, wid, 1), STAT);
}

TEST_F(SpursTest, AnAdditionBreaksAnSpuReservationOnTheRecordsFirstLine) {
    ASSERT_EQ(init(0), 0u);
    auto ctx = kt::new_spu_context();
    // A reservation covers the 128-byte line at SPURS, which includes the ready counts and the
    // contention bytes at 0x40 and 0x50. A host write there must cancel it, or the SPU's
    // conditional store could overwrite the change.
    kt::spu_reserve(ctx.get(), SPURS);
    ASSERT_TRUE(kt::spu_holds(ctx.get()));
    ASSERT_EQ(add(SPURS), 0u);
    EXPECT_FALSE(kt::spu_holds(ctx.get()));
    EXPECT_NE(kt::spu_events(ctx.get()) & SPU_EVENT_LOST_RESERVATION, 0u);
    // Reserved again, because the addition took the first reservation away. The ready count of
    // slot 0 is the first byte of this line.
    kt::spu_reserve(ctx.get(), SPURS);
    ASSERT_EQ(plain_call(cellSpursReadyCountStore, SPURS, 0, 1), 0u);
    EXPECT_FALSE(kt::spu_holds(ctx.get()));
    // Must come before ctx goes out of scope, as the call needs the context to exist.
    spu_coh_unregister(ctx.get());
}

TEST_F(SpursTest, WorkloadAttributeCarriesMaximumContentionOne) {
    // The last argument, 2, is the minimum contention. No maximum is passed, and the attribute
    // gets 1.
    ASSERT_EQ(plain_call(_cellSpursWorkloadAttributeInitialize, ATTR, 1, 0x330000, PM, 0x100, 0x55ull, 0, 2), 0u);
    EXPECT_EQ(peek32(ATTR + 8), PM);
    EXPECT_EQ(kt::peek64(ATTR + 16), 0x55ull);
    EXPECT_EQ(peek32(ATTR + 32), 2u);
    EXPECT_EQ(peek32(ATTR + 36), 1u);
    // A missing priority table leaves zeros in the attribute, unlike the ones that a direct
    // addition writes.
    EXPECT_EQ(kt::peek_bytes(ATTR + 24, 8), std::string(8, '\0'));
    ASSERT_EQ(init(0), 0u);
    EXPECT_EQ(plain_call(cellSpursAddWorkloadWithAttribute, SPURS, OUT, ATTR), 0u);
    EXPECT_EQ(peek8(SPURS + 0x50 + peek32(OUT)), 1);
    // A minimum above the maximum is accepted, and both values reach the record unchanged.
    EXPECT_EQ(peek8(SPURS + 0x40 + peek32(OUT)), 2);
    EXPECT_EQ(plain_call(cellSpursAddWorkloadWithAttribute, SPURS, OUT, 0), NULLP);
}

// SPURS_PM_DUMP: policy modules of 8,704 to 16,384 bytes added with an
// attribute are examined; the first is written to compat_spu (in the
// working folder) and written again once its last words change.
TEST_F(SpursTest, PolicyModuleDumpExaminesWritesAndWatchesTheFirstModule) {
    // The expected names end in _0 and _1 and PM must be the first module examined, so no dump may
    // have run in this process before.
    KT_NEEDS_FRESH_PROCESS("SPURS_PM_DUMP");
    kt::set_switch("SPURS_PM_DUMP", "1");
    kt::TempDir dir;
    char cwd[PATH_MAX];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    // The dump uses a path relative to the working folder, so the test moves into a temporary one
    // and returns before that is removed.
    ASSERT_EQ(chdir(dir.path().c_str()), 0);
    // 0x2400 is 9,216 bytes, inside the examined range. The second module starts 0x4000 further
    // on, so the two do not overlap.
    const uint32_t size = 0x2400, second = PM + 0x4000;
    for (uint32_t i = 0; i < size; i += 4) {
        // Each word holds its own offset plus a base that differs between the modules. The last
        // word of the first is 0x10000000 + 0x23FC = 0x100023FC.
        kt::poke32(PM + i, 0x10000000 + i);
        kt::poke32(second + i, 0x20000000 + i);
    }
    ASSERT_EQ(init(0), 0u);
    kt::StdCapture out(1);
    // The 256-byte module is too small to be examined, so the next one, at the same address,
    // counts as the first.
    for (const auto& [pm, bytes] : {std::pair{PM, 0x100u}, std::pair{PM, size}, std::pair{second, size}}) {
        ASSERT_EQ(plain_call(_cellSpursWorkloadAttributeInitialize, ATTR, 1, 0x330000, pm, bytes, 0ull, 0, 1), 0u);
        EXPECT_EQ(plain_call(cellSpursAddWorkloadWithAttribute, SPURS, OUT, ATTR), 0u);
    }
    const std::string first = kt::format("compat_spu/pm_%08X_%u_0.bin", PM, size);
    const std::string again = kt::format("compat_spu/pm_%08X_%u_1.bin", PM, size);
    kt::poke32(PM + size - 4, 0xFFFFFFFF);  // the module changes after it was added
    // The second file appears some time after the store, so its message is awaited before the text
    // is taken and the files are read.
    EXPECT_TRUE(out.wait_for("[pm-dump] wrote " + again + "\n"));
    const std::string text = out.take();
    // A file that cannot be opened yields an empty string, which the size checks below report.
    auto file = [](const std::string& path) {
        std::ifstream f(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(f), {});
    };
    // Both files are read before the working folder is restored, since their paths are relative to
    // it.
    const std::string before = file(first), after = file(again);
    EXPECT_EQ(chdir(cwd), 0);
    EXPECT_EQ(text.find(kt::format("[pm-dump] pm=0x%08X size=256 ", PM)), std::string::npos) << text;
    EXPECT_NE(text.find(kt::format("[pm-dump] pm=0x%08X size=%u fp=0x", PM, size)), std::string::npos) << text;
    EXPECT_NE(text.find(kt::format("[pm-dump] pm=0x%08X size=%u fp=0x", second, size)), std::string::npos) << text;
    EXPECT_NE(text.find(" NOT LIFTED image=0\n"), std::string::npos) << text;
    EXPECT_NE(text.find("[pm-dump] wrote " + first + "\n"), std::string::npos) << text;
    EXPECT_NE(text.find(kt::format("[pm-dump] pm=0x%08X changed after it was added\n", PM)), std::string::npos);
    EXPECT_EQ(text.find(kt::format("compat_spu/pm_%08X", second)), std::string::npos) << text;  // only the first
    // The sizes are asserted first because substr throws when its start lies beyond the end of the
    // string.
    ASSERT_EQ(before.size(), size);
    ASSERT_EQ(after.size(), size);
    // The last word as it was before the store, in guest byte order; the second file has the four
    // 0xFF bytes instead.
    EXPECT_EQ(before.substr(size - 4), std::string("\x10\x00\x23\xFC", 4));
    EXPECT_EQ(after.substr(size - 4), std::string(4, '\xFF'));
    EXPECT_EQ(before.substr(0, 8), std::string("\x10\x00\x00\x00\x10\x00\x00\x04", 8));
}

}  // namespace
