// lv2 mutexes.
//
// The lock state (owner and depth) lives under the record's guard instead of
// in a host mutex of its own, so that a timed lock waits on the condition
// rather than polling, and a destroyed mutex can wake its blocked lockers.
#include "runtime/lv2/sys_mutex.h"

#include <cstring>

#include "runtime/lv2/lv2_objects.h"
#include "runtime/lv2/lv2_syscalls.h"

namespace {

struct lv2_mutex : lv2_wait_obj {
    uint8_t name[8];
    uint32_t protocol;
    uint32_t recursive;  // 1 when the attribute's recursive word is 0x10
    uint64_t owner;      // guest thread id of the holder, 0 when free
    int32_t count;       // lock depth of the holder
    int32_t waiters;     // threads blocked in lock
};

lv2_static_table<lv2_mutex, LV2_MUTEX_SLOTS> s_sys_mutexes_storage;
lv2_mutex* const g_sys_mutexes = s_sys_mutexes_storage.recs();
std::mutex s_mtx_table_lock;

constexpr uint32_t k_attr_recursive = 0x10;

void clear_fields(lv2_mutex& m) {
    memset(m.name, 0, sizeof m.name);
    m.protocol = 0;
    m.recursive = 0;
    m.owner = 0;
    m.count = 0;
    m.waiters = 0;
}

lv2_mutex* live(uint64_t id, std::unique_lock<std::mutex>& lk) {
    return lv2_lock_id(g_sys_mutexes, LV2_MUTEX_SLOTS, id, lk);
}

// Takes the mutex for tid once the holder (if any) lets go. Under the guard.
int64_t lock_locked(lv2_mutex* m, std::unique_lock<std::mutex>& lk, uint64_t tid, int32_t depth,
                    const lv2_deadline& dl) {
    if (m->owner == 0) {
        m->owner = tid;
        m->count = depth;
        return LV2_OK;
    }
    uint32_t gen = m->gen;
    m->waiters++;
    lv2_wait_end end = lv2_wait(m, lk, gen, dl, [m] { return m->owner == 0; });
    // A destroyed record may already belong to a new mutex.
    if (end == LV2_WAIT_GONE) return LV2_ESRCH;
    m->waiters--;
    int64_t rc = lv2_wait_result(end);
    if (rc == LV2_OK) {
        m->owner = tid;
        m->count = depth;
    }
    return rc;
}

void release_locked(lv2_mutex* m) {
    m->owner = 0;
    m->count = 0;
    if (m->waiters) m->cond.notify_one();
}

}  // namespace

int64_t sys_mutex_create(ppu_context* ctx) {
    uint64_t out = lv2_arg(ctx, 0);
    if (!lv2_out_ok(out, 4)) return LV2_EFAULT;
    lv2_attr attr = lv2_in_attr(lv2_arg(ctx, 1), 24);
    uint32_t id = lv2_create(s_sys_mutexes_storage, s_mtx_table_lock, [&](lv2_mutex& m) {
        clear_fields(m);
        memcpy(m.name, attr.name, sizeof m.name);
        m.protocol = attr.protocol;
        m.recursive = attr.word4 == k_attr_recursive ? 1 : 0;
    });
    if (!id) return LV2_EAGAIN;
    lv2_out_u32(out, id);
    return LV2_OK;
}

int64_t sys_mutex_destroy(ppu_context* ctx) {
    return lv2_destroy(s_sys_mutexes_storage, s_mtx_table_lock, lv2_arg(ctx, 0));
}

int64_t sys_mutex_lock(ppu_context* ctx) {
    std::unique_lock<std::mutex> lk;
    lv2_mutex* m = live(lv2_arg(ctx, 0), lk);
    if (!m) return LV2_ESRCH;
    uint64_t tid = ctx->tid;
    if (m->owner == tid && m->count > 0) {
        if (!m->recursive) return LV2_EDEADLK;
        m->count++;
        return LV2_OK;
    }
    return lock_locked(m, lk, tid, 1, lv2_deadline_after(lv2_arg(ctx, 1)));
}

int64_t sys_mutex_trylock(ppu_context* ctx) {
    std::unique_lock<std::mutex> lk;
    lv2_mutex* m = live(lv2_arg(ctx, 0), lk);
    if (!m) return LV2_ESRCH;
    uint64_t tid = ctx->tid;
    if (m->recursive && m->owner == tid && m->count > 0) {
        m->count++;
        return LV2_OK;
    }
    if (m->owner != 0) return LV2_EBUSY;
    m->owner = tid;
    m->count = 1;
    return LV2_OK;
}

int64_t sys_mutex_unlock(ppu_context* ctx) {
    std::unique_lock<std::mutex> lk;
    lv2_mutex* m = live(lv2_arg(ctx, 0), lk);
    if (!m) return LV2_ESRCH;
    if (m->owner != ctx->tid || m->count <= 0) return LV2_EPERM;
    if (--m->count == 0) release_locked(m);
    return LV2_OK;
}

bool lv2_mutex_in_use(uint32_t id) { return lv2_find(g_sys_mutexes, LV2_MUTEX_SLOTS, id) != nullptr; }

int64_t lv2_mutex_release_all(uint32_t id, uint64_t tid, int32_t* depth) {
    std::unique_lock<std::mutex> lk;
    lv2_mutex* m = live(id, lk);
    if (!m) return LV2_ESRCH;
    if (m->owner != tid || m->count <= 0) return LV2_EPERM;
    *depth = m->count;
    release_locked(m);
    return LV2_OK;
}

int64_t lv2_mutex_reacquire(uint32_t id, uint64_t tid, int32_t depth) {
    std::unique_lock<std::mutex> lk;
    lv2_mutex* m = live(id, lk);
    if (!m) return LV2_ESRCH;
    return lock_locked(m, lk, tid, depth, lv2_deadline_after(0));
}

void sys_mutex_init(lv2_syscall_fn* table) {
    {
        std::lock_guard<std::mutex> t(s_mtx_table_lock);
        lv2_reset_table(s_sys_mutexes_storage, clear_fields);
    }
    table[100] = sys_mutex_create;
    table[101] = sys_mutex_destroy;
    table[102] = sys_mutex_lock;
    table[103] = sys_mutex_trylock;
    table[104] = sys_mutex_unlock;
}
