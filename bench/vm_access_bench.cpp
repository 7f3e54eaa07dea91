// Cost of the guest access functions against plain byte-swapped host loads
// and stores of the same guest words, of generated code's store (inline by
// the page's fast state), and of the store protocol once lock-line
// coherence is armed (some SPU has reserved some line) for stores into lines
// nobody reserved.
#include <cstring>

#include "generated/ppu/ppu_recomp.h"
#include "kit/ratio.h"
#include "runtime/core/vm.h"
#include "runtime/core/vm_access.h"
#include "runtime/spu/spu_lockline.h"

namespace {

// 64 words, so that the spin detector never sees one address repeated.
constexpr uint32_t kBase = 0x00400000;
constexpr uint32_t kWords = 64;

bool guest_ready() {
    static const bool ok = [] {
        if (!vm_reserve()) return false;
        ppu_vm_size = (uint32_t)VM_RESERVATION_SIZE;
        for (uint32_t i = 0; i < kWords; i++) vm_write32(kBase + 4 * i, i);
        return true;
    }();
    return ok;
}

void BM_plain_load32(benchmark::State& st) {
    if (!guest_ready()) return st.SkipWithError("no guest memory");
    uint32_t i = 0;
    for (auto _ : st) {
        uint32_t v;
        memcpy(&v, vm_base + kBase + 4 * (i++ & (kWords - 1)), 4);
        v = __builtin_bswap32(v);
        benchmark::DoNotOptimize(v);
    }
}

void BM_vm_read32(benchmark::State& st) {
    if (!guest_ready()) return st.SkipWithError("no guest memory");
    uint32_t i = 0;
    for (auto _ : st) {
        uint32_t v = vm_read32(kBase + 4 * (i++ & (kWords - 1)));
        benchmark::DoNotOptimize(v);
    }
}

void BM_plain_store32(benchmark::State& st) {
    if (!guest_ready()) return st.SkipWithError("no guest memory");
    uint32_t i = 0;
    for (auto _ : st) {
        uint32_t v = __builtin_bswap32(i);
        memcpy(vm_base + kBase + 4 * (i++ & (kWords - 1)), &v, 4);
        benchmark::ClobberMemory();
    }
}

void BM_vm_write32(benchmark::State& st) {
    if (!guest_ready()) return st.SkipWithError("no guest memory");
    if (s_coh_armed) return st.SkipWithError("coherence already armed: run before the armed benchmark");
    uint32_t i = 0;
    for (auto _ : st) {
        vm_write32(kBase + 4 * (i & (kWords - 1)), i);
        i++;
    }
}

// The store as generated code makes it, with the window taken once as a
// generated function takes it at entry.
void BM_generated_store32(benchmark::State& st) {
    if (!guest_ready()) return st.SkipWithError("no guest memory");
    const vm_window w = vm_window_now();
    uint32_t i = 0;
    for (auto _ : st) {
        vm_write32_w(w, kBase + 4 * (i & (kWords - 1)), i);
        i++;
        benchmark::ClobberMemory();
    }
}

// Arming is for the life of the process, so this runs after the unarmed one.
void BM_vm_write32_armed(benchmark::State& st) {
    if (!guest_ready()) return st.SkipWithError("no guest memory");
    spu_lockline_lock();
    spu_coh_reserve(nullptr, 0x00800000);  // a line far from the stores
    spu_lockline_unlock();
    if (spu_coh_is_reserved(kBase)) return st.SkipWithError("store line reserved");
    uint32_t i = 0;
    for (auto _ : st) {
        vm_write32(kBase + 4 * (i & (kWords - 1)), i);
        i++;
    }
}

}  // namespace

// Ratios of medians over repetitions: single runs swing with the host's load.
#define VM_BENCH(fn) BENCHMARK(fn)->Repetitions(9)->ReportAggregatesOnly(true)
VM_BENCH(BM_plain_load32);
VM_BENCH(BM_vm_read32);
VM_BENCH(BM_plain_store32);
VM_BENCH(BM_vm_write32);
VM_BENCH(BM_generated_store32);
VM_BENCH(BM_vm_write32_armed);

#define MEDIAN(fn) #fn "/repeats:9_median"
KESTRUNE_RATIO("vm_read32 / plain load", MEDIAN(BM_vm_read32), MEDIAN(BM_plain_load32));
KESTRUNE_RATIO("vm_write32 / plain store", MEDIAN(BM_vm_write32), MEDIAN(BM_plain_store32));
KESTRUNE_RATIO("generated store / plain store (goal <= 2.5)", MEDIAN(BM_generated_store32), MEDIAN(BM_plain_store32));
KESTRUNE_RATIO("armed store to an unreserved line / unarmed store (goal <= 1.5)", MEDIAN(BM_vm_write32_armed),
               MEDIAN(BM_vm_write32));
KESTRUNE_BENCH_MAIN();
