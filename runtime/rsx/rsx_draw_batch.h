// The batch record of the draw engine: what the guest describes between a
// begin and an end (array ranges, index ranges, inline data, immediate
// vertices), assembled at the end into one host vertex list with index
// expansion, primitive restart and folding of repeated vertices. One static
// record; frame clock thread only.
#pragma once

#include <cstdint>

#include "runtime/rsx/rsx_vertex.h"

struct rsx_dispatch;

constexpr uint32_t DC_MAX_RANGES = 256;
constexpr uint32_t DC_MAX_IMMEDIATE = 4096;
constexpr uint32_t DC_ATTR_FLOATS = 16 * 4; // one immediate vertex: 16 float4

struct dc_range {
    uint32_t first, count;
};

struct dc_record {
    dc_range arrays[DC_MAX_RANGES];
    uint32_t array_count;
    dc_range indexed[DC_MAX_RANGES];
    uint32_t index_count;
    uint32_t draw_calls;
    rsx_vertex_index* list;  // the vertex list
    uint32_t list_count, list_capacity;
    uint32_t vertex_count;   // entries before folding; the topology's count
    uint32_t folded;
    rsx_vertex_remap remap;
    uint64_t* keys;          // folding keys, one per list entry
    uint32_t keys_capacity;
    uint32_t* restarts;      // list positions where a restart index was met
    uint32_t restart_count, restart_capacity;
    uint8_t* host_vertices;  // used when the backend has no staging
    uint64_t host_vertex_capacity;
    uint32_t* host_indices;
    uint32_t host_index_capacity;
    uint32_t to_fetch;       // list length after folding
    float* immediate;        // DC_ATTR_FLOATS per vertex
    uint32_t immediate_count, immediate_capacity;
    rsx_vertex_layout_plan layout;
    rsx_vertex_fetch_plan plan;
    uint32_t ok;
    const uint8_t* inline_data;
    uint32_t inline_bytes;
    uint32_t overflow_at_begin;
};

extern dc_record dc;

// The batch sinks of the register file (the user data is unused).
void dc_sink_begin(void* user, rsx_dispatch* d, uint32_t primitive);
void dc_sink_draw_arrays(void* user, rsx_dispatch* d, uint32_t first, uint32_t count);
void dc_sink_draw_index(void* user, rsx_dispatch* d, uint32_t first, uint32_t count);
void dc_sink_inline_array(void* user, rsx_dispatch* d, const uint8_t* data, uint32_t bytes);
void dc_sink_immediate_vertex(void* user, rsx_dispatch* d, uint32_t value);

// Assembles the vertex list for `layout`; `fold` when the primitive is a
// conversion candidate. Leaves dc.ok 0 when the batch is spoiled.
void dc_assemble(const rsx_dispatch* d, const rsx_vertex_layout_plan* layout, int fold);
// The folded slot of every list position, or null when the list is not folded.
const uint32_t* dc_remap_table(void);
// Decodes the batch's vertices to `dst` (layout stride apart); 1 on success.
int dc_decode_verts(const rsx_vertex_layout_plan* layout, uint8_t* dst);
// Grow the host buffers; 1 on success, 0 when the allocation failed.
int dc_reserve_verts(uint64_t bytes);
int dc_reserve_indices(uint32_t count);
// Frees every buffer and zeroes the record.
void dc_free(void);

// The fetch callback of the plan: a host pointer to [offset, offset + size)
// of local (main 0) or main memory, null outside guest memory.
const uint8_t* eng_guest_ptr(void* user, uint32_t main, uint32_t offset, uint32_t size);
