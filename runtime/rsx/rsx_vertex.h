// Vertex fetch: RSX vertex arrays in guest memory turned into float vec4
// attributes. A layout plan gives each enabled attribute a 16-byte slot of
// a compact host vertex; a fetch plan, built from the register file, is
// prepared for a draw's index list (one callback per attribute range) and
// then decodes batches of vertices. Also the index remap that deduplicates
// an index list, and the topology query.
#pragma once

#include <cstdint>

struct rsx_dispatch;

// Element types of an array format (big-endian in guest memory).
enum : uint32_t {
    RSX_VTX_S16N = 1,   // signed 16-bit, times 1/32767
    RSX_VTX_F32 = 2,
    RSX_VTX_F16 = 3,
    RSX_VTX_U8N = 4,    // unsigned 8-bit, times 1/255
    RSX_VTX_S16 = 5,
    RSX_VTX_CMP = 6,    // packed 11:11:10
    RSX_VTX_U8 = 7,
};

// Answers a host pointer to [offset, offset + length) of the location's
// memory, or null.
typedef const uint8_t* (*rsx_vertex_fetch_fn)(void* arg, uint32_t location, uint32_t offset, uint32_t length);

struct rsx_vertex_layout_plan {
    uint32_t mask;
    uint32_t stride;
    uint8_t count;
    uint8_t attrs[16];
    uint8_t slot[16];  // 0xFF when absent
};

struct rsx_vertex_attr_plan {
    uint32_t type, size, stride, frequency, offset, location;
    uint32_t element_bytes;
    uint32_t effective_stride;
    float defaults[4];
    const uint8_t* source;
    uint32_t first, last;  // vertex numbers the source covers
    uint8_t per_vertex;
};

struct rsx_vertex_fetch_plan {
    rsx_vertex_layout_plan layout;
    rsx_vertex_attr_plan attr[16];
    uint32_t base_offset;
    uint32_t divider_modulo_mask;
    rsx_vertex_fetch_fn fetch;
    void* fetch_arg;
    const uint8_t* inline_data;
    uint32_t inline_bytes;
    uint32_t inline_offsets[16];
    uint32_t inline_stride;
};

struct rsx_vertex_index {
    uint32_t index, base;
};

struct rsx_vertex_remap_slot {
    uint64_t key;
    uint32_t compact;
    uint32_t generation;
};

struct rsx_vertex_remap {
    uint32_t* remap;
    uint32_t remap_capacity;
    rsx_vertex_remap_slot* table;
    uint32_t table_capacity;
    uint32_t generation;
};

// Element bytes of a type and size (0 for an unknown type).
uint32_t rsx_vertex_element_bytes(uint32_t type, uint32_t size);
// (0, 0, 0, 1.0), then the element's components. 0 for an unknown type or null.
int rsx_vertex_decode_element(uint32_t type, uint32_t size, const uint8_t* src, float out[4]);
// A big-endian half widened exactly, subnormals included.
float rsx_vertex_half_to_float(uint16_t h);

void rsx_vertex_layout_plan_init(rsx_vertex_layout_plan* layout, uint32_t mask);
void rsx_vertex_fetch_plan_init(rsx_vertex_fetch_plan* plan, const rsx_dispatch* d,
                                const rsx_vertex_layout_plan* layout, rsx_vertex_fetch_fn fetch, void* arg);
uint32_t rsx_vertex_inline_layout(const rsx_dispatch* d, uint32_t offsets[16]);
void rsx_vertex_fetch_plan_set_inline(rsx_vertex_fetch_plan* plan, const rsx_dispatch* d, const uint8_t* data,
                                      uint32_t bytes);
void rsx_vertex_fetch_plan_prepare(rsx_vertex_fetch_plan* plan, const rsx_vertex_index* indices, uint32_t count);
// One vec4 per listed attribute per vertex, layout stride apart. 0 when
// attribute 0 of some vertex could not be fetched or the arguments are bad.
int rsx_vertex_fetch_batch(const rsx_vertex_fetch_plan* plan, const rsx_vertex_index* indices, uint32_t count,
                           float* out);
int rsx_vertex_fetch_one(const rsx_vertex_fetch_plan* plan, const rsx_vertex_index* index, float* out);
// The same batch through the general loop only (a reference for the
// specialised loops).
int rsx_vertex_fetch_batch_general(const rsx_vertex_fetch_plan* plan, const rsx_vertex_index* indices,
                                   uint32_t count, float* out);

int rsx_vertex_remap_build(rsx_vertex_remap* remap, uint64_t* keys, uint32_t count, uint32_t* unique);
uint32_t rsx_vertex_remap_index(const rsx_vertex_remap* remap, uint32_t i);
void rsx_vertex_remap_destroy(rsx_vertex_remap* remap);

int rsx_vertex_topology_plan(uint32_t primitive, uint32_t flag, uint32_t* needs_conversion);
