// FNV-1a: each byte is XORed into the hash, which is then multiplied by the
// prime. Name hashes, cache keys and fingerprints across the runtime are
// built on this one step; each caller picks its own starting value.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr uint32_t FNV32_BASIS = 0x811C9DC5u;
constexpr uint32_t FNV32_PRIME = 0x01000193u;
constexpr uint64_t FNV64_BASIS = 0xCBF29CE484222325ull;
constexpr uint64_t FNV64_PRIME = 0x100000001B3ull;

// Mixes n bytes into h.
static inline uint32_t fnv1a32(uint32_t h, const void* data, size_t n) {
    const uint8_t* p = static_cast<const uint8_t*>(data);
    for (size_t i = 0; i < n; i++) h = (h ^ p[i]) * FNV32_PRIME;
    return h;
}

static inline uint64_t fnv1a64(uint64_t h, const void* data, size_t n) {
    const uint8_t* p = static_cast<const uint8_t*>(data);
    for (size_t i = 0; i < n; i++) h = (h ^ p[i]) * FNV64_PRIME;
    return h;
}

// Mixes the bytes of a NUL-terminated string into h.
static inline uint32_t fnv1a32_str(uint32_t h, const char* s) {
    for (; *s; s++) h = (h ^ static_cast<uint8_t>(*s)) * FNV32_PRIME;
    return h;
}
