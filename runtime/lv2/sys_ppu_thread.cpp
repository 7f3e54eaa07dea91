// PPU threads of the kernel. Provisional: the profiling stamp only, kept for
// every context in one word until the thread table arrives.
#include "runtime/lv2/sys_ppu_thread.h"

#include <atomic>

static std::atomic<uint32_t> s_prof_main_pc{0};

void ppu_prof_stamp(ppu_context*, uint32_t fn) { s_prof_main_pc.store(fn, std::memory_order_relaxed); }
