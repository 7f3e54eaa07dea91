// System parameters, the system language and its locale rule, the cache
// folder, the boot disc and the user information libraries.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdint>
#include <ostream>
#include <string>

#include "fresh_process.h"
#include "guest_callback.h"
#include "kit.h"
#include "runtime/core/hle_registry.h"
#include "runtime/hle/sysutil/cellGame.h"
#include "runtime/hle/sysutil/cellSysutil.h"
#include "runtime/lv2/lv2_syscalls.h"

// Calls the library functions directly with guest addresses and compares the status, the exact
// bytes written and the lines printed to standard output. Guest memory is filled with 0xEE before
// a test, so checks that read one byte past a field prove where a write stopped. Settings such as
// PS3_LANG and PS3_HDD1_ROOT come from the environment, and tests that depend on a first reading
// ask for a fresh process before they change them. The language table and the locale rule are
// tested apart, the first through the parameter call and the second on the bare conversion.
uint64_t cellSysutilGetSystemParamInt(PS3_HLE_PARAMS);
uint64_t cellSysutilGetSystemParamString(PS3_HLE_PARAMS);
uint64_t cellSysutilGetBgmPlaybackStatus(PS3_HLE_PARAMS);
uint64_t cellSysCacheMount(PS3_HLE_PARAMS);
uint64_t cellDiscGameGetBootDiscInfo(PS3_HLE_PARAMS);
uint64_t cellUserInfoGetStat(PS3_HLE_PARAMS);
uint64_t cellUserInfoGetList(PS3_HLE_PARAMS);
uint64_t cellUserInfoSelectUser_ListSet(PS3_HLE_PARAMS);
uint64_t cellUserInfoGetHomeDir(PS3_HLE_PARAMS);

namespace {

constexpr uint32_t OUT = 0x0A400000;
// VALUE_ERR answers a null output or a zero-sized buffer in the parameter calls; BAD_PARAM answers
// a null or refused cache request.
constexpr uint32_t VALUE_ERR = 0x8002B002u, BAD_PARAM = 0x80010002u;
// USER_PARAM answers a null output or zero-sized buffer, and NO_USER answers a user id other than
// 1, as with 2 and 3 below.
constexpr uint32_t USER_PARAM = 0x8002B203u, NO_USER = 0x8002B204u;

// Fills the eight-argument handler form with zeros. The arguments stay 64-bit, so a test can set
// the upper half of a guest pointer.
uint64_t call(uint64_t (*fn)(PS3_HLE_PARAMS), uint64_t a = 0, uint64_t b = 0, uint64_t c = 0, uint64_t d = 0) {
    return fn(a, b, c, d, 0, 0, 0, 0);
}

// Going through c_str() ends the string at the first NUL, so the fill bytes behind it are dropped.
// The read spans 256 bytes whatever the text's length.
std::string guest_str(uint32_t ea) { return kt::peek_bytes(ea, 256).c_str(); }

// True for files and folders alike; a failed stat of whatever cause counts as absent.
bool exists(const std::string& p) {
    struct stat st;
    return stat(p.c_str(), &st) == 0;
}

class SysutilParams : public kt::GuestMemoryTest {
protected:
    void SetUp() override { vm_fill_guest(OUT, 0xEE, 0x1000); }
};

// ---- The system language ---------------------------------------------------

struct language_case {
    // Becomes the test's name suffix, so it must be unique in the table and made of letters and
    // digits.
    const char* name;
    // Null and empty differ here: null removes the variable, while "" sets it with no text.
    // EmptyPs3Lang relies on that.
    const char* ps3_lang;  // null: unset
    const char* lang;      // LANG, null: unset
    const char* language;  // LANGUAGE (the host's preferred list), null: unset
    uint32_t number;
    const char* line;
};

// Makes gtest show the case's name in failures instead of the raw bytes of the struct.
void PrintTo(const language_case& c, std::ostream* os) { *os << c.name; }

class SystemLanguage : public SysutilParams, public ::testing::WithParamInterface<language_case> {};

TEST_P(SystemLanguage, FollowsPs3LangThenTheLocaleThenTheHost) {
    KT_NEEDS_FRESH_PROCESS("PS3_LANG, LANG and LANGUAGE, read at the first question");
    const language_case& c = GetParam();
    kt::set_switch("PS3_LANG", c.ps3_lang);
    // LC_ALL and LC_MESSAGES conventionally outrank LANG, so values inherited from the tester's
    // shell could decide the result if they stayed set.
    kt::set_switch("LC_ALL", nullptr);
    kt::set_switch("LC_MESSAGES", nullptr);
    kt::set_switch("LANG", c.lang);
    kt::set_switch("LANGUAGE", c.language);
    kt::StdCapture out(1);
    ASSERT_EQ(call(cellSysutilGetSystemParamInt, 0x0111, OUT), 0u);
    EXPECT_EQ(kt::peek32(OUT), c.number);
    EXPECT_EQ(out.take(), c.line);
    // Computed once: a later change of the switch is not seen.
    kt::set_switch("PS3_LANG", "ja");
    // An empty second capture shows that the choice is announced at the first question and not
    // repeated.
    kt::StdCapture again(1);
    ASSERT_EQ(call(cellSysutilGetSystemParamInt, 0x0111, OUT), 0u);
    EXPECT_EQ(kt::peek32(OUT), c.number);
    EXPECT_EQ(again.take(), "");
}

// The cases fix the order of sources. An unrecognised PS3_LANG ends the search: "klingon" with
// LANG=de_DE gives 1, not German's 4. An empty PS3_LANG is passed over, so LANG=fr_FR gives 2.
// LANG=C names no language, so LANGUAGE is asked next, and "de_DE:en" gives 4 from its first
// entry. Numbers are accepted too, 17 but not 20.
INSTANTIATE_TEST_SUITE_P(
    Table, SystemLanguage,
    ::testing::Values(
        language_case{"Es", "es", nullptr, nullptr, 3, "[cellSysutil] system language 3 (PS3_LANG)\n"},
        language_case{"Number17", "17", nullptr, nullptr, 17, "[cellSysutil] system language 17 (PS3_LANG)\n"},
        language_case{"Number20", "20", nullptr, nullptr, 1,
                      "[cellSysutil] PS3_LANG=20 not recognised, using English\n"
                      "[cellSysutil] system language 1 (default)\n"},
        language_case{"Klingon", "klingon", "de_DE", nullptr, 1,
                      "[cellSysutil] PS3_LANG=klingon not recognised, using English\n"
                      "[cellSysutil] system language 1 (default)\n"},
        language_case{"EnGbUpper", "EN-GB", nullptr, nullptr, 18, "[cellSysutil] system language 18 (PS3_LANG)\n"},
        language_case{"PtBr", nullptr, "pt_BR.UTF-8", nullptr, 17, "[cellSysutil] system language 17 (host)\n"},
        language_case{"NbNo", nullptr, "nb_NO", nullptr, 15, "[cellSysutil] system language 15 (host)\n"},
        language_case{"ZhTw", nullptr, "zh_TW", nullptr, 10, "[cellSysutil] system language 10 (host)\n"},
        language_case{"ZhCn", nullptr, "zh_CN", nullptr, 11, "[cellSysutil] system language 11 (host)\n"},
        language_case{"EmptyPs3Lang", "", "fr_FR", nullptr, 2, "[cellSysutil] system language 2 (host)\n"},
        language_case{"LangCFallsBackToLanguage", nullptr, "C", "de_DE:en", 4, "[cellSysutil] system language 4 (host)\n"},
        language_case{"HostZhHant", nullptr, "C", "zh-Hant-TW", 10, "[cellSysutil] system language 10 (host)\n"},
        language_case{"NothingAtAll", nullptr, "C", nullptr, 1, "[cellSysutil] system language 1 (default)\n"},
        language_case{"UnknownLocale", nullptr, "xx_YY", nullptr, 1, "[cellSysutil] system language 1 (default)\n"}),
    [](const ::testing::TestParamInfo<language_case>& i) { return std::string(i.param.name); });

TEST(LocaleCode, TheRuleOfLanguageAndRegion) {
    // The region matters for some languages and not others: en_US gives "en" but en_AU gives
    // "en-gb", and zh_HK gives "zh-t" but zh_SG "zh-s". A script name outranks the region, so
    // zh_CN.hant is "zh-t". Case and the choice of '-' or '_' make no difference, and an unknown
    // long name is cut to three letters, as "klingon" to "kli".
    const std::pair<const char*, const char*> cases[] = {
        {nullptr, ""},           {"", ""},           {"C", ""},           {"POSIX", ""},       {"C.UTF-8", ""},
        {"POSIX@x", ""},         {"en_US.UTF-8", "en"}, {"en_AU", "en-gb"}, {"EN-in", "en-gb"},  {"pt_PT", "pt"},
        {"pt-BR", "pt-br"},      {"nn_NO", "no"},    {"zh_HK", "zh-t"},   {"zh_MO", "zh-t"},   {"zh_SG", "zh-s"},
        {"zh-Hans", "zh-s"},     {"zh_CN.hant", "zh-t"}, {"de@euro", "de"}, {"klingon", "kli"}, {"sr_RS@latin", "sr"},
    };
    for (const auto& [in, want] : cases) {
        // Starts with text in it, so the cases that expect "" fail unless the function really
        // writes a terminator.
        char out[8] = "junk";
        sysutil_locale_code(in, out, sizeof out);
        EXPECT_STREQ(out, want) << (in ? in : "(null)");
    }
}

// ---- Fixed parameters and BGM ----------------------------------------------

TEST_F(SysutilParams, FixedIntegersAndUnknownIds) {
    const std::pair<uint32_t, uint32_t> values[] = {{0x0112, 1}, {0x0141, 1}, {0x0152, 1}, {0x0114, 0}, {0x0123, 0},
                                                    {0x0151, 0}, {0x0156, 0}};
    for (const auto& [id, v] : values) {
        // Reset before each id, because an expected 0 or 1 could otherwise be left over from the
        // previous round.
        kt::poke32(OUT, 0xEEEEEEEE);
        EXPECT_EQ(call(cellSysutilGetSystemParamInt, id, OUT), 0u);
        EXPECT_EQ(kt::peek32(OUT), v) << std::hex << id;
    }
    kt::StdCapture out(1);
    // An unknown id is not an error: the call succeeds, stores 0 and logs the id.
    EXPECT_EQ(call(cellSysutilGetSystemParamInt, 0x0999, OUT), 0u);
    EXPECT_EQ(kt::peek32(OUT), 0u);
    EXPECT_EQ(out.take(), "[cellSysutil] GetSystemParamInt: unknown id 0x0999\n");
    EXPECT_EQ(call(cellSysutilGetSystemParamInt, 0x0112, 0), VALUE_ERR);
    // Only the low half of the argument is the guest address. Here it is zero, so the call must
    // treat it as null despite the upper bits.
    EXPECT_EQ(call(cellSysutilGetSystemParamInt, 0x0112, 0xFFFFFFFF00000000ull), VALUE_ERR) << "low 32 bits";
}

TEST_F(SysutilParams, StringsAreCutToTheBufferAndTerminated) {
    // A size of 5 leaves room for "kest" and its NUL; the sixth byte must still be 0xEE.
    EXPECT_EQ(call(cellSysutilGetSystemParamString, 0x0113, OUT, 5), 0u);
    EXPECT_EQ(kt::peek_bytes(OUT, 6), std::string("kest\0\xEE", 6));
    EXPECT_EQ(call(cellSysutilGetSystemParamString, 0x0113, OUT, 64), 0u);
    EXPECT_EQ(guest_str(OUT), "kestrune_user");
    EXPECT_EQ(call(cellSysutilGetSystemParamString, 0x0131, OUT, 64), 0u);
    EXPECT_EQ(guest_str(OUT), "User");
    {
        kt::StdCapture out(1);
        // The buffer still holds "User" from the call before, so the empty string read below shows
        // that an unknown id clears it.
        EXPECT_EQ(call(cellSysutilGetSystemParamString, 0x0999, OUT, 8), 0u);
        EXPECT_EQ(out.take(), "[cellSysutil] GetSystemParamString: unknown id 0x0999\n");
    }
    EXPECT_EQ(guest_str(OUT), "");
    // A size of zero has no room even for the terminator, so it is refused rather than treated as
    // a cut to nothing.
    EXPECT_EQ(call(cellSysutilGetSystemParamString, 0x0113, OUT, 0), VALUE_ERR);
    EXPECT_EQ(call(cellSysutilGetSystemParamString, 0x0113, 0, 8), VALUE_ERR);
}

TEST_F(SysutilParams, BgmStatusIsFortyZeroBytes) {
    EXPECT_EQ(call(cellSysutilGetBgmPlaybackStatus, OUT), 0u);
    EXPECT_EQ(kt::peek_bytes(OUT, 41), std::string(40, '\0') + "\xEE");
    EXPECT_EQ(call(cellSysutilGetBgmPlaybackStatus, 0), VALUE_ERR);
}

// ---- Cache folder ----------------------------------------------------------

class SysCache : public SysutilParams {
protected:
    void SetUp() override {
        KT_NEEDS_FRESH_PROCESS("PS3_HDD1_ROOT");
        SysutilParams::SetUp();
        kt::set_switch("PS3_HDD1_ROOT", hdd1_.path().c_str());
    }
    // A member, so that the folder lasts through the test body, where the mounts and the checks on
    // the host side happen.
    kt::TempDir hdd1_;
};

TEST_F(SysCache, MountMakesTheHostFolderAndWritesTheGuestPath) {
    // The parameter block starts with a 32-byte id field, and the guest path is written right
    // after it at offset 32.
    kt::poke_bytes(OUT, "SAVECACHE", 10);
    kt::StdCapture out(1);
    EXPECT_EQ(call(cellSysCacheMount, OUT), 0u);
    const std::string dir = hdd1_.path() + "/cache/SAVECACHE";
    EXPECT_EQ(out.take(), "[cellSysutil] SysCacheMount(id='SAVECACHE')\n"
                          "[cellSysutil] SysCacheMount: host cache dir " + dir + " ready\n");
    EXPECT_TRUE(exists(dir));
    EXPECT_EQ(guest_str(OUT + 32), "/dev_hdd1/cache/SAVECACHE");
    // Again: the folder exists, still ready.
    kt::StdCapture again(1);
    EXPECT_EQ(call(cellSysCacheMount, OUT), 0u);
    EXPECT_NE(again.take().find(" ready\n"), std::string::npos);
    EXPECT_EQ(call(cellSysCacheMount, 0), BAD_PARAM);
}

TEST_F(SysCache, AThirtyTwoCharacterIdIsKeptWhole) {
    const std::string id(32, 'K');
    // The id fills its field, so the reader has to stop at 32 characters; reading on to a NUL
    // would take in the 0xEE bytes of the path field.
    kt::poke_bytes(OUT, id.data(), 32);  // no NUL: the path field follows
    kt::StdCapture out(1);
    EXPECT_EQ(call(cellSysCacheMount, OUT), 0u);
    EXPECT_TRUE(exists(hdd1_.path() + "/cache/" + id));
    EXPECT_EQ(guest_str(OUT + 32), "/dev_hdd1/cache/" + id);
}

// The id becomes one component of a host path: a separator or a dot name
// would reach outside the cache folder.
TEST_F(SysCache, AnIdThatIsNotOneComponentIsRefusedAndCreatesNothing) {
    for (const char* id : {"../escape", "a/b", "a\\b", ".", ".."}) {
        SCOPED_TRACE(id);
        // Zeros replace the 0xEE fill here, so that an untouched path field reads as "" in the
        // check below.
        vm_fill_guest(OUT, 0, 0x100);
        kt::poke_bytes(OUT, id, strlen(id) + 1);
        kt::StdCapture out(1);
        EXPECT_EQ(call(cellSysCacheMount, OUT), BAD_PARAM);
        EXPECT_EQ(out.take(), std::string("[cellSysutil] SysCacheMount(id='") + id + "')\n");
        EXPECT_EQ(guest_str(OUT + 32), "") << "no path written";
    }
    // Not even the cache folder itself may appear, so the id has to be checked before any
    // directory is made. The second check is where "../escape" would land from inside cache.
    EXPECT_FALSE(exists(hdd1_.path() + "/cache"));
    EXPECT_FALSE(exists(hdd1_.path() + "/escape"));
}

// ---- Boot disc -------------------------------------------------------------

TEST_F(SysutilParams, NotDiscBootStillWritesTheTitleId) {
    KT_NEEDS_FRESH_PROCESS("PS3_DISCGAME_BOOT");
    kt::set_switch("PS3_DISCGAME_BOOT", "0");
    // Twelve characters are given, but the guest receives nine and a NUL: "KXPA41862" fills bytes
    // 0 to 8, the terminator is byte 9, and byte 10 keeps its fill.
    cellGame_set_title_id("KXPA41862XYZ");
    kt::StdCapture out(1);
    EXPECT_EQ(call(cellDiscGameGetBootDiscInfo, OUT), 0x8002BD02u);
    EXPECT_EQ(kt::peek_bytes(OUT, 11), std::string("KXPA41862\0\xEE", 11));
    EXPECT_EQ(out.take(), "[cellSysutil] DiscGameGetBootDiscInfo(param=0x0A400000)\n"
                          "[cellSysutil]   -> NOT_DISCBOOT\n");
}

TEST_F(SysutilParams, DiscBootWritesTheIdOrItsStandIn) {
    // With no title id set, the nine-character GAME00000 is written in its place.
    cellGame_set_title_id("");
    kt::StdCapture out(1);
    EXPECT_EQ(call(cellDiscGameGetBootDiscInfo, OUT), 0u);
    EXPECT_EQ(guest_str(OUT), "GAME00000");
    // A null parameter block is accepted here: the call still returns 0, unlike the cache and user
    // calls, which report an error.
    EXPECT_EQ(call(cellDiscGameGetBootDiscInfo, 0), 0u);
    EXPECT_NE(out.take().find("[cellSysutil]   -> disc boot, titleId='GAME00000'\n"), std::string::npos);
}

// ---- User information ------------------------------------------------------

TEST_F(SysutilParams, TheOneUserAndTheirHome) {
    EXPECT_EQ(call(cellUserInfoGetStat, 1, OUT), 0u);
    EXPECT_EQ(kt::peek32(OUT), 1u);
    // The record is a 4-byte id and a 64-byte name field. "User" is padded with 60 zeros, so stale
    // guest bytes do not remain behind the name.
    EXPECT_EQ(kt::peek_bytes(OUT + 4, 65), "User" + std::string(60, '\0') + "\xEE");
    EXPECT_EQ(call(cellUserInfoGetStat, 1, 0), USER_PARAM);
    EXPECT_EQ(call(cellUserInfoGetStat, 2, OUT), NO_USER);

    kt::StdCapture out(1);
    // The three outputs are the count, the id list and the current user. The list is cleared as a
    // whole: id 1 takes 4 bytes and 60 zeros follow, 64 in all.
    EXPECT_EQ(call(cellUserInfoGetList, OUT + 0x100, OUT + 0x200, OUT + 0x300), 0u);
    EXPECT_EQ(kt::peek32(OUT + 0x100), 1u);
    EXPECT_EQ(kt::peek32(OUT + 0x200), 1u);
    EXPECT_EQ(kt::peek_bytes(OUT + 0x204, 61), std::string(60, '\0') + "\xEE");
    EXPECT_EQ(kt::peek32(OUT + 0x300), 1u);
    // Each output is optional; with none given the call still succeeds.
    EXPECT_EQ(call(cellUserInfoGetList, 0, 0, 0), 0u);

    // The path is cut like the string parameters: 10 bytes hold the nine characters of "/dev_hdd0"
    // and a NUL.
    EXPECT_EQ(call(cellUserInfoGetHomeDir, 1, OUT + 0x400, 10), 0u);
    EXPECT_EQ(kt::peek_bytes(OUT + 0x400, 11), std::string("/dev_hdd0\0\xEE", 11));
    EXPECT_EQ(call(cellUserInfoGetHomeDir, 1, OUT + 0x400, 64), 0u);
    EXPECT_EQ(guest_str(OUT + 0x400), "/dev_hdd0/home/00000001");
    EXPECT_EQ(call(cellUserInfoGetHomeDir, 1, OUT + 0x400, 0), USER_PARAM);
    EXPECT_EQ(call(cellUserInfoGetHomeDir, 3, OUT + 0x400, 64), NO_USER);
    EXPECT_NE(out.take().find("[cellUserInfo] GetHomeDir(id=3)\n"), std::string::npos);
}

TEST_F(SysutilParams, SelectingAUserAnswersAtOnce) {
    lv2_install_core_hooks();
    kt::GuestCallback cb;
    kt::StdCapture out(1);
    // The callback has run by the time the call returns. It receives 0, the user id 1 and the 0x99
    // given as the fourth argument.
    EXPECT_EQ(call(cellUserInfoSelectUser_ListSet, 0, 0, cb.opd(), 0x99), 0u);
    ASSERT_EQ(cb.calls.size(), 1u);
    EXPECT_EQ(cb.calls[0], (kt::GuestCallback::args{0, 1, 0x99, 0, 0, 0, 0, 0}));
    // Without a callback the selection still succeeds, and the recorded count stays at one.
    EXPECT_EQ(call(cellUserInfoSelectUser_ListSet, 0, 0, 0, 0x99), 0u);
    EXPECT_EQ(cb.calls.size(), 1u);
}

}  // namespace
