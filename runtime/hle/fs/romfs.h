// The game image reader: one read-only "DMROMFS1" image mounted at a time,
// validated whole at mount, with path lookup, positioned reads of its files,
// directory listing and copies of single files out to host paths.
//
// Image format (little-endian): a 32-byte header {magic "DMROMFS1", u64 table
// offset, u64 table size, u64 entry count}, file data, then the table, which
// runs to the end of the file: entry count entries of 24 bytes {u64 A, u64 B,
// u32 name offset, u16 name length, u8 kind, u8 flag} and the name area.
// A directory (kind 0) has A = its first child, B = its child count; a file
// (kind 1) has A = its absolute data offset, B = its size. Entry 0 is the
// root; children are contiguous, sorted by name bytes, and allocated in entry
// order.
//
// Paths inside the image are relative to its root; '/' and '\' both separate.
// Every operation answers by its result alone (the mount also by the rule
// an image broke) and prints nothing.
//
// Mount and unmount exclude every read: unmount waits for reads in flight,
// and a read after it fails. Entry indexes and data offsets that callers
// keep belong to the image mounted when they were obtained.
#pragma once

#include <cstddef>
#include <cstdint>

// 0 when the image at `path` is valid and now mounted, else -1. Any earlier
// image is unmounted first, also when the new one fails.
int telvoro_ios_romfs_mount(const char* path);
// The same; on -1 `why` (why_size bytes, may be null) names the rule the
// image broke ("its table does not run to the end of the file").
int telvoro_ios_romfs_mount_why(const char* path, char* why, size_t why_size);
// Closes the image; nothing when none is mounted.
void telvoro_ios_romfs_unmount(void);
int telvoro_ios_romfs_is_mounted(void);

// 0 when `path` names an entry, else -1. Outputs may be null; offset and
// size are 0 for a directory.
int telvoro_ios_romfs_lookup(const char* path, uint32_t* index, int* is_dir, uint64_t* data_offset,
                             uint64_t* size);
// Reads up to `len` bytes at `pos` of the file at `data_offset` of `size`
// bytes: the count read, 0 at or past its end, -1 when nothing could be read.
int64_t telvoro_ios_romfs_pread(uint64_t data_offset, uint64_t size, uint64_t pos, void* dst, uint64_t len);
// A directory's child range; -1 for a file, a bad index or no image.
int telvoro_ios_romfs_dir_info(uint32_t index, uint32_t* first_child, uint32_t* child_count);
// An entry's name (cut to name_len - 1 bytes, always NUL-terminated), kind
// and file size; -1 for a bad index or no image.
int telvoro_ios_romfs_entry_info(uint32_t index, char* name, size_t name_len, int* is_dir, uint64_t* size);
// The whole file in a new malloc'd buffer (at least 1 byte) the caller
// frees; files above 256 MiB are refused.
int telvoro_ios_romfs_read_all(const char* path, void** out, uint64_t* size);
// Copies a file out to the host path `dest` through `dest`.part, renamed
// over `dest` once complete; parent folders are made. 0 or -1, and on -1 no
// ".part" stays. A destination whose ".part" name does not fit 1,200 bytes
// is refused.
int telvoro_ios_romfs_extract(const char* path, const char* dest);

// 1 when all `n` bytes at `offset` of `fd` were read (short reads continued,
// EINTR retried), 0 on an error or end of file.
int pread_exact(int fd, void* buf, size_t n, uint64_t offset);
