// lv2 SPU thread communication: local-store access, signals, the SPU
// configuration, inbound mailbox writes, port and queue bindings, and the
// stop service, user-event and outbound-mailbox hooks.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>

#include "fresh_process.h"
#include "kit.h"
#include "lv2_call.h"
#include "runtime/core/cell_result.h"
#include "runtime/core/compat/win32.h"
#include "runtime/lv2/sys_event.h"
#include "runtime/lv2/sys_event_flag.h"
#include "runtime/spu/spu_channels.h"
#include "runtime/spu/spu_context.h"
#include "runtime/spu/spu_driver.h"
#include "runtime/spu/spu_gen.h"
#include "runtime/spu/spu_lockstep.h"
#include "runtime/spu/spu_upper_hooks.h"
#include "runtime/spu/sys_spu.h"
#include "runtime/spu/sys_spu_thread.h"
#include "spu_kit.h"
#include "waits.h"

namespace {

constexpr uint32_t kImg = 0x00A00000;  // sys_spu_image records
// The tests share fixed offsets from kOut: ids at 0 and 4, join results at 8 and 12, general out
// values at 16, a queue id at 32, event-flag words at 40 and 48, received events at 64 with their
// count at 96. A new user must not overlap one still in use.
constexpr uint32_t kOut = 0x00A80000;  // out words
constexpr uint32_t kAttr = 0x00A90000; // queue attributes

using kt::lv2_call;
using kt::lv2_code;

// Cuts the 64-bit result to 32 bits so that it compares equal to an unsigned CELL_ code even if
// the handler sign-extended it.
uint32_t rc(int64_t r) { return (uint32_t)r; }

// Calls the handler directly and reads the id it stored. The result code isn't checked, so a
// failed create shows up later as a wrong id.
uint32_t create_group(uint32_t count) {
    ppu_context c = kt::context({kOut, count, 100, 0});
    sys_spu_thread_group_create_handler(&c);
    return kt::peek32(kOut);
}

uint32_t init_thread(uint32_t group, uint32_t index, uint32_t img) {
    ppu_context c = kt::context({kOut + 4, group, index, img, 0, 0});
    sys_spu_thread_initialize_handler(&c);
    return kt::peek32(kOut + 4);
}

// Writes a four-word image record with just the entry point set, in its second word; the code
// itself is found through the registry or a fallback, not loaded from the record.
void bare_image(uint32_t img, uint32_t entry) {
    kt::poke32(img, 0);
    kt::poke32(img + 4, entry);
    kt::poke32(img + 8, 0);
    kt::poke32(img + 12, 0);
}

// An event queue of `type` (1 PPU, 2 SPU): its id.
uint32_t new_queue(uint32_t type, uint64_t key = 0) {
    kt::poke32(kAttr, 1);
    kt::poke32(kAttr + 4, type);
    kt::poke64(kAttr + 8, 0);
    EXPECT_EQ(lv2_call(sys_event_queue_create, {kOut + 32, kAttr, key, 16}), 0);
    return kt::peek32(kOut + 32);
}

struct event {
    uint64_t source, d1, d2, d3;
};

// Waits up to a second for an event of queue q.
bool receive(uint32_t q, event* e) {
    ppu_context c = kt::context({q, 0, 1000000});
    if (sys_event_queue_receive(&c) != 0) return false;
    *e = {c.gpr[4], c.gpr[5], c.gpr[6], c.gpr[7]};
    return true;
}

// Takes at most one event and returns how many it got, so the answer is 0 or 1 whatever the
// queue's length, and a counted event is gone.
int32_t queued(uint32_t q) {
    ppu_context c = kt::context({q, kOut + 64, 1, kOut + 96});
    sys_event_queue_tryreceive(&c);
    return (int32_t)kt::peek32(kOut + 96);
}

uint32_t connect(uint32_t tid, uint32_t queue, uint32_t port) {
    return rc(lv2_call(sys_spu_thread_connect_event_handler, {tid, queue, 1, port}));
}

// The hooks as the kernel's registration sets them.
class SysSpuComm : public kt::GuestMemoryTest {
protected:
    // The hooks are globals and are set again before each test; without them a stop or a channel
    // 30 write would not reach the lv2 code under test.
    void SetUp() override {
        g_spu_stop_hook = spu_service_stop;
        g_spu_out_mbox_hook = compat_spu_out_mbox_deliver;
        g_spu_user_event_hook = spu_deliver_user_event;
    }
};

// ---- Local store -----------------------------------------------------------------------

TEST_F(SysSpuComm, LocalStoreValuesTravelBigEndianWithinTheStore) {
    uint32_t t = init_thread(create_group(1), 0, 0);
    // A thread without a context uses a buffer of its own.
    const struct {
        // The sizes are the four that are accepted. The last case ends exactly at the store's end:
        // 0x3FFF8 + 8 = 0x40000.
        uint32_t lsa, size;
        uint64_t value;
    } ok[] = {{0x100, 1, 0xAB}, {0x102, 2, 0xA1B2}, {0x104, 4, 0x01020304}, {0x3FFF8, 8, 0x1122334455667788ull}};
    for (const auto& c : ok) {
        EXPECT_EQ(lv2_call(sys_spu_thread_write_ls_handler, {t, c.lsa, c.value, c.size}), 0) << c.size;
        // Ones are put in the out word first, so a read that stored fewer than 64 bits would leave
        // some behind.
        kt::poke64(kOut + 16, ~0ull);
        EXPECT_EQ(lv2_call(sys_spu_thread_read_ls_handler, {t, c.lsa, kOut + 16, c.size}), 0) << c.size;
        EXPECT_EQ(kt::peek64(kOut + 16), c.value) << c.size;
    }
    const uint8_t* ls = spu_thread_get_local_store(t);
    ASSERT_NE(ls, nullptr);
    EXPECT_EQ(ls[0x102], 0xA1);
    EXPECT_EQ(ls[0x103], 0xB2);
    EXPECT_EQ(ls[0x3FFF8], 0x11);
    EXPECT_EQ(ls[0x3FFFF], 0x88);

    // 0x3FFF9 + 8 = 0x40001 is one byte too far; 3 and 16 are not access sizes. Reads and writes
    // must refuse alike.
    const struct {
        uint32_t tid, lsa, size, code;
    } bad[] = {{t, 0x3FFF9, 8, CELL_EINVAL},
               {t, 0xFFFFFFFC, 8, CELL_EINVAL},  // no wrap past 2^32
               {t, 0x100, 3, CELL_EINVAL},
               {t, 0x100, 16, CELL_EINVAL},
               {0x7777, 0x100, 4, CELL_ESRCH}};
    for (const auto& c : bad) {
        EXPECT_EQ(rc(lv2_call(sys_spu_thread_write_ls_handler, {c.tid, c.lsa, 0, c.size})), c.code) << c.lsa;
        EXPECT_EQ(rc(lv2_call(sys_spu_thread_read_ls_handler, {c.tid, c.lsa, kOut + 16, c.size})), c.code) << c.lsa;
    }
    // Second byte of the value written at 0x3FFF8: the refused write of zeros at 0x3FFF9 has
    // changed nothing.
    EXPECT_EQ(ls[0x3FFF9], 0x22);
    EXPECT_EQ(rc(lv2_call(sys_spu_thread_read_ls_handler, {t, 0x100, 0, 4})), CELL_ESRCH);
    EXPECT_EQ(rc(lv2_call(sys_spu_thread_read_ls_handler, {t, 0x100, 0xFFFFFFF0u, 4})), CELL_EFAULT);
}

// ---- Signals and configuration ---------------------------------------------------------

TEST_F(SysSpuComm, SignalsOrOrOverwriteByTheConfigurationBit) {
    uint32_t t = init_thread(create_group(1), 0, 0);
    // Without a context the write is taken and dropped.
    EXPECT_EQ(lv2_call(sys_spu_thread_write_snr_handler, {t, 0, 5}), 0);
    auto ctx = kt::new_spu_context();
    // The thread is given a bare pointer, so the test must publish null before ctx is destroyed at
    // the end of its scope.
    spu_thread_publish_ctx(t, ctx.get());

    EXPECT_EQ(lv2_call(sys_spu_thread_set_spu_cfg_handler, {t, 1}), 0);  // register 0 ORs, register 1 overwrites
    // With its bit set, register 0 merges: 1 | 2 | 8 = 11 in a single entry.
    for (uint32_t v : {1u, 2u, 8u}) EXPECT_EQ(lv2_call(sys_spu_thread_write_snr_handler, {t, 0, v}), 0);
    // Register 1 has its bit clear and holds both words, read back in the order written.
    for (uint32_t v : {1u, 2u}) EXPECT_EQ(lv2_call(sys_spu_thread_write_snr_handler, {t, 1, v}), 0);
    EXPECT_EQ(ctx->snr1.count, 1u);
    EXPECT_EQ(kt::spu_rd(ctx.get(), 3), 11u);
    EXPECT_EQ(ctx->snr2.count, 2u);
    EXPECT_EQ(kt::spu_rd(ctx.get(), 4), 1u);
    EXPECT_EQ(kt::spu_rd(ctx.get(), 4), 2u);
    // An OR with nothing pending pushes.
    EXPECT_EQ(lv2_call(sys_spu_thread_write_snr_handler, {t, 0, 4}), 0);
    EXPECT_EQ(kt::spu_rd(ctx.get(), 3), 4u);

    EXPECT_EQ(rc(lv2_call(sys_spu_thread_write_snr_handler, {t, 2, 1})), CELL_EINVAL);
    EXPECT_EQ(rc(lv2_call(sys_spu_thread_write_snr_handler, {0x7777, 0, 1})), CELL_ESRCH);

    EXPECT_EQ(rc(lv2_call(sys_spu_thread_set_spu_cfg_handler, {t, 4})), CELL_EINVAL);
    EXPECT_EQ(rc(lv2_call(sys_spu_thread_set_spu_cfg_handler, {0x7777, 1})), CELL_ESRCH);
    EXPECT_EQ(lv2_call(sys_spu_thread_set_spu_cfg_handler, {t, 3}), 0);
    EXPECT_EQ(lv2_call(sys_spu_thread_get_spu_cfg_handler, {t, kOut + 16}), 0);
    EXPECT_EQ(kt::peek64(kOut + 16), 3u);
    EXPECT_EQ(rc(lv2_call(sys_spu_thread_get_spu_cfg_handler, {0x7777, kOut + 16})), CELL_ESRCH);
    spu_thread_publish_ctx(t, nullptr);
}

// ---- Inbound mailbox ---------------------------------------------------------------------

TEST_F(SysSpuComm, AFifthMailboxWordNobodyReadsIsBusy) {
    uint32_t t = init_thread(create_group(1), 0, 0);
    auto ctx = kt::new_spu_context();
    spu_thread_publish_ctx(t, ctx.get());
    for (uint32_t v = 1; v <= 4; v++) EXPECT_EQ(lv2_call(sys_spu_thread_write_spu_mb_handler, {t, v}), 0);
    kt::StdCapture err(2);
    // Nothing drains the mailbox in this test, so the fifth write waits its 250 ms and gives up;
    // the first four words stay as they were.
    EXPECT_EQ(rc(lv2_call(sys_spu_thread_write_spu_mb_handler, {t, 5})), CELL_EBUSY);
    EXPECT_NE(err.take().find("val=0x00000005 -> BUSY after 250 ms (mailbox still full)"), std::string::npos);
    EXPECT_EQ(ctx->in_mbox.count, 4u);
    for (uint32_t v = 1; v <= 4; v++) EXPECT_EQ(kt::spu_rd(ctx.get(), 29), v);
    spu_thread_publish_ctx(t, nullptr);
}

TEST_F(SysSpuComm, AFullMailboxOfAnSpuAskedToStopIsBusyAtOnce) {
    uint32_t t = init_thread(create_group(1), 0, 0);
    auto ctx = kt::new_spu_context();
    spu_thread_publish_ctx(t, ctx.get());
    for (uint32_t v = 1; v <= 4; v++) EXPECT_EQ(lv2_call(sys_spu_thread_write_spu_mb_handler, {t, v}), 0);
    // An SPU that was asked to stop may not read again, so waiting for room would be pointless.
    spu_request_stop(ctx.get());
    kt::StdCapture err(2);
    EXPECT_EQ(rc(lv2_call(sys_spu_thread_write_spu_mb_handler, {t, 5})), CELL_EBUSY);
    // It did not wait out its tries.
    EXPECT_EQ(err.take().find("-> BUSY after"), std::string::npos);
    spu_thread_publish_ctx(t, nullptr);
}

TEST_F(SysSpuComm, MailboxWordsWithoutAReaderAreDroppedOrKept) {
    kt::StdCapture err(2);
    EXPECT_EQ(lv2_call(sys_spu_thread_write_spu_mb_handler, {0x7777, 1}), 0);
    EXPECT_NE(err.take().find("[SPU] write_spu_mb: thread 0x7777 not found -- dropping the word"), std::string::npos);
    uint32_t t = init_thread(create_group(1), 0, 0);
    kt::StdCapture err2(2);
    // A thread that exists but has no context and no fallback keeps the word for later; 0x42 is
    // then taken from its pending inbox.
    EXPECT_EQ(lv2_call(sys_spu_thread_write_spu_mb_handler, {t, 0x42}), 0);
    EXPECT_NE(err2.take().find("val=0x00000042 (no fallback: queued only)"), std::string::npos);
    EXPECT_EQ(spu_thread_take_pending_inmbox(t), 0x42u);
}

// ---- Bindings --------------------------------------------------------------------------------

TEST_F(SysSpuComm, BindQueueAnswersEachRefusalAndUnbindFillsTheGap) {
    uint32_t t = init_thread(create_group(1), 0, 0);
    uint32_t ppu_q = new_queue(1);
    uint32_t q[9];
    for (uint32_t& id : q) id = new_queue(2);
    auto bind = [&](uint32_t tid, uint32_t queue, uint32_t key) {
        return rc(lv2_call(sys_spu_thread_bind_queue_handler, {tid, queue, key}));
    };
    EXPECT_EQ(bind(0x7777, q[0], 1), CELL_ESRCH);
    EXPECT_EQ(bind(t, 0, 1), CELL_ESRCH);
    EXPECT_EQ(bind(t, 129, 1), CELL_ESRCH);
    EXPECT_EQ(bind(t, 120, 1), CELL_ESRCH);  // not created
    EXPECT_EQ(bind(t, ppu_q, 1), CELL_EINVAL);
    for (uint32_t i = 0; i < 8; i++) EXPECT_EQ(bind(t, q[i], 0x10 + i), 0u) << i;
    // With eight bindings the table is full, yet a key or queue already in use is reported first
    // as EBUSY. EAGAIN comes when both are new.
    EXPECT_EQ(bind(t, q[8], 0x10), CELL_EBUSY);
    EXPECT_EQ(bind(t, q[0], 0x99), CELL_EBUSY);
    EXPECT_EQ(bind(t, q[8], 0x99), CELL_EAGAIN);

    EXPECT_EQ(lv2_call(sys_spu_thread_unbind_queue_handler, {t, 0x11}), 0);
    const spu_thread_links* l = spu_thread_links_of(t);
    ASSERT_EQ(l->bound_count, 7u);
    // Unbinding moves the last entry into the hole: keys 0x10 to 0x17 lose 0x11 at index 1, and
    // 0x17 with its queue takes that place.
    EXPECT_EQ(l->bound[1].key, 0x17u);
    EXPECT_EQ(l->bound[1].queue, q[7]);
    EXPECT_EQ(rc(lv2_call(sys_spu_thread_unbind_queue_handler, {t, 0x11})), CELL_ESRCH);
    EXPECT_EQ(rc(lv2_call(sys_spu_thread_unbind_queue_handler, {0x7777, 0x10})), CELL_ESRCH);
    EXPECT_EQ(bind(t, q[8], 0x99), 0u);
}

TEST_F(SysSpuComm, ConnectAllThreadsTakesTheLowestFreePortOfTheMask) {
    uint32_t g = create_group(1);
    uint32_t q = new_queue(1);
    auto connect_all = [&](uint32_t gid, uint64_t mask, uint32_t out) {
        return rc(lv2_call(sys_spu_thread_group_connect_event_all_threads_handler, {gid, q, mask, out}));
    };
    // Preset to ones so that the next check can tell a byte store from a word store.
    kt::poke32(kOut + 16, 0xFFFFFFFF);
    // 0x30 allows ports 4 and 5. Three calls get 4, then 5, then EISCONN because both are taken.
    EXPECT_EQ(connect_all(g, 0x30, kOut + 16), 0u);
    EXPECT_EQ(kt::peek32(kOut + 16), 0x04FFFFFFu);  // one byte
    EXPECT_EQ(connect_all(g, 0x30, kOut + 16), 0u);
    EXPECT_EQ(kt::peek8(kOut + 16), 5u);
    EXPECT_EQ(connect_all(g, 0x30, kOut + 16), CELL_EISCONN);
    EXPECT_EQ(connect_all(g, 1ull << 63, kOut + 16), 0u);
    EXPECT_EQ(kt::peek8(kOut + 16), 63u);
    EXPECT_EQ(connect_all(0x7777, 1, kOut + 16), CELL_ESRCH);
    EXPECT_EQ(connect_all(g, 0, kOut + 16), CELL_EINVAL);
    EXPECT_EQ(connect_all(g, 1, 0), CELL_EFAULT);
    EXPECT_EQ(spu_group_links_of(g)->port_queue[4], q);

    EXPECT_EQ(rc(lv2_call(sys_spu_thread_group_connect_event_handler, {0x7777, q, 1})), CELL_ESRCH);
    EXPECT_EQ(lv2_call(sys_spu_thread_group_connect_event_handler, {g, q, 1}), 0);
    EXPECT_EQ(spu_group_links_of(g)->event_queue, q);
    EXPECT_EQ(lv2_call(sys_spu_thread_group_disconnect_event_handler, {g}), 0);
    EXPECT_EQ(spu_group_links_of(g)->event_queue, 0u);
}

// ---- Stop service ----------------------------------------------------------------------------

std::unique_ptr<spu_context> stopped_at_receive(uint32_t tid, uint32_t key) {
    auto ctx = kt::new_spu_context();
    ctx->spu_id = tid;
    // Stop code 0x110 asks for a queue receive, and the key of the wanted queue waits in the
    // outbound mailbox, as if SPU code had written it before stopping.
    ctx->stop_code = 0x110;
    spu_ring_push(&ctx->out_mbox, key);
    return ctx;
}

TEST_F(SysSpuComm, TheStopServiceAnswersThroughTheInbox) {
    uint32_t t = init_thread(create_group(1), 0, 0);
    uint32_t q = new_queue(2);
    auto other = kt::new_spu_context();
    // For stop code 0x102 the service answers 0, meaning it did not handle the stop; the receive
    // cases below answer 1 even when the receive fails.
    other->stop_code = 0x102;
    EXPECT_EQ(spu_service_stop(other.get()), 0);

    auto unbound = stopped_at_receive(t, 0x55);
    EXPECT_EQ(spu_service_stop(unbound.get()), 1);
    EXPECT_EQ(unbound->status, 1);
    EXPECT_EQ(spu_rchcnt(unbound.get(), 29), 1u);
    EXPECT_EQ(kt::spu_rd(unbound.get(), 29), CELL_EINVAL);

    ASSERT_EQ(lv2_call(sys_spu_thread_bind_queue_handler, {t, q, 0x55}), 0);
    ASSERT_EQ(sys_event_queue_push_by_id(q, 9, 0x11, 0x22, 0x33), 0);
    auto bound = stopped_at_receive(t, 0x55);
    EXPECT_EQ(spu_service_stop(bound.get()), 1);
    // Success is a zero and then the three data words; the source, 9, isn't passed on.
    for (uint32_t want : {0u, 0x11u, 0x22u, 0x33u}) EXPECT_EQ(kt::spu_rd(bound.get(), 29), want);

    auto busy = stopped_at_receive(t, 0x55);
    // A word left in the inbox would mix with the answer, so the service refuses and puts EBUSY
    // where the SPU reads first. The event stays in the queue.
    spu_ring_push(&busy->in_mbox, 7);
    ASSERT_EQ(sys_event_queue_push_by_id(q, 9, 1, 2, 3), 0);
    EXPECT_EQ(spu_service_stop(busy.get()), 1);
    EXPECT_EQ(kt::spu_rd(busy.get(), 29), CELL_EBUSY);
    EXPECT_EQ(queued(q), 1);  // nothing was received
}

// ---- User events and outbound mailbox --------------------------------------------------------

TEST_F(SysSpuComm, PortSendsQueueAnEventAndAnswerUnlessBitThirtyIsSet) {
    uint32_t g = create_group(1);
    uint32_t t = init_thread(g, 0, 0);
    uint32_t q = new_queue(1);
    ASSERT_EQ(connect(t, q, 5), 0u);
    auto ctx = kt::new_spu_context();
    ctx->spu_id = t;
    ctx->group_id = g;

    spu_ring_push(&ctx->in_mbox, 0x77);
    // The data word goes to channel 28 first, since the write to channel 30 triggers the send. In
    // 0x05ABCDEF the top byte is port 5 and the low 24 bits are a second value.
    kt::spu_wr(ctx.get(), 28, 0xDA7A);
    kt::spu_wr(ctx.get(), 30, 0x05ABCDEF);
    event e{};
    ASSERT_TRUE(receive(q, &e));
    EXPECT_EQ(e.source, 0xFFFFFFFF53505501ull);
    EXPECT_EQ(e.d1, t);
    EXPECT_EQ(e.d2, 5ull << 32 | 0xABCDEF);
    EXPECT_EQ(e.d3, 0xDA7Au);
    // The result is read before what was waiting.
    EXPECT_EQ(kt::spu_rd(ctx.get(), 29), 0u);
    EXPECT_EQ(kt::spu_rd(ctx.get(), 29), 0x77u);

    kt::spu_wr(ctx.get(), 28, 1);
    // 0x45 is port 5 with bit 30 of the word set: the event is sent as before, but no answer is
    // written to the inbox.
    kt::spu_wr(ctx.get(), 30, 0x45000001);
    ASSERT_TRUE(receive(q, &e));
    EXPECT_EQ(e.d2, 5ull << 32 | 1);
    EXPECT_EQ(ctx->in_mbox.count, 0u);
    EXPECT_EQ(ctx->out_intr_mbox.count, 0u);  // consumed as an event

    // Without a data word, and outside a group (no SPURS port is bound).
    kt::spu_wr(ctx.get(), 30, 0x05000000);
    // The send above used up the last data word, so channel 28 is empty and the answer is EINVAL.
    EXPECT_EQ(kt::spu_rd(ctx.get(), 29), CELL_EINVAL);
    ctx->group_id = 0;
    kt::spu_wr(ctx.get(), 28, 1);
    kt::spu_wr(ctx.get(), 30, 0x05000000);
    EXPECT_EQ(kt::spu_rd(ctx.get(), 29), CELL_ENOTCONN);
    EXPECT_EQ(queued(q), 0);
}

TEST_F(SysSpuComm, EventFlagSetsAnswerFor0x80AndNotFor0xC0) {
    ASSERT_EQ(lv2_call(sys_event_flag_create, {kOut + 40, 0, 0}), 0);
    uint32_t flag = kt::peek32(kOut + 40);
    auto ctx = kt::new_spu_context();
    kt::spu_wr(ctx.get(), 28, flag);
    // The low part is a bit number, not a mask: 3 sets 1 << 3, and 0x21 in the second write sets 1
    // << 33.
    kt::spu_wr(ctx.get(), 30, 0x80000003);
    EXPECT_EQ(kt::spu_rd(ctx.get(), 29), 0u);
    kt::spu_wr(ctx.get(), 28, flag);
    kt::spu_wr(ctx.get(), 30, 0xC0000021);
    EXPECT_EQ(ctx->in_mbox.count, 0u);
    ASSERT_EQ(lv2_call(sys_event_flag_get, {flag, kOut + 48}), 0);
    EXPECT_EQ(kt::peek64(kOut + 48), (1ull << 3) | (1ull << 33));
    // A bit number of 64 or more, and no flag id.
    kt::spu_wr(ctx.get(), 28, flag);
    kt::spu_wr(ctx.get(), 30, 0x80000040);
    EXPECT_EQ(kt::spu_rd(ctx.get(), 29), CELL_EINVAL);
    // The refused write has already consumed the flag id, so bit 1, though in range, fails as
    // well.
    kt::spu_wr(ctx.get(), 30, 0x80000001);
    EXPECT_EQ(kt::spu_rd(ctx.get(), 29), CELL_EINVAL);
    // Other values with bit 31 go to the outbound interrupt mailbox.
    kt::spu_wr(ctx.get(), 30, 0x90000001);
    EXPECT_EQ(ctx->out_intr_mbox.count, 1u);
}

TEST_F(SysSpuComm, MailboxDeliveryRoutesByPortThenDefaultThenGroup) {
    uint32_t g = create_group(1);
    uint32_t t = init_thread(g, 0, 0);
    uint32_t q_default = new_queue(1), q_port = new_queue(1), q_group = new_queue(1);
    ASSERT_EQ(connect(t, q_default, 1), 0u);
    ASSERT_EQ(connect(t, q_port, 3), 0u);
    ASSERT_EQ(lv2_call(sys_spu_thread_group_connect_event_handler, {g, q_group, 1}), 0);
    EXPECT_EQ(spu_thread_links_of(t)->default_queue, q_default);

    // Top byte 3 is a bound port and goes to q_port; 7 is unbound and goes to the default queue;
    // thread 0x7777 is unknown and falls through to the group's queue.
    compat_spu_out_mbox_deliver(g, t, 1, 0x03000009);
    compat_spu_out_mbox_deliver(g, t, 0, 0x07000001);
    compat_spu_out_mbox_deliver(g, 0x7777, 1, 0x03000002);
    event e{};
    ASSERT_TRUE(receive(q_port, &e));
    // The low half of the source tells the mailboxes apart: 2 when the third argument is 1, and 1
    // when it is 0.
    EXPECT_EQ(e.source, (uint64_t)t << 32 | 2);
    EXPECT_EQ(e.d1, 0x03000009u);
    ASSERT_TRUE(receive(q_default, &e));
    EXPECT_EQ(e.source, (uint64_t)t << 32 | 1);
    EXPECT_EQ(e.d1, 0x07000001u);
    ASSERT_TRUE(receive(q_group, &e));
    EXPECT_EQ(e.source, 0x7777ull << 32 | 2);
    EXPECT_EQ(e.d2, 0u);
    // Nowhere to go: nothing is queued anywhere.
    compat_spu_out_mbox_deliver(0x9999, 0x7777, 1, 0x03000002);
    EXPECT_EQ(queued(q_port) + queued(q_default) + queued(q_group), 0);

    // A second connect of a port replaces its queue.
    ASSERT_EQ(connect(t, q_group, 3), 0u);
    compat_spu_out_mbox_deliver(g, t, 1, 0x03000004);
    EXPECT_EQ(queued(q_group), 1);
    kt::StdCapture err(2);
    // Connecting an unknown thread succeeds too; the log line is what shows that nothing was
    // bound.
    EXPECT_EQ(connect(0x7777, q_group, 3), 0u);
    EXPECT_NE(err.take().find("spup=0x3 (thread not found)"), std::string::npos);
}

// ---- Real threads ----------------------------------------------------------------------------

TEST_F(SysSpuComm, APortSendWaitingForABindingGetsItFromAnotherThread) {
    uint32_t g = create_group(1);
    uint32_t t = init_thread(g, 0, 0);
    uint32_t q = new_queue(1);
    auto ctx = kt::new_spu_context();
    ctx->spu_id = t;
    ctx->group_id = g;
    std::atomic<pid_t> sender{0};
    std::atomic<uint32_t> answer{~0u};
    std::thread spu([&] {
        kt::spu_wr(ctx.get(), 28, 0x1234);
        // The thread id is published just before the write that blocks, so the test can watch this
        // thread until it sleeps.
        sender.store(kt::host_tid());
        kt::spu_wr(ctx.get(), 30, 0x02000000);
        answer.store(kt::spu_rd(ctx.get(), 29));
    });
    ASSERT_TRUE(kt::eventually([&] { return sender.load() != 0; }));
    // The send sleeps in its wait for a binding; the connect gets in.
    EXPECT_TRUE(kt::wait_blocked(sender.load()));
    // Connecting earlier would let the send find its port at once, and the wait would go untested.
    ASSERT_EQ(connect(t, q, 2), 0u);
    spu.join();
    EXPECT_EQ(answer.load(), 0u);
    event e{};
    ASSERT_TRUE(receive(q, &e));
    EXPECT_EQ(e.d3, 0x1234u);
}

TEST_F(SysSpuComm, APortSendWithoutABindingGivesUpAfterItsWait) {
    uint32_t g = create_group(1);
    auto ctx = kt::new_spu_context();
    ctx->spu_id = init_thread(g, 0, 0);
    ctx->group_id = g;
    kt::spu_wr(ctx.get(), 28, 1);
    kt::spu_wr(ctx.get(), 30, 0x02000000);
    EXPECT_EQ(kt::spu_rd(ctx.get(), 29), CELL_ENOTCONN);
    // 1460 is ERROR_TIMEOUT: the wait ran out. The last error belongs to the calling thread, which
    // is the one that did the send.
    EXPECT_EQ(GetLastError(), 1460u);
}

// Runs fn on a thread of its own: whether it returned within 5 s. A thread
// that did not is left behind, blocked, for the process's end.
template <typename F>
bool returns(F fn) {
    std::atomic<bool> done{false};
    std::thread runner([&done, fn] {
        fn();
        done.store(true);
    });
    bool returned = kt::eventually([&] { return done.load(); });
    if (returned) runner.join();
    else runner.detach();
    return returned;
}

std::atomic<uint32_t> s_words_read{0};
std::atomic<uint32_t> s_sum{0};

// The count goes up after each read and the sum after both, so a run cut short at its second read
// adds one to s_words_read and nothing to s_sum.
void read_inbox_twice(spu_context* ctx) {
    uint32_t a = kt::spu_rd(ctx, 29);
    s_words_read.fetch_add(1);
    uint32_t b = kt::spu_rd(ctx, 29);
    s_words_read.fetch_add(1);
    s_sum.fetch_add(a + b);
    spu_gen_stop(ctx, 0x102);
}

constexpr uint64_t kFp = 0xF00D;
// Stands in for the workload search: kFp, the value registered with the fallback, finds
// read_inbox_twice, and other values find nothing.
spu_fn find_reader(void*, uint64_t fp, int32_t* image) {
    *image = 2;
    return fp == kFp ? read_inbox_twice : nullptr;
}

TEST_F(SysSpuComm, AFallbackRerunThatReadsItsInboxTwiceReturns) {
    // Static, so that the storage lasts as long as the installed pointer may be used. It starts as
    // a copy so that the hooks not replaced keep working.
    static spu_upper_hooks hooks = *spu_upper();
    hooks.workload_find_img = find_reader;
    spu_upper_hooks_install(&hooks);
    bare_image(kImg, 0x7000);
    ASSERT_EQ(spu_register_ppu_fallback(0x7000, spu_registry_fallback, kFp), 0);
    uint32_t g = create_group(1);
    uint32_t t = init_thread(g, 0, kImg);
    ASSERT_EQ(lv2_call(sys_spu_thread_group_start_handler, {g}), 0);
    // The worker publishes its context: two words reach it live.
    EXPECT_EQ(lv2_call(sys_spu_thread_write_spu_mb_handler, {t, 3}), 0);
    EXPECT_EQ(lv2_call(sys_spu_thread_write_spu_mb_handler, {t, 4}), 0);
    // Joining first makes sure the worker is done, so the next word finds no live reader and takes
    // the fallback path.
    ASSERT_EQ(lv2_call(sys_spu_thread_group_join_handler, {g, kOut + 8, kOut + 12}), 0);
    EXPECT_EQ(s_sum.load(), 7u);

    // Now the word re-runs the worker here; its second read finds nothing.
    ASSERT_TRUE(returns([t] { EXPECT_EQ(lv2_call(sys_spu_thread_write_spu_mb_handler, {t, 5}), 0); }));
    // Two reads from the first run and one from the re-run, which took the 5 and ended at its
    // second read without touching the sum.
    EXPECT_EQ(s_words_read.load(), 3u);
    EXPECT_EQ(s_sum.load(), 7u);
    spu_upper_hooks_install(nullptr);
}

// Writes its key, stops to receive, and exits with the event's first data word. The first inbox
// word is the result code and is dropped; a false return from the stop means the thread is being
// ended, so it leaves at once.
void receive_then_exit(spu_context* ctx) {
    kt::spu_wr(ctx, 28, 0x66);
    if (!spu_gen_stop_resume(ctx, 0x110)) return;
    kt::spu_rd(ctx, 29);
    kt::spu_wr(ctx, 28, kt::spu_rd(ctx, 29));
    spu_gen_stop(ctx, 0x102);
}

// A group of one thread that receives through the stop service from an
// SPU queue bound to key 0x66.
struct receiver {
    uint32_t group, thread, queue;
};
receiver bound_receiver() {
    kt::spu_register_regions(1, {{0x100, receive_then_exit}});
    bare_image(kImg, 0x100);
    receiver r;
    r.group = create_group(1);
    r.thread = init_thread(r.group, 0, kImg);
    r.queue = new_queue(2);
    // Bound before the group starts; otherwise the receive could find no queue for key 0x66 and be
    // answered with EINVAL.
    EXPECT_EQ(lv2_call(sys_spu_thread_bind_queue_handler, {r.thread, r.queue, 0x66}), 0);
    return r;
}

TEST_F(SysSpuComm, TerminatingAGroupEndsAThreadWaitingInTheStopService) {
    KT_NEEDS_FRESH_PROCESS("PS3_VERBOSE");
    // The kernel's receive names itself when verbose.
    kt::set_switch("PS3_VERBOSE", "1");
    receiver r = bound_receiver();
    kt::StdCapture err(2);
    ASSERT_EQ(lv2_call(sys_spu_thread_group_start_handler, {r.group}), 0);
    // The log line shows that the thread has reached the receive. Terminating before that would
    // not test waking a waiter.
    std::string receiving = "[WAIT] event_queue_receive(q=" + std::to_string(r.queue);
    ASSERT_TRUE(err.wait_for(receiving)) << err.take();
    err.take();
    EXPECT_EQ(lv2_call(sys_spu_thread_group_terminate_handler, {r.group, 9}), 0);
    // Joined through returns() so that a waiter that isn't woken fails the test instead of hanging
    // it.
    ASSERT_TRUE(returns([&r] { lv2_call(sys_spu_thread_group_join_handler, {r.group, kOut + 8, kOut + 12}); }));
    EXPECT_EQ(kt::peek32(kOut + 8), 4u);  // terminated
    EXPECT_EQ(kt::peek32(kOut + 12), 9u);
}

TEST_F(SysSpuComm, AThreadInTheStopServiceGetsTheEventAndGoesOn) {
    receiver r = bound_receiver();
    ASSERT_EQ(lv2_call(sys_spu_thread_group_start_handler, {r.group}), 0);
    // The push may come before or after the thread's receive; the queue keeps the event until
    // then, so both orders pass.
    ASSERT_EQ(sys_event_queue_push_by_id(r.queue, 1, 2, 3, 4), 0);
    ASSERT_EQ(lv2_call(sys_spu_thread_group_join_handler, {r.group, kOut + 8, kOut + 12}), 0);
    EXPECT_EQ(lv2_call(sys_spu_thread_get_exit_status_handler, {r.thread, kOut + 16}), 0);
    EXPECT_EQ(kt::peek32(kOut + 16), 2u);  // the event's first data word
}

// With lockstep on, a thread waiting in the stop service gives the token
// up: another context registers and runs, and the receiver goes on once
// that context leaves.
TEST_F(SysSpuComm, AStopServiceWaitUnderLockstepLetsAnotherContextRun) {
    KT_NEEDS_FRESH_PROCESS("SPU_LOCKSTEP, SPU_LOCKSTEP_QUANTUM and PS3_VERBOSE");
    kt::set_switch("SPU_LOCKSTEP", "1");
    kt::set_switch("SPU_LOCKSTEP_QUANTUM", "1");
    kt::set_switch("PS3_VERBOSE", "1");
    receiver r = bound_receiver();
    kt::StdCapture err(2);
    ASSERT_EQ(lv2_call(sys_spu_thread_group_start_handler, {r.group}), 0);
    ASSERT_TRUE(err.wait_for("[WAIT] event_queue_receive(q=" + std::to_string(r.queue))) << err.take();
    err.take();
    auto other = kt::new_spu_context();
    other->spu_id = 0x900;
    std::atomic<bool> ran{false};
    std::thread t([&] {
        xq_lockstep_register(other.get());
        // Registering and ticking need the token, so this loop finishes only if the waiting
        // receiver has given it up.
        for (int i = 0; i < 4; i++) xq_lockstep_tick(other.get());
        ran = true;
        ASSERT_EQ(sys_event_queue_push_by_id(r.queue, 1, 2, 3, 4), 0);
        xq_lockstep_unregister(other.get());
    });
    ASSERT_TRUE(kt::eventually([&] { return ran.load(); }));
    t.join();
    ASSERT_TRUE(returns([&r] { lv2_call(sys_spu_thread_group_join_handler, {r.group, kOut + 8, kOut + 12}); }));
    EXPECT_EQ(lv2_call(sys_spu_thread_get_exit_status_handler, {r.thread, kOut + 16}), 0);
    EXPECT_EQ(kt::peek32(kOut + 16), 2u);
}

}  // namespace
