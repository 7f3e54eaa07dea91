// The stores' fast state against SPU reservations: a reservation takes its
// page out of the fast state, so a store into the reserved line takes the
// lock line and breaks it; and, with threads racing, a page with a reserved
// line never stays fast, while stores made by the fast state are stamped
// above every generation taken before them.
#include <atomic>
#include <thread>

#include "kit.h"
#include "waits.h"
#include "runtime/core/vm_access.h"
#include "runtime/core/vm_lockline.h"
#include "runtime/core/vm_stamp.h"
#include "runtime/spu/spu_lockline.h"
#include "spu_kit.h"

static const bool s_spu_hooks = (spu_install_vm_hooks(), true);

namespace {

// The generated store's form without the window: the fast state, else the
// access function.
void store32(uint32_t ea, uint32_t v) {
    if (!vm_store_fast<uint32_t>(vm_base + ea, ea, v)) vm_write32(ea, v);
}

int s_locks = 0;
void count_locks(int event, uint32_t, const spu_context*) {
    if (event == SPU_COH_LOCK) s_locks++;
}

using StoreFastState = kt::GuestMemoryTest;

TEST_F(StoreFastState, AReservationTakesItsPageOutOfTheFastState) {
    ppu_vm_size = 0xE0000000u;
    constexpr uint32_t kPage = 0x00700000;
    std::unique_ptr<spu_context> spu = kt::new_spu_context(1);
    vm_write32(kPage + 0x10, 1);
    ASSERT_TRUE(vm_store_fast<uint32_t>(vm_base + kPage + 0x20, kPage + 0x20, 2));

    kt::spu_reserve(spu.get(), kPage + 0x200);
    EXPECT_FALSE(vm_store_fast<uint32_t>(vm_base + kPage + 0x20, kPage + 0x20, 3));
    s_locks = 0;
    g_spu_coh_trace = count_locks;
    store32(kPage + 0x204, 0xABCD);
    g_spu_coh_trace = nullptr;
    EXPECT_EQ(s_locks, 1);
    EXPECT_EQ(kt::peek32(kPage + 0x204), 0xABCDu);
    EXPECT_FALSE(kt::spu_holds(spu.get()));
    EXPECT_EQ(kt::spu_events(spu.get()) & SPU_EVENT_LOST_RESERVATION, SPU_EVENT_LOST_RESERVATION);
    spu_coh_unregister(spu.get());
}

#if defined(__SANITIZE_THREAD__)
constexpr uint32_t kRounds = 60;
#else
constexpr uint32_t kRounds = 300;
#endif

// Per round, on a page of its own: a writer stores to the page's first line
// without end; a second thread, once the page is fast, reserves another line
// of it and lets the reservation go; a third takes generations meanwhile.
// The writer goes on storing after the last generation was taken. Once all
// have stopped, the page must not be fast, and its stamp must be above that
// last generation.
TEST_F(StoreFastState, ThreadsRacingKeepReservedPagesSlowAndStampsAboveReaders) {
    ppu_vm_size = 0xE0000000u;
    std::unique_ptr<spu_context> spu = kt::new_spu_context(2);
    uint32_t fast_left = 0, stale = 0;
    for (uint32_t k = 0; k < kRounds; k++) {
        const uint32_t page = 0x00800000 + k * 0x1000;
        std::atomic<uint32_t> stores{0};
        std::atomic<bool> reserved{false}, stop{false};
        uint64_t last_gen = 0;
        std::thread writer([&] {
            for (uint32_t v = 1; !stop.load(std::memory_order_acquire); v++) {
                store32(page + 4 * (v & 31), v);
                stores.store(v, std::memory_order_release);
            }
        });
        std::thread reserver([&] {
            kt::spin_until([&] { return stores.load(std::memory_order_acquire) >= 64; });
            kt::spu_reserve(spu.get(), page + 0x80 * (1 + k % 31));
            reserved.store(true, std::memory_order_release);
            spu_coh_unregister(spu.get());
        });
        std::thread bumper([&] {
            for (int i = 0; i < 8 || !reserved.load(std::memory_order_acquire); i++) last_gen = vm_stamp_take();
        });
        reserver.join();
        bumper.join();
        const uint32_t before_stop = stores.load(std::memory_order_acquire);
        kt::spin_until([&] { return stores.load(std::memory_order_acquire) >= before_stop + 64; });
        stop.store(true, std::memory_order_release);
        writer.join();
        if (__atomic_load_n(&g_vm_page_fast[page >> 12], __ATOMIC_RELAXED) != 0) fast_left++;
        if (__atomic_load_n(&g_guest_page_gen[page >> 12], __ATOMIC_RELAXED) <= last_gen) stale++;
    }
    EXPECT_EQ(fast_left, 0u) << "pages left fast with a reserved line";
    EXPECT_EQ(stale, 0u) << "pages written after a generation was taken, stamped at or below it";
}

}  // namespace
