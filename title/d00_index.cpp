/*
 * Decodes big-endian fields in place from the caller's index bytes and writes single words back,
 * keeping no state. The size and stored-offset accessors check no bounds, so callers first need
 * d00_index_header_ok and d00_index_holds to pass, and must keep i below the count. The name
 * lookup bounds the name itself but still needs the entry table to fit.
 */
#include "title/d00_index.h"

#include <cstring>

namespace telvoro {

uint32_t d00_be32(const uint8_t* p) {
    return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3];
}

void d00_put_be32(uint8_t* p, uint32_t v) {
    p[0] = (uint8_t)(v >> 24);
    p[1] = (uint8_t)(v >> 16);
    p[2] = (uint8_t)(v >> 8);
    p[3] = (uint8_t)v;
}

bool d00_index_header_ok(D00Index ix) {
    return ix.data && ix.size >= 12 && memcmp(ix.data, "PAA\0", 4) == 0 && d00_be32(ix.data + 8) != 0;
}

uint32_t d00_index_count(D00Index ix) { return ix.size >= 12 ? d00_be32(ix.data + 8) : 0; }

bool d00_index_holds(D00Index ix, bool offsets) {
    const uint64_t n = d00_index_count(ix);
    // Two entries need 64 bytes, or 72 with the stored offsets.
    const uint64_t need = kD00EntryBase + (offsets ? 20 : 16) * n;
    return ix.size >= need;
}

uint32_t d00_entry_size(D00Index ix, uint32_t i) {
    return d00_be32(ix.data + kD00EntryBase + (uint64_t)kD00EntrySize * i + 4);
}

uint32_t d00_entry_stored_offset(D00Index ix, uint32_t i) {
    const uint64_t n = d00_index_count(ix);
    return d00_be32(ix.data + kD00EntryBase + 16 * n + 4 * (uint64_t)i);
}

std::string_view d00_entry_name(D00Index ix, uint32_t i, bool* terminated) {
    if (terminated) *terminated = false;
    const uint32_t at = d00_be32(ix.data + kD00EntryBase + (uint64_t)kD00EntrySize * i);
    // An offset outside the index leaves `terminated` false.
    if (at >= ix.size) return {};
    const char* s = (const char*)ix.data + at;
    const size_t room = ix.size - at;
    const void* nul = memchr(s, 0, room);
    if (terminated) *terminated = nul != nullptr;
    return std::string_view(s, nul ? (size_t)((const char*)nul - s) : room);
}

}  // namespace telvoro
