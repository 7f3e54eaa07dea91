// The MFC: engines, the command decoder, DMA transfers and lists.
#include "runtime/spu/spu_mfc.h"

#include <pthread.h>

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
#include "runtime/spu/spu_call.h"
#include "runtime/spu/spu_channels.h"
#include "runtime/spu/spu_context.h"
#include "runtime/spu/spu_diag.h"
#include "runtime/spu/spu_driver.h"
#include "runtime/spu/spu_mfc_diag.h"
#include "runtime/spu/spu_profile.h"
#include "runtime/spu/spu_put_hook.h"
#include "runtime/spu/spu_registry.h"

// Turns an SPU's MFC channel writes into copies between its local store and guest memory, and
// keeps the tag bits that say which commands have finished. mfc_channel_write latches the
// parameters in the context; a write to channel 21 hands them to submit, which decodes the opcode
// and calls mfc_do_transfer, or mfc_run_list for a list. A list that meets a stall element saves
// its position in the context and leaves its tag unfinished until channel 26 reaches stall_ack.
// Engines hang on one heap list behind a reader-writer lock, and PUTs take the lock-line lock when
// reservations are involved.
static uint64_t mfc_host_ms(void) { return ps3_mono_ns() / 1000000ull; }
uint64_t (*g_mfc_ms_clock)(void) = mfc_host_ms;
thread_local uint32_t g_jm_batch_gets = 0;
thread_local spu_pm_flow* g_pm_flow = nullptr;

namespace {

// A node of the list headed by s_mfc_slots. mfc_for hands out a pointer into the node, so a node
// stays at its address until spu_mfc_release or spu_mfc_forget_range frees it; the engine pointer
// must not be used after that.
struct spu_mfc_slot {
    spu_context* owner;
    spu_mfc_engine engine;
    spu_mfc_slot* next;
};

spu_mfc_slot* s_mfc_slots = nullptr;
// Guards the links and owners of s_mfc_slots, not the tag bits inside the engines. Read and
// written through claim_lock, which creates it on first use.
pthread_rwlock_t* s_mfc_claim_lock = nullptr;

// Makes the lock without needing another lock: the first caller publishes its allocation by
// compare-and-exchange, and later callers take the fast path through the acquire load. The lock is
// not freed afterwards, so the returned pointer stays valid.
pthread_rwlock_t* claim_lock() {
    pthread_rwlock_t* l = __atomic_load_n(&s_mfc_claim_lock, __ATOMIC_ACQUIRE);
    if (__builtin_expect(l != nullptr, 1)) return l;
    pthread_rwlock_t* mine = static_cast<pthread_rwlock_t*>(malloc(sizeof(pthread_rwlock_t)));
    if (!mine) {
        fprintf(stderr, "[SPU] cannot allocate the MFC engine lock\n");
        abort();
    }
    pthread_rwlock_init(mine, nullptr);
    pthread_rwlock_t* expected = nullptr;
    // Two threads can both get here. The loser finds the winner's pointer in `expected`, destroys
    // its own lock, which nobody else has seen, and uses the winner's.
    if (__atomic_compare_exchange_n(&s_mfc_claim_lock, &expected, mine, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE))
        return mine;
    pthread_rwlock_destroy(mine);
    free(mine);
    return expected;
}

// The caller must hold the claim lock, as reader or writer, because the walk follows links that a
// writer may change.
spu_mfc_engine* find_locked(spu_context* ctx) {
    for (spu_mfc_slot* s = s_mfc_slots; s; s = s->next)
        if (s->owner == ctx) return &s->engine;
    return nullptr;
}

bool dma_lax() { return PS3_SWITCH("SPU_DMA_LAX"); }

uint32_t be16(const uint8_t* p) { return (uint32_t)p[0] << 8 | p[1]; }
uint32_t be32(const uint8_t* p) { return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3]; }

// One page of a transfer: known committed, or found so through the
// Win32-style layer (and committed when it is not).
bool page_committable(uint32_t ea) {
    // The bitmap has one bit per 64 KiB page. For ea 0x00350000 the page number is 0x35, so the
    // byte is 6 and the bit is 5.
    const uint32_t byte = ea >> 19;
    const uint8_t bit = (uint8_t)(1u << ((ea >> 16) & 7));
    if (__atomic_load_n(&g_vm_page_bitmap[byte], __ATOMIC_RELAXED) & bit) return true;
    uint8_t* page = vm_base + (ea & 0xFFFF0000u);
    MEMORY_BASIC_INFORMATION mbi;
    // Memory nobody mapped (an answer of 0, or a free region) is not ours to commit.
    if (VirtualQuery(page, &mbi, sizeof mbi) == 0 || mbi.State == MEM_FREE) return false;
    // A page that is reserved but not committed gets committed here, whole. One that is already
    // committed is refused when its protection would make the copy fault.
    if (mbi.State != MEM_COMMIT) {
        if (!VirtualAlloc(page, 0x10000, MEM_COMMIT, PAGE_READWRITE)) return false;
    } else if (mbi.Protect & (PAGE_NOACCESS | 0x100u /* guard */)) {
        return false;
    }
    // Atomic because a byte is shared by eight pages, and another thread may be noting a neighbour
    // at the same time. Pages that were refused are not noted, so they are queried again next
    // time.
    __atomic_fetch_or(&g_vm_page_bitmap[byte], bit, __ATOMIC_RELAXED);
    return true;
}

// The watchdog of identical transfers, per host thread.
thread_local uint32_t t_last_eal = ~0u, t_last_lsa = ~0u, t_repeats = 0;
thread_local uint64_t t_noted_ms = 0;

// Submit calls this for each command before decoding it. Only the low EA word and the LSA are
// compared, so size, tag and opcode do not break a run of repeats.
void watchdog(spu_context* ctx) {
    if (ctx->mfc_eal == t_last_eal && ctx->mfc_lsa == t_last_lsa) {
        t_repeats++;
    } else {
        t_last_eal = ctx->mfc_eal;
        t_last_lsa = ctx->mfc_lsa;
        t_repeats = 0;
        t_noted_ms = 0;
    }
    static const uint64_t limit = ps3_env_u64("SPU_DMA_REPEAT_LIMIT", 256);
    // The first transfer of a run counts 0. With the default limit of 256, the 257th identical one
    // is the first to go past this line.
    if (t_repeats < limit) return;
    // A correct SPU may poll a word by DMA for as long as the PPU takes, so
    // it is only slowed down, unless a halt delay is asked for.
    static const bool halts = ps3_env_text("SPU_DMA_REPEAT_SECS") != nullptr;
    static const uint64_t secs = ps3_env_u64("SPU_DMA_REPEAT_SECS", 30);
    const uint64_t now = g_mfc_ms_clock();
    if (t_noted_ms == 0) {
        // Zero means that no start time has been noted for this run, so a clock reading of 0 is
        // stored as 1.
        t_noted_ms = now ? now : 1;
        static ps3_cap s_slow;
        if (!halts && ps3_cap_first(&s_slow, 8))
            fprintf(stderr, "[spu-dma] img=%d pc=0x%05X: %u identical transfers to ea=0x%08X -- slowing the SPU\n",
                    ctx->image_id, ctx->pc & 0x3FFFF, (unsigned)limit, ctx->mfc_eal);
    }
    // The delay runs from the moment the limit was reached, not from the first transfer. Both
    // fields are cleared first, so that a later run on this thread starts its own delay.
    if (halts && now - t_noted_ms >= secs * 1000) {
        t_repeats = 0;
        t_noted_ms = 0;
        fprintf(stderr, "[spu-dma] img=%d pc=0x%05X: %u identical transfers to ea=0x%08X -- halting the SPU\n",
                ctx->image_id, ctx->pc & 0x3FFFF, (unsigned)limit, ctx->mfc_eal);
        spu_halt(ctx);
        return;
    }
    ps3_sleep_ms(1);
}

enum cmd_kind { CMD_NONE, CMD_TRANSFER, CMD_LIST, CMD_UNKNOWN };

// The platform's opcodes; the class bits of the upper half never change what
// a command does. The cache hints (SDCRT, SDCRTST, SDCRST, SDCRF) and the
// ordering commands complete with no effect.
cmd_kind decode(uint32_t op) {
    switch (op) {
    case 0x40: case 0x41: case 0x42: case 0x48:
    case 0x20: case 0x21: case 0x22: case 0x28: case 0x30: case 0x31: case 0x32:
    case 0xA0: case 0xA1: case 0xA2:
    case MFC_SDCRZ:
        return CMD_TRANSFER;
    case 0x44: case 0x45: case 0x46:
    case 0x24: case 0x25: case 0x26: case 0x34: case 0x35: case 0x36:
        return CMD_LIST;
    case MFC_BARRIER: case MFC_EIEIO: case MFC_SYNC:
    case MFC_SDCRT: case MFC_SDCRTST: case MFC_SDCRST: case MFC_SDCRF:
        return CMD_NONE;
    // The atomic commands (MFC_GETLLAR, MFC_PUTLLC, MFC_PUTLLUC, MFC_PUTQLLUC) have no case here:
    // they are expected to be taken out before the write reaches submit, and would otherwise end
    // up as unknown.
    default:
        return CMD_UNKNOWN;
    }
}

// The job manager's batch GETs: counted, and the first few shown.
void batch_get_note(spu_context* ctx, uint64_t ea) {
    g_jm_batch_gets++;
    static ps3_cap s_cap;
    if (!ps3_cap_first(&s_cap, 8)) return;
    char line[256];
    int n = snprintf(line, sizeof line, "[jm-batch] GET 0xC00 ea=0x%09llX size=0x%X:", (unsigned long long)ea,
                     ctx->mfc_size);
    const uint8_t* p = ctx->ls_ptr + 0xC00;
    // At most 16 words are shown, 9 characters each, so 144 characters plus the head stay within
    // the 256-byte line.
    for (uint32_t i = 0; i < 16 && i * 4 < ctx->mfc_size; i++)
        n += snprintf(line + n, sizeof line - n, " %02X%02X%02X%02X", p[4 * i], p[4 * i + 1], p[4 * i + 2], p[4 * i + 3]);
    fprintf(stderr, "%s\n", line);
}

// Runs one command from the parameters latched in the context. The tag's bit is cleared first and
// set again at the end, so a tag update that follows sees the command as finished unless its list
// is parked or an SDCRZ was refused.
void submit(spu_mfc_engine* engine, spu_context* ctx, uint32_t cmd) {
    if (__builtin_expect(spu_mfc_diag_on(), 0)) spu_mfc_diag_command(ctx, cmd);
    watchdog(ctx);
    const uint32_t tag = ctx->mfc_tag & 0x1F, bit = 1u << tag;
    engine->completed &= ~bit;
    const uint32_t op = cmd & 0xFFFF;
    const cmd_kind kind = decode(op);
    if (kind == CMD_NONE) {
        engine->completed |= bit;
        return;
    }
    if (ctx->pm_mode) {
        static ps3_cap s_pm;
        // The first 96 commands are traced. While g_barrier_sync_watch is set, the commands
        // numbered 96 to 351 are traced as well; the count is shared by all contexts in
        // policy-module mode.
        uint64_t k = s_pm.count.fetch_add(1, std::memory_order_relaxed);
        const bool watched = __atomic_load_n(&g_barrier_sync_watch, __ATOMIC_RELAXED) != 0;
        if (k < 96 || (watched && k < 96 + 256))
            fprintf(stderr, "[spurs-pm] DMA cmd=0x%02X lsa=0x%05X ea=0x%09llX size=0x%X tag=%u\n", op, ctx->mfc_lsa,
                    (unsigned long long)((uint64_t)ctx->mfc_eah << 32 | ctx->mfc_eal), ctx->mfc_size, tag);
        else if (k == 96 && !watched)
            fprintf(stderr, "[spurs-pm] DMA trace suppressed from here\n");
        spu_pm_flow* flow = g_pm_flow;
        if (flow && flow->ctx == ctx && flow->n < SPU_PM_FLOW_MAX)
            flow->rec[flow->n++] = {ctx->pc & 0x3FFFF, (uint16_t)op, (uint16_t)tag, ctx->mfc_lsa, ctx->mfc_size,
                                    (uint64_t)ctx->mfc_eah << 32 | ctx->mfc_eal};
    }
    int r = 0;
    if (kind == CMD_UNKNOWN) {
        static ps3_cap s_unknown;
        if (ps3_cap_first(&s_unknown, 8))
            fprintf(stderr, "[mfc] unknown command 0x%X img=%d pc=0x%05X -- completed with no effect\n", cmd,
                    ctx->image_id, ctx->pc & 0x3FFFF);
    } else if (kind == CMD_LIST) {
        // For a list command the parameters change their meaning: the size is that of the list in
        // bytes, 8 per element, the low EA word is the list's LS address, and the LSA is where the
        // data goes or comes from.
        const uint32_t count = ctx->mfc_size >> 3;
        static ps3_cap s_issue;
        if (ps3_cap_first(&s_issue, 32))
            fprintf(stderr, "[mfc-list] ISSUE img=%d cmd=0x%02X dest_lsa=0x%05X list\n0x%05X size=0x%X (%u elems) tag=%u\n",
                    ctx->image_id, op, ctx->mfc_lsa & 0x3FFFF, ctx->mfc_eal & 0x3FFFF, ctx->mfc_size, count, tag);
        if (ctx->mfc_size > MFC_MAX_LIST_ELEMS * 8) {
            static ps3_cap s_big;
            if (ps3_cap_first(&s_big, 8))
                fprintf(stderr, "[mfc] REJECTED malformed list: img=%d pc=0x%05X cmd=0x%X list=0x%05X size=%u\n",
                        ctx->image_id, ctx->pc & 0x3FFFF, cmd, ctx->mfc_eal & 0x3FFFF, ctx->mfc_size);
        } else {
            // Clearing bit 0x4 turns the list opcode into the one its elements run with: 0x44
            // becomes 0x40 (GET) and 0x24 becomes 0x20 (PUT). The list's result is not used here,
            // so an abandoned list still completes its tag.
            mfc_run_list(ctx, ctx->mfc_eal & 0x3FFFF, count, ctx->mfc_lsa & 0x3FFFF, (uint64_t)ctx->mfc_eah << 32,
                         op & ~0x4u, tag);
        }
    } else {
        const uint64_t ea = (uint64_t)ctx->mfc_eah << 32 | ctx->mfc_eal;
        r = mfc_do_transfer(ctx, ctx->mfc_lsa, ea, ctx->mfc_size, op);
        if (cmd == MFC_GET && r == 0 && ctx->image_id == g_spu_profile.jm_image && ctx->mfc_lsa == 0xC00) {
            batch_get_note(ctx, ea);
            if (spu_mfc_diag_on()) spu_mfc_diag_batch_get(ctx, ea, ctx->mfc_size);
        }
    }
    // A parked tag waits for stall_ack. That also holds for a plain transfer issued on a tag whose
    // earlier list is parked: its bytes have moved, but the tag stays unfinished.
    if ((ctx->list_stall_parked & bit) || (op == MFC_SDCRZ && r != 0)) return;
    engine->completed |= bit;
}

// Resumes the list parked on the tag in the low 5 bits of `value`, from the position mfc_run_list
// saved. An acknowledge for a tag with nothing parked changes no state.
void stall_ack(spu_mfc_engine* engine, spu_context* ctx, uint32_t value) {
    const uint32_t tag = value & 0x1F, bit = 1u << tag;
    if (!(ctx->list_stall_parked & bit)) {
        static ps3_cap s_cap;
        if (ps3_cap_first(&s_cap, 8))
            fprintf(stderr, "[mfc-list] StallAck tag=%u but no parked list (parked mask=0x%X)\n", tag,
                    ctx->list_stall_parked);
        return;
    }
    // Must be cleared before the list runs on: mfc_run_list sets the bit again when it meets
    // another stall element, and the test at the end relies on that to tell a finished list from
    // one parked again.
    ctx->list_stall_parked &= ~bit;
    static ps3_cap s_resume;
    if (ps3_cap_first(&s_resume, 16))
        fprintf(stderr, "[mfc-list] RESUME img=%d tag=%u elem@0x%05X left=%u\n", ctx->image_id, tag,
                ctx->list_next_elem[tag], ctx->list_left[tag]);
    static ps3_cap s_elems;
    if (ps3_cap_first(&s_elems, 16)) {
        char line[192];
        int n = snprintf(line, sizeof line, "[mfc-list] RESUME-ELEMS dest=0x%05X elems\n0x%05X:", ctx->list_dest[tag],
                         ctx->list_next_elem[tag]);
        // Two elements at most, and fewer when fewer are left; a stall on the last element leaves
        // none, and then no words are printed.
        const uint32_t words = ctx->list_left[tag] * 2 < 4 ? ctx->list_left[tag] * 2 : 4;
        for (uint32_t i = 0; i < words; i++)
            n += snprintf(line + n, sizeof line - n, " %08X",
                          be32(ctx->ls_ptr + ((ctx->list_next_elem[tag] + 4 * i) & 0x3FFFC)));
        fprintf(stderr, "%s\n", line);
    }
    mfc_run_list(ctx, ctx->list_next_elem[tag], ctx->list_left[tag], ctx->list_dest[tag], ctx->list_ea[tag],
                 ctx->list_cmd[tag], tag);
    if (!(ctx->list_stall_parked & bit)) engine->completed |= bit;
}

// Under the lock line: the SPU holders of every line of [ea, ea + size)
// but the writer lose their reservations.
void notify_reserved_lines(uint32_t l0, uint32_t l1, spu_context* writer) {
    // The counter is 64 bits wide so that the loop ends for the last line of the address space:
    // 0xFFFFFF80 + 128 would wrap to 0 in 32 bits and start over.
    for (uint64_t l = l0; l <= l1; l += 128)
        if (spu_coh_is_reserved((uint32_t)l)) spu_coh_notify_write_except((uint32_t)l, writer);
}

bool any_reserved(uint32_t l0, uint32_t l1) {
    // Until the first reservation nothing can be reserved: one test, not one a line.
    if (__builtin_expect(__atomic_load_n(&s_coh_armed, __ATOMIC_RELAXED) == 0, 1)) return false;
    for (uint64_t l = l0; l <= l1; l += 128)
        if (spu_coh_is_reserved((uint32_t)l)) return true;
    return false;
}

// Zeroes whole 128-byte lines. Unlike the other transfers it refuses an EA above 4 GiB instead of
// dropping the high word, and returns -1 on refusal, which makes submit leave the tag unfinished.
int sdcrz(spu_context* ctx, uint64_t ea, uint32_t size) {
    if (ea >= (1ull << 32) || (ea & 0x7F) || size == 0 || size > MFC_MAX_TRANSFER || (size & 0x7F) ||
        !mfc_guest_committable(ea, size)) {
        fprintf(stderr, "[mfc] REJECTED SDCRZ range: ea=0x%016llX size=%u\n", (unsigned long long)ea, size);
        return -1;
    }
    if (ctx->list_stall_parked & (1u << (ctx->mfc_tag & 0x1F))) {
        fprintf(stderr, "[mfc] REJECTED SDCRZ behind stalled tag %u\n", ctx->mfc_tag & 0x1F);
        return -1;
    }
    uint8_t* g = vm_host_range(ea, size);
    // The zeroing and the loss of other holders' reservations happen under one hold of the lock,
    // so nobody who takes it can find the lines cleared with a reservation still standing.
    spu_lockline_lock();
    memset(g, 0, size);
    for (uint64_t l = ea; l < ea + size; l += 128) spu_coh_notify_write_except((uint32_t)l, ctx);
    spu_lockline_unlock();
    return 0;
}

}  // namespace

// Looks the engine up under the reader side, which is the usual case, and takes the writer side
// only to add one. Running out of memory ends the process, so callers get no null.
spu_mfc_engine* mfc_for(spu_context* ctx) {
    pthread_rwlock_t* lock = claim_lock();
    pthread_rwlock_rdlock(lock);
    spu_mfc_engine* e = find_locked(ctx);
    pthread_rwlock_unlock(lock);
    if (__builtin_expect(e != nullptr, 1)) return e;
    spu_pcsample_start_once();
    pthread_rwlock_wrlock(lock);
    // Searched again because the lock was free between the two sides; without this, an engine
    // added in the gap would get a duplicate for the same owner.
    e = find_locked(ctx);
    if (!e) {
        spu_mfc_slot* s = static_cast<spu_mfc_slot*>(calloc(1, sizeof(spu_mfc_slot)));
        if (!s) {
            fprintf(stderr, "[SPU] cannot allocate private MFC engine for context %p\n", (void*)ctx);
            fflush(stderr);
            abort();
        }
        s->owner = ctx;
        // A new engine has all 32 tags finished, so a tag query made before the first command
        // answers at once.
        s->engine.completed = 0xFFFFFFFFu;
        s->next = s_mfc_slots;
        s_mfc_slots = s;
        e = &s->engine;
    }
    pthread_rwlock_unlock(lock);
    return e;
}

void spu_mfc_release(spu_context* ctx) {
    if (!ctx) return;
    pthread_rwlock_t* lock = claim_lock();
    pthread_rwlock_wrlock(lock);
    for (spu_mfc_slot** link = &s_mfc_slots; *link; link = &(*link)->next) {
        if ((*link)->owner == ctx) {
            spu_mfc_slot* dead = *link;
            *link = dead->next;
            free(dead);
            break;
        }
    }
    pthread_rwlock_unlock(lock);
}

// `fn` runs with the lock held as reader, so it must not release an engine or cause a new one to
// be made: both need the writer side.
void spu_mfc_for_each_owner(void (*fn)(void* user, int slot, const spu_context* owner), void* user) {
    pthread_rwlock_t* lock = claim_lock();
    pthread_rwlock_rdlock(lock);
    int slot = 0;
    for (const spu_mfc_slot* s = s_mfc_slots; s; s = s->next, slot++)
        if (s->owner) fn(user, slot, s->owner);
    pthread_rwlock_unlock(lock);
}

void spu_mfc_forget_range(const void* lo, const void* hi) {
    pthread_rwlock_t* lock = claim_lock();
    pthread_rwlock_wrlock(lock);
    for (spu_mfc_slot** link = &s_mfc_slots; *link;) {
        spu_mfc_slot* s = *link;
        // After an unlink `link` stays where it is, since it already points at the next node;
        // advancing it here would skip a neighbour that also lies in the range.
        if ((const void*)s->owner >= lo && (const void*)s->owner < hi) {
            *link = s->next;
            free(s);
        } else {
            link = &s->next;
        }
    }
    pthread_rwlock_unlock(lock);
}

// Testing the two end pages covers a whole DMA transfer: at most 16 KiB long, it touches no more
// than two 64 KiB pages. A larger size passed in would have its middle pages untested.
bool mfc_guest_committable(uint64_t ea, uint64_t size) {
    if (size == 0 || ea + size > (1ull << 32) || !vm_host_range(ea, size)) return false;
    return page_committable((uint32_t)ea) && page_committable((uint32_t)(ea + size - 1));
}

// Channels 16 to 20 just latch values that stay in the context, so a program may rewrite the ones
// that change and then write the command to 21. The mask of channel 22 has to be in place before
// 23 is written.
void mfc_channel_write(spu_mfc_engine* engine, spu_context* ctx, int channel, uint32_t value) {
    switch (channel) {
    case 16: ctx->mfc_lsa = value; break;
    case 17: ctx->mfc_eah = value; break;
    case 18: ctx->mfc_eal = value; break;
    case 19: ctx->mfc_size = value; break;
    case 20: ctx->mfc_tag = value & 0x1F; break;
    case 21: submit(engine, ctx, value); break;
    case 22: ctx->mfc_tag_mask = value; break;
    // Commands complete when written, so every update type answers at once.
    case 23:
        ctx->mfc_tag_status = ctx->mfc_tag_mask & engine->completed;
        if (__builtin_expect(spu_mfc_diag_on(), 0)) spu_mfc_diag_tag_update(ctx);
        break;
    case 26: stall_ack(engine, ctx, value); break;
    default: break;
    }
}

// Every DMA copy between local store and guest memory: plain bytes that the
// guest's own protocol (a mailbox, a polled mark, a join) orders, as on the
// console. One named function, so the thread sanitizer's runs can tell these
// copies from the runtime's own accesses (the empty asm keeps the frame from
// becoming a tail call).
__attribute__((noinline)) static void mfc_guest_copy(void* dst, const void* src, size_t size) {
    memcpy(dst, src, size);
    asm volatile("" ::: "memory");
}

namespace {

// The LS and code-write watches see a GET as the quadwords it stores into
// local store.
void watch_get(spu_context* ctx, uint32_t ls_off, uint32_t size) {
    const uint32_t pc = ctx->pc & 0x3FFFF, lr = ctx->gpr[0][0] & 0x3FFFF;
    // Starts at the quadword holding the first byte: a GET of 16 bytes to 0x1008 reports 0x1000
    // and 0x1010, both of which it changed in part.
    for (uint32_t q = ls_off & ~15u; q < ls_off + size; q += 16) {
        if (spu_diag_word(&g_spu_ls_watch_n)) spu_ls_watch_slow(q, 1, ctx->ls_ptr + q, pc, lr);
        if (spu_diag_word(&g_spu_smc_watch)) spu_ls_write_probe_smc(ctx, q, ctx->ls_ptr + q);
    }
}

// Moves the bytes of one GET or PUT. Malformed requests return 0, so a list goes on past them,
// while targets that cannot be reached return -1, which makes mfc_run_list give up.
int transfer(spu_context* ctx, uint32_t lsa, uint64_t ea, uint32_t size, uint32_t cmd) {
    if ((cmd & 0xFFFF) == MFC_SDCRZ) return sdcrz(ctx, ea, size);
    const uint32_t gea = (uint32_t)ea;
    const bool is_put = (cmd & 0x60) == 0x20;
    // SPU_DMA_LAX lifts these rules: sizes from 16 up must be multiples of 16, EA and LSA must
    // agree in their low 4 bits, and a PUT may not go to the first 64 KiB. The size bounds are
    // tested again below and hold in either mode.
    if (!dma_lax() && (size == 0 || size > MFC_MAX_TRANSFER || (size >= 16 && (size & 15)) || ((gea ^ lsa) & 15) ||
                       (is_put && gea < 0x10000))) {
        static ps3_cap s_cap;
        if (ps3_cap_first(&s_cap, 8))
            fprintf(stderr, "[mfc] REJECTED malformed transfer: img=%d pc=0x%05X cmd=0x%X lsa=0x%05X ea=0x%08X size=%u\n",
                    ctx->image_id, ctx->pc & 0x3FFFF, cmd, lsa, gea, size);
        return 0;
    }
    if (size == 0 || size > MFC_MAX_TRANSFER) return -1;
    const uint32_t ls_off = lsa & 0x3FFFF;
    // A transfer does not wrap around the end of local store: 0x20 bytes at 0x3FFF0 would end at
    // 0x40010 and are refused.
    if (ls_off + size > 0x40000) return -1;
    uint8_t* ls = ctx->ls_ptr + ls_off;
    if (!mfc_guest_committable(gea, size)) {
        static ps3_cap s_cap;
        if (ps3_cap_first(&s_cap, 32))
            fprintf(stderr,
                    "[spu-dma] SKIP %s img=%d pc=0x%05X lsa=0x%05X ea=0x%08X size=%u%s (EA not committed -- bad/garbage "
                    "DMA target)\n",
                    (cmd & 0x40) ? "GET" : "PUT", ctx->image_id, ctx->pc & 0x3FFFF, lsa, gea, size,
                    (size < 9 && gea % size) ? " MISALIGNED" : "");
        return -1;
    }
    uint8_t* g = vm_base + gea;
    if (cmd & 0x40) {
        if (gea < 0x10000 && PS3_SWITCH("COMPAT_SKIP_NULL_DMA")) {
            memset(ls, 0, size);
            static ps3_cap s_cap;
            if (ps3_cap_first(&s_cap, 20))
                fprintf(stderr, "[nulldma] img=%d pc=0x%05X GET ea=0x%08X size=%u -- LS zeroed\n", ctx->image_id,
                        ctx->pc & 0x3FFFF, gea, size);
            return 0;
        }
        mfc_guest_copy(ls, g, size);
        // The watches and the overlay note come after the copy because they are given the
        // local-store address and are meant to find the new bytes there.
        if (spu_diag_word(&g_spu_ls_watch_n) || spu_diag_word(&g_spu_smc_watch)) watch_get(ctx, ls_off, size);
        spu_overlay_note_get(ctx, gea, ls, size);
        if (__builtin_expect(ctx->image_id == SPU_VID_STREAM_IMAGE, 0) && size > 256)
            __atomic_store_n(&g_vid_stream_dma, 1u, __ATOMIC_RELAXED);
        return 0;
    }
    if (!(cmd & 0x20)) return 0;
    spu_lockguard_check(ctx, gea, ls, size, "PUT");
    // First and last 128-byte line touched. A PUT of 0x20 bytes to 0x10070 ends at 0x1008F, giving
    // 0x10000 and 0x10080, so the stamp covers 0x100 bytes.
    const uint32_t l0 = gea & ~0x7Fu, l1 = (gea + size - 1) & ~0x7Fu;
    // With a reserved line in the range, copy, stamp and notification are done under one hold of
    // the lock. Otherwise the lock is skipped, and the test is repeated after the copy.
    if (any_reserved(l0, l1)) {
        spu_lockline_lock();
        mfc_guest_copy(g, ls, size);
        ps3_guest_stamp(l0, l1 - l0 + 128);
        notify_reserved_lines(l0, l1, ctx);
        spu_lockline_unlock();
    } else {
        mfc_guest_copy(g, ls, size);
        ps3_guest_stamp(l0, l1 - l0 + 128);
        // A line reserved while the copy ran: its holder must still learn.
        if (any_reserved(l0, l1)) {
            spu_lockline_lock();
            notify_reserved_lines(l0, l1, ctx);
            spu_lockline_unlock();
        }
    }
    spu_note_put(gea, size);
    return 0;
}

}  // namespace

int mfc_do_transfer(spu_context* ctx, uint32_t lsa, uint64_t ea, uint32_t size, uint32_t cmd) {
    if (__builtin_expect(!spu_mfc_diag_on(), 1)) return transfer(ctx, lsa, ea, size, cmd);
    // The hook may return another EA, and the transfer and the closing hook both use that one.
    ea = spu_mfc_diag_before(ctx, lsa, ea, size, cmd);
    const int rc = transfer(ctx, lsa, ea, size, cmd);
    spu_mfc_diag_after(ctx, lsa, ea, size, cmd, rc);
    return rc;
}

// Runs `count` elements from `list_lsa` on; stall_ack calls it again with the saved values to
// continue. All elements share the high EA word, the opcode and the tag.
int mfc_run_list(spu_context* ctx, uint32_t list_lsa, uint32_t count, uint32_t dest_lsa, uint64_t ea_high,
                 uint32_t cmd, uint32_t tag) {
    uint32_t dest = dest_lsa;
    for (uint32_t i = 0; i < count; i++) {
        // An element is 8 aligned bytes, so it never reaches past the LS.
        const uint32_t at = (list_lsa + 8 * i) & 0x3FFF8;
        const uint8_t* e = ctx->ls_ptr + at;
        // An element holds the stall flag in the top bit of byte 0, a 15-bit size in bytes 2 and
        // 3, and the low EA word in bytes 4 to 7, big-endian.
        const uint32_t size = be16(e + 2) & 0x7FFF, eal = be32(e + 4);
        if (size) {
            // The low 4 bits of the LS address come from the element's EA. With dest 0x1000, an
            // 8-byte element at an EA ending in 8 uses LS 0x1008, and dest then becomes 0x1010.
            if (mfc_do_transfer(ctx, (dest & ~0xFu) | (eal & 0xF), ea_high | eal, size, cmd) != 0) return -1;
            dest = (dest & ~0xFu) + ((size + 15) & 0xFFF0);
        }
        // The flag is looked at after the element's own transfer, and an element of size 0 can
        // stall too. What gets saved is the position of the next element.
        if (e[0] & 0x80) {
            const uint32_t bit = 1u << tag;
            ctx->list_next_elem[tag] = (at + 8) & 0x3FFFF;
            ctx->list_left[tag] = count - i - 1;
            ctx->list_dest[tag] = dest;
            ctx->list_ea[tag] = ea_high;
            ctx->list_cmd[tag] = cmd;
            ctx->list_stall_parked |= bit;
            // The position is stored before the event is raised, so it is complete by the time the
            // SPU program can learn of the stall and acknowledge it.
            ctx->list_stall_status |= bit;
            spu_sn_defer_note(ctx);
            spu_event_raise(ctx, SPU_EVENT_LIST_STALL);
            static ps3_cap s_cap;
            if (ps3_cap_first(&s_cap, 16)) {
                const uint8_t* j = ctx->ls_ptr + 0x12A0;
                fprintf(stderr,
                        "[mfc-list] STALL img=%d tag=%u elem@0x%05X left=%u dest=0x%05X (SN raised, parked mask=0x%X) "
                        "loadJobState@12A0=%02X%02X%02X%02X %02X%02X%02X%02X\n",
                        ctx->image_id, tag, at, count - i - 1, dest, ctx->list_stall_parked, j[0], j[1], j[2], j[3],
                        j[4], j[5], j[6], j[7]);
            }
            return 0;
        }
    }
    return 0;
}
