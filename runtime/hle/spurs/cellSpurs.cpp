// Provisional lock-line classification until SPURS lands: the fixed segment
// rules, with no sys_vm region known yet.
#include "runtime/hle/spurs/cellSpurs.h"

int64_t lv2_spu_lock_line_classify(uint32_t ea, uint64_t flags) {
    const int64_t einval = (int32_t)0x80010002u, eperm = (int32_t)0x80010009u;
    if (flags < 1 || flags > 3) return einval;
    switch (ea >> 28) {
    case 0x0: case 0x1: case 0x2: case 0xC: case 0xE: return 0;
    case 0xD: return eperm;
    case 0xF: return (flags & 1) ? eperm : 0;
    default: return einval;
    }
}
