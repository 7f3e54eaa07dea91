// What the cellSpurs LF queues offer a debugger's thread.
#pragma once

#include <cstdint>
#include <mutex>

// The LF queue initialised last and copies of the first elements pushed into
// it (at most 8, 64 bytes of each): read under g_ps3_lfq_lock.
extern std::mutex g_ps3_lfq_lock;
extern uint32_t g_ps3_lfq_ea;
extern uint32_t g_ps3_lfq_buf;
extern uint32_t g_ps3_lfq_size;
extern uint32_t g_ps3_lfq_depth;
extern uint32_t g_ps3_lfq_first_n;
extern uint8_t g_ps3_lfq_first[8][64];
