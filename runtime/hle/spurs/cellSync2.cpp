// The cellSync2 firmware library: a mutex, a condition variable, a counting
// semaphore and a bounded queue with time-outs, for PPU threads only.
//
// Each object's host primitives live in a host table keyed by the object's
// guest address; the guest object holds only its "initialised" word, its
// parameters and the generation of its table entry, all in host byte order.
// A call finds the entry from the address and accepts it only when the
// guest's word and generation still match, so guest stores into the object
// can make it answer "not initialised" but never reach host state, and an
// initialisation over a live object gives a new entry while callers still
// inside the old one keep it alive until they leave.
//
// Time-outs are microseconds on the monotonic clock, counted from the start
// of the wait.
#include <errno.h>
#include <pthread.h>
#include <time.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "runtime/core/cell_result.h"
#include "runtime/core/hle_registry.h"
#include "runtime/core/vm.h"
#include "runtime/core/vm_access.h"

#define PS3_HLE_LIBRARY "cellSync2"

namespace {

constexpr uint64_t k_forever = ~0ull;
constexpr int32_t k_attr_size = 32;
constexpr int32_t k_sem_max_default = 0x7FFFFFFF;
constexpr uint32_t k_queue_attr_word = 0x00200020;

enum s2_kind : uint32_t { S2_MUTEX = 1, S2_COND, S2_SEM, S2_QUEUE };

// What each kind's guest record holds: its size as initialisation clears it,
// and where the generation of its table entry is kept.
struct s2_layout {
    uint32_t clear;
    uint32_t gen_at;
};
constexpr s2_layout k_layout[] = {{0, 0}, {80, 8}, {64, 16}, {24, 16}, {192, 32}};

struct s2_object {
    s2_kind kind = S2_MUTEX;
    uint32_t gen = 0;
    pthread_mutex_t mutex;
    pthread_cond_t cond;   // the condition; the semaphore's; the queue's not-full
    pthread_cond_t cond2;  // the queue's not-empty
    bool has_mutex = false, has_cond = false, has_cond2 = false;
    std::shared_ptr<s2_object> bound;  // a condition's mutex
    uint32_t bound_ea = 0;
    int64_t value = 0;                 // the semaphore's units
    uint32_t pop = 0, push = 0, count = 0, depth = 0, size = 0;
    uint64_t buffer = 0;

    s2_object() = default;
    s2_object(const s2_object&) = delete;
    s2_object& operator=(const s2_object&) = delete;
    ~s2_object() {
        if (has_cond2) pthread_cond_destroy(&cond2);
        if (has_cond) pthread_cond_destroy(&cond);
        if (has_mutex) pthread_mutex_destroy(&mutex);
    }
};

using s2_ref = std::shared_ptr<s2_object>;

std::mutex s_table_lock;
std::unordered_map<uint32_t, s2_ref>& s_table = *new std::unordered_map<uint32_t, s2_ref>();
uint32_t s_next_gen = 0;  // under s_table_lock

bool make_mutex(s2_object* o, bool recursive) {
    pthread_mutexattr_t a;
    if (pthread_mutexattr_init(&a)) return false;
    // Error-checking: a second lock by the owner or an unlock by another
    // thread answers an error instead of hanging or corrupting the lock.
    pthread_mutexattr_settype(&a, recursive ? PTHREAD_MUTEX_RECURSIVE : PTHREAD_MUTEX_ERRORCHECK);
    o->has_mutex = pthread_mutex_init(&o->mutex, &a) == 0;
    pthread_mutexattr_destroy(&a);
    return o->has_mutex;
}

bool make_cond(pthread_cond_t* c, bool* made) {
    pthread_condattr_t a;
    if (pthread_condattr_init(&a)) return false;
    pthread_condattr_setclock(&a, CLOCK_MONOTONIC);
    *made = pthread_cond_init(c, &a) == 0;
    pthread_condattr_destroy(&a);
    return *made;
}

// The host record of the guest object at `ea`, cleared and marked
// initialised with a fresh entry's generation; replaces any entry the
// address had. The code for the failure, 0 when it worked.
uint32_t install(uint32_t ea, const s2_ref& o) {
    const s2_layout& l = k_layout[o->kind];
    uint8_t* p = vm_host_range(ea, l.clear);
    if (!p) return CELL_SYNC2_ERROR_NULL_POINTER;
    std::lock_guard<std::mutex> lk(s_table_lock);
    if (++s_next_gen == 0) s_next_gen = 1;
    o->gen = s_next_gen;
    memset(p, 0, l.clear);
    const uint32_t one = 1;
    memcpy(p, &one, 4);
    memcpy(p + l.gen_at, &o->gen, 4);
    s_table[ea] = o;
    return CELL_OK;
}

// The live entry of the guest object at `ea` of kind `kind`.
uint32_t find(uint64_t ea, s2_kind kind, s2_ref* out) {
    if (!ea) return CELL_SYNC2_ERROR_NULL_POINTER;
    const s2_layout& l = k_layout[kind];
    const uint8_t* p = vm_host_range(ea, l.clear);
    if (!p) return CELL_SYNC2_ERROR_NULL_POINTER;
    uint32_t init, gen;
    memcpy(&init, p, 4);
    memcpy(&gen, p + l.gen_at, 4);
    if (!init) return CELL_SYNC2_ERROR_NOT_INITIALIZED;
    std::lock_guard<std::mutex> lk(s_table_lock);
    auto it = s_table.find((uint32_t)ea);
    if (it == s_table.end() || it->second->kind != kind || it->second->gen != gen)
        return CELL_SYNC2_ERROR_NOT_INITIALIZED;
    *out = it->second;
    return CELL_OK;
}

// Whether `o` is still the live entry of the address it was bound at.
bool still_live(uint32_t ea, const s2_object* o) {
    std::lock_guard<std::mutex> lk(s_table_lock);
    auto it = s_table.find(ea);
    return it != s_table.end() && it->second.get() == o;
}

timespec deadline_after(uint64_t us) {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    if (us > 0x7FFFFFFFFFFFull) us = 0x7FFFFFFFFFFFull;
    uint64_t ns = (uint64_t)t.tv_nsec + (us % 1000000) * 1000;
    t.tv_sec += (time_t)(us / 1000000 + ns / 1000000000);
    t.tv_nsec = (long)(ns % 1000000000);
    return t;
}

bool passed(const timespec& d) {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return now.tv_sec > d.tv_sec || (now.tv_sec == d.tv_sec && now.tv_nsec >= d.tv_nsec);
}

// Waits on `c` with `m` held: without a deadline when timeout_us is 0.
// False when the deadline passed.
bool wait_on(pthread_cond_t* c, pthread_mutex_t* m, uint64_t timeout_us, const timespec& deadline) {
    if (!timeout_us) {
        pthread_cond_wait(c, m);
        return true;
    }
    return pthread_cond_timedwait(c, m, &deadline) != ETIMEDOUT;
}

uint32_t write_attr(uint64_t attr, const void* bytes, uint32_t len) {
    if (!attr) return CELL_SYNC2_ERROR_NULL_POINTER;
    return vm_copy_to_guest(attr, bytes, len) ? CELL_OK : CELL_SYNC2_ERROR_NULL_POINTER;
}

uint32_t write_be32(uint64_t out, uint32_t v) {
    if (!out || !vm_host_range(out, 4)) return CELL_SYNC2_ERROR_NULL_POINTER;
    vm_hle_write32((uint32_t)out, v);
    return CELL_OK;
}

// Queue: one element in (or out) with the queue's mutex held and room (or an
// element) there.
uint32_t queue_move_locked(s2_object* q, uint64_t guest, bool push) {
    uint32_t at = push ? q->push : q->pop;
    uint8_t* elem = vm_host_range(q->buffer + (uint64_t)at * q->size, q->size);
    uint8_t* g = vm_host_range(guest, q->size);
    if (!elem || !g) return CELL_SYNC2_ERROR_NULL_POINTER;
    if (push) {
        memmove(elem, g, q->size);
        q->push = (at + 1) % q->depth;
        q->count++;
        pthread_cond_signal(&q->cond2);
    } else {
        memmove(g, elem, q->size);
        q->pop = (at + 1) % q->depth;
        q->count--;
        pthread_cond_signal(&q->cond);
    }
    return CELL_OK;
}

uint32_t queue_op(uint64_t queue, uint64_t guest, uint64_t timeout, bool push) {
    s2_ref q;
    if (!queue || !guest) return CELL_SYNC2_ERROR_NULL_POINTER;
    if (uint32_t rc = find(queue, S2_QUEUE, &q)) return rc;
    timespec deadline = deadline_after(timeout);
    pthread_mutex_lock(&q->mutex);
    pthread_cond_t* c = push ? &q->cond : &q->cond2;
    while (push ? q->count >= q->depth : q->count == 0) {
        if (!wait_on(c, &q->mutex, timeout, deadline)) {
            pthread_mutex_unlock(&q->mutex);
            return CELL_SYNC2_ERROR_TIMEDOUT;
        }
    }
    uint32_t rc = queue_move_locked(q.get(), guest, push);
    pthread_mutex_unlock(&q->mutex);
    return rc;
}

uint32_t queue_try(uint64_t queue, uint64_t guest, bool push) {
    s2_ref q;
    if (!queue || !guest) return CELL_SYNC2_ERROR_NULL_POINTER;
    if (uint32_t rc = find(queue, S2_QUEUE, &q)) return rc;
    if (pthread_mutex_trylock(&q->mutex)) return CELL_SYNC2_ERROR_BUSY;
    uint32_t rc;
    if (push ? q->count >= q->depth : q->count == 0)
        rc = push ? CELL_SYNC2_ERROR_QUEUE_FULL : CELL_SYNC2_ERROR_QUEUE_EMPTY;
    else rc = queue_move_locked(q.get(), guest, push);
    pthread_mutex_unlock(&q->mutex);
    return rc;
}

}  // namespace

// ---- Mutex ----

uint64_t cellSync2MutexAttributeInitialize(uint64_t attr, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                           uint64_t, uint64_t) {
    uint8_t bytes[8] = {};
    memcpy(bytes, &k_attr_size, 4);
    return write_attr(attr, bytes, sizeof bytes);
}

uint64_t cellSync2MutexInit(uint64_t mutex, uint64_t attr, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                            uint64_t) {
    if (!mutex) return CELL_SYNC2_ERROR_NULL_POINTER;
    uint8_t recursive = 0;
    if (attr) {
        const uint8_t* a = vm_host_range(attr + 4, 1);
        if (!a) return CELL_SYNC2_ERROR_NULL_POINTER;
        recursive = *a;
    }
    auto o = std::make_shared<s2_object>();
    o->kind = S2_MUTEX;
    if (!make_mutex(o.get(), recursive != 0)) return CELL_SYNC2_ERROR_NO_MEMORY;
    if (uint32_t rc = install((uint32_t)mutex, o)) return rc;
    const uint32_t rec = recursive ? 1 : 0;
    vm_copy_to_guest(mutex + 4, &rec, 4);
    return CELL_OK;
}

uint64_t cellSync2MutexLock(uint64_t mutex, uint64_t timeout, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                            uint64_t) {
    s2_ref m;
    if (uint32_t rc = find(mutex, S2_MUTEX, &m)) return rc;
    if (timeout == k_forever) return pthread_mutex_lock(&m->mutex) ? CELL_SYNC2_ERROR_BUSY : CELL_OK;
    timespec deadline = deadline_after(timeout);
    for (;;) {
        int rc = pthread_mutex_trylock(&m->mutex);
        if (rc == 0) return CELL_OK;
        if (rc != EBUSY || timeout == 0 || passed(deadline)) return CELL_SYNC2_ERROR_BUSY;
        usleep(200);
    }
}

uint64_t cellSync2MutexTryLock(uint64_t mutex, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                               uint64_t) {
    s2_ref m;
    if (uint32_t rc = find(mutex, S2_MUTEX, &m)) return rc;
    return pthread_mutex_trylock(&m->mutex) ? CELL_SYNC2_ERROR_BUSY : CELL_OK;
}

uint64_t cellSync2MutexUnlock(uint64_t mutex, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                              uint64_t) {
    s2_ref m;
    if (uint32_t rc = find(mutex, S2_MUTEX, &m)) return rc;
    pthread_mutex_unlock(&m->mutex);  // by a thread that holds none: refused, ignored
    return CELL_OK;
}

// ---- Condition variable ----

uint64_t cellSync2CondAttributeInitialize(uint64_t attr, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                          uint64_t, uint64_t) {
    return write_attr(attr, &k_attr_size, 4);
}

uint64_t cellSync2CondInit(uint64_t cond, uint64_t mutex, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                           uint64_t) {
    if (!cond || !mutex) return CELL_SYNC2_ERROR_NULL_POINTER;
    s2_ref m;
    if (uint32_t rc = find(mutex, S2_MUTEX, &m)) return rc;
    auto o = std::make_shared<s2_object>();
    o->kind = S2_COND;
    if (!make_cond(&o->cond, &o->has_cond)) return CELL_SYNC2_ERROR_NO_MEMORY;
    o->bound = m;
    o->bound_ea = (uint32_t)mutex;
    if (uint32_t rc = install((uint32_t)cond, o)) return rc;
    const uint64_t mutex_ea = (uint32_t)mutex;
    vm_copy_to_guest(cond + 8, &mutex_ea, 8);
    return CELL_OK;
}

// Waits with the mutex the condition was made with (the caller holds it);
// once that mutex has been initialised anew the condition is no longer
// usable.
uint64_t cellSync2CondWait(uint64_t cond, uint64_t timeout, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                           uint64_t) {
    s2_ref c;
    if (uint32_t rc = find(cond, S2_COND, &c)) return rc;
    if (!still_live(c->bound_ea, c->bound.get())) return CELL_SYNC2_ERROR_NOT_INITIALIZED;
    int rc;
    if (!timeout) {
        rc = pthread_cond_wait(&c->cond, &c->bound->mutex);
    } else {
        timespec deadline = deadline_after(timeout);
        rc = pthread_cond_timedwait(&c->cond, &c->bound->mutex, &deadline);
    }
    if (rc == ETIMEDOUT) return CELL_SYNC2_ERROR_TIMEDOUT;
    return rc ? CELL_SYNC2_ERROR_BUSY : CELL_OK;  // a mutex the caller does not hold: refused
}

uint64_t cellSync2CondSignal(uint64_t cond, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                             uint64_t) {
    s2_ref c;
    if (uint32_t rc = find(cond, S2_COND, &c)) return rc;
    pthread_cond_signal(&c->cond);
    return CELL_OK;
}

uint64_t cellSync2CondSignalAll(uint64_t cond, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                uint64_t) {
    s2_ref c;
    if (uint32_t rc = find(cond, S2_COND, &c)) return rc;
    pthread_cond_broadcast(&c->cond);
    return CELL_OK;
}

// ---- Semaphore ----

uint64_t cellSync2SemaphoreAttributeInitialize(uint64_t attr, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                               uint64_t, uint64_t) {
    const int32_t words[2] = {k_attr_size, k_sem_max_default};
    return write_attr(attr, words, sizeof words);
}

uint64_t cellSync2SemaphoreInit(uint64_t sem, uint64_t initial, uint64_t attr, uint64_t, uint64_t, uint64_t,
                                uint64_t, uint64_t) {
    if (!sem) return CELL_SYNC2_ERROR_NULL_POINTER;
    int32_t max = k_sem_max_default;
    if (attr && !vm_copy_from_guest(&max, attr + 4, 4)) return CELL_SYNC2_ERROR_NULL_POINTER;
    auto o = std::make_shared<s2_object>();
    o->kind = S2_SEM;
    o->value = (int32_t)initial;
    if (!make_mutex(o.get(), false) || !make_cond(&o->cond, &o->has_cond)) return CELL_SYNC2_ERROR_NO_MEMORY;
    if (uint32_t rc = install((uint32_t)sem, o)) return rc;
    const int32_t params[2] = {(int32_t)initial, max};
    vm_copy_to_guest(sem + 4, params, sizeof params);
    return CELL_OK;
}

// Takes all `count` units or none: a wait that times out leaves the value as
// it found it.
uint64_t cellSync2SemaphoreAcquire(uint64_t sem, uint64_t count, uint64_t timeout, uint64_t, uint64_t, uint64_t,
                                   uint64_t, uint64_t) {
    s2_ref s;
    if (uint32_t rc = find(sem, S2_SEM, &s)) return rc;
    const int64_t n = (uint32_t)count;
    timespec deadline = deadline_after(timeout);
    pthread_mutex_lock(&s->mutex);
    while (s->value < n) {
        if (!wait_on(&s->cond, &s->mutex, timeout, deadline)) {
            pthread_mutex_unlock(&s->mutex);
            return CELL_SYNC2_ERROR_TIMEDOUT;
        }
    }
    s->value -= n;
    pthread_mutex_unlock(&s->mutex);
    return CELL_OK;
}

uint64_t cellSync2SemaphoreTryAcquire(uint64_t sem, uint64_t count, uint64_t, uint64_t, uint64_t, uint64_t,
                                      uint64_t, uint64_t) {
    s2_ref s;
    if (uint32_t rc = find(sem, S2_SEM, &s)) return rc;
    const int64_t n = (uint32_t)count;
    pthread_mutex_lock(&s->mutex);
    bool ok = s->value >= n;
    if (ok) s->value -= n;
    pthread_mutex_unlock(&s->mutex);
    return ok ? CELL_OK : CELL_SYNC2_ERROR_BUSY;
}

uint64_t cellSync2SemaphoreRelease(uint64_t sem, uint64_t count, uint64_t, uint64_t, uint64_t, uint64_t,
                                   uint64_t, uint64_t) {
    s2_ref s;
    if (uint32_t rc = find(sem, S2_SEM, &s)) return rc;
    pthread_mutex_lock(&s->mutex);
    s->value += (uint32_t)count;
    // Waiters want different counts: each looks again.
    pthread_cond_broadcast(&s->cond);
    pthread_mutex_unlock(&s->mutex);
    return CELL_OK;
}

uint64_t cellSync2SemaphoreGetValue(uint64_t sem, uint64_t out, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                    uint64_t) {
    if (!sem || !out) return CELL_SYNC2_ERROR_NULL_POINTER;
    s2_ref s;
    if (uint32_t rc = find(sem, S2_SEM, &s)) return rc;
    pthread_mutex_lock(&s->mutex);
    int64_t v = s->value;
    pthread_mutex_unlock(&s->mutex);
    return write_be32(out, (uint32_t)v);
}

// ---- Queue ----

uint64_t cellSync2QueueAttributeInitialize(uint64_t attr, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                           uint64_t, uint64_t) {
    uint8_t bytes[128] = {};
    memcpy(bytes + 16, &k_queue_attr_word, 4);
    return write_attr(attr, bytes, sizeof bytes);
}

uint64_t cellSync2QueueInit(uint64_t queue, uint64_t buffer, uint64_t size, uint64_t depth, uint64_t, uint64_t,
                            uint64_t, uint64_t) {
    const uint32_t sz = (uint32_t)size, d = (uint32_t)depth;
    const uint64_t buf = (uint32_t)buffer;
    if (!queue || !buf) return CELL_SYNC2_ERROR_NULL_POINTER;
    if (!sz || !d) return CELL_SYNC2_ERROR_INVAL;
    uint8_t* elems = vm_host_range(buf, (uint64_t)sz * d);
    if (!elems) return CELL_SYNC2_ERROR_NULL_POINTER;
    auto o = std::make_shared<s2_object>();
    o->kind = S2_QUEUE;
    o->depth = d;
    o->size = sz;
    o->buffer = buf;
    if (!make_mutex(o.get(), false) || !make_cond(&o->cond, &o->has_cond) || !make_cond(&o->cond2, &o->has_cond2))
        return CELL_SYNC2_ERROR_NO_MEMORY;
    memset(elems, 0, (uint64_t)sz * d);
    if (uint32_t rc = install((uint32_t)queue, o)) return rc;
    const uint32_t params[2] = {d, sz};
    vm_copy_to_guest(queue + 16, params, sizeof params);
    vm_copy_to_guest(queue + 24, &buf, 8);
    return CELL_OK;
}

uint64_t cellSync2QueuePush(uint64_t queue, uint64_t source, uint64_t timeout, uint64_t, uint64_t, uint64_t,
                            uint64_t, uint64_t) {
    return queue_op(queue, source, timeout, true);
}

uint64_t cellSync2QueueTryPush(uint64_t queue, uint64_t source, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                               uint64_t) {
    return queue_try(queue, source, true);
}

uint64_t cellSync2QueuePop(uint64_t queue, uint64_t destination, uint64_t timeout, uint64_t, uint64_t, uint64_t,
                           uint64_t, uint64_t) {
    return queue_op(queue, destination, timeout, false);
}

uint64_t cellSync2QueueTryPop(uint64_t queue, uint64_t destination, uint64_t, uint64_t, uint64_t, uint64_t,
                              uint64_t, uint64_t) {
    return queue_try(queue, destination, false);
}

uint64_t cellSync2QueueSize(uint64_t queue, uint64_t out, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                            uint64_t) {
    if (!queue || !out) return CELL_SYNC2_ERROR_NULL_POINTER;
    s2_ref q;
    if (uint32_t rc = find(queue, S2_QUEUE, &q)) return rc;
    pthread_mutex_lock(&q->mutex);
    uint32_t n = q->count;
    pthread_mutex_unlock(&q->mutex);
    return write_be32(out, n);
}
