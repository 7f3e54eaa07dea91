// SPU diagnostics: the LS watch and low-read probe print; the other probes
// read their switches only.
#include "runtime/spu/spu_diag.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>

#include "runtime/core/switches.h"
#include "runtime/spu/spu_context.h"

int32_t g_spu_ls_watch_n = -1;
int32_t g_spu_ls_probe = -1;
int32_t g_spu_smc_watch = -1;
int8_t g_spu_pchist_on = -1;

namespace {

uint32_t s_spu_ls_watch[4];

// The low reads reported so far: (image, address & 0x1F0) pairs.
constexpr uint32_t k_lowread_pairs = 24;
struct lowread_pair {
    int32_t image;
    uint32_t addr;
};
lowread_pair s_lowread[k_lowread_pairs];
uint32_t s_lowread_n = 0;

void store(int32_t* w, int32_t v) { __atomic_store_n(w, v, __ATOMIC_RELAXED); }

// Up to four numbers separated by commas or blanks, kept as quadword
// addresses.
int32_t watch_parse(const char* v, uint32_t out[4]) {
    int32_t n = 0;
    while (v && *v && n < 4) {
        char* end = nullptr;
        unsigned long a = strtoul(v, &end, 0);
        if (end == v) {
            v++;
            continue;
        }
        out[n++] = (uint32_t)a & ~0xFu;
        v = end;
    }
    return n;
}

}  // namespace

void spu_ls_watch_slow(uint32_t lsa, int is_write, const uint8_t* b, uint32_t pc, uint32_t lr) {
    static const int32_t n = [] {
        const int32_t k = watch_parse(ps3_env_text("SPU_LS_WATCH"), s_spu_ls_watch);
        store(&g_spu_ls_watch_n, k);
        return k;
    }();
    const uint32_t q = lsa & 0x3FFF0;
    for (int32_t i = 0; i < n; i++) {
        if (s_spu_ls_watch[i] != q) continue;
        fprintf(stderr,
                "[spu-watch %s 0x%05X pc=0x%05X lr=0x%05X] %02X%02X%02X%02X %02X%02X%02X%02X %02X%02X%02X%02X "
                "%02X%02X%02X%02X\n",
                is_write ? "WR" : "rd", q, pc & 0x3FFFF, lr & 0x3FFFF, b[0], b[1], b[2], b[3], b[4], b[5], b[6], b[7],
                b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
        return;
    }
}

void spu_ls_read_probe(spu_context* ctx, uint32_t lsa) {
    static const bool on = [] {
        const bool v = PS3_SWITCH("SPU_LS_LOWREAD");
        store(&g_spu_ls_probe, v ? 1 : 0);
        return v;
    }();
    if (!on || !ctx || ctx->image_id <= 0 || ctx->pm_mode || (lsa & 0x3FFFF) >= 0x200) return;
    static std::atomic<uint32_t> s_lock{0};
    while (s_lock.exchange(1, std::memory_order_acquire)) {
    }
    const uint32_t key = lsa & 0x1F0;
    bool seen = false;
    for (uint32_t i = 0; i < s_lowread_n && !seen; i++)
        seen = s_lowread[i].image == ctx->image_id && s_lowread[i].addr == key;
    const bool report = !seen && s_lowread_n < k_lowread_pairs;
    if (report) s_lowread[s_lowread_n++] = lowread_pair{ctx->image_id, key};
    s_lock.store(0, std::memory_order_release);
    if (report)
        fprintf(stderr, "[spu-lowread] img=%d read LS 0x%03X at pc=0x%05X ctx=%p r1=0x%05X r2=0x%08X r3=0x%08X r4=0x%08X\n",
                ctx->image_id, lsa & 0x3FFFF, ctx->pc & 0x3FFFF, (void*)ctx, ctx->gpr[1][0] & 0x3FFFF, ctx->gpr[2][0],
                ctx->gpr[3][0], ctx->gpr[4][0]);
}

void spu_ls_write_probe_pre(spu_context*, uint64_t, uint64_t) {}

void spu_ls_write_probe_smc(spu_context*, uint32_t, const uint8_t*) {
    if (spu_diag_word(&g_spu_smc_watch) < 0) store(&g_spu_smc_watch, PS3_SWITCH("SPU_SMC_WATCH") ? 1 : 0);
}

void spu_pchist_tick_slow(spu_context*) {
    if (__atomic_load_n(&g_spu_pchist_on, __ATOMIC_RELAXED) < 0)
        __atomic_store_n(&g_spu_pchist_on, (int8_t)(PS3_SWITCH("SPU_PCHIST") ? 1 : 0), __ATOMIC_RELAXED);
}
