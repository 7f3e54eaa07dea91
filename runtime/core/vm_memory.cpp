// Guest memory globals, the reservation and the load-time inline-load switch.
#include "runtime/core/vm.h"

#include <sys/mman.h>

#include <cstdlib>
#include <cstring>

#include "platform/host_memory.h"
#include "runtime/core/ppu_loader.h"
#include "runtime/core/switches.h"

uint8_t* vm_base = nullptr;
uint32_t ppu_vm_size = 0;
uint32_t vm_inline_ok = 0;
uint32_t s_vm_write_watch_enabled = 0;
uint32_t ppu_hle_inject_base = VM_HLE_INJECT_BASE;
uint32_t g_vm_store_steps = 0;

bool vm_reserve(void) {
    if (vm_base) return true;
    void* p = mmap(nullptr, VM_RESERVATION_SIZE, PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (p == MAP_FAILED) return false;
    vm_base = static_cast<uint8_t*>(p);
    return true;
}

bool vm_copy_to_guest(uint64_t ea, const void* src, uint64_t len) {
    uint8_t* dst = vm_host_range(ea, len);
    if (!dst) return false;
    if (len) memcpy(dst, src, len);
    return true;
}

bool vm_copy_from_guest(void* dst, uint64_t ea, uint64_t len) {
    const uint8_t* src = vm_host_range(ea, len);
    if (!src) return false;
    if (len) memcpy(dst, src, len);
    return true;
}

bool vm_fill_guest(uint64_t ea, uint8_t value, uint64_t len) {
    uint8_t* dst = vm_host_range(ea, len);
    if (!dst) return false;
    if (len) memset(dst, value, len);
    return true;
}

bool vm_zero_guest(uint64_t ea, uint64_t len) {
    uint8_t* dst = vm_host_range(ea, len);
    if (!dst) return false;
    const uint64_t page = host_page_size();
    uintptr_t start = (uintptr_t)dst, end = start + len;
    uintptr_t first = (start + page - 1) & ~(uintptr_t)(page - 1), last = end & ~(uintptr_t)(page - 1);
    if (first < last && madvise((void*)first, last - first, MADV_DONTNEED) == 0) {
        memset(dst, 0, first - start);
        memset((void*)last, 0, end - last);
    } else {
        memset(dst, 0, len);
    }
    return true;
}

// Any of these switches asks for every generated load to reach the access
// functions, where the read diagnostics live.
static const char* const k_read_switches[] = {
    "PPU_RWATCH", "PPU_FORCE_READ_ADDR", "COMPAT_RWATCH", "PPU_RVAL",
    "PPU_RVAL64", "PPU_HOTMAP", "PPU_HOTREAD", "PPU_SPINBT",
};

VmInlineInit::VmInlineInit() {
    uint32_t inline_ok = 1;
    for (const char* name : k_read_switches)
        if (ps3_env_text(name)) inline_ok = 0;
    vm_inline_ok = inline_ok;
    s_vm_write_watch_enabled = (ps3_env_text("PPU_WVAL") || ps3_env_text("PPU_WWATCH")) ? 1 : 0;
    vm_store_steps_set(VM_STORE_STEP_WATCH, s_vm_write_watch_enabled != 0);
}

static VmInlineInit s_vm_inline_init;
// The loader's image ranges are released at exit.
[[maybe_unused]] static const int s_image_ranges_at_exit = atexit(ppu_image_ranges_destroy);
