/*
 * Runs the PPU ELF loader on a fixture executable and on damaged copies of it, then compares the
 * returned entry, the exact text on standard error, guest memory and the globals the loader fills.
 * Expected values are derived from the fixture's own headers, sections and symbols, so they follow
 * the fixture when it is rebuilt. Damaged files are made by patching big-endian ELF64 fields by
 * byte offset. The image ranges, the TLS template and ppu_vm_size are process-wide, so tests that
 * depend on them set or restore them around the load. Pokes and keeps are configured by switches
 * set before the load, and their effect is polled because other threads produce it.
 */
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "fixtures.h"
#include "kit.h"
#include "text.h"
#include "waits.h"
#include "runtime/core/ppu_loader.h"

namespace {

using Loader = kt::GuestMemoryTest;

using kt::format;

// The 64-bit header fields are narrowed to match the 32-bit %X conversions. Nothing is lost in the
// cases that expect this line, since a TLS header reaching beyond 32 bits is refused with a
// different message.
std::string tls_line(const kt::ElfSegment& tls) {
    return format("[ppu] PT_TLS template vaddr=0x%08X filesz=0x%X memsz=0x%X\n", (uint32_t)tls.vaddr,
                  (uint32_t)tls.filesz, (uint32_t)tls.memsz);
}

// n counts the segments really loaded, not the PT_LOAD headers in the file: the case that sets one
// p_memsz to 0 expects 1 here although the file still has two such headers.
std::string loaded_line(int n, uint64_t entry) {
    return format("[ppu] loaded %d PT_LOAD segments, entry OPD 0x%08X\n", n, (uint32_t)entry);
}

// Standard error is captured just for the duration of this call. Text that a diagnostic thread
// prints later is not in err, so a test that needs such text must hold its own capture, as
// KeepRestoresTheRange does.
uint32_t load(const std::string& path, std::string* err) {
    kt::StdCapture cap(2);
    uint32_t entry = ppu_load_elf(path.c_str());
    *err = cap.take();
    return entry;
}

// Polls for a condition that a diagnostic thread brings about (2 ms period).
bool eventually(const std::function<bool()>& cond) { return kt::eventually(cond); }

// The load is atomic because a diagnostic thread may be writing the same byte, and a plain read
// would be a data race. The host pointer is used unchecked, so ea must be an address vm_host_range
// accepts.
uint8_t guest_byte(uint32_t ea) { return __atomic_load_n(vm_host_range(ea, 1), __ATOMIC_RELAXED); }

// Checks a good load from four sides: the log, the bytes in guest memory, the entry descriptor and
// the globals left for the rest of the runtime.
TEST_F(Loader, LoadsTheFixtureAsObjcopyAndReadelfDescribeIt) {
    const kt::PpuFixture& fx = kt::ppu_fixture();
    auto loads = fx.segments_of("LOAD");
    ASSERT_EQ(loads.size(), 2u);
    for (const kt::ElfSegment& s : loads) vm_fill_guest(s.vaddr, 0xCC, s.memsz);  // the zero fill must show

    std::string err;
    uint32_t entry = load(fx.path, &err);
    EXPECT_EQ(entry, fx.entry);
    auto tls = fx.segments_of("TLS");
    ASSERT_EQ(tls.size(), 1u);
    // Equality, not a search, so an extra line would fail too. The TLS line comes before the
    // summary line.
    EXPECT_EQ(err, tls_line(tls[0]) + loaded_line(2, fx.entry));

    for (const char* name : {".text", ".rodata", ".tdata", ".data"}) {
        const kt::ElfSection& s = fx.section(name);
        EXPECT_EQ(kt::peek_bytes((uint32_t)s.addr, s.size), fx.section_image(name)) << name;
    }
    // .bss has no bytes in the file, so the zeros here must come from the loader's fill. The 0xCC
    // written before the load would show through if that fill were skipped.
    const kt::ElfSection& bss = fx.section(".bss");
    EXPECT_EQ(kt::peek_bytes((uint32_t)bss.addr, bss.size), std::string(bss.size, '\0'));

    // The entry is an 8-byte descriptor: code address, then TOC.
    EXPECT_EQ(kt::peek32(entry), fx.symbol("fixture_main"));
    EXPECT_EQ(kt::peek32(entry + 4), fx.symbol("fixture_toc"));

    ASSERT_EQ(g_ppu_image_ranges.n, loads.size());
    for (size_t i = 0; i < loads.size(); i++) {
        // The loader refuses p_filesz above p_memsz, so for a file that loads the larger of the
        // two is p_memsz. The recorded end is exclusive: start plus span.
        uint64_t span = std::max(loads[i].filesz, loads[i].memsz);
        EXPECT_EQ(g_ppu_image_ranges.v[i].start, loads[i].vaddr);
        EXPECT_EQ(g_ppu_image_ranges.v[i].end, loads[i].vaddr + span);
    }
    EXPECT_EQ(g_tls_vaddr, tls[0].vaddr);
    EXPECT_EQ(g_tls_filesz, tls[0].filesz);
    EXPECT_EQ(g_tls_memsz, tls[0].memsz);
}

// Guest threads read the image ranges until the process is gone, so they
// must outlive every exit handler. This one is registered before the
// runtime's load-time initialisers run and so runs after their handlers.
std::atomic<size_t> s_ranges_at_exit{0};
// Priority 101 is the lowest one open to programs, and lower numbers run first. Since atexit
// handlers run in reverse order of registration, the one registered earliest is called last.
__attribute__((constructor(101))) void watch_ranges_at_exit() {
    atexit([] {
        size_t want = s_ranges_at_exit.load();
        // The count stays 0 unless the exit test below sets it in its child process, so other runs
        // of this binary pass through here untouched. _exit ends the process at once with status
        // 3, which replaces the 0 that the death test expects.
        if (want && (g_ppu_image_ranges.n != want || !g_ppu_image_ranges.v)) _exit(3);
    });
}

TEST(LoaderExitTest, ImageRangesOutliveTheExitHandlers) {
    // The threadsafe style runs the test binary anew for the child instead of just forking. The
    // constructor above therefore runs there as well, and no threads from earlier tests are half
    // copied into it.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // A failed ASSERT_NE returns from the statement instead of exiting, which a death test counts
    // as a failure. The expected count is stored after the load and before exit(0), so the handler
    // has something to compare with.
    EXPECT_EXIT(
        {
            kt::guest_memory_init();
            std::string err;
            ASSERT_NE(load(kt::ppu_fixture().path, &err), 0u);
            s_ranges_at_exit = g_ppu_image_ranges.n;
            exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

// The function under test answers with the end of the image range that a query touches, or with
// the query's own start when it touches none, so a caller can tell the two apart by comparing with
// the start.
TEST_F(Loader, ImageOverlapEnd) {
    const kt::PpuFixture& fx = kt::ppu_fixture();
    std::string err;
    ASSERT_NE(load(fx.path, &err), 0u);
    auto loads = fx.segments_of("LOAD");
    uint64_t end0 = loads[0].vaddr + std::max(loads[0].filesz, loads[0].memsz);
    uint64_t end1 = loads[1].vaddr + std::max(loads[1].filesz, loads[1].memsz);
    EXPECT_EQ(ppu_image_overlap_end(0x1000, 0x2000), 0x1000u);           // touches nothing
    // This query fills the gap between the two segments exactly. Were either end inclusive, it
    // would touch a segment and return end0 only by luck or end1 by mistake.
    EXPECT_EQ(ppu_image_overlap_end(end0, loads[1].vaddr), end0);         // ends are exclusive
    // A single byte at the start of segment 0 is enough to get the end of the whole segment, not
    // the end of the query.
    EXPECT_EQ(ppu_image_overlap_end(loads[0].vaddr, loads[0].vaddr + 1), end0);
    EXPECT_EQ(ppu_image_overlap_end(0x10000, 0x50000), end1);             // both: the higher end
}

// A crafted or foreign file, made from the fixture's bytes.
struct BadCase {
    // Printed with a failed check, since one loop runs the whole table and the line number alone
    // would not tell the cases apart.
    const char* name;
    // Builds the file's bytes from a copy of the fixture, so one case's patches do not leak into
    // the next.
    std::function<std::string(const kt::PpuFixture&)> file;
    uint32_t vm_size;  // bound in force during the load
    // The complete expected text on standard error. It is a function because some messages contain
    // values taken from the fixture.
    std::function<std::string(const kt::PpuFixture&)> err;
    bool gives_entry;  // false: result 0
    // Expected g_ppu_image_ranges.n after the load. The loop clears the count first, so 0 means
    // that a refused load recorded nothing.
    size_t ranges;
};

// Stores v most significant byte first, as the big-endian ELF needs: the shift runs from 56 down
// to 0, so the value 64 becomes seven zero bytes and then 0x40. b must already hold at + 8 bytes,
// since the index is not checked.
void put64(std::string& b, size_t at, uint64_t v) {
    for (int i = 0; i < 8; i++) b[at + i] = (char)(v >> (56 - 8 * i));
}
// Big-endian like put64: 20 at offset 18 is stored as 0x00, 0x14.
void put16(std::string& b, size_t at, uint16_t v) {
    b[at] = (char)(v >> 8);
    b[at + 1] = (char)v;
}
uint64_t get64(const std::string& b, size_t at) {
    uint64_t v = 0;
    // The cast to uint8_t matters where char is signed: a byte of 0x80 would otherwise be
    // sign-extended and set the upper bits of v.
    for (int i = 0; i < 8; i++) v = v << 8 | (uint8_t)b[at + i];
    return v;
}
// Offset 32 holds e_phoff, and an ELF64 program header is 56 bytes long. With e_phoff 64, header 1
// starts at 120 and header 2 at 176. The stride is fixed at 56 here, whatever e_phentsize in b
// says, and e_phoff is read from b itself, so patch it last.
size_t phdr(const std::string& b, int i) { return (size_t)get64(b, 32) + (size_t)i * 56; }

// Each case writes one file, loads it under its own memory bound and compares the entry, the
// message and the state left behind. Header indices follow the fixture: 0 and 1 are the PT_LOAD
// segments, 2 is PT_TLS.
TEST_F(Loader, RefusesBadFilesAndSegmentsWithinBounds) {
    using F = const kt::PpuFixture&;
    const kt::PpuFixture& fx0 = kt::ppu_fixture();
    const uint64_t size = fx0.bytes.size();
    const kt::ElfSegment seg0 = fx0.segments_of("LOAD")[0], seg1 = fx0.segments_of("LOAD")[1];
    const kt::ElfSegment tls0 = fx0.segments_of("TLS")[0];
    const std::string tls = tls_line(tls0);
    auto same = [](F f) { return f.bytes; };
    // Wraps a fixed text as a function so that it fits BadCase::err. The text is captured by value
    // because the closure outlives this call.
    auto line = [](std::string text) { return [=](F) { return text; }; };
    auto not_elf = line("[ppu] not a 64-bit big-endian ELF\n");
    // The fixture with one field of program header `i` set to `v`.
    auto with = [](int i, size_t field, uint64_t v) {
        // field is a byte offset inside the program header: 8 is p_offset, 16 p_vaddr, 32 p_filesz
        // and 40 p_memsz. The patch goes into a copy, so the fixture's bytes stay as they were.
        return [=](F f) { auto b = f.bytes; put64(b, phdr(b, i) + field, v); return b; };
    };
    struct edit {
        int header;
        size_t field;
        uint64_t value;
    };
    auto with_all = [](std::vector<edit> edits) {
        return [=](F f) {
            auto b = f.bytes;
            // phdr is evaluated anew for each edit. That is sound because the edits change fields
            // inside the table and leave e_phoff alone.
            for (const edit& e : edits) put64(b, phdr(b, e.header) + e.field, e.value);
            return b;
        };
    };
    // off and filesz are the values after patching, printed in full 64 bits, while the file size
    // in brackets is that of the fixture, which these patches do not change.
    auto file_refused = [=](int i, uint64_t off, uint64_t filesz) {
        return line(format("[ppu] segment %d file range 0x%llX+0x%llX exceeds ELF (0x%llX), refused\n", i,
                           (unsigned long long)off, (unsigned long long)filesz, (unsigned long long)size));
    };
    // bound is the limit that the loader reports, which can differ from the case's vm_size: a
    // vm_size of 0 still reports 0xE0000000, the size of guest memory.
    auto vm_refused = [=](uint64_t vaddr, uint64_t memsz, uint32_t bound) {
        return line(format("[ppu] segment 1 vaddr 0x%llX+0x%llX exceeds VM (0x%X), refused\n",
                           (unsigned long long)vaddr, (unsigned long long)memsz, bound));
    };
    // extent is the space from the first header to the end of the last: (count - 1) * stride + 56.
    // Three headers at stride 56 give 168, and at stride 0xFFFF they give 2 * 65535 + 56 = 131126.
    // This returns plain text, so callers wrap it in line().
    auto table_refused = [](uint64_t phoff, uint64_t extent, uint64_t file_size) {
        return format("[ppu] program headers 0x%llX+0x%llX exceed ELF (0x%llX)\n", (unsigned long long)phoff,
                      (unsigned long long)extent, (unsigned long long)file_size);
    };
    // past_end makes offset + filesz equal size + 1, the smallest overrun; one less ends exactly
    // at the file's end and must load. huge is 2^64 - 16, so adding 16 or more to it wraps to a
    // small number that a check on the plain sum would let through.
    const uint64_t past_end = size - seg1.offset + 1, huge = ~0ull - 15;
    // Header offsets patched below: 4 is the class, 5 the byte order, 16 e_type, 18 e_machine, 24
    // e_entry, 32 e_phoff, 54 e_phentsize and 56 e_phnum. Where a file breaks several rules, the
    // expected message also fixes the order of the checks: the two 0x80000000-byte segments at 0
    // and 0x10000000 overlap, yet their total of 0x100000000 is what gets reported.
    const BadCase cases[] = {
        {"empty file", [](F) { return std::string(); }, 0xE0000000, not_elf, false, 0},
        {"63 bytes", [](F f) { return f.bytes.substr(0, 63); }, 0xE0000000, not_elf, false, 0},
        {"32-bit class", [](F f) { auto b = f.bytes; b[4] = 1; return b; }, 0xE0000000, not_elf, false, 0},
        {"little-endian", [](F f) { auto b = f.bytes; b[5] = 1; return b; }, 0xE0000000, not_elf, false, 0},
        {"bad magic", [](F f) { auto b = f.bytes; b[1] = 'e'; return b; }, 0xE0000000, not_elf, false, 0},
        {"host executable", [](F) { return kt::read_file(kt::host_elf_path()); }, 0xE0000000, not_elf, false, 0},
        {"another machine", [](F f) { auto b = f.bytes; put16(b, 18, 20); return b; }, 0xE0000000,
         line("[ppu] e_machine 20 is not PowerPC64 (21)\n"), false, 0},
        {"a shared object", [](F f) { auto b = f.bytes; put16(b, 16, 3); return b; }, 0xE0000000,
         line("[ppu] e_type 3 is not an executable (ET_EXEC)\n"), false, 0},
        {"e_entry with a high word", [](F f) { auto b = f.bytes; put64(b, 24, 1ull << 32 | f.entry); return b; },
         0xE0000000, [](F f) { return format("[ppu] e_entry 0x1%08llX lies beyond 32 bits\n",
                                             (unsigned long long)f.entry); },
         false, 0},
        {"e_entry 0", [](F f) { auto b = f.bytes; put64(b, 24, 0); return b; }, 0xE0000000,
         line("[ppu] e_entry is 0\n"), false, 0},
        {"header only: the table lies past the file", [](F f) { return f.bytes.substr(0, 64); }, 0xE0000000,
         line(table_refused(64, 3 * 56, 64)), false, 0},
        {"e_phoff near 2^64", [](F f) { auto b = f.bytes; put64(b, 32, ~0ull - 7); return b; }, 0xE0000000,
         line(table_refused(~0ull - 7, 3 * 56, size)), false, 0},
        {"no program headers", [](F f) { auto b = f.bytes; put16(b, 56, 0); return b; }, 0xE0000000,
         line("[ppu] no program headers\n"), false, 0},
        {"cut header table",
         [](F f) {
             // The table moved to the end of the file and cut inside its third header.
             std::string b = f.bytes;
             // The table has to be copied before e_phoff is changed on the next line, because phdr
             // finds it through that field.
             std::string table = b.substr(phdr(b, 0), 3 * 56);
             put64(b, 32, b.size());
             // Two whole headers and 20 bytes of the third are kept: 132 bytes where 168 are
             // needed, so the table overruns the file by 36.
             return b + table.substr(0, 2 * 56 + 20);
         },
         0xE0000000, line(table_refused(size, 3 * 56, size + 2 * 56 + 20)), false, 0},
        {"stride 0 over 65535 headers: header 0 again and again",
         [](F f) { auto b = f.bytes; put16(b, 54, 0); put16(b, 56, 65535); return b; }, 0xE0000000,
         line("[ppu] e_phentsize 0 is below 56\n"), false, 0},
        {"stride 55", [](F f) { auto b = f.bytes; put16(b, 54, 55); return b; }, 0xE0000000,
         line("[ppu] e_phentsize 55 is below 56\n"), false, 0},
        {"a stride past 56 runs the table past the file", [](F f) { auto b = f.bytes; put16(b, 54, 0xFFFF); return b; },
         0xE0000000, line(table_refused(64, 2 * 0xFFFF + 56, size)), false, 0},
        {"segment one byte past the file", with(1, 32, past_end), 0xE0000000, file_refused(1, seg1.offset, past_end),
         false, 0},
        {"segment ending exactly at the file's end", with(1, 32, past_end - 1), 0xE0000000,
         [=](F f) { return tls + loaded_line(2, f.entry); }, true, 2},
        {"file offset near 2^64", with(0, 8, huge), 0xE0000000, file_refused(0, huge, seg0.filesz), false, 0},
        {"p_filesz above p_memsz", with(1, 40, seg1.filesz - 1), 0xE0000000,
         line(format("[ppu] segment 1 p_filesz 0x%llX exceeds p_memsz 0x%llX, refused\n",
                     (unsigned long long)seg1.filesz, (unsigned long long)seg1.filesz - 1)),
         false, 0},
        {"segment at 0xE0000000", with(1, 16, 0xE0000000), 0xE0000000,
         vm_refused(0xE0000000, seg1.memsz, 0xE0000000), false, 0},
        {"segment at 0xE0000000 with no bound set", with(1, 16, 0xE0000000), 0,
         vm_refused(0xE0000000, seg1.memsz, 0xE0000000), false, 0},
        {"segment crossing the top of guest memory", with(1, 16, 0xDFFFF000), 0,
         vm_refused(0xDFFFF000, seg1.memsz, 0xE0000000), false, 0},
        {"memsz wrapping 2^64", with(1, 40, huge), 0xE0000000, vm_refused(seg1.vaddr, huge, 0xE0000000), false, 0},
        {"bound below the data segment", same, 0x40000, vm_refused(seg1.vaddr, seg1.memsz, 0x40000), false, 0},
        {"overlapping segments", with(1, 16, seg0.vaddr + 8), 0xE0000000,
         line(format("[ppu] segment 1 0x%llX+0x%llX overlaps segment 0 0x%llX+0x%llX, refused\n",
                     (unsigned long long)seg0.vaddr + 8, (unsigned long long)seg1.memsz,
                     (unsigned long long)seg0.vaddr, (unsigned long long)seg0.memsz)),
         false, 0},
        {"segments adding up to more than guest memory",
         with_all({{0, 16, 0}, {0, 40, 0x80000000}, {1, 16, 0x10000000}, {1, 40, 0x80000000}}),
         0xE0000000, line("[ppu] segments total 0x100000000 bytes, more than guest memory (0xE0000000)\n"), false,
         0},
        {"TLS memsz with a high word", with(2, 40, 1ull << 32 | tls0.memsz), 0xE0000000,
         line(format("[ppu] PT_TLS header 2 vaddr 0x%llX filesz 0x%llX memsz 0x1%08llX lie beyond 32 bits\n",
                     (unsigned long long)tls0.vaddr, (unsigned long long)tls0.filesz,
                     (unsigned long long)tls0.memsz)),
         false, 0},
        {"TLS vaddr with a high word", with(2, 16, 1ull << 63 | tls0.vaddr), 0xE0000000,
         line(format("[ppu] PT_TLS header 2 vaddr 0x8%015llX filesz 0x%llX memsz 0x%llX lie beyond 32 bits\n",
                     (unsigned long long)tls0.vaddr, (unsigned long long)tls0.filesz,
                     (unsigned long long)tls0.memsz)),
         false, 0},
        {"memsz 0 is passed over", with(0, 40, 0), 0xE0000000, [=](F f) { return tls + loaded_line(1, f.entry); },
         true, 1},
        {"no segment left to load", with_all({{0, 40, 0}, {1, 40, 0}}), 0xE0000000, line("[ppu] no PT_LOAD segment to load\n"), false, 0},
    };

    const kt::PpuFixture& fx = kt::ppu_fixture();
    kt::TempDir dir;
    // The bound is a global of the loader. It is put back right after each load, before the
    // checks, so that a failing case cannot pass its bound on to the next.
    uint32_t saved = ppu_vm_size;
    for (const BadCase& c : cases) {
        std::string path = dir.path() + "/case.elf";
        kt::write_file(path, c.file(fx));
        // A refused file leaves guest memory, the ranges and the template alone.
        vm_fill_guest(seg0.vaddr, 0xCC, seg0.memsz);
        // Without this reset, the count left by an earlier accepted load would be mistaken for
        // ranges recorded by this one.
        g_ppu_image_ranges.n = 0;
        // An arbitrary marker that must survive a refusal, showing that the TLS template is not
        // published before the whole file is accepted.
        g_tls_memsz = 0x1234;
        ppu_vm_size = c.vm_size;
        std::string err;
        uint32_t entry = load(path, &err);
        ppu_vm_size = saved;
        EXPECT_EQ(entry, c.gives_entry ? fx.entry : 0u) << c.name;
        EXPECT_EQ(err, c.err(fx)) << c.name;
        EXPECT_EQ(g_ppu_image_ranges.n, c.ranges) << c.name;
        if (!c.gives_entry) {
            // Many cases are faulty only in segment 1 or in the TLS header. Finding segment 0
            // still full of 0xCC shows that the loader finishes its checks before it copies the
            // first byte.
            EXPECT_EQ(kt::peek_bytes((uint32_t)seg0.vaddr, seg0.memsz), std::string(seg0.memsz, '\xCC')) << c.name;
            EXPECT_EQ(g_tls_memsz, 0x1234u) << c.name;
        }
    }
}

// The reproducers of the refusals above as they reach the loader from a
// host buffer, the form a fuzzer hands it: the stride-0 table with 65,535
// headers of a 1 GiB segment each must be refused at once.
TEST_F(Loader, RefusesFromAHostBufferWithoutTouchingGuestMemory) {
    const kt::PpuFixture& fx = kt::ppu_fixture();
    std::string b = fx.bytes;
    put16(b, 54, 0);
    put16(b, 56, 65535);
    // Patching header 0 is enough: with a stride of 0, a loop over the table would come back to
    // this header 65,535 times, each time clearing 1 GiB.
    put64(b, phdr(b, 0) + 40, 1ull << 30);
    kt::StdCapture cap(2);
    EXPECT_EQ(ppu_load_elf_image(reinterpret_cast<const uint8_t*>(b.data()), b.size()), 0u);
    EXPECT_EQ(cap.take(), "[ppu] e_phentsize 0 is below 56\n");
    kt::StdCapture cap2(2);
    // The untouched bytes then load from the same kind of buffer, which shows that the refusal
    // came from the patches and left the loader usable.
    EXPECT_EQ(ppu_load_elf_image(reinterpret_cast<const uint8_t*>(fx.bytes.data()), fx.bytes.size()), fx.entry);
    cap2.take();
}

// The zero fill of a large bss hands whole pages back to the reservation
// instead of writing them: dirtied before the load, they are no longer
// resident after it, and they read as zero.
TEST_F(Loader, LargeBssIsZeroedWithoutWritingItsPages) {
    const kt::PpuFixture& fx = kt::ppu_fixture();
    const kt::ElfSegment seg1 = fx.segments_of("LOAD")[1];
    const uint64_t memsz = 64ull << 20;
    std::string b = fx.bytes;
    // Only p_memsz grows, to 64 MiB. p_filesz stays, so the file still supplies the start of the
    // segment and the rest is bss.
    put64(b, phdr(b, 1) + 40, memsz);
    // Filling the range makes its pages resident and non-zero. Without this, untouched pages could
    // pass both the residency check and the zero check with no work by the loader.
    ASSERT_TRUE(vm_fill_guest(seg1.vaddr, 0xCC, memsz));
    kt::StdCapture cap(2);
    ASSERT_EQ(ppu_load_elf_image(reinterpret_cast<const uint8_t*>(b.data()), b.size()), fx.entry);
    cap.take();

    const uint64_t page = (uint64_t)sysconf(_SC_PAGESIZE);
    // The pages wholly inside the bss: the start is rounded up and the end down. With 4096-byte
    // pages, 0x50123 becomes 0x51000 as a start and 0x50000 as an end. The partial pages at both
    // ends share their page with other bytes, so they are left out of the residency check.
    const uint64_t first = (seg1.vaddr + seg1.filesz + page - 1) & ~(page - 1);
    const uint64_t last = (seg1.vaddr + memsz) & ~(page - 1);
    ASSERT_LT(first, last);
    std::vector<unsigned char> resident((last - first) / page);
    // mincore needs a page-aligned address and writes one status byte per page, hence the vector's
    // size.
    ASSERT_EQ(mincore(vm_host_range(first, last - first), last - first, resident.data()), 0);
    size_t written = 0;
    // Only the lowest bit of a status byte says whether the page is resident; the others are
    // reserved.
    for (unsigned char r : resident) written += r & 1;
    EXPECT_EQ(written, 0u) << "of " << resident.size() << " whole bss pages";

    // Contents are compared after the residency check, since reading the pages can itself make
    // them resident.
    EXPECT_EQ(kt::peek_bytes((uint32_t)seg1.vaddr, seg1.filesz), b.substr(seg1.offset, seg1.filesz));
    const uint8_t* bss = vm_host_range(seg1.vaddr + seg1.filesz, memsz - seg1.filesz);
    ASSERT_NE(bss, nullptr);
    EXPECT_EQ(std::count(bss, bss + (memsz - seg1.filesz), 0), (std::ptrdiff_t)(memsz - seg1.filesz));
}

TEST_F(Loader, MissingFile) {
    std::string err;
    EXPECT_EQ(load("/nonexistent/EBOOT.elf", &err), 0u);
    EXPECT_EQ(err, "[ppu] cannot open /nonexistent/EBOOT.elf\n");
}

// What --game may name besides an executable: a folder (whose size reads
// as 2^63-1), a FIFO without a writer (an open that never returns) and a
// file larger than guest memory; each is refused at once with the reason.
TEST_F(Loader, RefusesWhatIsNotARegularFileOrTooLarge) {
    kt::TempDir dir;
    std::string fifo = dir.path() + "/EBOOT.fifo", big = dir.path() + "/EBOOT.big";
    // No writer ever opens this FIFO, so a loader that opened it in blocking mode before looking
    // at its type would hang the test here.
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    FILE* f = fopen(big.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    fclose(f);
    // One byte above the limit, the smallest size that must be refused. truncate extends the empty
    // file without allocating its blocks.
    ASSERT_EQ(truncate(big.c_str(), (off_t)VM_RESERVATION_SIZE + 1), 0);  // sparse
    struct {
        std::string path;
        std::string err;
    } cases[] = {
        {dir.path(), "[ppu] " + dir.path() + " is not a regular file\n"},
        {fifo, "[ppu] " + fifo + " is not a regular file\n"},
        {big, "[ppu] " + big + " is larger than guest memory\n"},
    };
    for (auto& c : cases) {
        std::string err;
        EXPECT_EQ(load(c.path, &err), 0u) << c.path;
        EXPECT_EQ(err, c.err);
    }
}

TEST_F(Loader, Poke8HoldsBytes) {
    // The list mixes comma and space as separators and gives one address with a 0x prefix.
    // Addresses and values are both read as hexadecimal.
    kt::set_switch("PPU_POKE8", "0A000010:5A,0A000011:A5 0x0A000012:0F");
    std::string err;
    ASSERT_NE(load(kt::ppu_fixture().path, &err), 0u);
    EXPECT_NE(err.find("[poke8] holding 0x0A000010 = 0x5A\n[poke8] holding 0x0A000011 = 0xA5\n"
                       "[poke8] holding 0x0A000012 = 0x0F\n"),
              std::string::npos)
        << err;
    EXPECT_TRUE(eventually([] { return guest_byte(0x0A000010) == 0x5A && guest_byte(0x0A000012) == 0x0F; }));
    // Overwrites a held byte while its holder is running, hence the atomic store. A poke applied
    // just once would leave the 0 in place.
    __atomic_store_n(vm_host_range(0x0A000011, 1), (uint8_t)0, __ATOMIC_RELAXED);
    EXPECT_TRUE(eventually([] { return guest_byte(0x0A000011) == 0xA5; })) << "held, not written once";
}

// Entries that cannot be held are refused one line each and never
// announced as held; the good ones around them still are.
TEST_F(Loader, PokesThatCannotBeHeldAreRefused) {
    // The refused entries each test one limit: 0xE0000000 is the first address past guest memory,
    // 0x1FF is above the byte maximum of 0xFF, 0x1FFFFFFFF needs 33 bits and must not be cut to
    // 32, and zz is not a number.
    kt::set_switch("PPU_POKE8", "0A000030:11 E0000000:5A 0A000031:1FF 1FFFFFFFF:1 0A000032:22 zz:1");
    std::string err;
    ASSERT_NE(load(kt::ppu_fixture().path, &err), 0u);
    EXPECT_NE(err.find("[poke8] holding 0x0A000030 = 0x11\n"
                       "[poke8] 'E0000000:5A' refused: 0xE0000000 lies outside guest memory\n"
                       "[poke8] '0A000031:1FF' refused: 0x1FF does not fit a byte\n"
                       "[poke8] '1FFFFFFFF:1' refused: 0x1FFFFFFFF lies outside guest memory\n"
                       "[poke8] holding 0x0A000032 = 0x22\n"
                       "[poke8] cannot read 'zz:1', refused\n"),
              std::string::npos)
        << err;
    EXPECT_EQ(err.find("holding 0xE0000000"), std::string::npos) << err;
    EXPECT_TRUE(eventually([] { return guest_byte(0x0A000030) == 0x11 && guest_byte(0x0A000032) == 0x22; }));
}

TEST_F(Loader, KeepRestoresTheRange) {
    // Filled before the load because the snapshot is taken during it. Byte i holds 0x40 + i, so
    // address 0x0A000105 holds 0x45.
    for (uint32_t i = 0; i < 16; i++) kt::poke8(0x0A000100 + i, (uint8_t)(0x40 + i));
    // The address is hexadecimal but the length is decimal: 16 bytes, ending at 0x0A000110 as the
    // message below says.
    kt::set_switch("PPU_KEEP_EA", "0A000100:16");
    std::string err;
    // This capture stays open past the load, since the line about the restored range appears only
    // after the byte has been overwritten.
    kt::StdCapture cap(2);
    ASSERT_NE(ppu_load_elf(kt::ppu_fixture().path.c_str()), 0u);
    __atomic_store_n(vm_host_range(0x0A000105, 1), (uint8_t)0xFF, __ATOMIC_RELAXED);
    EXPECT_TRUE(eventually([] { return guest_byte(0x0A000105) == 0x45; }));
    err = cap.take();
    EXPECT_NE(err.find("[keep] snapshotting 0x0A000100..0x0A000110 and restoring it\n"), std::string::npos) << err;
    EXPECT_NE(err.find("[keep] restored 0x0A000100\n"), std::string::npos) << err;
}

// A page without access (a stack's guard page) named by the diagnostics is
// skipped; the entries after it are still held.
constexpr uint32_t k_guarded = 0x0A001000;

TEST_F(Loader, BytePokesAndKeepSkipAGuardPage) {
    ASSERT_TRUE(vm_protect_pages(k_guarded, 4096, VM_PAGES_GUARD));
    // The guarded address comes first on purpose: the second poke can take effect only if the
    // holder gets past the first.
    kt::set_switch("PPU_POKE8", "0A001000:5A,0A000030:A5");
    kt::set_switch("PPU_KEEP_EA", "0A001000:16");
    std::string err;
    ASSERT_NE(load(kt::ppu_fixture().path, &err), 0u);
    EXPECT_EQ(err.find("[keep] snapshotting"), std::string::npos) << err;
    EXPECT_TRUE(eventually([] { return guest_byte(0x0A000030) == 0xA5; })) << "the poke after it is held";
    // The page must still be inaccessible afterwards, so the diagnostics have not opened it in
    // order to write.
    EXPECT_FALSE(vm_range_ok(k_guarded, 1));
}

#if !defined(__SANITIZE_THREAD__)
// The word pokes go through the guest store functions, which write plainly;
// watching them from another thread is a race by design.
TEST_F(Loader, PokeHoldsWordsThroughTheStoreFunctions) {
    kt::set_switch("PPU_POKE", "0A000020:DEADBEEF");
    std::string err;
    ASSERT_NE(load(kt::ppu_fixture().path, &err), 0u);
    EXPECT_NE(err.find("[poke] holding 0x0A000020 = 0xDEADBEEF\n"), std::string::npos) << err;
    EXPECT_TRUE(eventually([] { return kt::peek32(0x0A000020) == 0xDEADBEEF; }));
}

TEST_F(Loader, WordPokesSkipAGuardPage) {
    ASSERT_TRUE(vm_protect_pages(k_guarded, 4096, VM_PAGES_GUARD));
    // The four bytes of the value differ, so a word stored in the wrong byte order would read back
    // as 0x04030201 and fail.
    kt::set_switch("PPU_POKE", "0A001000:DEADBEEF,0A000040:01020304");
    std::string err;
    ASSERT_NE(load(kt::ppu_fixture().path, &err), 0u);
    EXPECT_TRUE(eventually([] { return kt::peek32(0x0A000040) == 0x01020304; })) << "the poke after it is held";
}
#endif

}  // namespace
