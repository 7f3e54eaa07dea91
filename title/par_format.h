// PAR packs of GTF textures as the patchers read them: magic "PAR\x02",
// file count at 8, file offsets from 16, 32-byte names at 16 + 4n rounded up
// to 16; a GTF's texel offset at 16, texel size at 20, format at 24.
#pragma once

#include <cstddef>
#include <cstdint>

namespace telvoro {

constexpr size_t kParMin = 256, kGtfHeader = 36, kParNameSize = 32;
constexpr uint8_t kGtfDxt1 = 0x86, kGtfDxt3 = 0x87, kGtfDxt5 = 0x88, kGtfDxt5Linear = 0xA8;

bool par_magic_ok(const uint8_t* par, size_t len);
uint32_t par_file_count(const uint8_t* par);
// The offset of the first name: 16 + 4n rounded up to 16, in 64 bits.
uint64_t par_names_at(uint32_t count);

// File k's texels when it is a usable GTF: its offset word, its header and
// its texel data lie inside the pack, the size is non-zero and the format
// is one of `formats` (count `nformats`). Null otherwise.
struct GtfTexels {
    uint8_t* data;
    size_t size;
    uint8_t format;
};
GtfTexels par_gtf(uint8_t* par, size_t len, uint32_t k, const uint8_t* formats, size_t nformats);
inline GtfTexels par_gtf(uint8_t* par, size_t len, uint32_t k, uint8_t format) {
    return par_gtf(par, len, k, &format, 1);
}

}  // namespace telvoro
