// lv2 event flags.
#include "runtime/lv2/sys_event_flag.h"

#include <sched.h>

#include <cstdio>
#include <cstring>

#include "runtime/core/switches.h"
#include "runtime/core/vm.h"
#include "runtime/lv2/lv2_objects.h"
#include "runtime/lv2/sys_event.h"

namespace {

// Holds 64-bit patterns in a fixed table of slots and blocks guest threads until the bits they ask
// for appear. Creating, destroying and resetting slots go through the event table lock, while
// waiting, setting, clearing and reading work under the lock of the one flag concerned. A setter
// changes the pattern under that lock and notifies; a waiter then tests its own bits and mode
// again and, once met, takes the bits before letting go of the lock. Results for the guest are
// copied to a local first and written out after the unlock.
struct lv2_event_flag : lv2_wait_obj {
    uint32_t protocol;
    uint32_t type;
    uint8_t name[8];
    uint64_t pattern;
};

lv2_static_table<lv2_event_flag, LV2_EVENT_FLAG_SLOTS> s_sys_event_flags_storage;
lv2_event_flag* const g_sys_event_flags = s_sys_event_flags_storage.recs();

void clear_fields(lv2_event_flag& f) {
    f.protocol = 0;
    f.type = 0;
    memset(f.name, 0, sizeof f.name);
    f.pattern = 0;
}

bool satisfied(uint64_t pattern, uint64_t bits, uint32_t mode) {
    // With pattern 0x5 and bits 0x6 the overlap is 0x4: OR is met because it is nonzero, AND is
    // not because 0x4 differs from 0x6. For bits 0 AND holds at once and OR cannot hold.
    return (mode & LV2_EVF_AND) ? (pattern & bits) == bits : (pattern & bits) != 0;
}

// Clears per mode and returns the pattern as it was before.
uint64_t take_locked(lv2_event_flag* f, uint64_t bits, uint32_t mode) {
    // The caller must keep the flag locked from the satisfied() test to here, or two waiters could
    // consume the same bits.
    uint64_t seen = f->pattern;
    // LV2_EVF_CLEAR wins when both clear modes are given. From pattern 0x7 with bits 0x3 it leaves
    // 0x4, LV2_EVF_CLEAR_ALL leaves 0, and both return 0x7.
    if (mode & LV2_EVF_CLEAR) f->pattern &= ~bits;
    else if (mode & LV2_EVF_CLEAR_ALL) f->pattern = 0;
    return seen;
}

// A wait for no bits is answered at once, as the completion of SPU work the
// guest polls on: the word at r29 is copied to r29 + 36, both inside guest
// memory only.
int64_t spu_completion_shim(ppu_context* ctx, uint32_t id) {
    uint32_t src = (uint32_t)ctx->gpr[29];
    // Added in 64 bits so that a high r29 does not wrap to a low address: 0xFFFFFFF0 + 36 gives
    // 0x100000014, not 0x14.
    uint64_t dst = (uint64_t)src + 36;
    uint8_t target[4] = {}, cur[4] = {};
    bool have_src = vm_copy_from_guest(target, src, 4);
    // Reading the destination first supplies the old value for the log and shows that the address
    // is accessible; the copy needs both reads to succeed.
    bool have_dst = vm_copy_from_guest(cur, dst, 4);
    if (have_src && have_dst) vm_copy_to_guest(dst, target, 4);
    static ps3_cap cap;
    if (ps3_cap_first(&cap, 12))
        fprintf(stderr,
                "[evt] SPU-completion shim: flag=%u r29=0x%08X target=%02X%02X%02X%02X cur=%02X%02X%02X%02X -> "
                "satisfied\n",
                id, src, target[0], target[1], target[2], target[3], cur[0], cur[1], cur[2], cur[3]);
    return LV2_OK;
}

int64_t missing_flag(ppu_context* ctx, uint32_t id, uint64_t bits, uint64_t out) {
    // A function-local static, so the switch is read at the first call and later changes to it
    // have no effect.
    static const bool ok_if_missing = PS3_SWITCH("PS3_EVF_OK_IF_MISSING");
    static ps3_cap ok_cap, missing_cap;
    if (ok_if_missing) {
        if (ps3_cap_first(&ok_cap, 4))
            fprintf(stderr, "[evt] PS3_EVF_OK_IF_MISSING: flag=%u -> return CELL_OK (break spin)\n", id);
        // Echoes the requested bits as the pattern, so a guest that checks the result sees its
        // condition met in either mode.
        lv2_out_u64(out, bits);
        return LV2_OK;
    }
    if (ps3_cap_first(&missing_cap, 8)) {
        uint32_t r29 = (uint32_t)ctx->gpr[29];
        fprintf(stderr, "[evt] flag_wait flag=%u NOT ACTIVE -> ESRCH; r3=0x%08X r29=0x%08X r30=0x%08X r31=0x%08X\n",
                id, (uint32_t)ctx->gpr[3], r29, (uint32_t)ctx->gpr[30], (uint32_t)ctx->gpr[31]);
        if (r29 >= 1 && r29 <= 0x0FFFFFFF) {
            fprintf(stderr, "     [r29+0x00..0x30]:");
            for (uint32_t i = 0; i <= 48; i += 4) {
                uint8_t b[4] = {};
                vm_copy_from_guest(b, (uint64_t)r29 + i, 4);
                fprintf(stderr, " %02X%02X%02X%02X", b[0], b[1], b[2], b[3]);
            }
            fputc('\n', stderr);
        }
    }
    // A guest may retry in a tight loop on ESRCH; yielding lets the other host threads run in
    // between.
    sched_yield();
    return LV2_ESRCH;
}

}  // namespace

int64_t sys_event_flag_create(ppu_context* ctx) {
    uint64_t out = lv2_arg(ctx, 0), init = lv2_arg(ctx, 2);
    // Checked before a slot is claimed, since a flag whose id cannot be delivered would occupy its
    // slot with no one able to name it.
    if (!lv2_out_ok(out, 4)) return LV2_EFAULT;
    lv2_attr attr = lv2_in_attr(lv2_arg(ctx, 1), 8);
    uint32_t id = lv2_create(s_sys_event_flags_storage, lv2_event_table_lock(), [&](lv2_event_flag& f) {
        clear_fields(f);
        f.protocol = attr.protocol;
        f.type = attr.word4;
        memcpy(f.name, attr.name, sizeof f.name);
        f.pattern = init;
    });
    if (!id) return LV2_EAGAIN;
    lv2_out_u32(out, id);
    // Eight name bytes plus the terminator.
    char text[9];
    lv2_name8_text(attr.name, text);
    fprintf(stderr, "[evt] flag_create id=%u name=\"%s\" init=0x%llX type=%u\n", id, text, (unsigned long long)init,
            attr.word4);
    return LV2_OK;
}

int64_t sys_event_flag_destroy(ppu_context* ctx) {
    return lv2_destroy(s_sys_event_flags_storage, lv2_event_table_lock(), lv2_arg(ctx, 0));
}

int64_t sys_event_flag_wait(ppu_context* ctx) {
    uint32_t id = lv2_arg32(ctx, 0), mode = lv2_arg32(ctx, 2);
    uint64_t bits = lv2_arg(ctx, 1), out = lv2_arg(ctx, 3), timeout = lv2_arg(ctx, 4);
    static ps3_cap pat_cap, bits_cap, range_cap, active_cap, force_cap;
    if (ps3_cap_first(&pat_cap, 30))
        fprintf(stderr, "[WAIT] event_flag_wait(flag=%u pat=0x%llX mode=%u)\n", id, (unsigned long long)bits, mode);
    if (ps3_cap_first(&bits_cap, 40))
        fprintf(stderr, "[WAIT] event_flag_wait(flag=%u bits=0x%llX timeout=%llu)\n", id, (unsigned long long)bits,
                (unsigned long long)timeout);
    // Must come before the lookup: an OR wait for no bits could not be met and would block. The id
    // is not validated on this path.
    if (bits == 0) return spu_completion_shim(ctx, id);
    // Tested apart from the lookup, so an impossible id gets ESRCH even when PS3_EVF_OK_IF_MISSING
    // is on.
    if (id < 1 || id > LV2_EVENT_FLAG_SLOTS) {
        if (ps3_cap_first(&range_cap, 8))
            fprintf(stderr, "[evt] flag_wait flag=%u OUT-OF-RANGE (max=%d) -> ESRCH\n", id, (int)LV2_EVENT_FLAG_SLOTS);
        return LV2_ESRCH;
    }
    std::unique_lock<std::mutex> lk;
    lv2_event_flag* f = lv2_lock_id(g_sys_event_flags, LV2_EVENT_FLAG_SLOTS, id, lk);
    if (!f) return missing_flag(ctx, id, bits, out);
    if (ps3_cap_first(&active_cap, 8))
        fprintf(stderr, "[evt] flag_wait flag=%u ACTIVE, pattern=0x%llX awaiting bits=0x%llX -> BLOCK\n", id,
                (unsigned long long)f->pattern, (unsigned long long)bits);
    static const bool force = PS3_SWITCH("PS3_EVF_FORCE");
    if (force && !satisfied(f->pattern, bits, mode)) {
        if (ps3_cap_first(&force_cap, 20))
            fprintf(stderr, "[evt] PS3_EVF_FORCE: force-satisfy flag=%u bits=0x%llX mode=%u\n", id,
                    (unsigned long long)bits, mode);
        // Raises the missing bits in the flag itself, so the wait below finds its condition met
        // and takes them by the normal path.
        f->pattern |= bits;
    }
    // The generation is read while the flag is locked and identifies this flag, not just its slot.
    // If the flag goes away during the wait, the result is LV2_WAIT_GONE and the pattern is left
    // alone.
    lv2_wait_end end = lv2_wait(f, lk, f->gen, lv2_deadline_after(timeout),
                                [f, bits, mode] { return satisfied(f->pattern, bits, mode); });
    if (end == LV2_WAIT_GONE) return LV2_ESRCH;
    // Only a met wait consumes bits; one that ends otherwise, as on a timeout, reports the current
    // pattern unchanged.
    uint64_t seen = end == LV2_WAIT_READY ? take_locked(f, bits, mode) : f->pattern;
    lk.unlock();
    lv2_out_u64(out, seen);
    return lv2_wait_result(end);
}

int64_t sys_event_flag_trywait(ppu_context* ctx) {
    uint64_t bits = lv2_arg(ctx, 1), out = lv2_arg(ctx, 3);
    uint32_t mode = lv2_arg32(ctx, 2);
    std::unique_lock<std::mutex> lk;
    lv2_event_flag* f = lv2_lock_id(g_sys_event_flags, LV2_EVENT_FLAG_SLOTS, lv2_arg(ctx, 0), lk);
    if (!f) return LV2_ESRCH;
    bool met = satisfied(f->pattern, bits, mode);
    // The pattern is reported on EBUSY too, but bits are cleared only when the condition was met.
    uint64_t seen = met ? take_locked(f, bits, mode) : f->pattern;
    lk.unlock();
    lv2_out_u64(out, seen);
    return met ? LV2_OK : LV2_EBUSY;
}

int64_t sys_event_flag_set(ppu_context* ctx) {
    uint64_t bits = lv2_arg(ctx, 1);
    static ps3_cap cap;
    if (ps3_cap_first(&cap, 200))
        fprintf(stderr, "[evt] flag_set(flag=%u bits=0x%llX)\n", lv2_arg32(ctx, 0), (unsigned long long)bits);
    std::unique_lock<std::mutex> lk;
    lv2_event_flag* f = lv2_lock_id(g_sys_event_flags, LV2_EVENT_FLAG_SLOTS, lv2_arg(ctx, 0), lk);
    if (!f) return LV2_ESRCH;
    f->pattern |= bits;
    // Wakes every waiter because each may want different bits or a different mode; those still
    // unmet go back to waiting.
    f->cond.notify_all();
    return LV2_OK;
}

int64_t sys_event_flag_clear(ppu_context* ctx) {
    std::unique_lock<std::mutex> lk;
    lv2_event_flag* f = lv2_lock_id(g_sys_event_flags, LV2_EVENT_FLAG_SLOTS, lv2_arg(ctx, 0), lk);
    if (!f) return LV2_ESRCH;
    // The argument is a mask of bits to keep: 0xF with mask 0xC leaves 0xC. Removing bits cannot
    // satisfy a wait, so nobody is notified.
    f->pattern &= lv2_arg(ctx, 1);
    return LV2_OK;
}

int64_t sys_event_flag_get(ppu_context* ctx) {
    std::unique_lock<std::mutex> lk;
    lv2_event_flag* f = lv2_lock_id(g_sys_event_flags, LV2_EVENT_FLAG_SLOTS, lv2_arg(ctx, 0), lk);
    if (!f) return LV2_ESRCH;
    uint64_t pattern = f->pattern;
    lk.unlock();
    lv2_out_u64(lv2_arg(ctx, 1), pattern);
    return LV2_OK;
}

void compat_wake_all_event_flags(void) {
    for (uint32_t i = 0; i < LV2_EVENT_FLAG_SLOTS; i++) {
        lv2_event_flag& f = g_sys_event_flags[i];
        std::lock_guard<std::mutex> lk(f.guard);
        if (!f.in_use.load(std::memory_order_relaxed)) continue;
        // All ones meets both AND and OR for whatever nonzero bits a waiter asked for.
        f.pattern = ~0ull;
        f.cond.notify_all();
    }
}

void lv2_event_flag_reset(void) {
    // Keeps flags from being created or destroyed while the table is being reset.
    std::lock_guard<std::mutex> t(lv2_event_table_lock());
    lv2_reset_table(s_sys_event_flags_storage, clear_fields);
}
