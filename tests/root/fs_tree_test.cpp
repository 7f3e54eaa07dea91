// One file tree for every file call of the game: each guest path names the
// same host file whether the game's cellFs handlers, the cellFs library's
// plain rows or the lv2 file calls reach it. A table of guest paths, each
// written, read, renamed, cut, removed and made as a folder by every call
// that takes a path, and looked at by every other one.
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "../lv2/lv2_calls.h"
#include "root/composition_root.h"
#include "runtime/core/hle_registry.h"
#include "runtime/core/stubs.h"
#include "runtime/hle/fs/cellFs.h"
#include "runtime/hle/fs/vfs_path.h"

// Drives three sets of file calls over the same guest paths and checks that they agree on what is
// there. The fixture points the guest's mount points at folders of a temporary directory, and
// small wrappers put paths and data into guest memory, make one call and turn its answer into a
// bool or a string. The test walks a table of paths; for each it writes, renames, truncates,
// removes and makes folders through one set, then asks the observers of all sets. The wrappers
// share the same scratch addresses, so a result has to be copied out before the next call. Each
// round removes what it made, so that the next starts from an absent file.
uint64_t cellFsRename(PS3_HLE_PARAMS);
uint64_t cellFsTruncate(PS3_HLE_PARAMS);
uint64_t cellFsUtilMkdirAll(PS3_HLE_PARAMS);
uint64_t cellFsUtilGetFileSize(PS3_HLE_PARAMS);
uint64_t cellFsUtilReadFile(PS3_HLE_PARAMS);
uint64_t cellFsUtilWriteFile(PS3_HLE_PARAMS);
uint64_t cellFsUtilExists(PS3_HLE_PARAMS);

using namespace lv2t;

// The comma expression runs the composition during static initialisation, before any test body,
// and then yields true for the variable.
static const bool s_composed = (kestrune_compose(), true);

namespace {

namespace fs = std::filesystem;

// Two path areas let a rename hold both names at once; they are 0x1000 apart, so a path with its
// final zero must fit in 4096 bytes. OUT takes descriptors, counts and stat records, and BUF takes
// file contents.
constexpr uint32_t PATH = SCRATCH + 0x1000, PATH2 = SCRATCH + 0x2000, OUT = SCRATCH + 0x3000,
                   BUF = SCRATCH + 0x10000;
constexpr uint64_t WRONLY_CREAT_TRUNC = 0x241, RDONLY = 0;
// Returned by an observer whose call fails. It must differ from any content the test writes, or a
// missing file could pass for a real one.
const std::string k_none = "<none>";

// Holds the temporary tree, the guest used for system calls and the wrappers around each call.
// Wrappers report success as true although the calls themselves mostly return 0 for it.
class FsTree : public KernelTest {
public:
    kt::TempDir tmp;
    Guest g;
    // Must outlive its use as ppu_vfs_root, which keeps a bare pointer into this string; changing
    // the string during a test could leave that pointer dangling.
    std::string disc;

    void SetUp() override {
        disc = tmp.path() + "/disc";
        fs::create_directories(disc + "/PS3_GAME/USRDIR");
        for (const char* d : {"hdd0", "hdd1", "save", "flash"}) fs::create_directories(tmp.path() + "/" + d);
        kt::set_switch("PS3_VFS_ROOT", disc.c_str());
        kt::set_switch("PS3_HDD0_ROOT", (tmp.path() + "/hdd0").c_str());
        kt::set_switch("PS3_HDD1_ROOT", (tmp.path() + "/hdd1").c_str());
        kt::set_switch("PS3_SAVEDATA_ROOT", (tmp.path() + "/save").c_str());
        kt::set_switch("PS3_DEV_FLASH", (tmp.path() + "/flash").c_str());
        // Comes after all the switches, so that paths are resolved against this test's folders and
        // not against roots taken up earlier.
        ps3_vfs_path_reset();
        saved_root_ = ppu_vfs_root;
        ppu_vfs_root = disc.c_str();
        KernelTest::SetUp();
        // SetUp runs for each test, but the handlers are to be registered once per process, hence
        // the static flag.
        static bool registered = false;
        if (!registered) ppu_fs_register_upstream();
        registered = true;
    }
    // Puts the global back before the disc string it points into is destroyed.
    void TearDown() override { ppu_vfs_root = saved_root_; }

    // Copies the string with its final zero and returns the address, so the call can stand
    // directly as a guest argument. The text lasts until the next call with the same address.
    static uint64_t text(uint32_t at, const std::string& s) {
        kt::poke_bytes(at, s.c_str(), s.size() + 1);
        return at;
    }
    // A context row of the game's cellFs handlers; the low 32 bits of r3.
    static uint32_t handler(const char* name, uint64_t r3, uint64_t r4 = 0, uint64_t r5 = 0, uint64_t r6 = 0) {
        const ps3_hle_target t = ps3_hle_find(ps3_compute_nid(name));
        EXPECT_NE(t.ctx, nullptr) << name;
        // A missing row has already failed the expectation; the non-zero value makes the wrappers
        // treat it as an error instead of going through a null pointer.
        if (!t.ctx) return 0xDEAD;
        alignas(16) ppu_context ctx{};
        ctx.gpr[1] = 0x0FEF0000;
        ctx.gpr[3] = r3;
        ctx.gpr[4] = r4;
        ctx.gpr[5] = r5;
        ctx.gpr[6] = r6;
        t.ctx->fn(&ctx);
        return (uint32_t)ctx.gpr[3];
    }

    // ---- The calls, each on one guest path ----

    bool handlers_write(const std::string& p, const std::string& data) {
        if (handler("cellFsOpen", text(PATH, p), WRONLY_CREAT_TRUNC, OUT)) return false;
        // The descriptor is copied out at once because the write below puts its byte count at the
        // same address.
        const uint32_t fd = kt::peek32(OUT);
        kt::poke_bytes(BUF, data.data(), data.size());
        const bool ok = handler("cellFsWrite", fd, BUF, data.size(), OUT) == 0;
        // The close stands on the left of the && so that it runs even after a failed write and no
        // descriptor is left open.
        return handler("cellFsClose", fd) == 0 && ok;
    }
    bool util_write(const std::string& p, const std::string& data) {
        kt::poke_bytes(BUF, data.data(), data.size());
        return cellFsUtilWriteFile(text(PATH, p), BUF, data.size(), OUT, 0, 0, 0, 0) == 0;
    }
    bool lv2_write(const std::string& p, const std::string& data) {
        if (g.sc(801, {text(PATH, p), WRONLY_CREAT_TRUNC, OUT, 0, 0, 0})) return false;
        const uint32_t fd = kt::peek32(OUT);
        kt::poke_bytes(BUF, data.data(), data.size());
        // The count goes to OUT + 8, clear of the descriptor that the open stored at OUT.
        const bool ok = g.sc(803, {fd, BUF, data.size(), OUT + 8}) == 0;
        return g.sc(804, {fd}) == 0 && ok;
    }

    // Observers: the file's bytes, "size N" where a call tells only its size,
    // or k_none.
    std::string handlers_read(const std::string& p) {
        if (handler("cellFsOpen", text(PATH, p), RDONLY, OUT)) return k_none;
        const uint32_t fd = kt::peek32(OUT);
        const uint32_t rc = handler("cellFsRead", fd, BUF, 4096, OUT + 8);
        handler("cellFsClose", fd);
        // Only the number of bytes reported by the read is taken, since BUF may still hold longer
        // data from an earlier call. A failed read gives its own text, so it is not mistaken for a
        // missing file.
        return rc ? "read failed" : kt::peek_bytes(BUF, kt::peek64(OUT + 8));
    }
    std::string handlers_stat(const std::string& p) {
        if (handler("cellFsStat", text(PATH, p), OUT)) return k_none;
        // The file size is the 64-bit field 36 bytes into the stat record; lv2_stat reads the same
        // offset.
        return "size " + std::to_string(kt::peek64(OUT + 36));
    }
    std::string util_read(const std::string& p) {
        if (cellFsUtilReadFile(text(PATH, p), BUF, 4096, OUT, 0, 0, 0, 0)) return k_none;
        return kt::peek_bytes(BUF, kt::peek64(OUT));
    }
    std::string util_size(const std::string& p) {
        if (cellFsUtilGetFileSize(text(PATH, p), OUT, 0, 0, 0, 0, 0, 0)) return k_none;
        return "size " + std::to_string(kt::peek64(OUT));
    }
    std::string util_exists(const std::string& p) {
        // Here non-zero means that the file is there, the opposite of the calls that return 0 on
        // success.
        return cellFsUtilExists(text(PATH, p), 0, 0, 0, 0, 0, 0, 0) ? "exists" : k_none;
    }
    std::string lv2_read(const std::string& p) {
        if (g.sc(801, {text(PATH, p), RDONLY, OUT, 0, 0, 0})) return k_none;
        const uint32_t fd = kt::peek32(OUT);
        const uint32_t rc = g.sc(802, {fd, BUF, 4096, OUT + 8});
        g.sc(804, {fd});
        return rc ? "read failed" : kt::peek_bytes(BUF, kt::peek64(OUT + 8));
    }
    std::string lv2_stat(const std::string& p) {
        if (g.sc(808, {text(PATH, p), OUT})) return k_none;
        return "size " + std::to_string(kt::peek64(OUT + 36));
    }

    // Folder calls and their observers.
    bool handlers_mkdir(const std::string& p) { return handler("cellFsMkdir", text(PATH, p), 0755) == 0; }
    bool util_mkdir(const std::string& p) { return cellFsUtilMkdirAll(text(PATH, p), 0755, 0, 0, 0, 0, 0, 0) == 0; }
    bool lv2_mkdir(const std::string& p) { return g.sc(811, {text(PATH, p), 0755}) == 0; }
    bool handlers_opendir(const std::string& p) {
        if (handler("cellFsOpendir", text(PATH, p), OUT)) return false;
        // Closes the folder straight away, so that repeated checks do not use up descriptors or
        // keep it open when it is removed.
        handler("cellFsClosedir", kt::peek32(OUT));
        return true;
    }
    bool lv2_opendir(const std::string& p) {
        if (g.sc(805, {text(PATH, p), OUT})) return false;
        g.sc(807, {kt::peek32(OUT)});
        return true;
    }
    bool lv2_is_folder(const std::string& p) {
        // The first 32-bit word of the stat record is the mode; the mask 0xF000 keeps the file
        // type, and 0x4000 is the type of a directory.
        return g.sc(808, {text(PATH, p), OUT}) == 0 && (kt::peek32(OUT) & 0xF000) == 0x4000;
    }

    // Every observer sees `want` (the bytes, or nothing) at guest path `p`.
    void expect_seen(const std::string& p, const std::string& want, const std::string& after) {
        // The expected bytes are turned into what each kind of observer can tell: for "0123" the
        // readers expect the text, the stat calls "size 4" and the exists call "exists". For an
        // absent file all of them expect k_none. An empty file would still be distinct, with "size
        // 0".
        const bool none = want == k_none;
        const std::string size = none ? k_none : "size " + std::to_string(want.size());
        const struct {
            const char* call;
            std::string got, want;
        } seen[] = {
            {"cellFsOpen+Read", handlers_read(p), want},
            {"cellFsStat", handlers_stat(p), size},
            {"cellFsUtilReadFile", util_read(p), want},
            {"cellFsUtilGetFileSize", util_size(p), size},
            {"cellFsUtilExists", util_exists(p), none ? k_none : "exists"},
            {"sys_fs_open+read", lv2_read(p), want},
            {"sys_fs_stat", lv2_stat(p), size},
        };
        // EXPECT rather than ASSERT, so one run names every call that disagrees.
        for (const auto& s : seen) EXPECT_EQ(s.got, s.want) << s.call << " of " << p << " after " << after;
    }

    const char* saved_root_ = nullptr;
};

struct tree_path {
    std::string guest, host;  // host relative to the test's folder
};

// The rows cover mounts that do not simply map to a folder of the same name: the savedata path
// leaves hdd0 for the save folder, the USB path falls under the disc, and /app_home stands for
// PS3_GAME on the disc. The last two rows therefore share one host folder.
const tree_path k_paths[] = {
    {"/dev_hdd0/game/KXPA41862/USRDIR/cfg/opt.dat", "hdd0/game/KXPA41862/USRDIR/cfg/opt.dat"},
    {"/dev_hdd0/home/00000001/savedata/KXPA41862-00/GAME.DAT", "save/KXPA41862-00/GAME.DAT"},
    {"/dev_hdd1/cache/c.bin", "hdd1/cache/c.bin"},
    {"/dev_flash/data/f.bin", "flash/data/f.bin"},
    {"/dev_usb000/u/x.bin", "disc/u/x.bin"},
    {"/dev_bdvd/PS3_GAME/USRDIR/data/d.bin", "disc/PS3_GAME/USRDIR/data/d.bin"},
    {"/app_home/USRDIR/data/e.bin", "disc/PS3_GAME/USRDIR/data/e.bin"},
};

// Cuts at the last slash, so "/dev_hdd1/cache/c.bin" gives "/dev_hdd1/cache". A path without a
// slash would come back whole.
std::string parent(const std::string& p) { return p.substr(0, p.find_last_of('/')); }

TEST_F(FsTree, EveryCallNamesTheSameHostFile) {
    using writer = bool (FsTree::*)(const std::string&, const std::string&);
    const struct {
        const char* call;
        writer write;
    } writers[] = {
        {"cellFsOpen+Write", &FsTree::handlers_write},
        {"cellFsUtilWriteFile", &FsTree::util_write},
        {"sys_fs_open+write", &FsTree::lv2_write},
    };
    using mover = std::function<bool(const std::string&, const std::string&)>;
    // Both movers place the old name at PATH and the new one at PATH2. The areas do not overlap,
    // so the order in which the two arguments are evaluated does not matter.
    const struct {
        const char* call;
        mover move;
    } movers[] = {
        {"cellFsRename",
         [&](const std::string& a, const std::string& b) {
             return cellFsRename(text(PATH, a), text(PATH2, b), 0, 0, 0, 0, 0, 0) == 0;
         }},
        {"sys_fs_rename", [&](const std::string& a, const std::string& b) {
             return g.sc(812, {text(PATH, a), text(PATH2, b)}) == 0;
         }}};
    for (const tree_path& t : k_paths) {
        const std::string& p = t.guest;
        SCOPED_TRACE(p);
        // This needs cellFsMkdir to create missing parents, since SetUp makes only the roots. It
        // must also succeed on an existing folder: the /app_home row names the one that the
        // /dev_bdvd row has already made.
        ASSERT_TRUE(handlers_mkdir(parent(p)));
        // Every writer's file is the one every call finds, at the host place
        // the path names, and the lv2 unlink removes it for all of them.
        for (const auto& w : writers) {
            // The text names the writer, so content left over from another round cannot satisfy
            // the check.
            const std::string data = std::string("written by ") + w.call;
            ASSERT_TRUE((this->*w.write)(p, data)) << w.call;
            EXPECT_TRUE(fs::is_regular_file(tmp.path() + "/" + t.host)) << w.call;
            expect_seen(p, data, w.call);
            ASSERT_EQ(g.sc(814, {text(PATH, p)}), 0u) << "sys_fs_unlink after " << w.call;
            expect_seen(p, k_none, std::string("sys_fs_unlink after ") + w.call);
        }
        // A file written under a temporary name and renamed over the final
        // one, whichever layer does which.
        for (const auto& m : movers) {
            // Each mover is paired with each writer, 2 * 3 = 6 rounds for a path, which catches a
            // rename that resolves names differently from the call that wrote the file.
            for (const auto& w : writers) {
                const std::string data = std::string("renamed by ") + m.call + " after " + w.call;
                ASSERT_TRUE((this->*w.write)(p + ".tmp", data));
                ASSERT_TRUE(m.move(p + ".tmp", p)) << m.call << " after " << w.call;
                expect_seen(p, data, m.call);
                expect_seen(p + ".tmp", k_none, m.call);
                ASSERT_EQ(g.sc(814, {text(PATH, p)}), 0u);
            }
        }
        // Ten bytes cut to four must leave "0123", so both the new length and the kept beginning
        // are checked.
        ASSERT_TRUE(lv2_write(p, "0123456789"));
        ASSERT_EQ(cellFsTruncate(text(PATH, p), 4, 0, 0, 0, 0, 0, 0), 0u);
        expect_seen(p, "0123", "cellFsTruncate");
        ASSERT_EQ(g.sc(814, {text(PATH, p)}), 0u);

        // Folders: made by each call, seen by the others, removed by rmdir.
        const std::string d = parent(p) + "/sub";
        using maker = bool (FsTree::*)(const std::string&);
        const struct {
            const char* call;
            maker make;
        } makers[] = {{"cellFsMkdir", &FsTree::handlers_mkdir},
                      {"cellFsUtilMkdirAll", &FsTree::util_mkdir},
                      {"sys_fs_mkdir", &FsTree::lv2_mkdir}};
        for (const auto& m : makers) {
            ASSERT_TRUE((this->*m.make)(d)) << m.call;
            EXPECT_TRUE(handlers_opendir(d)) << m.call;
            EXPECT_TRUE(lv2_opendir(d)) << m.call;
            EXPECT_TRUE(lv2_is_folder(d)) << m.call;
            // Removing the folder lets the next maker start without it; otherwise a mkdir that did
            // nothing could pass on the folder left by the one before.
            ASSERT_EQ(g.sc(813, {text(PATH, d)}), 0u) << "sys_fs_rmdir after " << m.call;
            EXPECT_FALSE(handlers_opendir(d)) << m.call;
            EXPECT_FALSE(lv2_opendir(d)) << m.call;
        }
    }
}

}  // namespace
