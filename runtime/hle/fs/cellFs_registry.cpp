// The cellFs plain rows: a library of host-file handlers with descriptor
// tables of their own. Every guest path names the host file the game's
// cellFs handlers name (host_path), so a file one of them writes is the one
// the other renames; the game image is never consulted. The context rows of the same names are searched
// first, so of these only Truncate, Ftruncate, Rename and the cellFsUtil rows
// answer a call while those rows are registered.
#include <dirent.h>
#include <execinfo.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "runtime/core/cell_result.h"
#include "runtime/core/hle_registry.h"
#include "runtime/core/ppu_prof.h"
#include "runtime/core/switches.h"
#include "runtime/core/vm.h"
#include "runtime/core/vm_access.h"
#include "runtime/core/vm_stamp.h"
#include "runtime/hle/fs/cellFs.h"
#include "runtime/hle/fs/vfs_path.h"

namespace {

constexpr uint32_t k_file_slots = 256;
constexpr uint32_t k_first_fd = 3;
constexpr uint32_t k_dir_slots = 64;
constexpr size_t k_path_cap = 1024;
constexpr size_t k_host_cap = 1100;  // host_path's, as at the handlers' call sites

constexpr uint32_t k_open_wronly = 0x01, k_open_rdwr = 0x02, k_open_create = 0x40, k_open_trunc = 0x200,
                   k_open_append = 0x400;

struct file_slot {
    int in_use;
    char path[k_path_cap];  // guest path of the open
    FILE* fp;
    int flags;
};

struct dir_slot {
    int in_use;
    char path[k_host_cap];  // host folder, for the entries' stat
    DIR* dp;
};

file_slot s_files[k_file_slots];
dir_slot s_dirs[k_dir_slots];
// Guards both tables: slot search, take and release, and the use of a
// slot's stream.
std::mutex s_mu;

uint64_t code(uint32_t c) { return cell_plain_code(c); }

// The guest text at the low 32 bits of `arg`; false for address 0, a text
// outside guest memory or one of k_path_cap bytes or more.
bool guest_path(uint64_t arg, char (&out)[k_path_cap]) {
    out[0] = '\0';
    return (uint32_t)arg != 0 && guest_text((uint32_t)arg, out, sizeof out);
}

// How a path argument appears in the log lines.
const char* shown(uint64_t arg, const char* text) { return (uint32_t)arg == 0 ? "<null>" : text; }

// The host file of a guest path; false when there is none (a path that
// climbs out of its folder, or one too long for the host).
bool game_file(const char* guest, char (&host)[k_host_cap]) {
    host_path(host, sizeof host, guest);
    return host[0] != '\0';
}

// The host file of the guest text at `arg`; false when it does not read or
// names none.
bool mapped_path(uint64_t arg, char (&host)[k_host_cap]) {
    char guest[k_path_cap];
    return guest_path(arg, guest) && game_file(guest, host);
}

bool is_sep(char c) { return c == '/' || c == '\\'; }

// Creates every prefix of `path` that ends before a separator after its
// first character, writing the separators back as '/', then the whole
// path; failures are ignored (the folder may exist).
void mkdir_prefixes(char* path, mode_t mode) {
    for (char* p = path + 1; *p; p++) {
        if (!is_sep(*p)) continue;
        *p = '\0';
        mkdir(path, mode);
        *p = '/';
    }
    mkdir(path, mode);
}

// Creates the folders above the host path `host`.
void make_parents(const char* host) {
    char dir[k_host_cap];
    snprintf(dir, sizeof dir, "%s", host);
    char* cut = nullptr;
    for (char* p = dir; *p; p++)
        if (is_sep(*p)) cut = p;
    if (!cut || cut == dir) return;
    *cut = '\0';
    mkdir_prefixes(dir, 0755);
}

// The part of [ea, ea + len) from ea up to the end of guest memory, as host
// memory, with its length in `*kept`; null when ea itself lies outside.
uint8_t* guest_span(uint32_t ea, uint64_t len, uint64_t* kept) {
    const uint64_t limit = vm_limit();
    *kept = 0;
    if (ea >= limit) return nullptr;
    const uint64_t n = len < limit - ea ? len : limit - ea;
    uint8_t* host = vm_host_range(ea, n);
    if (host) *kept = n;
    return host;
}

// Reads up to `size` bytes of `fp` into guest memory at `ea`, as far as it
// reaches, and stamps them; the count read.
uint64_t read_into_guest(FILE* fp, uint32_t ea, uint64_t size) {
    uint64_t room = 0;
    uint8_t* dst = guest_span(ea, size, &room);
    const uint64_t got = dst ? fread(dst, 1, room, fp) : 0;
    if (got) ps3_guest_stamp(ea, got);
    return got;
}

// Writes up to `size` bytes of guest memory at `ea`, as far as it reaches,
// to `fp`; the count written.
uint64_t write_from_guest(FILE* fp, uint32_t ea, uint64_t size) {
    uint64_t room = 0;
    const uint8_t* src = guest_span(ea, size, &room);
    return src ? fwrite(src, 1, room, fp) : 0;
}

void put32(uint8_t* p, uint32_t v) {
    v = vm_bswap32(v);
    memcpy(p, &v, 4);
}
void put64(uint8_t* p, uint64_t v) {
    v = vm_bswap64(v);
    memcpy(p, &v, 8);
}

// The guest's 52-byte stat record at `ea`.
void write_stat(uint32_t ea, uint32_t mode, int64_t atime, int64_t mtime, int64_t ctime, uint64_t size) {
    uint8_t rec[52] = {};
    put32(rec, mode);
    put64(rec + 12, (uint64_t)atime);
    put64(rec + 20, (uint64_t)mtime);
    put64(rec + 28, (uint64_t)ctime);
    put64(rec + 36, size);
    put64(rec + 44, 4096);
    vm_copy_to_guest(ea, rec, sizeof rec);
}

void fill_cellfs_stat(uint32_t ea, const struct stat& st) {
    const uint32_t kind = S_ISDIR(st.st_mode) ? 0x4000 : S_ISLNK(st.st_mode) ? 0xA000 : 0x8000;
    write_stat(ea, kind | (st.st_mode & 0777), st.st_atime, st.st_mtime, st.st_ctime, (uint64_t)st.st_size);
}

// The in-use slot `fd` of a table, or null; with s_mu held.
template <typename Slot, size_t N>
Slot* slot_of(Slot (&table)[N], uint64_t fd) {
    const uint32_t d = (uint32_t)fd;
    return d < N && table[d].in_use ? &table[d] : nullptr;
}

file_slot* file_of(uint64_t fd) { return slot_of(s_files, fd); }
dir_slot* dir_of(uint64_t fd) { return slot_of(s_dirs, fd); }

// Frees the in-use slot `fd` of a table and hands back its stream, which
// the caller closes outside the lock; false when the slot is not in use.
template <typename Slot, size_t N, typename Stream>
bool release_slot(Slot (&table)[N], uint64_t fd, Stream* Slot::*stream, Stream** out) {
    std::lock_guard<std::mutex> lock(s_mu);
    Slot* slot = slot_of(table, fd);
    if (!slot) return false;
    *out = slot->*stream;
    *slot = Slot{};
    return true;
}

// With PS3_FSLOG_BT on, one line per open naming the guest functions on
// the host stack (consecutive repeats once; frames outside generated code
// left out).
void print_open_backtrace() {
    if (!PS3_SWITCH_MODE("PS3_FSLOG_BT", PS3_SWITCH_NONZERO)) return;
    void* frames[24];
    const int n = backtrace(frames, 24);
    char line[16 + 24 * 9] = "[FSBT]";
    size_t len = strlen(line);
    uint32_t last = 0;
    for (int i = 0; i < n; i++) {
        const uint32_t fn = ppu_prof_resolve_host((uintptr_t)frames[i]);
        if (fn == 0 || fn == last) continue;
        last = fn;
        len += (size_t)snprintf(line + len, sizeof line - len, " %08X", fn);
    }
    fprintf(stderr, "%s\n", line);
}

const char* open_mode(uint32_t flags) {
    const uint32_t access = flags & 3;
    const bool append = flags & k_open_append, create = flags & k_open_create, trunc = flags & k_open_trunc;
    if (access == k_open_wronly) return append ? "ab" : (create || trunc) ? "wb" : "r+b";
    if (access == k_open_rdwr) {
        if (append) return "a+b";
        if (create && trunc) return "w+b";
        if (create) return "a+b";
        if (trunc) return "w+b";
        return "r+b";
    }
    return "rb";
}

}  // namespace

uint64_t cellFsOpen(uint64_t path, uint64_t flags, uint64_t fd_out, uint64_t, uint64_t, uint64_t, uint64_t,
                    uint64_t) {
    char guest[k_path_cap];
    const bool read = guest_path(path, guest);
    printf("[cellFs] Open(path='%s', flags=0x%X)\n", shown(path, guest), (uint32_t)flags);
    print_open_backtrace();
    if (!read || (uint32_t)fd_out == 0) return code(CELL_EFAULT);
    char host[k_host_cap];
    if (!game_file(guest, host)) {
        printf("[cellFs] Open: no path mapping for '%s'\n", guest);
        return code(CELL_EFSSPECIFIC);
    }
    // The slot first: an open with truncate that could not keep the file
    // must not have cut it.
    uint32_t fd = k_file_slots;
    {
        std::lock_guard<std::mutex> lock(s_mu);
        for (uint32_t i = k_first_fd; i < k_file_slots && fd == k_file_slots; i++)
            if (!s_files[i].in_use) s_files[fd = i].in_use = 1;
    }
    if (fd == k_file_slots) return code(CELL_EMFILE);
    const bool create = flags & k_open_create;
    if (create) make_parents(host);
    const char* mode = open_mode((uint32_t)flags);
    FILE* fp = fopen(host, mode);
    if (!fp && create) fp = fopen(host, mode = "w+b");
    if (!fp) {
        const int err = errno;
        printf("[cellFs] Open: fopen('%s', '%s') failed: %s\n", host, mode, strerror(err));
        std::lock_guard<std::mutex> lock(s_mu);
        s_files[fd] = file_slot{};
        return code(err == EACCES ? CELL_EPERM : CELL_EFSSPECIFIC);
    }
    {
        std::lock_guard<std::mutex> lock(s_mu);
        file_slot& f = s_files[fd];
        snprintf(f.path, sizeof f.path, "%s", guest);
        f.fp = fp;
        f.flags = (int)flags;
    }
    printf("[cellFs] Open: fd=%u -> '%s'\n", fd, host);
    vm_write32((uint32_t)fd_out, fd);
    return code(CELL_OK);
}

uint64_t cellFsClose(uint64_t fd, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
    printf("[cellFs] Close(fd=%d)\n", (int)fd);
    FILE* fp = nullptr;
    if (!release_slot(s_files, fd, &file_slot::fp, &fp)) return code(CELL_EBADF);
    if (fp) fclose(fp);
    return code(CELL_OK);
}

uint64_t cellFsRead(uint64_t fd, uint64_t buf, uint64_t size, uint64_t nread_out, uint64_t, uint64_t, uint64_t,
                    uint64_t) {
    static std::atomic<uint32_t> s_logged{0};
    std::lock_guard<std::mutex> lock(s_mu);
    file_slot* f = file_of(fd);
    if (!f) return code(CELL_EBADF);
    if ((uint32_t)buf == 0) return code(CELL_EFAULT);
    const uint64_t got = f->fp ? read_into_guest(f->fp, (uint32_t)buf, size) : 0;
    if ((uint32_t)nread_out) vm_write64((uint32_t)nread_out, got);
    if (s_logged.fetch_add(1, std::memory_order_relaxed) < 32) {
        printf("[cellFs] Read(fd=%d, buf=0x%08X, %llu bytes) -> %llu", (int)fd, (uint32_t)buf,
               (unsigned long long)size, (unsigned long long)got);
        if (got) {
            printf("  guest[0..15]:");
            const uint8_t* dst = vm_host_range((uint32_t)buf, got);
            for (uint64_t i = 0; dst && i < got && i < 16; i++) printf(" %02X", dst[i]);
        }
        printf("\n");
    }
    return code(CELL_OK);
}

uint64_t cellFsWrite(uint64_t fd, uint64_t buf, uint64_t size, uint64_t nwrite_out, uint64_t, uint64_t, uint64_t,
                     uint64_t) {
    std::lock_guard<std::mutex> lock(s_mu);
    file_slot* f = file_of(fd);
    if (!f) return code(CELL_EBADF);
    if ((uint32_t)buf == 0) return code(CELL_EFAULT);
    uint64_t put = 0;
    if (f->fp) {
        put = write_from_guest(f->fp, (uint32_t)buf, size);
        fflush(f->fp);
    }
    if ((uint32_t)nwrite_out) vm_write64((uint32_t)nwrite_out, put);
    return code(CELL_OK);
}

uint64_t cellFsLseek(uint64_t fd, uint64_t offset, uint64_t whence, uint64_t pos_out, uint64_t, uint64_t, uint64_t,
                     uint64_t) {
    std::lock_guard<std::mutex> lock(s_mu);
    file_slot* f = file_of(fd);
    if (!f) return code(CELL_EBADF);
    const int how = (uint32_t)whence == 2 ? SEEK_END : (uint32_t)whence == 1 ? SEEK_CUR : SEEK_SET;
    int64_t pos = 0;
    if (f->fp && fseeko(f->fp, (off_t)(int64_t)offset, how) == 0) pos = ftello(f->fp);
    if ((uint32_t)pos_out) vm_write64((uint32_t)pos_out, (uint64_t)pos);
    return code(CELL_OK);
}

uint64_t cellFsFstat(uint64_t fd, uint64_t sb, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
    printf("[cellFs] Fstat(fd=%d)\n", (int)fd);
    std::lock_guard<std::mutex> lock(s_mu);
    file_slot* f = file_of(fd);
    if (!f) return code(CELL_EBADF);
    if ((uint32_t)sb == 0) return code(CELL_EFAULT);
    struct stat st;
    // fstat sees what fflush handed to the host, so buffered writes count.
    if (f->fp && fflush(f->fp) == 0 && fstat(fileno(f->fp), &st) == 0)
        fill_cellfs_stat((uint32_t)sb, st);
    else
        write_stat((uint32_t)sb, 0100600, 0, 0, 0, 0);
    return code(CELL_OK);
}

uint64_t cellFsStat(uint64_t path, uint64_t sb, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
    char guest[k_path_cap], host[k_host_cap];
    const bool read = guest_path(path, guest);
    printf("[cellFs] Stat(path='%s')\n", shown(path, guest));
    if (!read || (uint32_t)sb == 0) return code(CELL_EFAULT);
    if (!game_file(guest, host)) return code(CELL_EFSSPECIFIC);
    struct stat st;
    if (stat(host, &st) != 0) {
        printf("[cellFs] Stat: host stat('%s') failed: %s\n", host, strerror(errno));
        return code(CELL_EFSSPECIFIC);
    }
    fill_cellfs_stat((uint32_t)sb, st);
    return code(CELL_OK);
}

uint64_t cellFsTruncate(uint64_t path, uint64_t size, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
    char guest[k_path_cap], host[k_host_cap];
    const bool read = guest_path(path, guest);
    printf("[cellFs] Truncate(path='%s', size=%llu)\n", shown(path, guest), (unsigned long long)size);
    if (!read) return code(CELL_EFAULT);
    if (!game_file(guest, host) || truncate(host, (off_t)size) != 0)
        return code(CELL_EFSSPECIFIC);
    return code(CELL_OK);
}

uint64_t cellFsFtruncate(uint64_t fd, uint64_t size, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
    printf("[cellFs] Ftruncate(fd=%d, size=%llu)\n", (int)fd, (unsigned long long)size);
    std::lock_guard<std::mutex> lock(s_mu);
    file_slot* f = file_of(fd);
    if (!f) return code(CELL_EBADF);
    if (!f->fp) return code(CELL_EFSSPECIFIC);
    fflush(f->fp);
    if (ftruncate(fileno(f->fp), (off_t)size) != 0) return code(CELL_EFSSPECIFIC);
    return code(CELL_OK);
}

uint64_t cellFsGetBlockSize(uint64_t path, uint64_t sector_out, uint64_t block_out, uint64_t, uint64_t, uint64_t,
                            uint64_t, uint64_t) {
    char guest[k_path_cap];
    guest_path(path, guest);
    printf("[cellFs] GetBlockSize(path='%s')\n", shown(path, guest));
    if ((uint32_t)path == 0) return code(CELL_EFAULT);
    if ((uint32_t)sector_out) vm_write64((uint32_t)sector_out, 512);
    if ((uint32_t)block_out) vm_write64((uint32_t)block_out, 4096);
    return code(CELL_OK);
}

uint64_t cellFsGetFreeSize(uint64_t path, uint64_t block_size_out, uint64_t block_count_out, uint64_t, uint64_t,
                           uint64_t, uint64_t, uint64_t) {
    char guest[k_path_cap];
    guest_path(path, guest);
    printf("[cellFs] GetFreeSize(path='%s')\n", shown(path, guest));
    if ((uint32_t)path == 0) return code(CELL_EFAULT);
    if ((uint32_t)block_size_out) vm_write32((uint32_t)block_size_out, 4096);
    if ((uint32_t)block_count_out) vm_write64((uint32_t)block_count_out, 262144);
    return code(CELL_OK);
}

uint64_t cellFsChmod(uint64_t path, uint64_t mode, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
    char guest[k_path_cap];
    guest_path(path, guest);
    printf("[cellFs] Chmod(path='%s', mode=0%o)\n", shown(path, guest), (uint32_t)mode);
    return code((uint32_t)path == 0 ? CELL_EFAULT : CELL_OK);
}

uint64_t cellFsOpendir(uint64_t path, uint64_t fd_out, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
    char guest[k_path_cap], host[k_host_cap];
    const bool read = guest_path(path, guest);
    printf("[cellFs] Opendir(path='%s')\n", shown(path, guest));
    if (!read || (uint32_t)fd_out == 0) return code(CELL_EFAULT);
    if (!game_file(guest, host)) return code(CELL_EFSSPECIFIC);
    std::lock_guard<std::mutex> lock(s_mu);
    for (uint32_t i = 0; i < k_dir_slots; i++) {
        if (s_dirs[i].in_use) continue;
        DIR* dp = opendir(host);
        if (!dp) {
            printf("[cellFs] Opendir: opendir('%s') failed: %s\n", host, strerror(errno));
            return code(CELL_EFSSPECIFIC);
        }
        dir_slot& d = s_dirs[i];
        d.in_use = 1;
        snprintf(d.path, sizeof d.path, "%s", host);
        d.dp = dp;
        printf("[cellFs] Opendir: dir_fd=%u -> '%s'\n", i, host);
        vm_write32((uint32_t)fd_out, i);
        return code(CELL_OK);
    }
    return code(CELL_EMFILE);
}

uint64_t cellFsReaddir(uint64_t fd, uint64_t entry, uint64_t nread_out, uint64_t, uint64_t, uint64_t, uint64_t,
                       uint64_t) {
    std::lock_guard<std::mutex> lock(s_mu);
    dir_slot* d = dir_of(fd);
    if (!d) return code(CELL_EBADF);
    if ((uint32_t)entry == 0 || (uint32_t)nread_out == 0) return code(CELL_EFAULT);
    const struct dirent* de = readdir(d->dp);
    if (!de) {
        vm_write64((uint32_t)nread_out, 0);
        return code(CELL_OK);
    }
    uint8_t rec[258] = {};
    char full[2 * k_path_cap];
    snprintf(full, sizeof full, "%s/%s", d->path, de->d_name);
    struct stat st;
    rec[0] = stat(full, &st) == 0 && S_ISDIR(st.st_mode) ? 1 : 2;
    size_t len = strlen(de->d_name);
    if (len > 255) len = 255;
    rec[1] = (uint8_t)len;
    memcpy(rec + 2, de->d_name, len);
    vm_copy_to_guest((uint32_t)entry, rec, sizeof rec);
    vm_write64((uint32_t)nread_out, sizeof rec);
    return code(CELL_OK);
}

uint64_t cellFsClosedir(uint64_t fd, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
    printf("[cellFs] Closedir(fd=%d)\n", (int)fd);
    DIR* dp = nullptr;
    if (!release_slot(s_dirs, fd, &dir_slot::dp, &dp)) return code(CELL_EBADF);
    if (dp) closedir(dp);
    return code(CELL_OK);
}

uint64_t cellFsMkdir(uint64_t path, uint64_t mode, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
    char guest[k_path_cap], host[k_host_cap];
    const bool read = guest_path(path, guest);
    printf("[cellFs] Mkdir(path='%s', mode=0%o)\n", shown(path, guest), (uint32_t)mode);
    if (!read) return code(CELL_EFAULT);
    if (!game_file(guest, host)) return code(CELL_EFSSPECIFIC);
    make_parents(host);
    if (mkdir(host, 0755) == 0) return code(CELL_OK);
    if (errno == EEXIST) return code(CELL_EEXIST);
    printf("[cellFs] Mkdir: mkdir('%s') failed: %s\n", host, strerror(errno));
    return code(CELL_EFSSPECIFIC);
}

uint64_t cellFsRename(uint64_t from, uint64_t to, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
    char gfrom[k_path_cap], gto[k_path_cap];
    const bool read_from = guest_path(from, gfrom), read_to = guest_path(to, gto);
    printf("[cellFs] Rename(from='%s', to='%s')\n", shown(from, gfrom), shown(to, gto));
    if (!read_from || !read_to) return code(CELL_EFAULT);
    char hfrom[k_host_cap], hto[k_host_cap];
    if (!game_file(gfrom, hfrom) || !game_file(gto, hto))
        return code(CELL_EFSSPECIFIC);
    make_parents(hto);
    if (rename(hfrom, hto) != 0) {
        printf("[cellFs] Rename: rename('%s', '%s') failed: %s\n", hfrom, hto, strerror(errno));
        return code(CELL_EFSSPECIFIC);
    }
    return code(CELL_OK);
}

uint64_t cellFsUnlink(uint64_t path, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
    char guest[k_path_cap], host[k_host_cap];
    const bool read = guest_path(path, guest);
    printf("[cellFs] Unlink(path='%s')\n", shown(path, guest));
    if (!read) return code(CELL_EFAULT);
    if (!game_file(guest, host)) return code(CELL_EFSSPECIFIC);
    if (remove(host) != 0) {
        printf("[cellFs] Unlink: remove('%s') failed: %s\n", host, strerror(errno));
        return code(CELL_EFSSPECIFIC);
    }
    return code(CELL_OK);
}

// The cellFsUtil rows: a text that does not read is a bad argument
// (0x80010002); one no mapping takes is a missing file (0x80010006).

uint64_t cellFsUtilMkdirAll(uint64_t path, uint64_t mode, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                            uint64_t) {
    char guest[k_path_cap], host[k_host_cap];
    if (!guest_path(path, guest)) return code(CELL_EINVAL);
    if (!game_file(guest, host)) return code(CELL_EFSSPECIFIC);
    mkdir_prefixes(host, (mode_t)mode);
    return code(CELL_OK);
}

uint64_t cellFsUtilGetFileSize(uint64_t path, uint64_t size_out, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                               uint64_t) {
    char guest[k_path_cap], host[k_host_cap];
    if ((uint32_t)size_out == 0 || !guest_path(path, guest)) return code(CELL_EINVAL);
    struct stat st;
    if (!game_file(guest, host) || stat(host, &st) != 0) return code(CELL_EFSSPECIFIC);
    vm_write64((uint32_t)size_out, (uint64_t)st.st_size);
    return code(CELL_OK);
}

uint64_t cellFsUtilReadFile(uint64_t path, uint64_t buf, uint64_t size, uint64_t nread_out, uint64_t, uint64_t,
                            uint64_t, uint64_t) {
    char guest[k_path_cap], host[k_host_cap];
    if ((uint32_t)buf == 0 || !guest_path(path, guest)) return code(CELL_EINVAL);
    if (!game_file(guest, host)) return code(CELL_EFSSPECIFIC);
    FILE* fp = fopen(host, "rb");
    if (!fp) return code(CELL_EFSSPECIFIC);
    const uint64_t got = read_into_guest(fp, (uint32_t)buf, size);
    fclose(fp);
    if ((uint32_t)nread_out) vm_write64((uint32_t)nread_out, got);
    return code(CELL_OK);
}

uint64_t cellFsUtilWriteFile(uint64_t path, uint64_t buf, uint64_t size, uint64_t nwrite_out, uint64_t, uint64_t,
                             uint64_t, uint64_t) {
    char guest[k_path_cap], host[k_host_cap];
    if ((uint32_t)buf == 0 || !guest_path(path, guest)) return code(CELL_EINVAL);
    if (!game_file(guest, host)) return code(CELL_EFSSPECIFIC);
    FILE* fp = fopen(host, "wb");
    if (!fp) return code(CELL_ESRCH);
    const uint64_t put = write_from_guest(fp, (uint32_t)buf, size);
    fclose(fp);
    if ((uint32_t)nwrite_out) vm_write64((uint32_t)nwrite_out, put);
    return code(CELL_OK);
}

uint64_t cellFsUtilCopyFile(uint64_t from, uint64_t to, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                            uint64_t) {
    char gfrom[k_path_cap], gto[k_path_cap];
    if (!guest_path(from, gfrom) || !guest_path(to, gto)) return code(CELL_EINVAL);
    char hfrom[k_host_cap], hto[k_host_cap];
    if (!game_file(gfrom, hfrom)) return code(CELL_EFSSPECIFIC);
    FILE* in = fopen(hfrom, "rb");
    if (!in) return code(CELL_EFSSPECIFIC);
    if (!game_file(gto, hto)) {
        fclose(in);
        return code(CELL_EFSSPECIFIC);
    }
    FILE* out = fopen(hto, "wb");
    if (!out) {
        fclose(in);
        return code(CELL_ESRCH);
    }
    uint32_t result = CELL_OK;
    char block[8192];
    for (;;) {
        const size_t n = fread(block, 1, sizeof block, in);
        if (n == 0) {
            // A read that stops on an error leaves the copy cut short.
            if (ferror(in)) result = CELL_EFSSPECIFIC;
            break;
        }
        if (fwrite(block, 1, n, out) != n) {
            result = CELL_ESRCH;
            break;
        }
    }
    fclose(in);
    if (fclose(out) != 0 && result == CELL_OK) result = CELL_ESRCH;
    return code(result);
}

uint64_t cellFsUtilExists(uint64_t path, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
    char host[k_host_cap];
    struct stat st;
    return mapped_path(path, host) && stat(host, &st) == 0 ? 1 : 0;
}
