// SPU diagnostics (provisional: switches read, nothing printed).
#include "runtime/spu/spu_diag.h"

#include <cstdlib>

#include "runtime/core/switches.h"

int32_t g_spu_ls_watch_n = -1;
int32_t g_spu_ls_probe = -1;
int32_t g_spu_smc_watch = -1;
int8_t g_spu_pchist_on = -1;

namespace {

void store(int32_t* w, int32_t v) { __atomic_store_n(w, v, __ATOMIC_RELAXED); }

// Up to four numbers separated by commas or blanks.
int32_t watch_count(const char* v) {
    int32_t n = 0;
    while (v && *v && n < 4) {
        char* end = nullptr;
        strtoul(v, &end, 0);
        if (end == v) {
            v++;
            continue;
        }
        n++;
        v = end;
    }
    return n;
}

}  // namespace

void spu_ls_watch_slow(uint32_t, int, const uint8_t*, uint32_t, uint32_t) {
    if (spu_diag_word(&g_spu_ls_watch_n) < 0) store(&g_spu_ls_watch_n, watch_count(ps3_env_text("SPU_LS_WATCH")));
}

void spu_ls_read_probe(spu_context*, uint32_t) {
    if (spu_diag_word(&g_spu_ls_probe) < 0) store(&g_spu_ls_probe, PS3_SWITCH("SPU_LS_LOWREAD") ? 1 : 0);
}

void spu_ls_write_probe_pre(spu_context*, uint64_t, uint64_t) {}

void spu_ls_write_probe_smc(spu_context*, uint32_t, const uint8_t*) {
    if (spu_diag_word(&g_spu_smc_watch) < 0) store(&g_spu_smc_watch, PS3_SWITCH("SPU_SMC_WATCH") ? 1 : 0);
}

void spu_pchist_tick_slow(spu_context*) {
    if (__atomic_load_n(&g_spu_pchist_on, __ATOMIC_RELAXED) < 0)
        __atomic_store_n(&g_spu_pchist_on, (int8_t)(PS3_SWITCH("SPU_PCHIST") ? 1 : 0), __ATOMIC_RELAXED);
}
