/* The file calls of the fs road: the cellFs firmware library and the
 * kernel's file-system calls, in the platform's shapes. */
#ifndef DEMO_FS_FW_H
#define DEMO_FS_FW_H

#include <stdint.h>

#define CELL_FS_O_RDONLY 0
#define CELL_FS_SEEK_SET 0
#define CELL_FS_SEEK_CUR 1

/* 52 bytes: mode, uid, gid, three times, size, block size. */
typedef struct __attribute__((packed)) {
    uint32_t mode, uid, gid;
    int64_t atime, mtime, ctime;
    uint64_t size, blksize;
} CellFsStat;

typedef struct {
    uint8_t type, namelen;
    char name[256];
} CellFsDirent;

/* An asynchronous read: descriptor, offset, destination, size. */
typedef struct {
    uint32_t fd, pad0;
    uint64_t offset;
    uint32_t buf, pad1;
    uint64_t size;
    uint64_t user_data;
} CellFsAio;

/* cellFs */
int32_t cellFsOpen(const char* path, int32_t flags, int32_t* fd, const void* arg, uint64_t size);
int32_t cellFsClose(int32_t fd);
int32_t cellFsRead(int32_t fd, void* buf, uint64_t nbytes, uint64_t* nread);
int32_t cellFsLseek(int32_t fd, int64_t offset, int32_t whence, uint64_t* pos);
int32_t cellFsFstat(int32_t fd, CellFsStat* st);
int32_t cellFsOpendir(const char* path, int32_t* fd);
int32_t cellFsReaddir(int32_t fd, CellFsDirent* entry, uint64_t* nread);
int32_t cellFsClosedir(int32_t fd);
/* The callback gets the request, a result, the request's id and the bytes
 * read; it is given as the address of a platform descriptor. */
int32_t cellFsAioRead(CellFsAio* aio, int32_t* id, const sys_ppu_entry_t* callback);

/* lv2 system calls */
int32_t sys_fs_open(const char* path, int32_t flags, int32_t* fd, uint64_t mode, const void* arg,
                    uint64_t size);                                                  /* 801 */
int32_t sys_fs_read(int32_t fd, void* buf, uint64_t nbytes, uint64_t* nread);       /* 802 */
int32_t sys_fs_close(int32_t fd);                                                   /* 804 */

#endif
