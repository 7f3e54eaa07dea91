// lv2 semaphores.
#include "runtime/lv2/sys_semaphore.h"

#include <cstdio>
#include <cstring>
#include <mutex>

#include "runtime/core/switches.h"
#include "runtime/lv2/lv2_objects.h"
#include "runtime/lv2/lv2_syscalls.h"

namespace {

// Counting semaphores kept in a static table whose ids start at 1. Creating, destroying and
// resetting go through the table lock, while waiting, posting and reading lock just the one record
// found by lv2_lock_id. A post adds units to the counter and wakes waiters, and each woken waiter
// takes its unit itself once its wait ends, so the counter stays between 0 and the maximum. The
// remaining helpers only print diagnostics and do not affect results.
struct lv2_semaphore : lv2_wait_obj {
    uint8_t name[8];
    uint32_t protocol;
    int32_t value;
    int32_t maximum;
    int32_t waiters;  // threads blocked in wait
};

lv2_static_table<lv2_semaphore, LV2_SEMAPHORE_SLOTS> s_sys_semaphores_storage;
lv2_semaphore* const g_sys_semaphores = s_sys_semaphores_storage.recs();
std::mutex s_sem_table_lock;

// Used by both the table reset and creation. A wait that ends because its semaphore was destroyed
// leaves the waiter count raised, so a reused record must start again from 0 here.
void clear_fields(lv2_semaphore& s) {
    memset(s.name, 0, sizeof s.name);
    s.protocol = 0;
    s.value = 0;
    s.maximum = 0;
    s.waiters = 0;
}

// Looks at the low 32 bits only. An id in range may still name no live semaphore; lv2_lock_id
// decides that.
bool id_in_range(uint64_t id) { return (uint32_t)id >= 1 && (uint32_t)id <= LV2_SEMAPHORE_SLOTS; }

// SEM_BADID: an out-of-range id prints the registers that look like guest
// pointers, once per (id, LR) pair among the first 32 pairs, every time for
// later pairs.
void report_bad_id(const char* op, ppu_context* ctx) {
    static const bool on = PS3_SWITCH("SEM_BADID");
    if (!on) return;
    static std::mutex lock;
    static uint64_t seen[32];
    static uint32_t seen_count;
    uint32_t id = lv2_arg32(ctx, 0), lr = (uint32_t)ctx->lr;
    // Id in the high half, LR in the low half: id 300 called from 0x00012340 gives
    // 0x0000012C00012340.
    uint64_t key = (uint64_t)id << 32 | lr;
    {
        std::lock_guard<std::mutex> lk(lock);
        bool known = false;
        for (uint32_t i = 0; i < seen_count; i++) known |= seen[i] == key;
        if (known) return;
        if (seen_count < 32) seen[seen_count++] = key;
    }
    fprintf(stderr, "[sem-badid] %s id=%u lr=0x%08X tid=%u regs:", op, id, lr, (uint32_t)ctx->tid);
    for (int r = 3; r <= 31; r++) {
        uint32_t w = (uint32_t)ctx->gpr[r];
        if (w >= 0x10000 && w <= 0x1FFFFFFF) fprintf(stderr, " r%d=0x%08X", r, w);
    }
    fputc('\n', stderr);
}

void log_wait(ppu_context* ctx) {
    static const bool waitdbg = PS3_SWITCH("SEM_WAITDBG");
    static const bool semtid = PS3_SWITCH("SEMTID");
    static ps3_cap waitdbg_cap, semtid_cap;
    uint32_t id = lv2_arg32(ctx, 0);
    uint64_t timeout = lv2_arg(ctx, 1);
    if (waitdbg && ps3_cap_first(&waitdbg_cap, 20))
        fprintf(stderr, "[sem] wait(id=%u) tid=%llu\n", id, (unsigned long long)ctx->tid);
    // With SEMTID on, the verbose line is never printed, not even after the cap of 60000 is used
    // up.
    if (semtid) {
        if (ps3_cap_first(&semtid_cap, 60000))
            fprintf(stderr, "[WAIT tid=%llu] semaphore_wait(sem=%u timeout=%llu cia=0x%08X lr=0x%08X)\n",
                    (unsigned long long)ctx->tid, id, (unsigned long long)timeout, (uint32_t)ctx->cia,
                    (uint32_t)ctx->lr);
    } else if (lv2_verbose()) {
        fprintf(stderr, "[WAIT] semaphore_wait(sem=%u timeout=%llu)\n", id, (unsigned long long)timeout);
    }
}

// Hands the result through unchanged, so every exit of the wait call can log a failure in its
// return statement.
int64_t wait_done(ppu_context* ctx, int64_t rc) {
    static const bool errdbg = PS3_SWITCH("SEM_ERRDBG");
    static ps3_cap cap;
    if (rc != LV2_OK && errdbg && ps3_cap_first(&cap, 12))
        fprintf(stderr, "[sem] wait(sem=%u) -> %lld\n", lv2_arg32(ctx, 0), (long long)rc);
    return rc;
}

void log_post(ppu_context* ctx, uint32_t id, int32_t count) {
    static const bool semtid = PS3_SWITCH("SEMTID");
    static const bool semchain = PS3_SWITCH("SEMCHAIN");
    static ps3_cap semtid_cap, plain_cap, chain_cap;
    if (semtid) {
        if (ps3_cap_first(&semtid_cap, 60000))
            fprintf(stderr, "[WAKE tid=%llu] semaphore_post(sem=%u count=%d)\n", (unsigned long long)ctx->tid, id,
                    count);
    } else if (ps3_cap_first(&plain_cap, 40)) {
        fprintf(stderr, "[WAKE] semaphore_post(sem=%u count=%d)\n", id, count);
    }
    if (semchain && id == 3 && ps3_cap_first(&chain_cap, 3))
        fprintf(stderr, "[SEMCHAIN] sem=3 post by tid=%llu\n", (unsigned long long)ctx->tid);
}

}  // namespace

int64_t sys_semaphore_create(ppu_context* ctx) {
    uint64_t out = lv2_arg(ctx, 0);
    // Checked before a record is claimed, so no semaphore is created whose id could not be handed
    // back.
    if (!lv2_out_ok(out, 4)) return LV2_EFAULT;
    int32_t initial = (int32_t)lv2_arg32(ctx, 2), maximum = (int32_t)lv2_arg32(ctx, 3);
    // Both are signed, so 0x80000000 counts as negative and is refused. Initial 2 with maximum 1
    // fails, while initial equal to maximum is allowed.
    if (maximum <= 0 || initial < 0 || initial > maximum) return LV2_EINVAL;
    lv2_attr attr = lv2_in_attr(lv2_arg(ctx, 1), 8);
    uint32_t id = lv2_create(s_sys_semaphores_storage, s_sem_table_lock, [&](lv2_semaphore& s) {
        clear_fields(s);
        memcpy(s.name, attr.name, sizeof s.name);
        s.protocol = attr.protocol;
        s.value = initial;
        s.maximum = maximum;
    });
    if (!id) return LV2_EAGAIN;
    lv2_out_u32(out, id);
    static ps3_cap cap;
    if (ps3_cap_first(&cap, 48)) {
        // The name fills all 8 bytes and may lack a terminator; the ninth byte supplies one.
        char raw[9] = {};
        memcpy(raw, attr.name, 8);
        fprintf(stderr, "[sem] create id=%u name='%.8s' init=%d max=%d id_out=0x%08X lr=0x%08X\n", id, raw, initial,
                maximum, (uint32_t)out, (uint32_t)ctx->lr);
    }
    return LV2_OK;
}

int64_t sys_semaphore_destroy(ppu_context* ctx) {
    return lv2_destroy(s_sys_semaphores_storage, s_sem_table_lock, lv2_arg(ctx, 0));
}

int64_t sys_semaphore_wait(ppu_context* ctx) {
    log_wait(ctx);
    if (!id_in_range(lv2_arg(ctx, 0))) report_bad_id("wait", ctx);
    std::unique_lock<std::mutex> lk;
    lv2_semaphore* s = lv2_lock_id(g_sys_semaphores, LV2_SEMAPHORE_SLOTS, lv2_arg(ctx, 0), lk);
    if (!s) return wait_done(ctx, LV2_ESRCH);
    // Read under the record's lock before blocking, so the wait can tell this semaphore from a
    // later one in the same record.
    uint32_t gen = s->gen;
    lv2_deadline dl = lv2_deadline_after(lv2_arg(ctx, 1));
    // Raised before lv2_wait can let go of the lock, so a post that gets in meanwhile counts this
    // thread among those to wake.
    s->waiters++;
    lv2_wait_end end = lv2_wait(s, lk, gen, dl, [s] { return s->value > 0; });
    // A destroyed record may already belong to a new semaphore.
    if (end == LV2_WAIT_GONE) return wait_done(ctx, LV2_ESRCH);
    s->waiters--;
    // The unit is taken under the same lock that saw the value above 0. A timed-out wait takes
    // none.
    if (end == LV2_WAIT_READY) s->value--;
    return wait_done(ctx, lv2_wait_result(end));
}

int64_t sys_semaphore_trywait(ppu_context* ctx) {
    if (!id_in_range(lv2_arg(ctx, 0))) report_bad_id("trywait", ctx);
    std::unique_lock<std::mutex> lk;
    lv2_semaphore* s = lv2_lock_id(g_sys_semaphores, LV2_SEMAPHORE_SLOTS, lv2_arg(ctx, 0), lk);
    if (!s) return LV2_ESRCH;
    if (s->value <= 0) return LV2_EBUSY;
    s->value--;
    return LV2_OK;
}

int64_t sys_semaphore_post(ppu_context* ctx) {
    uint32_t id = lv2_arg32(ctx, 0);
    int32_t count = (int32_t)lv2_arg32(ctx, 1);
    log_post(ctx, id, count);
    // Comes before the count check: id 0 with count 0 gives LV2_ESRCH, but an unused id in range
    // with count 0 gives LV2_EINVAL.
    if (!id_in_range(id)) {
        report_bad_id("post", ctx);
        return LV2_ESRCH;
    }
    if (count <= 0) return LV2_EINVAL;
    std::unique_lock<std::mutex> lk;
    lv2_semaphore* s = lv2_lock_id(g_sys_semaphores, LV2_SEMAPHORE_SLOTS, id, lk);
    if (!s) return LV2_ESRCH;
    // Widened, so a count near INT32_MAX cannot overflow the sum.
    if ((int64_t)s->value + count > (int64_t)s->maximum) return LV2_EBUSY;
    // All or nothing: with value 3 and maximum 4, a post of 2 was refused above and the value
    // stays 3.
    s->value += count;
    // One wake per unit, and no more than there are waiters: a post of 5 with 2 waiters notifies
    // twice and leaves 3 units once both have taken theirs.
    for (int32_t i = 0, n = count < s->waiters ? count : s->waiters; i < n; i++) s->cond.notify_one();
    return LV2_OK;
}

int64_t sys_semaphore_get_value(ppu_context* ctx) {
    std::unique_lock<std::mutex> lk;
    lv2_semaphore* s = lv2_lock_id(g_sys_semaphores, LV2_SEMAPHORE_SLOTS, lv2_arg(ctx, 0), lk);
    if (!s) return LV2_ESRCH;
    int32_t value = s->value;
    // The value is copied first so the record's lock is not held during the write to guest memory.
    lk.unlock();
    lv2_out_u32(lv2_arg(ctx, 1), (uint32_t)value);
    return LV2_OK;
}

void sys_semaphore_init(lv2_syscall_fn* table) {
    {
        std::lock_guard<std::mutex> t(s_sem_table_lock);
        lv2_reset_table(s_sys_semaphores_storage, clear_fields);
    }
    table[90] = sys_semaphore_create;
    table[91] = sys_semaphore_destroy;
    table[92] = sys_semaphore_wait;
    table[93] = sys_semaphore_trywait;
    table[94] = sys_semaphore_post;
    table[114] = sys_semaphore_get_value;
}
