// One firmware call through the dispatcher, to the last plain row of the
// full registration table and to a context row, against a direct call of
// the same handler; and one indirect call against a direct call.
#include <cstring>

#include "kit/ratio.h"
#include "root/composition_root.h"
#include "runtime/core/hle_dispatch.h"
#include "runtime/core/hle_registry.h"
#include "runtime/core/ppu_functions.h"
#include "runtime/core/ppu_indirect.h"
#include "runtime/core/vm.h"

namespace {

// Static set-up registers three small handlers with the runtime, two under NIDs and one at a guest
// address. BM_call then times each of them called directly and through ps3_hle_call or
// ps3_indirect_call, on a context that is carried from one iteration to the next. The handlers are
// noipa, so the direct baseline stays a real call instead of being inlined or folded away.
__attribute__((noipa)) uint64_t bench_plain(uint64_t a, uint64_t b, uint64_t c, uint64_t d, uint64_t e, uint64_t f,
                                            uint64_t g, uint64_t h) {
    return a + b + c + d + e + f + g + h;
}

__attribute__((noipa)) void bench_ctx(ppu_context* ctx) { ctx->gpr[3] = ctx->gpr[3] + ctx->gpr[4]; }

__attribute__((noipa)) void bench_guest(ppu_context* ctx) { ctx->gpr[3] += 1; }

constexpr uint32_t kGuestFn = 0x00010000;
uint32_t g_nid_plain, g_nid_ctx;

struct setup {
    setup() {
        vm_reserve();
        ppu_vm_size = (uint32_t)VM_RESERVATION_SIZE;
        ppu_hle_init();
        // Computed once here, so that the timed calls do not include turning a name into a NID.
        g_nid_plain = ps3_compute_nid("bench_plain");
        g_nid_ctx = ps3_compute_nid("bench_ctx");
        ps3_hle_register(g_nid_plain, "bench_plain", bench_plain);
        ps3_hle_register_ctx(g_nid_ctx, "bench_ctx", bench_ctx);
        ppu_register_function(kGuestFn, bench_guest);
    }
} s_setup;

ppu_context make_ctx() {
    ppu_context c;
    memset(&c, 0, sizeof c);
    c.gpr[1] = 0x0FEFF000;
    c.gpr[2] = 0x6BF858;
    // r3 to r10 hold 3 to 10, so the first bench_plain returns 52; that goes back into r3 and the
    // next call returns 52 + 49 = 101.
    for (int i = 3; i <= 10; i++) c.gpr[i] = (uint64_t)i;
    c.tid = 1;
    return c;
}

// One call of each kind, then the context is kept observable.
void direct_plain(ppu_context* c) {
    uint64_t* r = c->gpr;
    r[3] = bench_plain(r[3], r[4], r[5], r[6], r[7], r[8], r[9], r[10]);
}
void dispatch_plain(ppu_context* c) { ps3_hle_call(g_nid_plain, c); }
void dispatch_ctx(ppu_context* c) { ps3_hle_call(g_nid_ctx, c); }
void indirect_guest(ppu_context* c) {
    // The call takes only the context, so the target travels in ctr; setting it is part of the
    // measured time.
    c->ctr = kGuestFn;
    ps3_indirect_call(c);
}

template <void (*Call)(ppu_context*)>
void BM_call(benchmark::State& state) {
    ppu_context c = make_ctx();
    for (auto _ : state) {
        Call(&c);
        benchmark::DoNotOptimize(c);
    }
}

}  // namespace

BENCHMARK(BM_call<direct_plain>)->Name("BM_direct_plain");
BENCHMARK(BM_call<dispatch_plain>)->Name("BM_dispatch_plain");
BENCHMARK(BM_call<bench_ctx>)->Name("BM_direct_ctx");
BENCHMARK(BM_call<dispatch_ctx>)->Name("BM_dispatch_ctx");
BENCHMARK(BM_call<bench_guest>)->Name("BM_direct_guest");
BENCHMARK(BM_call<indirect_guest>)->Name("BM_indirect_guest");
// Both names must match a Name() above exactly, since a ratio whose name was not measured is left
// out without a message.
KESTRUNE_RATIO("firmware call, last plain row / direct call (goal < 3)", "BM_dispatch_plain", "BM_direct_plain");
KESTRUNE_RATIO("firmware call, context row / direct call (goal < 3)", "BM_dispatch_ctx", "BM_direct_ctx");
KESTRUNE_RATIO("indirect call / direct call", "BM_indirect_guest", "BM_direct_guest");
KESTRUNE_BENCH_MAIN();
