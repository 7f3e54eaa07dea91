/*
 * Computes SHA-1, SHA-256 and CRC-32 and writes digests as hexadecimal text. Both SHA digests run
 * through the same buffering and padding templates, which take the block function as a parameter;
 * a context carries the chaining words, the byte count and the unfinished block between calls. The
 * order is init, any number of updates, then final, which changes the context, so a new message
 * needs init again. The one-call forms do this on a context of their own.
 */
#include "platform/host_hash.h"

#include <array>

#include <cstring>

namespace {

// n must be 1..31 in both rotations: 0 would shift by 32, which is undefined for a 32-bit value.
inline uint32_t rol(uint32_t v, int n) { return (v << n) | (v >> (32 - n)); }
inline uint32_t ror(uint32_t v, int n) { return (v >> n) | (v << (32 - n)); }

inline uint32_t load_be32(const uint8_t* p) {
    // The casts come before the shifts because a byte is promoted to int, and 0x80 << 24 does not
    // fit one. Reading bytewise also works at any alignment and byte order: 01 02 03 04 gives
    // 0x01020304.
    return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3];
}

void sha1_block(uint32_t h[5], const uint8_t* p) {
    uint32_t w[80];
    for (int i = 0; i < 16; i++) w[i] = load_be32(p + 4 * i);
    // Each further word mixes four earlier ones, so w[16] comes from w[13], w[8], w[2] and w[0].
    for (int i = 16; i < 80; i++) w[i] = rol(w[i - 3] ^ w[i - 8] ^ w[i - 14] ^ w[i - 16], 1);
    uint32_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4];
    for (int i = 0; i < 80; i++) {
        uint32_t f, k;
        if (i < 20) { f = (b & c) | (~b & d); k = 0x5A827999; }
        else if (i < 40) { f = b ^ c ^ d; k = 0x6ED9EBA1; }
        else if (i < 60) { f = (b & c) | (b & d) | (c & d); k = 0x8F1BBCDC; }
        else { f = b ^ c ^ d; k = 0xCA62C1D6; }
        uint32_t t = rol(a, 5) + f + e + k + w[i];
        // Shifts the words along by one. t is computed beforehand, and the assignments run from e
        // back to a so that none reads a value already overwritten.
        e = d; d = c; c = rol(b, 30); b = a; a = t;
    }
    h[0] += a; h[1] += b; h[2] += c; h[3] += d; h[4] += e;
}

const uint32_t k_sha256_k[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2,
};

void sha256_block(uint32_t h[8], const uint8_t* p) {
    uint32_t w[64];
    for (int i = 0; i < 16; i++) w[i] = load_be32(p + 4 * i);
    for (int i = 16; i < 64; i++) {
        const uint32_t s0 = ror(w[i - 15], 7) ^ ror(w[i - 15], 18) ^ (w[i - 15] >> 3);
        const uint32_t s1 = ror(w[i - 2], 17) ^ ror(w[i - 2], 19) ^ (w[i - 2] >> 10);
        w[i] = w[i - 16] + s0 + w[i - 7] + s1;
    }
    // The eighth working word is called k because h is the state array.
    uint32_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4], f = h[5], g = h[6], k = h[7];
    for (int i = 0; i < 64; i++) {
        const uint32_t t1 = k + (ror(e, 6) ^ ror(e, 11) ^ ror(e, 25)) + ((e & f) ^ (~e & g)) + k_sha256_k[i] + w[i];
        const uint32_t t2 = (ror(a, 2) ^ ror(a, 13) ^ ror(a, 22)) + ((a & b) ^ (a & c) ^ (b & c));
        // e needs the old d and a comes last, so the order matters here too.
        k = g; g = f; f = e; e = d + t1; d = c; c = b; b = a; a = t1 + t2;
    }
    h[0] += a; h[1] += b; h[2] += c; h[3] += d; h[4] += e; h[5] += f; h[6] += g; h[7] += k;
}

// Both digests share the Merkle-Damgard framing: 64-byte blocks, then 0x80,
// zeros to 56 mod 64 and the bit length, big-endian.
template <typename Ctx, void (*Block)(uint32_t*, const uint8_t*)>
void md_update(Ctx* c, const void* data, size_t len) {
    const uint8_t* p = static_cast<const uint8_t*>(data);
    // Counts message bytes; md_final turns the total into bits.
    c->length += len;
    // Completes a block left over from earlier calls. With 60 bytes held and 10 arriving, 4 fill
    // the block, it is processed, and the other 6 are kept below.
    if (c->used) {
        size_t n = 64 - c->used;
        if (n > len) n = len;
        memcpy(c->block + c->used, p, n);
        c->used += (uint32_t)n;
        p += n;
        len -= n;
        if (c->used < 64) return;
        Block(c->h, c->block);
        c->used = 0;
    }
    // Whole blocks are read straight from the caller's memory without a copy.
    for (; len >= 64; p += 64, len -= 64) Block(c->h, p);
    // Fewer than 64 bytes remain, so used is 0..63 between calls, which the padding in md_final
    // relies on.
    memcpy(c->block, p, len);
    c->used = (uint32_t)len;
}

// Pads through md_update, then writes the state big-endian: 5 words make 20 bytes, 8 make 32.
template <typename Ctx, void (*Block)(uint32_t*, const uint8_t*), int Words>
void md_final(Ctx* c, uint8_t* digest) {
    // Taken before the padding goes through md_update, which adds to length.
    const uint64_t bits = c->length * 8;
    uint8_t pad[72] = {0x80};
    // Always at least 1, for the 0x80 byte. "abc" has used 3, so 53 bytes plus the 8 of length
    // fill one block. With used 56 the length no longer fits and padlen is 64, which with the 8
    // length bytes exactly fills pad.
    const size_t padlen = (c->used < 56 ? 56 : 120) - c->used;
    for (int i = 0; i < 8; i++) pad[padlen + i] = (uint8_t)(bits >> (56 - 8 * i));
    md_update<Ctx, Block>(c, pad, padlen + 8);
    for (int i = 0; i < Words; i++) {
        digest[4 * i] = (uint8_t)(c->h[i] >> 24);
        digest[4 * i + 1] = (uint8_t)(c->h[i] >> 16);
        digest[4 * i + 2] = (uint8_t)(c->h[i] >> 8);
        digest[4 * i + 3] = (uint8_t)c->h[i];
    }
}

}  // namespace

void host_sha1_init(host_sha1_ctx* c) {
    static const uint32_t k_iv[5] = {0x67452301, 0xEFCDAB89, 0x98BADCFE, 0x10325476, 0xC3D2E1F0};
    memcpy(c->h, k_iv, sizeof k_iv);
    c->length = 0;
    // used at 0 marks the block as empty, so its bytes need no clearing.
    c->used = 0;
}

void host_sha1_update(host_sha1_ctx* c, const void* data, size_t len) {
    md_update<host_sha1_ctx, sha1_block>(c, data, len);
}

void host_sha1_final(host_sha1_ctx* c, uint8_t digest[20]) { md_final<host_sha1_ctx, sha1_block, 5>(c, digest); }

void host_sha1(const void* data, size_t len, uint8_t digest[20]) {
    host_sha1_ctx c;
    host_sha1_init(&c);
    host_sha1_update(&c, data, len);
    host_sha1_final(&c, digest);
}

void host_sha256_init(host_sha256_ctx* c) {
    static const uint32_t k_iv[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                     0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
    memcpy(c->h, k_iv, sizeof k_iv);
    c->length = 0;
    c->used = 0;
}

void host_sha256_update(host_sha256_ctx* c, const void* data, size_t len) {
    md_update<host_sha256_ctx, sha256_block>(c, data, len);
}

void host_sha256_final(host_sha256_ctx* c, uint8_t digest[32]) {
    md_final<host_sha256_ctx, sha256_block, 8>(c, digest);
}

void host_sha256(const void* data, size_t len, uint8_t digest[32]) {
    host_sha256_ctx c;
    host_sha256_init(&c);
    host_sha256_update(&c, data, len);
    host_sha256_final(&c, digest);
}

uint32_t host_crc32(const void* data, size_t len) {
    // Built on the first call; C++ makes the initialization of a local static safe across threads.
    static const auto k_table = [] {
        std::array<uint32_t, 256> t{};
        for (uint32_t i = 0; i < 256; i++) {
            uint32_t c = i;
            // Eight steps, one for each bit of the index, lowest bit first.
            for (int k = 0; k < 8; k++) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            t[i] = c;
        }
        return t;
    }();
    const uint8_t* p = static_cast<const uint8_t*>(data);
    // Starts from all ones and is inverted at the end, so empty input gives 0.
    uint32_t c = 0xFFFFFFFFu;
    for (size_t i = 0; i < len; i++) c = k_table[(c ^ p[i]) & 0xFF] ^ (c >> 8);
    return c ^ 0xFFFFFFFFu;
}

// out needs 2 * len + 1 bytes: 41 for SHA-1, 65 for SHA-256. The high half of a byte comes first,
// so 0xAF gives "af".
void host_hash_hex(const uint8_t* digest, size_t len, char* out) {
    static const char k_digits[] = "0123456789abcdef";
    for (size_t i = 0; i < len; i++) {
        out[2 * i] = k_digits[digest[i] >> 4];
        out[2 * i + 1] = k_digits[digest[i] & 15];
    }
    out[2 * len] = 0;
}
