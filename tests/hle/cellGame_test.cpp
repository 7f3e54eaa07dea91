// cellGame and cellGameExec: the identity read from the disc's PARAM.SFO,
// boot and content paths, installed game data, the data-check callback run
// through the real guest-call hook, parameters and exit parameters.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "fixtures.h"
#include "guest_callback.h"
#include "kit.h"
#include "runtime/core/hle_registry.h"
#include "runtime/core/stubs.h"
#include "runtime/hle/sysutil/cellGame.h"
#include "runtime/lv2/lv2_syscalls.h"
#include "sfo_file.h"

// Drives the library from the host side: each entry point is called as a plain function with guest
// addresses, and the tests then look at guest memory, host folders and captured log text. The
// fixture gives every test its own disc and hdd0 folders and resets the library afterwards,
// because the title, the title id, the game type and the last checked folder outlive a single
// call. Many steps therefore lean on earlier ones: a loaded PARAM.SFO decides the paths of a later
// boot check, and a data check names the folder that the next create call makes.
uint64_t cellGameBootCheck(PS3_HLE_PARAMS);
uint64_t cellGameContentPermit(PS3_HLE_PARAMS);
uint64_t cellGameDataCheck(PS3_HLE_PARAMS);
uint64_t cellGameDataCheckCreate2(PS3_HLE_PARAMS);
uint64_t cellHddGameCheck(PS3_HLE_PARAMS);
uint64_t cellGameSetParamString(PS3_HLE_PARAMS);
uint64_t cellGameGetParamString(PS3_HLE_PARAMS);
uint64_t cellGameCreateGameData(PS3_HLE_PARAMS);
uint64_t cellGameSetExitParam(PS3_HLE_PARAMS);
uint64_t cellGameGetExitParam(PS3_HLE_PARAMS);
uint64_t cellGameExitToShelf(PS3_HLE_PARAMS);

namespace {

constexpr uint32_t OUT = 0x0A100000;   // outputs the game hands in
constexpr uint32_t TEXT = 0x0A110000;  // guest texts
constexpr uint32_t PARAM_ERR = 0x8002CB07u;

// Arguments left out, and the last four of the eight, arrive as 0, which the entry points see as a
// null address or a zero value.
uint64_t call(uint64_t (*fn)(PS3_HLE_PARAMS), uint64_t a = 0, uint64_t b = 0, uint64_t c = 0, uint64_t d = 0) {
    return fn(a, b, c, d, 0, 0, 0, 0);
}

// Copies the terminating NUL as well. Calls that use the default address overwrite each other, so
// only the latest text is there to be read.
uint32_t text(const std::string& s, uint32_t at = TEXT) {
    kt::poke_bytes(at, s.c_str(), s.size() + 1);
    return at;
}

// Going through c_str() cuts the 256 bytes at the first NUL; otherwise the result would carry the
// bytes behind the text and no comparison would match.
std::string guest_str(uint32_t ea) { return kt::peek_bytes(ea, 256).c_str(); }

bool exists(const std::string& p) {
    struct stat st;
    return stat(p.c_str(), &st) == 0;
}

// Asks df, so that the expected figure comes from outside the library. tail drops the heading
// line, and -1 stands for a command that did not start or printed no number.
int64_t df_avail_kb(const std::string& path) {
    FILE* p = popen(("df -k --output=avail " + path + " | tail -1").c_str(), "r");
    long long v = -1;
    if (p) {
        if (fscanf(p, "%lld", &v) != 1) v = -1;
        pclose(p);
    }
    return v;
}

class CellGame : public kt::GuestMemoryTest {
protected:
    void SetUp() override {
        lv2_install_core_hooks();  // the callback stacks of guest calls
        // The hdd0 folder is named but not created, so a test can tell from its presence whether a
        // call made folders.
        kt::set_switch("PS3_HDD0_ROOT", (hdd0_.path() + "/hdd0").c_str());
        ppu_vfs_root = disc_.path().c_str();
        // 0xEE marks bytes the library has not written; a zero found later must have been stored
        // by the call.
        vm_fill_guest(OUT, 0xEE, 0x1000);
    }
    // Runs before the temporary folders are destroyed, so the file root no longer names the disc
    // folder once it is gone.
    void TearDown() override {
        cellGame_reset();
        ppu_vfs_root = ".";
    }
    // Loading prints to stdout, so callers hold a StdCapture around it.
    void load(const std::vector<kt::SfoEntry>& es) {
        kt::write_file(disc_.path() + "/PARAM.SFO", kt::sfo_file(es));
        cellGame_init_from_paramsfo((disc_.path() + "/PARAM.SFO").c_str());
    }
    // Refills the buffer first, so text from an earlier query cannot pass for the current answer.
    // The check is an EXPECT because a gtest ASSERT cannot be used in a function that returns a
    // value.
    std::string param(uint32_t id) {
        vm_fill_guest(OUT + 0x800, 0xEE, 0x200);
        EXPECT_EQ(call(cellGameGetParamString, id, OUT + 0x800, 0x100), 0u);
        return guest_str(OUT + 0x800);
    }
    kt::TempDir hdd0_, disc_;
};

TEST_F(CellGame, ReadsAllSixKeysAndKeepsTheIdentityForMalformedFiles) {
    const std::string sfo = disc_.path() + "/PARAM.SFO";
    const std::string good = kt::sfo_file({kt::sfo_text("TITLE_ID", "KXPA41862")});
    // The first two sit just outside the accepted sizes: 19 bytes is one short of the 20-byte SFO
    // header, and 1048577 is one byte more than 1 MiB.
    const std::pair<const char*, std::string> refused[] = {
        {"19 bytes", good.substr(0, 19)},
        {"over 1 MiB", good + std::string(1048577 - good.size(), '\0')},
        {"no magic", "\0PSG" + good.substr(4)},
    };
    for (const auto& r : refused) {
        SCOPED_TRACE(r.first);
        kt::write_file(sfo, r.second);
        kt::StdCapture out(1);
        cellGame_init_from_paramsfo(sfo.c_str());
        EXPECT_EQ(out.take(), "[cellGame] PARAM.SFO not read ('" + sfo + "'); keeping title id 'KXPA00000'\n");
        EXPECT_STREQ(cellGame_get_title_id(), "KXPA00000");
        EXPECT_STREQ(cellGame_get_title(), "Unknown Title");
    }
    {
        kt::StdCapture out(1);
        load({kt::sfo_text("APP_VER", "01.02"), kt::sfo_text("CATEGORY", "HG"), kt::sfo_text("PS3_SYSTEM_VER", "03.5500"),
              kt::sfo_text("TITLE", "Telvoro"), kt::sfo_text("TITLE_ID", "KXPA41862"), kt::sfo_text("VERSION", "01.01")});
        EXPECT_EQ(out.take(), "[cellGame] title id from PARAM.SFO ('" + sfo + "'): 'KXPA41862'\n"
                              "[cellGame] CATEGORY 'HG' -> game type 2\n");
    }
    EXPECT_STREQ(cellGame_get_title_id(), "KXPA41862");
    EXPECT_STREQ(cellGame_get_hdd_title_id(), "KXPA41862") << "installed game";
    EXPECT_EQ(param(0), "Telvoro");
    // The file has no separate entry for id 21; it answers with the same TITLE as id 0.
    EXPECT_EQ(param(21), "Telvoro");
    EXPECT_EQ(param(101), "01.01");
    EXPECT_EQ(param(105), "03.5500");
    EXPECT_EQ(param(106), "01.02");

    // A third character or lower case leaves the game type; an empty value
    // replaces nothing; a long value is cut at 255.
    for (const char* cat : {"HGX", "dg"}) {
        kt::StdCapture out(1);
        load({kt::sfo_text("CATEGORY", cat), kt::sfo_text("TITLE", ""), kt::sfo_text("TITLE_ID", "")});
        EXPECT_NE(out.take().find("-> game type 2\n"), std::string::npos) << cat;
    }
    EXPECT_STREQ(cellGame_get_hdd_title_id(), "KXPA41862");
    EXPECT_STREQ(cellGame_get_title(), "Telvoro");
    {
        kt::StdCapture out(1);
        load({kt::sfo_text("CATEGORY", "DG"), kt::sfo_text("TITLE", std::string(300, 'T'))});
    }
    EXPECT_EQ(cellGame_get_hdd_title_id(), nullptr) << "disc game";
    EXPECT_EQ(std::string(cellGame_get_title()), std::string(255, 'T'));
}

TEST_F(CellGame, BootCheckOfADiscGameReportsTheDiscAndCreatesNothing) {
    // Only the title id is set. With no CATEGORY loaded the type stays at its default, 1, the disc
    // game.
    cellGame_set_title_id("KXPA41862");
    kt::StdCapture out(1);
    const int64_t before = df_avail_kb(hdd0_.path());
    ASSERT_EQ(call(cellGameBootCheck, OUT, OUT + 4, OUT + 8, OUT + 0x20), 0u);
    EXPECT_EQ(kt::peek32(OUT), 1u);
    EXPECT_EQ(kt::peek32(OUT + 4), 0u);
    // The size is a signed 32-bit count of KB, hence the cast before widening.
    const int64_t free_kb = (int32_t)kt::peek32(OUT + 8);
    EXPECT_EQ((int32_t)kt::peek32(OUT + 12), -1);
    EXPECT_EQ(kt::peek32(OUT + 16), 0u);
    EXPECT_EQ(guest_str(OUT + 0x20), "KXPA41862");
    // Free space is that of the nearest existing folder: hdd0/game does not
    // exist, its temporary folder does. Other writers on the machine (builds
    // beside the tests) may move it between the readings around the call.
    const int64_t after = df_avail_kb(hdd0_.path());
    // The slack is 262144 KB, or 256 MiB, on either side of the two readings.
    const int64_t lo = std::min(before, after) - 262144, hi = std::max(before, after) + 262144;
    // Both bounds are capped at the largest signed 32-bit value, as the field is. With 3 TiB free,
    // 3221225472 KB, both become 2147483647 and the field must hold exactly that.
    EXPECT_GE(free_kb, std::min<int64_t>(lo, 2147483647));
    EXPECT_LE(free_kb, std::min<int64_t>(hi, 2147483647));
    EXPECT_GT(free_kb, 0);

    ASSERT_EQ(call(cellGameContentPermit, OUT + 0x100, OUT + 0x200), 0u);
    EXPECT_EQ(guest_str(OUT + 0x100), "/dev_bdvd/PS3_GAME");
    EXPECT_EQ(guest_str(OUT + 0x200), "/dev_bdvd/PS3_GAME/USRDIR");
    EXPECT_FALSE(exists(hdd0_.path() + "/hdd0"));
    EXPECT_FALSE(exists(disc_.path() + "/game"));
    EXPECT_EQ(out.take(),
              "[cellGame] BootCheck()\n"
              "[cellGame] content root (host /dev_hdd0/game): " + hdd0_.path() + "/hdd0/game\n"
              "[cellGame] BootCheck: type=1, titleId='KXPA41862'\n"
              "[cellGame] ContentPermit() -> /dev_bdvd/PS3_GAME\n");
}

TEST_F(CellGame, AnInstalledGameGetsItsFoldersAndHddPaths) {
    {
        kt::StdCapture out(1);
        load({kt::sfo_text("CATEGORY", "HG"), kt::sfo_text("TITLE_ID", "KXPA41862")});
    }
    ASSERT_EQ(call(cellGameBootCheck, OUT, OUT + 4, OUT + 8, OUT + 0x20), 0u);
    EXPECT_EQ(kt::peek32(OUT), 2u);
    ASSERT_EQ(call(cellGameContentPermit, OUT + 0x100, OUT + 0x200), 0u);
    EXPECT_EQ(guest_str(OUT + 0x100), "/dev_hdd0/game/KXPA41862");
    EXPECT_EQ(guest_str(OUT + 0x200), "/dev_hdd0/game/KXPA41862/USRDIR");
    // The folders are made twice, under the hdd0 root and under the file root that SetUp pointed
    // at the disc folder.
    EXPECT_TRUE(exists(hdd0_.path() + "/hdd0/game/KXPA41862/USRDIR"));
    EXPECT_TRUE(exists(disc_.path() + "/game/KXPA41862/USRDIR"));
}

TEST_F(CellGame, DataCheckAndCreateGameDataRefuseNamesThatLeaveTheFolder) {
    // A missing installed directory: 2 and a size of 0; then it exists.
    ASSERT_EQ(call(cellGameDataCheck, 2, text("SAVE01"), OUT), 2u);
    EXPECT_EQ(kt::peek32(OUT), 0u);
    // Create takes no folder name: it uses the one from the last data check, here SAVE01.
    EXPECT_EQ(call(cellGameCreateGameData, OUT + 0x40, OUT + 0x100, OUT + 0x200), 0u);
    EXPECT_EQ(guest_str(OUT + 0x100), "/dev_hdd0/game/SAVE01");
    EXPECT_EQ(guest_str(OUT + 0x200), "/dev_hdd0/game/SAVE01/USRDIR");
    EXPECT_TRUE(exists(hdd0_.path() + "/hdd0/game/SAVE01/USRDIR"));
    EXPECT_EQ(call(cellGameDataCheck, 2, text("SAVE01"), OUT), 0u);
    EXPECT_NE(kt::peek32(OUT), 0u) << "free space";
    // Besides showing that type 1 succeeds without a folder, this makes NOPE the remembered name
    // that the create call after the loop depends on.
    EXPECT_EQ(call(cellGameDataCheck, 1, text("NOPE"), OUT), 0u) << "the disc needs no folder";

    for (const char* bad : {"..", ".", "../up", "a/b", "a\\b"}) {
        SCOPED_TRACE(bad);
        EXPECT_EQ(call(cellGameDataCheck, 2, text(bad), OUT), PARAM_ERR);
    }
    // The refused names left the last check as it was: NOPE.
    EXPECT_EQ(call(cellGameCreateGameData, OUT + 0x40, OUT + 0x100, OUT + 0x200), 0u);
    EXPECT_EQ(guest_str(OUT + 0x100), "/dev_hdd0/game/NOPE");
    EXPECT_EQ(call(cellGameCreateGameData, 0, OUT + 0x100, OUT + 0x200), PARAM_ERR);
}

TEST_F(CellGame, CreateGameDataRefusesATitleIdThatLeavesTheFolder) {
    // No data check has run, so create falls back to the title id. From hdd0/game the two steps up
    // would end at the temporary folder itself, which is why its "escape" entry is checked below.
    cellGame_set_title_id("../../escape");
    vm_fill_guest(OUT + 0x100, 0xEE, 4);
    EXPECT_EQ(call(cellGameCreateGameData, OUT + 0x40, OUT + 0x100, OUT + 0x200), PARAM_ERR);
    EXPECT_FALSE(exists(hdd0_.path() + "/escape"));
    EXPECT_FALSE(exists(hdd0_.path() + "/hdd0"));
    EXPECT_EQ(kt::peek8(OUT + 0x100), 0xEE) << "no path written";
    EXPECT_EQ(call(cellGameDataCheck, 2, 0, OUT), PARAM_ERR) << "the title id stands for a missing name";
}

TEST_F(CellGame, TheDataCheckCallbackSeesThreeSeparateZeroedRecords) {
    cellGame_set_title("Telvoro");
    cellGame_set_title_id("KXPA41862");
    // Dirties the block where the callback records are placed, so the zeros seen later prove that
    // the library cleared them.
    vm_fill_guest(0x02520000, 0xEE, 0x4000);
    kt::GuestCallback cb;
    // Holds copies taken while the callback runs, so the checks after the call do not depend on
    // what the block contains by then.
    struct seen {
        uint32_t free_kb, new_data, attribute, size_kb, sys_kb, status_tail, settings_word;
        std::string content, data, title, id, version;
    } s{};
    int32_t answer = 0;
    cb.on_call = [&](const kt::GuestCallback::args& a) {
        const uint32_t st = (uint32_t)a[1];
        s.free_kb = kt::peek32(st);
        s.new_data = kt::peek32(st + 4);
        s.content = guest_str(st + 8);
        s.data = guest_str(st + 1063);
        s.title = guest_str(st + 2144);
        s.id = guest_str(st + 4832);
        s.version = guest_str(st + 4844);
        s.attribute = kt::peek32(st + 4856);
        s.size_kb = kt::peek32(st + 4860);
        s.sys_kb = kt::peek32(st + 4864);
        // The last field starts at 4864 and takes four bytes, so this word is the first one behind
        // the status record.
        s.status_tail = kt::peek32(st + 4868);
        s.settings_word = kt::peek32((uint32_t)a[2] + 0xFFC);
        // The verdict goes back through the first word of the result record, not through the
        // callback's return value, which stays 0.
        kt::poke32((uint32_t)a[0], (uint32_t)answer);
        return 0;
    };
    kt::StdCapture out(1);
    EXPECT_EQ(call(cellGameDataCheckCreate2, 1, text("GAMEDATA01"), 0, cb.opd()), PARAM_ERR);
    EXPECT_TRUE(cb.calls.empty()) << "version 1 runs no callback";
    EXPECT_EQ(call(cellGameDataCheckCreate2, 0, text("GAMEDATA01"), 0, cb.opd()), 0u);
    ASSERT_EQ(cb.calls.size(), 1u);
    const uint64_t result = cb.calls[0][0], status = cb.calls[0][1], settings = cb.calls[0][2];
    EXPECT_EQ(result, 0x02520000u);
    EXPECT_EQ(status, 0x02520020u);
    EXPECT_GE(settings, status + 4868) << "the settings record lies after the whole status record";
    EXPECT_GT(s.free_kb, 0u);
    EXPECT_EQ(s.new_data, 0u);
    EXPECT_EQ(s.content, "/dev_hdd0/game/GAMEDATA01");
    EXPECT_EQ(s.data, "/dev_hdd0/game/GAMEDATA01/USRDIR");
    EXPECT_EQ(s.title, "Telvoro");
    // The id comes from the folder name, not from the title id set above: the ten characters of
    // GAMEDATA01 lose their last.
    EXPECT_EQ(s.id, "GAMEDATA0") << "nine characters";
    EXPECT_EQ(s.version, "01.00");
    EXPECT_EQ(s.attribute, 0u);
    EXPECT_EQ(s.size_kb, 0xFFFFFFFFu);
    EXPECT_EQ(s.sys_kb, 0u);
    EXPECT_EQ(s.status_tail, 0u) << "zeroed";
    EXPECT_EQ(s.settings_word, 0u) << "the settings record is zeroed too";

    answer = -1;
    EXPECT_EQ(call(cellGameDataCheckCreate2, 0, text("GAMEDATA01"), 0, cb.opd()), PARAM_ERR);
    // The same negative verdict gives a different error code here than from the data check.
    EXPECT_EQ(call(cellHddGameCheck, 5, text("HDD"), 0, cb.opd()), 0x8002BA01u);
    EXPECT_EQ(call(cellHddGameCheck, 5, 0, 0, cb.opd()), 0x8002BA04u);
    // One call succeeded and two were answered with -1; the null folder name was refused before
    // the callback could run.
    EXPECT_EQ(cb.calls.size(), 3u);
    const std::string log = out.take();
    EXPECT_NE(log.find("[cellGame] HddGameCheck(version=5 dir='HDD' funcStat=0x" ), std::string::npos) << log;
    EXPECT_NE(log.find("[cellGame] HddGameCheck: funcStat returned result=-1\n"), std::string::npos) << log;
}

TEST_F(CellGame, WithoutTheGuestCallHookNoCallbackRunsAndTheCheckSucceeds) {
    uint32_t opd;
    {
        // The inner scope ends the helper, and with it the hook, while the descriptor address
        // stays usable as a non-null argument.
        kt::GuestCallback cb;
        opd = cb.opd();
    }
    ASSERT_EQ(g_ps3_guest_caller, nullptr);
    // Read as a verdict, this -1 would make the check fail, so a return of 0 shows that the word
    // was not consulted.
    kt::poke32(0x02520000, 0xFFFFFFFFu);
    EXPECT_EQ(call(cellGameDataCheckCreate2, 0, text("GAMEDATA01"), 0, opd), 0u);
    EXPECT_EQ(kt::peek32(0x02520000), 0xFFFFFFFFu) << "the block is left alone";
}

TEST_F(CellGame, ParamStringsAreCutToTheBufferAndZeroFilled) {
    EXPECT_EQ(call(cellGameSetParamString, 101, text("02.00")), 0u);
    EXPECT_EQ(param(101), "02.00");
    EXPECT_EQ(call(cellGameSetParamString, 101, 0), PARAM_ERR);
    vm_fill_guest(OUT, 0xEE, 16);
    EXPECT_EQ(call(cellGameGetParamString, 0, OUT, 1), 0u);
    EXPECT_EQ(kt::peek8(OUT), 0u) << "size 1: the empty text";
    EXPECT_EQ(kt::peek8(OUT + 1), 0xEE);
    EXPECT_EQ(call(cellGameGetParamString, 0, OUT, 6), 0u);
    // Size 6 leaves room for five characters of "Unknown Title" and the NUL; the seventh byte must
    // still be 0xEE. The explicit length keeps the NUL inside the expected string.
    EXPECT_EQ(kt::peek_bytes(OUT, 7), std::string("Unkno\0\xEE", 7));
    EXPECT_EQ(call(cellGameGetParamString, 101, OUT, 12), 0u);
    EXPECT_EQ(kt::peek_bytes(OUT, 13), std::string("02.00\0\0\0\0\0\0\0\xEE", 13));
    // An unknown id is not an error: the call succeeds and the buffer is zeroed.
    EXPECT_EQ(call(cellGameGetParamString, 999, OUT, 4), 0u);
    EXPECT_EQ(kt::peek_bytes(OUT, 4), std::string(4, '\0'));
    EXPECT_EQ(call(cellGameGetParamString, 0, OUT, 0), PARAM_ERR);
    EXPECT_EQ(call(cellGameGetParamString, 0, 0, 8), PARAM_ERR);
}

TEST_F(CellGame, ExitParamsRoundTripAndExitToShelfEndsTheProcess) {
    EXPECT_EQ(call(cellGameGetExitParam, OUT), 0x80010006u) << "nothing set";
    EXPECT_EQ(call(cellGameSetExitParam, 0), 0x80010002u);
    std::string rec(52, '\0');
    // Guest words are big-endian, so 7 in the fourth byte makes the first word 7, the type printed
    // at exit.
    rec[3] = 7;
    rec.replace(4, 9, "KXPA41863");
    // Each byte equals its own offset, so a shifted or shortened copy would show in the
    // comparison.
    for (int i = 20; i < 52; i++) rec[(size_t)i] = (char)i;
    kt::poke_bytes(TEXT, rec.data(), rec.size());
    EXPECT_EQ(call(cellGameSetExitParam, TEXT), 0u);
    EXPECT_EQ(call(cellGameGetExitParam, 0), 0x80010002u);
    EXPECT_EQ(call(cellGameGetExitParam, OUT), 0u);
    EXPECT_EQ(kt::peek_bytes(OUT, 52), rec);

    const std::string log = hdd0_.path() + "/exit.log";
    // The call ends its process, so it runs in a child that already has the exit record set.
    // Status 3 means the log could not be opened and 4 that the call returned; only 0 passes.
    // Stdout goes to a file because the matcher of EXPECT_EXIT sees stderr alone.
    EXPECT_EXIT(
        {
            FILE* f = freopen(log.c_str(), "w", stdout);
            if (!f) _exit(3);
            call(cellGameExitToShelf);
            _exit(4);
        },
        ::testing::ExitedWithCode(0), "");
    // Output to a file is buffered, so these lines arrive only if stdout is flushed on the way
    // out.
    EXPECT_EQ(kt::read_file(log),
              "[cellGameExec] ExitToShelf() -- terminating process\n"
              "[cellGameExec]   Next title: KXPA41863 (type=7)\n");
}

}  // namespace
