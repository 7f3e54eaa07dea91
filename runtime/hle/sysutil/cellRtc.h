// cellRtc's host-side services: the wall clock it reads.
#pragma once

#include <cstdint>

// Replaces the wall clock (microseconds since 1970, UTC) behind the current
// time and the local offset; null restores the host's.
void cellRtc_set_clock(int64_t (*now_us)(void));
