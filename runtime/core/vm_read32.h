// The body of vm_read32, shared by the access function (diagnostic hooks
// compiled in) and by a hook-free copy that the benchmark measures it
// against. Nothing else includes this header.
#pragma once

#include <cstdint>
#include <cstring>

#include "runtime/core/diag_hooks.h"
#include "runtime/core/vm.h"

// Per thread and per load width: the previous EA and how often it repeated.
struct vm_spin_state {
    uint32_t ea;
    uint32_t count;
};
extern constinit thread_local vm_spin_state t_vm_spin32;

constexpr uint32_t VM_SPIN_REPORT_REPEATS = 200000;

// True once per 200,000 consecutive repeats of the same EA.
static inline bool vm_spin_repeat(vm_spin_state& s, uint32_t ea) {
    if (s.ea != ea) {
        s.ea = ea;
        s.count = 0;
        return false;
    }
    if (__builtin_expect(++s.count < VM_SPIN_REPORT_REPEATS, 1)) return false;
    s.count = 0;
    return true;
}

// The slow parts, out of line.
[[gnu::cold]] uint32_t vm_load32_outside(uint32_t ea, const void* caller);
[[gnu::cold]] uint32_t vm_read32_watched(uint32_t ea, const uint8_t* p, const void* caller);
[[gnu::cold]] uint32_t vm_read32_refpoll(uint32_t ea, const uint8_t* p);
[[gnu::cold]] void vm_spin_report32(uint32_t ea, uint32_t value);

template <bool kDiagHooks>
inline uint32_t vm_read32_body(uint64_t ea64, const void* caller) {
    uint32_t ea = (uint32_t)ea64;
    const uint8_t* p = vm_generated_range(ea, 4);
    if (__builtin_expect(!p, 0)) return vm_load32_outside(ea, caller);
    uint32_t v;
    if (kDiagHooks && __builtin_expect(ea < vm_read_hook_floor(), 0)) {
        v = vm_read32_watched(ea, p, caller);
    } else if (__builtin_expect(ea == ppu_hle_inject_base + VM_GCM_REF_WORD_OFFSET, 0)) {
        v = vm_read32_refpoll(ea, p);
    } else {
        memcpy(&v, p, 4);
        v = vm_bswap32(v);
    }
    if (__builtin_expect(vm_spin_repeat(t_vm_spin32, ea), 0)) vm_spin_report32(ea, v);
    return v;
}
