// Writes game images ("DMROMFS1", romfs.h) from a tree of files: for the
// packing tool, test fixtures and benchmarks.
//
// Layout, so that an image is a function of its tree alone: entries in
// breadth-first order with every directory's children sorted by name bytes;
// file data from offset 32 in entry order without padding, then the table;
// names in entry order in the name area; every flag byte 0.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct romfs_node {
    std::string name;
    bool is_dir = false;
    // A file's contents: the host file `source` of `size` bytes when
    // `source` is set, else `data`.
    std::string data;
    std::string source;
    uint64_t size = 0;
    std::vector<romfs_node> children;
};

// The tree of a host folder (symbolic links followed); 0, or -1 with a
// reason in *err for anything but files and folders.
int romfs_scan_folder(const std::string& folder, romfs_node* root, std::string* err);
// Writes the image of `root` to `out`; 0, or -1 with a reason in *err (a
// name the image cannot hold, a source that changed size, an I/O error),
// and then no file stays at `out`.
int romfs_write_image(const romfs_node& root, const std::string& out, std::string* err);
