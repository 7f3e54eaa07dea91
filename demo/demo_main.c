/* The demo's program: what a game's main does with the system, on a small
 * scale. Constructors run before it; it reads its arguments, allocates from
 * the guest heap, runs threads that share a counter under a lightweight
 * mutex, keeps per-thread state in thread-local storage, sleeps and reads
 * the clocks, writes its results through the TTY and returns 0 when every
 * check held; it asks what it was booted from, then walks its roads (demo.h).
 * A destructor runs after it.
 *
 * The same object is linked into the console image (crt0.S) and into a
 * Linux program (linux_shim.c); both print the same lines, apart from the
 * one that starts "[demo] timing:". Freestanding: no C library. */
#include <stdint.h>

#include "demo.h"
#include "demo_fw.h"

#define DEMO_WORKERS 4
#define DEMO_ROUNDS 2500
#define DEMO_SLEEP_US 20000
#define DEMO_TLS_SEED 0x5EED0001u
#define DEMO_SIEVE 100000
#define DEMO_BLOCKS 16

/* ---- Constructors and the destructor ------------------------------------ */

/* What ran before main, in order. */
char g_demo_ctor_trace[32];

static void trace_ctor(const char* name) {
    uint32_t n = 0;
    while (g_demo_ctor_trace[n]) n++;
    if (n) g_demo_ctor_trace[n++] = ' ';
    while (*name && n < sizeof g_demo_ctor_trace - 1) g_demo_ctor_trace[n++] = *name++;
    g_demo_ctor_trace[n] = '\0';
}

__attribute__((constructor(101))) void demo_ctor_first(void) { trace_ctor("first"); }
__attribute__((constructor(102))) void demo_ctor_second(void) { trace_ctor("second"); }
__attribute__((destructor)) void demo_dtor(void) { out("[demo] destructor ran after main"); }

/* ---- Threads -------------------------------------------------------------- */

/* Shared by the workers, under the lock. */
struct demo_shared {
    sys_lwmutex_t lock;
    uint32_t counter;
    uint64_t ids[DEMO_WORKERS];
};
struct demo_shared g_demo;

static __thread uint32_t t_seed = DEMO_TLS_SEED;
static __thread uint32_t t_tally;

/* A worker's exit status is its own count of increments; the top bit says
 * that its thread-local storage did not start from the image. */
void demo_worker(uint64_t index) {
    uint64_t id = 0;
    sys_ppu_thread_get_id(&id);
    uint32_t fresh = t_seed == DEMO_TLS_SEED && t_tally == 0;
    t_seed = DEMO_TLS_SEED + (uint32_t)index + 1;
    for (uint32_t i = 0; i < DEMO_ROUNDS; i++) {
        sys_lwmutex_lock(&g_demo.lock, 0);
        g_demo.counter++;
        sys_lwmutex_unlock(&g_demo.lock);
        t_tally++;
    }
    sys_lwmutex_lock(&g_demo.lock, 0);
    g_demo.ids[index] = id;
    sys_lwmutex_unlock(&g_demo.lock);
    sys_ppu_thread_exit((fresh ? 0 : 0x80000000u) | t_tally);
}

static sys_ppu_entry_t s_worker_entry;

static int run_threads(void) {
    static const sys_lwmutex_attribute_t attr = {SYS_SYNC_PRIORITY, SYS_SYNC_NOT_RECURSIVE, "counter"};
    static const char* const names[DEMO_WORKERS] = {"worker0", "worker1", "worker2", "worker3"};
    uint64_t ids[DEMO_WORKERS] = {0};
    uint64_t sum = 0;
    int ok = 1;

    sys_lwmutex_create(&g_demo.lock, &attr);
    DEMO_ENTRY(&s_worker_entry, demo_worker);
    out("[demo] threads: %u workers x %u increments under a lightweight mutex", DEMO_WORKERS, DEMO_ROUNDS);
    for (uint32_t i = 0; i < DEMO_WORKERS; i++) {
        int32_t rc = sys_ppu_thread_create(&ids[i], &s_worker_entry, i, 1000 + (int32_t)i, 0x10000,
                                           SYS_PPU_THREAD_CREATE_JOINABLE, names[i]);
        if (rc != 0 || ids[i] == 0) {
            out("[demo] threads: %s not created (0x%08X)", names[i], (uint32_t)rc);
            ok = 0;
        }
    }
    for (uint32_t i = 0; i < DEMO_WORKERS; i++) {
        uint64_t status = 0;
        if (!ids[i]) continue;
        int32_t rc = sys_ppu_thread_join(ids[i], &status);
        if (rc != 0) {
            out("[demo] threads: join of %s failed (0x%08X)", names[i], (uint32_t)rc);
            ok = 0;
        }
        if (status & 0x80000000u) {
            out("[demo] threads: %s did not start from the thread-local image", names[i]);
            ok = 0;
        }
        sum += status & 0x7FFFFFFFu;
    }
    sys_lwmutex_destroy(&g_demo.lock);

    int distinct = 1;
    for (uint32_t i = 0; i < DEMO_WORKERS; i++) {
        if (g_demo.ids[i] == 0) distinct = 0;
        for (uint32_t j = 0; j < i; j++)
            if (g_demo.ids[i] == g_demo.ids[j]) distinct = 0;
    }
    const uint32_t expected = DEMO_WORKERS * DEMO_ROUNDS;
    out("[demo] threads: counter = %u (expected %u), exit statuses sum to %u, distinct thread ids: %s",
        g_demo.counter, expected, (uint32_t)sum, yes(distinct));
    out("[demo] threads: main thread's thread-local value kept: %s", yes(t_seed == DEMO_TLS_SEED));
    return ok && distinct && g_demo.counter == expected && sum == expected && t_seed == DEMO_TLS_SEED;
}

/* ---- Guest heap ------------------------------------------------------------ */

static int run_heap(void) {
    uint32_t heap = _sys_heap_create_heap(0, 0x100000, 0, 0);

    /* Primes below DEMO_SIEVE, in heap memory. */
    uint8_t* sieve = (uint8_t*)_sys_heap_malloc(heap, DEMO_SIEVE);
    uint32_t primes = 0;
    if (sieve) {
        for (uint32_t i = 0; i < DEMO_SIEVE; i++) sieve[i] = i >= 2;
        for (uint32_t i = 2; i * i < DEMO_SIEVE; i++)
            if (sieve[i])
                for (uint32_t j = i * i; j < DEMO_SIEVE; j += i) sieve[j] = 0;
        for (uint32_t i = 0; i < DEMO_SIEVE; i++) primes += sieve[i];
        _sys_heap_free(heap, sieve);
    }
    out("[demo] heap: sieve of %u bytes: %u primes below %u", DEMO_SIEVE, primes, DEMO_SIEVE);

    /* Aligned blocks of growing sizes, each filled with its own pattern and
     * checked once all are filled, so that overlapping blocks show. */
    uint8_t* blocks[DEMO_BLOCKS];
    uint32_t aligned = 1, intact = 1, sum = 0x811C9DC5u;
    for (uint32_t b = 0; b < DEMO_BLOCKS; b++) {
        uint32_t size = 48 + 200 * b;
        blocks[b] = (uint8_t*)_sys_heap_memalign(heap, 128, size);
        if (!blocks[b] || ((uintptr_t)blocks[b] & 127)) aligned = 0;
        if (!blocks[b]) continue;
        for (uint32_t i = 0; i < size; i++) blocks[b][i] = (uint8_t)(b * 31 + i * 7);
    }
    for (uint32_t b = 0; b < DEMO_BLOCKS; b++) {
        if (!blocks[b]) {
            intact = 0;
            continue;
        }
        for (uint32_t i = 0; i < 48 + 200 * b; i++) {
            uint8_t v = blocks[b][i];
            if (v != (uint8_t)(b * 31 + i * 7)) intact = 0;
            sum = (sum ^ v) * 0x01000193u;
        }
        _sys_heap_free(heap, blocks[b]);
    }
    _sys_heap_delete_heap(heap);
    out("[demo] heap: %u blocks aligned to 128: %s, intact: %s, checksum 0x%08X", DEMO_BLOCKS, yes(aligned),
        yes(intact), sum);
    return primes == 9592 && aligned && intact;
}

/* ---- Time -------------------------------------------------------------------- */

static int run_time(void) {
    uint64_t t0 = sys_time_get_system_time();
    uint64_t tb0 = __builtin_ppc_get_timebase();
    sys_timer_usleep(DEMO_SLEEP_US);
    uint64_t t1 = sys_time_get_system_time();
    uint64_t tb1 = __builtin_ppc_get_timebase();
    int slept = t1 >= t0 + DEMO_SLEEP_US;
    int ticked = tb1 > tb0;
    out("[demo] time: slept %u us; system time advanced at least that: %s; time base advanced: %s", DEMO_SLEEP_US,
        yes(slept), yes(ticked));
    out("[demo] timing: system time +%llu us, time base +%llu ticks", t1 - t0, tb1 - tb0);
    return slept && ticked;
}

/* ---- Game data --------------------------------------------------------------- */

/* What the system says the demo was booted from. Lines only where the
 * system answers: the Linux build has no game data. */
static void run_game(void) {
    static char dir[32], content[128], usrdir[128], title[128];
    uint32_t type = 0, attributes = 0;
    CellGameContentSize size;
    if (cellGameBootCheck(&type, &attributes, &size, dir) != 0) return;
    out("[demo] game: boot check type %u, dir %s", type, dir);
    if (cellGameContentPermit(content, usrdir) != 0) return;
    if (cellGameGetParamString(CELL_GAME_PARAMID_TITLE, title, sizeof title) != 0) return;
    out("[demo] game: content %s, data %s, title '%s'", content, usrdir, title);
}

/* ---- main ---------------------------------------------------------------------- */

static int same_text(const char* a, const char* b) {
    while (*a && *a == *b) a++, b++;
    return *a == *b;
}

/* The system's start-up hands main an argument vector of 32-bit pointers. */
int main(int argc, char** argv) {
    const uint32_t* args = (const uint32_t*)(uintptr_t)argv;
    const char* arg0 = argc > 0 && args[0] ? (const char*)(uintptr_t)args[0] : "(none)";
    out("[demo] main: argc=%d argv[0]=%s argv[%d]=%s", argc, arg0, argc, args[argc] ? "(set)" : "null");
    out("[demo] constructors ran before main: %s", g_demo_ctor_trace[0] ? g_demo_ctor_trace : "(none)");
    out("[demo] thread-local value on the main thread: 0x%08X", t_seed);

    run_game();
    int ok = run_heap();
    ok &= run_threads();
    ok &= run_time();
    /* The roads, in order. */
    ok &= demo_audio();
    ok &= demo_fs();
    ok &= demo_modules();
    ok &= demo_save();
    ok &= demo_sysutil();
    ok &= demo_gcm();
    ok &= demo_sync();
    ok &= demo_codec();
    ok &= demo_trophy();
    ok &= demo_d00();
    ok &= demo_gcm3();
    ok &= demo_draw();
    ok &= demo_np();
    ok &= demo_image();
    ok &= demo_matching();
    ok &= demo_movie();
    ok &= demo_pad();
    ok &= demo_spu();
    ok &= demo_net();
    ok &= demo_spurs();
    ok &= g_demo_ctor_trace[0] == 'f';
    out(ok ? "[demo] done: every check held" : "[demo] done: a check FAILED");
    if (argc > 1 && args[1] && same_text((const char*)(uintptr_t)args[1], "play"))
        demo_play(!(argc > 2 && args[2] && same_text((const char*)(uintptr_t)args[2], "no-callback")));
    return ok ? 0 : 1;
}
