// The SPU context: local-store byte order and masking, a context on an
// outside local store, and the channel rings.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "fresh_process.h"
#include "kit.h"
#include "runtime/spu/spu_context.h"
#include "runtime/spu/spu_diag.h"
#include "spu_kit.h"

namespace {

// Checks one context at a time: how quadwords lie in the local store, how addresses wrap, which
// store ls_ptr selects, how the channel ring keeps its count and head, and how a stop request is
// set and cleared. Quadwords to be written are built from two 64-bit halves, with the word meant
// for the lower address in the low 32 bits of its half. The probe-switch test depends on being the
// first local-store access of its process, so it asks for a fresh one.
uint64_t pair(uint32_t lo, uint32_t hi) { return (uint64_t)hi << 32 | lo; }

TEST(SpuContext, QuadwordsMoveInBigEndianLaneOrder) {
    auto ctx = kt::new_spu_context();
    spu_ls_write128(ctx.get(), 0x100, pair(0x00010203, 0x04050607), pair(0x08090A0B, 0x0C0D0E0F));
    // The top byte of a lane comes first: 0x00010203 is stored as 00 01 02 03, so byte i holds the
    // value i whatever the host's byte order.
    for (int i = 0; i < 16; i++) EXPECT_EQ(ctx->ls[0x100 + i], i) << i;
    spu_q q = spu_ls_read128(ctx.get(), 0x100);
    EXPECT_EQ(q.w[0], 0x00010203u);
    EXPECT_EQ(q.w[1], 0x04050607u);
    EXPECT_EQ(q.w[2], 0x08090A0Bu);
    EXPECT_EQ(q.w[3], 0x0C0D0E0Fu);
}

TEST(SpuContext, AddressesAreMaskedIntoTheLocalStore) {
    auto ctx = kt::new_spu_context();
    for (int i = 0; i < 16; i++) ctx->ls[0x3FFF0 + i] = (uint8_t)(0xA0 + i);
    for (int i = 0; i < 16; i++) ctx->ls[0x10 + i] = (uint8_t)(0x10 + i);
    struct {
        uint32_t lsa;
        uint32_t lane0;
    } cases[] = {
        {0x3FFFF, 0xA0A1A2A3}, {0x3FFF0, 0xA0A1A2A3}, {0x3FFF7, 0xA0A1A2A3},
        {0x40010, 0x10111213}, {0xFFFC0010, 0x10111213}, {0x1F, 0x10111213},
    };
    // The low 4 bits and those above 0x3FFFF are dropped: 0x3FFF7 becomes 0x3FFF0, while
    // 0xFFFC0010 and 0x1F both become 0x10.
    for (auto& c : cases) EXPECT_EQ(spu_ls_read128(ctx.get(), c.lsa).w[0], c.lane0) << std::hex << c.lsa;
    spu_ls_write128(ctx.get(), 0x7FFFF, pair(0x11111111, 0), pair(0, 0x22222222));
    EXPECT_EQ(ctx->ls[0x3FFF0], 0x11);
    EXPECT_EQ(ctx->ls[0x3FFFF], 0x22);
}

TEST(SpuContext, AForeignLocalStoreLeavesTheOwnOneAlone) {
    auto ctx = kt::new_spu_context();
    std::vector<uint8_t> outside(0x40000, 0);
    // Accesses go through ls_ptr, so the outside buffer must span all 0x40000 bytes that a masked
    // address can reach and must outlive its use.
    ctx->ls_ptr = outside.data();
    spu_ls_write128(ctx.get(), 0x2000, pair(0xCAFEF00D, 1), pair(2, 3));
    EXPECT_EQ(outside[0x2000], 0xCA);
    EXPECT_EQ(spu_ls_read128(ctx.get(), 0x2000).w[0], 0xCAFEF00Du);
    std::vector<uint8_t> zero(sizeof ctx->ls, 0);
    EXPECT_EQ(memcmp(ctx->ls, zero.data(), zero.size()), 0);
}

TEST(SpuContext, FirstAccessReadsTheProbeSwitchesOnce) {
    KT_NEEDS_FRESH_PROCESS("SPU_LS_LOWREAD and SPU_SMC_WATCH");
    // -1 stands for a switch not read yet. The first access settles it to 0 here.
    EXPECT_EQ(spu_diag_word(&g_spu_ls_probe), -1);
    EXPECT_EQ(spu_diag_word(&g_spu_smc_watch), -1);
    auto ctx = kt::new_spu_context(3);
    spu_ls_write128(ctx.get(), 0, 0, 0);
    spu_ls_read128(ctx.get(), 0);
    EXPECT_EQ(spu_diag_word(&g_spu_ls_probe), 0);
    EXPECT_EQ(spu_diag_word(&g_spu_smc_watch), 0);
}

// One table of ring operations: each row an operation and the ring after it.
TEST(SpuContext, ChannelRingPushPopAndPushFront) {
    spu_channel_ring r{};
    enum op_kind { PUSH, POP, FRONT };
    struct row {
        op_kind op;
        uint32_t value;    // pushed, or expected from a pop
        uint32_t count;    // after
        uint32_t head;     // after
    };
    const row rows[] = {
        {POP, 0, 0, 0},          // empty pop: the last value (none yet), nothing moves
        {PUSH, 10, 1, 10},
        {PUSH, 11, 2, 10},
        {POP, 10, 1, 11},
        {POP, 11, 0, 11},
        {POP, 11, 0, 11},        // stale: the last value again
        {PUSH, 12, 1, 12},
        {FRONT, 9, 2, 9},        // goes before 12
        {POP, 9, 1, 12},
        {POP, 12, 0, 12},
    };
    for (size_t i = 0; i < sizeof rows / sizeof rows[0]; i++) {
        const row& w = rows[i];
        SCOPED_TRACE(i);
        if (w.op == PUSH) spu_ring_push(&r, w.value);
        else if (w.op == FRONT) spu_ring_push_front(&r, w.value);
        else EXPECT_EQ(spu_ring_pop(&r), w.value);
        EXPECT_EQ(r.count, w.count);
        // The head mirrors the next word to pop. When the ring runs empty it keeps the last one,
        // which is what a stale pop returns.
        EXPECT_EQ(r.head, w.head);
        EXPECT_EQ(r.lock, 0u);
    }
    // Fill to 64 across the wrap of the read index; the 65th is dropped.
    for (uint32_t v = 0; v < 64; v++) spu_ring_push(&r, 100 + v);
    EXPECT_EQ(r.count, 64u);
    // Both ends refuse a word when the ring is full: neither 999 nor 998 displaces anything, and
    // 100 to 163 come out in order.
    spu_ring_push(&r, 999);
    spu_ring_push_front(&r, 998);
    EXPECT_EQ(r.count, 64u);
    for (uint32_t v = 0; v < 64; v++) ASSERT_EQ(spu_ring_pop(&r), 100 + v) << v;
    EXPECT_EQ(r.count, 0u);
    // The index has to be wrapped, not left to grow, as it selects one of 64 places.
    EXPECT_LT(r.read_index, 64u);
}

TEST(SpuContext, StopRequestsStayUntilCleared) {
    auto ctx = kt::new_spu_context();
    EXPECT_FALSE(spu_stop_requested(ctx.get()));
    spu_request_stop(ctx.get());
    EXPECT_TRUE(spu_stop_requested(ctx.get()));
    spu_clear_stop_request(ctx.get());
    EXPECT_FALSE(spu_stop_requested(ctx.get()));
}

}  // namespace
