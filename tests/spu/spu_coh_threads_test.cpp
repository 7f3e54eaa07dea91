// One thread holds a lock-line reservation while another stores into the
// line through the access functions: the reservation breaks, the
// neighbouring line's does not. Meant for the thread-sanitizer build too.
#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

#include "kit.h"
#include "waits.h"
#include "runtime/core/ppu_resv.h"
#include "runtime/core/vm_access.h"
#include "runtime/spu/spu_lockline.h"
#include "spu_kit.h"

// Stores ask the SPU side about reservation holders, as at start-up.
static const bool s_spu_hooks = (spu_install_vm_hooks(), true);

namespace {

using SpuCohThreads = kt::GuestMemoryTest;

// The holder's view while it waits, under the lock line as an SPU's own
// reservation poll takes it: whether it still holds the line, and whether
// the line still reads as when it was reserved.
bool still_holds(spu_context* ctx, bool* line_changed) {
    spu_lockline_lock();
    bool held = __atomic_load_n(&ctx->resv_valid, __ATOMIC_RELAXED) != 0;
    *line_changed |= memcmp(vm_host_range(ctx->resv_ea, 128), ctx->resv_line, 128) != 0;
    spu_lockline_unlock();
    return held;
}

TEST_F(SpuCohThreads, StoreFromAnotherThreadBreaksOnlyThatLine) {
    constexpr uint32_t kLine = 0x00A00000;
    constexpr int kRounds = 200;
    static ppu_context ppu_on_line{}, ppu_next_line{};
    ppu_resv_register(&ppu_on_line);
    ppu_resv_register(&ppu_next_line);
    __atomic_store_n(&ppu_next_line.reservation, (uint64_t)(kLine + 0x80), __ATOMIC_RELAXED);

    auto holder = kt::new_spu_context(1), neighbour = kt::new_spu_context(2);
    kt::spu_reserve(neighbour.get(), kLine + 0x80);

    std::atomic<int> round{0};
    std::atomic<bool> done{false};
    int broken = 0, ppu_broken = 0, changed_seen = 0;
    const auto deadline = std::chrono::steady_clock::now() + kt::k_hang_cap;  // bounds a hang only

    std::thread spu([&] {
        for (int r = 1; r <= kRounds; r++) {
            __atomic_store_n(&ppu_on_line.reservation, (uint64_t)(kLine + 0x40), __ATOMIC_RELAXED);
            kt::spu_reserve(holder.get(), kLine);
            round.store(r, std::memory_order_release);
            bool changed = false;
            while (still_holds(holder.get(), &changed) && std::chrono::steady_clock::now() < deadline) {
            }
            broken += !still_holds(holder.get(), &changed);
            changed_seen += changed;
            ppu_broken += __atomic_load_n(&ppu_on_line.reservation, __ATOMIC_RELAXED) == PPU_RESV_NONE;
        }
        done.store(true, std::memory_order_release);
    });
    std::thread ppu([&] {
        // Stores start once the line is known reserved; from then on each
        // one goes through the lock line.
        while (round.load(std::memory_order_acquire) == 0 && !done.load(std::memory_order_acquire))
            std::this_thread::yield();
        uint32_t v = 0;
        while (!done.load(std::memory_order_acquire)) {
            vm_write32(kLine + 8 + 4 * (v & 7), v + 1);
            v++;
        }
    });
    spu.join();
    ppu.join();

    EXPECT_EQ(broken, kRounds);
    EXPECT_EQ(changed_seen, kRounds) << "a break without a store into the line";
    EXPECT_EQ(ppu_broken, kRounds);
    EXPECT_EQ(kt::spu_events(holder.get()) & SPU_EVENT_LOST_RESERVATION, SPU_EVENT_LOST_RESERVATION);
    EXPECT_TRUE(kt::spu_holds(neighbour.get()));
    EXPECT_EQ(kt::spu_events(neighbour.get()), 0u);
    EXPECT_EQ(__atomic_load_n(&ppu_next_line.reservation, __ATOMIC_RELAXED), kLine + 0x80u);
    spu_coh_unregister(holder.get());
    spu_coh_unregister(neighbour.get());
}

}  // namespace
