// The NP manager and the offline NP libraries (friends, clans, store,
// profile lookup): the records they write, their codes before and after
// initialisation, the manager's one event, and log lines that read guest
// texts only as far as the guest owns them.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "guest_callback.h"
#include "kit.h"
#include "np_kit.h"
#include "runtime/core/hle_registry.h"
#include "runtime/lv2/lv2_syscalls.h"

// Runs the NP manager, friends, clans, store and lookup calls as host functions and compares their
// codes, the guest records they write and the exact log lines they print. The tests initialise the
// libraries themselves, so that codes before and after Init can both be seen. Manager events reach
// a guest callback only when cellSysutilCheckCallback is called. State such as the user name,
// contexts and registrations lasts across calls, so the order of the calls within a test matters.
uint64_t sceNpInit(PS3_HLE_PARAMS);
uint64_t sceNpTerm(PS3_HLE_PARAMS);
uint64_t sceNpSetFakeUsername(PS3_HLE_PARAMS);
uint64_t sceNpGetNpId(PS3_HLE_PARAMS);
uint64_t sceNpGetOnlineId(PS3_HLE_PARAMS);
uint64_t sceNpGetOnlineName(PS3_HLE_PARAMS);
uint64_t sceNpGetUserProfile(PS3_HLE_PARAMS);
uint64_t sceNpGetAccountRegion(PS3_HLE_PARAMS);
uint64_t sceNpGetAccountAge(PS3_HLE_PARAMS);
uint64_t sceNpGetMyLanguages(PS3_HLE_PARAMS);
uint64_t sceNpManagerGetStatus(PS3_HLE_PARAMS);
uint64_t sceNpManagerRegisterCallback(PS3_HLE_PARAMS);
uint64_t sceNpManagerGetOnlineId(PS3_HLE_PARAMS);
uint64_t sceNpManagerGetAccountAge(PS3_HLE_PARAMS);
uint64_t sceNpManagerGetContentRatingFlag(PS3_HLE_PARAMS);
uint64_t sceNpManagerGetChatRestrictionFlag(PS3_HLE_PARAMS);
uint64_t sceNpBasicInit(PS3_HLE_PARAMS);
uint64_t sceNpBasicTerm(PS3_HLE_PARAMS);
uint64_t sceNpBasicGetEvent(PS3_HLE_PARAMS);
uint64_t sceNpBasicRegisterHandler(PS3_HLE_PARAMS);
uint64_t sceNpBasicUnregisterHandler(PS3_HLE_PARAMS);
uint64_t sceNpBasicGetFriendListEntryCount(PS3_HLE_PARAMS);
uint64_t sceNpBasicGetFriendListEntry(PS3_HLE_PARAMS);
uint64_t sceNpBasicGetFriendPresence(PS3_HLE_PARAMS);
uint64_t sceNpBasicSetPresence(PS3_HLE_PARAMS);
uint64_t sceNpBasicSendMessage(PS3_HLE_PARAMS);
uint64_t sceNpBasicSendMessageAttachment(PS3_HLE_PARAMS);
uint64_t sceNpBasicSendInGameInvitation(PS3_HLE_PARAMS);
uint64_t sceNpBasicRecvInGameInvitation(PS3_HLE_PARAMS);
uint64_t sceNpBasicAddBlockListEntry(PS3_HLE_PARAMS);
uint64_t sceNpBasicAddPlayersHistoryAsync(PS3_HLE_PARAMS);
uint64_t sceNpClansInit(PS3_HLE_PARAMS);
uint64_t sceNpClansTerm(PS3_HLE_PARAMS);
uint64_t sceNpClansCreateClan(PS3_HLE_PARAMS);
uint64_t sceNpClansJoinClan(PS3_HLE_PARAMS);
uint64_t sceNpClansAbortRequest(PS3_HLE_PARAMS);
uint64_t sceNpClansCheckCallback(PS3_HLE_PARAMS);
uint64_t sceNpCommerce2Init(PS3_HLE_PARAMS);
uint64_t sceNpCommerce2CreateCtx(PS3_HLE_PARAMS);
uint64_t sceNpCommerce2DestroyCtx(PS3_HLE_PARAMS);
uint64_t sceNpCommerce2CreateSessionStart(PS3_HLE_PARAMS);
uint64_t sceNpCommerce2GetCategoryContentsGetResult(PS3_HLE_PARAMS);
uint64_t sceNpCommerce2GetProductInfo(PS3_HLE_PARAMS);
uint64_t sceNpCommerce2GetResult(PS3_HLE_PARAMS);
uint64_t sceNpLookupCreateTitleCtx(PS3_HLE_PARAMS);
uint64_t sceNpLookupDestroyTitleCtx(PS3_HLE_PARAMS);
uint64_t sceNpLookupCreateTransactionCtx(PS3_HLE_PARAMS);
uint64_t sceNpLookupDestroyTransactionCtx(PS3_HLE_PARAMS);
uint64_t sceNpLookupPollAsync(PS3_HLE_PARAMS);
uint64_t sceNpLookupUserProfile(PS3_HLE_PARAMS);
uint64_t sceNpLookupAvatarImage(PS3_HLE_PARAMS);
uint64_t cellSysutilCheckCallback(PS3_HLE_PARAMS);

namespace {

using np_fn = uint64_t (*)(PS3_HLE_PARAMS);

constexpr uint32_t OUT = 0x0A600000;
constexpr uint32_t TEXT = 0x0A601000;
constexpr uint32_t END = 0xE0000000;  // the end of guest memory in the tests
// call returns the full 64-bit result, so these codes must come back with the upper half zero; a
// sign-extended 0xFFFFFFFF8002AA01 would not match.
constexpr uint64_t NOT_INIT = 0x8002aa01, ALREADY = 0x8002aa02, BAD_ARG = 0x8002aa03, NO_ROOM = 0x8002aa04,
                   REFUSED = 0x8002aa07, NOT_FOUND = 0x8002aa08, BAD_ID = 0x8002a106;

// Arguments left out become 0, which the functions see as a null address or a zero number; the
// eighth is always 0.
uint64_t call(np_fn fn, uint64_t a = 0, uint64_t b = 0, uint64_t c = 0, uint64_t d = 0, uint64_t e = 0,
              uint64_t f = 0, uint64_t g = 0) {
    return fn(a, b, c, d, e, f, g, 0);
}

// n must be at least the length of s: the subtraction is unsigned and would wrap to a huge count.
std::string padded(const std::string& s, size_t n) { return s + std::string(n - s.size(), '\0'); }

// The system utility says once per process that the title pumps it (its
// own tests see that line): left out here.
std::string without_first_pump_notice(std::string text) {
    // The notice appears only in whichever test pumps first in the process, so exact comparisons
    // would otherwise depend on the test order.
    const std::string notice = "[cellSysutil] CheckCallback: the title pumps sysutil\n";
    const size_t at = text.find(notice);
    if (at != std::string::npos) text.erase(at, notice.size());
    return text;
}

class Np : public kt::GuestMemoryTest {
protected:
    // Unlike a fixture that calls Init here, this one leaves the libraries uninitialised, because
    // several tests begin by expecting NOT_INIT.
    void SetUp() override { lv2_install_core_hooks(); }
    void TearDown() override { np_kit::forget(); }
    // Fills n bytes at OUT with a pattern, so that a zeroed record shows.
    void poison(size_t n) { kt::poke_bytes(OUT, std::string(n, '\xEE').data(), n); }
};

TEST_F(Np, ManagerWritesTheOnlineIdRecords) {
    kt::StdCapture out(1);
    EXPECT_EQ(call(sceNpGetNpId, 0, OUT), NOT_INIT);
    EXPECT_EQ(call(sceNpInit, 0x10000, OUT), 0u);
    EXPECT_EQ(call(sceNpInit, 0x10000, OUT), ALREADY);
    // The flag user decides where the record address goes: second argument after a user number, or
    // first. The 212-byte profile holds the 36-byte id, then the name from offset 36, and zeros up
    // to its end.
    const struct {
        np_fn fn;
        bool user;  // takes a user number before the record
        size_t size;
        std::string record, line;
    } cases[] = {
        {sceNpGetNpId, true, 36, padded("PS3Player", 36), "[sceNp] GetNpId(user=0) -> \"PS3Player\"\n"},
        {sceNpGetOnlineId, true, 20, padded("PS3Player", 20), "[sceNp] GetOnlineId(user=0) -> \"PS3Player\"\n"},
        {sceNpGetOnlineName, true, 48, padded("PS3Player", 48), "[sceNp] GetOnlineName(user=0) -> \"PS3Player\"\n"},
        {sceNpGetUserProfile, true, 212, padded(padded("PS3Player", 36) + "PS3Player", 212),
         "[sceNp] GetUserProfile(user=0) -> \"PS3Player\"\n"},
        {sceNpManagerGetOnlineId, false, 20, padded("PS3Player", 20), "[sceNp] GetOnlineId(user=0) -> \"PS3Player\"\n"},
    };
    // Drops what the Init calls printed, so that it cannot mix with the lines checked below.
    out.take();
    for (const auto& k : cases) {
        SCOPED_TRACE(k.line);
        // Four bytes more than the record are filled, and the word behind it must keep its
        // pattern. For the 20-byte id that is the word at OUT + 20.
        poison(k.size + 4);
        kt::StdCapture line(1);
        EXPECT_EQ(k.user ? call(k.fn, 0, OUT) : call(k.fn, OUT), 0u);
        // The line is taken before the two failing calls below, so whatever those print is not
        // compared.
        EXPECT_EQ(line.take(), k.line);
        EXPECT_EQ(kt::peek_bytes(OUT, k.size), k.record);
        EXPECT_EQ(kt::peek32(OUT + (uint32_t)k.size), 0xEEEEEEEEu) << "nothing past the record";
        // A null or unwritable record is the guest's error, not a host fault.
        EXPECT_EQ(k.user ? call(k.fn, 0, 0) : call(k.fn, 0), BAD_ARG);
        // Four bytes remain before the end, while the smallest record in the table needs 20.
        EXPECT_EQ(k.user ? call(k.fn, 0, END - 4) : call(k.fn, END - 4), BAD_ARG);
    }
}

TEST_F(Np, ManagerAnswersTheFixedAccountValues) {
    // A pool size of 0 and a null pool are enough for the queries below to work.
    call(sceNpInit, 0, 0);
    kt::StdCapture out(1);
    EXPECT_EQ(call(sceNpGetAccountRegion, 1, OUT), 0u);
    // The two letters sit in the last two bytes of the four, after two zeros; the explicit length
    // keeps those leading zeros in the expected string.
    EXPECT_EQ(kt::peek_bytes(OUT, 4), std::string("\0\0US", 4));
    EXPECT_EQ(call(sceNpGetAccountAge, 1, OUT), 0u);
    EXPECT_EQ(kt::peek32(OUT), 25u);
    // OUT still holds 25 from the call before, so it is cleared to prove that the manager's
    // variant writes the value itself.
    kt::poke32(OUT, 0);
    EXPECT_EQ(call(sceNpManagerGetAccountAge, OUT), 0u);
    EXPECT_EQ(kt::peek32(OUT), 25u);
    EXPECT_EQ(call(sceNpGetMyLanguages, OUT), 0u);
    // Three big-endian words: 1 for the language, then two zeros.
    EXPECT_EQ(kt::peek_bytes(OUT, 12), std::string("\0\0\0\1\0\0\0\0\0\0\0\0", 12));
    kt::poke32(OUT, 7);
    kt::poke32(OUT + 4, 7);
    EXPECT_EQ(call(sceNpManagerGetContentRatingFlag, OUT, OUT + 4), 0u);
    EXPECT_EQ(kt::peek32(OUT), 0u);
    EXPECT_EQ(kt::peek32(OUT + 4), 25u);
    EXPECT_EQ(call(sceNpManagerGetContentRatingFlag, 0, 0), 0u);
    EXPECT_EQ(call(sceNpManagerGetChatRestrictionFlag, 0), 0u);
    // Only four lines are expected: the rating and chat calls print nothing, and the manager's age
    // query reports user 0.
    EXPECT_EQ(out.take(), "[sceNp] GetAccountRegion(user=1) -> US\n"
                          "[sceNp] GetAccountAge(user=1) -> 25\n"
                          "[sceNp] GetAccountAge(user=0) -> 25\n"
                          "[sceNp] GetMyLanguages() -> English\n");
    kt::StdCapture term(1);
    EXPECT_EQ(call(sceNpTerm), 0u);
    EXPECT_EQ(call(sceNpTerm), NOT_INIT);
    EXPECT_EQ(call(sceNpManagerGetChatRestrictionFlag, OUT), NOT_INIT);
    // Term prints its line even when it is refused, so two calls give two lines.
    EXPECT_EQ(term.take(), "[sceNp] Term()\n[sceNp] Term()\n");
}

TEST_F(Np, OfflineStatusPrintsOnceAndTheCallbackGetsNothing) {
    kt::GuestCallback cb;
    EXPECT_EQ(call(sceNpManagerRegisterCallback, cb.opd(), 5), NOT_INIT);
    call(sceNpInit, 0, 0);
    kt::StdCapture out(1);
    // Three queries with OUT cleared in between show that the status is written on each of them,
    // while the log line comes only once.
    for (int i = 0; i < 3; i++) {
        kt::poke32(OUT, 0);
        EXPECT_EQ(call(sceNpManagerGetStatus, OUT), 0u);
        EXPECT_EQ(kt::peek32(OUT), 0xFFFFFFFFu);
    }
    EXPECT_EQ(call(sceNpManagerRegisterCallback, cb.opd(), 5), 0u);
    // Pumping is what would deliver an event; offline the registered callback must stay uncalled.
    call(cellSysutilCheckCallback);
    EXPECT_TRUE(cb.calls.empty());
    EXPECT_EQ(without_first_pump_notice(out.take()),
              "[sceNp] ManagerGetStatus() -> OFFLINE\n[sceNp] ManagerRegisterCallback()\n");
}

TEST_F(Np, RelayEnabledReportsOnlineAndDeliversOneEvent) {
    // The switches are set before Init and before the first status query, which now answers 3
    // where the offline test gets 0xFFFFFFFF.
    kt::set_switch("PS3_NET_ONLINE", "1");
    kt::set_switch("PSNR_SERVER", "127.0.0.1:1");
    kt::GuestCallback cb;
    call(sceNpInit, 0, 0);
    kt::StdCapture out(1);
    EXPECT_EQ(call(sceNpManagerGetStatus, OUT), 0u);
    EXPECT_EQ(kt::peek32(OUT), 3u);
    EXPECT_EQ(call(sceNpManagerRegisterCallback, cb.opd(), 0x1234), 0u);
    // The second pump must not deliver the event again, so exactly one call is recorded.
    call(cellSysutilCheckCallback);
    call(cellSysutilCheckCallback);
    ASSERT_EQ(cb.calls.size(), 1u);
    // The callback receives the status 3, a zero, and the argument that was given on registration.
    EXPECT_EQ(cb.calls[0][0], 3u);
    EXPECT_EQ(cb.calls[0][1], 0u);
    EXPECT_EQ(cb.calls[0][2], 0x1234u);
    EXPECT_EQ(without_first_pump_notice(out.take()),
              "[sceNp] ManagerGetStatus() -> ONLINE\n[sceNp] ManagerRegisterCallback()\n");
}

TEST_F(Np, FakeUsernameKeepsSixteenCharactersForLaterQueries) {
    // The name has 20 letters, a to t; the first 16, up to p, are kept, and four zeros fill the
    // 20-byte record.
    const std::string name = "abcdefghijklmnopqrst";
    kt::poke_bytes(TEXT, name.c_str(), name.size() + 1);
    call(sceNpSetFakeUsername, TEXT);  // no initialisation needed
    // A null name is ignored: the query below still returns the name set before it.
    call(sceNpSetFakeUsername, 0);
    call(sceNpInit, 0, 0);
    kt::StdCapture out(1);
    EXPECT_EQ(call(sceNpGetOnlineId, 0, OUT), 0u);
    EXPECT_EQ(kt::peek_bytes(OUT, 20), padded("abcdefghijklmnop", 20));
    EXPECT_EQ(out.take(), "[sceNp] GetOnlineId(user=0) -> \"abcdefghijklmnop\"\n");
}

TEST_F(Np, FriendsLibraryCodesBeforeAndAfterTheManager) {
    kt::poke_bytes(TEXT, "bob\0", 4);
    // The same calls run twice, before and after sceNpInit. Rows with the same code in both
    // columns don't depend on that state: GetEvent has nothing to report either way, and the count
    // call looks at its null address first.
    const struct {
        const char* name;
        np_fn fn;
        uint64_t a, b, c;
        uint64_t before, after;
    } cases[] = {
        {"GetFriendListEntry", sceNpBasicGetFriendListEntry, 0, 0, 0, NOT_INIT, NOT_FOUND},
        {"GetFriendPresence", sceNpBasicGetFriendPresence, 0, 0, 0, NOT_INIT, NOT_FOUND},
        {"SendMessage", sceNpBasicSendMessage, TEXT, 0, 0, NOT_INIT, REFUSED},
        {"SendInGameInvitation", sceNpBasicSendInGameInvitation, TEXT, 0, 0, NOT_INIT, REFUSED},
        {"RecvInGameInvitation", sceNpBasicRecvInGameInvitation, 0, 0, OUT, NOT_INIT, NOT_FOUND},
        {"AddBlockListEntry", sceNpBasicAddBlockListEntry, TEXT, 0, 0, NOT_INIT, 0},
        {"SetPresence", sceNpBasicSetPresence, TEXT, 0, 0, NOT_INIT, 0},
        {"SetPresence(null)", sceNpBasicSetPresence, 0, 0, 0, NOT_INIT, BAD_ARG},
        {"RegisterHandler", sceNpBasicRegisterHandler, 1, 2, 3, NOT_INIT, 0},
        {"UnregisterHandler", sceNpBasicUnregisterHandler, 0, 0, 0, NOT_INIT, 0},
        {"GetEvent", sceNpBasicGetEvent, 0, 0, 0, 0x8002a66a, 0x8002a66a},
        {"GetFriendListEntryCount(null)", sceNpBasicGetFriendListEntryCount, 0, 0, 0, BAD_ARG, BAD_ARG},
    };
    kt::StdCapture quiet(1);
    for (const auto& k : cases) EXPECT_EQ(call(k.fn, k.a, k.b, k.c), k.before) << k.name;
    // sceNpInit alone opens the friends library; sceNpBasicInit is not called in this test.
    call(sceNpInit, 0, 0);
    for (const auto& k : cases) EXPECT_EQ(call(k.fn, k.a, k.b, k.c), k.after) << k.name;
    quiet.take();
    // The 9 makes the count of 0 visible as a write and not as memory that was already zero.
    kt::poke32(OUT, 9);
    EXPECT_EQ(call(sceNpBasicGetFriendListEntryCount, OUT), 0u);
    EXPECT_EQ(kt::peek32(OUT), 0u);
    EXPECT_EQ(call(sceNpBasicAddPlayersHistoryAsync, 0, 0, 0, OUT), 0u);
    EXPECT_EQ(kt::peek32(OUT), 1u);
}

TEST_F(Np, FriendsLibraryHasItsOwnInitialisation) {
    kt::StdCapture out(1);
    // The counterpart of the test above: here sceNpInit is never called, and sceNpBasicInit alone
    // is enough to turn NOT_INIT into NOT_FOUND.
    EXPECT_EQ(call(sceNpBasicTerm), NOT_INIT);
    EXPECT_EQ(call(sceNpBasicInit, 0, 4096), 0u);
    EXPECT_EQ(call(sceNpBasicInit, 0, 4096), ALREADY);
    EXPECT_EQ(call(sceNpBasicGetFriendListEntry), NOT_FOUND);
    EXPECT_EQ(call(sceNpBasicTerm), 0u);
    EXPECT_EQ(call(sceNpBasicGetFriendListEntry), NOT_INIT);
    // Init and Term print before they judge the state, so the refused calls leave lines too; the
    // friend-list query prints nothing.
    EXPECT_EQ(out.take(), "[sceNpBasic] Term()\n[sceNpBasic] Init(poolSize=4096)\n[sceNpBasic] Init(poolSize=4096)\n"
                          "[sceNpBasic] Term()\n");
}

// Guest texts in log lines stop at their field's size and at the end of
// guest memory, terminated or not.
TEST_F(Np, LogLinesReadGuestTextsOnlyAsFarAsTheGuestOwns) {
    call(sceNpInit, 0, 0);
    // 26 letters in an id field: the log must stop after 16 of them, at p.
    const std::string long_id = "abcdefghijklmnopqrstuvwxyz";  // no terminator before the record's end
    kt::poke_bytes(TEXT, long_id.data(), long_id.size());
    // These five bytes end exactly at END, so reading on for a terminator would leave guest
    // memory. The text must be printed with the length that remains, 5.
    kt::poke_bytes(END - 5, "TAILS", 5);  // the last bytes of guest memory, no terminator
    kt::StdCapture out(1);
    call(sceNpBasicSendMessage, TEXT);
    call(sceNpBasicSendMessageAttachment, END - 5, END - 5);
    // A null address prints as "(null)" and is not read.
    call(sceNpBasicSendInGameInvitation, 0);
    call(sceNpBasicAddBlockListEntry, TEXT);
    EXPECT_EQ(out.take(), "[sceNpBasic] SendMessage(to=abcdefghijklmnop)\n"
                          "[sceNpBasic] SendMessageAttachment(to=TAILS, subj=TAILS)\n"
                          "[sceNpBasic] SendInGameInvitation(to=(null))\n"
                          "[sceNpBasic] AddBlockListEntry(abcdefghijklmnop)\n");
}

TEST_F(Np, ClansAnswerOffline) {
    kt::StdCapture out(1);
    // The rows are steps of one sequence and can't be reordered: the callback check fails before
    // Init, succeeds after it and fails again after Term, and the second Init gets a code of its
    // own.
    const struct {
        np_fn fn;
        uint64_t want;
    } steps[] = {
        {sceNpClansCheckCallback, 0x80022301}, {sceNpClansInit, 0},          {sceNpClansInit, 0x80022302},
        {sceNpClansCheckCallback, 0},          {sceNpClansCreateClan, 0x80022304}, {sceNpClansJoinClan, 0x80022304},
        {sceNpClansAbortRequest, 0},           {sceNpClansTerm, 0},          {sceNpClansCheckCallback, 0x80022301},
    };
    for (size_t i = 0; i < sizeof steps / sizeof steps[0]; i++) EXPECT_EQ(call(steps[i].fn), steps[i].want) << i;
    // The second Init is logged although it is refused. Of the two offline refusals only
    // CreateClan leaves a line; JoinClan, the abort and the callback checks are silent.
    EXPECT_EQ(out.take(), "[sceNpClans] Init()\n[sceNpClans] Init()\n[sceNpClans] CreateClan() - offline\n"
                          "[sceNpClans] Term()\n");
}

TEST_F(Np, StoreKeepsFourContexts) {
    kt::StdCapture out(1);
    call(sceNpCommerce2Init);
    // Ids count from 0 to 3, so the fifth create finds no free context.
    for (uint32_t i = 0; i < 4; i++) {
        ASSERT_EQ(call(sceNpCommerce2CreateCtx, 1, 0, 0, 0, OUT), 0u);
        EXPECT_EQ(kt::peek32(OUT), i);
    }
    EXPECT_EQ(call(sceNpCommerce2CreateCtx, 1, 0, 0, 0, OUT), 0x80024410u);
    // All four contexts are taken at this point, so the different code shows that the null output
    // is checked before the room.
    EXPECT_EQ(call(sceNpCommerce2CreateCtx, 1, 0, 0, 0, 0), 0x80024402u);
    // Destroying an unknown id still returns 0, so the code alone can't tell whether anything was
    // freed; the next create, refused as before, shows that nothing was.
    EXPECT_EQ(call(sceNpCommerce2DestroyCtx, 7), 0u);
    EXPECT_EQ(call(sceNpCommerce2CreateCtx, 1, 0, 0, 0, OUT), 0x80024410u) << "id 7 freed nothing";
    EXPECT_EQ(call(sceNpCommerce2DestroyCtx, 2), 0u);
    // Only id 2 was freed, so the new context must get that number.
    ASSERT_EQ(call(sceNpCommerce2CreateCtx, 2, 0, 0, 0, OUT), 0u);
    EXPECT_EQ(kt::peek32(OUT), 2u);
    call(sceNpCommerce2Init);
    ASSERT_EQ(call(sceNpCommerce2CreateCtx, 3, 0, 0, 0, OUT), 0u);
    EXPECT_EQ(kt::peek32(OUT), 0u) << "Init frees every context";
    // rfind with position 0 looks for the text at the very start only, so this checks the first
    // two lines and ignores the rest.
    EXPECT_EQ(out.take().rfind("[sceNpCommerce2] Init()\n[sceNpCommerce2] CreateCtx(version=1)\n", 0), 0u);

    EXPECT_EQ(call(sceNpCommerce2CreateSessionStart), 0x80024410u);
    // 64 bytes of result plus one word behind it. The call fails, yet it clears the 64 bytes, so
    // the guest doesn't read old data as a result.
    poison(68);
    EXPECT_EQ(call(sceNpCommerce2GetCategoryContentsGetResult, 0, OUT), 0x80024410u);
    EXPECT_EQ(kt::peek_bytes(OUT, 64), std::string(64, '\0'));
    EXPECT_EQ(kt::peek32(OUT + 64), 0xEEEEEEEEu);
    EXPECT_EQ(call(sceNpCommerce2GetProductInfo), 0x80024304u);
    // The call itself succeeds with 0; the error travels in the word it writes.
    EXPECT_EQ(call(sceNpCommerce2GetResult, 0, OUT), 0u);
    EXPECT_EQ(kt::peek32(OUT), 0x80024304u);
}

TEST_F(Np, LookupKeepsTitleContextsAndTransactions) {
    // The id is the return value itself, without an output address. Ids start at 1, so 0 is never
    // valid, and eight contexts fill the table.
    for (uint64_t id = 1; id <= 8; id++) EXPECT_EQ(call(sceNpLookupCreateTitleCtx), id);
    EXPECT_EQ(call(sceNpLookupCreateTitleCtx), NO_ROOM);
    EXPECT_EQ(call(sceNpLookupDestroyTitleCtx, 3), 0u);
    // A destroyed id is refused just like 0 and 9, which lie on either side of the range 1 to 8.
    EXPECT_EQ(call(sceNpLookupDestroyTitleCtx, 3), BAD_ID);
    EXPECT_EQ(call(sceNpLookupDestroyTitleCtx, 0), BAD_ID);
    EXPECT_EQ(call(sceNpLookupDestroyTitleCtx, 9), BAD_ID);
    EXPECT_EQ(call(sceNpLookupCreateTransactionCtx, 3), BAD_ID) << "a destroyed title context";
    // Transactions of titles 1 and 2 share one numbering: 1, 2, then 3 to 32. The limit of 32 is
    // therefore for all titles together, not per title.
    EXPECT_EQ(call(sceNpLookupCreateTransactionCtx, 1), 1u);
    EXPECT_EQ(call(sceNpLookupCreateTransactionCtx, 2), 2u);
    for (uint64_t id = 3; id <= 32; id++) EXPECT_EQ(call(sceNpLookupCreateTransactionCtx, 1), id);
    EXPECT_EQ(call(sceNpLookupCreateTransactionCtx, 1), NO_ROOM);
    EXPECT_EQ(call(sceNpLookupDestroyTransactionCtx, 2), 0u);
    EXPECT_EQ(call(sceNpLookupDestroyTransactionCtx, 2), BAD_ID);
    kt::poke32(OUT, 9);
    EXPECT_EQ(call(sceNpLookupPollAsync, 1, OUT), 0u);
    EXPECT_EQ(kt::peek32(OUT), 0u);
    // Transaction 2 was destroyed above, so polling it is refused, while transaction 1 answers 0
    // in OUT at once.
    EXPECT_EQ(call(sceNpLookupPollAsync, 2, OUT), BAD_ID);
    EXPECT_EQ(call(sceNpLookupAvatarImage, 33, 0, OUT), BAD_ID);
}

TEST_F(Np, ProfileLookupAnswersAnEmptyProfileAtOnce) {
    const uint32_t title = (uint32_t)call(sceNpLookupCreateTitleCtx);
    const uint32_t trans = (uint32_t)call(sceNpLookupCreateTransactionCtx, title);
    // The text has 20 characters, longer than the 16 that a name holds, so the whole id and the
    // cut name can be told apart in the profile.
    const std::string who = padded("carol-with-a-long-id", 36);
    kt::poke_bytes(TEXT, who.data(), who.size());
    const uint32_t info = OUT, about = OUT + 0x100, langs = OUT + 0x200, country = OUT + 0x210,
                   image = OUT + 0x1000;
    // The outputs start out filled with 'x', so the zeros expected later must have been written by
    // the lookup.
    kt::poke_bytes(info, std::string(212, 'x').data(), 212);
    kt::poke_bytes(about, std::string(64, 'x').data(), 64);
    // This word lies right behind 204800 bytes of image space; the lookup sets it from 77 to 0 to
    // say that there is no image.
    kt::poke32(image + 204800, 77);
    EXPECT_EQ(call(sceNpLookupUserProfile, trans, TEXT, info, about, langs, country, image), 0u);
    // The first 36 bytes are the id as passed in, all 20 characters of it. The name at offset 36
    // is cut to "carol-with-a-lon", and the rest up to 212 is zero.
    EXPECT_EQ(kt::peek_bytes(info, 212), padded(who + "carol-with-a-lon", 212));
    EXPECT_EQ(kt::peek_bytes(about, 64), std::string(64, '\0'));
    EXPECT_EQ(kt::peek_bytes(langs, 12), std::string("\0\0\0\1\0\0\0\0\0\0\0\0", 12));
    // The letters are lower case and come first here, unlike the manager's region, which has "US"
    // in the last two bytes.
    EXPECT_EQ(kt::peek_bytes(country, 4), std::string("us\0\0", 4));
    EXPECT_EQ(kt::peek32(image + 204800), 0u);
    EXPECT_EQ(call(sceNpLookupUserProfile, trans, 0, info), BAD_ARG);
    // Eight bytes remain before the end, but the id record takes 36.
    EXPECT_EQ(call(sceNpLookupUserProfile, trans, END - 8, info), BAD_ARG) << "a record past guest memory";
    // No transaction with the next number was created, so a valid id record doesn't help.
    EXPECT_EQ(call(sceNpLookupUserProfile, trans + 1, TEXT, info), BAD_ID);
    EXPECT_EQ(call(sceNpLookupUserProfile, trans, TEXT), 0u) << "every output may be left out";
}

}  // namespace
