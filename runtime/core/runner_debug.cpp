/*
 * Prints and writes out parts of guest memory on request from environment variables.
 * runner_start_debug_threads starts up to two threads: one dumps a texture and, if asked, the
 * queue, the other polls a range until its hash changes. Both take their settings from comma lists
 * through field, and test a range with vm_host_range before reading it. The queue state comes from
 * the caller's callback, which runs on the dump thread, so it and its user pointer must stay valid
 * until the dump ends.
 */
#include "runtime/core/runner_debug.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "runtime/core/compat/win32.h"
#include "runtime/core/host_clock.h"
#include "runtime/core/ppu_context.h"
#include "runtime/core/switches.h"
#include "runtime/core/vm.h"

namespace {

// The field after `n` commas of a comma list (null when there are fewer),
// read with `base`; `fallback` when absent or empty.
uint64_t field(const char* spec, int n, int base, uint64_t fallback) {
    // For "500,,640", n = 1 stops at the second comma and yields the fallback, while n = 2 reads
    // 640. Parsing ends by itself at the next comma, and base 0 accepts both 0x-prefixed and
    // decimal numbers.
    const char* p = spec;
    for (int i = 0; i < n && p; i++) {
        p = strchr(p, ',');
        if (p) p++;
    }
    if (!p || !*p || *p == ',') return fallback;
    return strtoull(p, nullptr, base);
}

uint32_t be32(const uint8_t* p) { return (uint32_t)p[0] << 24 | p[1] << 16 | p[2] << 8 | p[3]; }

// `count` big-endian words at ea as " %08X" each; nothing past guest memory.
void words(uint32_t ea, uint32_t count) {
    const uint8_t* p = vm_host_range(ea, 4ull * count);
    if (!p) return;
    for (uint32_t i = 0; i < count; i++) printf(" %08X", be32(p + 4 * i));
}

size_t nonzero(const uint8_t* p, size_t n) {
    size_t k = 0;
    for (size_t i = 0; i < n; i++) k += p[i] != 0;
    return k;
}

bool write_file(const char* name, const uint8_t* p, size_t n) {
    FILE* f = fopen(name, "wb");
    if (!f) return false;
    const bool ok = fwrite(p, 1, n, f) == n;
    // fclose comes first in the condition so that the file is closed even after a short write; it
    // also reports data that failed to flush.
    return fclose(f) == 0 && ok;
}

// Lists up to eight recorded elements, then dumps memory for only the first one with a non-zero
// destination. The fields come from the recorded copies, but the source and destination bytes are
// read from guest memory now, so they may have changed since the push.
void dump_queue(const runner_lfq& q) {
    printf("[dump] lfqueue 0x%08X depth=%u size=%u:", q.ea, q.depth, q.size);
    words(q.ea, 32);
    printf("\n");
    const uint32_t n = q.first_n < 8 ? q.first_n : 8;
    for (uint32_t i = 0; i < n; i++)
        printf("[dump] elem%d src=0x%08X dst=0x%08X size=0x%X ef=0x%08X\n", (int)i, be32(q.first[i]),
               be32(q.first[i] + 4), be32(q.first[i] + 8), be32(q.first[i] + 12));
    for (uint32_t i = 0; i < n; i++) {
        const uint32_t src = be32(q.first[i]), dst = be32(q.first[i] + 4), size = be32(q.first[i] + 8);
        if (!dst) continue;
        if (const uint8_t* s = vm_host_range(src, size); s && write_file("dump_src.bin", s, size))
            printf("[dump] wrote %u bytes of src 0x%08X -> dump_src.bin\n", size, src);
        if (const uint8_t* d = vm_host_range(dst, 0x10000); d && write_file("dump_dst.bin", d, 0x10000))
            printf("[dump] wrote 64 KB of dst 0x%08X -> dump_dst.bin (%zu non-zero)\n", dst, nonzero(d, 0x10000));
        printf("[dump] dst[0] 0x%08X:", dst);
        words(dst, 8);
        printf("\n[dump] src[0] 0x%08X:", src);
        words(src, 8);
        printf("\n");
        break;
    }
    printf("[dump] evflag 0x%08X:", 0x10016F00u);
    words(0x10016F00u, 32);
    printf("\n");
}

DWORD dump_thread(void* arg) {
    const runner_dump_tex_args* a = (const runner_dump_tex_args*)arg;
    runner_debug_dump_tex(a);
    // The thread owns its arguments once it has started.
    delete a;
    return 0;
}

DWORD watch_thread(void*) {
    runner_debug_watch_tex(ps3_env_text("TELVORO_WATCH_TEX"), 20000);
    return 0;
}

// Guest threads write the range while the watch reads it: relaxed loads,
// a word at a time when aligned.
uint32_t hash(const uint8_t* p, uint32_t len) {
    // A polynomial hash modulo 2^32 over whole words; up to three trailing bytes are left out, so
    // a length of 10 covers 8 bytes.
    uint32_t h = 0;
    const bool aligned = ((uintptr_t)p & 3) == 0;
    for (uint32_t i = 0; i + 4 <= len; i += 4) {
        uint32_t w;
        if (aligned) {
            // Swapped to match be32 in the other branch, so alignment does not affect the result.
            w = __builtin_bswap32(__atomic_load_n((const uint32_t*)(p + i), __ATOMIC_RELAXED));
        } else {
            uint8_t b[4];
            for (int k = 0; k < 4; k++) b[k] = __atomic_load_n(p + i + k, __ATOMIC_RELAXED);
            w = be32(b);
        }
        h = h * 131 + w;
    }
    return h;
}

}  // namespace

void runner_debug_dump_tex(const runner_dump_tex_args* a) {
    const uint64_t start = ps3_mono_ns();
    const char* spec = a->spec ? a->spec : "";
    const uint32_t delay = (uint32_t)field(spec, 0, 10, 0);
    const uint32_t addr = (uint32_t)field(spec, 1, 0, 0x0DF60000);
    const uint32_t w = (uint32_t)field(spec, 2, 10, 1120), h = (uint32_t)field(spec, 3, 10, 584);
    runner_lfq q{};
    for (const char* t = a->at; t && *t;) {
        const char* end = strchr(t, ',');
        const std::string tag(t, end ? (size_t)(end - t) : strlen(t));
        const uint32_t ms = (uint32_t)strtoul(tag.c_str(), nullptr, 10);
        // Each time is measured from the start of the call, so printing does not add up: "100,250"
        // aims at 100 ms and 250 ms, not 350. The list should therefore ascend.
        ps3_sleep_until_ns(start + (uint64_t)ms * 1000000ull);
        // Cleared before each query, so a callback that stores nothing leaves ea at 0 instead of
        // the previous queue.
        q = runner_lfq{};
        if (a->lfq) a->lfq(a->user, &q);
        printf("[dump@%ums] tag=%s lfq=0x%08X:", ms, tag.c_str(), q.ea);
        if (q.ea && vm_host_range(q.ea, 32)) words(q.ea, 8);
        else printf(" (not initialised)");
        printf("\n");
        fflush(stdout);
        t = end ? end + 1 : nullptr;
    }
    // This delay begins after the last listed time, not at the start of the call.
    if (delay) ps3_sleep_ms(delay);
    else std::this_thread::yield();
    // The 64-bit factor keeps large sizes from wrapping; the default 1120 by 584 at four bytes a
    // pixel gives 2,616,320 bytes.
    const uint64_t bytes = 4ull * w * h;
    if (const uint8_t* p = vm_host_range(addr, bytes); p && write_file("dump_tex.bin", p, bytes))
        printf("[dump] tex 0x%08X %ux%u: %zu/%zu non-zero bytes -> dump_tex.bin\n", addr, w, h,
               nonzero(p, bytes), (size_t)bytes);
    if (a->queue) {
        q = runner_lfq{};
        if (a->lfq) a->lfq(a->user, &q);
        dump_queue(q);
    }
    fflush(stdout);
}

void runner_debug_watch_tex(const char* spec, uint32_t rounds) {
    spec = spec ? spec : "";
    const uint32_t addr = (uint32_t)field(spec, 1, 0, 0x0DF60000);
    const uint32_t len = (uint32_t)field(spec, 2, 0, 0x20000);
    const uint8_t* p = vm_host_range(addr, len);
    // The baseline every round is compared with; a change that is undone between two rounds goes
    // unnoticed.
    const uint32_t first = p ? hash(p, len) : 0;
    for (uint32_t i = 0; i < rounds; i++) {
        ps3_sleep_ms(2);
        if (!p || !len || hash(p, len) == first) continue;
        const ppu_context* c = g_active_ctx;
        printf("[watch] 0x%08X changed at iter %d: cia=0x%08X lr=0x%08X tid=%u\n", addr, (int)i,
               c ? (uint32_t)c->cia : 0, c ? (uint32_t)c->lr : 0, c ? (uint32_t)c->tid : 0);
        fflush(stdout);
        return;
    }
}

void runner_start_debug_threads(void (*lfq)(void* user, runner_lfq* out), void* user) {
    if (const char* spec = ps3_env_text("TELVORO_DUMP_TEX")) {
        auto* a = new runner_dump_tex_args{spec, ps3_env_text("TELVORO_DUMP_AT"),
                                           ps3_env_text("TELVORO_DUMP_QUEUE") != nullptr, lfq, user};
        HANDLE t = CreateThread(nullptr, 0x40000, dump_thread, a, 0, nullptr);
        // Closing the handle does not stop the thread. If none was created, nobody else will free
        // the arguments, so they are deleted here.
        if (t) CloseHandle(t);
        else delete a;
    }
    if (ps3_env_text("TELVORO_WATCH_TEX")) {
        HANDLE t = CreateThread(nullptr, 0x40000, watch_thread, nullptr, 0, nullptr);
        if (t) CloseHandle(t);
    }
}
