/*
 * Hashes a function name and the fixed suffix into its NID, and finds or claims a NID's slot in an
 * index. Claiming writes only the key, so the slot still counts as empty until the caller stores a
 * non-zero value.
 */
#include "runtime/core/ps3_nid.h"

#include <cstring>

#include "platform/host_hash.h"

const uint8_t PS3_NID_SUFFIX[16] = {
    0x67, 0x59, 0x65, 0x99, 0x04, 0x25, 0x04, 0x90,
    0x56, 0x64, 0x27, 0x49, 0x94, 0x89, 0x74, 0x1A,
};

uint32_t ps3_compute_nid(const char* name) {
    host_sha1_ctx c;
    uint8_t d[20];
    host_sha1_init(&c);
    host_sha1_update(&c, name, strlen(name));
    host_sha1_update(&c, PS3_NID_SUFFIX, sizeof PS3_NID_SUFFIX);
    host_sha1_final(&c, d);
    // A digest starting 01 02 03 04 gives 0x04030201.
    return (uint32_t)d[0] | (uint32_t)d[1] << 8 | (uint32_t)d[2] << 16 | (uint32_t)d[3] << 24;
}

uint32_t* ps3_nid_index_slot(ps3_nid_index* ix, uint32_t nid) {
    uint32_t mask = (1u << ix->bits) - 1;
    uint32_t slot = ps3_nid_index_first(ix, nid);
    for (uint32_t i = 0; i <= mask; i++) {
        if (ix->vals[slot] == 0 || ix->keys[slot] == nid) {
            ix->keys[slot] = nid;
            return &ix->vals[slot];
        }
        slot = (slot + 1) & mask;
    }
    return nullptr;
}
