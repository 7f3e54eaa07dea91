/* The draw road: after the gcm3 road's frames, eight frames that draw with
 * the guest's own programs through the same command buffer. Each sets up a
 * 1280 by 720 surface with a viewport that maps clip space onto it, clears
 * it to 0xFF102030, draws a triangle in 0xFFE0A040 through a vertex program
 * of three instructions (position, colour, texture coordinate) and a
 * fragment program that moves the colour, then a quad through one that
 * samples a 4 by 4 texture in local memory (nearest filtering, one texel
 * per 64 by 64 block of the quad). It sets the frame number as the
 * reference, flips and waits for both. After the fourth frame it rewrites
 * the texture (blue 0x80 becomes 0xC0), which the renderer must notice. A
 * few more flips of the last frame let it be presented; then the scaled
 * image copies the top-left 64 by 64 of the display buffer into main memory,
 * where the road reads the corner pixel. Last, one frame of blocks (below). */
#include <stdint.h>

#include "demo.h"
#include "draw_fw.h"
#include "gcm3_fw.h"
#include "gcm_fw.h"
#include "rsx_ucode.h"

#define DRAW_FRAMES 8
#define DRAW_HOLD_FLIPS 3
#define DRAW_FLIP_ROOM 1027    /* words the library wants free for a flip, and one */
#define DRAW_REWRITE_AFTER 4   /* the frame after which the texture changes */
#define DRAW_COPY 64           /* the read-back's width and height */
#define DRAW_COPY_REF 0xD1      /* the reference that fences the read-back */

/* Local-memory offsets: the display buffers are at 0 and 0x400000, the depth
 * buffer after them, then the road's data. */
#define DRAW_DEPTH 0x800000u
#define DRAW_DATA 0xC00000u
#define DRAW_FP_COLOUR (DRAW_DATA + 0x0000u)
#define DRAW_FP_TEXTURE (DRAW_DATA + 0x0100u)
#define DRAW_TEXTURE (DRAW_DATA + 0x0200u)
#define DRAW_POSITIONS (DRAW_DATA + 0x0400u)
#define DRAW_COLOURS (DRAW_DATA + 0x0500u)
#define DRAW_TEXCOORDS (DRAW_DATA + 0x0600u)

/* Vertices 0 to 2: the triangle at pixels (160, 680), (1120, 680), (640, 40);
 * 3 to 6: the quad over (960, 64) to (1216, 320); as clip-space x, y, 0, 1
 * under the viewport's scale (640, -360) and offset (640, 360). */
static const uint32_t k_positions[7][4] = {
    {0xBF400000u, 0xBF638E39u, 0, 0x3F800000u}, {0x3F400000u, 0xBF638E39u, 0, 0x3F800000u},
    {0x00000000u, 0x3F638E39u, 0, 0x3F800000u}, {0x3F000000u, 0x3F527D28u, 0, 0x3F800000u},
    {0x3F666666u, 0x3F527D28u, 0, 0x3F800000u}, {0x3F666666u, 0x3DE38E39u, 0, 0x3F800000u},
    {0x3F000000u, 0x3DE38E39u, 0, 0x3F800000u},
};
/* 0xE0 / 255, 0xA0 / 255, 0x40 / 255 and 1 for every vertex. */
static const uint32_t k_colour[4] = {0x3F60E0E1u, 0x3F20A0A1u, 0x3E808081u, 0x3F800000u};
/* The quad's corners from texel row 0 down; the triangle samples nothing. */
static const uint32_t k_texcoords[7][2] = {
    {0, 0}, {0, 0}, {0, 0}, {0, 0}, {0x3F800000u, 0}, {0x3F800000u, 0x3F800000u}, {0, 0x3F800000u},
};

static uint32_t s_local;

static void one(uint32_t m, uint32_t v) { demo_gcm3_run(m, 1, &v); }

static void put_words(uint32_t offset, const uint32_t* words, uint32_t n) {
    volatile uint32_t* p = (volatile uint32_t*)(uintptr_t)(s_local + offset);
    for (uint32_t i = 0; i < n; i++) p[i] = words[i];
}

/* Texel (x, y): alpha 0xFF, red 0x40 x, green 0x40 y, blue `blue`. */
static void put_texture(uint32_t blue) {
    uint32_t texels[16];
    for (uint32_t y = 0; y < 4; y++)
        for (uint32_t x = 0; x < 4; x++) texels[y * 4 + x] = 0xFF000000u | (0x40u * x) << 16 | (0x40u * y) << 8 | blue;
    put_words(DRAW_TEXTURE, texels, 16);
}

/* The fragment programs, the texture and the vertex arrays in local memory. */
static void store_data(void) {
    uint8_t fp[16];
    rsx_uc_fp_store_slot(fp,
                         RSX_UC_FP_OPCODE(RSX_UC_FP_MOV) | RSX_UC_FP_DST(0) | RSX_UC_FP_MASK_XYZW |
                             RSX_UC_FP_INPUT(RSX_UC_FP_IN_COL0) | RSX_UC_FP_END,
                         RSX_UC_FP_SRC_TYPE(RSX_UC_FP_TYPE_INPUT) | RSX_UC_FP_SWZ_XYZW | RSX_UC_FP_EXEC_ALWAYS |
                             RSX_UC_FP_COND_SWZ_XYZW,
                         0, 0);
    volatile uint8_t* dst = (volatile uint8_t*)(uintptr_t)(s_local + DRAW_FP_COLOUR);
    for (uint32_t i = 0; i < 16; i++) dst[i] = fp[i];
    rsx_uc_fp_store_slot(fp,
                         RSX_UC_FP_OPCODE(RSX_UC_FP_TEX) | RSX_UC_FP_DST(0) | RSX_UC_FP_MASK_XYZW |
                             RSX_UC_FP_INPUT(RSX_UC_FP_IN_TC(0)) | RSX_UC_FP_TEX_UNIT(0) | RSX_UC_FP_END,
                         RSX_UC_FP_SRC_TYPE(RSX_UC_FP_TYPE_INPUT) | RSX_UC_FP_SWZ_XYZW | RSX_UC_FP_EXEC_ALWAYS |
                             RSX_UC_FP_COND_SWZ_XYZW,
                         0, 0);
    dst = (volatile uint8_t*)(uintptr_t)(s_local + DRAW_FP_TEXTURE);
    for (uint32_t i = 0; i < 16; i++) dst[i] = fp[i];
    put_texture(0x80);
    put_words(DRAW_POSITIONS, &k_positions[0][0], 7 * 4);
    for (uint32_t v = 0; v < 7; v++) put_words(DRAW_COLOURS + 16 * v, k_colour, 4);
    put_words(DRAW_TEXCOORDS, &k_texcoords[0][0], 7 * 2);
}

/* mov o[out] <- v[in], the last one marked as the end. */
static void vp_mov(uint32_t d[4], uint32_t in, uint32_t out, int last) {
    d[0] = RSX_UC_VP_D0_VEC_TEMP(63) | RSX_UC_VP_D0_VEC_OUTPUT;
    d[1] = RSX_UC_VP_D1_VEC_OP(RSX_UC_VP_VEC_MOV) | RSX_UC_VP_D1_INPUT(in);
    d[2] = 0;
    d[3] = RSX_UC_VP_D3_OUTPUT(out) | RSX_UC_VP_D3_SCA_TEMP(63) | RSX_UC_VP_D3_VEC_MASK(1, 1, 1, 1) |
           (last ? RSX_UC_VP_D3_END : 0);
    const uint32_t src = RSX_UC_VP_OPERAND(RSX_UC_VP_TYPE_INPUT, 0);
    rsx_uc_vp_place_operands(d, src, src, src);
}

/* Position, colour 0 and texture coordinate 0 from attributes 0, 3 and 8. */
static void vertex_program(void) {
    uint32_t words[12];
    vp_mov(words, 0, 0, 0);
    vp_mov(words + 4, 3, 1, 0);
    vp_mov(words + 8, 8, 7, 1);
    one(0x1E9C, 0);
    demo_gcm3_run(0x0B80, 12, words);
    one(0x1EA0, 0);
    one(0x1FF0, 1u << 0 | 1u << 3 | 1u << 8);
}

/* Float attributes: format = type 2 | size << 4 | stride << 8. */
static void vertex_arrays(void) {
    uint32_t formats[16], offsets[16];
    for (uint32_t i = 0; i < 16; i++) {
        formats[i] = 2;
        offsets[i] = 0;
    }
    formats[0] = 2 | 4u << 4 | 16u << 8;
    offsets[0] = DRAW_POSITIONS;
    formats[3] = 2 | 4u << 4 | 16u << 8;
    offsets[3] = DRAW_COLOURS;
    formats[8] = 2 | 2u << 4 | 8u << 8;
    offsets[8] = DRAW_TEXCOORDS;
    demo_gcm3_run(0x1740, 16, formats);
    demo_gcm3_run(0x1680, 16, offsets);
}

/* Unit 0: the 4 by 4 A8R8G8B8 texture, linear layout, in local memory,
 * clamped to its edges and filtered nearest. */
static void texture_unit(void) {
    const uint32_t unit[8] = {
        DRAW_TEXTURE,
        1 | 2u << 4 | 0xA5u << 8 | 1u << 16, /* local, 2D, A8R8G8B8 linear, one level */
        0x00030303u,                         /* clamp to edge in s, t and r */
        0x80000000u,                         /* enabled */
        0x0000AAE4u,                         /* the identity remap */
        0x01010000u,                         /* nearest for magnification and minification */
        4u << 16 | 4u,                       /* 4 by 4 */
        0,
    };
    demo_gcm3_run(0x1A00, 8, unit);
    one(0x1840, 1u << 20 | 16u); /* depth 1, pitch 16 */
}

/* The 1280 by 720 A8R8G8B8 surface at local `offset` with the Z24S8 depth
 * buffer after the display buffers. */
static void surface_at(uint32_t offset) {
    const uint32_t clip[2] = {1280u << 16, 720u << 16};
    const uint32_t surface[3] = {8 | 2u << 5 | 1u << 8, 1280 * 4, offset};
    demo_gcm3_run(0x200, 2, clip);
    demo_gcm3_run(0x208, 3, surface);
    one(0x194, 0xFEED0000u);
    one(0x198, 0xFEED0000u);
    one(0x214, DRAW_DEPTH);
    one(0x22C, 1280 * 4);
    one(0x220, 1);
}

static void frame(uint32_t f) {
    const uint32_t clip[2] = {1280u << 16, 720u << 16};
    surface_at((f & 1) ? 0x400000u : 0);
    demo_gcm3_run(0xA00, 2, clip);
    demo_gcm3_run(0x8C0, 2, clip);
    const uint32_t offset[4] = {0x44200000u, 0x43B40000u, 0x3F000000u, 0}; /* 640, 360, 0.5 */
    const uint32_t scale[4] = {0x44200000u, 0xC3B40000u, 0x3F000000u, 0};  /* 640, -360, 0.5 */
    demo_gcm3_run(0xA20, 4, offset);
    demo_gcm3_run(0xA30, 4, scale);
    one(0x1D90, 0xFF102030u);
    one(0x1D94, 0xF3);
    vertex_program();
    vertex_arrays();
    one(0x8E4, DRAW_FP_COLOUR | 1);
    one(0x1D60, 0x40); /* colours exported from the 32-bit registers */
    one(0x1808, 5);        /* triangles */
    one(0x1814, 2u << 24); /* three vertices from 0 */
    one(0x1808, 0);
    texture_unit();
    one(0x8E4, DRAW_FP_TEXTURE | 1);
    one(0x1D60, 0x40);
    one(0x1808, 8);            /* quads */
    one(0x1814, 3u << 24 | 3); /* four vertices from 3 */
    one(0x1808, 0);
    one(0x50, f); /* the reference */
}

/* Flips buffer `id` through the command buffer, moves put and waits until
 * the reference reads `ref` and the flip is done. */
static int flip_and_wait(volatile CellGcmControl* control, uint32_t io_address, uint32_t id, uint32_t ref) {
    demo_gcm3_reserve(DRAW_FLIP_ROOM);
    CellGcmContextData* c = (CellGcmContextData*)(uintptr_t)demo_gcm_context();
    if (_cellGcmSetFlipCommand(c, id) != 0) return 0;
    control->put = c->current - io_address;
    for (const uint64_t give_up = demo_hang_deadline();
         control->ref != ref || cellGcmGetFlipStatus() != CELL_GCM_DISPLAY_FLIP_STATUS_DONE;) {
        if (demo_past(give_up)) return 0;
        sys_timer_usleep(100);
    }
    return 1;
}

static void one_on(uint32_t sub, uint32_t m, uint32_t v) { demo_gcm3_run_on(sub, m, 1, &v); }

/* The top-left DRAW_COPY square of display buffer 0 into main memory through
 * the scaled image at scale 1; the first pixel read there, 0 when the copy
 * did not finish. */
static uint32_t read_back_corner(volatile CellGcmControl* control, uint32_t io_address) {
    uint32_t ea = 0, offset = 0;
    if (sys_memory_allocate(0x100000, 0x400, &ea) != 0 ||
        cellGcmMapMainMemory((void*)(uintptr_t)ea, 0x100000, &offset) != 0)
        return 0;
    volatile uint32_t* mem = (volatile uint32_t*)(uintptr_t)ea;
    mem[0] = 0;
    /* The destination: a 2D surface in main memory, A8R8G8B8. */
    one_on(3, 0x184, 0xFEED0001u);
    one_on(3, 0x300, 10);
    one_on(3, 0x304, (DRAW_COPY * 4) << 16 | 1280 * 4);
    one_on(3, 0x30C, offset);
    /* The source: the display buffer in local memory. */
    one_on(6, 0x184, 0xFEED0000u);
    one_on(6, 0x300, 3);
    one_on(6, 0x304, 3);
    one_on(6, 0x308, 0);
    one_on(6, 0x30C, DRAW_COPY << 16 | DRAW_COPY);
    one_on(6, 0x310, 0);
    one_on(6, 0x314, DRAW_COPY << 16 | DRAW_COPY);
    one_on(6, 0x318, 0x100000);
    one_on(6, 0x31C, 0x100000);
    one_on(6, 0x400, 720u << 16 | 1280);
    one_on(6, 0x404, 1280 * 4);
    one_on(6, 0x408, 0);
    one_on(6, 0x40C, 0);
    one(0x50, DRAW_COPY_REF);
    CellGcmContextData* c = (CellGcmContextData*)(uintptr_t)demo_gcm_context();
    control->put = c->current - io_address;
    for (const uint64_t give_up = demo_hang_deadline(); control->ref != DRAW_COPY_REF;) {
        if (demo_past(give_up)) return 0;
        sys_timer_usleep(100);
    }
    return mem[0];
}

/* ---- the blocks frame ---------------------------------------------------
 * One more frame into display buffer 1: three quads drawn with one u16 index
 * array each, with depth and stencil, and two quads that sample a DXT1
 * texture of seven levels (64 by 64, swizzled: the block layout), one at a
 * texel a pixel (level 0) and one at four (level 2). */

#define BLOCKS_REF 0xB1
#define BLOCKS_CLEAR 0xFF203040u
#define BLOCKS_TEXTURE (DRAW_DATA + 0x10000u)
#define BLOCKS_VERTS (DRAW_DATA + 0x20000u)
#define BLOCKS_INDICES (DRAW_DATA + 0x21000u)
#define BLOCKS_QUADS 5

/* The levels' colours in R5G6B5: yellow, cyan, magenta, white, then red. */
static const uint16_t k_level_565[7] = {0xFFE0u, 0x07FFu, 0xF81Fu, 0xFFFFu, 0xF800u, 0xF800u, 0xF800u};

/* Each level of solid blocks: both endpoints the colour, every index 0. */
static void put_blocks(void) {
    volatile uint8_t* p = (volatile uint8_t*)(uintptr_t)(s_local + BLOCKS_TEXTURE);
    for (uint32_t level = 0, side = 64; level < 7; level++, side = side > 1 ? side / 2 : 1) {
        const uint32_t blocks = ((side + 3) / 4) * ((side + 3) / 4);
        for (uint32_t b = 0; b < blocks; b++, p += 8) {
            const uint16_t c = k_level_565[level];
            p[0] = p[2] = (uint8_t)c; /* little-endian in the block */
            p[1] = p[3] = (uint8_t)(c >> 8);
            p[4] = p[5] = p[6] = p[7] = 0;
        }
    }
}

/* Pixel rectangles of the five quads, their clip depth and colour (the
 * textured ones carry texture coordinates 0 to 1 instead). */
static const int32_t k_quad_px[BLOCKS_QUADS][4] = {
    {100, 100, 500, 400}, /* A: red, depth 0.5, writes stencil 1 */
    {300, 200, 700, 500}, /* B: green, nearer, only where the stencil is 1 */
    {50, 50, 600, 150},   /* C: blue, farther: hidden where A is */
    {800, 100, 864, 164}, /* level 0 */
    {900, 100, 916, 116}, /* level 2 */
};
static const float k_quad_z[BLOCKS_QUADS] = {0.0f, -0.5f, 0.5f, 0.0f, 0.0f};
static const uint32_t k_quad_colour[BLOCKS_QUADS][4] = {
    {0x3F800000u, 0, 0, 0x3F800000u},
    {0, 0x3F800000u, 0, 0x3F800000u},
    {0, 0, 0x3F800000u, 0x3F800000u},
    {0, 0, 0, 0x3F800000u},
    {0, 0, 0, 0x3F800000u},
};

static uint32_t fbits(float f) {
    union {
        float f;
        uint32_t u;
    } v;
    v.f = f;
    return v.u;
}

/* Position (x, y, z, 1), colour and texture coordinate of four corners a
 * quad, 48 bytes a vertex; six u16 indices a quad. */
static void put_quads(void) {
    volatile uint32_t* v = (volatile uint32_t*)(uintptr_t)(s_local + BLOCKS_VERTS);
    volatile uint16_t* ix = (volatile uint16_t*)(uintptr_t)(s_local + BLOCKS_INDICES);
    for (uint32_t q = 0; q < BLOCKS_QUADS; q++) {
        const int32_t* r = k_quad_px[q];
        const int32_t xs[4] = {r[0], r[2], r[2], r[0]}, ys[4] = {r[1], r[1], r[3], r[3]};
        for (uint32_t k = 0; k < 4; k++, v += 12) {
            v[0] = fbits((float)(xs[k] - 640) / 640.0f);
            v[1] = fbits((float)(360 - ys[k]) / 360.0f);
            v[2] = fbits(k_quad_z[q]);
            v[3] = 0x3F800000u;
            for (uint32_t c = 0; c < 4; c++) v[4 + c] = k_quad_colour[q][c];
            v[8] = k == 1 || k == 2 ? 0x3F800000u : 0;
            v[9] = k >= 2 ? 0x3F800000u : 0;
            v[10] = 0;
            v[11] = 0x3F800000u;
        }
        const uint16_t base = (uint16_t)(4 * q);
        const uint16_t order[6] = {0, 1, 2, 0, 2, 3};
        for (uint32_t k = 0; k < 6; k++) ix[6 * q + k] = (uint16_t)(base + order[k]);
    }
}

/* Quad q through the index array. */
static void indexed_quad(uint32_t q) {
    one(0x181C, BLOCKS_INDICES + 12 * q);
    one(0x1820, 0x10); /* local, 16-bit */
    one(0x1808, 5);
    one(0x1824, 5u << 24); /* six indices from 0 */
    one(0x1808, 0);
}

static void blocks_frame(void) {
    surface_at(0x400000u);
    one(0x1D90, BLOCKS_CLEAR);
    one(0x1D8C, 0xFFFFFF00u); /* depth 1, stencil 0 */
    one(0x1D94, 0xF3);
    /* The vertex arrays of the quads: attributes 0, 3 and 8. */
    uint32_t formats[16], offsets[16];
    for (uint32_t i = 0; i < 16; i++) {
        formats[i] = 2;
        offsets[i] = 0;
    }
    formats[0] = formats[3] = 2 | 4u << 4 | 48u << 8;
    formats[8] = 2 | 2u << 4 | 48u << 8;
    offsets[0] = BLOCKS_VERTS;
    offsets[3] = BLOCKS_VERTS + 16;
    offsets[8] = BLOCKS_VERTS + 32;
    demo_gcm3_run(0x1740, 16, formats);
    demo_gcm3_run(0x1680, 16, offsets);
    one(0x8E4, DRAW_FP_COLOUR | 1);
    one(0x1D60, 0x40);
    one(0xA74, 1);     /* depth test */
    one(0xA6C, 0x201); /* less */
    one(0xA70, 1);     /* depth writes */
    one(0x328, 1);     /* stencil test */
    one(0x338, 0xFF);
    one(0x32C, 0xFF);
    /* A: always, writing 1. */
    one(0x330, 0x207);
    one(0x334, 1);
    one(0x344, 0x1E01);
    indexed_quad(0);
    /* B: only where the stencil is 1, keeping it. */
    one(0x330, 0x202);
    one(0x344, 0x1E00);
    indexed_quad(1);
    /* C: stencil always, depth against A. */
    one(0x330, 0x207);
    indexed_quad(2);
    one(0x328, 0);
    one(0xA74, 0);
    /* The DXT1 texture on unit 0: nearest within the nearest level. */
    const uint32_t unit[8] = {
        BLOCKS_TEXTURE,
        1 | 2u << 4 | 0x86u << 8 | 7u << 16, /* local, 2D, DXT1, seven levels */
        0x00030303u,
        0x80000000u | 0x600u << 7, /* enabled, levels 0 to 6 */
        0x0000AAE4u,
        0x01030000u, /* nearest magnification, nearest within the nearest level */
        64u << 16 | 64u,
        0,
    };
    demo_gcm3_run(0x1A00, 8, unit);
    one(0x1840, 1u << 20);
    one(0x8E4, DRAW_FP_TEXTURE | 1);
    indexed_quad(3);
    indexed_quad(4);
    one(0x50, BLOCKS_REF);
}

int demo_draw(void) {
    CellGcmConfig config;
    if (!demo_gcm_context() || cellGcmGetConfiguration(&config) != 0) {
        out("[demo] rsx draw: no graphics library");
        return 1; /* a system without one: nothing to check */
    }
    s_local = config.local_address;
    volatile CellGcmControl* control = cellGcmGetControlRegister();
    store_data();
    uint32_t frames = 0;
    int ok = 1;
    for (uint32_t f = 1; f <= DRAW_FRAMES && ok; f++) {
        frame(f);
        ok = flip_and_wait(control, config.io_address, f & 1, f);
        frames += ok;
        if (f == DRAW_REWRITE_AFTER) put_texture(0xC0);
    }
    for (uint32_t i = 0; i < DRAW_HOLD_FLIPS && ok; i++) ok = flip_and_wait(control, config.io_address, 0, DRAW_FRAMES);
    const uint32_t ref = control->ref;
    out("[demo] rsx draw: %u frames of a triangle and a textured quad, reference %u", frames, ref);
    ok &= frames == DRAW_FRAMES && ref == DRAW_FRAMES;
    const uint32_t corner = ok ? read_back_corner(control, config.io_address) : 0;
    out("[demo] rsx read-back: corner 0x%08X after the 2D copy; texture rewritten after frame %u", corner,
        DRAW_REWRITE_AFTER);
    ok &= corner == 0xFF102030u;
    /* The blocks frame, flipped and held like the road's last. */
    put_blocks();
    put_quads();
    int shown = 1;
    blocks_frame();
    shown = flip_and_wait(control, config.io_address, 1, BLOCKS_REF);
    for (uint32_t i = 0; i < DRAW_HOLD_FLIPS && shown; i++)
        shown = flip_and_wait(control, config.io_address, 1, BLOCKS_REF);
    out("[demo] rsx blocks: a DXT1 texture of 7 levels and indexed draws with depth and stencil, reference 0x%X",
        control->ref);
    return ok && shown && control->ref == BLOCKS_REF;
}
