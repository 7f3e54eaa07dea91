// Guest threads' entry, ppu_run and host-to-guest calls.
#include "runtime/core/ppu_context.h"

constinit thread_local ppu_fn g_trampoline_fn = nullptr;
constinit thread_local ppu_context* g_active_ctx = nullptr;
void (*g_ppu_thread_entry_trampoline)(ppu_context*) = nullptr;
