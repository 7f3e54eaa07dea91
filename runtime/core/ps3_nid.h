// Firmware function identifiers (NIDs), made from the SHA-1 digest of
// platform/host_hash.h, and a small map keyed by NID for the registries
// that look them up on every firmware call.
#pragma once

#include <cstddef>
#include <cstdint>

// The platform's fixed suffix: a NID is the first four bytes, read
// little-endian, of SHA-1(name || suffix).
extern const uint8_t PS3_NID_SUFFIX[16];

// The NID of a NUL-terminated function name.
uint32_t ps3_compute_nid(const char* name);

// Open-addressed map from NIDs to non-zero 32-bit values. Filled during
// start-up only and read without locks afterwards; the arrays are the
// owner's, sized so that they never fill (2^bits slots, zero at start).
struct ps3_nid_index {
    uint32_t* keys;
    uint32_t* vals;   // 0 marks an empty slot
    uint32_t bits;
};

static inline uint32_t ps3_nid_index_first(const ps3_nid_index* ix, uint32_t nid) {
    return (nid * 0x9E3779B1u) >> (32 - ix->bits);
}

// The value stored for nid, 0 when none.
static inline uint32_t ps3_nid_index_get(const ps3_nid_index* ix, uint32_t nid) {
    uint32_t mask = (1u << ix->bits) - 1;
    uint32_t slot = ps3_nid_index_first(ix, nid);
    for (uint32_t i = 0; i <= mask; i++) {
        uint32_t v = ix->vals[slot];
        if (v == 0) return 0;
        if (ix->keys[slot] == nid) return v;
        slot = (slot + 1) & mask;
    }
    return 0;
}

// The value slot of nid, claimed (with value 0) when nid is new; the caller
// stores a non-zero value into a claimed slot at once. Null when full.
uint32_t* ps3_nid_index_slot(ps3_nid_index* ix, uint32_t nid);
