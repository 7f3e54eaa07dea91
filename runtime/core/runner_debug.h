// The runner's two debug threads (TELVORO_DUMP_TEX, TELVORO_WATCH_TEX): a
// dump of a guest texture, and of the lock-free queue the SPURS layer
// recorded last, to files in the working folder; and a watch that says when
// a guest range first changes. Both read guest memory only where the range
// lies inside it, print on standard output and run once.
#pragma once

#include <cstdint>

// The lock-free queue initialised last and the first elements pushed into
// it (64 bytes of each, as in guest memory: big-endian source, destination,
// size and event-flag address first). ea 0: none was initialised.
struct runner_lfq {
    uint32_t ea, depth, size, first_n;
    uint8_t first[8][64];
};

struct runner_dump_tex_args {
    const char* spec;   // delay ms[,address[,width[,height]]]
    const char* at;     // null, or a comma list of times in ms
    bool queue;         // TELVORO_DUMP_QUEUE
    void (*lfq)(void* user, runner_lfq* out);  // null: no queue recorded
    void* user;
};

// The dump on the calling thread; the times of `at` count from the call.
void runner_debug_dump_tex(const runner_dump_tex_args* args);

// anything[,address[,length]]: the watch on the calling thread; `rounds`
// (20,000 for the thread) bounds it, one round every 2 ms.
void runner_debug_watch_tex(const char* spec, uint32_t rounds);

// Step 18 of the boot: the threads whose variables are set, each with a
// 0x40000-byte stack; `lfq` and `user` as above.
void runner_start_debug_threads(void (*lfq)(void* user, runner_lfq* out), void* user);
