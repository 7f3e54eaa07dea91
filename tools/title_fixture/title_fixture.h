// Fixture writer for the title's data formats: D00 archive pairs, PAR packs
// of GTF textures, DXT blocks and synthetic store images. Written from the
// formats alone, for tests and the demo's build; it shares no code with the
// runtime's readers, so a reader fault does not hide in both.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace title_fixture {

using bytes = std::vector<uint8_t>;

inline void put_be32(bytes& b, size_t at, uint32_t v) {
    if (b.size() < at + 4) b.resize(at + 4);
    b[at] = (uint8_t)(v >> 24), b[at + 1] = (uint8_t)(v >> 16), b[at + 2] = (uint8_t)(v >> 8), b[at + 3] = (uint8_t)v;
}
inline uint32_t get_be32(const bytes& b, size_t at) {
    return (uint32_t)b[at] << 24 | (uint32_t)b[at + 1] << 16 | (uint32_t)b[at + 2] << 8 | b[at + 3];
}
inline size_t align16(size_t v) { return (v + 15) / 16 * 16; }

// A small deterministic generator, so fixtures are the same on every run.
struct rng {
    uint64_t s;
    explicit rng(uint64_t seed) : s(seed * 0x9E3779B97F4A7C15ull + 1) {}
    uint32_t next() {
        s ^= s << 13, s ^= s >> 7, s ^= s << 17;
        return (uint32_t)(s >> 11);
    }
};

// One DXT1 block: colours little-endian, then the 32-bit index word.
inline bytes dxt1_block(uint16_t c0, uint16_t c1, uint32_t indices) {
    return {(uint8_t)c0, (uint8_t)(c0 >> 8), (uint8_t)c1, (uint8_t)(c1 >> 8),
            (uint8_t)indices, (uint8_t)(indices >> 8), (uint8_t)(indices >> 16), (uint8_t)(indices >> 24)};
}

// `size` bytes of seeded DXT data: every byte drawn from `seed`, so end
// points, alpha and indices are all varied.
inline bytes dxt_texels(size_t size, uint64_t seed) {
    rng r(seed);
    bytes out(size);
    for (size_t i = 0; i < size; i++) out[i] = (uint8_t)r.next();
    return out;
}

// A GTF file: a 128-byte header (texel offset at 16, size at 20, format at
// 24), then the texels.
inline bytes gtf(uint8_t format, const bytes& texels) {
    bytes out(128, 0);
    put_be32(out, 0, 0x02020000);
    put_be32(out, 16, 128);
    put_be32(out, 20, (uint32_t)texels.size());
    out[24] = format;
    out.insert(out.end(), texels.begin(), texels.end());
    return out;
}

// A PAR pack: "PAR\x02", the file count at 8, file offsets from 16, 32-byte
// names at 16 + 4n rounded up to 16, then the files on 16-byte boundaries;
// at least 256 bytes.
inline bytes par(const std::vector<std::pair<std::string, bytes>>& files) {
    const size_t n = files.size();
    const size_t names = align16(16 + 4 * n);
    bytes out(align16(names + 32 * n), 0);
    out[0] = 'P', out[1] = 'A', out[2] = 'R', out[3] = 0x02;
    put_be32(out, 8, (uint32_t)n);
    for (size_t i = 0; i < n; i++) {
        const std::string& name = files[i].first;
        memcpy(out.data() + names + 32 * i, name.data(), name.size() < 32 ? name.size() : 32);
        out.resize(align16(out.size()));
        put_be32(out, 16 + 4 * i, (uint32_t)out.size());
        out.insert(out.end(), files[i].second.begin(), files[i].second.end());
    }
    if (out.size() < 256) out.resize(256, 0);
    return out;
}

// A D00 pair: the index (magic "PAA\0", count at 8, table offset 32 at 12,
// entries of 16 bytes from 32, stored offsets at 32 + 16n, then the names)
// and the archive (a 16-byte header, each entry's data on a 16-byte boundary
// after the previous one). The stored offsets are those running sums.
struct d00_pair {
    bytes index, archive;
    std::vector<uint64_t> offsets;
};

inline d00_pair d00(const std::vector<std::pair<std::string, bytes>>& entries) {
    d00_pair p;
    const size_t n = entries.size();
    p.index.assign(32 + 20 * n, 0);
    p.index[0] = 'P', p.index[1] = 'A', p.index[2] = 'A', p.index[3] = 0;
    put_be32(p.index, 8, (uint32_t)n);
    put_be32(p.index, 12, 32);
    p.archive.assign(16, 0);
    p.archive[0] = 'A', p.archive[1] = 'R', p.archive[2] = 'C', p.archive[3] = 0;
    for (size_t i = 0; i < n; i++) {
        const size_t name_at = p.index.size();
        p.index.insert(p.index.end(), entries[i].first.begin(), entries[i].first.end());
        p.index.push_back(0);
        put_be32(p.index, 32 + 16 * i, (uint32_t)name_at);
        put_be32(p.index, 32 + 16 * i + 4, (uint32_t)entries[i].second.size());
        p.archive.resize(align16(p.archive.size()));
        put_be32(p.index, 32 + 16 * n + 4 * i, (uint32_t)p.archive.size());
        p.offsets.push_back(p.archive.size());
        p.archive.insert(p.archive.end(), entries[i].second.begin(), entries[i].second.end());
    }
    return p;
}

// A store image: `size` bytes of seeded noise (the game's tables as far as
// the patches care), with the base slots' species numbers set.
inline bytes store_image(size_t size, uint64_t seed, const uint32_t (&species)[38]) {
    rng r(seed);
    bytes img(size);
    for (size_t i = 0; i < size; i += 4) {
        const uint32_t v = r.next();
        for (size_t k = 0; k < 4 && i + k < size; k++) img[i + k] = (uint8_t)(v >> (8 * k));
    }
    for (size_t n = 0; n < 38; n++) put_be32(img, 0x624920 + 20 * n, species[n]);
    return img;
}

inline void write_file(const std::string& path, const bytes& b) {
    if (FILE* f = fopen(path.c_str(), "wb")) {
        if (!b.empty()) fwrite(b.data(), 1, b.size(), f);
        fclose(f);
    }
}

}  // namespace title_fixture
