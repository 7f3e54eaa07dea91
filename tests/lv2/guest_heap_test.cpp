#include "fresh_process.h"
#include "kit.h"

#include <algorithm>
#include <thread>
#include <vector>

#include "runtime/lv2/guest_heap.h"

namespace {

// Each test starts from an empty arena and gives it back.
class GuestHeap : public kt::GuestMemoryTest {
protected:
    void SetUp() override { xq_heap_reset(); }
    void TearDown() override { xq_heap_reset(); }
};

uint64_t malloc_(uint32_t size) { return _sys_malloc(size, 0, 0, 0, 0, 0, 0, 0); }
uint64_t memalign_(uint32_t align, uint32_t size) { return _sys_memalign(align, size, 0, 0, 0, 0, 0, 0); }
uint64_t free_(uint64_t u) { return _sys_free(u, 0, 0, 0, 0, 0, 0, 0); }
uint64_t realloc_(uint64_t u, uint32_t size) { return _sys_realloc(u, size, 0, 0, 0, 0, 0, 0); }

struct header {
    uint32_t magic, bin, off;
};
header header_of(uint32_t u) { return {kt::peek32(u - 12), kt::peek32(u - 8), kt::peek32(u - 4)}; }

TEST_F(GuestHeap, AllocationAddressesAndHeaders) {
    // One fresh arena, requests in order: the user address, bin and raw block
    // start that the bins and the alignment rule give for each.
    struct { uint32_t align, size, user, bin, raw; } rows[] = {
        {16, 0, 0x50000010, 5, 0x50000000},      // need 32
        {16, 1, 0x50000030, 6, 0x50000020},      // need 33
        {128, 100, 0x50000080, 8, 0x50000060},   // need 244; first multiple of 128 at or above raw + 16
        {16, 16, 0x50000170, 6, 0x50000160},     // need 48
        {4096, 0, 0x50001000, 13, 0x500001A0},   // need 4112
        {16, 0xFFF0, 0x500021B0, 17, 0x500021A0},// need 0x10010: bin 17, not 16
    };
    for (auto& r : rows) {
        uint64_t u = r.align == 16 ? malloc_(r.size) : memalign_(r.align, r.size);
        EXPECT_EQ(u, r.user) << std::hex << r.align << "/" << r.size;
        header h = header_of(r.user);
        EXPECT_EQ(kt::peek_bytes(r.user - 12, 4), "XQHP");
        EXPECT_EQ(h.magic, XQ_HEAP_MAGIC);
        EXPECT_EQ(h.bin, r.bin) << std::hex << r.align << "/" << r.size;
        EXPECT_EQ(h.off, r.user - r.raw) << std::hex << r.align << "/" << r.size;
    }
}

TEST_F(GuestHeap, AlignmentThatIsNoPowerOfTwoIsRoundedUp) {
    // Rounded up, the block is aligned to the next power of two and the
    // header and the whole request stay inside its raw block, so blocks never
    // overlap one another.
    struct { uint32_t align, size, want_align; } rows[] = {
        {24, 100, 32}, {48, 1000, 64}, {100, 5, 128}, {0x30000, 0x100, 0x40000}, {17, 17, 32},
        {0x7FFFFFFF, 1, 0},  // rounds to 2^31: no bin holds it
        {0xFFFFFFFF, 1, 0},
    };
    std::vector<std::pair<uint64_t, uint64_t>> spans;  // [U - 12, U + size)
    for (auto& r : rows) {
        uint64_t u = memalign_(r.align, r.size);
        if (r.want_align == 0) {
            EXPECT_EQ(u, 0u) << "align " << r.align;
            continue;
        }
        ASSERT_NE(u, 0u) << "align " << r.align;
        EXPECT_EQ(u % r.want_align, 0u) << "align " << r.align;
        header h = header_of((uint32_t)u);
        EXPECT_GE(h.off, 12u);
        EXPECT_LE(h.off + (uint64_t)r.size, 1ull << h.bin) << "align " << r.align;
        spans.push_back({u - 12, u + r.size});
    }
    std::sort(spans.begin(), spans.end());
    for (size_t i = 1; i < spans.size(); i++) EXPECT_LE(spans[i - 1].second, spans[i].first);
}

TEST_F(GuestHeap, FreedBlockServesItsBinOnly) {
    uint64_t a = malloc_(40);      // bin 7
    uint64_t b = malloc_(40);
    EXPECT_EQ(free_(a), 0u);
    EXPECT_EQ(kt::peek32((uint32_t)a - 12), 0u) << "the magic is cleared";
    uint64_t other = malloc_(200);  // bin 9: carved, not the freed bin-7 block
    EXPECT_NE(other, a);
    EXPECT_GT(other, b);
    EXPECT_EQ(malloc_(41), a) << "same bin: the freed block comes back";
    free_(a);
    uint64_t c = memalign_(32, 30);  // need 78: bin 7 again, the same raw block
    EXPECT_EQ(c - header_of((uint32_t)c).off, a - 16);
}

TEST_F(GuestHeap, ExhaustionFailsAndLeavesTheArenaUsable) {
    struct { uint32_t size; bool fits; } rows[] = {
        {0, true},                // bin 5 at 0x50000000
        {0x4000000, false},       // 64 MiB + header needs bin 27, which no longer fits
        {0x3000000, true},        // bin 26 (64 MiB)
        {0x3000000, false},       // a second one ends beyond 0x58000000
        {0x40000000, false},      // more than 2^30: bin 31, never carved
        {0xFFFFFFFF, false},      // the need does not wrap round to a small bin
        {1, true},                // small requests are still served
    };
    for (auto& r : rows) {
        uint64_t u = malloc_(r.size);
        if (r.fits) EXPECT_NE(u, 0u) << std::hex << r.size;
        else EXPECT_EQ(u, 0u) << std::hex << r.size;
    }
}

TEST_F(GuestHeap, FreeOfForeignAddressesIsRefused) {
    uint64_t live = malloc_(40);
    uint64_t dead = malloc_(40);
    free_(dead);

    uint64_t clobbered = malloc_(40);  // takes the freed block again
    ASSERT_EQ(clobbered, dead);
    kt::poke32((uint32_t)clobbered - 8, 40);  // impossible bin

    // A forged header beyond the carved part of the arena.
    const uint32_t forged = 0x57000010;
    kt::poke_bytes(forged - 12, "XQHP", 4);
    kt::poke32(forged - 8, 7);
    kt::poke32(forged - 4, 16);

    uint64_t foreign[] = {0x4FFFFFF0, 0x4FFFFFFF, 0x58000000, 0x58000010, 0x10000000, clobbered, forged, 0};
    for (uint64_t u : foreign) EXPECT_EQ(free_(u), 0u) << std::hex << u;
    uint64_t twice = malloc_(40);
    EXPECT_EQ(free_(twice), 0u);
    EXPECT_EQ(free_(twice), 0u);

    // Only the one real free reached a list, once: the next bin-7 request
    // gets it back and the one after is carved.
    EXPECT_EQ(malloc_(40), twice);
    uint64_t carved = malloc_(40);
    for (uint64_t u : {live, clobbered, twice, (uint64_t)forged}) EXPECT_NE(carved, u);
    EXPECT_GT(carved, twice);
}

TEST_F(GuestHeap, HeaderWithRawBlockBelowTheArenaIsRefused) {
    uint64_t u = malloc_(0);  // 0x50000010, raw 0x50000000
    ASSERT_EQ(u, 0x50000010u);
    kt::poke32((uint32_t)u - 4, 0x20);  // raw would be 0x4FFFFFF0
    EXPECT_EQ(free_(u), 0u);
    EXPECT_EQ(kt::peek_bytes((uint32_t)u - 12, 4), "XQHP") << "refused: the block stays as it was";
    EXPECT_NE(malloc_(0), 0x4FFFFFF0u + 16);
}

TEST_F(GuestHeap, Realloc) {
    // realloc(0, n) is malloc(n).
    uint64_t first = realloc_(0, 40);
    EXPECT_EQ(first, 0x50000010u);
    EXPECT_EQ(header_of((uint32_t)first).bin, 7u);

    // realloc(U, 0) frees U.
    EXPECT_EQ(realloc_(first, 0), 0u);
    EXPECT_EQ(malloc_(40), first);

    // A bin-6 block (64 bytes): growing copies the 64 bytes of the raw
    // block's size, shrinking copies only the new size. A freed bin-8 block
    // in front of it receives the grown copy.
    uint64_t spare = malloc_(100);
    free_(spare);
    uint64_t u = malloc_(1);
    ASSERT_EQ(header_of((uint32_t)u).bin, 6u);
    std::string pattern, other;
    for (int i = 0; i < 80; i++) pattern.push_back((char)(0xA0 + i));
    for (int i = 0; i < 64; i++) other.push_back((char)(0x30 + i));
    kt::poke_bytes((uint32_t)u, pattern.data(), pattern.size());

    uint64_t grown = realloc_(u, 100);
    ASSERT_EQ(grown, spare);
    EXPECT_EQ(kt::peek32((uint32_t)u - 12), 0u) << "the old block is freed";
    EXPECT_EQ(kt::peek_bytes((uint32_t)grown, 64), pattern.substr(0, 64));
    EXPECT_EQ(kt::peek_bytes((uint32_t)grown + 64, 36), std::string(36, '\0'));

    uint64_t v = malloc_(1);
    kt::poke_bytes((uint32_t)v, other.data(), other.size());
    uint64_t shrunk = realloc_(v, 10);
    ASSERT_NE(shrunk, 0u);
    EXPECT_EQ(kt::peek_bytes((uint32_t)shrunk, 10), other.substr(0, 10));
    EXPECT_NE(kt::peek8((uint32_t)shrunk + 10), (uint8_t)other[10]);

    // A failing reallocation keeps the old block.
    EXPECT_EQ(realloc_(grown, 0x40000000), 0u);
    EXPECT_EQ(kt::peek_bytes((uint32_t)grown - 12, 4), "XQHP");
    EXPECT_EQ(kt::peek_bytes((uint32_t)grown, 64), pattern.substr(0, 64));

    // An address that is no heap block is copied for the new size and left alone.
    kt::poke_bytes(0x10000000, "foreign!", 8);
    uint64_t copy = realloc_(0x10000000, 8);
    EXPECT_EQ(kt::peek_bytes((uint32_t)copy, 8), "foreign!");
}

TEST_F(GuestHeap, HeapRecords) {
    kt::StdCapture out(1);
    const uint32_t ea = 0x10000100;
    for (uint32_t want = 1; want <= 16; want++) {
        EXPECT_EQ(sys_heap_create_heap(ea, 0, 0x1000 * want, 0, 0, 0, 0, 0), 0u);
        EXPECT_EQ(kt::peek32(ea), want);
    }
    kt::poke32(ea, 0xDEADBEEF);
    EXPECT_EQ(sys_heap_create_heap(ea, 0, 5, 0, 0, 0, 0, 0), 0x80010004u) << "17th";
    EXPECT_EQ(kt::peek32(ea), 0xDEADBEEFu);
    EXPECT_EQ(sys_heap_create_heap(0, 0, 5, 0, 0, 0, 0, 0), 0x8001000Du);
    EXPECT_EQ(sys_heap_create_heap(0xE0000000, 0, 5, 0, 0, 0, 0, 0), 0x8001000Du);

    EXPECT_EQ(sys_heap_destroy_heap(3, 0, 0, 0, 0, 0, 0, 0), 0u);
    EXPECT_EQ(sys_heap_destroy_heap(3, 0, 0, 0, 0, 0, 0, 0), 0x80010005u);
    EXPECT_EQ(sys_heap_create_heap(ea, 0, 7, 0, 0, 0, 0, 0), 0u);
    EXPECT_EQ(kt::peek32(ea), 17u) << "ids keep counting; the freed record is reused";

    EXPECT_EQ(_sys_heap_create_heap(0, 0, 0, 0, 0, 0, 0, 0), 256u);
    EXPECT_EQ(sys_heap_create_heap_ret(0, 0, 0, 0, 0, 0, 0, 0), 257u);
    EXPECT_EQ(_sys_heap_delete_heap(256, 0, 0, 0, 0, 0, 0, 0), 0x80010005u);
    EXPECT_EQ(_sys_heap_delete_heap(17, 0, 0, 0, 0, 0, 0, 0), 0u);

    std::string s = out.take();
    EXPECT_EQ(s.substr(0, 47), "[sysPrxForUser] sys_heap_create_heap(size=4096)");
    EXPECT_NE(s.find("[sysPrxForUser] sys_heap_destroy_heap(id=3)\n"), std::string::npos);
    EXPECT_NE(s.find("[sysPrxForUser] sys_heap_destroy_heap(id=256)\n"), std::string::npos);
}

TEST_F(GuestHeap, PlainHandlersShareOneArena) {
    uint64_t a = sys_heap_malloc(1, 40, 0, 0, 0, 0, 0, 0);
    uint64_t b = _sys_heap_memalign(2, 64, 10, 0, 0, 0, 0, 0);
    EXPECT_EQ(b % 64, 0u);
    EXPECT_EQ(sys_heap_free(7, a, 0, 0, 0, 0, 0, 0), 0u) << "any heap frees any block";
    EXPECT_EQ(_sys_heap_malloc(9, 40, 0, 0, 0, 0, 0, 0), a);
    EXPECT_EQ(_sys_heap_free(0, b, 0, 0, 0, 0, 0, 0), 0u);
    EXPECT_EQ(sys_heap_memalign(0, 64, 10, 0, 0, 0, 0, 0), b);
}

TEST_F(GuestHeap, DebugLog) {
    KT_NEEDS_FRESH_PROCESS("SYS_HEAP_DBG");
    kt::set_switch("SYS_HEAP_DBG", "");
    kt::StdCapture err(2);
    uint64_t u = malloc_(0);
    uint64_t v = memalign_(128, 100);
    free_(u);
    free_(0x4FFFFFF0);  // refused before any message
    (void)v;
    EXPECT_EQ(err.take(),
              "[heap] alloc size=0 align=16 -> 0x50000010 (raw 0x50000000, bin 5)\n"
              "[heap] alloc size=100 align=128 -> 0x50000080 (raw 0x50000020, bin 8)\n"
              "[heap] free  0x50000010 (bin 5)\n");
}

TEST_F(GuestHeap, ConcurrentAllocationsNeverOverlap) {
    constexpr int k_threads = 4, k_rounds = 2000;
    std::vector<std::vector<std::pair<uint32_t, uint32_t>>> live(k_threads);
    std::vector<std::thread> threads;
    for (int t = 0; t < k_threads; t++) {
        threads.emplace_back([t, &live] {
            std::vector<uint32_t> mine;
            for (int i = 0; i < k_rounds; i++) {
                uint32_t size = (uint32_t)((i * 37 + t * 11) % 300);
                mine.push_back((uint32_t)malloc_(size));
                if (i % 3 == 2) {
                    free_(mine[mine.size() - 2]);
                    mine.erase(mine.end() - 2);
                }
            }
            for (uint32_t u : mine) live[t].push_back({u - 12, u + (1u << kt::peek32(u - 8)) - kt::peek32(u - 4)});
        });
    }
    for (auto& th : threads) th.join();
    std::vector<std::pair<uint32_t, uint32_t>> all;
    for (auto& v : live) all.insert(all.end(), v.begin(), v.end());
    std::sort(all.begin(), all.end());
    for (size_t i = 1; i < all.size(); i++) ASSERT_LE(all[i - 1].second, all[i].first);
}

}  // namespace
