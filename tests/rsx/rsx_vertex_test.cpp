// Vertex fetch: element decoding, plans, prepare and batches, the index
// remap and topology.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "runtime/rsx/rsx_dispatch.h"
#include "runtime/rsx/rsx_vertex.h"

namespace {

// Looking at the bits tells -0.0 from 0.0 and makes a NaN's payload visible, which comparing
// floats cannot do.
uint32_t fbits(float f) {
    uint32_t u;
    memcpy(&u, &f, 4);
    return u;
}

// Writes the high byte first whatever the host's byte order, as the decoder expects guest data.
// The destination needs no alignment.
void put16(uint8_t* p, uint16_t v) {
    p[0] = (uint8_t)(v >> 8);
    p[1] = (uint8_t)v;
}
void put32(uint8_t* p, uint32_t v) {
    // The shift goes 24, 16, 8, 0, so the most significant byte lands first.
    for (int i = 0; i < 4; i++) p[i] = (uint8_t)(v >> (24 - 8 * i));
}

TEST(RsxVertexHalf, EveryHalfAgainstTheCompiler) {
    // 65536 patterns are few enough to test them all, covering zeros, subnormals, infinities and
    // NaNs of both signs.
    for (uint32_t h = 0; h < 0x10000; h++) {
        _Float16 ref;
        const uint16_t bits = (uint16_t)h;
        memcpy(&ref, &bits, 2);
        const float want = (float)ref;
        uint8_t be[2];
        put16(be, bits);
        float got[4];
        ASSERT_EQ(rsx_vertex_decode_element(RSX_VTX_F16, 1, be, got), 1);
        if (std::isnan(want)) {
            // A NaN never equals itself, so it is tested by kind first. The ten fraction bits of
            // the half must then appear at the top of the float's fraction: 0x7E01 has fraction
            // 0x201, which becomes 0x00402000.
            ASSERT_TRUE(std::isnan(got[0])) << std::hex << h;
            // The payload is kept.
            ASSERT_EQ(fbits(got[0]) & 0x007FE000u, (uint32_t)(h & 0x3FF) << 13) << std::hex << h;
        } else {
            // Comparing bits keeps the sign of zero: 0x8000 must become 0x80000000, not 0.
            ASSERT_EQ(fbits(got[0]), fbits(want)) << std::hex << h;
        }
    }
}

TEST(RsxVertexElement, Cases) {
    uint8_t src[16] = {};
    float v[4];
    put32(src, fbits(1.5f));
    put32(src + 4, fbits(-2.0f));
    // This third float lies beyond the size of 2 given below and must not reach v[2]. Components
    // that are not supplied become 0, 0, 0, 1 by position.
    put32(src + 8, fbits(9.0f));
    ASSERT_EQ(rsx_vertex_decode_element(RSX_VTX_F32, 2, src, v), 1);
    EXPECT_EQ(v[0], 1.5f);
    EXPECT_EQ(v[1], -2.0f);
    EXPECT_EQ(v[2], 0.0f);
    EXPECT_EQ(v[3], 1.0f);

    put16(src, 32767);
    put16(src + 2, (uint16_t)-32767);
    put16(src + 4, 0);
    // Beyond the size of 3, so v[3] has to be the default 1 and not a scaled 1234.
    put16(src + 6, 1234);
    ASSERT_EQ(rsx_vertex_decode_element(RSX_VTX_S16N, 3, src, v), 1);
    EXPECT_EQ(v[0], 1.0f);
    EXPECT_EQ(v[1], -1.0f);
    EXPECT_EQ(v[2], 0.0f);
    EXPECT_EQ(v[3], 1.0f);

    // x is the low 11 bits as a signed number, so 0x7FF is -1, scaled by 1/1023.
    put32(src, 0x000007FF);
    ASSERT_EQ(rsx_vertex_decode_element(RSX_VTX_CMP, 1, src, v), 1);
    EXPECT_EQ(v[0], -1.0f / 1023.0f);
    EXPECT_EQ(v[1], 0.0f);
    EXPECT_EQ(v[2], 0.0f);
    EXPECT_EQ(v[3], 1.0f);
    // y starts at bit 11 and z at bit 22. 0x7FE as a signed 11-bit value is -2, and 0x1FF is the
    // largest positive 10-bit value, 511, which scales to exactly 1.
    put32(src, 0x7FEu << 11 | 0x1FFu << 22);
    ASSERT_EQ(rsx_vertex_decode_element(RSX_VTX_CMP, 4, src, v), 1);
    EXPECT_EQ(v[1], -2.0f / 1023.0f);
    EXPECT_EQ(v[2], 1.0f);

    const uint8_t bytes[4] = {255, 0, 51, 7};
    ASSERT_EQ(rsx_vertex_decode_element(RSX_VTX_U8N, 4, bytes, v), 1);
    EXPECT_NEAR(v[0], 1.0f, 1e-6);
    EXPECT_EQ(v[1], 0.0f);
    ASSERT_EQ(rsx_vertex_decode_element(RSX_VTX_U8, 4, bytes, v), 1);
    EXPECT_EQ(v[3], 7.0f);
    put16(src, (uint16_t)-5);
    ASSERT_EQ(rsx_vertex_decode_element(RSX_VTX_S16, 1, src, v), 1);
    EXPECT_EQ(v[0], -5.0f);

    ASSERT_EQ(rsx_vertex_decode_element(RSX_VTX_F32, 0, src, v), 1);  // size 0: the default
    EXPECT_EQ(v[0], 0.0f);
    EXPECT_EQ(v[3], 1.0f);
    // Types 0 and 8 lie just outside the valid 1 to 7, and the decoder refuses them by returning
    // 0, as it does a null source.
    EXPECT_EQ(rsx_vertex_decode_element(0, 4, src, v), 0);
    EXPECT_EQ(rsx_vertex_decode_element(8, 4, src, v), 0);
    EXPECT_EQ(rsx_vertex_decode_element(RSX_VTX_F32, 4, nullptr, v), 0);
}

TEST(RsxVertexLayout, PlanAndInlineLayout) {
    rsx_vertex_layout_plan l;
    // Bit 16 is beyond the sixteen attributes and is dropped. 0xD leaves attributes 0, 2 and 3, at
    // four floats or 16 bytes each, hence the stride of 48.
    rsx_vertex_layout_plan_init(&l, 0x1000D);
    EXPECT_EQ(l.mask, 0xDu);
    EXPECT_EQ(l.count, 3u);
    EXPECT_EQ(l.stride, 48u);
    EXPECT_EQ(l.attrs[0], 0);
    EXPECT_EQ(l.attrs[1], 2);
    EXPECT_EQ(l.attrs[2], 3);
    // slot is the inverse of attrs: attrs[1] is 2, so slot[2] is 1. 0xFF marks an attribute that
    // is not in the plan.
    EXPECT_EQ(l.slot[2], 1);
    EXPECT_EQ(l.slot[1], 0xFF);

    auto d = std::make_unique<rsx_dispatch>();
    rsx_dispatch_init(d.get(), nullptr);
    // The low four bits of the format word are the type, the next four the component count, and
    // the stride starts at bit 8. Each attribute has its own word, so + 8 addresses attribute 2.
    rsx_dispatch_method(d.get(), 0x1740 + 0, 0x32);      // float x3, stride 0
    rsx_dispatch_method(d.get(), 0x1740 + 8, 0x44);      // u8n x4
    uint32_t off[16];
    EXPECT_EQ(rsx_vertex_inline_layout(d.get(), off), 16u);
    EXPECT_EQ(off[0], 0u);
    EXPECT_EQ(off[2], 12u);
    // Attribute 3 has no array and takes no room, so its offset is the running total, 12 + 4 = 16.
    EXPECT_EQ(off[3], 16u);
    rsx_dispatch_method(d.get(), 0x1740 + 8, 0x2044);    // a stride of 32
    EXPECT_EQ(rsx_vertex_inline_layout(d.get(), nullptr), 32u);
}

// Guest-like memory the fetch callback serves, with a count of calls.
struct arena {
    std::vector<uint8_t> bytes;
    int calls = 0;
};

const uint8_t* serve(void* a, uint32_t, uint32_t offset, uint32_t length) {
    arena* m = static_cast<arena*>(a);
    // Refused requests count as well, since the counter goes up before the range check.
    m->calls++;
    // The sum is taken in 64 bits, because in 32 bits a large offset could wrap and pass the
    // check.
    if ((uint64_t)offset + length > m->bytes.size()) return nullptr;
    return m->bytes.data() + offset;
}

class RsxVertexFetch : public ::testing::Test {
protected:
    void SetUp() override {
        d_ = std::make_unique<rsx_dispatch>();
        rsx_dispatch_init(d_.get(), nullptr);
        mem_.bytes.assign(0x10000, 0);
    }
    // Sets up one attribute through its two registers, the format word and the offset, both spaced
    // 4 bytes apart per attribute.
    void array(uint32_t attr, uint32_t format, uint32_t offset) {
        rsx_dispatch_method(d_.get(), 0x1740 + 4 * attr, format);
        rsx_dispatch_method(d_.get(), 0x1680 + 4 * attr, offset);
    }
    // The layout is built first because the fetch plan is given a pointer to it. Tests using this
    // helper call it again after their last array or register write. layout_ and mem_ are fixture
    // members and so stay in place while the plan refers to them.
    void plan(uint32_t mask, bool with_callback = true) {
        rsx_vertex_layout_plan_init(&layout_, mask);
        rsx_vertex_fetch_plan_init(&plan_, d_.get(), &layout_, with_callback ? serve : nullptr, &mem_);
    }
    std::unique_ptr<rsx_dispatch> d_;
    arena mem_;
    rsx_vertex_layout_plan layout_{};
    rsx_vertex_fetch_plan plan_{};
};

TEST_F(RsxVertexFetch, WhiteColourDefaultAndMissingAttributes) {
    plan(0x0D, false);
    const rsx_vertex_index idx[2] = {{0, 0}, {1, 0}};
    float out[2 * 12];
    // No array for attribute 0 and no callback: the batch fails.
    array(0, 0x1032, 0x100);
    plan(0x0D, false);
    rsx_vertex_fetch_plan_prepare(&plan_, idx, 2);
    EXPECT_EQ(rsx_vertex_fetch_batch(&plan_, idx, 2, out), 0);
    // With the callback attribute 0 is fetched; 2 and 3 are unset: the
    // default, white for the colour.
    put32(&mem_.bytes[0x100], fbits(4.0f));
    // The format 0x1032 carries a stride of 0x10, which puts vertex 1 at 0x100 + 16.
    put32(&mem_.bytes[0x110], fbits(5.0f));
    plan(0x0D);
    rsx_vertex_fetch_plan_prepare(&plan_, idx, 2);
    ASSERT_EQ(rsx_vertex_fetch_batch(&plan_, idx, 2, out), 1);
    EXPECT_EQ(out[0], 4.0f);
    EXPECT_EQ(out[12], 5.0f);
    const float want2[4] = {0, 0, 0, 1}, want3[4] = {1, 1, 1, 1};
    // A vertex takes 12 floats, packed by slot: attribute 0 at 0, attribute 2 at 4, attribute 3 at
    // 8. The second vertex therefore starts at 12.
    for (int k = 0; k < 4; k++) {
        EXPECT_EQ(out[4 + k], want2[k]);
        EXPECT_EQ(out[8 + k], want3[k]);
        EXPECT_EQ(out[12 + 8 + k], want3[k]);
    }
}

TEST_F(RsxVertexFetch, FrequencyAndBaseIndex) {
    // Attribute 1: floats x1, stride 4, frequency 3; attribute 0: per vertex.
    for (uint32_t i = 0; i < 16; i++) {
        put32(&mem_.bytes[0x200 + 4 * i], fbits((float)i));
        put32(&mem_.bytes[0x1000 + 4 * i], fbits(100.0f + (float)i));
    }
    array(0, 0x0412, 0x1000);
    // The upper half of the format word is the frequency, here 3.
    array(1, 0x00030412u, 0x200);
    const rsx_vertex_index idx[2] = {{7, 0}, {0x00100005u, 0}};
    float out[2 * 8];
    for (uint32_t modulo : {1u, 0u}) {
        // The register has one bit per attribute, so the shift by 1 selects attribute 1: set means
        // index modulo frequency, clear means index divided by frequency.
        rsx_dispatch_method(d_.get(), 0x1FC0, modulo << 1);
        plan(0x3);
        rsx_vertex_fetch_plan_prepare(&plan_, idx, 2);
        ASSERT_EQ(rsx_vertex_fetch_batch(&plan_, idx, 2, out), 1);
        EXPECT_EQ(out[0], 107.0f);
        EXPECT_EQ(out[4], modulo ? 1.0f : 2.0f);  // 7 % 3 or 7 / 3
        EXPECT_EQ(out[8], 105.0f);                // 0x00100005 & 0xFFFFF
    }
}

TEST_F(RsxVertexFetch, PrepareCallsTheCallbackOncePerAttribute) {
    array(0, 0x0C32, 0x40);
    array(1, 0x0C32, 0x44);
    std::vector<rsx_vertex_index> idx;
    // The indices are out of order but include both 0 and 49 (i = 7), so prepare has to scan the
    // list to find its range.
    for (uint32_t i = 0; i < 37; i++) idx.push_back({(i * 7) % 50, 0});
    plan(0x3);
    rsx_vertex_fetch_plan_prepare(&plan_, idx.data(), (uint32_t)idx.size());
    EXPECT_EQ(mem_.calls, 2);
    EXPECT_EQ(plan_.attr[0].first, 0u);
    EXPECT_EQ(plan_.attr[0].last, 49u);
    EXPECT_EQ(plan_.attr[0].per_vertex, 1);
    // The first vertex is 0, so the source is the very start of the array at 0x44.
    EXPECT_EQ(plan_.attr[1].source, mem_.bytes.data() + 0x44);
    std::vector<float> out(idx.size() * 8);
    ASSERT_EQ(rsx_vertex_fetch_batch(&plan_, idx.data(), (uint32_t)idx.size(), out.data()), 1);
    EXPECT_EQ(mem_.calls, 2);  // no call per vertex
}

// Serves each range from a buffer of exactly its length, so that a read
// past it is a heap overflow; once closed it answers nothing.
struct exact_ranges {
    // Earlier buffers are kept, because a plan goes on reading through the pointer that prepare
    // obtained.
    std::vector<std::unique_ptr<uint8_t[]>> held;
    bool closed = false;
};

const uint8_t* serve_exact(void* a, uint32_t, uint32_t offset, uint32_t length) {
    exact_ranges* r = static_cast<exact_ranges*>(a);
    if (r->closed) return nullptr;
    r->held.emplace_back(new uint8_t[length]);
    uint8_t* p = r->held.back().get();
    // Each word holds its own word index as a float, so a fetched value tells which address it
    // came from.
    for (uint32_t i = 0; i + 4 <= length; i += 4) put32(p + i, fbits((float)((offset + i) / 4)));
    return p;
}

// A batch given another index list than its prepare: vertices outside the
// prepared range are never read from the prepared source.
TEST_F(RsxVertexFetch, ForeignIndexListStaysInsideTheSource) {
    array(0, 0x0412, 0);
    array(1, 0x0412, 0x1000);
    const rsx_vertex_index prepared[2] = {{0, 0}, {1, 0}};
    // Vertex 1 is inside the prepared range 0 to 1, 1000 is outside it, and 0xFFFFF is the largest
    // 20-bit index.
    const rsx_vertex_index foreign[3] = {{1, 0}, {1000, 0}, {0xFFFFF, 0}};
    float out[3 * 8];
    exact_ranges ranges;
    rsx_vertex_layout_plan_init(&layout_, 0x3);
    rsx_vertex_fetch_plan_init(&plan_, d_.get(), &layout_, serve_exact, &ranges);
    rsx_vertex_fetch_plan_prepare(&plan_, prepared, 2);
    ASSERT_EQ(plan_.attr[1].per_vertex, 1);
    ASSERT_EQ(plan_.attr[1].last, 1u);
    // Closed only after prepare, so the prepared sources remain usable while any new request is
    // refused.
    ranges.closed = true;
    // Attribute 0 cannot be read for vertex 1000: the batch fails.
    EXPECT_EQ(rsx_vertex_fetch_batch(&plan_, foreign, 3, out), 0);

    rsx_vertex_layout_plan_init(&layout_, 0x2);
    rsx_vertex_fetch_plan_init(&plan_, d_.get(), &layout_, serve_exact, &ranges);
    ranges.closed = false;
    rsx_vertex_fetch_plan_prepare(&plan_, prepared, 2);
    ranges.closed = true;
    // Without attribute 0 in the plan the batch succeeds, because an unreadable vertex of
    // attribute 1 falls back to the default.
    ASSERT_EQ(rsx_vertex_fetch_batch(&plan_, foreign, 3, out), 1);
    EXPECT_EQ(out[0], (float)(0x1000 / 4 + 1));
    for (int v = 1; v < 3; v++) {
        EXPECT_EQ(out[4 * v], 0.0f) << v;  // the default
        EXPECT_EQ(out[4 * v + 3], 1.0f) << v;
    }
    // With the callback open, a vertex outside is fetched through it.
    ranges.closed = false;
    ASSERT_EQ(rsx_vertex_fetch_batch(&plan_, foreign, 2, out), 1);
    // Array 1 starts at word 0x1000 / 4 = 1024, so vertex 1000 reads 2024.
    EXPECT_EQ(out[4], (float)(0x1000 / 4 + 1000));
}

TEST_F(RsxVertexFetch, InlineData) {
    // Attribute 0: floats x2 at offset 0; attribute 3: u8n x4 at offset 8.
    array(0, 0x22, 0);
    array(3, 0x44, 0);
    std::vector<uint8_t> data(3 * 12);
    for (uint32_t v = 0; v < 3; v++) {
        put32(&data[12 * v], fbits((float)v));
        put32(&data[12 * v + 4], fbits(-(float)v));
        data[12 * v + 8] = (uint8_t)(255 * (v & 1));
    }
    plan(0x9, false);
    // There is no callback, so everything fetched comes from this buffer. The stride follows from
    // the array formats, 8 bytes of floats plus 4 of u8n.
    rsx_vertex_fetch_plan_set_inline(&plan_, d_.get(), data.data(), (uint32_t)data.size());
    EXPECT_EQ(plan_.inline_stride, 12u);
    const rsx_vertex_index idx[3] = {{2, 0}, {1, 0}, {0, 0}};
    rsx_vertex_fetch_plan_prepare(&plan_, idx, 3);
    EXPECT_EQ(plan_.attr[3].last, 2u);
    float out[3 * 8];
    ASSERT_EQ(rsx_vertex_fetch_batch(&plan_, idx, 3, out), 1);
    // Output follows the index list and not the data, so the first entry is vertex 2. Its
    // attribute 3 is 0 since 2 is even, while vertex 1 in the second place gives 255 scaled to 1.
    EXPECT_EQ(out[0], 2.0f);
    EXPECT_EQ(out[1], -2.0f);
    EXPECT_EQ(out[4], 0.0f);
    EXPECT_EQ(out[8 + 4], 1.0f);
    // A null pointer removes the inline data even though the length passed is not zero.
    rsx_vertex_fetch_plan_set_inline(&plan_, d_.get(), nullptr, 12);
    EXPECT_EQ(plan_.inline_data, nullptr);
}

TEST_F(RsxVertexFetch, BatchArguments) {
    array(0, 0x12, 0);
    plan(0x1);
    float out[4];
    const rsx_vertex_index one = {0, 0};
    EXPECT_EQ(rsx_vertex_fetch_batch(&plan_, nullptr, 1, out), 0);
    EXPECT_EQ(rsx_vertex_fetch_batch(&plan_, &one, 1, nullptr), 0);
    // With no vertices nothing is read or written, so null pointers are accepted. The same holds
    // further down for an empty mask, where a vertex has no output.
    EXPECT_EQ(rsx_vertex_fetch_batch(&plan_, nullptr, 0, nullptr), 1);
    EXPECT_EQ(rsx_vertex_fetch_one(&plan_, &one, out), 1);
    plan(0);
    EXPECT_EQ(rsx_vertex_fetch_batch(&plan_, &one, 1, nullptr), 1);
}

// The loops specialised by type give what the general loop gives, on
// random arrays and random indices, some outside the prepared range.
TEST_F(RsxVertexFetch, TypedLoopsEqualTheGeneralLoop) {
    // The fixed seed gives the same arrays and indices on every run, so a failure can be repeated.
    std::mt19937 rng(7);
    for (auto& b : mem_.bytes) b = (uint8_t)rng();
    const uint32_t types[] = {1, 2, 3, 4, 5, 6, 7};
    for (uint32_t t : types) {
        for (uint32_t size = 1; size <= 4; size++) {
            // The stride leaves at least 4 bytes beyond the largest element and is often not a
            // multiple of 4, which exercises unaligned reads.
            const uint32_t stride = 4 * size + 4 + (rng() % 8);
            array(0, 0x0012, 0x8000);
            array(1, stride << 8 | size << 4 | t, 0x100 + (rng() % 64));
            plan(0x3);
            std::vector<rsx_vertex_index> prep, run;
            for (uint32_t k = 0; k < 64; k++) prep.push_back({(uint32_t)(rng() % 200), 0});
            // Prepared indices stay below 200 and these go up to 299, so some vertices leave the
            // prepared range.
            for (uint32_t k = 0; k < 64; k++) run.push_back({(uint32_t)(rng() % 300), 0});
            rsx_vertex_fetch_plan_prepare(&plan_, prep.data(), (uint32_t)prep.size());
            std::vector<float> a(run.size() * 8, -7.0f), b(run.size() * 8, -7.0f);
            const int ra = rsx_vertex_fetch_batch(&plan_, run.data(), (uint32_t)run.size(), a.data());
            const int rb = rsx_vertex_fetch_batch_general(&plan_, run.data(), (uint32_t)run.size(), b.data());
            ASSERT_EQ(ra, rb);
            // Random bytes can decode to NaN, which never compares equal as a float, so the raw
            // bytes are compared.
            ASSERT_EQ(memcmp(a.data(), b.data(), a.size() * 4), 0) << "type " << t << " size " << size;
        }
    }
}

TEST(RsxVertexRemap, Deduplicates) {
    rsx_vertex_remap r{};
    uint64_t keys[4] = {5, 9, 5, 7};
    uint32_t unique = 0;
    ASSERT_EQ(rsx_vertex_remap_build(&r, keys, 4, &unique), 1);
    // The key array is compacted in place in order of first appearance: 5, 9, 5, 7 becomes 5, 9,
    // 7.
    EXPECT_EQ(unique, 3u);
    EXPECT_EQ(keys[0], 5u);
    EXPECT_EQ(keys[1], 9u);
    EXPECT_EQ(keys[2], 7u);
    // Maps each original position to its place among the unique keys. Position 2 repeats key 5 and
    // so gets 0.
    const uint32_t want[4] = {0, 1, 0, 2};
    for (uint32_t i = 0; i < 4; i++) EXPECT_EQ(rsx_vertex_remap_index(&r, i), want[i]);
    // An index beyond the list comes back unchanged.
    EXPECT_EQ(rsx_vertex_remap_index(&r, 100), 100u);
    EXPECT_EQ(r.table_capacity, 16u);
    // Reuse: a new generation, no stale matches.
    uint64_t again[3] = {7, 7, 1};
    ASSERT_EQ(rsx_vertex_remap_build(&r, again, 3, &unique), 1);
    EXPECT_EQ(unique, 2u);
    // The table is reused by raising the generation, which makes the entries of the previous build
    // count as free without clearing them.
    EXPECT_EQ(r.generation, 2u);
    EXPECT_EQ(rsx_vertex_remap_index(&r, 2), 1u);
    // A larger list grows the table.
    std::vector<uint64_t> many(100);
    for (uint32_t i = 0; i < 100; i++) many[i] = i / 2;
    ASSERT_EQ(rsx_vertex_remap_build(&r, many.data(), 100, &unique), 1);
    EXPECT_EQ(unique, 50u);
    EXPECT_EQ(r.table_capacity, 256u);
    // The grown table starts over at generation 1.
    EXPECT_EQ(r.generation, 1u);
    EXPECT_EQ(rsx_vertex_remap_index(&r, 99), 49u);
    EXPECT_EQ(rsx_vertex_remap_build(&r, nullptr, 1, &unique), 0);
    EXPECT_EQ(rsx_vertex_remap_build(&r, many.data(), 0, &unique), 1);
    EXPECT_EQ(unique, 0u);
    // The count must be refused before any key is read, since the vector holds only 100.
    EXPECT_EQ(rsx_vertex_remap_build(&r, many.data(), 0x40000001u, &unique), 0);
    rsx_vertex_remap_destroy(&r);
    EXPECT_EQ(r.remap, nullptr);
    EXPECT_EQ(r.table_capacity, 0u);
}

TEST(RsxVertexRemap, GenerationWrapClearsTheTable) {
    rsx_vertex_remap r{};
    uint64_t k1[1] = {42};
    uint32_t unique;
    ASSERT_EQ(rsx_vertex_remap_build(&r, k1, 1, &unique), 1);
    // The next build would step from this value to 0, so it has to restart at 1, the generation
    // that old slots also carry.
    r.generation = 0xFFFFFFFFu;
    // The slot of 42 still carries generation 1: after the wrap it must
    // read as free, not as a match.
    r.table[0].generation = 1;
    uint64_t k2[2] = {42, 42};
    ASSERT_EQ(rsx_vertex_remap_build(&r, k2, 2, &unique), 1);
    EXPECT_EQ(r.generation, 1u);
    // Had the stale slot been taken for a match, the first 42 would not have been counted as new.
    EXPECT_EQ(unique, 1u);
    rsx_vertex_remap_destroy(&r);
}

TEST(RsxVertexTopology, Primitives) {
    for (uint32_t p = 0; p <= 10; p++)
        for (uint32_t flag = 0; flag <= 1; flag++) {
            // 9 is neither valid answer, so the check on conv also proves that it is written for
            // primitives that are not triangles.
            uint32_t conv = 9;
            const int tri = rsx_vertex_topology_plan(p, flag, &conv);
            EXPECT_EQ(tri, p >= 5 && p <= 8) << p;
            // Primitives 6 to 8 need conversion whatever the flag, 5 only when the flag is set,
            // and the others not at all.
            EXPECT_EQ(conv, (uint32_t)((p >= 6 && p <= 8) || (p == 5 && flag))) << p << " " << flag;
        }
}

}  // namespace
