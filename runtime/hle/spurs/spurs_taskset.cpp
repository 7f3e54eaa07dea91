// The taskset engine's signalling.
#include "runtime/hle/spurs/spurs_taskset.h"

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <mutex>

#include "runtime/core/switches.h"
#include "runtime/core/vm.h"
#include "runtime/core/vm_lockline.h"

namespace {

constexpr uint32_t k_efbits = 16;

// Orders signal delivery against the tasks' signal waits.
std::mutex s_sig_lock;
std::condition_variable s_sig_cv;

// Read and changed by task threads and PPU setters at once: atomic slots.
std::atomic<uint32_t> s_efbits_obj[k_efbits];
std::atomic<uint32_t> s_efbits_val[k_efbits];

}  // namespace

void spu_taskset_signal_task(uint32_t taskset, uint32_t task) {
    if (!taskset || task > 127) return;
    const uint32_t word_ea = taskset + 0x40 + 4 * (task / 32);
    uint32_t* word = vm_host_ptr<uint32_t>(word_ea);
    if (!word) return;
    {
        std::lock_guard<std::mutex> g(s_sig_lock);
        spu_lockline_lock();
        const uint32_t bit = vm_bswap32(0x80000000u >> (task % 32));
        __atomic_fetch_or(word, bit, __ATOMIC_RELAXED);
        if (spu_coh_is_reserved(word_ea & ~127u)) spu_coh_notify_write(word_ea & ~127u);
        spu_lockline_unlock();
        s_sig_cv.notify_all();
    }
    static ps3_cap s_cap;
    if (ps3_cap_first(&s_cap, 24)) {
        printf("[spu_workload] signal task %u (taskset 0x%08X)\n", task, taskset);
        fflush(stdout);
    }
}

void spu_ef_bits_post(uint32_t flag, uint32_t bits) {
    if (!flag) return;
    for (uint32_t i = 0; i < k_efbits; i++) {
        uint32_t owner = s_efbits_obj[i].load(std::memory_order_acquire);
        if (owner == 0 && s_efbits_obj[i].compare_exchange_strong(owner, flag, std::memory_order_acq_rel))
            owner = flag;
        if (owner == flag) {
            s_efbits_val[i].fetch_or(bits, std::memory_order_acq_rel);
            return;
        }
    }
}

uint32_t spu_ef_bits_take(uint32_t flag) {
    if (!flag) return 0;
    for (uint32_t i = 0; i < k_efbits; i++) {
        if (s_efbits_obj[i].load(std::memory_order_acquire) != flag) continue;
        const uint32_t v = s_efbits_val[i].exchange(0, std::memory_order_acq_rel);
        s_efbits_obj[i].store(0, std::memory_order_release);
        return v & 0xFFFF;
    }
    return 0;
}

uint32_t spu_taskset_signal_parked_obj(uint32_t, uint32_t) { return 0; }
