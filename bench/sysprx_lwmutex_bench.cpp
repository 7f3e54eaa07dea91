// An uncontended lightweight-mutex lock and unlock against the two
// semaphore operations it is built on: the difference is the table probe
// and the guest record's stores.
#include <cstdlib>

#include "kit/ratio.h"
#include "runtime/core/compat/win32.h"
#include "runtime/core/vm.h"
#include "runtime/lv2/sys_lwmutex.h"

namespace {

constexpr uint32_t LWM = 0x01000000;

void guest_setup() {
    static bool done = [] {
        vm_reserve();
        ppu_vm_size = (uint32_t)VM_RESERVATION_SIZE;
        return true;
    }();
    (void)done;
}

void BM_lwmutex_lock_unlock(benchmark::State& state) {
    guest_setup();
    ppu_context ctx{};
    ctx.tid = 2;
    ctx.gpr[3] = LWM;
    sys_lwmutex_create(&ctx);
    for (auto _ : state) {
        ctx.gpr[3] = LWM;
        ctx.gpr[4] = 0;
        sys_lwmutex_lock(&ctx);
        ctx.gpr[3] = LWM;
        sys_lwmutex_unlock(&ctx);
    }
}

void BM_semaphore_take_give(benchmark::State& state) {
    HANDLE sem = CreateSemaphoreA(nullptr, 1, 1, nullptr);
    for (auto _ : state) {
        WaitForSingleObject(sem, 0);
        ReleaseSemaphore(sem, 1, nullptr);
    }
    CloseHandle(sem);
}

}  // namespace

BENCHMARK(BM_lwmutex_lock_unlock);
BENCHMARK(BM_semaphore_take_give);
KESTRUNE_RATIO("lwmutex lock+unlock / semaphore take+give", "BM_lwmutex_lock_unlock", "BM_semaphore_take_give");
KESTRUNE_BENCH_MAIN();
