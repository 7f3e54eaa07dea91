// The digests the runtime computes itself, so that it needs no crypto
// library: SHA-1 (FIPS 180-1; firmware function identifiers are made from
// it), SHA-256 (FIPS 180-4; the identity of the game's executable) and the
// CRC-32 of ISO 3309 (a PNG chunk's check value).
#pragma once

#include <cstddef>
#include <cstdint>

struct host_sha1_ctx {
    uint32_t h[5];
    uint64_t length;  // bytes hashed so far
    uint8_t block[64];
    uint32_t used;    // bytes waiting in block
};

void host_sha1_init(host_sha1_ctx* c);
void host_sha1_update(host_sha1_ctx* c, const void* data, size_t len);
void host_sha1_final(host_sha1_ctx* c, uint8_t digest[20]);
void host_sha1(const void* data, size_t len, uint8_t digest[20]);

struct host_sha256_ctx {
    uint32_t h[8];
    uint64_t length;  // bytes hashed so far
    uint8_t block[64];
    uint32_t used;    // bytes waiting in block
};

void host_sha256_init(host_sha256_ctx* c);
void host_sha256_update(host_sha256_ctx* c, const void* data, size_t len);
void host_sha256_final(host_sha256_ctx* c, uint8_t digest[32]);
void host_sha256(const void* data, size_t len, uint8_t digest[32]);

// The CRC-32 (polynomial 0xEDB88320, reflected, starting from and ended
// with all ones) of `len` bytes, as zlib's crc32 and PNG give it.
uint32_t host_crc32(const void* data, size_t len);

// The digest as lowercase hexadecimal text: 2 × len characters and a NUL.
void host_hash_hex(const uint8_t* digest, size_t len, char* out);
