// The 2D engines' guest-memory helpers of the walker's bulk copies: which
// ranges count as plain RAM, and the row copy.
#include <gtest/gtest.h>

#include <string>

#include "kit.h"
#include "runtime/core/vm.h"
#include "runtime/core/vm_stamp.h"
#include "runtime/hle/gcm/gcm_2d.h"

namespace {

class Gcm2d : public kt::GuestMemoryTest {};

TEST_F(Gcm2d, BulkRamRefusesLowUnalignedOutOfBoundAndControlRegisterRanges) {
    struct {
        uint32_t ea, len;
        int ram;
    } cases[] = {
        {0x10000, 64, 1},        {0xFFFC, 64, 0},        // below 0x10000
        {0x10002, 64, 0},                                // unaligned
        {0x1FFFFF00, 0x100, 1},  {0x1FFFFF00, 0x2101, 0},  // ends at, or touches, inject + 0x2000
        {0x20002FFC, 8, 0},      {0x20003000, 8, 1},     // the control-register page and after it
        {0x20001000, 0x1000, 1},                         // ends at its start
        {0xDFFFFF00, 0x100, 1},  {0xDFFFFF00, 0x104, 0},  // the end of guest memory
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.ea);
        EXPECT_EQ(gcm_bulk_ram(c.ea, c.len), c.ram) << std::hex << c.len;
    }
}

TEST_F(Gcm2d, RowCopyMovesOverlappingRangesAndStampsTheDestination) {
    const uint32_t a = 0x0A500000;
    kt::poke_bytes(a, "0123456789", 10);
    const uint64_t gen = vm_stamp_take();
    gcm_row_copy(a + 2, a, 8);
    EXPECT_EQ(kt::peek_bytes(a, 10), "0101234567");
    EXPECT_GT(g_guest_page_gen[(a + 2) >> 12], gen);
    // Out of guest memory: nothing happens.
    gcm_row_copy(0xDFFFFFFC, a, 8);
    gcm_row_copy(a, 0xDFFFFFFC, 8);
    EXPECT_EQ(kt::peek_bytes(a, 10), "0101234567");
}

}  // namespace
