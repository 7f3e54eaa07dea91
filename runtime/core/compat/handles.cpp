// The layer's lock, clocks, last error and the life of object records.
#include <errno.h>
#include <time.h>

#include <cstdlib>
#include <cstring>

#include "runtime/core/compat/win32_objects.h"
#include "runtime/core/host_clock.h"

// Keeps the records behind Win32 handles: a handle is the address of a reference-counted record,
// and a hash set of live addresses decides whether a handle is valid. w32_object_new registers a
// record with one reference, w32_lookup_locked turns a handle back into it, and w32_release_locked
// unregisters and frees it when the count reaches zero. One lock guards the set, the counts and
// the waiter tally, and functions ending in _locked expect it to be held. Deadlines run on the
// monotonic clock, while wall time can be replaced through the hook.
uint64_t (*w32_wall_clock_hook)(void) = nullptr;

namespace {

pthread_mutex_t s_lock = PTHREAD_MUTEX_INITIALIZER;
int s_multi_waiters = 0;
thread_local DWORD t_last_error = 0;

// Live handles: an open-addressing set of record addresses, so that a
// handle is recognised without reading memory behind it. Under s_lock.
constexpr uintptr_t k_tomb = 1;
uintptr_t* s_live = nullptr;
size_t s_live_cap = 0;   // power of two
size_t s_live_used = 0;  // entries and tombstones

size_t live_slot(uintptr_t p, size_t cap) {
    // Drops the low four bits, which are alike for 16-byte aligned records, then mixes by
    // multiplication. The mask needs cap to be a power of two.
    return (size_t)(((uint64_t)p >> 4) * 0x9E3779B97F4A7C15ull >> 20) & (cap - 1);
}

bool live_contains(uintptr_t p) {
    if (!s_live_cap) return false;
    // Ends because live_add leaves at least a quarter of the slots empty; a tombstone matches
    // neither test and is stepped over.
    for (size_t i = live_slot(p, s_live_cap);; i = (i + 1) & (s_live_cap - 1)) {
        if (s_live[i] == p) return true;
        if (s_live[i] == 0) return false;
    }
}

void live_put(uintptr_t* table, size_t cap, uintptr_t p) {
    size_t i = live_slot(p, cap);
    while (table[i] != 0 && table[i] != k_tomb) i = (i + 1) & (cap - 1);
    table[i] = p;
}

bool live_add(uintptr_t p) {
    // Tombstones count towards the three-quarter limit, as they lengthen probes too. With 48 of 64
    // slots used, 49 * 4 exceeds 192 and the table is rebuilt: 48 live entries give 128 slots, 10
    // give 64 again without tombstones.
    if ((s_live_used + 1) * 4 > s_live_cap * 3) {
        size_t count = 0;
        for (size_t i = 0; i < s_live_cap; i++) count += s_live[i] > k_tomb;
        size_t cap = 64;
        while ((count + 1) * 2 > cap) cap *= 2;
        auto* table = static_cast<uintptr_t*>(calloc(cap, sizeof(uintptr_t)));
        // The old table is still in place, so a failed rebuild loses no entry.
        if (!table) return false;
        for (size_t i = 0; i < s_live_cap; i++)
            if (s_live[i] > k_tomb) live_put(table, cap, s_live[i]);
        free(s_live);
        s_live = table;
        s_live_cap = cap;
        s_live_used = count;
    }
    live_put(s_live, s_live_cap, p);
    s_live_used++;
    return true;
}

void live_remove(uintptr_t p) {
    if (!s_live_cap) return;
    for (size_t i = live_slot(p, s_live_cap);; i = (i + 1) & (s_live_cap - 1)) {
        if (s_live[i] == p) {
            // A zero here would cut the probe chain and hide entries placed beyond this slot.
            s_live[i] = k_tomb;
            return;
        }
        if (s_live[i] == 0) return;
    }
}

}  // namespace

void SetLastError(DWORD code) { t_last_error = code; }
DWORD GetLastError(void) { return t_last_error; }

void w32_lock(void) {
    // Parking is blocked before the mutex is taken and allowed again only after it is freed: a
    // thread parked while holding the lock could not be resumed, since ResumeThread needs the
    // lock.
    host_park_block();
    pthread_mutex_lock(&s_lock);
}

void w32_unlock(void) {
    pthread_mutex_unlock(&s_lock);
    host_park_unblock();
}

void w32_cond_init(pthread_cond_t* cond) {
    pthread_condattr_t attr;
    pthread_condattr_init(&attr);
    pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
    pthread_cond_init(cond, &attr);
    pthread_condattr_destroy(&attr);
}

bool w32_cond_wait_until(pthread_cond_t* cond, pthread_mutex_t* mutex, uint64_t deadline_ns) {
    if (deadline_ns == W32_NO_DEADLINE) return pthread_cond_wait(cond, mutex) == 0;
    timespec ts;
    ts.tv_sec = (time_t)(deadline_ns / 1000000000ull);
    ts.tv_nsec = (long)(deadline_ns % 1000000000ull);
    // Any result but a timeout counts as a wake-up, spurious ones included, so callers must test
    // their condition again.
    return pthread_cond_timedwait(cond, mutex, &ts) != ETIMEDOUT;
}

uint64_t w32_mono_ns(void) { return ps3_mono_ns(); }

uint64_t w32_deadline_ms(DWORD milliseconds) {
    if (milliseconds == INFINITE) return W32_NO_DEADLINE;
    // Widened before multiplying: 5000 ms is 5000000000 ns, more than 32 bits hold.
    return w32_mono_ns() + (uint64_t)milliseconds * 1000000ull;
}

uint64_t w32_wall_ns(void) {
    if (w32_wall_clock_hook) return w32_wall_clock_hook();
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return (uint64_t)ts.tv_sec * 1000000000ull + (uint64_t)ts.tv_nsec;
}

uint64_t w32_filetime_now(void) {
    // 100-ns units since 1601-01-01.
    return w32_wall_ns() / 100 + 116444736000000000ull;
}

void* w32_object_new(size_t size, uint32_t type) {
    auto* o = static_cast<w32_object*>(calloc(1, size));
    if (!o) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    o->magic = W32_MAGIC;
    o->type = type;
    o->refs = 1;
    w32_cond_init(&o->cond);
    w32_lock();
    // Registered last, so a lookup can only find a record whose header and condition variable are
    // ready.
    bool ok = live_add((uintptr_t)o);
    w32_unlock();
    if (!ok) {
        pthread_cond_destroy(&o->cond);
        free(o);
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    return o;
}

w32_object* w32_lookup_locked(HANDLE handle) {
    auto p = (uintptr_t)handle;
    // Membership is tested before the magic is read, because memory at an unknown address may not
    // be readable.
    if (p == 0 || p == (uintptr_t)-1 || p == (uintptr_t)-2 || !live_contains(p)) return nullptr;
    auto* o = reinterpret_cast<w32_object*>(p);
    return o->magic == W32_MAGIC ? o : nullptr;
}

void w32_release_locked(w32_object* o) {
    // At zero the record leaves the thread list and the live set before it is freed, all under the
    // lock. The caller must not touch it after giving up its reference.
    if (--o->refs > 0) return;
    if (o->type == W32_THREAD) w32_thread_unlink_locked(reinterpret_cast<w32_thread*>(o));
    if (o->type == W32_SNAPSHOT) free(reinterpret_cast<w32_snapshot*>(o)->ids);
    live_remove((uintptr_t)o);
    o->magic = 0;
    pthread_cond_destroy(&o->cond);
    free(o);
}

pthread_cond_t* w32_multi_cond(void) {
    static pthread_cond_t* cond = [] {
        static pthread_cond_t c;
        w32_cond_init(&c);
        return &c;
    }();
    return cond;
}

void w32_multi_waiters_add(int delta) { s_multi_waiters += delta; }

void w32_signal_locked(w32_object* o) {
    pthread_cond_broadcast(&o->cond);
    // Threads waiting on several objects share one condition variable, so any signal wakes them
    // all to check again.
    if (s_multi_waiters > 0) pthread_cond_broadcast(w32_multi_cond());
}

// Other files wait on the lock's own mutex.
pthread_mutex_t* w32_lock_mutex(void) { return &s_lock; }

BOOL CloseHandle(HANDLE object) {
    if (object == (HANDLE)(intptr_t)-1 || object == (HANDLE)(intptr_t)-2) return TRUE;
    w32_lock();
    w32_object* o = w32_lookup_locked(object);
    if (o) w32_release_locked(o);
    w32_unlock();
    // The record may already be freed; its address is only compared with null here.
    if (!o) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    return TRUE;
}

BOOL DuplicateHandle(HANDLE source_process, HANDLE source, HANDLE target_process, LPHANDLE target,
                     DWORD, BOOL, DWORD options) {
    if (source_process != GetCurrentProcess() || target_process != GetCurrentProcess() || !target) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if (source == GetCurrentThread()) {
        w32_thread* self = w32_current_thread(true);
        if (!self) return FALSE;  // error already set
        source = self;
    }
    w32_lock();
    w32_object* o = w32_lookup_locked(source);
    if (o) {
        // The duplicate is the same address with one more reference. Counting up before closing
        // the source takes a count of 1 to 2 and back to 1, so the record is not freed in between.
        o->refs++;
        if (options & DUPLICATE_CLOSE_SOURCE) w32_release_locked(o);
    }
    w32_unlock();
    if (!o) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    *target = o;
    return TRUE;
}

int32_t w32_handle_refs(HANDLE object) {
    w32_lock();
    w32_object* o = w32_lookup_locked(object);
    int32_t refs = o ? o->refs : 0;
    w32_unlock();
    return refs;
}
