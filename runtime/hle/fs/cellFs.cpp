// The cellFs firmware library.
//
// The plain rows of the file functions are in cellFs_registry.cpp.
#include <cstring>

#include "runtime/core/cell_result.h"
#include "runtime/core/hle_registry.h"
#include "runtime/core/vm.h"
#include "runtime/hle/fs/cellFs.h"
#include "runtime/hle/fs/vfs_path.h"

#define PS3_HLE_LIBRARY "cellFs"

// Guest forms of the mapping calls: texts at guest addresses; the
// translation goes to the guest buffer r4 of r5 bytes.
bool guest_text(uint64_t ea, char* out, size_t cap) {
    for (size_t i = 0; i < cap; i++) {
        if (!vm_copy_from_guest(&out[i], ea + i, 1)) return false;
        if (out[i] == '\0') return true;
    }
    return false;
}

uint64_t hle_cellfs_set_root_path(uint64_t r3, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
    char root[1024];
    if (guest_text(r3, root, sizeof root)) cellfs_set_root_path(root);
    return CELL_OK;
}

uint64_t hle_cellfs_add_path_mapping(uint64_t r3, uint64_t r4, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                     uint64_t) {
    char prefix[128], target[1024];
    if (guest_text(r3, prefix, sizeof prefix) && guest_text(r4, target, sizeof target))
        cellfs_add_path_mapping(prefix, target);
    return CELL_OK;
}

uint64_t hle_cellfs_translate_path(uint64_t r3, uint64_t r4, uint64_t r5, uint64_t, uint64_t, uint64_t, uint64_t,
                                   uint64_t) {
    char guest[1024], host[1024];
    const uint64_t cap = r5 < sizeof host ? r5 : sizeof host;
    const uint64_t fail = (uint64_t)(int64_t)-1;
    if (cap == 0) return fail;
    if (!guest_text(r3, guest, sizeof guest)) return fail;
    host[0] = '\0';
    if (cellfs_translate_path(guest, host, (size_t)cap) != 0) return fail;
    vm_copy_to_guest(r4, host, strlen(host) + 1);
    return CELL_OK;
}
