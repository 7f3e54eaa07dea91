// The game image reader (romfs.h).
#include "runtime/hle/fs/romfs.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <shared_mutex>

namespace {

constexpr uint64_t k_header_size = 32;
constexpr uint64_t k_entry_size = 24;
// Entry indexes leave this reader as uint32_t, so the count has to fit 32 bits.
constexpr uint64_t k_max_entries = 0xFFFFFFFFull;
constexpr uint32_t k_max_name = 768;
// 256 MiB: the whole-file read refuses anything larger because it takes one buffer for all of it;
// extraction copies in chunks and has no such cap.
constexpr uint64_t k_read_all_max = 256ull << 20;
constexpr size_t k_copy_chunk = 65536;
// The destination and its ".part" name must fit this, NUL included.
constexpr size_t k_extract_path_max = 1200;

// The one mounted image; fd below 0 means there is none. `names` points into the `table`
// allocation, just past the last entry, so it is not freed on its own and dies with the table.
struct mounted_image {
    int fd = -1;
    uint64_t count = 0;
    uint64_t table_offset = 0;
    unsigned char* table = nullptr;
    const unsigned char* names = nullptr;
    uint64_t names_size = 0;
    // Raised by every mount, so that a copy started on one image never
    // continues on the next one.
    uint64_t generation = 0;
};

// Reads take the lock shared, mount and unmount exclusive: the descriptor
// is never closed (and its number reused) under a read.
std::shared_mutex s_lock;
mounted_image s_romfs;

// Little-endian, whatever the host's own order: the bytes 20 01 give 0x0120. n is at most 8.
uint64_t le(const unsigned char* p, int n) {
    uint64_t v = 0;
    for (int i = n - 1; i >= 0; i--) v = v << 8 | p[i];
    return v;
}

// The meaning of a and b depends on kind. For a folder (kind 0) they are the index of the first
// child and the number of children; for a file (kind 1) they are the data's offset from the start
// of the image and its size.
struct entry {
    uint64_t a, b;
    uint32_t name_off;
    uint32_t name_len;
    uint8_t kind, flag;
};

// Decodes field by field from the 24-byte record, so neither host alignment nor struct padding
// matters.
entry entry_at(const unsigned char* table, uint64_t i) {
    const unsigned char* p = table + i * k_entry_size;
    return {le(p, 8), le(p + 8, 8), (uint32_t)le(p + 16, 4), (uint32_t)le(p + 20, 2), p[22], p[23]};
}

// The caller holds s_lock, with an image mounted and i below its count.
entry entry_at(uint64_t i) { return entry_at(s_romfs.table, i); }

// Bytes read at `offset` until `n` or an error or end of file.
uint64_t read_full(int fd, void* buf, uint64_t n, uint64_t offset) {
    uint64_t got = 0;
    while (got < n) {
        uint64_t want = n - got;
        // One call asks for at most 1 GiB, since some hosts refuse a count above INT_MAX; the loop
        // fetches the rest.
        if (want > (1ull << 30)) want = 1ull << 30;
        ssize_t r = pread(fd, (char*)buf + got, (size_t)want, (off_t)(offset + got));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) break;
        got += (uint64_t)r;
    }
    return got;
}

// The caller holds s_lock exclusively. The generation outlives the reset: if it restarted at 0, a
// later mount could repeat the number that a running copy still carries.
void unmount_locked() {
    if (s_romfs.fd >= 0) close(s_romfs.fd);
    free(s_romfs.table);
    uint64_t gen = s_romfs.generation;
    s_romfs = mounted_image{};
    s_romfs.generation = gen;
}

// Names the rule an image breaks, for the caller that asked why.
__attribute__((format(printf, 3, 4))) bool refuse(char* why, size_t size, const char* fmt, ...) {
    if (why && size) {
        va_list ap;
        va_start(ap, fmt);
        vsnprintf(why, size, fmt, ap);
        va_end(ap);
    }
    // The false result lets table_valid refuse an image in a single return statement.
    return false;
}

// The tree rules of a table already read: names inside the name area, kinds
// and flags, child ranges allocated in entry order, file data between the
// header and the table.
bool table_valid(const unsigned char* table, uint64_t count, uint64_t names_size, uint64_t table_offset, char* why,
                 size_t why_size) {
    // The count must be at least 1, which the mount checks first; otherwise there is no entry 0
    // and count - 1 would wrap.
    entry root = entry_at(table, 0);
    if (root.kind != 0 || root.name_len != 0 || root.name_off > names_size || root.flag != 0 || root.a != 1 ||
        root.b > count - 1)
        return refuse(why, why_size, "entry 0 is not a root folder (first child 1, no name, no flag)");
    // The first index no folder has claimed yet. A root with 2 children claims entries 1 and 2, so
    // next is 3 and the first folder after it must start its children at 3.
    uint64_t next = root.b + 1;
    const unsigned char* names = table + count * k_entry_size;
    for (uint64_t i = 1; i < count; i++) {
        entry e = entry_at(table, i);
        // In 64 bits: a name offset near 2^32 must not wrap into the area.
        if ((uint64_t)e.name_off + e.name_len > names_size)
            return refuse(why, why_size, "the name of entry %llu lies outside the name area", (unsigned long long)i);
        // Since flag may not exceed kind, a folder's flag must be 0 and a file's may be 0 or 1.
        if (e.kind > 1 || e.flag > e.kind)
            return refuse(why, why_size, "entry %llu has kind %u and flag %u", (unsigned long long)i, e.kind, e.flag);
        if (e.name_len < 1 || e.name_len > k_max_name)
            return refuse(why, why_size, "the name of entry %llu has %u bytes (1 to %u)", (unsigned long long)i,
                          e.name_len, k_max_name);
        const unsigned char* n = names + e.name_off;
        if (memchr(n, 0, e.name_len) || memchr(n, '/', e.name_len))
            return refuse(why, why_size, "the name of entry %llu holds a NUL or a '/'", (unsigned long long)i);
        if (e.kind == 0) {
            // An empty folder must carry the running index too. Children lie after their folder,
            // so each step down a path raises the index and no folder can contain itself.
            if (e.a > count || e.a != next || e.a <= i)
                return refuse(why, why_size, "folder entry %llu's children start at %llu, not %llu",
                              (unsigned long long)i, (unsigned long long)e.a, (unsigned long long)next);
            // next never exceeds count here, so the subtraction cannot wrap, whereas next + e.b
            // could for a huge b.
            if (e.b > count - next)
                return refuse(why, why_size, "folder entry %llu claims %llu children past the table",
                              (unsigned long long)i, (unsigned long long)e.b);
            next += e.b;
        } else {
            // The offset is held to table_offset before it is subtracted, so the size test cannot
            // wrap either.
            if (e.a < k_header_size || e.a > table_offset || e.b > table_offset - e.a)
                return refuse(why, why_size, "the data of file entry %llu lies outside the file data",
                              (unsigned long long)i);
        }
    }
    // Equality means that every entry but the root belongs to exactly one folder.
    if (next != count)
        return refuse(why, why_size, "the folders hold %llu entries, the table %llu", (unsigned long long)next - 1,
                      (unsigned long long)count - 1);
    return true;
}

bool is_sep(char c) { return c == '/' || c == '\\'; }

// Unsigned byte order; a shorter name sorts before a longer one with the
// same prefix.
int name_cmp(const unsigned char* a, size_t an, const unsigned char* b, size_t bn) {
    // "ab" against "abc" ties over the two shared bytes, and the lengths then put "ab" first.
    int c = memcmp(a, b, an < bn ? an : bn);
    if (c != 0) return c;
    return an < bn ? -1 : an > bn ? 1 : 0;
}

// Folds only ASCII letters; other bytes must match exactly, whatever the locale. The caller has
// already compared the lengths.
bool equal_nocase(const unsigned char* a, const unsigned char* b, size_t n) {
    for (size_t i = 0; i < n; i++) {
        unsigned char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = (unsigned char)(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = (unsigned char)(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

// The entry index of `path`, or -1; the caller holds the lock.
int64_t lookup_locked(const char* path) {
    // Walks down from the root one component at a time. An empty path, or one of separators alone,
    // yields 0, the root.
    if (!path || s_romfs.fd < 0) return -1;
    uint64_t cur = 0;
    const char* p = path;
    while (is_sep(*p)) p++;
    while (*p) {
        const char* start = p;
        while (*p && !is_sep(*p)) p++;
        size_t len = (size_t)(p - start);
        while (is_sep(*p)) p++;
        if (len == 1 && start[0] == '.') continue;
        // ".." is refused rather than resolved, even where it would stay inside the image.
        if (len == 2 && start[0] == '.' && start[1] == '.') return -1;
        entry dir = entry_at(cur);
        // A file in the middle of a path ends the search here, as does a folder without children.
        if (dir.kind != 0 || dir.b == 0) return -1;
        const unsigned char* comp = (const unsigned char*)start;
        // Binary search over the folder's children, which relies on their being in name_cmp order.
        // An exact spelling found here wins over one that differs only in case.
        uint64_t lo = 0, hi = dir.b;
        int64_t found = -1;
        while (lo < hi) {
            uint64_t mid = lo + (hi - lo) / 2;
            entry c = entry_at(dir.a + mid);
            int cmp = name_cmp(comp, len, s_romfs.names + c.name_off, c.name_len);
            if (cmp < 0) {
                hi = mid;
            } else if (cmp > 0) {
                lo = mid + 1;
            } else {
                found = (int64_t)(dir.a + mid);
                break;
            }
        }
        // Runs only when the exact search missed. Among names that differ only in case, the first
        // in table order is taken.
        for (uint64_t k = 0; found < 0 && k < dir.b; k++) {
            entry c = entry_at(dir.a + k);
            if (c.name_len == len && equal_nocase(comp, s_romfs.names + c.name_off, len))
                found = (int64_t)(dir.a + k);
        }
        if (found < 0) return -1;
        cur = (uint64_t)found;
    }
    return (int64_t)cur;
}

// A file's place in the image, looked up under one hold of the lock.
struct file_ref {
    // The offset means something only in the image it was looked up in, so the generation travels
    // with it for read_same_image to compare.
    uint64_t offset = 0, size = 0, generation = 0;
};

bool lookup_file(const char* path, file_ref* out) {
    std::shared_lock lock(s_lock);
    int64_t i = lookup_locked(path);
    if (i < 0) return false;
    entry e = entry_at((uint64_t)i);
    if (e.kind != 1) return false;
    *out = {e.a, e.b, s_romfs.generation};
    return true;
}

// Reads for a copy that began on the image of `generation`; a read after
// an unmount or a remount reads nothing.
uint64_t read_same_image(uint64_t generation, void* buf, uint64_t n, uint64_t offset) {
    // The lock is held for one read, not for a whole copy, so a mount can slip in between two
    // chunks; the comparison below catches that.
    std::shared_lock lock(s_lock);
    if (s_romfs.fd < 0 || s_romfs.generation != generation) return 0;
    return read_full(s_romfs.fd, buf, n, offset);
}

// write may take fewer bytes than it is given, so this goes on from where it stopped until all are
// out.
bool write_all(int fd, const void* buf, size_t n) {
    size_t done = 0;
    while (done < n) {
        ssize_t w = write(fd, (const char*)buf + done, n - done);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        done += (size_t)w;
    }
    return true;
}

}  // namespace

// 1 when all n bytes arrived and 0 otherwise, unlike the functions below that report success as 0.
int pread_exact(int fd, void* buf, size_t n, uint64_t offset) { return read_full(fd, buf, n, offset) == n; }

int telvoro_ios_romfs_mount(const char* path) { return telvoro_ios_romfs_mount_why(path, nullptr, 0); }

int telvoro_ios_romfs_mount_why(const char* path, char* why, size_t why_size) {
    if (why && why_size) why[0] = '\0';
    std::unique_lock lock(s_lock);
    // The old image goes before the new one is looked at, so a failed mount leaves nothing
    // mounted. Lookups and reads wait on the exclusive lock until the mount is over.
    unmount_locked();
    if (!path || !*path) return refuse(why, why_size, "no path"), -1;
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return refuse(why, why_size, "it does not open: %s", strerror(errno)), -1;
    struct stat st;
    unsigned char header[k_header_size];
    if (fstat(fd, &st) != 0 || st.st_size < (off_t)k_header_size || !pread_exact(fd, header, sizeof header, 0)) {
        close(fd);
        return refuse(why, why_size, "it is shorter than the 32-byte header"), -1;
    }
    uint64_t file_size = (uint64_t)st.st_size;
    uint64_t table_offset = le(header + 8, 8), table_size = le(header + 16, 8), count = le(header + 24, 8);
    // The order of the tests matters: the table offset is known to lie within the file before it
    // is subtracted from the file size. Dividing the table size avoids overflow in count * 24; a
    // table of 100 bytes admits at most 4 entries, leaving 4 bytes for names.
    const char* broken = memcmp(header, "DMROMFS1", 8) != 0 ? "it does not begin with the magic DMROMFS1"
                         : table_offset < k_header_size || table_offset > file_size
                             ? "its table offset lies outside the file"
                         : table_size != file_size - table_offset ? "its table does not run to the end of the file"
                         : count < 1 || count > k_max_entries || count > table_size / k_entry_size
                             ? "its entry count does not fit its table"
                             : nullptr;
    if (broken) {
        close(fd);
        return refuse(why, why_size, "%s", broken), -1;
    }
    // Entries and names stay in memory while the image is mounted, so a lookup never touches the
    // file.
    unsigned char* table = (unsigned char*)malloc((size_t)table_size);
    if (!table || !pread_exact(fd, table, (size_t)table_size, table_offset)) {
        free(table);
        close(fd);
        return refuse(why, why_size, "its table of %llu bytes does not read", (unsigned long long)table_size), -1;
    }
    if (!table_valid(table, count, table_size - count * k_entry_size, table_offset, why, why_size)) {
        free(table);
        close(fd);
        return -1;
    }
    // Nothing is stored until every check has passed. From here s_romfs owns the descriptor and
    // the table, and unmount_locked releases both.
    s_romfs.fd = fd;
    s_romfs.count = count;
    s_romfs.table_offset = table_offset;
    s_romfs.table = table;
    s_romfs.names = table + count * k_entry_size;
    s_romfs.names_size = table_size - count * k_entry_size;
    s_romfs.generation++;
    return 0;
}

void telvoro_ios_romfs_unmount(void) {
    std::unique_lock lock(s_lock);
    unmount_locked();
}

int telvoro_ios_romfs_is_mounted(void) {
    std::shared_lock lock(s_lock);
    return s_romfs.fd >= 0 ? 1 : 0;
}

// Each output may be null, and none is written when the lookup fails. A folder reports offset 0
// and size 0, so its child range does not pass for file data.
int telvoro_ios_romfs_lookup(const char* path, uint32_t* index, int* is_dir, uint64_t* data_offset, uint64_t* size) {
    std::shared_lock lock(s_lock);
    int64_t i = lookup_locked(path);
    if (i < 0) return -1;
    entry e = entry_at((uint64_t)i);
    bool dir = e.kind == 0;
    if (index) *index = (uint32_t)i;
    if (is_dir) *is_dir = dir ? 1 : 0;
    if (data_offset) *data_offset = dir ? 0 : e.a;
    if (size) *size = dir ? 0 : e.b;
    return 0;
}

// data_offset and size must come from a lookup on the image that is still mounted, as no
// generation is compared here. With size 100, pos 90 and len 50, it reads 10 bytes.
int64_t telvoro_ios_romfs_pread(uint64_t data_offset, uint64_t size, uint64_t pos, void* dst, uint64_t len) {
    if (!dst) return -1;
    std::shared_lock lock(s_lock);
    if (s_romfs.fd < 0) return -1;
    if (pos >= size || len == 0) return 0;
    uint64_t want = len < size - pos ? len : size - pos;
    uint64_t got = read_full(s_romfs.fd, dst, want, data_offset + pos);
    // At least one byte was due, so none at all is an error; a read that stops partway returns its
    // short count.
    return got == 0 ? -1 : (int64_t)got;
}

// The children are the consecutive indexes from first_child on, each of which can be given to
// telvoro_ios_romfs_entry_info.
int telvoro_ios_romfs_dir_info(uint32_t index, uint32_t* first_child, uint32_t* child_count) {
    std::shared_lock lock(s_lock);
    if (s_romfs.fd < 0 || index >= s_romfs.count) return -1;
    entry e = entry_at(index);
    if (e.kind != 0) return -1;
    if (first_child) *first_child = (uint32_t)e.a;
    if (child_count) *child_count = (uint32_t)e.b;
    return 0;
}

int telvoro_ios_romfs_entry_info(uint32_t index, char* name, size_t name_len, int* is_dir, uint64_t* size) {
    std::shared_lock lock(s_lock);
    if (s_romfs.fd < 0 || index >= s_romfs.count) return -1;
    entry e = entry_at(index);
    if (name && name_len > 0) {
        // Keeps room for the NUL: a 10-byte name in an 8-byte buffer is cut to 7 bytes.
        size_t n = e.name_len < name_len ? e.name_len : name_len - 1;
        memcpy(name, s_romfs.names + e.name_off, n);
        name[n] = '\0';
    }
    if (is_dir) *is_dir = e.kind == 0 ? 1 : 0;
    if (size) *size = e.kind == 1 ? e.b : 0;
    return 0;
}

int telvoro_ios_romfs_read_all(const char* path, void** out, uint64_t* size) {
    if (!out || !size) return -1;
    *out = nullptr;
    *size = 0;
    file_ref f;
    if (!lookup_file(path, &f) || f.size > k_read_all_max) return -1;
    // An empty file still gets a one-byte buffer, so success hands back a non-null pointer for the
    // caller to free.
    void* buf = malloc(f.size ? (size_t)f.size : 1);
    if (!buf) return -1;
    // The lock was let go after the lookup; an unmount or remount since then reads 0 bytes and
    // fails here, unless the file is empty.
    if (read_same_image(f.generation, buf, f.size, f.offset) != f.size) {
        free(buf);
        return -1;
    }
    *out = buf;
    *size = f.size;
    return 0;
}

// Copies into a ".part" file beside dest and renames it at the end, so dest never holds a partial
// copy and an existing dest stays until the new one is complete.
int telvoro_ios_romfs_extract(const char* path, const char* dest) {
    if (!path || !dest || !*dest) return -1;
    size_t dest_len = strlen(dest);
    // sizeof ".part" is 6 with its NUL, so dest may have up to 1194 bytes.
    if (dest_len + sizeof ".part" > k_extract_path_max) return -1;
    file_ref f;
    if (!lookup_file(path, &f)) return -1;

    char dir[k_extract_path_max];
    memcpy(dir, dest, dest_len + 1);
    // Creates the folders above dest. Starting at 1 keeps a leading '/' from being cut to an empty
    // path. Failures are ignored because the folder may exist; one that is really missing makes
    // the open below fail.
    for (size_t i = 1; i < dest_len; i++) {
        if (dir[i] != '/') continue;
        dir[i] = '\0';
        mkdir(dir, 0755);
        dir[i] = '/';
    }
    char part[k_extract_path_max];
    snprintf(part, sizeof part, "%s.part", dest);
    int fd = open(part, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return -1;

    bool ok = true;
    unsigned char* chunk = (unsigned char*)malloc(k_copy_chunk);
    if (!chunk) ok = false;
    // A file of 150000 bytes goes in chunks of 65536, 65536 and 18928. An empty one skips the loop
    // and still yields an empty dest.
    for (uint64_t copied = 0; ok && copied < f.size;) {
        uint64_t want = f.size - copied < k_copy_chunk ? f.size - copied : k_copy_chunk;
        uint64_t got = read_same_image(f.generation, chunk, want, f.offset + copied);
        // No bytes means a read error or that the image was unmounted or replaced; a short read is
        // written and the next pass continues after it.
        if (got == 0 || !write_all(fd, chunk, (size_t)got)) ok = false;
        copied += got;
    }
    free(chunk);
    // close can report a write error that write did not, so its result counts before the rename.
    if (close(fd) != 0) ok = false;
    if (ok && rename(part, dest) == 0) return 0;
    // Reached by a failed copy and by a failed rename; the partial file goes.
    unlink(part);
    return -1;
}
