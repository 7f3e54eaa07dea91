// Guest path translation: the game's device paths ("/dev_bdvd/...",
// "/app_home/...", "/dev_hdd0/...") turned into host paths, one translator
// per file-system layer.
//
// No translator yields a host path for a guest path with a ".." component,
// nor one cut short: host_path and sys_fs_translate_path then give the empty
// path (which the callers' open or stat answer with ENOENT), translate_path
// fails.
#pragma once

#include <cstddef>
#include <cstdint>

// What the translators use of the game image's reader and of the game's
// identity: bound to the image reader (romfs.h) and to cellGame, tests put
// stand-ins here; a null member means there is none.
struct ps3_vfs_hooks {
    // 0 with the optional outputs filled when the mounted image has an entry
    // at `path` (relative to its root), -1 when not or when none is mounted.
    int (*image_lookup)(const char* path, uint32_t* index, int* is_dir, uint64_t* offset, uint64_t* size);
    // The title id of a game installed on the drive, or null.
    const char* (*hdd_title_id)(void);
};
extern ps3_vfs_hooks g_ps3_vfs_hooks;

// True when a component of `path`, between '/' or '\' separators, is "..".
bool ps3_vfs_path_climbs(const char* path);

// True when `guest` names one of the platform's devices ("/dev_hdd0/...",
// "/dev_bdvd", "/app_home/..." and the rest), so a translator gives it a
// place of its own rather than taking it as a path on the disc.
bool ps3_vfs_names_device(const char* guest);

// The host path of a guest path for the game's file-system handlers: the
// disc and other devices under the disc's folder (PS3_VFS_ROOT, else
// ppu_vfs_root), save data, drives and flash under their settings. Always
// writes `dst` (capacity `cap`).
void host_path(char* dst, size_t cap, const char* guest);

// Looks a disc or application path up in the mounted game image, with or
// without the PS3_GAME level; 0 when found, -1 otherwise.
int romfs_lookup_guest(const char* guest, uint32_t* index, int* is_dir, uint64_t* offset, uint64_t* size);

// The disc's host folder is the same for every translator: PS3_VFS_ROOT,
// else the runner's root (ppu_vfs_root) once it is not ".".
//
// The host path of a guest path through the 16-slot prefix mapping table:
// 0 with the path in `dst`; -1 for a missing argument, a path no mapping
// takes or a result that does not fit (then `dst` is empty).
int translate_path(const char* guest, char* dst, size_t cap);
int cellfs_translate_path(const char* guest, char* dst, size_t cap);
// Adds or replaces the mapping of a guest prefix (at most 127 characters)
// to a host target (at most 1,023); a longer one, or a new prefix when all
// 16 slots are taken, changes nothing.
void cellfs_add_path_mapping(const char* prefix, const char* target);
// The folder relative targets are taken in (at most 1,023 characters).
void cellfs_set_root_path(const char* root);

// The host path of a guest path for the lv2 file-system calls, in the same
// tree as host_path: the drives, the flash and every other device are its
// folders, and a disc path names host_path's file when it or its folder
// exists; otherwise a disc path goes under the lv2 root (the disc's folder,
// adopted once), with the extracted/USRDIR and USRDIR fallbacks. Always
// writes `dst` (capacity `cap`).
void sys_fs_translate_path(const char* guest, char* dst, size_t cap);

// Rewrites a host path that does not exist into the form with or without
// the PS3_GAME folder level when that one exists and fits `cap`, or, for a
// path whose folder is missing, when that form's folder exists.
void ps3_vfs_ps3game_fallback(char* path, size_t cap);

// Forgets the cached settings, the mappings, the root path and the adopted
// lv2 root, as at process start.
void ps3_vfs_path_reset(void);
