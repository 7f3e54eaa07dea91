/*
 * Checks the registry that maps a NID to its handler, kept in two fixed-size tables: one for plain
 * handlers, one for handlers that take the context. The tests register rows, look them up through
 * ps3_hle_find and ps3_hle_has, and read the registry's globals to see which slot a row took. A
 * context row goes ahead of a plain row, and within a table the first row of a NID wins. The
 * tables are shared by the whole process, so the fixture resets them around each test.
 */
#include "kit.h"
#include "runtime/core/hle_registry.h"

namespace {

uint64_t plain_a(uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) { return 1; }
uint64_t plain_b(uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) { return 2; }
void ctx_a(ppu_context* ctx) { ctx->gpr[3] = 10; }
void ctx_b(ppu_context* ctx) { ctx->gpr[3] = 20; }

// Each test starts from empty tables and leaves them empty.
class HleRegistry : public ::testing::Test {
protected:
    void SetUp() override { ps3_hle_reset(); }
    void TearDown() override { ps3_hle_reset(); }
};

TEST_F(HleRegistry, ContextRowServesANidAheadOfAnEarlierPlainRow) {
    ps3_hle_register(0x1000, "p", plain_a);
    ps3_hle_register_ctx(0x1000, "c", ctx_a);
    ps3_hle_target t = ps3_hle_find(0x1000);
    ASSERT_NE(t.ctx, nullptr);
    EXPECT_EQ(t.ctx->fn, ctx_a);
    EXPECT_STREQ(t.ctx->name, "c");
    EXPECT_TRUE(ps3_hle_has(0x1000));
}

TEST_F(HleRegistry, FirstRowOfANidWinsAndLaterOnesStillTakeSlots) {
    ps3_hle_register_ctx(0x2000, "first", ctx_a);
    ps3_hle_register_ctx(0x2000, "second", ctx_b);
    ps3_hle_register(0x3000, "first", plain_a);
    ps3_hle_register(0x3000, "second", plain_b);
    EXPECT_EQ(ps3_hle_find(0x2000).ctx->fn, ctx_a);
    EXPECT_EQ(ps3_hle_find(0x3000).plain->fn, plain_a);
    // Both counts include the rows that lost: plain_b sits in slot 1 although no lookup returns
    // it.
    EXPECT_EQ(g_ctx_count, 2u);
    EXPECT_EQ(ps3_hle_count(), 2u);
    EXPECT_EQ(g_hle_storage[1].fn, plain_b);
}

TEST_F(HleRegistry, NullPlainHandlerLeavesItsNidUnresolvedWhateverFollows) {
    ps3_hle_register(0x4000, "null", nullptr);
    ps3_hle_register(0x4000, "late", plain_a);
    // The null row is stored and, being the first, hides plain_a: find still returns that row, but
    // with no handler in it has answers false.
    EXPECT_FALSE(ps3_hle_has(0x4000));
    ps3_hle_target t = ps3_hle_find(0x4000);
    ASSERT_NE(t.plain, nullptr);
    EXPECT_EQ(t.plain->fn, nullptr);
    // A context row of the same NID makes it reachable.
    ps3_hle_register_ctx(0x4000, nullptr, ctx_a);
    EXPECT_TRUE(ps3_hle_has(0x4000));
    EXPECT_STREQ(ps3_hle_find(0x4000).ctx->name, "?");
}

TEST_F(HleRegistry, CountsOnlyPlainRowsAndIsZeroBeforeTheFirst) {
    EXPECT_EQ(ps3_hle_count(), 0u);
    EXPECT_EQ(g_hle_inited, 0);
    ps3_hle_register_ctx(0x5000, "c", ctx_a);
    EXPECT_EQ(ps3_hle_count(), 0u);
    EXPECT_FALSE(ps3_hle_has(0x5001));
    ps3_hle_register(0x5001, "p", plain_a);
    EXPECT_EQ(ps3_hle_count(), 1u);
    EXPECT_EQ(g_hle_nids.rows, g_hle_storage);
}

TEST_F(HleRegistry, RowsBeyondEitherTableAreDroppedSilently) {
    kt::StdCapture err(2);
    // The last round of each loop is one row past the capacity, and that row must vanish without a
    // message.
    for (uint32_t i = 0; i < PS3_HLE_PLAIN_MAX + 1; i++) ps3_hle_register(0x10000 + i, "p", plain_a);
    for (uint32_t i = 0; i < PS3_HLE_CTX_MAX + 1; i++) ps3_hle_register_ctx(0x90000 + i, "c", ctx_a);
    EXPECT_EQ(err.take(), "");
    EXPECT_EQ(ps3_hle_count(), PS3_HLE_PLAIN_MAX);
    EXPECT_EQ(g_ctx_count, PS3_HLE_CTX_MAX);
    EXPECT_TRUE(ps3_hle_has(0x10000 + PS3_HLE_PLAIN_MAX - 1));
    EXPECT_FALSE(ps3_hle_has(0x10000 + PS3_HLE_PLAIN_MAX));
    EXPECT_TRUE(ps3_hle_has(0x90000 + PS3_HLE_CTX_MAX - 1));
    EXPECT_FALSE(ps3_hle_has(0x90000 + PS3_HLE_CTX_MAX));
    // Every stored row is still found through the index.
    for (uint32_t i = 0; i < PS3_HLE_PLAIN_MAX; i++)
        ASSERT_EQ(ps3_hle_find(0x10000 + i).plain, &g_hle_storage[i]) << i;
}

}  // namespace
