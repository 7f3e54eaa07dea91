// The RSX system calls: a guest that drives the RSX through the kernel
// rather than through cellGcmSys. They bring the same library state up in
// syscall mode, hand out the control registers, the driver-information
// block and the report area, and fill the same IO page tables.
//
// Entry points without a handler of their own are listed with PS3_HLE_DEFAULT:
// they log their first call and answer CELL_OK.
#include "runtime/hle/gcm/sys_rsx.h"

#include <atomic>
#include <cstdio>

#include "runtime/core/cell_result.h"
#include "runtime/core/hle_registry.h"
#include "runtime/core/vm.h"
#include "runtime/core/vm_access.h"
#include "runtime/hle/gcm/cellGcmSys.h"
#include "runtime/lv2/sys_event.h"

// Serves guest system calls from a handler table, where results go back through guest pointers
// held in the argument registers and the status is the handler's return value. Memory and context
// allocation may come in either order, since both run the library bring-up and the one-time build
// of the driver-information block. That block, in guest memory, is the meeting point for
// interrupts: it carries the handler mask, the last user-command argument and the event queue's
// identifier. A user command travels from rsx_raise_user_cmd through the mask to that queue, and
// the ready flag and queue identifier are atomics published with release stores.
#define PS3_HLE_LIBRARY "sys_rsx"

PS3_HLE_DEFAULT_AS(hle_sys_rsx_init, sys_rsx_init)

namespace {

std::atomic<uint32_t> s_di_ready{0};
std::atomic<uint32_t> s_isr_qid{0};
uint32_t s_seen_packets[32];
uint32_t s_seen_count;
std::atomic<uint64_t> s_user_cmds{0};

bool dbg() { return PS3_SWITCH("SYS_RSX_DBG"); }

uint32_t inject(uint32_t off) { return ppu_hle_inject_base + off; }

// A zero address means the caller did not want this result, so the write is skipped; only the low
// 32 bits of the register count as the address.
void put32(uint64_t ea, uint32_t v) {
    if ((uint32_t)ea) vm_write32((uint32_t)ea, v);
}
void put64(uint64_t ea, uint64_t v) {
    if ((uint32_t)ea) vm_write64((uint32_t)ea, v);
}

// `to` is the last word written, not one past it: 0x31000 to 0x37FFC clears exactly 28 KiB.
void zero_words(uint32_t from, uint32_t to) {
    for (uint32_t ea = from; ea <= to; ea += 4) vm_write32(ea, 0);
}

int64_t sc_rsx_none(ppu_context*) { return 0; }

int64_t sc_rsx_memory_allocate(ppu_context* ctx) {
    uint32_t size = (uint32_t)ctx->gpr[5], flags = (uint32_t)ctx->gpr[6];
    uint32_t local = cellGcm_syscall_bringup(size);
    rsx_driver_info_init(size);
    put32(ctx->gpr[3], RSX_MEMORY_HANDLE);
    put64(ctx->gpr[4], local);
    if (dbg())
        fprintf(stderr, "[sys_rsx] memory_allocate(size=0x%X flags=0x%X) -> local=0x%08X handle=0x%08X\n", size,
                flags, local, RSX_MEMORY_HANDLE);
    return 0;
}

int64_t sc_rsx_context_allocate(ppu_context* ctx) {
    // The guest gets an address this far below the control registers, so with the default, adding
    // 0x40 to dma_control lands on ctrl. The switch is read once, on the first call.
    static const uint64_t s_dmactl_off = ps3_env_u64("SYS_RSX_DMACTL_OFF", 0x40);
    cellGcm_syscall_bringup(0);
    rsx_driver_info_init(GCM_LOCAL_SIZE);
    uint32_t ctrl = inject(GCM_CTRL_OFFSET);
    uint32_t dma = ctrl - (uint32_t)s_dmactl_off;
    put32(ctx->gpr[3], RSX_CONTEXT_ID);
    put64(ctx->gpr[4], dma);
    put64(ctx->gpr[5], inject(RSX_DRIVER_INFO_OFFSET));
    put64(ctx->gpr[6], inject(RSX_REPORTS_OFFSET));
    fprintf(stderr,
            "[sys_rsx] context_allocate -> id=0x%08X dma_control=0x%08X (ctrl=0x%08X) driver_info=0x%08X "
            "reports=0x%08X mode=0x%llX\n",
            RSX_CONTEXT_ID, dma, ctrl, inject(RSX_DRIVER_INFO_OFFSET), inject(RSX_REPORTS_OFFSET),
            (unsigned long long)ctx->gpr[8]);
    return 0;
}

int64_t sc_rsx_context_iomap(ppu_context* ctx) {
    uint32_t io = (uint32_t)ctx->gpr[4], ea = (uint32_t)ctx->gpr[5], size = (uint32_t)ctx->gpr[6];
    // The guest passes the IO offset before the effective address, while the library call takes
    // the address first.
    cellGcm_syscall_iomap(ea, io, size);
    if (dbg()) fprintf(stderr, "[sys_rsx] iomap io=0x%08X <- ea=0x%08X size=0x%X\n", io, ea, size);
    return 0;
}

int64_t sc_rsx_context_iounmap(ppu_context* ctx) {
    cellGcm_syscall_iounmap((uint32_t)ctx->gpr[4], (uint32_t)ctx->gpr[5]);
    return 0;
}

int64_t sc_rsx_context_attribute(ppu_context* ctx) {
    uint32_t package = (uint32_t)ctx->gpr[4];
    uint64_t a3 = ctx->gpr[5], a4 = ctx->gpr[6], a5 = ctx->gpr[7];
    if (package == 1) {
        cellGcm_syscall_set_fifo((uint32_t)a3, (uint32_t)a4);
        if (dbg()) fprintf(stderr, "[sys_rsx] FIFO put=0x%08X get=0x%08X\n", (uint32_t)a3, (uint32_t)a4);
        return 0;
    }
    // For example, a4 = 0x00000500000002D0 gives width 1280 and height 720, and a5 =
    // 0x0000140000200000 gives pitch 0x1400 and offset 0x200000. Only the low byte of a3 selects
    // the buffer.
    if (package == 0x104) {
        // a5: offset low, pitch high; a4: height low, width high.
        cellGcmSetDisplayBuffer(a3 & 0xFF, (uint32_t)a5, (uint32_t)(a5 >> 32), (uint32_t)(a4 >> 32), (uint32_t)a4, 0, 0,
                                0);
        return 0;
    }
    // Each unhandled packet number is logged once, for the first 32 distinct numbers; later ones
    // are still answered with 0, but silently.
    for (uint32_t i = 0; i < s_seen_count; i++)
        if (s_seen_packets[i] == package) return 0;
    if (s_seen_count < 32) {
        s_seen_packets[s_seen_count++] = package;
        fprintf(stderr,
                "[sys_rsx] context_attribute packet 0x%03X accepted (not emulated) a3=0x%llX a4=0x%llX a5=0x%llX\n",
                package, (unsigned long long)a3, (unsigned long long)a4, (unsigned long long)a5);
    }
    return 0;
}

int64_t sc_rsx_device_map(ppu_context* ctx) {
    uint64_t dev = ctx->gpr[5];
    // Device 8 is the one device offered; any other number fails with CELL_EINVAL and leaves both
    // output pointers unwritten.
    if (dev != 8) {
        if (dbg()) fprintf(stderr, "[sys_rsx] device_map(dev=%llu) -> not present\n", (unsigned long long)dev);
        return cell_ctx_code(CELL_EINVAL);
    }
    put64(ctx->gpr[3], inject(RSX_DEVICE_OFFSET));
    put64(ctx->gpr[4], 0);
    if (dbg()) fprintf(stderr, "[sys_rsx] device_map(dev=8) -> 0x%08X\n", inject(RSX_DEVICE_OFFSET));
    return 0;
}

}  // namespace

void sys_rsx_init(lv2_syscall_fn* table) {
    // The index is the system call number, so an entry must stay at its number whatever the order
    // here.
    table[666] = sc_rsx_none;  // device_open
    table[667] = sc_rsx_none;  // device_close
    table[668] = sc_rsx_memory_allocate;
    table[669] = sc_rsx_none;  // memory_free
    table[670] = sc_rsx_context_allocate;
    table[671] = sc_rsx_none;  // context_free
    table[672] = sc_rsx_context_iomap;
    table[673] = sc_rsx_context_iounmap;
    table[674] = sc_rsx_context_attribute;
    table[675] = sc_rsx_device_map;
    table[676] = sc_rsx_none;  // device_unmap
    table[677] = sc_rsx_none;  // attribute
}

void rsx_driver_info_init(uint32_t memory_size) {
    static uint32_t s_building;
    // The exchange hands the build to the first caller, which alone sees 0. Its memory_size is the
    // one the block keeps: a context allocation that follows a memory allocation does not replace
    // the size.
    if (s_di_ready.load(std::memory_order_acquire) || __atomic_exchange_n(&s_building, 1, __ATOMIC_ACQ_REL)) return;
    const uint32_t di = inject(RSX_DRIVER_INFO_OFFSET);
    // Clearing comes before any field is filled, because the handler mask, argument and queue
    // identifier all lie inside this range and would be wiped by a later pass.
    zero_words(di, inject(0x37FFC));
    zero_words(inject(RSX_REPORTS_OFFSET), inject(0x3FFFC));
    const uint32_t lead[6] = {0x211, 0x5C, memory_size, 0, 500000000u, 650000000u};
    for (uint32_t i = 0; i < 6; i++) vm_write32(di + 4 * i, lead[i]);
    zero_words(inject(RSX_DEVICE_OFFSET), inject(0x30FFC));
    if (!s_isr_qid.load(std::memory_order_acquire)) {
        uint32_t q = sys_event_queue_create_direct(RSX_ISR_QUEUE_KEY, 32);
        // Without a queue the block is still completed and marked ready; the identifier stays 0,
        // and rsx_raise_user_cmd then stores arguments but pushes no event.
        if (!q) {
            fprintf(stderr, "[sys_rsx] could not create the gcm ISR event queue\n");
        } else {
            s_isr_qid.store(q, std::memory_order_release);
            vm_write32(di + RSX_DI_ISR_QUEUE, q);
            fprintf(stderr, "[sys_rsx] gcm ISR queue id=%u published at driver_info+0x12D0\n", q);
        }
    }
    // The release store follows the field writes, so a thread that gets a nonzero address from
    // rsx_driver_info_ea also sees the filled block.
    s_di_ready.store(1, std::memory_order_release);
    // Handlers set before the block existed.
    gcm_update_handler_mask();
}

uint32_t rsx_driver_info_ea(void) {
    return s_di_ready.load(std::memory_order_acquire) ? inject(RSX_DRIVER_INFO_OFFSET) : 0;
}

uint32_t rsx_isr_queue(void) { return s_isr_qid.load(std::memory_order_acquire); }

void rsx_raise_user_cmd(uint32_t argument) {
    const uint32_t di = inject(RSX_DRIVER_INFO_OFFSET);
    uint64_t n = s_user_cmds.fetch_add(1, std::memory_order_relaxed) + 1;
    uint32_t mask = vm_read32(di + RSX_DI_HANDLER_MASK);
    uint32_t q = rsx_isr_queue();
    // Logs the first four commands, then every 256th, to keep a busy guest from flooding the
    // output.
    if (n <= 4 || n % 256 == 0)
        fprintf(stderr, "[usercmd] #%lu arg=0x%08X handlers=0x%X qid=%u\n", (unsigned long)n, argument, mask, q);
    // The argument is stored before the event is pushed, so a guest thread woken by the queue
    // finds it in the block. There is one slot: a second command raised before the first is
    // handled overwrites its argument.
    vm_write32(di + RSX_DI_USER_ARG, argument);
    if (q && (mask & 0x80)) sys_event_queue_push_by_id(q, 0, 0, 0x80, 0);
}
