// The lv2 file-system calls on host files, and on the game image for what
// only reads: paths go through sys_fs_translate_path, and a read-only open,
// a stat or a folder open of a disc path the host does not have finds the
// mounted image's entry, as the game's cellFs handlers do.
#include "runtime/hle/fs/sys_fs.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>

#include "runtime/core/cell_result.h"
#include "runtime/core/switches.h"
#include "runtime/core/vm.h"
#include "runtime/core/vm_access.h"
#include "runtime/core/vm_stamp.h"
#include "runtime/hle/fs/romfs.h"
#include "runtime/hle/fs/vfs_path.h"

namespace {

constexpr uint32_t k_fd_slots = 256, k_dir_slots = 64;
constexpr uint32_t k_fd_first = 3;  // descriptors 0 to 2 are the console's own
constexpr uint32_t k_open_retries = 3000;

constexpr int k_o_wronly = 0x01, k_o_rdwr = 0x02, k_o_creat = 0x40, k_o_trunc = 0x200, k_o_append = 0x400;

// A record is in use either with a host stream or as a file (folder) of
// the game image, read at its data offset with a position of its own.
struct lv2_fs_fd {
    int in_use;
    FILE* stream;
    char path[512];
    int flags;
    bool image;
    uint64_t offset, size, pos;
};

struct lv2_fs_dir {
    int in_use;
    char path[512];
    DIR* stream;
    bool image;
    uint32_t first, count, cursor;
};

// One lock covers the search, the take and the release of records of both
// tables, and the look-up of a record's stream. The host calls on a stream
// run outside it, under the record's use lock, which a close takes too: a
// stream in use stays open until the call is done, and a call that comes
// after the close finds the record free. Lock order: use lock, then the
// tables' lock.
std::mutex s_tables_mu;
lv2_fs_fd g_sys_fs_fds[k_fd_slots];
lv2_fs_dir g_sys_fs_dirs[k_dir_slots];
std::mutex s_fd_use[k_fd_slots], s_dir_use[k_dir_slots];
uint64_t s_open_retries;  // under s_tables_mu
// Reads so far and the bytes they asked for, for the read diagnostics.
std::atomic<uint64_t> s_reads{0}, s_read_bytes{0};

int64_t code(uint32_t c) { return cell_ctx_code(c); }

// The guest text at `ea`, at most 1,023 characters, up to its terminator
// or the end of readable guest memory: 0, CELL_EINVAL for a null address,
// or CELL_ENAMETOOLONG for a longer text, which is refused rather than cut.
uint32_t guest_path(uint64_t ea, char (&out)[1024]) {
    if (ea == 0) return CELL_EINVAL;
    size_t n = 0;
    const uint8_t* p = nullptr;
    while ((p = vm_host_range(ea + n, 1)) && *p != 0) {
        if (n + 1 == sizeof out) return CELL_ENAMETOOLONG;
        out[n++] = (char)*p;
    }
    out[n] = '\0';
    return 0;
}

// The host path of the guest path at `ea` into `path` (1,024 bytes): 0 or
// guest_path's code.
uint32_t translated(uint64_t ea, char (&path)[1024]) {
    char guest[1024];
    if (uint32_t rc = guest_path(ea, guest)) return rc;
    sys_fs_translate_path(guest, path, sizeof path);
    return 0;
}

// Takes the first free record of `table`, cleared and marked in use (its
// stream comes later): its index, or N when all are in use.
template <typename R, size_t N>
uint32_t take_slot(R (&table)[N]) {
    std::lock_guard<std::mutex> lock(s_tables_mu);
    for (uint32_t i = 0; i < N; i++) {
        if (!table[i].in_use) {
            table[i] = R{};
            table[i].in_use = 1;
            return i;
        }
    }
    return N;
}

// Frees record `i` of `table` when it is in use with a stream or as an
// image entry, once the call under way on it is done: true, with the host
// stream (null for the image) in *stream.
template <typename R, size_t N>
bool release_slot(R (&table)[N], std::mutex (&use)[N], uint64_t i, decltype(R::stream)* stream) {
    if (i >= N) return false;
    std::lock_guard<std::mutex> in_use(use[i]);
    std::lock_guard<std::mutex> lock(s_tables_mu);
    R& r = table[i];
    if (!r.in_use || (!r.stream && !r.image)) return false;
    *stream = r.stream;
    r = R{};
    return true;
}

// A call's use of an open descriptor: a copy of its record, taken under the
// record's use lock, which the use holds (so the stream stays open) until
// the call is done. `open` is false when the descriptor is not open.
struct fd_use {
    std::unique_lock<std::mutex> use;
    lv2_fs_fd r{};
    bool open = false;
};

fd_use use_fd(uint64_t fd) {
    fd_use u;
    if (fd < k_fd_first || fd >= k_fd_first + k_fd_slots) return u;
    u.use = std::unique_lock<std::mutex>(s_fd_use[fd - k_fd_first]);
    std::lock_guard<std::mutex> lock(s_tables_mu);
    const lv2_fs_fd& r = g_sys_fs_fds[fd - k_fd_first];
    u.open = r.in_use && (r.stream || r.image);
    if (u.open) u.r = r;
    return u;
}

void fd_set_pos(uint64_t fd, uint64_t pos) {
    std::lock_guard<std::mutex> lock(s_tables_mu);
    g_sys_fs_fds[fd - k_fd_first].pos = pos;
}

// Errors a later try can get past: an interrupted call, a busy file and a
// host out of descriptors. Anything else fails the same way every time.
bool open_error_passes(int err) {
    return err == EINTR || err == EAGAIN || err == EBUSY || err == ENFILE || err == EMFILE;
}

const char* open_mode(int flags) {
    const bool rw = (flags & 3) == k_o_rdwr;
    if (flags & k_o_trunc) return rw ? "w+b" : "wb";
    if (flags & k_o_append) return rw ? "a+b" : "ab";
    const int access = flags & 3;
    return access == 1 || access == 2 ? "r+b" : "rb";
}

// A record's copy of a host path: at most cap - 1 characters of it.
void keep_path(char* dst, size_t cap, const char* src) {
    const size_t n = strnlen(src, cap - 1);
    memcpy(dst, src, n);
    dst[n] = '\0';
}

bool is_folder(const char* path) {
    struct stat st;
    return stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

uint32_t be32(uint32_t v) { return __builtin_bswap32(v); }
uint64_t be64(uint64_t v) { return __builtin_bswap64(v); }

// The 52-byte guest stat record of a host record.
void write_stat(uint64_t ea, const struct stat& st) {
    uint8_t rec[52];
    const uint32_t mode = (S_ISDIR(st.st_mode) ? 0x4164u : 0x8124u) | (uint32_t)(st.st_mode & 0xC0);
    const uint32_t words[] = {be32(mode), 0, 0};
    const uint64_t longs[] = {be64((uint64_t)st.st_atime), be64((uint64_t)st.st_mtime), be64((uint64_t)st.st_ctime),
                              be64((uint64_t)st.st_size), be64(4096)};
    memcpy(rec, words, sizeof words);
    memcpy(rec + 12, longs, sizeof longs);
    vm_copy_to_guest(ea, rec, sizeof rec);
}

// The record of an entry of the game image: read-only, no times.
void write_image_stat(uint64_t ea, bool folder, uint64_t size) {
    struct stat st = {};
    st.st_mode = folder ? S_IFDIR : S_IFREG;
    st.st_size = (off_t)size;
    write_stat(ea, st);
}

// The image entry of a guest path whose host path is missing.
struct image_entry {
    uint32_t index;
    int folder;
    uint64_t offset, size;
};
bool image_lookup(const char* guest, image_entry* e) {
    return romfs_lookup_guest(guest, &e->index, &e->folder, &e->offset, &e->size) == 0;
}

void put32(uint64_t ea, uint32_t v) {
    if (ea) vm_put32((uint32_t)ea, v);
}
void put64(uint64_t ea, uint64_t v) {
    if (ea) vm_put64((uint32_t)ea, v);
}

// The part of [ea, ea + count) that lies below the end of guest memory.
uint64_t cut_at_guest_end(uint64_t ea, uint64_t count) {
    const uint64_t limit = vm_limit();
    if (!vm_base || ea >= limit) return 0;
    return count < limit - ea ? count : limit - ea;
}

// A title-list open with an empty file name gets the English list of its
// folder.
void fix_title_path(char* path, size_t cap) {
    static const char k_list[] = "Titles_English.xml";
    const size_t len = strlen(path);
    if (len < 7 || strncmp(path + len - 7, "Titles", 6) != 0) return;
    if (path[len - 1] != '/' && path[len - 1] != '\\') return;
    if (len + sizeof k_list > cap) return;
    memcpy(path + len, k_list, sizeof k_list);
    fprintf(stderr, "[TITLEFIX] redirected empty-filename title open -> %s\n", path);
}

// The read diagnostics of the switches, for a read of `want` bytes at
// position `pos` that gave `got` bytes at `host`.
void note_read(const ppu_context* ctx, uint64_t fd, long pos, uint64_t want, uint64_t got, const uint8_t* host) {
    const uint64_t n = s_reads.fetch_add(1, std::memory_order_relaxed) + 1;
    const uint64_t bytes = s_read_bytes.fetch_add(want, std::memory_order_relaxed) + want;
    if (PS3_SWITCH("PS3_FSSTAT") && n % 64 == 0)
        fprintf(stderr, "[FSSTAT] reads=%llu bytes=%llu MB avg=%llu B%c", (unsigned long long)n,
                (unsigned long long)(bytes >> 20), (unsigned long long)(bytes / n), '\n');
    if (PS3_SWITCH("PS3_FSTRACE")) {
        static const int64_t s_every = [] {
            const int64_t v = ps3_env_i64("PS3_FSTRACE", 200);
            return v > 0 ? v : 200;
        }();
        if (n % (uint64_t)s_every == 0)
            fprintf(stderr, "[fs] n=%lu fd=%d off=%ld size=%llu -> %llu\n", (unsigned long)n, (int)fd, pos,
                    (unsigned long long)want, (unsigned long long)got);
    }
    if (PS3_SWITCH("FLOW_FSDBG")) {
        char path[512] = "";
        {
            std::lock_guard<std::mutex> lock(s_tables_mu);
            memcpy(path, g_sys_fs_fds[fd - k_fd_first].path, sizeof path);
        }
        uint8_t head[4] = {};
        if (host) memcpy(head, host, got < 4 ? got : 4);
        fprintf(stderr, "[FSDBG] read fd=%d '%s' pos=%ld want=%llu got=%zu head=%02X%02X%02X%02X lr=0x%08X\n", (int)fd,
                path, pos, (unsigned long long)want, (size_t)got, head[0], head[1], head[2], head[3],
                (uint32_t)ctx->lr);
    }
}

bool read_traced() { return PS3_SWITCH("PS3_FSTRACE") || PS3_SWITCH("FLOW_FSDBG"); }

// Fills the taken record `slot` with `r` (its path from `path`) and hands
// out its descriptor.
int64_t opened(uint32_t slot, uint64_t out, lv2_fs_fd r, const char* path) {
    keep_path(r.path, sizeof r.path, path);
    {
        std::lock_guard<std::mutex> lock(s_tables_mu);
        g_sys_fs_fds[slot] = r;
    }
    put32(out, slot + k_fd_first);
    return 0;
}

int64_t sys_fs_open(ppu_context* ctx) {
    const uint64_t out = ctx->gpr[5];
    const int flags = (int)ctx->gpr[4];
    char guest[1024], path[1024];
    if (out == 0) return code(CELL_EINVAL);
    if (uint32_t rc = guest_path(ctx->gpr[3], guest)) return code(rc);
    if (PS3_SWITCH("FLOW_TITLEOPEN") && strstr(guest, "Titles")) {
        const size_t len = strlen(guest);
        const bool slash = len && (guest[len - 1] == '/' || guest[len - 1] == '\\');
        fprintf(stderr, "[TITLEOPEN] path='%s' (len=%zu, ends_slash=%d) guest_lr=0x%08X\n", guest, len, slash ? 1 : 0,
                (uint32_t)ctx->lr);
    }
    sys_fs_translate_path(guest, path, sizeof path);
    if (PS3_SWITCH("FLOW_TITLEFIX")) fix_title_path(path, sizeof path);
    const uint32_t slot = take_slot(g_sys_fs_fds);
    if (slot == k_fd_slots) return code(CELL_ENOMEM);
    auto release = [&]() {
        std::lock_guard<std::mutex> lock(s_tables_mu);
        g_sys_fs_fds[slot] = lv2_fs_fd{};
    };
    // The host's fopen opens a folder for reading, so folders are told first.
    if (is_folder(path)) {
        fprintf(stderr, "[sys_fs] open -> EISDIR (directory): %s\n", path);
        release();
        return code(CELL_EISDIR);
    }
    // Without create an open makes no file, though the stdio modes of
    // append and truncate would: a missing file stays missing (and a disc
    // file may still come from the image).
    struct stat seen;
    const bool missing = !(flags & k_o_creat) && stat(path, &seen) != 0 && errno == ENOENT;
    FILE* f = missing ? nullptr : fopen(path, open_mode(flags));
    int err = f ? 0 : missing ? ENOENT : errno;
    if (!f && open_error_passes(err) && !(flags & (k_o_wronly | k_o_creat | k_o_trunc))) {
        for (uint32_t i = 0; i < k_open_retries && !f && open_error_passes(err); i++) {
            {
                std::lock_guard<std::mutex> lock(s_tables_mu);
                s_open_retries++;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            f = fopen(path, open_mode(flags));
            err = f ? 0 : errno;
        }
        if (f) fprintf(stderr, "[sys_fs] open recovered after retry: %s\n", path);
    }
    if (!f && (flags & k_o_creat)) {
        f = fopen(path, "w+b");
        if (!f) err = errno;
    }
    image_entry e;
    if (!f && !(flags & (k_o_wronly | k_o_rdwr | k_o_creat | k_o_trunc | k_o_append)) &&
        (err == ENOENT || err == ENOTDIR) && image_lookup(guest, &e)) {
        if (e.folder) {
            fprintf(stderr, "[sys_fs] open -> EISDIR (directory): %s\n", guest);
            release();
            return code(CELL_EISDIR);
        }
        fprintf(stderr, "[sys_fs] open OK: %s (game image)\n", guest);
        return opened(slot, out, {1, nullptr, {}, flags, true, e.offset, e.size, 0}, guest);
    }
    if (!f) {
        if (is_folder(path)) {
            fprintf(stderr, "[sys_fs] open -> EISDIR (directory): %s\n", path);
            release();
            return code(CELL_EISDIR);
        }
        struct stat st;
        const bool exists = stat(path, &st) == 0;
        fprintf(stderr, "[sys_fs] open FAILED: %s (errno=%d %s, exists=%d, size=%lld)\n", path, err, strerror(err),
                exists ? 1 : 0, exists ? (long long)st.st_size : -1LL);
        release();
        return code(CELL_EFSSPECIFIC);
    }
    fprintf(stderr, "[sys_fs] open OK: %s\n", path);
    return opened(slot, out, {1, f, {}, flags, false, 0, 0, 0}, path);
}

int64_t sys_fs_read(ppu_context* ctx) {
    const uint64_t fd = ctx->gpr[3];
    const fd_use u = use_fd(fd);
    if (!u.open) return code(CELL_EBADF);
    const lv2_fs_fd& r = u.r;
    const uint64_t dst = ctx->gpr[4];
    // Cut at the end of guest memory before anything is touched; the host
    // protection of the pages stays as it is.
    const uint64_t want = cut_at_guest_end(dst, ctx->gpr[5]);
    const long pos = r.image ? (long)r.pos : read_traced() ? (long)ftello(r.stream) : 0;
    uint64_t got = 0;
    uint8_t* host = nullptr;
    if (want) {
        host = vm_host_range(dst, want);
        if (!host) return code(CELL_EFAULT);
        if (r.image) {
            const int64_t n = telvoro_ios_romfs_pread(r.offset, r.size, r.pos, host, want);
            if (n < 0) return code(CELL_EIO);
            got = (uint64_t)n;
            fd_set_pos(fd, r.pos + got);
        } else {
            got = fread(host, 1, want, r.stream);
        }
        if (got) ps3_guest_stamp((uint32_t)dst, got);
    }
    note_read(ctx, fd, pos, ctx->gpr[5], got, host);
    put64(ctx->gpr[6], got);
    return 0;
}

int64_t sys_fs_write(ppu_context* ctx) {
    const uint64_t src = ctx->gpr[4], count = ctx->gpr[5];
    const fd_use u = use_fd(ctx->gpr[3]);
    const lv2_fs_fd& r = u.r;
    uint64_t done = count;
    if (u.open) {
        // The image is never written: a file of it was opened to read.
        const uint64_t n = r.image ? 0 : cut_at_guest_end(src, count);
        const uint8_t* host = n ? vm_host_range(src, n) : nullptr;
        done = host ? fwrite(host, 1, n, r.stream) : 0;
        if (r.stream) fflush(r.stream);
    }
    put64(ctx->gpr[6], done);
    return 0;
}

int64_t sys_fs_close(ppu_context* ctx) {
    const uint64_t fd = ctx->gpr[3];
    FILE* f = nullptr;
    if (fd < k_fd_first || !release_slot(g_sys_fs_fds, s_fd_use, fd - k_fd_first, &f)) return code(CELL_EBADF);
    if (f) fclose(f);
    return 0;
}

int64_t sys_fs_opendir(ppu_context* ctx) {
    const uint64_t out = ctx->gpr[4];
    char guest[1024], path[1024];
    if (out == 0) return code(CELL_EINVAL);
    if (uint32_t rc = guest_path(ctx->gpr[3], guest)) return code(rc);
    sys_fs_translate_path(guest, path, sizeof path);
    const uint32_t slot = take_slot(g_sys_fs_dirs);
    if (slot == k_dir_slots) return code(CELL_ENOMEM);
    DIR* d = opendir(path);
    image_entry e;
    uint32_t first = 0, count = 0;
    const bool image = !d && (errno == ENOENT || errno == ENOTDIR) && image_lookup(guest, &e) && e.folder &&
                       telvoro_ios_romfs_dir_info(e.index, &first, &count) == 0;
    std::lock_guard<std::mutex> lock(s_tables_mu);
    lv2_fs_dir& r = g_sys_fs_dirs[slot];
    if (!d && !image) {
        r = lv2_fs_dir{};
        return code(CELL_EFSSPECIFIC);
    }
    r.stream = d;
    r.image = image;
    r.first = first;
    r.count = count;
    keep_path(r.path, sizeof r.path, image ? guest : path);
    put32(out, slot + 1);
    return 0;
}

int64_t sys_fs_readdir(ppu_context* ctx) {
    const uint64_t id = ctx->gpr[3], entry = ctx->gpr[4];
    if (id < 1 || id > k_dir_slots) return code(CELL_EBADF);
    // Held to the end: the folder's stream stays open under the read.
    std::lock_guard<std::mutex> in_use(s_dir_use[id - 1]);
    lv2_fs_dir r;
    {
        std::lock_guard<std::mutex> lock(s_tables_mu);
        if (id < 1 || id > k_dir_slots || !g_sys_fs_dirs[id - 1].in_use ||
            (!g_sys_fs_dirs[id - 1].stream && !g_sys_fs_dirs[id - 1].image))
            return code(CELL_EBADF);
        r = g_sys_fs_dirs[id - 1];
        if (r.image && r.cursor < r.count) g_sys_fs_dirs[id - 1].cursor++;
    }
    char name[256];
    bool dir = false;
    if (r.image) {
        int folder = 0;
        if (r.cursor >= r.count ||
            telvoro_ios_romfs_entry_info(r.first + r.cursor, name, sizeof name, &folder, nullptr) != 0) {
            put64(ctx->gpr[5], 0);
            return 0;
        }
        dir = folder != 0;
    } else {
        const struct dirent* e = readdir(r.stream);
        if (!e) {
            put64(ctx->gpr[5], 0);
            return 0;
        }
        snprintf(name, sizeof name, "%s", e->d_name);
        dir = e->d_type == DT_DIR;
        if (e->d_type == DT_UNKNOWN) {
            char full[1024];
            snprintf(full, sizeof full, "%s/%s", r.path, e->d_name);
            dir = is_folder(full);
        }
    }
    const size_t len = strnlen(name, 255);
    if (entry) {
        uint8_t rec[258] = {};
        rec[0] = dir ? 1 : 2;
        rec[1] = (uint8_t)len;
        memcpy(rec + 2, name, len);
        vm_copy_to_guest(entry, rec, len + 3);
    }
    put64(ctx->gpr[5], len + 2);
    return 0;
}

int64_t sys_fs_closedir(ppu_context* ctx) {
    const uint64_t id = ctx->gpr[3];
    DIR* d = nullptr;
    if (id < 1 || !release_slot(g_sys_fs_dirs, s_dir_use, id - 1, &d)) return code(CELL_EBADF);
    if (d) closedir(d);
    return 0;
}

int64_t sys_fs_stat(ppu_context* ctx) {
    const uint64_t out = ctx->gpr[4];
    char guest[1024], path[1024];
    if (out == 0) return code(CELL_EINVAL);
    if (uint32_t rc = guest_path(ctx->gpr[3], guest)) return code(rc);
    sys_fs_translate_path(guest, path, sizeof path);
    struct stat st;
    if (stat(path, &st) == 0) {
        write_stat(out, st);
        return 0;
    }
    image_entry e;
    if ((errno != ENOENT && errno != ENOTDIR) || !image_lookup(guest, &e)) return code(CELL_EFSSPECIFIC);
    write_image_stat(out, e.folder != 0, e.size);
    return 0;
}

int64_t sys_fs_fstat(ppu_context* ctx) {
    const fd_use u = use_fd(ctx->gpr[3]);
    const lv2_fs_fd& r = u.r;
    struct stat st;
    if (!u.open) return code(CELL_EBADF);
    if (r.image) {
        if (ctx->gpr[4]) write_image_stat(ctx->gpr[4], false, r.size);
        return 0;
    }
    if (fstat(fileno(r.stream), &st) != 0) return code(CELL_EBADF);
    if (ctx->gpr[4]) write_stat(ctx->gpr[4], st);
    return 0;
}

int64_t sys_fs_mkdir(ppu_context* ctx) {
    char path[1024];
    if (uint32_t rc = translated(ctx->gpr[3], path)) return code(rc);
    if (mkdir(path, 0755) == 0) return 0;
    if (errno == EEXIST && is_folder(path)) return code(CELL_EEXIST);
    return code(CELL_EFSSPECIFIC);
}

int64_t sys_fs_rename(ppu_context* ctx) {
    char from[1024], to[1024];
    if (uint32_t rc = translated(ctx->gpr[3], from)) return code(rc);
    if (uint32_t rc = translated(ctx->gpr[4], to)) return code(rc);
    return rename(from, to) == 0 ? 0 : code(CELL_EFSSPECIFIC);
}

int64_t sys_fs_rmdir(ppu_context* ctx) {
    char path[1024];
    if (uint32_t rc = translated(ctx->gpr[3], path)) return code(rc);
    return rmdir(path) == 0 ? 0 : code(CELL_EFSSPECIFIC);
}

int64_t sys_fs_unlink(ppu_context* ctx) {
    char path[1024];
    if (uint32_t rc = translated(ctx->gpr[3], path)) return code(rc);
    return unlink(path) == 0 ? 0 : code(CELL_EFSSPECIFIC);
}

int64_t sys_fs_lseek(ppu_context* ctx) {
    const uint64_t fd = ctx->gpr[3];
    const int64_t offset = (int64_t)ctx->gpr[4];
    const uint32_t whence = (uint32_t)ctx->gpr[5];
    const fd_use u = use_fd(fd);
    const lv2_fs_fd& r = u.r;
    uint64_t pos = 0;
    if (u.open) {
        if (whence > 2) return code(CELL_EINVAL);
        if (r.image) {
            // As the host's seek: no position before the start.
            const int64_t base = whence == 2 ? (int64_t)r.size : whence == 1 ? (int64_t)r.pos : 0;
            int64_t at = 0;
            if (__builtin_add_overflow(base, offset, &at) || at < 0) return code(CELL_EINVAL);
            pos = (uint64_t)at;
            fd_set_pos(fd, pos);
        } else {
            static const int k_whence[] = {SEEK_SET, SEEK_CUR, SEEK_END};
            // A seek the host refuses (before the start, say) is reported and
            // leaves the position as it was.
            if (fseeko(r.stream, (off_t)offset, k_whence[whence]) != 0) return code(CELL_EINVAL);
            pos = (uint64_t)ftello(r.stream);
        }
    }
    put64(ctx->gpr[6], pos);
    return 0;
}

int64_t sys_fs_ftruncate(ppu_context* ctx) {
    const fd_use u = use_fd(ctx->gpr[3]);
    const lv2_fs_fd& r = u.r;
    if (!u.open) return code(CELL_EBADF);
    // A file of the image is read-only, as a host file opened to read.
    if (r.image) return code(CELL_EINVAL);
    fflush(r.stream);
    return ftruncate(fileno(r.stream), (off_t)ctx->gpr[4]) == 0 ? 0 : code(CELL_EINVAL);
}

}  // namespace

uint64_t sys_fs_open_retries(void) {
    std::lock_guard<std::mutex> lock(s_tables_mu);
    return s_open_retries;
}

void sys_fs_init(lv2_syscall_fn* table) {
    {
        std::lock_guard<std::mutex> lock(s_tables_mu);
        for (auto& r : g_sys_fs_fds) r = lv2_fs_fd{};
        for (auto& r : g_sys_fs_dirs) r = lv2_fs_dir{};
    }
    const struct {
        uint32_t number;
        lv2_syscall_fn fn;
    } calls[] = {{801, sys_fs_open},   {802, sys_fs_read},    {803, sys_fs_write},  {804, sys_fs_close},
                 {805, sys_fs_opendir}, {806, sys_fs_readdir}, {807, sys_fs_closedir}, {808, sys_fs_stat},
                 {809, sys_fs_fstat},   {811, sys_fs_mkdir},   {812, sys_fs_rename}, {813, sys_fs_rmdir},
                 {814, sys_fs_unlink},  {818, sys_fs_lseek},   {832, sys_fs_ftruncate}};
    for (const auto& c : calls) table[c.number] = c.fn;
}
