// The log of a command buffer: what every executor plays.
//
// Each encoder call is one fixed 64-byte record; a render pass keeps its
// descriptor, a blit its arguments and inline bytes their copy in side
// arrays that the record indexes, so recording never allocates per call
// beyond the arrays' growth.
#pragma once

#include <cstdint>

#include "platform/mtl.h"

enum mtl_cmd_op : uint16_t {
    MTL_CMD_RENDER_BEGIN = 1,  // a: pass index
    MTL_CMD_RENDER_END,
    MTL_CMD_PIPELINE,       // obj
    MTL_CMD_DEPTH_STENCIL,  // obj
    MTL_CMD_CULL,           // a
    MTL_CMD_WINDING,        // a
    MTL_CMD_DEPTH_BIAS,     // f[0..2]
    MTL_CMD_STENCIL_REF,    // a
    MTL_CMD_VIEWPORT,       // d[0..5]
    MTL_CMD_SCISSOR,        // u[0..3]
    MTL_CMD_VERTEX_BUFFER,  // index, obj, offset (obj null with bytes: a = arena offset, length)
    MTL_CMD_VERTEX_BUFFER_OFFSET,
    MTL_CMD_VERTEX_BYTES,
    MTL_CMD_FRAGMENT_BUFFER,
    MTL_CMD_FRAGMENT_BUFFER_OFFSET,
    MTL_CMD_FRAGMENT_BYTES,
    MTL_CMD_VERTEX_TEXTURE,  // index, obj
    MTL_CMD_VERTEX_SAMPLER,
    MTL_CMD_FRAGMENT_TEXTURE,
    MTL_CMD_FRAGMENT_TEXTURES,  // index: first slot, a: count (1 to 6), objs[]
    MTL_CMD_FRAGMENT_SAMPLER,
    MTL_CMD_DRAW,          // a: primitive; draw.start, draw.count
    MTL_CMD_DRAW_INDEXED,  // a: primitive; draw.count, obj = index buffer, offset
    MTL_CMD_BLIT_BEGIN,
    MTL_CMD_BLIT_END,
    MTL_CMD_BLIT,      // a: blit index
    MTL_CMD_FX_SCALE,  // a: blit index (src = colour, dst = output, size = input content)
};

struct mtl_cmd {
    // Left unset: the recorder writes what each kind uses.
    mtl_cmd() {}
    uint16_t op;
    uint16_t index;  // binding index
    uint32_t a;
    union {
        struct {
            void* obj;
            uint64_t offset;
            uint32_t length;  // inline bytes
            uint32_t start, count;
        } bind;
        double d[6];
        void* objs[6];
        float f[6];
        uint32_t u[4];
    };
};
static_assert(sizeof(mtl_cmd) == 56, "a log record is 56 bytes");

enum mtl_blit_kind : uint32_t {
    MTL_BLIT_COPY_TEXTURE = 1,  // region from src to dst
    MTL_BLIT_TEXTURE_TO_BUFFER,
    MTL_BLIT_BUFFER_TO_TEXTURE,
    MTL_BLIT_MIPMAPS,
    MTL_BLIT_FX_SCALE,
};

struct mtl_blit_cmd {
    mtl_blit_kind kind;
    mtl_texture* src;
    mtl_texture* dst;
    mtl_buffer* buffer;
    uint64_t buffer_offset;
    uint32_t bytes_per_row, bytes_per_image;
    uint32_t src_slice, src_level, dst_slice, dst_level;
    mtl_origin src_origin, dst_origin;
    mtl_size size;
    mtl_blit_option option;
};

struct mtl_log {
    mtl_command_buffer* cb;
    const mtl_cmd* cmds;
    uint32_t count;
    const mtl_pass_desc* passes;
    const mtl_blit_cmd* blits;
    const uint8_t* bytes;  // inline bytes of set-bytes records
};
