/* The d00 road: the game's D00 archive pair as the content mod's overlay
 * presents it. The demo reads the index (D00.BIN) through cellFs, finds
 * entry 811, which the overlay moved into its window past the real archive,
 * reads that entry from D00.ARC at its new offset and asks where the
 * archive ends. */
#include <stdint.h>

#include "demo.h"
#include "d00_fw.h"

#define D00_BIN "/dev_bdvd/USRDIR/D00.BIN"
#define D00_ARC "/dev_bdvd/USRDIR/D00.ARC"
#define D00_ENTRY 811
#define D00_WINDOW 0x72000000u
#define D00_MAX 4096

static uint8_t s_entry[D00_MAX];

static uint32_t be32(const uint8_t* p) {
    return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3];
}

/* FNV-1a over the bytes read, as the fs road sums its file. */
static uint32_t checksum(const uint8_t* p, uint64_t n) {
    uint32_t h = 0x811C9DC5u;
    for (uint64_t i = 0; i < n; i++) h = (h ^ p[i]) * 0x01000193u;
    return h;
}

/* `n` bytes of the file at `at`; 1 when all arrived. */
static int read_at(int32_t fd, uint64_t at, uint8_t* buf, uint64_t n) {
    uint64_t pos = 0, got = 0;
    return cellFsLseek(fd, (int64_t)at, CELL_FS_SEEK_SET, &pos) == 0 && pos == at &&
           cellFsRead(fd, buf, n, &got) == 0 && got == n;
}

int demo_d00(void) {
    int32_t bin = -1, arc = -1;
    if (cellFsOpen(D00_BIN, CELL_FS_O_RDONLY, &bin, 0, 0) != 0) {
        out("[demo] d00: no D00.BIN");
        return 0;
    }
    uint8_t head[16], entry[8], stored[4];
    int ok = read_at(bin, 0, head, sizeof head);
    const uint32_t n = ok ? be32(head + 8) : 0;
    ok &= n > D00_ENTRY;
    ok &= ok && read_at(bin, 32 + 16 * (uint64_t)D00_ENTRY, entry, sizeof entry);
    ok &= ok && read_at(bin, 32 + 16 * (uint64_t)n + 4 * (uint64_t)D00_ENTRY, stored, sizeof stored);
    cellFsClose(bin);
    if (!ok) {
        out("[demo] d00: the index does not read");
        return 0;
    }
    const uint32_t size = be32(entry + 4), offset = be32(stored);
    if (offset < D00_WINDOW) {
        out("[demo] d00: %u entries; no overlay (entry %u at 0x%08X)", n, D00_ENTRY, offset);
        return 1; /* a system without the content mod: nothing more to check */
    }
    if (size > D00_MAX || cellFsOpen(D00_ARC, CELL_FS_O_RDONLY, &arc, 0, 0) != 0) {
        out("[demo] d00: entry %u of %u bytes does not open", D00_ENTRY, size);
        return 0;
    }
    ok = read_at(arc, offset, s_entry, size);
    uint64_t end = 0;
    ok &= cellFsLseek(arc, 0, CELL_FS_SEEK_END, &end) == 0;
    cellFsClose(arc);
    out("[demo] d00: %u entries; entry %u: %u bytes at 0x%08X, checksum 0x%08X; archive end 0x%08llX", n, D00_ENTRY,
        size, offset, checksum(s_entry, ok ? size : 0), end);
    return ok;
}
