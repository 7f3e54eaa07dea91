// What the lv2 kernel uses of the SPURS emulation.
#pragma once

#include <cstdint>

// Whether an address may carry SPU lock-line reservations: 0, or the lv2
// code (CELL_EPERM thread stacks and sys_vm regions, CELL_EINVAL otherwise).
int64_t lv2_spu_lock_line_classify(uint32_t ea, uint64_t flags);
