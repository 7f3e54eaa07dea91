// Guest threads' entry, ppu_run and host-to-guest calls.
#include "runtime/core/ppu_run.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "runtime/core/kernel_hooks.h"
#include "runtime/core/ppu_functions.h"
#include "runtime/core/ppu_loader.h"
#include "runtime/core/ppu_resv.h"
#include "runtime/core/switches.h"
#include "runtime/core/vm_access.h"

constinit thread_local ppu_fn g_trampoline_fn = nullptr;
constinit thread_local ppu_context* g_active_ctx = nullptr;
constinit thread_local uint32_t g_ppu_vrsave = 0;
void (*g_ppu_thread_entry_trampoline)(ppu_context*) = nullptr;
ps3_guest_caller_fn g_ps3_guest_caller = nullptr;

namespace {

// The TLS window holds the main thread's block and then blocks 1, 2, ... of
// the same size for further threads; a block is in use from ppu_tls_block
// until ppu_tls_release.
constexpr uint32_t k_tls_blocks_max = (VM_TLS_WINDOW_END - VM_TLS_WINDOW_BASE) / 4096;
std::mutex s_tls_lock;
uint64_t s_tls_used[k_tls_blocks_max / 64];  // bit k: block k, under s_tls_lock
std::atomic<bool> s_warned{false};

uint64_t round_up(uint64_t v, uint64_t a) { return (v + a - 1) & ~(a - 1); }

// End of the TLS window, or of guest memory when that ends sooner.
uint64_t tls_limit(void) { return ppu_vm_size && ppu_vm_size < VM_TLS_WINDOW_END ? ppu_vm_size : VM_TLS_WINDOW_END; }

// Fills the TLS block at `start` from the template: its initialised bytes
// (never more than the block holds), then zeros. A template that does not
// lie inside guest memory gives a zeroed block.
void tls_fill(uint64_t start) {
    uint64_t memsz = g_tls_memsz;
    uint8_t* block = vm_host_range(start, memsz);
    if (!block) return;
    uint64_t filesz = g_tls_filesz < memsz ? g_tls_filesz : memsz;
    const uint8_t* tmpl = vm_host_range(g_tls_vaddr, filesz);
    if (!tmpl) filesz = 0;
    if (filesz) memmove(block, tmpl, filesz);
    memset(block + filesz, 0, memsz - filesz);
}

// This host thread's callback stack, given back when the thread ends.
struct host_stack_hold {
    uint32_t top = 0;
    ~host_stack_hold() {
        if (!top) return;
        const ppu_kernel_hooks* kern = ppu_kernel();
        kern->release_callback_stack(kern->user, top);
    }
};

// Guest stack top for guest calls of this host thread when it has no context.
uint32_t callback_stack(void) {
    thread_local host_stack_hold host_stack;
    if (!host_stack.top) {
        const ppu_kernel_hooks* kern = ppu_kernel();
        host_stack.top = kern->callback_stack(kern->user);
    }
    return host_stack.top;
}

// This host thread's TLS block, given back when the thread ends.
struct host_tls_hold {
    uint32_t tp = 0;
    ~host_tls_hold() { ppu_tls_release(tp); }
};

// r13 for guest calls of this host thread when it has no context; 0 (retried
// on the next call) while the window has no room.
uint32_t callback_tls(void) {
    thread_local host_tls_hold host_tls;
    if (!host_tls.tp) host_tls.tp = ppu_tls_block();
    return host_tls.tp;
}

// Runs fn as a guest call on a fresh context of its own.
uint64_t guest_call_run(ppu_fn fn, uint32_t code, uint32_t toc, const uint64_t args[8]) {
    ppu_context* caller = g_active_ctx;
    uint64_t top = 0;
    if (caller && caller->gpr[1] >= 256) top = (caller->gpr[1] & ~15ull) - 256;
    else top = callback_stack();
    if (!top) {
        fprintf(stderr, "[ppu] callback stack allocation failed\n");
        return 0;
    }
    ppu_context ctx;
    memset(&ctx, 0, sizeof ctx);
    ctx.gpr[1] = top;
    ctx.gpr[2] = toc;
    for (int i = 0; i < 8; i++) ctx.gpr[3 + i] = args[i];
    ctx.cia = code;
    if (caller) {
        ctx.gpr[13] = caller->gpr[13];
        ctx.tid = caller->tid;
    } else {
        // Never the main thread's block: its thread-local data is its own.
        ctx.gpr[13] = callback_tls();
        if (!ctx.gpr[13]) {
            fprintf(stderr, "[ppu] callback TLS block allocation failed\n");
            return 0;
        }
        ctx.tid = PPU_CALLBACK_TID;
    }
    ppu_context* saved_ctx = g_active_ctx;
    ppu_fn saved_pending = g_trampoline_fn;
    g_active_ctx = &ctx;
    g_trampoline_fn = nullptr;
    ppu_call_and_drain(fn, &ctx);
    g_active_ctx = saved_ctx;
    g_trampoline_fn = saved_pending;
    return ctx.gpr[3];
}

// ---- The main thread's argument block ----------------------------------

constexpr int k_argv_max = 31;
constexpr uint64_t k_frame_size = 128;

// argv[0] is the boot path; PS3_ARGV adds its ';'-separated pieces.
int collect_args(const char* args[k_argv_max]) {
    static char s_argv_buf[1024];
    const char* boot = ps3_env_text("PS3_BOOT_PATH");
    args[0] = boot && *boot ? boot : "/dev_bdvd/PS3_GAME/USRDIR/EBOOT.BIN";
    int n = 1;
    const char* extra = ps3_env_text("PS3_ARGV");
    if (!extra || !*extra) return n;
    snprintf(s_argv_buf, sizeof s_argv_buf, "%s", extra);
    char* p = s_argv_buf;
    args[n++] = p;
    while (char* semi = strchr(p, ';')) {
        *semi = '\0';
        p = semi + 1;
        if (!*p || n == k_argv_max) break;
        args[n++] = p;
    }
    return n;
}

// Builds the argument block below `stack_top` and sets r1, r3..r6; false
// (with the message) when it does not fit.
bool write_arg_block(ppu_context* ctx, uint32_t stack_top) {
    const char* args[k_argv_max];
    int n = collect_args(args);
    uint64_t ptr_area = round_up((uint64_t)n * 8 + 16, 32);
    uint64_t str_area = 0;
    for (int i = 0; i < n; i++) str_area += (strlen(args[i]) & ~15ull) + 16;
    uint64_t total = round_up(k_frame_size + ptr_area + str_area, 32);
    uint64_t top = stack_top & ~31ull;
    if (total > 0x10000 || top > vm_limit() || top < total + 0x10000) {
        fprintf(stderr, "[ppu] invalid entry argument stack reservation\n");
        return false;
    }
    uint64_t base = top - total;
    for (size_t i = 0; i < g_ppu_image_ranges.n; i++) {
        const ppu_image_range& r = g_ppu_image_ranges.v[i];
        if (base < r.end && r.start < top) {
            fprintf(stderr, "[ppu] entry argument stack overlaps loaded image\n");
            return false;
        }
    }
    for (uint64_t off = 0; off < k_frame_size; off += 8) vm_write64(base + off, 0);
    uint64_t argv = base + k_frame_size;
    uint64_t str = argv + ptr_area;
    uint32_t addr[k_argv_max];
    for (int i = 0; i < n; i++) {
        size_t len = strlen(args[i]);
        addr[i] = (uint32_t)str;
        for (size_t k = 0; k <= len; k++) vm_write8(str + k, (uint8_t)args[i][k]);
        vm_write64(argv + (uint64_t)i * 8, addr[i]);
        str += (len & ~(size_t)15) + 16;
    }
    vm_write64(argv + (uint64_t)n * 8, 0);
    vm_write64(argv + (uint64_t)n * 8 + 8, 0);

    ctx->gpr[1] = base;
    ctx->gpr[3] = (uint64_t)n;
    ctx->gpr[4] = argv;
    ctx->gpr[5] = argv + (uint64_t)n * 8 + 8;
    ctx->gpr[6] = 0;
    for (int i = 0; i < n; i++) {
        char text[80];
        size_t k = 0;
        for (; k < sizeof text - 1; k++)
            if (!(text[k] = (char)vm_read8(addr[i] + k))) break;
        text[k] = '\0';
        fprintf(stderr, "[ppu] argv[%u] @0x%08X = \"%s\"\n", (unsigned)i, addr[i], text);
    }
    fprintf(stderr, "[ppu] argc=%u argv=0x%08X\n", (unsigned)n, (uint32_t)argv);
    return true;
}

}  // namespace

uint32_t ppu_tls_block(void) {
    if (!g_tls_memsz) return PPU_TLS_MAIN_TP;
    uint64_t size = round_up(g_tls_memsz, 4096);
    uint64_t limit = tls_limit();
    uint64_t blocks = limit > VM_TLS_WINDOW_BASE ? (limit - VM_TLS_WINDOW_BASE) / size : 0;
    if (blocks > k_tls_blocks_max) blocks = k_tls_blocks_max;
    uint64_t k = 1;
    {
        std::lock_guard<std::mutex> lk(s_tls_lock);
        while (k < blocks && (s_tls_used[k / 64] >> (k % 64) & 1)) k++;
        if (k < blocks) s_tls_used[k / 64] |= 1ull << (k % 64);
    }
    if (k < blocks) {
        uint64_t start = VM_TLS_WINDOW_BASE + k * size;
        tls_fill(start);
        return (uint32_t)(start + PPU_TLS_TP_BIAS);
    }
    if (!s_warned.exchange(true))
        fprintf(stderr, "[ppu] TLS window full with %u thread blocks: further threads get none\n",
                (unsigned)(blocks ? blocks - 1 : 0));
    return 0;
}

void ppu_tls_release(uint32_t tp) {
    if (!g_tls_memsz || tp < PPU_TLS_MAIN_TP) return;
    uint64_t size = round_up(g_tls_memsz, 4096);
    uint64_t off = (uint64_t)tp - PPU_TLS_MAIN_TP;
    uint64_t k = off / size;
    if (off % size || k < 1 || k >= k_tls_blocks_max) return;
    std::lock_guard<std::mutex> lk(s_tls_lock);
    s_tls_used[k / 64] &= ~(1ull << (k % 64));
}

void ppu_install_thread_trampoline(void) { g_ppu_thread_entry_trampoline = ppu_thread_entry_trampoline; }

int ppu_run(uint32_t entry_opd, uint32_t stack_top) {
    // Line-buffered, not unbuffered: an unbuffered printf writes its pieces
    // one by one, and other threads' lines landed inside them. Every exit
    // path flushes.
    setvbuf(stdout, nullptr, _IOLBF, BUFSIZ);
    ppu_install_thread_trampoline();
    uint32_t code = vm_read32(entry_opd);
    uint32_t toc = vm_read32((uint64_t)entry_opd + 4);
    ppu_fn entry = ppu_lookup_function(code);
    if (!entry) {
        fprintf(stderr, "[ppu] entry code 0x%08X not registered\n", code);
        return -1;
    }
    // The main context lives for the whole process: the reservation tracker
    // keeps a pointer to it, also after the entry has returned.
    static ppu_context s_main_ctx;
    ppu_context* ctx = &s_main_ctx;
    memset(ctx, 0, sizeof *ctx);
    ctx->reservation = PPU_RESV_NONE;
    ctx->gpr[1] = stack_top;
    ctx->gpr[2] = toc;
    const ppu_kernel_hooks* kern = ppu_kernel();
    ctx->tid = kern->register_main_thread(kern->user);
    ctx->gpr[7] = 1;
    ctx->gpr[8] = g_tls_vaddr;
    ctx->gpr[9] = g_tls_filesz;
    ctx->gpr[10] = g_tls_memsz;
    ctx->gpr[12] = 0x100000;

    if (g_tls_memsz && VM_TLS_WINDOW_BASE + (uint64_t)g_tls_memsz < tls_limit()) {
        tls_fill(VM_TLS_WINDOW_BASE);
        ctx->gpr[13] = PPU_TLS_MAIN_TP;
        fprintf(stderr, "[ppu] TLS image 0x%08X (r13/TP=0x%08X)\n", VM_TLS_WINDOW_BASE, PPU_TLS_MAIN_TP);
    }
    if (!write_arg_block(ctx, stack_top)) return -1;
    fprintf(stderr, "[ppu] run: code 0x%08X, toc 0x%08X, sp 0x%08X\n", code, toc, (uint32_t)ctx->gpr[1]);

    ppu_context* saved = g_active_ctx;
    g_active_ctx = ctx;
    ppu_resv_register(ctx);
    ppu_call_and_drain(entry, ctx);
    // Outside guest code the thread has no current context.
    g_active_ctx = saved;
    return 0;
}

void ppu_thread_entry_trampoline(ppu_context* ctx) {
    uint32_t opd = (uint32_t)ctx->cia;
    uint32_t code = vm_read32(opd);
    uint32_t toc = vm_read32((uint64_t)opd + 4);
    if (toc) ctx->gpr[2] = toc;
    // A creator that gave no thread pointer: a block of the thread's own (kept
    // for its life), never the main thread's.
    if (!ctx->gpr[13]) {
        ctx->gpr[13] = ppu_tls_block();
        if (!ctx->gpr[13]) {
            fprintf(stderr, "[ppu] thread entry 0x%08X: no TLS block, not started\n", code);
            return;
        }
    }
    ppu_fn fn = ppu_lookup_function(code);
    if (!fn) {
        fprintf(stderr, "[ppu] thread entry 0x%08X (cia=0x%08X) not registered\n", code, opd);
        return;
    }
    ppu_context* saved = g_active_ctx;
    g_active_ctx = ctx;
    ppu_call_and_drain(fn, ctx);
    g_active_ctx = saved;
}

uint64_t ppu_guest_call(uint32_t opd, uint64_t a1, uint64_t a2, uint64_t a3, uint64_t a4, uint64_t a5,
                        uint64_t a6, uint64_t a7, uint64_t a8) {
    if (!opd) return 0;
    uint32_t code = vm_read32(opd);
    uint32_t toc = vm_read32((uint64_t)opd + 4);
    ppu_fn fn = ppu_lookup_function(code);
    if (!fn && ppu_opd_fixup_lookup(opd, &code, &toc)) fn = ppu_lookup_function(code);
    if (!fn) {
        fprintf(stderr, "[ppu] guest_call: OPD 0x%08X -> code 0x%08X not registered (opd: %08X %08X %08X %08X)\n",
                opd, code, vm_read32(opd), vm_read32((uint64_t)opd + 4), vm_read32((uint64_t)opd + 8),
                vm_read32((uint64_t)opd + 12));
        return 0;
    }
    const uint64_t args[8] = {a1, a2, a3, a4, a5, a6, a7, a8};
    return guest_call_run(fn, code, toc, args);
}

uint64_t ppu_guest_call_ct(uint32_t code, uint32_t toc, uint64_t a1, uint64_t a2, uint64_t a3, uint64_t a4,
                           uint64_t a5, uint64_t a6, uint64_t a7, uint64_t a8) {
    if (!code) return 0;
    ppu_fn fn = ppu_lookup_function(code);
    if (!fn) {
        fprintf(stderr, "[ppu] guest_call_ct: code 0x%08X not registered\n", code);
        return 0;
    }
    const uint64_t args[8] = {a1, a2, a3, a4, a5, a6, a7, a8};
    return guest_call_run(fn, code, toc, args);
}

uint64_t harness_guest_caller(uint32_t opd, uint64_t a1, uint64_t a2, uint64_t a3, uint64_t a4, uint64_t a5,
                              uint64_t a6, uint64_t a7, uint64_t a8) {
    return ppu_guest_call(opd, a1, a2, a3, a4, a5, a6, a7, a8);
}
