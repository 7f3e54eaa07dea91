/*
 * Drives the guest virtual-memory syscalls through the kit's call helpers and checks the results,
 * the printed log and the region records in g_sys_vm_maps. Regions come from one area, 0x60000000
 * to 0x6FFFFFFF, handed out by a pointer that only moves up until sys_vm_init restarts it. The
 * records and that pointer are global, so the fixture runs sys_vm_init before each test, and the
 * exact addresses expected here depend on it. Mapping comes first in a test; unmap, append and
 * return then name the region by its start address.
 */
#include "kit.h"
#include "lv2_call.h"

#include <sys/mman.h>

#include <algorithm>

#include "runtime/lv2/lv2_objects.h"
#include "runtime/lv2/lv2_syscalls.h"
#include "runtime/lv2/sys_vm.h"

namespace {

using kt::k_out;
using kt::lv2_call;

class SysVm : public kt::GuestMemoryTest {
protected:
    void SetUp() override {
        static lv2_syscall_fn table[LV2_SYSCALL_SLOTS];
        sys_vm_init(table);
    }
    static uint32_t map(uint32_t vsize, uint32_t psize, int64_t* err = nullptr) {
        return kt::lv2_call_out(sys_vm_memory_map, {vsize, psize, 0, 0, 0, k_out}, err);
    }
    // Reads the physical size straight from the records, since no syscall used here reports it.
    // 0xFFFFFFFF means no region in use starts at addr; it cannot be mistaken for a size, as sizes
    // are multiples of 0x10000.
    static uint32_t psize_of(uint32_t addr) {
        for (const lv2_vm_map& m : g_sys_vm_maps)
            if (m.in_use.load() && m.addr.load() == addr) return m.psize.load();
        return 0xFFFFFFFF;
    }
};

TEST_F(SysVm, MapsFromTheAreaStart) {
    kt::StdCapture out(1);
    EXPECT_EQ(map(0x2000000, 0x100000), 0x60000000u);
    // The next region starts where the virtual size of the first ends, 0x60000000 + 0x2000000; the
    // physical size plays no part in placement.
    EXPECT_EQ(map(0x2000000, 0x10000), 0x62000000u);
    EXPECT_EQ(out.take(),
              "[sys_vm] memory_map(vsize=0x2000000, psize=0x100000) -> 0x60000000\n"
              "[sys_vm] memory_map(vsize=0x2000000, psize=0x10000) -> 0x62000000\n");
    EXPECT_TRUE(sys_vm_is_mapped(0x60000000));
    EXPECT_TRUE(sys_vm_is_mapped(0x63FFFFFF));
    EXPECT_FALSE(sys_vm_is_mapped(0x64000000));
    EXPECT_FALSE(sys_vm_is_mapped(0x5FFFFFFF));
}

TEST_F(SysVm, MalformedSizes) {
    // Virtual sizes must be non-zero multiples of 0x2000000 up to 0x10000000, so 0x3000000 and
    // 0x12000000 fail. Physical sizes must be non-zero multiples of 0x10000, so 0x8000 and 0x18000
    // fail.
    struct { uint32_t vsize, psize; } rows[] = {
        {0, 0x10000}, {0x3000000, 0x10000}, {0x12000000, 0x10000}, {0x2000000, 0}, {0x2000000, 0x8000},
        {0x2000000, 0x18000},
    };
    for (auto& r : rows) {
        int64_t err = 0;
        EXPECT_EQ(map(r.vsize, r.psize, &err), 0u);
        EXPECT_EQ(err, LV2_EINVAL) << std::hex << r.vsize << "/" << r.psize;
    }
    // Needs the entire area, so it also shows that the refused calls above used up no addresses.
    EXPECT_EQ(map(0x10000000, 0x10000), 0x60000000u) << "256 MiB at once is allowed";
}

TEST_F(SysVm, AreaUsedUpAndNeverReused) {
    // Eight regions of 0x2000000 fill the area exactly; the last starts at 0x6E000000.
    for (uint32_t i = 0; i < 8; i++) EXPECT_EQ(map(0x2000000, 0x10000), 0x60000000u + i * 0x2000000);
    int64_t err = 0;
    EXPECT_EQ(map(0x2000000, 0x10000, &err), 0u);
    EXPECT_EQ(err, LV2_ENOMEM);
    kt::StdCapture out(1);
    EXPECT_EQ(lv2_call(sys_vm_unmap, {0x62000000}), LV2_OK);
    EXPECT_EQ(out.take(), "[sys_vm] unmap(0x62000000)\n");
    EXPECT_FALSE(sys_vm_is_mapped(0x62000000));
    EXPECT_EQ(map(0x2000000, 0x10000, &err), 0u);
    EXPECT_EQ(err, LV2_ENOMEM) << "unmapped addresses are not reused";
    EXPECT_EQ(lv2_call(sys_vm_unmap, {0x62000000}), LV2_EINVAL);
    EXPECT_EQ(lv2_call(sys_vm_unmap, {0x64000010}), LV2_EINVAL) << "not a region's start";
}

TEST_F(SysVm, WholeRegionIsAccessible) {
    // Takes access away from the region's last page first, so the write below succeeds only if
    // mapping opens the region right to its end.
    ASSERT_EQ(mprotect(vm_base + 0x61FFF000, 0x1000, PROT_NONE), 0);
    ASSERT_EQ(map(0x2000000, 0x10000), 0x60000000u);
    kt::poke32(0x61FFFFFC, 0x01020304);
    EXPECT_EQ(kt::peek32(0x61FFFFFC), 0x01020304u);
}

TEST_F(SysVm, AppendAndReturnPhysicalMemory) {
    const uint32_t a = map(0x2000000, 0x20000);
    ASSERT_EQ(a, 0x60000000u);
    // The rows run in order on one region, and psize is what must remain after each. A refused row
    // leaves it alone: 0x20000 + 0x10000 gives 0x30000, and returning 0x30000 later leaves 0.
    struct { int64_t (*fn)(ppu_context*); uint32_t addr, size; int64_t want; uint32_t psize; } rows[] = {
        {sys_vm_append_memory, a, 0x8000, LV2_EINVAL, 0x20000},
        {sys_vm_append_memory, a, 0, LV2_EINVAL, 0x20000},
        {sys_vm_append_memory, a, 0x10000, LV2_OK, 0x30000},
        {sys_vm_append_memory, a + 0x10000, 0x10000, LV2_EINVAL, 0x30000},
        {sys_vm_append_memory, a, 0xFFFF0000, LV2_EINVAL, 0x30000},  // the sum would wrap
        {sys_vm_return_memory, a, 0x40000, LV2_EINVAL, 0x30000},
        {sys_vm_return_memory, a, 0x18000, LV2_EINVAL, 0x30000},
        {sys_vm_return_memory, a, 0x30000, LV2_OK, 0},
        {sys_vm_return_memory, a, 0x10000, LV2_EINVAL, 0},
        {sys_vm_return_memory, 0x70000000, 0x10000, LV2_EINVAL, 0},
    };
    for (auto& r : rows) {
        EXPECT_EQ(lv2_call(r.fn, {r.addr, r.size}), r.want) << std::hex << r.addr << " " << r.size;
        EXPECT_EQ(psize_of(a), r.psize) << std::hex << r.addr << " " << r.size;
    }
}

TEST_F(SysVm, RegistrarInstallsAndResets) {
    ASSERT_EQ(map(0x2000000, 0x10000), 0x60000000u);
    lv2_syscall_fn table[LV2_SYSCALL_SLOTS] = {};
    sys_vm_init(table);
    // Slots 311 and 312 must stay null, like those outside the range.
    for (int n = 0; n < (int)LV2_SYSCALL_SLOTS; n++)
        EXPECT_EQ(table[n] != nullptr, (n >= 300 && n <= 310) || n == 313) << n;
    EXPECT_EQ(table[313], sys_vm_memory_map);
    for (int n = 304; n <= 310; n++) EXPECT_EQ(lv2_call(table[n], {1, 2, 3}), LV2_OK);
    // The region was mapped before the second sys_vm_init, which dropped it although it was given
    // a different table.
    EXPECT_FALSE(sys_vm_is_mapped(0x60000000));
    EXPECT_EQ(map(0x2000000, 0x10000), 0x60000000u) << "the bump pointer restarted";
}

}  // namespace
