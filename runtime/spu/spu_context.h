// The state of one emulated SPU. Generated SPU code addresses the leading
// fields, through `int_enabled`, by byte offset, so their order, widths and
// offsets are fixed; the static asserts below pin them. The fields after
// `int_enabled` are the runtime's own.
//
// Every creator zero-fills the whole record and points `ls_ptr` at `ls`
// (or at another 256 KiB buffer), so no field may need a constructor.
#pragma once

#include <cstddef>
#include <cstdint>

// A 64-slot channel ring (mailboxes, signal notification), guarded by its
// own spin word `lock`.
struct spu_channel_ring {
    uint32_t head;        // value at the read position, valid while count > 0
    uint32_t count;       // 0..64
    uint32_t ring[64];
    uint32_t read_index;  // 0..63
    uint32_t reserved;
    uint64_t lock;
};
static_assert(sizeof(spu_channel_ring) == 0x118);

// Event bit raised when another writer takes a reserved line away.
constexpr uint32_t SPU_EVENT_LOST_RESERVATION = 0x400;

// A resident code span: an LS range into which a registered overlay was
// streamed, served by `image`'s functions (image 0: the span is free).
struct spu_ovl_span {
    uint32_t ls_start;
    uint32_t size;
    uint32_t source_ea;
    int32_t image;
};

// The frame of a drain call that took an interrupt (runtime/spu/spu_call.cpp).
struct spu_drain_frame;

struct spu_context {
    alignas(16) uint32_t gpr[128][4];  // lanes in host order, lane 0 the preferred slot
    uint8_t ls[0x40000];               // the context's own local store
    uint8_t* ls_ptr;                   // the local store in use
    uint32_t pc;
    int32_t status;                    // 0 new, 1 running, 2 stopped, 4 fault, 8 channel wait
    uint32_t stop_code;
    uint32_t spu_id;
    uint32_t group_id;
    int32_t image_id;
    uint32_t halt_on_empty_inbox;
    uint32_t dec_value;
    uint64_t dec_base_ns;
    uint32_t srr0;
    uint32_t event_status;             // 0x400 lost reservation
    uint32_t event_mask;
    uint32_t reserved0;
    spu_channel_ring out_mbox;
    spu_channel_ring in_mbox;
    uint32_t svc_reply[4];
    int32_t svc_reply_count;
    int32_t svc_reply_pos;
    spu_channel_ring out_intr_mbox;
    spu_channel_ring snr1;
    spu_channel_ring snr2;
    uint32_t mfc_lsa, mfc_eah, mfc_eal, mfc_size, mfc_tag;
    uint32_t mfc_tag_mask;
    uint32_t mfc_tag_status;
    uint32_t resv_ea;                  // guest address of the reserved 128-byte line
    uint32_t resv_valid;               // 1 while the reservation is held
    uint32_t atomic_status;
    uint64_t getllar_count;
    uint8_t resv_line[128];            // the line as it was when reserved
    int32_t pm_mode;                   // running a SPURS policy module
    int32_t ovl_image;                 // overlay resident in LS as a whole (0 none)
    spu_ovl_span ovl_spans[4];
    int32_t task_image;                // SPURS task program recognised in LS (0 none)
    uint32_t call_depth;               // nested generated calls on the host stack
    uint32_t dispatch_count;
    int32_t pinned_image;              // restored after a call when non-zero
    uint64_t lockstep_ticks;
    uint64_t lockstep_since_ns;
    uint64_t lockstep_wait_ns;
    void* ch_wait_cond;                // channel waiter record, made on first use
    void* ch_wait_lock;                // its slim reader-writer lock
    uint32_t int_enabled;              // SPU interrupts enabled

    // The runtime's own fields.
    uint32_t reserved1;
    spu_drain_frame* irq_unwind;       // innermost drain frame of a taken interrupt
    uint32_t list_stall_parked;        // tags whose list waits at a stall-and-notify element
    uint32_t list_stall_status;
    uint32_t list_next_elem[32];
    uint32_t list_left[32];
    uint32_t list_dest[32];
    uint64_t list_ea[32];
    uint32_t list_cmd[32];
    uint32_t irq_saved;                // a register snapshot of a taken interrupt is held
    uint32_t irq_pc;
    alignas(16) uint32_t irq_regs[128][4];
    uint32_t interp_stop_pc;           // where live-code interpretation hands back (0 none)
    // Raised by any thread (spu_request_stop); the driver ends the run as a
    // halt before its next dispatch. Atomic access only.
    uint32_t stop_requested;
};

static_assert(offsetof(spu_context, gpr) == 0x00000);
static_assert(offsetof(spu_context, ls) == 0x00800);
static_assert(offsetof(spu_context, ls_ptr) == 0x40800);
static_assert(offsetof(spu_context, pc) == 0x40808);
static_assert(offsetof(spu_context, status) == 0x4080C);
static_assert(offsetof(spu_context, stop_code) == 0x40810);
static_assert(offsetof(spu_context, spu_id) == 0x40814);
static_assert(offsetof(spu_context, group_id) == 0x40818);
static_assert(offsetof(spu_context, image_id) == 0x4081C);
static_assert(offsetof(spu_context, halt_on_empty_inbox) == 0x40820);
static_assert(offsetof(spu_context, dec_value) == 0x40824);
static_assert(offsetof(spu_context, dec_base_ns) == 0x40828);
static_assert(offsetof(spu_context, srr0) == 0x40830);
static_assert(offsetof(spu_context, event_status) == 0x40834);
static_assert(offsetof(spu_context, event_mask) == 0x40838);
static_assert(offsetof(spu_context, out_mbox) == 0x40840);
static_assert(offsetof(spu_context, in_mbox) == 0x40958);
static_assert(offsetof(spu_context, svc_reply) == 0x40A70);
static_assert(offsetof(spu_context, svc_reply_count) == 0x40A80);
static_assert(offsetof(spu_context, svc_reply_pos) == 0x40A84);
static_assert(offsetof(spu_context, out_intr_mbox) == 0x40A88);
static_assert(offsetof(spu_context, snr1) == 0x40BA0);
static_assert(offsetof(spu_context, snr2) == 0x40CB8);
static_assert(offsetof(spu_context, mfc_lsa) == 0x40DD0);
static_assert(offsetof(spu_context, mfc_tag_mask) == 0x40DE4);
static_assert(offsetof(spu_context, mfc_tag_status) == 0x40DE8);
static_assert(offsetof(spu_context, resv_ea) == 0x40DEC);
static_assert(offsetof(spu_context, resv_valid) == 0x40DF0);
static_assert(offsetof(spu_context, atomic_status) == 0x40DF4);
static_assert(offsetof(spu_context, getllar_count) == 0x40DF8);
static_assert(offsetof(spu_context, resv_line) == 0x40E00);
static_assert(offsetof(spu_context, pm_mode) == 0x40E80);
static_assert(offsetof(spu_context, ovl_image) == 0x40E84);
static_assert(offsetof(spu_context, ovl_spans) == 0x40E88);
static_assert(offsetof(spu_context, task_image) == 0x40EC8);
static_assert(offsetof(spu_context, call_depth) == 0x40ECC);
static_assert(offsetof(spu_context, dispatch_count) == 0x40ED0);
static_assert(offsetof(spu_context, pinned_image) == 0x40ED4);
static_assert(offsetof(spu_context, lockstep_ticks) == 0x40ED8);
static_assert(offsetof(spu_context, lockstep_since_ns) == 0x40EE0);
static_assert(offsetof(spu_context, lockstep_wait_ns) == 0x40EE8);
static_assert(offsetof(spu_context, ch_wait_cond) == 0x40EF0);
static_assert(offsetof(spu_context, ch_wait_lock) == 0x40EF8);
static_assert(offsetof(spu_context, int_enabled) == 0x40F00);

// A register value: four 32-bit lanes in host order, lane 0 the preferred
// word (big-endian word 0 of the quadword).
struct spu_q {
    uint32_t w[4];
};

// The quadword at LS address lsa & 0x3FFF0 of `ls_ptr` as a register value
// (the four bytes of each lane reversed), with the read probe and the LS
// watch that generated code makes.
spu_q spu_ls_read128(spu_context* ctx, uint32_t lsa);
// Stores a register value (lanes 0-1 in `lanes01`, lane 0 in its low half;
// lanes 2-3 in `lanes23`) at lsa & 0x3FFF0, with the store probes and watch.
void spu_ls_write128(spu_context* ctx, uint32_t lsa, uint64_t lanes01, uint64_t lanes23);

// The channel rings, each under its own spin word. Push drops a value when
// the ring holds 64; pop of an empty ring returns the last value again.
void spu_ring_push(spu_channel_ring* r, uint32_t value);
// Pushes only while the ring holds fewer than `limit` values, the test and
// the push under one hold of its spin word; whether it pushed.
bool spu_ring_push_below(spu_channel_ring* r, uint32_t value, uint32_t limit);
uint32_t spu_ring_pop(spu_channel_ring* r);
void spu_ring_push_front(spu_channel_ring* r, uint32_t value);
void spu_ring_lock(spu_channel_ring* r);
void spu_ring_unlock(spu_channel_ring* r);
// The ring's count, read under its spin word.
uint32_t spu_ring_count(spu_channel_ring* r);

// Asks the driver running `ctx` to end the run (as a halt) before its next
// dispatch; safe from any thread. The request stays until the owner clears
// it or makes the context afresh.
void spu_request_stop(spu_context* ctx);
void spu_clear_stop_request(spu_context* ctx);
// image_id changes while the context runs (around calls) and is read by
// the thread that writes the context's inbound mailbox: those accesses are
// atomic.
static inline void spu_set_image_id(spu_context* ctx, int32_t image) {
    __atomic_store_n(&ctx->image_id, image, __ATOMIC_RELAXED);
}
static inline int32_t spu_image_id_seen(const spu_context* ctx) {
    return __atomic_load_n(&ctx->image_id, __ATOMIC_RELAXED);
}
static inline bool spu_stop_requested(const spu_context* ctx) {
    return __atomic_load_n(&ctx->stop_requested, __ATOMIC_RELAXED) != 0;
}
