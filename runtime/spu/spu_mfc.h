// The SPU's memory flow controller: MFC channels 16-26, the command decoder,
// single DMA transfers, DMA lists with stall-and-notify, and the per-context
// engine that keeps tag completion. Every command runs to completion on the
// issuing SPU's thread when it is written to MFC_Cmd.
#pragma once

#include <cstdint>

struct spu_context;

// MFC command opcodes (the low 16 bits of a command word).
enum : uint32_t {
    MFC_PUT = 0x20,
    MFC_PUTL = 0x24,
    MFC_GET = 0x40,
    MFC_GETB = 0x41,
    MFC_GETL = 0x44,
    MFC_SNDSIG = 0xA0,
    MFC_SDCRT = 0x80,
    MFC_SDCRTST = 0x81,
    MFC_SDCRZ = 0x89,
    MFC_SDCRST = 0x8D,
    MFC_SDCRF = 0x8F,
    MFC_BARRIER = 0xC0,
    MFC_EIEIO = 0xC8,
    MFC_SYNC = 0xCC,
    MFC_GETLLAR = 0xD0,
    MFC_PUTLLC = 0xB4,
    MFC_PUTLLUC = 0xB0,
    MFC_PUTQLLUC = 0xB8,
};

// Most bytes one transfer moves, and most elements (16 KiB) of one list.
constexpr uint32_t MFC_MAX_TRANSFER = 16384;
constexpr uint32_t MFC_MAX_LIST_ELEMS = 2048;

struct spu_mfc_engine {
    uint32_t queued;     // always 0: commands complete when written
    uint32_t completed;  // one bit per tag
};

// GETs of the job-manager image into LS 0xC00 made by this thread.
extern thread_local uint32_t g_jm_batch_gets;

// The MFC commands one context issues on this thread, and its dispatches
// (command 0), recorded while g_pm_flow names a buffer for it (the
// SPURS_PM_FLOW diagnostic of policy-module runs); records past
// SPU_PM_FLOW_MAX are not kept.
constexpr uint32_t SPU_PM_FLOW_MAX = 8192;
struct spu_pm_flow_rec {
    uint32_t pc;
    uint16_t cmd;
    uint16_t tag;
    uint32_t lsa;
    uint32_t size;
    uint64_t ea;
};
struct spu_pm_flow {
    const spu_context* ctx;
    uint32_t n;
    spu_pm_flow_rec rec[SPU_PM_FLOW_MAX];
};
extern thread_local spu_pm_flow* g_pm_flow;

// The watchdog's millisecond clock (monotonic); tests may replace it.
extern uint64_t (*g_mfc_ms_clock)(void);

// The context's engine, made on first use.
spu_mfc_engine* mfc_for(spu_context* ctx);
// Frees the engine of `ctx` (none: nothing). Owners call it after a run.
void spu_mfc_release(spu_context* ctx);
// Calls fn for each engine with an owner, in list order (slot 0 first),
// under the reader side of the engine list's lock.
void spu_mfc_for_each_owner(void (*fn)(void* user, int slot, const spu_context* owner), void* user);
// Frees every engine whose owner lies in [lo, hi).
void spu_mfc_forget_range(const void* lo, const void* hi);

// The MFC side of spu_wrch for channels 9, 12 and 16-27; the atomic
// commands are taken out before.
void mfc_channel_write(spu_mfc_engine* engine, spu_context* ctx, int channel, uint32_t value);

// 0 done (or refused as malformed: nothing moved), -1 not done.
int mfc_do_transfer(spu_context* ctx, uint32_t lsa, uint64_t ea, uint32_t size, uint32_t cmd);
// 0 finished or parked at a stall-and-notify element, -1 abandoned.
int mfc_run_list(spu_context* ctx, uint32_t list_lsa, uint32_t count, uint32_t dest_lsa, uint64_t ea_high,
                 uint32_t cmd, uint32_t tag);

// True when [ea, ea + size) lies in guest memory and both its end pages are
// (or could be made) committed; notes them in g_vm_page_bitmap.
bool mfc_guest_committable(uint64_t ea, uint64_t size);
