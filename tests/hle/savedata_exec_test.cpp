// The save-data transaction with scripted status and file callbacks: what
// funcStat is shown, when PARAM.SFO is written, the file operations, the
// checks on every name and range the game hands over, and the round limit.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "child.h"
#include "host_pages.h"
#include "kit.h"
#include "runtime/core/cell_result.h"
#include "runtime/core/vm.h"
#include "runtime/hle/sysutil/savedata_exec.h"
#include "savedata_kit.h"

namespace {

using Step = kt::SaveGame::Step;
// SETBUF goes to savedata_execute on each run, and BUF is the guest address where the tests look
// for bytes that a read step delivered.
constexpr uint32_t SETBUF = kt::SaveGame::SETBUF;
constexpr uint32_t BUF = kt::SaveGame::BUF;

// One scripted game serves a whole test. Its script and its records stay as they are between two
// runs, so a test that runs twice clears or replaces what the second run must not see.
class SaveTransaction : public kt::GuestMemoryTest {
protected:
    kt::SaveRoot sr;
    kt::SaveGame game;

    // Without with_file the file callback is passed as 0, which leaves a transaction of the status
    // step alone. The last argument, 0x100, is the user value that the callbacks are expected to
    // receive, and game.user records it.
    uint32_t run(const char* name, bool is_save, bool with_file = true) {
        return savedata_execute(name, is_save, SETBUF, game.stat.opd(), with_file ? game.file.opd() : 0, 0x100);
    }
};

TEST_F(SaveTransaction, ALoadOfAMissingFolderIsNewDataAndMinusFourIsNoData) {
    game.stat_result = -4;
    kt::StdCapture out(1);
    EXPECT_EQ(run("GAME-00", false), CELL_SAVEDATA_ERROR_NODATA);
    EXPECT_NE(out.take().find("[cellSaveData] LOAD dir='GAME-00' (new=1)\n"), std::string::npos);
    EXPECT_EQ(game.seen.is_new, 1u);
    EXPECT_EQ(game.seen.free_kb, 0x100000u);
    // A folder that does not exist has no times to report, so one sum of zero checks the three of
    // them together.
    EXPECT_EQ(game.seen.atime + game.seen.mtime + game.seen.ctime, 0u);
    EXPECT_EQ(game.seen.dir, "GAME-00");
    EXPECT_EQ(game.seen.params, std::string(1552, '\0'));
    // One entry means one callback: the status step ran and no file step followed, as the next
    // check confirms from the other side.
    EXPECT_EQ(game.user, (std::vector<uint32_t>{0x100}));
    EXPECT_TRUE(game.file.calls.empty());
}

TEST_F(SaveTransaction, StatusFailuresAreCallbackErrors) {
    // Any negative status ends the call, but only -4 above turned into NODATA; -1 becomes
    // CBRESULT. The folder must not exist afterwards although this was a save, so nothing may be
    // created before the status callback has agreed.
    game.stat_result = -1;
    EXPECT_EQ(run("GAME-00", true), CELL_SAVEDATA_ERROR_CBRESULT);
    EXPECT_FALSE(kt::SaveRoot::exists(sr.path("GAME-00")));
}

TEST_F(SaveTransaction, AnExistingSaveIsDescribedWithItsFilesAndParameters) {
    // The folder mixes what must be reported (F0 to F4 with sizes 1 to 5, and the icon) with what
    // must be left out of the count: PARAM.PFD and a subdirectory.
    const std::string p = sr.save("GAME-01", "the subtitle", "the title");
    for (int i = 0; i < 5; i++) kt::write_file(p + "/F" + std::to_string(i), std::string((size_t)i + 1, 'x'));
    kt::write_file(p + "/PARAM.PFD", "F0\n");
    kt::write_file(p + "/ICON0.PNG", "png");
    mkdir((p + "/SUBDIR").c_str(), 0755);
    // The time is set after the last entry is made, since creating an entry in a directory updates
    // that directory's modification time.
    kt::SaveRoot::set_mtime(p, 1700000000);
    // The list has room for 3 entries while 6 files qualify, so the total and the number listed
    // must differ: the game sees files=6 and listed=3.
    game.set_buf(3);
    // The file list block is zeroed to its rounded size.
    vm_fill_guest(SAVEDATA_SCRATCH_BASE, 0xEE, 0x1000);
    game.stat_result = 2;  // finish
    ASSERT_EQ(run("GAME-01", true), 0u);
    EXPECT_EQ(game.seen.is_new, 0u);
    EXPECT_EQ(game.seen.mtime, 1700000000u);
    EXPECT_EQ(game.seen.files, 6u);  // F0..F4 and ICON0.PNG
    EXPECT_EQ(game.seen.listed, 3u);
    ASSERT_EQ(game.seen.list_ea, game.seen.set + 16);
    EXPECT_EQ(std::string(game.seen.params.c_str()), "the title");
    EXPECT_EQ(std::string(game.seen.params.c_str() + 128), "the subtitle");
    // Which three files are listed, and in what order, is left open, so the expected type and size
    // are worked out from each entry's name. An entry takes 56 bytes: type at 0, size at 8, a name
    // field of 13 bytes at 40.
    for (uint32_t i = 0; i < 3; i++) {
        const uint32_t e = game.seen.list_ea + 56 * i;
        const std::string n = kt::peek_bytes(e + 40, 13).c_str();
        const uint32_t type = kt::peek32(e);
        // F0 is secure (listed in PARAM.PFD), ICON0.PNG a content file.
        const uint32_t want = n == "F0" ? 0u : n == "ICON0.PNG" ? 2u : 1u;
        EXPECT_EQ(type, want) << n;
        // F0 to F4 were written with i + 1 bytes, so the digit in the name gives the size: F3
        // holds 4 bytes.
        const uint64_t size = n == "ICON0.PNG" ? 3u : (uint64_t)(n[1] - '0' + 1);
        EXPECT_EQ(kt::peek64(e + 8), size) << n;
    }
    // Three entries take 3 * 56 = 168 bytes, which rounds up to 176 at a step of 16. The 8 bytes
    // of padding must read zero although the region was filled with 0xEE before the call.
    EXPECT_EQ(kt::peek_bytes(game.seen.list_ea + 168, 8), std::string(8, '\0'));  // 176 bytes taken
    EXPECT_TRUE(game.file.calls.empty());

    // A file list maximum of 0 lists nothing and counts nothing.
    game.set_buf(0);
    ASSERT_EQ(run("GAME-01", true), 0u);
    EXPECT_EQ(game.seen.files, 0u);
    EXPECT_EQ(game.seen.list_ea, 0u);
}

TEST_F(SaveTransaction, StatusOneServesFilesForASaveButEndsALoad) {
    game.stat_result = 1;
    game.steps = {kt::SaveGame::write("DATA.BIN", "abc")};
    EXPECT_EQ(run("GAME-00", true), 0u);
    // A script of one step takes two calls: the first hands over the write, the second learns its
    // result and ends the loop.
    EXPECT_EQ(game.file.calls.size(), 2u);
    EXPECT_EQ(kt::read_file(sr.path("GAME-00/DATA.BIN")), "abc");
    // Without parameters no PARAM.SFO is written, yet files are.
    EXPECT_FALSE(kt::SaveRoot::exists(sr.path("GAME-00/PARAM.SFO")));

    sr.save("GAME-00");
    // The save above left two recorded calls; without clearing them the check for an empty list
    // after the load would fail.
    game.file.calls.clear();
    game.prev.clear();
    EXPECT_EQ(run("GAME-00", false), 0u);
    EXPECT_TRUE(game.file.calls.empty());
}

TEST_F(SaveTransaction, ASaveThenALoadGiveBackTheBytesAndAParamSfoPythonReads) {
    std::string bytes;
    // Multiplying by 7 alone would repeat every 256 bytes. Adding i >> 8 shifts each block by one,
    // so byte 0 is 0 and byte 256 is 1, and a block delivered at the wrong offset shows up.
    for (int i = 0; i < 3000; i++) bytes.push_back((char)(i * 7 + (i >> 8)));
    game.params("Kestrune", "Chapter 2", "Deep in the forest", 0x00000005, "LP1");
    // The last argument is the file type. Type 0 is secure and puts the name in PARAM.PFD; type 2
    // is stored as ICON0.PNG whatever name the step carries, here "ICON".
    game.steps = {kt::SaveGame::write("SECURE.DAT", bytes, 0), kt::SaveGame::write("ICON", "icon bytes", 2)};
    ASSERT_EQ(run("KXPA41862-SAVE-00", true), 0u);
    // Four callbacks ran: one status call with 0x100, then three file calls for two steps and the
    // end, each with the 0x101 that the status callback left behind.
    EXPECT_EQ(game.user, (std::vector<uint32_t>{0x100, 0x101, 0x101, 0x101}));  // funcStat's change is kept
    const std::string folder = sr.path("KXPA41862-SAVE-00");
    EXPECT_EQ(kt::read_file(folder + "/ICON0.PNG"), "icon bytes");
    EXPECT_EQ(kt::read_file(folder + "/PARAM.PFD"), "SECURE.DAT\n");
    const std::string sfo = kt::sfo_python_read(folder + "/PARAM.SFO");
    for (const char* line : {"TITLE=Kestrune\n", "SUB_TITLE=Chapter 2\n", "DETAIL=Deep in the forest\n",
                             "ATTRIBUTE=5\n", "SAVEDATA_DIRECTORY=KXPA41862-SAVE-00\n", "SAVEDATA_LIST_PARAM=LP1\n"})
        EXPECT_NE(sfo.find(line), std::string::npos) << line << sfo;

    // The load reads it back into a cleared buffer.
    vm_fill_guest(BUF, 0, 0x2000);
    // A parameter address of 0 means the game supplies no new parameters for this run.
    game.stat_params = 0;
    // The step asks for 4096 bytes of a 3000 byte file. The read stops at the end of the file,
    // reports 3000 to the next call, and leaves the byte after the data at zero.
    game.steps = {kt::SaveGame::read("SECURE.DAT", 4096, 4096, 0)};
    game.prev.clear();
    ASSERT_EQ(run("KXPA41862-SAVE-00", false), 0u);
    EXPECT_EQ(game.seen.is_new, 0u);
    EXPECT_EQ(kt::peek_bytes(BUF, bytes.size()), bytes);
    EXPECT_EQ(kt::peek8(BUF + (uint32_t)bytes.size()), 0u);
    EXPECT_EQ(game.prev, (std::vector<uint32_t>{0, 3000}));
}

TEST_F(SaveTransaction, WritesTruncateOrOverwriteAndSecureNamesAreListedOnce) {
    game.steps = {kt::SaveGame::write("A.BIN", std::string(200, 'a')),
                  kt::SaveGame::write("A.BIN", std::string(100, 'b')),  // op 1 truncates
                  kt::SaveGame::write("B.BIN", std::string(200, 'a')),
                  kt::SaveGame::write("B.BIN", std::string(100, 'b'), 1, 3),  // op 3 keeps the rest
                  kt::SaveGame::write("B.BIN", "cc", 1, 3, 300),              // past the end
                  kt::SaveGame::write("S.BIN", "one", 0),
                  kt::SaveGame::write("S.BIN", "two", 0, 3, 3)};
    ASSERT_EQ(run("GAME-00", true), 0u);
    const std::string f = sr.path("GAME-00/");
    EXPECT_EQ(kt::read_file(f + "A.BIN"), std::string(100, 'b'));
    // B.BIN starts as 200 'a', op 3 replaces the first 100 with 'b', and the last write puts "cc"
    // at offset 300. The gap from 200 to 300 is filled with zeros, which makes 302 bytes in all.
    EXPECT_EQ(kt::read_file(f + "B.BIN"), std::string(100, 'b') + std::string(100, 'a') +
                                              std::string(100, '\0') + "cc");
    EXPECT_EQ(kt::read_file(f + "S.BIN"), "onetwo");
    // S.BIN is written twice as a secure file, yet PARAM.PFD must name it one time only.
    EXPECT_EQ(kt::read_file(f + "PARAM.PFD"), "S.BIN\n");
    // Each call is shown the byte count of the operation before it. The first call has none and
    // sees 0, so seven steps give eight values.
    EXPECT_EQ(game.prev, (std::vector<uint32_t>{0, 200, 100, 200, 100, 2, 3, 3}));
}

TEST_F(SaveTransaction, AReadTakesNoMoreThanTheBuffer) {
    const std::string p = sr.save("GAME-00");
    std::string data;
    for (int i = 0; i < 100; i++) data.push_back((char)('A' + i % 26));
    kt::write_file(p + "/DATA.BIN", data);
    vm_fill_guest(BUF, 0xEE, 0x100);
    // The step wants 100 bytes but its buffer holds 50, so 50 are read and the 0xEE at BUF + 50
    // must survive.
    Step rd = kt::SaveGame::read("DATA.BIN", 100, 50);
    Step at = kt::SaveGame::read("DATA.BIN", 10, 10);
    // Ten bytes are wanted from offset 95 of a 100 byte file, so 5 arrive. They go to BUF + 0x80
    // to stay clear of the first read's bytes.
    at.off = 95;
    at.buf = BUF + 0x80;
    game.steps = {rd, at, Step{}};  // the last: delete of an unnamed file... see below
    // Op 2 deletes the file. It takes effect during a load as well, and it reports 0 bytes to the
    // next call.
    game.steps[2].op = 2;
    game.steps[2].name = "DATA.BIN";
    ASSERT_EQ(run("GAME-00", false), 0u);
    EXPECT_EQ(kt::peek_bytes(BUF, 50), data.substr(0, 50));
    EXPECT_EQ(kt::peek8(BUF + 50), 0xEEu);
    EXPECT_EQ(kt::peek_bytes(BUF + 0x80, 5), data.substr(95));
    EXPECT_EQ(game.prev, (std::vector<uint32_t>{0, 50, 5, 0}));
    EXPECT_FALSE(kt::SaveRoot::exists(p + "/DATA.BIN"));

    // A read of a missing file fails the call.
    game.steps = {kt::SaveGame::read("NONE.BIN", 10, 10)};
    game.prev.clear();
    kt::StdCapture out(1);
    EXPECT_EQ(run("GAME-00", false), CELL_SAVEDATA_ERROR_ACCESS_ERROR);
    EXPECT_NE(out.take().find("[cellSaveData] file read: cannot open '" + p + "/NONE.BIN'\n"), std::string::npos);
}

TEST_F(SaveTransaction, BadNamesAndRangesEndTheCallAsBadArguments) {
    // A page without access rights stands in for a guest range that has an address but must not be
    // touched; reading from it directly would fault the process.
    vm_protect_pages(0x0A200000, 0x1000, VM_PAGES_GUARD);
    struct row {
        const char* what;
        Step step;
    };
    auto named = [](const std::string& n, uint32_t type = 1) {
        Step s = kt::SaveGame::write(n, "x", type);
        return s;
    };
    Step no_name = named("");
    Step far_name = named("X");
    // The name's address itself is bad here, so it has to be checked before the name is read.
    far_name.name_ea = 0xF0000000;
    Step far_buf = named("X.BIN");
    far_buf.data.clear();
    // The buffer starts 16 bytes below 0xE0000000 and runs 0x100 bytes, to 0xE00000F0. Checking
    // the start alone would let it through.
    far_buf.buf = 0xDFFFFFF0;
    far_buf.size = far_buf.buf_size = 0x100;
    Step guard_buf = named("X.BIN");
    guard_buf.data.clear();
    guard_buf.buf = 0x0A200000;
    Step no_buf = named("X.BIN");
    no_buf.data.clear();
    no_buf.buf = 0;
    Step bad_type = named("X.BIN", 6);
    // The name field has 13 bytes, so a name of 13 characters leaves no room for the terminating
    // zero. Each row has a single fault, and the text names it when a check fails.
    const row rows[] = {
        {"13 characters", named("ABCDEFGHIJKLM")}, {"..", named("..")}, {".", named(".")},
        {"slash", named("A/B")},  {"backslash", named("A\\B")},  {"empty", no_name},
        {"name outside memory", far_name},  {"buffer past the end", far_buf},  {"guard page", guard_buf},
        {"no buffer", no_buf},  {"type 6", bad_type},
        // A line feed would add a line to PARAM.PFD: no control characters.
        {"line feed", named("A\nICON0.PNG", 0)}, {"tab", named("A\tB")}, {"delete", named("A\x7f")},
    };
    for (const row& r : rows) {
        game.steps = {r.step};
        game.file.calls.clear();
        game.prev.clear();
        EXPECT_EQ(run("GAME-00", true), CELL_SAVEDATA_ERROR_PARAM) << r.what;
        // Exactly one call shows that the bad request ends the loop at once: the game is not asked
        // again with an error result.
        EXPECT_EQ(game.file.calls.size(), 1u) << r.what;
    }
    EXPECT_FALSE(kt::SaveRoot::exists(sr.path("GAME-00/PARAM.PFD")));
    // Nothing was made outside the folder, and the guard page is as it was.
    EXPECT_FALSE(kt::SaveRoot::exists(sr.path("B")));
    EXPECT_FALSE(kt::SaveRoot::exists(sr.parent() + "/X"));
    // The page must still be without any access, so refusing the buffer may not be done by opening
    // the page first.
    EXPECT_EQ(kt::host_protection(vm_base + 0x0A200000), "---p");

    // New parameters outside guest memory: refused, nothing written.
    game.stat_params = 0xDFFFFF00;
    game.steps.clear();
    EXPECT_EQ(run("GAME-01", true), CELL_SAVEDATA_ERROR_PARAM);
    EXPECT_FALSE(kt::SaveRoot::exists(sr.path("GAME-01/PARAM.SFO")));
}

TEST_F(SaveTransaction, BadFolderNamesAndListMaximumsAreRefusedBeforeAnyCallback) {
    // The long name has 32 characters. The empty name is refused too, as it would mean the save
    // root itself.
    for (const char* n : {"..", ".", "", "A/B", "ABCDEFGHIJKLMNOPQRSTUVWXYZ012345"})
        EXPECT_EQ(run(n, true), CELL_SAVEDATA_ERROR_PARAM) << n;
    game.set_buf(2049);
    EXPECT_EQ(run("GAME-00", true), CELL_SAVEDATA_ERROR_PARAM);
    // None of the six runs above reached the status callback, so the name and the list maximum are
    // checked before any guest code runs.
    EXPECT_TRUE(game.stat.calls.empty());
}

// The file operations of a save, counted and made to fail at one chosen
// point: the n-th write or the n-th rename (0: none fails).
struct failing_ops {
    // The points count from 1 and the counters are raised before the comparison, so the value 0
    // never matches.
    int fail_write = 0, fail_rename = 0;
    int writes = 0, renames = 0;
    std::vector<std::string> write_names, rename_names;  // what each one touched

    // The write hook gets only a FILE*, so the name is recovered from the link that Linux keeps
    // for the open descriptor. The error_code overload gives an empty name on failure instead of
    // throwing.
    static std::string name_of(FILE* f) {
        std::error_code ec;
        return std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(fileno(f)), ec).filename().string();
    }
    // The chosen write puts nothing in the file and reports half the count, as a full disk might.
    // The caller can notice it only by comparing the returned count with n.
    static size_t write(void* user, FILE* f, const void* p, size_t n) {
        auto* o = static_cast<failing_ops*>(user);
        o->write_names.push_back(name_of(f));
        return ++o->writes == o->fail_write ? n / 2 : fwrite(p, 1, n, f);
    }
    // The pair is recorded before the outcome is decided, so a failed rename is listed too. On
    // failure neither path is touched.
    static int rename(void* user, const char* from, const char* to) {
        auto* o = static_cast<failing_ops*>(user);
        o->rename_names.push_back(std::filesystem::path(from).filename().string() + " -> " +
                                  std::filesystem::path(to).filename().string());
        if (++o->renames == o->fail_rename) return -1;
        return ::rename(from, to);
    }
    // The table carries the address of its own object, so a copy of a failing_ops still points at
    // the object it was copied from.
    savedata_file_ops table{this, write, rename};
};

// Every file of a folder, hidden ones included, with its bytes.
std::map<std::string, std::string> folder_files(const std::string& folder) {
    std::map<std::string, std::string> files;
    for (const auto& e : std::filesystem::directory_iterator(folder))
        files[e.path().filename().string()] = kt::read_file(e.path().string());
    return files;
}

// A save that fails at any write (of a game file, of the copy that a
// partial write starts from, of PARAM.PFD or PARAM.SFO) or at any rename
// leaves the previous save byte for byte, with nothing left beside it, and
// a load reads the previous bytes.
TEST_F(SaveTransaction, AFailedSaveLeavesThePreviousOneWhole) {
    const std::string p = sr.save("GAME-00", "old subtitle", "old title");
    kt::write_file(p + "/DATA1.BIN", "the first file, as saved before");
    kt::write_file(p + "/DATA2.BIN", "the second file, as saved before");
    kt::write_file(p + "/SECRET.DAT", "secure bytes");
    kt::write_file(p + "/PARAM.PFD", "SECRET.DAT\n");
    kt::write_file(p + "/ICON0.PNG", "old icon");
    const std::map<std::string, std::string> before = folder_files(p);
    Step del;
    del.op = 2;
    del.type = 2;  // ICON0.PNG
    // The load at the end of each round replaces the steps and drops the parameters, so the whole
    // script is set up again before each save.
    auto script = [&] {
        game.params("New title", "new subtitle", "", 0);
        game.steps = {kt::SaveGame::write("DATA1.BIN", "replaced"),
                      kt::SaveGame::write("DATA2.BIN", "PATCH", 1, 3, 4),  // keeps the rest
                      kt::SaveGame::write("NEW.DAT", "a new secure file", 0), del};
        game.prev.clear();
    };
    failing_ops ops;
    savedata_set_file_ops(&ops.table);
    // A save that fails nowhere, on a copy of the folder, counts the points.
    script();
    ASSERT_EQ(run("GAME-00", true), 0u);
    const std::map<std::string, std::string> after = folder_files(p);
    EXPECT_EQ(after.at("DATA1.BIN"), "replaced");
    // "PATCH" goes in at offset 4 of "the second file, as saved before" and covers "secon"; the
    // 'd' and all that follows stay.
    EXPECT_EQ(after.at("DATA2.BIN"), "the PATCHd file, as saved before");
    EXPECT_EQ(after.at("PARAM.PFD"), "SECRET.DAT\nNEW.DAT\n");
    EXPECT_EQ(after.count("ICON0.PNG"), 0u);
    EXPECT_NE(kt::sfo_python_read(p + "/PARAM.SFO").find("SUB_TITLE=new subtitle\n"), std::string::npos);
    // These are copied out because ops is reset for each point below, while the list of points
    // still needs the totals and names of the clean run.
    const int writes = ops.writes, renames = ops.renames;
    const std::vector<std::string> write_names = ops.write_names, rename_names = ops.rename_names;
    EXPECT_GE(writes, 6) << "PARAM.SFO, three game files, a copy and PARAM.PFD";
    ASSERT_FALSE(rename_names.empty());
    EXPECT_EQ(rename_names.back(), ".new.PARAM.SFO -> PARAM.SFO") << "PARAM.SFO comes last";

    // The folder is rebuilt from the recorded bytes before each point, so the clean run and
    // earlier rounds cannot influence the next result.
    auto restore = [&] {
        std::filesystem::remove_all(p);
        std::filesystem::create_directory(p);
        for (const auto& [name, bytes] : before) kt::write_file(p + "/" + name, bytes);
    };
    struct point {
        int write, rename;
        std::string what;
    };
    std::vector<point> points;
    // Each point fails one operation and leaves the other kind at 0. Points count from 1 and the
    // recorded names from 0, hence the - 1.
    for (int w = 1; w <= writes; w++) points.push_back({w, 0, "write of " + write_names[(size_t)w - 1]});
    for (int r = 1; r <= renames; r++) points.push_back({0, r, "rename " + rename_names[(size_t)r - 1]});
    for (const point& pt : points) {
        restore();
        ops = failing_ops{};
        // The assignment above also copied the temporary's table, whose user pointer refers to an
        // object that is already gone. It must point at ops again before the next save calls a
        // hook.
        ops.table.user = &ops;
        ops.fail_write = pt.write;
        ops.fail_rename = pt.rename;
        script();
        EXPECT_EQ(run("GAME-00", true), CELL_SAVEDATA_ERROR_ACCESS_ERROR) << pt.what;
        // The comparison covers the whole folder, so a temporary file left behind fails it just as
        // a changed game file does.
        EXPECT_EQ(folder_files(p), before) << pt.what;
        // The load sees the previous bytes.
        vm_fill_guest(BUF, 0, 0x100);
        game.stat_params = 0;
        game.steps = {kt::SaveGame::read("DATA1.BIN", 64, 64)};
        game.prev.clear();
        ASSERT_EQ(run("GAME-00", false), 0u) << pt.what;
        // The old text is 31 bytes long, and the read of up to 64 must return that and not
        // "replaced". The subtitle below is checked at offset 128 of the parameters for the same
        // reason.
        EXPECT_EQ(kt::peek_bytes(BUF, 31), "the first file, as saved before") << pt.what;
        EXPECT_EQ(game.seen.params.substr(128, 12), std::string("old subtitle")) << pt.what;
    }
    // The hooks refer to the local ops, so they are taken out before it goes out of scope.
    savedata_set_file_ops(nullptr);
}

// A save that the game's file callback ends with an error keeps the
// previous save too.
TEST_F(SaveTransaction, ASaveTheGameAbandonsLeavesThePreviousOne) {
    const std::string p = sr.save("GAME-00", "old subtitle");
    kt::write_file(p + "/DATA.BIN", "old data");
    const std::map<std::string, std::string> before = folder_files(p);
    game.params("New", "new subtitle", "", 0);
    Step fail;
    fail.result = -1;
    // The first step's write is accepted, and only then does the second call return -1. New bytes
    // and new parameters have both been handed over by that point, and neither may reach the
    // folder.
    game.steps = {kt::SaveGame::write("DATA.BIN", "new data"), fail};
    EXPECT_EQ(run("GAME-00", true), CELL_SAVEDATA_ERROR_CBRESULT);
    EXPECT_EQ(folder_files(p), before);
}

TEST_F(SaveTransaction, AnEndlessFileLoopStopsAfter1024Rounds) {
    // The callback keeps returning 0, which asks for another round, so only the limit can end the
    // loop. Deleting a missing file is not an error, or the first round would end the call;
    // reaching the limit counts as success.
    game.always_zero = true;
    Step del;
    del.op = 2;
    del.name = "MISSING.BIN";
    game.steps = {del};
    EXPECT_EQ(run("GAME-00", true), 0u);
    EXPECT_EQ(game.file.calls.size(), 1024u);
}

TEST_F(SaveTransaction, ASaveToANumberedSlotFillsAnEarlierStub) {
    // Slot 04 is the nearest below 05 but is complete, so it is passed over. Of the two stubs, 03
    // is taken and not 01: the highest incomplete slot below the one asked for.
    sr.stub("GAME-01");
    sr.stub("GAME-03");
    sr.full("GAME-04");
    game.params("T", "S", "D", 0);
    kt::StdCapture out(1);
    ASSERT_EQ(run("GAME-05", true, false), 0u);
    const std::string text = out.take();
    EXPECT_NE(text.find("[cellSaveData] SAVE: incomplete slot 'GAME-03', using it instead of 'GAME-05'\n"
                        "[cellSaveData] SAVE dir='GAME-03' (new=1)\n"),
              std::string::npos)
        << text;
    // A stub counts as new data although its folder exists, and the slot that was asked for is
    // never created.
    EXPECT_EQ(game.seen.is_new, 1u);
    EXPECT_FALSE(kt::SaveRoot::exists(sr.path("GAME-05")));
    EXPECT_NE(kt::sfo_python_read(sr.path("GAME-03/PARAM.SFO")).find("TITLE=T\n"), std::string::npos);

    // GAME-00 is never redirected; a load is never redirected.
    ASSERT_EQ(run("GAME-00", true, false), 0u);
    EXPECT_EQ(game.seen.dir, "GAME-00");
    ASSERT_EQ(run("GAME-03", false, false), 0u);
    EXPECT_EQ(game.seen.dir, "GAME-03");
}

TEST_F(SaveTransaction, WithoutAGuestCallerTheStatusStepFails) {
    g_ps3_guest_caller = nullptr;
    kt::StdCapture out(1);
    // With no way to call into the guest the status step yields -2, which is handled like any
    // other negative callback result.
    EXPECT_EQ(run("GAME-00", false), CELL_SAVEDATA_ERROR_CBRESULT);
    EXPECT_NE(out.take().find("[cellSaveData] stat callback returned error -2\n"), std::string::npos);
}

TEST(SaveScratch, TheRegionMovesOnlyToAUsableWindow) {
    struct row {
        uint32_t base, size;
        uint32_t rc;
    };
    // The bad rows are a base of 0, a base that is not a multiple of 16, a size 16 bytes short of
    // 0x20000, and a window that runs past the 32-bit range. The last good row ends at exactly
    // 0x100000000 and is still accepted.
    const row rows[] = {
        {0, 0x20000, CELL_SAVEDATA_ERROR_PARAM},         {0x02600008, 0x20000, CELL_SAVEDATA_ERROR_PARAM},
        {0x02600000, 0x1FFF0, CELL_SAVEDATA_ERROR_PARAM}, {0xFFFF0000, 0x20000, CELL_SAVEDATA_ERROR_PARAM},
        {0x02600000, 0x20000, 0},                         {0xFFFE0000, 0x20000, 0},
    };
    for (const row& r : rows)
        EXPECT_EQ(cellSaveData_set_scratch_region(r.base, r.size, 0, 0, 0, 0, 0, 0), r.rc) << std::hex << r.base;
    // The last good call holds: records come from there.
    kt::guest_memory_init();
    // The last row of the table left the region at 0xFFFE0000, so it is moved back to an address
    // the takes below can be checked against.
    EXPECT_EQ(cellSaveData_set_scratch_region(0x02600000, 0x20000, 0, 0, 0, 0, 0, 0), 0u);
    savedata_scratch_reset();
    EXPECT_EQ(savedata_scratch_take(20), 0x02600000u);
    // The first take of 20 bytes is rounded up to 32, so the next record starts at offset 0x20.
    EXPECT_EQ(savedata_scratch_take(16), 0x02600020u);
    // A request for the full region no longer fits after two takes, and the answer is 0 and not an
    // address beyond the window.
    EXPECT_EQ(savedata_scratch_take(0x20000), 0u);
}

}  // namespace

namespace {

// The end of the process closes the door on new transactions and lets the
// one in flight finish; in a child, since the door stays closed.
TEST_F(SaveTransaction, TheEndOfTheProcessLetsTheSaveInFlightFinish) {
    const int st = kt::in_child([&] {
        int in_flight_seen = -1;
        // The scripted answer is kept and called from the wrapper, so the transaction goes on as
        // usual after the probe.
        const auto answer = game.stat.on_call;
        game.stat.on_call = [&](const kt::GuestCallback::args& a) {
            // With a wait of 0, quiesce returns false while this transaction is still running,
            // which sets the value to 1. The same call also closes the door, and the save around
            // it must still end with CELL_OK.
            in_flight_seen = ps3_savedata_quiesce(0) ? 0 : 1;
            return answer(a);
        };
        if (run("GAME-00", true) != CELL_OK) _exit(3);
        if (in_flight_seen != 1) _exit(4);
        // Once the save has returned nothing is in flight, so the same call now succeeds. Each
        // check has its own exit code, which tells the parent which one failed.
        if (!ps3_savedata_quiesce(0)) _exit(5);
    });
    // A child killed by a signal has no exit code to read, so a normal exit is required first.
    ASSERT_TRUE(WIFEXITED(st));
    EXPECT_EQ(WEXITSTATUS(st), 0);
}

}  // namespace
