// sceNpTrophy: contexts, handles and registration with its two status
// calls, the trophy file's exact layout and what the reader accepts, the
// lock that keeps concurrent writers (processes and threads) from losing
// each other's trophies, failed saves, the storage folder, the numbers the
// game reads, and a configured trophy set.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "guest_callback.h"
#include "kit.h"
#include "sysutil_kit.h"
#include "lv2_call.h"
#include "runtime/core/hle_registry.h"
#include "runtime/core/ppu_run.h"
#include "runtime/hle/net/sceNpTrophy.h"
#include "runtime/hle/net/trophy_file.h"
#include "runtime/lv2/lv2_syscalls.h"

// Drives the trophy library through plain_call and checks three places against each other: the
// returned code, the guest memory it fills and the JSON file on the host. The fixture gives each
// test its own game-data root and drops the library's process-wide state afterwards. A test
// normally goes through Init, a context, a handle and a registration, which loads the file; after
// that, unlocks merge with the file and rewrite it. The TrophyFile tests skip the library calls
// and exercise the formatter and the parser on plain text.
uint64_t sceNpTrophyInit(PS3_HLE_PARAMS);
uint64_t sceNpTrophyTerm(PS3_HLE_PARAMS);
uint64_t sceNpTrophyCreateContext(PS3_HLE_PARAMS);
uint64_t sceNpTrophyDestroyContext(PS3_HLE_PARAMS);
uint64_t sceNpTrophyCreateHandle(PS3_HLE_PARAMS);
uint64_t sceNpTrophyDestroyHandle(PS3_HLE_PARAMS);
uint64_t sceNpTrophyRegisterContext(PS3_HLE_PARAMS);
uint64_t sceNpTrophyGetRequiredDiskSpace(PS3_HLE_PARAMS);
uint64_t sceNpTrophyGetGameInfo(PS3_HLE_PARAMS);
uint64_t sceNpTrophyGetTrophyInfo(PS3_HLE_PARAMS);
uint64_t sceNpTrophyUnlockTrophy(PS3_HLE_PARAMS);
uint64_t sceNpTrophyGetTrophyUnlockState(PS3_HLE_PARAMS);
uint64_t sceNpTrophyGetGameProgress(PS3_HLE_PARAMS);
uint64_t sceNpTrophySetStoragePath(PS3_HLE_PARAMS);
uint64_t cellSysutilCheckCallback(PS3_HLE_PARAMS);

namespace {

constexpr uint64_t NOT_INIT = 0x80551601, ALREADY_INIT = 0x80551602, BAD_ARG = 0x80551603, NO_SLOT = 0x80551604,
                   BAD_CTX = 0x80551605, BAD_HANDLE = 0x80551606, NOT_REGISTERED = 0x80551607,
                   ALREADY_REGISTERED = 0x8055160C, FILE_ERR = 0x8055160E, NO_CALLER = 0x805516FF,
                   PLATINUM = 0x80022914, ALREADY_UNLOCKED = 0x80022915;

// Guest scratch places.
constexpr uint32_t OUT = 0x0A100000;       // context, handle, platinum id, counts
constexpr uint32_t OUT2 = 0x0A100010;
constexpr uint32_t TEXT = 0x0A100100;      // communication ids, folders
constexpr uint32_t DETAILS = 0x0A101000;   // 1,176 bytes at most
constexpr uint32_t DATA = 0x0A102000;      // 20 bytes at most
constexpr uint32_t CB_ARG = 0x00C0FFEE;

using kt::plain_call;

// A missing file gives an empty string, the same as an empty one, so callers that care compare the
// content or use exists().
std::string read_file(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

// Creates or truncates the file but not its folder, which is why tests call mkdir first.
void write_file(const std::string& path, const std::string& text) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f << text;
}

bool exists(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

// Standard output of a shell command.
std::string run(const std::string& cmd) {
    std::string out;
    FILE* p = popen(cmd.c_str(), "r");
    // A command that cannot be started gives empty output, which then fails the caller's
    // comparison.
    if (!p) return out;
    char buf[256];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    pclose(p);
    return out;
}

// One entry exactly as the writer lays it out; the last entry goes without the comma.
std::string entry_line(uint32_t id, uint64_t t, bool last) {
    return "    { \"id\": " + std::to_string(id) + ", \"timestamp\": " + std::to_string(t) + " }" + (last ? "\n" : ",\n");
}

class Trophy : public kt::GuestMemoryTest {
protected:
    kt::TempDir dir;

    void SetUp() override {
        lv2_install_core_hooks();
        // A test that wants another root sets the switch again before it calls Init.
        kt::set_switch("PS3_GAMEDATA_ROOT", dir.path().c_str());
    }
    // The library's contexts, handles and storage folder are the process's:
    // they end with the test, and so do the status calls still queued.
    void TearDown() override {
        ps3_trophy_forget();
        sysutil_kit::forget();
    }
    std::string folder() const { return dir.path() + "/trophies"; }
    // The file is named after the nine-character communication id, without a suffix such as _01.
    std::string file() const { return folder() + "/KESTRUNE1.json"; }

    // A new context for `comm_id`; its number, or the code as a failure.
    uint32_t create_ctx(const char* comm_id = "KESTRUNE1") {
        // The terminator is copied too, so a shorter id does not run on into a longer one left in
        // TEXT.
        kt::poke_bytes(TEXT, comm_id, strlen(comm_id) + 1);
        EXPECT_EQ(plain_call(sceNpTrophyCreateContext, OUT, TEXT, 0, 0), 0u);
        return kt::peek32(OUT);
    }
    // Contexts and handles are both returned through OUT, so each helper reads its number back
    // before the next call overwrites it.
    uint32_t create_handle() {
        EXPECT_EQ(plain_call(sceNpTrophyCreateHandle, OUT), 0u);
        return kt::peek32(OUT);
    }
    // Init, a context, a handle and a registration: the context.
    uint32_t ready(kt::GuestCallback& cb) {
        EXPECT_EQ(plain_call(sceNpTrophyInit), 0u);
        return ready_more(cb);
    }
    // Leaves Init out, because a second Init is refused; tests call it to add contexts after
    // ready(). The handle is recorded so that unlock() can find it by context.
    uint32_t ready_more(kt::GuestCallback& cb, const char* comm_id = "KESTRUNE1") {
        const uint32_t ctx = create_ctx(comm_id);
        const uint32_t handle = create_handle();
        EXPECT_EQ(plain_call(sceNpTrophyRegisterContext, ctx, handle, cb.opd(), CB_ARG, 0), 0u);
        handles_[ctx] = handle;
        return ctx;
    }
    // A context that was not set up by ready_more() has no entry in handles_, so operator[]
    // supplies handle 0 and the library answers BAD_HANDLE. A platinum_out of 0 asks for no
    // platinum id.
    uint64_t unlock(uint32_t ctx, int32_t id, uint32_t platinum_out = 0) {
        return plain_call(sceNpTrophyUnlockTrophy, ctx, handles_[ctx], (uint32_t)id, platinum_out);
    }
    // Trophy data of one trophy: {tick, unlocked}.
    std::pair<uint64_t, uint8_t> info(uint32_t ctx, int32_t id) {
        // The details address is 0, so just the 20-byte data block is filled: the tick at offset
        // 0, the id at 8 and the unlocked flag at 12. Handle 0 is accepted here, unlike in an
        // unlock.
        EXPECT_EQ(plain_call(sceNpTrophyGetTrophyInfo, ctx, 0, (uint32_t)id, 0, DATA), 0u);
        EXPECT_EQ(kt::peek32(DATA + 8), (uint32_t)id);
        return {kt::peek64(DATA), kt::peek8(DATA + 12)};
    }

    // Context number to handle number. Lookups through operator[] may insert, so threads must not
    // use it at the same time.
    std::map<uint32_t, uint32_t> handles_;
};

TEST_F(Trophy, UnlockWritesTheExactFileOnceAndAgainLeavesItAlone) {
    kt::GuestCallback cb;
    const uint32_t ctx = ready(cb);
    // A marker value, so that the -1 expected below must really have been written.
    kt::poke32(OUT2, 0x12345678);
    // The two clock readings bracket the unlock; the stored timestamp must fall between them, both
    // ends included.
    const time_t before = time(nullptr);
    EXPECT_EQ(unlock(ctx, 5, OUT2), 0u);
    const time_t after = time(nullptr);
    EXPECT_EQ((int32_t)kt::peek32(OUT2), -1) << "no platinum without a grade table";

    const std::string text = read_file(file());
    const std::string head = "{\n  \"trophies\": [\n    { \"id\": 5, \"timestamp\": ";
    // An assertion, because the number is cut out at a fixed offset and stoull throws if no digits
    // stand there.
    ASSERT_EQ(text.substr(0, head.size()), head) << text;
    const std::string rest = text.substr(head.size());
    const uint64_t t = std::stoull(rest);
    EXPECT_GE(t, (uint64_t)before);
    EXPECT_LE(t, (uint64_t)after);
    // Rebuilding the whole text around the parsed timestamp pins each space and newline, including
    // the end of the file.
    EXPECT_EQ(text, head + std::to_string(t) + " }\n  ]\n}\n");
    EXPECT_EQ(system(("python3 -m json.tool " + file() + " >/dev/null").c_str()), 0);
    EXPECT_FALSE(exists(file() + ".tmp"));
    // The lock file stays behind after the unlock, while the temporary file is gone.
    EXPECT_TRUE(exists(file() + ".lock"));

    struct stat st1, st2;
    ASSERT_EQ(stat(file().c_str(), &st1), 0);
    const std::string sha = run("sha1sum " + file());
    kt::poke32(OUT2, 0x12345678);
    EXPECT_EQ(unlock(ctx, 5, OUT2), ALREADY_UNLOCKED);
    EXPECT_EQ(kt::peek32(OUT2), 0x12345678u) << "nothing written for a refused unlock";
    ASSERT_EQ(stat(file().c_str(), &st2), 0);
    EXPECT_EQ(run("sha1sum " + file()), sha);
    // A rewrite with the same content would keep the hash, so the inode is compared as well.
    EXPECT_EQ(st1.st_ino, st2.st_ino) << "the file was not replaced";
}

TEST(TrophyFile, TheWriterLaysOutEntriesInIdOrderWithCommasBetween) {
    trophy_set set = {};
    EXPECT_EQ(trophy_format(set), "{\n  \"trophies\": [\n  ]\n}\n");
    // Filled in the order 127, 0, 9, so the sorted output cannot come from the order of
    // assignment. Id 9 has time 0, which is still written out as a timestamp.
    set.unlocked[127] = 1, set.time[127] = 3;
    set.unlocked[0] = 1, set.time[0] = 1700000000;
    set.unlocked[9] = 1, set.time[9] = 0;
    EXPECT_EQ(trophy_format(set), "{\n  \"trophies\": [\n" + entry_line(0, 1700000000, false) +
                                      entry_line(9, 0, false) + entry_line(127, 3, true) + "  ]\n}\n");
}

// What the reader takes from a text: id -> time.
std::map<uint32_t, uint64_t> parsed(const std::string& text) {
    trophy_set set = {};
    // The length is passed separately, and the set starts zeroed so that it holds just what the
    // text adds.
    trophy_parse(text.data(), text.size(), &set);
    std::map<uint32_t, uint64_t> out;
    for (uint32_t i = 0; i < TROPHY_MAX; i++)
        if (set.unlocked[i]) out[i] = set.time[i];
    return out;
}

TEST(TrophyFile, TheReaderTakesJsonInAnyLayoutAndOtherTextLineByLine) {
    using m = std::map<uint32_t, uint64_t>;
    const std::string pretty = "{\n  \"trophies\": [\n    { \"id\": 3, \"timestamp\": 100 },\n"
                               "    { \"id\": 200, \"timestamp\": 5 },\n    { \"id\": 7 }\n  ]\n}\n";
    struct Case {
        const char* what;
        std::string text;
        m want;
    } cases[] = {
        {"the writer's layout, an id above 127 and one without a time", pretty, m{{3, 100}, {7, 0}}},
        {"the same minified on one line",
         "{\"trophies\":[{\"id\":3,\"timestamp\":100},{\"id\":200,\"timestamp\":5},{\"id\":7}]}", m{{3, 100}, {7, 0}}},
        {"JSON entries out of order, keys reversed, entries of other kinds",
         "{\"trophies\":[{\"timestamp\":9,\"id\":127},{\"id\":-1},{\"id\":\"4\"},{\"id\":1.5},7,{\"id\":0}],"
         "\"other\":1}",
         m{{0, 0}, {127, 9}}},
        {"not JSON: a bare id line and an entry line", "garbage {\n\"id\": 7\n  { \"id\": 12, \"timestamp\": 44 },\n",
         m{{7, 0}, {12, 44}}},
        {"not JSON: ids out of range, no digits, signs", "\"id\": 128\n\"id\": x\n\"id\": -3\n\"id\":\t2\n", m{{2, 0}}},
        {"JSON without a trophies array is read line by line", "{ \"id\": 6, \"timestamp\": 8 }", m{{6, 8}}},
        {"empty text", "", m{}},
    };
    for (const Case& c : cases) EXPECT_EQ(parsed(c.text), c.want) << c.what;
}

TEST(TrophyFile, ALineLongerThan255CharactersIsReadAsSeveral) {
    // The id sits past the first 255 characters, so it starts a line of its
    // own; the timestamp after it is in the same piece.
    const std::string text = std::string(260, ' ') + "\"id\": 4, \"timestamp\": 9 }\n";
    // The prefix puts the key at offset 8 + 260 = 268. The first piece ends at 255, so the second
    // begins with 13 spaces and holds both id and timestamp.
    EXPECT_EQ(parsed("not json" + text), (std::map<uint32_t, uint64_t>{{4, 9}}));
    // A key cut in two by the 255-character limit is not found.
    const std::string cut = std::string(252, ' ') + "\"id\": 4\n";
    // One character and 252 spaces fill 253 places, so the first piece ends after the quote and
    // the i, and the next one starts in the middle of the key.
    EXPECT_TRUE(parsed("x" + cut).empty());
}

TEST_F(Trophy, RegistrationLoadsTheFileAndTicksCountFromYearOne) {
    mkdir(folder().c_str(), 0755);
    write_file(file(), "{\n  \"trophies\": [\n    { \"id\": 3, \"timestamp\": 1700000000 },\n"
                       "    { \"id\": 200, \"timestamp\": 5 },\n    { \"id\": 7 }\n  ]\n}\n");
    kt::GuestCallback cb;
    kt::StdCapture err(2);
    const uint32_t ctx = ready(cb);
    // Dropping id 200 from the file is silent.
    EXPECT_EQ(err.take(), "");
    // Python computes the distance from year 1 to 1970 independently: 719,162 days of 86,400
    // seconds.
    const uint64_t epoch_s =
        std::stoull(run("python3 -c 'import datetime as d; print((d.datetime(1970,1,1)-d.datetime(1,1,1)).days*86400)'"));
    EXPECT_EQ(epoch_s, 62135596800ull);
    // Ticks are microseconds: (1700000000 + 62135596800) * 1000000 = 63835596800000000.
    EXPECT_EQ(info(ctx, 3), std::make_pair((uint64_t)(1700000000ull * 1000000 + epoch_s * 1000000), (uint8_t)1));
    EXPECT_EQ(info(ctx, 7), std::make_pair((uint64_t)0, (uint8_t)1)) << "unlocked without a time: tick 0";
    EXPECT_EQ(info(ctx, 4), std::make_pair((uint64_t)0, (uint8_t)0));
}

TEST_F(Trophy, AMissingFolderAndItsParentsAreCreatedAtTheFirstUnlock) {
    const std::string root = dir.path() + "/a/b";
    // Replaces the root from SetUp with one whose two levels do not exist yet.
    kt::set_switch("PS3_GAMEDATA_ROOT", root.c_str());
    kt::GuestCallback cb;
    kt::StdCapture err(2);
    const uint32_t ctx = ready(cb);
    EXPECT_EQ(err.take(), "") << "a missing file is an empty set";
    EXPECT_FALSE(exists(root)) << "registration writes nothing";
    EXPECT_EQ(unlock(ctx, 1), 0u);
    EXPECT_EQ(parsed(read_file(root + "/trophies/KESTRUNE1.json")).count(1), 1u);
}

TEST_F(Trophy, AnUnreadableFileAtRegistrationIsReportedAndIgnored) {
    mkdir(folder().c_str(), 0755);
    mkdir(file().c_str(), 0755);  // a folder where the file should be: it opens, but reading fails
    kt::GuestCallback cb;
    kt::StdCapture err(2);
    const uint32_t ctx = ready(cb);
    // ready() has already checked that registration returned 0, so the message is the sole sign of
    // the failure.
    EXPECT_EQ(err.take(), "[sceNpTrophy] Could not read " + file() + "\n");
    kt::StdCapture err2(2);
    EXPECT_EQ(unlock(ctx, 2), FILE_ERR) << "at unlock the same failure fails the unlock";
    EXPECT_EQ(err2.take(), "[sceNpTrophy] Could not save trophies to " + file() + "\n");
    // The trophy must not stay unlocked in memory when it could not be stored.
    EXPECT_EQ(info(ctx, 2).second, 0u);
}

TEST_F(Trophy, ATrophyAnotherWriterAddedSurvivesThisProcesssUnlock) {
    kt::GuestCallback cb;
    const uint32_t ctx = ready(cb);
    mkdir(folder().c_str(), 0755);
    // Written after registration, so the context does not know trophy 9 yet; the unlock has to
    // read the file again and merge it before saving.
    write_file(file(), "{\n  \"trophies\": [\n" + entry_line(9, 1234, true) + "  ]\n}\n");
    EXPECT_EQ(unlock(ctx, 5), 0u);
    const auto got = parsed(read_file(file()));
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got.at(9), 1234u);
    EXPECT_EQ(info(ctx, 9).second, 1u) << "the context took the file's trophies over";
    // An unlock of a trophy the other writer already has answers as a repeat.
    write_file(file(), "{\n  \"trophies\": [\n" + entry_line(5, 1, false) + entry_line(9, 1234, false) +
                           entry_line(11, 77, true) + "  ]\n}\n");
    EXPECT_EQ(unlock(ctx, 11), ALREADY_UNLOCKED);
    // The call was refused, yet the context now holds trophy 11: the merge with the file comes
    // before the check for a repeat.
    EXPECT_EQ(info(ctx, 11).second, 1u);
}

TEST_F(Trophy, TwoProcessesUnlockingInTurnsKeepEveryTrophy) {
    kt::GuestCallback cb;
    const uint32_t ctx = ready(cb);
    // Empties the stdio buffers first, or the child would inherit pending text and could print it
    // a second time.
    fflush(nullptr);
    // The child gets its own copy of the context and of handles_, so from here the two processes
    // meet only through the trophy file and its lock.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        bool ok = true;
        // A failed expectation in the child would not reach the parent's test result, so success
        // is collected here and passed on as the exit status.
        for (int id = 20; id < 40; id++) ok &= unlock(ctx, id) == 0;
        // Leaves without running destructors or exit handlers, so the child does not tear down the
        // fixture the parent is still using.
        _exit(ok ? 0 : 1);
    }
    for (int id = 0; id < 20; id++) EXPECT_EQ(unlock(ctx, id), 0u) << id;
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    // Ids 0 to 19 and 20 to 39 make 40 entries; a save based on a stale read would lose some.
    EXPECT_EQ(run("jq '.trophies|length' " + file()), "40\n");
}

TEST_F(Trophy, TwoThreadsOfOneProcessUnlockingInTurnsKeepEveryTrophy) {
    kt::GuestCallback cb;
    const uint32_t a = ready(cb);
    // A second context with the same communication id, so both threads save to one file while
    // holding separate sets in memory.
    const uint32_t b = ready_more(cb);
    // Looked up before the threads start, which keeps handles_ out of them.
    const uint32_t ha = handles_[a], hb = handles_[b];
    auto run_ids = [](uint32_t ctx, uint32_t handle, int from, int* fails) {
        for (int id = from; id < from + 20; id++)
            *fails += plain_call(sceNpTrophyUnlockTrophy, ctx, handle, (uint32_t)id, 0) != 0;
    };
    int fails_a = 0, fails_b = 0;
    // The id ranges do not overlap and each thread has its own failure counter, read after the
    // joins.
    std::thread ta(run_ids, a, ha, 0, &fails_a), tb(run_ids, b, hb, 20, &fails_b);
    ta.join();
    tb.join();
    EXPECT_EQ(fails_a + fails_b, 0);
    EXPECT_EQ(run("jq '.trophies|length' " + file()), "40\n");
}

// Runs `body` as an unprivileged user when the test runs as root, who
// could write into any folder; the temporary folder is handed over first.
template <typename F>
void as_unprivileged(const std::string& dir, F body) {
    const bool root = geteuid() == 0;
    if (root) {
        // The order matters: ownership and group are changed while the process is still root,
        // because after seteuid it may no longer do either.
        ASSERT_EQ(chown(dir.c_str(), 65534, 65534), 0);
        ASSERT_EQ(setegid(65534), 0);
        ASSERT_EQ(seteuid(65534), 0);
    }
    // An ASSERT that fails inside the body returns from the body alone, so the identity below is
    // still restored.
    body();
    if (root) {
        // Just the effective ids were changed, so the process may take user 0 back; the user comes
        // first because restoring the group needs root.
        ASSERT_EQ(seteuid(0), 0);
        ASSERT_EQ(setegid(0), 0);
    }
}

TEST_F(Trophy, AFolderThatCannotBeWrittenFailsTheUnlockAndLeavesNoTemporaryFile) {
    kt::GuestCallback cb;
    const uint32_t ctx = ready(cb);
    as_unprivileged(dir.path(), [&] {
        // This first unlock creates the folder, so it belongs to the unprivileged user, who can
        // then change its mode below.
        ASSERT_EQ(unlock(ctx, 1), 0u);
        const std::string before = read_file(file());
        // Without write permission on the folder no new file can be created in it, although trophy
        // 1's file stays readable.
        ASSERT_EQ(chmod(folder().c_str(), 0555), 0);
        kt::StdCapture err(2);
        EXPECT_EQ(unlock(ctx, 2), FILE_ERR);
        EXPECT_EQ(err.take(), "[sceNpTrophy] Could not save trophies to " + file() + "\n");
        EXPECT_FALSE(exists(file() + ".tmp"));
        EXPECT_EQ(read_file(file()), before);
        EXPECT_EQ(info(ctx, 2).second, 0u) << "still locked in memory";
        chmod(folder().c_str(), 0755);
        EXPECT_EQ(unlock(ctx, 2), 0u) << "and unlockable once the folder can be written";
    });
}

TEST_F(Trophy, TheNumbersTheGameReads) {
    kt::GuestCallback cb;
    const uint32_t ctx = ready(cb);
    EXPECT_EQ(plain_call(sceNpTrophyGetRequiredDiskSpace, ctx, 0, OUT, 0), 0u);
    EXPECT_EQ(kt::peek64(OUT), 1048576u);

    // Fills the details with 0xAA and returns ten numbers: the five counts at the start of the
    // details block, then the five of the data block.
    auto game_info = [&] {
        kt::poke_bytes(DETAILS, std::string(1176, '\xAA').data(), 1176);
        EXPECT_EQ(plain_call(sceNpTrophyGetGameInfo, ctx, 0, DETAILS, DATA), 0u);
        std::vector<uint32_t> v;
        for (uint32_t i = 0; i < 5; i++) v.push_back(kt::peek32(DETAILS + 4 * i));
        for (uint32_t i = 0; i < 5; i++) v.push_back(kt::peek32(DATA + 4 * i));
        return v;
    };
    // The fixed counts used without a grade table: 32 trophies in total, made up of 1 + 2 + 8 +
    // 21.
    EXPECT_EQ(game_info(), (std::vector<uint32_t>{32, 1, 2, 8, 21, 0, 0, 0, 0, 0}));
    EXPECT_EQ(kt::peek_bytes(DETAILS + 20, 9), std::string("PS3 Game\0", 9));
    // Five 4-byte counts put the title at 20, and its 128 bytes put the description at 148.
    EXPECT_EQ(kt::peek_bytes(DETAILS + 148, 11), std::string("Trophy set\0", 11));
    // The last word of the 1,176 bytes, at 148 + 1024, must be cleared and not keep 0xAA.
    EXPECT_EQ(kt::peek_bytes(DETAILS + 1172, 4), std::string(4, '\0'));

    // Chosen at the edges of the 32-bit flag words: 0 and 31 share word 0, 32 opens word 1, and
    // 127 is the last bit of word 3. Ids above the advertised total of 32 are accepted as well.
    for (int id : {0, 31, 32, 100, 127}) EXPECT_EQ(unlock(ctx, id), 0u) << id;
    // Without a grade table each unlocked trophy counts as bronze, so the total and the last grade
    // both show 5.
    EXPECT_EQ(game_info(), (std::vector<uint32_t>{32, 1, 2, 8, 21, 5, 0, 0, 0, 5}));
    EXPECT_EQ(plain_call(sceNpTrophyGetGameProgress, ctx, 0, OUT), 0u);
    // 500 / 128 is 3.9, rounded down; the divisor is the 128 possible ids, not the 32 reported as
    // the total.
    EXPECT_EQ(kt::peek32(OUT), 3u) << "5 * 100 / 128";

    EXPECT_EQ(plain_call(sceNpTrophyGetTrophyUnlockState, ctx, 0, DATA, OUT), 0u);
    EXPECT_EQ(kt::peek32(OUT), 128u) << "the trophy count, not the number unlocked";
    // Trophy n is bit n % 32 of word n / 32, counted from the lowest bit, so 0 and 31 give
    // 0x80000001.
    EXPECT_EQ(kt::peek32(DATA), 0x80000001u);
    EXPECT_EQ(kt::peek32(DATA + 4), 0x00000001u);
    EXPECT_EQ(kt::peek32(DATA + 8), 0u);
    EXPECT_EQ(kt::peek32(DATA + 12), 0x80000010u) << "100 is bit 4 of word 3";

    // The data address may be 0 when just the details are wanted, the reverse of what info() does.
    EXPECT_EQ(plain_call(sceNpTrophyGetTrophyInfo, ctx, 0, 100, DETAILS, 0), 0u);
    EXPECT_EQ(kt::peek32(DETAILS), 100u);
    EXPECT_EQ(kt::peek32(DETAILS + 4), 4u) << "bronze";
    EXPECT_EQ(kt::peek_bytes(DETAILS + 8, 11), std::string("Trophy 100\0", 11));
    // The name takes 128 bytes from offset 8 and the description 1,024 bytes from 136, which puts
    // the next byte at 1160.
    EXPECT_EQ(kt::peek_bytes(DETAILS + 136, 23), std::string("Trophy #100 description\0", 23));
    EXPECT_EQ(kt::peek8(DETAILS + 1160), 0u);
    // The first id past the end and a negative one, which travels as 0xFFFFFFFF.
    for (int32_t id : {128, -1}) {
        EXPECT_EQ(plain_call(sceNpTrophyGetTrophyInfo, ctx, 0, (uint32_t)id, DETAILS, DATA), BAD_ARG) << id;
        EXPECT_EQ(unlock(ctx, id), BAD_ARG) << id;
    }
}

TEST_F(Trophy, ContextHandleAndRegistrationErrors) {
    kt::GuestCallback cb;
    // The same two arguments do for every function in the list, since the check for Init comes
    // before they are examined.
    for (auto f : {sceNpTrophyTerm, sceNpTrophyCreateContext, sceNpTrophyCreateHandle, sceNpTrophyRegisterContext,
                   sceNpTrophyUnlockTrophy, sceNpTrophyGetGameInfo, sceNpTrophyGetGameProgress})
        EXPECT_EQ(plain_call(f, OUT, TEXT), NOT_INIT);
    EXPECT_EQ(plain_call(sceNpTrophyInit), 0u);
    EXPECT_EQ(plain_call(sceNpTrophyInit), ALREADY_INIT);

    // In turn: all lower case, one lower-case letter, a hyphen, and one that is too short.
    for (const char* id : {"kestrune1", "KESTRUNe1", "KEST-RUN1", "KESTRUN"}) {
        kt::poke_bytes(TEXT, id, strlen(id) + 1);
        EXPECT_EQ(plain_call(sceNpTrophyCreateContext, OUT, TEXT, 0, 0), BAD_ARG) << id;
    }
    EXPECT_EQ(plain_call(sceNpTrophyCreateContext, 0, TEXT, 0, 0), BAD_ARG);
    EXPECT_EQ(plain_call(sceNpTrophyCreateContext, OUT, 0, 0, 0), BAD_ARG);
    EXPECT_EQ(plain_call(sceNpTrophyCreateContext, OUT, 0xDFFFFFFC, 0, 0), BAD_ARG) << "an id leaving guest memory";
    // The same communication id may be opened four times, each time with a new number, counted
    // from 1.
    for (uint32_t n = 1; n <= 4; n++) EXPECT_EQ(create_ctx("NPWR00001_00"), n);
    EXPECT_EQ(plain_call(sceNpTrophyCreateContext, OUT, TEXT, 0, 0), NO_SLOT);

    EXPECT_EQ(plain_call(sceNpTrophyRegisterContext, 1, 1, cb.opd(), 0, 0), BAD_HANDLE) << "before CreateHandle";
    // Handle 1 does not exist either, so the code shows which argument is looked at first.
    EXPECT_EQ(plain_call(sceNpTrophyRegisterContext, 5, 1, cb.opd(), 0, 0), BAD_CTX) << "context checked first";
    const uint32_t h = create_handle();
    EXPECT_EQ(plain_call(sceNpTrophyRegisterContext, 1, h, 0, 0, 0), BAD_ARG) << "no status callback";
    EXPECT_EQ(unlock(1, 0), BAD_HANDLE) << "no handle recorded for it yet";
    // The handle exists this time, so the refusal comes from the missing registration.
    EXPECT_EQ(plain_call(sceNpTrophyUnlockTrophy, 1, h, 0, 0), NOT_REGISTERED);
    EXPECT_EQ(plain_call(sceNpTrophyGetGameInfo, 1, 0, 0, 0), NOT_REGISTERED);
    EXPECT_EQ(plain_call(sceNpTrophyRegisterContext, 1, h, cb.opd(), 0, 0), 0u);
    EXPECT_EQ(plain_call(sceNpTrophyRegisterContext, 1, h, cb.opd(), 0, 0), ALREADY_REGISTERED);
    EXPECT_EQ(plain_call(sceNpTrophyGetTrophyUnlockState, 1, 0, DATA, 0), BAD_ARG);
    EXPECT_EQ(plain_call(sceNpTrophyGetGameProgress, 1, 0, 0), BAD_ARG);

    // Together with h this makes four handles, the limit.
    for (uint32_t n = 2; n <= 4; n++) create_handle();
    EXPECT_EQ(plain_call(sceNpTrophyCreateHandle, OUT), NO_SLOT);
    EXPECT_EQ(plain_call(sceNpTrophyDestroyHandle, h), 0u);
    EXPECT_EQ(plain_call(sceNpTrophyDestroyHandle, h), BAD_HANDLE);
    EXPECT_EQ(plain_call(sceNpTrophyDestroyContext, 1), 0u);
    EXPECT_EQ(plain_call(sceNpTrophyDestroyContext, 1), BAD_CTX);
    // The code changes from NOT_REGISTERED to BAD_CTX once the context itself is gone.
    EXPECT_EQ(plain_call(sceNpTrophyGetGameInfo, 1, 0, 0, 0), BAD_CTX);

    // Term clears everything in memory.
    EXPECT_EQ(plain_call(sceNpTrophyTerm), 0u);
    EXPECT_EQ(plain_call(sceNpTrophyInit), 0u);
    EXPECT_EQ(create_ctx("NPWR00001_00"), 1u);
}

TEST_F(Trophy, RegistrationRefusesWithoutAWayToCallTheGuest) {
    EXPECT_EQ(plain_call(sceNpTrophyInit), 0u);
    const uint32_t ctx = create_ctx();
    const uint32_t h = create_handle();
    // No GuestCallback is created in this test; a caller left installed would make the
    // registration below run guest code.
    ASSERT_EQ(g_ps3_guest_caller, nullptr);
    EXPECT_EQ(plain_call(sceNpTrophyRegisterContext, ctx, h, 0x0A3F0000, 0, 0), NO_CALLER);
    // The context survives the refusal but is not marked as registered.
    EXPECT_EQ(plain_call(sceNpTrophyGetGameInfo, ctx, 0, 0, 0), NOT_REGISTERED);
}

TEST_F(Trophy, StatusInstalledComesAtOnceAndProcessingCompleteAtTheNextCheck) {
    kt::GuestCallback cb;
    EXPECT_EQ(plain_call(sceNpTrophyInit), 0u);
    const uint32_t ctx = create_ctx();
    const uint32_t h = create_handle();
    kt::StdCapture out(1);
    EXPECT_EQ(plain_call(sceNpTrophyRegisterContext, ctx, h, cb.opd(), CB_ARG, 0), 0u);
    EXPECT_EQ(out.take(), "[sceNpTrophy] RegisterContext(ctx=1, handle=1, statusCb=0x0A3F0000, arg=0x00C0FFEE) -> "
                          "loaded saved data\n");
    // No callback check has run yet, so this call was made from inside RegisterContext.
    ASSERT_EQ(cb.calls.size(), 1u);
    // The guest receives the context, the status, two zeros and its own argument; status 3 comes
    // first and 8 follows.
    EXPECT_EQ(cb.calls[0], (kt::GuestCallback::args{ctx, 3, 0, 0, CB_ARG, 0, 0, 0}));
    plain_call(cellSysutilCheckCallback);
    ASSERT_EQ(cb.calls.size(), 2u);
    EXPECT_EQ(cb.calls[1], (kt::GuestCallback::args{ctx, 8, 0, 0, CB_ARG, 0, 0, 0}));
    // The queued status is delivered once, so another check adds nothing.
    plain_call(cellSysutilCheckCallback);
    EXPECT_EQ(cb.calls.size(), 2u);
}

TEST_F(Trophy, ACallbackThatTearsTheContextDownEndsTheRegistration) {
    kt::GuestCallback cb;
    EXPECT_EQ(plain_call(sceNpTrophyInit), 0u);
    const uint32_t ctx = create_ctx();
    const uint32_t h = create_handle();
    // Destroys the context from within its own status call, while RegisterContext is still
    // running.
    cb.on_call = [&](const kt::GuestCallback::args& a) {
        if (a[1] == 3) plain_call(sceNpTrophyDestroyContext, ctx);
        return 0;
    };
    // The context has to be looked up again after the callback returns, or a destroyed one would
    // be marked as registered.
    EXPECT_EQ(plain_call(sceNpTrophyRegisterContext, ctx, h, cb.opd(), 0, 0), BAD_CTX);
    // Would deliver status 8 if the registration had queued it in spite of its failure.
    plain_call(cellSysutilCheckCallback);
    EXPECT_EQ(cb.calls.size(), 1u) << "no second call queued";
}

TEST_F(Trophy, TheStoragePathTakesOnlyGuestDevicePaths) {
    const std::string hdd0 = dir.path() + "/hdd0";
    // Gives /dev_hdd0 a host folder inside the temporary one, so the accepted path below can be
    // found there.
    kt::set_switch("PS3_HDD0_ROOT", hdd0.c_str());
    EXPECT_EQ(plain_call(sceNpTrophySetStoragePath, 0), 0u) << "no folder: nothing changes";
    const std::string host = dir.path() + "/host";
    // A host path, a root without a device, a relative path, and a parent step in the middle and
    // at the end.
    for (std::string bad : {host, std::string("/"), std::string("../x"), std::string("/dev_hdd0/../x"),
                            std::string("/dev_hdd0/a/..")}) {
        kt::poke_bytes(TEXT, bad.c_str(), bad.size() + 1);
        EXPECT_EQ(plain_call(sceNpTrophySetStoragePath, TEXT), BAD_ARG) << bad;
    }
    EXPECT_EQ(plain_call(sceNpTrophySetStoragePath, 0xDFFFFFFF), BAD_ARG) << "a text leaving guest memory";
    kt::GuestCallback cb;
    const uint32_t ctx = ready(cb);
    EXPECT_EQ(unlock(ctx, 1), 0u);
    EXPECT_TRUE(exists(file())) << "refused folders left the game-data folder in place";
    EXPECT_FALSE(exists(host));
    EXPECT_FALSE(exists(dir.path() + "/x"));

    const char good[] = "/dev_hdd0/home/00000001/trophy";
    kt::poke_bytes(TEXT, good, sizeof good);
    EXPECT_EQ(plain_call(sceNpTrophySetStoragePath, TEXT), 0u);
    // The new folder has no file yet, so trophy 1 can come only from the context's memory.
    EXPECT_EQ(unlock(ctx, 2), 0u);
    EXPECT_EQ(parsed(read_file(hdd0 + "/home/00000001/trophy/KESTRUNE1.json")).size(), 2u)
        << "the file, re-read from the new folder, gained trophy 2 on top of what the context held";
}

TEST_F(Trophy, AConfiguredSetCountsGradesAndUnlocksThePlatinumLast) {
    // Indexed by trophy id: id 1 has grade 1, the platinum, and id 0 has grade 4, bronze.
    const uint8_t grades[] = {4, 1, 3, 2};
    std::vector<std::pair<int32_t, int32_t>> hook;
    // The hook is passed as a lambda without captures, which cannot reach a local variable, so it
    // finds the vector through this static pointer.
    static std::vector<std::pair<int32_t, int32_t>>* s_hook;
    s_hook = &hook;
    // Configured with a _00 suffix, while the contexts below use no suffix or _01; the set applies
    // to them all the same.
    ps3_trophy_configure_set("KESTRUNE1_00", grades, 4, [](int32_t id, int32_t already) {
        s_hook->push_back({id, already});
    });
    kt::GuestCallback cb;
    const uint32_t ctx = ready(cb);
    EXPECT_EQ(plain_call(sceNpTrophyGetGameInfo, ctx, 0, DETAILS, 0), 0u);
    for (uint32_t i = 0; i < 5; i++) EXPECT_EQ(kt::peek32(DETAILS + 4 * i), (std::vector<uint32_t>{4, 1, 1, 1, 1})[i]);
    // The platinum cannot be unlocked by request; it comes with the last of the other trophies.
    EXPECT_EQ(unlock(ctx, 1), PLATINUM);
    EXPECT_EQ(unlock(ctx, 4), BAD_ARG) << "beyond the configured count";
    EXPECT_EQ(unlock(ctx, 0, OUT), 0u);
    // Trophies 2 and 3 are still locked, so no platinum is reported.
    EXPECT_EQ((int32_t)kt::peek32(OUT), -1);
    EXPECT_EQ(unlock(ctx, 2, OUT), 0u);
    EXPECT_EQ(unlock(ctx, 3, OUT), 0u);
    EXPECT_EQ(kt::peek32(OUT), 1u) << "the last trophy brought the platinum";
    EXPECT_EQ(info(ctx, 1).second, 1u);
    // The platinum is stored like any other trophy, which makes four entries from three successful
    // calls.
    EXPECT_EQ(parsed(read_file(file())).size(), 4u);
    // The hook hears of the platinum after the trophy that completed the set, and hears nothing of
    // the two refused unlocks.
    EXPECT_EQ(hook, (std::vector<std::pair<int32_t, int32_t>>{{0, 0}, {2, 0}, {3, 0}, {1, 0}}));

    hook.clear();
    ready_more(cb, "KESTRUNE1_01");
    // Registration replays the trophies loaded from the file in id order, with the second value 1
    // marking them as already unlocked.
    EXPECT_EQ(hook, (std::vector<std::pair<int32_t, int32_t>>{{0, 1}, {1, 1}, {2, 1}, {3, 1}}));

    // Another communication id, and a count above 128, are unconfigured.
    ps3_trophy_configure_set("KESTRUNE1", grades, 129, nullptr);
    const uint32_t other = ready_more(cb, "KESTRUNE2");
    const uint32_t wide = ready_more(cb, "KESTRUNE1");
    for (uint32_t c : {other, wide}) {
        EXPECT_EQ(plain_call(sceNpTrophyGetTrophyUnlockState, c, 0, DATA, OUT2), 0u);
        // Both contexts fall back to 128 trophies, where the configured set would have given 4 and
        // the oversized one 129.
        EXPECT_EQ(kt::peek32(OUT2), 128u);
    }
}

}  // namespace
