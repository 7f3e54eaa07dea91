// lv2 timers and the registrar of the timer and time calls.
#include "runtime/lv2/sys_timer.h"

#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "platform/host_signal_stack.h"
#include "runtime/lv2/lv2_objects.h"
#include "runtime/lv2/lv2_syscalls.h"
#include "runtime/lv2/sys_event.h"
#include "runtime/lv2/sys_time.h"

namespace {

// guard and cond (from lv2_wait_obj) are shared with the timer thread.
struct lv2_timer : lv2_wait_obj {
    // Orders start, stop and destroy of this timer, one at a time; taken
    // before the table lock and before guard.
    std::mutex ctl;
    uint32_t running = 0;  // under ctl
    pthread_t thread{};    // under ctl
    uint64_t period = 0;   // written before the thread starts
    // Under guard.
    bool stop = false;
    uint32_t queue = 0;
    // The connected queue's generation; 0 while the id named no live queue,
    // and then the first queue found live under the id is the one connected.
    uint32_t queue_gen = 0;
    uint64_t source = 0, data1 = 0, data2 = 0;
    uint64_t next_expiry = 0;  // monotonic microseconds
};

}  // namespace

// Timer threads may still run while the process exits, so the records are
// never destroyed.
static lv2_static_table<lv2_timer, SYS_TIMER_SLOTS> g_sys_timers;
static std::mutex s_timer_table_mtx;  // orders claims and releases of records

// Looks the timer up and takes its ctl; null (nothing held) when it is not a
// live timer, also when it was destroyed meanwhile.
static lv2_timer* timer_lock(uint64_t id, std::unique_lock<std::mutex>& ctl) {
    lv2_timer* t = lv2_find(g_sys_timers.recs(), SYS_TIMER_SLOTS, id);
    if (!t) return nullptr;
    ctl = std::unique_lock<std::mutex>(t->ctl);
    if (t->in_use.load(std::memory_order_acquire)) return t;
    ctl.unlock();
    return nullptr;
}

// Without a catch-up: every wait is a full period from the end of the last
// one. An expiry delivers only into a live queue; a full queue drops the
// event but the expiry still counts. A timer connected to an id before its
// queue exists delivers from the first expiry that finds the queue in use.
static void* timer_main(void* arg) {
    lv2_timer* t = static_cast<lv2_timer*>(arg);
    host_signal_stack_install();
    std::unique_lock<std::mutex> lk(t->guard);
    for (;;) {
        if (t->stop) return nullptr;
        lv2_deadline dl = lv2_deadline_after(t->period);
        if (t->cond.wait_until(lk, dl.at, [t] { return t->stop; })) return nullptr;
        uint32_t queue = t->queue;
        if (queue >= 1 && queue <= LV2_EVENT_QUEUE_SLOTS && !t->queue_gen)
            t->queue_gen = sys_event_queue_generation(queue);
        uint32_t gen = t->queue_gen;
        bool live = queue >= 1 && queue <= LV2_EVENT_QUEUE_SLOTS && gen && sys_event_queue_generation(queue) == gen;
        if (!live) continue;
        uint64_t source = t->source, data1 = t->data1, data2 = t->data2, expiry = t->next_expiry;
        t->next_expiry += t->period;
        lk.unlock();
        // The queue may have been destroyed (and its id reused) meanwhile.
        sys_event_queue_push_by_id_gen(queue, gen, source, data1, data2, expiry);
        lk.lock();
    }
}

// Ends a running timer's thread and waits for it; with ctl held.
static void timer_stop_locked(lv2_timer* t) {
    if (!t->running) return;
    {
        std::lock_guard<std::mutex> lk(t->guard);
        t->stop = true;
        t->cond.notify_all();
    }
    pthread_join(t->thread, nullptr);
    t->running = 0;
}

int64_t sys_timer_create(ppu_context* ctx) {
    if (!lv2_out_ok(lv2_arg(ctx, 0), 4)) return LV2_EFAULT;
    uint32_t id = lv2_create(g_sys_timers, s_timer_table_mtx, [](lv2_timer& t) {
        t.stop = false;
        t.queue = 0;
        t.queue_gen = 0;
        t.source = t.data1 = t.data2 = 0;
        t.next_expiry = 0;
        t.period = 0;
    });
    if (id == 0) return LV2_EAGAIN;
    lv2_out_u32(lv2_arg(ctx, 0), id);
    return LV2_OK;
}

int64_t sys_timer_destroy(ppu_context* ctx) {
    std::unique_lock<std::mutex> ctl;
    lv2_timer* t = timer_lock(lv2_arg(ctx, 0), ctl);
    if (!t) return LV2_ESRCH;
    timer_stop_locked(t);
    return lv2_destroy(g_sys_timers, s_timer_table_mtx, lv2_arg(ctx, 0));
}

int64_t sys_timer_start(ppu_context* ctx) {
    uint64_t period = lv2_arg(ctx, 2);
    std::unique_lock<std::mutex> ctl;
    lv2_timer* t = timer_lock(lv2_arg(ctx, 0), ctl);
    if (!t) return LV2_ESRCH;
    if (t->running) return LV2_EBUSY;
    if (period == 0) return LV2_EINVAL;  // one-shot timers are not supported
    t->period = period;
    {
        std::lock_guard<std::mutex> lk(t->guard);
        t->next_expiry = sys_time_monotonic_us() + period;
        t->stop = false;
    }
    if (pthread_create(&t->thread, nullptr, timer_main, t) != 0) return LV2_EAGAIN;
    t->running = 1;
    return LV2_OK;
}

int64_t sys_timer_stop(ppu_context* ctx) {
    std::unique_lock<std::mutex> ctl;
    lv2_timer* t = timer_lock(lv2_arg(ctx, 0), ctl);
    if (!t) return LV2_ESRCH;
    timer_stop_locked(t);
    return LV2_OK;
}

int64_t sys_timer_connect_event_queue(ppu_context* ctx) {
    uint32_t queue = lv2_arg32(ctx, 1);
    std::unique_lock<std::mutex> lk;
    lv2_timer* t = lv2_lock_id(g_sys_timers.recs(), SYS_TIMER_SLOTS, lv2_arg(ctx, 0), lk);
    if (!t || queue < 1 || queue > LV2_EVENT_QUEUE_SLOTS) return LV2_ESRCH;
    t->queue = queue;
    t->queue_gen = sys_event_queue_generation(queue);
    t->source = lv2_arg(ctx, 2);
    t->data1 = lv2_arg(ctx, 3);
    t->data2 = lv2_arg(ctx, 4);
    return LV2_OK;
}

int64_t sys_timer_disconnect_event_queue(ppu_context* ctx) {
    std::unique_lock<std::mutex> lk;
    lv2_timer* t = lv2_lock_id(g_sys_timers.recs(), SYS_TIMER_SLOTS, lv2_arg(ctx, 0), lk);
    if (!t) return LV2_ESRCH;
    t->queue = 0;
    t->queue_gen = 0;
    return LV2_OK;
}

void sys_timer_init(lv2_syscall_fn* table) {
    for (uint32_t i = 0; i < SYS_TIMER_SLOTS; i++) {
        std::lock_guard<std::mutex> ctl(g_sys_timers[i].ctl);
        timer_stop_locked(&g_sys_timers[i]);
    }
    {
        std::lock_guard<std::mutex> lock(s_timer_table_mtx);
        lv2_reset_table(g_sys_timers, [](lv2_timer&) {});
    }
    table[70] = sys_timer_create;
    table[71] = sys_timer_destroy;
    table[73] = sys_timer_start;
    table[74] = sys_timer_stop;
    table[75] = sys_timer_connect_event_queue;
    table[76] = sys_timer_disconnect_event_queue;
    table[141] = sys_timer_usleep;
    table[142] = sys_timer_sleep;
    table[144] = sys_time_get_timezone;
    table[145] = sys_time_get_current_time;
    table[147] = sys_time_get_timebase_frequency;
}
