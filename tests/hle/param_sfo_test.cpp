// PARAM.SFO: the save writer's exact file (checked by an independent Python
// reader), its failure handling, and the save-data reader's binary and text
// forms.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "fixtures.h"
#include "kit.h"
#include "sfo_file.h"
#include "runtime/hle/sysutil/param_sfo.h"

namespace {

// Tests PARAM.SFO through real files in temporary folders. sample() builds the record that the
// writer tests store, so its values and the expected listing must change together. The first test
// has a Python script print the written bytes as text, compares that with a fixed listing, then
// reads the same file back through read_param_sfo. The failure test makes the write stop part-way
// and looks at what is left in the folder. The reader test runs a table of file contents, reading
// each into a record filled with garbage beforehand.
ps3_save_params sample() {
    ps3_save_params p{};
    snprintf(p.title, sizeof p.title, "%s", "Kestrune Save");
    // A subtitle longer than its field: it fills the field with no NUL.
    memset(p.subtitle, 'S', sizeof p.subtitle);
    snprintf(p.detail, sizeof p.detail, "%s", "Chapter 3\nForest");
    // Four different bytes, so a swapped byte order would show up in the listing.
    p.attribute = 0x01020304;
    memcpy(p.list_param, "LP012345", 8);  // no NUL: seven characters are taken
    return p;
}

// Reads the file with struct alone and prints what it found, one fact a line.
const char* k_py = R"PY(
import struct, sys
b = open(sys.argv[1], 'rb').read()
print('size', len(b))
magic, ver, kt, dt, n = struct.unpack_from('<4sIIII', b, 0)
print('head', magic.hex(), hex(ver), kt, dt, n)
end = kt
for i in range(n):
    ko, fmt, used, mx, do = struct.unpack_from('<HHIII', b, 20 + 16 * i)
    k = b[kt + ko:b.index(b'\0', kt + ko)].decode()
    end = max(end, kt + ko + len(k) + 1)
    v = b[dt + do:dt + do + used]
    if fmt == 0x0404:
        v = hex(struct.unpack('<I', v)[0])
    elif fmt == 0x0204:
        assert v[-1:] == b'\0', k
        v = v[:-1].decode()
        v = v if len(v) < 40 else v[:3] + '*%d' % len(v)
    else:
        v = v.hex() if len(v) <= 16 else v[:2].hex() + '..%d' % len(v)
    print(k, hex(fmt), used, mx, dt + do, v)
print('keys_end', end, b[318:320].hex())
)PY";

TEST(ParamSfoWriter, WritesTheExactFileAPythonReaderDecodes) {
    kt::TempDir dir;
    // The last path component is also expected as SAVEDATA_DIRECTORY: 17 characters and a NUL give
    // its used length of 18.
    const std::string folder = dir.path() + "/KXPA41862-SAVE-01";
    ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
    ps3_save_params p = sample();
    // The trailing slash must not end up in the stored directory name, or leave it empty.
    ASSERT_TRUE(write_param_sfo((folder + "/").c_str(), &p));
    kt::write_file(dir.path() + "/check.py", k_py);
    // Each offset is the previous one plus the previous field's maximum, not its used length:
    // DETAIL uses 17 bytes at 344, yet PARAMS starts at 344 + 1024 = 1368. The key table starts at
    // 20 + 11 * 16 = 196 and its keys end at 318, so two zero bytes pad it to the data table at
    // 320.
    EXPECT_EQ(kt::run_text("python3 " + dir.path() + "/check.py " + folder + "/PARAM.SFO"),
              "size 2736\n"
              "head 00505346 0x101 196 320 11\n"
              "ACCOUNT_ID 0x4 16 16 320 30303030303030303030303030303030\n"
              "ATTRIBUTE 0x404 4 4 336 0x1020304\n"
              "CATEGORY 0x204 3 4 340 SD\n"
              "DETAIL 0x204 17 1024 344 Chapter 3\nForest\n"
              "PARAMS 0x4 1024 1024 1368 0100..1024\n"
              "PARAMS2 0x4 12 12 2392 000000000000000000000000\n"
              "PARENTAL_LEVEL 0x404 4 4 2404 0x0\n"
              "SAVEDATA_DIRECTORY 0x204 18 64 2408 KXPA41862-SAVE-01\n"
              "SAVEDATA_LIST_PARAM 0x204 8 8 2472 LP01234\n"
              "SUB_TITLE 0x204 128 128 2480 SSS*127\n"
              "TITLE 0x204 14 128 2608 Kestrune Save\n"
              "keys_end 318 0000\n");
    // The reader takes back what the writer stored.
    ps3_save_params r;
    // r can start uninitialised because the reader zeroes the whole record before filling it.
    read_param_sfo(folder.c_str(), &r);
    EXPECT_STREQ(r.title, "Kestrune Save");
    EXPECT_EQ(std::string(r.subtitle), std::string(127, 'S'));
    EXPECT_STREQ(r.detail, "Chapter 3\nForest");
    EXPECT_EQ(r.attribute, 0x01020304u);
    EXPECT_STREQ(r.list_param, "LP01234");
}

TEST(ParamSfoWriter, AFailedWriteKeepsTheOldFileAndSaysSo) {
    kt::TempDir dir;
    const std::string old = "the save before";
    kt::write_file(dir.path() + "/PARAM.SFO", old);
    ps3_save_params p = sample();
    // A file-size limit below the file's size makes the write fail part-way.
    struct sigaction ign {}, prev {};
    // By default SIGXFSZ ends the process; ignored, it lets the write return an error instead.
    ign.sa_handler = SIG_IGN;
    sigaction(SIGXFSZ, &ign, &prev);
    rlimit lim{}, saved{};
    getrlimit(RLIMIT_FSIZE, &saved);
    lim = saved;
    // Only the soft limit drops, so the saved one can be put back. The full file takes 2736 bytes,
    // well over 1000.
    lim.rlim_cur = 1000;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &lim), 0);
    const bool ok = write_param_sfo(dir.path().c_str(), &p);
    // Restored before any check on the result, so the limit covers the one call alone.
    setrlimit(RLIMIT_FSIZE, &saved);
    sigaction(SIGXFSZ, &prev, nullptr);
    EXPECT_FALSE(ok);
    EXPECT_EQ(kt::read_file(dir.path() + "/PARAM.SFO"), old);
    struct stat st;
    EXPECT_NE(stat((dir.path() + "/PARAM.SFO.tmp").c_str(), &st), 0) << "no temporary file is left";

    // A folder that does not exist: a failure, not a success.
    EXPECT_FALSE(write_param_sfo((dir.path() + "/missing").c_str(), &p));
}

using entry = kt::SfoEntry;

std::string binary(const std::vector<entry>& es, uint32_t declared = 0) { return kt::sfo_file(es, declared); }

// The explicit length keeps the NUL, which the used length of 6 counts; without it the string
// would stop at five characters.
const std::string k_title = std::string("Title\0", 6);

TEST(ParamSfoReader, ReadsTextAndBinaryFormsAndRefusesWhatIsMalformed) {
    struct row {
        const char* name;
        std::string file;
        const char* title;
        const char* detail;
        uint32_t attribute;
    };
    // Every entry is valid by itself, as the "binary" row shows, so an empty title can only come
    // from the count.
    std::vector<entry> many(257, entry{"TITLE", SFO_FMT_TEXT, 6, ~0u, k_title});
    // In the first row "-2x" is read as -2 up to the first non-digit and wraps to 0xFFFFFFFE. The
    // malformed rows expect empty fields even where a readable value is present, such as the
    // intact TITLE in the last one.
    const row rows[] = {
        {"text form with CRLF", "TITLE=Hello\r\nDETAIL=Line\r\nATTRIBUTE=-2x\r\nOTHER=1\r\n", "Hello", "Line",
         0xFFFFFFFEu},
        {"text form, later line wins, no digits", "TITLE=a\nTITLE=b\nATTRIBUTE=x", "b", "", 0},
        {"binary", binary({{"TITLE", SFO_FMT_TEXT, 6, ~0u, k_title}, {"ATTRIBUTE", SFO_FMT_U32, 4, ~0u, std::string("\x07\0\0\0", 4)}}),
         "Title", "", 7},
        {"TITLE in raw format", binary({{"TITLE", SFO_FMT_RAW, 6, ~0u, k_title}}), "", "", 0},
        {"ATTRIBUTE of length 2", binary({{"ATTRIBUTE", SFO_FMT_U32, 2, ~0u, std::string("\x07\0\0\0", 4)}}), "",
         "", 0},
        {"257 entries", binary(many), "", "", 0},
        // In 32 bits the data table + 0xFFFFFFF0 wraps to 16 bytes before the
        // data table, inside the long key, and + 0x20 passes the size check.
        {"data offset 0xFFFFFFF0",
         binary({{"PADDING_KEY_XXXXXXXXXXXXXXXX", SFO_FMT_RAW, 0, ~0u, ""},
                 {"TITLE", SFO_FMT_TEXT, 0x20, 0xFFFFFFF0u, std::string(64, 'x')}}),
         "", "", 0},
        {"used length past the end", binary({{"TITLE", SFO_FMT_TEXT, 7, ~0u, k_title}}), "", "", 0},
        {"more entries declared than present", binary({{"TITLE", SFO_FMT_TEXT, 6, ~0u, k_title}}, 3), "", "", 0},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        kt::TempDir dir;
        kt::write_file(dir.path() + "/PARAM.SFO", r.file);
        ps3_save_params p;
        // Garbage first, so an empty field proves that the reader cleared it.
        memset(&p, 0xAB, sizeof p);
        read_param_sfo(dir.path().c_str(), &p);
        EXPECT_STREQ(p.title, r.title);
        EXPECT_STREQ(p.detail, r.detail);
        EXPECT_EQ(p.attribute, r.attribute);
        EXPECT_EQ(p.subtitle[0], '\0');
        EXPECT_EQ(p.reserved2[255], 0) << "the whole record is zeroed first";
    }
    ps3_save_params p;
    memset(&p, 0xAB, sizeof p);
    // With no file to open, the record must still come back zeroed.
    read_param_sfo("/nonexistent-folder", &p);
    EXPECT_EQ(p.title[0], '\0');
    EXPECT_EQ(p.attribute, 0u);
}

}  // namespace
