// Hand-written SPU regions doing local-store loads and stores, with every
// diagnostic and lockstep hook present but switched off, against the same
// regions with the hooks compiled out.
#include <cstring>

#include "kit/ratio.h"
#include "runtime/spu/spu_context.h"
#include "runtime/spu/spu_diag.h"
#include "runtime/spu/spu_lockstep.h"
#include "runtime/spu/spu_ls.h"

namespace {

constexpr uint32_t k_regions = 1u << 20;

spu_context* context() {
    static spu_context* ctx = [] {
        auto* c = new spu_context();
        c->ls_ptr = c->ls;
        c->image_id = 3;
        // Decide every switch once, as the first access does.
        xq_lockstep_enabled();
        uint32_t q[4] = {};
        spu_ls_load(c, 0x100, q);
        spu_ls_store(c, 0x100, q);
        spu_pchist_tick(c);
        return c;
    }();
    return ctx;
}

// One region: load two quadwords, add, store, as generated code does.
__attribute__((noinline)) void region_hooked(spu_context* ctx, uint32_t k) {
    xq_lockstep_tick(ctx);
    spu_pchist_tick(ctx);
    const uint32_t a = (k * 48) & 0x3FFF0;
    uint32_t x[4], y[4];
    spu_ls_load(ctx, a, x);
    spu_ls_load(ctx, a + 16, y);
    for (int i = 0; i < 4; i++) x[i] += y[i] + 1;
    spu_ls_store(ctx, a + 32, x);
}

__attribute__((noinline)) void region_plain(spu_context* ctx, uint32_t k) {
    const uint32_t a = (k * 48) & 0x3FFF0;
    uint32_t x[4], y[4], w[4];
    memcpy(w, ctx->ls_ptr + a, 16);
    for (int i = 0; i < 4; i++) x[i] = __builtin_bswap32(w[i]);
    memcpy(w, ctx->ls_ptr + ((a + 16) & 0x3FFF0), 16);
    for (int i = 0; i < 4; i++) y[i] = __builtin_bswap32(w[i]);
    for (int i = 0; i < 4; i++) x[i] += y[i] + 1;
    for (int i = 0; i < 4; i++) w[i] = __builtin_bswap32(x[i]);
    memcpy(ctx->ls_ptr + ((a + 32) & 0x3FFF0), w, 16);
}

void BM_regions_hooks_compiled_out(benchmark::State& state) {
    spu_context* ctx = context();
    for (auto _ : state) {
        for (uint32_t k = 0; k < k_regions; k++) region_plain(ctx, k);
        benchmark::DoNotOptimize(ctx->ls[0x40]);
    }
}

void BM_regions_hooks_off(benchmark::State& state) {
    spu_context* ctx = context();
    for (auto _ : state) {
        for (uint32_t k = 0; k < k_regions; k++) region_hooked(ctx, k);
        benchmark::DoNotOptimize(ctx->ls[0x40]);
    }
}

}  // namespace

BENCHMARK(BM_regions_hooks_compiled_out)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_regions_hooks_off)->Unit(benchmark::kMillisecond);
KESTRUNE_RATIO("hooks off / compiled out (goal < 1.05)", "BM_regions_hooks_off", "BM_regions_hooks_compiled_out");
KESTRUNE_BENCH_MAIN();
