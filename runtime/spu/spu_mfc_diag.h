// The MFC's switchable diagnostics and the compatibility switches of its
// transfers: traces, histograms and watches of DMA commands, the overlay
// dump, and the redirects and forcings another port's images needed. Every
// switch is read on the first MFC command and cached; with none set the
// MFC pays one test of g_spu_mfc_diag per command and per transfer. The
// rows of runtime/core/switch_table.cpp give each line's form and cap.
#pragma once

#include <cstdint>

struct spu_context;

// -1 until the switches are read, then 1 when any of them is set, else 0.
extern int8_t g_spu_mfc_diag;
bool spu_mfc_diag_read(void);
static inline bool spu_mfc_diag_on(void) {
    const int8_t v = __atomic_load_n(&g_spu_mfc_diag, __ATOMIC_RELAXED);
    if (__builtin_expect(v == 0, 1)) return false;
    return v > 0 || spu_mfc_diag_read();
}

// Set by a GET of more than 256 bytes by a context of SPU_VID_STREAM_IMAGE
// (another port's video image); only that port's taskset code reads it.
constexpr int32_t SPU_VID_STREAM_IMAGE = 22;
extern uint32_t g_vid_stream_dma;

// Each command written to MFC_Cmd, before it runs.
void spu_mfc_diag_command(spu_context* ctx, uint32_t cmd);
// Before one transfer (a single command or a list element): the EA the
// transfer uses, which SPU_DSP_IMAGE_EA may redirect; COMPAT_VID_CHAIN may
// change the context.
uint64_t spu_mfc_diag_before(spu_context* ctx, uint32_t lsa, uint64_t ea, uint32_t size, uint32_t cmd);
// After it, with mfc_do_transfer's result.
void spu_mfc_diag_after(spu_context* ctx, uint32_t lsa, uint64_t ea, uint32_t size, uint32_t cmd, int rc);
// After MFC_WrTagUpdate set mfc_tag_status.
void spu_mfc_diag_tag_update(const spu_context* ctx);
// The job manager's batch GET into LS 0xC00 that just completed.
void spu_mfc_diag_batch_get(const spu_context* ctx, uint64_t ea, uint32_t size);
