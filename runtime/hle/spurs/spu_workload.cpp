// The SPU workload registry and SPU ELF loading.
#include "runtime/hle/spurs/spu_workload.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "runtime/core/fnv.h"
#include "runtime/core/switches.h"
#include "runtime/core/vm.h"
#include "runtime/hle/spurs/spurs_spu_links.h"
#include "runtime/spu/spu_context.h"
#include "runtime/spu/spu_driver.h"
#include "runtime/spu/spu_lockline.h"
#include "runtime/spu/spu_mfc.h"
#include "runtime/spu/spu_upper_hooks.h"

namespace {

// Maps the fingerprint of an SPU binary's bytes to its generated entry and runs that entry on a
// local store filled from the ELF. Dispatch hashes the image, looks it up, loads its segments into
// a temporary store and passes both to the job runner, which copies the store into a context and
// back out. Registration has to be finished before other threads look up. The hook table offers
// the same lookup and loading to the SPU thread start, and an optional mutex can serialise runs.
struct workload_entry {
    uint64_t fp;
    spu_fn entry;
    int32_t image;
    const char* name;
};

// Filled at load time before any thread looks an image up; no lock.
workload_entry s_registry[SPU_WORKLOAD_MAX];
uint32_t s_registry_count = 0;

constexpr uint32_t k_ls_size = 0x40000;
// The size of a 32-bit ELF header; anything shorter is refused before its fields are read.
constexpr uint64_t k_elf_header = 52;

// The casts come before the shifts because a byte promotes to int, and 0x80 << 24 does not fit
// one.
uint32_t be32(const uint8_t* p) { return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3]; }
uint16_t be16(const uint8_t* p) { return (uint16_t)(p[0] << 8 | p[1]); }

// After the magic, 1 means 32-bit and 2 big-endian, which the fixed field offsets and be32 reads
// rely on. Callers check the length first.
bool spu_elf_header_ok(const uint8_t* e) {
    return e[0] == 0x7F && e[1] == 'E' && e[2] == 'L' && e[3] == 'F' && e[4] == 1 && e[5] == 2;
}

const workload_entry* find(uint64_t fp) {
    for (uint32_t i = 0; i < s_registry_count; i++)
        if (s_registry[i].fp == fp) return &s_registry[i];
    return nullptr;
}

void set_lanes(spu_context* ctx, int r, uint32_t a, uint32_t b, uint32_t c, uint32_t d) {
    ctx->gpr[r][0] = a;
    ctx->gpr[r][1] = b;
    ctx->gpr[r][2] = c;
    ctx->gpr[r][3] = d;
}

// ---- The SPU thread start's hooks ----------------------------------------------

void (*s_translate)(const char*, char*, size_t) = nullptr;

// Without a translator the result is an empty string, provided `dst` has room for the terminator.
void hook_translate(void*, const char* guest, char* dst, size_t cap) {
    if (s_translate) s_translate(guest, dst, cap);
    else if (cap) dst[0] = 0;
}
uint64_t hook_fp(void*, const uint8_t* b, uint64_t n) { return spu_workload_fingerprint(b, n); }
spu_fn hook_find(void*, uint64_t fp, int32_t* image) { return spu_workload_find_img(fp, image); }
uint64_t hook_size(void*, const uint8_t* elf, uint64_t limit) { return spu_elf_image_size(elf, limit); }
bool hook_load(void*, const uint8_t* elf, uint64_t size, uint8_t* ls, uint32_t* entry) {
    return spu_elf_load_to_ls(elf, size, ls, entry);
}

bool hook_job_read(void*, uint32_t handle, uint32_t lsa, uint32_t size, uint64_t* value) {
    return spurs_job_read_ls(handle, lsa, size, value);
}
uint32_t hook_port_queue(void*, uint32_t port) { return spurs_spu_port_queue(port); }

// Filled by position, so the order has to follow the struct's fields.
const spu_upper_hooks k_hooks = {nullptr,   hook_translate, hook_fp,       hook_find,
                                 hook_size, hook_load,      hook_job_read, hook_port_queue};

}  // namespace

uint64_t spu_workload_fingerprint(const uint8_t* bytes, uint64_t len) {
    return fnv1a64(SPU_WORKLOAD_FP_BASIS, bytes, len);
}

// Ignores a null entry. A known fingerprint is overwritten in place, so the last registration
// wins. `name` is kept as a pointer and has to outlive the registry.
void spu_workload_register_img(uint64_t fp, spu_fn entry, int32_t image, const char* name) {
    if (!entry) return;
    for (uint32_t i = 0; i < s_registry_count; i++) {
        if (s_registry[i].fp == fp) {
            s_registry[i] = {fp, entry, image, name};
            return;
        }
    }
    // Tested after the search, so a full table still accepts a replacement.
    if (s_registry_count >= SPU_WORKLOAD_MAX) {
        fprintf(stderr, "[spu_workload] registry full (%u); dropping '%s'\n", SPU_WORKLOAD_MAX, name ? name : "?");
        return;
    }
    s_registry[s_registry_count++] = {fp, entry, image, name};
}

void spu_workload_register(uint64_t fp, spu_fn entry, const char* name) { spu_workload_register_img(fp, entry, 0, name); }

spu_fn spu_workload_find(uint64_t fp) { return spu_workload_find_img(fp, nullptr); }

spu_fn spu_workload_find_img(uint64_t fp, int32_t* image) {
    const workload_entry* e = find(fp);
    // A miss writes 0, which is also the id of entries registered without one; only the returned
    // entry tells the two apart.
    if (image) *image = e ? e->image : 0;
    return e ? e->entry : nullptr;
}

uint32_t spu_workload_count(void) { return s_registry_count; }

// Copies the loadable segments (type 1) into `ls`, which must hold 256 KiB. On false, earlier
// segments may already be written, while `entry` is untouched.
bool spu_elf_load_to_ls(const uint8_t* elf, uint64_t size, uint8_t* ls, uint32_t* entry) {
    if (!elf || !ls || size < k_elf_header || !spu_elf_header_ok(elf)) return false;
    uint64_t phoff = be32(elf + 0x1C);
    // An entry size below 32, 0 included, counts as 32, the size of a 32-bit program header, so
    // the walk still advances.
    uint64_t step = be16(elf + 0x2A) > 32 ? be16(elf + 0x2A) : 32;
    uint32_t phnum = be16(elf + 0x2C);
    for (uint32_t i = 0; i < phnum; i++) {
        uint64_t at = phoff + step * i;
        if (at + 32 > size) break;
        const uint8_t* ph = elf + at;
        if (be32(ph) != 1) continue;
        uint64_t offset = be32(ph + 4), vaddr = be32(ph + 8), filesz = be32(ph + 0x10), memsz = be32(ph + 0x14);
        // Whatever is copied or cleared must fit the local store, in 64-bit
        // sums so that no field wraps.
        uint64_t extent = filesz > memsz ? filesz : memsz;
        // For example, vaddr 0x3FF00 with memsz 0x200 would reach 0x40100, so the load is refused.
        if (vaddr + extent > k_ls_size || offset + filesz > size) return false;
        memcpy(ls + vaddr, elf + offset, filesz);
        if (memsz > filesz) memset(ls + vaddr + filesz, 0, memsz - filesz);
    }
    if (entry) *entry = be32(elf + 0x18);
    return true;
}

// Takes the furthest end among the section header table, the segments and the sections, cut to
// `limit`. With a section table ending at 0x1190 and a segment at 0x80 of 0x2000 file bytes, the
// size is 0x2080.
uint64_t spu_elf_image_size(const uint8_t* elf, uint64_t limit) {
    if (!elf || limit < k_elf_header || !spu_elf_header_ok(elf)) return 0;
    uint64_t phoff = be32(elf + 0x1C), shoff = be32(elf + 0x20);
    uint64_t phent = be16(elf + 0x2A), phnum = be16(elf + 0x2C);
    uint64_t shent = be16(elf + 0x2E), shnum = be16(elf + 0x30);
    uint64_t end = shoff + shent * shnum;
    for (uint64_t i = 0; i < phnum; i++) {
        uint64_t at = phoff + phent * i;
        // The fields read here end at byte 20 of a program header; those of a section header below
        // end at byte 24.
        if (at + 20 > limit) break;
        uint64_t e = (uint64_t)be32(elf + at + 4) + be32(elf + at + 0x10);
        if (e > end) end = e;
    }
    for (uint64_t i = 0; i < shnum; i++) {
        uint64_t at = shoff + shent * i;
        if (at + 24 > limit) break;
        // Type 8 (SHT_NOBITS) has a size but no bytes in the file, so counting it would stretch
        // the image.
        if (be32(elf + at + 4) == 8) continue;
        uint64_t e = (uint64_t)be32(elf + at + 0x10) + be32(elf + at + 0x14);
        if (e > end) end = e;
    }
    return end < limit ? end : limit;
}

uint64_t spu_elf_image_size_at(uint32_t ea, uint64_t limit) {
    if (!ea || ea >= vm_limit()) return 0;
    // The check above keeps this from going below zero. With 0x100 bytes left, a limit of 0x1000
    // becomes 0x100.
    const uint64_t room = vm_limit() - ea;
    if (limit > room) limit = room;
    const uint8_t* p = limit >= k_elf_header ? vm_host_range(ea, limit) : nullptr;
    return p ? spu_elf_image_size(p, limit) : 0;
}

namespace {
std::mutex s_serial_lock;
// Tells whether this thread owns the mutex, which is not recursive: a second lock by its owner
// could hang.
thread_local bool s_serial_held = false;
}  // namespace

bool spu_workload_dump_miss(const uint8_t* bytes, uint32_t size, uint64_t fp, char* path, size_t cap) {
    static const char* const folder = ps3_env_text("SPU_DUMP_MISS");
    if (!folder || !*folder || !bytes) return false;
    snprintf(path, cap, "%s/spujob_%016llX_%u.bin", folder, (unsigned long long)fp, size);
    FILE* f = fopen(path, "wb");
    if (!f) return false;
    const bool whole = fwrite(bytes, 1, size, f) == size;
    // fclose comes first so that the file is closed even after a short write; its result also
    // catches a failed flush.
    return fclose(f) == 0 && whole;
}

void spu_serial_acquire(void) {
    if (s_serial_held || !PS3_SWITCH("COMPAT_SPU_SERIAL")) return;
    s_serial_lock.lock();
    s_serial_held = true;
}

bool spu_serial_release(void) {
    if (!s_serial_held) return false;
    s_serial_held = false;
    s_serial_lock.unlock();
    return true;
}

bool spu_workload_dispatch(const uint8_t* elf, uint64_t size, uint32_t arg) {
    if (!elf || (uint32_t)size == 0) return false;
    uint32_t n = (uint32_t)size;
    uint64_t fp = spu_workload_fingerprint(elf, n);
    int32_t image = 0;
    spu_fn entry = spu_workload_find_img(fp, &image);
    if (!entry) {
        fprintf(stderr,
                "[spu_workload] dispatch MISS fp=0x%016llX size=%u (no lifted SPU binary registered for this image)\n",
                (unsigned long long)fp, n);
        return false;
    }
    // The runner copies the full 256 KiB both ways, so the buffer needs that size; zeroing clears
    // the gaps between segments.
    uint8_t* ls = (uint8_t*)calloc(1, k_ls_size);
    if (!ls) return false;
    uint32_t pc = 0;
    if (!spu_elf_load_to_ls(elf, n, ls, &pc)) {
        fprintf(stderr, "[spu_workload] dispatch fp=0x%016llX: not a valid SPU ELF\n", (unsigned long long)fp);
        free(ls);
        return false;
    }
    fprintf(stderr, "[spu_workload] dispatch HIT fp=0x%016llX entry=0x%05X args=0x%08X image=%d -> running\n",
            (unsigned long long)fp, pc, arg, image);
    // `pc` serves the log line alone: execution starts at the generated entry. Outside task mode,
    // `arg` goes into r3.
    spu_run_lifted_job_abi(entry, ls, arg, image, false, nullptr);
    free(ls);
    return true;
}

uint32_t spu_run_lifted_job_abi(spu_fn entry, uint8_t* ls, uint32_t arg, int32_t image, bool task_mode,
                                const uint32_t* block) {
    if (!entry) return 0xFFFFFFFFu;
    // The context includes its local store, so the calling thread needs more than 256 KiB of free
    // stack.
    spu_context ctx;
    memset(&ctx, 0, sizeof ctx);
    ctx.ls_ptr = ctx.ls;
    ctx.image_id = image;
    // r1 is the stack pointer, set to the last 16-byte slot of the store: 0x40000 - 0x10.
    ctx.gpr[1][0] = 0x3FFF0;
    if (ls) memcpy(ctx.ls, ls, k_ls_size);
    if (PS3_SWITCH("SPU_CTX_LOG")) fprintf(stderr, "[spu-ctx] new job context %p image=%d\n", (void*)&ctx, image);
    // Read from the context's copy, so a null `ls` gives zeros and therefore false.
    bool taskset = be32(ctx.ls + 0x27C4) == 0xA70;
    if (!task_mode) {
        ctx.gpr[3][0] = arg;
    } else if (block) {
        // A zero second word is replaced by `arg`: block {5, 0, 6, 7} with arg 9 gives r3 = 5, 9,
        // 6, 7.
        set_lanes(&ctx, 3, block[0], block[1] ? block[1] : arg, block[2], block[3]);
    } else if (taskset) {
        set_lanes(&ctx, 3, be32(ctx.ls + 0x2780), be32(ctx.ls + 0x2784), be32(ctx.ls + 0x2788), be32(ctx.ls + 0x278C));
    } else {
        set_lanes(&ctx, 3, 0x400000, arg, 0, 0);
    }
    // Also applies when the caller gave a block. The pair at 0x2768 goes ahead of the pair at
    // 0x2760; if the word at 0x2764 is 0, r4 stays zero.
    if (task_mode && taskset && be32(ctx.ls + 0x2764))
        set_lanes(&ctx, 4, be32(ctx.ls + 0x2768), be32(ctx.ls + 0x276C), be32(ctx.ls + 0x2760), be32(ctx.ls + 0x2764));
    if (task_mode && taskset && PS3_SWITCH("SPURS_TASKSET_TRACE"))
        fprintf(stderr, "[taskset] run image=%d r3=%08X %08X %08X %08X r4=%08X %08X %08X %08X\n", image,
                ctx.gpr[3][0], ctx.gpr[3][1], ctx.gpr[3][2], ctx.gpr[3][3], ctx.gpr[4][0], ctx.gpr[4][1],
                ctx.gpr[4][2], ctx.gpr[4][3]);
    spu_run_with_halt(entry, &ctx);
    // The context ends with this function, so both calls have to come before the return.
    spu_mfc_release(&ctx);
    spu_coh_unregister(&ctx);
    if (ls) memcpy(ls, ctx.ls, k_ls_size);
    return 0;
}

void spu_workload_install_hooks(void (*translate)(const char* guest, char* dst, size_t cap)) {
    // Set before the install, so a hook called right afterwards already finds the translator.
    s_translate = translate;
    spu_upper_hooks_install(&k_hooks);
}
