// The guest-pointer trap. The handler reports a fault in [0x10000, 2^32)
// for the first 32 faults, then passes the signal on: to the previous
// handler when there was one, else by restoring the default action and
// returning, so that the access faults again and ends the process.
#include "runtime/diag/ps3_guest_ptr_trap.h"

#include <execinfo.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "runtime/core/host_fault.h"
#include "runtime/core/ppu_prof.h"
#include "runtime/core/switches.h"

namespace {

struct sigaction s_prev_segv, s_prev_bus;
std::atomic<uint32_t> s_faults{0};

// Reserves [at, at + len) with no access, only when the host places it
// exactly there; answers the bytes reserved.
size_t reserve_exactly(uintptr_t at, size_t len) {
    void* want = reinterpret_cast<void*>(at);
    void* p = mmap(want, len, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (p == MAP_FAILED) return 0;
    if (p != want) {
        munmap(p, len);
        return 0;
    }
    return len;
}

void on_fault(int sig, siginfo_t* info, void* uc) {
    uintptr_t a = reinterpret_cast<uintptr_t>(info->si_addr);
    if (a >= 0x10000 && a <= 0xFFFFFFFFull && s_faults.fetch_add(1, std::memory_order_relaxed) < 32) {
        char caller[128];
        ppu_guest_caller(caller, sizeof caller);
        char text[512];
        int n = snprintf(text, sizeof text,
                         "\n[ps3] UNTRANSLATED GUEST POINTER: %s of guest 0x%08X as a host address\n"
                         "      (an HLE function dereferenced a pointer parameter without vm_base)\n"
                         "      guest caller: %s\n",
                         "access", (uint32_t)a, caller);
        fflush(stderr);
        if (n > 0) {
            ssize_t w = write(2, text, (size_t)n < sizeof text ? (size_t)n : sizeof text - 1);
            (void)w;
        }
    }
    host_fault_pass_on(sig == SIGBUS ? s_prev_bus : s_prev_segv, sig, info, uc);
}

}  // namespace

void ps3_install_guest_ptr_trap(void) {
    if (ps3_env_text("PS3_NO_GUEST_PTR_TRAP")) return;
    // Once: a second install would take our own handler for the previous one.
    static std::atomic<bool> s_installed{false};
    if (s_installed.exchange(true)) return;
    size_t reserved = reserve_exactly(0x10000, 0x0FFF0000);
    for (uint64_t k = 0; k <= 14; k++) reserved += reserve_exactly(0x10010000 + k * 0x10000000, 0x10000000);
    // The handler walks the stack; the first backtrace loads the unwinder,
    // which is no work for a signal handler.
    void* warm[2];
    backtrace(warm, 2);
    host_fault_install(on_fault, &s_prev_segv, &s_prev_bus);
    fprintf(stderr, "[ps3] guest-pointer trap armed (%zu MB of the low 4 GB reserved)\n", reserved >> 20);
}
