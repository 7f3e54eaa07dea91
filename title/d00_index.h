// The one reader of the D00.BIN index: magic "PAA\0", the entry count at 8,
// entries of 16 bytes from byte 32 (name offset, size), then the stored
// archive offsets, one u32 per entry, at 32 + 16n. The word at 12 is not
// relied on. All sums are taken in 64 bits, so no count can wrap them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace telvoro {

constexpr uint32_t kD00EntryBase = 32, kD00EntrySize = 16;

struct D00Index {
    const uint8_t* data;
    size_t size;
};

// Magic and a non-zero count.
bool d00_index_header_ok(D00Index ix);
uint32_t d00_index_count(D00Index ix);
// True when the entry table (32 + 16n) fits; with `offsets`, the table of
// stored offsets too (32 + 20n).
bool d00_index_holds(D00Index ix, bool offsets);
uint32_t d00_entry_size(D00Index ix, uint32_t i);
uint32_t d00_entry_stored_offset(D00Index ix, uint32_t i);
// The entry's name, bounded by the end of the index; empty when its offset
// lies outside. `terminated` tells whether a NUL ended it inside the index.
std::string_view d00_entry_name(D00Index ix, uint32_t i, bool* terminated = nullptr);
// Where the next entry's data starts when entries are laid out one after
// another from byte 16, each on a 16-byte boundary.
constexpr uint64_t kD00FirstData = 16;
inline uint64_t d00_next_running(uint64_t offset, uint32_t size) { return (offset + size + 15) & ~15ull; }

uint32_t d00_be32(const uint8_t* p);
void d00_put_be32(uint8_t* p, uint32_t v);

}  // namespace telvoro
