// 10^4 round trips between the PPU and a running lv2 SPU thread: the PPU
// writes a word to the thread's inbound mailbox (call 190), the SPU, blocked
// on its inbox, answers by an event-port send on port 1 and the PPU receives
// the event; against the same round trips between two host threads over a
// mutex and a condition variable.
#include <cstdio>
#include <cstdlib>

#include "kit/baselines.h"
#include "kit/ratio.h"
#include "runtime/core/vm.h"
#include "runtime/core/vm_access.h"
#include "runtime/lv2/lv2_syscalls.h"
#include "runtime/lv2/sys_event.h"
#include "runtime/spu/spu_channels.h"
#include "runtime/spu/spu_gen.h"
#include "runtime/spu/sys_spu.h"

namespace {

constexpr uint32_t kImg = 0x01000000, kOut = 0x01001000;
constexpr uint32_t kEntry = 0x100;
constexpr int32_t kImage = 5;
constexpr int64_t kRounds = 10000;

// Squares each inbound word back through port 1 until a 0 comes.
void echo_squares(spu_context* ctx) {
    for (;;) {
        uint32_t v = spu_rdch(ctx, 29).w[0];
        if (v == 0) break;
        spu_wrch(ctx, 28, (uint64_t)v * v);
        spu_wrch(ctx, 30, 0x01000000);
        spu_rdch(ctx, 29);
    }
    spu_wrch(ctx, 28, 0);
    spu_gen_stop(ctx, 0x102);
}

bool setup() {
    static const bool ok = [] {
        setenv("PS3_VERBOSE", "0", 1);
        if (!vm_reserve()) return false;
        ppu_vm_size = (uint32_t)VM_RESERVATION_SIZE;
        lv2_register_all_syscalls(g_lv2_syscalls);
        spu_begin_image(kImage);
        spu_register_function(kEntry, echo_squares);
        spu_begin_image(0);
        // The SPU side's lines go to a closed standard error.
        return freopen("/dev/null", "w", stderr) != nullptr;
    }();
    return ok;
}

int64_t call(int64_t (*fn)(ppu_context*), uint64_t a3 = 0, uint64_t a4 = 0, uint64_t a5 = 0, uint64_t a6 = 0,
             uint64_t a7 = 0, uint64_t a8 = 0) {
    ppu_context ctx{};
    ctx.tid = 1;
    ctx.gpr[3] = a3, ctx.gpr[4] = a4, ctx.gpr[5] = a5, ctx.gpr[6] = a6, ctx.gpr[7] = a7, ctx.gpr[8] = a8;
    return fn(&ctx);
}

void BM_spu_mailbox_ping_pong(benchmark::State& state) {
    if (!setup()) return state.SkipWithError("setup failed");
    for (uint32_t i = 0; i < 4; i++) vm_put32(kImg + 4 * i, i == 1 ? kEntry : 0);
    call(sys_spu_thread_group_create_handler, kOut, 1, 100, 0);
    uint32_t group = vm_read32(kOut);
    call(sys_spu_thread_initialize_handler, kOut, group, 0, kImg, 0, 0);
    uint32_t thread = vm_read32(kOut);
    uint32_t queue = sys_event_queue_create_direct(0, 8);
    call(sys_spu_thread_connect_event_handler, thread, queue, 1, 1);
    call(sys_spu_thread_group_start_handler, group);
    uint32_t v = 0;
    for (auto _ : state) {
        v = v % 1000 + 1;
        call(sys_spu_thread_write_spu_mb_handler, thread, v);
        ppu_context rx{};
        rx.gpr[3] = queue;
        if (sys_event_queue_receive(&rx) != 0 || rx.gpr[7] != (uint64_t)v * v) {
            state.SkipWithError("wrong reply");
            break;
        }
    }
    call(sys_spu_thread_write_spu_mb_handler, thread, 0);
    call(sys_spu_thread_group_join_handler, group, kOut, kOut + 4);
    call(sys_spu_thread_group_destroy_handler, group);
}

void BM_condvar_ping_pong(benchmark::State& state) { bk::condvar_ping_pong(state); }

}  // namespace

BENCHMARK(BM_condvar_ping_pong)->Iterations(kRounds)->UseRealTime();
BENCHMARK(BM_spu_mailbox_ping_pong)->Iterations(kRounds)->UseRealTime();
KESTRUNE_RATIO("SPU mailbox/event-port ping-pong / condition variable",
               "BM_spu_mailbox_ping_pong/iterations:10000/real_time",
               "BM_condvar_ping_pong/iterations:10000/real_time");
KESTRUNE_BENCH_MAIN();
