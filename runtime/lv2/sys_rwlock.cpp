// lv2 reader-writer locks.
//
// The lock state lives under the record's guard, so timed locks end at their
// deadline and a destroyed lock wakes its blocked threads. Creation and
// destruction serialise on a table lock of their own.
#include "runtime/lv2/sys_rwlock.h"

#include <cstring>

#include "runtime/lv2/lv2_objects.h"
#include "runtime/lv2/lv2_syscalls.h"

namespace {

// Implements reader-writer locks as table records that guest threads name by id. Each lock or
// unlock call finds its record through live, then tests and changes readers and writer while
// holding that record's guard. Blocking calls wait until their condition holds and only then
// record the caller as holder, while unlock calls wake the waiters. At most one side holds a lock:
// writer is nonzero only while readers is 0. A waiting writer leaves no mark in the record, so new
// readers still enter ahead of it.
struct lv2_rwlock : lv2_wait_obj {
    uint32_t protocol;
    uint8_t name[8];
    // A count without identities, so runlock accepts any caller while it is above zero.
    int32_t readers;  // read holders
    uint64_t writer;  // guest thread id of the write holder, 0 when none
};

lv2_static_table<lv2_rwlock, LV2_RWLOCK_SLOTS> s_sys_rwlocks_storage;
lv2_rwlock* const g_sys_rwlocks = s_sys_rwlocks_storage.recs();
std::mutex s_rwlock_table_lock;

// Shared by creation and the table reset; it leaves the lv2_wait_obj part alone.
void clear_fields(lv2_rwlock& r) {
    r.protocol = 0;
    memset(r.name, 0, sizeof r.name);
    r.readers = 0;
    r.writer = 0;
}

// Looks the lock up and takes its guard; null when it is not in use.
lv2_rwlock* live(ppu_context* ctx, std::unique_lock<std::mutex>& lk) {
    // The guard stays locked in the caller's lk, which must be held for as long as the record is
    // used.
    return lv2_lock_id(g_sys_rwlocks, LV2_RWLOCK_SLOTS, lv2_arg(ctx, 0), lk);
}

}  // namespace

int64_t sys_rwlock_create(ppu_context* ctx) {
    uint64_t out = lv2_arg(ctx, 0);
    // Checked first, so a bad pointer cannot leave behind a lock whose id the guest never
    // received.
    if (!lv2_out_ok(out, 4)) return LV2_EFAULT;
    lv2_attr attr = lv2_in_attr(lv2_arg(ctx, 1), 8);
    uint32_t id = lv2_create(s_sys_rwlocks_storage, s_rwlock_table_lock, [&](lv2_rwlock& r) {
        clear_fields(r);
        r.protocol = attr.protocol;
        memcpy(r.name, attr.name, sizeof r.name);
    });
    if (!id) return LV2_EAGAIN;
    lv2_out_u32(out, id);
    return LV2_OK;
}

int64_t sys_rwlock_destroy(ppu_context* ctx) {
    return lv2_destroy(s_sys_rwlocks_storage, s_rwlock_table_lock, lv2_arg(ctx, 0));
}

int64_t sys_rwlock_rlock(ppu_context* ctx) {
    std::unique_lock<std::mutex> lk;
    lv2_rwlock* r = live(ctx, lk);
    if (!r) return LV2_ESRCH;
    // The writer itself would wait for its own release.
    if (r->writer == ctx->tid) return LV2_EDEADLK;
    int64_t rc = lv2_wait_result(
        lv2_wait(r, lk, r->gen, lv2_deadline_after(lv2_arg(ctx, 1)), [r] { return r->writer == 0; }));
    // Counted only on LV2_OK, so a timed-out or destroyed wait leaves no holder behind.
    if (rc == LV2_OK) r->readers++;
    return rc;
}

int64_t sys_rwlock_tryrlock(ppu_context* ctx) {
    std::unique_lock<std::mutex> lk;
    lv2_rwlock* r = live(ctx, lk);
    if (!r) return LV2_ESRCH;
    // The writer's own attempt also ends here, with EBUSY rather than the EDEADLK of rlock.
    if (r->writer != 0) return LV2_EBUSY;
    r->readers++;
    return LV2_OK;
}

int64_t sys_rwlock_runlock(ppu_context* ctx) {
    std::unique_lock<std::mutex> lk;
    lv2_rwlock* r = live(ctx, lk);
    if (!r) return LV2_ESRCH;
    if (r->readers <= 0) return LV2_EPERM;
    // Writers need readers at 0, so going from 2 to 1 wakes nobody and going from 1 to 0 wakes the
    // waiters.
    if (--r->readers == 0) r->cond.notify_all();
    return LV2_OK;
}

int64_t sys_rwlock_wlock(ppu_context* ctx) {
    std::unique_lock<std::mutex> lk;
    lv2_rwlock* r = live(ctx, lk);
    if (!r) return LV2_ESRCH;
    uint64_t tid = ctx->tid;
    if (r->writer == tid) return LV2_EDEADLK;
    int64_t rc = lv2_wait_result(lv2_wait(r, lk, r->gen, lv2_deadline_after(lv2_arg(ctx, 1)),
                                      [r] { return r->writer == 0 && r->readers == 0; }));
    if (rc == LV2_OK) r->writer = tid;
    return rc;
}

int64_t sys_rwlock_trywlock(ppu_context* ctx) {
    std::unique_lock<std::mutex> lk;
    lv2_rwlock* r = live(ctx, lk);
    if (!r) return LV2_ESRCH;
    uint64_t tid = ctx->tid;
    if (r->writer == tid) return LV2_EDEADLK;
    if (r->writer != 0 || r->readers != 0) return LV2_EBUSY;
    r->writer = tid;
    return LV2_OK;
}

int64_t sys_rwlock_wunlock(ppu_context* ctx) {
    std::unique_lock<std::mutex> lk;
    lv2_rwlock* r = live(ctx, lk);
    if (!r) return LV2_ESRCH;
    // The zero test matters for a caller whose tid is 0, which would otherwise match a lock
    // without a writer.
    if (r->writer != ctx->tid || r->writer == 0) return LV2_EPERM;
    r->writer = 0;
    // Readers and writers share one condition, and several readers may enter together, so all are
    // woken and each tests its own predicate again.
    r->cond.notify_all();
    return LV2_OK;
}

void sys_rwlock_init(lv2_syscall_fn* table) {
    {
        std::lock_guard<std::mutex> t(s_rwlock_table_lock);
        lv2_reset_table(s_sys_rwlocks_storage, clear_fields);
    }
    table[120] = sys_rwlock_create;
    table[121] = sys_rwlock_destroy;
    table[122] = sys_rwlock_rlock;
    table[123] = sys_rwlock_tryrlock;
    table[124] = sys_rwlock_runlock;
    table[125] = sys_rwlock_wlock;
    table[127] = sys_rwlock_wunlock;
    // This call sits apart from the 120 to 127 group.
    table[148] = sys_rwlock_trywlock;
}
