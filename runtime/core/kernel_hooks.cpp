/*
 * Holds the pointer to the kernel record that the core calls through, which starts at an idle
 * record with fixed answers so that callers need no null check, and bumps an epoch on each install
 * so that kept stamp places can be told stale.
 */
#include "runtime/core/kernel_hooks.h"

#include "runtime/core/cell_result.h"

namespace {

uint32_t idle_main(void*) { return 1; }
uint32_t idle_stack(void*) { return 0; }
void idle_release_stack(void*, uint32_t) {}
void idle_stamp(void*, ppu_context*, uint32_t) {}
int idle_syscall(void*, ppu_context*) { return 0; }
int64_t idle_allocate(void*, ppu_context*) { return cell_ctx_code(CELL_ENOSYS); }
uint32_t idle_block_size(void*, uint32_t) { return 0; }
int64_t idle_search(void*, uint32_t, uint32_t, uint32_t*) { return cell_ctx_code(CELL_ENOSYS); }
// Stamps are dropped: one place that nothing reads.
std::atomic<uint32_t> s_idle_stamp{0};
std::atomic<uint32_t>* idle_slot(void*, ppu_context*) { return &s_idle_stamp; }

// Filled by position, so the order here must follow the fields of ppu_kernel_hooks.
const ppu_kernel_hooks k_idle = {nullptr,    idle_main,     idle_stack,      idle_release_stack, idle_stamp,
                                 idle_syscall, idle_allocate, idle_block_size, idle_search, idle_slot};
}  // namespace

const ppu_kernel_hooks* g_ppu_kernel_hooks = &k_idle;
uint32_t g_ppu_kernel_hooks_epoch = 1;

void ppu_kernel_hooks_install(const ppu_kernel_hooks* hooks) {
    g_ppu_kernel_hooks = hooks ? hooks : &k_idle;
    g_ppu_kernel_hooks_epoch++;
}
