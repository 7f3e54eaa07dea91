// Cost of the memory diagnostics while every switch is off: the body of
// vm_read32 compiled here twice, with its diagnostic hooks and without them,
// so that both copies see the same compiler and flags; and the library's
// vm_read32 itself against the hook-free copy.
#include <cstdlib>
#include <vector>

#include "kit/ratio.h"
#include "runtime/core/vm.h"
#include "runtime/core/vm_access.h"
#include "runtime/core/vm_read32.h"

// The two copies, exported like the access function itself so that the
// compiler treats them as it treats vm_read32.
__attribute__((noinline)) uint32_t bench_read32_with_hooks(uint64_t ea) {
    return vm_read32_body<true>(ea, __builtin_return_address(0));
}

__attribute__((noinline)) uint32_t bench_read32_without_hooks(uint64_t ea) {
    return vm_read32_body<false>(ea, __builtin_return_address(0));
}

namespace {

// 64 words, so that the spin detector never sees one address repeated.
constexpr uint32_t kBase = 0x00400000;
constexpr uint32_t kWords = 64;


bool guest_ready() {
    static const bool ok = [] {
        static const char* const k_read_switches[] = {"PPU_RWATCH", "PPU_FORCE_READ_ADDR", "COMPAT_RWATCH",
                                                      "PPU_RVAL",   "PPU_HOTMAP",          "PS3_NULL_READ"};
        for (const char* s : k_read_switches) unsetenv(s);
        if (!vm_reserve()) return false;
        ppu_vm_size = (uint32_t)VM_RESERVATION_SIZE;
        for (uint32_t i = 0; i < kWords; i++) vm_write32(kBase + 4 * i, i);
        vm_read32(kBase);  // reads the switches: from here on they are cached
        return true;
    }();
    return ok;
}

template <uint32_t (*Read)(uint64_t)>
void BM_read(benchmark::State& st) {
    if (!guest_ready()) return st.SkipWithError("no guest memory");
    uint32_t i = 0;
    for (auto _ : st) {
        uint32_t v = Read(kBase + 4 * (i++ & (kWords - 1)));
        benchmark::DoNotOptimize(v);
    }
}

void BM_vm_read32(benchmark::State& st) { BM_read<vm_read32>(st); }
void BM_read32_with_hooks(benchmark::State& st) { BM_read<bench_read32_with_hooks>(st); }
void BM_read32_without_hooks(benchmark::State& st) { BM_read<bench_read32_without_hooks>(st); }

}  // namespace

// Ratios of medians over repetitions, the repetitions of the benchmarks
// interleaved (see main): the difference sought is a fraction of a
// nanosecond, smaller than the drift of a loaded host between two runs.
#define DIAG_BENCH(fn) BENCHMARK(fn)->Repetitions(30)->ReportAggregatesOnly(true)->MinTime(0.05)
DIAG_BENCH(BM_read32_without_hooks);
DIAG_BENCH(BM_read32_with_hooks);
DIAG_BENCH(BM_vm_read32);

#define MEDIAN(fn) #fn "/min_time:0.050/repeats:30_median"
KESTRUNE_RATIO("vm_read32 body, diagnostics off / without diagnostic hooks (goal <= 1.05)",
               MEDIAN(BM_read32_with_hooks), MEDIAN(BM_read32_without_hooks));
KESTRUNE_RATIO("library vm_read32, diagnostics off / hook-free copy", MEDIAN(BM_vm_read32),
               MEDIAN(BM_read32_without_hooks));
int main(int argc, char** argv) {
    std::vector<char*> args(argv, argv + argc);
    char interleave[] = "--benchmark_enable_random_interleaving=true";
    args.insert(args.begin() + 1, interleave);
    int n = (int)args.size();
    return bk::run(n, args.data());
}
