// cellSheap: bump heaps over the game's block, their limits, and handles and
// sizes that must not reach past the eight heaps or wrap.
#include <gtest/gtest.h>

#include "kit.h"
#include "runtime/core/hle_registry.h"

// Exercises a guest bump allocator through its HLE entry points. The fixture pokes a description
// (base, size, alignment) into guest memory, initialises a heap from it and reads back the handle,
// an index from 0 to 7 into a table that outlives a single test. Allocation returns a guest
// address and signals failure with 0, while the other calls return a status, with any result
// written through a pointer. Heaps must be finalised between tests, since some tests expect
// handles to start again at 0.
uint64_t cellSheapInitialize(PS3_HLE_PARAMS);
uint64_t cellSheapFinalize(PS3_HLE_PARAMS);
uint64_t cellSheapAllocate(PS3_HLE_PARAMS);
uint64_t cellSheapFree(PS3_HLE_PARAMS);
uint64_t cellSheapQueryMax(PS3_HLE_PARAMS);
uint64_t cellSheapQueryFree(PS3_HLE_PARAMS);

namespace {

// INVAL answers bad arguments and handles, FULL an initialise with all eight heaps taken, ALIGN an
// alignment that is not a power of two. Allocate reports none of them; it returns 0.
constexpr uint32_t INVAL = 0x80410401u, FULL = 0x80410402u, ALIGN = 0x80410403u;
constexpr uint32_t DESC = 0x0A500000;
constexpr uint32_t HANDLE = 0x0A500010;
constexpr uint32_t OUT = 0x0A500020;
constexpr uint32_t BASE = 0x0A510000;

using fn = uint64_t (*)(PS3_HLE_PARAMS);
uint64_t call(fn f, uint64_t a = 0, uint64_t b = 0) { return f(a, b, 0, 0, 0, 0, 0, 0); }

class Sheap : public kt::GuestMemoryTest {
protected:
    // Finalises the heaps the test left (a free handle is refused).
    void TearDown() override {
        kt::StdCapture quiet(1);
        for (uint32_t h = 0; h < 8; h++) call(cellSheapFinalize, h);
    }
    uint64_t init(uint32_t base, uint32_t size, uint32_t align) {
        kt::poke32(DESC, base);
        kt::poke32(DESC + 4, size);
        kt::poke32(DESC + 8, align);
        return call(cellSheapInitialize, DESC, HANDLE);
    }
    uint32_t heap(uint32_t size = 1000, uint32_t align = 16) {
        EXPECT_EQ(init(BASE, size, align), 0u);
        return kt::peek32(HANDLE);
    }
    // The filler makes a query that returns 0 without writing its result show up as 0xEEEEEEEE.
    uint32_t query(fn f, uint32_t h) {
        kt::poke32(OUT, 0xEEEEEEEE);
        EXPECT_EQ(call(f, h, OUT), 0u);
        return kt::peek32(OUT);
    }
};

TEST_F(Sheap, BumpsAndNeverReusesFreedSpace) {
    const uint32_t h = heap();
    const uint64_t a = call(cellSheapAllocate, h, 10);
    const uint64_t b = call(cellSheapAllocate, h, 10);
    EXPECT_EQ(a, BASE);
    EXPECT_EQ(b, BASE + 16);
    // Each 10 is rounded up to 16, so 1000 - 32 = 968. Freeing a block leaves this figure alone,
    // because the bump offset only moves forward.
    EXPECT_EQ(query(cellSheapQueryMax, h), 968u);
    EXPECT_EQ(query(cellSheapQueryFree, h), 968u);
    EXPECT_EQ(call(cellSheapFree, h, a), 0u);
    EXPECT_EQ(query(cellSheapQueryMax, h), 968u);
    EXPECT_EQ(call(cellSheapFree, h, a), INVAL);       // already freed
    EXPECT_EQ(call(cellSheapFree, h, BASE + 4), INVAL);  // not a block's start
    EXPECT_EQ(call(cellSheapFree, h, b), 0u);          // later records moved down, still found
    EXPECT_EQ(call(cellSheapAllocate, h, 10), BASE + 32);
}

TEST_F(Sheap, BlocksEndAtTheHeapSize) {
    const uint32_t h = heap();
    // 1001 rounds to 1008, past the 1000 bytes of the heap; the failure takes no space, as the
    // next block still starts at BASE.
    EXPECT_EQ(call(cellSheapAllocate, h, 1001), 0u);
    EXPECT_EQ(call(cellSheapAllocate, h, 970), BASE);  // 976 rounded
    EXPECT_EQ(query(cellSheapQueryMax, h), 24u);
    EXPECT_EQ(call(cellSheapAllocate, h, 17), 0u);  // 32 rounded
    EXPECT_EQ(call(cellSheapAllocate, h, 16), BASE + 976);
    EXPECT_EQ(query(cellSheapQueryMax, h), 8u);
    EXPECT_EQ(call(cellSheapAllocate, h, 1), 0u);  // 16 rounded, 8 left
}

TEST_F(Sheap, DefaultAlignmentIs16) {
    const uint32_t h = heap(1000, 0);
    EXPECT_EQ(call(cellSheapAllocate, h, 1), BASE);
    EXPECT_EQ(call(cellSheapAllocate, h, 1), BASE + 16);
}

TEST_F(Sheap, AtMost256BlocksAHeap) {
    const uint32_t h = heap(0x10000, 16);
    // 256 blocks of 16 bytes use only 4096 of the 65536 bytes, so what runs out is the block
    // records, not the space.
    for (uint32_t i = 0; i < 256; i++) ASSERT_EQ(call(cellSheapAllocate, h, 1), BASE + 16 * i) << i;
    EXPECT_EQ(call(cellSheapAllocate, h, 1), 0u);
    EXPECT_EQ(call(cellSheapFree, h, BASE), 0u);
    // The free gave back a record but no space: the new block goes after the 256th, at offset
    // 4096.
    EXPECT_EQ(call(cellSheapAllocate, h, 1), BASE + 16 * 256);
}

// A size near 4 GiB rounded in 32 bits would wrap to a small block that
// overlaps the heap's others.
TEST_F(Sheap, SizeNear4GiBFails) {
    const uint32_t h = heap();
    EXPECT_EQ(call(cellSheapAllocate, h, 10), BASE);
    // With 16 bytes in use, the sizes wrap at different steps. 0xFFFFFFF1 and 0xFFFFFFFF pass 4
    // GiB while being rounded up; 0xFFFFFFF0 is already a multiple of 16 and wraps only when added
    // to the offset 16.
    for (uint64_t size : {0xFFFFFFF0ull, 0xFFFFFFFFull, 0xFFFFFFF1ull}) {
        SCOPED_TRACE(size);
        EXPECT_EQ(call(cellSheapAllocate, h, size), 0u);
    }
    EXPECT_EQ(call(cellSheapAllocate, h, 10), BASE + 16);
}

TEST_F(Sheap, InitializeChecksTheDescription) {
    EXPECT_EQ(call(cellSheapInitialize, 0, HANDLE), INVAL);
    // Leaves a valid description at DESC, so that the next refusal can only come from the null
    // handle pointer.
    EXPECT_EQ(init(BASE, 1000, 16), 0u);
    kt::poke32(HANDLE, 0xAAAAAAAA);
    EXPECT_EQ(call(cellSheapInitialize, DESC, 0), INVAL);
    EXPECT_EQ(init(0, 1000, 16), INVAL);
    EXPECT_EQ(init(BASE, 0, 16), INVAL);
    // 24 is a multiple of 8 but not a power of two, so a test for multiples alone would let it
    // through.
    EXPECT_EQ(init(BASE, 1000, 24), ALIGN);
    EXPECT_EQ(init(BASE, 1000, 3), ALIGN);
    // A refused initialise must leave the handle word as it was.
    EXPECT_EQ(kt::peek32(HANDLE), 0xAAAAAAAAu);
}

TEST_F(Sheap, EightHeapsThenFull) {
    // The heaps may share one base: the table does not compare blocks, and the lowest free index
    // becomes the handle.
    for (uint32_t i = 0; i < 8; i++) EXPECT_EQ(heap(), i);
    EXPECT_EQ(init(BASE, 1000, 16), FULL);
    EXPECT_EQ(call(cellSheapFinalize, 5), 0u);
    EXPECT_EQ(call(cellSheapFinalize, 5), INVAL);
    EXPECT_EQ(heap(2000), 5u);  // the freed heap comes back cleared
    EXPECT_EQ(query(cellSheapQueryMax, 5), 2000u);
}

// Handles above 7 and unused heaps are refused by every call.
TEST_F(Sheap, BadHandlesAreRefused) {
    ASSERT_EQ(heap(), 0u);
    ASSERT_EQ(heap(), 1u);
    ASSERT_EQ(call(cellSheapFinalize, 1), 0u);
    // 1 was finalised, 2 was never initialised here, 8 and 9 lie just past the table, and the last
    // would be -1 if taken as signed.
    for (uint64_t h : {(uint64_t)1, (uint64_t)2, (uint64_t)8, (uint64_t)9, (uint64_t)0xFFFFFFFFu}) {
        SCOPED_TRACE(h);
        kt::poke32(OUT, 0xAAAAAAAA);
        EXPECT_EQ(call(cellSheapAllocate, h, 16), 0u);
        EXPECT_EQ(call(cellSheapFree, h, BASE), INVAL);
        EXPECT_EQ(call(cellSheapQueryMax, h, OUT), INVAL);
        EXPECT_EQ(call(cellSheapQueryFree, h, OUT), INVAL);
        EXPECT_EQ(call(cellSheapFinalize, h), INVAL);
        EXPECT_EQ(kt::peek32(OUT), 0xAAAAAAAAu);
    }
    // Heap 0 is live, so this refusal is for the null result pointer.
    EXPECT_EQ(call(cellSheapQueryMax, 0, 0), INVAL);
    EXPECT_EQ(call(cellSheapAllocate, 0, 16), BASE);  // heap 0 untouched
}

}  // namespace
