// What the files of the Metal-shaped layer share: the objects' records, the
// texel codecs, validation, the op log and object lifetime. Not for users
// of the layer (they include platform/mtl.h).
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/mtl.h"
#include "platform/mtl_log.h"

struct mtl_device {
    char name[64];
};

struct mtl_command_queue {
    mtl_device* dev;
    const mtl_executor* executor;  // chosen when the queue is made
};

struct mtl_buffer {
    uint64_t id;
    mtl_storage_mode storage;
    std::vector<uint8_t> data;
};

// Texel storage of a texture and its views: level by level, and within a
// level slice by slice (cube faces, or depth planes of a 3D texture).
struct mtl_storage {
    std::vector<uint8_t> bytes;
    std::vector<size_t> level_offset;  // per level
    std::vector<size_t> slice_bytes;   // per level: bytes of one slice (plane)
    std::vector<uint32_t> row_bytes;   // per level
};

struct mtl_texture {
    uint64_t id;
    mtl_texture_type type;
    mtl_pixel_format format;
    uint32_t width, height, depth;  // of the view's first level
    uint32_t levels;
    uint32_t slices;  // 6 for a cube, else 1 (3D keeps its planes in depth)
    uint32_t usage;
    mtl_storage_mode storage;
    bool framebuffer_only;
    mtl_swizzle swizzle;
    // A view reaches the root's storage at its first level and slice.
    mtl_texture* parent;
    uint32_t base_level, base_slice;
    mtl_storage* store;  // the root's
    std::vector<mtl_texture*> views;
};

struct mtl_sampler {
    uint64_t id;
    mtl_sampler_desc desc;
};

struct mtl_depth_stencil {
    uint64_t id;
    mtl_depth_stencil_desc desc;
};

struct mtl_function {
    std::string name;
    mtl_function_stage stage;
    // The library's MSL text, by which an executor finds the SPIR-V.
    std::shared_ptr<const std::string> source;
    // The library's compile option: with it off an executor keeps float
    // arithmetic from being fused or reordered.
    bool fast_math;
};

struct mtl_library {
    uint64_t id;
    std::vector<mtl_function> entries;
};

struct mtl_pipeline {
    uint64_t id;
    mtl_pipeline_desc desc;
    std::string vertex_name, fragment_name;
    std::shared_ptr<const std::string> vertex_source, fragment_source;
    bool vertex_fast_math, fragment_fast_math;
};

struct mtl_fx_scaler {
    uint64_t id;
    mtl_fx_spatial_desc desc;
    mtl_texture* color;
    mtl_texture* output;
    uint32_t content_w, content_h;
};

struct mtl_cb_handler_entry {
    mtl_cb_handler fn;
    void* user;
};

struct mtl_command_buffer {
    uint64_t id;
    mtl_command_queue* queue;
    std::atomic<int> refs{1};
    std::atomic<uint32_t> status{MTL_CB_NOT_ENQUEUED};
    bool live = true;  // counted among the live buffers until completion
    uint64_t live_serial = 0;
    mtl_render_encoder* re = nullptr;  // the open encoder, if any
    mtl_blit_encoder* be = nullptr;
    std::vector<mtl_cmd> cmds;  // the log's storage: the first cmd_count are recorded
    uint32_t cmd_count = 0;
    std::vector<mtl_pass_desc> passes;
    std::vector<mtl_blit_cmd> blits;
    std::vector<uint8_t> bytes;
    std::vector<mtl_cb_handler_entry> handlers;
    std::vector<mtl_drawable*> presents;
    mtl_error error{};
    double gpu_start = 0, gpu_end = 0;
    uint32_t counted_draws = 0;
    // Set by the completion thread when the handlers have run.
    std::mutex done_mu;
    std::condition_variable done_cv;
    bool done = false;
};

// --- Formats and texels ----------------------------------------------------

struct mtl_format_info {
    mtl_pixel_format format;
    const char* name;
    uint32_t bytes;     // per texel, per 4x4 block when compressed
    uint32_t channels;  // 0 for compressed and depth-stencil
    bool compressed;
    bool renderable;
};
const mtl_format_info* mtl_format_find(mtl_pixel_format f);

// Texel values as floats in red, green, blue, alpha order; depth-stencil
// formats carry depth in red and stencil in green.
void mtl_texel_decode(mtl_pixel_format f, const uint8_t* src, float out[4]);
void mtl_texel_encode(mtl_pixel_format f, const float in[4], uint8_t* dst);
uint16_t mtl_half_from_float(float v);
float mtl_float_from_half(uint16_t h);

// The bytes of (level, slice) of a texture as seen through the view, or
// null outside it; `row` and `plane` receive the row and slice pitches.
uint8_t* mtl_texture_plane(mtl_texture* t, uint32_t level, uint32_t slice, uint32_t* row, size_t* plane);
uint32_t mtl_level_size(uint32_t base, uint32_t level);

// --- Validation, op log, objects ---------------------------------------------

// Prints "[mtl] validation: <what>" and counts it.
void mtl_breach(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
// One op-log line when the log is on (a newline is added).
bool mtl_oplog_on(void);
void mtl_oplog(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
// A process-wide object serial for logs.
uint64_t mtl_next_id(void);
const char* mtl_env_text(const char* name);

// Objects released while command buffers are open or executing are freed
// once every buffer made before the release has completed; a buffer counts
// from its creation (add gives its serial) to its completion.
uint64_t mtl_live_buffers_add(void);
void mtl_live_buffers_done(uint64_t serial);
void mtl_defer_delete(void (*del)(void*), void* obj);

// The executor KESTRUNE_MTL_EXECUTOR names, read now; the CPU one when it
// names none there is.
const mtl_executor* mtl_executor_choose(void);
// The built-in CPU executor.
bool mtl_cpu_play(void* user, const mtl_log* log, mtl_error* error);
// The CPU executor's mipmaps: levels 1 and up from the storage's level 0.
void mtl_cpu_generate_mipmaps(mtl_texture* t);
// The Vulkan executor (platform/mtl_vk_exec.cpp); null without a device.
const mtl_executor* mtl_vk_executor(void);
// A present recorded on a command buffer holds the drawable; the
// completion thread lets it go when the buffer has completed.
void mtl_drawable_present_recorded(mtl_drawable* d);
void mtl_drawable_presented(mtl_drawable* d);
void mtl_drawable_present_dropped(mtl_drawable* d);  // its buffer was never committed
