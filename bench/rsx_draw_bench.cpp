// A repeated draw of the register-file draw engine, from the begin method
// to the backend's draw, on a backend whose operations return at once: 3
// vertices, the same pipeline key, unchanged constants; with the guest's
// own programs (the vertex-program cache and the fragment metadata cache in
// the way) and with the built-in pair. Against FNV-1a-64 over 400 bytes,
// the key hash that a repeated draw cannot avoid.
#include <cstdio>
#include <cstring>

#include "demo/rsx_ucode.h"
#include "kit/ratio.h"
#include "runtime/core/vm.h"
#include "runtime/hle/gcm/cellGcmSys.h"
#include "runtime/rsx/metal/rsx_draw_engine.h"
#include "runtime/rsx/rsx_draw_pipeline.h"
#include "runtime/rsx/rsx_engine_backend.h"

namespace {

// The engine is timed alone by giving it callbacks that do no work. The first call of setup
// installs that table and sends the target registers, a vertex program and a fragment program; the
// result is kept for the whole process. repeated_draw then picks the guest's programs or the
// built-in pair and sends begin, draw and end once per iteration. Each draw that gets through
// raises s_draws, which must match the iteration count, or the run is reported as an error. Both
// ratios use the same 400-byte hash as their base.
uint64_t s_draws;

// Color target, depth target and pipeline creation return the fixed handles 1, 2 and 1 and
// allocate nothing, so the release callbacks have nothing to free.
uint32_t one_color(void*, uint32_t, uint32_t, uint32_t, const void*, uint32_t) { return 1; }
uint32_t one_depth(void*, uint32_t, uint32_t) { return 2; }
uint32_t one_pipe(void*, const char*, const char*, const eng_render_state*, const rsx_vertex_layout_plan*, uint32_t,
                  uint32_t, uint32_t) {
    return 1;
}
uint32_t no_tex(void*, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t) { return 0; }
void no_upload(void*, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, const void*, uint32_t) {}
void no_release(void*, uint32_t) {}
// A surface serves as its own view, so no second handle comes into being.
uint32_t view_self(void*, uint32_t h, uint32_t, uint32_t) { return h; }
void no_bind_targets(void*, const uint32_t*, uint32_t, uint32_t) {}
// Serves as bind_pipeline, set_stencil_ref and present alike, since all three take the user
// pointer and one 32-bit value.
void no_bind(void*, uint32_t) {}
void no_consts(void*, const void*, uint32_t) {}
void no_textures(void*, const uint32_t*, const eng_sampler_desc*, uint32_t) {}
void no_viewport(void*, float, float, float, float) {}
void no_scissor(void*, uint32_t, uint32_t, uint32_t, uint32_t) {}
// The one callback with a side effect: the count is the proof that a draw went all the way through
// the engine.
void count_draw(void*, uint32_t, const void*, uint32_t, uint32_t, const uint32_t*, uint32_t) { s_draws++; }
void no_clear(void*, uint32_t, const float*) {}
void no_clear_ds(void*, uint32_t, uint32_t, uint32_t, float) {}

rsx_engine_backend quiet_backend() {
    // Value-initialised, so an operation that is not assigned below stays null.
    rsx_engine_backend t{};
    t.texture_create = no_tex;
    t.texture_upload = no_upload;
    t.texture_release = no_release;
    t.color_target_create = one_color;
    t.color_target_release = no_release;
    t.surface_view = view_self;
    t.depth_target_create = one_depth;
    t.depth_target_release = no_release;
    t.pipeline_create = one_pipe;
    t.pipeline_release = no_release;
    t.bind_targets = no_bind_targets;
    t.bind_pipeline = no_bind;
    t.bind_vs_constants = no_consts;
    t.bind_ps_constants = no_consts;
    t.bind_textures = no_textures;
    t.bind_vertex_textures = no_textures;
    t.set_viewport = no_viewport;
    t.set_scissor = no_scissor;
    t.set_stencil_ref = no_bind;
    t.draw = count_draw;
    t.clear_color = no_clear;
    t.clear_depth_stencil = no_clear_ds;
    t.present = no_bind;
    return t;
}

// The low bits must stay clear, because repeated_draw puts a 1 there when it writes this offset to
// the program address register.
constexpr uint32_t kFpOffset = 0x300000;

// Guest memory with RSX local memory, the engine on the quiet backend and a
// 1280x720 target; a vertex program that moves v[0] to the position and a
// fragment program of two instructions and a constant in local memory.
bool setup() {
    static const bool ok = [] {
        // Static, so that the pointer handed to the engine stays valid after this lambda returns.
        static rsx_engine_backend t = quiet_backend();
        if (!freopen("/dev/null", "w", stderr)) return false;
        if (!vm_reserve()) return false;
        ppu_vm_size = (uint32_t)VM_RESERVATION_SIZE;
        const uint32_t local = cellGcm_syscall_bringup(256u << 20);
        if (!local) return false;
        rsx_draw_engine_set_backend(&t);
        if (rsx_draw_engine_init(0, 0) != 0) return false;
        // Register and value pairs, sent in this order. The format word 8 | 2 << 5 | 1 << 8 is
        // 0x148; width and height sit in the upper halves above an origin of 0, so 1280 becomes
        // 0x05000000; both pitches are 1280 pixels of 4 bytes, 5120.
        const uint32_t regs[][2] = {{0x208, 8 | 2 << 5 | 1 << 8}, {0x200, 1280u << 16}, {0x204, 720u << 16},
                                    {0x194, 0xFEED0000},          {0x210, 0x100000},    {0x20C, 5120},
                                    {0x220, 1},                   {0x198, 0xFEED0000},  {0x214, 0x800000},
                                    {0x22C, 5120}};
        for (const auto& r : regs) rsx_draw_engine_method(r[0], r[1]);
        // One four-word instruction: a vector MOV from input 0 to output 0 with all four
        // components written. It carries the end flag itself, so the program is a single slot
        // long.
        uint32_t d[4] = {RSX_UC_VP_D0_VEC_TEMP(63) | RSX_UC_VP_D0_VEC_OUTPUT,
                         RSX_UC_VP_D1_VEC_OP(RSX_UC_VP_VEC_MOV) | RSX_UC_VP_D1_INPUT(0), 0,
                         RSX_UC_VP_D3_OUTPUT(0) | RSX_UC_VP_D3_SCA_TEMP(63) | RSX_UC_VP_D3_VEC_MASK(1, 1, 1, 1) |
                             RSX_UC_VP_D3_END};
        const uint32_t in = RSX_UC_VP_OPERAND(RSX_UC_VP_TYPE_INPUT, 0);
        // The same operand goes into all three source positions, so it does not matter which of
        // them MOV reads.
        rsx_uc_vp_place_operands(d, in, in, in);
        // Sets the upload position to slot 0 first; the four words then go to 0x0B80, 0x0B84,
        // 0x0B88 and 0x0B8C.
        rsx_draw_engine_method(0x1E9C, 0);
        for (uint32_t w = 0; w < 4; ++w) rsx_draw_engine_method(0x0B80 + 4 * w, d[w]);
        // 48 bytes are two 16-byte instructions with the 16-byte constant between them.
        uint8_t* fp = vm_host_range(local + kFpOffset, 48);
        if (!fp) return false;
        const uint32_t always = RSX_UC_FP_EXEC_ALWAYS | RSX_UC_FP_COND_SWZ_XYZW;
        const uint32_t input = RSX_UC_FP_SRC_TYPE(RSX_UC_FP_TYPE_INPUT) | RSX_UC_FP_SWZ_XYZW;
        const uint32_t temp1 = RSX_UC_FP_SRC_TYPE(RSX_UC_FP_TYPE_TEMP) | RSX_UC_FP_SRC_INDEX(1) | RSX_UC_FP_SWZ_XYZW;
        const uint32_t cst = RSX_UC_FP_SRC_TYPE(RSX_UC_FP_TYPE_CONST) | RSX_UC_FP_SWZ_XYZW;
        // Multiplies the interpolated color 0 by the constant into register 1, which the MOV below
        // copies to register 0.
        rsx_uc_fp_store_slot(fp, RSX_UC_FP_OPCODE(RSX_UC_FP_MUL) | RSX_UC_FP_DST(1) | RSX_UC_FP_MASK_XYZW |
                                     RSX_UC_FP_INPUT(RSX_UC_FP_IN_COL0),
                             input | always, cst, 0);
        // An inline constant has to follow the instruction that reads it, which is why the next
        // instruction starts at byte 32 and not 16. The values are 0.5, 0.5, 0.5 and 1.0: the
        // color is halved and alpha kept.
        rsx_uc_fp_store_const(fp + 16, 0x3F000000, 0x3F000000, 0x3F000000, 0x3F800000);
        rsx_uc_fp_store_slot(fp + 32, RSX_UC_FP_OPCODE(RSX_UC_FP_MOV) | RSX_UC_FP_DST(0) | RSX_UC_FP_MASK_XYZW |
                                          RSX_UC_FP_END,
                             temp1 | always, 0, 0);
        return true;
    }();
    return ok;
}

void repeated_draw(benchmark::State& state, bool guest) {
    if (!setup()) return state.SkipWithError("setup failed");
    rsx_draw_engine_method(0x1EA0, 0);
    // Both benchmarks share one engine, so each run must set this again: 0x300001 selects the
    // guest's program in local memory, and 0 leaves the draw to the built-in pair.
    rsx_draw_engine_method(0x8E4, guest ? kFpOffset | 1 : 0);
    // The counters run on across calls and are never reset here, so only differences from these
    // starting values count.
    const uint64_t before = s_draws;
    const uint32_t guest_before = rsx_draw_engine_guest_draws();
    for (auto _ : state) {
        rsx_draw_engine_method(0x1808, 5);
        // The top byte holds the vertex count less one and the low bits the first vertex: 2 << 24
        // draws 3 vertices from vertex 0.
        rsx_draw_engine_method(0x1814, 2u << 24);
        rsx_draw_engine_method(0x1808, 0);
    }
    // Compared before the present, so every draw must have reached the backend by its end method.
    // A draw that was skipped or merged would make the time per iteration too low.
    if (s_draws - before != uint64_t(state.iterations())) return state.SkipWithError("draws were dropped");
    rsx_draw_engine_present();
    // Guards the label of the result: if the engine had fallen back to the built-in pair, the draw
    // count above would still match, but the guest counter would not have moved.
    if (guest && rsx_draw_engine_guest_draws() == guest_before) state.SkipWithError("no guest draws");
}

void BM_repeated_draw(benchmark::State& state) { repeated_draw(state, true); }
void BM_repeated_draw_builtin(benchmark::State& state) { repeated_draw(state, false); }

void BM_fnv1a64_400(benchmark::State& state) {
    uint8_t bytes[400];
    for (int i = 0; i < 400; ++i) bytes[i] = uint8_t(i * 7);
    for (auto _ : state) {
        // Makes the compiler assume the bytes may have changed, so the hash cannot be computed
        // once and moved out of the loop.
        benchmark::DoNotOptimize(bytes);
        benchmark::DoNotOptimize(eng_fnv_bytes(ENG_FNV_BASIS, bytes, sizeof bytes));
    }
}

}  // namespace

BENCHMARK(BM_fnv1a64_400);
BENCHMARK(BM_repeated_draw);
BENCHMARK(BM_repeated_draw_builtin);
KESTRUNE_RATIO("repeated draw with guest shaders, begin to backend draw / FNV-1a-64 over 400 bytes",
               "BM_repeated_draw", "BM_fnv1a64_400");
KESTRUNE_RATIO("repeated draw with the built-in pair, begin to backend draw / FNV-1a-64 over 400 bytes",
               "BM_repeated_draw_builtin", "BM_fnv1a64_400");
KESTRUNE_BENCH_MAIN();
