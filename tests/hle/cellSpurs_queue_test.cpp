// SPURS queues, LF queues and barriers: the guest records the initialisers
// write, pushes and pops through the lock line with their index checks, the
// any-to-any wait list that hands pushed elements to tasks, and pops racing
// on several threads.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kit.h"
#include "lv2_call.h"
#include "runtime/core/hle_registry.h"
#include "runtime/hle/spurs/cellSpurs_queue.h"

uint64_t _cellSpursQueueInitialize(PS3_HLE_PARAMS);
uint64_t _cellSpursLFQueueInitialize(PS3_HLE_PARAMS);
uint64_t cellSpursQueuePushBody(PS3_HLE_PARAMS);
uint64_t _cellSpursLFQueuePushBody(PS3_HLE_PARAMS);
uint64_t cellSpursQueuePopBody(PS3_HLE_PARAMS);
uint64_t cellSpursQueueSize(PS3_HLE_PARAMS);
uint64_t cellSpursBarrierInitialize(PS3_HLE_PARAMS);

namespace {

using kt::peek16;
using kt::peek32;
using kt::plain_call;
using kt::poke16;
using kt::poke32;

// Fixed guest addresses, far enough apart that no record or buffer used below overlaps another. Q
// lies on a 128-byte boundary, the size of a lock line, and Q + 4 is refused with ALIGN.
constexpr uint32_t TASKSET = 0x0A800000;
constexpr uint32_t Q = 0x0A801000;
constexpr uint32_t BUF = 0x0A810000;
constexpr uint32_t SRC = 0x0A802000;
constexpr uint32_t DST = 0x0A803000;
constexpr uint32_t AGAIN = 0x80410721, INVAL = 0x80410722, STAT = 0x8041072F, ALIGN = 0x80410730,
                   NULLP = 0x80410731;

class SpursQueueTest : public kt::GuestMemoryTest {};

// Sets up the LF queue the other helpers use, at Q with its elements at BUF. Direction 3 selects
// the any-to-any form with its wait list.
uint32_t lf_init(uint32_t size, uint32_t depth, uint32_t dir = 1, uint32_t owner = TASKSET) {
    return (uint32_t)plain_call(_cellSpursLFQueueInitialize, owner, Q, BUF, size, depth, dir);
}

// Stages one 32-bit value at SRC, so it suits queues whose elements are 4 bytes.
uint32_t push(uint32_t value) {
    poke32(SRC, value);
    return (uint32_t)plain_call(_cellSpursLFQueuePushBody, Q, SRC);
}

// Takes one element from Q, whether an LF or a plain initialiser made it, since both share this
// pop body. The destination is filled with 0xDEADDEAD first, so a caller can tell a refused pop
// that copied nothing from one that wrote.
uint32_t pop(uint32_t* value) {
    poke32(DST, 0xDEADDEAD);
    const uint32_t rc = (uint32_t)plain_call(cellSpursQueuePopBody, Q, DST);
    *value = peek32(DST);
    return rc;
}

// Indices run from 0 to 2 x depth - 1 rather than to depth - 1, which keeps a full queue apart
// from an empty one: at depth 4, push 4 and pop 0 is full, while push 4 and pop 4 is empty.
TEST_F(SpursQueueTest, DepthFourRefusesTheFifthPushAndWrapsAtEight) {
    ASSERT_EQ(lf_init(4, 4), 0u);
    for (uint32_t i = 0; i < 4; i++) ASSERT_EQ(push(100 + i), 0u);
    EXPECT_EQ(push(104), AGAIN);
    uint32_t v;
    for (uint32_t i = 0; i < 4; i++) {
        ASSERT_EQ(pop(&v), 0u);
        EXPECT_EQ(v, 100 + i);
    }
    EXPECT_EQ(pop(&v), AGAIN);
    EXPECT_EQ(v, 0xDEADDEADu);
    // Four more pushes and pops take both indices round to 0.
    for (uint32_t i = 0; i < 4; i++) {
        ASSERT_EQ(push(200 + i), 0u);
        ASSERT_EQ(pop(&v), 0u);
        EXPECT_EQ(v, 200 + i);
    }
    // Eight pushes and eight pops at depth 4 bring each index to 8, which wraps to 0. The push
    // index and its copy are at +0x0E and +0x08, the pop index and its copy at +0x06 and +0x00.
    EXPECT_EQ(peek16(Q + 0x0E), 0u);
    EXPECT_EQ(peek16(Q + 0x08), 0u);
    EXPECT_EQ(peek16(Q + 0x06), 0u);
    EXPECT_EQ(peek16(Q + 0x00), 0u);
    ASSERT_EQ(push(300), 0u);
    // The size must also come out right after the wrap: push 1 less pop 0 is 1.
    ASSERT_EQ(plain_call(cellSpursQueueSize, Q, DST), 0u);
    EXPECT_EQ(peek32(DST), 1u);
}

TEST_F(SpursQueueTest, TheLastLfQueueKeepsItsFirstEightElements) {
    ASSERT_EQ(lf_init(4, 4), 0u);  // an earlier queue, forgotten by the next
    ASSERT_EQ(push(0x11111111), 0u);
    // Elements of 80 bytes are longer than the 64 bytes kept of each, and depth 16 leaves room for
    // a ninth push, which must not be recorded.
    constexpr uint32_t size = 80, q2 = Q + 0x200, buf2 = BUF + 0x4000;
    ASSERT_EQ(plain_call(_cellSpursLFQueueInitialize, TASKSET, q2, buf2, size, 16, 1), 0u);
    for (uint32_t i = 0; i < 9; i++) {
        // Each word holds the element number in its top byte and its own offset below, so a copy
        // from another element or offset would not match.
        for (uint32_t b = 0; b < size; b += 4) poke32(SRC + b, i << 24 | b);
        ASSERT_EQ(plain_call(_cellSpursLFQueuePushBody, q2, SRC), 0u);
    }
    ASSERT_EQ(push(0x22222222), 0u);  // not the queue initialised last
    std::lock_guard<std::mutex> g(g_ps3_lfq_lock);
    EXPECT_EQ(g_ps3_lfq_ea, q2);
    EXPECT_EQ(g_ps3_lfq_buf, buf2);
    EXPECT_EQ(g_ps3_lfq_size, size);
    EXPECT_EQ(g_ps3_lfq_depth, 16u);
    ASSERT_EQ(g_ps3_lfq_first_n, 8u);
    for (uint32_t i = 0; i < 8; i++) {
        SCOPED_TRACE(i);
        // Both sides are raw guest bytes, so they compare without a byte swap.
        const std::string want = kt::peek_bytes(buf2 + size * i, 64);
        EXPECT_EQ(memcmp(g_ps3_lfq_first[i], want.data(), 64), 0);
    }
}

TEST_F(SpursQueueTest, InitialisersWriteTheRecord) {
    ASSERT_EQ(lf_init(16, 8, 3, TASKSET), 0u);
    EXPECT_EQ(peek32(Q + 0x10), 16u);
    EXPECT_EQ(peek32(Q + 0x14), 8u);
    // Bit 0 of the stored buffer address marks an LF queue; the plain initialiser below stores the
    // bare address.
    EXPECT_EQ(kt::peek64(Q + 0x18), (uint64_t)BUF | 1);
    EXPECT_EQ(peek32(Q + 0x20), 0xFFFFFFFFu);
    EXPECT_EQ(peek32(Q + 0x24), 3u);
    EXPECT_EQ(peek32(Q + 0x28), 0xFFFFFFFFu);
    EXPECT_EQ(peek16(Q + 0x30), 0xFFFFu);
    EXPECT_EQ(peek16(Q + 0x50), 0xFFFFu);
    EXPECT_EQ(kt::peek64(Q + 0x70), TASKSET);
    // A nonzero word in the buffer shows that the plain initialiser clears the elements, not just
    // the record.
    poke32(BUF, 0x12345678);
    ASSERT_EQ(plain_call(_cellSpursQueueInitialize, 0, TASKSET, Q, BUF, 16, 8, 1), 0u);
    EXPECT_EQ(peek32(Q + 0x0C), 0u) << "the push index's word";
    EXPECT_EQ(peek32(Q + 0x14), 8u);
    EXPECT_EQ(kt::peek64(Q + 0x18), BUF);
    // The plain initialiser leaves this word 0 although 1 is passed last; the LF one stored its
    // direction, 3, here.
    EXPECT_EQ(peek32(Q + 0x24), 0u);
    EXPECT_EQ(peek32(BUF), 0u);
}

// A plain queue is empty from birth: its elements go in and come out in
// order, and its size counts them.
TEST_F(SpursQueueTest, APlainQueueIsEmptyAtFirstAndRoundTrips) {
    ASSERT_EQ(plain_call(_cellSpursQueueInitialize, 0, TASKSET, Q, BUF, 4, 4, 1), 0u);
    ASSERT_EQ(plain_call(cellSpursQueueSize, Q, DST), 0u);
    EXPECT_EQ(peek32(DST), 0u);
    uint32_t v = 0;
    EXPECT_EQ(pop(&v), AGAIN);
    for (uint32_t i = 0; i < 4; i++) {
        poke32(SRC, 0xA0 + i);
        ASSERT_EQ(plain_call(cellSpursQueuePushBody, Q, SRC), 0u) << i;
    }
    poke32(SRC, 0xFF);
    EXPECT_EQ(plain_call(cellSpursQueuePushBody, Q, SRC), AGAIN) << "full at its depth";
    ASSERT_EQ(plain_call(cellSpursQueueSize, Q, DST), 0u);
    EXPECT_EQ(peek32(DST), 4u);
    for (uint32_t i = 0; i < 4; i++) {
        ASSERT_EQ(pop(&v), 0u);
        EXPECT_EQ(v, 0xA0 + i);
    }
    EXPECT_EQ(pop(&v), AGAIN);
}

// Wait-list entries 0 and 1 name tasks 5 and 9 of the owner taskset.
void a2a_queue(uint16_t cursors) {
    ASSERT_EQ(lf_init(4, 8, 3, TASKSET), 0u);
    // Pop copy at 2, the pop index at 0, push at 2: empty, with room for
    // three to serve.
    poke16(Q + 0x00, 2);
    poke16(Q + 0x06, 0);
    poke16(Q + 0x08, 2);
    poke16(Q + 0x0E, 2);
    // The halfword packs three 5-bit cursors: first in bits 10 to 14, mark in bits 5 to 9, end in
    // bits 0 to 4. A value of 2 therefore lists entries 0 and 1.
    poke16(Q + 0x04, cursors);
    // An entry is two bytes with the task id in the second.
    kt::poke8(Q + 0x32, 0), kt::poke8(Q + 0x33, 5);
    kt::poke8(Q + 0x34, 0), kt::poke8(Q + 0x35, 9);
    // Clears the owner's signalled set, so that bits found there later come from the push under
    // test.
    for (uint32_t w = 0; w < 16; w += 4) poke32(TASKSET + 0x40 + w, 0);
}

TEST_F(SpursQueueTest, AnyToAnyPushSignalsTheListedTasksAndAdvancesTheCursor) {
    a2a_queue(2);  // first 0, mark 0, end 2
    ASSERT_EQ(push(77), 0u);
    // The push index was 2, so the element lands 2 x 4 bytes into the buffer.
    EXPECT_EQ(peek32(BUF + 8), 77u);
    // Task n is bit n counted from the top of the set: task 5 gives 0x04000000 and task 9 gives
    // 0x00400000.
    EXPECT_EQ(peek32(TASKSET + 0x40), (0x80000000u >> 5) | (0x80000000u >> 9));
    // The first cursor has caught up with the end, so both entries are used up; mark and end stay
    // as they were.
    EXPECT_EQ((peek16(Q + 0x04) >> 10) & 31, 2u);
    EXPECT_EQ(peek16(Q + 0x04) & 0x3FF, 2u);
    EXPECT_EQ(peek16(Q + 0x0E), 3u);
}

TEST_F(SpursQueueTest, AnInconsistentWaitListLeavesTheQueueUnchanged) {
    const struct {
        const char* name;
        uint16_t cursors;
        uint8_t entry_task;
    } cases[] = {
        {"end cursor 30", 30, 5},
        {"first cursor 31", (uint16_t)(31 << 10), 5},
        {"task id with bit 7", 2, 0x85},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        a2a_queue(c.cursors);
        // Must follow a2a_queue, which writes task 5 into this byte.
        kt::poke8(Q + 0x33, c.entry_task);
        // The snapshots span the whole 128-byte record and all 8 x 4 bytes of the buffer.
        const std::string before = kt::peek_bytes(Q, 128), buf = kt::peek_bytes(BUF, 32);
        EXPECT_EQ(push(77), STAT);
        EXPECT_EQ(kt::peek_bytes(Q, 128), before);
        EXPECT_EQ(kt::peek_bytes(BUF, 32), buf);
        EXPECT_EQ(peek32(TASKSET + 0x40), 0u);
    }
}

// Each side checks its own index and its copy of the other's: a push reads +0x0E and +0x00, a pop
// +0x06 and +0x08. A spoilt push index therefore leaves the pop working, while a spoilt depth,
// size or buffer stops both.
TEST_F(SpursQueueTest, MalformedRecordsAreRefusedCopyingNothing) {
    const struct {
        const char* name;
        uint32_t at;  // a 16-bit or 32-bit field to spoil
        uint32_t value;
        bool wide;
        // A push_rc of 0 means the push is not tried; a pop_rc of 0 means the pop must succeed.
        uint32_t push_rc, pop_rc;
    } cases[] = {
        {"negative pop index", 0x06, 0xFFFB, false, 0, INVAL},
        {"negative push index", 0x0E, 0x8000, false, INVAL, 0},
        {"pop index past 2 x depth", 0x06, 8, false, 0, INVAL},
        {"pop copy index past 2 x depth", 0x00, 9, false, INVAL, 0},
        {"depth 0", 0x14, 0, true, INVAL, INVAL},
        {"depth past 16384", 0x14, 16385, true, INVAL, INVAL},
        {"negative depth", 0x14, 0x80000000u, true, INVAL, INVAL},
        {"buffer past guest memory", 0x1C, 0xDFFFFFF8u, true, INVAL, INVAL},
        {"size 0", 0x10, 0, true, INVAL, INVAL},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(lf_init(4, 4), 0u);
        // One element must be present, or a pop with valid fields would answer AGAIN instead of 0.
        ASSERT_EQ(push(1), 0u);
        if (c.wide) poke32(Q + c.at, c.value);
        else poke16(Q + c.at, (uint16_t)c.value);
        if (c.push_rc) {
            const std::string before = kt::peek_bytes(Q, 128);
            EXPECT_EQ(push(2), c.push_rc);
            EXPECT_EQ(kt::peek_bytes(Q, 128), before);
        }
        uint32_t v;
        const uint32_t pop_rc = pop(&v);
        EXPECT_EQ(pop_rc, c.pop_rc);
        if (pop_rc) {
            EXPECT_EQ(v, 0xDEADDEADu);
        }
    }
    EXPECT_EQ(plain_call(cellSpursQueuePopBody, Q + 4, DST), ALIGN);
    EXPECT_EQ(plain_call(cellSpursQueuePopBody, 0, DST), NULLP);
    // An address outside guest memory gets the same answer as a null one.
    EXPECT_EQ(plain_call(_cellSpursLFQueuePushBody, 0xF0000000u, SRC), NULLP);
}

// Size x depth has to be computed in more than 32 bits: 0x00100000 x 0x1000 is 0x100000000, which
// would wrap to 0 and seem to fit.
TEST_F(SpursQueueTest, InitialisersRefuseBuffersOutsideGuestMemory) {
    const struct {
        const char* name;
        uint32_t buffer, size, depth, rc;
    } cases[] = {
        {"size x depth past the bound", 0xDFFF0000u, 0x1000, 0x100, INVAL},
        {"32-bit product would wrap", BUF, 0x00100000, 0x1000, INVAL},
        {"depth past 16384", BUF, 4, 20000, INVAL},
        {"null buffer", 0, 4, 4, NULLP},
        {"size 0", BUF, 0, 4, INVAL},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A marker in the record's first word, which must survive both refused calls.
        poke32(Q, 0x11111111);
        EXPECT_EQ(plain_call(_cellSpursLFQueueInitialize, TASKSET, Q, c.buffer, c.size, c.depth, 1), c.rc);
        EXPECT_EQ(plain_call(_cellSpursQueueInitialize, 0, TASKSET, Q, c.buffer, c.size, c.depth, 1), c.rc);
        EXPECT_EQ(peek32(Q), 0x11111111u);
    }
}

TEST_F(SpursQueueTest, BarrierTotalMustBeOneTo128) {
    constexpr uint32_t barrier = 0x0A804000;
    const struct {
        uint32_t taskset, barrier, total, rc;
    } cases[] = {
        {TASKSET, barrier, 0, INVAL},    {TASKSET, barrier, 129, INVAL},  {TASKSET, barrier, 1, 0},
        {TASKSET, barrier, 128, 0},      {TASKSET, barrier + 4, 1, ALIGN}, {0, barrier, 1, NULLP},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.total);
        EXPECT_EQ(plain_call(cellSpursBarrierInitialize, c.taskset, c.barrier, c.total), c.rc);
        // The total at +4 and the taskset at +0x34 are looked at only after a successful call.
        if (c.rc == 0) {
            EXPECT_EQ(peek32(barrier + 4), c.total);
            EXPECT_EQ(peek32(barrier + 0x34), TASKSET);
        }
    }
}

TEST_F(SpursQueueTest, FourThreadsPopEachElementExactlyOnce) {
    constexpr uint32_t n = 10000;
    // Depth 16384 is the largest accepted, and it holds all 10000 elements before a thread starts,
    // so the first failing pop means the queue is drained.
    ASSERT_EQ(lf_init(4, 16384), 0u);
    for (uint32_t i = 0; i < n; i++) ASSERT_EQ(push(i), 0u);
    std::mutex lock;
    std::vector<uint32_t> got;
    std::vector<std::thread> threads;
    for (uint32_t t = 0; t < 4; t++) {
        threads.emplace_back([&, t] {
            // Each thread pops to its own address; a shared one would let another pop overwrite
            // the element before it is read.
            const uint32_t dst = DST + 0x100 * t;
            std::vector<uint32_t> mine;
            while (plain_call(cellSpursQueuePopBody, Q, dst) == 0) mine.push_back(peek32(dst));
            std::lock_guard<std::mutex> l(lock);
            got.insert(got.end(), mine.begin(), mine.end());
        });
    }
    for (std::thread& t : threads) t.join();
    // The threads interleave freely, so order means nothing. Once sorted, n values equal to 0 to n
    // - 1 show that none was lost or taken twice.
    std::sort(got.begin(), got.end());
    ASSERT_EQ(got.size(), n);
    for (uint32_t i = 0; i < n; i++) ASSERT_EQ(got[i], i);
}

}  // namespace
