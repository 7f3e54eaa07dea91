// The recolouring engine: both colour maps against the float32 numpy
// reference (tools/title_fixture/colour_ref.py) over every colour, the DXT1
// walkers' mode keeping checked with a block decoder of the test's own, and
// the digest and placeholder test.
#include <gtest/gtest.h>

#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "kit.h"
#include "title/portrait_cache.h"
#include "title/recolor.h"
#include "title/title_data.h"
#include "tools/title_fixture/title_fixture.h"

namespace {

namespace pd = telvoro::portrait_detail;
namespace tf = title_fixture;

// The absolute path is taken only when this process may execute it; otherwise the bare name is
// returned and the shell that runs the command looks it up in PATH.
std::string python3() { return access("/usr/bin/python3", X_OK) == 0 ? "/usr/bin/python3" : "python3"; }

// Runs the script into a temporary directory and reads back 35 maps of 65536 * 3 bytes: 5 styles
// plus 6 * 5 ordered attribute pairs. The result is empty only when the output cannot be opened. A
// short file fails the size check here and leaves zeros in the tail.
std::vector<uint8_t> reference() {
    kt::TempDir tmp;
    const std::string out = tmp.path() + "/ref.bin";
    const std::string cmd =
        python3() + " " + kt::source_dir() + "/tools/title_fixture/colour_ref.py " + out + " 2>&1";
    EXPECT_EQ(system(cmd.c_str()), 0) << cmd;
    std::vector<uint8_t> data(35 * 65536 * 3);
    FILE* f = fopen(out.c_str(), "rb");
    if (!f) return {};
    const size_t got = fread(data.data(), 1, data.size(), f);
    fclose(f);
    EXPECT_EQ(got, data.size());
    return data;
}

// A difference is allowed only where the reference lies within 1e-5 of a
// rounding step, and then by one step of that channel.
bool within_rounding(uint16_t got, uint16_t want, uint8_t near) {
    // Channels go red, green, blue, and bit ch of near marks the channel whose reference value
    // lies close to a step. For example, got 0x0821 against want 0x0021 differs by one in red, so
    // it passes only when bit 0 of near is set.
    const int shifts[3] = {11, 5, 0}, masks[3] = {31, 63, 31};
    for (int ch = 0; ch < 3; ch++) {
        const int a = got >> shifts[ch] & masks[ch], b = want >> shifts[ch] & masks[ch];
        if (a == b) continue;
        if (!(near >> ch & 1) || (a - b != 1 && b - a != 1)) return false;
    }
    return true;
}

TEST(Recolor, BothMapsMatchTheReferenceEverywhere) {
    const std::vector<uint8_t> ref = reference();
    ASSERT_FALSE(ref.empty());
    size_t map = 0, bad = 0, off_by_one = 0;
    // Each call consumes the next map of the reference, so the calls must come in the order in
    // which the script wrote them.
    auto check = [&](auto fn, const char* what, unsigned a, unsigned b) {
        const uint8_t* values = ref.data() + map * 65536 * 3;
        // A map is 65536 little-endian 16-bit colours, 131072 bytes in all, followed by one near
        // byte for each colour.
        const uint8_t* near = values + 65536 * 2;
        for (uint32_t c = 0; c < 65536; c++) {
            const uint16_t want = (uint16_t)(values[2 * c] | values[2 * c + 1] << 8);
            const uint16_t got = fn((uint16_t)c);
            if (got == want) continue;
            if (within_rounding(got, want, near[c])) {
                off_by_one++;
                continue;
            }
            // Only the first ten mismatches are printed, while bad goes on counting for the check
            // at the end.
            if (bad++ < 10)
                ADD_FAILURE() << what << " " << a << "," << b << " colour 0x" << std::hex << c << ": got 0x" << got
                              << " want 0x" << want;
        }
        map++;
    };
    // Styles take maps 0 to 4 and the pairs follow with src as the outer loop and equal pairs left
    // out. Pair (0, 1) is therefore map 5 and pair (1, 0) is map 10.
    for (uint32_t s = 0; s < 5; s++) check([s](uint16_t c) { return pd::map_rgb565(c, s); }, "style", s, 0);
    for (uint32_t src = 0; src < 6; src++)
        for (uint32_t dst = 0; dst < 6; dst++)
            if (src != dst)
                check([src, dst](uint16_t c) { return pd::map_rgb565_attr(c, src, dst); }, "attr", src, dst);
    EXPECT_EQ(bad, 0u);
    // The limit is one colour in a thousand over all maps: 2293760 / 1000 gives 2293 in integer
    // division.
    EXPECT_LT(off_by_one, 65536u * 35 / 1000) << "rounding differences are rare, not systematic";
}

TEST(Recolor, FixedColours) {
    // The loops run one past the last valid style and attribute, so black must also survive an
    // index that is out of range.
    for (uint32_t s = 0; s < 6; s++) EXPECT_EQ(pd::map_rgb565(0x0000, s), 0x0000) << s;
    for (uint32_t a = 0; a < 7; a++)
        for (uint32_t b = 0; b < 7; b++) EXPECT_EQ(pd::map_rgb565_attr(0x0000, a, b), 0x0000);
    const uint16_t grey = 24 << 11 | 48 << 5 | 24;
    EXPECT_EQ(pd::map_rgb565(grey, 2), grey);
    const uint16_t bluer = pd::map_rgb565(grey, 0);
    // 24 * 0.94 = 22.56 rounds to 23, 48 * 0.98 = 47.04 to 47, and 24 * 1.03 = 24.72 to 25.
    EXPECT_EQ(bluer, 23 << 11 | 47 << 5 | 25);  // R x 0.94, G x 0.98, B x 1.03
    // Style 5, equal attributes, and attribute 6 on either side must all return the colour as it
    // came.
    EXPECT_EQ(pd::map_rgb565(0x1234, 5), 0x1234);
    EXPECT_EQ(pd::map_rgb565_attr(0x7BEF, 2, 2), 0x7BEF);
    EXPECT_EQ(pd::map_rgb565_attr(0x7BEF, 6, 1), 0x7BEF);
    EXPECT_EQ(pd::map_rgb565_attr(0x7BEF, 1, 6), 0x7BEF);
    // Under DA a dark colour just above its floor moves, but barely.
    const uint16_t dim = 1 << 11 | 0 << 5 | 0;  // V = 1/31, about 0.03
    const uint16_t moved = pd::map_rgb565_attr(dim, 4, 0);
    // Sums the steps by which the three channels moved away from (1, 0, 0); three steps in total
    // is the most allowed.
    EXPECT_LE(std::abs((moved >> 11) - 1) + ((moved >> 5) & 63) + (moved & 31), 3);
}

TEST(Recolor, Fnv1a64) {
    EXPECT_EQ(telvoro::fnv1a64((const uint8_t*)"foobar", 6), 0x85944171F73967E8ull);
    // With no bytes to mix in, the result is the hash's starting value.
    EXPECT_EQ(telvoro::fnv1a64(nullptr, 0), 0xcbf29ce484222325ull);
}

// A DXT1 decoder: the 16 pixels as RGB565 (blends at full precision are
// not needed: the test compares which palette entry each pixel shows).
struct decoded {
    std::array<int, 16> entry;  // 0, 1 end points; 2, 3 blends; 4 transparent
    uint16_t c0, c1;
    bool four;
};
decoded decode(const uint8_t* b) {
    decoded d;
    d.c0 = (uint16_t)(b[0] | b[1] << 8), d.c1 = (uint16_t)(b[2] | b[3] << 8);
    // The comparison is strict, so two equal end points select the three-colour mode. That is why
    // a mapping that merges or reverses the end points can change how a block decodes.
    d.four = d.c0 > d.c1;
    const uint32_t idx = (uint32_t)b[4] | (uint32_t)b[5] << 8 | (uint32_t)b[6] << 16 | (uint32_t)b[7] << 24;
    for (int i = 0; i < 16; i++) {
        // Pixel 0 sits in the lowest two bits. An index byte of 0xE4, binary 11 10 01 00, gives
        // its four pixels the entries 0, 1, 2 and 3.
        const int k = idx >> (2 * i) & 3;
        d.entry[i] = !d.four && k == 3 ? 4 : k;
    }
    return d;
}
// Meaningful only for entries 0 and 1.
uint16_t end_point(const decoded& d, int e) { return e == 0 ? d.c0 : d.c1; }

TEST(Recolor, Dxt1KeepsEachBlocksMode) {
    // Finds colour pairs whose mapped order is the given relation.
    auto find = [](bool four, int relation) -> std::pair<uint16_t, uint16_t> {
        // The seed depends on the case, so each combination of mode and relation draws its own
        // sequence.
        tf::rng r(relation + 10 * four);
        for (int tries = 0; tries < 2000000; tries++) {
            uint16_t a = (uint16_t)r.next(), b = (uint16_t)r.next();
            if (relation == 0) b = a ^ 1;  // neighbours often map together
            // Orders the pair for the wanted mode: a > b for four colours, a <= b for three. An
            // equal pair cannot be made into a four-colour one and is dropped by the next line.
            if (four ? a <= b : a > b) std::swap(a, b);
            if (four ? a <= b : a > b) continue;
            const uint16_t ma = pd::map_rgb565(a, 0), mb = pd::map_rgb565(b, 0);
            const int rel = ma < mb ? -1 : ma > mb ? 1 : 0;
            if (rel == relation) return {a, b};
        }
        // Zeros mean that nothing was found. No pair found for the cases below can be 0, 0,
        // because its two colours always differ.
        return {0, 0};
    };
    const uint32_t idx = 0xE4E4E4E4;  // every index 0..3
    for (bool four : {true, false})
        for (int relation : {-1, 0, 1}) {
            // Equal end points already decode as three colours, so this case needs no repair.
            if (!four && relation == 0) continue;
            const auto [a, b] = find(four, relation);
            ASSERT_NE(a | b, 0) << four << relation;
            tf::bytes blk = tf::dxt1_block(a, b, idx);
            const decoded before = decode(blk.data());
            telvoro::recolor_dxt1_rgb565(blk.data(), blk.size(), 0);
            const decoded after = decode(blk.data());
            EXPECT_EQ(after.four, before.four) << "mode " << four << " relation " << relation;
            const uint16_t ma = pd::map_rgb565(a, 0), mb = pd::map_rgb565(b, 0);
            for (int i = 0; i < 16; i++) {
                const int e = before.entry[i];
                if (e == 4) {
                    EXPECT_EQ(after.entry[i], 4) << "transparent pixel kept";
                } else if (e < 2 && relation != 0) {
                    // Looks up the colour the pixel shows now, not its index, since the walker may
                    // have exchanged the end points. When both map to one colour, the check on
                    // equal colours below takes over.
                    EXPECT_EQ(end_point(after, after.entry[i]), e == 0 ? ma : mb) << "pixel " << i;
                }
            }
            if (four && relation < 0) {
                // Exchanging the end points turns entry 0 into 1 and 2 into 3 and back, which is
                // an XOR of each index with 01: byte 0xE4 becomes 0xB1. The swap is there because
                // the indices are stored little-endian.
                EXPECT_EQ(tf::get_be32(blk, 4), __builtin_bswap32(idx ^ 0x55555555u));
            }
            if (four && relation == 0) {
                // Equal mapped colours would fall into three-colour mode, so c0 is raised by one
                // to stay above c1 and the indices stay as they are.
                EXPECT_EQ(after.c1, ma);
                EXPECT_EQ(after.c0, (uint16_t)(ma + 1));
                EXPECT_EQ(tf::get_be32(blk, 4), __builtin_bswap32(idx));
            }
        }
    // A pair mapping to white keeps four colours as 0xFFFF/0xFFFE.
    tf::bytes white = tf::dxt1_block(0xFFFF, 0xFFDF, idx);
    telvoro::recolor_dxt1_rgb565_attr(white.data(), white.size(), 0, 0);  // equal: unchanged
    EXPECT_EQ(white, tf::dxt1_block(0xFFFF, 0xFFDF, idx));
    // Walks down from 0xFFFF for two colours that style 0 maps to white. The larger is found
    // first, so w0 > w1 and the block starts in four-colour mode. With fewer than two such colours
    // the check is skipped.
    uint16_t w0 = 0, w1 = 0;
    for (uint32_t c = 0xFFFF; c > 0xF000 && !w1; c--)
        if (pd::map_rgb565((uint16_t)c, 0) == 0xFFFF) (w0 ? w1 : w0) = (uint16_t)c;
    if (w1) {
        white = tf::dxt1_block(w0, w1, idx);
        telvoro::recolor_dxt1_rgb565(white.data(), white.size(), 0);
        // 0xFFFF + 1 would wrap to 0, so here c1 is lowered instead of c0 being raised.
        EXPECT_EQ(white, tf::dxt1_block(0xFFFF, 0xFFFE, idx));
    }
}

TEST(Recolor, Dxt5WalkerTouchesWholeBlocksOnly) {
    // 40 bytes are two 16-byte blocks and a tail of 8, which must come through unchanged.
    tf::bytes data = tf::dxt_texels(40, 3);
    const tf::bytes before = data;
    telvoro::recolor_dxt5_rgb565_attr(data.data(), data.size(), 1, 4);
    for (int blk = 0; blk < 2; blk++) {
        const uint8_t* b = before.data() + 16 * blk;
        EXPECT_EQ(0, memcmp(data.data() + 16 * blk, b, 8)) << "alpha kept";
        EXPECT_EQ(0, memcmp(data.data() + 16 * blk + 12, b + 12, 4)) << "indices kept";
        // The two little-endian end points sit after the 8 alpha bytes. They are expected in place
        // and in their old order, whatever way the mapped values compare.
        for (int c : {8, 10}) {
            const uint16_t want = pd::map_rgb565_attr((uint16_t)(b[c] | b[c + 1] << 8), 1, 4);
            EXPECT_EQ(data[16 * blk + c] | data[16 * blk + c + 1] << 8, want);
        }
    }
    EXPECT_EQ(0, memcmp(data.data() + 32, before.data() + 32, 8));
}

TEST(Recolor, PlaceholderTestUsesTheDigestTable) {
    const tf::bytes filler = tf::dxt_texels(telvoro::kExpectedSizes[1], 9);
    EXPECT_FALSE(pd::is_dummy_portrait_payload(filler.data(), filler.size(), 1)) << "empty table: nothing is";
    // The row pairs a texture index with the digest of its payload. A payload matches only when
    // index, size and digest all agree, which the three negative checks below probe.
    const telvoro::PlaceholderDigestRow rows[] = {{1, telvoro::fnv1a64(filler.data(), filler.size())}};
    const telvoro::TitleData data = {nullptr, 0, rows, 1, nullptr, 0};
    telvoro::title_data_use(&data);
    EXPECT_TRUE(pd::is_dummy_portrait_payload(filler.data(), filler.size(), 1));
    EXPECT_FALSE(pd::is_dummy_portrait_payload(filler.data(), filler.size(), 0)) << "size of texture 0 differs";
    EXPECT_FALSE(pd::is_dummy_portrait_payload(filler.data(), filler.size() - 1, 1));
    EXPECT_FALSE(pd::is_dummy_portrait_payload(filler.data(), filler.size(), 3));
    // The table lives on this test's stack, so it must be taken out of use before the function
    // returns.
    telvoro::title_data_use(nullptr);
}

}  // namespace
