// The channels' switchable diagnostics: channel histograms, per-SPU poll
// statistics, and the traces and watches of the atomic lock-line commands.
// Every switch is read on the first channel access and cached; with none
// set a channel access pays one test of g_spu_ch_diag. The rows of
// runtime/core/switch_table.cpp give each line's form and cap.
#pragma once

#include <cstdint>

struct spu_context;

// -1 until the switches are read, then 1 when any of them is set, else 0.
extern int8_t g_spu_ch_diag;
bool spu_ch_diag_read(void);
static inline bool spu_ch_diag_on(void) {
    const int8_t v = __atomic_load_n(&g_spu_ch_diag, __ATOMIC_RELAXED);
    if (__builtin_expect(v == 0, 1)) return false;
    return v > 0 || spu_ch_diag_read();
}

void spu_ch_diag_read_ch(const spu_context* ctx, int channel);
void spu_ch_diag_write_ch(const spu_context* ctx, int channel, uint32_t value);
// A channel count and its answer.
void spu_ch_diag_count(spu_context* ctx, int channel, uint32_t count);
// Around an atomic command on `line` (before: the guest line as it was).
void spu_ch_diag_atomic_before(const spu_context* ctx, uint32_t op, uint32_t line);
void spu_ch_diag_atomic_after(const spu_context* ctx, uint32_t op, uint32_t line);
