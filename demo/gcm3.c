/* The gcm3 road: a game's frames through the command buffer. It takes the
 * command context the gcm road set up through the system library (a 64 KiB
 * command buffer), registers two display buffers and a flip handler, then
 * sends 60 frames with its own small command-stream builder: each frame sets
 * up a surface, clears it, draws a triangle, loads 256 transform constants,
 * sets the frame number as the reference value and releases it into a label
 * through the back end, then flips through the command buffer and moves put.
 * It waits until the reference word reads the frame number and the flip is
 * done. The constants fill the buffer several times over, so the builder
 * calls the context's callback, which sends the walker back to the buffer's
 * start.
 *
 * Then the 2D engines: it maps a main-memory buffer for the RSX, writes one
 * row of known pixels into it through the inline image, and blits that row
 * scaled by 2 with the scaled image. Last the resolution converter: it
 * configures the video output and makes three convert-and-flips. */
#include <stdint.h>

#include "demo.h"
#include "gcm3_fw.h"
#include "gcm_fw.h"

#define GCM3_FRAMES 60
#define GCM3_FLIP_ROOM 1027    /* words the library wants free for a flip, and one */
#define GCM3_LABEL 64          /* semaphore offset 0x400 */

static uint32_t s_context;
static uint32_t s_io_address;
static uint32_t s_flip_calls[2];
static uint32_t s_recycles;
static sys_ppu_entry_t s_flip_entry;

void demo_gcm3_on_flip(uint32_t arg) { s_flip_calls[arg ? 1 : 0]++; }

static CellGcmContextData* context(void) { return (CellGcmContextData*)(uintptr_t)s_context; }

/* The context's callback: an 8-byte descriptor, called with the context. */
static void call_callback(CellGcmContextData* c) {
    register uint64_t r3 __asm__("r3") = (uintptr_t)c;
    register uint64_t r11 __asm__("r11") = c->callback;
    __asm__ volatile(
        "lwz 0, 0(11)\n\t"
        "std 2, 40(1)\n\t"
        "lwz 2, 4(11)\n\t"
        "mtctr 0\n\t"
        "bctrl\n\t"
        "ld 2, 40(1)"
        : "+r"(r3), "+r"(r11)
        :
        : "r0", "r4", "r5", "r6", "r7", "r8", "r9", "r10", "r12", "ctr", "lr", "cr0", "cr1", "cr5", "cr6", "cr7",
          "xer", "memory");
}

/* Room for `words` more words and the jump the recycle leaves after them. */
void demo_gcm3_reserve(uint32_t words) {
    CellGcmContextData* c = context();
    if (c->current + 4 * (words + 1) <= c->end) return;
    call_callback(c);
    s_recycles++;
}

static void emit(uint32_t w) {
    CellGcmContextData* c = context();
    *(volatile uint32_t*)(uintptr_t)c->current = w;
    c->current += 4;
}

/* A run of `n` arguments from method `m` on subchannel `sub`. */
void demo_gcm3_run_on(uint32_t sub, uint32_t m, uint32_t n, const uint32_t* args) {
    demo_gcm3_reserve(1 + n);
    emit(n << 18 | sub << 13 | m);
    for (uint32_t i = 0; i < n; i++) emit(args[i]);
}

void demo_gcm3_run(uint32_t m, uint32_t n, const uint32_t* args) { demo_gcm3_run_on(0, m, n, args); }
static void run(uint32_t m, uint32_t n, const uint32_t* args) { demo_gcm3_run(m, n, args); }

static void one(uint32_t m, uint32_t v) { run(m, 1, &v); }
static void one_on(uint32_t sub, uint32_t m, uint32_t v) { demo_gcm3_run_on(sub, m, 1, &v); }

/* Moves put to the context's current and waits until the reference word
 * reads `ref`. */
static int kick_and_wait(volatile CellGcmControl* control, uint32_t ref) {
    one(0x50, ref);
    control->put = context()->current - s_io_address;
    for (const uint64_t give_up = demo_hang_deadline(); control->ref != ref;) {
        if (demo_past(give_up)) return 0;
        sys_timer_usleep(100);
    }
    return 1;
}

static void frame(uint32_t f) {
    const uint32_t clip[2] = {1280u << 16, 720u << 16};
    const uint32_t surface[3] = {0x121, 1280 * 4, (f & 1) ? 0x400000u : 0};
    run(0x200, 2, clip);
    run(0x208, 3, surface);
    one(0x1D90, 0xFF000000u | f); /* clear colour */
    one(0x1D94, 0xF3);            /* clear colour and depth */
    one(0x1808, 5);               /* begin triangles */
    one(0x1814, 2u << 24);        /* three vertices from 0 */
    one(0x1808, 0);               /* end */
    uint32_t constants[33];
    for (uint32_t block = 0; block < 8 * 32; block += 8) {
        constants[0] = block; /* the load slot, then 8 vectors */
        for (uint32_t i = 1; i < 33; i++) constants[i] = 0x3F800000u + f + block + i;
        run(0x1EFC, 33, constants);
    }
    one(0x50, f);                                  /* the reference */
    const uint32_t release[2] = {GCM3_LABEL * 16, f}; /* the back end's semaphore */
    run(0x1D6C, 2, release);
}

#define GCM2D_PIXELS 16
#define GCM2D_PITCH 0x400
#define GCM2D_DST 0x10000 /* the blit's destination, past the row */

static int gcm_2d(volatile CellGcmControl* control) {
    uint32_t ea = 0, offset = 0;
    if (sys_memory_allocate(0x100000, 0x400, &ea) != 0 || cellGcmMapMainMemory((void*)(uintptr_t)ea, 0x100000, &offset) != 0) {
        out("[demo] gcm 2d: no main memory for the RSX");
        return 0;
    }
    volatile uint32_t* mem = (volatile uint32_t*)(uintptr_t)ea;
    uint32_t pixels[GCM2D_PIXELS];
    for (uint32_t i = 0; i < GCM2D_PIXELS; i++) pixels[i] = 0x11000000u + i * 0x010203u;
    /* The 2D surface in main memory, then the row through the inline image
     * at point 0, 0. */
    one_on(3, 0x184, 0xFEED0001u);
    one_on(3, 0x300, 10);
    one_on(3, 0x304, GCM2D_PITCH << 16 | GCM2D_PITCH);
    one_on(3, 0x30C, offset);
    one_on(4, 0x304, 0);
    demo_gcm3_run_on(4, 0x400, GCM2D_PIXELS, pixels);
    /* The row, twice as wide and twice as high, into the destination. */
    one_on(3, 0x30C, offset + GCM2D_DST);
    one_on(6, 0x184, 0xFEED0001u);
    one_on(6, 0x300, 3);
    one_on(6, 0x308, 0);
    one_on(6, 0x30C, 0);
    one_on(6, 0x310, 0);
    one_on(6, 0x314, 2u << 16 | 2 * GCM2D_PIXELS);
    one_on(6, 0x318, 0x80000);
    one_on(6, 0x31C, 0x80000);
    one_on(6, 0x404, GCM2D_PITCH);
    one_on(6, 0x408, offset);
    one_on(6, 0x40C, 0);
    int ok = kick_and_wait(control, 0x2D2D);
    for (uint32_t i = 0; i < GCM2D_PIXELS; i++) ok &= mem[i] == pixels[i];
    volatile uint32_t* dst = mem + GCM2D_DST / 4;
    for (uint32_t l = 0; l < 2; l++)
        for (uint32_t m = 0; m < 2 * GCM2D_PIXELS; m++) ok &= dst[l * GCM2D_PITCH / 4 + m] == pixels[m / 2];
    ok &= dst[2 * GCM2D_PIXELS] == 0 && dst[2 * GCM2D_PITCH / 4] == 0;
    out("[demo] gcm 2d: inline row and 2x blit correct: %s", yes(ok));
    return ok;
}

static uint32_t s_resc_flips;
static sys_ppu_entry_t s_resc_entry;
void demo_gcm3_on_resc_flip(uint32_t arg) {
    (void)arg;
    s_resc_flips++;
}

static int resc(void) {
    CellVideoOutConfiguration config = {2, 0, 0, {0}, 0};
    int ok = cellVideoOutConfigure(0, &config, 0, 0) == 0;
    CellVideoOutConfiguration got;
    CellVideoOutResolution res = {0, 0};
    ok &= cellVideoOutGetConfiguration(0, &got, 0) == 0;
    ok &= cellVideoOutGetResolution(got.resolution_id, &res) == 0;
    uint32_t init_config[4] = {16, 0, 0, 0};
    ok &= cellRescInit(init_config) == 0;
    DEMO_ENTRY(&s_resc_entry, demo_gcm3_on_resc_flip);
    cellRescSetFlipHandler(&s_resc_entry);
    uint32_t buffers[3];
    for (uint32_t i = 0; i < 3; i++) {
        ok &= cellRescSetConvertAndFlip(0) == 0;
        buffers[i] = cellGcmGetCurrentDisplayBufferId();
    }
    cellRescExit();
    out("[demo] resc: flips to buffers %u, %u, %u; video out %ux%u pitch %u", buffers[0], buffers[1], buffers[2],
        res.width, res.height, got.pitch);
    return ok && buffers[0] == 0 && buffers[1] == 1 && buffers[2] == 0 && s_resc_flips == 3 && res.width == 1280 &&
           res.height == 720 && got.pitch == 5120;
}

int demo_gcm3(void) {
    /* The gcm road brought the library up with a 64 KiB command buffer and
     * sent nothing through it yet. */
    s_context = demo_gcm_context();
    CellGcmConfig config;
    if (!s_context || cellGcmGetConfiguration(&config) != 0) {
        out("[demo] gcm road: no graphics library");
        return 1; /* a system without one: nothing to check */
    }
    s_io_address = config.io_address;
    int ok = cellGcmSetDisplayBuffer(0, 0, 1280 * 4, 1280, 720) == 0;
    ok &= cellGcmSetDisplayBuffer(1, 0x400000, 1280 * 4, 1280, 720) == 0;
    DEMO_ENTRY(&s_flip_entry, demo_gcm3_on_flip);
    cellGcmSetFlipHandler(&s_flip_entry);
    volatile CellGcmControl* control = cellGcmGetControlRegister();
    volatile uint32_t* label = cellGcmGetLabelAddress(GCM3_LABEL);

    uint32_t frames = 0;
    for (uint32_t f = 1; f <= GCM3_FRAMES && ok; f++) {
        frame(f);
        demo_gcm3_reserve(GCM3_FLIP_ROOM);
        ok &= _cellGcmSetFlipCommand(context(), f & 1) == 0;
        control->put = context()->current - s_io_address;
        const uint64_t give_up = demo_hang_deadline();
        int done;
        while (!(done = control->ref == f && cellGcmGetFlipStatus() == CELL_GCM_DISPLAY_FLIP_STATUS_DONE) &&
               !demo_past(give_up))
            sys_timer_usleep(100);
        if (!done) break;
        frames++;
    }
    out("[demo] gcm road: %u frames; flip handler %u x 0 and %u x 1; reference %u; label %u = 0x%08X; buffer "
        "recycled: %s",
        frames, s_flip_calls[0], s_flip_calls[1], control->ref, GCM3_LABEL, *label, yes(s_recycles > 0));
    int road = ok && frames == GCM3_FRAMES && s_flip_calls[0] == GCM3_FRAMES && s_flip_calls[1] == GCM3_FRAMES &&
               control->ref == GCM3_FRAMES && *label == 0x003C0000u && s_recycles > 0;
    road &= gcm_2d(control);
    road &= resc();
    return road;
}
