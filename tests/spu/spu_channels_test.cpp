// SPU channels and the atomic lock-line commands, on the calling thread.
#include <cstring>
#include <functional>
#include <string>
#include <thread>

#include "fresh_process.h"
#include "kit.h"
#include "runtime/core/host_clock.h"
#include "runtime/core/vm_access.h"
#include "runtime/spu/spu_channels.h"
#include "runtime/spu/spu_lockline.h"
#include "runtime/spu/spu_mfc.h"
#include "runtime/spu/spu_taskset.h"
#include "runtime/spu/sys_spu.h"
#include "spu_kit.h"

// Runs the SPU channel calls and the atomic line commands and checks both what they return and
// what they leave in the context. The channel tests cover mailboxes, service replies, event bits
// and the decrementer. The atomic tests work on a guest line with a known pattern, move it through
// a 128-byte local-store buffer and read a command's outcome from channel 27. Hooks and taskset
// services are process-wide, so a test that installs one sets it back to null before it ends. The
// initializer below installs the VM hooks during static initialization, ahead of the first test.
static const bool s_spu_hooks = (spu_install_vm_hooks(), true);

namespace {

using SpuChannels = kt::GuestMemoryTest;

using kt::spu_mfc_cmd;
uint32_t rd(spu_context* ctx, int ch) { return kt::spu_rd(ctx, ch); }
void wr(spu_context* ctx, int ch, uint32_t v) { kt::spu_wr(ctx, ch, v); }
// An atomic command on a whole line.
void mfc(spu_context* ctx, uint32_t cmd, uint32_t lsa, uint32_t ea) { spu_mfc_cmd(ctx, cmd, lsa, ea, 128); }

// Ticks of the 79.8 MHz decrementer in `ns` nanoseconds.
uint64_t ticks(uint64_t ns) { return ns / 1000000000ull * 79800000ull + ns % 1000000000ull * 79800000ull / 1000000000ull; }

// One row of the table: a label for the failure trace and a check that gets a context of its own,
// so words or event bits it leaves behind can't reach the next row.
struct ChannelCase {
    const char* name;
    std::function<void(spu_context*)> check;
};

TEST_F(SpuChannels, EdgeCases) {
    const ChannelCase cases[] = {
        {"an empty inbox reads its last word again after the polls",
         [](spu_context* c) {
             // Nothing has been pushed yet, so the ring's last value is 0. This context is given
             // no group id, unlike the blocking readers of the threaded tests, and the read
             // returns instead of waiting for a push.
             EXPECT_EQ(rd(c, 29), 0u);
             spu_ring_push(&c->in_mbox, 0x1234);
             EXPECT_EQ(spu_rchcnt(c, 29), 1u);
             EXPECT_EQ(rd(c, 29), 0x1234u);
             EXPECT_EQ(spu_rchcnt(c, 29), 0u);
             EXPECT_EQ(rd(c, 29), 0x1234u);
         }},
        {"service replies are read before the inbox",
         [](spu_context* c) {
             spu_ring_push(&c->in_mbox, 9);
             c->svc_reply[0] = 5;
             c->svc_reply[1] = 6;
             c->svc_reply_count = 2;
             // The count adds both sources: one ring word plus two replies makes 3. The replies
             // come out in index order, 5 then 6, ahead of the 9 that was queued before them.
             EXPECT_EQ(spu_rchcnt(c, 29), 3u);
             EXPECT_EQ(rd(c, 29), 5u);
             EXPECT_EQ(rd(c, 29), 6u);
             EXPECT_EQ(rd(c, 29), 9u);
         }},
        {"RdEventStat returns pending bits the mask does not enable",
         [](spu_context* c) {
             c->event_status = 0x2 | 0x400;
             wr(c, 1, 0x1);
             // The count looks at enabled bits, and 0x402 & 0x1 is 0, while the read hands over
             // the whole status. Reading clears nothing: the write of 0x400 to channel 2 is what
             // takes that bit away and leaves 0x2.
             EXPECT_EQ(spu_rchcnt(c, 0), 0u);
             EXPECT_EQ(rd(c, 0), 0x402u);
             EXPECT_EQ(rd(c, 11), 0x1u);
             wr(c, 2, 0x400);
             EXPECT_EQ(rd(c, 0), 0x2u);
         }},
        {"a tag update raises Tg only when non-zero and enabled",
         [](spu_context* c) {
             wr(c, 1, 0x1);
             wr(c, 23, 0);
             EXPECT_EQ(c->event_status, 0u);
             wr(c, 23, 2);
             EXPECT_EQ(c->event_status, 0x1u);
             EXPECT_EQ(spu_rchcnt(c, 0), 1u);
             // The bit stays set until it is acknowledged, so it is cleared here first. With the
             // mask at 0x2 the same write of 2 must then leave the status at 0: the mask gates the
             // raise itself, not just the count.
             wr(c, 2, 0x1);
             wr(c, 1, 0x2);
             wr(c, 23, 2);
             EXPECT_EQ(c->event_status, 0u);
         }},
        {"the list-stall status is read once",
         [](spu_context* c) {
             // A non-zero field gives the count of 1. The read returns the field and clears it, so
             // a second read gives 0 instead of waiting.
             c->list_stall_status = 0x14;
             EXPECT_EQ(spu_rchcnt(c, 25), 1u);
             EXPECT_EQ(rd(c, 25), 0x14u);
             EXPECT_EQ(spu_rchcnt(c, 25), 0u);
             EXPECT_EQ(rd(c, 25), 0u);
         }},
        {"the 65th word pushed into a full inbox is lost",
         [](spu_context* c) {
             // The values run from 100 to 164. The reads below expect 100 to 163, so a full ring
             // drops the new word and keeps the oldest.
             for (uint32_t i = 0; i < 65; i++) spu_ring_push(&c->in_mbox, 100 + i);
             EXPECT_EQ(spu_rchcnt(c, 29), 64u);
             for (uint32_t i = 0; i < 64; i++) ASSERT_EQ(rd(c, 29), 100 + i);
             EXPECT_EQ(spu_rchcnt(c, 29), 0u);
         }},
        {"RdDec after WrDec of 1000 counts down at the time base",
         [](spu_context* c) {
             uint64_t t0 = ps3_mono_ns();
             wr(c, 7, 1000);
             uint32_t v = rd(c, 8);
             uint64_t t1 = ps3_mono_ns();
             // The cast keeps the difference right if the counter has passed 0: after 1010 ticks v
             // is 0xFFFFFFF6, read as -10, and down is 1010. As t0 and t1 enclose both channel
             // accesses, down can't exceed their ticks by more than the 1 allowed for rounding.
             int64_t down = (int64_t)1000 - (int32_t)v;
             EXPECT_GE(down, 0);
             EXPECT_LE(down, (int64_t)ticks(t1 - t0) + 1);
         }},
        {"RdDec without a write wraps below 0",
         [](spu_context* c) {
             uint32_t first = rd(c, 8);
             EXPECT_TRUE(first == 0 || first > 0xF0000000u) << first;
             uint64_t t = ps3_mono_ns();
             // 2000 ns are 159 whole ticks, enough to take a counter that stood at 0 to 0xFFFFFF61
             // or lower. The bound of 0xF0000000 leaves room for more than three seconds of delay.
             while (ps3_mono_ns() - t < 2000) {
             }
             EXPECT_GT(rd(c, 8), 0xF0000000u);
         }},
        {"the outbound mailboxes count their free slot",
         [](spu_context* c) {
             // For outbound channels the count is free room, not waiting words: 1 when empty, 0
             // once a word sits in the ring.
             EXPECT_EQ(spu_rchcnt(c, 28), 1u);
             wr(c, 28, 77);
             EXPECT_EQ(spu_rchcnt(c, 28), 0u);
             EXPECT_EQ(spu_ring_pop(&c->out_mbox), 77u);
             EXPECT_EQ(spu_rchcnt(c, 30), 1u);
             wr(c, 30, 78);
             EXPECT_EQ(spu_rchcnt(c, 30), 0u);
         }},
        {"unlisted channels read 0, count 1 and ignore writes",
         [](spu_context* c) {
             wr(c, 5, 1);
             wr(c, 31, 1);
             EXPECT_EQ(rd(c, 5), 0u);
             EXPECT_EQ(rd(c, 127), 0u);
             EXPECT_EQ(spu_rchcnt(c, 6), 1u);
             EXPECT_EQ(spu_rchcnt(c, 21), 16u);
         }},
    };
    // An ASSERT inside a check returns from that lambda alone, so the release below still runs and
    // the later rows are still tried. The release must come before ctx goes out of scope and frees
    // the context.
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        auto ctx = kt::new_spu_context(3);
        k.check(ctx.get());
        spu_mfc_release(ctx.get());
    }
}

TEST_F(SpuChannels, OutboundInterruptMailboxGoesToTheHooks) {
    static uint32_t s_consumed = 0, s_heard = 0;
    // A non-zero return means the hook consumed the write: value 1 never reaches the ring, whose
    // count stays 0. For 5 it returns 0, and the word then goes to the mailbox hook and also stays
    // in the ring to be popped.
    g_spu_user_event_hook = [](spu_context*, uint32_t v) -> int { return v == 1 ? (s_consumed++, 1) : 0; };
    g_spu_out_mbox_hook = [](uint32_t group, uint32_t spu, uint32_t intr, uint32_t v) {
        EXPECT_EQ(group, 7u);
        EXPECT_EQ(spu, 2u);
        EXPECT_EQ(intr, 1u);
        s_heard = v;
    };
    auto ctx = kt::new_spu_context();
    ctx->group_id = 7;
    ctx->spu_id = 2;
    wr(ctx.get(), 30, 1);
    EXPECT_EQ(s_consumed, 1u);
    EXPECT_EQ(ctx->out_intr_mbox.count, 0u);
    wr(ctx.get(), 30, 5);
    EXPECT_EQ(s_heard, 5u);
    EXPECT_EQ(spu_ring_pop(&ctx->out_intr_mbox), 5u);
    g_spu_user_event_hook = nullptr;
    g_spu_out_mbox_hook = nullptr;
}

// SPU_DBG_MBOX prints the first 24 outbound mailbox writes.
TEST_F(SpuChannels, TheMailboxDebugSwitchPrintsTheFirstOutboundWrites) {
    KT_NEEDS_FRESH_PROCESS("SPU_DBG_MBOX");
    kt::set_switch("SPU_DBG_MBOX", "1");
    auto ctx = kt::new_spu_context(5);
    ctx->spu_id = 2;
    ctx->pc = 0x1234;
    kt::StdCapture err(2);
    // Each word is popped before the next write, since a single one already uses up the free slot
    // of channel 28. Value 24 (0x18) has to be the last one printed and 25 (0x19) must be absent.
    for (uint32_t v = 1; v <= 30; v++) {
        wr(ctx.get(), 28, v);
        EXPECT_EQ(spu_ring_pop(&ctx->out_mbox), v);
    }
    const std::string text = err.take();
    EXPECT_EQ(text.find("[spu-outmbox] img=5 spu=2 pc=0x01234 value=0x00000001\n"), 0u) << text;
    EXPECT_NE(text.find("value=0x00000018\n"), std::string::npos) << text;
    EXPECT_EQ(text.find("value=0x00000019"), std::string::npos) << "24 lines at most";
}

// Reports a fixed taskset and task for whichever context asks, which gives the shutdown check
// something to ask about.
bool shut_current(void*, uint32_t* taskset, uint32_t* task) {
    *taskset = 0x300000;
    *task = 1;
    return true;
}
bool shut_yes(void*, uint32_t) { return true; }

TEST_F(SpuChannels, ATasksetShutDownUnderTheSpuEndsItsChannelAccess) {
    spu_taskset_services services{};
    services.current_task = shut_current;
    services.is_shutting_down = shut_yes;
    spu_taskset_install(&services);
    auto ctx = kt::new_spu_context();
    spu_ring_push(&ctx->in_mbox, 5);
    // The refused read returns 0 and sets status 2 but must not consume the word: once the
    // services are removed, the last read still finds the 5. The mask write is dropped the same
    // way.
    EXPECT_EQ(rd(ctx.get(), 29), 0u);
    EXPECT_EQ(ctx->status, 2);
    wr(ctx.get(), 1, 0x400);
    EXPECT_EQ(ctx->event_mask, 0u);
    spu_taskset_install(nullptr);
    EXPECT_EQ(rd(ctx.get(), 29), 5u);
}

// Aligned to 128 bytes, so kLine + 0x10 lies in the same line and kLine + 0x80 is the next one.
constexpr uint32_t kLine = 0x00680000;

// Gives a test two SPU contexts and a line whose words all differ, 0xA0000000 plus their offset.
// TearDown unregisters both contexts before the members free them.
class SpuAtomics : public kt::GuestMemoryTest {
protected:
    void SetUp() override {
        a = kt::new_spu_context(1);
        b = kt::new_spu_context(2);
        for (uint32_t i = 0; i < 128; i += 4) kt::poke32(kLine + i, 0xA0000000u + i);
    }
    void TearDown() override {
        spu_coh_unregister(a.get());
        spu_coh_unregister(b.get());
    }

public:
    // Public because the lambdas in the tests reach these through a SpuAtomics pointer, which
    // protected access would refuse.
    std::unique_ptr<spu_context> a, b;
};

TEST_F(SpuAtomics, PutllcAfterGetllarWritesTheLine) {
    mfc(a.get(), MFC_GETLLAR, 0x1000, kLine + 0x10);  // the low bits of the EA are ignored
    EXPECT_EQ(rd(a.get(), 27), SPU_ATOMIC_GETLLAR);
    EXPECT_EQ(memcmp(a->ls + 0x1000, vm_base + kLine, 128), 0);
    EXPECT_EQ(a->getllar_count, 1u);
    a->ls[0x1000] = 0x5A;
    mfc(a.get(), MFC_PUTLLC, 0x1000, kLine);
    EXPECT_EQ(rd(a.get(), 27), SPU_ATOMIC_PUTLLC_OK);
    EXPECT_EQ(kt::peek8(kLine), 0x5Au);
    // Success uses the reservation up, so another PUTLLC needs a new GETLLAR first.
    EXPECT_EQ(a->resv_valid, 0u);
}

TEST_F(SpuAtomics, PutllcFailsOnceTheLineWasTaken) {
    // Ways to lose the line between GETLLAR and PUTLLC. The PPU store is joined, so it has
    // finished before the PUTLLC, and it hits offset 0x40 to show that a store away from the
    // line's start counts too.
    struct Case {
        const char* name;
        std::function<void(SpuAtomics*)> take;
    } cases[] = {
        {"a guest store from a PPU thread",
         [](SpuAtomics*) { std::thread([] { vm_write32(kLine + 0x40, 1); }).join(); }},
        {"another SPU's PUTLLUC", [](SpuAtomics* t) { mfc(t->b.get(), MFC_PUTLLUC, 0x2000, kLine); }},
        {"a PUTLLC already made",
         [](SpuAtomics* t) {
             mfc(t->a.get(), MFC_PUTLLC, 0x1000, kLine);
             ASSERT_EQ(rd(t->a.get(), 27), SPU_ATOMIC_PUTLLC_OK);
         }},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        mfc(a.get(), MFC_GETLLAR, 0x1000, kLine);
        k.take(this);
        // Taken after the line was lost, because the take may itself change the bytes. The flipped
        // byte makes the local copy differ, so a PUTLLC that wrote despite failing would show up.
        std::string before = kt::peek_bytes(kLine, 128);
        a->ls[0x1000] ^= 0xFF;
        mfc(a.get(), MFC_PUTLLC, 0x1000, kLine);
        EXPECT_EQ(rd(a.get(), 27), SPU_ATOMIC_FAILED);
        EXPECT_EQ(kt::peek_bytes(kLine, 128), before);
    }
}

TEST_F(SpuAtomics, PutllucOnTheOwnReservedLineLosesIt) {
    mfc(a.get(), MFC_GETLLAR, 0x1000, kLine);
    mfc(a.get(), MFC_PUTLLUC, 0x1000, kLine);
    EXPECT_EQ(rd(a.get(), 27), SPU_ATOMIC_PUTLLUC);
    // No mask was written in this test, yet the loss is recorded, unlike a tag update, which needs
    // its mask bit.
    EXPECT_EQ(a->event_status & SPU_EVENT_LOST_RESERVATION, SPU_EVENT_LOST_RESERVATION);
    EXPECT_EQ(a->resv_valid, 0u);
}

TEST_F(SpuAtomics, APlainHostCopyIntoTheLineIsCaughtByThePoll) {
    wr(a.get(), 1, SPU_EVENT_LOST_RESERVATION);
    mfc(a.get(), MFC_GETLLAR, 0x1000, kLine);
    EXPECT_EQ(spu_rchcnt(a.get(), 0), 0u);
    const uint32_t v = 0x01020304;
    // The copy bypasses the access functions, so the loss comes to light when the SPU polls
    // channel 0. The word here was 0xA0000020, so the bytes do change.
    kt::poke_bytes(kLine + 0x20, &v, 4);  // no store protocol
    EXPECT_EQ(spu_rchcnt(a.get(), 0), 1u);
    EXPECT_EQ(rd(a.get(), 0), SPU_EVENT_LOST_RESERVATION);
    mfc(a.get(), MFC_PUTLLC, 0x1000, kLine);
    EXPECT_EQ(rd(a.get(), 27), SPU_ATOMIC_FAILED);
}

TEST_F(SpuAtomics, AnUnalignedLsAddressStaysInsideTheLocalStore) {
    const uint8_t* ls_ptr = a->ls_ptr;
    a->pc = 0x1234;
    a->status = 1;
    // The address is cut down to 0x3FF80, the start of its 128-byte block. Taken as it stands, the
    // transfer would end at 0x40078, beyond the local store, which is why the context fields are
    // compared afterwards.
    mfc(a.get(), MFC_GETLLAR, 0x3FFF9, kLine);
    EXPECT_EQ(a->ls_ptr, ls_ptr);
    EXPECT_EQ(a->pc, 0x1234u);
    EXPECT_EQ(a->status, 1);
    EXPECT_EQ(memcmp(a->ls + 0x3FF80, vm_base + kLine, 128), 0);
    a->ls[0x3FF80] = 0x77;
    mfc(a.get(), MFC_PUTLLC, 0x3FFF9, kLine);
    EXPECT_EQ(rd(a.get(), 27), SPU_ATOMIC_PUTLLC_OK);
    EXPECT_EQ(kt::peek8(kLine), 0x77u);
}

TEST_F(SpuAtomics, ClassBitsNeverChangeAnAtomicCommand) {
    mfc(a.get(), 0x00010000u | MFC_GETLLAR, 0x1000, kLine);
    EXPECT_EQ(rd(a.get(), 27), SPU_ATOMIC_GETLLAR);
    EXPECT_EQ(a->resv_valid, 1u);
    // The LS word a list decoder would read as an element must not matter.
    memset(a->ls + (kLine & 0x3FFFF), 0xEE, 16);
    // The filler above lands at LS 0, as 0x680000 & 0x3FFFF is 0, clear of the buffer at 0x1000
    // that the PUTLLC sends.
    a->ls[0x1000] = 0x42;
    mfc(a.get(), 0x00230000u | MFC_PUTLLC, 0x1000, kLine);
    EXPECT_EQ(rd(a.get(), 27), SPU_ATOMIC_PUTLLC_OK);
    EXPECT_EQ(kt::peek8(kLine), 0x42u);
}

TEST_F(SpuAtomics, AnUncommittableLineIsSkipped) {
    kt::StdCapture err(2);
    // Filled with 0xCC so that the zeros found later prove the GETLLAR cleared the buffer. It
    // reports its usual status but leaves no valid reservation, only the address.
    memset(a->ls + 0x1000, 0xCC, 128);
    mfc(a.get(), MFC_GETLLAR, 0x1000, 0xE0100000);
    EXPECT_EQ(rd(a.get(), 27), SPU_ATOMIC_GETLLAR);
    EXPECT_EQ(a->resv_valid, 0u);
    EXPECT_EQ(a->resv_ea, 0xE0100000u);
    for (int i = 0; i < 128; i++) ASSERT_EQ(a->ls[0x1000 + i], 0);
    mfc(a.get(), MFC_PUTLLUC, 0x1000, 0xE0100000);
    EXPECT_EQ(rd(a.get(), 27), SPU_ATOMIC_FAILED);
    EXPECT_NE(err.take().find("[spu-atomic] cmd=0xD0 ea=0xE0100000 pc=0x00000 img=1 uncommitted -- skipped"),
              std::string::npos);
}

TEST_F(SpuAtomics, CommitHookHearsEveryWrittenLine) {
    static uint32_t s_lines[4], s_n = 0;
    // The & 3 keeps the index inside the array even if more lines are reported than the two
    // expected.
    g_spu_line_commit_hook = [](uint32_t line) { s_lines[s_n++ & 3] = line; };
    mfc(a.get(), MFC_GETLLAR, 0x1000, kLine);
    mfc(a.get(), MFC_PUTLLC, 0x1000, kLine);
    mfc(a.get(), MFC_PUTLLC, 0x1000, kLine);  // fails: not heard
    mfc(a.get(), MFC_PUTQLLUC, 0x1000, kLine + 0x80);
    g_spu_line_commit_hook = nullptr;
    ASSERT_EQ(s_n, 2u);
    EXPECT_EQ(s_lines[0], kLine);
    EXPECT_EQ(s_lines[1], kLine + 0x80);
}

}  // namespace
