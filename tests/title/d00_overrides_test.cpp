// The D00 overrides in front of the real cellFs rows: the overlay's index
// and window served from memory, portrait packs patched in D00.ARC reads,
// descriptor positions kept, stat and asynchronous reads.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <thread>

#include "d00_fixture.h"
#include "guest_callback.h"
#include "kit.h"
#include "romfs_tree.h"
#include "runtime/core/hle_registry.h"
#include "runtime/core/stubs.h"
#include "runtime/hle/fs/cellFs.h"
#include "runtime/hle/fs/romfs.h"
#include "runtime/hle/fs/romfs_pack.h"
#include "runtime/hle/fs/vfs_path.h"
#include "runtime/lv2/lv2_syscalls.h"
#include "title/d00_fs_bridge.h"
#include "title/d00_overlay.h"

namespace {

namespace tf = title_fixture;

// Calls the cellFs functions as guest code would, by name and with arguments in registers, on a
// fixture disc whose D00.BIN and D00.ARC pass through the overlay and the portrait bridge. boot
// writes the pair, installs the overrides and registers the file system rows; open, seek and read
// then go through call and return what the guest finds at the fixed guest addresses below.
// Expected bytes come from the fixture pair, the mod files and patched_12_ea. The helpers share
// one path buffer and one result area, so they must not run on two threads at once.
constexpr uint32_t PATH = 0x40000000, OUT = 0x40001000, REC = 0x40002000, REQ = 0x40003000, BUF = 0x40100000;
constexpr const char* ARC = "/dev_bdvd/PS3_GAME/USRDIR/D00.ARC";
constexpr const char* BIN = "/dev_bdvd/PS3_GAME/USRDIR/D00.BIN";

// Finds the row by the id computed from its name and runs it on a fresh context; the result is the
// low 32 bits of r3. A missing row fails the test and gives 0xDEAD instead of calling through
// null. ASSERT would not compile here, as it needs a function returning void.
uint32_t call(const char* name, uint64_t r3 = 0, uint64_t r4 = 0, uint64_t r5 = 0, uint64_t r6 = 0) {
    const ps3_hle_target t = ps3_hle_find(ps3_compute_nid(name));
    EXPECT_NE(t.ctx, nullptr) << name;
    if (!t.ctx) return 0xDEAD;
    alignas(16) ppu_context ctx{};
    ctx.gpr[1] = 0x0FEF0000;
    ctx.gpr[3] = r3, ctx.gpr[4] = r4, ctx.gpr[5] = r5, ctx.gpr[6] = r6;
    t.ctx->fn(&ctx);
    return (uint32_t)ctx.gpr[3];
}

class D00Overrides : public kt::GuestMemoryTest {
protected:
    kt::TempDir tmp;
    std::string root;
    tf::d00_pair pair;
    // Puts the placeholder digests in force while the fixture is constructed, so before boot
    // installs the bridge, and withdraws them after TearDown.
    d00fx::placeholder_table fillers;
    std::string lines;

    // The host folder as the disc; `arc_on_host` false keeps D00.ARC in a
    // mounted game image only.
    void boot(bool arc_on_host = true, bool overlay = true) {
        root = tmp.path() + "/game";
        pair = d00fx::write_pair(root, true, arc_on_host);
        if (!arc_on_host) {
            const std::string arc(pair.archive.begin(), pair.archive.end());
            using romfs_tree::dir;
            using romfs_tree::file;
            std::string err;
            ASSERT_EQ(romfs_write_image(dir("", {dir("PS3_GAME", {dir("USRDIR", {file("D00.ARC", arc)})})}),
                                        tmp.path() + "/game.img", &err),
                      0)
                << err;
            ASSERT_EQ(telvoro_ios_romfs_mount((tmp.path() + "/game.img").c_str()), 0);
        }
        // The mod folder must be there before the overlay is installed; it lies beside root, where
        // the search through root/.. finds it.
        if (overlay) d00fx::write_mod(tmp.path() + "/mods/qeth");
        ppu_vfs_root = root.c_str();
        ps3_vfs_path_reset();
        kt::StdCapture out(1);
        if (overlay) {
            ASSERT_TRUE(telvoro_install_qeth_d00_overlay(root.c_str()));
        }
        // Without a host archive the bridge is left out here, and a test that wants it installs it
        // after boot.
        if (arc_on_host) {
            ASSERT_TRUE(telvoro_install_portrait_d00_bridge(root.c_str()));
        }
        ppu_fs_register();
        lines = out.take();
    }
    // The overlay off, the bridge off, the rows and descriptors gone.
    void TearDown() override {
        {
            kt::StdCapture quiet(1), quiet_err(2);
            // The descriptors are closed through cellFsClose, so this has to come before
            // ps3_hle_reset, or call would report a missing row as a failure. Results are ignored,
            // since few of these numbers are open.
            for (uint32_t fd = 3; fd < 256; fd++) call("cellFsClose", fd);
        }
        telvoro_ios_romfs_unmount();
        telvoro::g_d00_overlay = telvoro::D00Overlay{};
        telvoro::g_portrait_fs.init(nullptr);
        ps3_hle_reset();
        ppu_vfs_root = ".";
        ps3_vfs_path_reset();
    }

    static uint32_t open(const char* guest) {
        kt::poke_bytes(PATH, guest, strlen(guest) + 1);
        // The preset value keeps an earlier descriptor from passing for the result if the call
        // writes none.
        kt::poke32(OUT, 0xFFFFFFFF);
        EXPECT_EQ(call("cellFsOpen", PATH, 0, OUT), 0u) << guest;
        return kt::peek32(OUT);
    }
    // Origin 0 counts from the start, 1 from the current position and 2 from the end. A negative
    // offset travels as its 64-bit two's complement. The new position is returned, so seek(fd, 0,
    // 1) asks for the position without moving it.
    static uint64_t seek(uint32_t fd, int64_t off, uint32_t origin) {
        kt::poke64(OUT + 8, ~0ull);
        EXPECT_EQ(call("cellFsLseek", fd, (uint64_t)off, origin, OUT + 8), 0u);
        return kt::peek64(OUT + 8);
    }
    // Returns as many bytes as the call reports, so a read cut short by the end of the file gives
    // a shorter string and no padding.
    static std::string read(uint32_t fd, uint64_t n, uint32_t dst = BUF) {
        kt::poke64(OUT + 16, ~0ull);
        EXPECT_EQ(call("cellFsRead", fd, dst, n, OUT + 16), 0u);
        return kt::peek_bytes(dst, (size_t)kt::peek64(OUT + 16));
    }
    std::string arc_bytes(uint64_t at, uint64_t n) const {
        return std::string(pair.archive.begin() + at, pair.archive.begin() + at + n);
    }
    static std::string str(const tf::bytes& b) { return std::string(b.begin(), b.end()); }
};

// Kind 1 is the index, 2 the archive and 0 neither. What follows the last slash or backslash must
// be the whole name, case ignored, so XD00.ARC, D00.ARC.bak and a trailing slash all give 0.
TEST(D00Paths, Classify) {
    struct row {
        const char* path;
        int kind;
    } const rows[] = {{"/dev_bdvd/PS3_GAME/USRDIR/D00.ARC", 2}, {"/dev_bdvd/PS3_GAME/USRDIR/d00.Bin", 1},
                      {"D00.BIN", 1},                           {"\\USRDIR\\d00.arc", 2},
                      {"/dev_bdvd/D00.ARC.bak", 0},             {"/dev_bdvd/XD00.ARC", 0},
                      {"/dev_bdvd/D00.ARC/", 0},                {"", 0}};
    for (const row& r : rows) EXPECT_EQ(telvoro::classify_d00_path(r.path), r.kind) << r.path;
}

TEST_F(D00Overrides, InstallLines) {
    boot();
    EXPECT_NE(lines.find("[qeth] D00 overlay active (7 entries from "), std::string::npos) << lines;
    EXPECT_NE(lines.find("[store] D00.ARC portrait patch bridge active (5 texture/telvoro entries, "),
              std::string::npos)
        << lines;
}

TEST_F(D00Overrides, WholeArchiveReadPatchesOnlyReadyEntries) {
    boot();
    const uint32_t fd = open(ARC);
    const std::string got = read(fd, pair.archive.size() + 100);
    ASSERT_EQ(got.size(), pair.archive.size());
    std::string want = str(pair.archive);
    const tf::bytes ea = d00fx::patched_12_ea();
    // The patched pack must be as long as the entry it replaces, or the replace below would shift
    // the bytes after it. Entry 3 is the 12 EA pack, with its size at 32 + 16 * 3 + 4 = 84.
    ASSERT_EQ(ea.size(), tf::get_be32(pair.index, 32 + 16 * 3 + 4));
    want.replace(pair.offsets[3], ea.size(), str(ea));
    EXPECT_TRUE(got == want) << "only the 12 EA entry (placeholders) differs from the file";
    // A second read of the entry, now cached, gives the same bytes.
    seek(fd, (int64_t)pair.offsets[3] + 100, 0);
    EXPECT_EQ(read(fd, 300), str(ea).substr(100, 300));
    EXPECT_EQ(call("cellFsClose", fd), 0u);
}

TEST_F(D00Overrides, ThreadsLoadingTheSameEntriesGetTheSameBytes) {
    boot();
    std::string want = str(pair.archive);
    const tf::bytes ea = d00fx::patched_12_ea();
    want.replace(pair.offsets[3], ea.size(), str(ea));
    // Both descriptors are opened before the threads start, because open uses the shared PATH and
    // OUT.
    const uint32_t fds[2] = {open(ARC), open(ARC)};
    std::string got[2];
    std::thread readers[2];
    for (int t = 0; t < 2; t++)
        readers[t] = std::thread([&, t] {
            // Each thread has its own count slot and buffer, 0x40001100 with 0x40200000 and
            // 0x40001200 with 0x40300000. The buffers are 1 MiB apart, so the reads stay separate
            // as long as the archive is no longer than that.
            const uint32_t out = OUT + 0x100 * (t + 1), dst = BUF + 0x100000 * (t + 1);
            kt::poke64(out, 0);
            if (call("cellFsRead", fds[t], dst, pair.archive.size(), out) == 0)
                got[t] = kt::peek_bytes(dst, (size_t)kt::peek64(out));
        });
    for (std::thread& r : readers) r.join();
    EXPECT_TRUE(got[0] == want);
    EXPECT_TRUE(got[1] == want);
}

TEST_F(D00Overrides, IndexAndWindowFromMemory) {
    boot();
    const telvoro::D00Overlay& ov = telvoro::g_d00_overlay;
    const uint32_t bin = open(BIN);
    EXPECT_TRUE(read(bin, ov.index.size() + 10) == str(ov.index));
    EXPECT_EQ(seek(bin, -4, 2), ov.index.size() - 4);
    EXPECT_EQ(read(bin, 100), str(ov.index).substr(ov.index.size() - 4));
    ASSERT_EQ(call("cellFsFstat", bin, REC), 0u);
    // 0x81B6 is octal 100666, a regular file that all may read and write. The size is at byte 36
    // of the record and the block size at 44.
    EXPECT_EQ(kt::peek32(REC), 0x81B6u);
    EXPECT_EQ(kt::peek64(REC + 36), ov.index.size());
    EXPECT_EQ(kt::peek64(REC + 44), 512u);

    const uint32_t arc = open(ARC);
    struct row {
        uint64_t at, want;  // position, bytes that come back
        std::string bytes;
    };
    const tf::bytes p811 = d00fx::mod_file(811), p816 = d00fx::mod_file(816), p4016 = d00fx::mod_file(4016);
    // The payload of 811 is 4096 + 811 % 7 = 4102 bytes, so the first row gets 4096 of them and
    // the fourth starts 10 bytes past their end. The payload of 4016 is 4101 bytes, which puts its
    // last byte at 0x73801004.
    const row rows[] = {
        {0x72000000, 4096, str(p811).substr(0, 4096)},
        {0x73400000, 4096, str(p816).substr(0, 4096)},
        {0x73800000 + p4016.size() - 1, 1, str(p4016).substr(p4016.size() - 1)},
        {0x72000000 + p811.size() + 10, 0, ""},  // the rest of the slot
        {0x73C00000, 0, ""},                      // past the window
    };
    for (const row& r : rows) {
        EXPECT_EQ(seek(arc, (int64_t)r.at, 0), r.at);
        EXPECT_EQ(read(arc, 4096), r.bytes) << std::hex << r.at;
        // The position moves by the bytes returned, not by the 4096 asked for: the third row ends
        // at 0x73801005 and the empty reads stay where they were.
        EXPECT_EQ(seek(arc, 0, 1), r.at + r.want) << "the position follows";
    }
    EXPECT_EQ(seek(arc, 0, 2), 0x73C00000u);
    EXPECT_EQ(seek(arc, 16, 0), 16u) << "back below the window";
    EXPECT_EQ(read(arc, 32), arc_bytes(16, 32));
    kt::poke_bytes(PATH, ARC, strlen(ARC) + 1);
    ASSERT_EQ(call("cellFsStat", PATH, REC), 0u);
    EXPECT_EQ(kt::peek64(REC + 36), 0x73C00000u);
}

TEST_F(D00Overrides, ImageBackedDescriptorLeavesTheWindow) {
    boot(false);
    const uint32_t arc = open(ARC);
    EXPECT_EQ(seek(arc, 0x72000000, 0), 0x72000000u);
    EXPECT_EQ(read(arc, 8), str(d00fx::mod_file(811)).substr(0, 8));
    EXPECT_EQ(seek(arc, 48, 0), 48u);
    EXPECT_EQ(read(arc, 64), arc_bytes(48, 64)) << "after the seek the image serves";
    EXPECT_EQ(read(arc, 64), arc_bytes(112, 64)) << "and the position follows its reads";
    EXPECT_EQ(seek(arc, 0x72000000, 0), 0x72000000u);
    // The offset counts from the position in the window: 0x72000000 - 0x71FFFF00 = 0x100, and the
    // image must then be read from there.
    EXPECT_EQ(seek(arc, -0x71FFFF00, 1), 0x100u) << "relative seeks out of the window become absolute";
    EXPECT_EQ(read(arc, 16), arc_bytes(0x100, 16));
}

// The archive in the game image only (the game launched from romfs.img):
// the bridge finds it there and patches its reads as a host archive's.
TEST_F(D00Overrides, TheBridgePatchesAnArchiveOfTheImage) {
    boot(false);
    kt::StdCapture out(1);
    // Here the bridge is installed after boot has registered the rows, the reverse of the host
    // case, and must still take effect.
    ASSERT_TRUE(telvoro_install_portrait_d00_bridge(root.c_str()));
    out.take();
    EXPECT_EQ(telvoro::g_portrait_fs.arc.image, "PS3_GAME/USRDIR/D00.ARC");
    const uint32_t fd = open(ARC);
    const std::string got = read(fd, pair.archive.size() + 100);
    std::string want = str(pair.archive);
    const tf::bytes ea = d00fx::patched_12_ea();
    want.replace(pair.offsets[3], ea.size(), str(ea));
    EXPECT_TRUE(got == want) << "the 12 EA entry patched, the rest the image's bytes";
    EXPECT_EQ(call("cellFsClose", fd), 0u);
}

TEST_F(D00Overrides, ReadPatchesOnlyTheBytesItDelivered) {
    boot();
    const uint32_t arc = open(ARC);
    EXPECT_EQ(read(arc, 100), arc_bytes(0, 100));
    // Something behind the overrides moves the host position to the portrait
    // entry; the kept position still says 100.
    const auto standard_seek = cellFs_standard_handler("cellFsLseek");
    ASSERT_NE(standard_seek, nullptr);
    alignas(16) ppu_context ctx{};
    ctx.gpr[3] = arc, ctx.gpr[4] = pair.offsets[3], ctx.gpr[5] = 0;
    // Calling the standard handler directly goes past the override, which therefore does not learn
    // of the move.
    standard_seek(&ctx);
    ASSERT_EQ((uint32_t)ctx.gpr[3], 0u);
    // These marker bytes lie right behind the 256 bytes read and would be overwritten if the patch
    // wrote more of the entry than was delivered.
    const std::string sentinel(4096, '\xEE');
    kt::poke_bytes(BUF + 256, sentinel.data(), sentinel.size());
    const std::string got = read(arc, 256);
    EXPECT_EQ(got, str(d00fx::patched_12_ea()).substr(0, 256)) << "the bytes read are the entry's, patched";
    EXPECT_EQ(kt::peek_bytes(BUF + 256, sentinel.size()), sentinel) << "nothing past the read";
    // The kept position is brought back in line with the real one, not advanced to 100 + 256 =
    // 356.
    EXPECT_EQ(seek(arc, 0, 1), pair.offsets[3] + 256);
}

TEST_F(D00Overrides, AsyncReadsAnsweredAtOnce) {
    boot();
    lv2_install_core_hooks();
    kt::GuestCallback cb;
    std::vector<uint64_t> seen;
    cb.on_call = [&](const kt::GuestCallback::args& a) {
        seen.assign(a.begin(), a.begin() + 4);
        return 0;
    };
    const uint32_t arc = open(ARC);
    struct row {
        uint64_t offset, size;
        std::string want;
    };
    const row rows[] = {
        {0x73400000, 32, str(d00fx::mod_file(816)).substr(0, 32)},
        {pair.offsets[3] + 16, 512, str(d00fx::patched_12_ea()).substr(16, 512)},
    };
    for (const row& r : rows) {
        // The request holds the descriptor at 0, the offset at 8, the buffer at 16 and the size at
        // 24. The first row is answered from the overlay's memory, the second from the archive
        // with the patch applied.
        kt::poke32(REQ, arc);
        kt::poke64(REQ + 8, r.offset);
        kt::poke32(REQ + 16, BUF);
        kt::poke64(REQ + 24, r.size);
        seen.clear();
        kt::poke32(OUT, 0);
        EXPECT_EQ(call("cellFsAioRead", REQ, OUT, cb.opd()), 0u);
        ASSERT_EQ(seen.size(), 4u) << "the callback ran before the call returned";
        const uint32_t id = kt::peek32(OUT);
        EXPECT_GE(id, 0x40000000u);
        EXPECT_EQ(seen[0], REQ);
        EXPECT_EQ(seen[1], 0u);
        EXPECT_EQ(seen[2], id);
        EXPECT_EQ(seen[3], r.size);
        EXPECT_EQ(kt::peek_bytes(BUF, r.size), r.want) << std::hex << r.offset;
    }
    EXPECT_EQ(seek(arc, 0, 1), 0u) << "asynchronous reads leave the position";
}

TEST_F(D00Overrides, BridgeAloneLeavesTheIndexToTheStandardRows) {
    boot(true, false);
    const uint32_t bin = open(BIN);
    EXPECT_TRUE(read(bin, pair.index.size()) == str(pair.index));
    ASSERT_EQ(call("cellFsFstat", bin, REC), 0u);
    EXPECT_EQ(kt::peek64(REC + 36), pair.index.size());
    const uint32_t arc = open(ARC);
    // With no overlay there is no window, so the end is the archive's true size and not
    // 0x73C00000.
    EXPECT_EQ(seek(arc, 0, 2), pair.archive.size());
}

}  // namespace
