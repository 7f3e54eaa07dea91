// The game's cellFs handlers: context rows over host files and folders, and,
// for opens that only read, over the mounted game image.
//
// One descriptor table of 256 slots; a slot is free when none of its four
// kinds (host file, host folder, image file, image folder) is in use and no
// open has reserved it. One lock covers slot search, take and release, so
// two threads never take the same slot. The work on a descriptor runs under
// the descriptor's use lock, which a close takes too: a descriptor in use
// stays open until the work is done, and a call that comes after the close
// finds the slot free.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <optional>

#include "runtime/core/cell_result.h"
#include "runtime/core/hle_registry.h"
#include "runtime/core/ppu_prof.h"
#include "runtime/core/ppu_run.h"
#include "runtime/core/vm.h"
#include "runtime/core/vm_access.h"
#include "runtime/core/vm_stamp.h"
#include "runtime/diag/ppu_call_diag.h"
#include "runtime/hle/fs/cellFs.h"
#include "runtime/hle/fs/romfs.h"
#include "runtime/hle/fs/vfs_path.h"

namespace {

// Slots 0 to 2 are never handed out: take_slot starts its search here, which leaves 253 usable
// descriptors, 3 to 255. A descriptor of 0, such as req_field gives for a request it can't read,
// therefore finds an empty slot.
constexpr int FS_FIRST_FD = 3;
// Sizes of the packed guest records. A name record is type, length and 256 bytes of text with the
// terminator, 1 + 1 + 256 = 258. A listing record holds a stat record and a name record, 52 + 258
// = 310, and two more bytes that stay zero.
constexpr uint32_t STAT_SIZE = 52, DIRENT_SIZE = 258, LISTING_SIZE = 312;
// The file type bits plus fixed permissions, whatever the host file has: 0x4000 with octal 777 for
// a folder, 0x8000 with octal 666 for a file. Only h_getdirentries passes on the host's own
// permission bits.
constexpr uint32_t MODE_HOST_DIR = 0x41FF, MODE_HOST_FILE = 0x81B6;
// The same type bits with no write permission, octal 555 and 444, since image files and folders
// can only be read.
constexpr uint32_t MODE_IMAGE_DIR = 0x416D, MODE_IMAGE_FILE = 0x8124;

// An open file of the game image. `offset` and `size` place its data in the image and stay fixed
// while it is open; `pos` counts from the start of the file, not of the image, and may lie past
// `size` after a seek.
struct image_file {
    uint32_t used;
    uint64_t offset, size, pos;
};
// An open folder of the image. Its entries have the consecutive indexes `first` to `first + count
// - 1`, and `cursor` is how many have been handed out, so the listing is at its end when `cursor`
// equals `count`.
struct image_dir {
    uint32_t used, first, count, cursor;
};

DIR* g_dirs[FS_MAX_FD];
// The host path of an open host folder. The listing handlers put it in front of each entry name to
// stat the entry, as readdir gives the bare name only.
char g_dir_path[FS_MAX_FD][1024];
image_file g_romfs_files[FS_MAX_FD];
image_dir g_romfs_dirs[FS_MAX_FD];
// Set when the guest path holds ".usm" and cleared by h_close; it only selects diagnostic lines.
uint8_t g_fd_usm[FS_MAX_FD];
// The guest path given at open, cut to 191 bytes, for the log lines and the path filter of
// fstat_cap. Closing does not clear it; the next open on the slot overwrites it.
char g_fd_path[FS_MAX_FD][192];
uint8_t g_fd_read_seen[FS_MAX_FD];

uint8_t g_reserved[FS_MAX_FD];  // taken by an open that has not filled it yet

// Lock order: a descriptor's use lock, then the table lock.
std::mutex s_fd_lock;
// Held for as long as a read or write takes, while the table lock is held only for short table
// updates. An open takes just the table lock, so it never waits for a slow read on some other
// descriptor. The mutex is not recursive: a thread that holds a descriptor's fd_use must not make
// a second one for it.
std::mutex s_use_lock[FS_MAX_FD];
std::atomic<uint32_t> s_aio_next_id{1};
std::atomic<uint64_t> s_host_read_total{0};
ps3_cap s_read_log, s_fslog_reads, s_fslog_fstats;

// The caller must hold s_fd_lock, or the answer can be out of date before it is used.
bool slot_free(int fd) {
    return !g_files[fd] && !g_dirs[fd] && !g_romfs_files[fd].used && !g_romfs_dirs[fd].used && !g_reserved[fd];
}

// Takes the first free slot from 3 with `take` run under the lock; -1 when
// every slot is in use.
template <typename F>
int take_slot(F take) {
    // The lock spans both the search and `take`, so `take` has to mark the slot as used before it
    // returns and must not lock the table itself. It is not run when the table is full, which
    // leaves the caller to release what it meant to store.
    std::lock_guard<std::mutex> hold(s_fd_lock);
    for (int fd = FS_FIRST_FD; fd < FS_MAX_FD; fd++) {
        if (!slot_free(fd)) continue;
        take(fd);
        return fd;
    }
    return -1;
}

// Reserves a slot for an open before it touches any file, so that an open
// with truncate finds out first whether it can keep the file it cuts.
int reserve_slot(void) {
    return take_slot([](int s) { g_reserved[s] = 1; });
}

// Fills a reserved slot (`fill` runs under the lock), or gives it back.
template <typename F>
void fill_slot(int fd, F fill) {
    // The reservation ends and the slot is filled under one hold of the lock. Were they two steps,
    // another open could see the slot as free in between and take it.
    std::lock_guard<std::mutex> hold(s_fd_lock);
    g_reserved[fd] = 0;
    fill(fd);
}
// An empty fill leaves the slot with no kind in use and no reservation, which is what slot_free
// looks for.
void unreserve_slot(int fd) {
    fill_slot(fd, [](int) {});
}

// What a handler works on: a copy of the descriptor's slot, taken under its
// use lock, which it holds until the work is done.
struct fd_use {
    // Stays -1 for a descriptor out of range. The pointers are then null and both `used` fields 0,
    // so a handler that tests for a kind needs no range check of its own. keep_pos and keep_cursor
    // index the tables with it, so they may be called only after `used` was found set.
    int fd = -1;
    FILE* file = nullptr;
    DIR* dir = nullptr;
    image_file image{};
    image_dir folder{};
    std::unique_lock<std::mutex> use;

    explicit fd_use(uint64_t d) {
        if (d >= FS_MAX_FD) return;
        fd = (int)d;
        // The use lock comes first and may wait for a long read. Taking the table lock before it
        // would hold up every open and close meanwhile, and could deadlock with h_close, which
        // locks in this order.
        use = std::unique_lock<std::mutex>(s_use_lock[d]);
        std::lock_guard<std::mutex> hold(s_fd_lock);
        file = g_files[d];
        dir = g_dirs[d];
        image = g_romfs_files[d];
        folder = g_romfs_dirs[d];
    }
    // The image file's new position, or the image folder's new cursor.
    void keep_pos(uint64_t pos) {
        std::lock_guard<std::mutex> hold(s_fd_lock);
        // Updates the table and the local copy together. Callers that hold a reference to `image`
        // therefore see the new position at once, as h_lseek does when it reports it.
        image.pos = g_romfs_files[fd].pos = pos;
    }
    void keep_cursor(uint32_t cursor) {
        std::lock_guard<std::mutex> hold(s_fd_lock);
        folder.cursor = g_romfs_dirs[fd].cursor = cursor;
    }
};

// Extends the sign of the 32-bit code over the 64-bit register, as the guest expects of an int
// result: 0x80000001 becomes 0xFFFFFFFF80000001, and CELL_OK stays 0.
void set_result(ppu_context* ctx, uint32_t code) { ctx->gpr[3] = (uint64_t)(int64_t)(int32_t)code; }

// A null guest address means the game does not want the value, so nothing is written and the call
// still succeeds.
void out32(uint64_t ea, uint64_t v) {
    if (ea) vm_write32(ea, v);
}
void out64(uint64_t ea, uint64_t v) {
    if (ea) vm_write64(ea, v);
}

// A guest path: at most 1,023 bytes, up to NUL or the end of guest memory.
// False for a longer one, which is refused rather than cut short.
bool guest_path(uint64_t ea, char* out) {
    size_t i = 0;
    for (; i < 1023; i++) {
        const uint8_t* p = vm_host_range(ea + i, 1);
        if (!p || *p == 0) break;
        out[i] = (char)*p;
    }
    out[i] = '\0';
    // Fewer than 1,023 bytes means that the loop met a NUL or the end of memory. An address
    // outside guest memory stops it at once and gives an empty path with true. With exactly 1,023
    // bytes copied, the byte after them decides whether the text ends there or is too long.
    if (i < 1023) return true;
    const uint8_t* next = vm_host_range(ea + i, 1);
    return !next || *next == 0;
}

// Brings every page of a destination or source range in before the host
// reads or writes it: one byte per 4 KiB step and the last byte.
void touch_range(uint8_t* p, uint64_t n) {
    // Without this the last step would touch the byte before the range.
    if (n == 0) return;
    // Volatile keeps the compiler from dropping stores that write back the value just read.
    volatile uint8_t* v = p;
    for (uint64_t i = 0; i < n; i += 4096) v[i] = v[i];
    // The steps count from `p`, not from a page boundary, so they can miss the last page. A range
    // of 200 bytes that starts 4,000 bytes into a page gets one step at its start, yet it ends in
    // the next page.
    v[n - 1] = v[n - 1];
}

// The end of guest memory for reads: the bound in force, 4 GiB without one.
uint64_t guest_end(void) { return vm_limit(); }

// Copies `src` into `dst` of `cap` bytes, cut to fit.
void copy_cut(char* dst, size_t cap, const char* src) {
    size_t n = strlen(src);
    if (n >= cap) n = cap - 1;
    memcpy(dst, src, n);
    dst[n] = '\0';
}

// Runs inside fill_slot, under the table lock, so the notes change together with the slot.
// Clearing the seen flag makes the first read of a reused descriptor count as a first read again.
void note_slot(int fd, const char* guest) {
    g_fd_usm[fd] = strstr(guest, ".usm") != nullptr;
    copy_cut(g_fd_path[fd], sizeof g_fd_path[fd], guest);
    g_fd_read_seen[fd] = 0;
}

bool fs_caller_on() { return PS3_SWITCH("FS_CALLER"); }
bool fslog_on() { return PS3_SWITCH("PS3_FSLOG"); }

const char* caller_text(char* buf, size_t cap) {
    ppu_guest_caller(buf, cap);
    return buf;
}

// Read from the environment once. Unset and 0 both give 4,096, so the game never gets a block size
// of zero.
uint64_t block_size(void) {
    static const uint64_t s_size = [] {
        uint64_t v = ps3_env_u64("PS3_FS_BLOCK_SIZE", 0);
        return v ? v : 4096;
    }();
    return s_size;
}

// The size a test cap puts on fstat of host files, 0 for none.
uint64_t fstat_cap(int fd) {
    static const uint64_t s_cap = ps3_env_u64("FS_FSTAT_CAP", 0);
    if (!s_cap) return 0;
    // With no filter, or an empty one, the cap applies to every host file; otherwise only to those
    // whose noted guest path contains the text.
    const char* path = ps3_env_text("FS_FSTAT_CAP_PATH");
    if (path && *path && !strstr(g_fd_path[fd], path)) return 0;
    return s_cap;
}

// Writes the record field by field because it is packed: three 32-bit words at 0, 4 and 8, then
// five 64-bit values at 12, 20, 28, 36 and 44, ending at 52. A host struct would pad the first
// 64-bit value to offset 16. The times stay 0 unless the caller passes them, as only
// h_getdirentries does.
void write_stat(uint64_t ea, uint32_t mode, uint64_t size, int64_t at = 0, int64_t mt = 0, int64_t ct = 0) {
    if (!ea) return;
    vm_write32(ea + 0, mode);
    vm_write32(ea + 4, 0);
    vm_write32(ea + 8, 0);
    vm_write64(ea + 12, (uint64_t)at);
    vm_write64(ea + 20, (uint64_t)mt);
    vm_write64(ea + 28, (uint64_t)ct);
    vm_write64(ea + 36, size);
    vm_write64(ea + 44, 512);
}

// Type, name length and name with its terminator at `ea`.
void write_name(uint64_t ea, uint8_t type, const char* name) {
    size_t len = strlen(name);
    // The length has to fit its single byte. At 255 the terminator lands at 2 + 255 = 257, the
    // last byte of a 258-byte name record. Bytes past a shorter name's terminator are left as they
    // were.
    if (len > 255) len = 255;
    uint8_t head[2] = {type, (uint8_t)len};
    vm_copy_to_guest(ea, head, 2);
    vm_copy_to_guest(ea + 2, name, len);
    const char nul = '\0';
    vm_copy_to_guest(ea + 2 + len, &nul, 1);
}

// The size of a host stream without moving its position: data still in its
// write buffer ends at the position, so the larger of the two counts.
int64_t stream_size(FILE* f) {
    // Holding the stream's lock keeps other users of the stream from moving it between the two
    // calls. For example, with 100 bytes on disk and 40 more still in the buffer, fstat says 100
    // and ftello 140, and the answer is 140. A failed fstat gives -1, which h_fstat turns into 0.
    flockfile(f);
    struct stat st;
    int64_t size = fstat(fileno(f), &st) == 0 ? (int64_t)st.st_size : -1;
    const int64_t pos = ftello(f);
    funlockfile(f);
    return size >= 0 && pos > size ? pos : size;
}

// The first four bytes at a read's destination, for the read log lines;
// zeros where they lie outside guest memory.
struct magic4 {
    uint8_t b[4] = {0, 0, 0, 0};
};
magic4 magic_at(uint64_t dst) {
    magic4 m;
    if (const uint8_t* p = vm_host_range(dst, 4)) memcpy(m.b, p, 4);
    return m;
}

void log_host_read(int fd, uint64_t want, size_t got, uint64_t dst) {
    // fetch_add returns the sum before this read, so `got` is added once more to include it. The
    // sum covers all host descriptors.
    const uint64_t total = s_host_read_total.fetch_add(got, std::memory_order_relaxed) + got;
    const bool first = fd < 64 && !g_fd_read_seen[fd];
    if (fd < 64) g_fd_read_seen[fd] = 1;
    // A line appears if any one of the three holds: FS_READ_ALL is on, the cap of 50 still lets it
    // through, or this is the first read on a descriptor below 64. With FS_READ_ALL on, the cap is
    // not consulted and so not used up.
    if (!PS3_SWITCH("FS_READ_ALL") && !ps3_cap_first(&s_read_log, 50) && !first) return;
    const magic4 m = magic_at(dst);
    fprintf(stderr, "[fs] read fd=%d nbytes=%llu -> %zu (magic=%02X%02X%02X%02X, total=%llu)%s\n", fd,
            (unsigned long long)want, got, m.b[0], m.b[1], m.b[2], m.b[3], (unsigned long long)total,
            first ? "  <= FIRST READ ON THIS FD" : "");
    if (fd < 64 && PS3_SWITCH("FS_READ_PATH")) fprintf(stderr, "        from %s\n", g_fd_path[fd]);
}

// ---- Diagnostic lines --------------------------------------------------

// PS3_FSLOG_EOF: "fd,size"; reads of that descriptor that start at or past
// the size find the end there.
struct eof_cut {
    int fd = -1;
    int64_t size = 0;
};

// Parsed once, on first use. "5,0x1000" gives descriptor 5 and size 4,096, as the size may be
// hexadecimal. "5" alone has no comma, so the size becomes -1 and the value is refused. The
// descriptor then stays -1, which matches no read.
const eof_cut& fslog_eof() {
    static const eof_cut s_cut = [] {
        eof_cut c;
        const char* v = ps3_env_text("PS3_FSLOG_EOF");
        if (!v || !*v) return c;
        char* comma = nullptr;
        const long fd = strtol(v, &comma, 10);
        char* end = nullptr;
        const long long size = comma && *comma == ',' ? strtoll(comma + 1, &end, 0) : -1;
        if (comma == v || !end || *end || fd < 0 || fd >= FS_MAX_FD || size < 0) {
            ps3_switch_refused("PS3_FSLOG_EOF", v, "is not a descriptor, a comma and a size; the switch is off");
            return c;
        }
        c.fd = (int)fd;
        c.size = size;
        return c;
    }();
    return s_cut;
}

// True when a read of `fd` starting at `pos` is to find the end.
bool eof_cut_reached(int fd, long pos) {
    const eof_cut& c = fslog_eof();
    if (fd != c.fd || pos < c.size) return false;
    static std::atomic<bool> s_said{false};
    // The exchange lets exactly one thread print the line, once per run.
    if (!s_said.exchange(true))
        fprintf(stderr, "[fs] PS3_FSLOG_EOF: fd=%d truncated at %ld bytes\n", fd, (long)c.size);
    return true;
}

// PS3_FSLOG_READS: the descriptor a numeric value names, -1 otherwise.
int fslog_reads_fd() {
    static const int s_fd = [] {
        const char* v = ps3_env_text("PS3_FSLOG_READS");
        if (!v || *v < '0' || *v > '9') return -1;
        char* end = nullptr;
        const long fd = strtol(v, &end, 10);
        return *end || fd >= FS_MAX_FD ? -1 : (int)fd;
    }();
    return s_fd;
}

// `pos` is the position after the read in both callers of h_read: the image branch moves its
// position first, and the host branch asks the stream again.
void log_read_lines(ppu_context* ctx, int fd, uint64_t want, size_t got, uint64_t dst, long pos) {
    if (PS3_SWITCH("PS3_FSLOG_READS")) {
        if (g_fd_usm[fd]) {
            const magic4 m = magic_at(dst);
            fprintf(stderr, "[USMRD] READ usm fd=%d nbytes=%llu -> %zu magic=%02X%02X%02X%02X pos=%ld lr=0x%08X\n",
                    fd, (unsigned long long)want, got, m.b[0], m.b[1], m.b[2], m.b[3], pos, (uint32_t)ctx->lr);
        }
        if (fd == fslog_reads_fd())
            fprintf(stderr, "[fsread] fd=%d want=%llu got=%zu pos=%ld\n", fd, (unsigned long long)want, got, pos);
    }
}

// PS3_FSLOG_TOC: a large host read names the return addresses it finds in
// the 512 bytes at the guest stack pointer.
void log_toc_read(ppu_context* ctx, uint64_t dst, size_t got) {
    // Size alone picks the reads, 50,000 bytes or more, whatever file they come from.
    if (got < 50000 || !PS3_SWITCH("PS3_FSLOG_TOC")) return;
    fprintf(stderr, "[TOC] data.toc read into buf=0x%08X n=%zu; lr=0x%08llX; guest-stack RAs:\n", (uint32_t)dst, got,
            (unsigned long long)ctx->lr);
    // Guest addresses are 32 bits wide, so the upper half of the register is dropped. Each of the
    // 128 words above it that falls in the address window of the next test is printed, so a stale
    // value or plain number in that window shows up too.
    const uint64_t sp = (uint32_t)ctx->gpr[1];
    for (uint32_t off = 0; off < 512; off += 4) {
        if (!vm_host_range(sp + off, 4)) break;
        const uint32_t w = vm_read32(sp + off);
        if (w >= 0x10000 && w <= 0x5FFFFF) fprintf(stderr, "[TOC]   ra 0x%08X (@sp+0x%X)\n", w, off);
    }
}

// PS3_FSLOG_BT: small writes of configuration text name the guest stack's
// back chain.
void log_config_write(ppu_context* ctx, const uint8_t* src, uint64_t n) {
    if (n == 0 || n >= 4096 || !PS3_SWITCH_MODE("PS3_FSLOG_BT", PS3_SWITCH_NONZERO)) return;
    char text[256];
    // At most 255 bytes are copied, to leave room for the terminator that strstr needs. A mark
    // further into the text, or behind a NUL byte, is not found.
    const size_t k = n < 255 ? (size_t)n : 255;
    memcpy(text, src, k);
    text[k] = '\0';
    static const char* const marks[] = {"config", "Config", "Mystery", "downsample", "RenderTarget"};
    bool hit = false;
    for (const char* m : marks) hit = hit || strstr(text, m);
    if (!hit) return;
    const uint32_t sp = (uint32_t)ctx->gpr[1];
    fprintf(stderr, "[cfgbt] write \"%.60s\" lr=0x%08X sp=0x%08X\n", text, (uint32_t)ctx->lr, sp);
    // Each frame's back chain is its first doubleword, the saved LR 16 bytes on.
    uint64_t frame = sp;
    for (int i = 0; i < 24; i++) {
        if (!vm_host_range(frame, 24)) break;
        const uint64_t next = (uint32_t)vm_read64(frame);
        // The stack grows down, so a caller's frame must lie at a higher address. Stopping at
        // anything else ends the walk on a null or damaged chain and keeps it from going round in
        // circles. The 24 bytes tested cover the chain at 0 and the saved LR at 16 to 23.
        if (next <= frame || !vm_host_range(next, 24)) break;
        fprintf(stderr, "[cfgbt]   #%d lr=0x%08X\n", i, (uint32_t)vm_read64(next + 16));
        frame = next;
    }
}

void log_open_lines(const char* guest, int fd) {
    if (fs_caller_on()) {
        const char* want = ps3_env_text("FS_STACK");
        if (want && *want && strstr(guest, want)) compat_host_bt("fs-open");
    }
    if (g_fd_usm[fd] && PS3_SWITCH_MODE("PS3_FSLOG_BT", PS3_SWITCH_NONZERO)) {
        fprintf(stderr, "[USMBT] open '%s' -> fd %d\n", guest, fd);
        compat_host_bt("usm-open");
    }
}

// Tries the host file first and the image second, so a host file hides an image file of the same
// path. The slot is reserved before the host file is touched, and from then on each way out either
// fills it or gives it back; a path that skipped both would lose the descriptor for good.
void h_open(ppu_context* ctx) {
    char guest[1024], host[1100];
    if (!guest_path(ctx->gpr[3], guest)) return set_result(ctx, CELL_ENAMETOOLONG);
    host_path(host, sizeof host, guest);
    const uint32_t flags = (uint32_t)ctx->gpr[4];
    const uint64_t out = ctx->gpr[5];
    struct stat st;
    // A read-only open of a host folder would succeed, so folders have to be turned away
    // beforehand.
    if (stat(host, &st) == 0 && S_ISDIR(st.st_mode)) return set_result(ctx, CELL_EISDIR);
    const int fd = reserve_slot();
    if (fd < 0) return set_result(ctx, CELL_EAGAIN);
    const uint32_t acc = flags & 3;
    int oflags = acc == 1 ? O_WRONLY : acc == 2 ? O_RDWR : O_RDONLY;
    if (flags & 0x40) oflags |= O_CREAT;
    if (flags & 0x200) oflags |= O_TRUNC;
    if (flags & 0x400) oflags |= O_APPEND;
    const int hfd = open(host, oflags, 0666);
    if (hfd >= 0) {
        const bool app = flags & 0x400;
        // The mode has to agree with the access the file was opened with. "wb" cuts nothing here:
        // fdopen never truncates, so the file's content goes only if flag 0x200 added O_TRUNC
        // above.
        const char* mode = acc == 2 ? (app ? "ab+" : "rb+") : acc == 1 ? (app ? "ab" : "wb") : "rb";
        FILE* f = fdopen(hfd, mode);
        if (!f) {
            // Without a stream the host descriptor still belongs to this function and must be
            // closed here. Once fdopen succeeds, fclose closes both.
            close(hfd);
            unreserve_slot(fd);
            return set_result(ctx, CELL_EAGAIN);
        }
        fill_slot(fd, [&](int s) {
            g_files[s] = f;
            note_slot(s, guest);
        });
        out32(out, (uint32_t)fd);
        if (fs_caller_on()) {
            char who[128];
            fprintf(stderr, "[fs] open '%s' -> fd %d  (opened by %s)\n", guest, fd, caller_text(who, sizeof who));
        } else {
            fprintf(stderr, "[fs] open '%s' -> fd %d\n", guest, fd);
        }
        log_open_lines(guest, fd);
        return set_result(ctx, CELL_OK);
    }
    uint32_t index = 0;
    int is_dir = 0;
    uint64_t offset = 0, size = 0;
    // 0x43 joins the access bits 3 and the create bit 0x40. An open that wants to write or create
    // never falls back to the image; its host failure is final.
    if ((flags & 0x43) || romfs_lookup_guest(guest, &index, &is_dir, &offset, &size) != 0) {
        unreserve_slot(fd);
        fprintf(stderr, "[fs] open FAIL '%s' -> '%s' (flags=0x%X)\n", guest, host, flags);
        return set_result(ctx, CELL_EFSSPECIFIC);
    }
    if (is_dir) {
        unreserve_slot(fd);
        return set_result(ctx, CELL_EISDIR);
    }
    fill_slot(fd, [&](int s) {
        // In use, data offset and size from the lookup, position 0.
        g_romfs_files[s] = {1, offset, size, 0};
        note_slot(s, guest);
    });
    out32(out, (uint32_t)fd);
    set_result(ctx, CELL_OK);
}

// Answers CELL_OK for every descriptor, also one that is out of range or already closed. Folder
// slots are left alone; h_closedir frees those.
void h_close(ppu_context* ctx) {
    const uint64_t fd = ctx->gpr[3];
    set_result(ctx, CELL_OK);
    if (fd >= FS_MAX_FD) return;
    if (fs_caller_on()) {
        char who[128];
        fprintf(stderr, "[fs] close fd=%d  (by %s)\n", (int)fd, caller_text(who, sizeof who));
    }
    FILE* f = nullptr;
    {
        // Waits for the work under way on the descriptor.
        std::lock_guard<std::mutex> use(s_use_lock[fd]);
        if (g_fd_usm[fd] && PS3_SWITCH("PS3_FSLOG_READS")) fprintf(stderr, "[USMRD] CLOSE usm fd=%d\n", (int)fd);
        std::lock_guard<std::mutex> hold(s_fd_lock);
        if (g_files[fd]) {
            f = g_files[fd];
            g_files[fd] = nullptr;
            g_fd_usm[fd] = 0;
        } else if (g_romfs_files[fd].used) {
            g_romfs_files[fd] = {};
            g_fd_usm[fd] = 0;
        }
    }
    // The slot is already empty and both locks are released, so writing out buffered data to a
    // slow disk does not hold up other calls. The stream can't be in use any more: work on it was
    // waited for, and later calls find no file.
    if (f) fclose(f);
}

// Serves a read from the image or from a host stream. The count is cut to what guest memory can
// hold, and for the image also to what is left of the file. The end of a file is not an error: the
// game gets CELL_OK and a count of 0.
void h_read(ppu_context* ctx) {
    const uint64_t fd = ctx->gpr[3], dst = ctx->gpr[4], want = ctx->gpr[5], out = ctx->gpr[6];
    if (fd >= FS_MAX_FD) return set_result(ctx, CELL_EAGAIN);
    fd_use u(fd);
    const uint64_t end = guest_end();
    size_t got = 0;
    if (u.image.used) {
        const image_file& r = u.image;
        // At or past the end, also after a seek beyond it, this is skipped and the count stays 0.
        // That also keeps `size - pos` below from wrapping.
        if (want != 0 && r.pos < r.size) {
            if (!vm_base || dst >= end) return set_result(ctx, CELL_EAGAIN);
            uint64_t n = r.size - r.pos;
            if (want < n) n = want;
            // The smallest of the three bounds wins. With size 1,000, position 900 and 400 bytes
            // wanted, 100 are left, so 100 are read unless guest memory ends sooner.
            if (end - dst < n) n = end - dst;
            uint8_t* p = vm_host_range(dst, n);
            if (!p) return set_result(ctx, CELL_EAGAIN);
            if (!(dst >= 0x10000 && dst + n <= 0x10010000)) touch_range(p, n);
            const int64_t k = telvoro_ios_romfs_pread(r.offset, r.size, r.pos, p, n);
            if (k < 0) return set_result(ctx, CELL_EAGAIN);
            // Moves on by the bytes actually read, which may be fewer than asked for. `r` refers
            // to the copy in `u`, so `r.pos` is the new position from here on.
            u.keep_pos(r.pos + (uint64_t)k);
            got = (size_t)k;
            log_read_lines(ctx, (int)fd, want, got, dst, (long)r.pos);
        }
    } else if (FILE* f = u.file) {
        // A destination at or past the end would wrap the cut count.
        if (!vm_base || dst >= end) return set_result(ctx, CELL_EAGAIN);
        uint64_t n = want;
        if (end - dst < n) n = end - dst;
        uint8_t* p = vm_host_range(dst, n);
        if (!p) return set_result(ctx, CELL_EAGAIN);
        touch_range(p, n);
        const long before = (long)ftello(f);
        // The test switch skips fread altogether, so the stream's position stays where it was.
        got = eof_cut_reached((int)fd, before) ? 0 : fread(p, 1, n, f);
        if (fslog_on() && ps3_cap_first(&s_fslog_reads, 20))
            fprintf(stderr,
                    "[FSDBG] fd=%d raw_nbytes=0x%llX clamped=0x%llX buf=0x%08X fpos_before=%ld n=%zu eof=%d err=%d\n",
                    (int)fd, (unsigned long long)want, (unsigned long long)n, (uint32_t)dst, before, got, feof(f),
                    ferror(f));
        log_host_read((int)fd, want, got, dst);
        log_read_lines(ctx, (int)fd, want, got, dst, (long)ftello(f));
        log_toc_read(ctx, dst, got);
    } else {
        return set_result(ctx, CELL_EAGAIN);
    }
    if (got) ps3_guest_stamp((uint32_t)dst, got);
    out64(out, got);
    set_result(ctx, CELL_OK);
}

void h_write(ppu_context* ctx) {
    const uint64_t fd = ctx->gpr[3], src = ctx->gpr[4], want = ctx->gpr[5], out = ctx->gpr[6];
    // No range check is needed here: for a descriptor out of range `u.file` is null. It is null
    // for image files too, so those refuse writes.
    fd_use u(fd);
    FILE* f = u.file;
    if (!f) return set_result(ctx, CELL_EAGAIN);
    // Only the bytes inside guest memory are written.
    const uint64_t end = guest_end();
    uint64_t n = src < end ? want : 0;
    // A source 16 bytes before the end with 100 wanted gives 16. For a source past the end the
    // subtraction wraps to a huge number, but `n` is already 0 and stays so.
    if (n > end - src) n = end - src;
    size_t put = 0;
    if (uint8_t* p = vm_host_range(src, n)) {
        touch_range(p, n);
        log_config_write(ctx, p, n);
        // The bytes may remain in the stream's buffer until it fills, h_fsync runs or the file is
        // closed; stream_size allows for that.
        put = fwrite(p, 1, n, f);
    }
    out64(out, put);
    set_result(ctx, CELL_OK);
}

void h_lseek(ppu_context* ctx) {
    const uint64_t fd = ctx->gpr[3], out = ctx->gpr[6];
    const int64_t off = (int64_t)ctx->gpr[4];
    const uint32_t whence = (uint32_t)ctx->gpr[5];
    if (fd >= FS_MAX_FD) return set_result(ctx, CELL_EAGAIN);
    if (fs_caller_on()) {
        char who[128];
        fprintf(stderr, "[fs] lseek fd=%d off=%lld whence=%u  (by %s)\n", (int)fd, (long long)off, whence,
                caller_text(who, sizeof who));
    }
    fd_use u(fd);
    if (u.image.used) {
        const image_file& r = u.image;
        // 2 counts from the end, 1 from the current position, and any other value from the start.
        // With size 1,000, an offset of -100 from the end gives 900.
        const int64_t base = whence == 2 ? (int64_t)r.size : whence == 1 ? (int64_t)r.pos : 0;
        const int64_t pos = off + base;
        // A target before the start becomes 0. One past the end is kept, and the next read there
        // finds no bytes. The host branch differs: fseeko refuses a negative target and the game
        // gets CELL_EINVAL.
        u.keep_pos(pos < 0 ? 0 : (uint64_t)pos);
        out64(out, r.pos);
        return set_result(ctx, CELL_OK);
    }
    if (FILE* f = u.file) {
        const int w = whence == 2 ? SEEK_END : whence == 1 ? SEEK_CUR : SEEK_SET;
        if (fseeko(f, (off_t)off, w) != 0) return set_result(ctx, CELL_EINVAL);
        out64(out, (uint64_t)ftello(f));
        return set_result(ctx, CELL_OK);
    }
    set_result(ctx, CELL_EAGAIN);
}

void h_fgetblocksize(ppu_context* ctx) {
    fd_use u(ctx->gpr[3]);
    if (!u.file) return set_result(ctx, CELL_EAGAIN);
    out64(ctx->gpr[4], block_size());
    out64(ctx->gpr[5], block_size());
    set_result(ctx, CELL_OK);
}

// The path in r3 is not looked at, so the answer is the same for a path that does not exist.
void h_getblocksize(ppu_context* ctx) {
    out64(ctx->gpr[4], block_size());
    out64(ctx->gpr[5], block_size());
    set_result(ctx, CELL_OK);
}

// Looks on the host first and then in the image, in the same order as h_open, so the size reported
// belongs to the file an open for reading would get.
void h_stat(ppu_context* ctx) {
    char guest[1024], host[1100];
    if (!guest_path(ctx->gpr[3], guest)) return set_result(ctx, CELL_ENAMETOOLONG);
    host_path(host, sizeof host, guest);
    const uint64_t rec = ctx->gpr[4];
    struct stat st;
    uint64_t size = 0;
    bool found = false;
    if (stat(host, &st) == 0) {
        size = S_ISDIR(st.st_mode) ? (uint64_t)st.st_size : (uint64_t)st.st_size;
        write_stat(rec, S_ISDIR(st.st_mode) ? MODE_HOST_DIR : MODE_HOST_FILE, size);
        found = true;
    } else {
        int is_dir = 0;
        if (romfs_lookup_guest(guest, nullptr, &is_dir, nullptr, &size) == 0) {
            // Image folders report size 0, as in h_getdirentries.
            if (is_dir) size = 0;
            write_stat(rec, is_dir ? MODE_IMAGE_DIR : MODE_IMAGE_FILE, size);
            found = true;
        }
    }
    if (fslog_on()) {
        if (found) fprintf(stderr, "[fs] stat '%s' -> OK (size=%lld)\n", guest, (long long)size);
        else fprintf(stderr, "[fs] stat '%s' -> ENOENT\n", guest);
        if (found && strstr(guest, ".toc"))
            fprintf(stderr, "[FSDBG] cellFsStat('%s') -> size=0x%llX\n", guest, (unsigned long long)size);
    }
    set_result(ctx, found ? CELL_OK : CELL_EFSSPECIFIC);
}

void h_fstat(ppu_context* ctx) {
    const uint64_t fd = ctx->gpr[3], rec = ctx->gpr[4];
    if (fd >= FS_MAX_FD) return set_result(ctx, CELL_EAGAIN);
    if (fs_caller_on()) {
        char who[128];
        fprintf(stderr, "[fs] fstat fd=%d  (by %s)\n", (int)fd, caller_text(who, sizeof who));
    }
    fd_use u(fd);
    if (u.image.used) {
        write_stat(rec, MODE_IMAGE_FILE, u.image.size);
        return set_result(ctx, CELL_OK);
    }
    FILE* f = u.file;
    if (!f) return set_result(ctx, CELL_EAGAIN);
    // stream_size rather than the plain file size, so the game sees bytes it has just written even
    // before they reach the disk.
    int64_t size = stream_size(f);
    if (size < 0) size = 0;
    if (const uint64_t cap = fstat_cap((int)fd); cap && (uint64_t)size > cap) {
        fprintf(stderr, "[fs] fstat fd=%d size %lld -> capped %lld (FS_FSTAT_CAP)\n", (int)fd, (long long)size,
                (long long)cap);
        size = (int64_t)cap;
    }
    if (fslog_on() && ps3_cap_first(&s_fslog_fstats, 12))
        fprintf(stderr, "[FSDBG] cellFsFstat(fd=%d) -> size=0x%llX\n", (int)fd, (unsigned long long)size);
    write_stat(rec, MODE_HOST_FILE, (uint64_t)size);
    set_result(ctx, CELL_OK);
}

// Opens the host folder before it has a slot, unlike h_open: opening a folder changes nothing on
// disk, so it can simply be closed again if the table turns out full. take_slot fills the slot
// under the same lock, which makes a reservation unnecessary.
void h_opendir(ppu_context* ctx) {
    char guest[1024], host[1100];
    if (!guest_path(ctx->gpr[3], guest)) return set_result(ctx, CELL_ENAMETOOLONG);
    host_path(host, sizeof host, guest);
    int fd = -1;
    bool found = false;
    if (DIR* d = opendir(host)) {
        found = true;
        fd = take_slot([&](int s) {
            g_dirs[s] = d;
            copy_cut(g_dir_path[s], sizeof g_dir_path[s], host);
        });
        if (fd < 0) closedir(d);
    } else {
        uint32_t index = 0, first = 0, count = 0;
        int is_dir = 0;
        if (romfs_lookup_guest(guest, &index, &is_dir, nullptr, nullptr) == 0 && is_dir &&
            telvoro_ios_romfs_dir_info(index, &first, &count) == 0) {
            found = true;
            fd = take_slot([&](int s) { g_romfs_dirs[s] = {1, first, count, 0}; });
        }
    }
    if (fslog_on()) fprintf(stderr, "[fs] opendir '%s' -> %s\n", guest, found ? "OK" : "ENOENT");
    // `found` with no slot means that the folder exists but the table is full. The two cases get
    // different codes.
    if (!found) return set_result(ctx, CELL_EFSSPECIFIC);
    if (fd < 0) return set_result(ctx, CELL_EAGAIN);
    out32(ctx->gpr[4], (uint32_t)fd);
    set_result(ctx, CELL_OK);
}

// Hands out one entry per call. r5 receives 258 when there was one and 0 at the end of the folder,
// with CELL_OK both times, so the count is what tells the game to stop.
void h_readdir(ppu_context* ctx) {
    const uint64_t fd = ctx->gpr[3], ent = ctx->gpr[4], out = ctx->gpr[5];
    if (fd >= FS_MAX_FD) return set_result(ctx, CELL_EAGAIN);
    fd_use u(fd);
    if (u.folder.used) {
        const image_dir& r = u.folder;
        if (r.cursor >= r.count) {
            out64(out, 0);
            return set_result(ctx, CELL_OK);
        }
        char name[256];
        int is_dir = 0;
        if (telvoro_ios_romfs_entry_info(r.first + r.cursor, name, sizeof name, &is_dir, nullptr) != 0)
            return set_result(ctx, CELL_EAGAIN);
        u.keep_cursor(r.cursor + 1);
        if (ent) write_name(ent, is_dir ? 1 : 2, name);
        out64(out, DIRENT_SIZE);
        return set_result(ctx, CELL_OK);
    }
    if (DIR* d = u.dir) {
        // The entry belongs to the folder stream and lasts until the next readdir on it. The use
        // lock held by `u` keeps another thread's call from replacing it meanwhile.
        const struct dirent* e = readdir(d);
        if (!e) {
            out64(out, 0);
            return set_result(ctx, CELL_OK);
        }
        char full[1300];
        snprintf(full, sizeof full, "%s/%s", g_dir_path[fd], e->d_name);
        struct stat st;
        // An entry that can't be examined, such as a link to nothing, is reported as a file.
        const bool dir = stat(full, &st) == 0 && (st.st_mode & 0x4000);
        if (ent) write_name(ent, dir ? 1 : 2, e->d_name);
        out64(out, DIRENT_SIZE);
        return set_result(ctx, CELL_OK);
    }
    set_result(ctx, CELL_EAGAIN);
}

void h_getdirentries(ppu_context* ctx) {
    const uint64_t fd = ctx->gpr[3], buf = ctx->gpr[4], count_out = ctx->gpr[6];
    const uint32_t bytes = (uint32_t)ctx->gpr[5];
    const uint64_t end = guest_end();
    // The bounds are compared by subtraction because `buf + bytes` could wrap. Each address is
    // tested against the end first, so `end - buf` can't wrap either.
    if (!buf || !count_out || buf > end || bytes > end - buf || count_out > end || 4 > end - count_out)
        return set_result(ctx, CELL_EFAULT);
    if (fd < FS_FIRST_FD || fd >= FS_MAX_FD) return set_result(ctx, CELL_EBADF);
    // Whole records only: 1,000 bytes hold 1,000 / 312 = 3. Fewer than 312 bytes give a count of 0
    // with CELL_OK and leave the folder's position alone.
    const uint32_t max = bytes / LISTING_SIZE;
    uint32_t done = 0;
    uint32_t code = CELL_OK;
    fd_use u(fd);
    if (u.folder.used) {
        const image_dir& r = u.folder;
        // `r` refers to the copy that keep_cursor updates, so the condition sees each step. The
        // next call goes on where this one stopped.
        while (done < max && r.cursor < r.count) {
            char name[256];
            int is_dir = 0;
            uint64_t size = 0;
            if (telvoro_ios_romfs_entry_info(r.first + r.cursor, name, sizeof name, &is_dir, &size) != 0) break;
            const uint64_t rec = buf + (uint64_t)done * LISTING_SIZE;
            // Clears the whole record first, since write_name stops at the name's terminator and
            // would leave old guest bytes behind it.
            vm_fill_guest(rec, 0, LISTING_SIZE);
            write_stat(rec, is_dir ? MODE_IMAGE_DIR : MODE_IMAGE_FILE, is_dir ? 0 : size);
            write_name(rec + STAT_SIZE, is_dir ? 1 : 2, name);
            u.keep_cursor(r.cursor + 1);
            done++;
        }
    } else if (DIR* d = u.dir) {
        while (done < max) {
            // readdir returns null both at the end and on an error, and sets errno only for the
            // error. It has to be cleared before each call because the stat below may have set it.
            errno = 0;
            const struct dirent* e = readdir(d);
            if (!e) {
                if (errno) code = CELL_EIO;
                break;
            }
            char full[1300];
            snprintf(full, sizeof full, "%s/%s", g_dir_path[fd], e->d_name);
            struct stat st;
            if (stat(full, &st) != 0) {
                code = CELL_EIO;
                break;
            }
            const bool dir = S_ISDIR(st.st_mode);
            const uint64_t rec = buf + (uint64_t)done * LISTING_SIZE;
            vm_fill_guest(rec, 0, LISTING_SIZE);
            // Keeps the host's nine permission bits under the type bit: a folder with octal 755
            // gives 0x4000 | 0x1ED = 0x41ED.
            write_stat(rec, (dir ? 0x4000u : 0x8000u) | (st.st_mode & 0777), (uint64_t)st.st_size, st.st_atime,
                       st.st_mtime, st.st_ctime);
            write_name(rec + STAT_SIZE, dir ? 1 : 2, e->d_name);
            done++;
        }
    } else {
        return set_result(ctx, CELL_EBADF);
    }
    // Written after an error too, so the game can use the records that were finished before it.
    vm_write32(count_out, done);
    set_result(ctx, code);
}

// The counterpart of h_close for folders, with the same lock order, and with closedir outside both
// locks. A descriptor open on a file is left untouched.
void h_closedir(ppu_context* ctx) {
    const uint64_t fd = ctx->gpr[3];
    set_result(ctx, CELL_OK);
    if (fd >= FS_MAX_FD) return;
    DIR* d = nullptr;
    {
        std::lock_guard<std::mutex> use(s_use_lock[fd]);
        std::lock_guard<std::mutex> hold(s_fd_lock);
        if (g_dirs[fd]) {
            d = g_dirs[fd];
            g_dirs[fd] = nullptr;
        } else if (g_romfs_dirs[fd].used) {
            g_romfs_dirs[fd] = {};
        }
    }
    if (d) closedir(d);
}

// Makes the missing parents as well: for "/a/b/c" it tries "/a", "/a/b" and then the whole path.
// Folders that exist already just make mkdir fail, which is ignored. The game gets CELL_OK
// whatever came of it; only the PS3_FSLOG line tells the outcome.
void h_mkdir(ppu_context* ctx) {
    char guest[1024], host[1100];
    if (!guest_path(ctx->gpr[3], guest)) return set_result(ctx, CELL_ENAMETOOLONG);
    host_path(host, sizeof host, guest);
    size_t len = strlen(host);
    while (len > 1 && (host[len - 1] == '/' || host[len - 1] == '\\')) host[--len] = '\0';
    // Starts at 1 so that the leading slash of an absolute path is not cut to an empty name.
    for (size_t i = 1; i < len; i++) {
        if (host[i] != '/') continue;
        host[i] = '\0';
        mkdir(host, 0777);
        host[i] = '/';
    }
    mkdir(host, 0777);
    if (fslog_on()) {
        struct stat st;
        const bool ok = stat(host, &st) == 0 && S_ISDIR(st.st_mode);
        fprintf(stderr, "[fs] mkdir '%s' -> '%s' (%s)\n", guest, host, ok ? "OK" : "FAIL");
    }
    set_result(ctx, CELL_OK);
}

void h_fsync(ppu_context* ctx) {
    fd_use u(ctx->gpr[3]);
    // Passes the stream's buffer to the host system, so that other readers of the file see the
    // data. It does not wait for the disk.
    if (u.file) fflush(u.file);
    set_result(ctx, CELL_OK);
}

// Fixed answers that do not depend on the host disk: 8,388,608 blocks of 4,096 bytes, which is 32
// GiB.
void h_getfreesize(ppu_context* ctx) {
    out32(ctx->gpr[4], 4096);
    out64(ctx->gpr[5], 8388608);
    set_result(ctx, CELL_OK);
}

// Rmdir, Unlink, Chmod, Utime, AllocateFileAreaWithoutZeroFill and the AIO
// set-up calls: nothing to do; in particular nothing the game unlinks goes.
void h_nothing(ppu_context* ctx) { set_result(ctx, CELL_OK); }

// A request field, 0 when it would reach past guest memory.
uint64_t req_field(uint64_t ea, int size) {
    if (!vm_host_range(ea, (uint64_t)size)) return 0;
    return size == 4 ? vm_read32(ea) : vm_read64(ea);
}

// Does the whole read before it returns and calls the guest's callback itself, so there is no
// queue and nothing left to cancel. The file's own position does not move: the request brings its
// offset. r3 is CELL_OK even when the read fails; the callback gets the real code.
void h_aio_read(ppu_context* ctx) {
    const uint64_t req = ctx->gpr[3], id_out = ctx->gpr[4], cb = ctx->gpr[5];
    // The request holds the descriptor at 0, the file offset at 8, the buffer address at 16 and
    // the size at 24.
    const uint64_t fd = req_field(req, 4), off = req_field(req + 8, 8), dst = req_field(req + 16, 4),
                   want = req_field(req + 24, 8);
    const uint32_t id = s_aio_next_id.fetch_add(1);
    out32(id_out, id);
    uint32_t code = CELL_EFSSPECIFIC;
    size_t got = 0;
    const uint64_t end = guest_end();
    // Optional so that the locks can be dropped before the function ends.
    std::optional<fd_use> u(std::in_place, fd);
    if (u->image.used) {
        const image_file r = u->image;
        if (want == 0 || off >= r.size) {
            code = CELL_OK;
        } else if (vm_base && dst < end) {
            uint64_t n = r.size - off;
            if (want < n) n = want;
            if (end - dst < n) n = end - dst;
            if (uint8_t* p = vm_host_range(dst, n)) {
                touch_range(p, n);
                const int64_t k = telvoro_ios_romfs_pread(r.offset, r.size, off, p, n);
                if (k >= 0) {
                    code = CELL_OK;
                    got = (size_t)k;
                }
            }
        }
    } else if (FILE* f = u->file) {
        code = CELL_OK;
        uint64_t n = dst < end ? want : 0;
        if (n > end - dst) n = end - dst;
        if (uint8_t* p = vm_host_range(dst, n)) {
            touch_range(p, n);
            // The seek, the read and the seek back must look like one step to anything else that
            // uses this stream. The lock is recursive, so the stdio calls inside may take it
            // again.
            flockfile(f);
            const off_t saved = ftello(f);
            if (fseeko(f, (off_t)off, SEEK_SET) == 0) {
                got = fread(p, 1, n, f);
                fseeko(f, saved, SEEK_SET);
            }
            funlockfile(f);
        }
    }
    // The callback may close the descriptor.
    u.reset();
    if (got) ps3_guest_stamp((uint32_t)dst, got);
    if (fslog_on())
        fprintf(stderr, "[fs] aio read id=%d fd=%d off=%llu size=%llu -> %zu\n", (int)id, (int)fd,
                (unsigned long long)off, (unsigned long long)want, got);
    ctx->gpr[3] = 0;
    if (cb && g_ps3_guest_caller) g_ps3_guest_caller((uint32_t)cb, req, code, id, got, 0, 0, 0, 0);
    // Set again because the callback runs guest code on the way and r3 must hold this call's own
    // result.
    ctx->gpr[3] = 0;
}

struct ctx_row {
    const char* name;
    ps3_hle_ctx_fn fn;
};

// The names serve twice: ppu_fs_register_upstream computes the NID from them, and
// cellFs_standard_handler looks them up. A misspelled one would be registered under a wrong NID.
const ctx_row k_rows[] = {
    {"cellFsOpen", h_open},
    {"cellFsClose", h_close},
    {"cellFsRead", h_read},
    {"cellFsWrite", h_write},
    {"cellFsLseek", h_lseek},
    {"cellFsFGetBlockSize", h_fgetblocksize},
    {"cellFsGetBlockSize", h_getblocksize},
    {"cellFsStat", h_stat},
    {"cellFsFstat", h_fstat},
    {"cellFsOpendir", h_opendir},
    {"cellFsGetDirectoryEntries", h_getdirentries},
    {"cellFsReaddir", h_readdir},
    {"cellFsClosedir", h_closedir},
    {"cellFsMkdir", h_mkdir},
    {"cellFsRmdir", h_nothing},
    {"cellFsUnlink", h_nothing},
    {"cellFsFsync", h_fsync},
    {"cellFsGetFreeSize", h_getfreesize},
    {"cellFsChmod", h_nothing},
    {"cellFsUtime", h_nothing},
    {"cellFsAllocateFileAreaWithoutZeroFill", h_nothing},
    {"cellFsAioInit", h_nothing},
    {"cellFsAioFinish", h_nothing},
    {"cellFsAioRead", h_aio_read},
    {"cellFsAioCancel", h_nothing},
};

}  // namespace

// Defined outside the unnamed namespace because the header declares it for other files. It starts
// out all null, like the tables above.
FILE* g_files[FS_MAX_FD];

void (*cellFs_standard_handler(const char* name))(ppu_context*) {
    for (const ctx_row& r : k_rows)
        if (strcmp(r.name, name) == 0) return r.fn;
    return nullptr;
}

bool cellFs_guest_path(uint64_t ea, char* out) { return guest_path(ea, out); }
void cellFs_touch_pages(uint8_t* p, uint64_t n) { touch_range(p, n); }

// Waits for work under way on the descriptor, so the position is never one from the middle of a
// read. A caller that already holds the descriptor's use lock must not call it. `*pos` is left
// unset when the result is false.
bool cellFs_fd_position(uint64_t fd, uint64_t* pos) {
    fd_use u(fd);
    if (u.image.used) {
        *pos = u.image.pos;
        return true;
    }
    FILE* f = u.file;
    if (!f) return false;
    const off_t at = ftello(f);
    if (at < 0) return false;
    *pos = (uint64_t)at;
    return true;
}

// The values are a copy. They stay right for the image data, but the descriptor may be closed as
// soon as this returns.
bool cellFs_fd_image(uint64_t fd, uint64_t* data_offset, uint64_t* size) {
    const fd_use u(fd);
    if (!u.image.used) return false;
    *data_offset = u.image.offset;
    *size = u.image.size;
    return true;
}

void ppu_fs_register_upstream(void) {
    for (const ctx_row& r : k_rows) ps3_hle_register_ctx(ps3_compute_nid(r.name), r.name, r.fn);
}
