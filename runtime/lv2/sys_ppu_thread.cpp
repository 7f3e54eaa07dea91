// Provisional PPU-thread services: enough for the main thread and for guest
// calls from host threads.
#include "runtime/lv2/sys_ppu_thread.h"

#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <mutex>

#include "runtime/core/vm.h"

namespace {

std::mutex s_table_lock;
uint64_t s_stack_next = VM_THREAD_STACKS_BASE;
constexpr uint64_t k_stack_limit = VM_RAW_SPU_BASE;
constexpr uint64_t k_callback_stack_size = 0x100000;

uint64_t host_page(void) {
    static const uint64_t page = [] {
        long p = sysconf(_SC_PAGESIZE);
        return p > 0 ? (uint64_t)p : 4096u;
    }();
    return page;
}

}  // namespace

uint32_t ppu_thread_register_main(void) { return 1; }

uint32_t ppu_thread_callback_stack(void) {
    std::lock_guard<std::mutex> lock(s_table_lock);
    uint64_t page = host_page();
    uint64_t base = s_stack_next + page;
    uint64_t end = base + ((k_callback_stack_size + page - 1) & ~(page - 1));
    if (end > k_stack_limit) return 0;
    uint64_t guard = s_stack_next;
    s_stack_next = end;
    if (uint8_t* p = vm_host_range(guard, page)) mprotect(p, page, PROT_NONE);
    return (uint32_t)(base + k_callback_stack_size - 256);
}

static std::atomic<uint32_t> s_prof_main_pc{0};

void ppu_prof_stamp(ppu_context*, uint32_t fn) { s_prof_main_pc.store(fn, std::memory_order_relaxed); }

// No further guest threads can be started yet.
int64_t sys_ppu_thread_create(ppu_context*) { return (int64_t)(int32_t)0x80010001u; }
int64_t sys_ppu_thread_exit(ppu_context*) { return 0; }
