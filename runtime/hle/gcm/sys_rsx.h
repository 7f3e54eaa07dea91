// The RSX system calls (666-677) and their registrar, the driver-information
// block with the GCM interrupt event queue, and the user-command interrupt.
#pragma once

#include <cstdint>

#include "runtime/lv2/lv2_syscalls.h"

// Places in the inject area (offsets from its base) and fields of the
// driver-information block.
constexpr uint32_t RSX_DEVICE_OFFSET = 0x30000;       // 4 KiB, device 8
constexpr uint32_t RSX_DRIVER_INFO_OFFSET = 0x31000;  // 28 KiB
constexpr uint32_t RSX_REPORTS_OFFSET = 0x38000;      // 32 KiB
constexpr uint32_t RSX_DI_HANDLER_MASK = 0x12C0;
constexpr uint32_t RSX_DI_USER_ARG = 0x12CC;
constexpr uint32_t RSX_DI_ISR_QUEUE = 0x12D0;
constexpr uint32_t RSX_MEMORY_HANDLE = 0x5A5A0001u;
constexpr uint32_t RSX_CONTEXT_ID = 0x55555555u;
constexpr uint64_t RSX_ISR_QUEUE_KEY = 0x8000000000005250ull;

void sys_rsx_init(lv2_syscall_fn* table);

// Builds the driver-information block once (later calls return at once):
// zeroed areas, the six leading fields with `memory_size`, the interrupt
// event queue.
void rsx_driver_info_init(uint32_t memory_size);
// Guest address of the block, 0 until it is built.
uint32_t rsx_driver_info_ea(void);
// Identifier of the interrupt event queue, 0 when none.
uint32_t rsx_isr_queue(void);

// A user-command method reached by the walker: stores the argument in the
// block and, when the handler mask has 0x80 and the queue exists, pushes
// {0, 0, 0x80, 0} to it.
void rsx_raise_user_cmd(uint32_t argument);
