// The milestone log. Lookups are lock-free: a slot becomes visible only once
// its state is set to used, with release ordering, after its name. New
// names, count blocks, key-value lines and the final dump hold the spin
// lock. The slot table is static and never freed, so the exit-time dump can
// run while guest threads still count; what it writes is the state at the
// moment it holds the lock, and later counts reach the table only.
#include "runtime/diag/ps3_milestone.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "runtime/core/fnv.h"
#include "runtime/core/spin.h"
#include "runtime/core/switches.h"

// Counts named events in a fixed open-addressing hash table and writes the counts to a text file
// as coarse buckets. ps3_msf and ps3_msv build a name and pass it to ps3_ms, which bumps an
// existing slot without a lock and leaves a new name to insert. The first call to reach ms_enabled
// opens the file and settles whether the log is on. Once ps3_ms_dump has closed the file, g_out is
// null and counting goes on in memory alone.
time_t (*g_ps3_ms_clock)(void) = nullptr;

namespace {

constexpr uint32_t MS_CAP = 2048;
// Longer names are cut to 95 characters, so two that differ only after that share one slot and one
// count.
constexpr size_t MS_NAME_MAX = 95;

struct ms_slot {
    std::atomic<uint32_t> state;  // 0 free, 2 used
    uint32_t ordinal;
    std::atomic<uint32_t> count;
    char name[MS_NAME_MAX + 1];
};

ms_slot g_slots[MS_CAP];
uint32_t g_next_ord = 0;
std::atomic<uint32_t> g_calls{0};
time_t g_last_ckpt = 0;
FILE* g_out = nullptr;
// -1 until the switch is read, then 0 for off or 1 for on; it does not change again.
std::atomic<int> g_enabled{-1};
bool g_dumped = false;
bool g_full_warned = false;
uint32_t g_lock = 0;

struct lock_scope {
    lock_scope() { ps3_spin_take(&g_lock); }
    ~lock_scope() { ps3_spin_release(&g_lock); }
};

time_t wall_now() { return g_ps3_ms_clock ? g_ps3_ms_clock() : time(nullptr); }

bool ms_enabled() {
    int e = g_enabled.load(std::memory_order_acquire);
    if (__builtin_expect(e >= 0, 1)) return e == 1;
    bool registered = false;
    {
        lock_scope lock;
        e = g_enabled.load(std::memory_order_relaxed);
        if (e < 0) {
            e = 0;
            const char* path = ps3_env_text("PS3_MILESTONE_OUT");
            if (path && *path) {
                g_out = fopen(path, "w");
                if (g_out) {
                    fputs("# kestrune milestone log v1\n", g_out);
                    fflush(g_out);
                    registered = true;
                    e = 1;
                } else {
                    fprintf(stderr, "[milestone] cannot open %s -- log disabled\n", path);
                }
            }
            g_enabled.store(e, std::memory_order_release);
            __atomic_store_n(&g_ps3_ms_active, (uint32_t)e, __ATOMIC_RELAXED);
        }
    }
    // Only the thread that opened the file has registered set, so the dump is registered once.
    if (registered) atexit(ps3_ms_dump);
    return e == 1;
}

// Lower bounds are inclusive: 9 gives 2-9, 10 gives 10-99 and 9999 gives 1k-9k.
const char* bucket(uint32_t n) {
    if (n == 0) return "0";
    if (n == 1) return "1";
    if (n < 10) return "2-9";
    if (n < 100) return "10-99";
    if (n < 1000) return "100-999";
    if (n < 10000) return "1k-9k";
    if (n < 100000) return "10k-99k";
    return "100k+";
}

// Called with g_lock held.
void ms_write_counts_locked() {
    if (!g_out) return;
    static int32_t by_ord[MS_CAP + 1];
    // Slots lie in hash order; this index from ordinal to slot lets the lines come out in order of
    // first occurrence. Ordinals start at 1, so entry 0 stays unused.
    for (int32_t& s : by_ord) s = -1;
    for (uint32_t i = 0; i < MS_CAP; i++)
        if (g_slots[i].state.load(std::memory_order_acquire) == 2 && g_slots[i].ordinal <= MS_CAP)
            by_ord[g_slots[i].ordinal] = (int32_t)i;
    fputs("# counts\n", g_out);
    uint32_t last = g_next_ord < MS_CAP ? g_next_ord : MS_CAP;
    for (uint32_t o = 1; o <= last; o++) {
        if (by_ord[o] < 0) continue;
        const ms_slot& s = g_slots[by_ord[o]];
        fprintf(g_out, "count\t%s\t%s\n", s.name, bucket(s.count.load(std::memory_order_relaxed)));
    }
    fflush(g_out);
}

// A count block is due when none was written yet or 2 seconds have passed.
void checkpoint_locked() {
    if (!g_out || g_dumped) return;
    time_t now = wall_now();
    if (g_last_ckpt != 0 && now - g_last_ckpt < 2) return;
    g_last_ckpt = now;
    ms_write_counts_locked();
}

void insert(const char* name, uint32_t h) {
    lock_scope lock;
    // The probe starts again from the home slot, since another thread may have added the same name
    // between the lock-free lookup and this lock.
    for (uint32_t i = 0; i < MS_CAP; i++) {
        ms_slot& s = g_slots[(h + i) % MS_CAP];
        if (s.state.load(std::memory_order_relaxed) == 2) {
            if (strcmp(s.name, name) == 0) {
                s.count.fetch_add(1, std::memory_order_relaxed);
                return;
            }
            continue;
        }
        snprintf(s.name, sizeof s.name, "%s", name);
        s.ordinal = ++g_next_ord;
        s.count.store(1, std::memory_order_relaxed);
        s.state.store(2, std::memory_order_release);
        if (g_out) {
            fprintf(g_out, "%u\t%s\n", s.ordinal, s.name);
            fflush(g_out);
            checkpoint_locked();
        }
        return;
    }
    if (!g_full_warned) {
        g_full_warned = true;
        fprintf(stderr, "[milestone] table full at %u keys -- dropping this key and later ones; raise MS_CAP\n",
                MS_CAP);
    }
}

}  // namespace

uint32_t ps3_fnv1a32(const char* s) {
    return fnv1a32_str(FNV32_BASIS, s);
}

void ps3_ms(const char* name) {
    if (!name || !*name || !ms_enabled()) return;
    char cut[MS_NAME_MAX + 1];
    // The cut comes before the hash, so that lookup and insert work on the name as it is stored.
    if (strlen(name) > MS_NAME_MAX) {
        memcpy(cut, name, MS_NAME_MAX);
        cut[MS_NAME_MAX] = '\0';
        name = cut;
    }
    // fetch_add answers the old value, so calls 1024, 2048 and so on offer a checkpoint even when
    // no new name turns up.
    if (g_calls.fetch_add(1, std::memory_order_relaxed) % 1024 == 1023) {
        lock_scope lock;
        checkpoint_locked();
    }
    uint32_t h = ps3_fnv1a32(name);
    for (uint32_t i = 0; i < MS_CAP; i++) {
        ms_slot& s = g_slots[(h + i) % MS_CAP];
        uint32_t st = s.state.load(std::memory_order_acquire);
        // Slots are not freed, so the first free one ends the probe: the name cannot lie beyond
        // it.
        if (st == 0) break;
        if (strcmp(s.name, name) == 0) {
            s.count.fetch_add(1, std::memory_order_relaxed);
            return;
        }
    }
    insert(name, h);
}

void ps3_msf(const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    ps3_msv(format, ap);
    va_end(ap);
}

void ps3_msv(const char* format, va_list ap) {
    // Both are asked because ps3_ms_arm can raise the hook flag before the switch has been read.
    if (!ps3_ms_active() || !ms_enabled()) return;
    char name[MS_NAME_MAX + 1];
    vsnprintf(name, sizeof name, format, ap);
    ps3_ms(name);
}

void ps3_ms_arm(void) {
    if (g_enabled.load(std::memory_order_acquire) != 0) __atomic_store_n(&g_ps3_ms_active, 1u, __ATOMIC_RELAXED);
}

void ps3_ms_kv(const char* key, long long value) {
    if (!ms_enabled()) return;
    lock_scope lock;
    // The dump may have closed the file since ms_enabled answered.
    if (!g_out) return;
    fprintf(g_out, "kv\t%s\t%lld\n", key ? key : "", value);
    fflush(g_out);
}

void ps3_ms_dump(void) {
    if (!ms_enabled()) return;
    lock_scope lock;
    if (g_dumped) return;
    g_dumped = true;
    if (!g_out) return;
    ms_write_counts_locked();
    fputs("# end\n", g_out);
    fflush(g_out);
    fclose(g_out);
    g_out = nullptr;
}
