// The game's cellFs handlers, called through their registered context rows,
// over a host folder as the disc and a mounted game image.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "fixtures.h"
#include "fresh_process.h"
#include "kit.h"
#include "romfs_tree.h"
#include "text.h"
#include "waits.h"
#include "runtime/core/hle_registry.h"
#include "runtime/core/ppu_run.h"
#include "runtime/core/stubs.h"
#include "runtime/hle/fs/cellFs.h"
#include "runtime/hle/fs/romfs.h"
#include "runtime/hle/fs/romfs_pack.h"
#include "runtime/hle/fs/vfs_path.h"

namespace {

// The handlers return these in r3. EAGAIN_ covers several cases in the tests below: a full
// descriptor table, a closed descriptor, a write to an image file and a read outside guest memory.
constexpr uint32_t EAGAIN_ = 0x80010001, EINVAL_ = 0x80010002, ENOENT_ = 0x80010006, EISDIR_ = 0x80010012,
                   ENAMETOOLONG_ = 0x80010034;
// Guest scratch addresses. PATH takes strings in slots 0x400 apart, so slots 0 to 3 fit below OUT.
// OUT takes small results, REC takes stat and folder records, and BUF takes file data.
constexpr uint32_t PATH = 0x40000000, OUT = 0x40001000, REC = 0x40002000, BUF = 0x40100000;
// Both values show up in the expected log lines as lr=0x00012340 and sp=0x0FEF0000, so a change
// here has to be made in those strings too.
constexpr uint32_t STACK = 0x0FEF0000, CALLER_LR = 0x00012340;

using romfs_tree::dir;
using romfs_tree::file;

// The i >> 8 term keeps the bytes from repeating every 256. With seed 1, byte 0 is 13 and byte 256
// is 14, so a read that lands a multiple of 256 bytes off in these small files does not match.
std::string pattern(size_t n, int seed) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; i++) s[i] = (char)(i * 7 + seed * 13 + (i >> 8));
    return s;
}

// A disc folder with PS3_GAME/USRDIR/a.bin and a folder "sub", and an image
// holding PS3_GAME/USRDIR/{img.bin, idir/, b.txt} mounted beside it.
class CellFs : public kt::GuestMemoryTest {
public:
    kt::TempDir tmp;
    std::string root, usrdir;
    // The tests rely on these sizes: 5,000 bytes on the host and 3,000 in the image. The different
    // seeds show which source a read came from.
    const std::string a_bytes = pattern(5000, 1), img_bytes = pattern(3000, 2);

    // a.bin exists only on the host and img.bin only in the image, so a test picks the source by
    // the name it opens. A failed ASSERT here keeps the test body from running.
    void SetUp() override {
        root = tmp.path() + "/disc";
        usrdir = root + "/PS3_GAME/USRDIR";
        std::filesystem::create_directories(usrdir + "/sub");
        kt::write_file(usrdir + "/a.bin", a_bytes);
        // root is a member, not a local, so the pointer taken here stays valid for the whole test.
        // Do not change root after this line.
        ppu_vfs_root = root.c_str();
        ps3_vfs_path_reset();
        // The order of the children matters: the folder listing test expects b.txt, idir, img.bin
        // exactly as they stand here.
        romfs_node tree = dir("", {dir("PS3_GAME", {dir("USRDIR", {file("b.txt", "bee"), dir("idir", {}),
                                                                   file("img.bin", img_bytes)})})});
        std::string err;
        ASSERT_EQ(romfs_write_image(tree, tmp.path() + "/game.img", &err), 0) << err;
        ASSERT_EQ(telvoro_ios_romfs_mount((tmp.path() + "/game.img").c_str()), 0);
        // The context rows last for the process, while SetUp runs for each test, so the static
        // flag registers them once.
        static bool registered = false;
        if (!registered) ppu_fs_register_upstream();
        registered = true;
    }
    // A test that stops at an ASSERT leaves descriptors open, and later tests count on the first
    // open giving 3. Closing 3 to 255 empties the table whatever the test did. It comes before the
    // unmount so that no image descriptor outlives its image.
    void TearDown() override {
        kt::StdCapture quiet(1), quiet_err(2);
        for (uint32_t fd = 3; fd < 256; fd++) call("cellFsClose", fd);
        telvoro_ios_romfs_unmount();
    }

    // Calls a handler as guest code would: arguments go in r3 to r6 and the result comes back in
    // r3. Each call builds its own context on the host stack, so several threads can use it at
    // once. An unregistered name fails the test and gives 0xDEAD, which no test expects as a
    // result.
    static uint32_t call(const char* name, uint64_t r3 = 0, uint64_t r4 = 0, uint64_t r5 = 0, uint64_t r6 = 0) {
        const ps3_hle_target t = ps3_hle_find(ps3_compute_nid(name));
        EXPECT_NE(t.ctx, nullptr) << name;
        if (!t.ctx) return 0xDEAD;
        alignas(16) ppu_context ctx{};
        ctx.lr = CALLER_LR;
        ctx.gpr[1] = STACK;
        ctx.gpr[3] = r3;
        ctx.gpr[4] = r4;
        ctx.gpr[5] = r5;
        ctx.gpr[6] = r6;
        t.ctx->fn(&ctx);
        // A 32-bit error has to fill the whole register with its sign: 0x80010001 must come back
        // as 0xFFFFFFFF80010001. The return value is cut to 32 bits, so this is the one place that
        // sees the upper half.
        EXPECT_EQ(ctx.gpr[3], (uint64_t)(int64_t)(int32_t)(uint32_t)ctx.gpr[3]) << "result not sign-extended";
        return (uint32_t)ctx.gpr[3];
    }
    // The extra byte is the terminating zero. Without it, the handler would read on into whatever
    // an earlier, longer path left there.
    static void put_path(uint32_t ea, const std::string& p) { kt::poke_bytes(ea, p.c_str(), p.size() + 1); }
    // Opens `guest` with `flags`: the descriptor, or -(result) style failure.
    static uint32_t open(const std::string& guest, uint32_t flags, uint32_t* fd, uint32_t slot = 0) {
        put_path(PATH + slot * 0x400, guest);
        // The preset lets a caller tell a descriptor that was written from one that was not: after
        // a failed open, *fd is still 0xFFFFFFFF.
        kt::poke32(OUT + slot * 16, 0xFFFFFFFF);
        const uint32_t r = call("cellFsOpen", PATH + slot * 0x400, flags, OUT + slot * 16);
        *fd = kt::peek32(OUT + slot * 16);
        return r;
    }
    // Opens a file until all 253 descriptors are taken; they go to *fds in
    // the order they came.
    static void take_every_descriptor(std::vector<uint32_t>* fds) {
        // 253 is the count of numbers from 3 to 255. An ASSERT here leaves only this helper, so
        // callers wrap it in ASSERT_NO_FATAL_FAILURE to stop as well.
        for (int i = 0; i < 253; i++) {
            uint32_t fd = 0;
            ASSERT_EQ(open("/dev_bdvd/PS3_GAME/USRDIR/a.bin", 0, &fd), 0u);
            fds->push_back(fd);
        }
    }
    // Returns as many bytes as the handler reported, so a short read gives a short string. Without
    // rc, a failing result fails the test; with rc, the caller judges it. The count goes to OUT +
    // 8, which leaves the eight bytes at OUT alone.
    static std::string read(uint32_t fd, uint64_t n, uint32_t dst = BUF, uint32_t* rc = nullptr) {
        kt::poke64(OUT + 8, ~0ull);
        const uint32_t r = call("cellFsRead", fd, dst, n, OUT + 8);
        if (rc) {
            *rc = r;
        } else {
            EXPECT_EQ(r, 0u);
        }
        // An empty string means either a failure or the end of the file. A caller that has to tell
        // them apart passes rc.
        return r == 0 ? kt::peek_bytes(dst, (size_t)kt::peek64(OUT + 8)) : std::string();
    }
};

TEST_F(CellFs, DescriptorsStartAtThreeAndRunOutAt254) {
    std::vector<uint32_t> fds;
    ASSERT_NO_FATAL_FAILURE(take_every_descriptor(&fds));
    // Numbers are handed out lowest first, from 3 up to 255.
    for (uint32_t i = 0; i < fds.size(); i++) EXPECT_EQ(fds[i], 3 + i);
    uint32_t fd = 0;
    EXPECT_EQ(open("/dev_bdvd/PS3_GAME/USRDIR/a.bin", 0, &fd), EAGAIN_);
    EXPECT_EQ(fd, 0xFFFFFFFFu) << "no descriptor written on failure";
    EXPECT_EQ(open("/dev_bdvd/PS3_GAME/USRDIR/img.bin", 0, &fd), EAGAIN_) << "image opens share the table";
    // With the table full, 100 becomes the one free number, so the next open must return it, even
    // though the new file comes from the image.
    EXPECT_EQ(call("cellFsClose", 100), 0u);
    EXPECT_EQ(open("/dev_bdvd/PS3_GAME/USRDIR/img.bin", 0, &fd), 0u);
    EXPECT_EQ(fd, 100u);
    // The entry 100 in this list now stands for the img.bin descriptor, so the loop closes that
    // one too.
    for (uint32_t f : fds) call("cellFsClose", f);
}

// An open with truncate when every descriptor is taken fails before it
// touches the file.
TEST_F(CellFs, AnOpenWithoutASlotLeavesTheFileUncut) {
    std::vector<uint32_t> fds;
    ASSERT_NO_FATAL_FAILURE(take_every_descriptor(&fds));
    uint32_t fd = 0;
    EXPECT_EQ(open("/dev_bdvd/PS3_GAME/USRDIR/a.bin", 0x241, &fd), EAGAIN_);  // write, create, truncate
    EXPECT_EQ(kt::read_file(usrdir + "/a.bin"), a_bytes);
    // The same rule for a file that does not exist yet: the refused open must not leave an empty
    // one behind.
    EXPECT_EQ(open("/dev_bdvd/PS3_GAME/USRDIR/new.bin", 0x241, &fd), EAGAIN_);
    EXPECT_FALSE(std::filesystem::exists(usrdir + "/new.bin"));
    for (uint32_t f : fds) call("cellFsClose", f);
    // The same path and flags succeed once slots are free, which shows that the full table caused
    // the refusal.
    ASSERT_EQ(open("/dev_bdvd/PS3_GAME/USRDIR/new.bin", 0x241, &fd), 0u);
    EXPECT_EQ(call("cellFsClose", fd), 0u);
}

// A path longer than 1,023 bytes is refused, not cut short: the prefix
// names a file that exists, and nothing opens it.
TEST_F(CellFs, PathsLongerThanTheLimitAreRefused) {
    // Built from parts because a host file name is limited to 255 bytes. The start is 25 bytes
    // long and each folder adds 201, giving 226, 427, 628 and 829, where the loop stops. The last
    // name then gets 1023 - 829 - 1 = 193 letters.
    std::string guest = "/dev_bdvd/PS3_GAME/USRDIR";
    while (guest.size() < 1023 - 210) guest += "/" + std::string(200, 'd');
    // substr(9) drops "/dev_bdvd", which is nine characters long, and leaves the path below the
    // disc folder.
    std::filesystem::create_directories(root + guest.substr(9));
    guest += "/" + std::string(1023 - guest.size() - 1, 'f');
    ASSERT_EQ(guest.size(), 1023u);
    kt::write_file(root + guest.substr(9), "prefix");
    uint32_t fd = 0;
    ASSERT_EQ(open(guest, 0, &fd), 0u) << "1,023 bytes are a path";
    EXPECT_EQ(call("cellFsClose", fd), 0u);
    // At 1,024 bytes, a path cut to the limit would name exactly the file written above.
    const std::string longer = guest + "x";
    EXPECT_EQ(open(longer, 0, &fd), ENAMETOOLONG_);
    // These flags truncate, so if the path were cut short, the existing file would lose its text.
    // The read_file check below would show that.
    EXPECT_EQ(open(longer, 0x241, &fd), ENAMETOOLONG_);
    EXPECT_EQ(kt::read_file(root + guest.substr(9)), "prefix");
    put_path(PATH, longer);
    EXPECT_EQ(call("cellFsStat", PATH, REC), ENAMETOOLONG_);
    EXPECT_EQ(call("cellFsOpendir", PATH, OUT), ENAMETOOLONG_);
    EXPECT_EQ(call("cellFsMkdir", PATH, 0755), ENAMETOOLONG_);
}

// A close while another thread reads the descriptor waits for the read:
// the reader gets its bytes from a stream that is still open, and a read
// after the close finds no descriptor.
TEST_F(CellFs, CloseWaitsForTheReadUnderWay) {
    // A pipe makes the timing certain: it is empty, so the read of five bytes cannot finish until
    // the test writes them.
    const std::string pipe = usrdir + "/pipe";
    ASSERT_EQ(mkfifo(pipe.c_str(), 0600), 0);
    const int writer = ::open(pipe.c_str(), O_RDWR);  // so that the read-only open does not wait
    ASSERT_GE(writer, 0);
    uint32_t fd = 0;
    ASSERT_EQ(open("/dev_bdvd/PS3_GAME/USRDIR/pipe", 0, &fd), 0u);
    uint32_t read_rc = 0;
    std::string got;
    // The three functions are the read, the close and the write that releases the read. The first
    // argument is the host descriptor behind the guest one.
    kt::close_during_read(
        fileno(g_files[fd]), [&] { got = read(fd, 5, BUF, &read_rc); },
        [&] { EXPECT_EQ(call("cellFsClose", fd), 0u); }, [&] { EXPECT_EQ(::write(writer, "hello", 5), 5); });
    EXPECT_EQ(read_rc, 0u);
    EXPECT_EQ(got, "hello");
    // The number is used again after the close. The result must be an error, not bytes from a
    // stream that is gone.
    uint32_t late = 0;
    read(fd, 5, BUF, &late);
    EXPECT_EQ(late, EAGAIN_);
    ::close(writer);
}

// The host folder is tried with the image behind it. Access flags 1 and 2 ask for writing, which
// the image cannot give, so a file that exists only there counts as missing. The 0x41 row adds
// create, and the check after the loop shows that open makes no parent folders.
TEST_F(CellFs, OpensFallBackToTheImageOnlyToRead) {
    struct row {
        std::string path;
        uint32_t flags, result;
    };
    const row rows[] = {
        {"/dev_bdvd/PS3_GAME/USRDIR/sub", 0, EISDIR_},      // host folder
        {"/dev_bdvd/PS3_GAME/USRDIR/idir", 0, EISDIR_},     // image folder
        {"/dev_bdvd/PS3_GAME/USRDIR/img.bin", 1, ENOENT_},  // image-only file, write access
        {"/dev_bdvd/PS3_GAME/USRDIR/img.bin", 2, ENOENT_},
        {"/dev_bdvd/PS3_GAME/USRDIR/nofolder/new.bin", 0x41, ENOENT_},
        {"/dev_bdvd/PS3_GAME/USRDIR/missing.bin", 0, ENOENT_},
    };
    for (const row& r : rows) {
        uint32_t fd = 0;
        EXPECT_EQ(open(r.path, r.flags, &fd), r.result) << r.path << " flags " << r.flags;
    }
    EXPECT_FALSE(std::filesystem::exists(usrdir + "/nofolder"));

    uint32_t fd = 0;
    ASSERT_EQ(open("/dev_bdvd/PS3_GAME/USRDIR/img.bin", 0, &fd), 0u);
    EXPECT_GE(fd, 3u);
    EXPECT_EQ(g_files[fd], nullptr) << "an image descriptor has no host stream";
    EXPECT_EQ(read(fd, 1000), img_bytes.substr(0, 1000));
    // An image file takes no writes, and the handler answers as it does for a bad descriptor.
    EXPECT_EQ(call("cellFsWrite", fd, BUF, 10, OUT), EAGAIN_);
    // Seeks: negative puts it at 0, past the end is allowed and reads nothing.
    EXPECT_EQ(call("cellFsLseek", fd, (uint64_t)-50, 1, OUT), 0u);
    // The read above left the position at 1,000, and 50 back from there is 950.
    EXPECT_EQ(kt::peek64(OUT), 950u);
    EXPECT_EQ(call("cellFsLseek", fd, (uint64_t)-5000, 0, OUT), 0u);
    EXPECT_EQ(kt::peek64(OUT), 0u);
    // Origin 2 counts from the end, so 3,000 + 10 gives 3,010.
    EXPECT_EQ(call("cellFsLseek", fd, 10, 2, OUT), 0u);
    EXPECT_EQ(kt::peek64(OUT), 3010u);
    EXPECT_EQ(read(fd, 100), "");
    // This lands at 2,900, so the read of 1,000 bytes below gets the 100 that are left.
    EXPECT_EQ(call("cellFsLseek", fd, -100, 2, OUT), 0u);
    EXPECT_EQ(read(fd, 1000), img_bytes.substr(2900));
    EXPECT_EQ(read(fd, 1000), "") << "at the end";
    EXPECT_EQ(call("cellFsFstat", fd, REC), 0u);
    // 0x8124 is a regular file (0x8000) with mode 0444. The size is the 64-bit value at offset 36
    // of the record.
    EXPECT_EQ(kt::peek32(REC), 0x8124u);
    EXPECT_EQ(kt::peek64(REC + 36), 3000u);
    EXPECT_EQ(call("cellFsFGetBlockSize", fd, OUT, OUT + 8), EAGAIN_);
    call("cellFsClose", fd);
    // fd goes in by value first and is then overwritten with the result code, so the next line
    // checks that code and not a descriptor.
    EXPECT_EQ(read(fd, 10, BUF, &fd), "");
    EXPECT_EQ(fd, EAGAIN_) << "a closed descriptor";
}

TEST_F(CellFs, HostOpenLogsAndStatMatchesHost) {
    // The capture has to start before the open, because the log line is written during that call.
    kt::StdCapture err(2);
    uint32_t fd = 0;
    ASSERT_EQ(open("/dev_bdvd/PS3_GAME/USRDIR/a.bin", 0, &fd), 0u);
    const std::string text = err.take();
    EXPECT_NE(text.find("[fs] open '/dev_bdvd/PS3_GAME/USRDIR/a.bin' -> fd 3\n"), std::string::npos) << text;
    ASSERT_NE(g_files[fd], nullptr);
    // Asking for far more than 5,000 bytes gives the whole file in one call.
    const std::string got = read(fd, 100000);
    EXPECT_EQ(got, a_bytes);
    // The bytes as an independent digest sees them, beside the file's own.
    kt::write_file(tmp.path() + "/read.bin", got);
    // sha256sum prints one line per file, starting with 64 hex digits. Looking for the first
    // digest from position 64 on finds it only if the second file has the same one.
    const std::string sums = kt::command_output("sha256sum " + usrdir + "/a.bin " + tmp.path() + "/read.bin");
    ASSERT_GT(sums.size(), 64u) << sums;
    EXPECT_NE(sums.find(sums.substr(0, 64), 64), std::string::npos) << sums;

    struct stat st;
    ASSERT_EQ(stat((usrdir + "/a.bin").c_str(), &st), 0);
    put_path(PATH, "/dev_bdvd/PS3_GAME/USRDIR/a.bin");
    // Filling the 52-byte record with 0x55 makes a field the handler leaves unwritten show up,
    // since the checks below expect some fields to be 0.
    kt::poke_bytes(REC, std::string(52, '\x55').data(), 52);
    EXPECT_EQ(call("cellFsStat", PATH, REC), 0u);
    // 0x81B6 is a regular file with mode 0666, while the same call on an image file gives 0444.
    EXPECT_EQ(kt::peek32(REC), 0x81B6u);
    EXPECT_EQ(kt::peek32(REC + 4), 0u);
    EXPECT_EQ(kt::peek64(REC + 12), 0u);
    EXPECT_EQ(kt::peek64(REC + 36), (uint64_t)st.st_size);
    EXPECT_EQ(kt::peek64(REC + 44), 512u);
    EXPECT_EQ(call("cellFsFstat", fd, REC), 0u);
    EXPECT_EQ(kt::peek64(REC + 36), (uint64_t)st.st_size);

    struct srow {
        std::string path;
        uint32_t result, mode;
        uint64_t size;
    };
    // A size of -1 means the size is not checked, because that of a host folder depends on the
    // host's file system. 0x41FF is a folder with mode 0777 and 0x416D one with mode 0555.
    const srow rows[] = {
        {"/dev_bdvd/PS3_GAME/USRDIR/sub", 0, 0x41FF, (uint64_t)-1},
        {"/dev_bdvd/PS3_GAME/USRDIR/img.bin", 0, 0x8124, 3000},
        {"/dev_bdvd/PS3_GAME/USRDIR/idir", 0, 0x416D, 0},
        {"/dev_bdvd/PS3_GAME/USRDIR/none", ENOENT_, 0, 0},
    };
    for (const srow& r : rows) {
        put_path(PATH, r.path);
        EXPECT_EQ(call("cellFsStat", PATH, REC), r.result) << r.path;
        if (r.result) continue;
        EXPECT_EQ(kt::peek32(REC), r.mode) << r.path;
        if (r.size != (uint64_t)-1) {
            EXPECT_EQ(kt::peek64(REC + 36), r.size) << r.path;
        }
    }
    EXPECT_EQ(call("cellFsStat", PATH, 0), ENOENT_);
    call("cellFsClose", fd);
}

// A read whose destination lies at or past the end of guest memory fails
// instead of cutting a count that wraps.
TEST_F(CellFs, HostReadPastTheEndOfGuestMemoryFails) {
    uint32_t fd = 0;
    ASSERT_EQ(open("/dev_bdvd/PS3_GAME/USRDIR/a.bin", 0, &fd), 0u);
    for (const uint64_t dst : std::vector<uint64_t>{ppu_vm_size, ppu_vm_size + 0x100ull, 0xFFFFF000ull}) {
        // The marker 77 must survive, which shows that a failed read writes no count.
        kt::poke64(OUT + 8, 77);
        EXPECT_EQ(call("cellFsRead", fd, dst, 16, OUT + 8), EAGAIN_) << std::hex << dst;
        EXPECT_EQ(kt::peek64(OUT + 8), 77u);
    }
    // The position did not move: the next read starts at the beginning.
    EXPECT_EQ(read(fd, 8), a_bytes.substr(0, 8));
    // A range that runs past the end is cut there.
    const uint64_t last = ppu_vm_size - 4;
    kt::poke64(OUT + 8, 0);
    EXPECT_EQ(call("cellFsRead", fd, last, 100, OUT + 8), 0u);
    EXPECT_EQ(kt::peek64(OUT + 8), 4u);
    // The eight-byte read before moved the position to 8, so the four bytes that fit are 8 to 11.
    EXPECT_EQ(kt::peek_bytes((uint32_t)last, 4), a_bytes.substr(8, 4));
    call("cellFsClose", fd);
}

TEST_F(CellFs, FailedHostSeekIsReported) {
    uint32_t fd = 0;
    ASSERT_EQ(open("/dev_bdvd/PS3_GAME/USRDIR/a.bin", 0, &fd), 0u);
    read(fd, 10);
    kt::poke64(OUT, 1234);
    // From position 10, 20 back would be -10. The host stream refuses that, whereas a seek in an
    // image file stops at 0.
    EXPECT_EQ(call("cellFsLseek", fd, (uint64_t)-20, 1, OUT), EINVAL_);
    EXPECT_EQ(kt::peek64(OUT), 1234u) << "no position written";
    EXPECT_EQ(call("cellFsLseek", fd, 0, 1, OUT), 0u);
    EXPECT_EQ(kt::peek64(OUT), 10u);
    // Going past the end is allowed on the host as well: 5,000 + 4 is 5,004.
    EXPECT_EQ(call("cellFsLseek", fd, 4, 2, OUT), 0u);
    EXPECT_EQ(kt::peek64(OUT), 5004u);
    call("cellFsClose", fd);
}

// Fstat counts buffered writes and never moves the position, also while
// another thread reads the same descriptor.
TEST_F(CellFs, FstatLeavesThePosition) {
    uint32_t fd = 0;
    // 0x42 is create with read-write access.
    ASSERT_EQ(open("/dev_bdvd/PS3_GAME/USRDIR/new.bin", 0x42, &fd), 0u);
    kt::poke_bytes(BUF, "0123456789", 10);
    EXPECT_EQ(call("cellFsWrite", fd, BUF, 10, OUT), 0u);
    EXPECT_EQ(kt::peek64(OUT), 10u);
    EXPECT_EQ(call("cellFsFstat", fd, REC), 0u);
    EXPECT_EQ(kt::peek64(REC + 36), 10u) << "buffered bytes count";
    EXPECT_EQ(call("cellFsLseek", fd, 0, 1, OUT), 0u);
    EXPECT_EQ(kt::peek64(OUT), 10u);
    call("cellFsClose", fd);

    ASSERT_EQ(open("/dev_bdvd/PS3_GAME/USRDIR/a.bin", 0, &fd), 0u);
    std::atomic<bool> done{false};
    // The thread writes its records to REC + 0x100, away from the reader's count and data. Between
    // here and the join, use no ASSERT: it would return while the thread still runs, and
    // destroying a joinable std::thread ends the process.
    std::thread statter([&] {
        while (!done.load()) call("cellFsFstat", fd, REC + 0x100);
    });
    std::string got;
    // 500 reads of 10 bytes cover the 5,000 bytes exactly. If Fstat moved the position even
    // briefly, a part would be repeated or missing and the comparison would fail.
    for (int i = 0; i < 500; i++) {
        const std::string part = read(fd, 10, BUF + 0x1000);
        got += part;
        if (part.empty()) break;
    }
    done = true;
    statter.join();
    EXPECT_EQ(got, a_bytes);
    call("cellFsClose", fd);
}

TEST_F(CellFs, AioReadCallsBackBeforeReturningAndKeepsThePosition) {
    // Both are static so that the lambda below can use them without a capture.
    static std::vector<uint64_t> s_seen;
    static uint32_t s_req;
    g_ps3_guest_caller = [](uint32_t opd, uint64_t a1, uint64_t a2, uint64_t a3, uint64_t a4, uint64_t,
                            uint64_t, uint64_t, uint64_t) -> uint64_t {
        s_seen = {opd, a1, a2, a3, a4, kt::peek64(s_req + 0x100)};
        return 0;
    };
    for (const char* path : {"/dev_bdvd/PS3_GAME/USRDIR/a.bin", "/dev_bdvd/PS3_GAME/USRDIR/img.bin"}) {
        const std::string& bytes = strstr(path, "img") ? img_bytes : a_bytes;
        uint32_t fd = 0;
        ASSERT_EQ(open(path, 0, &fd), 0u);
        EXPECT_EQ(read(fd, 5), bytes.substr(0, 5));
        const uint32_t req = 0x40003000;
        s_req = req;
        // The request holds the descriptor at 0, the file offset at 8, the buffer address at 16
        // and the byte count at 24.
        kt::poke32(req, fd);
        kt::poke64(req + 8, 100);
        kt::poke32(req + 16, BUF + 0x2000);
        kt::poke64(req + 24, 64);
        kt::poke64(req + 0x100, 0xABCD);
        // Emptied first, so that six entries after the call prove the callback ran before
        // cellFsAioRead returned.
        s_seen.clear();
        EXPECT_EQ(call("cellFsAioRead", req, OUT, 0x12340), 0u);
        const uint32_t id = kt::peek32(OUT);
        ASSERT_EQ(s_seen.size(), 6u) << path;
        // The callback gets the request address, the result, the request id and the number of
        // bytes read, in that order.
        EXPECT_EQ(s_seen[0], 0x12340u);
        EXPECT_EQ(s_seen[1], req);
        EXPECT_EQ(s_seen[2], 0u);
        EXPECT_EQ(s_seen[3], id);
        EXPECT_EQ(s_seen[4], 64u);
        EXPECT_EQ(kt::peek_bytes(BUF + 0x2000, 64), bytes.substr(100, 64));
        // The first read took bytes 0 to 4 and the request read from offset 100. Getting bytes 5
        // to 9 now shows that the request used its own offset.
        EXPECT_EQ(read(fd, 5), bytes.substr(5, 5)) << "the position stays";
        // A bad descriptor completes with ENOENT and nothing read; ids rise.
        kt::poke32(req, 999);
        // The call itself still succeeds; the error reaches the guest through the callback.
        EXPECT_EQ(call("cellFsAioRead", req, OUT, 0x12340), 0u);
        EXPECT_EQ(kt::peek32(OUT), id + 1);
        EXPECT_EQ(s_seen[2], ENOENT_);
        EXPECT_EQ(s_seen[4], 0u);
        call("cellFsClose", fd);
    }
    // The hook is global, so it is cleared here and not left for later tests.
    g_ps3_guest_caller = nullptr;
}

// Readdir until it reports 0 bytes: the names, folders with a "/".
std::vector<std::string> list(uint32_t fd) {
    std::vector<std::string> names;
    // The limit of 16 ends the loop even if the handler never reports the end.
    for (int i = 0; i < 16; i++) {
        EXPECT_EQ(CellFs::call("cellFsReaddir", fd, REC, OUT + 8), 0u);
        const uint64_t n = kt::peek64(OUT + 8);
        if (n == 0) break;
        // 258 bytes are one byte of type, one of name length and 256 for the name with its
        // terminating zero. Type 1 is a folder.
        EXPECT_EQ(n, 258u);
        const uint8_t len = kt::peek8(REC + 1);
        EXPECT_EQ(kt::peek8(REC + 2 + len), 0u);
        names.push_back(kt::peek_bytes(REC + 2, len) + (kt::peek8(REC) == 1 ? "/" : ""));
    }
    return names;
}

TEST_F(CellFs, DirectoriesListInOrder) {
    // Image folder: children in table order, no "." or "..", then 0 bytes.
    put_path(PATH, "/dev_bdvd/PS3_GAME/USRDIR");
    // With the host folder gone, the same guest path can be answered only from the image.
    std::filesystem::remove_all(usrdir);  // only the image has it now
    ASSERT_EQ(call("cellFsOpendir", PATH, OUT), 0u);
    const uint32_t dfd = kt::peek32(OUT);
    const std::vector<std::string> names = list(dfd);
    EXPECT_EQ(names, (std::vector<std::string>{"b.txt", "idir/", "img.bin"}));
    EXPECT_EQ(call("cellFsFstat", dfd, REC), EAGAIN_) << "a folder descriptor";
    call("cellFsClosedir", dfd);

    // Listings: a 311-byte buffer writes nothing; 312 bytes one record.
    ASSERT_EQ(call("cellFsOpendir", PATH, OUT), 0u);
    const uint32_t lfd = kt::peek32(OUT);
    kt::poke32(OUT + 4, 99);
    // The count must become 0 instead of staying at 99, and the listing must not advance: the next
    // call still returns all three entries.
    EXPECT_EQ(call("cellFsGetDirectoryEntries", lfd, BUF, 311, OUT + 4), 0u);
    EXPECT_EQ(kt::peek32(OUT + 4), 0u);
    EXPECT_EQ(call("cellFsGetDirectoryEntries", lfd, BUF, 312 * 5, OUT + 4), 0u);
    EXPECT_EQ(kt::peek32(OUT + 4), 3u);
    // Each 312-byte entry starts with the 52-byte stat record, followed by the folder record. The
    // name of entry 2 is therefore at 52 + 2 = 54 within it.
    EXPECT_EQ(kt::peek32(BUF + 312 * 2), 0x8124u);
    EXPECT_EQ(kt::peek64(BUF + 312 * 2 + 36), 3000u);
    EXPECT_EQ(kt::peek_bytes(BUF + 312 * 2 + 54, 8), std::string("img.bin\0", 8));
    EXPECT_EQ(kt::peek32(BUF + 312), 0x416Du);
    EXPECT_EQ(call("cellFsGetDirectoryEntries", lfd, 0, 312, OUT + 4), 0x8001000Du);
    // Descriptors start at 3, so 2 can never be an open folder.
    EXPECT_EQ(call("cellFsGetDirectoryEntries", 2, BUF, 312, OUT + 4), 0x8001002Au);
    call("cellFsClosedir", lfd);

    // A host folder passes "." and ".." on.
    std::filesystem::create_directories(root + "/h/d");
    kt::write_file(root + "/h/f", "x");
    put_path(PATH, "/dev_bdvd/h");
    ASSERT_EQ(call("cellFsOpendir", PATH, OUT), 0u);
    const uint32_t hfd = kt::peek32(OUT);
    std::vector<std::string> host = list(hfd);
    // The host gives names in no fixed order, so they are sorted first. "../" comes before "./"
    // because "." sorts before "/".
    std::sort(host.begin(), host.end());
    EXPECT_EQ(host, (std::vector<std::string>{"../", "./", "d/", "f"}));
    call("cellFsClosedir", hfd);
    put_path(PATH, "/dev_bdvd/none");
    EXPECT_EQ(call("cellFsOpendir", PATH, OUT), ENOENT_);
}

TEST_F(CellFs, UnlinkLeavesTheFileAndMkdirMakesParents) {
    put_path(PATH, "/dev_bdvd/PS3_GAME/USRDIR/a.bin");
    // The call reports success, yet the host file has to stay.
    EXPECT_EQ(call("cellFsUnlink", PATH), 0u);
    EXPECT_TRUE(std::filesystem::exists(usrdir + "/a.bin"));
    // Neither x nor y exists yet, and the two slashes at the end must not get in the way.
    put_path(PATH, "/dev_bdvd/x/y/z//");
    EXPECT_EQ(call("cellFsMkdir", PATH, 0777), 0u);
    EXPECT_TRUE(std::filesystem::is_directory(root + "/x/y/z"));
    EXPECT_EQ(call("cellFsGetFreeSize", PATH, OUT, OUT + 8), 0u);
    // Fixed figures, whatever the host disk holds: 8,388,608 blocks of 4,096 bytes are 32 GiB.
    EXPECT_EQ(kt::peek32(OUT), 4096u);
    EXPECT_EQ(kt::peek64(OUT + 8), 8388608u);
}

// The block size is read once per process, so each setting has a test.
class CellFsBlock : public CellFs {
protected:
    void SetUp() override {
        KT_NEEDS_FRESH_PROCESS("PS3_FS_BLOCK_SIZE");
        CellFs::SetUp();
    }
    // Asks through a descriptor and then through the path call, which gets a null path here and
    // must still answer. The outputs are zeroed before each call so that the second cannot pass on
    // values left by the first. Set the switch before calling this, since the setting is read
    // once.
    void check(uint64_t want) {
        uint32_t fd = 0;
        ASSERT_EQ(open("/dev_bdvd/PS3_GAME/USRDIR/a.bin", 0, &fd), 0u);
        kt::poke64(OUT, 0);
        kt::poke64(OUT + 8, 0);
        EXPECT_EQ(call("cellFsFGetBlockSize", fd, OUT, OUT + 8), 0u);
        EXPECT_EQ(kt::peek64(OUT), want);
        EXPECT_EQ(kt::peek64(OUT + 8), want);
        kt::poke64(OUT, 0);
        kt::poke64(OUT + 8, 0);
        EXPECT_EQ(call("cellFsGetBlockSize", 0, OUT, OUT + 8), 0u);
        EXPECT_EQ(kt::peek64(OUT), want);
        EXPECT_EQ(kt::peek64(OUT + 8), want);
        call("cellFsClose", fd);
    }
};

TEST_F(CellFsBlock, HexSetting) {
    // The value is read as hexadecimal: 0x10000 is 65,536.
    kt::set_switch("PS3_FS_BLOCK_SIZE", "0x10000");
    check(65536);
}

TEST_F(CellFsBlock, ZeroGivesTheDefault) {
    kt::set_switch("PS3_FS_BLOCK_SIZE", "0");
    check(4096);
}

// Threads opening, reading and closing at once each get a slot of their own
// and their own file's bytes.
TEST_F(CellFs, ThreadsGetTheirOwnDescriptors) {
    constexpr int kThreads = 8, kRounds = 1000;
    std::vector<std::string> data;
    for (int t = 0; t < kThreads; t++) {
        // Lengths run from 64 to 176 bytes and each seed differs, so bytes from another thread's
        // file show up by length and by content.
        data.push_back(pattern(64 + t * 16, 10 + t));
        kt::write_file(usrdir + "/t" + std::to_string(t) + ".bin", data.back());
    }
    kt::StdCapture quiet(2);
    std::atomic<int> bad{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; t++) {
        threads.emplace_back([&, t] {
            // Each thread has its own 64 KiB of guest memory for path, results and data. The open
            // and read helpers are not used because they share PATH and OUT, where threads would
            // overwrite each other.
            const uint32_t area = BUF + 0x10000 * ((uint32_t)t + 1), path = area, out = area + 0x400,
                           dst = area + 0x1000;
            put_path(path, "/dev_bdvd/PS3_GAME/USRDIR/t" + std::to_string(t) + ".bin");
            for (int i = 0; i < kRounds; i++) {
                if (call("cellFsOpen", path, 0, out) != 0) {
                    bad++;
                    // After a failed open there is no descriptor to read or close.
                    continue;
                }
                const uint32_t fd = kt::peek32(out);
                if (call("cellFsRead", fd, dst, 4096, out + 8) != 0 ||
                    kt::peek_bytes(dst, (size_t)kt::peek64(out + 8)) != data[(size_t)t])
                    bad++;
                call("cellFsClose", fd);
            }
        });
    }
    for (std::thread& th : threads) th.join();
    quiet.take();
    EXPECT_EQ(bad.load(), 0);
}

// The diagnostic switches, each read once per process: each test sets its
// own before the first call reads it.
TEST_F(CellFs, EofSwitchEndsOneDescriptorAtItsSize) {
    KT_NEEDS_FRESH_PROCESS("PS3_FSLOG_EOF");
    // The value names the descriptor and the size: descriptor 3 ends at 100 bytes. That is why the
    // test insists on getting 3.
    kt::set_switch("PS3_FSLOG_EOF", "3,100");
    kt::StdCapture err(2);
    uint32_t fd = 0;
    ASSERT_EQ(open("/dev_bdvd/PS3_GAME/USRDIR/a.bin", 0, &fd), 0u);
    ASSERT_EQ(fd, 3u);
    EXPECT_EQ(read(fd, 100), a_bytes.substr(0, 100)) << "a read that starts below the size is whole";
    // The position is now 100, the set size, so the read succeeds with no bytes although the file
    // has 4,900 more.
    EXPECT_EQ(read(fd, 50), "");
    EXPECT_EQ(read(fd, 50), "");
    const std::string text = err.take();
    const std::string line = "[fs] PS3_FSLOG_EOF: fd=3 truncated at 100 bytes\n";
    EXPECT_NE(text.find(line), std::string::npos) << text;
    EXPECT_EQ(text.find(line), text.rfind(line)) << "said once";
    call("cellFsClose", fd);
}

TEST_F(CellFs, ReadsSwitchNamesMovieReadsAndOneDescriptor) {
    KT_NEEDS_FRESH_PROCESS("PS3_FSLOG_READS");
    // The 4 selects the second descriptor opened below. Reads of the .usm file are logged although
    // its number is 3, and they use the other line format.
    kt::set_switch("PS3_FSLOG_READS", "4");
    kt::write_file(usrdir + "/v.usm", "CRIDxxxx");
    kt::StdCapture err(2);
    uint32_t usm = 0, plain = 0;
    ASSERT_EQ(open("/dev_bdvd/PS3_GAME/USRDIR/v.usm", 0, &usm), 0u);
    ASSERT_EQ(open("/dev_bdvd/PS3_GAME/USRDIR/a.bin", 0, &plain), 0u);
    ASSERT_EQ(usm, 3u);
    ASSERT_EQ(plain, 4u);
    EXPECT_EQ(read(usm, 4), "CRID");
    EXPECT_EQ(read(plain, 10), a_bytes.substr(0, 10));
    call("cellFsClose", usm);
    call("cellFsClose", plain);
    const std::string text = err.take();
    // The magic value is the first four bytes read, "CRID", in hexadecimal: 43 52 49 44.
    for (const char* line : {"[USMRD] READ usm fd=3 nbytes=4 -> 4 magic=43524944 pos=4 lr=0x00012340\n",
                             "[fsread] fd=4 want=10 got=10 pos=10\n", "[USMRD] CLOSE usm fd=3\n"})
        EXPECT_NE(text.find(line), std::string::npos) << line << text;
    EXPECT_EQ(text.find("[fsread] fd=3"), std::string::npos) << text;
    EXPECT_EQ(text.find("CLOSE usm fd=4"), std::string::npos) << text;
}

TEST_F(CellFs, TocSwitchNamesCodeAddressesOnTheGuestStack) {
    KT_NEEDS_FRESH_PROCESS("PS3_FSLOG_TOC");
    kt::set_switch("PS3_FSLOG_TOC", "1");
    kt::write_file(usrdir + "/data.toc", pattern(60000, 3));
    // Cleared so that the planted words are the only ones that can be reported. 0x1FC is the last
    // word within these 512 bytes, so it also checks the end of the scan.
    kt::poke_bytes(STACK, std::string(512, '\0').data(), 512);
    kt::poke32(STACK + 8, 0x00123456);
    kt::poke32(STACK + 0x40, 0x07000000);  // not a code address
    kt::poke32(STACK + 0x1FC, 0x00010000);
    kt::StdCapture err(2);
    uint32_t fd = 0;
    ASSERT_EQ(open("/dev_bdvd/PS3_GAME/USRDIR/data.toc", 0, &fd), 0u);
    // One byte below the 50,000 limit. That leaves 60,000 - 49,999 = 10,001 bytes for the next
    // read, which stays under it too.
    EXPECT_EQ(read(fd, 49999).size(), 49999u);
    EXPECT_EQ(read(fd, 60000).size(), 10001u) << "under 50,000 bytes read: no lines";
    EXPECT_EQ(call("cellFsLseek", fd, 0, 0, OUT), 0u);
    EXPECT_EQ(read(fd, 60000).size(), 60000u);
    call("cellFsClose", fd);
    const std::string text = err.take();
    const std::string head = "[TOC] data.toc read into buf=0x40100000 n=60000; lr=0x00012340; guest-stack RAs:\n";
    EXPECT_NE(text.find(head + "[TOC]   ra 0x00123456 (@sp+0x8)\n[TOC]   ra 0x00010000 (@sp+0x1FC)\n"),
              std::string::npos)
        << text;
    EXPECT_EQ(text.find("n=10001"), std::string::npos) << text;
}

TEST_F(CellFs, BacktraceSwitchNamesMovieOpensAndConfigurationWrites) {
    KT_NEEDS_FRESH_PROCESS("PS3_FSLOG_BT");
    kt::set_switch("PS3_FSLOG_BT", "1");
    kt::write_file(usrdir + "/v.usm", "CRID");
    // Two frames: the caller's back chain, then the end of the chain.
    kt::poke64(STACK, STACK + 0x100);
    kt::poke64(STACK + 0x100, 0);
    kt::poke64(STACK + 0x110, 0x00ABCDE0);
    kt::StdCapture err(2);
    uint32_t usm = 0, cfg = 0;
    ASSERT_EQ(open("/dev_bdvd/PS3_GAME/USRDIR/v.usm", 0, &usm), 0u);
    ASSERT_EQ(open("/dev_bdvd/PS3_GAME/USRDIR/cfg.ini", 0x42 /* create, read-write */, &cfg), 0u);
    const std::string body = "RenderTarget=1";
    put_path(BUF, body);
    EXPECT_EQ(call("cellFsWrite", cfg, BUF, body.size(), OUT), 0u);
    // The buffer still starts with the same text, so the length alone keeps this write out of the
    // log.
    EXPECT_EQ(call("cellFsWrite", cfg, BUF, 4096, OUT), 0u) << "4,096 bytes are not a setting";
    call("cellFsClose", usm);
    call("cellFsClose", cfg);
    const std::string text = err.take();
    const std::string want = "[USMBT] open '/dev_bdvd/PS3_GAME/USRDIR/v.usm' -> fd 3\n";
    EXPECT_NE(text.find(want), std::string::npos) << text;
    const std::string write =
        "[cfgbt] write \"RenderTarget=1\" lr=0x00012340 sp=0x0FEF0000\n[cfgbt]   #0 lr=0x00ABCDE0\n";
    // The search after the match covers two things at once: no frame #1 follows, and the
    // 4,096-byte write left no lines.
    const size_t at = text.find(write);
    ASSERT_NE(at, std::string::npos) << text;
    EXPECT_EQ(text.find("[cfgbt]", at + write.size()), std::string::npos) << "the chain ends at 0; one write\n" << text;
}

}  // namespace
