// Batch recording and vertex assembly: ranges, index expansion from guest
// memory, primitive restart and folding, with the converted topology drawn
// from the assembled list.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "../hle/gcm_fifo_kit.h"
#include "runtime/rsx/rsx_dispatch.h"
#include "runtime/rsx/rsx_draw_batch.h"
#include "runtime/rsx/rsx_draw_topology.h"

namespace {

// Drives the batch recorder by hand: dispatcher methods set the registers, while the tests
// themselves call the sinks that record draws into the shared `dc` state. A batch opens with
// dc_sink_begin, which drops what the previous one held, then takes its ranges or vertices and is
// turned into a vertex list by dc_assemble. The list and the converted topology can be read only
// after that step, the call and range counts already during recording. TearDown frees the shared
// state.
class DrawBatch : public gcmkit::FifoTest {
protected:
    void SetUp() override {
        FifoTest::SetUp();
        local_ = cellGcmResolveLocated(1, 0);
        ASSERT_NE(0u, local_);
        d_.reset(new rsx_dispatch);
        rsx_dispatch_sinks s{};
        s.sink_begin = dc_sink_begin;
        s.sink_draw_arrays = dc_sink_draw_arrays;
        s.sink_draw_index = dc_sink_draw_index;
        s.sink_inline_array = dc_sink_inline_array;
        s.sink_immediate_vertex = dc_sink_immediate_vertex;
        rsx_dispatch_init(d_.get(), &s);
        rsx_vertex_layout_plan_init(&layout_, 0x1);
    }
    void TearDown() override { dc_free(); }
    void m(uint32_t method, uint32_t value) { rsx_dispatch_method(d_.get(), method, value); }
    // 16-bit (or 32-bit) indices at local offset `at`, selected as the index array.
    void indices(uint32_t at, const std::vector<uint32_t>& v, bool is32 = false) {
        for (size_t i = 0; i < v.size(); ++i) {
            if (is32)
                kt::poke32(local_ + at + 4 * uint32_t(i), v[i]);
            else
                kt::poke16(local_ + at + 2 * uint32_t(i), uint16_t(v[i]));
        }
        m(0x181C, at);
        // The type bit is 0x10 for 16-bit indices and clear for 32-bit ones, and the spacing of
        // the pokes above must agree with it.
        m(0x1820, is32 ? 0 : 0x10);
    }
    void restart(uint32_t index) {
        m(0x1DAC, 1);
        m(0x1DB0, index);
    }
    std::vector<std::pair<uint32_t, uint32_t>> list() const {
        std::vector<std::pair<uint32_t, uint32_t>> out;
        for (uint32_t i = 0; i < dc.list_count; ++i) out.emplace_back(dc.list[i].index, dc.list[i].base);
        return out;
    }
    // Converts the assembled batch and names the result by guest index, so expectations do not
    // depend on the list slot a folded vertex landed in. The count call sizes the buffer for the
    // write call, so both must get the same primitive, vertex count and restarts. A slot beyond
    // the list turns into 0xFFFFFFFF instead of being read.
    std::vector<uint32_t> topology(uint32_t primitive) const {
        uint32_t n = rsx_draw_engine_topology_index_count(primitive, dc.vertex_count, dc.restarts, dc.restart_count);
        std::vector<uint32_t> idx(n);
        rsx_draw_engine_write_topology_indices(primitive, dc.vertex_count, dc.restarts, dc.restart_count,
                                               dc_remap_table(), idx.data());
        for (uint32_t i : idx) EXPECT_LT(i, dc.to_fetch) << "index beyond the fetched vertices";
        // The vertex each index names.
        for (uint32_t& i : idx) i = i < dc.list_count ? dc.list[i].index : 0xFFFFFFFF;
        return idx;
    }
    rsx_dispatch* d() { return d_.get(); }
    uint32_t local_ = 0;
    std::unique_ptr<rsx_dispatch> d_;
    rsx_vertex_layout_plan layout_{};
};

TEST_F(DrawBatch, AStripWithRestartOnSixteenBitIndices) {
    indices(0x1000, {0, 1, 2, 3, 0xFFFF, 4, 5, 6});
    restart(0xFFFF);
    dc_sink_begin(nullptr, d(), 6);
    dc_sink_draw_index(nullptr, d(), 0, 8);
    dc_assemble(d(), &layout_, 1);
    ASSERT_EQ(1u, dc.ok);
    EXPECT_EQ(7u, dc.vertex_count) << "the restart index is not a vertex";
    // Cut at the marker, 0 1 2 3 gives (0,1,2) and (2,1,3), the second one swapped to keep its
    // winding, and 4 5 6 gives one more. No triangle joins the two strips.
    EXPECT_EQ((std::vector<uint32_t>{0, 1, 2, 2, 1, 3, 4, 5, 6}), topology(6));
}

TEST_F(DrawBatch, RestartIsIgnoredByLineStripsAndLists) {
    // The marker leaves the list; only converted topologies cut there.
    for (uint32_t primitive : {4u, 5u, 8u}) {
        SCOPED_TRACE(primitive);
        indices(0x2000, {0, 1, 2, 0xFFFF, 3, 4, 5, 6});
        restart(0xFFFF);
        dc_sink_begin(nullptr, d(), primitive);
        dc_sink_draw_index(nullptr, d(), 0, 8);
        dc_assemble(d(), &layout_, primitive != 4);
        ASSERT_EQ(1u, dc.ok);
        EXPECT_EQ(7u, dc.vertex_count);
        if (primitive == 5) {
            EXPECT_EQ((std::vector<uint32_t>{0, 1, 2, 3, 4, 5}), topology(5));
        }
        if (primitive == 8) {
            // The quad 0 1 2 3 becomes two triangles, and 4 5 6 are too few for another. A cut at
            // the marker would have made the quad 3 4 5 6 instead.
            EXPECT_EQ((std::vector<uint32_t>{0, 1, 2, 2, 3, 0}), topology(8));
        }
    }
}

TEST_F(DrawBatch, TheFirst256RangesOfEachKindAreKept) {
    dc_sink_begin(nullptr, d(), 5);
    for (uint32_t i = 0; i < 300; ++i) dc_sink_draw_arrays(nullptr, d(), 3 * i, 3);
    EXPECT_EQ(300u, dc.draw_calls);
    // Calls past the 256th are counted but their ranges are not stored, and the batch stays
    // usable: 256 ranges of 3 give the 768 vertices below. Entry 765 is 3 * 255, the start of the
    // last kept range.
    EXPECT_EQ(256u, dc.array_count);
    dc_assemble(d(), &layout_, 0);
    ASSERT_EQ(1u, dc.ok);
    EXPECT_EQ(768u, dc.vertex_count);
    EXPECT_EQ(765u, dc.list[765].index) << "ranges are laid out in order";
}

TEST_F(DrawBatch, AnInlineStrideAboveItsByteCountAddsNothing) {
    m(0x1740, 2 | 4 << 4 | 64 << 8); // float4, stride 64
    static const uint8_t data[48] = {};
    dc_sink_begin(nullptr, d(), 5);
    dc_sink_inline_array(nullptr, d(), data, 48);
    // 48 / 64 rounds down to no whole vertex, so neither a call nor a range is recorded.
    EXPECT_EQ(0u, dc.draw_calls);
    EXPECT_EQ(0u, dc.array_count);
    dc_sink_inline_array(nullptr, d(), data, 48 + 64 + 16);
    EXPECT_EQ(1u, dc.draw_calls);
    ASSERT_EQ(1u, dc.array_count);
    EXPECT_EQ(2u, dc.arrays[0].count);
}

TEST_F(DrawBatch, RepeatedIndicesFoldAndDistinctOnesDoNot) {
    m(0x173C, 7); // base index
    indices(0x3000, {0, 1, 2, 2, 1, 3}, true);
    dc_sink_begin(nullptr, d(), 5);
    dc_sink_draw_index(nullptr, d(), 0, 6);
    dc_assemble(d(), &layout_, 1);
    ASSERT_EQ(1u, dc.ok);
    // Six positions name four distinct vertices: vertex_count keeps the six, the list shrinks to
    // four, and the remap table ties the two together for the topology.
    EXPECT_EQ(1u, dc.folded);
    EXPECT_EQ(6u, dc.vertex_count);
    EXPECT_EQ((std::vector<std::pair<uint32_t, uint32_t>>{{0, 7}, {1, 7}, {2, 7}, {3, 7}}), list());
    EXPECT_EQ((std::vector<uint32_t>{0, 1, 2, 2, 1, 3}), topology(5));

    indices(0x3000, {5, 4, 3, 2, 1, 0}, true);
    dc_sink_begin(nullptr, d(), 5);
    dc_sink_draw_index(nullptr, d(), 0, 6);
    dc_assemble(d(), &layout_, 1);
    EXPECT_EQ(0u, dc.folded);
    EXPECT_EQ(6u, dc.to_fetch);
    // With nothing repeated there is no remap table, and a position is its own list slot.
    EXPECT_EQ(nullptr, dc_remap_table());
    EXPECT_EQ((std::vector<uint32_t>{5, 4, 3, 2, 1, 0}), topology(5));
}

TEST_F(DrawBatch, OneArrayRangeIsNotFolded) {
    dc_sink_begin(nullptr, d(), 5);
    dc_sink_draw_arrays(nullptr, d(), 0, 6);
    dc_assemble(d(), &layout_, 1);
    // A single range runs through consecutive vertices, so it has no repeats to fold.
    EXPECT_EQ(0u, dc.folded);
    EXPECT_EQ(6u, dc.list_count);
    // Two ranges over the same vertices fold.
    dc_sink_begin(nullptr, d(), 5);
    dc_sink_draw_arrays(nullptr, d(), 0, 3);
    dc_sink_draw_arrays(nullptr, d(), 0, 3);
    dc_assemble(d(), &layout_, 1);
    EXPECT_EQ(1u, dc.folded);
    EXPECT_EQ(3u, dc.list_count);
}

TEST_F(DrawBatch, ABlockOver256MiBIsReadIndexByIndex) {
    // Two indices lie inside local memory; the range runs far past it. Read
    // one by one, the first two are taken and the third spoils the batch.
    const uint32_t at = 0x10000000 - 8;
    indices(at, {9, 8}, true);
    dc_sink_begin(nullptr, d(), 5);
    // 0x4000001 indices of 4 bytes are 0x10000004 bytes, 4 more than 256 MiB.
    dc_sink_draw_index(nullptr, d(), 0, 0x4000001);
    dc_assemble(d(), &layout_, 1);
    EXPECT_EQ(0u, dc.ok);
    EXPECT_EQ((std::vector<std::pair<uint32_t, uint32_t>>{{9, 0}, {8, 0}}), list());
}

TEST_F(DrawBatch, AnIndexArrayOutsideLocalMemorySpoilsTheBatch) {
    m(0x181C, 0x10000000);
    m(0x1820, 0);
    dc_sink_begin(nullptr, d(), 5);
    dc_sink_draw_index(nullptr, d(), 0, 3);
    dc_assemble(d(), &layout_, 1);
    EXPECT_EQ(0u, dc.ok);
}

TEST_F(DrawBatch, The4097thImmediateVertexSpoilsTheBatch) {
    m(0x1C00, 0x3F800000); // attribute 0 x = 1.0
    dc_sink_begin(nullptr, d(), 5);
    for (uint32_t i = 0; i < DC_MAX_IMMEDIATE; ++i) dc_sink_immediate_vertex(nullptr, d(), 0);
    EXPECT_EQ(1u, dc.ok);
    dc_sink_immediate_vertex(nullptr, d(), 0);
    // The overflow clears `ok` during recording, before any assembly.
    EXPECT_EQ(0u, dc.ok);

    dc_sink_begin(nullptr, d(), 5);
    for (int i = 0; i < 3; ++i) dc_sink_immediate_vertex(nullptr, d(), 0);
    dc_assemble(d(), &layout_, 1);
    EXPECT_EQ(3u, dc.to_fetch);
    std::vector<float> out(3 * 4);
    ASSERT_EQ(1, dc_decode_verts(&layout_, reinterpret_cast<uint8_t*>(out.data())));
    // Each vertex took attribute 0 as it stood: x was written once, before the batches, and the
    // other three components read 0.
    EXPECT_EQ((std::vector<float>{1, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0}), out);
}

} // namespace
