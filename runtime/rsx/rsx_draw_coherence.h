// Whether guest memory is newer than a draw-engine target: the write stamps
// of guest pages (and of 128-byte lines of RSX local memory) against the
// generation the target was made from.
#pragma once

#include <cstdint>

// 1 when guest memory in [offset, offset + length) of local (main 0) or
// main memory may be newer than `generation`.
int eng_pages_dirty(uint32_t main, uint32_t offset, uint64_t length, uint64_t generation);
// 1 when guest memory under a target of `rows` rows of `row_bytes`, `pitch`
// apart, is newer than the target; 0 for an empty or unresolved target.
int eng_target_stale(uint32_t main, uint32_t offset, uint32_t pitch, uint32_t row_bytes, uint32_t rows,
                     uint64_t generation);
