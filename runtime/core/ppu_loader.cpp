// The PPU executable loader and its diagnostic pokes.
//
// The whole header table is checked before anything is copied: its stride
// and extent, every PT_LOAD against the file and guest memory (the bound in
// force, never past the reservation, in 64-bit arithmetic), the segments
// against each other and the TLS fields; a file that fails any check is
// refused with a message naming the reason and leaves guest memory as it
// was.
#include "runtime/core/ppu_loader.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "platform/host_file.h"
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
constexpr uint64_t k_poke_wait_max = 1000000000;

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
    if (const char* v = ps3_env_text("PPU_POKE_AFTER_MS")) {
        uint64_t ms = ps3_env_u64("PPU_POKE_AFTER_MS", 0);
        if (ms > k_poke_wait_max) {
            ps3_switch_refused("PPU_POKE_AFTER_MS", v, "is clamped to 1000000000 ms");
            ms = k_poke_wait_max;
        }
        if (ms == 0) std::this_thread::yield();
        else std::this_thread::sleep_for(std::chrono::milliseconds(ms));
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
// list, up to its capacity, logging each; an entry that does not parse, does
// not fit, lies outside guest memory or finds the list full is refused with
// a line (the rest of a text that does not parse with it).
void parse_pokes(const char* text, poke_list* list, bool bytes) {
    const char* tag = bytes ? "[poke8]" : "[poke]";
    const uint32_t width = bytes ? 1 : 4;
    const char* p = text;
    for (;;) {
        while (*p == ',' || *p == ' ') p++;
        if (!*p) return;
        const char* entry = p;
        auto entry_len = [&] { return (int)strcspn(entry, ", "); };
        uint32_t n = list->n.load(std::memory_order_relaxed);
        char* end = nullptr;
        errno = 0;
        unsigned long long addr = strtoull(p, &end, 16);
        bool ok = end != p && errno == 0;
        p = end;
        if (ok && *p == ':') p++;
        errno = 0;
        unsigned long long value = ok ? strtoull(p, &end, 16) : 0;
        ok = ok && end != p && errno == 0 && (*end == '\0' || *end == ',' || *end == ' ');
        if (!ok) {
            fprintf(stderr, "%s cannot read '%s', refused\n", tag, entry);
            return;
        }
        p = end;
        if (n >= k_poke_max) {
            fprintf(stderr, "%s '%.*s' refused: the list holds %d entries\n", tag, entry_len(), entry, k_poke_max);
        } else if (!vm_range_ok(addr, width)) {
            fprintf(stderr, "%s '%.*s' refused: 0x%llX lies outside guest memory\n", tag, entry_len(), entry, addr);
        } else if (value > (bytes ? 0xFFull : 0xFFFFFFFFull)) {
            fprintf(stderr, "%s '%.*s' refused: 0x%llX does not fit %s\n", tag, entry_len(), entry, value,
                    bytes ? "a byte" : "a word");
        } else {
            list->e[n] = {(uint32_t)addr, (uint32_t)value};
            list->n.store(n + 1, std::memory_order_release);
            if (bytes) fprintf(stderr, "[poke8] holding 0x%08X = 0x%02X%c", (uint32_t)addr, (uint8_t)value, '\n');
            else fprintf(stderr, "[poke] holding 0x%08X = 0x%X%c", (uint32_t)addr, (uint32_t)value, '\n');
        }
    }
}

void apply_keep(const char* text) {
    char* end = nullptr;
    unsigned long long addr = strtoull(text, &end, 16);
    if (end == text) {
        ps3_switch_refused("PPU_KEEP_EA", text, "is not a hex address; nothing is kept");
        return;
    }
    uint64_t len = 4096;
    if (*end == ':') len = strtoull(end + 1, nullptr, 0);
    if (len == 0) return;
    if (!vm_range_ok(addr, len) || len > 0xFFFFFFFFu) {
        ps3_switch_refused("PPU_KEEP_EA", text, "lies outside guest memory; nothing is kept");
        return;
    }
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
constexpr uint16_t ET_EXEC = 2;
constexpr uint16_t EM_PPC64 = 21;
constexpr uint64_t k_ehdr_size = 64;
constexpr uint64_t k_phdr_size = 56;

struct load_seg {
    unsigned index;
    uint64_t offset, vaddr, filesz, memsz;
};

// Prints why the file is refused; false (0), so that a check can return it.
bool refuse(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
bool refuse(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    vfprintf(stderr, fmt, ap);
    va_end(ap);
    return false;
}

// Checks one PT_LOAD header against the file and guest memory; true when it
// can be copied as it stands.
bool check_segment(const load_seg& s, uint64_t file_size) {
    if (s.filesz > s.memsz)
        return refuse("[ppu] segment %u p_filesz 0x%llX exceeds p_memsz 0x%llX, refused\n", s.index,
                      (unsigned long long)s.filesz, (unsigned long long)s.memsz);
    if (s.offset > file_size || s.filesz > file_size - s.offset)
        return refuse("[ppu] segment %u file range 0x%llX+0x%llX exceeds ELF (0x%llX), refused\n", s.index,
                      (unsigned long long)s.offset, (unsigned long long)s.filesz, (unsigned long long)file_size);
    // The guest bound applies even when none was set: the reservation ends
    // at 0xE0000000 whatever ppu_vm_size says.
    if (!vm_range_ok(s.vaddr, s.memsz))
        return refuse("[ppu] segment %u vaddr 0x%llX+0x%llX exceeds VM (0x%X), refused\n", s.index,
                      (unsigned long long)s.vaddr, (unsigned long long)s.memsz, (uint32_t)vm_limit());
    return true;
}

// Refuses segments that share guest bytes: copied in turn, a later one would
// silently overwrite an earlier one. `sorted` is ordered by vaddr.
bool check_disjoint(const load_seg* sorted, size_t n) {
    for (size_t i = 1; i < n; i++) {
        const load_seg &a = sorted[i - 1], &b = sorted[i];
        if (b.vaddr < a.vaddr + a.memsz)
            return refuse("[ppu] segment %u 0x%llX+0x%llX overlaps segment %u 0x%llX+0x%llX, refused\n", b.index,
                          (unsigned long long)b.vaddr, (unsigned long long)b.memsz, a.index,
                          (unsigned long long)a.vaddr, (unsigned long long)a.memsz);
    }
    return true;
}

// What a checked file asks the load to do.
struct elf_plan {
    uint32_t entry;
    load_seg* segs;  // PT_LOAD headers with p_memsz not 0, in header order
    size_t n;
    bool tls;
    uint32_t tls_vaddr, tls_filesz, tls_memsz;
};

// Checks the header and walks the program headers, keeping what the load
// needs; false (with the message) when the file is refused. Nothing is
// written to guest memory or to the loader's globals.
bool plan_load(const uint8_t* file, uint64_t size, elf_plan* plan) {
    if (size < k_ehdr_size || memcmp(file, "\x7F" "ELF", 4) != 0 || file[4] != 2 || file[5] != 2)
        return refuse("[ppu] not a 64-bit big-endian ELF\n");
    uint16_t type = be16(file + 16), machine = be16(file + 18);
    if (machine != EM_PPC64) return refuse("[ppu] e_machine %u is not PowerPC64 (21)\n", machine);
    if (type != ET_EXEC) return refuse("[ppu] e_type %u is not an executable (ET_EXEC)\n", type);
    uint64_t entry = be64(file + 24), phoff = be64(file + 32);
    uint16_t phentsize = be16(file + 54), phnum = be16(file + 56);
    if (entry >> 32) return refuse("[ppu] e_entry 0x%llX lies beyond 32 bits\n", (unsigned long long)entry);
    if (entry == 0) return refuse("[ppu] e_entry is 0\n");
    if (phnum == 0) return refuse("[ppu] no program headers\n");
    if (phentsize < k_phdr_size)
        return refuse("[ppu] e_phentsize %u is below %u\n", phentsize, (unsigned)k_phdr_size);
    // phnum and phentsize are 16 bits, so the table's extent cannot overflow.
    uint64_t table = (uint64_t)(phnum - 1) * phentsize + k_phdr_size;
    if (phoff > size || table > size - phoff)
        return refuse("[ppu] program headers 0x%llX+0x%llX exceed ELF (0x%llX)\n", (unsigned long long)phoff,
                      (unsigned long long)table, (unsigned long long)size);

    load_seg* segs = static_cast<load_seg*>(malloc(phnum * sizeof(load_seg)));
    if (!segs) return refuse("[ppu] no host memory for %u program headers\n", phnum);
    size_t n = 0;
    uint64_t total = 0;
    bool ok = true;
    plan->tls = false;
    for (unsigned i = 0; i < phnum && ok; i++) {
        const uint8_t* ph = file + phoff + (uint64_t)i * phentsize;
        uint32_t ptype = be32(ph);
        if (ptype == PT_LOAD) {
            load_seg s{i, be64(ph + 8), be64(ph + 16), be64(ph + 32), be64(ph + 40)};
            if (s.memsz == 0) continue;
            ok = check_segment(s, size);
            if (ok && __builtin_add_overflow(total, s.memsz, &total)) total = ~0ull;
            segs[n++] = s;
        } else if (ptype == PT_TLS) {
            uint64_t vaddr = be64(ph + 16), filesz = be64(ph + 32), memsz = be64(ph + 40);
            if ((vaddr | filesz | memsz) >> 32) {
                ok = refuse("[ppu] PT_TLS header %u vaddr 0x%llX filesz 0x%llX memsz 0x%llX lie beyond 32 bits\n",
                            i, (unsigned long long)vaddr, (unsigned long long)filesz, (unsigned long long)memsz);
                break;
            }
            plan->tls = true;
            plan->tls_vaddr = (uint32_t)vaddr;
            plan->tls_filesz = (uint32_t)filesz;
            plan->tls_memsz = (uint32_t)memsz;
        }
    }
    if (ok && n == 0) ok = refuse("[ppu] no PT_LOAD segment to load\n");
    if (ok && total > vm_limit())
        ok = refuse("[ppu] segments total 0x%llX bytes, more than guest memory (0x%llX)\n",
                    (unsigned long long)total, (unsigned long long)vm_limit());
    if (ok) {
        load_seg* sorted = static_cast<load_seg*>(malloc(n * sizeof(load_seg)));
        if (!sorted) {
            ok = refuse("[ppu] no host memory for %zu segments\n", n);
        } else {
            memcpy(sorted, segs, n * sizeof(load_seg));
            std::sort(sorted, sorted + n, [](const load_seg& a, const load_seg& b) { return a.vaddr < b.vaddr; });
            ok = check_disjoint(sorted, n);
            free(sorted);
        }
    }
    if (!ok) {
        free(segs);
        return false;
    }
    plan->entry = (uint32_t)entry;
    plan->segs = segs;
    plan->n = n;
    return true;
}

}  // namespace

uint32_t ppu_load_elf_image(const uint8_t* file, uint64_t size) {
    elf_plan plan{};
    if (!plan_load(file, size, &plan)) return 0;
    // Room for every segment's range up front, so recording never fails once
    // copying has begun.
    if (g_ppu_image_ranges.cap < plan.n) {
        auto* ranges =
            static_cast<ppu_image_range*>(realloc(g_ppu_image_ranges.v, plan.n * sizeof(ppu_image_range)));
        if (!ranges) {
            free(plan.segs);
            return refuse("[ppu] no host memory for %zu image ranges\n", plan.n);
        }
        g_ppu_image_ranges.v = ranges;
        g_ppu_image_ranges.cap = plan.n;
    }
    g_ppu_image_ranges.n = 0;
    for (size_t i = 0; i < plan.n; i++) {
        const load_seg& s = plan.segs[i];
        vm_copy_to_guest(s.vaddr, file + s.offset, s.filesz);
        vm_zero_guest(s.vaddr + s.filesz, s.memsz - s.filesz);
        g_ppu_image_ranges.v[g_ppu_image_ranges.n++] = {s.vaddr, s.vaddr + s.memsz};
    }
    free(plan.segs);
    if (plan.tls) {
        g_tls_vaddr = plan.tls_vaddr;
        g_tls_filesz = plan.tls_filesz;
        g_tls_memsz = plan.tls_memsz;
        fprintf(stderr, "[ppu] PT_TLS template vaddr=0x%08X filesz=0x%X memsz=0x%X\n", g_tls_vaddr, g_tls_filesz,
                g_tls_memsz);
    }
    fprintf(stderr, "[ppu] loaded %zu PT_LOAD segments, entry OPD 0x%08X\n", plan.n, plan.entry);
    if (plan.entry) apply_diagnostics();
    return plan.entry;
}

uint32_t ppu_load_elf(const char* path) {
    uint8_t* file = nullptr;
    uint64_t size = 0;
    host_file_status st = host_file_read(path, VM_RESERVATION_SIZE, &file, &size);
    if (st == HOST_FILE_CANNOT_OPEN) return refuse("[ppu] cannot open %s\n", path);
    if (st == HOST_FILE_TOO_LARGE) return refuse("[ppu] %s is larger than guest memory\n", path);
    if (st != HOST_FILE_OK) return refuse("[ppu] %s %s\n", path, host_file_reason(st));
    uint32_t entry = ppu_load_elf_image(file, size);
    free(file);
    return entry;
}
