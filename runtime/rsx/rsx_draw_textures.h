// The draw engine's textures: the sixteen fragment and four vertex texture
// units of the register file turned into backend handles and sampler
// descriptions. A unit names either memory the engine renders into (a
// colour surface, a depth buffer, a target of the same draw, a portrait
// copy) or guest texels, which live in a cache of backend textures keyed by
// address and layout and validated by page generations and content hashes.
// Frame clock thread only.
#pragma once

#include <cstdint>

struct rsx_engine_backend;
struct rsx_dispatch;
struct eng_sampler_desc;

constexpr uint32_t ENG_MAX_TEXTURES = 1024;
constexpr uint32_t ENG_TEXTURE_BUCKETS = 4096;

struct eng_texture_entry {
    uint32_t location, offset, format, width, height, pitch, remap, cube;
    uint32_t handle;
    uint32_t reserved0;
    uint64_t content_hash, sparse_hash;
    uint32_t full_hash_frame, check_frame;
    uint64_t use_stamp;
    uint32_t depth, levels;
    uint32_t prompt_gen;
    uint32_t reserved1;
    uint64_t guest_gen;
    uint8_t prompt_flag;
};

// Starts over `ops` and the engine's register file; reads
// KESTRUNE_ENG_TEXHASH_FULL.
void eng_textures_start(const rsx_engine_backend* ops, const rsx_dispatch* regs);
// Releases every cached texture and pack target use, frees the buffers.
void eng_textures_release_all(void);
// The engine frame (frames presented so far).
void eng_textures_set_frame(uint32_t frame);

// The sampler description of a unit's filter, address, border colour and
// control-0 words.
void eng_sampler_from_words(uint32_t filter, uint32_t address, uint32_t border, uint32_t control0,
                            eng_sampler_desc* out);

// Fragment units of `unit_mask`: handles and samplers (outputs zeroed by
// the caller). `bound` are the draw's colour surfaces, `bound_depth` its
// depth buffer or -1. The mask of enabled units asked for, or 0xFFFFFFFF
// when the draw must be dropped.
uint32_t sink_bind_textures(const int* bound, uint32_t bound_count, int bound_depth, uint32_t unit_mask,
                            uint32_t handles[16], eng_sampler_desc samplers[16]);
// Vertex units of `unit_mask`; the mask of units given a non-zero handle.
uint32_t sink_bind_vertex_textures(uint32_t unit_mask, uint32_t handles[4], eng_sampler_desc samplers[4]);
// Bit i: vertex unit i is enabled with a non-zero size.
uint32_t eng_vtex_mask(void);

// The texture cache; a backend handle or 0.
uint32_t eng_texture_slot(uint32_t location, uint32_t offset, uint32_t format, uint32_t width, uint32_t height,
                          uint32_t levels, uint32_t pitch, uint32_t cube, uint32_t remap, uint32_t depth);
// Hashes of guest texel bytes; *ok 0 (and 0) when the range is unreadable.
uint64_t eng_texture_content_hash(uint32_t location, uint32_t offset, uint32_t size, int* ok);
uint64_t eng_texture_sparse_hash(uint32_t location, uint32_t offset, uint32_t size, int* ok);
// A new backend texture filled from guest memory (or the override hook).
uint32_t eng_texture_upload(uint32_t location, uint32_t offset, uint32_t format, uint32_t width, uint32_t height,
                            uint32_t levels, uint32_t pitch, uint32_t cube, uint32_t remap, uint32_t depth,
                            uint8_t* prompt_flag);

// Writes a depth buffer's GPU depth to guest memory at guest size; 1 when
// done (the pending flag cleared).
int eng_zdepth_to_guest(int index);

// The cache's entries, for inspection.
const eng_texture_entry* eng_texture_entry_at(uint32_t index);
uint32_t eng_texture_count(void);
