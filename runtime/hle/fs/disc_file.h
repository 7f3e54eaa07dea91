// A whole file of the game's disc for the readers that take one at a time
// (the image decoders, the font library): the host file a translator gave,
// else the mounted game image's entry of the guest path.
#pragma once

#include <cstdint>

// The bytes of the file from `offset` on, at most `limit` of them (0: to
// its end), in a buffer from malloc (at least one byte) that the caller
// frees; *size is 0 for an offset at or past the end. False, with *out
// null, when neither the host nor the image has the file (or the memory
// cannot be had).
bool disc_file_read(const char* guest, const char* host, uint64_t offset, uint64_t limit, uint8_t** out,
                    uint64_t* size);
