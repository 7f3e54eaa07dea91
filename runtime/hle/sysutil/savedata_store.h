// Save-data storage: one host folder per save under the save root, each with
// PARAM.SFO (its parameters), PARAM.PFD (the names of its secure files, one
// a line), its content files and the game's files. Listing, numbered slots,
// sizes and removal for the save-data library.
#pragma once

#include <cstddef>
#include <cstdint>

// A directory list entry as the game receives it (48 bytes).
struct ps3_savedata_dir_entry {
    char dir_name[32];   // NUL-terminated, at most 31 characters
    char list_param[8];  // from the folder's PARAM.SFO
    uint8_t reserved[8];
};
static_assert(sizeof(ps3_savedata_dir_entry) == 48, "the guest entry's size");

// What the slot chooser is told of one save (host memory).
struct ps3_savedata_detail {
    char dir_name[32];
    char title[128];
    char subtitle[128];
    char detail[1024];
    char list_param[8];
    int64_t mtime;     // of the folder, seconds since 1970
    uint32_t size_kb;
    char path[1024];   // the folder's host path
};

// The save root (at most 1,023 characters), resolved on the first call and
// kept: PS3_SAVEDATA_ROOT, else <PS3_GAMEDATA_ROOT>/dev_hdd0/home/00000001/
// savedata, else ./gamedata/dev_hdd0/home/00000001/savedata.
const char* adopt_gamedata_root(void);

// "<root>/<name>" into out (cap bytes); false, out empty, when it does not
// fit in 1,023 characters or cap.
bool build_save_path(char* out, size_t cap, const char* name);

// Whether a folder name may name a save: 1 to 31 characters, no '/' or '\',
// not "." or "..". Every flow holds the game's names to this before they
// become a host path.
bool savedata_dir_name_ok(const char* name);

// Creates every missing folder along the path (mode 0755).
void ensure_dirs(const char* path);
// 1 when the path is a folder holding PARAM.SFO.
int dir_has_save(const char* path);
// 1 when the folder holds PARAM.SFO and nothing besides PARAM.PFD: a save
// whose game files were never written.
int savedata_slot_is_stub(const char* path);
// The sizes of the plain files directly in the folder (names not beginning
// with '.'), in whole KiB rounded up; 0 when it cannot be opened.
uint32_t savedata_dir_size_kb(const char* path);

// The secure-file list: whether `name` is a line of <folder>/PARAM.PFD, and
// appending it unless it is one.
int pfd_has(const char* folder, const char* name);
void pfd_add(const char* folder, const char* name);

// Lists the saves under the root whose names begin with one of the
// '|'-separated prefixes (all when empty), hiding the stubs named in
// PS3_SAVEDATA_HIDE_LOAD when for_load, sorted by modification time or (sort
// type 1) subtitle, descending for order 0. The first min(found, cap)
// go to each array given; the result is the number found, 0 when the root
// cannot be read.
uint32_t enumerate_save_dirs(const char* prefixes, ps3_savedata_dir_entry* list, ps3_savedata_detail* details,
                             uint32_t cap, uint32_t sort_type, uint32_t sort_order, int for_load);

// For a numbered slot name (base ending in '-' and two digits, 3 to 29
// characters), the first of base00 .. base99 that holds no save: 1 with it
// in out; 0 for another form or when all are taken.
int savedata_next_slot(const char* name, char out[32]);
// For a numbered slot name of at most 31 characters and number N >= 1, the
// stub of the same base with the highest number below N: 1 with its name in
// out, else 0.
int savedata_incomplete_slot(const char* name, char out[32]);

// Removes the folder and everything in it; a symbolic link is removed as a
// link, never followed. 0 when the folder (or a link in its place) went, -1
// otherwise.
int remove_dir_recursive(const char* path);
