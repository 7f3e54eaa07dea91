// The cellVpost firmware library: picture post-processors that keep their
// handles and answer their calls without touching a pixel.
#include <cstdint>
#include <cstdio>

#include "runtime/core/cell_result.h"
#include "runtime/core/hle_registry.h"
#include "runtime/core/vm_access.h"

namespace {

// Each handle is the index of a slot in a small static table. Init claims the lowest free slot,
// copies the guest's configuration into it and writes the index out; Exec accepts that index while
// the slot is in use and reports success without doing work. End clears the slot, so a later Init
// can give out the same number again.
constexpr uint32_t VPOST_SLOTS = 4;
constexpr uint32_t VPOST_CONFIG_BYTES = 16;

struct vpost_slot {
    uint32_t in_use;
    uint8_t config[VPOST_CONFIG_BYTES];  // kept; nothing reads it
};

vpost_slot s_handles[VPOST_SLOTS];

// The range test looks at all 64 bits before the array is indexed, so 0x100000000 is refused
// instead of being cut down to slot 0.
bool vpost_open(uint64_t h) { return h < VPOST_SLOTS && s_handles[h].in_use; }

}  // namespace

uint64_t cellVpostQuery(uint64_t, uint64_t out, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
    if (!(uint32_t)out) return CELL_VPOST_ERROR_ARG;
    vm_hle_write32((uint32_t)out, 0x100000);
    return CELL_OK;
}

uint64_t cellVpostInit(uint64_t config, uint64_t, uint64_t out, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
    puts("[cellVpost] Init()");
    if (!(uint32_t)config || !(uint32_t)out) return CELL_VPOST_ERROR_ARG;
    uint32_t h = 0;
    while (h < VPOST_SLOTS && s_handles[h].in_use) h++;
    if (h == VPOST_SLOTS) return CELL_VPOST_ERROR_BUSY;
    s_handles[h] = vpost_slot{};
    s_handles[h].in_use = 1;
    for (uint32_t i = 0; i < VPOST_CONFIG_BYTES; i++) s_handles[h].config[i] = vm_read8((uint32_t)config + i);
    vm_hle_write32((uint32_t)out, h);
    return CELL_OK;
}

uint64_t cellVpostEnd(uint64_t handle, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
    printf("[cellVpost] End(%u)\n", (uint32_t)handle);
    if (!vpost_open(handle)) return CELL_VPOST_ERROR_HANDLE;
    s_handles[handle] = vpost_slot{};
    return CELL_OK;
}

uint64_t cellVpostExec(uint64_t handle, uint64_t, uint64_t ctrl, uint64_t, uint64_t info, uint64_t, uint64_t,
                       uint64_t) {
    if (!vpost_open(handle)) return CELL_VPOST_ERROR_HANDLE;
    // The handle is judged first, so a closed handle with null addresses gives the handle error.
    if (!(uint32_t)ctrl || !(uint32_t)info) return CELL_VPOST_ERROR_ARG;
    return CELL_OK;
}
