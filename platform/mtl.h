// A Metal-shaped graphics layer of our own, with the QuartzCore layer and
// the MetalFX spatial scaler beside it.
//
// The objects and calls mirror the Metal ones the renderer uses: a device
// with its queue, buffers, textures, samplers, depth-stencil and pipeline
// states and libraries made from MSL text; command buffers with render and
// blit encoders. Encoders never touch a texture: each call appends a fixed
// record to the command buffer's log, and at commit an executor plays the
// log (the Vulkan one where a device exists, else the CPU one; another by
// KESTRUNE_MTL_EXECUTOR).
// Completion handlers then run on the layer's own completion thread, in
// commit order.
//
// The CPU executor runs load and store actions, blits, copies, read-backs,
// mipmap generation and the engine's helper shaders, which it knows by
// their function names; other draws are recorded and counted, not
// rasterised.
//
// Breaches of Metal's usage rules print one "[mtl] validation: ..." line on
// standard error and are counted (mtl_validation_count); the call then does
// nothing, as a device with validation would refuse it.
//
// KESTRUNE_MTL_OPLOG names a file that receives one line per immediate
// operation and per recorded command.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

// Pixel formats, numbered as Metal numbers them.
enum mtl_pixel_format : uint32_t {
    MTL_PF_INVALID = 0,
    MTL_PF_R8_UNORM = 10,
    MTL_PF_R16_UNORM = 20,
    MTL_PF_RG8_UNORM = 30,
    MTL_PF_R32_FLOAT = 55,
    MTL_PF_RG16_UNORM = 60,
    MTL_PF_RG16_FLOAT = 65,
    MTL_PF_RGBA8_UNORM = 70,
    MTL_PF_BGRA8_UNORM = 80,
    MTL_PF_RGBA16_FLOAT = 115,
    MTL_PF_RGBA32_FLOAT = 125,
    MTL_PF_BC1_RGBA = 130,
    MTL_PF_BC2_RGBA = 132,
    MTL_PF_BC3_RGBA = 134,
    MTL_PF_BC7_RGBA_UNORM = 152,
    MTL_PF_DEPTH32_FLOAT_STENCIL8 = 260,
};

enum mtl_texture_type : uint32_t {
    MTL_TEX_2D = 2,
    MTL_TEX_CUBE = 5,
    MTL_TEX_3D = 7,
};

enum mtl_texture_usage : uint32_t {
    MTL_USAGE_SHADER_READ = 0x01,
    MTL_USAGE_SHADER_WRITE = 0x02,
    MTL_USAGE_RENDER_TARGET = 0x04,
    MTL_USAGE_PIXEL_FORMAT_VIEW = 0x10,
};

enum mtl_storage_mode : uint32_t {
    MTL_STORAGE_SHARED = 0,
    MTL_STORAGE_MANAGED = 1,
    MTL_STORAGE_PRIVATE = 2,
    MTL_STORAGE_MEMORYLESS = 3,
};

enum mtl_swizzle_channel : uint8_t {
    MTL_SWZ_ZERO = 0,
    MTL_SWZ_ONE = 1,
    MTL_SWZ_RED = 2,
    MTL_SWZ_GREEN = 3,
    MTL_SWZ_BLUE = 4,
    MTL_SWZ_ALPHA = 5,
};

// What the red, green, blue and alpha outputs of a read take.
struct mtl_swizzle {
    uint8_t r, g, b, a;
};
constexpr mtl_swizzle MTL_SWIZZLE_IDENTITY = {MTL_SWZ_RED, MTL_SWZ_GREEN, MTL_SWZ_BLUE, MTL_SWZ_ALPHA};

struct mtl_origin {
    uint32_t x, y, z;
};
struct mtl_size {
    uint32_t width, height, depth;
};
struct mtl_region {
    mtl_origin origin;
    mtl_size size;
};

struct mtl_error {
    long code;
    char description[256];
};

struct mtl_device;
struct mtl_command_queue;
struct mtl_buffer;
struct mtl_texture;
struct mtl_sampler;
struct mtl_depth_stencil;
struct mtl_library;
struct mtl_function;
struct mtl_pipeline;
struct mtl_command_buffer;
struct mtl_render_encoder;
struct mtl_blit_encoder;
struct mtl_layer;
struct mtl_drawable;
struct mtl_fx_scaler;

// --- Device ---------------------------------------------------------------

// The one device of the process (made on first call); never null.
mtl_device* mtl_create_system_default_device(void);
const char* mtl_device_name(const mtl_device* dev);
mtl_command_queue* mtl_device_new_command_queue(mtl_device* dev);
void mtl_command_queue_release(mtl_command_queue* q);

// Breaches reported since the start or the last reset.
uint32_t mtl_validation_count(void);
void mtl_validation_reset(void);

// --- Buffers --------------------------------------------------------------

// Null for length 0. `bytes` (may be null) fills it.
mtl_buffer* mtl_device_new_buffer(mtl_device* dev, const void* bytes, size_t length, mtl_storage_mode storage);
// The CPU address of the contents; null for private storage.
void* mtl_buffer_contents(mtl_buffer* b);
size_t mtl_buffer_length(const mtl_buffer* b);
void mtl_buffer_release(mtl_buffer* b);

// --- Textures -------------------------------------------------------------

struct mtl_texture_desc {
    mtl_texture_type type;  // 0 counts as 2D
    mtl_pixel_format format;
    uint32_t width, height, depth;  // depth for 3D; 0 counts as 1
    uint32_t mip_levels;            // 0 counts as 1
    uint32_t usage;                 // mtl_texture_usage bits
    mtl_storage_mode storage;
    mtl_swizzle swizzle;  // all zero counts as the identity
};

// Null for a zero size, an unknown format or too many mip levels.
mtl_texture* mtl_device_new_texture(mtl_device* dev, const mtl_texture_desc* desc);
// A view of levels [level, level + levels) and slices [slice, slice +
// slices) with another format of the same texel size, another type (a cube
// face as 2D) and a swizzle. A view with another format needs the source's
// pixel-format-view usage.
mtl_texture* mtl_texture_new_view(mtl_texture* tex, mtl_pixel_format format, mtl_texture_type type,
                                  uint32_t level, uint32_t levels, uint32_t slice, uint32_t slices,
                                  mtl_swizzle swizzle);
// Releases the texture; its views go with it.
void mtl_texture_release(mtl_texture* tex);

mtl_pixel_format mtl_texture_format(const mtl_texture* t);
mtl_texture_type mtl_texture_type_of(const mtl_texture* t);
uint32_t mtl_texture_width(const mtl_texture* t);
uint32_t mtl_texture_height(const mtl_texture* t);
uint32_t mtl_texture_depth(const mtl_texture* t);
uint32_t mtl_texture_mip_levels(const mtl_texture* t);
uint32_t mtl_texture_usage_of(const mtl_texture* t);
mtl_storage_mode mtl_texture_storage(const mtl_texture* t);
bool mtl_texture_framebuffer_only(const mtl_texture* t);
mtl_swizzle mtl_texture_swizzle(const mtl_texture* t);
// The texture a view was made of; null for a texture of its own.
mtl_texture* mtl_texture_parent(const mtl_texture* t);
// Views made of this texture that are still alive.
uint32_t mtl_texture_view_count(const mtl_texture* t);
// Texture objects (views included) not yet destroyed, in the process.
uint32_t mtl_texture_live_count(void);

// CPU writes and reads of one slice (cube face) of a level; for 3D the
// region's z and depth select the depth slices, `bytes_per_image` apart
// (0: bytes_per_row times the rows). Compressed formats count in 4x4
// blocks. Private and framebuffer-only textures refuse CPU access.
void mtl_texture_replace_region(mtl_texture* t, mtl_region region, uint32_t level, uint32_t slice,
                                const void* bytes, uint32_t bytes_per_row, uint32_t bytes_per_image);
void mtl_texture_get_bytes(mtl_texture* t, void* bytes, uint32_t bytes_per_row, uint32_t bytes_per_image,
                           mtl_region region, uint32_t level, uint32_t slice);

// Bytes of one texel (of one 4x4 block for compressed formats); 0 unknown.
uint32_t mtl_pixel_format_bytes(mtl_pixel_format f);
bool mtl_pixel_format_compressed(mtl_pixel_format f);
const char* mtl_pixel_format_name(mtl_pixel_format f);

// --- Samplers and depth-stencil states -------------------------------------

enum mtl_filter : uint32_t { MTL_FILTER_NEAREST = 0, MTL_FILTER_LINEAR = 1 };
enum mtl_mip_filter : uint32_t { MTL_MIP_NONE = 0, MTL_MIP_NEAREST = 1, MTL_MIP_LINEAR = 2 };
enum mtl_address_mode : uint32_t {
    MTL_ADDRESS_CLAMP_TO_EDGE = 0,
    MTL_ADDRESS_MIRROR_CLAMP_TO_EDGE = 1,
    MTL_ADDRESS_REPEAT = 2,
    MTL_ADDRESS_MIRROR_REPEAT = 3,
    MTL_ADDRESS_CLAMP_TO_BORDER = 5,
};
enum mtl_border_color : uint32_t {
    MTL_BORDER_TRANSPARENT_BLACK = 0,
    MTL_BORDER_OPAQUE_BLACK = 1,
    MTL_BORDER_OPAQUE_WHITE = 2,
};

struct mtl_sampler_desc {
    mtl_filter min_filter, mag_filter;
    mtl_mip_filter mip_filter;
    mtl_address_mode s, t, r;
    mtl_border_color border;
    float lod_min, lod_max;     // lod_max 0 with lod_min 0 counts as no clamp
    uint32_t max_anisotropy;    // 0 or 1 off, at most 16
};
mtl_sampler* mtl_device_new_sampler(mtl_device* dev, const mtl_sampler_desc* desc);
const mtl_sampler_desc* mtl_sampler_description(const mtl_sampler* s);
void mtl_sampler_release(mtl_sampler* s);

enum mtl_compare : uint32_t {
    MTL_COMPARE_NEVER = 0,
    MTL_COMPARE_LESS = 1,
    MTL_COMPARE_EQUAL = 2,
    MTL_COMPARE_LESS_EQUAL = 3,
    MTL_COMPARE_GREATER = 4,
    MTL_COMPARE_NOT_EQUAL = 5,
    MTL_COMPARE_GREATER_EQUAL = 6,
    MTL_COMPARE_ALWAYS = 7,
};
enum mtl_stencil_op : uint32_t {
    MTL_STENCIL_KEEP = 0,
    MTL_STENCIL_ZERO = 1,
    MTL_STENCIL_REPLACE = 2,
    MTL_STENCIL_INCREMENT_CLAMP = 3,
    MTL_STENCIL_DECREMENT_CLAMP = 4,
    MTL_STENCIL_INVERT = 5,
    MTL_STENCIL_INCREMENT_WRAP = 6,
    MTL_STENCIL_DECREMENT_WRAP = 7,
};
struct mtl_stencil_desc {
    mtl_compare compare;
    mtl_stencil_op stencil_fail, depth_fail, pass;
    uint32_t read_mask, write_mask;
};
struct mtl_depth_stencil_desc {
    mtl_compare depth_compare;
    bool depth_write;
    bool stencil_enabled;
    mtl_stencil_desc front, back;
};
mtl_depth_stencil* mtl_device_new_depth_stencil(mtl_device* dev, const mtl_depth_stencil_desc* desc);
const mtl_depth_stencil_desc* mtl_depth_stencil_description(const mtl_depth_stencil* s);
void mtl_depth_stencil_release(mtl_depth_stencil* s);

// --- Libraries, functions and pipelines ------------------------------------

enum mtl_function_stage : uint32_t { MTL_STAGE_VERTEX = 1, MTL_STAGE_FRAGMENT = 2, MTL_STAGE_KERNEL = 3 };

// Options of a library's compilation. Fast math (Metal's default) lets the
// compiler fuse and reorder float arithmetic; off, each operation rounds as
// written.
struct mtl_compile_options {
    bool fast_math;
};

// A library of the entry points (vertex, fragment and kernel functions) the
// MSL text declares, compiled with the default options. Text with unbalanced
// brackets or comments fails with an error; `error` may be null.
mtl_library* mtl_device_new_library(mtl_device* dev, const char* source, mtl_error* error);
// The same with `options` (null: the defaults).
mtl_library* mtl_device_new_library_with_options(mtl_device* dev, const char* source,
                                                 const mtl_compile_options* options, mtl_error* error);
void mtl_library_release(mtl_library* lib);
uint32_t mtl_library_function_count(const mtl_library* lib);
const char* mtl_library_function_name(const mtl_library* lib, uint32_t i);
// Null when the library declares no entry point of that name.
mtl_function* mtl_library_new_function(mtl_library* lib, const char* name);
const char* mtl_function_name(const mtl_function* f);
mtl_function_stage mtl_function_stage_of(const mtl_function* f);
// The fast-math option of the function's library.
bool mtl_function_fast_math(const mtl_function* f);
void mtl_function_release(mtl_function* f);

enum mtl_vertex_format : uint32_t { MTL_VF_INVALID = 0, MTL_VF_FLOAT4 = 31 };
enum mtl_blend_factor : uint32_t {
    MTL_BLEND_ZERO = 0,
    MTL_BLEND_ONE = 1,
    MTL_BLEND_SRC_COLOR = 2,
    MTL_BLEND_ONE_MINUS_SRC_COLOR = 3,
    MTL_BLEND_SRC_ALPHA = 4,
    MTL_BLEND_ONE_MINUS_SRC_ALPHA = 5,
    MTL_BLEND_DST_COLOR = 6,
    MTL_BLEND_ONE_MINUS_DST_COLOR = 7,
    MTL_BLEND_DST_ALPHA = 8,
    MTL_BLEND_ONE_MINUS_DST_ALPHA = 9,
    MTL_BLEND_SRC_ALPHA_SATURATED = 10,
};
enum mtl_blend_op : uint32_t {
    MTL_BLEND_ADD = 0,
    MTL_BLEND_SUBTRACT = 1,
    MTL_BLEND_REVERSE_SUBTRACT = 2,
    MTL_BLEND_MIN = 3,
    MTL_BLEND_MAX = 4,
};
enum mtl_color_write_mask : uint32_t {
    MTL_WRITE_NONE = 0,
    MTL_WRITE_ALPHA = 1,
    MTL_WRITE_BLUE = 2,
    MTL_WRITE_GREEN = 4,
    MTL_WRITE_RED = 8,
    MTL_WRITE_ALL = 15,
};

enum : uint32_t {
    MTL_MAX_COLOR_ATTACHMENTS = 4,
    MTL_MAX_VERTEX_ATTRIBUTES = 16,
    MTL_MAX_BUFFERS = 31,
    MTL_MAX_TEXTURES = 31,
    MTL_MAX_SAMPLERS = 16,
};

struct mtl_vertex_attribute {
    mtl_vertex_format format;  // MTL_VF_INVALID: unused
    uint32_t offset;
    uint32_t buffer_index;
};
struct mtl_color_attachment_desc {
    mtl_pixel_format format;  // MTL_PF_INVALID: unused
    uint32_t write_mask;      // mtl_color_write_mask bits
    bool blending;
    mtl_blend_factor src_rgb, dst_rgb, src_alpha, dst_alpha;
    mtl_blend_op rgb_op, alpha_op;
};
struct mtl_pipeline_desc {
    mtl_function* vertex;
    mtl_function* fragment;  // may be null (depth-only)
    mtl_vertex_attribute attributes[MTL_MAX_VERTEX_ATTRIBUTES];
    uint32_t layout_stride[MTL_MAX_BUFFERS];  // per-vertex stride of each buffer index
    mtl_color_attachment_desc color[MTL_MAX_COLOR_ATTACHMENTS];
    mtl_pixel_format depth_format, stencil_format;
};
// Null with the reason in `error`: a missing vertex function, functions of
// the wrong stage, an attribute whose buffer has no stride.
mtl_pipeline* mtl_device_new_pipeline(mtl_device* dev, const mtl_pipeline_desc* desc, mtl_error* error);
const mtl_pipeline_desc* mtl_pipeline_description(const mtl_pipeline* p);
void mtl_pipeline_release(mtl_pipeline* p);

// --- Command buffers and encoders ------------------------------------------

// What the CPU executor writes where contents are left undefined (a
// don't-care load or store): every byte.
constexpr uint8_t MTL_POISON_BYTE = 0xCD;

enum mtl_load_action : uint32_t { MTL_LOAD_DONT_CARE = 0, MTL_LOAD_LOAD = 1, MTL_LOAD_CLEAR = 2 };
enum mtl_store_action : uint32_t { MTL_STORE_DONT_CARE = 0, MTL_STORE_STORE = 1 };

struct mtl_attachment {
    mtl_texture* texture;
    uint32_t level, slice;  // slice: array slice, cube face or depth plane
    mtl_load_action load;
    mtl_store_action store;
};
struct mtl_pass_desc {
    mtl_attachment color[MTL_MAX_COLOR_ATTACHMENTS];
    double clear_color[MTL_MAX_COLOR_ATTACHMENTS][4];
    mtl_attachment depth;
    double clear_depth;
    mtl_attachment stencil;
    uint32_t clear_stencil;
    uint32_t render_target_width, render_target_height;  // 0: from the attachments
};

enum mtl_cb_status : uint32_t {
    MTL_CB_NOT_ENQUEUED = 0,
    MTL_CB_ENQUEUED = 1,
    MTL_CB_COMMITTED = 2,
    MTL_CB_SCHEDULED = 3,
    MTL_CB_COMPLETED = 4,
    MTL_CB_ERROR = 5,
};

typedef void (*mtl_cb_handler)(void* user, mtl_command_buffer* cb);

// A new command buffer; the caller releases it (it lives on until its
// handlers have run).
mtl_command_buffer* mtl_queue_command_buffer(mtl_command_queue* q);
void mtl_cb_release(mtl_command_buffer* cb);
// Handlers run on the completion thread after the buffer has executed, in
// the order added; buffers complete in commit order.
void mtl_cb_add_completed_handler(mtl_command_buffer* cb, mtl_cb_handler fn, void* user);
void mtl_cb_present_drawable(mtl_command_buffer* cb, mtl_drawable* d);
void mtl_cb_commit(mtl_command_buffer* cb);
// Returns after the buffer's completion handlers have run.
void mtl_cb_wait_until_completed(mtl_command_buffer* cb);
mtl_cb_status mtl_cb_status_of(const mtl_command_buffer* cb);
// The error of a buffer whose status is MTL_CB_ERROR; null otherwise.
const mtl_error* mtl_cb_error(const mtl_command_buffer* cb);
// Media-clock seconds at the start and end of execution (0 before).
double mtl_cb_gpu_start_time(const mtl_command_buffer* cb);
double mtl_cb_gpu_end_time(const mtl_command_buffer* cb);
// Draws the executor recorded without rasterising them.
uint32_t mtl_cb_counted_draws(const mtl_command_buffer* cb);

enum mtl_primitive : uint32_t {
    MTL_PRIM_POINT = 0,
    MTL_PRIM_LINE = 1,
    MTL_PRIM_LINE_STRIP = 2,
    MTL_PRIM_TRIANGLE = 3,
    MTL_PRIM_TRIANGLE_STRIP = 4,
};
enum mtl_cull_mode : uint32_t { MTL_CULL_NONE = 0, MTL_CULL_FRONT = 1, MTL_CULL_BACK = 2 };
enum mtl_winding : uint32_t { MTL_WINDING_CLOCKWISE = 0, MTL_WINDING_COUNTER_CLOCKWISE = 1 };

struct mtl_viewport {
    double x, y, width, height, znear, zfar;
};
struct mtl_scissor {
    uint32_t x, y, width, height;
};

// Null (with a breach) while another encoder of the buffer is open.
mtl_render_encoder* mtl_cb_render_encoder(mtl_command_buffer* cb, const mtl_pass_desc* pass);
void mtl_re_set_depth_stencil(mtl_render_encoder* e, mtl_depth_stencil* s);
// What a render encoder last recorded; it leads every encoder, so that the
// inline setters below drop a setting that changes nothing without a call
// (a draw engine repeats most of its bindings at every draw).
struct mtl_re_shadow {
    mtl_pipeline* pipeline;
    mtl_texture* ftex[MTL_MAX_TEXTURES];
    mtl_sampler* fsamp[MTL_MAX_SAMPLERS];
    bool have_viewport, have_scissor;
    mtl_viewport viewport;
    mtl_scissor scissor;
};
static inline const mtl_re_shadow* mtl_re_shadow_of(const mtl_render_encoder* e) {
    return (const mtl_re_shadow*)(const void*)e;
}
// The recording halves of the setters below.
void mtl_re_record_pipeline(mtl_render_encoder* e, mtl_pipeline* p);
void mtl_re_record_viewport(mtl_render_encoder* e, mtl_viewport v);
void mtl_re_record_scissor(mtl_render_encoder* e, mtl_scissor s);
void mtl_re_record_fragment_texture(mtl_render_encoder* e, mtl_texture* t, uint32_t index);
void mtl_re_record_fragment_sampler(mtl_render_encoder* e, mtl_sampler* s, uint32_t index);

static inline void mtl_re_set_pipeline(mtl_render_encoder* e, mtl_pipeline* p) {
    if (!e || mtl_re_shadow_of(e)->pipeline != p) mtl_re_record_pipeline(e, p);
}
static inline void mtl_re_set_viewport(mtl_render_encoder* e, mtl_viewport v) {
    const mtl_re_shadow* s = e ? mtl_re_shadow_of(e) : nullptr;
    if (s && s->have_viewport && s->viewport.x == v.x && s->viewport.y == v.y && s->viewport.width == v.width &&
        s->viewport.height == v.height && s->viewport.znear == v.znear && s->viewport.zfar == v.zfar)
        return;
    mtl_re_record_viewport(e, v);
}
static inline void mtl_re_set_scissor(mtl_render_encoder* e, mtl_scissor v) {
    const mtl_re_shadow* s = e ? mtl_re_shadow_of(e) : nullptr;
    if (s && s->have_scissor && s->scissor.x == v.x && s->scissor.y == v.y && s->scissor.width == v.width &&
        s->scissor.height == v.height)
        return;
    mtl_re_record_scissor(e, v);
}
static inline void mtl_re_set_fragment_texture(mtl_render_encoder* e, mtl_texture* t, uint32_t index) {
    if (e && index < MTL_MAX_TEXTURES && mtl_re_shadow_of(e)->ftex[index] == t) return;
    mtl_re_record_fragment_texture(e, t, index);
}
static inline void mtl_re_set_fragment_sampler(mtl_render_encoder* e, mtl_sampler* s, uint32_t index) {
    if (e && index < MTL_MAX_SAMPLERS && mtl_re_shadow_of(e)->fsamp[index] == s) return;
    mtl_re_record_fragment_sampler(e, s, index);
}
void mtl_re_set_cull_mode(mtl_render_encoder* e, mtl_cull_mode m);
void mtl_re_set_front_facing(mtl_render_encoder* e, mtl_winding w);
void mtl_re_set_depth_bias(mtl_render_encoder* e, float bias, float slope, float clamp);
void mtl_re_set_stencil_reference(mtl_render_encoder* e, uint32_t ref);
void mtl_re_set_vertex_buffer(mtl_render_encoder* e, mtl_buffer* b, size_t offset, uint32_t index);
void mtl_re_set_vertex_buffer_offset(mtl_render_encoder* e, size_t offset, uint32_t index);
void mtl_re_set_vertex_bytes(mtl_render_encoder* e, const void* bytes, size_t length, uint32_t index);
void mtl_re_set_fragment_buffer(mtl_render_encoder* e, mtl_buffer* b, size_t offset, uint32_t index);
void mtl_re_set_fragment_buffer_offset(mtl_render_encoder* e, size_t offset, uint32_t index);
void mtl_re_set_fragment_bytes(mtl_render_encoder* e, const void* bytes, size_t length, uint32_t index);
void mtl_re_set_vertex_texture(mtl_render_encoder* e, mtl_texture* t, uint32_t index);
// Binds t[0..count) to the fragment slots from `first` on, as that many
// single binds would (setFragmentTextures:withRange:), in fewer records.
void mtl_re_set_fragment_textures(mtl_render_encoder* e, mtl_texture* const* t, uint32_t first, uint32_t count);
// Binds t[i] to each fragment slot i of the mask `slots`, in runs of
// neighbours, for a caller that tracks its slots: every slot named is
// recorded, held already or not; one shaders cannot read is refused.
void mtl_re_set_fragment_texture_slots(mtl_render_encoder* e, mtl_texture* const* t, uint32_t slots);
void mtl_re_set_vertex_sampler(mtl_render_encoder* e, mtl_sampler* s, uint32_t index);
void mtl_re_draw(mtl_render_encoder* e, mtl_primitive prim, uint32_t start, uint32_t count);
// u32 indices from `indices` at `offset`.
void mtl_re_draw_indexed(mtl_render_encoder* e, mtl_primitive prim, uint32_t count, mtl_buffer* indices,
                         size_t offset);
void mtl_re_end(mtl_render_encoder* e);

enum mtl_blit_option : uint32_t {
    MTL_BLIT_NONE = 0,
    MTL_BLIT_DEPTH_FROM_DEPTH_STENCIL = 1,
    MTL_BLIT_STENCIL_FROM_DEPTH_STENCIL = 2,
};

mtl_blit_encoder* mtl_cb_blit_encoder(mtl_command_buffer* cb);
// The whole of `src` into `dst`, which must match it in type, format, size
// and levels.
void mtl_be_copy_texture(mtl_blit_encoder* e, mtl_texture* src, mtl_texture* dst);
void mtl_be_copy_texture_region(mtl_blit_encoder* e, mtl_texture* src, uint32_t src_slice, uint32_t src_level,
                                mtl_origin src_origin, mtl_size size, mtl_texture* dst, uint32_t dst_slice,
                                uint32_t dst_level, mtl_origin dst_origin);
void mtl_be_copy_texture_to_buffer(mtl_blit_encoder* e, mtl_texture* src, uint32_t slice, uint32_t level,
                                   mtl_origin origin, mtl_size size, mtl_buffer* dst, size_t offset,
                                   uint32_t bytes_per_row, uint32_t bytes_per_image, mtl_blit_option option);
void mtl_be_copy_buffer_to_texture(mtl_blit_encoder* e, mtl_buffer* src, size_t offset, uint32_t bytes_per_row,
                                   uint32_t bytes_per_image, mtl_size size, mtl_texture* dst, uint32_t slice,
                                   uint32_t level, mtl_origin origin);
// Fills levels 1 and up of every slice with 2x2 box averages of the level above.
void mtl_be_generate_mipmaps(mtl_blit_encoder* e, mtl_texture* t);
void mtl_be_end(mtl_blit_encoder* e);

// --- Executors --------------------------------------------------------------

struct mtl_log;

// An executor plays a committed buffer's log (mtl_log.h) and returns when
// its effects are in the textures and buffers. Registered executors are
// chosen by name with KESTRUNE_MTL_EXECUTOR (read as each command queue is made;
// unset or empty: "vulkan" when a device exists, else "cpu" with one line);
// the CPU executor is built in.
struct mtl_executor {
    void* user;
    const char* name;
    // False marks the buffer as failed with `error` filled.
    bool (*play)(void* user, const mtl_log* log, mtl_error* error);
};
// Keeps the table (by pointer; a table registered again keeps its one slot);
// false when four others are registered already.
bool mtl_executor_register(const mtl_executor* exec);
// The name of the executor a command queue made now plays its commits on.
const char* mtl_executor_chosen_name(void);
// The executor of that name: "cpu", "vulkan" (null without a device) or a
// registered one; null when there is none.
const mtl_executor* mtl_executor_named(const char* name);

// --- The layer and its drawables --------------------------------------------

// A stand-in for CAMetalLayer: a pool of three drawables of the drawable
// size and pixel format (BGRA8 by default, framebuffer-only by default).
mtl_layer* mtl_layer_new(void);
void mtl_layer_release(mtl_layer* layer);
void mtl_layer_set_device(mtl_layer* layer, mtl_device* dev);
void mtl_layer_set_pixel_format(mtl_layer* layer, mtl_pixel_format f);
void mtl_layer_set_framebuffer_only(mtl_layer* layer, bool on);
void mtl_layer_set_drawable_size(mtl_layer* layer, uint32_t width, uint32_t height);
// How long next-drawable waits for a drawable to come back (1000 ms).
void mtl_layer_set_drawable_timeout_ms(mtl_layer* layer, uint32_t ms);
// A free drawable, waiting for one while all three are held; null after
// the time-out. A drawable is held until it is released and, when it was
// presented, until its command buffer has completed.
mtl_drawable* mtl_layer_next_drawable(mtl_layer* layer);
mtl_texture* mtl_drawable_texture(mtl_drawable* d);
void mtl_drawable_release(mtl_drawable* d);
// Drawables presented so far.
uint64_t mtl_layer_presented_count(const mtl_layer* layer);
// What shows the layer's drawables (a window): told of each drawable whose
// present has completed, in present order, on the layer's completion
// thread, with its pixels (level 0 rows; valid during the call only). The
// drawable goes back to the pool when the call returns, so a handler that
// takes its time holds the renderer back rather than missing a frame.
struct mtl_layer_frame {
    const uint8_t* pixels;
    uint32_t width, height, pitch;
    mtl_pixel_format format;
};
typedef void (*mtl_layer_present_fn)(void* user, const mtl_layer_frame* frame);
// Null removes it; returns once no call of the previous handler runs.
void mtl_layer_set_present_handler(mtl_layer* layer, mtl_layer_present_fn fn, void* user);

// Seconds of a monotonic clock (CACurrentMediaTime).
double mtl_media_time(void);

// --- MetalFX spatial scaler --------------------------------------------------

enum mtl_fx_color_mode : uint32_t { MTL_FX_PERCEPTUAL = 0, MTL_FX_LINEAR = 1, MTL_FX_HDR = 2 };

struct mtl_fx_spatial_desc {
    mtl_pixel_format color_format, output_format;
    uint32_t input_width, input_height, output_width, output_height;
    mtl_fx_color_mode color_mode;
};
// Whether the device has the scaler (tests switch it; on by default).
bool mtl_fx_supports_device(const mtl_device* dev);
void mtl_fx_set_device_support(bool on);
// Null when unsupported or the description is unusable.
mtl_fx_scaler* mtl_fx_new_spatial_scaler(mtl_device* dev, const mtl_fx_spatial_desc* desc);
void mtl_fx_scaler_release(mtl_fx_scaler* s);
uint32_t mtl_fx_color_texture_usage(const mtl_fx_scaler* s);
uint32_t mtl_fx_output_texture_usage(const mtl_fx_scaler* s);
void mtl_fx_set_color_texture(mtl_fx_scaler* s, mtl_texture* t);
void mtl_fx_set_input_content_size(mtl_fx_scaler* s, uint32_t width, uint32_t height);
void mtl_fx_set_output_texture(mtl_fx_scaler* s, mtl_texture* t);
// Records the bilinear upscale of the input content into the output.
void mtl_fx_encode(mtl_fx_scaler* s, mtl_command_buffer* cb);

// --- PNG ----------------------------------------------------------------------

// Writes level 0 of a BGRA8 or RGBA8 texture (as the GPU sees it, whatever
// its storage) as an RGBA PNG. False for other formats or a failed write.
bool mtl_texture_write_png(mtl_texture* t, const char* path);
// Level 0 of such a texture as RGBA rows; false for other formats.
bool mtl_texture_rgba(mtl_texture* t, std::vector<uint8_t>* out);
// RGBA rows of width pixels as a PNG file.
bool mtl_png_write_rgba(const char* path, const uint8_t* rgba, uint32_t width, uint32_t height);
