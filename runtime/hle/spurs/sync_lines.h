// Block stores of the synchronisation libraries into guest memory that SPU
// code may hold lock-line reservations on: a range none of whose 128-byte
// lines is reserved is written directly; otherwise it is written under the
// lock line and each of its lines is notified, so that the reservations see
// the store.
#pragma once

#include <cstdint>
#include <cstring>

#include "runtime/core/vm_lockline.h"

// Whether any 128-byte line of [ea, ea + len) is reserved.
static inline bool sync_lines_reserved(uint64_t ea, uint64_t len) {
    for (uint64_t line = ea & ~127ull; line < ea + len; line += 128)
        if (spu_coh_is_reserved((uint32_t)line)) return true;
    return false;
}

// Writes len bytes at dst, the host address of guest range [ea, ea + len)
// (from vm_host_range): copied from src, or zeros when src is null.
static inline void sync_lines_store(uint8_t* dst, uint64_t ea, const uint8_t* src, uint64_t len) {
    auto put = [&] {
        if (src) memmove(dst, src, len);
        else memset(dst, 0, len);
    };
    if (!sync_lines_reserved(ea, len)) {
        put();
        return;
    }
    spu_lockline_lock();
    put();
    for (uint64_t line = ea & ~127ull; line < ea + len; line += 128) spu_coh_notify_write((uint32_t)line);
    spu_lockline_unlock();
}
