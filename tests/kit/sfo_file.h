// Binary PARAM.SFO files for tests, built from their entries as written:
// keys and data follow the index in entry order, with no padding.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kt {

struct SfoEntry {
    std::string key;
    uint16_t format;     // 0x0004 raw, 0x0204 text, 0x0404 u32
    uint32_t used;       // the used length stored
    uint32_t data_off;   // ~0u: where the bytes are placed
    std::string bytes;   // the data stored (its size is the maximum length)
};

inline void sfo_put32(std::string* s, uint32_t v) {
    for (int i = 0; i < 4; i++) s->push_back((char)(v >> (8 * i)));
}

// `declared`, when non-zero, is the entry count stored in the header.
inline std::string sfo_file(const std::vector<SfoEntry>& es, uint32_t declared = 0) {
    std::string keys, data, index;
    for (const SfoEntry& e : es) {
        index.push_back((char)(keys.size() & 0xFF));
        index.push_back((char)(keys.size() >> 8));
        index.push_back((char)(e.format & 0xFF));
        index.push_back((char)(e.format >> 8));
        sfo_put32(&index, e.used);
        sfo_put32(&index, (uint32_t)e.bytes.size());
        sfo_put32(&index, e.data_off == ~0u ? (uint32_t)data.size() : e.data_off);
        keys += e.key + '\0';
        data += e.bytes;
    }
    std::string f("\0PSF", 4);
    sfo_put32(&f, 0x101);
    sfo_put32(&f, 20 + (uint32_t)index.size());
    sfo_put32(&f, 20 + (uint32_t)(index.size() + keys.size()));
    sfo_put32(&f, declared ? declared : (uint32_t)es.size());
    return f + index + keys + data;
}

// A text entry: the value and its NUL.
inline SfoEntry sfo_text(const std::string& key, const std::string& value) {
    return SfoEntry{key, 0x0204, (uint32_t)value.size() + 1, ~0u, value + std::string(1, '\0')};
}

}  // namespace kt
