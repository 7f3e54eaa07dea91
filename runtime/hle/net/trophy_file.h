// The trophy file: one JSON file per communication id that keeps the
// unlocked trophies and their unlock times (Unix seconds), shared by every
// process that uses the same folder.
//
// The writer always lays the file out the same way, one line per unlocked
// trophy in id order. The reader takes any JSON text with a "trophies"
// array of {"id", "timestamp"} entries, and reads any other text line by
// line, so files written by hand or by older writers still load. Writers
// are serialised by an flock(2) on "<file>.lock" and replace the file by
// renaming "<file>.tmp" over it, so readers never see a partial file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

constexpr uint32_t TROPHY_MAX = 128;  // ids 0 to 127

// The unlocked flags and unlock times of one set, indexed by trophy id.
struct trophy_set {
    uint8_t unlocked[TROPHY_MAX];
    uint64_t time[TROPHY_MAX];
};

// Marks every trophy the text names unlocked with its time (0 when it has
// none); never clears a flag. Ids above 127 are skipped.
void trophy_parse(const char* text, size_t len, trophy_set* set);

// Reads the file at `path` into `set` (as trophy_parse). A missing file
// reads as an empty set; false when it cannot be opened or read.
bool trophy_read(const char* path, trophy_set* set);

// The file's text for `set`, in the writer's layout.
std::string trophy_format(const trophy_set& set);

// Writes `set` to "<path>.tmp", forces it to the device and renames it over
// `path`. On any failure the temporary file is removed and the old file is
// left as it was; false.
bool trophy_save(const char* path, const trophy_set& set);

// Opens "<path>.lock" (created with mode 0600 when missing) and takes an
// exclusive lock on it, waiting for any other holder: the descriptor, or -1.
int trophy_lock(const char* path);
// Releases the lock and closes the descriptor; nothing for -1.
void trophy_unlock(int fd);

// Creates `folder` and each folder above it (mode 0755), ignoring failures:
// every prefix that ends before a '/' or '\' from the second character on,
// then the whole path.
void trophy_make_folders(const char* folder);
