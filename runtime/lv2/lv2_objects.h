// The pattern every lv2 object family follows: fixed tables of records with
// identifier = index + 1, result codes, timeouts, out-values written to the
// guest, and one waiting policy.
//
// Waiting policy, shared by every family whose threads block on an object:
// - A record's host mutex and condition live in the static table and are
//   never destroyed, so a waiter can always touch them, whatever happens to
//   the object meanwhile.
// - Every destruction bumps the record's generation under its guard. A
//   waiter remembers the generation it started with and, on every wake-up,
//   leaves when the record is no longer in use or no longer that generation
//   (the identifier may already name a new object).
// - Destroying an object wakes all its waiters; they return the family's
//   error (ESRCH unless the family says otherwise).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <new>

#include "runtime/core/cell_result.h"
#include "runtime/core/ppu_context.h"

// Handler results: 0 or the 32-bit lv2 code, sign-extended to 64 bits as it
// reaches r3.
constexpr int64_t LV2_OK = cell_ctx_code(CELL_OK);
constexpr int64_t LV2_EAGAIN = cell_ctx_code(CELL_EAGAIN);
constexpr int64_t LV2_EINVAL = cell_ctx_code(CELL_EINVAL);
constexpr int64_t LV2_ENOSYS = cell_ctx_code(CELL_ENOSYS);
constexpr int64_t LV2_ENOMEM = cell_ctx_code(CELL_ENOMEM);
constexpr int64_t LV2_ESRCH = cell_ctx_code(CELL_ESRCH);
constexpr int64_t LV2_EDEADLK = cell_ctx_code(CELL_EDEADLK);
constexpr int64_t LV2_EPERM = cell_ctx_code(CELL_EPERM);
constexpr int64_t LV2_EBUSY = cell_ctx_code(CELL_EBUSY);
constexpr int64_t LV2_ETIMEDOUT = cell_ctx_code(CELL_ETIMEDOUT);
constexpr int64_t LV2_EFAULT = cell_ctx_code(CELL_EFAULT);
constexpr int64_t LV2_ECANCELED = cell_ctx_code(CELL_ECANCELED);
constexpr int64_t LV2_EISCONN = cell_ctx_code(CELL_EISCONN);
constexpr int64_t LV2_ENOTCONN = cell_ctx_code(CELL_ENOTCONN);

// Argument registers of a handler.
static inline uint64_t lv2_arg(const ppu_context* ctx, int n) { return ctx->gpr[3 + n]; }
static inline uint32_t lv2_arg32(const ppu_context* ctx, int n) { return (uint32_t)ctx->gpr[3 + n]; }

// ---- Timeouts -----------------------------------------------------------

// Longest timeout honoured, in microseconds (about 8.9 years); longer ones
// are treated as this, so the deadline arithmetic never overflows.
constexpr uint64_t LV2_TIMEOUT_CAP_US = 0xFFFFFFFFFFFFull;

// An absolute deadline on the monotonic clock, or none.
struct lv2_deadline {
    bool limited;
    std::chrono::steady_clock::time_point at;
};

// Timeout in microseconds to deadline; 0 means no limit.
lv2_deadline lv2_deadline_after(uint64_t timeout_us);

// ---- Out-values ---------------------------------------------------------

// Big-endian out-values at a guest out-pointer, through the checked range
// helper. False, with nothing written, for a pointer of 0 or a range outside
// guest memory.
bool lv2_out_u32(uint64_t ea, uint32_t value);
bool lv2_out_u64(uint64_t ea, uint64_t value);
// Whether `size` bytes at a guest out-pointer can be written: not for 0 or a
// range outside guest memory. A create call tests its out-pointer with it
// before it makes anything, so that a bad one costs no table entry.
bool lv2_out_ok(uint64_t ea, uint64_t size);
// Big-endian guest words read through the range helper; 0 when outside.
uint32_t lv2_in_u32(uint64_t ea);
uint64_t lv2_in_u64(uint64_t ea);

// An attribute name: 8 raw bytes at ea (zero when ea is 0 or outside).
void lv2_in_name8(uint64_t ea, uint8_t out[8]);
// The 8 name bytes as printable text (a 0 byte ends it, bytes outside 0x20 to
// 0x7E become '.'), NUL-terminated.
void lv2_name8_text(const uint8_t name[8], char out[9]);
// A NUL-terminated guest string copied into out (at most cap - 1 characters,
// stopping at the end of guest memory), always terminated.
void lv2_in_cstr(uint64_t ea, char* out, uint32_t cap);

// The attribute record a creator reads once: u32 protocol at +0, the u32 at
// +4 (a queue's or flag's type, a mutex's recursive word) and an 8-byte name
// at name_offset. All zero for a null pointer.
struct lv2_attr {
    uint32_t protocol;
    uint32_t word4;
    uint8_t name[8];
};
lv2_attr lv2_in_attr(uint64_t ea, uint32_t name_offset);

// ---- Records and waiting ------------------------------------------------

// Head of every record a thread may wait on.
struct lv2_wait_obj {
    std::atomic<uint32_t> in_use{0};  // changed only under guard (and the table lock)
    uint32_t gen = 0;                 // bumped by every destruction, under guard
    std::mutex guard;
    std::condition_variable cond;
};

// Storage for a table of N records that is constructed before main and never
// destroyed: threads may still wait on its host objects while the process
// exits, so no static destructor may release them.
template <typename Rec, uint32_t N>
class lv2_static_table {
public:
    lv2_static_table() {
        for (uint32_t i = 0; i < N; i++) new (raw_ + i * sizeof(Rec)) Rec();
    }
    Rec* recs() { return std::launder(reinterpret_cast<Rec*>(raw_)); }
    Rec& operator[](uint32_t i) { return recs()[i]; }
    static constexpr uint32_t size = N;
    // Every record below this index is in use; under the table lock.
    uint32_t free_hint = 0;

private:
    alignas(Rec) unsigned char raw_[sizeof(Rec) * N];
};

// Record for identifier id in a table of n records, when id is in range and
// the record is in use (looked at without any lock; callers re-check under
// the record's guard). Identifiers are the low 32 bits of the argument.
template <typename Rec>
static inline Rec* lv2_find(Rec* recs, uint32_t n, uint64_t id) {
    uint32_t i = (uint32_t)id;
    if (i < 1 || i > n) return nullptr;
    Rec* r = &recs[i - 1];
    return r->in_use.load(std::memory_order_acquire) ? r : nullptr;
}

// Index of the first record not in use, or -1; under the table lock.
template <typename Rec>
static inline int lv2_first_free(Rec* recs, uint32_t n) {
    for (uint32_t i = 0; i < n; i++)
        if (!recs[i].in_use.load(std::memory_order_relaxed)) return (int)i;
    return -1;
}

// Takes the guard of a record found by lv2_find and confirms under it that
// the record is still in use; false (guard released) otherwise.
static inline bool lv2_lock_live(lv2_wait_obj* o, std::unique_lock<std::mutex>& lk) {
    lk = std::unique_lock<std::mutex>(o->guard);
    if (o->in_use.load(std::memory_order_relaxed)) return true;
    lk.unlock();
    return false;
}

// Ends a record's life under its guard: not in use, next generation, every
// waiter woken.
static inline void lv2_retire_locked(lv2_wait_obj* o) {
    o->in_use.store(0, std::memory_order_release);
    o->gen++;
    o->cond.notify_all();
}

// Brings a record into use under its guard (caller holds the table lock).
static inline void lv2_activate_locked(lv2_wait_obj* o) { o->in_use.store(1, std::memory_order_release); }

enum lv2_wait_end {
    LV2_WAIT_READY,      // the predicate holds
    LV2_WAIT_TIMED_OUT,  // the deadline passed first
    LV2_WAIT_GONE,       // the object was destroyed
};

// Waits on the record's condition under its held guard until ready() holds,
// the deadline passes or the object of generation gen is destroyed. The
// predicate is looked at once more after a timeout, so a state made ready at
// that moment still counts; spurious wake-ups are harmless.
template <typename Ready>
static inline lv2_wait_end lv2_wait(lv2_wait_obj* o, std::unique_lock<std::mutex>& lk, uint32_t gen,
                                    const lv2_deadline& dl, Ready ready) {
    for (;;) {
        if (o->gen != gen || !o->in_use.load(std::memory_order_relaxed)) return LV2_WAIT_GONE;
        if (ready()) return LV2_WAIT_READY;
        if (!dl.limited) {
            o->cond.wait(lk);
        } else if (o->cond.wait_until(lk, dl.at) == std::cv_status::timeout) {
            if (o->gen != gen || !o->in_use.load(std::memory_order_relaxed)) return LV2_WAIT_GONE;
            return ready() ? LV2_WAIT_READY : LV2_WAIT_TIMED_OUT;
        }
    }
}

// The handler result of a wait: OK, ETIMEDOUT, or `gone` for a destroyed
// object.
static inline int64_t lv2_wait_result(lv2_wait_end end, int64_t gone = LV2_ESRCH) {
    switch (end) {
    case LV2_WAIT_READY: return LV2_OK;
    case LV2_WAIT_TIMED_OUT: return LV2_ETIMEDOUT;
    case LV2_WAIT_GONE: break;
    }
    return gone;
}

// Looks identifier id up and takes the record's guard: the record, or null
// (guard not held) when it is out of range or not in use.
template <typename Rec>
static inline Rec* lv2_lock_id(Rec* recs, uint32_t n, uint64_t id, std::unique_lock<std::mutex>& lk) {
    Rec* r = lv2_find(recs, n, id);
    return r && lv2_lock_live(r, lk) ? r : nullptr;
}

// Creation: under the table lock, the first record not in use (the lowest
// free identifier) is filled by fill(rec) under its guard and brought into
// use. Its identifier, or 0 when the table is full.
template <typename Table, typename Fill>
static inline uint32_t lv2_create(Table& t, std::mutex& table_lock, Fill fill) {
    std::lock_guard<std::mutex> table(table_lock);
    uint32_t i = t.free_hint;
    while (i < Table::size && t[i].in_use.load(std::memory_order_relaxed)) i++;
    if (i == Table::size) {
        t.free_hint = i;
        return 0;
    }
    std::lock_guard<std::mutex> lk(t[i].guard);
    fill(t[i]);
    lv2_activate_locked(&t[i]);
    t.free_hint = i + 1;
    return i + 1;
}

// Destruction: under the table lock and the record's guard, when busy(rec)
// gives 0 the record is retired (its waiters wake). ESRCH for an identifier
// not in use, else busy's answer.
template <typename Table, typename Busy>
static inline int64_t lv2_destroy(Table& t, std::mutex& table_lock, uint64_t id, Busy busy) {
    std::lock_guard<std::mutex> table(table_lock);
    auto* r = lv2_find(t.recs(), Table::size, id);
    if (!r) return LV2_ESRCH;
    std::lock_guard<std::mutex> lk(r->guard);
    if (int64_t rc = busy(*r)) return rc;
    lv2_retire_locked(r);
    uint32_t i = (uint32_t)id - 1;
    if (i < t.free_hint) t.free_hint = i;
    return LV2_OK;
}
template <typename Table>
static inline int64_t lv2_destroy(Table& t, std::mutex& table_lock, uint64_t id) {
    return lv2_destroy(t, table_lock, id, [](auto&) { return LV2_OK; });
}

// Resets every record of a table at start (caller holds the table lock): no
// longer in use, next generation.
template <typename Table, typename Clear>
static inline void lv2_reset_table(Table& t, Clear clear) {
    for (uint32_t i = 0; i < Table::size; i++) {
        std::lock_guard<std::mutex> lk(t[i].guard);
        lv2_retire_locked(&t[i]);
        clear(t[i]);
    }
    t.free_hint = 0;
}

// ---- Logging ------------------------------------------------------------

// The kernel's verbose rule: PS3_VERBOSE unset means on when standard error
// is not a terminal; set means on unless empty or beginning with '0'.
bool lv2_verbose(void);
