// The cellSpurs queues, LF queues and barriers: guest records that SPU code
// changes under lock-line reservations beside the host's pushes and pops.
#include "runtime/hle/spurs/cellSpurs_queue.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "runtime/core/cell_result.h"
#include "runtime/core/switches.h"
#include "runtime/core/vm.h"
#include "runtime/core/vm_access.h"
#include "runtime/core/vm_lockline.h"
#include "runtime/hle/spurs/cellSpurs.h"
#include "runtime/hle/spurs/spurs_bytes.h"
#include "runtime/hle/spurs/spurs_jobchain.h"
#include "runtime/hle/spurs/spurs_taskset.h"
#include "runtime/hle/spurs/sync_lines.h"

// ---- Queues, LF queues and barriers ---------------------------------------------------------
//
// The guest's 128-byte queue record (big-endian): +0x00 s16 pop copy,
// +0x04 u16 any-to-any cursors (first bits 10..14, mark 5..9, end 0..4),
// +0x06 s16 pop, +0x08 s16 push copy, +0x0E s16 push, +0x10 element size,
// +0x14 depth, +0x18 u64 buffer (bit 0: any to any), +0x24 direction,
// +0x32 the any-to-any wait list (15 x {workload, task}), +0x70 u64 owner.
// SPU code changes the same record under lock-line reservations, so pushes
// and pops read and update the indices inside the lock line. Indices run
// from 0 to 2 x depth - 1; every one read from the guest is checked before
// it addresses the buffer.

namespace {

constexpr uint32_t k_queue_size = 128;
constexpr int32_t k_queue_depth_max = 16384;
constexpr uint32_t k_a2a_cursors = 30;
constexpr uint32_t k_a2a_entries = 15;

struct spurs_queue_ref {
    uint32_t ea;
    uint8_t* rec;
    uint32_t size;
    int32_t depth;
    uint32_t buffer;
    uint8_t* elems;  // the whole buffer, size x depth bytes
};

int16_t rds16(const uint8_t* p) { return (int16_t)spurs_rd16(p); }

bool index_ok(int32_t v, int32_t depth) { return v >= 0 && v < 2 * depth; }

int32_t element_count(int32_t push, int32_t pop, int32_t depth) {
    const int32_t n = push - pop;
    return n < 0 ? n + 2 * depth : n;
}

// The buffer of `depth` elements of `size` bytes at `buffer`: its host
// bytes, or null when the shape is invalid or any byte lies outside guest
// memory.
uint8_t* queue_buffer(uint32_t buffer, uint32_t size, int64_t depth) {
    if (!buffer || !size || depth < 1 || depth > k_queue_depth_max) return nullptr;
    return vm_host_range(buffer, (uint64_t)size * (uint64_t)depth);
}

// The queue at `ea` with its shape read: 0, or the code for a null,
// misaligned or absent record, or an invalid shape.
uint32_t queue_at(uint64_t ea, spurs_queue_ref* q) {
    if (!spurs_lo32(ea)) return CELL_SPURS_TASK_ERROR_NULL_POINTER;
    if (ea & 127) return CELL_SPURS_TASK_ERROR_ALIGN;
    q->ea = spurs_lo32(ea);
    q->rec = vm_host_range(q->ea, k_queue_size);
    if (!q->rec) return CELL_SPURS_TASK_ERROR_NULL_POINTER;
    q->size = spurs_rd32(q->rec + 0x10);
    q->depth = (int32_t)spurs_rd32(q->rec + 0x14);
    q->buffer = (uint32_t)spurs_rd64(q->rec + 0x18) & ~1u;
    q->elems = queue_buffer(q->buffer, q->size, q->depth);
    return q->elems ? CELL_OK : CELL_SPURS_TASK_ERROR_INVAL;
}

// Under the lock line, after host stores into [ea, ea + len).
void notify_range(uint64_t ea, uint64_t len) {
    for (uint64_t line = ea & ~127ull; line < ea + len; line += 128)
        if (spu_coh_is_reserved((uint32_t)line)) spu_coh_notify_write((uint32_t)line);
}

struct a2a_task {
    uint32_t taskset;
    uint32_t task;
};

// The taskset a wait-list entry of workload `wid` names: the owner itself,
// or the workload's data word in the owning CellSpurs. 0 when invalid.
uint32_t a2a_taskset(uint64_t owner64, uint32_t wid) {
    const uint32_t owner = (uint32_t)owner64;
    uint32_t ts = owner;
    if (owner & 0xF) {
        const uint8_t* data =
            vm_host_range((uint64_t)(owner & ~0xFu) + SPURS_RECORD_WORKLOAD_INFO + 8 + 0x20ull * wid, 8);
        if (!data) return 0;
        ts = (uint32_t)spurs_rd64(data);
    }
    if (ts < 1 || ts > 0xFFFFFF80u || !vm_host_range(ts, 128)) return 0;
    return ts;
}

// Under the lock line: the tasks an any-to-any push serves and the new
// cursor byte at 0x04; 0 or 0x8041072F, nothing changed.
uint32_t a2a_collect(const spurs_queue_ref& q, int32_t next, a2a_task* tasks, uint32_t* n_out, uint8_t* byte4) {
    const uint16_t cur = spurs_rd16(q.rec + 0x04);
    const uint32_t end = cur & 31, mark = (cur >> 5) & 31;
    uint32_t first = (cur >> 10) & 31;
    if (end >= k_a2a_cursors || mark >= k_a2a_cursors || first >= k_a2a_cursors) return CELL_SPURS_TASK_ERROR_STAT;
    const int32_t pop = rds16(q.rec + 0x06);
    if (!index_ok(pop, q.depth)) return CELL_SPURS_TASK_ERROR_STAT;
    const int32_t listed = (int32_t)((end + k_a2a_cursors - first) % k_a2a_cursors);
    const int32_t ring = 2 * q.depth;
    const int32_t room =
        ((next - pop) % ring + ring) % ring - (int32_t)((first + k_a2a_cursors - mark) % k_a2a_cursors);
    const int32_t n = room > listed ? listed : (room > 0 ? room : 0);
    if (n > (int32_t)k_a2a_entries) return CELL_SPURS_TASK_ERROR_STAT;
    const uint64_t owner = spurs_rd64(q.rec + 0x70);
    for (int32_t i = 0; i < n; i++) {
        const uint8_t* e = q.rec + 0x32 + 2 * (first % k_a2a_entries);
        if (e[0] > 15 || e[1] >= 0x80) return CELL_SPURS_TASK_ERROR_STAT;
        const uint32_t ts = a2a_taskset(owner, e[0]);
        if (!ts) return CELL_SPURS_TASK_ERROR_STAT;
        tasks[i] = {ts, e[1]};
        first = (first + 1) % k_a2a_cursors;
    }
    *n_out = (uint32_t)n;
    *byte4 = (uint8_t)((q.rec[0x04] & 0x83) | (first << 2));
    return CELL_OK;
}

struct queue_push_state {
    int32_t push, pop, next;
    bool a2a;
    a2a_task tasks[k_a2a_entries];
    uint32_t n_tasks;
};

// Under the lock line: one push, or the code that refuses it with nothing
// changed.
uint32_t queue_push_locked(const spurs_queue_ref& q, const uint8_t* src, queue_push_state* st) {
    st->push = rds16(q.rec + 0x0E);
    st->pop = rds16(q.rec + 0x00);
    if (!index_ok(st->push, q.depth) || !index_ok(st->pop, q.depth)) return CELL_SPURS_TASK_ERROR_INVAL;
    if (element_count(st->push, st->pop, q.depth) >= q.depth) return CELL_SPURS_TASK_ERROR_AGAIN;
    st->next = st->push + 1 == 2 * q.depth ? 0 : st->push + 1;
    st->a2a = spurs_rd32(q.rec + 0x24) == 3;
    uint8_t byte4 = q.rec[0x04];
    if (st->a2a)
        if (uint32_t rc = a2a_collect(q, st->next, st->tasks, &st->n_tasks, &byte4)) return rc;
    const uint64_t at = (uint64_t)q.size * (uint32_t)(st->push % q.depth);
    memmove(q.elems + at, src, q.size);
    notify_range(q.buffer + at, q.size);
    spurs_wr16(q.rec + 0x0E, (uint16_t)st->next);
    spurs_wr16(q.rec + 0x08, (uint16_t)st->next);
    if (st->a2a) q.rec[0x04] = byte4;
    notify_range(q.ea, k_queue_size);
    return CELL_OK;
}

// The first elements pushed into the LF queue initialised last.
void lfq_note_push(uint32_t queue, const uint8_t* src, uint32_t size) {
    std::lock_guard<std::mutex> g(g_ps3_lfq_lock);
    if (queue != g_ps3_lfq_ea || g_ps3_lfq_first_n >= 8) return;
    memcpy(g_ps3_lfq_first[g_ps3_lfq_first_n++], src, size < 64 ? size : 64);
}

uint64_t lfqueue_push(uint64_t queue, uint64_t source) {
    if (!spurs_lo32(queue) || !spurs_lo32(source)) return CELL_SPURS_TASK_ERROR_NULL_POINTER;
    spurs_queue_ref q{};
    if (uint32_t rc = queue_at(queue, &q)) {
        static ps3_cap s_cap;
        if (rc == CELL_SPURS_TASK_ERROR_INVAL && ps3_cap_first(&s_cap, 8))
            printf("[cellSpurs] LFQueuePush REJECT q=0x%08X size=%u depth=%d buf=0x%08X\n", q.ea, q.size, q.depth,
                   q.buffer);
        return rc;
    }
    const uint8_t* src = vm_host_range(spurs_lo32(source), q.size);
    if (!src) return CELL_SPURS_TASK_ERROR_NULL_POINTER;
    queue_push_state st{};
    uint32_t rc;
    {
        spurs_line_guard l;
        rc = queue_push_locked(q, src, &st);
    }
    if (rc == CELL_SPURS_TASK_ERROR_AGAIN) {
        static ps3_cap s_full;
        if (ps3_cap_first(&s_full, 8))
            printf("[cellSpurs] LFQueuePush FULL q=0x%08X pop=%d push=%d depth=%d\n", q.ea, st.pop, st.push, q.depth);
    }
    if (rc) return rc;
    lfq_note_push(q.ea, src, q.size);
    static ps3_cap s_cap;
    if (ps3_cap_first(&s_cap, 16))
        printf("[cellSpurs] LFQueuePush q=0x%08X slot=%u push %d->%d size=%u depth=%d\n", q.ea,
               (uint32_t)(st.push % q.depth), st.push, st.next, q.size, q.depth);
    for (uint32_t i = 0; i < st.n_tasks; i++) spu_taskset_signal_task(st.tasks[i].taskset, st.tasks[i].task);
    if (!st.a2a) lfq_wake(q.ea);
    return CELL_OK;
}

// Zeroes the record and the buffer of an initialiser: 0, or the code.
uint32_t queue_init_common(uint32_t queue, uint32_t buffer, uint32_t size, uint32_t depth, uint8_t** elems) {
    if (!queue || !buffer) return CELL_SPURS_TASK_ERROR_NULL_POINTER;
    if (!size || !depth) return CELL_SPURS_TASK_ERROR_INVAL;
    uint8_t* rec = vm_host_range(queue, k_queue_size);
    if (!rec) return CELL_SPURS_TASK_ERROR_NULL_POINTER;
    *elems = queue_buffer(buffer, size, depth);
    if (!*elems) return CELL_SPURS_TASK_ERROR_INVAL;
    sync_lines_store(rec, queue, nullptr, k_queue_size);
    sync_lines_store(*elems, buffer, nullptr, (uint64_t)size * depth);
    return CELL_OK;
}

}  // namespace

std::mutex g_ps3_lfq_lock;
uint32_t g_ps3_lfq_ea = 0;
uint32_t g_ps3_lfq_buf = 0;
uint32_t g_ps3_lfq_size = 0;
uint32_t g_ps3_lfq_depth = 0;
uint32_t g_ps3_lfq_first_n = 0;
uint8_t g_ps3_lfq_first[8][64];

uint64_t _cellSpursQueueInitialize(uint64_t, uint64_t taskset, uint64_t queue_r, uint64_t buffer_r, uint64_t size_r,
                                   uint64_t depth_r, uint64_t dir, uint64_t) {
    const uint32_t queue = spurs_lo32(queue_r), buffer = spurs_lo32(buffer_r), size = spurs_lo32(size_r),
                   depth = spurs_lo32(depth_r);
    uint8_t* elems;
    if (uint32_t rc = queue_init_common(queue, buffer, size, depth, &elems)) return rc;
    // The depth lives at 0x14 only, as in an LF queue: the word at 0x0C
    // holds the push index in its low half and starts at 0, empty.
    vm_hle_write32(queue + 0x10, size);
    vm_hle_write32(queue + 0x14, depth);
    vm_hle_write64(queue + 0x18, buffer);
    vm_hle_write64(queue + 0x70, spurs_lo32(taskset));
    static ps3_cap s_cap;
    if (ps3_cap_first(&s_cap, 8))
        printf("[cellSpurs] _QueueInitialize(taskset=0x%08X q=0x%08X buf=0x%08X size=%u depth=%u dir=%u) -> BE line "
               "written\n",
               spurs_lo32(taskset), queue, buffer, size, depth, spurs_lo32(dir));
    return CELL_OK;
}

uint64_t _cellSpursLFQueueInitialize(uint64_t owner, uint64_t queue_r, uint64_t buffer_r, uint64_t size_r,
                                     uint64_t depth_r, uint64_t dir_r, uint64_t, uint64_t) {
    const uint32_t queue = spurs_lo32(queue_r), buffer = spurs_lo32(buffer_r), size = spurs_lo32(size_r),
                   depth = spurs_lo32(depth_r), dir = spurs_lo32(dir_r);
    uint8_t* elems;
    if (uint32_t rc = queue_init_common(queue, buffer, size, depth, &elems)) return rc;
    vm_hle_write32(queue + 0x10, size);
    vm_hle_write32(queue + 0x14, depth);
    vm_hle_write32(queue + 0x24, dir);
    vm_hle_write32(queue + 0x2C, 0);
    vm_hle_write64(queue + 0x70, spurs_lo32(owner));
    {
        std::lock_guard<std::mutex> g(g_ps3_lfq_lock);
        g_ps3_lfq_ea = queue;
        g_ps3_lfq_buf = buffer;
        g_ps3_lfq_size = size;
        g_ps3_lfq_depth = depth;
        g_ps3_lfq_first_n = 0;
    }
    if (dir == 3) {
        vm_hle_write64(queue + 0x18, (uint64_t)buffer | 1);
        vm_hle_write16(queue + 0x20, 0xFFFF);
        vm_hle_write16(queue + 0x22, 0xFFFF);
        vm_hle_write32(queue + 0x28, 0xFFFFFFFFu);
        vm_hle_write16(queue + 0x30, 0xFFFF);
        vm_hle_write16(queue + 0x50, 0xFFFF);
    } else {
        vm_hle_write64(queue + 0x18, buffer);
        vm_hle_write32(queue + 0x20, 0xFFFFFFFFu);
        vm_hle_write32(queue + 0x28, 0);
    }
    static ps3_cap s_cap;
    if (ps3_cap_first(&s_cap, 8))
        printf("[cellSpurs] _LFQueueInitialize(owner=0x%08X q=0x%08X buf=0x%08X size=%u depth=%u dir=%u) -> BE line "
               "written\n",
               spurs_lo32(owner), queue, buffer, size, depth, dir);
    return CELL_OK;
}

uint64_t cellSpursQueuePushBody(uint64_t queue, uint64_t source, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                uint64_t) {
    return lfqueue_push(queue, source);
}

uint64_t _cellSpursLFQueuePushBody(uint64_t queue, uint64_t source, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                   uint64_t) {
    return lfqueue_push(queue, source);
}

// Serialised with pushes and with other pops by the lock line, so each
// element leaves the queue once.
uint64_t cellSpursQueuePopBody(uint64_t queue, uint64_t destination, uint64_t, uint64_t, uint64_t, uint64_t,
                               uint64_t, uint64_t) {
    if (!spurs_lo32(queue) || !spurs_lo32(destination)) return CELL_SPURS_TASK_ERROR_NULL_POINTER;
    spurs_queue_ref q{};
    if (uint32_t rc = queue_at(queue, &q)) return rc;
    uint8_t* dst = vm_host_range(spurs_lo32(destination), q.size);
    if (!dst) return CELL_SPURS_TASK_ERROR_NULL_POINTER;
    int32_t pop, next;
    {
        spurs_line_guard l;
        pop = rds16(q.rec + 0x06);
        const int32_t push = rds16(q.rec + 0x08);
        if (!index_ok(pop, q.depth) || !index_ok(push, q.depth)) return CELL_SPURS_TASK_ERROR_INVAL;
        if (element_count(push, pop, q.depth) <= 0) return CELL_SPURS_TASK_ERROR_AGAIN;
        memmove(dst, q.elems + (uint64_t)q.size * (uint32_t)(pop % q.depth), q.size);
        notify_range(spurs_lo32(destination), q.size);
        next = pop + 1 == 2 * q.depth ? 0 : pop + 1;
        spurs_wr16(q.rec + 0x06, (uint16_t)next);
        spurs_wr16(q.rec + 0x00, (uint16_t)next);
        notify_range(q.ea, k_queue_size);
    }
    static ps3_cap s_cap;
    if (ps3_cap_first(&s_cap, 16))
        printf("[cellSpurs] LFQueuePop q=0x%08X slot=%u pop %d->%d\n", q.ea, (uint32_t)(pop % q.depth), pop, next);
    return CELL_OK;
}

uint64_t cellSpursQueueSize(uint64_t queue, uint64_t out, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                            uint64_t) {
    if (!spurs_lo32(queue) || !spurs_lo32(out)) return CELL_SPURS_TASK_ERROR_NULL_POINTER;
    if (queue & 127) return CELL_SPURS_TASK_ERROR_ALIGN;
    const uint8_t* rec = vm_host_range(spurs_lo32(queue), k_queue_size);
    if (!rec || !vm_host_range(spurs_lo32(out), 4)) return CELL_SPURS_TASK_ERROR_NULL_POINTER;
    int32_t depth, pop, push;
    {
        spurs_line_guard l;
        depth = (int32_t)spurs_rd32(rec + 0x14);
        pop = rds16(rec + 0x00);
        push = rds16(rec + 0x08);
    }
    if (depth < 1 || depth > k_queue_depth_max || !index_ok(pop, depth) || !index_ok(push, depth))
        return CELL_SPURS_TASK_ERROR_INVAL;
    const uint32_t n = (uint32_t)element_count(push, pop, depth);
    vm_hle_write32(spurs_lo32(out), n);
    static std::atomic<uint32_t> s_calls{0};
    const uint32_t call = ++s_calls;
    if (call <= 8 || (n && call <= 64))
        printf("[cellSpurs] QueueSize(q=0x%08X) -> %u (pop=%d push=%d depth=%d)\n", spurs_lo32(queue), n, pop, push,
               depth);
    return CELL_OK;
}

namespace {

// The calls that only log (the first 8 of each): the queue is not changed
// and no event queue is attached to it.
uint64_t queue_logged(ps3_cap* cap, const char* name, uint64_t queue) {
    if (ps3_cap_first(cap, 8)) printf("[cellSpurs] %s(q=0x%08X)\n", name, spurs_lo32(queue));
    return CELL_OK;
}

ps3_cap s_clear_cap, s_attach_cap, s_lf_attach_cap, s_lf_detach_cap;

}  // namespace

uint64_t cellSpursQueueClear(uint64_t queue, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
    return queue_logged(&s_clear_cap, "QueueClear", queue);
}

uint64_t cellSpursQueueAttachLv2EventQueue(uint64_t queue, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                           uint64_t, uint64_t) {
    return queue_logged(&s_attach_cap, "QueueAttachLv2EventQueue", queue);
}

uint64_t cellSpursLFQueueAttachLv2EventQueue(uint64_t queue, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                             uint64_t, uint64_t) {
    return queue_logged(&s_lf_attach_cap, "LFQueueAttachLv2EventQueue", queue);
}

uint64_t cellSpursLFQueueDetachLv2EventQueue(uint64_t queue, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                             uint64_t, uint64_t) {
    return queue_logged(&s_lf_detach_cap, "LFQueueDetachLv2EventQueue", queue);
}

uint64_t cellSpursBarrierInitialize(uint64_t taskset, uint64_t barrier_r, uint64_t total_r, uint64_t, uint64_t,
                                    uint64_t, uint64_t, uint64_t) {
    const uint32_t barrier = spurs_lo32(barrier_r), total = spurs_lo32(total_r);
    if (!spurs_lo32(taskset) || !barrier) return CELL_SPURS_TASK_ERROR_NULL_POINTER;
    if ((taskset & 127) || (barrier & 127)) return CELL_SPURS_TASK_ERROR_ALIGN;
    if (total < 1 || total > 128) return CELL_SPURS_TASK_ERROR_INVAL;
    uint8_t* rec = vm_host_range(barrier, k_queue_size);
    if (!rec) return CELL_SPURS_TASK_ERROR_NULL_POINTER;
    sync_lines_store(rec, barrier, nullptr, k_queue_size);
    vm_hle_write32(barrier + 0x04, total);
    vm_hle_write32(barrier + 0x34, spurs_lo32(taskset));
    printf("[cellSpurs] BarrierInitialize(taskset=0x%08X, barrier=0x%08X, total=%u)\n", spurs_lo32(taskset), barrier,
           total);
    return CELL_OK;
}
