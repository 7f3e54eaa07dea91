// The cellFs plain rows on host folders: guest paths in the game's file
// tree, the utility rows' argument and failure codes, and the library's own
// descriptor tables.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "fresh_process.h"
#include "kit.h"
#include "runtime/core/hle_registry.h"
#include "runtime/core/stubs.h"
#include "runtime/hle/fs/vfs_path.h"

// Guest addresses are passed as integers and results are written through output addresses; the
// return value is 0 or an error code. Unused trailing arguments are passed as 0.
uint64_t cellFsOpen(PS3_HLE_PARAMS);
uint64_t cellFsClose(PS3_HLE_PARAMS);
uint64_t cellFsRead(PS3_HLE_PARAMS);
uint64_t cellFsWrite(PS3_HLE_PARAMS);
uint64_t cellFsLseek(PS3_HLE_PARAMS);
uint64_t cellFsFstat(PS3_HLE_PARAMS);
uint64_t cellFsStat(PS3_HLE_PARAMS);
uint64_t cellFsTruncate(PS3_HLE_PARAMS);
uint64_t cellFsFtruncate(PS3_HLE_PARAMS);
uint64_t cellFsOpendir(PS3_HLE_PARAMS);
uint64_t cellFsReaddir(PS3_HLE_PARAMS);
uint64_t cellFsClosedir(PS3_HLE_PARAMS);
uint64_t cellFsMkdir(PS3_HLE_PARAMS);
uint64_t cellFsRename(PS3_HLE_PARAMS);
uint64_t cellFsUnlink(PS3_HLE_PARAMS);
uint64_t cellFsUtilMkdirAll(PS3_HLE_PARAMS);
uint64_t cellFsUtilGetFileSize(PS3_HLE_PARAMS);
uint64_t cellFsUtilReadFile(PS3_HLE_PARAMS);
uint64_t cellFsUtilWriteFile(PS3_HLE_PARAMS);
uint64_t cellFsUtilCopyFile(PS3_HLE_PARAMS);
uint64_t cellFsUtilExists(PS3_HLE_PARAMS);

namespace {

namespace fs = std::filesystem;

// The areas are spaced so that one test can use them all at once. A text has 0x1000 bytes before
// the next one starts, enough for the 1024-character path below and its terminator.
constexpr uint32_t OUT = 0x0A100000;    // outputs
constexpr uint32_t OUT2 = 0x0A100100;
constexpr uint32_t TEXT = 0x0A110000;   // first guest text
constexpr uint32_t TEXT2 = 0x0A111000;  // second guest text
constexpr uint32_t BUF = 0x0A200000;    // data buffer

// The trailing underscore keeps these names apart from the errno macros, whose values differ from
// these guest codes.
constexpr uint64_t EINVAL_ = 0x80010002u, ESRCH_ = 0x80010005u, ENOENT_ = 0x80010006u, EFAULT_ = 0x8001000Du,
                   EEXIST_ = 0x80010014u, EBADF_ = 0x8001002Au, EMFILE_ = 0x8001002Cu;
// Flags combine by OR: read-write, create and truncate together make 0x242.
constexpr uint64_t RDONLY = 0, RDWR = 2, CREAT = 0x40, TRUNC = 0x200;

// Returns the address so that a path can be written inside the call that uses it. Two paths in one
// call need different addresses, because C++ does not fix the order in which arguments are
// evaluated.
uint64_t text(uint32_t at, const std::string& s) {
    kt::poke_bytes(at, s.c_str(), s.size() + 1);
    return at;
}

// A missing file also reads as an empty string, so a test that expects an empty file has to check
// that it exists as well.
std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// The temporary stream is closed at the end of the statement, so the data is in the file before
// the next call looks at it. The folder must exist already.
void spit(const std::string& path, const std::string& data) {
    std::ofstream(path, std::ios::binary) << data;
}

// Guest paths name the host files of the game's file tree: "/kt/x" is the
// file kt/x of the disc's folder, a fresh host folder.
class CellFsRegistry : public kt::GuestMemoryTest {
protected:
    void SetUp() override {
        kt::set_switch("PS3_VFS_ROOT", nullptr);
        ps3_vfs_path_reset();
        // The root is process-wide, so the old pointer is kept and put back before dir_ is
        // destroyed.
        saved_root_ = ppu_vfs_root;
        ppu_vfs_root = dir_.path().c_str();
        fs::create_directory(dir_.path() + "/kt");
    }
    // Closes what the test left open and gives the disc folder back.
    void TearDown() override {
        kt::StdCapture quiet(1);
        // Sweeps every file descriptor from 3 to 255 and every folder descriptor from 0 to 63.
        // Closing one that is not open just returns an error, and later tests count on numbering
        // that starts afresh.
        for (uint32_t fd = 3; fd < 256; fd++) cellFsClose(fd, 0, 0, 0, 0, 0, 0, 0);
        for (uint32_t d = 0; d < 64; d++) cellFsClosedir(d, 0, 0, 0, 0, 0, 0, 0);
        ps3_vfs_path_reset();
        ppu_vfs_root = saved_root_;
    }
    // Host side of a guest path: "a.bin" here is the file that the guest calls "/kt/a.bin".
    std::string host(const std::string& rel) const { return dir_.path() + "/kt/" + rel; }
    kt::TempDir dir_;
    const char* saved_root_ = nullptr;
};

TEST_F(CellFsRegistry, UtilRowsReachHostFilesOfTheGamesTree) {
    kt::poke_bytes(BUF, "hello", 5);
    ASSERT_EQ(cellFsUtilWriteFile(text(TEXT, "/kt/a.bin"), BUF, 5, OUT, 0, 0, 0, 0), 0u);
    EXPECT_EQ(kt::peek64(OUT), 5u);
    EXPECT_EQ(slurp(host("a.bin")), "hello");

    EXPECT_EQ(cellFsUtilGetFileSize(TEXT, OUT, 0, 0, 0, 0, 0, 0), 0u);
    EXPECT_EQ(kt::peek64(OUT), 5u);

    // Fills past the expected data, so the sixth byte shows that a read with room for 64 writes
    // just the file's five bytes.
    vm_fill_guest(BUF, 0xEE, 64);
    EXPECT_EQ(cellFsUtilReadFile(TEXT, BUF, 64, OUT, 0, 0, 0, 0), 0u);
    EXPECT_EQ(kt::peek64(OUT), 5u);
    EXPECT_EQ(kt::peek_bytes(BUF, 6), std::string("hello\xEE"));

    // TEXT still holds "/kt/a.bin" from the write above.
    EXPECT_EQ(cellFsUtilCopyFile(TEXT, text(TEXT2, "/kt/b.bin"), 0, 0, 0, 0, 0, 0), 0u);
    EXPECT_EQ(slurp(host("b.bin")), "hello");

    // None of x, y or z exists yet, so the call has to create the whole chain.
    EXPECT_EQ(cellFsUtilMkdirAll(text(TEXT, "/kt/x/y/z"), 0755, 0, 0, 0, 0, 0, 0), 0u);
    EXPECT_TRUE(fs::is_directory(host("x/y/z")));
}

TEST_F(CellFsRegistry, UtilExistsAnswersOneOrZero) {
    spit(host("here"), "1");
    fs::create_directory(host("folder"));
    const struct {
        std::string path;
        uint64_t want;
    } rows[] = {
        {"/kt/here", 1},
        {"/kt/folder", 1},
        {"/kt/missing", 0},
        {host("here"), 0},  // a host path is no guest path
        {"/kt/../here", 0},
    };
    for (const auto& r : rows) EXPECT_EQ(cellFsUtilExists(text(TEXT, r.path), 0, 0, 0, 0, 0, 0, 0), r.want) << r.path;
    // Unlike the other utility rows, this one answers a null path with 0 and not with an error
    // code.
    EXPECT_EQ(cellFsUtilExists(0, 0, 0, 0, 0, 0, 0, 0), 0u);
}

// Host paths handed in as guest texts are not used as they stand: they are
// guest paths too, under the disc's folder.
TEST_F(CellFsRegistry, UtilRowsTakeHostPathsAsGuestPaths) {
    spit(host("src"), "data");
    const uint64_t raw_src = text(TEXT, host("src"));
    // The host path is appended to the disc's folder, where no such file exists, although the file
    // is there at the literal path.
    EXPECT_EQ(cellFsUtilGetFileSize(raw_src, OUT, 0, 0, 0, 0, 0, 0), ENOENT_);
    EXPECT_EQ(cellFsUtilReadFile(raw_src, BUF, 16, OUT, 0, 0, 0, 0), ENOENT_);
    EXPECT_EQ(cellFsUtilCopyFile(raw_src, text(TEXT2, "/kt/dst"), 0, 0, 0, 0, 0, 0), ENOENT_);
    // Under the disc's folder these name files in folders that do not exist.
    EXPECT_EQ(cellFsUtilCopyFile(text(TEXT, "/kt/src"), text(TEXT2, host("dst")), 0, 0, 0, 0, 0, 0), ESRCH_);
    EXPECT_EQ(cellFsUtilWriteFile(text(TEXT, host("new")), BUF, 4, OUT, 0, 0, 0, 0), ESRCH_);
    // This one succeeds because it creates missing parents: the folder appears under the disc's
    // folder with the full host path repeated below it.
    EXPECT_EQ(cellFsUtilMkdirAll(text(TEXT, host("made")), 0755, 0, 0, 0, 0, 0, 0), 0u);
    EXPECT_TRUE(fs::is_directory(dir_.path() + host("made")));
    EXPECT_EQ(cellFsUtilGetFileSize(text(TEXT, "/nomap/src"), OUT, 0, 0, 0, 0, 0, 0), ENOENT_);
    // Nothing may appear at the literal host paths.
    EXPECT_FALSE(fs::exists(host("dst")));
    EXPECT_FALSE(fs::exists(host("new")));
    EXPECT_FALSE(fs::exists(host("made")));
}

TEST_F(CellFsRegistry, UtilRowsAnswerBadArgumentsAndHostFailures) {
    text(TEXT, "/kt/missing");
    text(TEXT2, "/kt/nofolder/dst");
    spit(host("src"), "data");
    const uint64_t src = text(0x0A112000, "/kt/src");
    // The calls run in order while the array is being built, before the first comparison. They
    // share the three texts set above, so no row may rewrite those.
    const struct {
        const char* what;
        uint64_t got, want;
    } rows[] = {
        {"size of null path", cellFsUtilGetFileSize(0, OUT, 0, 0, 0, 0, 0, 0), EINVAL_},
        {"size to null", cellFsUtilGetFileSize(src, 0, 0, 0, 0, 0, 0, 0), EINVAL_},
        {"size of missing", cellFsUtilGetFileSize(TEXT, OUT, 0, 0, 0, 0, 0, 0), ENOENT_},
        {"read of null path", cellFsUtilReadFile(0, BUF, 4, OUT, 0, 0, 0, 0), EINVAL_},
        {"read to null", cellFsUtilReadFile(src, 0, 4, OUT, 0, 0, 0, 0), EINVAL_},
        {"read of missing", cellFsUtilReadFile(TEXT, BUF, 4, OUT, 0, 0, 0, 0), ENOENT_},
        {"write of null path", cellFsUtilWriteFile(0, BUF, 4, OUT, 0, 0, 0, 0), EINVAL_},
        {"write from null", cellFsUtilWriteFile(src, 0, 4, OUT, 0, 0, 0, 0), EINVAL_},
        {"write in missing folder", cellFsUtilWriteFile(TEXT2, BUF, 4, OUT, 0, 0, 0, 0), ESRCH_},
        {"copy of null", cellFsUtilCopyFile(0, TEXT2, 0, 0, 0, 0, 0, 0), EINVAL_},
        {"copy to null", cellFsUtilCopyFile(src, 0, 0, 0, 0, 0, 0, 0), EINVAL_},
        {"copy of missing", cellFsUtilCopyFile(TEXT, TEXT2, 0, 0, 0, 0, 0, 0), ENOENT_},
        {"copy to missing folder", cellFsUtilCopyFile(src, TEXT2, 0, 0, 0, 0, 0, 0), ESRCH_},
        {"mkdir of null", cellFsUtilMkdirAll(0, 0755, 0, 0, 0, 0, 0, 0), EINVAL_},
    };
    for (const auto& r : rows) EXPECT_EQ(r.got, r.want) << r.what;
    // Several rows name this file as source or target; a refused call must not have truncated it.
    EXPECT_EQ(slurp(host("src")), "data");
}

TEST_F(CellFsRegistry, MkdirAllOfAnOverlongPathCreatesNothing) {
    // 4 characters of "/kt/" and 1020 more make 1024. The path must be refused as a whole: a
    // shortened folder name would show up in the check below.
    const std::string path = "/kt/" + std::string(1020, 'd');
    ASSERT_EQ(path.size(), 1024u);
    EXPECT_EQ(cellFsUtilMkdirAll(text(TEXT, path), 0755, 0, 0, 0, 0, 0, 0), EINVAL_);
    EXPECT_TRUE(fs::is_empty(dir_.path() + "/kt"));
}

TEST_F(CellFsRegistry, CopyFileOfAnEmptyFileMakesAnEmptyOne) {
    spit(host("empty"), "");
    EXPECT_EQ(cellFsUtilCopyFile(text(TEXT, "/kt/empty"), text(TEXT2, "/kt/copy"), 0, 0, 0, 0, 0, 0), 0u);
    // Checked first, because a missing file would make the size query throw.
    ASSERT_TRUE(fs::exists(host("copy")));
    EXPECT_EQ(fs::file_size(host("copy")), 0u);
}

// A folder opens as a stream on the host, but its first read fails: the
// copy is cut short, not done.
TEST_F(CellFsRegistry, CopyFileCutShortByAReadErrorFails) {
    fs::create_directory(host("folder"));
    // A read error is reported with the same code as a missing file.
    EXPECT_EQ(cellFsUtilCopyFile(text(TEXT, "/kt/folder"), text(TEXT2, "/kt/copy"), 0, 0, 0, 0, 0, 0), ENOENT_);
}

TEST_F(CellFsRegistry, RenameCreatesTheParentsOfItsDestination) {
    spit(host("a.bin"), "moved");
    // Neither p nor p/q exists before the call.
    ASSERT_EQ(cellFsRename(text(TEXT, "/kt/a.bin"), text(TEXT2, "/kt/p/q/a.bin"), 0, 0, 0, 0, 0, 0), 0u);
    EXPECT_FALSE(fs::exists(host("a.bin")));
    EXPECT_EQ(slurp(host("p/q/a.bin")), "moved");

    // The plain rows answer a null path with EFAULT_, where the utility rows use EINVAL_.
    EXPECT_EQ(cellFsRename(0, TEXT2, 0, 0, 0, 0, 0, 0), EFAULT_);
    EXPECT_EQ(cellFsRename(TEXT, 0, 0, 0, 0, 0, 0, 0), EFAULT_);
    // TEXT2 still holds the earlier destination, so the missing source is what fails here.
    EXPECT_EQ(cellFsRename(text(TEXT, "/kt/gone"), TEXT2, 0, 0, 0, 0, 0, 0), ENOENT_);
    EXPECT_EQ(cellFsRename(text(TEXT, "/nomap/a"), TEXT2, 0, 0, 0, 0, 0, 0), ENOENT_);
}

TEST_F(CellFsRegistry, TruncateCutsTheHostFile) {
    spit(host("t.bin"), "0123456789");
    EXPECT_EQ(cellFsTruncate(text(TEXT, "/kt/t.bin"), 4, 0, 0, 0, 0, 0, 0), 0u);
    EXPECT_EQ(slurp(host("t.bin")), "0123");
    EXPECT_EQ(cellFsTruncate(0, 4, 0, 0, 0, 0, 0, 0), EFAULT_);
    EXPECT_EQ(cellFsTruncate(text(TEXT, "/kt/missing"), 4, 0, 0, 0, 0, 0, 0), ENOENT_);
    EXPECT_EQ(cellFsTruncate(text(TEXT, "/nomap/t.bin"), 4, 0, 0, 0, 0, 0, 0), ENOENT_);
}

TEST_F(CellFsRegistry, FtruncateTakesOnlyItsOwnDescriptors) {
    // Below the first descriptor, the first and last slots while unused, one past the table, and
    // all bits set. A number such as 0 must not reach a host descriptor of the same value.
    for (uint64_t fd : {0ull, 3ull, 255ull, 256ull, 0xFFFFFFFFull})
        EXPECT_EQ(cellFsFtruncate(fd, 0, 0, 0, 0, 0, 0, 0), EBADF_) << fd;

    spit(host("t.bin"), "0123456789");
    ASSERT_EQ(cellFsOpen(text(TEXT, "/kt/t.bin"), RDWR, OUT, 0, 0, 0, 0, 0), 0u);
    const uint32_t fd = kt::peek32(OUT);
    EXPECT_EQ(cellFsFtruncate(fd, 3, 0, 0, 0, 0, 0, 0), 0u);
    EXPECT_EQ(slurp(host("t.bin")), "012");
    EXPECT_EQ(cellFsClose(fd, 0, 0, 0, 0, 0, 0, 0), 0u);
    // A closed number is refused again, so the table entry was cleared and not just the host file
    // closed.
    EXPECT_EQ(cellFsFtruncate(fd, 0, 0, 0, 0, 0, 0, 0), EBADF_);
}

// A stream opened for reading only cannot be truncated: the failure shows.
TEST_F(CellFsRegistry, FtruncateReportsAFailedTruncate) {
    spit(host("r.bin"), "0123456789");
    ASSERT_EQ(cellFsOpen(text(TEXT, "/kt/r.bin"), RDONLY, OUT, 0, 0, 0, 0, 0), 0u);
    const uint32_t fd = kt::peek32(OUT);
    // The host's refusal comes back as ENOENT_, and the file keeps its ten bytes.
    EXPECT_EQ(cellFsFtruncate(fd, 3, 0, 0, 0, 0, 0, 0), ENOENT_);
    EXPECT_EQ(slurp(host("r.bin")), "0123456789");
}

TEST_F(CellFsRegistry, FileRowsKeepTheirOwnDescriptors) {
    // The folder d does not exist either; the open creates it along with the file.
    ASSERT_EQ(cellFsOpen(text(TEXT, "/kt/d/f.bin"), RDWR | CREAT | TRUNC, OUT, 0, 0, 0, 0, 0), 0u);
    const uint32_t fd = kt::peek32(OUT);
    // Descriptors start at 3. This relies on the teardown of earlier tests having closed theirs.
    EXPECT_EQ(fd, 3u);
    kt::poke_bytes(BUF, "abcdefgh", 8);
    EXPECT_EQ(cellFsWrite(fd, BUF, 8, OUT2, 0, 0, 0, 0), 0u);
    EXPECT_EQ(kt::peek64(OUT2), 8u);
    // Offset 2 with mode 0 counts from the start of the file, and the new position comes back as a
    // 64-bit value.
    EXPECT_EQ(cellFsLseek(fd, 2, 0, OUT2, 0, 0, 0, 0), 0u);
    EXPECT_EQ(kt::peek64(OUT2), 2u);
    // Asks for 100 bytes with 6 left after position 2; a short read is a success and reports 6.
    EXPECT_EQ(cellFsRead(fd, BUF + 0x100, 100, OUT2, 0, 0, 0, 0), 0u);
    EXPECT_EQ(kt::peek64(OUT2), 6u);
    EXPECT_EQ(kt::peek_bytes(BUF + 0x100, 6), "cdefgh");

    struct stat st;
    ASSERT_EQ(stat(host("d/f.bin").c_str(), &st), 0);
    EXPECT_EQ(cellFsFstat(fd, BUF, 0, 0, 0, 0, 0, 0), 0u);
    // The status record starts with the mode: 0x8000 for a regular file plus the host's permission
    // bits. The 64-bit fields that follow are packed at offsets 20 (modification time), 36 (size)
    // and 44 (block size), which are not multiples of 8.
    EXPECT_EQ(kt::peek32(BUF), 0x8000u | (st.st_mode & 0777));
    EXPECT_EQ(kt::peek64(BUF + 20), (uint64_t)st.st_mtime);
    EXPECT_EQ(kt::peek64(BUF + 36), 8u);
    EXPECT_EQ(kt::peek64(BUF + 44), 4096u);
    EXPECT_EQ(cellFsStat(text(TEXT, "/kt/d"), BUF, 0, 0, 0, 0, 0, 0), 0u);
    // The top four mode bits give the kind: 0x4000 is a folder.
    EXPECT_EQ(kt::peek32(BUF) & 0xF000, 0x4000u);

    EXPECT_EQ(cellFsClose(fd, 0, 0, 0, 0, 0, 0, 0), 0u);
    EXPECT_EQ(cellFsClose(fd, 0, 0, 0, 0, 0, 0, 0), EBADF_);
    EXPECT_EQ(cellFsRead(fd, BUF, 4, OUT2, 0, 0, 0, 0), EBADF_);
    EXPECT_EQ(cellFsOpen(text(TEXT, "/kt/missing"), RDONLY, OUT, 0, 0, 0, 0, 0), ENOENT_);
    EXPECT_EQ(cellFsOpen(text(TEXT, "/nomap/x"), RDONLY, OUT, 0, 0, 0, 0, 0), ENOENT_);
    EXPECT_EQ(cellFsOpen(0, RDONLY, OUT, 0, 0, 0, 0, 0), EFAULT_);
}

TEST_F(CellFsRegistry, FileTableHandsOutDescriptorsThreeTo255) {
    spit(host("f"), "x");
    text(TEXT, "/kt/f");
    // 253 opens of one file fill the table, each taking the lowest free number.
    for (uint32_t want = 3; want < 256; want++) {
        ASSERT_EQ(cellFsOpen(TEXT, RDONLY, OUT, 0, 0, 0, 0, 0), 0u) << want;
        ASSERT_EQ(kt::peek32(OUT), want);
    }
    EXPECT_EQ(cellFsOpen(TEXT, RDONLY, OUT, 0, 0, 0, 0, 0), EMFILE_);
    // Without a slot an open with truncate leaves the file as it was.
    EXPECT_EQ(cellFsOpen(TEXT, RDWR | CREAT | TRUNC, OUT, 0, 0, 0, 0, 0), EMFILE_);
    // The slot has to be found before the host file is opened with truncate, otherwise a refused
    // open would already have emptied the file.
    EXPECT_EQ(slurp(host("f")), "x");
    EXPECT_EQ(cellFsClose(100, 0, 0, 0, 0, 0, 0, 0), 0u);
    EXPECT_EQ(cellFsOpen(TEXT, RDONLY, OUT, 0, 0, 0, 0, 0), 0u);
    // The freed number in the middle of the table is handed out again.
    EXPECT_EQ(kt::peek32(OUT), 100u);
    for (uint32_t fd = 3; fd < 256; fd++) EXPECT_EQ(cellFsClose(fd, 0, 0, 0, 0, 0, 0, 0), 0u);
}

TEST_F(CellFsRegistry, FolderRowsListMakeAndRemove) {
    EXPECT_EQ(cellFsMkdir(text(TEXT, "/kt/m/n"), 0700, 0, 0, 0, 0, 0, 0), 0u);
    EXPECT_TRUE(fs::is_directory(host("m/n")));
    // TEXT still names the folder that the first call made.
    EXPECT_EQ(cellFsMkdir(TEXT, 0700, 0, 0, 0, 0, 0, 0), EEXIST_);
    spit(host("m/file"), "abc");

    ASSERT_EQ(cellFsOpendir(text(TEXT, "/kt/m"), OUT, 0, 0, 0, 0, 0, 0), 0u);
    const uint32_t d = kt::peek32(OUT);
    // Folder descriptors come from their own table and start at 0, not 3.
    EXPECT_EQ(d, 0u);
    std::vector<std::pair<std::string, int>> seen;
    // The end of the listing is a successful call that reports 0 bytes, so the loop tests the
    // count and not the return code.
    for (;;) {
        ASSERT_EQ(cellFsReaddir(d, BUF, OUT2, 0, 0, 0, 0, 0), 0u);
        if (kt::peek64(OUT2) == 0) break;
        // One entry is 258 bytes: a type byte, a length byte and 256 bytes for the name.
        EXPECT_EQ(kt::peek64(OUT2), 258u);
        // The name is taken by the length byte at offset 1, starting at offset 2; the type is at
        // offset 0.
        seen.emplace_back(kt::peek_bytes(BUF + 2, kt::peek8(BUF + 1)), kt::peek8(BUF));
    }
    // The host lists entries in no fixed order. In the expected list type 1 is a folder and 2 is a
    // file.
    std::sort(seen.begin(), seen.end());
    const std::vector<std::pair<std::string, int>> want = {{".", 1}, {"..", 1}, {"file", 2}, {"n", 1}};
    EXPECT_EQ(seen, want);
    EXPECT_EQ(cellFsClosedir(d, 0, 0, 0, 0, 0, 0, 0), 0u);
    EXPECT_EQ(cellFsReaddir(d, BUF, OUT2, 0, 0, 0, 0, 0), EBADF_);
    EXPECT_EQ(cellFsOpendir(text(TEXT, "/kt/none"), OUT, 0, 0, 0, 0, 0, 0), ENOENT_);

    EXPECT_EQ(cellFsUnlink(text(TEXT, "/kt/m/file"), 0, 0, 0, 0, 0, 0, 0), 0u);
    EXPECT_FALSE(fs::exists(host("m/file")));
    EXPECT_EQ(cellFsUnlink(TEXT, 0, 0, 0, 0, 0, 0, 0), ENOENT_);
}

// Threads opening at once never share a slot: each reads its own file.
TEST_F(CellFsRegistry, ConcurrentOpensTakeDistinctSlots) {
    constexpr int k_threads = 8, k_rounds = 300;
    // Each thread gets its own file, filled with its own letter, and its own path text. Two
    // threads sharing a slot would show up as the wrong letter.
    for (int t = 0; t < k_threads; t++) {
        spit(host("f" + std::to_string(t)), std::string(16, (char)('A' + t)));
        text(TEXT + 0x100 * t, "/kt/f" + std::to_string(t));
    }
    // One counter per thread, touched by that thread alone until the joins, so no lock is needed.
    std::vector<int> wrong(k_threads, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < k_threads; t++) {
        threads.emplace_back([t, &wrong] {
            // Output words 16 bytes apart and buffers 0x100 apart keep the threads from
            // overwriting each other's results. Within the 16 bytes the descriptor is at 0 and the
            // read count at 8.
            const uint32_t out = OUT + 16 * t, buf = BUF + 0x100 * t;
            for (int i = 0; i < k_rounds; i++) {
                if (cellFsOpen(TEXT + 0x100 * t, RDONLY, out, 0, 0, 0, 0, 0) != 0) {
                    wrong[t]++;
                    continue;
                }
                const uint32_t fd = kt::peek32(out);
                cellFsRead(fd, buf, 16, out + 8, 0, 0, 0, 0);
                if (kt::peek_bytes(buf, 16) != std::string(16, (char)('A' + t))) wrong[t]++;
                if (cellFsClose(fd, 0, 0, 0, 0, 0, 0, 0) != 0) wrong[t]++;
            }
        });
    }
    // All threads must have finished before the counters are read.
    for (auto& th : threads) th.join();
    for (int t = 0; t < k_threads; t++) EXPECT_EQ(wrong[t], 0) << t;
}

}  // namespace

namespace {

// The switch is read once per process: one test per value.
std::string open_with_backtrace_switch(const char* value, const std::string& guest) {
    // Set before the open, because the first use in the process fixes the switch's value.
    kt::set_switch("PS3_FSLOG_BT", value);
    kt::poke_bytes(TEXT, guest.c_str(), guest.size() + 1);
    // Capture starts right before the open, so the text returned is what this one call prints on
    // the error stream. The descriptor stays open until the fixture's teardown.
    kt::StdCapture err(2);
    cellFsOpen(TEXT, RDONLY, OUT, 0, 0, 0, 0, 0);
    return err.take();
}

TEST_F(CellFsRegistry, BacktraceSwitchOnPrintsALinePerOpen) {
    KT_NEEDS_FRESH_PROCESS("PS3_FSLOG_BT");
    spit(host("f"), "x");
    const std::string out = open_with_backtrace_switch("1", "/kt/f");
    // A reverse search limited to position 0 finds the tag just when the output begins with it.
    EXPECT_EQ(out.rfind("[FSBT]", 0), 0u) << out;
    // One newline means one line for the open, with no further stack lines after it.
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << out;
}

TEST_F(CellFsRegistry, BacktraceSwitchOfZeroPrintsNothing) {
    KT_NEEDS_FRESH_PROCESS("PS3_FSLOG_BT");
    spit(host("f"), "x");
    // A value of "0" counts as off; being set is not enough to turn the switch on.
    EXPECT_EQ(open_with_backtrace_switch("0", "/kt/f"), "");
}

}  // namespace
