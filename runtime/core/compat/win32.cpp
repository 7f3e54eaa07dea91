// Provisional thread layer: every thread runs detached; a handle only names
// the thread for its creator.
#include "runtime/core/compat/win32.h"

#include <pthread.h>

#include <cstdlib>

namespace {

// Marks a record as a live handle: set once the thread has started, cleared before the record is
// freed.
constexpr uint32_t k_thread_magic = 0x57333234;

struct thread_record {
    uint32_t magic;
    pthread_t thread;
};

struct thread_start {
    LPTHREAD_START_ROUTINE fn;
    void* param;
};

// The new thread owns the start block and frees it before running the routine, so nothing leaks if
// the routine never returns. The routine's result is dropped.
void* thread_body(void* arg) {
    thread_start start = *static_cast<thread_start*>(arg);
    free(arg);
    start.fn(start.param);
    return nullptr;
}

}  // namespace

HANDLE CreateThread(void*, size_t stack_size, LPTHREAD_START_ROUTINE start, void* param,
                    DWORD, DWORD* thread_id) {
    if (thread_id) *thread_id = 0;
    if (!start) return nullptr;
    auto* rec = static_cast<thread_record*>(calloc(1, sizeof(thread_record)));
    auto* st = static_cast<thread_start*>(malloc(sizeof(thread_start)));
    if (!rec || !st) {
        free(rec);
        free(st);
        return nullptr;
    }
    *st = {start, param};
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    if (stack_size) pthread_attr_setstacksize(&attr, stack_size);
    int rc = pthread_create(&rec->thread, &attr, thread_body, st);
    pthread_attr_destroy(&attr);
    // The thread never ran, so both blocks are still owned here. After success the start block
    // belongs to the new thread and may already be gone.
    if (rc != 0) {
        free(rec);
        free(st);
        return nullptr;
    }
    rec->magic = k_thread_magic;
    return rec;
}

// Frees just the record; the detached thread keeps running and its resources are reclaimed when it
// ends.
BOOL CloseHandle(HANDLE handle) {
    auto* rec = static_cast<thread_record*>(handle);
    if (!rec || rec->magic != k_thread_magic) return 0;
    rec->magic = 0;
    free(rec);
    return 1;
}
