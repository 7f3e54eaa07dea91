// Events, semaphores and waitable timers, and what signalled means for each
// object type.
#include "runtime/core/compat/win32_objects.h"

namespace {

// Any nonzero BOOL is stored as 1. When w32_object_new fails, its null is passed on and no error
// code is set here.
HANDLE new_event(BOOL manual_reset, BOOL initial_state) {
    auto* e = static_cast<w32_event*>(w32_object_new(sizeof(w32_event), W32_EVENT));
    if (!e) return nullptr;
    e->manual_reset = manual_reset ? 1 : 0;
    e->signalled = initial_state ? 1 : 0;
    return e;
}

// The limits are checked before the allocation, so no record can start outside 0 <= count <=
// maximum. ReleaseSemaphore keeps the upper bound, and w32_acquire_locked keeps the lower one by
// testing the count before taking from it.
HANDLE new_semaphore(LONG initial_count, LONG maximum_count) {
    if (maximum_count <= 0 || initial_count < 0 || maximum_count < initial_count) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    auto* s = static_cast<w32_semaphore*>(w32_object_new(sizeof(w32_semaphore), W32_SEMAPHORE));
    if (!s) return nullptr;
    s->count = initial_count;
    s->maximum = maximum_count;
    return s;
}

HANDLE new_timer(BOOL manual_reset) {
    auto* t = static_cast<w32_timer*>(w32_object_new(sizeof(w32_timer), W32_TIMER));
    if (!t) return nullptr;
    t->manual_reset = manual_reset ? 1 : 0;
    return t;
}

// Runs `change` on the live record of `type` behind `handle` under the
// lock; error 6 and FALSE for anything else.
template <typename T, typename F>
BOOL with_object(HANDLE handle, uint32_t type, F change) {
    // `change` runs with the lock held, so it may call only the _locked helpers.
    w32_lock();
    w32_object* o = w32_lookup_locked(handle);
    bool ok = o && o->type == type;
    BOOL result = FALSE;
    // The cast relies on the shared w32_object header lying at the start of each record, and the
    // type test makes sure T is the right one.
    if (ok) result = change(reinterpret_cast<T*>(o));
    w32_unlock();
    // This tests `ok`, not `result`: when `change` itself refuses, the error code it has set must
    // survive.
    if (!ok) SetLastError(ERROR_INVALID_HANDLE);
    return result;
}

// Saturating arithmetic keeps a very distant due time distant; a wrapped sum would land in the
// past and fire at once. In mul_sat the test of b also guards the division against zero.
uint64_t add_sat(uint64_t a, uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }
uint64_t mul_sat(uint64_t a, uint64_t b) { return b && a > UINT64_MAX / b ? UINT64_MAX : a * b; }

}  // namespace

// The security and name arguments are ignored, so two calls with the same name give two separate
// events.
HANDLE CreateEventA(void*, BOOL manual_reset, BOOL initial_state, LPCSTR) {
    return new_event(manual_reset, initial_state);
}

HANDLE CreateEventW(void*, BOOL manual_reset, BOOL initial_state, LPCWSTR) {
    return new_event(manual_reset, initial_state);
}

HANDLE CreateEventExA(void*, LPCSTR, DWORD flags, DWORD) {
    return new_event((flags & CREATE_EVENT_MANUAL_RESET) != 0, (flags & CREATE_EVENT_INITIAL_SET) != 0);
}

// The flag stays set until something clears it: ResetEvent for a manual-reset event, or the first
// successful wait, through w32_consume_locked, for an auto-reset one.
BOOL SetEvent(HANDLE event) {
    return with_object<w32_event>(event, W32_EVENT, [](w32_event* e) {
        e->signalled = 1;
        w32_signal_locked(&e->head);
        return TRUE;
    });
}

BOOL ResetEvent(HANDLE event) {
    return with_object<w32_event>(event, W32_EVENT, [](w32_event* e) {
        e->signalled = 0;
        return TRUE;
    });
}

BOOL PulseEvent(HANDLE event) {
    // Waiters test again only once they retake the lock, after the flag is
    // cleared again, so the flag alone would free no one: the pulse is
    // counted and the waiters that slept through it see the count move.
    return with_object<w32_event>(event, W32_EVENT, [](w32_event* e) {
        e->signalled = 1;
        e->pulses++;
        // One grant per pulse lets a single waiter through on an auto-reset event. It is set
        // rather than added to, so two pulses before any waiter tests still free only one.
        e->pulse_grant = 1;
        w32_signal_locked(&e->head);
        e->signalled = 0;
        return TRUE;
    });
}

HANDLE CreateSemaphoreA(void*, LONG initial_count, LONG maximum_count, LPCSTR) {
    return new_semaphore(initial_count, maximum_count);
}

HANDLE CreateSemaphoreW(void*, LONG initial_count, LONG maximum_count, LPCWSTR) {
    return new_semaphore(initial_count, maximum_count);
}

HANDLE CreateSemaphoreExA(void*, LONG initial_count, LONG maximum_count, LPCSTR, DWORD, DWORD) {
    return new_semaphore(initial_count, maximum_count);
}

BOOL ReleaseSemaphore(HANDLE semaphore, LONG release_count, LPLONG previous_count) {
    if (release_count <= 0) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    return with_object<w32_semaphore>(semaphore, W32_SEMAPHORE, [&](w32_semaphore* s) {
        // 64-bit sum: a count near the top of the range must not wrap past
        // the maximum.
        if ((int64_t)s->count + release_count > (int64_t)s->maximum) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return FALSE;
        }
        // The old count is written only on success; a refused release leaves both the caller's
        // variable and the semaphore untouched.
        if (previous_count) *previous_count = s->count;
        s->count += release_count;
        w32_signal_locked(&s->head);
        return TRUE;
    });
}

HANDLE CreateWaitableTimerA(void*, BOOL manual_reset, LPCSTR) { return new_timer(manual_reset); }
HANDLE CreateWaitableTimerW(void*, BOOL manual_reset, LPCWSTR) { return new_timer(manual_reset); }

BOOL SetWaitableTimer(HANDLE timer, const LARGE_INTEGER* due_time, LONG period_ms, PTIMERAPCROUTINE, LPVOID,
                      BOOL) {
    if (!due_time) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    // Negative: relative, in 100-ns units; otherwise an absolute file time.
    int64_t due = due_time->QuadPart;
    uint64_t interval_100ns;
    if (due < 0) {
        // Negating as unsigned is defined even for the smallest 64-bit value. For example, -10000
        // becomes 10000 units, which is 1,000,000 ns or 1 ms.
        interval_100ns = 0 - (uint64_t)due;
    } else {
        uint64_t now = w32_filetime_now();
        // An absolute time already past gives an interval of 0, so the timer is due immediately.
        interval_100ns = (uint64_t)due > now ? (uint64_t)due - now : 0;
    }
    // The due time is fixed here on the clock of w32_mono_ns, so a later change to the system's
    // file time does not move it.
    uint64_t due_ns = add_sat(w32_mono_ns(), mul_sat(interval_100ns, 100));
    uint64_t period_ns = period_ms > 0 ? (uint64_t)period_ms * 1000000ull : 0;
    return with_object<w32_timer>(timer, W32_TIMER, [&](w32_timer* t) {
        t->due_ns = due_ns;
        t->period_ns = period_ns;
        t->active = 1;
        // The timer may not be due yet. Waking the waiters lets them look at the new due time
        // instead of sleeping on with the old one.
        w32_signal_locked(&t->head);
        return TRUE;
    });
}

BOOL CancelWaitableTimer(HANDLE timer) {
    return with_object<w32_timer>(timer, W32_TIMER, [](w32_timer* t) {
        t->active = 0;
        return TRUE;
    });
}

// A pure test that changes nothing. A timer has no stored signalled flag: it counts as signalled
// from the moment now_ns reaches due_ns while it is active.
bool w32_signalled_locked(w32_object* o, uint64_t now_ns) {
    switch (o->type) {
    case W32_EVENT: return reinterpret_cast<w32_event*>(o)->signalled != 0;
    case W32_SEMAPHORE: return reinterpret_cast<w32_semaphore*>(o)->count > 0;
    case W32_THREAD: return reinterpret_cast<w32_thread*>(o)->exited != 0;
    case W32_TIMER: {
        auto* t = reinterpret_cast<w32_timer*>(o);
        return t->active && now_ns >= t->due_ns;
    }
    default: return false;
    }
}

// Call this only after w32_signalled_locked returned true for the same now_ns under the same lock.
// Otherwise the semaphore count could drop below zero and the timer's lateness could wrap. Threads
// take the default branch and so stay signalled for every waiter.
void w32_consume_locked(w32_object* o, uint64_t now_ns) {
    switch (o->type) {
    case W32_EVENT: {
        auto* e = reinterpret_cast<w32_event*>(o);
        if (!e->manual_reset) e->signalled = 0;
        break;
    }
    case W32_SEMAPHORE: reinterpret_cast<w32_semaphore*>(o)->count--; break;
    case W32_TIMER: {
        auto* t = reinterpret_cast<w32_timer*>(o);
        if (t->period_ns) {
            // Whole periods, so that the next due time lies in the future.
            uint64_t late = now_ns - t->due_ns;
            // With due 1000, period 300 and now 1700, late is 700, 700 / 300 + 1 is 3, and the
            // next due time is 1900. Missed periods are merged into one wake.
            t->due_ns = add_sat(t->due_ns, mul_sat(late / t->period_ns + 1, t->period_ns));
        } else if (!t->manual_reset) {
            t->active = 0;
        }
        break;
    }
    default: break;
    }
}

// Gives the count a waiter compares against later in w32_acquire_locked; types that cannot be
// pulsed report 0.
uint32_t w32_pulses_locked(w32_object* o) {
    return o->type == W32_EVENT ? reinterpret_cast<w32_event*>(o)->pulses : 0;
}

// Tries the ordinary state first, then a pulse. If two waiters slept with a count of 4 and a pulse
// made it 5, both pass on a manual-reset event. On an auto-reset one the first takes the grant,
// and the second records 5 and returns false, so the same pulse is not tested again.
bool w32_acquire_locked(w32_object* o, uint64_t now_ns, uint32_t* pulses_seen) {
    if (w32_signalled_locked(o, now_ns)) {
        w32_consume_locked(o, now_ns);
        return true;
    }
    if (o->type != W32_EVENT) return false;
    auto* e = reinterpret_cast<w32_event*>(o);
    if (e->pulses == *pulses_seen) return false;
    *pulses_seen = e->pulses;
    if (e->manual_reset) return true;
    if (!e->pulse_grant) return false;
    e->pulse_grant = 0;
    return true;
}

// Only a timer becomes signalled by time passing alone, so only an active timer limits how long a
// waiter may sleep.
uint64_t w32_wake_time_locked(w32_object* o) {
    if (o->type != W32_TIMER) return W32_NO_DEADLINE;
    auto* t = reinterpret_cast<w32_timer*>(o);
    return t->active ? t->due_ns : W32_NO_DEADLINE;
}
