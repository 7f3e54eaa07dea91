/*
 * Calls the address-reservation, memory and shared-memory syscalls with guest arguments, then
 * checks return codes, the words left in guest memory and, in one test, the text on stdout. The
 * fixture runs both init functions before each test, which puts the bump pointer back to
 * 0x40000000, so expected results can be written as absolute addresses. Inside a test the order of
 * calls matters, because a successful reservation or allocation moves the next address on.
 */
#include "kit.h"
#include "host_pages.h"
#include "lv2_call.h"

#include <sys/mman.h>

#include <cstring>
#include <string>

#include "runtime/lv2/lv2_objects.h"
#include "runtime/lv2/lv2_syscalls.h"
#include "runtime/lv2/sys_memory.h"
#include "runtime/lv2/sys_mmapper.h"

namespace {

using kt::k_out;
using kt::lv2_call;

class Mmapper : public kt::GuestMemoryTest {
protected:
    void SetUp() override {
        // The tests call the handlers by name, not through this table; it is here so that the init
        // functions can run and reset their state.
        static lv2_syscall_fn table[LV2_SYSCALL_SLOTS];
        sys_memory_init(table);
        sys_mmapper_init(table);
    }
    // The reserved start, or 0 with the error in *err.
    static uint32_t reserve(uint64_t size, uint64_t alignment, int64_t* err = nullptr) {
        return kt::lv2_call_out(sys_mmapper_allocate_address, {size, 0, alignment, k_out}, err);
    }
};

TEST_F(Mmapper, AllocateAddressArguments) {
    // The alignments are 0x30000 (a multiple of 64 KiB but no power of two), a value wider than 32
    // bits, and 0x10001. Cut to 32 bits, 1ull << 32 would become 0, which is a valid alignment, so
    // the check has to see the full register. The same holds for the last size, which would become
    // the refused size 0.
    struct { uint64_t size, alignment; } bad[] = {
        {0x10000, 0x30000}, {0x10000, 1ull << 32}, {0x10000, 0x10001}, {0, 0}, {1ull << 32, 0},
    };
    for (auto& b : bad) {
        int64_t err = 0;
        EXPECT_EQ(reserve(b.size, b.alignment, &err), 0u);
        EXPECT_EQ(err, LV2_EINVAL) << std::hex << b.size << " @" << b.alignment;
    }
    // Still the very first address: the refused calls above reserved nothing.
    EXPECT_EQ(reserve(0x10000, 0), 0x40000000u);
    EXPECT_EQ(reserve(0x10000, 0), 0x40010000u) << "64 KiB higher";
    // The bump pointer stands at 0x40020000 and is raised to the next 1 MiB boundary, 0x40100000.
    EXPECT_EQ(reserve(0x1000, 0x100000), 0x40100000u);
    EXPECT_EQ(reserve(0x1000, 0x1000), 0x40200000u) << "the size was rounded up to the alignment";
    EXPECT_EQ(lv2_call(sys_mmapper_free_address, {0x40000000}), LV2_OK);
    // The previous call asked for only 0x1000 bytes at 0x40200000, yet the next start is a full 64
    // KiB on. The freed 0x40000000 is not reused.
    EXPECT_EQ(reserve(0x10000, 0), 0x40210000u) << "addresses are never given back";
}

TEST_F(Mmapper, RegistrarInstallsAndResets) {
    // Moves the bump pointer first, so that the same address at the end can only come from the
    // init call.
    ASSERT_EQ(reserve(0x10000, 0), 0x40000000u);
    lv2_syscall_fn table[LV2_SYSCALL_SLOTS] = {};
    sys_mmapper_init(table);
    kt::expect_installed(table, LV2_SYSCALL_SLOTS, {330, 331, 332, 334, 341, 342});
    EXPECT_EQ(table[330], sys_mmapper_allocate_address);
    EXPECT_EQ(table[342], sys_mmapper_allocate_memory_from_container);
    EXPECT_EQ(reserve(0x10000, 0), 0x40000000u) << "the bump pointer restarted";
}

TEST_F(Mmapper, PlacementSkipsTheOtherRegions) {
    // The rows share one bump pointer, so their order is part of the test. The first ends at
    // 0x4FFF0000; adding 0x20000 would give 0x50010000, so the second moves on to 0x59000000. The
    // third starts at 0x59020000, and 0x59020000 + 0x6FE0000 is exactly 0x60000000, which is still
    // allowed. The fifth would run from 0x70020000 to 0xC0020000 and fails.
    struct { uint64_t size; uint32_t want; } rows[] = {
        {0x0FFF0000, 0x40000000},
        {0x20000, 0x59000000},      // would end above 0x50000000, and at 0x58000000 it reaches the audio rings
        {0x6FE0000, 0x59020000},    // ends exactly at 0x60000000
        {0x20000, 0x70000000},      // past the sys_vm area
        {0x50000000, 0},            // would end above 0xC0000000
        {0x10000, 0x70020000},      // the failure left the bump pointer alone
    };
    for (auto& r : rows) {
        int64_t err = 0;
        EXPECT_EQ(reserve(r.size, 0, &err), r.want) << std::hex << r.size;
        if (r.want == 0) {
            EXPECT_EQ(err, LV2_ENOMEM);
        }
    }
}

// Stands in for a loaded image at [0x40000000, 0x40123456). For a range [a, b) that overlaps it
// the result is the image's end, the place to go on searching; otherwise it is a itself, meaning
// no conflict.
uint64_t image_query(uint64_t a, uint64_t b) {
    const uint64_t lo = 0x40000000, hi = 0x40123456;
    return (lo < b && a < hi && hi > a) ? hi : a;
}

TEST_F(Mmapper, PlacementSkipsTheImage) {
    sys_memory_set_image_query(image_query);
    // The first candidate, 0x40000000, hits the image and the query answers 0x40123456, which is
    // then rounded up to the next 64 KiB boundary.
    EXPECT_EQ(reserve(0x10000, 0), 0x40130000u);
    // The query is set outside SetUp, so it is taken out here to keep it from moving the addresses
    // of other tests.
    sys_memory_set_image_query(nullptr);
}

TEST_F(Mmapper, ReservationTableFull) {
    // 1024 reservations of 64 KiB reach only 0x44000000, well below the 0x50000000 limit, so the
    // next failure comes from the number of entries and not from lack of address space.
    for (int i = 0; i < 1024; i++) ASSERT_NE(reserve(0x10000, 0), 0u) << i;
    int64_t err = 0;
    EXPECT_EQ(reserve(0x10000, 0, &err), 0u);
    EXPECT_EQ(err, LV2_ENOMEM);
}

TEST_F(Mmapper, SearchAndMap) {
    uint32_t got = 0;
    EXPECT_EQ(sys_mmapper_search_map_address(0, 0x100000, &got), LV2_EINVAL) << "no reservation yet";
    ASSERT_EQ(reserve(0x200000, 0x100000), 0x40000000u);
    ASSERT_EQ(reserve(0x400000, 0x100000), 0x40200000u);

    EXPECT_EQ(sys_mmapper_search_map_address(0, 0, &got), LV2_EINVAL);
    EXPECT_EQ(sys_mmapper_search_map_address(0, 0x100000, nullptr), LV2_EINVAL);
    // The second reservation covers 0x40200000 up to but not including 0x40600000, so this is the
    // first address outside it.
    EXPECT_EQ(sys_mmapper_search_map_address(0x40600000, 0x1000, &got), LV2_EINVAL) << "in no reservation";

    // A 1 MiB size fits twice into the 2 MiB reservation.
    EXPECT_EQ(sys_mmapper_search_map_address(0, 0x100000, &got), LV2_OK);
    EXPECT_EQ(got, 0x40000000u);
    EXPECT_EQ(sys_mmapper_search_map_address(0, 0x100000, &got), LV2_OK);
    EXPECT_EQ(got, 0x40100000u);
    got = 0x1234;
    // A start of 0 picks the first reservation and stays there: the second one is still empty, but
    // the search does not move on to it. The output word keeps its old value on failure.
    EXPECT_EQ(sys_mmapper_search_map_address(0, 0x100000, &got), LV2_ENOMEM);
    EXPECT_EQ(got, 0x1234u);

    // A hint inside the second reservation, beyond its cursor.
    EXPECT_EQ(sys_mmapper_search_map_address(0x40250000, 0x1000, &got), LV2_OK);
    // The hint is rounded up to the reservation's 1 MiB alignment, and the 0x1000 bytes use up a
    // whole 1 MiB unit, leaving the cursor at 0x40400000.
    EXPECT_EQ(got, 0x40300000u);
    EXPECT_EQ(sys_mmapper_search_map_address(0x40200000, 0x180000, &got), LV2_OK);
    EXPECT_EQ(got, 0x40400000u) << "continues after the cursor";
    // The 0x180000 bytes placed at 0x40400000 leave no free 1 MiB unit before 0x40600000, so even
    // one byte no longer fits.
    EXPECT_EQ(sys_mmapper_search_map_address(0x40200000, 0x1, &got), LV2_ENOMEM);
}

TEST_F(Mmapper, AllocateMemory) {
    EXPECT_EQ(lv2_call(sys_mmapper_allocate_memory, {k_out, 0}), LV2_EINVAL);
    kt::StdCapture out(1);
    // 0x1234 is rounded up to 0x2000, hence the step between the addresses.
    uint32_t want[] = {0x40000000, 0x40002000, 0x40004000, 0x40006000, 0x40008000};
    for (uint32_t w : want) {
        ASSERT_EQ(lv2_call(sys_mmapper_allocate_memory, {k_out, 0x1234}), LV2_OK);
        EXPECT_EQ(kt::peek32(k_out), w);
    }
    // A bad out-pointer is refused before anything is allocated.
    for (uint64_t bad : {0ull, 0xFFFFFFFEull})
        EXPECT_EQ(lv2_call(sys_mmapper_allocate_memory, {bad, 0x1000}), LV2_EFAULT) << bad;
    ASSERT_EQ(lv2_call(sys_mmapper_allocate_memory, {k_out, 0x1000}), LV2_OK);
    // Directly after the fifth block (0x40008000 + 0x2000), which shows that the two refused calls
    // used up no address.
    EXPECT_EQ(kt::peek32(k_out), 0x4000A000u);
    // Six allocations succeeded during the capture, but only the first four are logged.
    EXPECT_EQ(out.take(),
              "[sys_memory] mmapper_allocate_memory size=0x1234 -> 0x40000000\n"
              "[sys_memory] mmapper_allocate_memory size=0x1234 -> 0x40002000\n"
              "[sys_memory] mmapper_allocate_memory size=0x1234 -> 0x40004000\n"
              "[sys_memory] mmapper_allocate_memory size=0x1234 -> 0x40006000\n");
    kt::poke32(k_out, 0xAAAAAAAA);
    EXPECT_EQ(lv2_call(sys_mmapper_allocate_memory_from_container, {0x1000, 1, 0, k_out}), LV2_OK);
    EXPECT_EQ(kt::peek32(k_out), 0xAAAAAAAAu) << "writes nothing";
}

TEST_F(Mmapper, SharedMemory) {
    // Ids count up from 1 and there are 64 of them; the 65th request below gets LV2_EAGAIN. The
    // size 0x1800 is no multiple of the page size on purpose, for the rounding check further down.
    for (uint32_t want = 1; want <= 64; want++) {
        ASSERT_EQ(lv2_call(sys_mmapper_allocate_shared_memory, {0xABCD0000ull + want, 0x1800, 0, k_out}), LV2_OK);
        EXPECT_EQ(kt::peek32(k_out), want);
    }
    EXPECT_EQ(lv2_call(sys_mmapper_allocate_shared_memory, {1, 0x1000, 0, k_out}), LV2_EAGAIN);

    for (uint64_t bad : {0ull, 65ull, 0xFFFFFFFFull})
        EXPECT_EQ(lv2_call(sys_mmapper_map_shared_memory, {0x30000000, bad, 0}), LV2_ESRCH) << bad;

    // The whole rounded size (0x2000) is made accessible and zeroed.
    const uint32_t at = 0x30000000;
    // Marks the first and last word of the rounded range and the first word after it. This has to
    // come before the mprotect, which makes the second page unwritable.
    kt::poke32(at, 0xDEADBEEF);
    kt::poke32(at + 0x1FFC, 0xDEADBEEF);
    kt::poke32(at + 0x2000, 0xCAFEF00D);
    ASSERT_EQ(mprotect(vm_base + at + 0x1000, 0x1000, PROT_NONE), 0);
    EXPECT_EQ(lv2_call(sys_mmapper_map_shared_memory, {at, 1, 0}), LV2_OK);
    EXPECT_EQ(kt::peek32(at), 0u);
    EXPECT_EQ(kt::peek32(at + 0x1FFC), 0u);
    EXPECT_EQ(kt::peek32(at + 0x2000), 0xCAFEF00Du) << "nothing beyond the rounded size";
    // The address is taken as given: mapping it twice is allowed.
    EXPECT_EQ(lv2_call(sys_mmapper_map_shared_memory, {at, 2, 0}), LV2_OK);
}

TEST_F(Mmapper, SharedMemoryOutsideGuestMemoryIsRefused) {
    ASSERT_EQ(lv2_call(sys_mmapper_allocate_shared_memory, {1, 0x2000, 0, k_out}), LV2_OK);
    const uint32_t id = kt::peek32(k_out);

    // A read-only sentinel page right above the reservation, when the host
    // leaves that address free, and a read-only low guest page.
    uint8_t* above = vm_base + VM_RESERVATION_SIZE;
    // MAP_FIXED_NOREPLACE fails instead of replacing an existing mapping. A kernel that does not
    // know the flag treats the address as a hint and may map elsewhere, so the result is compared
    // with the wanted address and a stray page is unmapped.
    void* got = mmap(above, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
    bool sentinel = got == above;
    if (got != MAP_FAILED && !sentinel) munmap(got, 4096);
    if (sentinel) {
        memset(above, 0xAB, 4096);
        ASSERT_EQ(mprotect(above, 4096, PROT_READ), 0);
    }
    const uint32_t low = 0x8000;
    memset(vm_base + low, 0xCD, 4096);
    ASSERT_EQ(mprotect(vm_base + low, 4096, PROT_READ), 0);

    // With a size of 0x2000, 0xE000 ends exactly at 0x10000 and so lies wholly in the low area.
    // 0xDFFFF000 starts inside guest memory but ends at 0xE0001000, past the top. 0xFFFFF000 would
    // wrap around in 32 bits, and 0x100008000 would turn into 0x8000 if its upper half were
    // dropped.
    uint64_t bad[] = {0, 0x8000, 0xE000, 0xDFFFF000, 0xE0000000, 0xF0000000, 0xFFFFF000, 0x100008000ull};
    for (uint64_t ea : bad)
        EXPECT_EQ(lv2_call(sys_mmapper_map_shared_memory, {ea, id, 0}), LV2_EFAULT) << std::hex << ea;

    // An empty string means the host gives no protection data, and then only the page contents are
    // checked.
    if (!kt::host_protection(vm_base + low).empty()) {
        EXPECT_EQ(kt::host_protection(vm_base + low).substr(0, 3), "r--");
    }
    EXPECT_EQ(vm_base[low], 0xCD);
    EXPECT_EQ(vm_base[low + 4095], 0xCD);
    // Makes the page writable again so that later users of guest memory do not fault on it.
    mprotect(vm_base + low, 4096, PROT_READ | PROT_WRITE);
    if (sentinel) {
        if (!kt::host_protection(above).empty()) {
            EXPECT_EQ(kt::host_protection(above).substr(0, 3), "r--");
        }
        EXPECT_EQ(above[0], 0xAB);
        EXPECT_EQ(above[4095], 0xAB);
        munmap(above, 4096);
    }
    // A range ending exactly at the top is fine.
    EXPECT_EQ(lv2_call(sys_mmapper_map_shared_memory, {0xDFFFE000, id, 0}), LV2_OK);
}

}  // namespace
