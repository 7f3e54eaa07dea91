// Converted topologies against a triangulator written from the primitives'
// geometry, over index sequences with restart markers.
#include <gtest/gtest.h>

#include <array>
#include <vector>

#include "runtime/rsx/rsx_draw_topology.h"

namespace {

using Tri = std::array<uint32_t, 3>;
constexpr uint32_t kRestart = 0xFFFF;

// Triangles of the primitive over `seq` (vertex numbers, kRestart cutting
// strips, fans, polygons and quad strips; lists drop the marker).
std::vector<Tri> brute_force(uint32_t primitive, const std::vector<uint32_t>& seq) {
    std::vector<std::vector<uint32_t>> parts(1);
    const bool cuts = primitive == 6 || primitive == 7 || primitive == 9 || primitive == 10;
    for (uint32_t v : seq) {
        if (v == kRestart) {
            if (cuts) parts.emplace_back();
            continue;
        }
        parts.back().push_back(v);
    }
    std::vector<Tri> out;
    for (const std::vector<uint32_t>& p : parts) {
        const size_t n = p.size();
        if (primitive == 5)
            for (size_t i = 0; i + 3 <= n; i += 3) out.push_back({p[i], p[i + 1], p[i + 2]});
        if (primitive == 6) // every window of three, odd ones with their first two swapped to keep the winding
            for (size_t i = 0; i + 3 <= n; ++i)
                out.push_back(i % 2 ? Tri{p[i + 1], p[i], p[i + 2]} : Tri{p[i], p[i + 1], p[i + 2]});
        if (primitive == 7 || primitive == 10) // around the first vertex
            for (size_t i = 1; i + 2 <= n; ++i) out.push_back({p[0], p[i], p[i + 1]});
        if (primitive == 8)
            for (size_t i = 0; i + 4 <= n; i += 4) {
                out.push_back({p[i], p[i + 1], p[i + 2]});
                out.push_back({p[i + 2], p[i + 3], p[i]});
            }
        if (primitive == 9) // quad a b c d with a, b one side and d, c the next
            for (size_t i = 0; i + 4 <= n; i += 2) {
                uint32_t a = p[i], b = p[i + 1], d = p[i + 2], c = p[i + 3];
                out.push_back({a, b, d});
                out.push_back({b, c, d});
            }
    }
    return out;
}

// The engine's triangles over the same sequence: the list holds every
// non-restart vertex, restarts at the list positions where a marker was met.
std::vector<Tri> engine(uint32_t primitive, const std::vector<uint32_t>& seq, uint32_t* index_count) {
    std::vector<uint32_t> list, restarts;
    for (uint32_t v : seq) {
        if (v == kRestart)
            restarts.push_back(uint32_t(list.size()));
        else
            list.push_back(v);
    }
    const uint32_t n = uint32_t(list.size());
    *index_count = rsx_draw_engine_topology_index_count(primitive, n, restarts.data(), uint32_t(restarts.size()));
    std::vector<uint32_t> idx(*index_count + 8, 0xDEADBEEF);
    rsx_draw_engine_write_topology_indices(primitive, n, restarts.data(), uint32_t(restarts.size()), nullptr,
                                           idx.data());
    for (size_t i = *index_count; i < idx.size(); ++i) EXPECT_EQ(0xDEADBEEFu, idx[i]) << "written past the count";
    std::vector<Tri> out;
    for (uint32_t i = 0; i + 3 <= *index_count; i += 3) {
        for (int k = 0; k < 3; ++k) EXPECT_LT(idx[i + k], n) << "index beyond the vertex list";
        if (idx[i] < n && idx[i + 1] < n && idx[i + 2] < n)
            out.push_back({list[idx[i]], list[idx[i + 1]], list[idx[i + 2]]});
    }
    return out;
}

std::vector<uint32_t> iota(uint32_t n) {
    std::vector<uint32_t> v(n);
    for (uint32_t i = 0; i < n; ++i) v[i] = i;
    return v;
}

TEST(DrawTopology, ConvertedTopologiesMatchTheirGeometry) {
    struct Case {
        const char* name;
        uint32_t primitive;
        std::vector<uint32_t> seq;
        uint32_t indices;
        std::vector<Tri> want; // empty: only the brute force
    } cases[] = {
        {"strip with restart", 6, {0, 1, 2, 3, kRestart, 4, 5, 6}, 9, {{0, 1, 2}, {2, 1, 3}, {4, 5, 6}}},
        {"fan of 5", 7, iota(5), 9, {{0, 1, 2}, {0, 2, 3}, {0, 3, 4}}},
        {"quads of 7", 8, iota(7), 6, {{0, 1, 2}, {2, 3, 0}}},
        {"quad strip of 6", 9, iota(6), 12, {{0, 1, 2}, {1, 3, 2}, {2, 3, 4}, {3, 5, 4}}},
        {"quad strip of 7", 9, iota(7), 12, {}},
        {"polygon of 6", 10, iota(6), 12, {}},
        {"triangles of 8", 5, iota(8), 6, {}},
        {"triangles lose the restart", 5, {0, 1, kRestart, 2, 3, 4, 5}, 6, {{0, 1, 2}, {3, 4, 5}}},
        {"quads lose the restart", 8, {0, 1, kRestart, 2, 3}, 6, {{0, 1, 2}, {2, 3, 0}}},
        {"fan restarted twice", 7, {9, 8, 7, 6, kRestart, kRestart, 5, 4, 3, kRestart, 1, 2}, 9, {}},
        {"restart at the start and end", 6, {kRestart, 3, 4, 5, 6, kRestart}, 6, {}},
        {"short segments draw nothing", 6, {0, 1, kRestart, 2, 3, kRestart, 4}, 0, {}},
        {"quad strip segments", 9, {0, 1, 2, 3, kRestart, 4, 5, 6, 7, 8, 9}, 18, {}},
        {"strip of 2", 6, iota(2), 0, {}},
        {"lines are not converted", 2, iota(6), 0, {}},
        {"line strip is not converted", 4, {0, 1, kRestart, 2}, 0, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        uint32_t count = 0;
        std::vector<Tri> got = engine(c.primitive, c.seq, &count);
        EXPECT_EQ(c.indices, count);
        if (c.primitive != 2 && c.primitive != 4) {
            EXPECT_EQ(brute_force(c.primitive, c.seq), got);
        }
        if (!c.want.empty()) {
            EXPECT_EQ(c.want, got);
        }
    }
}

TEST(DrawTopology, AFoldedListWritesTheFoldedSlots) {
    // Strip over positions 0..4 whose vertices fold to slots 0 1 0 2 1.
    const uint32_t remap[] = {0, 1, 0, 2, 1};
    uint32_t out[9] = {};
    ASSERT_EQ(9u, rsx_draw_engine_topology_index_count(6, 5, nullptr, 0));
    rsx_draw_engine_write_topology_indices(6, 5, nullptr, 0, remap, out);
    const uint32_t want[9] = {0, 1, 0, 0, 1, 2, 0, 2, 1};
    for (int i = 0; i < 9; ++i) EXPECT_EQ(want[i], out[i]) << i;
}

} // namespace
