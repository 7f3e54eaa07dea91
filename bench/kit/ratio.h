// Benchmarks report their goals as ratios to a baseline measured in the same
// run, so that the figures do not depend on the machine's speed.
//
//   BENCHMARK(BM_plain); BENCHMARK(BM_ours);
//   KESTRUNE_RATIO("ours / plain", "BM_ours", "BM_plain");
//   KESTRUNE_BENCH_MAIN();
#pragma once

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

namespace bk {

struct ratio_entry {
    std::string label, target, baseline;
};

inline std::vector<ratio_entry>& ratios() {
    static std::vector<ratio_entry> r;
    return r;
}

struct ratio_registrar {
    ratio_registrar(const char* label, const char* target, const char* baseline) {
        ratios().push_back({label, target, baseline});
    }
};

// Google Benchmark 1.8 names a run that did not complete `skipped`, earlier
// releases `error_occurred`.
template <typename R>
auto run_skipped(const R& r, int) -> decltype(bool(r.skipped)) { return bool(r.skipped); }
template <typename R>
bool run_skipped(const R& r, long) { return r.error_occurred; }

class recording_reporter : public benchmark::ConsoleReporter {
public:
    std::map<std::string, double> ns_per_iter;
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& r : runs) {
            if (run_skipped(r, 0) || r.iterations == 0) continue;
            double ns = r.real_accumulated_time * 1e9 / (double)r.iterations;
            ns_per_iter[r.benchmark_name()] = ns;
        }
        ConsoleReporter::ReportRuns(runs);
    }
};

inline int run(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    recording_reporter rep;
    benchmark::RunSpecifiedBenchmarks(&rep);
    benchmark::Shutdown();
    for (const ratio_entry& s : ratios()) {
        auto t = rep.ns_per_iter.find(s.target);
        auto b = rep.ns_per_iter.find(s.baseline);
        if (t == rep.ns_per_iter.end() || b == rep.ns_per_iter.end() || b->second <= 0) continue;
        printf("ratio %s: %.3f (%.2f ns / %.2f ns)\n", s.label.c_str(), t->second / b->second,
               t->second, b->second);
    }
    return 0;
}

}  // namespace bk

#define KESTRUNE_RATIO_CAT2(a, b) a##b
#define KESTRUNE_RATIO_CAT(a, b) KESTRUNE_RATIO_CAT2(a, b)
// __COUNTER__, so that one macro of a benchmark's own may register several.
#define KESTRUNE_RATIO(label, target, baseline) \
    static bk::ratio_registrar KESTRUNE_RATIO_CAT(s_ratio_, __COUNTER__)(label, target, baseline)
#define KESTRUNE_BENCH_MAIN() \
    int main(int argc, char** argv) { return bk::run(argc, argv); }
