/*
 * Checks the memory system calls against guest memory: where blocks are placed, how much may be
 * allocated, what a failure leaves behind, and the container ids. The tests call the handlers
 * directly and read results back from guest memory at k_out. The allocator's state outlives a
 * single test, so the fixture initialises it again each time, and the exact addresses expected
 * depend on that and on the order of calls within a test. The last tests cover page protection and
 * allocation from several threads at once.
 */
#include "kit.h"
#include "host_pages.h"
#include "lv2_call.h"

#include <sys/mman.h>

#include <string>
#include <thread>
#include <vector>

#include "runtime/lv2/lv2_objects.h"
#include "runtime/lv2/lv2_syscalls.h"
#include "runtime/lv2/sys_memory.h"

namespace {

using kt::k_out;
using kt::lv2_call;

// The executable image for the allocators to skip, [start, end) pairs.
std::vector<std::pair<uint64_t, uint64_t>> g_image;
// Returns the highest end among the ranges that overlap [a, b), or a itself when the span is free.
// For [0x10000000, 0x10010000) and an image ending at 0x10023456 it gives 0x10023456, which the
// allocator still has to round up to 0x10030000. Ranges are compared with the span as asked, so a
// moved candidate needs a new query.
uint64_t image_query(uint64_t a, uint64_t b) {
    uint64_t m = a;
    for (auto& r : g_image)
        if (r.first < b && a < r.second && r.second > m) m = r.second;
    return m;
}

class SysMemory : public kt::GuestMemoryTest {
protected:
    // sys_memory_init also empties the allocation and container records, so every test starts with
    // 0x10000000 free and container id 1 next. The table only gives it somewhere to install the
    // handlers.
    void SetUp() override {
        static lv2_syscall_fn table[LV2_SYSCALL_SLOTS];
        sys_memory_init(table);
    }
    // The allocated address, or 0 with the error in *err.
    static uint32_t allocate(uint64_t size, uint64_t flags, int64_t* err = nullptr) {
        return kt::lv2_call_out(sys_memory_allocate, {size, flags, k_out}, err);
    }
};

TEST_F(SysMemory, FirstFitPlacement) {
    kt::StdCapture out(1);
    EXPECT_EQ(allocate(0x10000, 0), 0x10000000u);
    // Flag 0x400 selects 1 MiB units, so a size of 1 becomes 0x100000, as the log line below
    // shows. With flags 0 the unit is 64 KiB.
    EXPECT_EQ(allocate(1, 0x400), 0x10100000u) << "1 MiB aligned after the first block";
    // The log is compared as a whole, so it must be taken after exactly these two allocations.
    EXPECT_EQ(out.take(),
              "[sys_memory] allocate(size=0x10000, flags=0x0) -> 0x10000000\n"
              "[sys_memory] allocate(size=0x100000, flags=0x400) -> 0x10100000\n");
    EXPECT_EQ(allocate(0x20000, 0), 0x10010000u) << "first fit fills the gap";
    // Reaching into the thread-local storage window moves on past it.
    EXPECT_EQ(allocate(0xC00000, 0), 0x10200000u);
    // At 0x10E00000 this block would run up to 0x11000000 and meet the window, so it starts at
    // 0x11000000 instead.
    EXPECT_EQ(allocate(0x200000, 0), 0x11000000u);
    // The older gap from 0x10030000 to 0x10100000 holds only 0xD0000 bytes, too few for this
    // block, so the search goes on to 0x10E00000.
    EXPECT_EQ(allocate(0xE0000, 0), 0x10E00000u) << "the space below the window is still used";
}

TEST_F(SysMemory, ImageAndRegionEnd) {
    g_image = {{0x10000000, 0x10023456}, {0x12000000, 0x1C000000}};
    sys_memory_set_image_query(image_query);
    EXPECT_EQ(allocate(0x10000, 0), 0x10030000u);
    EXPECT_EQ(allocate(0x4000000, 0), 0x1C000000u) << "past the second range, ending exactly at the region's end";
    int64_t err = 0;
    // The three sizes add up to 0x6010000, well within the budget, so this failure comes from a
    // lack of contiguous space.
    EXPECT_EQ(allocate(0x2000000, 0, &err), 0u);
    EXPECT_EQ(err, LV2_ENOMEM) << "would end above 0x20000000";
    EXPECT_EQ(allocate(0x10000, 0), 0x10040000u) << "smaller requests still fit";
    // The ranges stay in g_image, but without the query they no longer shift placements; other
    // tests expect 0x10000000 to be free.
    sys_memory_set_image_query(nullptr);
}

TEST_F(SysMemory, BudgetAndFree) {
    EXPECT_EQ(allocate(0x0D4F0000, 0), 0x11000000u) << "does not fit below the thread-local window";
    // This brings the total to 0x0D4F0000 + 0x10000 = 0x0D500000, the whole budget. The next
    // request fails although the space from 0x10010000 is still free.
    EXPECT_EQ(allocate(0x10000, 0), 0x10000000u);
    int64_t err = 0;
    EXPECT_EQ(allocate(0x10000, 0, &err), 0u);
    EXPECT_EQ(err, LV2_ENOMEM) << "budget used up";
    EXPECT_EQ(lv2_call(sys_memory_free, {0x10001000}), LV2_EINVAL) << "not the start of an allocation";
    EXPECT_EQ(lv2_call(sys_memory_free, {0x10000000}), LV2_OK);
    EXPECT_EQ(lv2_call(sys_memory_free, {0x10000000}), LV2_EINVAL) << "already free";
    EXPECT_EQ(allocate(0x10000, 0), 0x10000000u) << "space and budget are back";
}

TEST_F(SysMemory, ZeroedOnAllocationKeptOnFree) {
    // Dirties the first and last words of the coming 64 KiB block, so that clearing only part of
    // it would be noticed.
    kt::poke32(0x10000000, 0xDEADBEEF);
    kt::poke32(0x1000FFFC, 0xDEADBEEF);
    ASSERT_EQ(allocate(0x10000, 0), 0x10000000u);
    EXPECT_EQ(kt::peek32(0x10000000), 0u);
    EXPECT_EQ(kt::peek32(0x1000FFFC), 0u);
    kt::poke32(0x10000010, 0x12345678);
    EXPECT_EQ(lv2_call(sys_memory_free, {0x10000000}), LV2_OK);
    EXPECT_EQ(kt::peek32(0x10000010), 0x12345678u) << "free leaves the pages as they are";
}

TEST_F(SysMemory, MalformedSizes) {
    // LV2_EINVAL is for sizes that are zero or do not fit 32 bits once rounded; LV2_ENOMEM is for
    // valid sizes that cannot be met. 0x0D500001 rounds up to 0x0D510000, one 64 KiB unit over the
    // budget.
    struct { uint64_t size, flags; int64_t want; } rows[] = {
        {0, 0, LV2_EINVAL},
        {0x100000000ull, 0, LV2_EINVAL},
        {0xFFFFFFFF, 0, LV2_EINVAL},       // rounding up to 64 KiB does not fit 32 bits
        {0xFFF00001, 0x400, LV2_EINVAL},   // nor to 1 MiB
        {0xFFFF0000, 0, LV2_ENOMEM},       // well formed, beyond the budget
        {0x0D500001, 0, LV2_ENOMEM},
    };
    for (auto& r : rows) {
        kt::poke32(k_out, 0xAAAAAAAA);
        EXPECT_EQ(lv2_call(sys_memory_allocate, {r.size, r.flags, k_out}), r.want) << std::hex << r.size;
        EXPECT_EQ(kt::peek32(k_out), 0xAAAAAAAAu) << "nothing written on failure";
    }
}

TEST_F(SysMemory, RecordTableFull) {
    // 1024 blocks of 64 KiB take 0x4000000 bytes, far below the budget, so the next failure is due
    // to the number of records.
    for (int i = 0; i < 1024; i++) ASSERT_NE(allocate(0x10000, 0), 0u) << i;
    int64_t err = 0;
    EXPECT_EQ(allocate(0x10000, 0, &err), 0u);
    EXPECT_EQ(err, LV2_ENOMEM);
}

TEST_F(SysMemory, PageAttribute) {
    ASSERT_EQ(allocate(0x10000, 0), 0x10000000u);
    ASSERT_EQ(allocate(0x100000, 0x400), 0x10100000u);
    // 0x101FFFFF is the last byte of the 1 MiB block and 0x10200000 the first one after it.
    // Addresses outside any allocation report 64 KiB pages.
    struct { uint32_t addr, page; } rows[] = {
        {0x10000000, 0x10000}, {0x10100000, 0x100000}, {0x101FFFFF, 0x100000},
        {0x10200000, 0x10000}, {0x00010000, 0x10000},
    };
    for (auto& r : rows) {
        // Fills all 24 bytes of the result first, so a field the call leaves unwritten, such as
        // the zero word at the end, is caught.
        kt::poke_bytes(k_out, std::string(24, '\xEE').data(), 24);
        EXPECT_EQ(lv2_call(sys_memory_get_page_attribute, {r.addr, k_out}), LV2_OK);
        EXPECT_EQ(kt::peek64(k_out), 0x40000u);
        EXPECT_EQ(kt::peek64(k_out + 8), 0x8u);
        EXPECT_EQ(kt::peek32(k_out + 16), r.page) << std::hex << r.addr;
        EXPECT_EQ(kt::peek32(k_out + 20), 0u);
    }
    // A zero output address is accepted and still gives LV2_OK.
    EXPECT_EQ(lv2_call(sys_memory_get_page_attribute, {0x10100000, 0}), LV2_OK);
}

TEST_F(SysMemory, UserMemorySize) {
    // The two words are 256 MiB and 192 MiB; neither equals the 0x0D500000 that BudgetAndFree can
    // allocate.
    EXPECT_EQ(lv2_call(sys_memory_get_user_memory_size, {k_out}), LV2_OK);
    EXPECT_EQ(kt::peek32(k_out), 0x10000000u);
    EXPECT_EQ(kt::peek32(k_out + 4), 0x0C000000u);
    EXPECT_EQ(lv2_call(sys_memory_get_user_memory_size, {0}), LV2_OK);
}

TEST_F(SysMemory, Containers) {
    // Each container's size follows from its id, so id 16 must later report 0x1000000.
    for (uint32_t want = 1; want <= 16; want++) {
        ASSERT_EQ(lv2_call(sys_memory_container_create, {k_out, 0x100000 * want}), LV2_OK);
        EXPECT_EQ(kt::peek32(k_out), want);
    }
    EXPECT_EQ(lv2_call(sys_memory_container_create, {k_out, 1}), LV2_EAGAIN) << "17th";
    EXPECT_EQ(lv2_call(sys_memory_container_destroy, {3}), LV2_OK);
    // The size is kept as given, without rounding. Reading back 0x777 instead of 0x300000 also
    // shows that the reused id took the new size.
    ASSERT_EQ(lv2_call(sys_memory_container_create, {k_out, 0x777}), LV2_OK);
    EXPECT_EQ(kt::peek32(k_out), 3u) << "the lowest free id comes back first";

    EXPECT_EQ(lv2_call(sys_memory_container_get_size, {3, k_out}), LV2_OK);
    EXPECT_EQ(kt::peek32(k_out), 0x777u);
    EXPECT_EQ(kt::peek32(k_out + 4), 0u);
    EXPECT_EQ(lv2_call(sys_memory_container_get_size, {16, k_out}), LV2_OK);
    EXPECT_EQ(kt::peek32(k_out), 0x1000000u);

    // Valid ids run from 1 to 16, so these are the nearest ones outside.
    for (uint64_t bad : {0ull, 17ull}) {
        EXPECT_EQ(lv2_call(sys_memory_container_destroy, {bad}), LV2_ESRCH) << bad;
        EXPECT_EQ(lv2_call(sys_memory_container_get_size, {bad, k_out}), LV2_ESRCH) << bad;
    }
    EXPECT_EQ(lv2_call(sys_memory_container_destroy, {5}), LV2_OK);
    EXPECT_EQ(lv2_call(sys_memory_container_destroy, {5}), LV2_ESRCH);
    EXPECT_EQ(lv2_call(sys_memory_container_get_size, {5, k_out}), LV2_ESRCH);
}

TEST_F(SysMemory, RegistrarInstallsAndResets) {
    ASSERT_EQ(allocate(0x10000, 0), 0x10000000u);
    ASSERT_EQ(lv2_call(sys_memory_container_create, {k_out, 1}), LV2_OK);
    // A fresh, zeroed table makes every entry found in it the work of this one call.
    lv2_syscall_fn table[LV2_SYSCALL_SLOTS] = {};
    sys_memory_init(table);
    kt::expect_installed(table, LV2_SYSCALL_SLOTS, {324, 325, 343, 348, 349, 351, 352});
    EXPECT_EQ(table[348], sys_memory_allocate);
    EXPECT_EQ(table[351], sys_memory_get_page_attribute);
    EXPECT_EQ(allocate(0x10000, 0), 0x10000000u) << "the table was cleared";
    ASSERT_EQ(lv2_call(sys_memory_container_create, {k_out, 1}), LV2_OK);
    EXPECT_EQ(kt::peek32(k_out), 1u);
}

TEST_F(SysMemory, MakeAccessibleStaysInsideTheMappableRange) {
    // The usable range is [0x10000, 0xE0000000). In the wrapping row, start plus length comes to
    // 0xF001 in 64 bits, which would pass a plain check against the top. The start is checked even
    // when the length is 0.
    struct { uint64_t ea, len; bool ok; } rows[] = {
        {0x10000, 1, true},
        {0xDFFFF000, 0x1000, true},
        {0xDFFFFFFF, 1, true},
        {0xDFFFF800, 0x800, true},        // the rounded length is kept below the top
        {0xFFF0, 0x10, false},            // the low pages
        {0x8000, 0x10000, false},
        {0xDFFFF000, 0x1001, false},      // crosses the top
        {0xE0000000, 0x1000, false},
        {0xFFFFF000, 0x1000, false},
        {0x10000, 0xFFFFFFFFFFFFF001ull, false},  // would wrap
        {0x10000, 0, true},
        {0x8000, 0, false},
    };
    for (auto& r : rows) EXPECT_EQ(sys_memory_make_accessible(r.ea, r.len), r.ok) << std::hex << r.ea << "+" << r.len;

    // A page made inaccessible (as a guard page is) becomes usable again.
    const uint32_t page = 0x30000000;
    ASSERT_EQ(mprotect(vm_base + page, 4096, PROT_NONE), 0);
    // An empty string means the host's protection could not be read, and the check is then
    // skipped.
    if (!kt::host_protection(vm_base + page).empty()) {
        EXPECT_EQ(kt::host_protection(vm_base + page).substr(0, 3), "---");
    }
    // Neither address nor length is page aligned, so the call has to widen them to the whole page;
    // the write below goes to the page's first word, outside the 16 bytes asked for.
    EXPECT_TRUE(sys_memory_make_accessible(page + 8, 16));
    kt::poke32(page, 0x11223344);
    EXPECT_EQ(kt::peek32(page), 0x11223344u);
}

}  // namespace

namespace {

TEST_F(SysMemory, ConcurrentAllocationsNeverOverlap) {
    constexpr int k_threads = 4, k_each = 40;
    std::vector<std::thread> threads;
    for (int t = 0; t < k_threads; t++) {
        threads.emplace_back([t] {
            for (int i = 0; i < k_each; i++) {
                // Every iteration has its own output word, so threads never share one: thread 1,
                // iteration 2 is index 42, at k_out + 0x1A8. The short-lived block's address goes
                // 0x1000 higher, beyond all 160 kept words.
                uint64_t out = k_out + 0x100 + 4 * (t * k_each + i);
                EXPECT_EQ(lv2_call(sys_memory_allocate, {0x10000, 0, out}), LV2_OK);
                // A second, freed again at once, keeps the first-fit search
                // and the free path busy on every thread.
                EXPECT_EQ(lv2_call(sys_memory_allocate, {0x10000, 0, out + 0x1000}), LV2_OK);
                EXPECT_EQ(lv2_call(sys_memory_free, {kt::peek32((uint32_t)out + 0x1000)}), LV2_OK);
            }
        });
    }
    // At most 160 kept and 4 short-lived blocks exist at once, within both the budget and the 1024
    // records, so no call above may fail. The results are read only after every thread has
    // finished.
    for (auto& th : threads) th.join();
    std::vector<uint32_t> got;
    for (int i = 0; i < k_threads * k_each; i++) got.push_back(kt::peek32(k_out + 0x100 + 4 * i));
    // Both adjacent_find and binary_search below need sorted addresses. All blocks are 64 KiB, so
    // distinct aligned addresses are enough to rule out overlap.
    std::sort(got.begin(), got.end());
    EXPECT_EQ(std::adjacent_find(got.begin(), got.end()), got.end()) << "an address was handed out twice";
    // First fit returns the lowest free place, so a kept block whose record had vanished could be
    // handed out again here.
    uint32_t next = allocate(0x10000, 0);
    EXPECT_FALSE(std::binary_search(got.begin(), got.end(), next)) << "the table lost a kept block";
}

}  // namespace
