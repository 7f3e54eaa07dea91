// The wait-span tracer: records intervals ("spans") of system calls, timer
// sleeps, RSX waits, FIFO passes, flips, Metal work and SPU channel waits
// during a window of the run, and writes them to a text file.
//
//   PS3_FTRACE=<start s>:<seconds>:<path>   window and output file
//   PS3_FTRACE_MIN_US (20)     shortest system-call span kept
//   PS3_FTRACE_MERGE_US (300)  largest gap across which sleeps merge
//   PS3_FTRACE_CAP (4194304)   capacity of the span array
//
// Times are monotonic nanoseconds (ps3_ftrace_now_ns). The file has the
// header "# ps3_ftrace start_us=... end_us=... spans=N dropped=D", a line
// "T <tid> <name>" per named thread and one line "<kind> <tid> <val_a hex>
// <val_b hex> <start us> <end us>" per span, times since initialisation.
#pragma once

#include <cstdint>

// Span kinds and who records them.
enum : uint32_t {
    PS3_FT_SYSCALL = 1,      // system call: number, LR (tid: guest thread)
    PS3_FT_SLEEP = 2,        // merged sys_timer_usleep calls: count, LR
    PS3_FT_SPU_WAIT = 3,     // SPU channel wait: channel, PC (tid: SPU)
    PS3_FT_SPU_RUN = 4,      // SPU run before a wait: image, LS word
    PS3_FT_RSX_SEM = 5,      // RSX semaphore wait: offset, value
    PS3_FT_FIFO = 7,         // FIFO pass: semaphore wait pending
    PS3_FT_FLIP_WORD = 8,    // flip word in the FIFO: buffer
    PS3_FT_FLIP = 9,         // flip request: buffer, FIFO position flag
    PS3_FT_PRESENT = 10,     // present of a frame
    PS3_FT_MTL_ENCODE = 11,  // Metal command encoding
    PS3_FT_MTL_COMMIT = 12,  // commit and wait: flush reason
    PS3_FT_MTL_READBACK = 13,
    PS3_FT_GPU = 14,         // GPU time on the host clock
};

// Tracer states.
enum : uint32_t { PS3_FT_UNREAD = 0, PS3_FT_INITIALISING = 1, PS3_FT_RECORDING = 2, PS3_FT_OFF = 3 };
extern uint32_t g_ps3_ft_state;

// Initialises once (reads PS3_FTRACE, allocates the array, registers the
// exit-time dump); answers whether the tracer records.
bool ps3_ft_init(void);

// True when the tracer records or can still be armed (initialising it when
// it never was); a start time is taken only then. One atomic load while off.
bool ps3_ftrace_armed(void);
// True while the tracer records (initialising it when it never was).
bool ps3_ftrace_recording(void);

// Records one span with the given thread value. Nothing unless recording
// and the span ends inside or after the window start; a span that starts
// after the window ends writes the file instead.
void ps3_ftrace_span(uint32_t kind, uint32_t val_a, uint32_t val_b, uint32_t tid, uint64_t start_ns,
                     uint64_t end_ns);
// The same with tid 0.
void ps3_ft_span(uint32_t kind, uint32_t val_a, uint32_t val_b, uint64_t start_ns, uint64_t end_ns);

// A sys_timer_usleep call of a guest thread (id below 256): merged with the
// thread's open sleep span when the LR matches and the gap is at most the
// merge gap; otherwise the open span is recorded (kind 2) and a new one
// opened.
void ps3_ftrace_sleep_span(uint32_t tid, uint64_t start_ns, uint64_t end_ns, uint32_t lr);
// A system call {number, LR} of a thread (kind 1), kept when it lasted at
// least the tracer's minimum.
void ps3_ftrace_call_span(uint32_t tid, uint64_t start_ns, uint64_t end_ns, uint64_t num, uint32_t lr);

// The shortest system-call span kept, in ns (producers may test it first).
uint64_t ps3_ftrace_min_ns(void);
// Names a guest thread (id below 256) in the file; only while recording,
// arming the tracer when it never was.
void ps3_ftrace_thread_name(uint32_t tid, const char* name);

// Writes the file once and stops recording for every producer. Later calls
// wait for a dump in progress and return.
void ps3_ft_dump(void);
void ps3_ft_dump_atexit(void);

// The tracer's clock: monotonic nanoseconds.
uint64_t ps3_ftrace_now_ns(void);
// Test seam: replaces the clock (null: the host's monotonic clock).
extern uint64_t (*g_ps3_ftrace_clock)(void);
