// The input and asset hooks with the shell's bridge (no mouse, no pointer,
// no gamepad) over zeroed game objects and non-PAR buffers, each called
// through the function table, against their wrapped functions called
// directly: one synthetic function of 64 guest loads at every address.
#include <cstdint>

#include "kit/ratio.h"
#include "runtime/core/ppu_functions.h"
#include "runtime/core/vm.h"
#include "title/hooks.h"
#include "title/telvoro_title.h"

namespace {

constexpr uint32_t kObjects = 0x01000000;

constexpr uint32_t kHooked[] = {
    // telvoro_install_pc_input
    0x19CFF4, 0x094768, 0x2A6AA0, 0x2B4100, 0x0411A0, 0x03E64C, 0x40FF88, 0x2A1150, 0x47F2B4, 0x2A64AC, 0x4452A4,
    0x112288, 0x03D2C0, 0x3FED28, 0x17E270, 0x2A7788, 0x0FDFC8, 0x0C1A70, 0x0C3478, 0x0C44C0, 0x0C6234, 0x157CC4,
    0x15D668, 0x177958, 0x0F2EC4, 0x0E0484, 0x0E8C68, 0x17A0B4, 0x186100, 0x4439C8,
    // telvoro_install_portrait_patch
    0x4FFDB0, 0x7A864, 0x118034, 0x7B9B4, 0x212AEC, 0x285638, 0x4F2BC, 0x4F4BC, 0x4F854, 0x50180, 0x53C50, 0x54994,
    0x59DD4, 0x5A0F8, 0x211DBC, 0x211FD0, 0x4DDF8, 0x4D808, 0x2CD4C, 0xA0ED4, 0x23EAAC, 0x2326E8};
constexpr uint32_t kCount = sizeof kHooked / sizeof kHooked[0];

// The game's function: 64 guest loads from its object. Kept out of line,
// as a generated function is.
__attribute__((noinline)) void wrapped(ppu_context* ctx) {
    const uint32_t obj = kObjects + ((uint32_t)ctx->gpr[3] & 0xF000);
    uint64_t sum = 0;
    for (uint32_t i = 0; i < 64; i++) sum += vm_read32_inl(obj + 4 * i);
    ctx->gpr[3] = sum;
}

ppu_fn s_through[kCount];

bool setup() {
    static const bool ok = [] {
        if (!vm_reserve()) return false;
        ppu_vm_size = (uint32_t)VM_RESERVATION_SIZE;
        vm_inline_ok = 1;
        for (uint32_t a : kHooked) ppu_register_function(a, wrapped);
        telvoro_install_pc_input();
        telvoro_install_portrait_patch("/nonexistent-game-root");
        for (uint32_t i = 0; i < kCount; i++) {
            s_through[i] = ppu_lookup_function(kHooked[i]);
            if (!s_through[i] || s_through[i] == wrapped) return false;
        }
        return true;
    }();
    return ok;
}

// One guest thread's context, its argument registers set for call i.
ppu_context s_ctx{};
void arguments_for(ppu_context& c, uint32_t i) {
    c.gpr[1] = 0x0FE00000;
    c.gpr[2] = HOOKS_GAME_TOC;
    c.lr = 0x0E7150;
    const uint32_t obj = kObjects + 0x1000 * (i % 16);
    c.gpr[3] = obj;
    c.gpr[4] = obj + 0x100000;
    c.gpr[5] = obj + 0x200000;
}

void BM_wrapped_direct(benchmark::State& state) {
    if (!setup()) return state.SkipWithError("setup failed");
    for (auto _ : state)
        for (uint32_t i = 0; i < kCount; i++) {
            arguments_for(s_ctx, i);
            wrapped(&s_ctx);
            benchmark::DoNotOptimize(s_ctx.gpr[3]);
        }
}

void BM_hooks_through_table(benchmark::State& state) {
    if (!setup()) return state.SkipWithError("setup failed");
    for (auto _ : state)
        for (uint32_t i = 0; i < kCount; i++) {
            arguments_for(s_ctx, i);
            ppu_call_and_drain(ppu_lookup_function(kHooked[i]), &s_ctx);
            benchmark::DoNotOptimize(s_ctx.gpr[3]);
        }
}

}  // namespace

BENCHMARK(BM_wrapped_direct);
BENCHMARK(BM_hooks_through_table);
KESTRUNE_RATIO("52 input and asset hooks through the table / their wrapped functions called directly",
               "BM_hooks_through_table", "BM_wrapped_direct");
KESTRUNE_BENCH_MAIN();
