/* The fs road: the demo lists its data folder and reads its 4,096-byte data
 * file three ways (cellFs with a seek and fstat, cellFs's asynchronous read
 * with its callback, and the kernel's own calls), checking each copy by its
 * checksum. */
#include <stdint.h>

#include "demo.h"
#include "fs_fw.h"

#define FS_USRDIR "/dev_bdvd/PS3_GAME/USRDIR"
#define FS_DATA FS_USRDIR "/DEMO.DAT"
#define FS_DATA_SIZE 4096
/* The line buffer in list_usrdir is sized for 8 names of 64 bytes, so a larger count here needs a
   larger buffer there. */
#define FS_NAMES 8

/* The three reads share this buffer, so each copy has to be summed before the next read starts. */
static uint8_t s_buf[FS_DATA_SIZE];

/* FNV-1a over the bytes read. */
static uint32_t checksum(const uint8_t* p, uint64_t n) {
    /* With n at 0 the loop is skipped and this start value is returned, so a read that failed
       prints 0x811C9DC5. */
    uint32_t h = 0x811C9DC5u;
    for (uint64_t i = 0; i < n; i++) h = (h ^ p[i]) * 0x01000193u;
    return h;
}

static int same(const char* a, const char* b) {
    while (*a && *a == *b) a++, b++;
    /* The loop stops at the end of a or at the first difference, so the bytes are equal here only
       when both strings ended together. */
    return *a == *b;
}

static int before(const char* a, const char* b) {
    while (*a && *a == *b) a++, b++;
    /* Bytes compare as unsigned, so the order does not depend on whether char is signed. A name
       that is a prefix of another comes first, because its terminator is 0. */
    return (uint8_t)*a < (uint8_t)*b;
}

/* The folder's names without "." and "..", sorted: the host lists them in
 * its own order. */
static int list_usrdir(void) {
    static char names[FS_NAMES][64];
    static CellFsDirent entry;
    uint32_t count = 0;
    int32_t fd = -1;
    if (cellFsOpendir(FS_USRDIR, &fd) != 0) {
        out("[demo] fs: USRDIR does not open");
        return 0;
    }
    for (;;) {
        uint64_t n = 0;
        /* Success with n at 0 marks the end of the folder. An error also ends the loop, and the
           names read so far are kept. */
        if (cellFsReaddir(fd, &entry, &n) != 0 || n == 0) break;
        /* Once eight names are held, the loop still reads on to the end but drops the rest, which
           keeps names[count] in range. */
        if (same(entry.name, ".") || same(entry.name, "..") || count == FS_NAMES) continue;
        uint32_t k = 0;
        for (; entry.name[k] && k < 63; k++) names[count][k] = entry.name[k];
        names[count][k] = '\0';
        /* The new name swaps down past each larger one, so the array is sorted after every entry.
           With DEMO.DAT and X held, EBOOT swaps once with X and stops above DEMO.DAT. */
        for (uint32_t j = count++; j > 0 && before(names[j], names[j - 1]); j--) {
            char t[64];
            for (k = 0; k < 64; k++) t[k] = names[j][k], names[j][k] = names[j - 1][k], names[j - 1][k] = t[k];
        }
    }
    cellFsClosedir(fd);
    /* Eight names of 63 characters, seven spaces and the terminator take 512 of these 520 bytes. */
    char line[8 * 64 + 8];
    uint32_t at = 0;
    for (uint32_t i = 0; i < count; i++) {
        if (i) line[at++] = ' ';
        for (const char* s = names[i]; *s; s++) line[at++] = *s;
    }
    line[at] = '\0';
    out("[demo] fs: USRDIR lists %s", count ? line : "nothing");
    return count > 0;
}

static int read_through_cellfs(void) {
    int32_t fd = -1;
    if (cellFsOpen(FS_DATA, CELL_FS_O_RDONLY, &fd, 0, 0) != 0) {
        out("[demo] fs: cellFsOpen failed");
        return 0;
    }
    static CellFsStat st;
    uint64_t size = cellFsFstat(fd, &st) == 0 ? st.size : 0;
    /* pos starts at 1 so that reading 0 afterwards proves the seek stored its result. */
    uint64_t pos = 1, got = 0;
    int seeked = cellFsLseek(fd, 0, CELL_FS_SEEK_SET, &pos) == 0 && pos == 0;
    if (cellFsRead(fd, s_buf, sizeof s_buf, &got) != 0) got = 0;
    out("[demo] fs: cellFs read %llu bytes, checksum 0x%08X; fstat size %llu, seek to 0: %s", got,
        checksum(s_buf, got), size, yes(seeked));
    cellFsClose(fd);
    return got == FS_DATA_SIZE && size == FS_DATA_SIZE && seeked;
}

/* What the asynchronous read's callback saw. */
static struct {
    uint32_t calls;
    int32_t result, id;
    uint64_t size;
} s_aio;

void demo_fs_aio_done(CellFsAio* aio, int32_t result, int32_t id, uint64_t size) {
    (void)aio;
    s_aio.calls++;
    s_aio.result = result;
    s_aio.id = id;
    s_aio.size = size;
}

static int read_asynchronously(void) {
    int32_t fd = -1;
    if (cellFsOpen(FS_DATA, CELL_FS_O_RDONLY, &fd, 0, 0) != 0) return 0;
    static sys_ppu_entry_t done;
    DEMO_ENTRY(&done, demo_fs_aio_done);
    static CellFsAio aio;
    aio.fd = (uint32_t)fd;
    aio.offset = 0;
    aio.buf = (uint32_t)(uintptr_t)s_buf;
    aio.size = sizeof s_buf;
    /* Clears what the earlier read left, so old bytes cannot pass for this read's. */
    for (uint32_t i = 0; i < sizeof s_buf; i++) s_buf[i] = 0;
    uint64_t pos = 0, got = 0;
    cellFsRead(fd, s_buf, 100, &got); /* the position the read must keep */
    int32_t id = -1;
    int32_t rc = cellFsAioRead(&aio, &id, &done);
    /* Tested straight after the call with no wait, so a callback that came later would fail. The
       call count is never reset, so this fits one run of the road. */
    int in_time = rc == 0 && s_aio.calls == 1 && s_aio.result == 0 && s_aio.id == id;
    /* A seek by 0 from the current position only reports it. It must still be 100 from the short
       read above, although the request read from offset 0. */
    int kept = cellFsLseek(fd, 0, CELL_FS_SEEK_CUR, &pos) == 0 && pos == 100;
    out("[demo] fs: cellFsAioRead read %llu bytes, checksum 0x%08X; callback before return: %s, position kept: %s",
        s_aio.size, checksum(s_buf, s_aio.size), yes(in_time), yes(kept));
    cellFsClose(fd);
    return in_time && kept && s_aio.size == FS_DATA_SIZE;
}

static int read_through_the_kernel(void) {
    int32_t fd = -1;
    if (sys_fs_open(FS_DATA, 0, &fd, 0, 0, 0) != 0) {
        out("[demo] fs: sys_fs_open failed");
        return 0;
    }
    for (uint32_t i = 0; i < sizeof s_buf; i++) s_buf[i] = 0;
    uint64_t got = 0;
    if (sys_fs_read(fd, s_buf, sizeof s_buf, &got) != 0) got = 0;
    int closed = sys_fs_close(fd) == 0;
    out("[demo] fs: kernel calls read %llu bytes, checksum 0x%08X; closed: %s", got, checksum(s_buf, got),
        yes(closed));
    return got == FS_DATA_SIZE && closed;
}

int demo_fs(void) {
    int ok = list_usrdir();
    /* Using &= instead of && lets the later reads run even when an earlier step failed. */
    ok &= read_through_cellfs();
    ok &= read_asynchronously();
    ok &= read_through_the_kernel();
    return ok;
}
