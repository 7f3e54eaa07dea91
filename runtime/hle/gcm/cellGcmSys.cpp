// The cellGcmSys firmware library.
//
// Entry points without a handler of their own are listed with PS3_HLE_DEFAULT:
// they log their first call and answer CELL_OK.
#include <sched.h>
#include <time.h>

#include "runtime/hle/gcm/cellGcmSys.h"

#include <cstdio>

#include "runtime/core/hle_registry.h"
#include "runtime/core/host_clock.h"
#include "runtime/core/ppu_functions.h"
#include "runtime/core/vm.h"
#include "runtime/lv2/sysPrxForUser.h"

#define PS3_HLE_LIBRARY "cellGcmSys"

// Provisional: there are no flip or vblank ticks, so nothing is ever pending
// (g_gcm_pump_due stays 0) and no reference fence is queued for a poll to
// publish.
int ppu_gcm_pump(int arg) { return arg; }

void cellGcm_ref_on_poll(void) {}

namespace {

void pump_hook(void*) { ppu_gcm_pump(0); }
void ref_poll_hook(void*) { cellGcm_ref_on_poll(); }

const ppu_gcm_hooks k_core_hooks = {nullptr, pump_hook, ref_poll_hook};

}  // namespace

void cellGcm_install_core_hooks(void) { ppu_gcm_hooks_install(&k_core_hooks); }

// ---- the system library's GCM set-up ---------------------------------------

void hle_cellGcmInitBody(ppu_context* ctx) {
    uint32_t out = (uint32_t)ctx->gpr[3], cmd = (uint32_t)ctx->gpr[4], io_size = (uint32_t)ctx->gpr[5],
             io_addr = (uint32_t)ctx->gpr[6];
    fprintf(stderr, "[HLE] _cellGcmInitBody(ctx_out=0x%08X, cmdSize=0x%X, ioSize=0x%X, ioAddr=0x%X)\n", out, cmd,
            io_size, io_addr);
    cellGcmSetupContext(out, cmd, io_size, io_addr, gcm_guest_alloc, gcm_guest_write32);
    ctx->gpr[3] = 0;
}

void hle_gcm_callback(ppu_context* ctx) {
    cellGcm_fifo_recycle((uint32_t)ctx->gpr[3]);
    ctx->gpr[3] = 0;
}

void cellGcm_register_init_row(void) {
    ps3_hle_register_ctx(ps3_compute_nid("_cellGcmInitBody"), "_cellGcmInitBody", hle_cellGcmInitBody);
}

void cellGcm_register_callback(void) { ppu_register_function(ppu_hle_inject_base + 0x2F00, hle_gcm_callback); }

// The frame clock's services. There is no command context or flip, so there
// is nothing to tick, drain or present.
void cellGcmTickVBlank(void) {}
void cellGcmTickFlip(void) {}
bool cellGcm_fifo_has_commands(void) { return false; }
void cellGcm_fifo_kick_wait(uint32_t ms) {
    if (!ms) {
        sched_yield();
        return;
    }
    ps3_sleep_ms(ms);
}
void cellGcm_rsx_process_fifo(void) {}
void cellGcm_rsx_process_fifo_sync(void) {}
uint32_t cellGcm_flip_request_count(void) { return 0; }
uint32_t cellGcm_take_flip_pending(void) { return 0; }

PS3_HLE_DEFAULT_AS(hle_cellGcm_flip_request_count, cellGcm_flip_request_count)
PS3_HLE_DEFAULT_AS(hle_cellGcm_take_flip_pending, cellGcm_take_flip_pending)
PS3_HLE_DEFAULT(cellGcmInit)
PS3_HLE_DEFAULT_AS(hle_cellGcmSetupContext, cellGcmSetupContext)
PS3_HLE_DEFAULT(cellGcmGetConfiguration)
PS3_HLE_DEFAULT(cellGcmGetControlRegister)
PS3_HLE_DEFAULT(cellGcmGetCurrentField)
PS3_HLE_DEFAULT(cellGcmSetFlipMode)
PS3_HLE_DEFAULT(cellGcmSetWaitFlip)
PS3_HLE_DEFAULT(cellGcmSetWaitFlipUnsafe)
PS3_HLE_DEFAULT(cellGcmResetFlipStatus)
PS3_HLE_DEFAULT(cellGcmGetFlipStatus)
PS3_HLE_DEFAULT(cellGcm_request_tick)
PS3_HLE_DEFAULT_AS(hle_cellGcmTickVBlank, cellGcmTickVBlank)
PS3_HLE_DEFAULT_AS(hle_cellGcmTickFlip, cellGcmTickFlip)
PS3_HLE_DEFAULT(cellGcm_take_flip_pending_synced)
PS3_HLE_DEFAULT(cellGcm_fifo_kick_event)
PS3_HLE_DEFAULT_AS(hle_cellGcm_fifo_kick_wait, cellGcm_fifo_kick_wait)
PS3_HLE_DEFAULT_AS(hle_cellGcm_fifo_has_commands, cellGcm_fifo_has_commands)
PS3_HLE_DEFAULT_AS(hle_cellGcm_ref_on_poll, cellGcm_ref_on_poll)
PS3_HLE_DEFAULT_AS(hle_cellGcm_rsx_process_fifo, cellGcm_rsx_process_fifo)
PS3_HLE_DEFAULT_AS(hle_cellGcm_rsx_process_fifo_sync, cellGcm_rsx_process_fifo_sync)
PS3_HLE_DEFAULT_AS(hle_cellGcm_fifo_recycle, cellGcm_fifo_recycle)
PS3_HLE_DEFAULT(cellGcm_replay_display_buffers_to_engine)
PS3_HLE_DEFAULT(cellGcmSetDisplayBuffer)
PS3_HLE_DEFAULT(cellGcmOffsetIsDisplay)
PS3_HLE_DEFAULT(cellGcm_display_buffer_count)
PS3_HLE_DEFAULT(cellGcmSetFlipCommand)
PS3_HLE_DEFAULT(cellGcmSetFlip)
PS3_HLE_DEFAULT(cellGcmSetFlipCommandWithWaitLabel)
PS3_HLE_DEFAULT(cellGcmSetPrepareFlip)
PS3_HLE_DEFAULT(cellGcmGetDisplayBufferByFlipIndex)
PS3_HLE_DEFAULT(cellGcmGetCurrentDisplayBufferId)
PS3_HLE_DEFAULT(cellGcmSetFlipHandler)
PS3_HLE_DEFAULT(cellGcmSetVBlankHandler)
PS3_HLE_DEFAULT(cellGcmSetSecondVHandler)
PS3_HLE_DEFAULT(cellGcmSetUserHandler)
PS3_HLE_DEFAULT(cellGcmGetLastFlipTime)
PS3_HLE_DEFAULT(cellGcmGetOffsetTable)
PS3_HLE_DEFAULT(cellGcmAddressToOffset)
PS3_HLE_DEFAULT(cellGcmMapMainMemory)
PS3_HLE_DEFAULT(cellGcmMapEaIoAddress)
PS3_HLE_DEFAULT(cellGcmMapEaIoAddressWithFlags)
PS3_HLE_DEFAULT(cellGcmUnmapEaIoAddress)
PS3_HLE_DEFAULT(cellGcmUnmapIoAddress)
PS3_HLE_DEFAULT(cellGcmIoOffsetToAddress)
PS3_HLE_DEFAULT(cellGcmResolveOffset)
PS3_HLE_DEFAULT(cellGcmResolveIO)
PS3_HLE_DEFAULT(cellGcmResolveLocated)
PS3_HLE_DEFAULT(cellGcmGetLabelAddress)
PS3_HLE_DEFAULT(cellGcmGetReportDataAddress)
PS3_HLE_DEFAULT(cellGcmGetReport)
PS3_HLE_DEFAULT(cellGcmGetTimeStamp)
PS3_HLE_DEFAULT(cellGcmSetTile)
PS3_HLE_DEFAULT(cellGcmSetZcull)
PS3_HLE_DEFAULT(cellGcmBindTile)
PS3_HLE_DEFAULT(cellGcmBindZcull)
PS3_HLE_DEFAULT(cellGcmUnbindTile)
PS3_HLE_DEFAULT(cellGcmUnbindZcull)
PS3_HLE_DEFAULT(cellGcmGetTiledPitchSize)
PS3_HLE_DEFAULT(cellGcmSetDebugOutputLevel)
PS3_HLE_DEFAULT(cellGcmGetNotifyDataAddress)
PS3_HLE_DEFAULT(cellGcmGetTimeStampLocation)
PS3_HLE_DEFAULT(cellGcmSetTileInfo)
PS3_HLE_DEFAULT(cellGcmSetDefaultFifoSize)
PS3_HLE_DEFAULT(_cellGcmSetFlipCommand)
PS3_HLE_DEFAULT(_cellGcmSetFlipCommandWithWaitLabel)
PS3_HLE_DEFAULT(cellGcmCallback)
PS3_HLE_DEFAULT(cellGcmMapLocalMemory)
PS3_HLE_DEFAULT(cellGcmTerminate)
PS3_HLE_DEFAULT(cellGcmGetMaxIoMapSize)
PS3_HLE_DEFAULT(cellGcmReserveIoMapSize)
PS3_HLE_DEFAULT(cellGcmUnreserveIoMapSize)
PS3_HLE_DEFAULT(cellGcmGetVBlankCount)
PS3_HLE_DEFAULT(cellGcmGetTileInfo)
PS3_HLE_DEFAULT(cellGcmGetZcullInfo)
PS3_HLE_DEFAULT(cellGcmGetDisplayInfo)
PS3_HLE_DEFAULT(cellGcmInitDefaultFifoMode)
PS3_HLE_DEFAULT(cellGcmSetDefaultCommandBuffer)
PS3_HLE_DEFAULT(cellGcmDumpGraphicsError)
PS3_HLE_DEFAULT(cellGcmGetDefaultCommandWordSize)
PS3_HLE_DEFAULT(cellGcmGetDefaultSegmentWordSize)
PS3_HLE_DEFAULT(cellGcmSetFlipImmediate)
PS3_HLE_DEFAULT(cellGcmSetFlipStatus)
PS3_HLE_DEFAULT(cellGcmSetGraphicsHandler)
PS3_HLE_DEFAULT(cellGcmSetQueueHandler)
PS3_HLE_DEFAULT(cellGcmSetSecondVFrequency)
PS3_HLE_DEFAULT(cellGcmSetVBlankFrequency)
PS3_HLE_DEFAULT(cellGcmSetUserCommand)
PS3_HLE_DEFAULT(cellGcmQueueUserCommand)
PS3_HLE_DEFAULT(cellGcmSetInvalidateTile)
PS3_HLE_DEFAULT(cellGcmSortRemapEaIoAddress)
PS3_HLE_DEFAULT(cellGcmGetReportDataAddressLocation)
PS3_HLE_DEFAULT(cellGcmGetReportDataLocation)
PS3_HLE_DEFAULT(cellGcm_syscall_bringup)
PS3_HLE_DEFAULT(cellGcm_control_guest_addr)
PS3_HLE_DEFAULT(cellGcm_syscall_iomap)
PS3_HLE_DEFAULT(cellGcm_syscall_iounmap)
PS3_HLE_DEFAULT(cellGcm_syscall_set_fifo)

// ---- command context set-up ---------------------------------------------

// The current command context and the guest's pointer to it.
static uint32_t s_gcm_context_ea;
static uint32_t s_gcm_ctx_out_ea;

uint32_t cellGcmSetupContext(uint32_t out_ea, uint32_t cmd_size, uint32_t io_size, uint32_t io_addr,
                             gcm_alloc_fn alloc, gcm_write32_fn store32) {
    if (cmd_size <= 0x10000) cmd_size = 0x10000;
    if (io_addr || !alloc) {
        cellGcmInit(cmd_size, io_size, io_addr, 0, 0, 0, 0, 0);
        if (!alloc) return 0;
    } else {
        io_addr = alloc(io_size ? io_size : 0x100000, 0x100000);
        cellGcmInit(cmd_size, io_size, io_addr, 0, 0, 0, 0, 0);
    }
    uint32_t context = alloc(16, 16);
    if (!store32 || !context) return context;
    store32(context + 0, io_addr);
    store32(context + 4, io_addr + cmd_size);
    store32(context + 8, io_addr);
    uint32_t callback = alloc(8, 8);
    if (callback) {
        store32(callback + 0, ppu_hle_inject_base + 0x2F00);
        store32(callback + 4, 0);
    }
    store32(context + 12, callback);
    if (out_ea) store32(out_ea, context);
    s_gcm_ctx_out_ea = out_ea;
    s_gcm_context_ea = context;
    return context;
}

// No command walker runs yet, so there is nothing to send back or wait for.
uint32_t cellGcm_fifo_recycle(uint32_t context_ea) { return context_ea; }
