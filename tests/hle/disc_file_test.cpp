// Whole files of the disc for the image decoders and the font library: the
// host file first, else the mounted game image's entry of the guest path,
// from an offset and up to a limit.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "fixtures.h"
#include "kit.h"
#include "romfs_tree.h"
#include "runtime/hle/fs/disc_file.h"
#include "runtime/hle/fs/romfs.h"

namespace {

// Checks how a disc file is read whole or in part, with the host path tried before the mounted
// image. One test builds a small image, confirms that a read fails before mounting, then runs a
// table of reads against it. The helper turns the C-style result into this struct, so a failed
// read and a successful empty one stay distinct.
struct read_result {
    bool ok;
    std::string bytes;
};

read_result read(const char* guest, const std::string& host, uint64_t offset = 0, uint64_t limit = 0) {
    uint8_t* buf = nullptr;
    uint64_t size = 0;
    const bool ok = disc_file_read(guest, host.c_str(), offset, limit, &buf, &size);
    read_result r{ok, ok ? std::string((const char*)buf, size) : ""};
    // The caller owns the returned buffer. It starts as null, so freeing it is harmless if the
    // call never set it.
    free(buf);
    return r;
}

TEST(DiscFile, HostFirstThenTheImage) {
    kt::TempDir tmp;
    namespace rt = romfs_tree;
    std::string err;
    ASSERT_EQ(romfs_write_image(rt::dir("", {rt::dir("PS3_GAME", {rt::file("ICON0.PNG", "image-icon"),
                                                                  rt::dir("USRDIR", {})})}),
                                tmp.path() + "/romfs.img", &err),
              0)
        << err;
    kt::write_file(tmp.path() + "/host.png", "host-icon");
    const std::string absent = tmp.path() + "/absent.png";
    EXPECT_FALSE(read("/dev_bdvd/PS3_GAME/ICON0.PNG", absent).ok) << "no image mounted";
    ASSERT_EQ(telvoro_ios_romfs_mount((tmp.path() + "/romfs.img").c_str()), 0);
    // A limit of 0 means no limit. From "image-icon", offset 2 with limit 3 gives "age", and
    // offset 6 gives "icon". An offset at or past the end, such as 10 or 99, succeeds with no
    // bytes, while directories, missing names and other devices fail.
    const struct {
        const char* guest;
        std::string host;
        uint64_t offset, limit;
        bool ok;
        const char* bytes;
    } rows[] = {
        {"/dev_bdvd/PS3_GAME/ICON0.PNG", tmp.path() + "/host.png", 0, 0, true, "host-icon"},
        {"/dev_bdvd/PS3_GAME/ICON0.PNG", absent, 0, 0, true, "image-icon"},
        {"/app_home/ICON0.PNG", absent, 0, 0, true, "image-icon"},
        {"/dev_bdvd/PS3_GAME/ICON0.PNG", absent, 6, 0, true, "icon"},
        {"/dev_bdvd/PS3_GAME/ICON0.PNG", absent, 2, 3, true, "age"},
        {"/dev_bdvd/PS3_GAME/ICON0.PNG", tmp.path() + "/host.png", 5, 2, true, "ic"},
        {"/dev_bdvd/PS3_GAME/ICON0.PNG", absent, 10, 0, true, ""},
        {"/dev_bdvd/PS3_GAME/ICON0.PNG", absent, 99, 4, true, ""},
        {"/dev_bdvd/PS3_GAME/USRDIR", absent, 0, 0, false, ""},
        {"/dev_bdvd/PS3_GAME/none.png", absent, 0, 0, false, ""},
        {"/dev_hdd0/PS3_GAME/ICON0.PNG", absent, 0, 0, false, ""},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(std::string(r.guest) + " from " + r.host);
        const read_result got = read(r.guest, r.host, r.offset, r.limit);
        EXPECT_EQ(got.ok, r.ok);
        EXPECT_EQ(got.bytes, r.bytes);
    }
    // The mount outlasts the test body unless undone, and the first read above expects no image.
    telvoro_ios_romfs_unmount();
}

}  // namespace
