// Waits on objects and on addresses.
#include <errno.h>

#include <cstring>

#include "runtime/core/compat/win32_objects.h"

namespace {

// W32_NO_DEADLINE is UINT64_MAX, so a missing deadline loses to a real one without a special case.
uint64_t earlier(uint64_t a, uint64_t b) { return a < b ? a : b; }

DWORD timed_out() {
    SetLastError(ERROR_TIMEOUT);
    return WAIT_TIMEOUT;
}

// Address waits: 64 buckets, independent of the layer's lock. A holder of
// a bucket's mutex is not parked by a suspension either.
struct address_bucket {
    pthread_mutex_t mutex;
    pthread_cond_t cond;
};

// Parking is blocked before the mutex is taken. In the other order a suspension could stop the
// thread while it holds the mutex, and others using the bucket would hang. bucket_unlock reverses
// the steps for the same reason.
void bucket_lock(address_bucket* b) {
    host_park_block();
    pthread_mutex_lock(&b->mutex);
}

void bucket_unlock(address_bucket* b) {
    pthread_mutex_unlock(&b->mutex);
    host_park_unblock();
}

address_bucket* bucket_of(const volatile void* address) {
    // A function-local static is initialised once even when several threads arrive together, so no
    // caller sees a bucket before its mutex and condition are set up.
    static address_bucket* buckets = [] {
        static address_bucket b[64];
        for (address_bucket& x : b) {
            pthread_mutex_init(&x.mutex, nullptr);
            w32_cond_init(&x.cond);
        }
        return b;
    }();
    // Dropping two bits keeps an aligned 4-byte word in one bucket, and the top six bits of the
    // product give 0 to 63. Addresses 0x4 to 0x7 land in bucket 39, 0x8 in bucket 15.
    uint64_t h = ((uint64_t)(uintptr_t)address >> 2) * 0x9E3779B97F4A7C15ull;
    return &buckets[h >> 58];
}

uint64_t load_sized(const volatile void* p, SIZE_T size) {
    // The size is a power of two, so size - 1 masks the misaligned bits: 0x1006 with size 4 leaves
    // 2 and goes to the byte copy, which a concurrent store can tear.
    if (((uintptr_t)p & (size - 1)) == 0) {
        switch (size) {
        case 1: return __atomic_load_n((const volatile uint8_t*)p, __ATOMIC_RELAXED);
        case 2: return __atomic_load_n((const volatile uint16_t*)p, __ATOMIC_RELAXED);
        case 4: return __atomic_load_n((const volatile uint32_t*)p, __ATOMIC_RELAXED);
        default: return __atomic_load_n((const volatile uint64_t*)p, __ATOMIC_RELAXED);
        }
    }
    uint64_t v = 0;
    auto* src = static_cast<const volatile uint8_t*>(p);
    auto* dst = reinterpret_cast<uint8_t*>(&v);
    for (SIZE_T i = 0; i < size; i++) dst[i] = src[i];
    return v;
}

bool values_differ(const volatile void* address, const void* compare, SIZE_T size) {
    uint64_t a = load_sized(address, size);
    uint64_t b = 0;
    memcpy(&b, compare, size);
    return memcmp(&a, &b, size) != 0;
}

}  // namespace

DWORD WaitForSingleObject(HANDLE object, DWORD milliseconds) {
    // Taken before the lock, so time spent getting the lock counts against the time-out.
    uint64_t deadline = w32_deadline_ms(milliseconds);
    w32_lock();
    // Recognised and pinned under the lock: a CloseHandle meanwhile only
    // drops the creator's reference, and the record lives until this
    // waiter has left.
    w32_object* o = w32_lookup_locked(object);
    if (!o) {
        w32_unlock();
        SetLastError(ERROR_INVALID_HANDLE);
        return WAIT_FAILED;
    }
    o->refs++;
    uint32_t pulses_seen = w32_pulses_locked(o);
    DWORD result;
    for (;;) {
        uint64_t now = w32_mono_ns();
        // Tried before the time-out test, so a zero time-out still takes an object that is ready.
        if (w32_acquire_locked(o, now, &pulses_seen)) {
            result = WAIT_OBJECT_0;
            break;
        }
        if (milliseconds == 0 || now >= deadline) {
            result = WAIT_TIMEOUT;
            break;
        }
        // Sleeps to the nearer of the time-out and the object's own wake time. With 100 ms to go
        // and a timer due in 30 ms, it wakes at 30 and tries again.
        w32_cond_wait_until(&o->cond, w32_lock_mutex(), earlier(deadline, w32_wake_time_locked(o)));
    }
    w32_release_locked(o);
    w32_unlock();
    return result == WAIT_TIMEOUT ? timed_out() : result;
}

DWORD WaitForSingleObjectEx(HANDLE object, DWORD milliseconds, BOOL) {
    return WaitForSingleObject(object, milliseconds);
}

DWORD WaitForMultipleObjects(DWORD count, const HANDLE* objects, BOOL wait_all, DWORD milliseconds) {
    if (count < 1 || count > MAXIMUM_WAIT_OBJECTS || !objects) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return WAIT_FAILED;
    }
    uint64_t deadline = w32_deadline_ms(milliseconds);
    w32_object* o[MAXIMUM_WAIT_OBJECTS];
    uint32_t pulses_seen[MAXIMUM_WAIT_OBJECTS];
    w32_lock();
    DWORD error = 0;
    for (DWORD i = 0; i < count && !error; i++) {
        o[i] = w32_lookup_locked(objects[i]);
        if (!o[i]) error = ERROR_INVALID_HANDLE;
        // Waiting for all of one object twice would consume it twice (a
        // semaphore of count 1 would go negative).
        for (DWORD j = 0; j < i && !error && wait_all; j++)
            if (o[j] == o[i]) error = ERROR_INVALID_PARAMETER;
    }
    // No reference has been taken yet, so this exit has none to drop.
    if (error) {
        w32_unlock();
        SetLastError(error);
        return WAIT_FAILED;
    }
    for (DWORD i = 0; i < count; i++) {
        o[i]->refs++;
        pulses_seen[i] = w32_pulses_locked(o[i]);
    }
    w32_multi_waiters_add(1);
    DWORD result = WAIT_TIMEOUT;
    for (;;) {
        uint64_t now = w32_mono_ns();
        if (wait_all) {
            DWORD ready = 0;
            while (ready < count && w32_signalled_locked(o[ready], now)) ready++;
            if (ready == count) {
                // Nothing is consumed until all objects are ready in one hold of the lock, so a
                // wait that times out leaves each object's state as it was.
                for (DWORD i = 0; i < count; i++) w32_consume_locked(o[i], now);
                result = WAIT_OBJECT_0;
                break;
            }
        } else {
            // Objects are tried in array order, so the lowest ready index wins and the later ones
            // are not consumed.
            DWORD i = 0;
            while (i < count && !w32_acquire_locked(o[i], now, &pulses_seen[i])) i++;
            if (i < count) {
                result = WAIT_OBJECT_0 + i;
                break;
            }
        }
        if (milliseconds == 0 || now >= deadline) break;
        uint64_t until = deadline;
        for (DWORD i = 0; i < count; i++) until = earlier(until, w32_wake_time_locked(o[i]));
        w32_cond_wait_until(w32_multi_cond(), w32_lock_mutex(), until);
    }
    w32_multi_waiters_add(-1);
    for (DWORD i = 0; i < count; i++) w32_release_locked(o[i]);
    w32_unlock();
    return result == WAIT_TIMEOUT ? timed_out() : result;
}

BOOL WaitOnAddress(volatile void* address, PVOID compare_address, SIZE_T size, DWORD milliseconds) {
    if (!address || !compare_address || (size != 1 && size != 2 && size != 4 && size != 8)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    uint64_t deadline = w32_deadline_ms(milliseconds);
    address_bucket* b = bucket_of(address);
    bucket_lock(b);
    // A wake for another address in the same bucket also yields TRUE, so callers must compare the
    // value again and loop. The last comparison catches a change that came without a wake before
    // the deadline.
    bool woken = values_differ(address, compare_address, size) ||
                 w32_cond_wait_until(&b->cond, &b->mutex, deadline) ||
                 values_differ(address, compare_address, size);
    bucket_unlock(b);
    if (!woken) SetLastError(ERROR_TIMEOUT);
    return woken ? TRUE : FALSE;
}

void WakeByAddressAll(PVOID address) {
    address_bucket* b = bucket_of(address);
    // Holding the mutex closes the gap between a waiter's comparison and its sleep. The new value
    // must be stored before this call.
    bucket_lock(b);
    pthread_cond_broadcast(&b->cond);
    bucket_unlock(b);
}

// Waiters on different addresses share a condition, so signalling just one could pick the wrong
// waiter and leave the right one asleep.
void WakeByAddressSingle(PVOID address) { WakeByAddressAll(address); }
