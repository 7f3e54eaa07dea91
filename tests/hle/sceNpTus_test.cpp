// sceNpTus: variable slots with their change counts, additions and
// deletions, data slots copied in and out within guest memory, contexts,
// and the calls refused before initialisation.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "kit.h"
#include "np_kit.h"
#include "lv2_call.h"
#include "runtime/core/hle_registry.h"

// Calls the sceNpTus functions straight from the host through plain_call, with guest addresses as
// arguments, and checks both the returned code and the bytes left in guest memory. The fixture
// runs Init before a test body and np_kit::forget after it; Init must return 0 there, so a test
// can only start from an uninitialised library. Slots live inside the library between calls, which
// is why a set is checked by a later get. Lists, data and records go through the fixed scratch
// addresses below, spaced so that they don't overlap.
uint64_t sceNpTusInit(PS3_HLE_PARAMS);
uint64_t sceNpTusTerm(PS3_HLE_PARAMS);
uint64_t sceNpTusCreateCtx(PS3_HLE_PARAMS);
uint64_t sceNpTusDestroyCtx(PS3_HLE_PARAMS);
uint64_t sceNpTusSetVariable(PS3_HLE_PARAMS);
uint64_t sceNpTusGetVariable(PS3_HLE_PARAMS);
uint64_t sceNpTusTryAndSetVariable(PS3_HLE_PARAMS);
uint64_t sceNpTusAddAndGetVariable(PS3_HLE_PARAMS);
uint64_t sceNpTusDeleteMultiSlotVariable(PS3_HLE_PARAMS);
uint64_t sceNpTusSetData(PS3_HLE_PARAMS);
uint64_t sceNpTusGetData(PS3_HLE_PARAMS);
uint64_t sceNpTusDeleteMultiSlotData(PS3_HLE_PARAMS);
uint64_t sceNpTusPollAsync(PS3_HLE_PARAMS);
uint64_t sceNpTusWaitAsync(PS3_HLE_PARAMS);

namespace {

constexpr uint64_t NOT_INIT = 0x80022E01, ALREADY_INIT = 0x80022E02, BAD_ARG = 0x80022E03, NO_RESOURCE = 0x80022E04,
                   NOT_FOUND = 0x80022E06;
// The layout that record() reads: value at 0, change count at 8, a 16-byte name at 16, a zero word
// at 32 and four fixed bytes at 36.
constexpr uint32_t REC = 0x0A200000;   // 40-byte variable record
constexpr uint32_t LIST = 0x0A200100;  // slot numbers
constexpr uint32_t SRC = 0x0A201000;
constexpr uint32_t DST = 0x0A202000;
constexpr uint32_t INFO = 0x0A203000;  // 388 bytes
constexpr uint32_t OUT = 0x0A204000;
// The end is exclusive: the last usable byte is at 0xDFFFFFFF.
constexpr uint32_t END = 0xE0000000;   // the end of guest memory

using kt::plain_call;

class Tus : public kt::GuestMemoryTest {
protected:
    void SetUp() override { ASSERT_EQ(plain_call(sceNpTusInit), 0u); }
    void TearDown() override { np_kit::forget(); }
    // {value, change count} of a slot's record, checking its fixed fields.
    std::pair<int64_t, int64_t> record() {
        // The length is given because a string built from the literal alone would stop at the
        // first zero byte. The name has 13 characters, so three zeros fill the field.
        EXPECT_EQ(kt::peek_bytes(REC + 16, 16), std::string("kestrune_user\0\0\0", 16));
        EXPECT_EQ(kt::peek32(REC + 32), 0u);
        EXPECT_EQ(kt::peek_bytes(REC + 36, 4), std::string("\x01\0\0\0", 4));
        // The casts to signed let a stored -4 compare as -4 and not as a huge unsigned number.
        return {(int64_t)kt::peek64(REC), (int64_t)kt::peek64(REC + 8)};
    }
    std::pair<int64_t, int64_t> get(uint32_t slot) {
        // The pattern wipes out the record of an earlier call, so a get that returns 0 without
        // writing cannot pass on old bytes.
        kt::poke_bytes(REC, std::string(40, '\xEE').data(), 40);
        EXPECT_EQ(plain_call(sceNpTusGetVariable, 0, 0, slot, REC), 0u) << slot;
        return record();
    }
};

using vc = std::pair<int64_t, int64_t>;

TEST_F(Tus, VariablesCountTheirSetsAndAddFromZero) {
    // Both sets store the same 10, and the count still reaches 2: it counts sets, not changes of
    // value.
    EXPECT_EQ(plain_call(sceNpTusSetVariable, 0, 3, 10), 0u);
    EXPECT_EQ(plain_call(sceNpTusSetVariable, 0, 3, 10), 0u);
    EXPECT_EQ(get(3), vc(10, 2));

    // Slot 5 was never set and counts as 0, so 0 + 7 gives 7 with count 1. Adding -2 then gives 5
    // with count 2; that call passes 0 as the record address, which just leaves the record out.
    EXPECT_EQ(plain_call(sceNpTusAddAndGetVariable, 0, 5, 7, REC), 0u);
    EXPECT_EQ(record(), vc(7, 1));
    EXPECT_EQ(plain_call(sceNpTusAddAndGetVariable, 0, 5, (uint64_t)-2, 0), 0u);
    EXPECT_EQ(get(5), vc(5, 2));
    // 1 + INT64_MAX passes the top of the signed range and must come out as INT64_MIN, not as an
    // error or a clamped value.
    EXPECT_EQ(plain_call(sceNpTusAddAndGetVariable, 0, 6, 1, 0), 0u);
    EXPECT_EQ(plain_call(sceNpTusAddAndGetVariable, 0, 6, (uint64_t)INT64_MAX, 0), 0u);
    EXPECT_EQ(get(6).first, INT64_MIN) << "64-bit wrap";

    EXPECT_EQ(plain_call(sceNpTusTryAndSetVariable, 0, 9, 0, (uint64_t)-4, REC), 0u);
    EXPECT_EQ(record(), vc(-4, 1)) << "set without comparing, record written";

    // Slot 12 is in range but empty, slot 64 is out of range, and the two give different codes.
    // Slot 3 holds a value by now, so its refusal can only come from the null record address.
    EXPECT_EQ(plain_call(sceNpTusGetVariable, 0, 0, 12, REC), NOT_FOUND);
    EXPECT_EQ(plain_call(sceNpTusGetVariable, 0, 0, 64, REC), BAD_ARG);
    EXPECT_EQ(plain_call(sceNpTusGetVariable, 0, 0, 3, 0), BAD_ARG);
    EXPECT_EQ(plain_call(sceNpTusSetVariable, 0, 64, 1), BAD_ARG);
    EXPECT_EQ(plain_call(sceNpTusAddAndGetVariable, 0, 64, 1, 0), BAD_ARG);

    plain_call(sceNpTusSetVariable, 0, 2, 1);
    // The list names slot 2 and the out-of-range slot 100. The bad entry is skipped: the call
    // returns 0 and slot 2 is still deleted.
    kt::poke32(LIST, 2);
    kt::poke32(LIST + 4, 100);
    EXPECT_EQ(plain_call(sceNpTusDeleteMultiSlotVariable, 0, LIST, 2), 0u);
    EXPECT_EQ(plain_call(sceNpTusGetVariable, 0, 0, 2, REC), NOT_FOUND);
    EXPECT_EQ(get(3), vc(10, 2)) << "unlisted slots keep theirs";
    EXPECT_EQ(plain_call(sceNpTusDeleteMultiSlotVariable, 0, 0, 2), BAD_ARG);
    // Two entries take 8 bytes, but only 4 remain before the end, so the second would start at
    // 0xE0000000.
    EXPECT_EQ(plain_call(sceNpTusDeleteMultiSlotVariable, 0, END - 4, 2), BAD_ARG) << "a list leaving guest memory";
}

TEST_F(Tus, DataIsCopiedInAndOutWithinGuestMemory) {
    std::string blob(100, '\0');
    // The data bytes run from 1 to 100 with no zero among them, so an uncopied or cleared byte
    // stands out.
    for (size_t i = 0; i < blob.size(); i++) blob[i] = (char)(i + 1);
    kt::poke_bytes(SRC, blob.data(), blob.size());
    std::string info(388, '\0');
    for (size_t i = 0; i < info.size(); i++) info[i] = (char)(i * 7);
    kt::poke_bytes(INFO, info.data(), info.size());
    EXPECT_EQ(plain_call(sceNpTusSetData, 0, 4, SRC, 100, INFO), 0u);
    kt::poke_bytes(SRC, std::string(100, 'x').data(), 100);  // the slot holds a copy

    // Only 10 bytes are asked for, so the last 6 of these 16 must keep the pattern.
    kt::poke_bytes(DST, std::string(16, '\xEE').data(), 16);
    kt::poke_bytes(INFO, std::string(388, '\0').data(), 388);
    EXPECT_EQ(plain_call(sceNpTusGetData, 0, 0, 4, DST, 10, OUT, INFO), 0u);
    EXPECT_EQ(kt::peek_bytes(DST, 16), blob.substr(0, 10) + std::string(6, '\xEE'));
    // The size written is that of the whole slot, 100, even though the buffer took just 10 bytes.
    EXPECT_EQ(kt::peek32(OUT), 100u) << "the stored size";
    EXPECT_EQ(kt::peek_bytes(INFO, 388), info);

    // Without information the slot keeps zeros; a new set replaces the copy.
    EXPECT_EQ(plain_call(sceNpTusSetData, 0, 4, SRC, 3, 0), 0u);
    EXPECT_EQ(plain_call(sceNpTusGetData, 0, 0, 4, DST, 100, OUT, INFO), 0u);
    EXPECT_EQ(kt::peek_bytes(DST, 4), "xxx" + blob.substr(3, 1));
    EXPECT_EQ(kt::peek32(OUT), 3u);
    EXPECT_EQ(kt::peek_bytes(INFO, 388), std::string(388, '\0'));

    EXPECT_EQ(plain_call(sceNpTusGetData, 0, 0, 5, DST, 10, 0, 0), NOT_FOUND);
    EXPECT_EQ(plain_call(sceNpTusGetData, 0, 0, 64, DST, 10, 0, 0), BAD_ARG);
    EXPECT_EQ(plain_call(sceNpTusSetData, 0, 64, SRC, 1, 0), BAD_ARG);
    EXPECT_EQ(plain_call(sceNpTusSetData, 0, 5, 0, 1, 0), BAD_ARG);

    kt::poke32(LIST, 4);
    EXPECT_EQ(plain_call(sceNpTusDeleteMultiSlotData, 0, LIST, 1), 0u);
    EXPECT_EQ(plain_call(sceNpTusGetData, 0, 0, 4, DST, 10, 0, 0), NOT_FOUND);
}

TEST_F(Tus, RangesLeavingGuestMemoryAreRefusedBeforeAnythingIsTakenOrCopied) {
    EXPECT_EQ(plain_call(sceNpTusSetData, 0, 1, SRC, 8, 0), 0u);
    // In the first row SRC + size wraps in 32 bits to 0x0A200FFF, which looks like a valid end;
    // the range check must not be fooled by that. The second row ends at END + 1, and the third
    // needs 388 bytes where 100 remain.
    struct Case {
        const char* what;
        uint32_t src, size, info;
    } sets[] = {
        {"a size of 4 GiB - 1", SRC, 0xFFFFFFFFu, 0},
        {"a size running past the end", END - 16, 17, 0},
        {"information running past the end", SRC, 8, END - 100},
    };
    for (const Case& c : sets) {
        EXPECT_EQ(plain_call(sceNpTusSetData, 0, 1, c.src, c.size, c.info), BAD_ARG) << c.what;
        // With a null buffer of size 0 the get copies nothing and only reports the stored size, 8,
        // which shows that the refused set left the slot alone.
        EXPECT_EQ(plain_call(sceNpTusGetData, 0, 0, 1, 0, 0, OUT, 0), 0u);
        EXPECT_EQ(kt::peek32(OUT), 8u) << c.what << ": the old copy stays";
    }
    EXPECT_EQ(plain_call(sceNpTusSetData, 0, 1, END - 16, 16, 0), 0u) << "up to the last byte is fine";

    EXPECT_EQ(plain_call(sceNpTusSetData, 0, 2, SRC, 64, 0), 0u);
    kt::poke32(OUT, 0xAAAAAAAA);
    // 64 stored bytes into a 64-byte buffer need 64 bytes where 10 remain. The marker in OUT must
    // survive, so the range is checked before the size is written. With a buffer size of 10 the
    // copy is min(64, 10) = 10 bytes and ends exactly at END.
    EXPECT_EQ(plain_call(sceNpTusGetData, 0, 0, 2, END - 10, 64, OUT, 0), BAD_ARG);
    EXPECT_EQ(kt::peek32(OUT), 0xAAAAAAAAu) << "nothing written";
    EXPECT_EQ(plain_call(sceNpTusGetData, 0, 0, 2, END - 10, 10, OUT, 0), 0u) << "the copy is cut to the buffer size first";
    EXPECT_EQ(plain_call(sceNpTusGetData, 0, 0, 2, DST, 64, OUT, END - 4), BAD_ARG);
}

TEST_F(Tus, ContextsAndTheLifecycle) {
    for (uint32_t i = 0; i < 8; i++) {
        EXPECT_EQ(plain_call(sceNpTusCreateCtx, OUT), 0u);
        EXPECT_EQ(kt::peek32(OUT), i);
    }
    EXPECT_EQ(plain_call(sceNpTusCreateCtx, OUT), NO_RESOURCE);
    // The table is full here, so BAD_ARG shows that the null address is checked before the free
    // room.
    EXPECT_EQ(plain_call(sceNpTusCreateCtx, 0), BAD_ARG);
    EXPECT_EQ(plain_call(sceNpTusDestroyCtx, 8), BAD_ARG);
    EXPECT_EQ(plain_call(sceNpTusDestroyCtx, 3), 0u);
    EXPECT_EQ(plain_call(sceNpTusDestroyCtx, 3), BAD_ARG);
    // Id 3 is the only free one, so it must be handed out again.
    EXPECT_EQ(plain_call(sceNpTusCreateCtx, OUT), 0u);
    EXPECT_EQ(kt::peek32(OUT), 3u);

    kt::poke32(OUT, 7);
    EXPECT_EQ(plain_call(sceNpTusPollAsync, 0, OUT), 0u);
    EXPECT_EQ(kt::peek32(OUT), 0u);
    kt::poke32(OUT, 7);
    EXPECT_EQ(plain_call(sceNpTusWaitAsync, 0, OUT), 0u);
    EXPECT_EQ(kt::peek32(OUT), 0u);

    plain_call(sceNpTusSetVariable, 0, 1, 5);
    plain_call(sceNpTusSetData, 0, 1, SRC, 4, 0);
    EXPECT_EQ(plain_call(sceNpTusInit), ALREADY_INIT);
    EXPECT_EQ(plain_call(sceNpTusTerm), 0u);
    EXPECT_EQ(plain_call(sceNpTusTerm), NOT_INIT);
    // These functions take different arguments, yet one set serves them all because the state is
    // checked first. The two gets even receive SRC as their slot number, far out of range, and
    // still answer NOT_INIT.
    for (auto f : {sceNpTusCreateCtx, sceNpTusSetVariable, sceNpTusGetVariable, sceNpTusSetData, sceNpTusGetData})
        EXPECT_EQ(plain_call(f, OUT, 1, SRC, REC, 4), NOT_INIT);
    EXPECT_EQ(plain_call(sceNpTusAddAndGetVariable, 0, 64, 1, 0), BAD_ARG) << "the slot is checked first";
    EXPECT_EQ(plain_call(sceNpTusAddAndGetVariable, 0, 1, 1, 0), NOT_INIT);
    // Slot 1 held a variable and data before Term; both must be gone after the new Init.
    EXPECT_EQ(plain_call(sceNpTusInit), 0u);
    EXPECT_EQ(plain_call(sceNpTusGetVariable, 0, 0, 1, REC), NOT_FOUND) << "a new run starts empty";
    EXPECT_EQ(plain_call(sceNpTusGetData, 0, 0, 1, 0, 0, 0, 0), NOT_FOUND);
}

}  // namespace
