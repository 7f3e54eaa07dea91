/*
 * Checks the reading side of an image format: mounting, path lookup, entry and folder data, reads,
 * and copies out to files. Trees go through romfs_write_image, and the resulting bytes are written
 * to a file in a temporary folder and mounted. The mount is state shared by the whole process, as
 * the calls take no handle, so an index or offset means something only while its image is mounted.
 * The image helper knows the byte layout and breaks or stretches single rules. The last tests
 * change the mount during a copy and read randomly damaged images.
 */
#include "fixtures.h"
#include "kit.h"
#include "romfs_tree.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "runtime/hle/fs/romfs.h"
#include "runtime/hle/fs/romfs_pack.h"

namespace {

using romfs_tree::dir;
using romfs_tree::file;

bool exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

// The image bytes of a tree, through the writer.
std::string image_of(const romfs_node& root, const kt::TempDir& tmp) {
    std::string err, path = tmp.path() + "/built.img";
    EXPECT_EQ(romfs_write_image(root, path, &err), 0) << err;
    std::string bytes = kt::read_file(path);
    unlink(path.c_str());
    return bytes;
}

// An image in memory with its fields addressable, for corrupting one rule
// at a time.
struct image {
    // Layout: a 32-byte header with the magic, then the table offset at 8, the table size at 16
    // and the entry count at 24, 8 bytes each. File data lies between header and table; the table
    // area holds the 24-byte entries followed by the names, up to the end of the file.
    std::string b;
    // Little-endian, from the highest byte down: the bytes 40 01 with n = 2 give 0x01, then 0x01
    // << 8 | 0x40 = 0x140. The unsigned cast keeps a byte above 0x7F from being sign-extended over
    // the higher bits.
    uint64_t get(uint64_t off, int n) const {
        uint64_t v = 0;
        for (int i = n - 1; i >= 0; i--) v = v << 8 | (unsigned char)b[off + i];
        return v;
    }
    void set(uint64_t off, uint64_t v, int n) {
        for (int i = 0; i < n; i++) b[off + i] = (char)(v >> (8 * i) & 0xFF);
    }
    // These follow the header as it stands now, so changing the table offset or the count also
    // moves where the setters below write. Set entries before touching those two fields.
    uint64_t table() const { return get(8, 8); }
    uint64_t count() const { return get(24, 8); }
    uint64_t names() const { return table() + 24 * count(); }
    uint64_t names_size() const { return b.size() - names(); }
    uint64_t entry(uint32_t i) const { return table() + 24ull * i; }
    // For a folder, a is the index of its first child and b the number of children; for a file, a
    // is the offset of its data and b the size. The name offset counts from names(), and kind is 0
    // for a folder, 1 for a file.
    void set_a(uint32_t i, uint64_t v) { set(entry(i), v, 8); }
    void set_b(uint32_t i, uint64_t v) { set(entry(i) + 8, v, 8); }
    void set_name_off(uint32_t i, uint64_t v) { set(entry(i) + 16, v, 4); }
    void set_name_len(uint32_t i, uint64_t v) { set(entry(i) + 20, v, 2); }
    void set_kind(uint32_t i, uint64_t v) { set(entry(i) + 22, v, 1); }
    void set_flag(uint32_t i, uint64_t v) { set(entry(i) + 23, v, 1); }
    uint64_t a(uint32_t i) const { return get(entry(i), 8); }
    uint64_t bsize(uint32_t i) const { return get(entry(i) + 8, 8); }
    uint64_t name_off(uint32_t i) const { return get(entry(i) + 16, 4); }
};

uint32_t index_of(const char* path) {
    uint32_t i = 0xFFFFFFFF;
    EXPECT_EQ(telvoro_ios_romfs_lookup(path, &i, nullptr, nullptr, nullptr), 0) << path;
    return i;
}

class Romfs : public ::testing::Test {
protected:
    kt::TempDir tmp;
    // Built from tmp, which has to stay declared above it: members are initialised in the order of
    // declaration.
    std::string img_path = tmp.path() + "/game.img";

    int mount_bytes(const std::string& bytes) {
        kt::write_file(img_path, bytes);
        return telvoro_ios_romfs_mount(img_path.c_str());
    }
    void TearDown() override { telvoro_ios_romfs_unmount(); }
};

// A tree with a folder, files, a long name and a nested file.
romfs_node rules_tree() {
    // In the table the root is entry 0 and its children follow in byte order: A is 1, the long
    // name 2, b.txt 3 and c.txt 4; A/x comes after them as 5. The long name has exactly 768 bytes,
    // the most a name may have.
    return dir("", {dir("A", {file("x", "xxxx")}), file(std::string(768, 'L'), "llll"), file("b.txt", "bbbb"),
                    file("c.txt", "cccc")});
}

TEST_F(Romfs, MountRefusesEachBrokenRuleAndLeavesNothingMounted) {
    image base{image_of(rules_tree(), tmp)};
    ASSERT_EQ(mount_bytes(base.b), 0);
    const uint32_t A = index_of("A"), x = index_of("A/x"), b = index_of("b.txt"), L = index_of(std::string(768, 'L').c_str());

    // The test also checks which rule the mount names, so a row should leave the rules checked
    // before its own intact. With 6 entries and A's child at 5, for example, a count of 2 for A
    // would reach entry 6, one past the table, while a count of 0 leaves entry 5 without a folder.
    struct row {
        const char* what;
        const char* why;  // in the rule the mount names
        std::function<void(image&)> corrupt;
    } rows[] = {
        {"shorter than the header", "it is shorter than the 32-byte header", [](image& m) { m.b.resize(31); }},
        {"wrong magic", "it does not begin with the magic DMROMFS1", [](image& m) { m.b[7] = '2'; }},
        {"table offset below 32", "its table offset lies outside the file",
         [](image& m) {
             // The size grows along with the moved offset, so the table still ends at the end of
             // the file and just the lower bound of the offset is broken.
             m.set(8, 31, 8);
             m.set(16, m.b.size() - 31, 8);
         }},
        {"table offset past the end", "its table offset lies outside the file", [](image& m) { m.set(8, m.b.size() + 1, 8); }},
        {"table short of the end", "its table does not run to the end of the file", [](image& m) { m.b.push_back('\0'); }},
        {"table past the end", "its table does not run to the end of the file", [](image& m) { m.set(16, m.get(16, 8) + 1, 8); }},
        {"no entries", "its entry count does not fit its table", [](image& m) { m.set(24, 0, 8); }},
        {"entry count above 32 bits", "its entry count does not fit its table", [](image& m) { m.set(24, 0x100000000ull, 8); }},
        {"more entries than fit", "its entry count does not fit its table", [](image& m) { m.set(24, m.get(16, 8) / 24 + 1, 8); }},
        {"root is a file", "entry 0 is not a root folder", [](image& m) { m.set_kind(0, 1); }},
        {"root has a name", "entry 0 is not a root folder", [](image& m) { m.set_name_len(0, 1); }},
        {"root name offset beyond the names", "entry 0 is not a root folder", [](image& m) { m.set_name_off(0, m.names_size() + 1); }},
        {"root has a flag", "entry 0 is not a root folder", [](image& m) { m.set_flag(0, 1); }},
        {"root first child is not 1", "entry 0 is not a root folder", [](image& m) { m.set_a(0, 2); }},
        {"root claims every entry", "entry 0 is not a root folder", [](image& m) { m.set_b(0, m.count()); }},
        {"name beyond the names", "lies outside the name area", [&](image& m) { m.set_name_off(x, m.names_size()); }},
        {"name offset wrapping 32 bits", "lies outside the name area", [&](image& m) { m.set_name_off(b, 0xFFFFFFFF); }},
        {"kind above 1", "has kind 2 and flag 0", [&](image& m) { m.set_kind(b, 2); }},
        {"file flag above its kind", "has kind 1 and flag 2", [&](image& m) { m.set_flag(b, 2); }},
        {"folder with a flag", "has kind 0 and flag 1", [&](image& m) { m.set_flag(A, 1); }},
        {"empty name", "has 0 bytes (1 to 768)", [&](image& m) { m.set_name_len(b, 0); }},
        {"name of 769 bytes", "has 769 bytes (1 to 768)", [&](image& m) { m.set_name_len(L, 769); }},
        {"name holding '/'", "holds a NUL or a '/'", [&](image& m) { m.b[m.names() + m.name_off(b) + 1] = '/'; }},
        {"name holding NUL", "holds a NUL or a '/'", [&](image& m) { m.b[m.names() + m.name_off(b) + 1] = '\0'; }},
        {"first child beyond the entries", "children start at", [&](image& m) { m.set_a(A, m.count() + 1); }},
        {"child range out of entry order", "children start at", [&](image& m) { m.set_a(A, m.a(A) + 1); }},
        {"folder claims too many children", "claims 2 children past the table", [&](image& m) { m.set_b(A, 2); }},
        {"children fewer than entries", "the folders hold", [&](image& m) { m.set_b(A, 0); }},
        {"file data over the header", "lies outside the file data", [&](image& m) { m.set_a(b, 31); }},
        {"file data past the table", "lies outside the file data", [&](image& m) { m.set_a(b, m.table() + 1); }},
        {"file data into the table", "lies outside the file data", [&](image& m) { m.set_b(b, m.table() - m.a(b) + 1); }},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        // A good image is mounted before each bad one, so the checks below also show that a
        // refused mount drops the image that was there before.
        ASSERT_EQ(mount_bytes(base.b), 0);
        image bad = base;
        r.corrupt(bad);
        kt::write_file(img_path, bad.b);
        char why[256];
        EXPECT_EQ(telvoro_ios_romfs_mount_why(img_path.c_str(), why, sizeof why), -1);
        EXPECT_NE(std::string(why).find(r.why), std::string::npos) << why;
        EXPECT_EQ(telvoro_ios_romfs_is_mounted(), 0);
        EXPECT_EQ(telvoro_ios_romfs_lookup("", nullptr, nullptr, nullptr, nullptr), -1);
    }
}

TEST_F(Romfs, MountAcceptsTheRulesBoundaries) {
    struct row {
        const char* what;
        std::function<void(image&)> change;
    } rows[] = {
        {"as written", [](image&) {}},
        {"file flag 1", [](image& m) { m.set_flag(2, 1); }},
        {"empty file at the table", [](image& m) {
             // Data may begin right at the table as long as it has no bytes, because its end then
             // does not pass the table. The refusal test has the counterpart, an offset one
             // further.
             m.set_a(2, m.table());
             m.set_b(2, 0);
         }},
    };
    image base{image_of(rules_tree(), tmp)};
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        image m = base;
        r.change(m);
        EXPECT_EQ(mount_bytes(m.b), 0);
        EXPECT_EQ(telvoro_ios_romfs_is_mounted(), 1);
    }
    // One entry: a root without children.
    EXPECT_EQ(mount_bytes(image_of(dir("", {}), tmp)), 0);
    uint32_t first = 9, count = 9;
    EXPECT_EQ(telvoro_ios_romfs_dir_info(0, &first, &count), 0);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(telvoro_ios_romfs_mount(""), -1);
    EXPECT_EQ(telvoro_ios_romfs_mount((tmp.path() + "/missing.img").c_str()), -1);
}

romfs_node lookup_tree() {
    // Foo and foo differ in case alone, for the lookup's choice between them. The children are
    // given out of order here; the image holds them sorted, as EntryAndDirInfo checks.
    return dir("", {dir("a", {dir("b", {file("c", "abc-data")})}), file("Foo", "F"), file("foo", "f"),
                    file("Readme", "read me"), file("empty", ""), dir("emptydir", {})});
}

TEST_F(Romfs, LookupResolvesPathsAsWritten) {
    ASSERT_EQ(mount_bytes(image_of(lookup_tree(), tmp)), 0);
    const uint32_t c = index_of("a/b/c"), Foo = index_of("Foo"), foo = index_of("foo");
    ASSERT_NE(Foo, foo);
    struct row {
        const char* path;
        int64_t index;  // -1: not found
    } rows[] = {
        {"", 0},           {"/", 0},          {"//\\/", 0},      {".", 0},        {"./.\\.", 0},
        {"a//b\\./c/", c}, {"\\a\\b\\c", c},  {"A/B/C", c},      {"foo", foo},    {"FOO", Foo},
        {"Foo", Foo},      {"..", -1},        {"a/..", -1},      {"a/b/../b/c", -1}, {"./../a", -1},
        {"a/b/c/d", -1},   {"Readme/x", -1},  {"emptydir/x", -1}, {"nope", -1},    {"a/b/cc", -1},
    };
    // The rows show the path rules: both slashes separate, empty steps and "." are skipped, and
    // ".." fails even where it would stay inside the tree, as in a/b/../b/c. An exact spelling
    // wins; otherwise case is ignored, so FOO gives Foo, the first of the two in byte order.
    for (const row& r : rows) {
        SCOPED_TRACE(r.path);
        uint32_t i = 0xFFFFFFFF;
        ASSERT_EQ(telvoro_ios_romfs_lookup(r.path, &i, nullptr, nullptr, nullptr), r.index < 0 ? -1 : 0);
        if (r.index >= 0) {
            EXPECT_EQ(i, (uint32_t)r.index);
        }
    }
    EXPECT_EQ(telvoro_ios_romfs_lookup(nullptr, nullptr, nullptr, nullptr, nullptr), -1);

    int is_dir = -1;
    uint64_t off = 1, size = 1;
    ASSERT_EQ(telvoro_ios_romfs_lookup("a/b", nullptr, &is_dir, &off, &size), 0);
    EXPECT_EQ(is_dir, 1);
    EXPECT_EQ(off, 0u);
    EXPECT_EQ(size, 0u);
    ASSERT_EQ(telvoro_ios_romfs_lookup("a/b/c", nullptr, &is_dir, &off, &size), 0);
    EXPECT_EQ(is_dir, 0);
    EXPECT_EQ(size, 8u);
    char buf[9] = {};
    EXPECT_EQ(telvoro_ios_romfs_pread(off, size, 0, buf, 8), 8);
    EXPECT_STREQ(buf, "abc-data");
}

TEST_F(Romfs, ReadsClipAtTheEndOfTheFile) {
    ASSERT_EQ(mount_bytes(image_of(lookup_tree(), tmp)), 0);
    uint64_t off = 0, size = 0;
    ASSERT_EQ(telvoro_ios_romfs_lookup("Readme", nullptr, nullptr, &off, &size), 0);
    char buf[32] = {};
    // Readme holds the 7 bytes "read me": from position 5 there are 2 left, though 32 are asked
    // for.
    EXPECT_EQ(telvoro_ios_romfs_pread(off, size, 5, buf, sizeof buf), 2);
    EXPECT_EQ(std::string(buf, 2), "me");
    EXPECT_EQ(telvoro_ios_romfs_pread(off, size, size, buf, 4), 0);
    EXPECT_EQ(telvoro_ios_romfs_pread(off, size, size + 100, buf, 4), 0);
    EXPECT_EQ(telvoro_ios_romfs_pread(off, size, 0, buf, 0), 0);
    EXPECT_EQ(telvoro_ios_romfs_pread(off, size, 0, nullptr, 4), -1);
    telvoro_ios_romfs_unmount();
    EXPECT_EQ(telvoro_ios_romfs_pread(off, size, 0, buf, 4), -1);
    EXPECT_EQ(telvoro_ios_romfs_is_mounted(), 0);
}

TEST_F(Romfs, EntryAndDirInfo) {
    ASSERT_EQ(mount_bytes(image_of(lookup_tree(), tmp)), 0);
    uint32_t first = 0, count = 0;
    ASSERT_EQ(telvoro_ios_romfs_dir_info(0, &first, &count), 0);
    EXPECT_EQ(first, 1u);
    EXPECT_EQ(count, 6u);
    // Children in byte order: upper case before lower case.
    std::vector<std::string> names;
    for (uint32_t i = first; i < first + count; i++) {
        char name[16];
        ASSERT_EQ(telvoro_ios_romfs_entry_info(i, name, sizeof name, nullptr, nullptr), 0);
        names.push_back(name);
    }
    EXPECT_EQ(names, (std::vector<std::string>{"Foo", "Readme", "a", "empty", "emptydir", "foo"}));

    const uint32_t readme = index_of("Readme");
    char name[8];
    memset(name, 'z', sizeof name);
    int is_dir = -1;
    uint64_t size = 0;
    // A buffer of 1 byte holds just the NUL: the call succeeds, and the z after it shows that
    // nothing was written past the given size. With 4 bytes, below, the name is cut to 3
    // characters and its NUL.
    ASSERT_EQ(telvoro_ios_romfs_entry_info(readme, name, 1, &is_dir, &size), 0);
    EXPECT_EQ(name[0], '\0');
    EXPECT_EQ(name[1], 'z');
    EXPECT_EQ(is_dir, 0);
    EXPECT_EQ(size, 7u);
    ASSERT_EQ(telvoro_ios_romfs_entry_info(readme, name, 4, nullptr, nullptr), 0);
    EXPECT_STREQ(name, "Rea");
    ASSERT_EQ(telvoro_ios_romfs_entry_info(index_of("a"), name, sizeof name, &is_dir, &size), 0);
    EXPECT_EQ(is_dir, 1);
    EXPECT_EQ(size, 0u);

    EXPECT_EQ(telvoro_ios_romfs_dir_info(readme, &first, &count), -1);
    uint32_t total = 0;
    ASSERT_EQ(telvoro_ios_romfs_dir_info(index_of("a/b"), &first, &total), 0);
    // a/b/c is the last entry of this tree, so the index after its folder's children lies past the
    // table: they start at 8 and there is 1, and 9 is the number of entries.
    EXPECT_EQ(telvoro_ios_romfs_entry_info(first + total, name, sizeof name, nullptr, nullptr), -1);
    EXPECT_EQ(telvoro_ios_romfs_dir_info(first + total, nullptr, nullptr), -1);
}

TEST_F(Romfs, ReadAllTakesWholeFilesUpTo256MiB) {
    ASSERT_EQ(mount_bytes(image_of(lookup_tree(), tmp)), 0);
    void* buf = nullptr;
    uint64_t size = 99;
    ASSERT_EQ(telvoro_ios_romfs_read_all("empty", &buf, &size), 0);
    // An empty file still gives a buffer, so the pointer tells it from a failure, and the caller
    // frees it like the others.
    EXPECT_NE(buf, nullptr);
    EXPECT_EQ(size, 0u);
    free(buf);
    ASSERT_EQ(telvoro_ios_romfs_read_all("a/b/c", &buf, &size), 0);
    EXPECT_EQ(std::string((char*)buf, size), "abc-data");
    free(buf);
    // An invalid pointer as the starting value: the failing call must clear both results, or a
    // caller that frees after a failure would pass on rubbish.
    buf = (void*)1;
    EXPECT_EQ(telvoro_ios_romfs_read_all("a/b", &buf, &size), -1);
    EXPECT_EQ(buf, nullptr);
    EXPECT_EQ(size, 0u);
    EXPECT_EQ(telvoro_ios_romfs_read_all("nope", &buf, &size), -1);
    EXPECT_EQ(telvoro_ios_romfs_read_all("a/b/c", nullptr, &size), -1);
    EXPECT_EQ(telvoro_ios_romfs_read_all("a/b/c", &buf, nullptr), -1);

    // One file of 257 MiB, sparse: the table moved past a hole.
    const uint64_t big = 257ull << 20;
    image m{image_of(dir("", {file("big", "")}), tmp)};
    // Set before the header changes below, because the setter finds the entry through the table
    // offset. With no file data in the built image the table starts at byte 32, so the substring
    // taken next is the table with its names.
    m.set_b(1, big);
    const std::string table = m.b.substr(32);
    m.set(8, 32 + big, 8);
    int fd = open(img_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(pwrite(fd, m.b.data(), 32, 0), 32);
    ASSERT_EQ(pwrite(fd, table.data(), table.size(), (off_t)(32 + big)), (ssize_t)table.size());
    close(fd);
    ASSERT_EQ(telvoro_ios_romfs_mount(img_path.c_str()), 0);
    uint64_t off = 0;
    ASSERT_EQ(telvoro_ios_romfs_lookup("big", nullptr, nullptr, &off, &size), 0);
    EXPECT_EQ(size, big);
    EXPECT_EQ(telvoro_ios_romfs_read_all("big", &buf, &size), -1);
    char last[4] = {1, 1, 1, 1};
    // The limit belongs to read_all alone: a ranged read near the end works, and clips 4 bytes to
    // the 2 left. The buffer held ones before, so the zero comes from the hole.
    EXPECT_EQ(telvoro_ios_romfs_pread(off, big, big - 2, last, 4), 2);
    EXPECT_EQ(last[0], 0);
}

TEST_F(Romfs, ExtractCopiesThroughAPartFile) {
    std::string payload(200000, '\0');
    // The pattern repeats after 251 bytes, a prime, so it does not line up with power-of-two
    // chunks: 65,536 bytes on, it is 25 steps further. A chunk copied twice or out of place would
    // show.
    for (size_t i = 0; i < payload.size(); i++) payload[i] = (char)(i * 7 % 251);
    ASSERT_EQ(mount_bytes(image_of(dir("", {dir("d", {file("blob", payload), file("zero", "")})}), tmp)), 0);
    const std::string dest = tmp.path() + "/out/deep/er/blob";
    ASSERT_EQ(telvoro_ios_romfs_extract("d/blob", dest.c_str()), 0);
    kt::write_file(tmp.path() + "/expected", payload);
    EXPECT_EQ(system(("cmp -s '" + dest + "' '" + tmp.path() + "/expected'").c_str()), 0);
    EXPECT_FALSE(exists(dest + ".part"));
    ASSERT_EQ(telvoro_ios_romfs_extract("D/ZERO", (tmp.path() + "/zero").c_str()), 0);
    EXPECT_EQ(kt::read_file(tmp.path() + "/zero"), "");

    EXPECT_EQ(telvoro_ios_romfs_extract("d", (tmp.path() + "/dir").c_str()), -1);
    EXPECT_EQ(telvoro_ios_romfs_extract("nope", (tmp.path() + "/nope").c_str()), -1);
    EXPECT_EQ(telvoro_ios_romfs_extract("d/blob", ""), -1);
    EXPECT_EQ(telvoro_ios_romfs_extract(nullptr, dest.c_str()), -1);
    EXPECT_FALSE(exists(tmp.path() + "/dir") || exists(tmp.path() + "/dir.part") || exists(tmp.path() + "/nope"));
    // A destination that cannot be created fails and leaves nothing.
    EXPECT_EQ(telvoro_ios_romfs_extract("d/blob", (tmp.path() + "/expected/under/a/file").c_str()), -1);
}

TEST_F(Romfs, ExtractRefusesPathsLongerThanItsBuffers) {
    ASSERT_EQ(mount_bytes(image_of(dir("", {file("f", "data")}), tmp)), 0);
    // A path of exactly `len` bytes below the temporary folder, in folders
    // of 100 bytes.
    auto path_of = [&](size_t len) {
        std::string p = tmp.path() + "/";
        while (p.size() < len) {
            // A folder takes 101 bytes with its slash and is added only while more than that is
            // left, so the path ends in a file name of 1 to 101 bytes: 102 left give one folder
            // and a 1-byte name.
            size_t left = len - p.size();
            p += left > 101 ? std::string(100, 'd') + "/" : std::string(left, 'f');
        }
        return p;
    };
    // The destination and ".part" with its NUL fill 1,200 bytes exactly.
    std::string fits = path_of(1194);
    ASSERT_EQ(fits.size(), 1194u);
    ASSERT_EQ(telvoro_ios_romfs_extract("f", fits.c_str()), 0);
    EXPECT_EQ(kt::read_file(fits), "data");
    unlink(fits.c_str());
    // 1195 is the first length whose .part no longer fits, 1195 + 5 + 1 = 1201. At 1199 the
    // destination itself would still fit with its NUL, at 1200 it no longer does, and 1300 is well
    // beyond.
    for (size_t len : {1195u, 1199u, 1200u, 1300u}) {
        SCOPED_TRACE(len);
        std::string p = path_of(len);
        EXPECT_EQ(telvoro_ios_romfs_extract("f", p.c_str()), -1);
        // No file at the path, nor at any cut of it or of its ".part".
        std::string part = p + ".part";
        // A path cut to fit a buffer would name some prefix of the intended one. Folders among the
        // prefixes are expected, so just regular files count.
        for (size_t cut = 1190; cut <= part.size(); cut++) {
            struct stat st;
            EXPECT_FALSE(stat(part.substr(0, cut).c_str(), &st) == 0 && S_ISREG(st.st_mode)) << cut;
        }
    }
}

// A copy of one file while the test unmounts, or remounts an image of the
// same layout but other bytes, in the middle of it: the copy fails, and every
// byte it wrote came from the first image.
TEST_F(Romfs, UnmountDuringExtractNeverYieldsWrongBytes) {
    const size_t size = 1 << 20;
    std::string first(size, '\0'), second(size, '\0');
    for (size_t i = 0; i < size; i++) {
        first[i] = (char)(i * 13 % 241);
        // The complement differs from the first image at each position, so a single byte from the
        // wrong image shows.
        second[i] = (char)~first[i];
    }
    const std::string a = tmp.path() + "/a.img", b = tmp.path() + "/b.img";
    kt::write_file(a, image_of(dir("", {file("big", first)}), tmp));
    kt::write_file(b, image_of(dir("", {file("big", second)}), tmp));

    for (bool remount : {false, true}) {
        SCOPED_TRACE(remount ? "remount" : "unmount");
        ASSERT_EQ(telvoro_ios_romfs_mount(a.c_str()), 0);
        const std::string dest = tmp.path() + (remount ? "/r" : "/u"), part = dest + ".part";
        kt::write_file(dest, "old");
        // The ".part" is a pipe, so the test holds the copy after its first
        // chunk for as long as it likes.
        ASSERT_EQ(mkfifo(part.c_str(), 0644), 0);
        int rc = 0;
        std::thread copier([&] { rc = telvoro_ios_romfs_extract("big", dest.c_str()); });
        // Opening a pipe for reading waits until the copier opens it for writing, so the copy has
        // begun once this returns.
        int fd = open(part.c_str(), O_RDONLY);
        ASSERT_GE(fd, 0);
        std::string got;
        char buf[65536];
        auto take = [&](size_t limit) {
            while (got.size() < limit) {
                size_t want = std::min(sizeof buf, limit - got.size());
                ssize_t n = read(fd, buf, want);
                if (n <= 0) return;
                got.append(buf, (size_t)n);
            }
        };
        // After this the copier can go on only until the pipe is full, so much of the file is
        // still uncopied when the mount changes.
        take(65536);
        if (remount)
            ASSERT_EQ(telvoro_ios_romfs_mount(b.c_str()), 0);
        else
            telvoro_ios_romfs_unmount();
        // Drains the pipe until the copier closes its end; a copier stuck in a write to a full
        // pipe could not otherwise notice the change and finish.
        take(size);
        close(fd);
        copier.join();
        EXPECT_EQ(rc, -1);
        EXPECT_GE(got.size(), 65536u);
        EXPECT_LT(got.size(), size);
        EXPECT_TRUE(got == first.substr(0, got.size())) << "bytes of the other image in the copy";
        EXPECT_FALSE(exists(part));
        // The old destination stays (a completed copy would have renamed
        // the pipe over it).
        struct stat st;
        ASSERT_EQ(stat(dest.c_str(), &st), 0);
        ASSERT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(kt::read_file(dest), "old");
    }
}

// Collects the path of every file below directory `index`.
void files_below(uint32_t index, const std::string& path, std::vector<std::pair<std::string, uint64_t>>* out) {
    uint32_t first = 0, count = 0;
    ASSERT_EQ(telvoro_ios_romfs_dir_info(index, &first, &count), 0);
    // 64 bits wide, as the sum of first and count could wrap in 32.
    for (uint64_t i = first; i < (uint64_t)first + count; i++) {
        char name[800];
        int is_dir = 0;
        uint64_t size = 0;
        ASSERT_EQ(telvoro_ios_romfs_entry_info((uint32_t)i, name, sizeof name, &is_dir, &size), 0);
        // The root is passed with an empty path, so a result looks like /sys/a.bin; the lookup
        // skips the empty step before the slash.
        std::string p = path + "/" + name;
        if (is_dir)
            files_below((uint32_t)i, p, out);
        else
            out->push_back({p, size});
    }
}

// Corrupted images are refused or, once mounted, read within their bounds
// (under AddressSanitizer this checks every access).
TEST_F(Romfs, CorruptedImagesAreRefusedOrReadSafely) {
    image base{image_of(dir("", {dir("sys", {file("a.bin", std::string(300, 'a')), dir("e", {})}),
                                 file("ICON0.PNG", std::string(100, 'i')), dir("USRDIR", {file("EBOOT.elf", "elf")}),
                                 file("z", "")}),
                        tmp)};
    // A fixed seed gives the same 1500 images in each run, so a failure can be repeated.
    std::mt19937 rng(12345);
    int mounted = 0;
    for (int iter = 0; iter < 1500; iter++) {
        image m = base;
        int edits = 1 + (int)(rng() % 3);
        for (int e = 0; e < edits; e++) {
            // One draw serves two choices: its lowest two bits pick the region (one edit in four
            // goes to the header) and the rest, r / 4, the place. Using r itself for the place
            // would reach just every fourth header byte.
            uint32_t r = rng();
            // Mostly the header and the table, where the rules live.
            uint64_t pos = r % 4 == 0 ? r / 4 % 32 : base.table() + r / 4 % (base.b.size() - base.table());
            uint32_t how = rng() % 4;
            m.b[pos] = how == 0 ? (char)0xFF : how == 1 ? (char)0 : (char)rng();
        }
        if (rng() % 16 == 0) m.b.resize(rng() % m.b.size());
        if (mount_bytes(m.b) != 0) {
            EXPECT_EQ(telvoro_ios_romfs_is_mounted(), 0);
            continue;
        }
        // Counted so that the test cannot pass by having each image refused.
        mounted++;
        std::vector<std::pair<std::string, uint64_t>> files;
        files_below(0, "", &files);
        for (const auto& [path, size] : files) {
            uint64_t off = 0, sz = 0;
            // A damaged name may be one the lookup cannot take, such as "..", or equal to another
            // entry's. A miss is therefore no failure, and the size to check is the one the lookup
            // gives.
            if (telvoro_ios_romfs_lookup(path.c_str(), nullptr, nullptr, &off, &sz) != 0) continue;
            // One byte more than the file has: the read must clip to sz, and the buffer is not
            // empty even for sz = 0.
            std::vector<char> buf(sz + 1);
            EXPECT_EQ(telvoro_ios_romfs_pread(off, sz, 0, buf.data(), sz + 1), sz ? (int64_t)sz : 0);
            void* all = nullptr;
            uint64_t all_size = 0;
            if (telvoro_ios_romfs_read_all(path.c_str(), &all, &all_size) == 0) free(all);
        }
    }
    // Some corruptions keep an image valid (file bytes, unused name bytes).
    EXPECT_GT(mounted, 0);
}

}  // namespace
