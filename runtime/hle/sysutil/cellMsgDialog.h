// cellMsgDialog's host-side services: the timer that dismisses a waiting
// no-button dialog, and the clock it reads.
#pragma once

#include <cstdint>

// Dismisses a waiting no-button dialog whose deadline has passed, queuing
// its answer; run by cellSysutilCheckCallback.
void cellMsgDialog_tick(void);

// Replaces the monotonic clock (milliseconds) of the deadlines; null
// restores the host's.
void cellMsgDialog_set_clock(uint64_t (*now_ms)(void));
