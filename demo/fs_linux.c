/* The fs road on Linux: cellFs and the kernel's file calls over POSIX, with
 * /dev_bdvd/ standing for the folder PS3_VFS_ROOT names, as it does for the
 * runtime. */
#define _GNU_SOURCE
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "demo_fw.h"
#include "fs_fw.h"
#include "linux_shim.h"

#define FS_EINVAL ((int32_t)0x80010002)
#define FS_ENOENT ((int32_t)0x80010006)
#define FS_EBADF ((int32_t)0x8001002A)

/* Swaps the 10-character prefix for the root, so /dev_bdvd/PS3_GAME becomes the root followed by
   /PS3_GAME. Other paths, or an unset root, give 0. */
static int host_path(const char* guest, char* out, size_t cap) {
    const char* root = getenv("PS3_VFS_ROOT");
    if (!root || strncmp(guest, "/dev_bdvd/", 10) != 0) return 0;
    /* snprintf returns the length the whole path needs, so a result of cap or more means it was
       cut and counts as failure. */
    return snprintf(out, cap, "%s/%s", root, guest + 10) < (int)cap;
}

static int32_t open_read(const char* guest, int32_t* fd) {
    char path[1024];
    if (!fd || !host_path(guest, path, sizeof path)) return FS_ENOENT;
    int h = open(path, O_RDONLY);
    /* Whatever the reason the host gives, the caller sees FS_ENOENT. */
    if (h < 0) return FS_ENOENT;
    *fd = h;
    return 0;
}

static int32_t read_into(int32_t fd, void* buf, uint64_t nbytes, uint64_t* nread) {
    ssize_t n = read(fd, buf, nbytes);
    if (n < 0) return FS_EBADF;
    /* The end of the file is a success with 0 bytes, and a short read reports its true count. On
       failure nread is left untouched, so callers must go by the return value. */
    if (nread) *nread = (uint64_t)n;
    return 0;
}

int32_t cellFsOpen(const char* path, int32_t flags, int32_t* fd, const void* arg, uint64_t size) {
    (void)arg, (void)size;
    return flags == CELL_FS_O_RDONLY ? open_read(path, fd) : FS_EINVAL;
}

int32_t cellFsClose(int32_t fd) { return close(fd) == 0 ? 0 : FS_EBADF; }

int32_t cellFsRead(int32_t fd, void* buf, uint64_t nbytes, uint64_t* nread) {
    return read_into(fd, buf, nbytes, nread);
}

int32_t cellFsLseek(int32_t fd, int64_t offset, int32_t whence, uint64_t* pos) {
    /* Any whence other than current or 2 (the end) is taken as a seek from the start. */
    off_t at = lseek(fd, (off_t)offset, whence == CELL_FS_SEEK_CUR ? SEEK_CUR : whence == 2 ? SEEK_END : SEEK_SET);
    if (at < 0) return FS_EINVAL;
    *pos = (uint64_t)at;
    return 0;
}

int32_t cellFsFstat(int32_t fd, CellFsStat* st) {
    struct stat s;
    if (fstat(fd, &s) != 0) return FS_EBADF;
    memset(st, 0, sizeof *st);
    /* 0x81B6 is octal 100666: a regular file that everyone may read and write, whatever the host's
       own mode. The owner and time fields stay 0 from the memset. */
    st->mode = 0x81B6;
    st->size = (uint64_t)s.st_size;
    st->blksize = 512;
    return 0;
}

/* Folder descriptors are offset past any file descriptor. */
#define FS_DIRS 8
/* A null entry marks a free slot, and the slot's index plus 0x1000 is the descriptor: slot 2 is
   0x1002. */
static DIR* s_dirs[FS_DIRS];

int32_t cellFsOpendir(const char* guest, int32_t* fd) {
    char path[1024];
    if (!host_path(guest, path, sizeof path)) return FS_ENOENT;
    for (int i = 0; i < FS_DIRS; i++) {
        if (s_dirs[i]) continue;
        s_dirs[i] = opendir(path);
        /* A failed opendir leaves the slot null, so it stays free for the next call. */
        if (!s_dirs[i]) return FS_ENOENT;
        *fd = 0x1000 + i;
        return 0;
    }
    return (int32_t)0x80010001;
}

/* Gives null for a number outside the table and for a slot that is closed, which the callers turn
   into FS_EBADF. */
static DIR* dir_of(int32_t fd) { return fd >= 0x1000 && fd < 0x1000 + FS_DIRS ? s_dirs[fd - 0x1000] : NULL; }

int32_t cellFsReaddir(int32_t fd, CellFsDirent* entry, uint64_t* nread) {
    DIR* d = dir_of(fd);
    if (!d) return FS_EBADF;
    struct dirent* e = readdir(d);
    /* The end is reported as success with 0 bytes, which is what stops the loop in list_usrdir. */
    if (!e) {
        *nread = 0;
        return 0;
    }
    size_t len = strlen(e->d_name);
    /* The cap of 255 fits the one-byte namelen and leaves the last of the 256 name bytes for the
       terminator. */
    if (len > 255) len = 255;
    entry->type = e->d_type == DT_DIR ? 1 : 2;
    entry->namelen = (uint8_t)len;
    memcpy(entry->name, e->d_name, len);
    entry->name[len] = '\0';
    *nread = sizeof *entry;
    return 0;
}

int32_t cellFsClosedir(int32_t fd) {
    DIR* d = dir_of(fd);
    if (!d) return FS_EBADF;
    closedir(d);
    /* Frees the slot for reuse and makes dir_of refuse this descriptor from now on. */
    s_dirs[fd - 0x1000] = NULL;
    return 0;
}

/* Like the system's: the read and its callback happen before the call
 * returns, and the descriptor's position stays. */
int32_t cellFsAioRead(CellFsAio* aio, int32_t* id, const sys_ppu_entry_t* callback) {
    static int32_t s_next_id = 1;
    *id = s_next_id++;
    /* pread takes its own offset and does not move the descriptor's position, which
       read_asynchronously checks. */
    ssize_t n = pread((int)aio->fd, (void*)(uintptr_t)aio->buf, aio->size, (off_t)aio->offset);
    uint64_t desc[3];
    void (*done)(CellFsAio*, int32_t, int32_t, uint64_t) =
        (void (*)(CellFsAio*, int32_t, int32_t, uint64_t))shim_function(callback, desc);
    /* A failed read reaches the caller only through the callback's result, with size 0, since the
       call itself still returns 0. The id is stored before this, so the callback and the caller
       see the same one. */
    done(aio, n < 0 ? FS_EBADF : 0, *id, n < 0 ? 0 : (uint64_t)n);
    return 0;
}

int32_t sys_fs_open(const char* path, int32_t flags, int32_t* fd, uint64_t mode, const void* arg, uint64_t size) {
    (void)mode, (void)arg, (void)size;
    return flags == 0 ? open_read(path, fd) : FS_EINVAL;
}

int32_t sys_fs_read(int32_t fd, void* buf, uint64_t nbytes, uint64_t* nread) {
    return read_into(fd, buf, nbytes, nread);
}

int32_t sys_fs_close(int32_t fd) { return close(fd) == 0 ? 0 : FS_EBADF; }
