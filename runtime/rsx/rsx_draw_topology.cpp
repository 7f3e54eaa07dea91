/*
 * Turns primitive types into triangle lists in two steps: one function returns how many indices a
 * batch needs, the other writes exactly that many to the caller's buffer. Strips, fans and
 * polygons go through the same segment walk in both, so the totals agree as long as both get the
 * same primitive, count and restarts. Other primitive codes give a count of zero and no writes.
 */
#include "runtime/rsx/rsx_draw_topology.h"

namespace {

// Calls fn(start, length) for every segment between restart positions.
template <typename Fn>
void for_each_segment(uint32_t count, const uint32_t* restarts, uint32_t restart_count, Fn fn) {
    // A restart position is the first vertex of the next segment, not a vertex to skip: count 10
    // with restarts {4} gives (0, 4) and (4, 6). Positions past count are clamped; repeated or
    // backward ones are skipped.
    uint32_t start = 0;
    for (uint32_t i = 0; i <= restart_count; ++i) {
        uint32_t end = i < restart_count ? restarts[i] : count;
        if (end > count) end = count;
        if (end > start) fn(start, end - start);
        if (end > start) start = end;
    }
}

} // namespace

uint32_t rsx_draw_engine_topology_index_count(uint32_t primitive, uint32_t count, const uint32_t* restarts,
                                              uint32_t restart_count) {
    uint32_t n = 0;
    switch (primitive) {
    case 5:
        return count - count % 3;
    case 8:
        return 6 * (count / 4);
    case 6:
    case 7:
    case 10:
        for_each_segment(count, restarts, restart_count, [&](uint32_t, uint32_t len) {
            if (len >= 3) n += 3 * (len - 2);
        });
        return n;
    case 9:
        for_each_segment(count, restarts, restart_count, [&](uint32_t, uint32_t len) {
            // An odd last vertex is dropped: length 7 gives 5 / 2 = 2 quads, so 12 indices.
            if (len >= 4) n += 6 * ((len - 2) / 2);
        });
        return n;
    default:
        return 0;
    }
}

void rsx_draw_engine_write_topology_indices(uint32_t primitive, uint32_t count, const uint32_t* restarts,
                                            uint32_t restart_count, const uint32_t* remap, uint32_t* out) {
    auto at = [remap](uint32_t p) { return remap ? remap[p] : p; };
    uint32_t* o = out;
    auto tri = [&](uint32_t a, uint32_t b, uint32_t c) {
        *o++ = at(a);
        *o++ = at(b);
        *o++ = at(c);
    };
    switch (primitive) {
    case 5:
        for (uint32_t p = 0; p < count - count % 3; ++p) *o++ = at(p);
        break;
    case 8:
        for (uint32_t q = 0; q + 4 <= count; q += 4) {
            tri(q, q + 1, q + 2);
            tri(q + 2, q + 3, q);
        }
        break;
    case 6:
        for_each_segment(count, restarts, restart_count, [&](uint32_t s, uint32_t len) {
            for (uint32_t k = 2; k < len; ++k) {
                // Odd triangles swap their first two vertices to keep one winding: vertices 0 to 3
                // give (0, 1, 2) and (2, 1, 3). Parity starts over in each segment.
                if (k % 2 == 0)
                    tri(s + k - 2, s + k - 1, s + k);
                else
                    tri(s + k - 1, s + k - 2, s + k);
            }
        });
        break;
    case 7:
    case 10:
        for_each_segment(count, restarts, restart_count, [&](uint32_t s, uint32_t len) {
            for (uint32_t k = 0; k + 3 <= len; ++k) tri(s, s + k + 1, s + k + 2);
        });
        break;
    case 9:
        for_each_segment(count, restarts, restart_count, [&](uint32_t s, uint32_t len) {
            for (uint32_t k = 3; k < len; k += 2) {
                tri(s + k - 3, s + k - 2, s + k - 1);
                tri(s + k - 2, s + k, s + k - 1);
            }
        });
        break;
    default:
        break;
    }
}
