// MFC commands, DMA transfers and lists, issued through the channels.
#include <cstring>
#include <functional>
#include <vector>

#include "fresh_process.h"
#include "kit.h"
#include "runtime/core/vm_access.h"
#include "runtime/spu/spu_channels.h"
#include "runtime/spu/spu_lockline.h"
#include "runtime/spu/spu_mfc.h"
#include "runtime/spu/spu_put_hook.h"
#include "spu_kit.h"

static const bool s_spu_hooks = (spu_install_vm_hooks(), true);

namespace {

// Start of the guest window the tests use; the 0x10000 bytes from here are zeroed before each test
// and each table case.
constexpr uint32_t kEa = 0x00700000;

using kt::spu_mfc_cmd;
uint32_t rd(spu_context* ctx, int ch) { return kt::spu_rd(ctx, ch); }
void wr(spu_context* ctx, int ch, uint32_t v) { kt::spu_wr(ctx, ch, v); }
void mfc(spu_context* ctx, uint32_t cmd, uint32_t lsa, uint32_t ea, uint32_t size, uint32_t tag = 0) {
    spu_mfc_cmd(ctx, cmd, lsa, ea, size, tag);
}

// The tags of `mask` that are complete, as SPU code asks.
uint32_t complete(spu_context* ctx, uint32_t mask) {
    // The mask comes before the request on channel 23, which is answered for the mask in force. A
    // set result bit means that tag is complete: tag 7 reads 0 while its list is parked and 0x80
    // once it has finished.
    wr(ctx, 22, mask);
    wr(ctx, 23, 2);
    return rd(ctx, 24);
}

// Builds one 8-byte list entry in local store: the stall flag in the top bit of byte 0, the size
// big-endian in bytes 2 and 3, the low address word big-endian in bytes 4 to 7. Size 0x100 at kEa
// gives 00 00 01 00 00 70 00 00.
void element(spu_context* ctx, uint32_t at, uint32_t size, uint32_t eal, bool stall = false) {
    uint8_t* e = ctx->ls_ptr + at;
    e[0] = stall ? 0x80 : 0;
    e[1] = 0;
    e[2] = (uint8_t)(size >> 8);
    e[3] = (uint8_t)size;
    uint32_t be = __builtin_bswap32(eal);
    memcpy(e + 4, &be, 4);
}

// Byte i holds seed + i modulo 256, so a check can name the expected value: with seed 1, the byte
// at offset 0x80 is 129.
void fill_guest(uint32_t ea, uint32_t n, uint8_t seed) {
    std::vector<uint8_t> v(n);
    for (uint32_t i = 0; i < n; i++) v[i] = (uint8_t)(seed + i);
    kt::poke_bytes(ea, v.data(), n);
}

class SpuMfc : public kt::GuestMemoryTest {
protected:
    void SetUp() override {
        ctx = kt::new_spu_context(4);
        kt::poke_bytes(kEa, std::string(0x10000, '\0').data(), 0x10000);
    }
    // The context is about to be freed, so its MFC state and its holder entry go first.
    void TearDown() override {
        spu_mfc_release(ctx.get());
        spu_coh_unregister(ctx.get());
    }
    std::unique_ptr<spu_context> ctx;
};

struct MfcCase {
    const char* name;
    // Takes the context as an argument, so the lambdas capture nothing and each row runs on a
    // context made for it.
    std::function<void(spu_context*)> check;
};

TEST_F(SpuMfc, EdgeCases) {
    const MfcCase cases[] = {
        {"a GET with EA and LSA both ending in 4 moves",
         [](spu_context* c) {
             fill_guest(kEa + 4, 16, 1);
             mfc(c, MFC_GET, 0x1004, kEa + 4, 16, 3);
             EXPECT_EQ(c->ls[0x1004], 1);
             EXPECT_EQ(c->ls[0x1013], 16);
             EXPECT_EQ(complete(c, 1u << 3), 1u << 3);
         }},
        {"EA and LSA of different low bits are refused; the tag completes",
         [](spu_context* c) {
             fill_guest(kEa + 4, 16, 1);
             kt::StdCapture err(2);
             // The local address ends in 8 and the guest address in 4. The refusal still completes
             // the tag, or code waiting on it would hang.
             mfc(c, MFC_GET, 0x1008, kEa + 4, 16, 3);
             EXPECT_EQ(c->ls[0x1008], 0);
             EXPECT_EQ(complete(c, 1u << 3), 1u << 3);
             EXPECT_NE(err.take().find("[mfc] REJECTED malformed transfer: img=4 pc=0x00000 cmd=0x40 lsa=0x01008 "
                                       "ea=0x00700004 size=16"),
                       std::string::npos);
         }},
        {"a PUT below 0x10000 is malformed; a GET from there moves",
         [](spu_context* c) {
             memset(c->ls + 0x2000, 0x33, 32);
             uint32_t before = kt::peek32(0x8000);
             mfc(c, MFC_PUT, 0x2000, 0x8000, 32);
             EXPECT_EQ(kt::peek32(0x8000), before);
             mfc(c, MFC_GET, 0x2000, 0x8000, 32);
             EXPECT_EQ(memcmp(c->ls + 0x2000, vm_base + 0x8000, 32), 0);
         }},
        {"a transfer past the LS end moves nothing; its tag completes",
         [](spu_context* c) {
             fill_guest(kEa, 32, 9);
             // 0x3FFF0 + 32 is 0x40010, 16 bytes past the 0x40000-byte store. The half that would
             // fit is not moved either.
             EXPECT_EQ(mfc_do_transfer(c, 0x3FFF0, kEa, 32, MFC_GET), -1);
             mfc(c, MFC_GET, 0x3FFF0, kEa, 32, 5);
             EXPECT_EQ(c->ls[0x3FFF0], 0);
             EXPECT_EQ(complete(c, 1u << 5), 1u << 5);
         }},
        {"a list stalls at its flagged element and resumes on the ack",
         [](spu_context* c) {
             fill_guest(kEa, 0x300, 0x10);
             element(c, 0x800, 0x100, kEa);
             element(c, 0x808, 0x100, kEa + 0x100, true);
             element(c, 0x810, 0x100, kEa + 0x200);
             // For a list command the address argument is where the list lies in local store and
             // the size is its length in bytes: 24 is three elements.
             mfc(c, MFC_GETL, 0x4000, 0x800, 24, 7);
             // The flagged element's own data moves before the stall, so 0x200 bytes have arrived
             // and the third element's place at 0x4200 is still zero.
             EXPECT_EQ(memcmp(c->ls + 0x4000, vm_base + kEa, 0x200), 0);
             EXPECT_EQ(c->ls[0x4200], 0);
             EXPECT_EQ(c->event_status & SPU_EVENT_LIST_STALL, SPU_EVENT_LIST_STALL);
             EXPECT_EQ(complete(c, 1u << 7), 0u);
             EXPECT_EQ(rd(c, 25), 1u << 7);
             // The acknowledgement is the tag number, 7, whereas channel 25 reported the tag as a
             // mask bit, 0x80.
             wr(c, 26, 7);
             EXPECT_EQ(memcmp(c->ls + 0x4000, vm_base + kEa, 0x300), 0);
             EXPECT_EQ(complete(c, 1u << 7), 1u << 7);
         }},
        {"a stall on the last element parks with nothing left",
         [](spu_context* c) {
             fill_guest(kEa, 0x20, 1);
             element(c, 0x800, 0x20, kEa, true);
             mfc(c, MFC_GETL, 0x4000, 0x800, 8, 2);
             EXPECT_EQ(complete(c, 1u << 2), 0u);
             // A count of zero cannot tell a parked list from a finished one, so the wait for the
             // ack shows in list_stall_parked instead.
             EXPECT_EQ(c->list_left[2], 0u);
             wr(c, 26, 2);
             EXPECT_EQ(complete(c, 1u << 2), 1u << 2);
             EXPECT_EQ(c->list_stall_parked, 0u);
         }},
        {"an ack without a parked list changes nothing",
         [](spu_context* c) {
             wr(c, 26, 4);
             EXPECT_EQ(complete(c, 0xFFFFFFFF), 0xFFFFFFFFu);
         }},
        {"a list PUT writes every element",
         [](spu_context* c) {
             memset(c->ls + 0x4000, 0x61, 0x20);
             memset(c->ls + 0x4020, 0x62, 0x10);
             element(c, 0x800, 0x20, kEa + 0x1000);
             element(c, 0x808, 0, kEa + 0x5000);  // size 0: nothing, no advance
             element(c, 0x810, 0x10, kEa + 0x2000);
             mfc(c, MFC_PUTL, 0x4000, 0x800, 24, 1);
             EXPECT_EQ(kt::peek8(kEa + 0x101F), 0x61u);
             EXPECT_EQ(kt::peek8(kEa + 0x2000), 0x62u);
             EXPECT_EQ(kt::peek8(kEa + 0x5000), 0u);
         }},
        {"SDCRZ of 128 bytes zeroes the line; of 100 bytes it is refused and stays incomplete",
         [](spu_context* c) {
             fill_guest(kEa + 0x80, 0x100, 1);
             mfc(c, MFC_SDCRZ, 0, kEa + 0x80, 128, 6);
             EXPECT_EQ(kt::peek_bytes(kEa + 0x80, 128), std::string(128, '\0'));
             EXPECT_EQ(kt::peek8(kEa + 0x100), 129u);
             EXPECT_EQ(complete(c, 1u << 6), 1u << 6);
             kt::StdCapture err(2);
             mfc(c, MFC_SDCRZ, 0, kEa + 0x100, 100, 6);
             EXPECT_EQ(kt::peek8(kEa + 0x100), 129u);
             // Unlike a malformed GET, a refused SDCRZ leaves its tag incomplete: tag 6 was
             // complete after the first command and now reads 0.
             EXPECT_EQ(complete(c, 1u << 6), 0u);
             EXPECT_NE(err.take().find("[mfc] REJECTED SDCRZ range: ea=0x0000000000700100 size=100"),
                       std::string::npos);
         }},
        {"the cache hints move nothing: SDCRST and SDCRF are no lists",
         [](spu_context* c) {
             fill_guest(kEa, 0x100, 5);
             std::string before = kt::peek_bytes(kEa, 0x100);
             element(c, 0x800, 0x80, kEa);  // what a list decoder would find
             for (uint32_t op : {MFC_SDCRT, MFC_SDCRTST, MFC_SDCRST, MFC_SDCRF}) {
                 mfc(c, op, 0x800, kEa, 0x100, 8);
                 EXPECT_EQ(kt::peek_bytes(kEa, 0x100), before) << op;
                 EXPECT_EQ(complete(c, 1u << 8), 1u << 8) << op;
             }
         }},
        {"class bits leave a GET a GET and a barrier a barrier",
         [](spu_context* c) {
             fill_guest(kEa, 0x40, 7);
             mfc(c, 0x00120000u | MFC_GET, 0x3000, kEa, 0x40);
             EXPECT_EQ(memcmp(c->ls + 0x3000, vm_base + kEa, 0x40), 0);
             // Cleared so that a barrier wrongly run as a GET would show up as 7 at 0x3000.
             memset(c->ls + 0x3000, 0, 0x40);
             mfc(c, 0x00120000u | MFC_BARRIER, 0x3000, kEa, 0x40, 9);
             EXPECT_EQ(c->ls[0x3000], 0);
             EXPECT_EQ(complete(c, 1u << 9), 1u << 9);
         }},
        {"an unknown opcode completes with no effect and a line",
         [](spu_context* c) {
             fill_guest(kEa, 0x40, 7);
             kt::StdCapture err(2);
             mfc(c, 0x4C, 0x3000, kEa, 0x40, 10);  // bit 6 and bit 2, no such command
             EXPECT_EQ(c->ls[0x3000], 0);
             EXPECT_EQ(complete(c, 1u << 10), 1u << 10);
             EXPECT_NE(err.take().find("[mfc] unknown command 0x4C img=4"), std::string::npos);
         }},
        {"a list of more than 2,048 elements is refused",
         [](spu_context* c) {
             // A good first element and the 0x99 marker at the target make a list that ran
             // visible. 2049 elements is one over the limit, 16392 bytes.
             element(c, 0x800, 0x10, kEa);
             c->ls[0x4000] = 0x99;
             mfc(c, MFC_GETL, 0x4000, 0x800, 2049 * 8, 11);
             EXPECT_EQ(c->ls[0x4000], 0x99);
             EXPECT_EQ(complete(c, 1u << 11), 1u << 11);
         }},
        {"a GET beyond guest memory is skipped",
         [](spu_context* c) {
             kt::StdCapture err(2);
             EXPECT_EQ(mfc_do_transfer(c, 0x1000, 0xE0000000u, 0x80, MFC_GET), -1);
             EXPECT_NE(err.take().find("[spu-dma] SKIP GET img=4 pc=0x00000 lsa=0x01000 ea=0xE0000000 size=128 (EA "
                                       "not committed -- bad/garbage DMA target)"),
                       std::string::npos);
         }},
        {"every update type answers the mask and the completed tags at once",
         [](spu_context* c) {
             element(c, 0x800, 0x10, kEa, true);
             mfc(c, MFC_GETL, 0x4000, 0x800, 8, 1);
             for (uint32_t type : {0u, 1u, 2u}) {
                 wr(c, 22, 0x3);
                 wr(c, 23, type);
                 // Mask 0x3 asks for tags 0 and 1; tag 1 is parked on its stalled element, so the
                 // answer is 0x1. Type 2 does not wait for tag 1 either, which would otherwise
                 // hang the read.
                 EXPECT_EQ(rd(c, 24), 0x1u) << type;
             }
         }},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        auto c = kt::new_spu_context(4);
        kt::poke_bytes(kEa, std::string(0x10000, '\0').data(), 0x10000);
        k.check(c.get());
        spu_mfc_release(c.get());
        spu_coh_unregister(c.get());
    }
}

TEST_F(SpuMfc, SdcrzBreaksOtherReservationsOfTheLine) {
    auto other = kt::new_spu_context(5);
    kt::spu_reserve(other.get(), kEa + 0x80);
    fill_guest(kEa + 0x80, 128, 1);
    mfc(ctx.get(), MFC_SDCRZ, 0, kEa + 0x80, 128);
    EXPECT_FALSE(kt::spu_holds(other.get()));
    EXPECT_EQ(kt::spu_events(other.get()) & SPU_EVENT_LOST_RESERVATION, SPU_EVENT_LOST_RESERVATION);
    spu_coh_unregister(other.get());
}

TEST_F(SpuMfc, APutBreaksTheOtherReservationAndKeepsTheWriters) {
    auto other = kt::new_spu_context(5);
    kt::spu_reserve(ctx.get(), kEa + 0x100);
    kt::spu_reserve(other.get(), kEa + 0x100);
    // Local store 0x2100 goes to kEa + 0x100, the third of the four lines this PUT covers and the
    // one both contexts have reserved.
    memset(ctx->ls + 0x2100, 0x4D, 0x80);
    mfc(ctx.get(), MFC_PUT, 0x2000, kEa, 0x200);
    EXPECT_EQ(kt::peek8(kEa + 0x100), 0x4Du);
    EXPECT_TRUE(kt::spu_holds(ctx.get()));
    EXPECT_FALSE(kt::spu_holds(other.get()));
    EXPECT_EQ(kt::spu_events(ctx.get()), 0u);
    spu_coh_unregister(other.get());
}

// The hook receives an address and a size but no user pointer, so the captureless lambda finds the
// test's vector here.
std::vector<std::pair<uint32_t, uint32_t>>* s_puts;

TEST_F(SpuMfc, ThePutHookHearsPutsOnly) {
    std::vector<std::pair<uint32_t, uint32_t>> puts;
    s_puts = &puts;
    g_spu_put_hook.store([](uint32_t ea, uint32_t size) { s_puts->emplace_back(ea, size); });
    mfc(ctx.get(), MFC_PUT, 0x4000, kEa, 16384);
    mfc(ctx.get(), MFC_GET, 0x4000, kEa, 16384);
    mfc(ctx.get(), MFC_SDCRZ, 0, kEa, 16384);
    g_spu_put_hook.store(nullptr);
    // The PUT is reported once with its full size, not line by line. SDCRZ writes guest memory too
    // but is not reported.
    ASSERT_EQ(puts.size(), 1u);
    EXPECT_EQ(puts[0], std::make_pair(kEa, 16384u));
}

TEST_F(SpuMfc, AListAtTheLsEndReadsNothingPastIt) {
    // A local store of its own, so that a read past it is caught.
    std::vector<uint8_t> own(0x40000);
    ctx->ls_ptr = own.data();
    fill_guest(kEa, 0x20, 3);
    element(ctx.get(), 0x3FFF8, 0x10, kEa);
    element(ctx.get(), 0x0, 0x10, kEa + 0x10);
    // The low three bits of 0x3FFFC are dropped, so the first element is read at 0x3FFF8; the next
    // address, 0x40000, wraps to 0. That is why the second element is placed at 0.
    mfc(ctx.get(), MFC_GETL, 0x1000, 0x3FFFC, 16);
    EXPECT_EQ(memcmp(own.data() + 0x1000, vm_base + kEa, 0x20), 0);
}

TEST_F(SpuMfc, JobManagerBatchGetsAreCountedAndShown) {
    auto jm = kt::new_spu_context(2);
    fill_guest(kEa, 16, 0x10);
    kt::StdCapture err(2);
    mfc(jm.get(), MFC_GET, 0xC00, kEa, 16);
    mfc(jm.get(), MFC_GETB, 0xC00, kEa, 16);  // not the plain GET
    mfc(ctx.get(), MFC_GET, 0xC00, kEa, 16);  // another image
    EXPECT_EQ(g_jm_batch_gets, 1u);
    // The 16 bytes are shown as four big-endian words, so the dump reads in memory order: 0x10 to
    // 0x13 become 10111213.
    EXPECT_EQ(err.take(), "[jm-batch] GET 0xC00 ea=0x000700000 size=0x10: 10111213 14151617 18191A1B 1C1D1E1F\n");
    spu_mfc_release(jm.get());
}

// Stands in for the millisecond clock in the repeat tests, so delays pass by adding to it instead
// of sleeping.
uint64_t s_now_ms = 1000;
uint64_t fake_ms() { return s_now_ms; }

TEST_F(SpuMfc, IdenticalTransfersHaltOnlyWithAHaltDelay) {
    KT_NEEDS_FRESH_PROCESS("SPU_DMA_REPEAT_LIMIT and SPU_DMA_REPEAT_SECS");
    kt::set_switch("SPU_DMA_REPEAT_LIMIT", "4");
    kt::set_switch("SPU_DMA_REPEAT_SECS", "1");
    uint64_t (*saved)(void) = g_mfc_ms_clock;
    g_mfc_ms_clock = fake_ms;
    kt::StdCapture err(2);
    // All six run at the same clock time. The limit of 4 is passed, but no halt comes because none
    // of the one-second delay has gone by.
    for (int i = 0; i < 6; i++) mfc(ctx.get(), MFC_GET, 0x1000, kEa, 16);
    EXPECT_EQ(err.peek().find("halting"), std::string::npos);
    // One second later the next identical transfer halts. The message says 4, which is the limit
    // set above, although seven were issued.
    s_now_ms += 1000;
    mfc(ctx.get(), MFC_GET, 0x1000, kEa, 16);
    EXPECT_NE(err.take().find("[spu-dma] img=4 pc=0x00000: 4 identical transfers to ea=0x00700000 -- halting the SPU"),
              std::string::npos);
    g_mfc_ms_clock = saved;
}

TEST_F(SpuMfc, IdenticalTransfersWithoutAHaltDelayAreOnlySlowed) {
    KT_NEEDS_FRESH_PROCESS("SPU_DMA_REPEAT_LIMIT");
    kt::set_switch("SPU_DMA_REPEAT_LIMIT", "4");
    uint64_t (*saved)(void) = g_mfc_ms_clock;
    g_mfc_ms_clock = fake_ms;
    kt::StdCapture err(2);
    // Eight transfers spread over seven minutes, well past the limit: with no SPU_DMA_REPEAT_SECS
    // set, time alone does not lead to a halt.
    for (int i = 0; i < 8; i++) {
        mfc(ctx.get(), MFC_GET, 0x1000, kEa, 16);
        s_now_ms += 60000;
    }
    std::string out = err.take();
    EXPECT_EQ(out.find("halting"), std::string::npos);
    EXPECT_NE(out.find("[spu-dma] img=4 pc=0x00000: 4 identical transfers to ea=0x00700000 -- slowing the SPU"),
              std::string::npos);
    g_mfc_ms_clock = saved;
}

}  // namespace
