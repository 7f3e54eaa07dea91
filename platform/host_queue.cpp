// Work queues over threads, one mutex and condition variable per queue.
#include "platform/host_queue.h"

#include <errno.h>
#include <pthread.h>
#include <time.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <string>
#include <system_error>
#include <thread>

#include "platform/host_signal_stack.h"
#include "platform/host_thread.h"

namespace {

struct task {
    host_task_fn fn;
    void* user;
};

// One queue: tasks in order, run by one thread at a time.
struct task_queue {
    std::mutex mu;
    std::condition_variable cv;
    std::deque<task> tasks;  // under mu
    bool stop = false;       // under mu
    std::atomic<pthread_t> runner{};
    std::atomic<bool> has_runner{false};
};

bool on_runner(const task_queue& q) {
    return q.has_runner.load(std::memory_order_acquire) && pthread_equal(q.runner.load(), pthread_self());
}

void set_runner(task_queue* q) {
    q->runner.store(pthread_self());
    q->has_runner.store(true, std::memory_order_release);
}

void push(task_queue* q, host_task_fn fn, void* user) {
    {
        std::lock_guard<std::mutex> lk(q->mu);
        q->tasks.push_back({fn, user});
    }
    q->cv.notify_one();
}

// A task that runs another and then lets its poster go.
struct sync_task {
    host_task_fn fn;
    void* user;
    host_semaphore done;
};

void run_sync(void* p) {
    auto* s = static_cast<sync_task*>(p);
    s->fn(s->user);
    host_semaphore_signal(&s->done);
}

void push_and_wait(task_queue* q, host_task_fn fn, void* user) {
    sync_task s{fn, user, {}};
    host_semaphore_init(&s.done, 0);
    push(q, run_sync, &s);
    host_semaphore_wait(&s.done);
    host_semaphore_destroy(&s.done);
}

// --- Main queue ---

struct timer_slot {
    bool used = false;
    uint64_t interval = 0;
    uint64_t deadline = 0;
    host_task_fn fn = nullptr;
    void* user = nullptr;
};

// Never destroyed: its thread may still wait on it while the process ends.
task_queue& s_main = *new task_queue;
bool s_main_adopted = false;  // under s_main.mu
bool s_main_started = false;  // under s_main.mu: a thread of its own runs it
timer_slot s_timers[k_host_timers_max];  // under s_main.mu
host_clock s_clock{nullptr, nullptr};    // under s_main.mu

uint64_t mono_ns(void*) {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (uint64_t)ts.tv_sec * 1000000000ull + (uint64_t)ts.tv_nsec;
}

uint64_t now_locked() { return s_clock.now_ns ? s_clock.now_ns(s_clock.user) : mono_ns(nullptr); }

// The due timer with the earliest deadline, or -1; *next gets the earliest
// deadline of all (UINT64_MAX when none runs).
int due_timer_locked(uint64_t now, uint64_t* next) {
    int due = -1;
    *next = UINT64_MAX;
    for (int i = 0; i < k_host_timers_max; i++) {
        const timer_slot& t = s_timers[i];
        if (!t.used) continue;
        if (t.deadline <= now && (due < 0 || t.deadline < s_timers[due].deadline)) due = i;
        if (t.deadline < *next) *next = t.deadline;
    }
    return due;
}

// Runs the main queue on the calling thread until stopped: due timers
// first, then the waiting tasks, one at a time. A stop ends one run (the
// one it finds, or the next), so the queue can run again after it.
void main_loop() {
    std::unique_lock<std::mutex> lk(s_main.mu);
    while (!s_main.stop) {
        uint64_t now = now_locked(), next;
        const int due = due_timer_locked(now, &next);
        if (due >= 0) {
            timer_slot& t = s_timers[due];
            t.deadline += t.interval;
            if (t.deadline <= now) t.deadline = now + t.interval;  // missed runs become one
            const task run = {t.fn, t.user};
            lk.unlock();
            run.fn(run.user);
            lk.lock();
            continue;
        }
        if (!s_main.tasks.empty()) {
            const task run = s_main.tasks.front();
            s_main.tasks.pop_front();
            lk.unlock();
            run.fn(run.user);
            lk.lock();
            continue;
        }
        if (next == UINT64_MAX)
            s_main.cv.wait(lk);
        else
            s_main.cv.wait_for(lk, std::chrono::nanoseconds(next - now));
    }
    s_main.stop = false;
}

// Without an adopted main thread, the first use starts one of its own.
void ensure_main_locked() {
    if (s_main_adopted || s_main_started) return;
    s_main_started = true;
    std::thread([] {
        host_signal_stack_install();
        host_thread_set_name("main queue");
        set_runner(&s_main);
        main_loop();
    }).detach();
}

// --- Serial queues ---

struct serial_slot {
    task_queue q;
    std::thread thread;
    bool live = false;  // under s_serial_lock
};

std::mutex s_serial_lock;
// Never destroyed, like the main queue: a queue still running at exit keeps
// its thread.
serial_slot* const s_serial = new serial_slot[k_host_serial_queues_max];

// The slot of a live id, or null. The slot stays valid while the caller
// holds no lock: destroy only frees it after its thread has ended, and a
// post racing a destroy is the caller's mistake.
serial_slot* serial_find(int id) {
    if (id < 1 || id > k_host_serial_queues_max) return nullptr;
    std::lock_guard<std::mutex> lk(s_serial_lock);
    return s_serial[id - 1].live ? &s_serial[id - 1] : nullptr;
}

void serial_loop(task_queue* q) {
    std::unique_lock<std::mutex> lk(q->mu);
    for (;;) {
        q->cv.wait(lk, [q] { return q->stop || !q->tasks.empty(); });
        if (q->tasks.empty()) return;  // stopped and drained
        const task run = q->tasks.front();
        q->tasks.pop_front();
        lk.unlock();
        run.fn(run.user);
        lk.lock();
    }
}

}  // namespace

bool host_main_queue_adopt(void) {
    std::lock_guard<std::mutex> lk(s_main.mu);
    if (s_main_started) return false;
    if (s_main_adopted) return on_runner(s_main);
    s_main_adopted = true;
    set_runner(&s_main);
    return true;
}

void host_main_queue_run(void) {
    if (!on_runner(s_main)) return;
    main_loop();
    // The stop ended this run; another run goes on until another stop.
    std::lock_guard<std::mutex> lk(s_main.mu);
    s_main.stop = false;
}

void host_main_queue_stop(void) {
    {
        std::lock_guard<std::mutex> lk(s_main.mu);
        s_main.stop = true;
    }
    s_main.cv.notify_all();
}

bool host_main_queue_is_main_thread(void) { return on_runner(s_main); }

void host_main_queue_post(host_task_fn fn, void* user) {
    {
        std::lock_guard<std::mutex> lk(s_main.mu);
        ensure_main_locked();
        s_main.tasks.push_back({fn, user});
    }
    s_main.cv.notify_one();
}

void host_main_queue_post_sync(host_task_fn fn, void* user) {
    if (on_runner(s_main)) {
        fn(user);
        return;
    }
    {
        std::lock_guard<std::mutex> lk(s_main.mu);
        ensure_main_locked();
    }
    push_and_wait(&s_main, fn, user);
}

void host_main_queue_set_clock(const host_clock* clock) {
    {
        std::lock_guard<std::mutex> lk(s_main.mu);
        s_clock = clock ? *clock : host_clock{nullptr, nullptr};
    }
    s_main.cv.notify_one();
}

int host_timer_start(uint64_t interval_ns, host_task_fn fn, void* user) {
    if (!interval_ns || !fn) return 0;
    if (interval_ns < 1000000) interval_ns = 1000000;
    int id = 0;
    {
        std::lock_guard<std::mutex> lk(s_main.mu);
        for (int i = 0; i < k_host_timers_max && !id; i++) {
            if (s_timers[i].used) continue;
            s_timers[i] = {true, interval_ns, now_locked() + interval_ns, fn, user};
            id = i + 1;
        }
        if (id) ensure_main_locked();
    }
    s_main.cv.notify_one();
    return id;
}

void host_timer_cancel(int id) {
    if (id < 1 || id > k_host_timers_max) return;
    std::lock_guard<std::mutex> lk(s_main.mu);
    s_timers[id - 1].used = false;
}

int host_serial_queue_create(const char* name) {
    std::lock_guard<std::mutex> lk(s_serial_lock);
    for (int i = 0; i < k_host_serial_queues_max; i++) {
        serial_slot& s = s_serial[i];
        if (s.live) continue;
        s.q.stop = false;
        s.q.has_runner.store(false, std::memory_order_relaxed);
        std::string label = name ? name : "serial queue";
        try {
            s.thread = std::thread([q = &s.q, label] {
                host_signal_stack_install();
                host_thread_set_name(label.c_str());
                set_runner(q);
                serial_loop(q);
            });
        } catch (const std::system_error&) {
            return 0;
        }
        s.live = true;
        return i + 1;
    }
    return 0;
}

bool host_serial_queue_post(int id, host_task_fn fn, void* user) {
    serial_slot* s = serial_find(id);
    if (!s) return false;
    push(&s->q, fn, user);
    return true;
}

bool host_serial_queue_post_sync(int id, host_task_fn fn, void* user) {
    serial_slot* s = serial_find(id);
    if (!s) return false;
    if (on_runner(s->q))
        fn(user);
    else
        push_and_wait(&s->q, fn, user);
    return true;
}

void host_serial_queue_destroy(int id) {
    serial_slot* s = serial_find(id);
    if (!s || on_runner(s->q)) return;  // not from one of its own tasks
    {
        std::lock_guard<std::mutex> lk(s->q.mu);
        s->q.stop = true;
    }
    s->q.cv.notify_all();
    if (s->thread.joinable()) s->thread.join();
    std::lock_guard<std::mutex> lk(s_serial_lock);
    s->live = false;
}

void host_semaphore_init(host_semaphore* s, unsigned value) { sem_init(&s->sem, 0, value); }
void host_semaphore_destroy(host_semaphore* s) { sem_destroy(&s->sem); }
void host_semaphore_signal(host_semaphore* s) { sem_post(&s->sem); }

void host_semaphore_wait(host_semaphore* s) {
    while (sem_wait(&s->sem) != 0 && errno == EINTR) {
    }
}

bool host_semaphore_wait_ns(host_semaphore* s, uint64_t timeout_ns) {
    // Absolute on the real-time clock, the one sem_timedwait takes.
    timespec at;
    clock_gettime(CLOCK_REALTIME, &at);
    const uint64_t ns = (uint64_t)at.tv_nsec + timeout_ns % 1000000000ull;
    at.tv_sec += (time_t)(timeout_ns / 1000000000ull + ns / 1000000000ull);
    at.tv_nsec = (long)(ns % 1000000000ull);
    for (;;) {
        if (sem_timedwait(&s->sem, &at) == 0) return true;
        if (errno != EINTR) return false;
    }
}

void host_once(host_once_flag* once, host_task_fn fn, void* user) {
    std::call_once(once->flag, [fn, user] { fn(user); });
}
