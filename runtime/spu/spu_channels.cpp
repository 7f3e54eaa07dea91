// SPU channels, mailboxes, the channel wait and the atomic lock-line
// commands.
#include "runtime/spu/spu_channels.h"

#include <pthread.h>
#include <sched.h>
#include <time.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "runtime/core/compat/win32.h"
#include "runtime/core/diag_hooks.h"
#include "runtime/core/host_clock.h"
#include "runtime/core/switches.h"
#include "runtime/core/vm.h"
#include "runtime/core/vm_lockline.h"
#include "runtime/core/vm_stamp.h"
#include "runtime/spu/spu_ch_diag.h"
#include "runtime/spu/spu_diag.h"
#include "runtime/spu/spu_driver.h"
#include "runtime/spu/spu_lockline.h"
#include "runtime/spu/spu_lockstep.h"
#include "runtime/spu/spu_mfc.h"
#include "runtime/spu/spu_profile.h"
#include "runtime/spu/spu_raw.h"
#include "runtime/spu/spu_taskset.h"
#include "runtime/spu/sys_spu.h"

// Emulates the SPU's channel reads, writes and counts on the host, with the sleeping and waking
// behind them. A read passes the shutdown and halt checks, sleeps in spu_ch_wait if blocking
// applies, polls the count briefly and then takes the value. Producers change a ring or the event
// bits and then call spu_ch_wake, which advances the generation sleepers watch. Writes to channel
// 21 run the four atomic commands at once on the calling thread, under the lock line lock, and
// hand the others to the MFC. Each context holds its wait lock and wake record in pointer slots
// that are filled on first use and emptied by spu_ch_release.
uint32_t g_spu_force_ch_block = 0;
// Called with the line address after a successful atomic put; null means no hook.
spu_line_commit_hook_fn g_spu_line_commit_hook = nullptr;
// Counts PUTLLC attempts on committed memory, whether they succeed or not.
uint32_t g_spu_putllc_count = 0;
// Counts the attempts among them that hit the line named by g_barrier_sync_watch, again whatever
// the result.
uint32_t g_spu_putllc_sync_hit = 0;

namespace {

// The wake record: a waiter samples `generation` under the mutex before it
// lets go of its own lock and sleeps until it changes.
struct wait_record {
    pthread_mutex_t mutex;
    pthread_cond_t cond;
    uint32_t generation;
};

// Wake records and locks made and not yet freed.
std::atomic<uint32_t> s_wait_objects{0};

// The object in `slot`, made on first use; the loser of a race to install
// one frees its copy. Null when none can be made.
template <typename T, typename Init, typename Fini>
T* lazy(void** slot, Init init, Fini fini) {
    // The acquire load pairs with the release in the exchange below, so a thread that sees the
    // pointer also sees the initialised object behind it.
    void* cur = __atomic_load_n(slot, __ATOMIC_ACQUIRE);
    if (__builtin_expect(cur != nullptr, 1)) return static_cast<T*>(cur);
    // Zeroed memory gives a wake record its starting generation of 0; init only sets up the
    // pthread parts.
    T* mine = static_cast<T*>(calloc(1, sizeof(T)));
    if (!mine) return nullptr;
    init(mine);
    void* expected = nullptr;
    if (__atomic_compare_exchange_n(slot, &expected, (void*)mine, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE)) {
        s_wait_objects.fetch_add(1, std::memory_order_relaxed);
        return mine;
    }
    fini(mine);
    free(mine);
    // The failed exchange stored the winner's pointer in `expected`, so both threads end up using
    // the same object.
    return static_cast<T*>(expected);
}

// Frees the object in `slot`, if any, and empties the slot.
template <typename T, typename Fini>
void unmake(void** slot, Fini fini) {
    // Taking the pointer out with one exchange means that two callers cannot both free the same
    // object. Nobody may still be waiting on it or holding it, since pthread objects must not be
    // destroyed while in use.
    T* cur = static_cast<T*>(__atomic_exchange_n(slot, nullptr, __ATOMIC_ACQ_REL));
    if (!cur) return;
    fini(cur);
    free(cur);
    s_wait_objects.fetch_sub(1, std::memory_order_relaxed);
}

void record_fini(wait_record* r) {
    pthread_cond_destroy(&r->cond);
    pthread_mutex_destroy(&r->mutex);
}

void rwlock_fini(pthread_rwlock_t* l) { pthread_rwlock_destroy(l); }

wait_record* record_of(void** slot) {
    return lazy<wait_record>(
        slot,
        [](wait_record* r) {
            pthread_condattr_t a;
            pthread_condattr_init(&a);
            // The deadline in SleepConditionVariableSRW is taken from the monotonic clock, and the
            // condition must measure against the same one. It also keeps changes to the wall clock
            // from stretching or cutting a wait.
            pthread_condattr_setclock(&a, CLOCK_MONOTONIC);
            pthread_cond_init(&r->cond, &a);
            pthread_condattr_destroy(&a);
            pthread_mutex_init(&r->mutex, nullptr);
        },
        record_fini);
}

pthread_rwlock_t* rwlock_of(void** slot) {
    return lazy<pthread_rwlock_t>(
        slot, [](pthread_rwlock_t* l) { pthread_rwlock_init(l, nullptr); }, rwlock_fini);
}

// The generation changes under the mutex, so a sleeper either notes the new value or is already
// waiting and gets the broadcast. Only inequality matters, so the counter may wrap.
void record_wake(wait_record* r) {
    pthread_mutex_lock(&r->mutex);
    r->generation++;
    pthread_cond_broadcast(&r->cond);
    pthread_mutex_unlock(&r->mutex);
}

// A snapshot: other threads can push or pop as soon as the ring's lock is released.
uint32_t ring_count(spu_channel_ring* r) {
    spu_ring_lock(r);
    uint32_t n = r->count;
    spu_ring_unlock(r);
    return n;
}

uint32_t events(const spu_context* ctx) { return __atomic_load_n(&ctx->event_status, __ATOMIC_RELAXED); }

// Reads sleep when the switch or the global flag asks for it, and for any SPU that belongs to a
// group. For the rest, spu_ch_wait returns at once and the read relies on poll_count alone.
bool blocking_applies(const spu_context* ctx) {
    return PS3_SWITCH("SPU_CH_BLOCK") || __atomic_load_n(&g_spu_force_ch_block, __ATOMIC_RELAXED) != 0 ||
           ctx->group_id != 0;
}

// Tells whether a read could go ahead now. Checking channel 0 can itself raise the
// lost-reservation event, because that loss is found by comparing memory. Channels without a case
// are always ready and so never sleep.
bool channel_ready(spu_context* ctx, int channel) {
    switch (channel) {
    case 0:
        if (ctx->event_mask & SPU_EVENT_LOST_RESERVATION) spu_resv_lost_poll(ctx);
        return (ctx->event_mask & events(ctx)) != 0;
    case 3: return ring_count(&ctx->snr1) != 0;
    case 4: return ring_count(&ctx->snr2) != 0;
    case 29: return ctx->svc_reply_count != 0 || ring_count(&ctx->in_mbox) != 0;
    default: return true;
    }
}

uint32_t decrementer(spu_context* ctx) {
    uint64_t now = ps3_mono_ns();
    // A zero base means the decrementer has not been started; the first read starts it and returns
    // dec_value unchanged.
    if (ctx->dec_base_ns == 0) ctx->dec_base_ns = now;
    // Whole seconds and the remainder are scaled separately because multiplying all the
    // nanoseconds by 79800000 would overflow 64 bits after about 231 seconds. After 1.5 s the two
    // parts are 79800000 and 39900000, so 119700000 is subtracted. The cast lets the result wrap
    // below zero as a 32-bit counter.
    uint64_t e = now - ctx->dec_base_ns, s = e / 1000000000ull, r = e - s * 1000000000ull;
    return (uint32_t)((uint64_t)ctx->dec_value - (s * 79800000ull + (r * 79800000ull) / 1000000000ull));
}

// Channel 29's count, with the halt of an empty inbox and the throttle of
// the image whose empty-inbox polls would spin.
uint32_t inbox_count(spu_context* ctx) {
    uint32_t queued = ring_count(&ctx->in_mbox);
    if (ctx->halt_on_empty_inbox && ctx->svc_reply_count == 0 && queued == 0) spu_halt(ctx);
    if (ctx->group_id && ctx->image_id == g_spu_profile.inbox_poll_image &&
        (ctx->pc == g_spu_profile.inbox_poll_pc[0] || ctx->pc == g_spu_profile.inbox_poll_pc[1]) &&
        ctx->svc_reply_count == 0 && queued == 0) {
        AcquireSRWLockExclusive(&ctx->ch_wait_lock);
        // Checked again under the wait lock, since a word may have arrived since the first count.
        // The sleep lasts at most 2 ms, so even a missed wake costs little, and the queue is then
        // counted afresh.
        if (ctx->svc_reply_count == 0 && ring_count(&ctx->in_mbox) == 0)
            SleepConditionVariableSRW(&ctx->ch_wait_cond, &ctx->ch_wait_lock, 2);
        ReleaseSRWLockExclusive(&ctx->ch_wait_lock);
        queued = ring_count(&ctx->in_mbox);
    }
    return (uint32_t)ctx->svc_reply_count + queued;
}

// Polls the count before a read, yielding now and then, so that data that
// arrives soon is read without a sleep.
void poll_count(spu_context* ctx, int channel) {
    // Gives up after 256 counts and lets the read go ahead even if nothing came. It yields on
    // rounds 1, 33, 65 and so on up to 225. Going through spu_rchcnt means that the inbox halt and
    // throttle apply here and that the diagnostics count these polls.
    for (uint32_t n = 1; n <= 256; n++) {
        if (spu_rchcnt(ctx, channel) != 0) return;
        if (n == 1 || (n - 1) % 32 == 0) sched_yield();
    }
}

// Callers release the lock line lock first, so the taskset code and the hook run without it.
void line_committed(uint32_t line) {
    spu_taskset_line_committed(line);
    if (spu_line_commit_hook_fn f = __atomic_load_n(&g_spu_line_commit_hook, __ATOMIC_ACQUIRE)) f(line);
}

// ~0u cannot be a line address, whose low seven bits are zero, so the first GETLLAR of a thread
// always starts a new run.
thread_local uint32_t t_spin_line = ~0u;
thread_local uint32_t t_spin_count = 0;

// Counts GETLLARs of one line in a row on this thread; touching another line starts again from 0.
// The first GETLLAR of a run sets the count to 0, so the report comes with the 4000001st. Testing
// for equality keeps it from repeating on every later one.
void spin_note(spu_context* ctx, uint32_t line, const uint8_t* g) {
    if (line != t_spin_line) {
        t_spin_line = line;
        t_spin_count = 0;
        return;
    }
    if (++t_spin_count != 4000000) return;
    fprintf(stderr,
            "[spu-spin] img=%d pc=0x%05X lr=0x%05X GETLLAR ea=0x%08X x4M; line: %02X%02X%02X%02X %02X%02X%02X%02X "
            "%02X%02X%02X%02X %02X%02X%02X%02X\n",
            ctx->image_id, ctx->pc & 0x3FFFF, ctx->gpr[0][0] & 0x3FFFF, line, g[0], g[1], g[2], g[3], g[4], g[5],
            g[6], g[7], g[8], g[9], g[10], g[11], g[12], g[13], g[14], g[15]);
}

// The four atomic commands. The LS side ignores the low seven bits of
// MFC_LSA, as the platform does, so the line never reaches past the LS.
void atomic_command(spu_context* ctx, uint32_t op) {
    // Both addresses are cut to 128-byte boundaries: an effective address of 0x10A5 works on the
    // line at 0x1080.
    const uint32_t line = ctx->mfc_eal & ~0x7Fu;
    uint8_t* ls = ctx->ls_ptr + (ctx->mfc_lsa & 0x3FF80);
    if (!mfc_guest_committable(line, 128)) {
        static ps3_cap s_cap;
        if (ps3_cap_first(&s_cap, 16))
            fprintf(stderr, "[spu-atomic] cmd=0x%X ea=0x%08X pc=0x%05X img=%d uncommitted -- skipped\n", op,
                    ctx->mfc_eal, ctx->pc & 0x3FFFF, ctx->image_id);
        // A load from uncommitted memory reads as zeros and leaves no valid reservation, so a
        // PUTLLC after it fails. The put commands write nothing and report failure, the
        // unconditional ones included.
        if (op == MFC_GETLLAR) {
            memset(ls, 0, 128);
            spu_lockline_lock();
            ctx->resv_ea = line;
            __atomic_store_n(&ctx->resv_valid, 0u, __ATOMIC_RELAXED);
            spu_lockline_unlock();
            ctx->atomic_status = SPU_ATOMIC_GETLLAR;
        } else {
            ctx->atomic_status = SPU_ATOMIC_FAILED;
        }
        return;
    }
    uint8_t* g = vm_host_range(line, 128);
    if (op == MFC_GETLLAR) {
        xq_lockstep_tick(ctx);
        spu_lockline_lock();
        // The reservation, both copies and the valid flag are set under one hold of the lock. The
        // second copy is needed because the guest program edits the one in its local store, while
        // PUTLLC must compare with what was first read.
        spu_coh_reserve(ctx, line);
        memcpy(ls, g, 128);
        memcpy(ctx->resv_line, g, 128);
        ctx->resv_ea = line;
        __atomic_store_n(&ctx->resv_valid, 1u, __ATOMIC_RELAXED);
        ctx->atomic_status = SPU_ATOMIC_GETLLAR;
        ctx->getllar_count++;
        spin_note(ctx, line, g);
        spu_lockline_unlock();
        return;
    }
    if (op == MFC_PUTLLC) {
        __atomic_fetch_add(&g_spu_putllc_count, 1u, __ATOMIC_RELAXED);
        // A zero watch means none is set; otherwise it is rounded down to its line before the
        // comparison.
        uint32_t watch = __atomic_load_n(&g_barrier_sync_watch, __ATOMIC_RELAXED);
        if (watch && (watch & ~0x7Fu) == line) __atomic_fetch_add(&g_spu_putllc_sync_hit, 1u, __ATOMIC_RELAXED);
        spu_lockline_lock();
        // Needs a live reservation on this very line and unchanged contents. The byte comparison
        // also catches a store that changed the line without clearing resv_valid. It looks at
        // contents only, so a line rewritten with the same bytes still passes.
        bool ok = __atomic_load_n(&ctx->resv_valid, __ATOMIC_RELAXED) && ctx->resv_ea == line &&
                  memcmp(g, ctx->resv_line, 128) == 0;
        // The reservation is used up whether the store succeeds or not, so a retry has to start
        // with a new GETLLAR.
        __atomic_store_n(&ctx->resv_valid, 0u, __ATOMIC_RELAXED);
        if (ok) {
            // The guard check runs before the copy, while the guest line still holds its old
            // bytes. The stamp and the notice to other reservations follow the copy, all before
            // the lock is released.
            spu_lockguard_check(ctx, line, ls, 128, "PUTLLC");
            memcpy(g, ls, 128);
            ps3_guest_stamp(line, 128);
            spu_coh_notify_write(line);
        }
        ctx->atomic_status = ok ? SPU_ATOMIC_PUTLLC_OK : SPU_ATOMIC_FAILED;
        spu_lockline_unlock();
        if (ok) line_committed(line);
        return;
    }
    // PUTLLUC and PUTQLLUC: unconditional; the writer's own reservation of
    // the line is lost like anyone's.
    spu_lockline_lock();
    spu_lockguard_check(ctx, line, ls, 128, "PUTLLUC");
    memcpy(g, ls, 128);
    ps3_guest_stamp(line, 128);
    spu_coh_notify_write(line);
    __atomic_store_n(&ctx->resv_valid, 0u, __ATOMIC_RELAXED);
    ctx->atomic_status = SPU_ATOMIC_PUTLLUC;
    spu_lockline_unlock();
    line_committed(line);
}

// Brackets the command for the diagnostics. The line is computed exactly as in atomic_command, so
// the address the diagnostics compare is the one the command uses. Both calls run outside the lock
// line lock.
void traced_atomic_command(spu_context* ctx, uint32_t op) {
    const uint32_t line = ctx->mfc_eal & ~0x7Fu;
    spu_ch_diag_atomic_before(ctx, op, line);
    atomic_command(ctx, op);
    spu_ch_diag_atomic_after(ctx, op, line);
}

bool is_atomic(uint32_t op) {
    return op == MFC_GETLLAR || op == MFC_PUTLLC || op == MFC_PUTLLUC || op == MFC_PUTQLLUC;
}

// A taskset being shut down under the SPU ends its run here.
bool shut_down_under(spu_context* ctx) {
    // The status is set before the halt, and the true result tells the channel call to do nothing
    // more.
    if (__builtin_expect(!spu_taskset_current_shutting_down(), 1)) return false;
    ctx->status = 2;
    spu_halt(ctx);
    return true;
}

void out_mbox_write(spu_context* ctx, uint32_t value) {
    static const bool dbg = PS3_SWITCH("SPU_DBG_MBOX");
    static ps3_cap s_dbg_cap;
    if (dbg && ps3_cap_first(&s_dbg_cap, 24))
        fprintf(stderr, "[spu-outmbox] img=%d spu=%u pc=0x%05X value=0x%08X\n", ctx->image_id, ctx->spu_id,
                ctx->pc & 0x3FFFF, value);
    // A raw SPU's outbound mailbox holds one word: the write waits until
    // the PPU has read the last, giving its lockstep turn up meanwhile.
    if (ctx->ls_ptr != ctx->ls && ring_count(&ctx->out_mbox) != 0) {
        xq_lockstep_block_begin(ctx);
        // Besides an emptied mailbox, a status of 0 or a stop request ends the wait, so a stopped
        // SPU does not hang here; the word is pushed in either case.
        while (ring_count(&ctx->out_mbox) != 0 && __atomic_load_n(&ctx->status, __ATOMIC_RELAXED) != 0 &&
               !spu_stop_requested(ctx))
            sched_yield();
        xq_lockstep_block_end(ctx);
    }
    spu_ring_push(&ctx->out_mbox, value);
}

void out_intr_mbox_write(spu_context* ctx, uint32_t value) {
    // A raw SPU's words are interrupt-mailbox words, never event-port sends.
    if (!spu_raw_owns(ctx))
        if (spu_user_event_hook_fn f = __atomic_load_n(&g_spu_user_event_hook, __ATOMIC_ACQUIRE))
            if (f(ctx, value)) return;
    spu_ring_push(&ctx->out_intr_mbox, value);
    if (spu_out_mbox_hook_fn f = __atomic_load_n(&g_spu_out_mbox_hook, __ATOMIC_ACQUIRE))
        f(ctx->group_id, ctx->spu_id, 1, value);
}

}  // namespace

// The Win32 call on top of a pthread lock. The slot is just a pointer that starts null, so a
// zeroed context needs no setup before its first use.
void AcquireSRWLockExclusive(void** lock) {
    if (pthread_rwlock_t* l = rwlock_of(lock)) pthread_rwlock_wrlock(l);
}

void ReleaseSRWLockExclusive(void** lock) {
    if (pthread_rwlock_t* l = rwlock_of(lock)) pthread_rwlock_unlock(l);
}

// Returns 1 when a wake arrived and 0 on timeout, with the caller's lock held again either way. If
// no record can be made it returns 0 at once and never lets go of the lock.
int SleepConditionVariableSRW(void** cond, void** lock, uint32_t milliseconds) {
    wait_record* r = record_of(cond);
    if (!r) return 0;
    timespec deadline{};
    if (milliseconds != 0xFFFFFFFFu) {
        // The deadline is an absolute time, so spurious wake-ups do not lengthen the wait.
        // Nanoseconds must stay below one second: 10 ms added at 995000000 gives 1005000000, which
        // becomes one more second and 5000000.
        clock_gettime(CLOCK_MONOTONIC, &deadline);
        deadline.tv_sec += milliseconds / 1000;
        deadline.tv_nsec += (long)(milliseconds % 1000) * 1000000L;
        if (deadline.tv_nsec >= 1000000000L) {
            deadline.tv_sec++;
            deadline.tv_nsec -= 1000000000L;
        }
    }
    pthread_mutex_lock(&r->mutex);
    // Noted under the mutex before the caller's lock is released. A waker that acts after the
    // release must first get this mutex, so its increment cannot slip in unseen before the sleep.
    const uint32_t noted = r->generation;
    ReleaseSRWLockExclusive(lock);
    while (r->generation == noted) {
        if (milliseconds == 0xFFFFFFFFu) pthread_cond_wait(&r->cond, &r->mutex);
        else if (pthread_cond_timedwait(&r->cond, &r->mutex, &deadline) != 0) break;
    }
    // Judged by the generation and not by the wait's return code, so a wake that arrives just as
    // the time runs out still counts.
    const bool woken = r->generation != noted;
    // Released before the caller's lock is taken again. Otherwise a thread that holds that lock
    // and calls a wake would wait for this mutex while this thread waits for its lock.
    pthread_mutex_unlock(&r->mutex);
    AcquireSRWLockExclusive(lock);
    if (woken) return 1;
    SetLastError(ERROR_TIMEOUT);
    return 0;
}

// Without a record nobody sleeps: a sleeper makes the record before it
// notes the generation, so a wake before that has no one to reach.
void WakeAllConditionVariable(void** cond) {
    if (auto* r = static_cast<wait_record*>(__atomic_load_n(cond, __ATOMIC_ACQUIRE))) record_wake(r);
}

void spu_ch_wake(spu_context* ctx) {
    if (ctx) WakeAllConditionVariable(&ctx->ch_wait_cond);
}

// Call it only when no thread can still wait on this context or wake it. The slots are left null,
// so a context that is used again simply makes new objects.
void spu_ch_release(spu_context* ctx) {
    unmake<wait_record>(&ctx->ch_wait_cond, record_fini);
    unmake<pthread_rwlock_t>(&ctx->ch_wait_lock, rwlock_fini);
}

uint32_t spu_ch_wait_objects(void) { return s_wait_objects.load(std::memory_order_relaxed); }

// The bits are set before the wake; the other way round, a waiter could look, find nothing and go
// back to sleep.
void spu_event_raise(spu_context* ctx, uint32_t bits) {
    __atomic_fetch_or(&ctx->event_status, bits, __ATOMIC_RELAXED);
    spu_ch_wake(ctx);
}

uint32_t spu_channel_read(spu_channel_ring* ring) { return spu_ring_pop(ring); }

void spu_resv_lost_poll(spu_context* ctx) {
    // Does nothing unless the event is enabled and a reservation is held, so callers may call it
    // freely.
    if (!(ctx->event_mask & SPU_EVENT_LOST_RESERVATION) || !__atomic_load_n(&ctx->resv_valid, __ATOMIC_RELAXED) ||
        ctx->resv_ea == 0)
        return;
    const uint8_t* g = vm_host_range(ctx->resv_ea, 128);
    if (!g || memcmp(g, ctx->resv_line, 128) == 0) return;
    // Dropping the reservation along with raising the event makes each loss count once; the next
    // poll returns early.
    __atomic_store_n(&ctx->resv_valid, 0u, __ATOMIC_RELAXED);
    __atomic_fetch_or(&ctx->event_status, SPU_EVENT_LOST_RESERVATION, __ATOMIC_RELAXED);
}

void spu_ch_wait(spu_context* ctx, int channel) {
    if (!blocking_applies(ctx)) return;
    // Only the event, signal and inbox channels can sleep; reads of the others go straight on.
    if (channel != 0 && channel != 3 && channel != 4 && channel != 29) return;
    if (channel_ready(ctx, channel)) return;
    static ps3_cap s_blocks;
    uint64_t k = s_blocks.count.fetch_add(1, std::memory_order_relaxed);
    // The first 50 blocks are all reported, then one in 512: those with k at 561, 1073 and so on.
    if (k < 50 || (k - 50) % 512 == 511)
        fprintf(stderr, "[ch-block] spu=%X pc=0x%05X op=%s ch=%u evstat=0x%X evmask=0x%X\n", ctx->spu_id,
                ctx->pc & 0x3FFFF, "rdch", (unsigned)channel, events(ctx), ctx->event_mask);
    // The status reads 8 for the length of the wait and goes back to 1 after it. The lockstep turn
    // is given up for the same stretch, so that this SPU does not hold it while asleep.
    __atomic_store_n(&ctx->status, 8, __ATOMIC_RELAXED);
    xq_lockstep_block_begin(ctx);
    const uint64_t start = ps3_mono_ns();
    uint64_t report_ms = 2000;
    // Data or a stop request ends the wait; a wake only shortens a slice.
    while (!channel_ready(ctx, channel) && !spu_stop_requested(ctx)) {
        AcquireSRWLockExclusive(&ctx->ch_wait_lock);
        // Checked again under the lock, just before sleeping. The 10 ms slice bounds the delay
        // when a wake is missed. It also matters for a lost reservation caused by a store that
        // wakes nobody, since only the next check finds it.
        if (!channel_ready(ctx, channel) && !spu_stop_requested(ctx))
            SleepConditionVariableSRW(&ctx->ch_wait_cond, &ctx->ch_wait_lock, 10);
        ReleaseSRWLockExclusive(&ctx->ch_wait_lock);
        uint64_t waited = (ps3_mono_ns() - start) / 1000000ull;
        if (waited >= report_ms) {
            fprintf(stderr,
                    "[ch-wait] spu=%X pc=0x%05X ch=%u waited=%llums evstat=0x%X evmask=0x%X resv[valid=%d ea=0x%08X]\n",
                    ctx->spu_id, ctx->pc & 0x3FFFF, (unsigned)channel, (unsigned long long)waited, events(ctx),
                    ctx->event_mask, (int)__atomic_load_n(&ctx->resv_valid, __ATOMIC_RELAXED), ctx->resv_ea);
            // Moves to the next multiple of 2000 ms beyond the time waited, skipping any that were
            // passed: 2005 gives 4000 and 7100 gives 8000.
            report_ms = waited / 2000 * 2000 + 2000;
        }
    }
    xq_lockstep_block_end(ctx);
    __atomic_store_n(&ctx->status, 1, __ATOMIC_RELAXED);
}

namespace {

// Inbound channels give the number of words waiting, while the outbound mailboxes give 1 only when
// empty. Channel 21 gives the free places out of 16 in the command queue. Channels without a case
// answer 1, so a program that polls them never waits.
uint32_t count_of(spu_context* ctx, int channel) {
    switch (channel) {
    case 0:
        spu_resv_lost_poll(ctx);
        return (ctx->event_mask & events(ctx)) != 0 ? 1 : 0;
    case 3: return ring_count(&ctx->snr1);
    case 4: return ring_count(&ctx->snr2);
    case 21: return 16 - mfc_for(ctx)->queued;
    case 25: return ctx->list_stall_status != 0 ? 1 : 0;
    case 28: return ring_count(&ctx->out_mbox) == 0 ? 1 : 0;
    case 29: return inbox_count(ctx);
    case 30: return ring_count(&ctx->out_intr_mbox) == 0 ? 1 : 0;
    default: return 1;
    }
}

}  // namespace

uint32_t spu_rchcnt(spu_context* ctx, int channel) {
    const uint32_t n = count_of(ctx, channel);
    // Recorded after counting, so the diagnostics see the state the count left, such as a
    // lost-reservation event it has just raised.
    if (__builtin_expect(spu_ch_diag_on(), 0)) spu_ch_diag_count(ctx, channel, n);
    return n;
}

spu_q spu_rdch(spu_context* ctx, int channel) {
    spu_q q{};
    if (__builtin_expect(spu_ch_diag_on(), 0)) spu_ch_diag_read_ch(ctx, channel);
    if (shut_down_under(ctx)) return q;
    // A read of an empty inbox halts where its count would: nobody else
    // is left to fill it.
    if (channel == 29 && ctx->halt_on_empty_inbox && ctx->svc_reply_count == 0 && ring_count(&ctx->in_mbox) == 0)
        spu_halt(ctx);
    // Channel 0 sleeps only with a nonzero event mask, since with an empty mask no event could end
    // the wait.
    if (channel == 3 || channel == 4 || channel == 29 || (channel == 0 && ctx->event_mask != 0)) {
        spu_ch_wait(ctx, channel);
        // A stop request that ended the wait ends the run too.
        if (spu_stop_requested(ctx)) spu_halt(ctx);
    }
    // Also covers contexts for which blocking does not apply. After a wait that ended with data,
    // the first count normally returns at once.
    if (channel == 0 || channel == 3 || channel == 4 || channel == 29) poll_count(ctx, channel);
    if (channel == 9 || channel == 12 || (channel >= 16 && channel <= 27)) mfc_for(ctx);
    uint32_t v = 0;
    switch (channel) {
    case 0:
        // Polled once more so that a reservation lost since the wait shows in this value. The read
        // returns every raised bit, selected by the mask or not, and clears none; writing channel
        // 2 does that.
        spu_resv_lost_poll(ctx);
        v = events(ctx);
        break;
    case 3: v = spu_channel_read(&ctx->snr1); break;
    case 4: v = spu_channel_read(&ctx->snr2); break;
    case 8: v = decrementer(ctx); break;
    case 11: v = ctx->event_mask; break;
    case 12: v = ctx->mfc_tag_mask; break;
    case 13: v = ctx->int_enabled & 1; break;
    case 15: v = ctx->srr0; break;
    case 24: v = ctx->mfc_tag_status; break;
    case 25:
        v = ctx->list_stall_status;
        // Reading clears the status, so the count of channel 25 falls back to 0 until another
        // stall is recorded.
        ctx->list_stall_status = 0;
        break;
    case 27: v = ctx->atomic_status; break;
    case 29:
        // Service replies are delivered before words from the mailbox, and inbox_count adds both.
        // The replies sit in a ring of four, so position 5 reads entry 1.
        if (ctx->svc_reply_count > 0) {
            v = ctx->svc_reply[ctx->svc_reply_pos & 3];
            ctx->svc_reply_pos++;
            ctx->svc_reply_count--;
        } else {
            v = spu_channel_read(&ctx->in_mbox);
        }
        break;
    default: break;
    }
    // The value goes into word 0 and the other three words stay zero.
    q.w[0] = v;
    return q;
}

void spu_wrch(spu_context* ctx, int channel, uint64_t lanes01, uint64_t lanes23) {
    (void)lanes23;
    // The channel value is the low 32 bits of the first argument.
    const uint32_t value = (uint32_t)lanes01;
    if (__builtin_expect(spu_ch_diag_on(), 0)) spu_ch_diag_write_ch(ctx, channel, value);
    if (shut_down_under(ctx)) return;
    switch (channel) {
    case 1: ctx->event_mask = value; break;
    case 2:
        // Under the lock line, where other threads raise 0x400.
        spu_lockline_lock();
        // Acknowledges the events whose bits are set in the value and keeps the others: status
        // 0x401 with 0x400 written leaves 0x1.
        __atomic_fetch_and(&ctx->event_status, ~value, __ATOMIC_RELAXED);
        spu_lockline_unlock();
        break;
    case 7:
        // The value and its start time are set together, because decrementer() subtracts the time
        // since the base from this value.
        ctx->dec_value = value;
        ctx->dec_base_ns = ps3_mono_ns();
        break;
    case 14: ctx->srr0 = value; break;
    case 21:
        // The command is the low 16 bits of the value. Atomic commands never enter the MFC queue:
        // they finish before this write returns, so their status can be read straight afterwards.
        if (!is_atomic(value & 0xFFFF)) mfc_channel_write(mfc_for(ctx), ctx, channel, value);
        else if (__builtin_expect(!spu_ch_diag_on(), 1)) atomic_command(ctx, value & 0xFFFF);
        else traced_atomic_command(ctx, value & 0xFFFF);
        break;
    case 23:
        mfc_channel_write(mfc_for(ctx), ctx, channel, value);
        // The event follows the MFC write, so an SPU woken by it finds the request already handed
        // over. Writing 0 raises nothing.
        if (value != 0 && (ctx->event_mask & SPU_EVENT_TAG_UPDATE)) spu_event_raise(ctx, SPU_EVENT_TAG_UPDATE);
        break;
    case 9: case 12: case 16: case 17: case 18: case 19: case 20: case 22: case 24: case 25: case 26: case 27:
        // Only channel 26 passes this context's MFC; the others pass null and the context alone.
        mfc_channel_write(channel == 26 ? mfc_for(ctx) : nullptr, ctx, channel, value);
        break;
    case 28: out_mbox_write(ctx, value); break;
    case 30: out_intr_mbox_write(ctx, value); break;
    default: break;
    }
}
