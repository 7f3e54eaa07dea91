// lv2 mutexes and event queues through the system calls, against the same
// operations on std::mutex and a condition variable.
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "kit/baselines.h"
#include "kit/ratio.h"
#include "runtime/core/vm.h"
#include "runtime/lv2/lv2_syscalls.h"

namespace {

// A system call is made by loading its arguments into a ppu_context and handing that to
// lv2_try_syscall, with the result read back from r3. The lv2 benchmarks run kernel_setup first,
// create any kernel objects they need outside the timed loop and use the ids inside it. New ids
// come back through one shared guest word at SCRATCH, so only one thread may create objects at a
// time.
constexpr uint32_t SCRATCH = 0x01000000;

// The static's initialiser runs once per process, however often the benchmark functions are
// entered.
void kernel_setup() {
    static bool done = [] {
        setenv("PS3_VERBOSE", "0", 1);
        setenv("PS3_EVT_RECV", "999", 1);
        vm_reserve();
        ppu_vm_size = (uint32_t)VM_RESERVATION_SIZE;
        lv2_register_all_syscalls(g_lv2_syscalls);
        return true;
    }();
    (void)done;
}

uint32_t be32(uint32_t ea) {
    uint32_t v = 0;
    vm_copy_from_guest(&v, ea, 4);
    // Guest words are big-endian: bytes 00 00 00 05 load as 0x05000000 on a little-endian host and
    // swap to 5.
    return vm_bswap32(v);
}

int64_t sc(ppu_context& ctx, uint32_t number, uint64_t a3 = 0, uint64_t a4 = 0, uint64_t a5 = 0, uint64_t a6 = 0) {
    // The argument registers are written again for each call, because r3 comes back holding the
    // result.
    ctx.gpr[3] = a3, ctx.gpr[4] = a4, ctx.gpr[5] = a5, ctx.gpr[6] = a6, ctx.gpr[11] = number;
    lv2_try_syscall(&ctx);
    return (int64_t)ctx.gpr[3];
}

uint32_t make(ppu_context& ctx, uint32_t number, uint64_t a4 = 0, uint64_t a5 = 0, uint64_t a6 = 0) {
    sc(ctx, number, SCRATCH, a4, a5, a6);
    return be32(SCRATCH);
}

void BM_lv2_mutex_lock_unlock(benchmark::State& state) {
    kernel_setup();
    ppu_context ctx{};
    ctx.tid = 2;
    uint32_t m = make(ctx, 100);
    for (auto _ : state) {
        sc(ctx, 102, m, 0);
        sc(ctx, 104, m);
    }
    sc(ctx, 101, m);
}

void BM_std_mutex_lock_unlock(benchmark::State& state) { bk::std_mutex_lock_unlock(state); }

// A zero sleep of each timer call: it does not wait.
void BM_lv2_timer_sleep_zero(benchmark::State& state) {
    kernel_setup();
    ppu_context ctx{};
    ctx.tid = 2;
    for (auto _ : state) {
        sc(ctx, 141, 0);
        sc(ctx, 142, 0);
    }
}

// Round trips: this thread sends on a port into queue A and receives the
// answer from queue B; a partner thread receives from A and answers into B.
void BM_lv2_event_ping_pong(benchmark::State& state) {
    kernel_setup();
    ppu_context ctx{};
    ctx.tid = 2;
    uint32_t qa = make(ctx, 128, 0, 0, 8), qb = make(ctx, 128, 0, 0, 8);
    uint32_t pa = make(ctx, 134, 1, 0xA), pb = make(ctx, 134, 1, 0xB);
    sc(ctx, 136, pa, qa);
    sc(ctx, 136, pb, qb);
    std::thread partner([=] {
        ppu_context p{};
        p.tid = 3;
        for (;;) {
            if (sc(p, 130, qa, 0, 0) != 0) return;
            // The first data word sent arrives in r5; it is echoed before the test for 0, so the
            // stop message is answered too.
            uint64_t d1 = p.gpr[5];
            sc(p, 138, pb, d1, 0, 0);
            if (d1 == 0) return;
        }
    });
    for (auto _ : state) {
        sc(ctx, 138, pa, 1, 0, 0);
        sc(ctx, 130, qb, 0, 0);
    }
    sc(ctx, 138, pa, 0, 0, 0);
    // The partner uses these ids until it returns, so it has to be joined before the clean-up
    // below.
    partner.join();
    for (uint32_t id : {pa, pb}) sc(ctx, 135, id);
    for (uint32_t id : {qa, qb}) sc(ctx, 129, id);
}

void BM_condvar_ping_pong(benchmark::State& state) { bk::condvar_ping_pong(state); }

}  // namespace

BENCHMARK(BM_lv2_mutex_lock_unlock);
BENCHMARK(BM_std_mutex_lock_unlock);
BENCHMARK(BM_lv2_timer_sleep_zero);
// Part of a round trip is spent in the partner thread, so wall time is measured; this also adds
// /real_time to the name, which the ratio below has to include.
BENCHMARK(BM_lv2_event_ping_pong)->UseRealTime();
BENCHMARK(BM_condvar_ping_pong)->UseRealTime();
KESTRUNE_RATIO("lv2 mutex lock+unlock / std::mutex", "BM_lv2_mutex_lock_unlock", "BM_std_mutex_lock_unlock");
KESTRUNE_RATIO("zero timer sleeps (usleep and sleep) / lv2 mutex lock+unlock, goal below 10: no wait",
               "BM_lv2_timer_sleep_zero", "BM_lv2_mutex_lock_unlock");
KESTRUNE_RATIO("lv2 event-queue ping-pong / condition variable", "BM_lv2_event_ping_pong/real_time",
               "BM_condvar_ping_pong/real_time");
KESTRUNE_BENCH_MAIN();
