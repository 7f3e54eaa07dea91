// Shared helpers of the lv2 object families.
#include "runtime/lv2/lv2_objects.h"

#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "runtime/core/switches.h"
#include "runtime/core/vm.h"

lv2_deadline lv2_deadline_after(uint64_t timeout_us) {
    if (timeout_us == 0) return {false, {}};
    // The clamp must come before the cast and the addition: the cap is about 2.8e17 nanoseconds,
    // well inside a signed 64-bit count, while an unclamped value could turn negative in the cast.
    if (timeout_us > LV2_TIMEOUT_CAP_US) timeout_us = LV2_TIMEOUT_CAP_US;
    return {true, std::chrono::steady_clock::now() + std::chrono::microseconds((int64_t)timeout_us)};
}

bool lv2_out_u32(uint64_t ea, uint32_t value) {
    if (ea == 0) return false;
    uint32_t be = vm_bswap32(value);
    return vm_copy_to_guest(ea, &be, sizeof be);
}

bool lv2_out_u64(uint64_t ea, uint64_t value) {
    if (ea == 0) return false;
    uint64_t be = vm_bswap64(value);
    return vm_copy_to_guest(ea, &be, sizeof be);
}

bool lv2_out_ok(uint64_t ea, uint64_t size) { return ea != 0 && vm_host_range(ea, size) != nullptr; }

// A failed read and a stored 0 look the same to the caller.
uint32_t lv2_in_u32(uint64_t ea) {
    uint32_t be = 0;
    return vm_copy_from_guest(&be, ea, sizeof be) ? vm_bswap32(be) : 0;
}

uint64_t lv2_in_u64(uint64_t ea) {
    uint64_t be = 0;
    return vm_copy_from_guest(&be, ea, sizeof be) ? vm_bswap64(be) : 0;
}

void lv2_in_name8(uint64_t ea, uint8_t out[8]) {
    memset(out, 0, 8);
    if (ea) vm_copy_from_guest(out, ea, 8);
}

// Each field is read on its own, so one outside guest memory becomes zero without discarding the
// others.
lv2_attr lv2_in_attr(uint64_t ea, uint32_t name_offset) {
    lv2_attr a = {0, 0, {}};
    if (ea) {
        a.protocol = lv2_in_u32(ea);
        a.word4 = lv2_in_u32(ea + 4);
        lv2_in_name8(ea + name_offset, a.name);
    }
    return a;
}

void lv2_name8_text(const uint8_t name[8], char out[9]) {
    int i = 0;
    // Stops at i = 8 at the latest, so the terminator fits in out[8].
    for (; i < 8 && name[i]; i++) out[i] = (name[i] >= 0x20 && name[i] <= 0x7E) ? (char)name[i] : '.';
    out[i] = '\0';
}

void lv2_in_cstr(uint64_t ea, char* out, uint32_t cap) {
    uint32_t n = 0;
    if (ea) {
        // One byte is kept for the terminator, so cap must be at least 1. Checking byte by byte
        // lets a string end right at the edge of guest memory.
        while (n + 1 < cap) {
            const uint8_t* p = vm_host_range(ea + n, 1);
            if (!p || !*p) break;
            out[n++] = (char)*p;
        }
    }
    out[n] = '\0';
}

bool lv2_verbose(void) {
    // Evaluated once, on the first call; later changes to the environment have no effect.
    static const bool on = [] {
        const char* v = ps3_env_text("PS3_VERBOSE");
        if (!v) return !isatty(2);
        return v[0] != '\0' && v[0] != '0';
    }();
    return on;
}
