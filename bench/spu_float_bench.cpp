// Exact-mode SPU single precision (double computation, one lane test, no
// fix-up: every lane passes) against host-mode single precision, fa, fm
// and fma over the same registers.
#include <random>

#include "kit/ratio.h"
#include "runtime/spu/spu_gen.h"

namespace {

constexpr int k_vectors = 40;

// Registers 2..121 hold three sets of operands in [1, 2): sums, products
// and fused results stay in the single range with no truncation boundary.
spu_context* context() {
    static spu_context* ctx = [] {
        auto* c = new spu_context();
        c->ls_ptr = c->ls;
        std::mt19937 rng(11);
        for (int r = 2; r < 2 + 3 * k_vectors; r++)
            for (int i = 0; i < 4; i++) c->gpr[r][i] = 0x3F800000u | (rng() & 0x7FFFFF);
        return c;
    }();
    return ctx;
}

template <void (*Fa)(spu_context*, uint32_t, uint32_t, uint32_t), void (*Fm)(spu_context*, uint32_t, uint32_t, uint32_t),
          void (*Fma)(spu_context*, uint32_t, uint32_t, uint32_t, uint32_t)>
void run(benchmark::State& state) {
    spu_context* ctx = context();
    for (auto _ : state) {
        for (uint32_t i = 0; i < k_vectors; i++) {
            Fa(ctx, 122 + (i & 1), 2 + i, 2 + k_vectors + i);
            Fm(ctx, 124 + (i & 1), 2 + i, 2 + 2 * k_vectors + i);
            Fma(ctx, 126 + (i & 1), 2 + i, 2 + k_vectors + i, 2 + 2 * k_vectors + i);
        }
        benchmark::ClobberMemory();
    }
}

void BM_host_single(benchmark::State& state) { run<spu_gen_fa_host, spu_gen_fm_host, spu_gen_fma_host>(state); }
void BM_exact_single(benchmark::State& state) { run<spu_gen_fa, spu_gen_fm, spu_gen_fma>(state); }

}  // namespace

BENCHMARK(BM_host_single);
BENCHMARK(BM_exact_single);
KESTRUNE_RATIO("exact-mode fa/fm/fma / host single (goal < 2)", "BM_exact_single", "BM_host_single");
KESTRUNE_BENCH_MAIN();
