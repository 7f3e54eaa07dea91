// cellOskDialog: the default answer or the game's initial text delivered as
// big-endian UTF-16 into the game's buffer, cut to the field's limit, and
// the dialog's states.
#include <gtest/gtest.h>

#include <string>

#include "kit.h"
#include "runtime/core/hle_registry.h"
#include "runtime/hle/sysutil/cellOskDialog.h"

// Runs the on-screen keyboard calls against three guest records: the input field, the result and
// the text buffer. A dialog goes through Init, LoadAsync and then UnloadAsync or GetInputText,
// which write the result code, the length in UTF-16 units and the text with its terminator. The
// fixture fills the buffer with a guard byte and the result with a marker, so the tests see both
// what was delivered and what was left alone. The default response is set from the host side and
// outranks the field's initial text.
uint64_t cellOskDialogInit(PS3_HLE_PARAMS);
uint64_t cellOskDialogEnd(PS3_HLE_PARAMS);
uint64_t cellOskDialogLoadAsync(PS3_HLE_PARAMS);
uint64_t cellOskDialogUnloadAsync(PS3_HLE_PARAMS);
uint64_t cellOskDialogGetInputText(PS3_HLE_PARAMS);
uint64_t cellOskDialogGetSize(PS3_HLE_PARAMS);
uint64_t cellOskDialogAbort(PS3_HLE_PARAMS);

namespace {

constexpr uint32_t NOT_INIT = 0x8002B301u, ALREADY_INIT = 0x8002B302u, PARAM = 0x8002B303u,
                   NOT_LOADED = 0x8002B304u, ALREADY_LOADED = 0x8002B305u;

constexpr uint32_t FIELD = 0x0A200000;   // input-field record: prompt, initial text, limit
constexpr uint32_t PROMPT = 0x0A201000;
constexpr uint32_t INIT_TEXT = 0x0A202000;
constexpr uint32_t RESULT = 0x0A203000;  // result record: result, length, buffer
constexpr uint32_t BUF = 0x0A204000;
// Two guard bytes read as the unit 0xEEEE, which no expected text contains.
constexpr uint32_t GUARD = 0xEE;

uint64_t call(uint64_t (*f)(PS3_HLE_PARAMS), uint64_t a = 0, uint64_t b = 0, uint64_t c = 0) {
    return f(a, b, c, 0, 0, 0, 0, 0);
}

// Stores one 16-bit unit every two bytes and then a zero unit; an empty text writes the terminator
// alone.
void put_utf16(uint32_t ea, const std::u16string& s) {
    for (size_t i = 0; i < s.size(); i++) kt::poke16(ea + 2 * (uint32_t)i, s[i]);
    kt::poke16(ea + 2 * (uint32_t)s.size(), 0);
}

// `n` units of the game's buffer.
std::u16string units(uint32_t n) {
    std::u16string s;
    for (uint32_t i = 0; i < n; i++) s.push_back((char16_t)kt::peek16(BUF + 2 * i));
    return s;
}

class OskDialog : public kt::GuestMemoryTest {
protected:
    void SetUp() override {
        // Clears the five 0x1000 blocks from FIELD through BUF. The guard has to come second,
        // since BUF lies inside the cleared range.
        vm_fill_guest(FIELD, 0, 0x5000);
        vm_fill_guest(BUF, GUARD, 0x1000);
        kt::poke32(RESULT + 0, 0xDEADBEEF);
        kt::poke32(RESULT + 4, 0xDEADBEEF);
        kt::poke32(RESULT + 8, BUF);
    }
    void TearDown() override {
        kt::StdCapture quiet(1);
        // Some tests have ended the dialog already, so the code is ignored. The default response
        // is set again as well, because the next test would otherwise start with this one's
        // answer.
        call(cellOskDialogEnd);
        cellOskDialogSetDefaultResponse("");
    }
    // A field with the given initial text (none when null) and limit.
    void field(const char16_t* init, uint32_t limit) {
        kt::poke32(FIELD + 0, 0);
        // No text is a null pointer in the record, unlike an empty text, which is a valid pointer
        // to a lone terminator.
        kt::poke32(FIELD + 4, init ? INIT_TEXT : 0);
        kt::poke32(FIELD + 8, limit);
        if (init) put_utf16(INIT_TEXT, init);
    }
    // Init, load and unload: the result record holds the answer.
    void ask() {
        // A failed ASSERT leaves only this helper; the calling test runs on and reports its own
        // failures.
        ASSERT_EQ(call(cellOskDialogInit), 0u);
        ASSERT_EQ(call(cellOskDialogLoadAsync, 0, 0, FIELD), 0u);
        ASSERT_EQ(call(cellOskDialogUnloadAsync, RESULT), 0u);
    }
};

TEST_F(OskDialog, DefaultAnswerArrivesWhateverTheInitialText) {
    cellOskDialogSetDefaultResponse("PLAYER");
    // Null, empty, shorter and longer initial texts must all lose to the default. Even the longest
    // has 26 units and stays under the limit of 32, so nothing is cut here.
    for (const char16_t* init : {(const char16_t*)nullptr, u"", u"Bob", u"A much longer initial text"}) {
        SCOPED_TRACE(init ? std::string(init, init + std::char_traits<char16_t>::length(init)) : "no text");
        vm_fill_guest(BUF, GUARD, 0x1000);
        field(init, 32);
        ask();
        EXPECT_EQ(kt::peek32(RESULT + 0), 0u);
        EXPECT_EQ(kt::peek32(RESULT + 4), 6u);
        EXPECT_EQ(units(7), std::u16string(u"PLAYER") + u'\0');
        // Six letters and the terminator take 7 units, 14 bytes, so this is the first byte that
        // must stay untouched.
        EXPECT_EQ(kt::peek8(BUF + 14), GUARD);
        // Each round starts with Init again, which would be refused while the dialog is still
        // initialised.
        ASSERT_EQ(call(cellOskDialogEnd), 0u);
    }
}

TEST_F(OskDialog, WithoutDefaultTheInitialTextIsTheAnswer) {
    cellOskDialogSetDefaultResponse("");
    field(u"Kael\u00e9", 16);
    ask();
    EXPECT_EQ(kt::peek32(RESULT + 0), 0u);
    // The length counts UTF-16 units: the accented letter is one unit, although UTF-8 would need
    // two bytes for it.
    EXPECT_EQ(kt::peek32(RESULT + 4), 5u);
    EXPECT_EQ(units(6), std::u16string(u"Kael\u00e9") + u'\0');
}

TEST_F(OskDialog, NeitherDefaultNorInitialTextGivesNoText) {
    cellOskDialogSetDefaultResponse("");
    field(nullptr, 16);
    ASSERT_EQ(call(cellOskDialogInit), 0u);
    ASSERT_EQ(call(cellOskDialogLoadAsync, 0, 0, FIELD), 0u);
    EXPECT_EQ(call(cellOskDialogGetInputText, RESULT), 0u);
    // Having no text is reported in the record as result 3 with length 0, while the call itself
    // returns 0 and the buffer keeps its guard bytes.
    EXPECT_EQ(kt::peek32(RESULT + 0), 3u);
    EXPECT_EQ(kt::peek32(RESULT + 4), 0u);
    EXPECT_EQ(kt::peek16(BUF), 0xEEEEu);
}

// The field's limit is the game's buffer: a longer name is cut to it, and
// the terminator follows at once.
TEST_F(OskDialog, LongNameIsCutToTheFieldLimit) {
    const std::string name40 = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmn";
    ASSERT_EQ(name40.size(), 40u);
    cellOskDialogSetDefaultResponse(name40.c_str());
    field(nullptr, 16);
    ask();
    EXPECT_EQ(kt::peek32(RESULT + 4), 16u);
    // The limit and the reported length leave out the terminator: a limit of 16 writes 17 units,
    // 34 bytes, and the guard begins at BUF + 34.
    EXPECT_EQ(units(17), std::u16string(u"ABCDEFGHIJKLMNOP") + u'\0');
    EXPECT_EQ(kt::peek_bytes(BUF + 34, 64), std::string(64, (char)GUARD));

    // GetInputText delivers the same cut answer.
    vm_fill_guest(BUF, GUARD, 0x1000);
    // No second Init is needed, since unloading returns to the initialised state and keeps the
    // library up.
    ASSERT_EQ(call(cellOskDialogLoadAsync, 0, 0, FIELD), 0u);
    EXPECT_EQ(call(cellOskDialogGetInputText, RESULT), 0u);
    EXPECT_EQ(kt::peek32(RESULT + 4), 16u);
    EXPECT_EQ(kt::peek8(BUF + 34), GUARD);
}

TEST_F(OskDialog, InitialTextIsCutToTheFieldLimitToo) {
    cellOskDialogSetDefaultResponse("");
    field(u"0123456789", 4);
    ask();
    EXPECT_EQ(kt::peek32(RESULT + 4), 4u);
    EXPECT_EQ(units(5), std::u16string(u"0123") + u'\0');
    EXPECT_EQ(kt::peek8(BUF + 10), GUARD);
}

TEST_F(OskDialog, StatesRefuseCallsOutOfOrder) {
    cellOskDialogSetDefaultResponse("PLAYER");
    field(nullptr, 16);
    EXPECT_EQ(call(cellOskDialogLoadAsync, 0, 0, FIELD), NOT_INIT);
    EXPECT_EQ(call(cellOskDialogUnloadAsync, RESULT), NOT_INIT);
    EXPECT_EQ(call(cellOskDialogGetInputText, RESULT), NOT_INIT);
    EXPECT_EQ(call(cellOskDialogEnd), NOT_INIT);
    // Abort looks only for a loaded dialog, so before Init it gives a different code from the four
    // calls above.
    EXPECT_EQ(call(cellOskDialogAbort), NOT_LOADED);
    EXPECT_EQ(call(cellOskDialogInit), 0u);
    EXPECT_EQ(call(cellOskDialogInit), ALREADY_INIT);
    EXPECT_EQ(call(cellOskDialogUnloadAsync, RESULT), NOT_LOADED);
    // No dialog is loaded here, so the null record is noticed before the missing dialog.
    EXPECT_EQ(call(cellOskDialogGetInputText, 0), PARAM);
    EXPECT_EQ(call(cellOskDialogLoadAsync, 0, 0, FIELD), 0u);
    EXPECT_EQ(call(cellOskDialogLoadAsync, 0, 0, FIELD), ALREADY_LOADED);
    EXPECT_EQ(call(cellOskDialogAbort), 0u);
    // Abort drops the dialog but not the initialisation, which is why unloading is refused and a
    // later load works again.
    EXPECT_EQ(call(cellOskDialogUnloadAsync, RESULT), NOT_LOADED);
    EXPECT_EQ(kt::peek32(RESULT + 4), 0xDEADBEEFu);  // nothing delivered after the abort
    EXPECT_EQ(call(cellOskDialogLoadAsync, 0, 0, 0), 0u);  // without a field record
    EXPECT_EQ(call(cellOskDialogUnloadAsync, 0), 0u);      // without a result record
    EXPECT_EQ(call(cellOskDialogEnd), 0u);
    EXPECT_EQ(call(cellOskDialogLoadAsync, 0, 0, FIELD), NOT_INIT);
}

TEST_F(OskDialog, SizeIsFixed) {
    // Both output pointers are required; the order of the arguments is first 640, then 240.
    EXPECT_EQ(call(cellOskDialogGetSize, BUF, 0), PARAM);
    EXPECT_EQ(call(cellOskDialogGetSize, 0, BUF), PARAM);
    EXPECT_EQ(call(cellOskDialogGetSize, BUF, BUF + 4), 0u);
    EXPECT_EQ(kt::peek32(BUF), 640u);
    EXPECT_EQ(kt::peek32(BUF + 4), 240u);
}

TEST_F(OskDialog, LoadLogsPromptAndInitialTextAsAscii) {
    cellOskDialogSetDefaultResponse("PLAYER");
    field(u"Bj\u00f6rn", 16);
    kt::poke32(FIELD + 0, PROMPT);
    put_utf16(PROMPT, u"Name \u2192");
    ASSERT_EQ(call(cellOskDialogInit), 0u);
    // Starts after Init so that the exact comparison below covers the output of the load alone.
    kt::StdCapture out(1);
    ASSERT_EQ(call(cellOskDialogLoadAsync, 0, 0, FIELD), 0u);
    // Each unit outside ASCII becomes one question mark, in the prompt as in the initial text. The
    // default answer is already announced at load time.
    EXPECT_EQ(out.take(),
              "[cellOskDialog] LoadAsync - Prompt: \"Name ?\"\n"
              "[cellOskDialog] Initial text: \"Bj?rn\"\n"
              "[cellOskDialog] Returning default response: \"PLAYER\"\n");
}

}  // namespace
