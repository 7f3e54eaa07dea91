// The lv2 file-system calls on host files, made through the system-call
// table as the game's code makes them.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../lv2/lv2_calls.h"
#include "fresh_process.h"
#include "host_pages.h"
#include "romfs_tree.h"
#include "root/composition_root.h"
#include "runtime/hle/fs/romfs.h"
#include "runtime/hle/fs/sys_fs.h"
#include "runtime/hle/fs/vfs_path.h"

using namespace lv2t;

// The comma expression turns the call into an initializer, so kestrune_compose() runs during
// static initialization, before main starts any test.
static const bool s_composed = (kestrune_compose(), true);

namespace {

// The codes as the guest sees them in a call's result. E_INVAL and E_NOMEM, used beside them
// below, come from the included headers.
constexpr uint32_t E_NOENT = 0x80010006, E_ISDIR = 0x80010012, E_EXIST = 0x80010014, E_BADF = 0x8001002A,
                   E_NAMETOOLONG = 0x80010034;
// Open flags as the guest passes them. The trailing underscore is needed because fcntl.h defines
// the plain names as macros.
constexpr uint64_t O_RDONLY_ = 0, O_WRONLY_ = 1, O_RDWR_ = 2, O_CREAT_ = 0x40, O_APPEND_ = 0x400;
// Guest addresses kept apart so that a call can use them together: the two paths of a rename lie
// 0x1000 bytes from each other, which holds even the 1,024-byte path of the limit test, and data
// goes to k_buf.
constexpr uint32_t k_path = SCRATCH + 0x1000, k_path2 = SCRATCH + 0x2000, k_buf = SCRATCH + 0x10000;

// A file that cannot be opened gives an empty string, the same as an empty file, so tests check
// for absence with access() instead.
std::string slurp(const std::string& p) {
    std::ifstream f(p, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

void spit(const std::string& p, const std::string& bytes) { std::ofstream(p, std::ios::binary) << bytes; }

// Maps the guest's /dev_bdvd onto a temporary host folder. A test prepares or checks files through
// host() and makes the guest's calls by number through g, with arguments and results passed in
// guest memory. The helpers share k_path, k_buf and k_out, so each call overwrites what the one
// before left there; threads that run at once need addresses of their own.
class SysFsTest : public KernelTest {
protected:
    kt::TempDir dir;
    Guest g;

    void SetUp() override {
        // The switch must name the new folder before the reset, so that the next lookup adopts
        // this folder and not that of the test before.
        kt::set_switch("PS3_VFS_ROOT", dir.path().c_str());
        // The lv2 root is adopted once: each test's folder anew.
        ps3_vfs_path_reset();
        KernelTest::SetUp();
    }
    // Closes the descriptors and folders the test left open.
    void TearDown() override {
        // 3 to 258 are the 256 descriptors and 1 to 64 the folder ids. Most are not open, so the
        // bad-descriptor results are ignored. Tests that expect the first open to give 3 depend on
        // this, because the tables outlive the fixture.
        for (uint64_t fd = 3; fd < 259; fd++) g.sc(804, {fd});
        for (uint64_t d = 1; d <= 64; d++) g.sc(807, {d});
        ps3_vfs_path_reset();
    }
    std::string host(const std::string& rel) const { return dir.path() + "/" + rel; }

    // Puts the guest path "/dev_bdvd/<rel>" at `at` and returns its address.
    uint64_t guest(const std::string& rel, uint32_t at = k_path) {
        // The copy includes the ending null. A call with two paths must put one of them at
        // k_path2, or the second copy would overwrite the first.
        const std::string p = "/dev_bdvd/" + rel;
        kt::poke_bytes(at, p.c_str(), p.size() + 1);
        return at;
    }
    // Call 801: the descriptor, or the failing code.
    uint32_t open(const std::string& rel, uint64_t flags) {
        // Cleared first, so that a call that succeeds without storing a descriptor gives 0 and not
        // an older number. Descriptors stay below 259 and the codes start at 0x80010000, so one
        // return value can carry either.
        kt::poke32(kt::k_out, 0);
        const uint32_t rc = g.sc(801, {guest(rel), flags, kt::k_out, 0, 0, 0});
        return rc ? rc : kt::peek32(kt::k_out);
    }
    // Call 802 into k_buf: the bytes read, the call's result in *rc.
    std::string read(uint32_t fd, uint64_t count, uint32_t* rc = nullptr) {
        // The count sits 8 bytes after k_out, away from a descriptor stored there, and is filled
        // with ones so that an old count cannot pass for a new one. A failed read and the end of
        // the file both give an empty string; a test that must tell them apart passes rc.
        kt::poke64(kt::k_out + 8, ~0ull);
        const uint32_t r = g.sc(802, {fd, k_buf, count, kt::k_out + 8});
        if (rc) *rc = r;
        return r ? std::string() : kt::peek_bytes(k_buf, kt::peek64(kt::k_out + 8));
    }
    // Calls 806 until the end: each name with its type and byte count.
    std::map<std::string, std::pair<uint8_t, uint64_t>> listing(uint32_t id) {
        // A map, because the host gives folder entries in no fixed order. A record holds the type
        // in byte 0, the name's length in byte 1, then the name and a null. A count of 0 marks the
        // end, and the limit of ten calls keeps a listing without an end from hanging the test.
        std::map<std::string, std::pair<uint8_t, uint64_t>> seen;
        for (int i = 0; i < 10; i++) {
            EXPECT_EQ(g.sc(806, {id, k_buf, kt::k_out + 8}), 0u);
            const uint64_t bytes = kt::peek64(kt::k_out + 8);
            if (bytes == 0) break;
            const uint8_t len = kt::peek8(k_buf + 1);
            EXPECT_EQ(kt::peek8(k_buf + 2 + len), 0u);
            seen[kt::peek_bytes(k_buf + 2, len)] = {kt::peek8(k_buf), bytes};
        }
        return seen;
    }
    // Expects the call to succeed and returns the count it reported, which can differ from what
    // reached a file: the tests below see 5 for a descriptor that is not open and 0 for an image
    // file.
    uint64_t write(uint32_t fd, const std::string& bytes) {
        kt::poke_bytes(k_buf, bytes.data(), bytes.size());
        EXPECT_EQ(g.sc(803, {fd, k_buf, bytes.size(), kt::k_out + 8}), 0u);
        return kt::peek64(kt::k_out + 8);
    }
};

TEST_F(SysFsTest, DescriptorsRunFromThreeAndThe257thOpenFindsNoSlot) {
    spit(host("a.bin"), "x");
    // The opens give 3 to 258, which fills the table.
    for (uint32_t i = 0; i < 256; i++) ASSERT_EQ(open("a.bin", O_RDONLY_), 3 + i);
    EXPECT_EQ(open("a.bin", O_RDONLY_), E_NOMEM);
    // Without a slot nothing is created either.
    EXPECT_EQ(open("made.bin", O_RDWR_ | O_CREAT_), E_NOMEM);
    EXPECT_NE(access(host("made.bin").c_str(), F_OK), 0);
    // With the table full, closing 100 makes it the one free slot, so the next open has to return
    // it. The second close shows that the number is refused in between.
    EXPECT_EQ(g.sc(804, {100}), 0u);
    EXPECT_EQ(g.sc(804, {100}), E_BADF);
    EXPECT_EQ(open("a.bin", O_RDONLY_), 100u);
    // 0 and 2 lie below the first descriptor, and 259 is the first number past the last, 3 + 255 =
    // 258.
    for (uint64_t bad : {0ull, 2ull, 259ull}) EXPECT_EQ(g.sc(804, {bad}), E_BADF) << bad;
}

// A close while another thread reads the descriptor waits for the read;
// a read after the close answers the bad-descriptor code.
TEST_F(SysFsTest, CloseWaitsForTheReadUnderWay) {
    // A read from an empty pipe blocks until something is written, which holds the read under way
    // for as long as the test needs.
    ASSERT_EQ(mkfifo(host("pipe").c_str(), 0600), 0);
    const int writer = ::open(host("pipe").c_str(), O_RDWR);  // so that the open does not wait
    ASSERT_GE(writer, 0);
    const uint32_t fd = open("pipe", O_RDONLY_);
    ASSERT_GE(fd, 3u);
    ASSERT_LT(fd, 259u);
    // The stream's host descriptor: the other one open on the pipe.
    int host_fd = -1;
    // The guest's number says nothing about the host's, so the links in /proc/self/fd are searched
    // for the pipe's path, leaving out the writer. The error code keeps a link that cannot be read
    // from throwing.
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code ec;
        const int n = std::stoi(e.path().filename().string());
        if (n != writer && std::filesystem::read_symlink(e.path(), ec) == host("pipe")) host_fd = n;
    }
    ASSERT_GE(host_fd, 0);
    uint32_t read_rc = 0;
    std::string got;
    // The three callbacks are the blocked read, the close that has to wait for it, and the write
    // that lets the read finish. The read and the close overlap, so they use Guest objects of
    // their own instead of g.
    kt::close_during_read(
        host_fd,
        [&] {
            Guest r(2);
            read_rc = r.sc(802, {fd, k_buf, 5, kt::k_out + 8});
            if (read_rc == 0) got = kt::peek_bytes(k_buf, kt::peek64(kt::k_out + 8));
        },
        [&] { EXPECT_EQ(Guest(3).sc(804, {fd}), 0u); }, [&] { EXPECT_EQ(::write(writer, "hello", 5), 5); });
    EXPECT_EQ(read_rc, 0u);
    EXPECT_EQ(got, "hello");
    uint32_t late = 0;
    read(fd, 5, &late);
    EXPECT_EQ(late, E_BADF);
    ::close(writer);
}

// A path longer than 1,023 bytes is refused, not cut short.
TEST_F(SysFsTest, PathsLongerThanTheLimitAreRefused) {
    std::string rel = std::string(200, 'd');
    // The prefix "/dev_bdvd/" and the second slash take 11 bytes and the folder name 200, so 813
    // letters bring the path to 1,024, one more than the limit.
    const std::string longer = "/dev_bdvd/" + rel + "/" + std::string(1024 - 11 - rel.size(), 'f');
    ASSERT_EQ(longer.size(), 1024u);
    kt::poke_bytes(k_path, longer.c_str(), longer.size() + 1);
    EXPECT_EQ(g.sc(801, {k_path, O_RDONLY_, kt::k_out, 0, 0, 0}), E_NAMETOOLONG);
    EXPECT_EQ(g.sc(808, {k_path, kt::k_out}), E_NAMETOOLONG);
    EXPECT_EQ(g.sc(805, {k_path, kt::k_out}), E_NAMETOOLONG);
    EXPECT_EQ(g.sc(811, {k_path, 0755}), E_NAMETOOLONG);
    EXPECT_EQ(g.sc(814, {k_path}), E_NAMETOOLONG);
    // The short source goes to k_path2, which leaves the long path at k_path in place as the
    // destination: a rename has to check its second path too.
    EXPECT_EQ(g.sc(812, {guest("a", k_path2), k_path}), E_NAMETOOLONG);
}

TEST_F(SysFsTest, DirectoryIdsRunFromOneAndThe65thOpendirFindsNoSlot) {
    for (uint32_t i = 0; i < 64; i++) {
        ASSERT_EQ(g.sc(805, {guest(""), kt::k_out}), 0u);
        EXPECT_EQ(kt::peek32(kt::k_out), 1 + i);
    }
    EXPECT_EQ(g.sc(805, {guest(""), kt::k_out}), E_NOMEM);
    // Closing 7 in a full table leaves one free slot. Had the failed opendir below kept it, the
    // last one would answer E_NOMEM instead of 7.
    EXPECT_EQ(g.sc(807, {7}), 0u);
    EXPECT_EQ(g.sc(807, {7}), E_BADF);
    // A missing folder leaves the slot free.
    EXPECT_EQ(g.sc(805, {guest("none"), kt::k_out}), E_NOENT);
    ASSERT_EQ(g.sc(805, {guest(""), kt::k_out}), 0u);
    EXPECT_EQ(kt::peek32(kt::k_out), 7u);
}

TEST_F(SysFsTest, CreateWritesANewFileAndAppendWritesAtTheEnd) {
    const uint32_t fd = open("new.bin", O_RDWR_ | O_CREAT_);
    ASSERT_EQ(fd, 3u);
    EXPECT_EQ(write(fd, "abc"), 3u);
    EXPECT_EQ(g.sc(804, {fd}), 0u);
    EXPECT_EQ(slurp(host("new.bin")), "abc");
    // "abcdef" comes out only if this stream starts writing at offset 3; a write from the start
    // would replace "abc". The descriptor is 3 again because the close freed it.
    const uint32_t app = open("new.bin", O_WRONLY_ | O_APPEND_);
    ASSERT_EQ(app, 3u);
    EXPECT_EQ(write(app, "def"), 3u);
    EXPECT_EQ(g.sc(804, {app}), 0u);
    EXPECT_EQ(slurp(host("new.bin")), "abcdef");
    const uint32_t rd = open("new.bin", O_RDONLY_);
    EXPECT_EQ(read(rd, 100), "abcdef");
    EXPECT_EQ(read(rd, 100), "");
    // A write to a descriptor that is not open reports the whole count.
    EXPECT_EQ(write(200, "12345"), 5u);
    uint32_t rc = 0;
    read(200, 4, &rc);
    EXPECT_EQ(rc, E_BADF);
}

TEST_F(SysFsTest, FailedOpensGiveTheirCodes) {
    mkdir(host("folder").c_str(), 0755);
    kt::StdCapture err(2);
    EXPECT_EQ(open("folder", O_RDONLY_), E_ISDIR);
    EXPECT_EQ(open("missing.bin", O_RDONLY_), E_NOENT);
    // Without create no open makes a file, though append and truncate
    // would in their stdio modes.
    EXPECT_EQ(open("missing.bin", O_WRONLY_ | O_APPEND_), E_NOENT);
    EXPECT_EQ(open("missing.bin", O_RDWR_ | 0x200), E_NOENT);
    EXPECT_NE(access(host("missing.bin").c_str(), F_OK), 0);
    const std::string text = err.take();
    EXPECT_NE(text.find("[sys_fs] open -> EISDIR (directory): " + host("folder") + "\n"), std::string::npos) << text;
    EXPECT_NE(text.find("[sys_fs] open FAILED: " + host("missing.bin")), std::string::npos) << text;
    // Guest address 0 is refused both as the path and as the place for the descriptor.
    EXPECT_EQ(g.sc(801, {0, 0, kt::k_out}), E_INVAL);
    EXPECT_EQ(g.sc(801, {guest("x"), 0, 0}), E_INVAL);
    // The failed opens kept no slot.
    spit(host("a.bin"), "a");
    EXPECT_EQ(open("a.bin", O_RDONLY_), 3u);
}

TEST_F(SysFsTest, AnOpenThatCanNeverPassIsNotRetried) {
    spit(host("file.txt"), "f");
    // The counter runs on through the whole process, so the test compares it with its value
    // beforehand rather than with 0.
    const uint64_t before = sys_fs_open_retries();
    EXPECT_EQ(open("file.txt/inner", O_RDONLY_), E_NOENT);  // ENOTDIR on the host
    EXPECT_EQ(sys_fs_open_retries(), before);
}

TEST_F(SysFsTest, AnOpenOutOfHostDescriptorsIsRetriedUntilItPasses) {
    spit(host("a.bin"), "abc");
    // The path is placed in guest memory now, because the open below is made while the process has
    // no host descriptor to spare.
    const uint64_t path = guest("a.bin");
    Guest me;  // the fixture's members are not called while descriptors are short
    kt::StdCapture err(2);
    struct rlimit old;
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &old), 0);
    const uint64_t before = sys_fs_open_retries();
    // Started first: a new thread may need descriptors of its own.
    std::thread relief([&] {
        // The limit is lifted only after a retry has been counted, so the first attempt is sure to
        // have failed and the open can pass only by trying again.
        eventually([&] { return sys_fs_open_retries() > before; });
        setrlimit(RLIMIT_NOFILE, &old);
    });
    // The limit is one more than the highest number allowed. If dup gives 9, then 0 to 8 are
    // taken, and a limit of 9 leaves no number for a new descriptor.
    const int next = dup(0);  // the lowest free descriptor
    ASSERT_GE(next, 0);
    close(next);
    struct rlimit tight = old;
    tight.rlim_cur = (rlim_t)next;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &tight), 0);
    const uint32_t rc = me.sc(801, {path, O_RDONLY_, kt::k_out, 0, 0, 0});
    relief.join();
    setrlimit(RLIMIT_NOFILE, &old);
    EXPECT_EQ(rc, 0u);
    // The failed attempts used up no guest descriptor.
    EXPECT_EQ(kt::peek32(kt::k_out), 3u);
    EXPECT_GT(sys_fs_open_retries(), before);
    EXPECT_NE(err.take().find("[sys_fs] open recovered after retry: " + host("a.bin")), std::string::npos);
}

TEST_F(SysFsTest, LseekMovesWithinTheFileAndRefusesAnUnknownWhence) {
    spit(host("a.bin"), "0123456789");
    const uint32_t fd = open("a.bin", O_RDONLY_);
    // The order counts, since whence 1 starts from the position the case before left: 4 from the
    // start, 4 + 2 = 6, 3 before the end of 10 bytes is 7, and a move of 0 stays at 7.
    struct {
        int64_t offset;
        uint32_t whence;
        uint64_t pos;
    } cases[] = {{4, 0, 4}, {2, 1, 6}, {-3, 2, 7}, {0, 1, 7}};
    for (auto& c : cases) {
        ASSERT_EQ(g.sc(818, {fd, (uint64_t)c.offset, c.whence, kt::k_out}), 0u);
        EXPECT_EQ(kt::peek64(kt::k_out), c.pos) << c.offset << " " << c.whence;
    }
    // Reading two bytes from 7 leaves the position at 9, which the read after the refused seek
    // relies on to get "9".
    EXPECT_EQ(read(fd, 2), "78");
    EXPECT_EQ(g.sc(818, {fd, 0, 3, kt::k_out}), E_INVAL);
    // A seek before the start fails on the host: reported, position kept.
    kt::poke64(kt::k_out, 99);
    EXPECT_EQ(g.sc(818, {fd, (uint64_t)-20, 0, kt::k_out}), E_INVAL);
    EXPECT_EQ(kt::peek64(kt::k_out), 99u);
    EXPECT_EQ(read(fd, 1), "9");
    // A descriptor that is not open is no error for this call: it succeeds and stores position 0
    // over the 99.
    kt::poke64(kt::k_out, 99);
    EXPECT_EQ(g.sc(818, {77, 5, 0, kt::k_out}), 0u);
    EXPECT_EQ(kt::peek64(kt::k_out), 0u);
}

TEST_F(SysFsTest, ReaddirReportsNameLengthPlusTwoAndZeroAtTheEnd) {
    mkdir(host("d").c_str(), 0755);
    mkdir(host("d/sub").c_str(), 0755);
    spit(host("d/file.bin"), "z");
    ASSERT_EQ(g.sc(805, {guest("d"), kt::k_out}), 0u);
    const uint32_t id = kt::peek32(kt::k_out);
    // Type 1 is a folder and 2 a file. The count is the name's length plus 2, so "sub" gives 5 and
    // "file.bin" 10, although the record also holds a null after the name.
    std::map<std::string, std::pair<uint8_t, uint64_t>> want = {
        {".", {1, 3}}, {"..", {1, 4}}, {"sub", {1, 5}}, {"file.bin", {2, 10}}};
    EXPECT_EQ(listing(id), want);
    EXPECT_EQ(g.sc(807, {id}), 0u);
    EXPECT_EQ(g.sc(806, {id, k_buf, kt::k_out + 8}), E_BADF);
}

TEST_F(SysFsTest, StatRecordsCarryTheOwnerBitsOfTheHostMode) {
    spit(host("a.bin"), std::string(1234, 'q'));
    chmod(host("a.bin").c_str(), 0644);
    mkdir(host("d").c_str(), 0700);
    struct stat st;
    ASSERT_EQ(stat(host("a.bin").c_str(), &st), 0);
    ASSERT_EQ(g.sc(808, {guest("a.bin"), k_buf}), 0u);
    // 0x81A4 is octal 0100644, a regular file with mode 0644. The record is 52 bytes long and
    // packed: the 64-bit fields checked here, the modification time at 20, the size at 36 and the
    // block size at 44, are not aligned to 8.
    EXPECT_EQ(kt::peek32(k_buf), 0x81A4u);
    EXPECT_EQ(kt::peek32(k_buf + 4), 0u);
    EXPECT_EQ(kt::peek32(k_buf + 8), 0u);
    EXPECT_EQ(kt::peek64(k_buf + 20), (uint64_t)st.st_mtime);
    EXPECT_EQ(kt::peek64(k_buf + 36), 1234u);
    EXPECT_EQ(kt::peek64(k_buf + 44), 4096u);
    const std::string file_record = kt::peek_bytes(k_buf, 52);
    const uint32_t fd = open("a.bin", O_RDONLY_);
    // Cleared so that the record of call 809 cannot be what call 808 left in the buffer.
    kt::poke_bytes(k_buf, std::string(52, '\0').data(), 52);
    ASSERT_EQ(g.sc(809, {fd, k_buf}), 0u);
    EXPECT_EQ(kt::peek_bytes(k_buf, 52), file_record);
    ASSERT_EQ(g.sc(808, {guest("d"), k_buf}), 0u);
    // The permission bits are octal 0744 although the host folder has 0700: the read bits of group
    // and others are in the base value 0x4164, whatever the host says.
    EXPECT_EQ(kt::peek32(k_buf), 0x41E4u);  // 0x4164 with owner write and execute
    EXPECT_EQ(g.sc(808, {guest("none"), k_buf}), E_NOENT);
    EXPECT_EQ(g.sc(809, {fd + 1, k_buf}), E_BADF);
}

TEST_F(SysFsTest, FolderAndFileOperationsChangeTheHostTree) {
    EXPECT_EQ(g.sc(811, {guest("d"), 0755}), 0u);
    EXPECT_EQ(g.sc(811, {guest("d"), 0755}), E_EXIST);
    spit(host("f"), "1");
    // A file in the way gives E_NOENT, where a folder in the way gave E_EXIST.
    EXPECT_EQ(g.sc(811, {guest("f"), 0755}), E_NOENT);
    EXPECT_EQ(g.sc(812, {guest("f"), guest("d/g", k_path2)}), 0u);
    EXPECT_EQ(slurp(host("d/g")), "1");
    // The rename before it took "f" away, so the source is missing now.
    EXPECT_EQ(g.sc(812, {guest("f"), guest("h", k_path2)}), E_NOENT);
    EXPECT_EQ(g.sc(813, {guest("d")}), E_NOENT);  // not empty
    EXPECT_EQ(g.sc(814, {guest("d/g")}), 0u);
    EXPECT_EQ(g.sc(814, {guest("d/g")}), E_NOENT);
    EXPECT_EQ(g.sc(813, {guest("d")}), 0u);
    EXPECT_NE(access(host("d").c_str(), F_OK), 0);
    for (uint32_t n : {811u, 813u, 814u}) EXPECT_EQ(g.sc(n, {0}), E_INVAL) << n;
    EXPECT_EQ(g.sc(812, {guest("f"), 0}), E_INVAL);
}

TEST_F(SysFsTest, Call832TruncatesWhileCall820TakesTheStubPath) {
    spit(host("a.bin"), "0123456789");
    const uint32_t fd = open("a.bin", O_RDWR_);
    // Built by hand to see the return value of lv2_try_syscall itself: the call number goes in
    // register 11 and the first argument in register 3. Register 4 stays 0, so a call 820 that
    // truncated would empty the file, and the unchanged text shows that it did not.
    ppu_context ctx{};
    ctx.gpr[3] = fd;
    ctx.gpr[11] = 820;
    EXPECT_EQ(lv2_try_syscall(&ctx), 0);
    EXPECT_EQ(slurp(host("a.bin")), "0123456789");
    EXPECT_EQ(g.sc(832, {fd, 4}), 0u);
    EXPECT_EQ(slurp(host("a.bin")), "0123");
    // All ones is -1 as a signed length, which is refused and not taken for a huge size.
    EXPECT_EQ(g.sc(832, {fd, ~0ull}), E_INVAL);
    EXPECT_EQ(g.sc(832, {fd + 1, 0}), E_BADF);
}

TEST_F(SysFsTest, AnOverlongReadStopsAtTheEndOfGuestMemoryAndLeavesTheNextMappingAlone) {
    const long page = sysconf(_SC_PAGESIZE);
    uint8_t* after = vm_base + VM_RESERVATION_SIZE;
    // Our own canary page, or else whatever the host already maps there
    // (libraries often sit right above the reservation): either must keep
    // its protection.
    void* canary = mmap(after, (size_t)page, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
    const bool ours = canary == after;
    if (!ours && canary != MAP_FAILED) munmap(canary, (size_t)page);
    const std::string before = kt::host_protection(after);
    if (before.empty()) GTEST_SKIP() << "no mapping after the reservation to watch";
    std::string bytes(8192, '\0');
    // Steps of 7 modulo 256 repeat only after 256 bytes, so data read from a wrong offset within
    // that span would not match.
    for (size_t i = 0; i < bytes.size(); i++) bytes[i] = (char)(i * 7 + 1);
    spit(host("a.bin"), bytes);
    const uint32_t fd = open("a.bin", O_RDONLY_);
    // Room for 100 bytes, while the read asks for 8,192.
    const uint64_t dst = vm_limit() - 100;
    kt::poke64(kt::k_out, 0);
    ASSERT_EQ(g.sc(802, {fd, dst, bytes.size(), kt::k_out}), 0u);
    EXPECT_EQ(kt::peek64(kt::k_out), 100u);
    EXPECT_EQ(kt::peek_bytes((uint32_t)dst, 100), bytes.substr(0, 100));
    EXPECT_EQ(kt::host_protection(after), before);
    if (ours) {
        EXPECT_EQ(after[0], 0u);
    }
    // The stream stands after what was read.
    ASSERT_EQ(g.sc(818, {fd, 0, 1, kt::k_out}), 0u);
    EXPECT_EQ(kt::peek64(kt::k_out), 100u);
    if (ours) munmap(canary, (size_t)page);
}

TEST_F(SysFsTest, ThreadsOpeningAtOnceEachGetTheirOwnDescriptorAndBytes) {
    // At most 8 descriptors are open at once, far below the 256 slots, so no open may fail for
    // want of one.
    constexpr int k_threads = 8, k_rounds = 200;
    for (int t = 0; t < k_threads; t++) spit(host("t" + std::to_string(t)), std::string(64, (char)('A' + t)));
    std::atomic<int> wrong{0};
    kt::StdCapture quiet(2);  // the open lines
    std::vector<std::thread> threads;
    for (int t = 0; t < k_threads; t++) {
        threads.emplace_back([&, t] {
            Guest me(10 + t);
            // Each thread has its own path, result and data areas, 0x100 bytes apart. A wrong
            // letter in the data then points to mixed-up descriptors and not to threads sharing
            // guest memory.
            const uint32_t path = SCRATCH + 0x4000 + 0x100 * t, out = SCRATCH + 0x8000 + 0x100 * t,
                           buf = SCRATCH + 0x20000 + 0x100 * t;
            const std::string p = "/dev_bdvd/t" + std::to_string(t);
            kt::poke_bytes(path, p.c_str(), p.size() + 1);
            for (int i = 0; i < k_rounds; i++) {
                if (me.sc(801, {path, 0, out, 0, 0, 0}) != 0) {
                    wrong++;
                    // Without a descriptor there is nothing to read or close in this round.
                    continue;
                }
                const uint32_t fd = kt::peek32(out);
                if (me.sc(802, {fd, buf, 64, out + 8}) != 0 || kt::peek64(out + 8) != 64 ||
                    kt::peek_bytes(buf, 64) != std::string(64, (char)('A' + t)))
                    wrong++;
                if (me.sc(804, {fd}) != 0) wrong++;
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(wrong.load(), 0);
}

TEST_F(SysFsTest, ReadSwitchesCountAndTraceTheReads) {
    KT_NEEDS_FRESH_PROCESS("PS3_FSSTAT, PS3_FSTRACE and FLOW_FSDBG");
    kt::set_switch("PS3_FSSTAT", "");
    kt::set_switch("PS3_FSTRACE", "3");
    kt::set_switch("FLOW_FSDBG", "1");
    spit(host("a.bin"), std::string("\x12\x34\x56\x78", 4) + std::string(200, 'x'));
    const uint32_t fd = open("a.bin", O_RDONLY_);
    kt::StdCapture err(2);
    g.ctx.lr = 0x00123450;
    EXPECT_EQ(read(fd, 4), "\x12\x34\x56\x78");
    // With the read above this makes 64 reads, the count at which the statistics line appears.
    // They take 4 + 63 * 2 = 130 bytes of the file's 204, so none comes up short, and 130 / 64
    // gives the average of 2.
    for (int i = 1; i < 64; i++) read(fd, 2);
    const std::string text = err.take();
    EXPECT_NE(text.find("[FSDBG] read fd=3 '" + host("a.bin") + "' pos=0 want=4 got=4 head=12345678 lr=0x00123450\n"),
              std::string::npos)
        << text;
    // The third read starts at 4 + 2 = 6. With the trace switch at 3 it is logged, and the second
    // read is not.
    EXPECT_NE(text.find("[fs] n=3 fd=3 off=6 size=2 -> 2\n"), std::string::npos) << text;
    EXPECT_EQ(text.find("[fs] n=2 "), std::string::npos) << text;
    EXPECT_NE(text.find("[FSSTAT] reads=64 bytes=0 MB avg=2 B\n"), std::string::npos) << text;
    EXPECT_EQ(text.find("[FSSTAT] reads=63"), std::string::npos) << text;
}

TEST_F(SysFsTest, TitleSwitchesLogTitleOpensAndMendAnEmptyFileName) {
    KT_NEEDS_FRESH_PROCESS("FLOW_TITLEOPEN and FLOW_TITLEFIX");
    kt::set_switch("FLOW_TITLEOPEN", "");
    kt::set_switch("FLOW_TITLEFIX", "");
    mkdir(host("Titles").c_str(), 0755);
    spit(host("Titles/Titles_English.xml"), "<titles/>");
    kt::StdCapture err(2);
    g.ctx.lr = 0x00ABCDEF;
    // The path ends in a slash and names no file. With the repair on, the open goes to
    // Titles_English.xml in that folder; the next test makes the same open without the switches
    // and gets E_ISDIR.
    const uint32_t fd = open("Titles/", O_RDONLY_);
    ASSERT_EQ(fd, 3u);
    EXPECT_EQ(read(fd, 100), "<titles/>");
    const std::string text = err.take();
    EXPECT_NE(text.find("[TITLEOPEN] path='/dev_bdvd/Titles/' (len=17, ends_slash=1) guest_lr=0x00ABCDEF\n"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("[TITLEFIX] redirected empty-filename title open -> " + host("Titles/Titles_English.xml")),
              std::string::npos)
        << text;
}

TEST_F(SysFsTest, WithoutTheTitleRepairAnEmptyFileNameOpensTheFolder) {
    mkdir(host("Titles").c_str(), 0755);
    spit(host("Titles/Titles_English.xml"), "<titles/>");
    kt::StdCapture err(2);
    EXPECT_EQ(open("Titles/", O_RDONLY_), E_ISDIR);
    EXPECT_EQ(err.take().find("[TITLE"), std::string::npos);
}

}  // namespace

namespace {

// The game launched from its image: what the host folder lacks, the image's
// entries serve to the calls that only read, as cellFs does.
class SysFsImageTest : public SysFsTest {
protected:
    void SetUp() override {
        SysFsTest::SetUp();
        namespace rt = romfs_tree;
        // The image repeats the layout below /dev_bdvd. At first the host folder holds none of
        // these entries, so what the calls find comes from the image, until a test makes a host
        // file of the same name, as is done with both.txt.
        const romfs_node root =
            rt::dir("", {rt::dir("PS3_GAME", {rt::dir("USRDIR", {rt::file("DATA.BIN", "0123456789"),
                                                                 rt::dir("sub", {rt::file("deep.txt", "deep")}),
                                                                 rt::file("both.txt", "image")})})});
        std::string err;
        ASSERT_EQ(romfs_write_image(root, host("romfs.img"), &err), 0) << err;
        ASSERT_EQ(telvoro_ios_romfs_mount(host("romfs.img").c_str()), 0);
    }
    void TearDown() override {
        // The image goes before the base class closes leftover descriptors, so closing one that
        // still belongs to an image file has to work after the unmount.
        telvoro_ios_romfs_unmount();
        SysFsTest::TearDown();
    }
};

TEST_F(SysFsImageTest, ReadOnlyCallsFindTheImagesFiles) {
    const uint32_t fd = open("PS3_GAME/USRDIR/DATA.BIN", O_RDONLY_);
    ASSERT_GE(fd, 3u);
    EXPECT_EQ(read(fd, 4), "0123");
    // 3 before the end of 10 bytes is 7. The read of 10 then gets the last three bytes, and the
    // one after it none.
    ASSERT_EQ(g.sc(818, {fd, (uint64_t)-3, 2, kt::k_out}), 0u);
    EXPECT_EQ(kt::peek64(kt::k_out), 7u);
    EXPECT_EQ(read(fd, 10), "789");
    EXPECT_EQ(read(fd, 10), "");
    EXPECT_EQ(g.sc(818, {fd, (uint64_t)-1, 0, kt::k_out}), E_INVAL);
    EXPECT_EQ(write(fd, "no"), 0u) << "the image is never written";
    ASSERT_EQ(g.sc(809, {fd, k_buf}), 0u);
    // Octal 0100444, a regular file that is readable but not writable. The folder's 0x4164 below
    // is likewise octal 040544, without a write bit.
    EXPECT_EQ(kt::peek32(k_buf), 0x8124u);
    EXPECT_EQ(kt::peek64(k_buf + 36), 10u);
    EXPECT_EQ(g.sc(832, {fd, 0}), E_INVAL);
    EXPECT_EQ(g.sc(804, {fd}), 0u);
    EXPECT_EQ(g.sc(804, {fd}), E_BADF);

    ASSERT_EQ(g.sc(808, {guest("PS3_GAME/USRDIR/sub"), k_buf}), 0u);
    EXPECT_EQ(kt::peek32(k_buf), 0x4164u);
    ASSERT_EQ(g.sc(808, {guest("PS3_GAME/USRDIR/sub/deep.txt"), k_buf}), 0u);
    EXPECT_EQ(kt::peek64(k_buf + 36), 4u);
    EXPECT_EQ(g.sc(808, {guest("PS3_GAME/USRDIR/none"), k_buf}), E_NOENT);
    EXPECT_EQ(open("PS3_GAME/USRDIR/sub", O_RDONLY_), E_ISDIR);

    ASSERT_EQ(g.sc(805, {guest("PS3_GAME/USRDIR"), kt::k_out}), 0u);
    const uint32_t id = kt::peek32(kt::k_out);
    // Unlike a host folder's listing, this one has no "." or ".." entries.
    const std::map<std::string, std::pair<uint8_t, uint64_t>> want = {
        {"DATA.BIN", {2, 10}}, {"both.txt", {2, 10}}, {"sub", {1, 5}}};
    EXPECT_EQ(listing(id), want);
    EXPECT_EQ(g.sc(807, {id}), 0u);
    EXPECT_EQ(g.sc(807, {id}), E_BADF);
}

// A host file wins over the image's; an open that writes never reaches the
// image.
TEST_F(SysFsImageTest, HostFilesWinAndWritesStayOnTheHost) {
    mkdir(host("PS3_GAME").c_str(), 0755);
    mkdir(host("PS3_GAME/USRDIR").c_str(), 0755);
    spit(host("PS3_GAME/USRDIR/both.txt"), "host");
    const uint32_t fd = open("PS3_GAME/USRDIR/both.txt", O_RDONLY_);
    EXPECT_EQ(read(fd, 10), "host");
    // The host folder exists by now, so E_NOENT means the file itself: a read-write or append open
    // looks for it on the host alone, though a read-only open would find it in the image.
    EXPECT_EQ(open("PS3_GAME/USRDIR/DATA.BIN", O_RDWR_), E_NOENT);
    EXPECT_EQ(open("PS3_GAME/USRDIR/DATA.BIN", O_APPEND_ | O_WRONLY_), E_NOENT);
}

}  // namespace
