// PARAM.SFO parameter files (the PSF format, integers little-endian): the
// save-data reader, the save writer, and the entry walk the disc reader of
// cellGame shares.
#pragma once

#include <cstddef>
#include <cstdint>

// The save parameter record: the reader's result, and the layout of the
// game's save parameters in guest memory (there the attribute is big-endian).
struct ps3_save_params {
    char title[128];
    char subtitle[128];
    char detail[1024];
    uint32_t attribute;  // host byte order
    uint32_t reserved;
    char list_param[8];
    uint8_t reserved2[256];
};
static_assert(sizeof(ps3_save_params) == 1552, "the guest record's size");

constexpr uint16_t SFO_FMT_RAW = 0x0004;
constexpr uint16_t SFO_FMT_TEXT = 0x0204;
constexpr uint16_t SFO_FMT_U32 = 0x0404;

// The file the save writer makes: always this long.
constexpr size_t SFO_SAVE_SIZE = 2736;

// One index entry whose key lies inside the file, NUL-terminated there.
// `data` is data table + data offset, summed in 64 bits, not yet checked.
struct sfo_entry {
    const char* key;
    uint16_t format;
    uint32_t used;
    uint64_t data;
};

// Walks the index of a binary file of `n` bytes: false when it is not one
// (shorter than 20 bytes or without the magic). Entries are visited in order
// while they lie inside the file; those whose key does not are passed over.
// `visit` returns false to stop.
bool sfo_walk(const uint8_t* b, size_t n, bool (*visit)(void* user, const uint8_t* b, size_t n, const sfo_entry& e),
              void* user);

// Fills `out` from <folder>/PARAM.SFO, binary or text form. Never fails:
// whatever cannot be read stays zero.
void read_param_sfo(const char* folder, ps3_save_params* out);

// The save writer's file for `p` in the folder named `dir_name` (the last
// component of the folder's path).
void sfo_build_save(const ps3_save_params* p, const char* dir_name, uint8_t out[SFO_SAVE_SIZE]);

// Writes <folder>/PARAM.SFO for `p` through a temporary file renamed over the
// old one, so a failed write leaves the old file whole. False on failure.
bool write_param_sfo(const char* folder, const ps3_save_params* p);

// The game's record at guest address ea, the attribute turned to host order.
// False when the range is not guest memory.
bool sfo_params_from_guest(uint32_t ea, ps3_save_params* out);
