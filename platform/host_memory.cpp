/*
 * Answers questions about this process's memory by reading the kernel's text map in fixed stack
 * buffers. The region query feeds the map through a small line buffer, has each finished line
 * parsed into a base, a size and protection bits, and stops at the first region that ends above
 * the address. Page size and physical memory come from sysconf instead, the second being a page
 * count times the first.
 */
#include "platform/host_memory.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

namespace {

// Parses "start-end perms ..." at the head of one map line.
bool parse_line(const char* p, const char* end, host_region* out) {
    auto hex = [&](uint64_t* v) {
        const char* start = p;
        uint64_t x = 0;
        for (; p < end; p++) {
            char c = *p;
            int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
            if (d < 0) break;
            x = x << 4 | (uint64_t)d;
        }
        *v = x;
        return p > start;
    };
    uint64_t lo, hi;
    // After the second number four bytes must remain, the space and three permission letters.
    // "1000-3000 r-xp" gives base 0x1000, size 0x2000, read and execute.
    if (!hex(&lo) || p >= end || *p++ != '-' || !hex(&hi) || p + 4 > end || *p++ != ' ') return false;
    int prot = 0;
    if (p[0] == 'r') prot |= PROT_READ;
    if (p[1] == 'w') prot |= PROT_WRITE;
    if (p[2] == 'x') prot |= PROT_EXEC;
    out->base = lo;
    out->size = hi - lo;
    out->prot = prot;
    return hi > lo;
}

}  // namespace

bool host_region_at_or_above(uint64_t addr, host_region* out) {
    int fd = open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    // Only the head of each line matters; the rest (its path) is dropped.
    char buf[4096], line[128];
    size_t len = 0;
    bool found = false;
    auto take_line = [&] {
        host_region r;
        if (parse_line(line, line + len, &r) && r.base + r.size > addr) {
            *out = r;
            found = true;
        }
        len = 0;
    };
    ssize_t n;
    while (!found && (n = read(fd, buf, sizeof buf)) > 0) {
        for (ssize_t i = 0; i < n && !found; i++) {
            if (buf[i] == '\n')
                take_line();
            else if (len < sizeof line)
                line[len++] = buf[i];
        }
    }
    if (!found && len > 0) take_line();
    close(fd);
    return found;
}

uint64_t host_page_size(void) {
    static const uint64_t page = [] {
        long p = sysconf(_SC_PAGESIZE);
        return p > 0 ? (uint64_t)p : 4096ull;
    }();
    return page;
}

uint64_t host_physical_memory(void) {
    const long pages = sysconf(_SC_PHYS_PAGES);
    return pages > 0 ? (uint64_t)pages * host_page_size() : 0;
}
