// Records and shared machinery of the Win32-style layer; only the layer's
// own files include this.
//
// Every object is one heap record, the handle being its address. One mutex
// guards every field of every record, the thread list and the region
// table. A record lives while its reference count is positive: the
// creator's handle, each duplicate, each waiter inside a wait and a
// running thread's hold on its own record all count, so a record is never
// freed under a waiter.
#pragma once

#include <pthread.h>

#include <cstdint>

#include "platform/host_thread.h"
#include "runtime/core/compat/win32.h"

constexpr uint32_t W32_MAGIC = 0x57333234;  // "423W" in memory

enum : uint32_t {
    W32_EVENT = 1,
    W32_SEMAPHORE = 2,
    W32_THREAD = 3,
    W32_TIMER = 4,
    W32_SNAPSHOT = 5,
};

constexpr uint64_t W32_NO_DEADLINE = UINT64_MAX;

struct w32_object {
    uint32_t magic;
    uint32_t type;
    int32_t refs;
    pthread_cond_t cond;  // waiters of this object, on the monotonic clock
};

struct w32_event {
    w32_object head;
    uint32_t manual_reset;
    uint32_t signalled;
    uint32_t pulses;       // PulseEvent calls so far
    uint32_t pulse_grant;  // auto-reset: the last pulse still frees one waiter
};

struct w32_semaphore {
    w32_object head;
    int32_t count;
    int32_t maximum;
};

struct w32_timer {
    w32_object head;
    uint32_t manual_reset;  // same place as the event's
    uint64_t due_ns;        // monotonic clock
    uint64_t period_ns;     // 0: one-shot
    uint32_t active;
};

struct w32_thread {
    w32_object head;
    pthread_t host;
    uint32_t os_tid;
    uint32_t running;
    uint32_t exited;
    int32_t suspend_count;
    uint32_t adopted;
    int32_t priority;
    uint64_t affinity;
    uint32_t exit_code;
    LPTHREAD_START_ROUTINE start;
    _beginthreadex_proc_type start_crt;
    void* parameter;
    w32_thread* next;
    uint64_t creation_time;  // file time
    uint64_t exit_time;      // file time
    uint32_t port;           // kernel thread id
    host_suspend suspend;
};

struct w32_snapshot {
    w32_object head;
    uint32_t* ids;
    int32_t count;
    int32_t cursor;
};

// The layer's lock. The holder cannot be parked by a suspension while it
// holds it (the resumer needs the lock).
void w32_lock(void);
void w32_unlock(void);
// The lock's mutex, for condition waits under it.
pthread_mutex_t* w32_lock_mutex(void);

// A condition variable on the monotonic clock.
void w32_cond_init(pthread_cond_t* cond);
// Waits on `cond` with `mutex` held until woken or the monotonic deadline
// (ns; W32_NO_DEADLINE for none). False when the deadline passed.
bool w32_cond_wait_until(pthread_cond_t* cond, pthread_mutex_t* mutex, uint64_t deadline_ns);

uint64_t w32_mono_ns(void);
// The monotonic deadline of a Win32 time-out in milliseconds.
uint64_t w32_deadline_ms(DWORD milliseconds);
uint64_t w32_wall_ns(void);
uint64_t w32_filetime_now(void);

// A new record of `size` bytes and `type` with one reference, registered as
// a live handle; null with error 8 when memory is short.
void* w32_object_new(size_t size, uint32_t type);
// The live record behind a handle, or null (0, -1, -2, freed or foreign
// values). Under the lock.
w32_object* w32_lookup_locked(HANDLE handle);
// Drops one reference, freeing the record at 0. Under the lock.
void w32_release_locked(w32_object* object);
// Wakes the object's waiters and the multi-object waiters. Under the lock.
void w32_signal_locked(w32_object* object);

// The condition of multi-object waiters and their number. Under the lock.
pthread_cond_t* w32_multi_cond(void);
void w32_multi_waiters_add(int delta);

// Object state, for the waits.
bool w32_signalled_locked(w32_object* object, uint64_t now_ns);
void w32_consume_locked(w32_object* object, uint64_t now_ns);
// Signalled and consumed in one step, for a waiter that began at pulse
// count *pulses_seen: a pulse since then also frees it (every waiter of a
// manual-reset event, one of an auto-reset event).
bool w32_acquire_locked(w32_object* object, uint64_t now_ns, uint32_t* pulses_seen);
uint32_t w32_pulses_locked(w32_object* object);
// When a sleeping waiter must look again without being woken (an active
// timer's due time), or W32_NO_DEADLINE.
uint64_t w32_wake_time_locked(w32_object* object);

// Thread records: removal from the thread list as a record is freed.
void w32_thread_unlink_locked(w32_thread* thread);
// The calling thread's record; adopts the host thread when `adopt` and it
// has none. Null when it has none and `adopt` is false.
w32_thread* w32_current_thread(bool adopt);

// Between the host's register state and the caller's context record.
void w32_context_from_regs(const host_regs* regs, CONTEXT* context);
void w32_context_to_regs(const CONTEXT* context, host_regs* regs);
