// Whole-file reads of host files that never block: a FIFO, a device or a
// directory named where a file is expected is refused instead of waited on
// or mistaken for a huge file.
#pragma once

#include <cstdint>

enum host_file_status : int {
    HOST_FILE_OK = 0,
    HOST_FILE_CANNOT_OPEN,
    HOST_FILE_NOT_REGULAR,
    HOST_FILE_TOO_LARGE,
    HOST_FILE_NO_MEMORY,
    HOST_FILE_SHORT_READ,
};

// Reads the regular file at `path`, at most `max` bytes long, into a buffer
// from malloc (at least one byte, so an empty file still gets one) that the
// caller frees. On failure *data is null and *size 0.
host_file_status host_file_read(const char* path, uint64_t max, uint8_t** data, uint64_t* size);

// HOST_FILE_OK when `path` opens for reading and is a regular file, else
// why not; opening never blocks.
host_file_status host_file_probe(const char* path);

// A short reason for a failed read, for messages: "is not a regular file".
const char* host_file_reason(host_file_status status);
