// cellGcmSys, the memory side: the command context, the system library's
// set-up row, IO mapping and its translations, reports, tiles, zcull, the
// syscall-mode bring-up and the SPU put spans.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "gcm_fifo_kit.h"
#include "kit.h"
#include "runtime/core/ppu_context.h"
#include "runtime/hle/gcm/cellGcmSys.h"
#include "runtime/lv2/sysPrxForUser.h"
#include "runtime/spu/spu_put_hook.h"

uint64_t cellGcmAddressToOffset(PS3_HLE_PARAMS);
uint64_t cellGcmIoOffsetToAddress(PS3_HLE_PARAMS);
uint64_t cellGcmMapMainMemory(PS3_HLE_PARAMS);
uint64_t cellGcmMapEaIoAddress(PS3_HLE_PARAMS);
uint64_t cellGcmMapEaIoAddressWithFlags(PS3_HLE_PARAMS);
uint64_t cellGcmUnmapEaIoAddress(PS3_HLE_PARAMS);
uint64_t cellGcmUnmapIoAddress(PS3_HLE_PARAMS);
uint64_t cellGcmGetConfiguration(PS3_HLE_PARAMS);
uint64_t cellGcmGetTiledPitchSize(PS3_HLE_PARAMS);
uint64_t cellGcmGetTimeStamp(PS3_HLE_PARAMS);
uint64_t cellGcmGetReportDataAddress(PS3_HLE_PARAMS);
uint64_t cellGcmSetZcull(PS3_HLE_PARAMS);
uint64_t cellGcmGetZcullInfo(PS3_HLE_PARAMS);
uint64_t cellGcmGetMaxIoMapSize(PS3_HLE_PARAMS);
uint64_t cellGcmReserveIoMapSize(PS3_HLE_PARAMS);
uint64_t cellGcmGetOffsetTable(PS3_HLE_PARAMS);

namespace {

constexpr uint32_t IO_ADDR = 0x30000000;  // the IO region handed to Init
// Like IO_ADDR this is a multiple of 1 MiB, the page size of the IO mapping. Moving it off such a
// boundary would turn the accepted mappings below into refusals.
constexpr uint32_t MAIN = 0x34000000;     // main memory to map
constexpr uint32_t OUT = 0x0A100000;      // out-values
// call() returns 64 bits and these constants widen with a zero upper half, so a test comparing
// against them also checks that the code was not sign-extended.
constexpr uint32_t OVERWRAP = 0x80210705u, INVALID = 0x80210703u, FAILURE = 0x802107FFu;

// Arguments left out go in as 0, and the last four are always 0, so functions that need more than
// four are called directly.
uint64_t call(uint64_t (*fn)(PS3_HLE_PARAMS), uint64_t a = 0, uint64_t b = 0, uint64_t c = 0, uint64_t d = 0) {
    return fn(a, b, c, d, 0, 0, 0, 0);
}

// A bump allocator that records what it was asked for.
struct alloc_call {
    uint32_t size, align;
};
std::vector<alloc_call> g_allocs;
// Not reset between cases: only the record of requests is cleared, so a later context never shares
// memory with an earlier one.
uint32_t g_bump = 0x0B000000;
// The rounding needs a power-of-two alignment. With g_bump at 0x0B100010 and an alignment of
// 0x100000 it returns 0x0B200000. The request is recorded before rounding, so g_allocs holds
// exactly what was asked.
uint32_t test_alloc(uint32_t size, uint32_t align) {
    g_allocs.push_back({size, align});
    g_bump = (g_bump + align - 1) & ~(align - 1);
    uint32_t r = g_bump;
    g_bump += size;
    return r;
}
// Passed to cellGcmSetupContext as its way to write guest words; it goes through poke32 so that
// peek32 reads the same values back.
void test_store(uint32_t ea, uint32_t v) { kt::poke32(ea, v); }

class GcmMap : public kt::GuestMemoryTest {
protected:
    void TearDown() override { gcmkit::end_library(); }
    // Init with a 1 MiB IO region at IO offset 0.
    void init_1mib() { ASSERT_EQ(cellGcmInit(0x10000, 0x100000, IO_ADDR, 0, 0, 0, 0, 0), 0u); }
    // Returns the word stored at OUT. It is filled with 0xDEADBEEF first, so a refusal that stores
    // 0 can be told from one that stores nothing. The return code goes to rc when the caller wants
    // it.
    uint32_t to_offset(uint32_t ea, uint64_t* rc = nullptr) {
        kt::poke32(OUT, 0xDEADBEEF);
        uint64_t r = call(cellGcmAddressToOffset, ea, OUT);
        if (rc) *rc = r;
        return kt::peek32(OUT);
    }
};

TEST_F(GcmMap, ContextCoversAtLeast64KiBAndTheIoAreaIsAllocatedOn1MiB) {
    struct {
        uint32_t cmd, io_size, want_cmd, want_alloc;
    } cases[] = {{0x8000, 0, 0x10000, 0x100000}, {0x20000, 0x300000, 0x20000, 0x300000}};
    for (auto& c : cases) {
        SCOPED_TRACE(c.cmd);
        // Each case starts from an ended library, because state left by the case before would
        // otherwise carry into this set-up.
        call(cellGcmTerminate);
        g_allocs.clear();
        uint32_t ctx = cellGcmSetupContext(OUT, c.cmd, c.io_size, 0, test_alloc, test_store);
        ASSERT_NE(ctx, 0u);
        ASSERT_FALSE(g_allocs.empty());
        // The first request has to be the IO area. An IO size of 0 still asks for 1 MiB, while
        // 0x300000 is passed on unchanged.
        EXPECT_EQ(g_allocs[0].size, c.want_alloc);
        EXPECT_EQ(g_allocs[0].align, 0x100000u);
        uint32_t begin = kt::peek32(ctx);
        EXPECT_EQ(begin & 0xFFFFF, 0u);
        // The context's first three words are begin, end and current. A command size of 0x8000 is
        // raised to 0x10000, so end is begin + 0x10000, and current equals begin while nothing is
        // written.
        EXPECT_EQ(kt::peek32(ctx + 4), begin + c.want_cmd);
        EXPECT_EQ(kt::peek32(ctx + 8), begin);
        uint32_t cb = kt::peek32(ctx + 12);
        // The fourth word is a pointer, not the code address itself: one more read through it
        // gives the address in the injected area.
        EXPECT_EQ(kt::peek32(cb), ppu_hle_inject_base + 0x2F00);
        EXPECT_EQ(kt::peek32(OUT), ctx);
        // With an IO size the context's buffer is IO space from offset 0.
        if (c.io_size) {
            EXPECT_EQ(to_offset(begin), 0u);
        }
    }
}

TEST_F(GcmMap, InitBodyReportsAContextItCouldNotMake) {
    ppu_context ctx;
    memset(&ctx, 0, sizeof ctx);
    // First a context that fits.
    ctx.gpr[3] = OUT;
    ctx.gpr[4] = 0x10000;
    ctx.gpr[5] = 0x100000;
    hle_cellGcmInitBody(&ctx);
    EXPECT_EQ(ctx.gpr[3], 0u);
    EXPECT_NE(kt::peek32(OUT), 0u);
    // Then, with the allocator used up, none: the out-pointer keeps its value.
    while (gcm_guest_alloc(0x10000, 16)) {
    }
    // The loop above stops while pieces smaller than 64 KiB may still be free. This one takes them
    // 16 bytes at a time, so the context cannot be placed anywhere.
    while (gcm_guest_alloc(16, 16)) {
    }
    kt::poke32(OUT + 4, 0x12345678);
    // Register 3 carries the first argument in and the result out, so it has to be loaded again
    // after the first call.
    ctx.gpr[3] = OUT + 4;
    ctx.gpr[4] = 0x10000;
    ctx.gpr[5] = 0x100000;
    ctx.gpr[6] = 0;
    hle_cellGcmInitBody(&ctx);
    // In the register the error is sign-extended: 0x802107FF becomes 0xFFFFFFFF802107FF.
    EXPECT_EQ(ctx.gpr[3], (uint64_t)(int64_t)(int32_t)FAILURE);
    EXPECT_EQ(kt::peek32(OUT + 4), 0x12345678u);
}

TEST_F(GcmMap, AddressToOffsetOfEachKindOfAddress) {
    init_1mib();
    struct {
        uint32_t ea;
        uint64_t rc;
        uint32_t offset;
    } cases[] = {
        {GCM_LOCAL_ADDR + 0x123450, 0, 0x123450},  // local memory
        {IO_ADDR + 0x4560, 0, 0x4560},             // the IO region
        {0x000FFFFF, INVALID, 0},                  // page 0: refused, 0 stored
        {MAIN + 0x789AB, 0, 0x100000 | 0x789AB},   // auto-mapped to IO page 1
        {MAIN + 0x10, 0, 0x100010},                // the same page again
        {0xD0001000, FAILURE, 0},                  // beyond main memory
    };
    // The order of the rows matters. Init holds IO page 0, so the first MAIN address takes page 1,
    // and the next row must find that page instead of taking page 2.
    for (auto& c : cases) {
        SCOPED_TRACE(c.ea);
        uint64_t rc;
        EXPECT_EQ(to_offset(c.ea, &rc), c.offset);
        EXPECT_EQ(rc, c.rc);
    }
    EXPECT_EQ(call(cellGcmAddressToOffset, MAIN, 0), INVALID);
}

TEST_F(GcmMap, MapMainMemoryTakesTheFirstFreeRun) {
    init_1mib();
    EXPECT_EQ(call(cellGcmMapMainMemory, MAIN, 0x100000, OUT), 0u);
    EXPECT_EQ(kt::peek32(OUT), 0x100000u);
    // Init holds IO page 0 and the call before took page 1, so this one gets page 2, offset
    // 0x200000.
    EXPECT_EQ(call(cellGcmMapMainMemory, MAIN + 0x100000, 0x100000, OUT), 0u);
    EXPECT_EQ(kt::peek32(OUT), 0x200000u);
    // Freed pages are found again.
    EXPECT_EQ(call(cellGcmUnmapEaIoAddress, MAIN), 0u);
    EXPECT_EQ(call(cellGcmMapMainMemory, MAIN + 0x400000, 0x100000, OUT), 0u);
    EXPECT_EQ(kt::peek32(OUT), 0x100000u);
    struct {
        uint32_t ea, size, out;
        uint64_t rc;
    } refused[] = {
        {MAIN, 0x100000, 0, INVALID},
        {MAIN, 0, OUT, 0x80210704u},
        {MAIN, 0x80000, OUT, 0x80210704u},
        {MAIN + 0x1000, 0x100000, OUT, 0x80210704u},
        {MAIN, 0x10000000, OUT, 0x80210701u},  // no run that long
    };
    // Size 0, half a page and an address off the 1 MiB grid share one code. The last row asks for
    // all 256 pages, which cannot be free while Init holds one.
    for (auto& r : refused) EXPECT_EQ(call(cellGcmMapMainMemory, r.ea, r.size, r.out), r.rc) << r.ea << " " << r.size;
}

TEST_F(GcmMap, MapMainMemoryBeforeInitHasNoTable) {
    EXPECT_EQ(call(cellGcmMapMainMemory, MAIN, 0x100000, OUT), 0x80210701u);
}

TEST_F(GcmMap, MapEaIoAddressRefusesWhatAnotherMappingHolds) {
    init_1mib();
    // Takes IO pages 3 and 4 for the two guest pages from MAIN. The rows below collide with it, or
    // with Init's page 0, in one direction at a time.
    ASSERT_EQ(call(cellGcmMapEaIoAddress, MAIN, 0x300000, 0x200000), 0u);
    struct {
        uint32_t ea, io, size;
    } overlapping[] = {
        {MAIN, 0x800000, 0x100000},             // the same guest address, another IO offset
        {MAIN + 0x100000, 0x900000, 0x100000},  // inside the guest range
        {0x38000000, 0x400000, 0x100000},       // inside the IO range
        {0x38000000, 0x000000, 0x100000},       // over the Init region
    };
    for (auto& o : overlapping) {
        SCOPED_TRACE(o.ea);
        EXPECT_EQ(call(cellGcmMapEaIoAddress, o.ea, o.io, o.size), OVERWRAP);
        EXPECT_EQ(call(cellGcmMapEaIoAddressWithFlags, o.ea, o.io, o.size, 2), OVERWRAP);
    }
    // A refused mapping left nothing to unmap, and the first still stands.
    EXPECT_EQ(call(cellGcmUnmapEaIoAddress, 0x38000000), FAILURE);
    // 0x400010 lies 0x100010 bytes into the mapping that starts at 0x300000, so the second page is
    // checked as well as the first.
    EXPECT_EQ(gcm_io_offset_to_ea(0x400010), MAIN + 0x100010);
    EXPECT_EQ(cellGcmResolveIO(0x300000), MAIN);
    // Unmapping it by IO offset clears both directions.
    EXPECT_EQ(call(cellGcmUnmapIoAddress, 0x300000), 0u);
    EXPECT_EQ(gcm_io_offset_to_ea(0x300000), 0u);
    kt::poke32(OUT, 0xDEADBEEF);
    EXPECT_EQ(call(cellGcmIoOffsetToAddress, 0x300000, OUT), FAILURE);
    EXPECT_EQ(kt::peek32(OUT), 0u);
    // The flags form's own checks.
    EXPECT_EQ(call(cellGcmMapEaIoAddressWithFlags, MAIN, 0x300000, 0x100000, 1), INVALID);
    // 0x0FF00000 + 0x200000 is 0x10100000, one page past the end of the 256 MiB IO space.
    EXPECT_EQ(call(cellGcmMapEaIoAddressWithFlags, MAIN, 0x0FF00000, 0x200000, 2), INVALID);
    EXPECT_EQ(call(cellGcmMapEaIoAddressWithFlags, MAIN, 0x300000, 0x100000, 2), 0u);
}

TEST_F(GcmMap, ResolveTurnsUnmappedOffsetsOutsideLocalMemoryIntoZero) {
    init_1mib();
    ASSERT_EQ(call(cellGcmMapEaIoAddress, MAIN, 0x300000, 0x100000), 0u);
    struct {
        uint32_t is_local, offset, located, offset_form;
    } cases[] = {
        {0, 0x300040, MAIN + 0x40, MAIN + 0x40},                       // mapped IO
        {0, 0x00500000, GCM_LOCAL_ADDR + 0x500000, GCM_LOCAL_ADDR + 0x500000},  // unmapped, inside local memory
        {0, 0x10000000, 0, 0},                                         // unmapped, beyond local memory
        {0, 0x3FF00000, 0, 0},
        {1, 0x00000100, GCM_LOCAL_ADDR + 0x100, GCM_LOCAL_ADDR + 0x100},
        {1, 0x10000000, 0, 0},
    };
    // These rows must run before the to_offset call below, which changes what offsets in IO page 3
    // resolve to.
    for (auto& c : cases) {
        SCOPED_TRACE(c.offset);
        EXPECT_EQ(cellGcmResolveLocated(c.is_local, c.offset), c.located);
        if (!c.is_local) {
            EXPECT_EQ(cellGcmResolveOffset(c.offset), c.offset_form);
        }
    }
    EXPECT_EQ(cellGcmResolveIO(0x10000000), 0u);
    // An offset the guest got for a local address resolves to local memory
    // even where an IO page of that number is mapped.
    EXPECT_EQ(to_offset(GCM_LOCAL_ADDR + 0x300020), 0x300020u);
    EXPECT_EQ(cellGcmResolveOffset(0x300020), GCM_LOCAL_ADDR + 0x300020);
}

TEST_F(GcmMap, TiledPitchSizes) {
    const uint32_t pitches[32] = {512,   768,   1024,  1280,  1536,  1792,  2048,  2560,  3072,  3328,  3584,
                                  4096,  5120,  6144,  6656,  7168,  8192,  10240, 12288, 13312, 14336, 16384,
                                  20480, 24576, 26624, 28672, 32768, 40960, 49152, 53248, 57344, 65536};
    uint32_t prev = 0;
    for (uint32_t p : pitches) {
        EXPECT_EQ(call(cellGcmGetTiledPitchSize, p), p);
        // One more than the previous pitch must round up to this one, which proves that no other
        // size lies between: 513 gives 768, and 1 gives 512.
        EXPECT_EQ(call(cellGcmGetTiledPitchSize, prev + 1), p);
        prev = p;
    }
    EXPECT_EQ(call(cellGcmGetTiledPitchSize, 513), 768u);
    EXPECT_EQ(call(cellGcmGetTiledPitchSize, 65537), 0u);
    EXPECT_EQ(call(cellGcmGetTiledPitchSize, 0), 0u);
}

TEST_F(GcmMap, TimeStampsLandInTheirReportAndNotBeyondTheLast) {
    init_1mib();
    uint32_t rep = (uint32_t)call(cellGcmGetReportDataAddress, 5);
    ASSERT_NE(rep, 0u);
    uint64_t t = call(cellGcmGetTimeStamp, 5);
    EXPECT_NE(t, 0u);
    EXPECT_EQ(kt::peek64(rep), t);
    // The record past the last lies past the report area.
    uint32_t past = rep + 16 * (0x10000 - 5);
    // Records are 16 bytes and rep is record 5, so this is where record 0x10000 would begin. The
    // pattern shows that the refused index wrote nothing there.
    kt::poke64(past, 0x1122334455667788ull);
    EXPECT_EQ(call(cellGcmGetTimeStamp, 0x10000), 0u);
    EXPECT_EQ(kt::peek64(past), 0x1122334455667788ull);
    EXPECT_EQ(call(cellGcmGetReportDataAddress, 0x10000), 0u);
}

// The report records lie outside the local memory the configuration hands
// the game: a game that uses all of it keeps its data when time stamps and
// reports are written.
TEST_F(GcmMap, ReportsLieOutsideTheLocalMemoryTheGameIsGiven) {
    call(cellGcmTerminate);
    init_1mib();
    ASSERT_EQ(call(cellGcmGetConfiguration, OUT), 0u);
    const uint64_t local = kt::peek32(OUT), size = kt::peek32(OUT + 8);
    // The end is the last record's address plus its 16 bytes. The records must lie wholly below or
    // wholly above local memory, and either passes.
    const uint64_t first = call(cellGcmGetReportDataAddress, 0), end = call(cellGcmGetReportDataAddress, 0xFFFF) + 16;
    ASSERT_NE(first, 0u);
    EXPECT_TRUE(end <= local || first >= local + size) << std::hex << first << ".." << end;
    const uint32_t top = uint32_t(local + size - 16);
    kt::poke64(top, 0x1122334455667788ull);
    // The first and last records are the ones closest to a boundary, so they would be the first to
    // hit the pattern in local memory's last 16 bytes.
    for (uint32_t i : {0u, 0xFFFFu}) call(cellGcmGetTimeStamp, i);
    EXPECT_EQ(kt::peek64(top), 0x1122334455667788ull);
    call(cellGcmTerminate);
}

TEST_F(GcmMap, ZcullTakesItsLastFourArgumentsFromTheParameterSaveArea) {
    init_1mib();
    ppu_context ctx;
    memset(&ctx, 0, sizeof ctx);
    ctx.gpr[1] = 0x0A200000;
    const uint64_t save[4] = {0xFFFFFFFF00000007ull, 0x11, 0x22, 0x33};
    // In the 64-bit PowerPC ABI the save area starts 48 bytes above the stack pointer and the
    // eight register arguments own its first 64 bytes, so the ninth is at 112. The first value has
    // its upper half set to show that only the low word, 7, is kept.
    for (uint32_t i = 0; i < 4; i++) kt::poke64(0x0A200000 + 112 + 8 * i, save[i]);
    ppu_context* saved = g_active_ctx;
    // cellGcmSetZcull finds the stack pointer through the active context, so the test's own is put
    // in place for the call and the old one restored after it.
    g_active_ctx = &ctx;
    EXPECT_EQ(cellGcmSetZcull(3, 0x1000, 640, 480, 1, 2, 3, 4), 0u);
    g_active_ctx = saved;
    uint32_t rec = (uint32_t)call(cellGcmGetZcullInfo, 3);
    ASSERT_NE(rec, 0u);
    const uint32_t want[11] = {0x1000, 640, 480, 1, 2, 3, 4, 7, 0x11, 0x22, 0x33};
    for (uint32_t i = 0; i < 11; i++) EXPECT_EQ(kt::peek32(rec + 4 * i), want[i]) << i;
    EXPECT_EQ(cellGcmSetZcull(8, 0, 0, 0, 0, 0, 0, 0), INVALID);
    EXPECT_EQ(call(cellGcmGetZcullInfo, 8), 0u);
}

TEST_F(GcmMap, SyscallBringUpClampsLocalMemoryTo256MiB) {
    struct {
        uint64_t asked;
        uint32_t size;
    } cases[] = {{0x08000000, 0x08000000}, {0x20000000, 0x10000000}, {0x100000000ull, 0x10000000}, {0, 0x10000000}};
    // 0x100000000 has a zero low word, so the clamp must compare all 64 bits; cut to 32 bits
    // first, the request would look like 0.
    for (auto& c : cases) {
        SCOPED_TRACE(c.asked);
        EXPECT_EQ(cellGcm_syscall_bringup(c.asked), GCM_LOCAL_ADDR);
        ASSERT_EQ(call(cellGcmGetConfiguration, OUT), 0u);
        if (c.asked) {
            EXPECT_EQ(kt::peek32(OUT + 8), c.size);
        }
    }
    EXPECT_TRUE(gcm_has_fifo());
}

TEST_F(GcmMap, InitTwiceIsRefusedAndTerminateClearsTheMappings) {
    init_1mib();
    EXPECT_EQ(cellGcmInit(0x10000, 0x100000, IO_ADDR, 0, 0, 0, 0, 0), FAILURE);
    ASSERT_EQ(call(cellGcmMapMainMemory, MAIN, 0x200000, OUT), 0u);
    // Three pages are gone: one from Init and two from the mapping above. Reserving the full 256
    // MiB therefore fails.
    EXPECT_EQ(call(cellGcmGetMaxIoMapSize), 0x10000000u - 0x300000u);
    EXPECT_EQ(call(cellGcmReserveIoMapSize, 0x10000000), FAILURE);
    call(cellGcmTerminate);
    EXPECT_EQ(gcm_io_offset_to_ea(0x100000), 0u);
    EXPECT_EQ(call(cellGcmGetMaxIoMapSize), 0x10000000u);
    EXPECT_EQ(cellGcmInit(0x10000, 0, 0, 0, 0, 0, 0, 0), 0u);
}

TEST_F(GcmMap, OffsetTableCopiesAreBigEndianSnapshots) {
    init_1mib();
    ASSERT_EQ(call(cellGcmGetOffsetTable, OUT), 0u);
    uint32_t io_tab = kt::peek32(OUT), ea_tab = kt::peek32(OUT + 4);
    // The first table is indexed by guest page and gives the IO page; the second goes the other
    // way. Entries are 16 bits: guest page 0x300 maps to IO page 0 and back, and 0xFFFF marks an
    // IO page with no mapping.
    EXPECT_EQ(kt::peek16(io_tab + 2 * (IO_ADDR >> 20)), 0u);
    EXPECT_EQ(kt::peek16(ea_tab + 0), IO_ADDR >> 20);
    EXPECT_EQ(kt::peek16(ea_tab + 2), 0xFFFFu);
}

TEST_F(GcmMap, SpuPutsRightAfterASpanExtendIt) {
    init_1mib();
    EXPECT_EQ(g_spu_put_hook.load(), &gcm_note_spu_put);
    spu_note_put(IO_ADDR + 0x100, 64);
    spu_note_put(IO_ADDR + 0x140, 64);
    // Spans hold IO offsets, not guest addresses. The first put ends at 0x140, exactly where the
    // second starts, so both share one slot covering 0x100 to 0x180.
    EXPECT_EQ(gcm_spu_span_next(), 1u);
    gcm_spu_span s = gcm_spu_span_at(0);
    EXPECT_EQ(s.first, 0x100u);
    EXPECT_EQ(s.end, 0x180u);
    // Sizes out of range, addresses outside every mapping, puts that run
    // past their mapping: ignored.
    spu_note_put(IO_ADDR + 0x180, 0);
    spu_note_put(IO_ADDR + 0x180, 0x40001);
    spu_note_put(MAIN, 64);
    spu_note_put(IO_ADDR + 0xFFFC0, 0x80);
    // 0x40001 is one byte over the largest size accepted, and 0xFFFC0 + 0x80 ends 0x40 bytes past
    // the 1 MiB region. None of the four takes a slot.
    EXPECT_EQ(gcm_spu_span_next(), 1u);
    // A put elsewhere takes the next slot.
    spu_note_put(IO_ADDR + 0x1000, 16);
    EXPECT_EQ(gcm_spu_span_next(), 2u);
    EXPECT_EQ(gcm_spu_span_at(1).first, 0x1000u);
}

}  // namespace
