// The cellUsbd firmware library: logical device drivers are accepted and
// kept, but no device is ever reported, so none is probed or attached.
#include <cstdio>
#include <cstring>
#include <mutex>

#include "runtime/core/cell_result.h"
#include "runtime/core/hle_registry.h"
#include "runtime/core/vm.h"
#include "runtime/core/vm_access.h"

// Keeps a small list of driver records behind one lock and answers as a USB stack with nothing
// plugged in. Init empties the list and opens the library, and the register, unregister and device
// list calls are refused until then. End only closes it again. The pipe calls look at no state and
// return a fixed error.
#define PS3_HLE_LIBRARY "cellUsbd"

namespace {

constexpr int32_t k_ldd_max = 8;

std::mutex s_lock;
bool s_initialized;
int32_t s_ldd_count;
uint32_t s_ldd_ops[k_ldd_max];

uint64_t code(uint32_t c) { return cell_plain_code(c); }

// The driver's name for the log: at most 63 bytes of the guest string the
// operations record's first word points to, "?" when that word is 0 or
// either lies outside guest memory.
void ldd_name(uint32_t ops, char out[64]) {
    // The fallback goes in first, so each early return leaves a terminated string in out.
    snprintf(out, 64, "%s", "?");
    const uint8_t* rec = vm_host_range(ops, 4);
    if (!rec) return;
    uint32_t name_be;
    memcpy(&name_be, rec, 4);
    const uint32_t name = vm_bswap32(name_be);
    if (name == 0 || !vm_host_range(name, 1)) return;
    size_t n = 0;
    while (n < 63) {
        // Checked byte by byte, so a string that runs up to the edge of guest memory is cut there.
        // The 64-bit sum cannot wrap back to address 0.
        const uint8_t* c = vm_host_range((uint64_t)name + n, 1);
        if (!c || *c == 0) break;
        out[n++] = (char)*c;
    }
    out[n] = 0;
}

}  // namespace

uint64_t cellUsbdInit(PS3_HLE_PARAMS) {
    printf("[cellUsbd] Init()\n");
    std::lock_guard<std::mutex> g(s_lock);
    if (s_initialized) return code(CELL_USBD_ERROR_ALREADY_INITIALIZED);
    // Entries left from before an End are dropped here, since End leaves the count alone.
    s_ldd_count = 0;
    s_initialized = true;
    return CELL_OK;
}

uint64_t cellUsbdEnd(PS3_HLE_PARAMS) {
    printf("[cellUsbd] End()\n");
    std::lock_guard<std::mutex> g(s_lock);
    s_initialized = false;
    return CELL_OK;
}

uint64_t cellUsbdRegisterLdd(uint64_t r3, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
    const uint32_t ops = (uint32_t)r3;
    char name[64];
    if (ops == 0)
        snprintf(name, sizeof name, "%s", "null");
    else
        ldd_name(ops, name);
    printf("[cellUsbd] RegisterLdd(%s)\n", name);
    std::lock_guard<std::mutex> g(s_lock);
    if (!s_initialized) return code(CELL_USBD_ERROR_NOT_INITIALIZED);
    // A ninth driver gets the same error as a null record. The same record registered twice takes
    // two slots.
    if (ops == 0 || s_ldd_count == k_ldd_max) return code(CELL_USBD_ERROR_INVALID_PARAM);
    s_ldd_ops[s_ldd_count++] = ops;
    return CELL_OK;
}

uint64_t cellUsbdUnregisterLdd(uint64_t r3, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                               uint64_t) {
    const uint32_t ops = (uint32_t)r3;
    std::lock_guard<std::mutex> g(s_lock);
    if (!s_initialized) return code(CELL_USBD_ERROR_NOT_INITIALIZED);
    for (int32_t i = 0; i < s_ldd_count; i++) {
        if (s_ldd_ops[i] != ops) continue;
        // Closes the gap and keeps the order: removing index 1 of 5 moves the 3 entries behind it.
        // Only the first match goes, and an unknown record still returns CELL_OK.
        memmove(&s_ldd_ops[i], &s_ldd_ops[i + 1], sizeof s_ldd_ops[0] * (size_t)(s_ldd_count - i - 1));
        s_ldd_count--;
        break;
    }
    return CELL_OK;
}

uint64_t cellUsbdGetDeviceList(uint64_t, uint64_t, uint64_t r5, uint64_t, uint64_t, uint64_t, uint64_t,
                               uint64_t) {
    {
        std::lock_guard<std::mutex> g(s_lock);
        if (!s_initialized) return code(CELL_USBD_ERROR_NOT_INITIALIZED);
    }
    if ((uint32_t)r5 == 0) return code(CELL_USBD_ERROR_INVALID_PARAM);
    vm_hle_write32((uint32_t)r5, 0);
    return CELL_OK;
}

uint64_t cellUsbdOpenPipe(PS3_HLE_PARAMS) { return code(CELL_USBD_ERROR_NO_PIPE_OPEN); }
uint64_t cellUsbdClosePipe(PS3_HLE_PARAMS) { return code(CELL_USBD_ERROR_NO_PIPE); }
uint64_t cellUsbdBulkTransfer(PS3_HLE_PARAMS) { return code(CELL_USBD_ERROR_NO_PIPE); }
uint64_t cellUsbdControlTransfer(PS3_HLE_PARAMS) { return code(CELL_USBD_ERROR_NO_PIPE); }
