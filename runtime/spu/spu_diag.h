// SPU diagnostics: the local-store probes and watch that generated code,
// the LS accessors and the stepper call, the dispatch histogram, the PC
// sampler and the lock guard of DMA puts. Each reads its switch on first
// use and stores what it found in its process-wide word; all of them only
// print.
#pragma once

#include <cstdint>

struct spu_context;

// -1 until the first probe call reads the switch, then its value: the number
// of watched LS quadwords (SPU_LS_WATCH), the low-read probe (SPU_LS_LOWREAD)
// and the code-write probe (SPU_SMC_WATCH). Generated code tests them for
// non-zero before each LS access, so the first access always calls.
extern int32_t g_spu_ls_watch_n;
extern int32_t g_spu_ls_probe;
extern int32_t g_spu_smc_watch;

static inline int32_t spu_diag_word(const int32_t* w) { return __atomic_load_n(w, __ATOMIC_RELAXED); }

void spu_ls_watch_slow(uint32_t lsa, int is_write, const uint8_t* bytes, uint32_t pc, uint32_t lr);
void spu_ls_read_probe(spu_context* ctx, uint32_t lsa);
void spu_ls_write_probe_pre(spu_context* ctx, uint64_t lanes01, uint64_t lanes23);
void spu_ls_write_probe_smc(spu_context* ctx, uint32_t lsa, const uint8_t* bytes);

// Counts one dispatch for the PC histogram (SPU_PCHIST): -1 until the
// switch is read, then 0 or 1.
extern int8_t g_spu_pchist_on;
void spu_pchist_tick_slow(spu_context* ctx);
static inline void spu_pchist_tick(spu_context* ctx) {
    if (__builtin_expect(__atomic_load_n(&g_spu_pchist_on, __ATOMIC_RELAXED) != 0, 0)) spu_pchist_tick_slow(ctx);
}

// The indirect-branch traces (SPU_POLLTRACE, SPU_IBCOV, COMPAT_POLTRACE): -1 until the
// switches are read, then 0 or 1, so the resolver tests one byte.
extern int8_t g_spu_ibranch_trace;
void spu_ibranch_trace_slow(const spu_context* ctx, uint32_t pc);
static inline void spu_ibranch_trace(const spu_context* ctx, uint32_t pc) {
    if (__builtin_expect(__atomic_load_n(&g_spu_ibranch_trace, __ATOMIC_RELAXED) != 0, 0))
        spu_ibranch_trace_slow(ctx, pc);
}

// Indirect branches between two SPU_POLLTRACE lines, and image-3 branches
// between two SPU_IBCOV lines when no new page is reached.
constexpr uint64_t SPU_IBRANCH_REPORT_EVERY = 2000000;
constexpr uint64_t SPU_IBCOV_REPORT_EVERY = 200000;

// The title's Host2Local code (its "H2L_Body" and "Host2Local" ranges),
// whose GETs SPU_H2LSRC counts by source.
constexpr uint32_t SPU_PC_HOST2LOCAL_LO = 0x350;
constexpr uint32_t SPU_PC_HOST2LOCAL_HI = 0x928;

// Dispatches between two histogram reports.
constexpr uint64_t SPU_PCHIST_REPORT_EVERY = 4000000;

// The PC sampler (SPU_PCSAMPLE = seconds, 1 or more): started once, on a
// Win32-layer thread, by the MFC engine lookup. Each period it prints one
// line per engine with an owner.
void spu_pcsample_start_once(void);
// One round of the sampler's lines, now.
void spu_pcsample_round(void);

// The lock guard (SPU_LOCKGUARD = hexadecimal guest address): before a DMA
// put or atomic store of `size` bytes from `bytes` to `ea` that covers the
// guarded word, reports a halfword of it that changes by anything but 0
// or +1. -1 until the switch is read, then 0 or 1.
extern int8_t g_spu_lockguard_on;
void spu_lockguard_check_slow(const spu_context* ctx, uint32_t ea, const uint8_t* bytes, uint32_t size,
                              const char* name);
static inline void spu_lockguard_check(const spu_context* ctx, uint32_t ea, const uint8_t* bytes, uint32_t size,
                                       const char* name) {
    if (__builtin_expect(__atomic_load_n(&g_spu_lockguard_on, __ATOMIC_RELAXED) != 0, 0))
        spu_lockguard_check_slow(ctx, ea, bytes, size, name);
}

// Job-manager probe lines printed so far (process-wide).
extern uint32_t g_jm_code_probe;
extern uint32_t g_jm_read_probe;
