// The store patches on a synthetic image whose guard table is built from
// the image itself, so the image is "untouched" until a test changes it.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "kit.h"
#include "title/store_patch.h"
#include "title/telvoro_title.h"
#include "title/title_data.h"
#include "tools/title_fixture/title_fixture.h"

namespace {

namespace tf = title_fixture;
using bytes = std::vector<uint8_t>;

// Ends exactly where the last guarded place does: 0x681164 + 28 = 0x681180.
constexpr size_t kImageSize = 0x681180;

// The address doubles as an offset into the image, which therefore stands for memory from address
// 0.
struct place {
    uint32_t ea, len;
};
// Every guarded place of the three patches.
constexpr place kPlaces[] = {
    {0x624B64, 20}, {0x624B8C, 20}, {0x624BA0, 20}, {0x624BB4, 20}, {0x5FE2A8, 24}, {0x6810F4, 28},
    {0x681110, 28}, {0x681148, 28}, {0x624C9C, 8},  {0x624CA4, 8},  {0x624CB4, 8},  {0x624920, 12},
    {0x624C04, 12}, {0x5FE3F8, 4},  {0x5FE470, 4},  {0x5FB2A0, 24}, {0x5FE398, 24}, {0x603D0A, 2},
    {0x624C18, 20}, {0x681164, 28}, {0x624CBC, 8},
};

uint32_t be32(const bytes& b, size_t at) { return tf::get_be32(b, at); }
// Six bytes, one for each attribute flag, as slots and parameter records hold them.
std::vector<uint8_t> six(const bytes& b, size_t at) { return {b.begin() + at, b.begin() + at + 6}; }

// Each test gets a fresh image and a guard table copied from it. The installed data points into
// the fixture's own rows, so these must stay alive and unmoved while a patch runs.
class StorePatch : public ::testing::Test {
protected:
    bytes image;
    std::vector<telvoro::StoreGuardRow> rows;
    telvoro::TitleData data{};

    // Slot n holds species n, except slots 5 and 9, whose species lie outside the plain run and
    // take other branches of the all-attributes patch.
    void SetUp() override {
        uint32_t species[38];
        for (uint32_t n = 0; n < 38; n++) species[n] = n;
        species[5] = 72;  // WA only in the store, species 6's set in its parameters
        species[9] = 90;  // above 65 and without a partner
        image = tf::store_image(kImageSize, 7, species);
        use_guards_of(image);
    }
    // Uninstalls the table before the fixture that owns its rows is destroyed.
    void TearDown() override { telvoro::title_data_use(nullptr); }

    void use_guards_of(const bytes& img) {
        rows.clear();
        for (const place& p : kPlaces) {
            telvoro::StoreGuardRow r{p.ea, p.len, {}};
            memcpy(r.bytes, img.data() + p.ea, p.len);
            rows.push_back(r);
        }
        // The pointer is taken after the last push_back, because a growing vector may move its
        // rows.
        data = {rows.data(), rows.size(), nullptr, 0, nullptr, 0};
        telvoro::title_data_use(&data);
    }
};

TEST_F(StorePatch, HiddenItemsWriteExactlyTheirBytes) {
    bytes want = image;
    // Slots are 20 bytes from 0x624920, so this is byte 17 of slot 29. The records at 0x624B8C,
    // 0x624BA0 and 0x624BB4 are slots 31, 32 and 33, with a big-endian word at +4 and the flags at
    // +12.
    want[0x624B75] = 1;
    tf::put_be32(want, 0x5FE2AC, 0x150F);
    tf::put_be32(want, 0x5FE2B8, 0x1509);
    tf::put_be32(want, 0x624B90, 5000);
    const uint8_t pelgar[6] = {0, 1, 1, 1, 1, 1}, skorlith[6] = {1, 0, 0, 1, 0, 1}, dembro[6] = {1, 1, 0, 0, 1, 0};
    memcpy(want.data() + 0x624B98, pelgar, 6);
    tf::put_be32(want, 0x624BA4, 5000);
    memcpy(want.data() + 0x624BAC, skorlith, 6);
    memcpy(want.data() + 0x624BC0, dembro, 6);
    // Each rule loses its first 20 bytes and keeps its last 8. Each action gets a number from 31
    // to 33, the same as the slots changed above, and then a zero word.
    const uint32_t rules[3] = {0x6810F4, 0x681110, 0x681148}, actions[3] = {0x624C9C, 0x624CA4, 0x624CB4};
    for (int i = 0; i < 3; i++) {
        memset(want.data() + rules[i], 0, 20);
        tf::put_be32(want, actions[i], 31 + i);
        tf::put_be32(want, actions[i] + 4, 0);
    }
    ASSERT_TRUE(telvoro::apply_hidden_telvoro_store_patch(image.data(), image.size()));
    EXPECT_EQ(be32(image, 0x624B90), 5000u);
    EXPECT_EQ(six(image, 0x624B98), std::vector<uint8_t>(pelgar, pelgar + 6));
    EXPECT_TRUE(image == want) << "bytes outside the patch changed or a patch byte is wrong";
}

TEST_F(StorePatch, OneDifferingGuardByteLeavesTheImageUntouched) {
    // Byte 13 is not one the patch writes, yet it lies in the guarded record. One mismatch must
    // stop every write, including those at places that still match.
    image[0x624B64 + 13] ^= 1;  // slot 29's record
    const bytes before = image;
    EXPECT_FALSE(telvoro::apply_hidden_telvoro_store_patch(image.data(), image.size()));
    EXPECT_TRUE(image == before);
}

// Each bound is the end of the furthest place its patch needs: 0x681148 + 28, slot 37's end at
// 0x624920 + 38 * 20, and 0x681164 + 28. One byte less must be refused with nothing written.
TEST_F(StorePatch, LengthBoundsAndNullImage) {
    struct row {
        bool (*patch)(uint8_t*, uint64_t);
        uint64_t bound;
    } const rows_[] = {{telvoro::apply_hidden_telvoro_store_patch, 0x681164},
                       {telvoro::apply_all_attributes_store_patch, 0x624C18},
                       {telvoro::apply_qeth_store_patch, 0x681180}};
    for (const row& r : rows_) {
        bytes copy = image;
        EXPECT_FALSE(r.patch(copy.data(), r.bound - 1)) << std::hex << r.bound;
        EXPECT_TRUE(copy == image);
        EXPECT_FALSE(r.patch(nullptr, r.bound));
        EXPECT_TRUE(r.patch(copy.data(), r.bound)) << std::hex << r.bound;
    }
    // A limit of zero yields 4 GiB plus 64 KiB; the other value comes back as it is.
    EXPECT_EQ(telvoro::store_image_length(0), 0x100010000ull);
    EXPECT_EQ(telvoro::store_image_length(0xE0000000u), 0xE0000000ull);
}

TEST_F(StorePatch, EmptyGuardTableFailsEveryPatch) {
    // Without guard rows nothing can be confirmed, so even an unmodified image must be refused.
    telvoro::title_data_use(nullptr);  // the built tables: empty
    const bytes before = image;
    EXPECT_FALSE(telvoro::apply_hidden_telvoro_store_patch(image.data(), image.size()));
    EXPECT_FALSE(telvoro::apply_all_attributes_store_patch(image.data(), image.size()));
    EXPECT_FALSE(telvoro::apply_qeth_store_patch(image.data(), image.size()));
    EXPECT_TRUE(image == before);
}

TEST_F(StorePatch, AllAttributesSlotsParametersAndModelCopies) {
    const bytes before = image;
    ASSERT_TRUE(telvoro::apply_all_attributes_store_patch(image.data(), image.size()));
    const std::vector<uint8_t> all(6, 1), wa = {0, 1, 0, 0, 0, 0}, sp6 = {0, 1, 1, 0, 1, 0},
                               sp7 = {0, 1, 0, 1, 0, 0}, sp8 = {1, 1, 0, 0, 0, 0};
    for (uint32_t n = 0; n < 38; n++) {
        const uint32_t s = be32(image, 0x624920 + 20 * n);
        // Species 6, 7, 8 and 72 get only the second flag in their slot, while their wider sets go
        // into the parameter records checked below. Species 72 is met in slot 5.
        const bool wa_only = s == 6 || s == 7 || s == 8 || s == 72;
        EXPECT_EQ(six(image, 0x624920 + 20 * n + 12), wa_only ? wa : all) << "slot " << n;
    }
    // Parameter records are 24 bytes, indexed by species and not by slot, with the six flags at
    // +9.
    auto params = [&](uint32_t s) { return six(image, 0x5FAC70 + 24 * s + 9); };
    EXPECT_EQ(params(6), sp6);
    EXPECT_EQ(params(7), sp7);
    EXPECT_EQ(params(8), sp8);
    EXPECT_EQ(params(72), sp6);  // step 2, from the partner list
    // Species 81 and 82 stand in no slot, so their flags can only come through their partners 7
    // and 8.
    EXPECT_EQ(params(81), sp7);
    EXPECT_EQ(params(82), sp8);
    EXPECT_EQ(params(0), all);
    // Species 90 sits in slot 9: only the slot's flags changed.
    EXPECT_EQ(params(90), six(before, 0x5FAC70 + 24 * 90 + 9));
    // Models: 70 has 0's, 75 has 13's, 82 has 8's.
    for (auto [p, partner] : {std::pair{70u, 0u}, {75u, 13u}, {82u, 8u}})
        EXPECT_EQ(0, memcmp(image.data() + 0x5FDD68 + 24 * p, image.data() + 0x5FDD68 + 24 * partner, 24)) << p;
}

TEST_F(StorePatch, FailedModelGuardKeepsFlagsAndSkipsCopies) {
    image[0x5FE470] ^= 0x80;  // species 75's first model word
    const bytes before = image;
    ASSERT_TRUE(telvoro::apply_all_attributes_store_patch(image.data(), image.size()));
    // One wrong word blocks all the model copies, not just species 75's, so all 96 rows are
    // compared. The patch still reports success and the slot flags are still written.
    EXPECT_EQ(0, memcmp(image.data() + 0x5FDD68, before.data() + 0x5FDD68, 24 * 96));
    EXPECT_EQ(six(image, 0x624920 + 12), std::vector<uint8_t>(6, 1));
}

TEST_F(StorePatch, QethRecordSlotAndRule) {
    // The patch writes 23 bytes of a 24-byte record; the last byte has to keep its old value.
    const uint8_t last = image[0x5FB2A0 + 23];
    ASSERT_TRUE(telvoro::apply_qeth_store_patch(image.data(), image.size()));
    const uint8_t param[23] = {0x00, 0x00, 0x01, 0xD6, 0x28, 0x28, 0x28, 0x1E, 0x28, 0x00, 0x00, 0x00,
                               0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x03, 0x00, 0x00};
    EXPECT_EQ(0, memcmp(image.data() + 0x5FB2A0, param, 23));
    EXPECT_EQ(image[0x5FB2A0 + 23], last);
    // Read as big-endian fields: species 0x42 = 66, then 500 and 470, six flags with only the
    // fifth set, and 0x26 = 38, the number of this slot. The parameter record is row 66 and
    // carries the same flags at +9.
    const uint8_t slot[20] = {0, 0, 0, 0x42, 0, 0, 1, 0xF4, 0, 0, 1, 0xD6, 0, 0, 0, 0, 1, 0, 0, 0x26};
    EXPECT_EQ(0, memcmp(image.data() + 0x624C18, slot, 20));
    EXPECT_EQ(bytes(20, 0), bytes(image.begin() + 0x681164, image.begin() + 0x681164 + 20));
    // The action names slot 38, the one written above.
    EXPECT_EQ(be32(image, 0x624CBC), 38u);
    EXPECT_EQ(be32(image, 0x624CC0), 0u);
}

// The switch is on unless its value is one of the off words, matched as a whole and without regard
// to case. So "00" and "nope" leave it on, as do an unset and an empty value.
TEST(QethSwitch, Values) {
    struct row {
        const char* value;
        bool on;
    } const rows[] = {{nullptr, true}, {"", true},    {"1", true},   {"yes", true},  {"On", true},
                      {"NONE", true},  {"00", true},  {"nope", true}, {"0", false},  {"No", false},
                      {"OFF", false},  {"False", false}};
    for (const row& r : rows) {
        kt::set_switch("PS3_MOD_QETH", r.value);
        EXPECT_EQ(telvoro::is_qeth_mod_enabled(), r.on) << (r.value ? r.value : "(unset)");
    }
}

}  // namespace
