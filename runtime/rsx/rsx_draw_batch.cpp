/*
 * Collects what one guest batch describes in the static record dc, then turns it into a vertex
 * list that the host can decode. The sinks mostly just record: begin resets the counts, and the
 * others store ranges, a pointer to inline data or immediate vertices. dc_assemble then expands
 * the ranges into index and base pairs, may fold repeats, and prepares the fetch plan that
 * dc_decode_verts runs over the same list. A failure while the list is built clears dc.ok and ends
 * the assembly. Buffers keep their capacity from batch to batch until dc_free.
 */
#include "runtime/rsx/rsx_draw_batch.h"

#include <cstdlib>
#include <cstring>

#include "runtime/core/vm.h"
#include "runtime/hle/gcm/cellGcmSys.h"
#include "runtime/rsx/rsx_dispatch.h"

dc_record dc;

namespace {

// Grows *buf to hold `need` elements: `first` at first, then doubling
// (exactly the need when doubling overflows). 0 when the allocation failed.
template <typename T>
int grow(T** buf, uint32_t* capacity, uint64_t need, uint32_t first) {
    if (need <= *capacity) return 1;
    // Capacities are stored in 32 bits, so a larger need could not be recorded.
    if (need > 0xFFFFFFFFull) return 0;
    // With a capacity of 4096 and a need of 10000, the loop passes 8192 and stops at 16384.
    uint64_t cap = *capacity ? *capacity : first;
    while (cap < need) cap = cap * 2 > 0xFFFFFFFFull ? need : cap * 2;
    // The result goes to a temporary first: when realloc fails, the old buffer and its capacity
    // stay valid and owned by the record.
    void* m = realloc(*buf, size_t(cap) * sizeof(T));
    if (!m) return 0;
    *buf = static_cast<T*>(m);
    *capacity = uint32_t(cap);
    return 1;
}

int list_push(uint32_t index, uint32_t base) {
    if (!grow(&dc.list, &dc.list_capacity, uint64_t(dc.list_count) + 1, 4096)) return 0;
    dc.list[dc.list_count++] = rsx_vertex_index{index, base};
    return 1;
}

void add_range(dc_range* ranges, uint32_t* count, uint32_t first, uint32_t n) {
    // Counted even when the table is full, so draw_calls can exceed the number of stored ranges.
    dc.draw_calls++;
    if (*count < DC_MAX_RANGES) ranges[(*count)++] = dc_range{first, n};
}

uint32_t read_index(const uint8_t* p, uint32_t is32) {
    // Guest indices are big-endian: the bytes 12 34 give 0x1234. Reading bytewise also works at
    // any alignment and on any host.
    return is32 ? uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]
                : uint32_t(p[0]) << 8 | p[1];
}

// The host address of [a, a + l) of the index array's memory, or null.
const uint8_t* index_block(uint32_t is_local, uint64_t a, uint64_t l) {
    // With l at least 1 and the end within 4 GiB, a itself fits 32 bits, so the cast below loses
    // nothing.
    if (l < 1 || l > 0x10000000u || a + l > 0x100000000ull) return nullptr;
    const uint32_t ea = cellGcmResolveLocated(is_local, uint32_t(a));
    if (!ea) return nullptr;
    return vm_host_range(ea, l);
}

// 0 when the batch is spoiled.
int expand_index_range(const rsx_dispatch* d, const dc_range& r) {
    rsx_dsp_index_array ia;
    rsx_dsp_get_index_array(d, &ia);
    // s is the shift from an index count to bytes: 2 for 32-bit indices, 1 for 16-bit ones.
    const uint32_t s = ia.is32 ? 2 : 1;
    const uint32_t is_local = ia.location == 0;
    const uint32_t base = rsx_dsp_vertex_data_base_index(d);
    const uint32_t restart_on = rsx_dsp_restart_index_enabled(d, ia.is32);
    const uint32_t restart = rsx_dsp_restart_index(d);
    if (r.count == 0) return 1;
    // For 16-bit indices at offset 0x1000, a range starting at index 6 begins at 0x1000 + 12 =
    // 0x100C.
    const uint64_t a = uint64_t(ia.offset) + (uint64_t(r.first) << s);
    const uint64_t l = uint64_t(r.count) << s;
    const uint8_t* block = index_block(is_local, a, l);
    // One contiguous block and no restart value to look for: a single growth covers the range, and
    // entries are written without a check for each.
    if (block && !restart_on) {
        if (!grow(&dc.list, &dc.list_capacity, uint64_t(dc.list_count) + r.count, 4096)) return 0;
        rsx_vertex_index* out = dc.list + dc.list_count;
        if (ia.is32) {
            for (uint32_t i = 0; i < r.count; ++i) out[i] = rsx_vertex_index{read_index(block + 4 * i, 1), base};
        } else {
            for (uint32_t i = 0; i < r.count; ++i) out[i] = rsx_vertex_index{read_index(block + 2 * i, 0), base};
        }
        dc.list_count += r.count;
        return 1;
    }
    // Otherwise the indices are taken one at a time, either to compare them with the restart value
    // or because the range has no single host block and each index must be resolved alone.
    const uint32_t width = 1u << s;
    for (uint32_t i = 0; i < r.count; ++i) {
        const uint8_t* p = nullptr;
        if (block) {
            p = block + uint64_t(i) * width;
        } else {
            const uint64_t at = a + uint64_t(i) * width;
            if (at + width > 0x100000000ull) return 0;
            p = index_block(is_local, at, width);
            if (!p) return 0;
        }
        const uint32_t v = read_index(p, ia.is32);
        if (restart_on && v == restart) {
            if (!grow(&dc.restarts, &dc.restart_capacity, uint64_t(dc.restart_count) + 1, 1024)) return 0;
            // A restart adds no vertex, only the position where the next one will land: 0, 1, 2,
            // restart, 3 gives four list entries and the restart position 3.
            dc.restarts[dc.restart_count++] = dc.list_count;
        } else if (!list_push(v, base)) {
            return 0;
        }
    }
    return 1;
}

} // namespace

void dc_sink_begin(void*, rsx_dispatch* d, uint32_t) {
    // Only counts are cleared; buffers and capacities stay for reuse.
    dc.array_count = dc.index_count = dc.draw_calls = 0;
    dc.restart_count = dc.list_count = dc.vertex_count = dc.folded = 0;
    dc.to_fetch = dc.immediate_count = 0;
    dc.inline_data = nullptr;
    dc.inline_bytes = 0;
    dc.ok = 1;
    dc.overflow_at_begin = d->inline_overflows;
}

void dc_sink_draw_arrays(void*, rsx_dispatch*, uint32_t first, uint32_t count) {
    add_range(dc.arrays, &dc.array_count, first, count);
}

void dc_sink_draw_index(void*, rsx_dispatch*, uint32_t first, uint32_t count) {
    add_range(dc.indexed, &dc.index_count, first, count);
}

void dc_sink_inline_array(void*, rsx_dispatch* d, const uint8_t* data, uint32_t bytes) {
    // Just the pointer is kept, so the bytes must stay valid at least until dc_assemble hands them
    // to the plan.
    dc.inline_data = data;
    dc.inline_bytes = bytes;
    uint32_t offsets[16];
    const uint32_t stride = rsx_vertex_inline_layout(d, offsets);
    if (stride == 0 || stride > bytes) return;
    // Only whole vertices count: 100 bytes at a stride of 24 make 4, and the last 4 bytes are
    // ignored.
    add_range(dc.arrays, &dc.array_count, 0, bytes / stride);
}

void dc_sink_immediate_vertex(void*, rsx_dispatch* d, uint32_t) {
    dc.draw_calls++;
    if (!dc.ok) return;
    if (dc.immediate_count >= DC_MAX_IMMEDIATE) {
        dc.ok = 0;
        return;
    }
    if (dc.immediate_count == dc.immediate_capacity) {
        // Doubling from 64 lands exactly on DC_MAX_IMMEDIATE, so the limit above also bounds this
        // buffer.
        const uint32_t cap = dc.immediate_capacity ? dc.immediate_capacity * 2 : 64;
        void* m = realloc(dc.immediate, size_t(cap) * DC_ATTR_FLOATS * sizeof(float));
        if (!m) {
            dc.ok = 0;
            return;
        }
        dc.immediate = static_cast<float*>(m);
        dc.immediate_capacity = cap;
    }
    float* v = dc.immediate + size_t(dc.immediate_count) * DC_ATTR_FLOATS;
    // Attribute a of the snapshot starts at float 4 * a, where dc_decode_verts looks for it.
    for (uint32_t a = 0; a < 16; ++a) rsx_dsp_vertex_default(d, a, v + 4 * a);
    dc.immediate_count++;
}

void dc_assemble(const rsx_dispatch* d, const rsx_vertex_layout_plan* layout, int fold) {
    // Immediate vertices take precedence over recorded ranges and need neither list nor fetch
    // plan.
    if (dc.immediate_count) {
        dc.vertex_count = dc.to_fetch = dc.immediate_count;
        dc.layout = *layout;
        return;
    }
    for (uint32_t r = 0; r < dc.array_count && dc.ok; ++r) {
        const dc_range& ar = dc.arrays[r];
        if (!grow(&dc.list, &dc.list_capacity, uint64_t(dc.list_count) + ar.count, 4096)) {
            dc.ok = 0;
            break;
        }
        for (uint32_t i = 0; i < ar.count; ++i) dc.list[dc.list_count++] = rsx_vertex_index{ar.first + i, 0};
    }
    for (uint32_t r = 0; r < dc.index_count && dc.ok; ++r)
        if (!expand_index_range(d, dc.indexed[r])) dc.ok = 0;
    if (!dc.ok) return;
    dc.vertex_count = dc.list_count;
    // A single array range has consecutive indices and so no repeats to fold. Folding is optional:
    // if it fails, the list stays as it is and dc.ok stays set.
    if (fold && dc.list_count > 1 && (dc.index_count || dc.array_count > 1)) {
        if (grow(&dc.keys, &dc.keys_capacity, dc.list_count, 4096)) {
            for (uint32_t i = 0; i < dc.list_count; ++i)
                dc.keys[i] = uint64_t(dc.list[i].base) << 32 | dc.list[i].index;
            uint32_t unique = 0;
            // The unique keys are read back from the front of dc.keys. For 0, 1, 2, 2, 1, 3 the
            // list shrinks to 4 entries while vertex_count stays 6.
            if (rsx_vertex_remap_build(&dc.remap, dc.keys, dc.list_count, &unique)) {
                for (uint32_t i = 0; i < unique; ++i)
                    dc.list[i] = rsx_vertex_index{uint32_t(dc.keys[i]), uint32_t(dc.keys[i] >> 32)};
                dc.folded = unique < dc.list_count;
                dc.list_count = unique;
            }
        }
    }
    dc.layout = *layout;
    // The plan gets the record's own copy of the layout, so it does not depend on the caller's.
    rsx_vertex_fetch_plan_init(&dc.plan, d, &dc.layout, eng_guest_ptr, nullptr);
    rsx_vertex_fetch_plan_set_inline(&dc.plan, d, dc.inline_data, dc.inline_bytes);
    rsx_vertex_fetch_plan_prepare(&dc.plan, dc.list, dc.list_count);
    dc.to_fetch = dc.list_count;
}

const uint32_t* dc_remap_table(void) { return dc.folded ? dc.remap.remap : nullptr; }

int dc_decode_verts(const rsx_vertex_layout_plan* layout, uint8_t* dst) {
    if (dc.immediate_count) {
        // Attributes are packed in layout order: if attrs[1] is 3, floats 12 to 15 go to byte 16
        // of the vertex.
        for (uint32_t i = 0; i < dc.immediate_count; ++i)
            for (uint32_t j = 0; j < layout->count; ++j)
                memcpy(dst + size_t(i) * layout->stride + 16 * j,
                       dc.immediate + size_t(i) * DC_ATTR_FLOATS + 4 * layout->attrs[j], 16);
        return 1;
    }
    if (!dc.list_count) return 1;
    return rsx_vertex_fetch_batch(&dc.plan, dc.list, dc.list_count, reinterpret_cast<float*>(dst));
}

int dc_reserve_verts(uint64_t bytes) {
    if (bytes <= dc.host_vertex_capacity) return 1;
    uint64_t cap = dc.host_vertex_capacity ? dc.host_vertex_capacity : (1u << 20);
    while (cap < bytes) cap *= 2;
    void* m = realloc(dc.host_vertices, size_t(cap));
    if (!m) return 0;
    dc.host_vertices = static_cast<uint8_t*>(m);
    dc.host_vertex_capacity = cap;
    return 1;
}

int dc_reserve_indices(uint32_t count) { return grow(&dc.host_indices, &dc.host_index_capacity, count, 4096); }

void dc_free(void) {
    free(dc.list);
    free(dc.keys);
    free(dc.restarts);
    free(dc.host_vertices);
    free(dc.host_indices);
    free(dc.immediate);
    rsx_vertex_remap_destroy(&dc.remap);
    // Null pointers and zero capacities let the next batch allocate from scratch.
    memset(&dc, 0, sizeof dc);
}

const uint8_t* eng_guest_ptr(void*, uint32_t main, uint32_t offset, uint32_t size) {
    if (size < 1 || size > 0x10000000u) return nullptr;
    // The resolver takes a local flag, the inverse of main.
    const uint32_t ea = cellGcmResolveLocated(!main, offset);
    if (!ea) return nullptr;
    return vm_host_range(ea, size);
}
