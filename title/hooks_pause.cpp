// The pause hooks: a START press on a game pad object is reported for two
// updates and arms a pending pause, which the pause task feeds into that
// pad object until the menu opens or ten flips have passed. Under
// TELVORO_PAUSE_TRACE they print what they see, and a wrapper of
// cellPadGetData prints the select and start bits each port reports.
#include <atomic>
#include <cstdio>
#include <mutex>

#include "runtime/core/hle_registry.h"
#include "runtime/core/ppu_run.h"
#include "runtime/core/switches.h"
#include "runtime/hle/input/cellPad.h"
#include "title/hooks.h"
#include "title/telvoro_title.h"

namespace {

// START's bit in the held (+12) and pressed (+20) words of a pad object.
constexpr uint32_t kStart = 0x800;

// Updates still owed a START report, by pad slot. The index is the object's word at +4 modulo 7,
// so words 1 and 8 would share a latch.
std::atomic<uint32_t> s_latch[7];
// The pause task stores this before and after its guest code. While it is true, a pad update
// neither arms nor takes from a latch.
std::atomic<bool> s_pause_menu_open{false};

struct pause_arm {
    uint32_t pad;
    uint32_t deadline;
    bool armed;
};
std::mutex s_arm_mtx;
// One arm serves all pad objects: a newer press replaces the pad and the deadline. disarm clears
// only the flag, so the other two fields count only while armed is set.
pause_arm s_pause_start{};

void arm(uint32_t pad, uint32_t deadline) {
    std::lock_guard<std::mutex> hold(s_arm_mtx);
    s_pause_start = pause_arm{pad, deadline, true};
}
void disarm(void) {
    std::lock_guard<std::mutex> hold(s_arm_mtx);
    s_pause_start.armed = false;
}

std::atomic<uint32_t> s_update_calls{0};
// The pause task trace's last flip (high half) and state (low half).
std::atomic<uint64_t> s_task_trace{~0ull};

ps3_switch s_trace_sw;
bool pause_trace_on(void) { return ps3_switch_on(&s_trace_sw, "TELVORO_PAUSE_TRACE"); }

// Takes one update of START from the slot's latch; false when none is left.
bool take_latch(uint32_t slot) {
    uint32_t v = s_latch[slot].load(std::memory_order_relaxed);
    // A failed exchange reloads v, so the loop retries with the current count and stops at zero,
    // never wrapping below it.
    while (v != 0)
        if (s_latch[slot].compare_exchange_weak(v, v - 1, std::memory_order_acq_rel)) return true;
    return false;
}

void trace_pad_update(const ppu_context* ctx, uint32_t obj, uint32_t held_before, uint32_t held, uint32_t pressed,
                      uint32_t flip) {
    const uint32_t call = s_update_calls.load(std::memory_order_relaxed);
    if (call < 3 || call % 600 == 0)
        fprintf(stderr, "[PAUSE GUEST] flip=%u call=%u slot=%u len=%u d1=%#x\n", flip, call, hooks_r32(obj + 4),
                hooks_r32(obj + 428), hooks_r16(obj + 436));
    s_update_calls.fetch_add(1, std::memory_order_relaxed);
    if ((held & 0xC00) != (held_before & 0xC00))
        fprintf(stderr, "[PAUSE GUEST] flip=%u slot=%u held=%#x pressed=%#x released=%#x repeat=%#x\n", flip,
                hooks_r32(obj + 4), held & 0xC00, pressed & 0xC00, hooks_r32(obj + 24) & 0xC00,
                hooks_r32(obj + 28) & 0xC00);
    if (!(pressed & kStart)) return;
    const uint32_t toc = (uint32_t)ctx->gpr[2];
    const uint32_t hid = hooks_global(toc - 0x3810);
    if (!hid) return;
    const uint32_t vt = hooks_r32(hid);
    const uint32_t da = hooks_r32(vt + 32), db = hooks_r32(vt + 36);
    const uint32_t players = hooks_global(toc - 0x3814);
    const uint64_t a = ppu_guest_call(da, hid), b = ppu_guest_call(db, hid);
    fprintf(stderr,
            "[PAUSE INPUT] flip=%u obj=%08X vt=%08X opd=%08X/%08X players=%u p0conn=%u p0port=%u a=%#llx b=%#llx\n",
            flip, hid, vt, da, db, hooks_r8(players + 0x22DD), hooks_r8(players + 0x1C2C), hooks_r8(players + 0x1C27),
            (unsigned long long)a, (unsigned long long)b);
}

template <uint32_t A>
void pad_update_start_pressed(ppu_context* ctx) {
    // These are read first because the guest update may overwrite both r3 and the held word that
    // the trace compares.
    const uint32_t obj = (uint32_t)ctx->gpr[3];
    const uint32_t slot = hooks_r32(obj + 4) % 7;
    const uint32_t held_before = hooks_r32(obj + 12);
    hooks_run<A>(ctx);
    const uint32_t held = hooks_r32(obj + 12), pressed = hooks_r32(obj + 20);
    const uint32_t flip = hooks_flips();
    const bool open = s_pause_menu_open.load(std::memory_order_acquire);
    // Say START is pressed at flip 100: the deadline becomes 110 and the latch 2. The take below
    // uses one at once and leaves 1, so the next update reports START even if the guest no longer
    // does.
    if ((pressed & kStart) && !open) {
        arm(obj, flip + 10);
        s_latch[slot].store(2, std::memory_order_release);
    }
    if (!open && take_latch(slot)) vm_write32(obj + 20, pressed | kStart);
    if (pause_trace_on()) trace_pad_update(ctx, obj, held_before, held, pressed, flip);
}

template <uint32_t A>
void trace_pause_task(ppu_context* ctx) {
    const uint32_t task = (uint32_t)ctx->gpr[3];
    const uint32_t flip = hooks_flips();
    const uint32_t state = hooks_r32(task + 20);
    s_pause_menu_open.store(state > 1, std::memory_order_release);
    pause_arm a;
    {
        std::lock_guard<std::mutex> hold(s_arm_mtx);
        a = s_pause_start;
        // The signed difference stays right when the flip counter wraps. With deadline 110, flip
        // 110 gives 0 and still feeds, while 111 gives 1 and ends the arm. The copy keeps its
        // armed flag, which is why the test is repeated below.
        if (a.armed && !(state <= 1 && (int32_t)(flip - a.deadline) <= 0)) s_pause_start.armed = false;
    }
    if (a.armed && state <= 1 && (int32_t)(flip - a.deadline) <= 0) {
        // Written before the guest task runs, so it can see START on this very run. Both words are
        // replaced whole, which drops the bits of other buttons in them.
        vm_write32(a.pad + 16, kStart);
        vm_write32(a.pad + 20, kStart);
    }
    if (state >= 2) {
        const hooks_host& h = hooks_host_now();
        h.update_pause_prompts(h.user);
        if (h.pc_mouse_enabled(h.user)) hooks_enter_context(player::CONTEXT_MENU);
    }
    // Flip 5 in state 2 is stored as 0x0000000500000002. The initial all-ones value makes
    // last_flip 0xFFFFFFFF, which lets the first run print.
    const uint64_t last = s_task_trace.exchange((uint64_t)flip << 32 | state, std::memory_order_acq_rel);
    const uint32_t last_flip = (uint32_t)(last >> 32), last_state = (uint32_t)last;
    if (pause_trace_on() && (last_flip == 0xFFFFFFFFu || flip - last_flip > 20 || state != last_state))
        fprintf(stderr, "[PAUSE TASK] flip=%u state=%u object=%08X\n", flip, state, task);
    hooks_run<A>(ctx);
    const uint32_t after = hooks_r32(task + 20);
    s_pause_menu_open.store(after > 1, std::memory_order_release);
    // Without this, a press still within its deadline could be fed again once the state falls back
    // to 0 or 1.
    if (state >= 2 || after >= 2) disarm();
}

// Per guest thread, per port and kind (length 0 or not): the bits last
// printed.
thread_local uint8_t s_pad_bits[8][2];

void trace_pad_report(ppu_context* ctx) {
    const uint64_t port = ctx->gpr[3], data = ctx->gpr[4];
    const uint64_t result = cellPadGetData(port, data, 0, 0, 0, 0, 0, 0);
    // The guest register gets the 32-bit result sign-extended: 0x80000001 becomes
    // 0xFFFFFFFF80000001.
    ctx->gpr[3] = (uint64_t)(int64_t)(int32_t)(uint32_t)result;
    if (port > 6 || (uint32_t)result != 0 || (uint32_t)data == 0) return;
    const uint32_t len = hooks_r32((uint32_t)data);
    const uint8_t bits = (uint8_t)(hooks_r16((uint32_t)data + 8) & 9);
    // Empty and filled reports are remembered apart, so alternating between them does not print a
    // line each time.
    uint8_t& last = s_pad_bits[port][len != 0];
    if (bits == last) return;
    last = bits;
    fprintf(stderr, "[PAUSE PAD] flip=%u port=%u len=%u buttons=%#x\n", hooks_flips(), (uint32_t)port, len, bits);
}

const hooks_row k_pause[] = {
    HOOKS_ROW(0x2E3930, pad_update_start_pressed),
    HOOKS_ROW(0x114CB4, trace_pause_task),
};

}  // namespace

void telvoro_install_pause_trace(void) {
    hooks_install("telvoro_install_pause_trace", k_pause, sizeof k_pause / sizeof k_pause[0]);
    // The wrapper goes in only if the switch is on at install time. The hooks above go in either
    // way, since they also do the arming and feeding.
    if (pause_trace_on()) ps3_hle_register_ctx(ps3_compute_nid("cellPadGetData"), "cellPadGetData", trace_pad_report);
}
