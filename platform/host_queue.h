// Work queues, after the platform's dispatch library: the process's main
// queue with its repeating timers, serial queues, semaphores and one-time
// initialisation.
//
// The main queue runs its tasks one at a time, in the order posted, on the
// main thread. `main` makes its own thread the main thread with
// host_main_queue_adopt before anything posts, then runs the loop with
// host_main_queue_run; in a process that never adopts (a test), the first
// post or timer starts a thread of its own, named "main queue", that runs
// the loop for the rest of the process.
#pragma once

#include <semaphore.h>

#include <atomic>
#include <cstdint>
#include <mutex>

typedef void (*host_task_fn)(void* user);

// --- Main queue -------------------------------------------------------------

// The calling thread becomes the main thread. False when the loop already
// runs on a thread of its own or another thread adopted it.
bool host_main_queue_adopt(void);
// Runs tasks and timers on the adopted main thread until
// host_main_queue_stop; the stop is kept until it has ended a run, so a stop
// posted before the loop runs still ends it. Returns at once on any other
// thread.
void host_main_queue_run(void);
// Ends host_main_queue_run after the task that is running.
void host_main_queue_stop(void);
// True on the thread that runs the main queue.
bool host_main_queue_is_main_thread(void);

// Queues fn(user) to run on the main thread.
void host_main_queue_post(host_task_fn fn, void* user);
// Runs fn(user) on the main thread and returns when it has run: inline on
// the main thread itself, else queued behind what is waiting.
void host_main_queue_post_sync(host_task_fn fn, void* user);

// The monotonic clock of the main queue's timers, in nanoseconds. A clock
// whose time moves by other means than the passing of time (a test's) wakes
// the loop by posting after it moved.
struct host_clock {
    void* user;
    uint64_t (*now_ns)(void* user);
};
// Sets the clock (null: the host's monotonic clock); timers started later
// are timed by it. Set it before the first timer.
void host_main_queue_set_clock(const host_clock* clock);

constexpr int k_host_timers_max = 32;

// A repeating timer on the main queue: fn(user) runs every interval_ns
// (at least 1 ms), first one interval from now. When the loop falls behind
// by several intervals the missed ones are run as one. Returns the timer's
// id (1 and up), 0 when every slot is taken or the interval is 0.
int host_timer_start(uint64_t interval_ns, host_task_fn fn, void* user);
// Stops a timer; it runs no more once this returns on the main thread, or
// after the run in progress elsewhere. Unknown ids are ignored.
void host_timer_cancel(int id);

// --- Serial queues ----------------------------------------------------------

constexpr int k_host_serial_queues_max = 16;

// A queue with a thread of its own (named `name`) that runs its tasks one
// at a time in the order posted. Returns its id (1 and up), 0 when every
// slot is taken or the thread cannot start.
int host_serial_queue_create(const char* name);
// False for an unknown id (nothing is run).
bool host_serial_queue_post(int id, host_task_fn fn, void* user);
// Runs fn(user) on the queue and returns when it has run (inline when
// called from the queue's own thread).
bool host_serial_queue_post_sync(int id, host_task_fn fn, void* user);
// Runs what is queued, ends the thread and frees the slot. Not from one of
// the queue's own tasks (nothing happens then).
void host_serial_queue_destroy(int id);

// --- Semaphores -------------------------------------------------------------

struct host_semaphore {
    sem_t sem;
};
void host_semaphore_init(host_semaphore* s, unsigned value);
void host_semaphore_destroy(host_semaphore* s);
void host_semaphore_signal(host_semaphore* s);
void host_semaphore_wait(host_semaphore* s);
// False when timeout_ns passed first.
bool host_semaphore_wait_ns(host_semaphore* s, uint64_t timeout_ns);

// --- One-time initialisation ------------------------------------------------

struct host_once_flag {
    std::once_flag flag;
};
// Runs fn(user) once per flag; later callers wait until it has returned.
void host_once(host_once_flag* once, host_task_fn fn, void* user);
