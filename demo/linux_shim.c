/* The demo on Linux: the calls of demo_fw.h over POSIX, and a start-up that
 * hands main the platform's argument vector of 32-bit pointers. Linked with
 * the demo's own object into a static program (main wrapped by the linker)
 * that qemu-ppc64 runs. */
#define _GNU_SOURCE
#include <pthread.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include "demo_fw.h"
#include "linux_shim.h"

/* ---- Start-up ----------------------------------------------------------- */

int __real_main(int argc, char** argv);

/* The strings and the vector are copied into the program's data, which a
 * static program keeps below 4 GiB. */
int __wrap_main(int argc, char** argv) {
    /* Static because main may keep these pointers for the whole run, and because each must fit in
       32 bits. */
    static uint32_t args[64];
    static char text[8192];
    size_t used = 0;
    int n = 0;
    /* Stops at 63 so that the terminator has a slot; arguments past that are dropped and main gets
       the smaller count. */
    for (; n < argc && n < 63; n++) {
        size_t len = strlen(argv[n]) + 1;
        /* The length includes the terminator: with 8000 bytes used, 192 more fit and 193 end the
           copy. */
        if (used + len > sizeof text) break;
        memcpy(text + used, argv[n], len);
        args[n] = (uint32_t)(uintptr_t)(text + used);
        used += len;
    }
    args[n] = 0;
    return __real_main(n, (char**)(uintptr_t)args);
}

/* ---- Lightweight mutexes: one host mutex per record ----------------------- */

#define SHIM_LOCKS 16
/* Slots are claimed from the front and are not given back, so the first null key marks the end of
   those in use. */
static struct {
    sys_lwmutex_t* key;
    pthread_mutex_t mutex;
} s_locks[SHIM_LOCKS];
static pthread_mutex_t s_locks_lock = PTHREAD_MUTEX_INITIALIZER;

/* Looks the record up by its address and claims a slot at first sight, so locking works without a
   create call. The result is NULL once 16 other records hold the slots. */
static pthread_mutex_t* lock_of(sys_lwmutex_t* m) {
    pthread_mutex_t* found = NULL;
    /* Held over search and claim; otherwise two threads meeting a new record could each give it a
       mutex. */
    pthread_mutex_lock(&s_locks_lock);
    for (int i = 0; i < SHIM_LOCKS && !found; i++) {
        if (s_locks[i].key == m) {
            found = &s_locks[i].mutex;
        } else if (!s_locks[i].key) {
            s_locks[i].key = m;
            pthread_mutex_init(&s_locks[i].mutex, NULL);
            found = &s_locks[i].mutex;
        }
    }
    pthread_mutex_unlock(&s_locks_lock);
    return found;
}

int32_t sys_lwmutex_create(sys_lwmutex_t* m, const sys_lwmutex_attribute_t* attr) {
    memset(m, 0, sizeof *m);
    m->attribute = attr ? attr->protocol : 0;
    return lock_of(m) ? 0 : (int32_t)0x80010004;
}

/* The slot stays bound to the address, so a record created there later gets the same host mutex. */
int32_t sys_lwmutex_destroy(sys_lwmutex_t* m) {
    (void)m;
    return 0;
}

/* Waits without limit, whatever timeout is passed. */
int32_t sys_lwmutex_lock(sys_lwmutex_t* m, uint64_t timeout_us) {
    (void)timeout_us;
    return pthread_mutex_lock(lock_of(m)) ? (int32_t)0x80010002 : 0;
}

int32_t sys_lwmutex_unlock(sys_lwmutex_t* m) { return pthread_mutex_unlock(lock_of(m)) ? (int32_t)0x80010009 : 0; }

/* ---- Threads ------------------------------------------------------------------ */

#define SHIM_THREADS 16
static struct {
    pthread_t thread;
    sys_ppu_entry_t entry;
    uint64_t arg;
} s_threads[SHIM_THREADS];
static uint32_t s_thread_count;
static pthread_mutex_t s_threads_lock = PTHREAD_MUTEX_INITIALIZER;
/* The first thread keeps id 1; thread_body gives each created thread its slot plus 2. */
static __thread uint64_t t_id = 1;

void* shim_function(const sys_ppu_entry_t* entry, uint64_t desc[3]) {
    desc[0] = entry->code;
    desc[1] = entry->toc;
    desc[2] = 0;
    /* The compiler does not connect the stores above with a call through the pointer and could
       drop them; the empty asm counts as a read of the array. */
    __asm__ volatile("" : : "r"(desc) : "memory"); /* the call reads it */
    return desc;
}

/* The pointer argument carries the slot number itself, so no memory has to outlive the creator's
   call. */
static void* thread_body(void* p) {
    uint32_t slot = (uint32_t)(uintptr_t)p;
    t_id = slot + 2;
    /* Lives in this frame, which lasts until the thread's function returns. */
    uint64_t desc[3];
    void (*fn)(uint64_t) = (void (*)(uint64_t))shim_function(&s_threads[slot].entry, desc);
    fn(s_threads[slot].arg);
    return NULL;
}

int32_t sys_ppu_thread_create(uint64_t* id, const sys_ppu_entry_t* entry, uint64_t arg, int32_t priority,
                              uint32_t stack_size, uint64_t flags, const char* name) {
    (void)priority, (void)stack_size, (void)flags, (void)name;
    /* Held from choosing the slot to counting it, so two creators cannot take the same one. */
    pthread_mutex_lock(&s_threads_lock);
    uint32_t slot = s_thread_count;
    if (slot >= SHIM_THREADS) {
        pthread_mutex_unlock(&s_threads_lock);
        return (int32_t)0x80010001;
    }
    /* Entry and argument must be in place before pthread_create, since the new thread reads them
       without the lock. */
    s_threads[slot].entry = *entry;
    s_threads[slot].arg = arg;
    int rc = pthread_create(&s_threads[slot].thread, NULL, thread_body, (void*)(uintptr_t)slot);
    /* A failed start is not counted, and the next call takes the same slot. */
    if (rc == 0) s_thread_count++;
    pthread_mutex_unlock(&s_threads_lock);
    if (rc) return (int32_t)0x80010001;
    *id = slot + 2;
    return 0;
}

void sys_ppu_thread_exit(uint64_t status) { pthread_exit((void*)(uintptr_t)status); }

int32_t sys_ppu_thread_get_id(uint64_t* id) {
    *id = t_id;
    return 0;
}

int32_t sys_ppu_thread_join(uint64_t id, uint64_t* status) {
    /* Id 1 cannot be joined. With 3 threads created, ids 2 to 4 pass; 5 gives 3, which is not
       below the count. */
    if (id < 2 || id - 2 >= s_thread_count) return (int32_t)0x80010005;
    void* ret = NULL;
    if (pthread_join(s_threads[id - 2].thread, &ret)) return (int32_t)0x80010002;
    if (status) *status = (uint64_t)(uintptr_t)ret;
    return 0;
}

/* ---- Heap ----------------------------------------------------------------------- */

uint32_t _sys_heap_create_heap(const void* start, uint32_t size, uint32_t flags, uint32_t arg) {
    (void)start, (void)size, (void)flags, (void)arg;
    /* One handle stands for every heap: blocks come from the process heap, and the given start and
       size set no bound. */
    return 1;
}

int32_t _sys_heap_delete_heap(uint32_t heap) {
    (void)heap;
    return 0;
}

void* _sys_heap_malloc(uint32_t heap, uint32_t size) {
    (void)heap;
    return malloc(size);
}

void* _sys_heap_memalign(uint32_t heap, uint32_t align, uint32_t size) {
    (void)heap;
    /* aligned_alloc wants a multiple of the alignment: size 100 at 64 gives 163 / 64 = 2, so 128
       bytes. An alignment of 0 would divide by zero. */
    return aligned_alloc(align, (size + align - 1) / align * align);
}

int32_t _sys_heap_free(uint32_t heap, void* block) {
    (void)heap;
    free(block);
    return 0;
}

/* ---- Game data ------------------------------------------------------------------- */

/* No game data on Linux: every call fails and the demo prints no game lines. */
int32_t cellGameBootCheck(uint32_t* type, uint32_t* attributes, CellGameContentSize* size, char* dir_name) {
    (void)type;
    (void)attributes;
    (void)size;
    (void)dir_name;
    return -1;
}

int32_t cellGameContentPermit(char* content_path, char* usrdir_path) {
    (void)content_path;
    (void)usrdir_path;
    return -1;
}

int32_t cellGameGetParamString(int32_t id, char* buf, uint32_t bufsize) {
    (void)id;
    (void)buf;
    (void)bufsize;
    return -1;
}

/* ---- Time and the TTY --------------------------------------------------------------- */

uint64_t sys_time_get_system_time(void) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    /* Microseconds: 3 s and 500000 ns give 3000500. */
    return (uint64_t)ts.tv_sec * 1000000u + (uint64_t)ts.tv_nsec / 1000u;
}

int32_t sys_timer_usleep(uint64_t us) {
    /* Split so that the nanoseconds stay below one second: 2500000 gives 2 s and 500000000 ns. */
    struct timespec ts = {(time_t)(us / 1000000u), (long)(us % 1000000u) * 1000};
    /* When a signal interrupts the sleep, nanosleep stores the time left in ts, and the next turn
       sleeps just that. */
    while (nanosleep(&ts, &ts) != 0) {
    }
    return 0;
}

int32_t sys_tty_write(uint32_t channel, const void* buf, uint32_t len, uint32_t* written) {
    (void)channel;
    const char* p = (const char*)buf;
    uint32_t done = 0;
    while (done < len) {
        /* write may take fewer bytes than asked, so each turn goes on from what is done. */
        ssize_t n = write(1, p + done, len - done);
        if (n <= 0) break;
        done += (uint32_t)n;
    }
    /* The return is 0 even when the loop ended early; this count tells how much went out. */
    if (written) *written = done;
    return 0;
}
