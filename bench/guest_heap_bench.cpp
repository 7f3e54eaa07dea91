// Guest heap malloc/free pairs of mixed sizes against the host allocator
// serving the same sizes in the same order.
#include <cstdlib>
#include <vector>

#include "kit/ratio.h"
#include "runtime/core/vm.h"
#include "runtime/lv2/guest_heap.h"

namespace {

// Times batches of 64 allocations followed by 64 frees, on the guest heap and on the host's
// malloc. All blocks of a batch are live together and are freed in the order they were allocated.
// Both loops take their sizes from one cached list, made by a generator with a fixed seed, so each
// run repeats the same requests.
constexpr int k_batch = 64;

// A fixed mix of small, medium and page-sized requests.
const std::vector<uint32_t>& sizes() {
    static std::vector<uint32_t> s = [] {
        std::vector<uint32_t> v;
        uint32_t x = 0x9E3779B9;
        for (int i = 0; i < k_batch; i++) {
            x = x * 1664525 + 1013904223;
            uint32_t kind = (x >> 28) & 3;
            uint32_t n = (x >> 8) & 0xFFFF;
            // One kind in four allows up to 4095 bytes, the others up to 255: n = 4660 becomes 564
            // or 52. Zero is possible.
            v.push_back(kind == 0 ? n % 4096 : n % 256);
        }
        return v;
    }();
    return s;
}

void BM_guest_heap(benchmark::State& state) {
    if (!vm_reserve()) {
        state.SkipWithError("no guest memory");
        return;
    }
    ppu_vm_size = (uint32_t)VM_RESERVATION_SIZE;
    const std::vector<uint32_t>& sz = sizes();
    uint32_t live[k_batch];
    for (auto _ : state) {
        for (int i = 0; i < k_batch; i++) live[i] = xq_heap_alloc(sz[i], 16);
        benchmark::DoNotOptimize(live);
        for (int i = 0; i < k_batch; i++) xq_heap_free(live[i]);
    }
}

void BM_host_malloc(benchmark::State& state) {
    const std::vector<uint32_t>& sz = sizes();
    void* live[k_batch];
    for (auto _ : state) {
        // malloc(0) may return null, so a zero size asks for one byte.
        for (int i = 0; i < k_batch; i++) live[i] = malloc(sz[i] ? sz[i] : 1);
        benchmark::DoNotOptimize(live);
        for (int i = 0; i < k_batch; i++) free(live[i]);
    }
}

}  // namespace

BENCHMARK(BM_guest_heap);
BENCHMARK(BM_host_malloc);
KESTRUNE_RATIO("guest heap / host malloc (64 mixed pairs)", "BM_guest_heap", "BM_host_malloc");
KESTRUNE_BENCH_MAIN();
