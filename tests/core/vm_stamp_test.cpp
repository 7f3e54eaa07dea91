#include <atomic>
#include <chrono>
#include <thread>

#include "kit.h"
#include "waits.h"
#include "runtime/core/vm.h"
#include "runtime/core/vm_access.h"
#include "runtime/core/vm_stamp.h"

namespace {

using WriteStamps = kt::GuestMemoryTest;

constexpr uint32_t kWord = 0x00480040;

uint32_t* word() { return vm_host_ptr<uint32_t>(kWord); }

// One round of the reader's rule, run many times with a writer and a reader
// thread released together: the writer stores the round number and stamps,
// the reader takes a generation and then copies the word. Whenever the copy
// missed the store, the stamp must exceed the reader's generation, or the
// reader would keep its stale copy as unchanged. The rounds end once
// kWantedMisses copies missed the store (a loaded machine gets there sooner,
// as its threads are preempted between the two steps), or after `rounds`.
constexpr uint32_t kWantedMisses = 500;

void race_rounds(void (*write)(uint32_t value), uint32_t rounds) {
    constexpr uint32_t kStop = UINT32_MAX;
    std::atomic<uint32_t> go{0}, written{0}, read{0};
    uint64_t taken = 0;
    uint32_t seen = 0;
    auto released = [&](uint32_t k) {
        uint32_t g = 0;
        kt::spin_until([&] { return (g = go.load(std::memory_order_acquire)) == k || g == kStop; });
        return g == k;
    };
    std::thread writer([&] {
        for (uint32_t k = 1; k <= rounds && released(k); k++) {
            write(k);
            written.store(k, std::memory_order_release);
        }
    });
    std::thread reader([&] {
        for (uint32_t k = 1; k <= rounds && released(k); k++) {
            taken = vm_stamp_take();
            seen = __atomic_load_n(word(), __ATOMIC_RELAXED);
            read.store(k, std::memory_order_release);
        }
    });
    uint32_t stale_kept = 0, missed = 0, done = 0;
    for (uint32_t k = 1; k <= rounds && missed < kWantedMisses; k++) {
        __atomic_store_n(word(), 0u, __ATOMIC_RELAXED);
        go.store(k, std::memory_order_release);
        kt::spin_until([&] {
            return written.load(std::memory_order_acquire) == k && read.load(std::memory_order_acquire) == k;
        });
        done = k;
        if (seen == vm_bswap32(k)) continue;
        missed++;
        if (__atomic_load_n(&g_guest_page_gen[kWord >> 12], __ATOMIC_RELAXED) <= taken) stale_kept++;
    }
    go.store(kStop, std::memory_order_release);
    writer.join();
    reader.join();
    EXPECT_EQ(stale_kept, 0u) << "of " << missed << " copies that missed the store in " << done << " rounds";
}

#if defined(__SANITIZE_THREAD__)
constexpr uint32_t kRounds = 20000;
#else
constexpr uint32_t kRounds = 200000;
#endif

// The block writers' form: the data, then ps3_guest_stamp.
TEST_F(WriteStamps, ABlockWriteTheReaderMissedIsNeverStampedOld) {
    race_rounds(
        [](uint32_t k) {
            __atomic_store_n(word(), vm_bswap32(k), __ATOMIC_RELAXED);
            ps3_guest_stamp(kWord, 4);
        },
        kRounds);
}

#if !defined(__SANITIZE_THREAD__)
// A generated store copies the word plainly, which the thread sanitizer
// would report against the reader's copy; the rule is the same.
TEST_F(WriteStamps, AGeneratedStoreTheReaderMissedIsNeverStampedOld) {
    race_rounds([](uint32_t k) { vm_write32(kWord, k); }, kRounds);
}
#endif

}  // namespace
