// 10^7 trivial generated regions chained through the SPU driver, every
// fourth by an indirect branch through the resolver, against calling the
// same regions from a loop over a pointer array.
#include <array>
#include <utility>

#include "kit/ratio.h"
#include "runtime/spu/spu_gen.h"

namespace {

// A ring of 64 tiny regions is run in two ways: the driver follows the successor each region
// names, or a plain loop calls them through k_table and ignores the successors. Both share one
// context and the counter s_left, which must be set before each pass because it decides when the
// chain ends.
constexpr int k_regions = 64;
constexpr uint64_t k_chain = 10000000;
uint64_t s_left = 0;

// Addresses are 16 bytes apart and wrap with the ring: region 63 is at 0x13F0, and 64 is 0x1000
// again.
constexpr uint32_t lsa_of(int k) { return 0x1000 + 16 * (uint32_t)(k % k_regions); }

template <int K>
void region(spu_context* ctx) {
    // At zero the region returns without naming a successor, which ends the chain.
    if (--s_left == 0) return;
    if constexpr (K % 4 == 3) spu_gen_bi(ctx, lsa_of(K + 1), 0);
    else spu_gen_chain(ctx, lsa_of(K + 1), region<(K + 1) % k_regions>);
}

template <size_t... I>
constexpr std::array<spu_fn, sizeof...(I)> table_of(std::index_sequence<I...>) {
    return {region<(int)I>...};
}
constexpr std::array<spu_fn, k_regions> k_table = table_of(std::make_index_sequence<k_regions>());

spu_context* context() {
    static spu_context* ctx = [] {
        auto* c = new spu_context();
        c->ls_ptr = c->ls;
        c->image_id = 3;
        spu_begin_image(3);
        // Registered under image 3, the context's image_id, so that indirect branches can be
        // resolved by address.
        for (int k = 0; k < k_regions; k++) spu_register_function(lsa_of(k), k_table[k]);
        spu_begin_image(0);
        return c;
    }();
    return ctx;
}

void BM_pointer_array_loop(benchmark::State& state) {
    spu_context* ctx = context();
    for (auto _ : state) {
        // One more than the number of calls, so the counter stops at 1 and no call takes the early
        // return.
        s_left = k_chain + 1;
        for (uint64_t i = 0; i < k_chain; i++) k_table[i % k_regions](ctx);
        // Drops any successor still pending from the last direct call, so it cannot leak into a
        // later driver run.
        g_spu_trampoline_fn = nullptr;
        benchmark::DoNotOptimize(ctx->pc);
    }
}

void BM_driver_chain(benchmark::State& state) {
    spu_context* ctx = context();
    for (auto _ : state) {
        s_left = k_chain;
        benchmark::DoNotOptimize(spu_run_with_halt(k_table[0], ctx));
    }
}

}  // namespace

BENCHMARK(BM_pointer_array_loop)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_driver_chain)->Unit(benchmark::kMillisecond);
KESTRUNE_RATIO("driver chain / pointer-array loop (goal < 3)", "BM_driver_chain", "BM_pointer_array_loop");
KESTRUNE_BENCH_MAIN();
