// Calls of the cellFs plain rows through the firmware table, by NID: the
// rows no context handler shadows answer from the library's own tables.
#include <sys/stat.h>

#include <fstream>
#include <string>

#include "kit.h"
#include "root/composition_root.h"
#include "runtime/core/hle_dispatch.h"
#include "runtime/core/hle_registry.h"
#include "runtime/core/stubs.h"
#include "runtime/hle/fs/cellFs.h"
#include "runtime/hle/fs/vfs_path.h"

namespace {

constexpr uint32_t TEXT = 0x0A110000, TEXT2 = 0x0A111000;

class CellFsRows : public kt::GuestMemoryTest {
protected:
    void SetUp() override {
        ppu_hle_init();
        kt::set_switch("PS3_VFS_ROOT", nullptr);
        ps3_vfs_path_reset();
        // "/kt/x" is the file kt/x of the disc's folder.
        saved_root_ = ppu_vfs_root;
        ppu_vfs_root = dir_.path().c_str();
        mkdir((dir_.path() + "/kt").c_str(), 0755);
    }
    void TearDown() override { ppu_vfs_root = saved_root_; }
    const char* saved_root_ = nullptr;
    uint64_t call(const char* name, uint64_t r3, uint64_t r4 = 0, uint64_t r5 = 0) {
        ppu_context c{};
        c.gpr[1] = 0x0FEFF000;
        c.gpr[3] = r3;
        c.gpr[4] = r4;
        c.gpr[5] = r5;
        ps3_hle_call(ps3_compute_nid(name), &c);
        return c.gpr[3];
    }
    uint64_t text(uint32_t at, const std::string& s) {
        kt::poke_bytes(at, s.c_str(), s.size() + 1);
        return at;
    }
    kt::TempDir dir_;
};

TEST_F(CellFsRows, UnshadowedRowsAnswerByNid) {
    std::ofstream(dir_.path() + "/kt/a.bin") << "abc";
    EXPECT_EQ(call("cellFsUtilExists", text(TEXT, "/kt/a.bin")), 1u);
    EXPECT_EQ(call("cellFsUtilExists", text(TEXT, dir_.path() + "/kt/a.bin")), 0u);
    EXPECT_EQ(call("cellFsRename", text(TEXT, "/kt/a.bin"), text(TEXT2, "/kt/n/b.bin")), 0u);
    struct stat st;
    EXPECT_EQ(stat((dir_.path() + "/kt/n/b.bin").c_str(), &st), 0);
    EXPECT_EQ(call("cellFsTruncate", TEXT2, 1), 0u);
    EXPECT_EQ(stat((dir_.path() + "/kt/n/b.bin").c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 1);
    // No descriptor of this library's table is open.
    EXPECT_EQ(call("cellFsFtruncate", 3), 0x8001002Au);
    const std::string deep = "/kt/" + std::string(1020, 'd');
    EXPECT_EQ(call("cellFsUtilMkdirAll", text(TEXT, deep), 0755), 0x80010002u);
}

// With both registrations made, as at start-up, a name served by the game's
// context handlers reaches them, never the library's plain row.
TEST_F(CellFsRows, ContextRowsWinOverThePlainRowsTheyShadow) {
    ppu_fs_register_upstream();
    for (const char* name : {"cellFsOpen", "cellFsClose", "cellFsRead", "cellFsWrite", "cellFsLseek", "cellFsFstat",
                             "cellFsStat", "cellFsOpendir", "cellFsReaddir", "cellFsClosedir", "cellFsMkdir",
                             "cellFsUnlink", "cellFsAioRead"}) {
        ps3_hle_target t = ps3_hle_find(ps3_compute_nid(name));
        EXPECT_NE(t.ctx, nullptr) << name;
    }
    EXPECT_EQ(ps3_hle_find(ps3_compute_nid("cellFsUtilExists")).ctx, nullptr) << "no context row shadows it";
}

// The two libraries keep their own descriptor tables: a descriptor the
// game's open handed out is unknown to the library's Ftruncate, and the
// file keeps its bytes.
TEST_F(CellFsRows, PlainFtruncateDoesNotKnowTheGamesDescriptors) {
    ppu_fs_register_upstream();
    std::ofstream(dir_.path() + "/a.bin") << "abcdef";
    ppu_vfs_root = dir_.path().c_str();  // the game's handlers find the disc there
    constexpr uint32_t OUT = 0x0A112000;
    kt::poke32(OUT, 0);
    ASSERT_EQ(call("cellFsOpen", text(TEXT, "/dev_bdvd/a.bin"), 2 /* read-write */, OUT), 0u);
    const uint32_t fd = kt::peek32(OUT);
    ASSERT_GE(fd, 3u);
    EXPECT_EQ(call("cellFsFtruncate", fd, 1), 0x8001002Au);
    struct stat st;
    ASSERT_EQ(stat((dir_.path() + "/a.bin").c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 6);
    EXPECT_EQ(call("cellFsClose", fd), 0u);
}

}  // namespace
