// lv2 condition variables.
#include "runtime/lv2/sys_cond.h"

#include <cstdio>
#include <cstring>

#include "runtime/core/switches.h"
#include "runtime/lv2/lv2_objects.h"
#include "runtime/lv2/lv2_syscalls.h"
#include "runtime/lv2/sys_mutex.h"

namespace {

// Lives on the waiting thread's stack for the length of its wait.
struct cond_waiter {
    cond_waiter* next;
    // Set once by a signal, under the condition's guard. It is what the wait tests, so a wake-up
    // meant for another waiter does not end it.
    uint32_t signalled;
};

// The guard, host condition variable and generation used below come from lv2_wait_obj; this adds
// the bound mutex and the waiter list.
struct lv2_cond : lv2_wait_obj {
    uint32_t mutex_id;
    uint8_t name[8];
    cond_waiter* waiters;  // oldest first; under guard
};

lv2_static_table<lv2_cond, LV2_COND_SLOTS> s_sys_conds_storage;
lv2_cond* const g_sys_conds = s_sys_conds_storage.recs();
std::mutex s_table_lock;

void clear_fields(lv2_cond& c) {
    c.mutex_id = 0;
    memset(c.name, 0, sizeof c.name);
    c.waiters = nullptr;
}

bool sync_log(void) {
    static const bool on = PS3_SWITCH("PS3_SYNCLOG") || PS3_SWITCH("COMPAT_SYNCLOG");
    return on;
}

// PS3_COND_PEEK: a guest address (hexadecimal) whose word every wait prints.
uint64_t peek_address(void) {
    static const uint64_t ea = [] {
        const char* v = ps3_env_text("PS3_COND_PEEK");
        // Parsed once, on the first wait. 0 means off, so guest address 0 cannot be watched.
        return v && *v ? strtoull(v, nullptr, 16) : 0ull;
    }();
    return ea;
}

void unlink_waiter(lv2_cond* c, cond_waiter* w) {
    // p points at the link itself, so removing the first waiter needs no special case. The caller
    // holds the guard.
    for (cond_waiter** p = &c->waiters; *p; p = &(*p)->next) {
        if (*p == w) {
            *p = w->next;
            return;
        }
    }
}

int64_t signal(ppu_context* ctx, bool all) {
    std::unique_lock<std::mutex> lk;
    lv2_cond* c = lv2_lock_id(g_sys_conds, LV2_COND_SLOTS, lv2_arg(ctx, 0), lk);
    if (!c) return LV2_ESRCH;
    bool marked = false;
    for (cond_waiter* w = c->waiters; w; w = w->next) {
        // A marked waiter stays listed until its thread runs again. With A and B waiting, a second
        // signal that comes before A wakes must skip A and mark B, or it would be lost.
        if (w->signalled) continue;
        w->signalled = 1;
        marked = true;
        if (!all) break;
    }
    // The waiters share one host condition variable, so waking a single thread could pick one that
    // is not marked. With nobody waiting the signal is not remembered.
    if (marked) c->cond.notify_all();
    return LV2_OK;
}

}  // namespace

int64_t sys_cond_create(ppu_context* ctx) {
    uint64_t out = lv2_arg(ctx, 0), attr = lv2_arg(ctx, 2);
    uint32_t mutex_id = lv2_arg32(ctx, 1);
    // Checked before the record is made, so a bad address leaves no condition behind whose id the
    // guest never learns.
    if (!lv2_out_ok(out, 4)) return LV2_EFAULT;
    if (!lv2_mutex_in_use(mutex_id)) return LV2_ESRCH;
    uint8_t name[8];
    lv2_in_name8(attr ? attr + 8 : 0, name);
    uint32_t id = lv2_create(s_sys_conds_storage, s_table_lock, [&](lv2_cond& c) {
        clear_fields(c);
        c.mutex_id = mutex_id;
        memcpy(c.name, name, sizeof name);
    });
    if (!id) return LV2_EAGAIN;
    lv2_out_u32(out, id);
    if (sync_log()) {
        char text[9];
        lv2_name8_text(name, text);
        fprintf(stderr, "[SYNC] cond_create id=%u name='%s' mutex=%u id_at=0x%08X lr=0x%08X\n", id, text,
                mutex_id, (uint32_t)out, (uint32_t)ctx->lr);
    }
    return LV2_OK;
}

int64_t sys_cond_destroy(ppu_context* ctx) {
    return lv2_destroy(s_sys_conds_storage, s_table_lock, lv2_arg(ctx, 0),
                       [](lv2_cond& c) { return c.waiters ? LV2_EBUSY : LV2_OK; });
}

int64_t sys_cond_wait(ppu_context* ctx) {
    uint32_t id = lv2_arg32(ctx, 0);
    if (uint64_t ea = peek_address()) {
        uint32_t v = lv2_in_u32(ea);
        fprintf(stderr, "[PEEK] [0x%08X]=%u (0x%08X) at cond_wait(cond=%u)\n", (uint32_t)ea, v, v, id);
    }
    std::unique_lock<std::mutex> lk;
    lv2_cond* c = lv2_lock_id(g_sys_conds, LV2_COND_SLOTS, id, lk);
    if (!c) return LV2_ESRCH;
    uint32_t mutex_id = c->mutex_id;
    uint64_t tid = ctx->tid;
    int32_t depth = 0;
    // The guard is already held here, and a signaller needs it, so no signal can slip in between
    // giving up the mutex and joining the list. depth keeps the lock count for the reacquire.
    if (int64_t rc = lv2_mutex_release_all(mutex_id, tid, &depth)) return rc;

    cond_waiter self{nullptr, 0};
    cond_waiter** tail = &c->waiters;
    while (*tail) tail = &(*tail)->next;
    *tail = &self;

    lv2_wait_end end = lv2_wait(c, lk, c->gen, lv2_deadline_after(lv2_arg(ctx, 1)),
                                [&self] { return self.signalled != 0; });
    // Needed however the wait ended: self is on this stack frame, and a link left in the list
    // would dangle.
    unlink_waiter(c, &self);
    // Dropped before taking the mutex back: its owner may be calling signal, which needs this
    // guard, and the two threads would block each other.
    lk.unlock();

    // A failed reacquire hides the wait's own result, time-out included.
    if (int64_t rc = lv2_mutex_reacquire(mutex_id, tid, depth)) return rc;
    return lv2_wait_result(end);
}

int64_t sys_cond_signal(ppu_context* ctx) { return signal(ctx, false); }
int64_t sys_cond_signal_all(ppu_context* ctx) { return signal(ctx, true); }
int64_t sys_cond_signal_to(ppu_context* ctx) { return signal(ctx, true); }

void sys_cond_init(lv2_syscall_fn* table) {
    {
        std::lock_guard<std::mutex> t(s_table_lock);
        lv2_reset_table(s_sys_conds_storage, clear_fields);
    }
    table[105] = sys_cond_create;
    table[106] = sys_cond_destroy;
    table[107] = sys_cond_wait;
    table[108] = sys_cond_signal;
    table[109] = sys_cond_signal_all;
    table[110] = sys_cond_signal_to;
}
