// Host address to guest function: the sorted lookup table built from the
// function hash and the backtrace walk over the generated rows.
#include "runtime/core/ppu_prof.h"

#include <dlfcn.h>
#include <execinfo.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "runtime/core/ppu_functions.h"

namespace {

// One registered function: where its host code starts and its guest address. No end is kept, so an
// entry is taken to reach up to the next entry's host address.
struct inv_entry {
    uintptr_t host;
    uint32_t guest;
};

inv_entry* g_inv = nullptr;
// Publishes g_inv: the count is stored with release after the pointer, so a reader that acquires a
// non-zero count also sees the whole sorted table. Once non-zero it does not change, and the table
// is neither rebuilt nor freed.
std::atomic<uint32_t> g_inv_n{0};
std::mutex s_inv_lock;
std::atomic<uintptr_t> s_code_end{0};

// Fills g_inv from the hash once it holds anything; callers that come while
// it is being built wait for it.
void inv_build(void) {
    std::lock_guard<std::mutex> lock(s_inv_lock);
    if (g_inv_n.load(std::memory_order_relaxed)) return;
    uint32_t n = 0;
    const uint32_t slots = ppu_fn_slots();
    for (uint32_t s = 0; s < slots; s++)
        if (__atomic_load_n(&g_fn[s], __ATOMIC_ACQUIRE)) n++;
    if (!n) return;
    auto* inv = static_cast<inv_entry*>(malloc(n * sizeof(inv_entry)));
    if (!inv) return;
    uint32_t k = 0;
    // The hash can gain functions between the counting pass and this one; the k < n bound keeps
    // the extra ones from running past the allocation.
    for (uint32_t s = 0; s < slots && k < n; s++)
        if (ppu_fn fn = __atomic_load_n(&g_fn[s], __ATOMIC_ACQUIRE))
            inv[k++] = {reinterpret_cast<uintptr_t>(fn), g_addr[s]};
    std::sort(inv, inv + k, [](const inv_entry& a, const inv_entry& b) { return a.host < b.host; });
    g_inv = inv;
    g_inv_n.store(k, std::memory_order_release);
}

}  // namespace

uint32_t ppu_prof_resolve_host(uintptr_t host) {
    uint32_t n = g_inv_n.load(std::memory_order_acquire);
    if (!n) {
        inv_build();
        n = g_inv_n.load(std::memory_order_acquire);
        if (!n) return 0;
    }
    // The first entry above host, so the one before it holds the greatest start not above host.
    // With starts 0x1000, 0x1400 and 0x2000, host 0x1410 finds 0x2000 and gives 0x1400's function;
    // host 0xFF0 finds the first entry and gives 0.
    const inv_entry* above = std::upper_bound(g_inv, g_inv + n, host,
                                              [](uintptr_t a, const inv_entry& e) { return a < e.host; });
    if (above == g_inv) return 0;
    const uintptr_t end = s_code_end.load(std::memory_order_relaxed);
    // The test on the entry's own start leaves functions whose code lies at or above the end
    // resolvable.
    if (end && host >= end && above[-1].host < end) return 0;
    return above[-1].guest;
}

void ppu_prof_set_code_end(uintptr_t end) { s_code_end.store(end, std::memory_order_relaxed); }

// snprintf's length, never more than the buffer holds.
static int printed(int n, size_t size) { return n < 0 ? 0 : (size_t)n < size ? n : (int)(size - 1); }

const ppu_function_entry* ppu_prof_host_row(uintptr_t host) {
    const ppu_function_entry* best = nullptr;
    uintptr_t best_host = 0;
    for (uint64_t r = 0; r < g_ppu_row_count; r++) {
        uintptr_t h = reinterpret_cast<uintptr_t>(g_ppu_rows[r].fn);
        if (h <= host && (!best || h > best_host)) {
            best = &g_ppu_rows[r];
            best_host = h;
        }
    }
    return best;
}

int ppu_guest_caller(char* buf, size_t size) {
    if (!buf || size == 0) return 0;
    int len = snprintf(buf, size, "?");
    void* frames[25];
    int n = backtrace(frames, 25);
    // Frame 0 is this function itself. Frames without a usable row are passed over, so the walk
    // goes on outwards through host code.
    for (int i = 1; i < n; i++) {
        uintptr_t pc = reinterpret_cast<uintptr_t>(frames[i]);
        const ppu_function_entry* row = ppu_prof_host_row(pc);
        if (!row || row->addr == 0) continue;
        uintptr_t off = pc - reinterpret_cast<uintptr_t>(row->fn);
        // The last row has no next row to bound it, so host code far above it would match it too.
        // Offsets from 0x20000 up are therefore not taken as generated code.
        if (off < 0x20000)
            return printed(snprintf(buf, size, "func_%08X+0x%llX", row->addr, (unsigned long long)off), size);
    }
    return printed(len, size);
}

void* ps3__image_base_of(const void* addr) {
    Dl_info info;
    if (!addr || !dladdr(addr, &info)) return nullptr;
    return info.dli_fbase;
}
