// Threads: creation, ending, adoption of foreign host threads, suspension,
// priorities, register state, times and snapshots.
#include <limits.h>
#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "platform/host_memory.h"
#include "platform/host_signal_stack.h"
#include "runtime/core/compat/win32_objects.h"

namespace {

// Runs Win32 threads on detached pthreads, each described by a record that is found by handle,
// through this list or, on its own thread, through t_current_thread. create_thread starts
// thread_trampoline, which waits out a suspended start, runs the body and ends in thread_finish; a
// host thread started elsewhere gets a record from w32_current_thread and is finished by a key
// destructor. The thread and its handles hold separate references, so a record can outlive its
// thread and stay listed. State shared between threads is guarded by the layer's lock.
w32_thread* s_threads = nullptr;  // under the lock
// Null on a host thread not yet adopted, and again once the thread begins to finish, as its record
// may then be freed.
thread_local w32_thread* t_current_thread = nullptr;

pthread_key_t s_adopt_key;
pthread_once_t s_adopt_once = PTHREAD_ONCE_INIT;

constexpr uint64_t k_min_stack = 16 * 1024;
constexpr uint64_t k_context_wait_ns = 100 * 1000000ull;

// The pseudo handle is no record address and fails every lookup, so callers must deal with it
// first.
bool is_current_pseudo(HANDLE h) { return h == GetCurrentThread(); }

// The list holds no reference of its own; w32_release_locked unlinks a record before freeing it.
void push_locked(w32_thread* t) {
    t->next = s_threads;
    s_threads = t;
}

// Ends a record on its own thread: exit code and time, waiters woken, the
// thread's own reference dropped.
void thread_finish(w32_thread* t, DWORD code) {
    host_park_disable();
    // Read before the lock is taken, since w32_wall_clock_hook may run code from elsewhere.
    uint64_t now = w32_filetime_now();
    w32_lock();
    t->exit_code = code;
    t->exit_time = now;
    t->exited = 1;
    // Waiters must find the exit code and the exited flag already set, and the release below may
    // free the record together with this condition variable.
    w32_signal_locked(&t->head);
    w32_release_locked(&t->head);
    w32_unlock();
}

void adopted_thread_end(void* p) {
    // Cleared first, so a later call on this ending thread makes a new record and does not use one
    // that may be gone.
    t_current_thread = nullptr;
    thread_finish(static_cast<w32_thread*>(p), 0);
}

void make_adopt_key() { pthread_key_create(&s_adopt_key, adopted_thread_end); }

// Spreads priorities around the middle of the policy's range. For a range of 1 to 99 the middle is
// 50 and one step is 12, so 2 gives 74 and -2 gives 26. Where the lowest and highest are equal,
// every input gives that value.
int host_priority(int policy, int p) {
    int lo = sched_get_priority_min(policy), hi = sched_get_priority_max(policy);
    if (p >= THREAD_PRIORITY_TIME_CRITICAL) return hi;
    if (p <= THREAD_PRIORITY_IDLE) return lo;
    int mid = (lo + hi) / 2;
    int v = mid + p * ((hi - mid) / 4);
    return v < lo ? lo : v > hi ? hi : v;
}

void apply_priority(pthread_t host, int p, bool self) {
    int policy;
    sched_param sp;
    if (pthread_getschedparam(host, &policy, &sp) == 0) {
        sp.sched_priority = host_priority(policy, p);
        pthread_setschedparam(host, policy, &sp);
    }
    // The quality-of-service call takes no thread argument and acts on the caller, so it is left
    // out when the target is another thread.
    if (self)
        host_thread_set_qos(p > 0    ? HOST_QOS_USER_INTERACTIVE
                            : p == 0 ? HOST_QOS_USER_INITIATED
                            : p >= -2 ? HOST_QOS_UTILITY
                                      : HOST_QOS_BACKGROUND);
}

void* thread_trampoline(void* arg) {
    auto* t = static_cast<w32_thread*>(arg);
    host_signal_stack_install();
    t_current_thread = t;
    w32_lock();
    t->host = pthread_self();
    // Until this is set, OpenThread and snapshots pass the record over, because they ignore an id
    // of 0.
    t->os_tid = host_thread_id();
    t->port = t->os_tid;
    while (t->suspend_count > 0) w32_cond_wait_until(&t->head.cond, w32_lock_mutex(), W32_NO_DEADLINE);
    // Set under the same hold of the lock that saw the suspend count at zero. SuspendThread
    // therefore finds either a thread still waiting above or one that the host must stop.
    t->running = 1;
    // SetThreadPriority only stores the value while the thread is not running, so it is picked up
    // here.
    int priority = t->priority;
    w32_unlock();
    if (priority) apply_priority(pthread_self(), priority, true);
    // Exactly one of the two entry points is set, as CreateThread and _beginthreadex each pass
    // null for the other.
    DWORD code = t->start ? t->start(t->parameter) : (DWORD)t->start_crt(t->parameter);
    t_current_thread = nullptr;
    thread_finish(t, code);
    return nullptr;
}

HANDLE create_thread(SIZE_T stack_size, LPTHREAD_START_ROUTINE start, _beginthreadex_proc_type start_crt,
                     void* parameter, DWORD flags) {
    auto* t = static_cast<w32_thread*>(w32_object_new(sizeof(w32_thread), W32_THREAD));
    if (!t) return nullptr;
    t->start = start;
    t->start_crt = start_crt;
    t->parameter = parameter;
    t->suspend_count = (flags & CREATE_SUSPENDED) ? 1 : 0;
    t->creation_time = w32_filetime_now();
    w32_lock();
    // Both references must exist before pthread_create, since a short body can finish before the
    // creator goes on; with a single one, that would free the record behind the returned handle.
    t->head.refs = 2;  // the handle, and the thread's own hold
    push_locked(t);
    w32_unlock();

    pthread_attr_t attr;
    pthread_attr_init(&attr);
    // Nobody joins these threads. Waiters use the record's condition variable, so the host can
    // reclaim the thread by itself.
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    int rc = 0;
    if (stack_size) {
        uint64_t page = host_page_size();
        uint64_t want = stack_size < k_min_stack ? k_min_stack : (uint64_t)stack_size;
        if ((uint64_t)PTHREAD_STACK_MIN > want) want = PTHREAD_STACK_MIN;
        // Rounds up to whole pages: 20000 becomes 20480 with 4096-byte pages. A size that would
        // wrap becomes 0 and takes the failure path below.
        want = want > UINT64_MAX - (page - 1) ? 0 : (want + page - 1) & ~(page - 1);
        rc = want ? pthread_attr_setstacksize(&attr, (size_t)want) : -1;
    }
    pthread_t host;
    if (rc == 0) rc = pthread_create(&host, &attr, thread_trampoline, t);
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        w32_lock();
        // No thread started, so its hold is taken back and the release below frees the record.
        t->head.refs = 1;
        w32_release_locked(&t->head);
        w32_unlock();
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    return t;
}

// The thread record behind a handle under the lock; `self` is the calling
// thread's record for -2 (or null).
w32_thread* thread_locked(HANDLE h, w32_thread* self) {
    if (is_current_pseudo(h)) return self;
    w32_object* o = w32_lookup_locked(h);
    return o && o->type == W32_THREAD ? reinterpret_cast<w32_thread*>(o) : nullptr;
}

bool is_calling_thread(const w32_thread* t) {
    // The id comparison still recognises the caller after t_current_thread has been cleared. An
    // os_tid of 0 belongs to a thread that has not come up yet and must not match.
    return t == t_current_thread || (t->os_tid != 0 && t->os_tid == host_thread_id());
}

void to_filetime(uint64_t v, LPFILETIME out) {
    out->dwLowDateTime = (DWORD)v;
    out->dwHighDateTime = (DWORD)(v >> 32);
}

// UTF-16 to UTF-8, at most `cap - 1` bytes, never a partial character.
void utf16_to_utf8(PCWSTR in, char* out, size_t cap) {
    size_t n = 0;
    for (size_t i = 0; in[i]; i++) {
        uint32_t c = in[i];
        // Looking one unit ahead stays inside the string, because the current unit is not the
        // terminator. The pair D83D DE00 gives 0x10000 + 0xF400 + 0x200, which is 0x1F600.
        if (c >= 0xD800 && c < 0xDC00 && in[i + 1] >= 0xDC00 && in[i + 1] < 0xE000) {
            c = 0x10000 + ((c - 0xD800) << 10) + (in[i + 1] - 0xDC00);
            i++;
        } else if (c >= 0xD800 && c < 0xE000) {
            // Half a surrogate pair has no character of its own and becomes the replacement
            // character.
            c = 0xFFFD;
        }
        char buf[4];
        size_t len;
        if (c < 0x80) {
            buf[0] = (char)c;
            len = 1;
        } else if (c < 0x800) {
            // Shifts bind tighter than the bitwise or: 0xE9 gives the bytes 0xC3 and 0xA9.
            buf[0] = (char)(0xC0 | c >> 6);
            buf[1] = (char)(0x80 | (c & 0x3F));
            len = 2;
        } else if (c < 0x10000) {
            buf[0] = (char)(0xE0 | c >> 12);
            buf[1] = (char)(0x80 | (c >> 6 & 0x3F));
            buf[2] = (char)(0x80 | (c & 0x3F));
            len = 3;
        } else {
            buf[0] = (char)(0xF0 | c >> 18);
            buf[1] = (char)(0x80 | (c >> 12 & 0x3F));
            buf[2] = (char)(0x80 | (c >> 6 & 0x3F));
            buf[3] = (char)(0x80 | (c & 0x3F));
            len = 4;
        }
        // Stops at the first character that does not fit and does not try shorter ones after it,
        // so the result is a true prefix. With a 64-byte buffer at most 63 bytes are used.
        if (n + len > cap - 1) break;
        memcpy(out + n, buf, len);
        n += len;
    }
    out[n] = '\0';
}

// Pins a suspended, running thread of the layer and waits, without the
// lock, until it has parked; then runs `access` on its saved state under
// the lock. False (error set) otherwise, or for a null context record.
template <typename F>
BOOL with_parked_thread(HANDLE h, const CONTEXT* context, F access) {
    if (!context || is_current_pseudo(h)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    w32_lock();
    w32_thread* t = thread_locked(h, nullptr);
    if (!t) {
        w32_unlock();
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    // A thread that has not reached its body has no state to show, and the caller cannot wait for
    // itself to park. The target must already have been stopped by SuspendThread.
    bool eligible = t->running && !t->exited && t->suspend_count > 0 && !is_calling_thread(t);
    // Keeps the record alive through the wait without the lock, during which another thread may
    // close the last handle.
    if (eligible) t->head.refs++;
    w32_unlock();
    if (!eligible) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // The lock must be free here: a target that is waiting for it or holding it has parking
    // blocked and could not park until it is done.
    bool parked = host_thread_wait_parked(&t->suspend, k_context_wait_ns);
    // The suspend count is tested again below, because ResumeThread may have run while the lock
    // was free.
    w32_lock();
    // Resumption needs the lock, so the thread stays parked while we look.
    bool ok = parked && t->suspend_count > 0 && access(t);
    w32_release_locked(&t->head);
    w32_unlock();
    if (!ok) SetLastError(ERROR_INVALID_PARAMETER);
    return ok ? TRUE : FALSE;
}

}  // namespace

// Walks the links rather than the records, so the head needs no special case. A record that is not
// listed is left alone.
void w32_thread_unlink_locked(w32_thread* t) {
    for (w32_thread** p = &s_threads; *p; p = &(*p)->next) {
        if (*p == t) {
            *p = t->next;
            return;
        }
    }
}

// Without `adopt` a thread unknown to the layer gives null and no error. With it, such a thread
// gets a record of its own, and null then means that memory ran out.
w32_thread* w32_current_thread(bool adopt) {
    if (t_current_thread || !adopt) return t_current_thread;
    auto* t = static_cast<w32_thread*>(w32_object_new(sizeof(w32_thread), W32_THREAD));
    if (!t) return nullptr;
    pthread_once(&s_adopt_once, make_adopt_key);
    // Tells ExitThread that the key destructor must be disarmed for this record.
    t->adopted = 1;
    t->creation_time = w32_filetime_now();
    w32_lock();
    t->host = pthread_self();
    t->os_tid = host_thread_id();
    t->port = t->os_tid;
    t->running = 1;
    push_locked(t);
    w32_unlock();
    // The key holds the record's one reference until the host thread ends.
    pthread_setspecific(s_adopt_key, t);
    t_current_thread = t;
    return t;
}

HANDLE CreateThread(void*, SIZE_T stack_size, LPTHREAD_START_ROUTINE start, LPVOID parameter, DWORD flags,
                    LPDWORD thread_id) {
    if (thread_id) *thread_id = 0;
    if (!start) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    return create_thread(stack_size, start, nullptr, parameter, flags);
}

uintptr_t _beginthreadex(void*, unsigned stack_size, _beginthreadex_proc_type start, void* arglist,
                         unsigned initflag, unsigned* thrdaddr) {
    if (thrdaddr) *thrdaddr = 0;
    if (!start) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    return (uintptr_t)create_thread(stack_size, nullptr, start, arglist, initflag);
}

void ExitThread(DWORD exit_code) {
    w32_thread* t = t_current_thread;
    t_current_thread = nullptr;
    // The key destructor would otherwise finish the record a second time and drop a reference
    // already given up.
    if (t && t->adopted) pthread_setspecific(s_adopt_key, nullptr);
    if (t) thread_finish(t, exit_code);
    // Does not return to thread_trampoline, so its own thread_finish is not reached and the record
    // is finished just once.
    pthread_exit(nullptr);
}

void _endthreadex(unsigned exit_code) { ExitThread(exit_code); }

BOOL GetExitCodeThread(HANDLE thread, LPDWORD exit_code) {
    if (!exit_code) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // The pseudo handle names the caller, which must be running to ask, so no record is needed or
    // created.
    if (is_current_pseudo(thread)) {
        *exit_code = STILL_ACTIVE;
        return TRUE;
    }
    w32_lock();
    w32_thread* t = thread_locked(thread, nullptr);
    // A thread that ends with a code equal to STILL_ACTIVE cannot be told from a running one by
    // this call.
    if (t) *exit_code = t->exited ? t->exit_code : STILL_ACTIVE;
    w32_unlock();
    if (!t) SetLastError(ERROR_INVALID_HANDLE);
    return t ? TRUE : FALSE;
}

// Returns the count from before the call: the first suspension gives 0, a second gives 1. Only the
// step from 0 to 1 sends a request to the host, and if that fails the count stays at 0.
DWORD SuspendThread(HANDLE thread) {
    if (is_current_pseudo(thread)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return (DWORD)-1;
    }
    w32_lock();
    w32_thread* t = thread_locked(thread, nullptr);
    DWORD error = 0, prev = (DWORD)-1;
    if (!t) {
        error = ERROR_INVALID_HANDLE;
    } else if (t->exited || is_calling_thread(t)) {
        error = ERROR_INVALID_PARAMETER;
    } else {
        // A thread that has not started yet waits at its start while the
        // count is positive; a running one is stopped by the host. The
        // request is sent under the lock, so the thread cannot finish
        // before it arrives.
        if (t->running && t->suspend_count == 0 && !host_thread_suspend(t->port, &t->suspend))
            error = ERROR_INVALID_PARAMETER;
        else
            prev = (DWORD)t->suspend_count++;
    }
    w32_unlock();
    if (error) SetLastError(error);
    return error ? (DWORD)-1 : prev;
}

DWORD ResumeThread(HANDLE thread) {
    w32_thread* self = is_current_pseudo(thread) ? w32_current_thread(false) : nullptr;
    // A thread without a record was never suspended through this layer, so its previous count is
    // 0.
    if (is_current_pseudo(thread) && !self) return 0;
    w32_lock();
    w32_thread* t = thread_locked(thread, self);
    DWORD prev = (DWORD)-1;
    if (t) {
        prev = (DWORD)t->suspend_count;
        // Only the last resume lets the thread go: with a count of 2 this call returns 2, leaves 1
        // and wakes nobody.
        if (t->suspend_count > 0 && --t->suspend_count == 0) {
            if (!t->running)
                pthread_cond_broadcast(&t->head.cond);
            else
                host_thread_resume(&t->suspend);
        }
    }
    w32_unlock();
    if (!t) SetLastError(ERROR_INVALID_HANDLE);
    return prev;
}

BOOL SetThreadPriority(HANDLE thread, int priority) {
    w32_thread* self = nullptr;
    // Adopts the caller if needed, so that there is a record to keep the priority for
    // GetThreadPriority.
    if (is_current_pseudo(thread) && !(self = w32_current_thread(true))) return FALSE;
    w32_lock();
    w32_thread* t = thread_locked(thread, self);
    if (t) {
        t->priority = priority;
        // A thread that has not finished is still inside its body, so its
        // host thread exists while the lock is held.
        if (t->running && !t->exited) apply_priority(t->host, priority, is_calling_thread(t));
    }
    w32_unlock();
    if (!t) SetLastError(ERROR_INVALID_HANDLE);
    return t ? TRUE : FALSE;
}

int GetThreadPriority(HANDLE thread) {
    w32_thread* self = is_current_pseudo(thread) ? w32_current_thread(false) : nullptr;
    if (is_current_pseudo(thread) && !self) return THREAD_PRIORITY_NORMAL;
    w32_lock();
    w32_thread* t = thread_locked(thread, self);
    int p = t ? t->priority : THREAD_PRIORITY_ERROR_RETURN;
    w32_unlock();
    if (!t) SetLastError(ERROR_INVALID_HANDLE);
    return p;
}

DWORD_PTR SetThreadAffinityMask(HANDLE thread, DWORD_PTR mask) {
    w32_thread* self = nullptr;
    if (mask && is_current_pseudo(thread) && !(self = w32_current_thread(true))) return 0;
    w32_lock();
    w32_thread* t = mask ? thread_locked(thread, self) : nullptr;
    uint64_t prev = 0;
    if (t) {
        prev = t->affinity;
        // The mask is stored here and not passed to the host, so it does not change where the
        // thread runs.
        t->affinity = mask;
    }
    w32_unlock();
    if (!t) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    // 0 would mean failure, so a mask never set is reported as 1. A first call with 0xC returns 1,
    // and a following one with 0x3 returns 0xC.
    return prev <= 1 ? 1 : (DWORD_PTR)prev;
}

// The processor number is ignored. The call only checks the handle and reports 0 as the previous
// choice.
DWORD SetThreadIdealProcessor(HANDLE thread, DWORD) {
    if (is_current_pseudo(thread)) return 0;
    w32_lock();
    bool ok = thread_locked(thread, nullptr) != nullptr;
    w32_unlock();
    if (!ok) SetLastError(ERROR_INVALID_HANDLE);
    return ok ? 0 : (DWORD)-1;
}

HRESULT SetThreadDescription(HANDLE thread, PCWSTR description) {
    bool self;
    if (is_current_pseudo(thread)) {
        self = true;
    } else {
        w32_lock();
        w32_thread* t = thread_locked(thread, nullptr);
        self = t && is_calling_thread(t);
        w32_unlock();
        // Only compared with null, since the record may be freed once the lock is released.
        if (!t) return E_HANDLE;
    }
    // The host call names the calling thread only. For another thread, or a null description, the
    // call succeeds without effect.
    if (self && description) {
        char name[64];
        utf16_to_utf8(description, name, sizeof name);
        host_thread_set_name(name);
    }
    return 0;
}

BOOL SetPriorityClass(HANDLE, DWORD) { return TRUE; }
DWORD GetPriorityClass(HANDLE) { return NORMAL_PRIORITY_CLASS; }

BOOL GetThreadContext(HANDLE thread, LPCONTEXT context) {
    return with_parked_thread(thread, context, [&](w32_thread* t) {
        host_regs regs;
        // A false result reaches the caller as ERROR_INVALID_PARAMETER, set by with_parked_thread.
        if (!host_thread_get_regs(&t->suspend, &regs)) return false;
        w32_context_from_regs(&regs, context);
        return true;
    });
}

BOOL SetThreadContext(HANDLE thread, const CONTEXT* context) {
    return with_parked_thread(thread, context, [&](w32_thread* t) {
        host_regs regs;
        // Starts from the current registers, so whatever w32_context_to_regs does not write keeps
        // its value.
        if (!host_thread_get_regs(&t->suspend, &regs)) return false;
        w32_context_to_regs(context, &regs);
        return host_thread_set_regs(&t->suspend, &regs);
    });
}

HANDLE OpenThread(DWORD, BOOL, DWORD thread_id) {
    // The caller's own id works even before the layer knows the thread, because it is adopted
    // here.
    if (thread_id != 0 && thread_id == host_thread_id()) {
        w32_thread* self = w32_current_thread(true);
        if (!self) return nullptr;
        w32_lock();
        self->head.refs++;
        w32_unlock();
        return self;
    }
    w32_lock();
    w32_thread* found = nullptr;
    for (w32_thread* t = s_threads; t && thread_id; t = t->next) {
        // The host may give an ended thread's id to a new one while the old record is still held
        // by a handle. A live match is therefore kept, and an exited one gives way to a later
        // match.
        if (t->os_tid == thread_id && (!found || found->exited)) found = t;
    }
    if (found) found->head.refs++;
    w32_unlock();
    if (!found) SetLastError(ERROR_INVALID_PARAMETER);
    return found;
}

BOOL GetThreadTimes(HANDLE thread, LPFILETIME creation, LPFILETIME exit, LPFILETIME kernel, LPFILETIME user) {
    if (!creation || !exit || !kernel || !user) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    w32_thread* self = nullptr;
    if (is_current_pseudo(thread) && !(self = w32_current_thread(true))) return FALSE;
    w32_lock();
    w32_thread* t = thread_locked(thread, self);
    uint64_t created = 0, exited_at = 0;
    uint32_t tid = 0;
    if (t) {
        created = t->creation_time;
        exited_at = t->exit_time;
        // Once the thread has ended its id may belong to another, so the host is asked only about
        // a live one; otherwise both processor times are 0.
        tid = t->running && !t->exited ? t->os_tid : 0;
    }
    w32_unlock();
    if (!t) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    uint64_t user_ns = 0, kernel_ns = 0;
    if (tid && !host_thread_times(tid, &user_ns, &kernel_ns)) user_ns = kernel_ns = 0;
    to_filetime(created, creation);
    to_filetime(exited_at, exit);
    // Nanoseconds become 100-ns units: 2500000 ns is 25000.
    to_filetime(kernel_ns / 100, kernel);
    to_filetime(user_ns / 100, user);
    return TRUE;
}

HANDLE CreateToolhelp32Snapshot(DWORD flags, DWORD process_id) {
    if (!(flags & TH32CS_SNAPTHREAD) || (process_id != 0 && process_id != (DWORD)getpid())) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    auto* s = static_cast<w32_snapshot*>(w32_object_new(sizeof(w32_snapshot), W32_SNAPSHOT));
    if (!s) return INVALID_HANDLE_VALUE;
    w32_lock();
    int32_t n = 0;
    // Counting and filling happen under one hold of the lock with the same condition, so the array
    // has exactly the room needed.
    for (w32_thread* t = s_threads; t; t = t->next) n += !t->exited && t->os_tid;
    // Asks for at least one element, since calloc may return null for none and that would be taken
    // for lack of memory.
    s->ids = static_cast<uint32_t*>(calloc(n ? (size_t)n : 1, sizeof(uint32_t)));
    if (s->ids) {
        for (w32_thread* t = s_threads; t; t = t->next)
            if (!t->exited && t->os_tid) s->ids[s->count++] = t->os_tid;
    } else {
        // The record came zeroed, so its null `ids` can go through the normal release.
        w32_release_locked(&s->head);
        s = nullptr;
    }
    w32_unlock();
    if (!s) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return INVALID_HANDLE_VALUE;
    }
    return s;
}

namespace {

// The cursor lives in the snapshot, so everyone using the handle shares one position. With two
// ids, First and Next succeed and the following Next fails with ERROR_INVALID_PARAMETER, which
// marks the end; First rewinds.
BOOL snapshot_step(HANDLE snapshot, LPTHREADENTRY32 entry, bool first) {
    w32_lock();
    w32_object* o = w32_lookup_locked(snapshot);
    // The type is checked before the cast, as any live handle, such as a thread's, passes the
    // lookup.
    auto* s = o && o->type == W32_SNAPSHOT ? reinterpret_cast<w32_snapshot*>(o) : nullptr;
    DWORD error = 0;
    if (!s) {
        error = ERROR_INVALID_HANDLE;
    } else if (!entry) {
        error = ERROR_INVALID_PARAMETER;
    } else {
        if (first) s->cursor = 0;
        if (s->cursor >= s->count) {
            error = ERROR_INVALID_PARAMETER;
        } else {
            memset(entry, 0, sizeof *entry);
            entry->dwSize = sizeof *entry;
            entry->cntUsage = 1;
            entry->th32ThreadID = s->ids[s->cursor++];
            entry->th32OwnerProcessID = (DWORD)getpid();
        }
    }
    w32_unlock();
    if (error) SetLastError(error);
    return error ? FALSE : TRUE;
}

}  // namespace

BOOL Thread32First(HANDLE snapshot, LPTHREADENTRY32 entry) { return snapshot_step(snapshot, entry, true); }
BOOL Thread32Next(HANDLE snapshot, LPTHREADENTRY32 entry) { return snapshot_step(snapshot, entry, false); }
