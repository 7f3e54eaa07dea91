// Function-table lookup per call, against a std::unordered_map lookup of the
// same keys in the same order.
#include <algorithm>
#include <random>
#include <unordered_map>
#include <vector>

#include "kit/ratio.h"
#include "runtime/core/ppu_functions.h"

namespace {

void dummy(ppu_context*) {}

// The title's shape: 15,682 function entries spread over its code range.
struct keys {
    std::vector<uint32_t> order;  // lookup sequence: every key, shuffled
    std::unordered_map<uint32_t, void*> map;
    keys() {
        // Distinct word addresses drawn at random from the code range: real
        // function entries have no common stride.
        std::mt19937 rng(1);
        std::uniform_int_distribution<uint32_t> word(0x10200 / 4, 0x555CC8 / 4);
        std::vector<uint32_t> all;
        while (all.size() < 15682) {
            uint32_t a = word(rng) * 4;
            if (map.emplace(a, reinterpret_cast<void*>(&dummy)).second) all.push_back(a);
        }
        for (uint32_t a : all) {
            ppu_register_function(a, dummy);
        }
        order = all;
        std::shuffle(order.begin(), order.end(), std::mt19937(7));
    }
};

const keys& k() {
    static const keys s;
    return s;
}

void BM_function_table_lookup(benchmark::State& state) {
    const keys& ks = k();
    size_t i = 0, n = ks.order.size();
    for (auto _ : state) {
        benchmark::DoNotOptimize(ppu_lookup_function(ks.order[i]));
        if (++i == n) i = 0;
    }
}

void BM_unordered_map_lookup(benchmark::State& state) {
    const keys& ks = k();
    size_t i = 0, n = ks.order.size();
    for (auto _ : state) {
        auto it = ks.map.find(ks.order[i]);
        benchmark::DoNotOptimize(it == ks.map.end() ? nullptr : it->second);
        if (++i == n) i = 0;
    }
}

}  // namespace

BENCHMARK(BM_unordered_map_lookup);
BENCHMARK(BM_function_table_lookup);
KESTRUNE_RATIO("function table lookup / unordered_map lookup", "BM_function_table_lookup", "BM_unordered_map_lookup");
KESTRUNE_BENCH_MAIN();
