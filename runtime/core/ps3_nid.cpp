#include "runtime/core/ps3_nid.h"

#include <cstring>

const uint8_t PS3_NID_SUFFIX[16] = {
    0x67, 0x59, 0x65, 0x99, 0x04, 0x25, 0x04, 0x90,
    0x56, 0x64, 0x27, 0x49, 0x94, 0x89, 0x74, 0x1A,
};

static inline uint32_t rol(uint32_t v, int n) { return (v << n) | (v >> (32 - n)); }

static void sha1_block(uint32_t h[5], const uint8_t* p) {
    uint32_t w[80];
    for (int i = 0; i < 16; i++)
        w[i] = (uint32_t)p[4 * i] << 24 | (uint32_t)p[4 * i + 1] << 16 | (uint32_t)p[4 * i + 2] << 8 | p[4 * i + 3];
    for (int i = 16; i < 80; i++) w[i] = rol(w[i - 3] ^ w[i - 8] ^ w[i - 14] ^ w[i - 16], 1);
    uint32_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4];
    for (int i = 0; i < 80; i++) {
        uint32_t f, k;
        if (i < 20) { f = (b & c) | (~b & d); k = 0x5A827999; }
        else if (i < 40) { f = b ^ c ^ d; k = 0x6ED9EBA1; }
        else if (i < 60) { f = (b & c) | (b & d) | (c & d); k = 0x8F1BBCDC; }
        else { f = b ^ c ^ d; k = 0xCA62C1D6; }
        uint32_t t = rol(a, 5) + f + e + k + w[i];
        e = d; d = c; c = rol(b, 30); b = a; a = t;
    }
    h[0] += a; h[1] += b; h[2] += c; h[3] += d; h[4] += e;
}

void ps3_sha1_init(ps3_sha1_ctx* c) {
    c->h[0] = 0x67452301; c->h[1] = 0xEFCDAB89; c->h[2] = 0x98BADCFE; c->h[3] = 0x10325476; c->h[4] = 0xC3D2E1F0;
    c->length = 0;
    c->used = 0;
}

void ps3_sha1_update(ps3_sha1_ctx* c, const void* data, size_t len) {
    const uint8_t* p = static_cast<const uint8_t*>(data);
    c->length += len;
    while (len) {
        size_t n = 64 - c->used;
        if (n > len) n = len;
        memcpy(c->block + c->used, p, n);
        c->used += (uint32_t)n;
        p += n;
        len -= n;
        if (c->used == 64) {
            sha1_block(c->h, c->block);
            c->used = 0;
        }
    }
}

void ps3_sha1_final(ps3_sha1_ctx* c, uint8_t digest[20]) {
    uint64_t bits = c->length * 8;
    uint8_t pad[72] = {0x80};
    // Pad to 56 mod 64, then the message length in bits, big-endian.
    size_t padlen = (c->used < 56 ? 56 : 120) - c->used;
    for (int i = 0; i < 8; i++) pad[padlen + i] = (uint8_t)(bits >> (56 - 8 * i));
    ps3_sha1_update(c, pad, padlen + 8);
    for (int i = 0; i < 5; i++) {
        digest[4 * i] = (uint8_t)(c->h[i] >> 24);
        digest[4 * i + 1] = (uint8_t)(c->h[i] >> 16);
        digest[4 * i + 2] = (uint8_t)(c->h[i] >> 8);
        digest[4 * i + 3] = (uint8_t)c->h[i];
    }
}

void ps3_sha1(const void* data, size_t len, uint8_t digest[20]) {
    ps3_sha1_ctx c;
    ps3_sha1_init(&c);
    ps3_sha1_update(&c, data, len);
    ps3_sha1_final(&c, digest);
}

uint32_t ps3_compute_nid(const char* name) {
    ps3_sha1_ctx c;
    uint8_t d[20];
    ps3_sha1_init(&c);
    ps3_sha1_update(&c, name, strlen(name));
    ps3_sha1_update(&c, PS3_NID_SUFFIX, sizeof PS3_NID_SUFFIX);
    ps3_sha1_final(&c, d);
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
