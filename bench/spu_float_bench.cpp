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

template <spu_v (*Fa)(spu_v, spu_v), spu_v (*Fm)(spu_v, spu_v), spu_v (*Fma)(spu_v, spu_v, spu_v)>
void run(benchmark::State& state) {
    spu_context* ctx = context();
    auto r = [ctx](uint32_t n) { return spu_gen_get(ctx, n); };
    for (auto _ : state) {
        for (uint32_t i = 0; i < k_vectors; i++) {
            spu_gen_put(ctx, 122 + (i & 1), Fa(r(2 + i), r(2 + k_vectors + i)));
            spu_gen_put(ctx, 124 + (i & 1), Fm(r(2 + i), r(2 + 2 * k_vectors + i)));
            spu_gen_put(ctx, 126 + (i & 1), Fma(r(2 + i), r(2 + k_vectors + i), r(2 + 2 * k_vectors + i)));
        }
        benchmark::ClobberMemory();
    }
}

void BM_host_single(benchmark::State& state) { run<spu_op_fa_host, spu_op_fm_host, spu_op_fma_host>(state); }
void BM_exact_single(benchmark::State& state) { run<spu_op_fa, spu_op_fm, spu_op_fma>(state); }

}  // namespace

BENCHMARK(BM_host_single);
BENCHMARK(BM_exact_single);
KESTRUNE_RATIO("exact-mode fa/fm/fma / host single (goal < 2)", "BM_exact_single", "BM_host_single");
KESTRUNE_BENCH_MAIN();
