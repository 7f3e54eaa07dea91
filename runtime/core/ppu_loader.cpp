// The PPU executable loader and its diagnostic pokes.
//
// Every copy from the file into guest memory is checked against the file's
// size and against guest memory (the bound in force, never past the
// reservation) with 64-bit arithmetic, so a crafted header is refused with a
// message instead of being read or written out of bounds.
#include "runtime/core/ppu_loader.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "runtime/core/compat/win32.h"
#include "runtime/core/switches.h"
#include "runtime/core/vm.h"
#include "runtime/core/vm_access.h"

ppu_image_ranges g_ppu_image_ranges = {nullptr, 0, 0};
uint32_t g_tls_vaddr = 0;
uint32_t g_tls_filesz = 0;
uint32_t g_tls_memsz = 0;

uint64_t be64(const uint8_t* p) {
    uint64_t v;
    memcpy(&v, p, 8);
    return vm_bswap64(v);
}

static uint32_t be32(const uint8_t* p) {
    uint32_t v;
    memcpy(&v, p, 4);
    return vm_bswap32(v);
}

static uint16_t be16(const uint8_t* p) { return (uint16_t)(p[0] << 8 | p[1]); }

uint64_t ppu_image_overlap_end(uint64_t a, uint64_t b) {
    uint64_t end = a;
    for (size_t i = 0; i < g_ppu_image_ranges.n; i++) {
        const ppu_image_range& r = g_ppu_image_ranges.v[i];
        if (r.start < b && a < r.end && r.end > end) end = r.end;
    }
    return end;
}

// ---- Diagnostic pokes ------------------------------------------------------

namespace {

constexpr int k_poke_max = 8;

struct poke_entry {
    uint32_t addr;
    uint32_t value;
};

// Plain byte stores from a diagnostic thread racing the guest; relaxed
// atomics say so without costing anything.
void poke_byte(uint8_t* p, uint8_t v) { __atomic_store_n(p, v, __ATOMIC_RELAXED); }
uint8_t peek_byte(const uint8_t* p) { return __atomic_load_n(p, __ATOMIC_RELAXED); }

// Byte pokes go straight into guest memory, word pokes through the guest
// store functions.
void poke_store8(uint32_t ea, uint32_t v) {
    if (uint8_t* p = vm_host_range(ea, 1)) poke_byte(p, (uint8_t)v);
}
void poke_store32(uint32_t ea, uint32_t v) {
    if (vm_range_ok(ea, 4)) vm_write32(ea, v);
}

// Entries are written before the count that publishes them and never change
// afterwards, so writer threads read them while a later load appends.
struct poke_list {
    void (*store)(uint32_t ea, uint32_t value);
    poke_entry e[k_poke_max];
    std::atomic<uint32_t> n{0};
};

poke_list s_poke8{poke_store8, {}};
poke_list s_poke32{poke_store32, {}};

struct keep_range {
    uint32_t addr;
    uint32_t len;
    uint8_t* copy;
};

std::atomic<keep_range*> s_keep{nullptr};

void sleep_ms(unsigned ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// Waits as PPU_POKE_AFTER_MS asks, then holds the list's values for ever.
DWORD poke_thread(void* arg) {
    poke_list* list = static_cast<poke_list*>(arg);
    if (ps3_env_text("PPU_POKE_AFTER_MS")) {
        uint64_t ms = ps3_env_u64("PPU_POKE_AFTER_MS", 0);
        if (ms == 0) std::this_thread::yield();
        else std::this_thread::sleep_for(std::chrono::milliseconds(ms < 1000000000 ? ms : 1000000000));
    }
    for (;;) {
        uint32_t n = list->n.load(std::memory_order_acquire);
        for (uint32_t i = 0; i < n; i++) list->store(list->e[i].addr, list->e[i].value);
        sleep_ms(2);
    }
    return 0;
}

DWORD keep_thread(void* arg) {
    keep_range* k = static_cast<keep_range*>(arg);
    uint32_t restored = 0;
    for (;;) {
        uint8_t* p = vm_host_range(k->addr, k->len);
        bool differs = false;
        for (uint32_t i = 0; p && i < k->len && !differs; i++) differs = peek_byte(p + i) != k->copy[i];
        if (differs) {
            // Said before it is done, so whoever sees the range back also
            // finds the line.
            if (restored < 8) {
                restored++;
                fprintf(stderr, "[keep] restored 0x%08X%c", k->addr, '\n');
            }
            for (uint32_t i = 0; i < k->len; i++) poke_byte(p + i, k->copy[i]);
        }
        sleep_ms(2);
    }
    return 0;
}

void start_thread(LPTHREAD_START_ROUTINE fn, void* arg) {
    if (HANDLE h = CreateThread(nullptr, 0, fn, arg, 0, nullptr)) CloseHandle(h);
}

// Appends "address[:]value" entries (hex, separated by ',' or ' ') to the
// list, up to its capacity, logging each.
void parse_pokes(const char* text, poke_list* list, bool bytes) {
    const char* p = text;
    for (;;) {
        while (*p == ',' || *p == ' ') p++;
        if (!*p) return;
        uint32_t n = list->n.load(std::memory_order_relaxed);
        if (n >= k_poke_max) return;
        char* end = nullptr;
        unsigned long addr = strtoul(p, &end, 16);
        if (end == p) return;
        p = end;
        if (*p == ':') p++;
        unsigned long value = strtoul(p, &end, 16);
        if (end == p) return;
        p = end;
        list->e[n] = {(uint32_t)addr, (uint32_t)value};
        list->n.store(n + 1, std::memory_order_release);
        if (bytes) fprintf(stderr, "[poke8] holding 0x%08X = 0x%02X%c", (uint32_t)addr, (uint8_t)value, '\n');
        else fprintf(stderr, "[poke] holding 0x%08X = 0x%X%c", (uint32_t)addr, (uint32_t)value, '\n');
    }
}

void apply_keep(const char* text) {
    char* end = nullptr;
    unsigned long addr = strtoul(text, &end, 16);
    if (end == text) return;
    uint64_t len = 4096;
    if (*end == ':') len = strtoull(end + 1, nullptr, 0);
    if (len == 0 || !vm_range_ok(addr, len)) return;
    auto* k = static_cast<keep_range*>(malloc(sizeof(keep_range)));
    uint8_t* copy = static_cast<uint8_t*>(malloc(len));
    if (!k || !copy) {
        free(k);
        free(copy);
        return;
    }
    *k = {(uint32_t)addr, (uint32_t)len, copy};
    vm_copy_from_guest(copy, addr, len);
    s_keep.store(k, std::memory_order_release);
    fprintf(stderr, "[keep] snapshotting 0x%08X..0x%08X and restoring it%c", k->addr,
            (uint32_t)(k->addr + k->len), '\n');
    start_thread(keep_thread, k);
}

void apply_diagnostics(void) {
    if (const char* v = ps3_env_text("PPU_GUARD_EA")) (void)strtoul(v, nullptr, 16);
    if (const char* v = ps3_env_text("PPU_POKE8")) {
        parse_pokes(v, &s_poke8, true);
        start_thread(poke_thread, &s_poke8);
    }
    if (const char* v = ps3_env_text("PPU_POKE")) {
        parse_pokes(v, &s_poke32, false);
        start_thread(poke_thread, &s_poke32);
    }
    if (const char* v = ps3_env_text("PPU_KEEP_EA")) apply_keep(v);
}

// ---- The load ----------------------------------------------------------

constexpr uint32_t PT_LOAD = 1;
constexpr uint32_t PT_TLS = 7;
constexpr uint64_t k_ehdr_size = 64;
constexpr uint64_t k_phdr_size = 56;

// Reads the whole file; null (and no message) when it cannot be read.
uint8_t* read_file(FILE* f, uint64_t* size) {
    if (fseek(f, 0, SEEK_END) != 0) return nullptr;
    long len = ftell(f);
    if (len < 0 || fseek(f, 0, SEEK_SET) != 0) return nullptr;
    uint8_t* buf = static_cast<uint8_t*>(malloc(len ? (size_t)len : 1));
    if (!buf) return nullptr;
    if (fread(buf, 1, (size_t)len, f) != (size_t)len) {
        free(buf);
        return nullptr;
    }
    *size = (uint64_t)len;
    return buf;
}

// Copies one PT_LOAD segment; true when it was loaded.
bool load_segment(unsigned i, const uint8_t* ph, const uint8_t* file, uint64_t file_size) {
    uint64_t offset = be64(ph + 8), vaddr = be64(ph + 16);
    uint64_t filesz = be64(ph + 32), memsz = be64(ph + 40);
    if (offset > file_size || filesz > file_size || filesz > file_size - offset) {
        fprintf(stderr, "[ppu] segment %u file range 0x%llX+0x%llX exceeds ELF (0x%llX), skipped\n", i,
                (unsigned long long)offset, (unsigned long long)filesz, (unsigned long long)file_size);
        return false;
    }
    // The guest bound applies even when none was set: the reservation ends
    // at 0xE0000000 whatever ppu_vm_size says.
    uint64_t span = filesz > memsz ? filesz : memsz;
    if (!vm_range_ok(vaddr, span)) {
        fprintf(stderr, "[ppu] segment %u vaddr 0x%llX+0x%llX exceeds VM (0x%X), skipped\n", i,
                (unsigned long long)vaddr, (unsigned long long)memsz, (uint32_t)vm_limit());
        return false;
    }
    vm_copy_to_guest(vaddr, file + offset, filesz);
    if (memsz > filesz) vm_fill_guest(vaddr + filesz, 0, memsz - filesz);
    g_ppu_image_ranges.v[g_ppu_image_ranges.n++] = {vaddr, vaddr + span};
    return true;
}

}  // namespace

uint32_t ppu_load_elf(const char* path) {
    FILE* f = fopen(path, "rb");
    if (!f) {
        fprintf(stderr, "[ppu] cannot open %s\n", path);
        return 0;
    }
    uint64_t size = 0;
    uint8_t* file = read_file(f, &size);
    fclose(f);
    if (!file) return 0;

    if (size < k_ehdr_size || memcmp(file, "\x7F" "ELF", 4) != 0 || file[4] != 2 || file[5] != 2) {
        fprintf(stderr, "[ppu] not a 64-bit big-endian ELF\n");
        free(file);
        return 0;
    }
    uint64_t entry = be64(file + 24), phoff = be64(file + 32);
    uint16_t phentsize = be16(file + 54), phnum = be16(file + 56);

    // Room for every header's range up front, so recording never fails
    // once copying has begun.
    ppu_image_range* ranges = g_ppu_image_ranges.v;
    if (g_ppu_image_ranges.cap < phnum) {
        ranges = static_cast<ppu_image_range*>(realloc(g_ppu_image_ranges.v, phnum * sizeof(ppu_image_range)));
        if (!ranges) {
            free(file);
            return 0;
        }
        g_ppu_image_ranges.v = ranges;
        g_ppu_image_ranges.cap = phnum;
    }
    g_ppu_image_ranges.n = 0;

    int loaded = 0;
    for (unsigned i = 0; i < phnum; i++) {
        uint64_t at = 0;
        if (__builtin_add_overflow(phoff, (uint64_t)i * phentsize, &at) || at > size ||
            size - at < k_phdr_size)
            break;
        const uint8_t* ph = file + at;
        uint32_t type = be32(ph);
        if (type == PT_LOAD) {
            if (be64(ph + 40) == 0) continue;
            if (load_segment(i, ph, file, size)) loaded++;
        } else if (type == PT_TLS) {
            g_tls_vaddr = be32(ph + 20);
            g_tls_filesz = be32(ph + 36);
            g_tls_memsz = be32(ph + 44);
            fprintf(stderr, "[ppu] PT_TLS template vaddr=0x%08X filesz=0x%X memsz=0x%X\n", g_tls_vaddr,
                    g_tls_filesz, g_tls_memsz);
        }
    }
    free(file);
    fprintf(stderr, "[ppu] loaded %d PT_LOAD segments, entry OPD 0x%08X\n", loaded, (uint32_t)entry);
    apply_diagnostics();
    return (uint32_t)entry;
}
