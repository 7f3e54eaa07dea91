// The kernel's SPU services: the registrar and its hooks. Thread
// communication's calls and hooks are sys_spu_comm.cpp's.
#include "runtime/spu/sys_spu.h"

#include <unistd.h>

#include <cstdio>

#include "runtime/core/cell_result.h"
#include "runtime/core/hle_registry.h"
#include "runtime/core/switches.h"
#include "runtime/core/vm_access.h"
#include "runtime/lv2/lv2_objects.h"
#include "runtime/spu/spu_raw.h"
#include "runtime/spu/spu_shared_word.h"
#include "runtime/spu/sys_spu_thread.h"

// Wires the SPU system calls, firmware rows and hooks into the kernel's tables and runs the
// interrupt-thread service. The kernel's hook record is filled with thin adapters, through which
// the kernel can have its tables filled and ask for waits, dispatch and shutdown. An interrupt
// thread is bound to a tag in a small slot table; its wait polls that slot and the raw SPU the tag
// names until an unmasked status bit appears or the binding goes away. The mask and status calls
// change the very words this poll reads, so the two sides meet through atomic accesses and no
// lock.
int64_t sys_spu_thread_stub(ppu_context* ctx) {
    ctx->gpr[3] = 0;
    return LV2_OK;
}

// Writes at fixed indexes up to 163, so the table must have at least 164 entries.
void sys_raw_spu_init(lv2_syscall_fn* table) {
    table[84] = sc_interrupt_thread_establish;
    table[88] = sc_interrupt_thread_eoi;
    table[89] = sc_interrupt_thread_disestablish;
    table[150] = sc_raw_spu_create_interrupt_tag;
    table[151] = sc_raw_spu_set_int_mask;
    table[152] = sc_raw_spu_get_int_mask;
    table[153] = sc_raw_spu_set_int_stat;
    table[154] = sc_raw_spu_get_int_stat;
    table[160] = sc_raw_spu_create;
    table[161] = sc_raw_spu_destroy;
    table[163] = sc_raw_spu_read_puint_mb;
    ps3_hle_register_ctx(ps3_compute_nid("sys_raw_spu_image_load"), "sys_raw_spu_image_load", hle_raw_spu_image_load);
    ps3_hle_register_ctx(ps3_compute_nid("sys_spu_image_close"), "sys_spu_image_close", hle_spu_image_close);
}

namespace {

// Given in full to each of the two shutdown calls in hook_spu_shutdown, not shared between them.
constexpr uint32_t k_shutdown_ms = 2000;

struct spu_slot {
    uint32_t number;
    lv2_syscall_fn fn;
};

// The highest number, 251, means the table passed to sys_spu_init needs at least 252 entries.
const spu_slot k_spu_slots[] = {
    {156, sys_spu_image_open_handler},
    {157, sys_spu_image_import_handler},
    {158, sys_spu_thread_stub},
    {165, sys_spu_thread_get_exit_status_handler},
    {166, sys_spu_thread_set_argument_handler},
    {169, sys_spu_initialize_handler},
    {170, sys_spu_thread_group_create_handler},
    {171, sys_spu_thread_group_destroy_handler},
    {172, sys_spu_thread_initialize_handler},
    {173, sys_spu_thread_group_start_handler},
    {174, sys_spu_thread_stub},
    {175, sys_spu_thread_stub},
    {176, sys_spu_thread_stub},
    {177, sys_spu_thread_group_terminate_handler},
    {178, sys_spu_thread_group_join_handler},
    {181, sys_spu_thread_write_ls_handler},
    {182, sys_spu_thread_read_ls_handler},
    {184, sys_spu_thread_write_snr_handler},
    {185, sys_spu_thread_group_connect_event_handler},
    {186, sys_spu_thread_group_disconnect_event_handler},
    {187, sys_spu_thread_set_spu_cfg_handler},
    {188, sys_spu_thread_get_spu_cfg_handler},
    {190, sys_spu_thread_write_spu_mb_handler},
    {191, sys_spu_thread_connect_event_handler},
    {192, sys_spu_thread_stub},
    {193, sys_spu_thread_bind_queue_handler},
    {194, sys_spu_thread_unbind_queue_handler},
    {251, sys_spu_thread_group_connect_event_all_threads_handler},
};

// A firmware row returns nothing, so the handler's result has to be put in r3 here.
void row_image_import(ppu_context* ctx) { ctx->gpr[3] = (uint64_t)sys_spu_image_import_handler(ctx); }
void row_image_open(ppu_context* ctx) { ctx->gpr[3] = (uint64_t)sys_spu_image_open_handler(ctx); }

void hook_raw_spu_init(void*, lv2_syscall_fn* table) { sys_raw_spu_init(table); }
void hook_spu_init(void*, lv2_syscall_fn* table) { sys_spu_init(table); }
void hook_image_rows(void*) { sys_spu_register_image_rows(); }
int hook_dispatch(void*, uint32_t index, uint32_t work) { return spu_dispatch_frame_by_queue(index, work); }
int hook_intr_is_handler(void*, uint64_t tid) { return ps3_intr_is_handler(tid); }
int hook_intr_wait(void*, uint64_t tid) { return ps3_intr_wait(tid); }
void hook_note_image(void*, uint32_t src_ea, uint32_t entry) { spu_raw_note_image(src_ea, entry); }
// SPU threads are shut down first, then the raw SPUs.
void hook_spu_shutdown(void*) {
    spu_threads_shutdown(k_shutdown_ms);
    spu_raw_shutdown(k_shutdown_ms);
}

}  // namespace

void sys_spu_init(lv2_syscall_fn* table) {
    for (const spu_slot& s : k_spu_slots) table[s.number] = s.fn;
    g_spu_out_mbox_hook = compat_spu_out_mbox_deliver;
    g_spu_user_event_hook = spu_deliver_user_event;
    g_spu_stop_hook = spu_service_stop;
}

void sys_spu_register_image_rows(void) {
    ps3_hle_register_ctx(ps3_compute_nid("sys_spu_image_import"), "sys_spu_image_import", row_image_import);
    ps3_hle_register_ctx(ps3_compute_nid("sys_spu_image_open"), "sys_spu_image_open", row_image_open);
}

void sys_spu_bind_kernel_hooks(lv2_upper_hooks* hooks) {
    hooks->sys_raw_spu_init = hook_raw_spu_init;
    hooks->sys_spu_init = hook_spu_init;
    hooks->spu_image_rows = hook_image_rows;
    hooks->spu_dispatch_frame_by_queue = hook_dispatch;
    hooks->intr_is_handler = hook_intr_is_handler;
    hooks->intr_wait = hook_intr_wait;
    hooks->spu_raw_note_image = hook_note_image;
    hooks->spu_shutdown = hook_spu_shutdown;
}

// The three hooks stay null until sys_spu_init sets them.
spu_stop_hook_fn g_spu_stop_hook = nullptr;
spu_out_mbox_hook_fn g_spu_out_mbox_hook = nullptr;
spu_user_event_hook_fn g_spu_user_event_hook = nullptr;

// Puts the same 64-bit code in r3 and in the return value, so a handler can end with a single
// return.
int64_t sys_spu_result(ppu_context* ctx, uint32_t code) {
    const int64_t r = cell_ctx_code(code);
    ctx->gpr[3] = (uint64_t)r;
    return r;
}

// ---- Interrupt threads -----------------------------------------------------------------
// The table and the raw SPUs' mask and status words are shared between the
// lv2 calls, the SPU's thread and the polling handlers: relaxed atomics.

namespace {

constexpr uint32_t k_intr_slots = 8;
constexpr uint32_t k_intr_poll_us = 200;

// The other fields count just while valid is set, so readers load valid first and writers store it
// last.
struct intr_slot {
    uint32_t tag;
    uint64_t thread;
    uint64_t pending;
    uint32_t valid;
};
intr_slot s_intr[k_intr_slots];
uint32_t s_intr_delivered = 0;

using spu_shared::ld;
using spu_shared::st;

// Gives the lowest matching slot, also when a thread is bound to several tags, and -1 when there
// is none.
int intr_slot_of_thread(uint64_t tid) {
    for (uint32_t i = 0; i < k_intr_slots; i++)
        if (ld(s_intr[i].valid) && ld(s_intr[i].thread) == tid) return (int)i;
    return -1;
}

}  // namespace

// Two passes are needed: a free slot may lie before the one that already holds the tag. With slot
// 0 free and the tag in slot 1, a single pass would bind the tag twice.
int ps3_intr_establish(uint32_t tag, uint64_t tid) {
    for (intr_slot& s : s_intr)
        if (ld(s.valid) && ld(s.tag) == tag) {
            st(s.thread, tid);
            return 0;
        }
    for (intr_slot& s : s_intr)
        if (!ld(s.valid)) {
            st(s.tag, tag);
            st(s.thread, tid);
            st(s.pending, (uint64_t)0);
            // Stored last with release order, so a poller that sees the slot valid also sees its
            // tag and thread.
            st(s.valid, 1u);
            fprintf(stderr, "[intr] tag 0x%08X -> ppu thread %llu\n", tag, (unsigned long long)tid);
            return 0;
        }
    return -1;
}

int ps3_intr_is_handler(uint64_t tid) { return intr_slot_of_thread(tid) >= 0; }

// Returns 1 once the tag's raw SPU has an unmasked status bit, and 0 when the thread has no slot
// or its slot is released during the wait.
int ps3_intr_wait(uint64_t tid) {
    const int i = intr_slot_of_thread(tid);
    if (i < 0) return 0;
    intr_slot& s = s_intr[i];
    for (;;) {
        // A disestablish ends the wait: its thread can then be joined.
        if (!ld(s.valid)) return 0;
        const uint32_t tag = ld(s.tag);
        // Bits 8 to 15 of the tag hold the raw SPU number: tag 0x52000302 gives SPU 3.
        const raw_spu_slot* r = spu_raw_slot((tag >> 8) & 0xFF);
        // Mask 0x6 with status 0x3 leaves 0x2 and ends the wait. The status is not cleared here,
        // so until sc_raw_spu_set_int_stat clears the bit, another wait returns at once.
        if (r && ld(r->in_use) && (ld(r->mask) & ld(r->status))) break;
        usleep(k_intr_poll_us);
    }
    if (__atomic_fetch_add(&s_intr_delivered, 1u, __ATOMIC_RELAXED) < 8)
        fprintf(stderr, "[intr] deliver tag 0x%08X -> thread %llu\n", ld(s.tag), (unsigned long long)tid);
    return 1;
}

void ps3_intr_note_pending(uint32_t tag) {
    for (intr_slot& s : s_intr)
        if (ld(s.valid) && ld(s.tag) == tag) st(s.pending, (uint64_t)1);
}

int64_t sc_interrupt_thread_establish(ppu_context* ctx) {
    const uint32_t out = (uint32_t)ctx->gpr[3];
    const uint32_t tag = (uint32_t)ctx->gpr[4];
    // The establish call fails just when the tag is new and the slots are all taken; the out word
    // is then left unwritten.
    if (ps3_intr_establish(tag, ctx->gpr[5]) < 0) {
        return sys_spu_result(ctx, CELL_EAGAIN);
    }
    if (out) vm_write64(out, tag);
    return sys_spu_result(ctx, CELL_OK);
}

// Changes no state: pending status bits are cleared by sc_raw_spu_set_int_stat, not by this call.
int64_t sc_interrupt_thread_eoi(ppu_context* ctx) {
    return sys_spu_result(ctx, CELL_OK);
}

int64_t sc_interrupt_thread_disestablish(ppu_context* ctx) {
    const uint32_t tag = (uint32_t)ctx->gpr[3];
    const uint32_t out = (uint32_t)ctx->gpr[4];
    for (intr_slot& s : s_intr)
        if (ld(s.valid) && ld(s.tag) == tag) {
            // Clearing valid frees the slot for another tag and also ends a wait running on it,
            // which tests this word each round.
            st(s.valid, 0u);
            break;
        }
    if (out) vm_write64(out, 0);
    // A tag that was not bound gets CELL_OK as well.
    return sys_spu_result(ctx, CELL_OK);
}

int64_t sc_raw_spu_create_interrupt_tag(ppu_context* ctx) {
    raw_spu_slot* r = spu_raw_slot((uint32_t)ctx->gpr[3]);
    // The slot lookup sees just the low 32 bits: without this test 0x100000003 would pass as SPU
    // 3.
    if (!r || ctx->gpr[3] > 0xFFFFFFFFull) {
        return sys_spu_result(ctx, CELL_EINVAL);
    }
    // SPU 3 with class 2 gives 0x52000302; ps3_intr_wait takes the SPU number back out of bits 8
    // to 15.
    const uint32_t tag = 0x52000000u | (uint32_t)ctx->gpr[3] << 8 | ((uint32_t)ctx->gpr[4] & 0xFF);
    st(r->tag, tag);
    if ((uint32_t)ctx->gpr[6]) vm_write32((uint32_t)ctx->gpr[6], tag);
    return sys_spu_result(ctx, CELL_OK);
}

int64_t sc_raw_spu_set_int_mask(ppu_context* ctx) {
    if (raw_spu_slot* r = spu_raw_slot((uint32_t)ctx->gpr[3])) {
        // One mask word serves the whole SPU; the class in r4 goes no further than the log. An
        // unknown SPU changes nothing and still gets CELL_OK.
        st(r->mask, (uint32_t)ctx->gpr[5]);
        static const bool dbg = PS3_SWITCH("SPU_DBG_MBOX");
        if (dbg)
            fprintf(stderr, "[spu-mask] spu%u class=%llu mask=0x%llX\n", (uint32_t)ctx->gpr[3],
                    (unsigned long long)ctx->gpr[4], (unsigned long long)ctx->gpr[5]);
    }
    return sys_spu_result(ctx, CELL_OK);
}

int64_t sc_raw_spu_get_int_mask(ppu_context* ctx) {
    const raw_spu_slot* r = spu_raw_slot((uint32_t)ctx->gpr[3]);
    if (r && (uint32_t)ctx->gpr[5]) vm_write64((uint32_t)ctx->gpr[5], ld(r->mask));
    return sys_spu_result(ctx, CELL_OK);
}

int64_t sc_raw_spu_set_int_stat(ppu_context* ctx) {
    // Bits set in r5 are cleared: status 0x5 with r5 = 0x1 leaves 0x4. The single atomic step
    // keeps a bit that another thread raises at the same moment.
    if (raw_spu_slot* r = spu_raw_slot((uint32_t)ctx->gpr[3]))
        __atomic_fetch_and(&r->status, ~(uint32_t)ctx->gpr[5], __ATOMIC_ACQ_REL);
    return sys_spu_result(ctx, CELL_OK);
}

int64_t sc_raw_spu_get_int_stat(ppu_context* ctx) {
    const raw_spu_slot* r = spu_raw_slot((uint32_t)ctx->gpr[3]);
    // Reports just the unmasked bits, the same test that ends ps3_intr_wait: status 0x5 under mask
    // 0x4 reads as 0x4.
    if (r && (uint32_t)ctx->gpr[5]) vm_write64((uint32_t)ctx->gpr[5], ld(r->mask) & ld(r->status));
    return sys_spu_result(ctx, CELL_OK);
}
