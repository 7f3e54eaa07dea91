// The draw engine's colour surfaces and depth buffers: backend targets that
// mirror the guest's render surfaces, found again by guest location and
// offset, sized by the internal render scale, re-created in place when the
// guest reuses an address with another size or format, never evicted while
// the engine runs. Frame clock thread only.
#pragma once

#include <cstdint>

struct rsx_engine_backend;
struct rsx_dispatch;

constexpr uint32_t ENG_MAX_SURFACES = 128;
constexpr uint32_t ENG_MAX_ZDEPTHS = 96;
constexpr uint32_t ENG_MAX_SURFACE_SIDE = 8192;

struct eng_surface {
    uint32_t location, offset;
    uint32_t width, height;
    uint32_t host_width, host_height;
    uint32_t pitch;
    uint32_t format; // engine colour format code
    uint32_t handle;
    uint32_t feedback_snapshot;
    uint32_t battle_handle, selector_handle;
    uint64_t write_serial;
    uint32_t pending;
    uint64_t generation;
    uint32_t guest_format; // guest colour format of the last binding (0x208 bits 0-4)
};

struct eng_zdepth {
    uint32_t location, offset;
    uint32_t width, height;
    uint32_t host_width, host_height;
    uint32_t snapshot_width, snapshot_height;
    uint32_t handle, snapshot;
    // The buffer packed into an RGBA8 target for sampling; packed while it
    // matches the buffer.
    uint32_t pack_handle, pack_width, pack_height, packed;
    uint32_t initialised, drawn, snapshot_valid;
    uint64_t write_serial;
    uint32_t pending;
    uint64_t generation;
    uint32_t depth_format, pitch;
    uint32_t written_width, written_height;
};

// The engine colour format of a guest colour format.
uint32_t eng_color_format(uint32_t guest_format);
// The internal render scale in percent, fixed at its first use.
uint32_t eng_render_scale_pct(void);

// Starts the caches over `ops` with the engine's default surface size.
void eng_surfaces_start(const rsx_engine_backend* ops, uint32_t default_width, uint32_t default_height);
// Releases every target and snapshot and empties the caches.
void eng_surfaces_release_all(void);

int eng_surface_get(uint32_t location, uint32_t offset, uint32_t width, uint32_t height, uint32_t format,
                    uint32_t pitch);
eng_surface* eng_surface_rec(int index);
uint32_t eng_surface_count(void);
// Bytes per pixel of an engine colour format as the backend reads it back
// and as guest memory holds the 4- and 8-byte guest formats: 4 for RGBA8,
// 8 for RGBA16F, 0 for the formats no address matches.
uint32_t eng_surface_bpp(uint32_t format);
// Bytes per pixel of the surface as guest memory holds it in its own guest
// colour format: 2 for the 16-bit formats and G8B8, 1 for B8, else as
// eng_surface_bpp.
uint32_t eng_surface_guest_bpp(const eng_surface* e);
// The surface whose guest rows, `pitch` apart, contain `offset` of the
// location: the highest offset wins (the later index on equal offsets);
// its byte within the row and its row. -1 when none does.
int eng_surface_at(uint32_t location, uint32_t offset, uint32_t pitch, uint32_t* x_byte, uint32_t* row);
// The colour targets the register file selects; their count (0 to 4).
uint32_t eng_current_target_set(const rsx_dispatch* d, int out[4]);

int eng_zdepth_get(uint32_t location, uint32_t offset, uint32_t width, uint32_t height);
eng_zdepth* eng_zdepth_rec(int index);
// Marks a depth buffer written with the zeta format, pitch and clip size.
void eng_zdepth_wrote(int index, uint32_t depth_format, uint32_t pitch, uint32_t clip_width, uint32_t clip_height);

// A texture holding a copy of a drawn depth buffer for sampling, the same
// until the buffer is written again; 0 when guest memory is newer (the
// caller reads guest memory) or the backend cannot snapshot.
uint32_t eng_zdepth_snapshot(int index, uint32_t width, uint32_t height);

// The next engine write serial (every GPU write takes one).
uint64_t eng_next_write_serial(void);
// Marks a colour surface written by the GPU.
void eng_surface_wrote(int index, uint64_t serial, uint64_t generation);
// Publishes a portrait-sized surface just written.
void eng_publish_portrait(int index);
// Whether a handle is published in either portrait role.
int eng_portrait_published(uint32_t handle);
