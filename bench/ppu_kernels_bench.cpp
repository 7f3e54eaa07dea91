// The generated code's speed: compute kernels (bench/kernels) run three ways
// in one run: translated by the generator and run on the runtime, the same C
// compiled for the host, and the PowerPC program under qemu-ppc64. Printed
// per kernel: generated / native and qemu / generated.
//
// qemu is timed around a whole process running the kernel N times, less a
// run of the same process with no iterations (start-up and set-up), divided
// by N.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "kernels/bench_kernels.h"
#include "kit/ratio.h"
#include "runtime/core/ppu_functions.h"
#include "runtime/core/ppu_loader.h"
#include "runtime/core/ppu_run.h"
#include "runtime/core/vm.h"
#include "tools/ppu_gen/pgen_elf.h"

namespace {

struct kernel {
    const char* name;
    uint64_t (*native)(void);
    unsigned qemu_runs;  // iterations of the timed qemu process
};

const kernel k_kernels[] = {
    {"crc32", bk_crc32_run, 400},
    {"matmul", bk_matmul_run, 40},
    {"matmul_vec", bk_matmul_vec_run, 40},
    {"sort", bk_sort_run, 20},
    {"vector", bk_vector_run, 200},
    {"calls", bk_calls_run, 40},
};
constexpr int kKernels = sizeof k_kernels / sizeof k_kernels[0];

// The translated image: loaded once, its kernels found by their symbols.
struct image {
    bool ok = false;
    std::string why;
    uint32_t toc = 0;
    uint32_t setup = 0;
    uint32_t code[kKernels] = {};
};

const image& guest() {
    static const image img = [] {
        image g;
        if (!vm_reserve()) {
            g.why = "no guest memory";
            return g;
        }
        ppu_vm_size = (uint32_t)VM_RESERVATION_SIZE;
        uint32_t entry = ppu_load_elf(KB_IMAGE);
        pgen_elf elf;
        if (!entry || !pgen_elf_load(KB_IMAGE, &elf, &g.why)) {
            if (g.why.empty()) g.why = "the image does not load";
            return g;
        }
        ppu_recomp_register();
        g.toc = *vm_host_ptr<uint32_t>(entry + 4);
        g.toc = vm_bswap32(g.toc);
        // A function's symbol names its 24-byte descriptor: code, then TOC.
        auto code_of = [&](const char* name) -> uint32_t {
            const pgen_elf_symbol* s = pgen_elf_symbol_named(elf, name);
            uint64_t code;
            if (!s || !pgen_elf_read_u64(elf, s->value, &code) || code > 0xFFFFFFFFull) return 0;
            return ppu_lookup_function((uint32_t)code) ? (uint32_t)code : 0;
        };
        g.setup = code_of("bk_setup");
        g.ok = g.setup != 0;
        for (int i = 0; i < kKernels; i++) {
            g.code[i] = code_of((std::string("bk_") + k_kernels[i].name + "_run").c_str());
            g.ok &= g.code[i] != 0;
        }
        if (!g.ok) g.why = "a kernel has no generated function";
        return g;
    }();
    return img;
}

// One run of the qemu program; its wall time in seconds and its checksum.
bool qemu_run(const char* kernel, unsigned n, double* seconds, std::string* out) {
    std::string cmd = std::string("qemu-ppc64 ") + KB_LINUX + " " + kernel + " " + std::to_string(n);
    auto t0 = std::chrono::steady_clock::now();
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) return false;
    char buf[64] = {};
    size_t got = fread(buf, 1, sizeof buf - 1, p);
    int rc = pclose(p);
    *seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    *out = std::string(buf, got);
    return rc == 0;
}

// Every way computes the same checksum on its first run after the set-up:
// generated against native for the first two, and qemu against generated
// for the third (so that without qemu the first two still run).
struct verdicts {
    bool done = false;
    uint64_t generated = 0;
    std::string local, qemu;
};

const verdicts& checked(int k) {
    static verdicts v[kKernels];
    verdicts& r = v[k];
    if (r.done) return r;
    r.done = true;
    const image& g = guest();
    if (!g.ok) return r.local = r.qemu = g.why, r;
    bk_setup();
    uint64_t native = k_kernels[k].native();
    ppu_guest_call_ct(g.setup, g.toc);
    r.generated = ppu_guest_call_ct(g.code[k], g.toc);
    if (r.generated != native) r.local = std::string("generated and native checksums differ for ") + k_kernels[k].name;
    double s;
    std::string q;
    char mine[32];
    snprintf(mine, sizeof mine, "%016llx\n", (unsigned long long)r.generated);
    if (!qemu_run(k_kernels[k].name, 1, &s, &q)) r.qemu = "qemu-ppc64 did not run the program";
    else if (q != mine) r.qemu = std::string("generated and qemu checksums differ for ") + k_kernels[k].name;
    if (r.qemu.empty()) r.qemu = r.local;
    return r;
}

void BM_native(benchmark::State& st, int k) {
    if (const std::string& e = checked(k).local; !e.empty()) return st.SkipWithError(e.c_str());
    bk_setup();
    for (auto _ : st) benchmark::DoNotOptimize(k_kernels[k].native());
}

void BM_generated(benchmark::State& st, int k) {
    if (const std::string& e = checked(k).local; !e.empty()) return st.SkipWithError(e.c_str());
    const image& g = guest();
    ppu_guest_call_ct(g.setup, g.toc);
    for (auto _ : st) benchmark::DoNotOptimize(ppu_guest_call_ct(g.code[k], g.toc));
}

void BM_qemu(benchmark::State& st, int k) {
    if (const std::string& e = checked(k).qemu; !e.empty()) return st.SkipWithError(e.c_str());
    const unsigned n = k_kernels[k].qemu_runs;
    for (auto _ : st) {
        double full, empty;
        std::string out;
        if (!qemu_run(k_kernels[k].name, n, &full, &out) || !qemu_run(k_kernels[k].name, 0, &empty, &out))
            return st.SkipWithError("qemu-ppc64 did not run the program");
        st.SetIterationTime((full - empty) / n);
    }
}

#define KB_KERNEL(k, name)                                                                  \
    BENCHMARK_CAPTURE(BM_native, name, k)->Unit(benchmark::kMicrosecond);                   \
    BENCHMARK_CAPTURE(BM_generated, name, k)->Unit(benchmark::kMicrosecond);                \
    BENCHMARK_CAPTURE(BM_qemu, name, k)->UseManualTime()->Iterations(3)->Unit(benchmark::kMicrosecond)
#define KB_QEMU(name) "BM_qemu/" name "/iterations:3/manual_time"

KB_KERNEL(0, crc32);
KB_KERNEL(1, matmul);
KB_KERNEL(2, matmul_vec);
KB_KERNEL(3, sort);
KB_KERNEL(4, vector);
KB_KERNEL(5, calls);
// Each kernel's two ratios, printed with their goals.
#define KB_GOALS(name, native_goal, qemu_goal)                                                                   \
    KESTRUNE_RATIO(name " generated/native (goal <= " native_goal ")", "BM_generated/" name, "BM_native/" name); \
    KESTRUNE_RATIO(name " qemu/generated (goal >= " qemu_goal ")", KB_QEMU(name), "BM_generated/" name)
KB_GOALS("crc32", "1.3", "1");
KB_GOALS("matmul", "1.4", "1");
KB_GOALS("matmul_vec", "2.5", "1");
KB_GOALS("sort", "1.4", "1");
KB_GOALS("vector", "2.5", "1");
KB_GOALS("calls", "6", "2");

}  // namespace

KESTRUNE_BENCH_MAIN();
