#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>

#include "fixtures.h"
#include "kit.h"
#include "text.h"
#include "runtime/core/ppu_loader.h"

namespace {

using Loader = kt::GuestMemoryTest;

using kt::format;

std::string tls_line(const kt::ElfSegment& tls) {
    return format("[ppu] PT_TLS template vaddr=0x%08X filesz=0x%X memsz=0x%X\n", (uint32_t)tls.vaddr,
                  (uint32_t)tls.filesz, (uint32_t)tls.memsz);
}

std::string loaded_line(int n, uint64_t entry) {
    return format("[ppu] loaded %d PT_LOAD segments, entry OPD 0x%08X\n", n, (uint32_t)entry);
}

uint32_t load(const std::string& path, std::string* err) {
    kt::StdCapture cap(2);
    uint32_t entry = ppu_load_elf(path.c_str());
    *err = cap.take();
    return entry;
}

// Polls for a condition that a diagnostic thread brings about (2 ms period).
bool eventually(const std::function<bool()>& cond) {
    for (int i = 0; i < 2000; i++) {
        if (cond()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return cond();
}

uint8_t guest_byte(uint32_t ea) { return __atomic_load_n(vm_host_range(ea, 1), __ATOMIC_RELAXED); }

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
    EXPECT_EQ(err, tls_line(tls[0]) + loaded_line(2, fx.entry));

    for (const char* name : {".text", ".rodata", ".tdata", ".data"}) {
        const kt::ElfSection& s = fx.section(name);
        EXPECT_EQ(kt::peek_bytes((uint32_t)s.addr, s.size), fx.section_image(name)) << name;
    }
    const kt::ElfSection& bss = fx.section(".bss");
    EXPECT_EQ(kt::peek_bytes((uint32_t)bss.addr, bss.size), std::string(bss.size, '\0'));

    // The entry is an 8-byte descriptor: code address, then TOC.
    EXPECT_EQ(kt::peek32(entry), fx.symbol("fixture_main"));
    EXPECT_EQ(kt::peek32(entry + 4), fx.symbol("fixture_toc"));

    ASSERT_EQ(g_ppu_image_ranges.n, loads.size());
    for (size_t i = 0; i < loads.size(); i++) {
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
__attribute__((constructor(101))) void watch_ranges_at_exit() {
    atexit([] {
        size_t want = s_ranges_at_exit.load();
        if (want && (g_ppu_image_ranges.n != want || !g_ppu_image_ranges.v)) _exit(3);
    });
}

TEST(LoaderExitTest, ImageRangesOutliveTheExitHandlers) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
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

TEST_F(Loader, ImageOverlapEnd) {
    const kt::PpuFixture& fx = kt::ppu_fixture();
    std::string err;
    ASSERT_NE(load(fx.path, &err), 0u);
    auto loads = fx.segments_of("LOAD");
    uint64_t end0 = loads[0].vaddr + std::max(loads[0].filesz, loads[0].memsz);
    uint64_t end1 = loads[1].vaddr + std::max(loads[1].filesz, loads[1].memsz);
    EXPECT_EQ(ppu_image_overlap_end(0x1000, 0x2000), 0x1000u);           // touches nothing
    EXPECT_EQ(ppu_image_overlap_end(end0, loads[1].vaddr), end0);         // ends are exclusive
    EXPECT_EQ(ppu_image_overlap_end(loads[0].vaddr, loads[0].vaddr + 1), end0);
    EXPECT_EQ(ppu_image_overlap_end(0x10000, 0x50000), end1);             // both: the higher end
}

// A crafted or foreign file, made from the fixture's bytes.
struct BadCase {
    const char* name;
    std::function<std::string(const kt::PpuFixture&)> file;
    uint32_t vm_size;  // bound in force during the load
    std::function<std::string(const kt::PpuFixture&)> err;
    bool gives_entry;  // false: result 0
    size_t ranges;
};

void put64(std::string& b, size_t at, uint64_t v) {
    for (int i = 0; i < 8; i++) b[at + i] = (char)(v >> (56 - 8 * i));
}
void put16(std::string& b, size_t at, uint16_t v) {
    b[at] = (char)(v >> 8);
    b[at + 1] = (char)v;
}
uint64_t get64(const std::string& b, size_t at) {
    uint64_t v = 0;
    for (int i = 0; i < 8; i++) v = v << 8 | (uint8_t)b[at + i];
    return v;
}
size_t phdr(const std::string& b, int i) { return (size_t)get64(b, 32) + (size_t)i * 56; }

TEST_F(Loader, RefusesBadFilesAndSegmentsWithinBounds) {
    using F = const kt::PpuFixture&;
    const kt::PpuFixture& fx0 = kt::ppu_fixture();
    const uint64_t size = fx0.bytes.size();
    const kt::ElfSegment seg0 = fx0.segments_of("LOAD")[0], seg1 = fx0.segments_of("LOAD")[1];
    const std::string tls = tls_line(fx0.segments_of("TLS")[0]);
    auto same = [](F f) { return f.bytes; };
    auto not_elf = [](F) { return std::string("[ppu] not a 64-bit big-endian ELF\n"); };
    // The fixture with one field of program header `i` set to `v`.
    auto with = [](int i, size_t field, uint64_t v) {
        return [=](F f) { auto b = f.bytes; put64(b, phdr(b, i) + field, v); return b; };
    };
    auto loaded = [](int n) { return [=](F f) { return loaded_line(n, f.entry); }; };
    // One segment skipped, the other loaded.
    auto file_skip = [=](int i, uint64_t off, uint64_t filesz) {
        return [=](F f) {
            return format("[ppu] segment %d file range 0x%llX+0x%llX exceeds ELF (0x%llX), skipped\n", i,
                          (unsigned long long)off, (unsigned long long)filesz, (unsigned long long)size) +
                   tls + loaded_line(1, f.entry);
        };
    };
    auto vm_skip = [=](uint64_t vaddr, uint64_t memsz, uint32_t bound) {
        return [=](F f) {
            return format("[ppu] segment 1 vaddr 0x%llX+0x%llX exceeds VM (0x%X), skipped\n",
                          (unsigned long long)vaddr, (unsigned long long)memsz, bound) +
                   tls + loaded_line(1, f.entry);
        };
    };
    const uint64_t past_end = size - seg1.offset + 1, huge = ~0ull - 15;
    const BadCase cases[] = {
        {"empty file", [](F) { return std::string(); }, 0xE0000000, not_elf, false, 0},
        {"63 bytes", [](F f) { return f.bytes.substr(0, 63); }, 0xE0000000, not_elf, false, 0},
        {"32-bit class", [](F f) { auto b = f.bytes; b[4] = 1; return b; }, 0xE0000000, not_elf, false, 0},
        {"little-endian", [](F f) { auto b = f.bytes; b[5] = 1; return b; }, 0xE0000000, not_elf, false, 0},
        {"bad magic", [](F f) { auto b = f.bytes; b[1] = 'e'; return b; }, 0xE0000000, not_elf, false, 0},
        {"host executable", [](F) { return kt::read_file(kt::host_elf_path()); }, 0xE0000000, not_elf, false, 0},
        {"header only: the table is cut at once", [](F f) { return f.bytes.substr(0, 64); }, 0xE0000000, loaded(0),
         true, 0},
        {"e_phoff near 2^64", [](F f) { auto b = f.bytes; put64(b, 32, ~0ull - 7); return b; }, 0xE0000000,
         loaded(0), true, 0},
        {"no program headers", [](F f) { auto b = f.bytes; put16(b, 56, 0); return b; }, 0xE0000000, loaded(0),
         true, 0},
        {"cut header table keeps the segments before the cut",
         [](F f) {
             // The table moved to the end of the file and cut inside its third header.
             std::string b = f.bytes;
             std::string table = b.substr(phdr(b, 0), 3 * 56);
             put64(b, 32, b.size());
             return b + table.substr(0, 2 * 56 + 20);
         },
         0xE0000000, loaded(2), true, 2},
        {"segment one byte past the file", with(1, 32, past_end), 0xE0000000, file_skip(1, seg1.offset, past_end),
         true, 1},
        {"segment ending exactly at the file's end", with(1, 32, past_end - 1), 0xE0000000,
         [=](F f) { return tls + loaded_line(2, f.entry); }, true, 2},
        {"file offset near 2^64", with(0, 8, huge), 0xE0000000, file_skip(0, huge, seg0.filesz), true, 1},
        {"segment at 0xE0000000", with(1, 16, 0xE0000000), 0xE0000000, vm_skip(0xE0000000, seg1.memsz, 0xE0000000),
         true, 1},
        {"segment at 0xE0000000 with no bound set", with(1, 16, 0xE0000000), 0,
         vm_skip(0xE0000000, seg1.memsz, 0xE0000000), true, 1},
        {"segment crossing the top of guest memory", with(1, 16, 0xDFFFF000), 0,
         vm_skip(0xDFFFF000, seg1.memsz, 0xE0000000), true, 1},
        {"memsz wrapping 2^64", with(1, 40, huge), 0xE0000000, vm_skip(seg1.vaddr, huge, 0xE0000000), true, 1},
        {"bound below the data segment", same, 0x40000, vm_skip(seg1.vaddr, seg1.memsz, 0x40000), true, 1},
        {"memsz 0 is passed over", with(0, 40, 0), 0xE0000000, [=](F f) { return tls + loaded_line(1, f.entry); },
         true, 1},
    };

    const kt::PpuFixture& fx = kt::ppu_fixture();
    kt::TempDir dir;
    uint32_t saved = ppu_vm_size;
    for (const BadCase& c : cases) {
        std::string path = dir.path() + "/case.elf";
        kt::write_file(path, c.file(fx));
        ppu_vm_size = c.vm_size;
        std::string err;
        uint32_t entry = load(path, &err);
        ppu_vm_size = saved;
        EXPECT_EQ(entry, c.gives_entry ? fx.entry : 0u) << c.name;
        EXPECT_EQ(err, c.err(fx)) << c.name;
        if (c.gives_entry) {
            EXPECT_EQ(g_ppu_image_ranges.n, c.ranges) << c.name;
        }
    }
}

TEST_F(Loader, MissingFile) {
    std::string err;
    EXPECT_EQ(load("/nonexistent/EBOOT.elf", &err), 0u);
    EXPECT_EQ(err, "[ppu] cannot open /nonexistent/EBOOT.elf\n");
}

TEST_F(Loader, Poke8HoldsBytes) {
    kt::set_switch("PPU_POKE8", "0A000010:5A,0A000011:A5 0x0A000012:0F");
    std::string err;
    ASSERT_NE(load(kt::ppu_fixture().path, &err), 0u);
    EXPECT_NE(err.find("[poke8] holding 0x0A000010 = 0x5A\n[poke8] holding 0x0A000011 = 0xA5\n"
                       "[poke8] holding 0x0A000012 = 0x0F\n"),
              std::string::npos)
        << err;
    EXPECT_TRUE(eventually([] { return guest_byte(0x0A000010) == 0x5A && guest_byte(0x0A000012) == 0x0F; }));
    __atomic_store_n(vm_host_range(0x0A000011, 1), (uint8_t)0, __ATOMIC_RELAXED);
    EXPECT_TRUE(eventually([] { return guest_byte(0x0A000011) == 0xA5; })) << "held, not written once";
}

TEST_F(Loader, KeepRestoresTheRange) {
    for (uint32_t i = 0; i < 16; i++) kt::poke8(0x0A000100 + i, (uint8_t)(0x40 + i));
    kt::set_switch("PPU_KEEP_EA", "0A000100:16");
    std::string err;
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
    kt::set_switch("PPU_POKE8", "0A001000:5A,0A000030:A5");
    kt::set_switch("PPU_KEEP_EA", "0A001000:16");
    std::string err;
    ASSERT_NE(load(kt::ppu_fixture().path, &err), 0u);
    EXPECT_EQ(err.find("[keep] snapshotting"), std::string::npos) << err;
    EXPECT_TRUE(eventually([] { return guest_byte(0x0A000030) == 0xA5; })) << "the poke after it is held";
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
    kt::set_switch("PPU_POKE", "0A001000:DEADBEEF,0A000040:01020304");
    std::string err;
    ASSERT_NE(load(kt::ppu_fixture().path, &err), 0u);
    EXPECT_TRUE(eventually([] { return kt::peek32(0x0A000040) == 0x01020304; })) << "the poke after it is held";
}
#endif

}  // namespace
