// The cellSaveData entry points: the list flow's selection (the game's new
// data, PS3_SAVEDATA_CHOICE, the host chooser and the fallbacks), the
// fixed flow with new slots, the automatic, list-automatic and delete
// flows, the context rows with their ninth argument, and the folder-name
// rule every flow holds the game to.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "fresh_process.h"
#include "kit.h"
#include "runtime/core/cell_result.h"
#include "runtime/core/hle_registry.h"
#include "runtime/core/ps3_nid.h"
#include "runtime/hle/sysutil/cellSaveData.h"
#include "runtime/hle/sysutil/savedata_exec.h"
#include "savedata_kit.h"

// Each flow lists the saves under a temporary root, shows them to the game's select callback and
// acts on the folder that results. Save and load flows hand that folder to the game's status
// callback, whose view is kept in game.seen; delete flows remove it and report to the done
// callback. A test scripts the answers in the fixture's fields before calling an entry point, and
// the select callback writes them into guest memory when it runs. The automatic flows skip
// selection and take the folder name as an argument.
uint64_t cellSaveDataListSave2(PS3_HLE_PARAMS);
uint64_t cellSaveDataListLoad2(PS3_HLE_PARAMS);
uint64_t cellSaveDataFixedSave2(PS3_HLE_PARAMS);
uint64_t cellSaveDataFixedLoad2(PS3_HLE_PARAMS);
uint64_t cellSaveDataAutoSave2(PS3_HLE_PARAMS);
uint64_t cellSaveDataAutoLoad2(PS3_HLE_PARAMS);
uint64_t cellSaveDataListDelete(PS3_HLE_PARAMS);
uint64_t cellSaveDataFixedDelete(PS3_HLE_PARAMS);
uint64_t cellSaveDataDelete(PS3_HLE_PARAMS);

namespace {

constexpr uint32_t SETBUF = kt::SaveGame::SETBUF;
constexpr uint32_t SETLIST = 0x0A103000;  // sort type, sort order, prefix address
constexpr uint32_t PREFIX = 0x0A103100;
constexpr uint32_t NEWDATA = 0x0A104000;  // the new-data record; its name at +0x100
// Each kind of name has its own offset: the fixed folder at 0, the focus at 0x100, the fixed list
// at 0x200 and names passed as arguments from 0x400. Names used in the same call therefore do not
// overwrite each other.
constexpr uint32_t TEXTS = 0x0A105000;    // names the game hands over
constexpr uint32_t DIRBUF = 0x0A200000;   // the game's directory list buffer
constexpr uint32_t STACK = 0x0A300000;    // r1 of the context rows

// What the game's list callback answers.
struct ListAnswer {
    int32_t result = 0;
    // An empty name leaves its pointer in the answer untouched, which is how a test says the game
    // did not offer it.
    std::string new_name, focus_name, fixed_name;
    uint32_t focus_pos = 0;
};

// What the host chooser was asked, and its scripted answer.
struct ChooserCall {
    // The starting values cannot come from a real call. The focus starts at -2 because -1 is a
    // genuine value, meaning no focus.
    int is_save = -1, count = -1, focus = -2;
    std::string new_name, first;
};
// The chooser is a plain function without a context argument, so its record and its script have to
// be globals. SetUp resets only the record; a test that installs the chooser must set the answer
// and the name itself.
ChooserCall g_asked;
int g_chooser_answer = 0;
std::string g_chooser_name;

int test_chooser(int is_save, const ps3_savedata_detail* records, int count, int focus, const char* new_name,
                 char* out, int out_size) {
    g_asked.is_save = is_save;
    g_asked.count = count;
    g_asked.focus = focus;
    // Tells a null name apart from an empty one.
    g_asked.new_name = new_name ? new_name : "<none>";
    // The first record is read only when there is one.
    g_asked.first = count > 0 ? records[0].dir_name : "";
    // A name too long for the buffer fills it without a NUL.
    const size_t n = std::min(g_chooser_name.size() + 1, (size_t)out_size);
    // For "SAVE-B" this copies 7 bytes, terminator included.
    memcpy(out, g_chooser_name.c_str(), n);
    return g_chooser_answer;
}

// Holds the save root, the scripted game and both callbacks for one test. The callbacks read these
// fields at the moment they run, so a field may be changed between two calls.
class SaveEntry : public kt::GuestMemoryTest {
protected:
    kt::SaveRoot sr;
    kt::SaveGame game;
    kt::GuestCallback select{0x0A3F0020, 0x00013F20};  // funcList or funcFixed
    kt::GuestCallback done{0x0A3F0030, 0x00013F30};    // funcDone
    ListAnswer answer;
    // funcFixed's answer: result, folder name, option.
    int32_t fixed_result = 0;
    std::string fixed_dir;
    uint32_t fixed_option = 0;
    std::vector<std::string> listed;  // the directory list the callback was shown
    // The total the callback was told, kept apart from the entries it could read, so a test can
    // check that the two agree.
    uint32_t dir_num = 0;

    void SetUp() override {
        // Clears the whole list request, so by default there is no prefix and both sort words are
        // zero.
        vm_fill_guest(SETLIST, 0, 0x200);
        // Room for 64 directory entries of 48 bytes each.
        game.set_buf(0, 0, 64 * 48, DIRBUF);
        // The chooser and the choice setting both outlive a test; either one left over would
        // decide the selection in the next.
        ps3_savedata_set_chooser(nullptr);
        g_asked = ChooserCall{};
        kt::set_switch("PS3_SAVEDATA_CHOICE", nullptr);
        // The arguments are the addresses of the result word, the data shown to the game and the
        // answer to fill in.
        select.on_call = [this](const kt::GuestCallback::args& a) {
            const uint32_t cb = (uint32_t)a[0], get = (uint32_t)a[1], set = (uint32_t)a[2];
            dir_num = kt::peek32(get);
            listed.clear();
            // The number of entries is at offset 4 and their address at offset 8, while offset 0
            // holds the number of folders.
            const uint32_t n = kt::peek32(get + 4), at = kt::peek32(get + 8);
            // Entries are 48 bytes apart with the name in the first 32; c_str() cuts it at its
            // terminator.
            for (uint32_t i = 0; i < n; i++) listed.push_back(kt::peek_bytes(at + 48 * i, 32).c_str());
            answer_into(cb, set);
            // The decision travels in the result word written above, not in this return value.
            return 0;
        };
        done.on_call = [](const kt::GuestCallback::args&) { return 0; };
    }

    // Fills the list or fixed callback's answer: a list answer when a
    // list-set is being filled (funcList), else the fixed answer.
    void answer_into(uint32_t cb, uint32_t set) {
        if (list_mode) {
            poke_list_set(cb, set);
        } else {
            kt::poke32(cb, (uint32_t)fixed_result);
            kt::poke_bytes(TEXTS, fixed_dir.c_str(), fixed_dir.size() + 1);
            // No name gives a null pointer, as from a game that chose nothing.
            kt::poke32(set + 0, fixed_dir.empty() ? 0 : TEXTS);
            kt::poke32(set + 8, fixed_option);
        }
    }
    void poke_list_set(uint32_t cb, uint32_t set) {
        // Must be read before the first write below: it records whether the 24 bytes arrived
        // cleared, so that fields the game leaves alone count as absent.
        list_set_zero = kt::peek_bytes(set, 24) == std::string(24, '\0');
        kt::poke32(cb, (uint32_t)answer.result);
        kt::poke32(set + 0, answer.focus_pos);
        if (!answer.focus_name.empty()) {
            kt::poke_bytes(TEXTS + 0x100, answer.focus_name.c_str(), answer.focus_name.size() + 1);
            kt::poke32(set + 4, TEXTS + 0x100);
        }
        if (!answer.fixed_name.empty()) {
            // Clears the full 48-byte entry, so the tail of a longer name from an earlier call
            // cannot remain.
            vm_fill_guest(TEXTS + 0x200, 0, 48);
            kt::poke_bytes(TEXTS + 0x200, answer.fixed_name.c_str(), answer.fixed_name.size() + 1);
            // One entry in the fixed list, whose address follows in the next word.
            kt::poke32(set + 8, 1);
            kt::poke32(set + 12, TEXTS + 0x200);
        }
        if (!answer.new_name.empty()) {
            kt::poke_bytes(NEWDATA + 0x100, answer.new_name.c_str(), answer.new_name.size() + 1);
            // The new-data record points to its name at offset 4, and the answer points to the
            // record at offset 16.
            kt::poke32(NEWDATA + 4, NEWDATA + 0x100);
            kt::poke32(set + 16, NEWDATA);
        }
    }

    // Set by list() and fixed(). A test that calls an entry point directly must set it first, or
    // the callback fills in the wrong layout.
    bool list_mode = true;
    bool list_set_zero = false;

    uint32_t list(uint64_t (*fn)(PS3_HLE_PARAMS), uint32_t user_data = 0) {
        list_mode = true;
        // Cut to 32 bits so the result compares with the error codes even if its high word is set.
        return (uint32_t)fn(1, SETLIST, SETBUF, select.opd(), game.stat.opd(), 0, 0, user_data);
    }
    uint32_t fixed(uint64_t (*fn)(PS3_HLE_PARAMS)) {
        list_mode = false;
        return (uint32_t)fn(1, SETLIST, SETBUF, select.opd(), game.stat.opd(), 0, 0, 0);
    }
    // Returns the address, so it can stand inside an argument list. Two names needed at once must
    // be given different addresses.
    uint32_t text(const std::string& s, uint32_t at = TEXTS + 0x400) {
        kt::poke_bytes(at, s.c_str(), s.size() + 1);
        return at;
    }
    // Three saves listed oldest first: SAVE-A, SAVE-B, SAVE-C.
    void three_saves() {
        // Explicit times fix the order; folders made in the same instant could otherwise tie.
        kt::SaveRoot::set_mtime(sr.save("SAVE-A"), 1000);
        kt::SaveRoot::set_mtime(sr.save("SAVE-B"), 2000);
        kt::SaveRoot::set_mtime(sr.save("SAVE-C"), 3000);
        kt::poke32(SETLIST + 4, 1);  // ascending
    }
};

TEST_F(SaveEntry, TheChoiceSettingPicksCancelsOrNamesAFolder) {
    three_saves();
    struct row {
        const char* choice;
        uint32_t rc;
        const char* dir;  // what funcStat saw; null: not called
        uint32_t is_new;
    };
    // The list is ascending, so "last" is the newest save. A number is an index from 0, which
    // makes "1" SAVE-B and "5" out of range, hence a cancel. Another valid name is taken as a
    // folder and is new if it does not exist. "new" cancels here because the game offered no new
    // data.
    const row rows[] = {
        {"cancel", 1, nullptr, 0}, {"last", 0, "SAVE-C", 0},    {"first", 0, "SAVE-A", 0},
        {"1", 0, "SAVE-B", 0},     {"5", 1, nullptr, 0},        {"NEW-SLOT", 0, "NEW-SLOT", 1},
        {"new", 1, nullptr, 0},    {"..", CELL_SAVEDATA_ERROR_PARAM, nullptr, 0},
    };
    for (const row& r : rows) {
        kt::set_switch("PS3_SAVEDATA_CHOICE", r.choice);
        // Reset for each row, or a cancelled row would pass or fail on what the previous one left.
        game.stat.calls.clear();
        game.seen = {};
        kt::StdCapture out(1);
        EXPECT_EQ(list(cellSaveDataListLoad2), r.rc) << r.choice;
        const std::string text = out.take();
        // The game sees the full list even when the setting cancels, so the setting is applied
        // after the callback.
        EXPECT_EQ(listed, (std::vector<std::string>{"SAVE-A", "SAVE-B", "SAVE-C"})) << r.choice;
        if (r.rc == 1) {
            EXPECT_NE(text.find("[cellSaveData] funcList: selection cancelled\n"), std::string::npos) << r.choice;
        }
        if (!r.dir) {
            EXPECT_TRUE(game.stat.calls.empty()) << r.choice;
            continue;
        }
        EXPECT_EQ(game.seen.dir, r.dir) << r.choice;
        EXPECT_EQ(game.seen.is_new, r.is_new) << r.choice;
    }
    // Reflects the last row's callback only, since each call records it again.
    EXPECT_TRUE(list_set_zero);
}

TEST_F(SaveEntry, ASaveToTheGamesNewDataAsksNoChooser) {
    three_saves();
    ps3_savedata_set_chooser(test_chooser);
    g_chooser_answer = 1;
    // The chooser would pick an existing save, so reaching NEW-00 below means it had no say.
    g_chooser_name = "SAVE-B";
    answer.new_name = "NEW-00";
    kt::StdCapture out(1);
    ASSERT_EQ(list(cellSaveDataListSave2), 0u);
    EXPECT_NE(out.take().find("[cellSaveData] funcList returned cbResult.result=0 fixed=0 newData=yes -> 'NEW-00'\n"),
              std::string::npos);
    EXPECT_EQ(game.seen.dir, "NEW-00");
    EXPECT_EQ(g_asked.count, -1);  // never called

    // A load asks the chooser, which is told of the new name and the saves.
    game.seen = {};
    ASSERT_EQ(list(cellSaveDataListLoad2), 0u);
    EXPECT_EQ(game.seen.dir, "SAVE-B");
    EXPECT_EQ(g_asked.is_save, 0);
    EXPECT_EQ(g_asked.count, 3);
    EXPECT_EQ(g_asked.first, "SAVE-A");
    EXPECT_EQ(g_asked.new_name, "NEW-00");
}

TEST_F(SaveEntry, TheChoosersAnswers) {
    three_saves();
    ps3_savedata_set_chooser(test_chooser);
    struct row {
        int answer;
        const char* name;
        uint32_t rc;
        const char* dir;
    };
    // Longer than the 32 bytes of the output buffer. It must outlive the table, which keeps only a
    // pointer to its characters.
    const std::string long_name(40, 'L');
    const row rows[] = {
        {-1, "", 0, "SAVE-A"},                            // no decision: the first listed save
        {0, "SAVE-C", 1, nullptr},                        // cancelled
        {1, "SAVE-C", 0, "SAVE-C"},
        {1, "..", CELL_SAVEDATA_ERROR_PARAM, nullptr},
        {1, long_name.c_str(), CELL_SAVEDATA_ERROR_PARAM, nullptr},  // 32 bytes, no NUL
    };
    for (const row& r : rows) {
        g_chooser_answer = r.answer;
        g_chooser_name = r.name;
        game.stat.calls.clear();
        game.seen = {};
        EXPECT_EQ(list(cellSaveDataListLoad2), r.rc) << r.answer << r.name;
        if (r.dir) {
            EXPECT_EQ(game.seen.dir, r.dir) << r.answer << r.name;
        } else {
            EXPECT_TRUE(game.stat.calls.empty()) << r.answer << r.name;
        }
        // With no focus name and position 0 the chooser is told -1, not the index of the first
        // save.
        EXPECT_EQ(g_asked.focus, -1);
    }
    // The game's focus reaches the chooser as an index.
    answer.focus_name = "SAVE-B";
    // An answer of -1 leaves the decision to the game's own data.
    g_chooser_answer = -1;
    ASSERT_EQ(list(cellSaveDataListLoad2), 0u);
    // SAVE-B is second in the ascending list, hence index 1.
    EXPECT_EQ(g_asked.focus, 1);
    EXPECT_EQ(game.seen.dir, "SAVE-B");  // the focus is the fallback
    answer.focus_name.clear();
    answer.focus_pos = 2;  // the newest
    ASSERT_EQ(list(cellSaveDataListLoad2), 0u);
    // The newest save is the last of three in ascending order, hence index 2.
    EXPECT_EQ(g_asked.focus, 2);
}

TEST_F(SaveEntry, WithoutAChoiceTheGamesAnswersDecide) {
    three_saves();
    struct row {
        ListAnswer a;
        uint32_t rc;
        const char* dir;
    };
    // Each answer offers something of lower rank next to the expected one. The fixed list beats
    // new data, new data beats the focus, and the focus beats the first listed save. A negative
    // result ends the flow before the status callback.
    ListAnswer fixed_first, new_then_focus, focus, nothing, failed;
    fixed_first.fixed_name = "SAVE-C";
    fixed_first.new_name = "SAVE-B";
    new_then_focus.new_name = "LOAD-NEW";
    new_then_focus.focus_name = "SAVE-B";
    focus.focus_name = "SAVE-B";
    failed.result = -1;
    const row rows[] = {
        {fixed_first, 0, "SAVE-C"}, {new_then_focus, 0, "LOAD-NEW"}, {focus, 0, "SAVE-B"},
        {nothing, 0, "SAVE-A"},     {failed, CELL_SAVEDATA_ERROR_CBRESULT, nullptr},
    };
    for (const row& r : rows) {
        answer = r.a;
        game.stat.calls.clear();
        game.seen = {};
        EXPECT_EQ(list(cellSaveDataListLoad2), r.rc);
        if (r.dir) {
            EXPECT_EQ(game.seen.dir, r.dir);
        } else {
            EXPECT_TRUE(game.stat.calls.empty());
        }
    }
}

TEST_F(SaveEntry, AListMaximumOfZeroListsUpTo2048) {
    // Two more than the limit, so the cut is visible.
    for (int i = 0; i < 2050; i++) {
        char name[32];
        snprintf(name, sizeof name, "MANY-%04d", i);
        const std::string p = sr.path(name);
        mkdir(p.c_str(), 0755);
        kt::write_file(p + "/PARAM.SFO", "TITLE=many\n");
    }
    // Room for 4096 entries, so the buffer is not what limits the list.
    game.set_buf(0, 0, 4096 * 48, DIRBUF);
    // Cancelling ends each call once the list has been shown, which is all this test needs.
    kt::set_switch("PS3_SAVEDATA_CHOICE", "cancel");
    EXPECT_EQ(list(cellSaveDataListLoad2), 1u);
    EXPECT_EQ(dir_num, 2048u);
    EXPECT_EQ(listed.size(), 2048u);
    // A maximum of 5 is the game's.
    game.set_buf(0, 5, 4096 * 48, DIRBUF);
    EXPECT_EQ(list(cellSaveDataListLoad2), 1u);
    // Both the reported number and the entries obey the game's maximum.
    EXPECT_EQ(dir_num, 5u);
    EXPECT_EQ(listed.size(), 5u);
}

TEST_F(SaveEntry, AFixedSaveOntoATakenSlotGoesToTheFirstFreeOne) {
    kt::set_switch("PS3_SAVEDATA_NEW_SLOT_FIXED", "1");
    sr.full("GAME-02");
    // Lists at most ten folders.
    game.set_buf(0, 10);
    fixed_dir = "GAME-02";
    kt::StdCapture out(1);
    ASSERT_EQ(fixed(cellSaveDataFixedSave2), 0u);
    // The search begins at 00 and not after the taken 02, so GAME-00 is used although a higher
    // number was asked for.
    EXPECT_NE(out.take().find("[cellSaveData] savedata_fixed: 'GAME-02' exists, saving to new slot 'GAME-00'\n"
                              "[cellSaveData] savedata_fixed: proceeding with dir='GAME-00' (1 listed)\n"),
              std::string::npos);
    EXPECT_EQ(game.seen.dir, "GAME-00");
    EXPECT_EQ(listed, (std::vector<std::string>{"GAME-02"}));
    // A fixed load keeps its folder.
    ASSERT_EQ(fixed(cellSaveDataFixedLoad2), 0u);
    // The setting moves saves only; a load sent to a new slot would find nothing there.
    EXPECT_EQ(game.seen.dir, "GAME-02");
}

TEST_F(SaveEntry, FixedAutomaticAndListAutomaticResults) {
    sr.save("GAME-00");
    fixed_dir = "GAME-00";
    fixed_result = 2;
    // A result of 2 ends the flow as a success without calling the status callback.
    EXPECT_EQ(fixed(cellSaveDataFixedLoad2), 0u);
    EXPECT_TRUE(game.stat.calls.empty());
    fixed_result = -4;
    kt::StdCapture out(1);
    // All negative results tried here share one return code; the printed line tells which reason
    // the game gave.
    EXPECT_EQ(fixed(cellSaveDataFixedLoad2), CELL_SAVEDATA_ERROR_CBRESULT);
    EXPECT_NE(out.take().find("[cellSaveData] savedata_fixed: funcFixed: ERR_NODATA -- it found nothing it wanted in "
                              "our dirList (rc=0x8002B401)\n"),
              std::string::npos);
    fixed_result = 0;
    fixed_option = 2;
    // With the result back at 0, the option alone causes this refusal.
    EXPECT_EQ(fixed(cellSaveDataFixedLoad2), CELL_SAVEDATA_ERROR_PARAM);

    // ListAutoLoad's context row refuses an error dialog above 2.
    ppu_context ctx{};
    // Context rows take the guest's registers: r1 is the stack pointer and the arguments start at
    // r3, where the result also returns.
    ctx.gpr[1] = STACK;
    ctx.gpr[3] = 1;
    // One above the highest accepted error dialog value; everything else in the call is valid.
    ctx.gpr[4] = 3;
    ctx.gpr[5] = SETLIST;
    ctx.gpr[6] = SETBUF;
    ctx.gpr[7] = select.opd();
    ctx.gpr[8] = game.stat.opd();
    ps3_savedata_list_auto_load(&ctx);
    // Context rows put a 32-bit code into the register sign-extended, hence the chain of casts.
    EXPECT_EQ(ctx.gpr[3], (uint64_t)(int64_t)(int32_t)CELL_SAVEDATA_ERROR_PARAM);

    // AutoLoad2 treats no data as done; AutoSave2 does not.
    game.stat_result = -4;
    EXPECT_EQ(cellSaveDataAutoLoad2(1, text("NONE-00"), 0, SETBUF, game.stat.opd(), 0, 0, 0), 0u);
    // The status callback did run and saw a new folder, so the success above is its "no data"
    // answer turned into 0.
    EXPECT_EQ(game.seen.is_new, 1u);
    EXPECT_EQ(cellSaveDataAutoSave2(1, text("NONE-00"), 0, SETBUF, game.stat.opd(), 0, 0, 0),
              CELL_SAVEDATA_ERROR_NODATA);
    // The second argument is a null folder name.
    EXPECT_EQ(cellSaveDataAutoLoad2(1, 0, 0, SETBUF, game.stat.opd(), 0, 0, 0), CELL_SAVEDATA_ERROR_PARAM);
}

TEST_F(SaveEntry, DeletionRemovesOnlyWhatTheGameChose) {
    const std::string a = sr.full("GAME-00"), b = sr.full("GAME-01");
    kt::StdCapture out(1);
    EXPECT_EQ(cellSaveDataDelete(0, text("GAME-00"), 0, 0, 0, 0, 0, 0), 0u);
    EXPECT_NE(out.take().find("[cellSaveData] Delete(dir='GAME-00', container=0)\n"), std::string::npos);
    EXPECT_TRUE(kt::SaveRoot::exists(a));

    // The delete calls below bypass fixed(), so the layout is chosen by hand.
    list_mode = false;
    fixed_dir = "GAME-00";
    fixed_result = 1;
    // A result of 1 stops the deletion: the folder stays and the done callback is not called.
    EXPECT_EQ(cellSaveDataFixedDelete(SETLIST, SETBUF, select.opd(), done.opd(), 0, 0, 0, 0),
              CELL_SAVEDATA_ERROR_NODATA);
    EXPECT_TRUE(kt::SaveRoot::exists(a));
    EXPECT_TRUE(done.calls.empty());

    fixed_result = 0;
    // 99 is a value the flow does not report, so a callback that never ran would be noticed.
    uint32_t done_result = 99, done_size = 0;
    std::string done_dir;
    // Reads the record in the second argument: the result at 0, the folder name in 32 bytes at 4,
    // and the size at 36.
    done.on_call = [&](const kt::GuestCallback::args& d) {
        done_result = kt::peek32((uint32_t)d[1]);
        done_dir = kt::peek_bytes((uint32_t)d[1] + 4, 32).c_str();
        done_size = kt::peek32((uint32_t)d[1] + 36);
        return 0;
    };
    EXPECT_EQ(cellSaveDataFixedDelete(SETLIST, SETBUF, select.opd(), done.opd(), 0, 0, 0, 0), 0u);
    EXPECT_FALSE(kt::SaveRoot::exists(a));
    EXPECT_EQ(done_result, 0u);
    EXPECT_EQ(done_dir, "GAME-00");
    // Kilobytes rounded up: 2740 / 1024 is about 2.7.
    EXPECT_EQ(done_size, 3u);  // PARAM.SFO and DATA.BIN: 2,740 bytes
    EXPECT_TRUE(kt::SaveRoot::exists(b));

    list_mode = true;
    // In the list flow the focused save is the one deleted.
    answer.focus_name = "GAME-01";
    EXPECT_EQ(cellSaveDataListDelete(SETLIST, SETBUF, select.opd(), done.opd(), 0, 0, 0, 0), 0u);
    EXPECT_FALSE(kt::SaveRoot::exists(b));
    EXPECT_EQ(done_dir, "GAME-01");
    // Nothing left to choose: no data.
    answer.focus_name.clear();
    EXPECT_EQ(cellSaveDataListDelete(SETLIST, SETBUF, select.opd(), done.opd(), 0, 0, 0, 0),
              CELL_SAVEDATA_ERROR_NODATA);
}

TEST_F(SaveEntry, DotDotIsRefusedInEveryFlowAndTheRootsParentStays) {
    // Following ".." from the save root would lead here, so a surviving marker shows that no flow
    // wrote or deleted outside the root.
    kt::write_file(sr.parent() + "/MARKER", "keep");
    sr.full("GAME-00");
    // Kept apart from TEXTS itself, which the fixed callback overwrites.
    const uint32_t dots = text("..", TEXTS + 0x800);
    struct row {
        const char* flow;
        // The rows capture the fixture and the local address, which a plain function pointer could
        // not hold.
        std::function<uint32_t()> call;
        uint32_t rc;
    };
    const row rows[] = {
        {"list save, new data",
         [&] {
             // Clears names left by earlier rows, as one of higher rank would decide instead.
             answer = ListAnswer{};
             answer.new_name = "..";
             return list(cellSaveDataListSave2);
         },
         CELL_SAVEDATA_ERROR_PARAM},
        {"list load, fixed list",
         [&] {
             answer = ListAnswer{};
             answer.fixed_name = "..";
             return list(cellSaveDataListLoad2);
         },
         CELL_SAVEDATA_ERROR_PARAM},
        {"fixed save",
         [&] {
             fixed_dir = "..";
             return fixed(cellSaveDataFixedSave2);
         },
         CELL_SAVEDATA_ERROR_PARAM},
        {"auto save", [&] { return (uint32_t)cellSaveDataAutoSave2(1, dots, 0, SETBUF, game.stat.opd(), 0, 0, 0); },
         CELL_SAVEDATA_ERROR_PARAM},
        {"auto load", [&] { return (uint32_t)cellSaveDataAutoLoad2(1, dots, 0, SETBUF, game.stat.opd(), 0, 0, 0); },
         CELL_SAVEDATA_ERROR_PARAM},
        {"list delete",
         [&] {
             list_mode = true;
             answer = ListAnswer{};
             answer.focus_name = "..";
             return (uint32_t)cellSaveDataListDelete(SETLIST, SETBUF, select.opd(), done.opd(), 0, 0, 0, 0);
         },
         CELL_SAVEDATA_ERROR_PARAM},
        {"fixed delete",
         [&] {
             list_mode = false;
             fixed_dir = "..";
             return (uint32_t)cellSaveDataFixedDelete(SETLIST, SETBUF, select.opd(), done.opd(), 0, 0, 0, 0);
         },
         CELL_SAVEDATA_ERROR_CBRESULT},
    };
    // Every row must fail before the status callback. The fixed delete reports the bad name as a
    // callback error, where the other flows call it a bad parameter.
    for (const row& r : rows) {
        game.stat.calls.clear();
        EXPECT_EQ(r.call(), r.rc) << r.flow;
        EXPECT_TRUE(game.stat.calls.empty()) << r.flow;
        EXPECT_EQ(kt::read_file(sr.parent() + "/MARKER"), "keep") << r.flow;
        EXPECT_TRUE(kt::SaveRoot::exists(sr.path("GAME-00/DATA.BIN"))) << r.flow;
    }
    // Checked once at the end, since nothing clears the record of done calls between rows.
    EXPECT_TRUE(done.calls.empty());
}

TEST_F(SaveEntry, TheContextRowsTakeTheNinthArgumentFromTheStack) {
    // The rows are looked up by their identifier below, so they must be registered first.
    cellSaveData_register_ctx_handlers();
    for (const char* name : {"cellSaveDataUserAutoLoad", "cellSaveDataUserAutoSave", "cellSaveDataListAutoSave"}) {
        const ps3_hle_target t = ps3_hle_find(ps3_compute_nid(name));
        // Has to stop the test on failure, because the next line follows the pointer.
        ASSERT_NE(t.ctx, nullptr) << name;
        EXPECT_STREQ(t.ctx->name, name);
    }
    EXPECT_EQ(ps3_compute_nid("cellSaveDataListAutoLoad"), 0x21425307u);

    // Eight arguments travel in registers. The ninth lies on the stack after a 48-byte header and
    // eight 8-byte slots: 48 + 64 = 112 above r1.
    kt::poke64(STACK + 112, 0x12345678);
    ppu_context ctx{};
    ctx.gpr[1] = STACK;
    ctx.gpr[3] = 1;
    ctx.gpr[4] = 7;  // user id
    ctx.gpr[5] = text("USER-00");
    ctx.gpr[7] = SETBUF;
    ctx.gpr[8] = game.stat.opd();
    kt::StdCapture out(1);
    ps3_hle_find(ps3_compute_nid("cellSaveDataUserAutoSave")).ctx->fn(&ctx);
    const std::string text_out = out.take();
    EXPECT_EQ(ctx.gpr[3], 0u);
    // The ninth argument reaches the game's callback unchanged as its user data.
    EXPECT_EQ(game.user, (std::vector<uint32_t>{0x12345678}));
    EXPECT_NE(text_out.find("[cellSaveData] UserAutoSave(user=7, userdata=0x12345678)\n"
                            "[cellSaveData] AutoSave(version=1, dir='USER-00')\n"),
              std::string::npos);
    if (!kt::sharing_process()) {  // the first ninth argument of the process shows the stack
        EXPECT_NE(text_out.find("    SP+112 = 0x0000000012345678   <- taking as arg9 (userdata)\n"), std::string::npos);
    }

    // ListAutoSave runs the fixed flow with the same ninth argument.
    list_mode = false;
    fixed_dir = "LIST-00";
    // Differs from the first value, so a ninth argument remembered from the earlier call would be
    // caught.
    kt::poke64(STACK + 112, 0x0BADF00D);
    // Register 3 now holds the previous call's result, so the version must be loaded again. The
    // other registers are refilled because this function orders its arguments differently.
    ctx.gpr[3] = 1;
    ctx.gpr[4] = 0;
    ctx.gpr[5] = SETLIST;
    ctx.gpr[6] = SETBUF;
    ctx.gpr[7] = select.opd();
    ctx.gpr[8] = game.stat.opd();
    ctx.gpr[9] = 0;
    ps3_hle_find(ps3_compute_nid("cellSaveDataListAutoSave")).ctx->fn(&ctx);
    EXPECT_EQ(ctx.gpr[3], 0u);
    EXPECT_EQ(game.seen.dir, "LIST-00");
    // The list still holds the first call's value, so only the last one is compared.
    EXPECT_EQ(game.user.back(), 0x0BADF00Du);
}

}  // namespace
