// The input hooks: input contexts, prompt ports, and the host pointer in
// the game's HID manager, pointer manager, menus, select rows, tray and
// shooting battles. With a host that reports no mouse port, no pointer and
// no gamepad they only read guest memory and run the wrapped functions.
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "runtime/core/ppu_run.h"
#include "runtime/core/switches.h"
#include "title/hooks.h"
#include "title/telvoro_title.h"

namespace {

using player::GameInputContext;

// Fetches the host table anew on each call, so a caller here never works from a reference kept
// over from an earlier frame.
const hooks_host& host(void) { return hooks_host_now(); }
// A negative result means that no port belongs to the mouse. Callers test for it with port >= 0,
// or cast to unsigned so that -1 fails a "> 3" check.
int32_t mouse_port(void) { return host().pc_mouse_port(host().user); }
bool host_pointer(float* x, float* y) { return host().pointer(host().user, x, y) != 0; }
bool mouse_enabled(void) { return host().pc_mouse_enabled(host().user) != 0; }
GameInputContext current(uint32_t flip) { return player::current_context(flip, 12); }

// Calls the guest function at `code` with the game's TOC and eight integer arguments; those the
// caller omits go in as zero.
uint64_t game_call(uint32_t code, uint64_t a1 = 0, uint64_t a2 = 0, uint64_t a3 = 0, uint64_t a4 = 0,
                   uint64_t a5 = 0, uint64_t a6 = 0, uint64_t a7 = 0, uint64_t a8 = 0) {
    return ppu_guest_call_ct(code, HOOKS_GAME_TOC, a1, a2, a3, a4, a5, a6, a7, a8);
}

// ---- prompt ports ------------------------------------------------------------

constexpr uint32_t kPlayersSlot = 0x6BC044;
// Records sit back to back and are indexed from 0: index 3 starts at 0x1B90 + 3 * 160 = 0x1D70
// from the players' base.
constexpr uint32_t kPlayerRecords = 0x1B90, kPlayerRecordSize = 160;
// Byte 151 of a record is read as its port. A nonzero byte 156 withholds that port from the host's
// prompts.
constexpr uint32_t kPortByte = 151, kGateByte = 156;

// Gives the guest address of a player's record, or 0 when the index is above 3, the TOC is not the
// game's or the base is implausible. Callers test for 0 before they read through it.
uint32_t battle_player_record(const ppu_context* ctx, uint32_t index) {
    if (index > 3 || !hooks_game_toc(ctx)) return 0;
    const uint32_t players = hooks_global(kPlayersSlot);
    if (!hooks_plausible(players)) return 0;
    return players + kPlayerRecords + kPlayerRecordSize * index;
}

// Tells the host which port the battle prompts belong to and returns the player's port. The two
// differ for a gated player: the host gets -1, while the caller still gets the raw port byte.
int32_t update_battle_prompt_player(const ppu_context* ctx, uint32_t index) {
    const uint32_t record = battle_player_record(ctx, index);
    if (!record) {
        host().update_battle_prompt_port(host().user, -1);
        return -1;
    }
    const int32_t port = hooks_r8(record + kPortByte);
    const bool gate = hooks_r8(record + kGateByte) != 0;
    host().update_battle_prompt_port(host().user, gate ? -1 : port);
    return port;
}

// Unlike update_battle_prompt_player, this returns -1 for a gated record, so the host sees no
// human on that side of the duel.
int32_t duel_human_port(uint32_t record) {
    if (!hooks_plausible(record) || hooks_r8(record + kGateByte) != 0) return -1;
    return hooks_r8(record + kPortByte);
}

// The words at +44 and +48 are the addresses of the two duelists' records. An implausible duel
// leaves the ports the host was last told about unchanged.
void update_duel_prompt_context(uint32_t duel) {
    if (!hooks_plausible(duel)) return;
    host().update_duel_prompt_ports(host().user, duel_human_port(hooks_r32(duel + 44)),
                                    duel_human_port(hooks_r32(duel + 48)));
}

// Finds the duelists by index rather than by record: byte 25 of two objects under the root names
// each player. Any failed check returns early and leaves the host's duel ports as they were.
void update_duel_card_prompts(const ppu_context* ctx) {
    if (!hooks_game_toc(ctx) || !hooks_plausible(ctx->gpr[3])) return;
    const uint32_t root = hooks_global(0x6BCD5C);
    if (!hooks_plausible(root)) return;
    const uint32_t a = hooks_r32(root + 0x2184), b = hooks_r32(root + 0x2194);
    if (!hooks_plausible(a) || !hooks_plausible(b)) return;
    const uint32_t i = hooks_r8(a + 25), j = hooks_r8(b + 25);
    // Two duelists must be different players, both in the range 0 to 3, before their records are
    // looked up.
    if (i == j || (i > j ? i : j) > 3) return;
    // The lower index is reported first whichever object names it, so i = 2 and j = 0 give lo = 0
    // and hi = 2.
    const uint32_t lo = i < j ? i : j, hi = i < j ? j : i;
    host().update_duel_prompt_ports(host().user, duel_human_port(battle_player_record(ctx, lo)),
                                    duel_human_port(battle_player_record(ctx, hi)));
}

// ---- the pointer layer's state ----------------------------------------------

constexpr uint32_t kHidSlot = 0x6BC048, kPointerMgrSlot = 0x6C1E34, kCursorSlot = 0x6B8040;
// Coordinates take 8 bytes per port and the valid flags one byte per port: port 2 has its x at
// 0x441C + 16 = 0x442C and its flag at 0x447E.
constexpr uint32_t kHidX = 0x441C, kHidY = 0x4420, kHidValid = 0x447C;
constexpr uint32_t kHostCursorGroup = 126;
// These are compared with the first word of a menu item to tell its class.
constexpr uint32_t kClassPlainItem = 0x690730, kClassPointerItem = 0x682D28;

// One bit per port that inject_pointer has written to. clear_pointer_port resets a port only when
// its bit is set, so values the game put there itself are left alone.
std::atomic<uint32_t> s_injected_hid_mask{0};
// The same bookkeeping for the pointer manager's records, set by the two hooks that write there.
std::atomic<uint32_t> s_injected_mgr_mask{0};

// Describes the cursor entry installed for an autosave popup; popup == 0 marks an empty record.
// The entry value is kept so that the close hook can tell whether the slot still holds what was
// installed.
struct autosave_cursor {
    uint32_t popup, menu, group, slot, entry;
};
// The cursor installed in a menu's group 126. The owner is that menu's address, which lets a later
// frame notice that a different menu is being updated.
struct host_cursor {
    bool active;
    uint32_t owner, group, slot, entry;
};
// The game's menu and battle threads take turns on these; the lock keeps
// each record whole. It is never held across a call into the game.
std::mutex s_cursor_mtx;
autosave_cursor s_autosave_cursor{};
host_cursor s_host_cursor{};

host_cursor host_cursor_now(void) {
    std::lock_guard<std::mutex> hold(s_cursor_mtx);
    return s_host_cursor;
}
void host_cursor_set(const host_cursor& c) {
    std::lock_guard<std::mutex> hold(s_cursor_mtx);
    s_host_cursor = c;
}
// Reads and empties the record under one lock, so when two threads try to tear the cursor down,
// just one of them receives the active record.
host_cursor host_cursor_take(void) {
    std::lock_guard<std::mutex> hold(s_cursor_mtx);
    const host_cursor c = s_host_cursor;
    s_host_cursor = host_cursor{};
    return c;
}

// Flip of the last pointer trace line; 0xFFFFFFFF means that none has been printed.
std::atomic<uint32_t> s_pointer_trace_flip{0xFFFFFFFFu};

// Set while the select screen's wrapped update runs and read by telvoro_cursor_mgr_update on the
// same thread. It is 0 elsewhere, which keeps other cursor managers out of that hook's changes.
thread_local uint32_t s_active_telvoro_cursor_mgr = 0;
// The icon last traced by battle_left_stick. It limits the trace to changes and has no effect on
// the stick.
thread_local int32_t s_last_shoot_icon = -1;

uint32_t hid_manager(const ppu_context* ctx) { return hooks_game_toc(ctx) ? hooks_global(kHidSlot) : 0; }
uint32_t pointer_manager(const ppu_context* ctx) { return hooks_game_toc(ctx) ? hooks_global(kPointerMgrSlot) : 0; }

}  // namespace

namespace telvoro {

// Bit 0 mirrors x and bit 1 mirrors y. A null or empty value gives 3, both axes; "x" gives 1, "y"
// gives 2, and text with neither letter, such as "none", gives 0. The match is case-sensitive, so
// "X" also gives 0.
uint32_t pointer_invert_mask(const char* value) {
    if (!value || !*value) return 3;
    return (strchr(value, 'x') ? 1u : 0u) | (strchr(value, 'y') ? 2u : 0u);
}

}  // namespace telvoro

namespace {

uint32_t invert_mask(void) {
    // Evaluated on the first call and kept for the life of the process, so later changes to the
    // variable have no effect.
    static const uint32_t mask = telvoro::pointer_invert_mask(ps3_env_text("TELVORO_PC_POINTER_INVERT"));
    return mask;
}

// True when PAD_REPLAY holds a non-empty value, decided once. radial_gamepad_left_stick then
// leaves player 0's stick alone.
bool replaying(void) {
    static const bool on = [] {
        const char* v = ps3_env_text("PAD_REPLAY");
        return v && *v;
    }();
    return on;
}

// Writes a host position into the HID manager's fields for one port and records the port in the
// mask. With `valid` false the position is still written but its flag is 0, and the bit is set all
// the same so that a later clear visits the port.
void inject_pointer(const ppu_context* ctx, int32_t port, bool valid, float x, float y) {
    const uint32_t mask = invert_mask();
    // Mirrors within a 1280 by 720 space: x = 300 becomes 980. The arguments are copies, so the
    // caller's own x and y stay unmirrored.
    if (mask & 1) x = 1280.0f - x;
    if (mask & 2) y = 720.0f - y;
    // The cast turns a negative port into a large number, so one comparison rejects both ends of
    // the range.
    if ((uint32_t)port > 3) return;
    const uint32_t hid = hid_manager(ctx);
    if (!hooks_plausible(hid)) return;
    hooks_wf(hid + kHidX + 8 * port, x);
    hooks_wf(hid + kHidY + 8 * port, y);
    vm_write8(hid + kHidValid + port, valid ? 1 : 0);
    s_injected_hid_mask.fetch_or(1u << port, std::memory_order_acq_rel);
}

// Undoes what this layer wrote for a port, in the HID manager and the pointer manager separately.
// The fetch_and result decides who writes, so of two racing threads one does the clearing. The bit
// is dropped even when the manager's address is implausible and nothing can be written.
void clear_pointer_port(const ppu_context* ctx, int32_t port) {
    if ((uint32_t)port > 3) return;
    const uint32_t bit = 1u << port;
    // Read first: every pointer hook visits the ports, which are seldom set.
    if ((s_injected_hid_mask.load(std::memory_order_acquire) & bit) &&
        (s_injected_hid_mask.fetch_and(~bit, std::memory_order_acq_rel) & bit)) {
        const uint32_t hid = hid_manager(ctx);
        if (hooks_plausible(hid)) vm_write8(hid + kHidValid + port, 0);
    }
    if ((s_injected_mgr_mask.load(std::memory_order_acquire) & bit) &&
        (s_injected_mgr_mask.fetch_and(~bit, std::memory_order_acq_rel) & bit)) {
        const uint32_t mgr = pointer_manager(ctx);
        if (hooks_plausible(mgr))
            for (uint32_t b = 0x12; b <= 0x15; b++) vm_write8(mgr + 24 * port + b, 0);
    }
}

// Called at the start of a pointer hook so that a port the mouse has left does not keep its last
// injected state. With keep = -1 it visits all four ports.
void clear_other_pointer_ports(const ppu_context* ctx, int32_t keep) {
    for (int32_t p = 0; p < 4; p++)
        if (p != keep) clear_pointer_port(ctx, p);
}

// Prints at most one line per 60 flips, shared between the "hid" and "mgr" labels, so a line from
// one hook silences the other for that time.
void trace_pointer_state(const ppu_context* ctx, const char* label, bool allowed, bool injected, int32_t port) {
    if (!hooks_input_trace_on()) return;
    const uint32_t flip = hooks_flips();
    uint32_t last = s_pointer_trace_flip.load(std::memory_order_relaxed);
    do {
        // A failed exchange reloads `last`, so the interval is checked again against the other
        // thread's flip and the loser normally returns here.
        if (flip != 0xFFFFFFFFu && last != 0xFFFFFFFFu && flip - last < 60) return;
    } while (!s_pointer_trace_flip.compare_exchange_weak(last, flip, std::memory_order_acq_rel));
    float x = 0, y = 0;
    const bool valid = host_pointer(&x, &y);
    const uint32_t p = (uint32_t)port > 3 ? 0 : (uint32_t)port;
    const uint32_t mgr = pointer_manager(ctx), hid = hid_manager(ctx);
    // 99 marks a value that could not be read because its manager was implausible.
    uint32_t m[4] = {99, 99, 99, 99};
    if (hooks_plausible(mgr))
        for (uint32_t b = 0; b < 4; b++) m[b] = hooks_r8(mgr + 24 * p + 0x12 + b);
    const uint32_t hv = hooks_plausible(hid) ? hooks_r8(hid + kHidValid + p) : 99;
    fprintf(stderr,
            "[input] ptr %s port=%d ctx=%s valid=%d allowed=%d injected=%d mgr12=%u mgr13=%u mgr14=%u mgr15=%u "
            "hid447C=%u j1_drawn=%d pos=%.0f,%.0f\n",
            label, port, player::context_name(current(flip)), valid ? 1 : 0, allowed ? 1 : 0, injected ? 1 : 0, m[0],
            m[1], m[2], m[3], hv, player::pointer_drawn(flip) ? 1 : 0, x, y);
}

// Empties the host cursor's slot when it still holds the entry; the game
// is told only when `owner` is the menu it was installed in.
void teardown_host_cursor(uint32_t owner) {
    // A first look without taking the record. Another thread may empty it before the take below,
    // hence the second test of `active`.
    if (!host_cursor_now().active) return;
    const host_cursor c = host_cursor_take();
    if (!c.active) return;
    // Cleared only while it still holds the installed entry; if the game has put something else
    // there, that stays.
    if (hooks_plausible(c.slot) && hooks_r32(c.slot) == c.entry) vm_write32(c.slot, 0);
    if (hooks_plausible(owner) && owner == c.owner) game_call(0x2BE41C, owner, kHostCursorGroup);
    if (hooks_input_trace_on()) fprintf(stderr, "[input] host cursor removed from group 0x%X\n", c.group);
}

// Replaces the game's left stick at `out` with a shaped one built from the pad's raw 16-bit
// values. Each early return, and a false result from the shaping, leaves the game's own stick in
// place.
void radial_gamepad_left_stick(uint32_t player, uint32_t out) {
    if (!host().gamepad_owns_port(host().user, 0)) return;
    if (player == 0 && replaying()) return;
    const uint32_t table = hooks_global(0x6C1A98);
    if (!hooks_plausible(table)) return;
    const uint32_t array = hooks_r32(table + 4);
    if (!hooks_plausible(array)) return;
    const uint32_t obj = hooks_r32(array + 4 * player);
    // The object must name this same player at +4 and have a nonzero byte at +8 before its stick
    // values are used.
    if (!hooks_plausible(obj) || hooks_r32(obj + 4) != player || hooks_r8(obj + 8) == 0) return;
    float sx = 0, sy = 0;
    if (player::shape_radial_gamepad_stick(hooks_r16(obj + 0x1BC), hooks_r16(obj + 0x1BE), hooks_rf(table + 32), sx,
                                           sy)) {
        hooks_wf(out, sx);
        hooks_wf(out + 4, sy);
    }
}

// ---- the hooks of 13.102's table ---------------------------------------------

template <uint32_t A>
void title_screen_update(ppu_context* ctx) {
    // Adjusts the title menu before the wrapped update and reports to the host after it. The first
    // word must match the expected class, because the offsets used below hold for that object
    // alone.
    const uint32_t obj = (uint32_t)ctx->gpr[3];
    if (!hooks_game_toc(ctx) || !hooks_plausible(ctx->gpr[3]) || hooks_r32(obj) != 0x6894B0) {
        hooks_run<A>(ctx);
        return;
    }
    // In state 3, when the host asks for it, the word at +52 goes down by one ahead of the update:
    // 2 becomes 1, and 0 stays 0 instead of wrapping.
    if (hooks_r32(obj + 20) == 3 && host().exit_selection(host().user)) {
        const uint32_t n = hooks_r32(obj + 52);
        if (n != 0) vm_write32(obj + 52, n - 1);
    }
    hooks_run<A>(ctx);
    // The state is read again because the wrapped update may have left state 3.
    host().observe_title_screen(host().user, hooks_r32(obj + 20) == 3 ? 1 : 0);
}

std::atomic<uint32_t> s_vibrate_calls{0};

template <uint32_t A>
void trace_vibrate_call(ppu_context* ctx) {
    // Prints the first call and then one in eight. The counter advances only while tracing is on,
    // since the trace test comes first.
    if (hooks_input_trace_on() && s_vibrate_calls.fetch_add(1, std::memory_order_relaxed) % 8 == 0) {
        const uint32_t rec = (uint32_t)ctx->gpr[3];
        const bool ok = hooks_plausible(ctx->gpr[3]);
        const uint32_t slot = (uint32_t)ctx->gpr[4] & 3;
        const uint32_t levels = hooks_r32(0x6B9DD8);
        const float level = hooks_plausible(levels) ? hooks_rf(levels + 4 * slot) : 0.0f;
        fprintf(stderr, "[input] vibrate port=%u gate=%u slot=%u level=%.3f\n",
                ok ? hooks_r8(rec + kPortByte) : 99u, ok ? hooks_r8(rec + kGateByte) : 99u, slot, (double)level);
    }
    hooks_run<A>(ctx);
}

std::atomic<uint32_t> s_player_pads_flip{0};

// Traces the four players' port and gate bytes at most once per 30 flips. The interval is claimed
// before the context check, so a call made in the menu context uses it up without printing.
void trace_player_pads(const ppu_context* ctx) {
    if (!hooks_input_trace_on()) return;
    const uint32_t flip = hooks_flips();
    uint32_t last = s_player_pads_flip.load(std::memory_order_relaxed);
    // The unsigned difference stays correct when the flip count wraps. A thread that loses the
    // exchange gives up, as the winner is handling this interval.
    if (flip - last < 30 || !s_player_pads_flip.compare_exchange_strong(last, flip, std::memory_order_acq_rel))
        return;
    if (!hooks_game_toc(ctx) || current(flip) == player::CONTEXT_MENU) return;
    const uint32_t players = hooks_global(kPlayersSlot);
    if (!hooks_plausible(players)) return;
    // Large enough: the prefix takes 16 characters and each player at most 22, as in " p1(port=255
    // gate=255)", so 16 + 4 * 22 + 1 = 105 bytes.
    char line[160];
    int at = snprintf(line, sizeof line, "[input] players:");
    for (uint32_t n = 1; n <= 4; n++) {
        const uint32_t rec = players + kPlayerRecords + kPlayerRecordSize * (n - 1);
        at += snprintf(line + at, sizeof line - (size_t)at, " p%u(port=%u gate=%u)", n, hooks_r8(rec + kPortByte),
                       hooks_r8(rec + kGateByte));
    }
    fprintf(stderr, "%s\n", line);
}

// Runs the game's HID update first, then writes the host pointer over its result; in the opposite
// order the update could overwrite the injected values. While pointer navigation is inactive the
// position is still written, but marked not valid.
template <uint32_t A>
void pointer_hid_update(ppu_context* ctx) {
    hooks_run<A>(ctx);
    trace_player_pads(ctx);
    const int32_t port = mouse_port();
    clear_other_pointer_ports(ctx, port);
    bool allowed = false;
    if (port >= 0) {
        float x, y;
        if (host_pointer(&x, &y)) {
            inject_pointer(ctx, port, player::pointer_nav_active(), x, y);
            allowed = true;
        } else {
            // The host gives no pointer for this port now, so the values from an earlier frame are
            // withdrawn.
            clear_pointer_port(ctx, port);
        }
    }
    trace_pointer_state(ctx, "hid", allowed, allowed, port);
}

// Injects before the wrapped function, the reverse of pointer_hid_update, because this function is
// meant to see the pointer during its run. Without a usable pointer it withdraws the old injection
// first and then runs unaided.
template <uint32_t A>
void pointer_manager_frame(ppu_context* ctx) {
    const int32_t port = mouse_port();
    clear_other_pointer_ports(ctx, port);
    const uint32_t mgr = pointer_manager(ctx);
    float x, y;
    bool allowed = false;
    if (port >= 0 && hooks_plausible(mgr) && host_pointer(&x, &y)) {
        inject_pointer(ctx, port, true, x, y);
        const uint32_t rec = mgr + 24 * port;
        vm_write8(rec + 0x12, 1);
        vm_write8(rec + 0x14, 0);
        // The port is stored in the record just for ports other than 0.
        if (port != 0) vm_write8(rec + 0x16, (uint32_t)port);
        s_injected_mgr_mask.fetch_or(1u << port, std::memory_order_acq_rel);
        hooks_run<A>(ctx);
        // The pointer was marked valid for the call regardless of navigation. When navigation is
        // inactive, both flags are taken back so that code running later does not see it.
        if (!player::pointer_nav_active()) {
            vm_write8(rec + 0x12, 0);
            const uint32_t hid = hid_manager(ctx);
            if (hooks_plausible(hid)) vm_write8(hid + kHidValid + port, 0);
        }
        allowed = true;
    } else {
        if (port >= 0) clear_pointer_port(ctx, port);
        hooks_run<A>(ctx);
    }
    trace_pointer_state(ctx, "mgr", allowed, allowed, port);
}

// Installs a cursor entry when an autosave popup opens, recognised by its state at +20 going from
// 0 to 1 across the wrapped update. Later frames start with a nonzero state and pass straight
// through.
template <uint32_t A>
void autosave_popup_update(ppu_context* ctx) {
    const uint32_t popup = (uint32_t)ctx->gpr[3];
    if (!hooks_game_toc(ctx) || !hooks_plausible(ctx->gpr[3]) || !mouse_enabled() || hooks_r32(popup + 20) != 0) {
        hooks_run<A>(ctx);
        return;
    }
    // Read before the wrapped update, so the test below uses the kind the popup had on entry.
    const uint32_t kind = hooks_r32(popup + 132);
    hooks_run<A>(ctx);
    if (kind != 0xE47 || hooks_r32(popup + 20) != 1) return;
    {
        std::lock_guard<std::mutex> hold(s_cursor_mtx);
        // There is one record, so a second popup gets no cursor until the first one's record has
        // been taken by the close hook.
        if (s_autosave_cursor.popup) return;
    }
    const uint32_t cursor = hooks_global(kCursorSlot);
    if (!hooks_plausible(cursor) || hooks_r8(cursor + 24) == 0) return;
    const uint32_t menu_root = hooks_global(0x6B8188);
    if (!hooks_plausible(menu_root)) return;
    const uint32_t menu = hooks_r32(menu_root + 24);
    if (!hooks_plausible(menu)) return;
    const uint32_t groups = hooks_r32(menu + 12);
    if (!hooks_plausible(groups)) return;
    const uint32_t begin = hooks_r32(groups + 4), end = hooks_r32(groups + 8);
    // For begin = 0 the subtraction wraps to 0xFFFFFFFF and the test fails, so one comparison
    // rejects both a null table and an end below begin.
    if (!(begin - 1 < end)) return;
    const uint32_t group = hooks_r32(popup + 144) + 1;
    const uint32_t slot = begin + 4 * group;
    // Slots are 4 bytes: begin = 0x1000 and end = 0x1010 give four, so groups 0 to 3 pass. The
    // bound is tested before the slot is read, and an occupied slot is never replaced.
    if (group >= (end - begin) / 4 || hooks_r32(slot) != 0) return;
    game_call(0x489EC, cursor, group, 0, 2);
    // The install counts only if the game really placed the cursor's entry in the slot; otherwise
    // no record is kept and the close hook has nothing to undo.
    if (hooks_r32(slot) != cursor + 44) return;
    {
        std::lock_guard<std::mutex> hold(s_cursor_mtx);
        s_autosave_cursor = autosave_cursor{popup, menu, group, slot, cursor + 44};
    }
    if (hooks_input_trace_on()) fprintf(stderr, "[input] autosave cursor installed in group %u\n", group);
}

// Removes the popup's cursor before the wrapped close runs. The record is copied out and emptied
// under the lock, and the game is called after its release.
template <uint32_t A>
void autosave_popup_close(ppu_context* ctx) {
    if (hooks_game_toc(ctx)) {
        autosave_cursor rec{};
        {
            std::lock_guard<std::mutex> hold(s_cursor_mtx);
            if (s_autosave_cursor.popup && s_autosave_cursor.popup == (uint32_t)ctx->gpr[3]) {
                rec = s_autosave_cursor;
                s_autosave_cursor = autosave_cursor{};
            }
        }
        // If the slot now holds another entry, it is left to its new holder and the group is not
        // touched.
        if (rec.popup && hooks_plausible(rec.slot) && hooks_r32(rec.slot) == rec.entry) {
            vm_write32(rec.slot, 0);
            game_call(0x2BE41C, rec.menu, rec.group);
        }
    }
    hooks_run<A>(ctx);
}

template <uint32_t A>
void pointer_draw_frame(ppu_context* ctx) {
    const int32_t port = mouse_port();
    const uint32_t obj = (uint32_t)ctx->gpr[3];
    if (hooks_game_toc(ctx) && port >= 0 && hooks_plausible(ctx->gpr[3]) &&
        hooks_r8(obj + 219) == ((uint32_t)port & 0xFF)) {
        // Taken before the wrapped draw, so a flip counted meanwhile does not shift the published
        // number. A draw begun at flip 100 publishes 101.
        const uint32_t flip = hooks_flips();
        hooks_run<A>(ctx);
        // Byte 218 is read after the wrapped draw, so the test reflects what that run decided.
        if (hooks_r8(obj + 218) != 0 && !hooks_movie_active()) player::publish_pointer_draw(flip + 1);
        return;
    }
    hooks_run<A>(ctx);
}

// The 2D menu system's update with the host cursor (group 126).
template <uint32_t A>
void sys2d_update_frame(ppu_context* ctx) {
    // Surveys the menu's items, keeps or drops the host cursor, feeds the pointer manager, and
    // then runs the wrapped update, with the mouse's items possibly moved to group 126 for its
    // duration. Implausible tables lead straight to the wrapped update.
    if (!hooks_game_toc(ctx) || !hooks_plausible(ctx->gpr[3])) {
        hooks_run<A>(ctx);
        return;
    }
    const int32_t port = mouse_port();
    clear_other_pointer_ports(ctx, port);
    const uint32_t menu = hooks_r32((uint32_t)ctx->gpr[3] + 24);
    if (!hooks_plausible(menu)) return hooks_run<A>(ctx);
    const uint32_t items = hooks_r32(menu + 8), groups = hooks_r32(menu + 12);
    if (!hooks_plausible(items) || !hooks_plausible(groups)) return hooks_run<A>(ctx);
    const uint32_t gb = hooks_r32(groups + 4), ge = hooks_r32(groups + 8);
    const uint32_t ib = hooks_r32(items + 4), ie = hooks_r32(items + 8);
    if (!hooks_plausible(gb) || ge < gb || ie < ib || (ie > ib && !hooks_plausible(ib))) return hooks_run<A>(ctx);

    host_cursor hc = host_cursor_now();
    bool cursor_seen = false, has_pointer_items = false;
    int32_t mouse_group = -1;
    uint32_t max_group = 0;
    // Collects what the later steps need: whether the installed cursor's item is present, whether
    // the menu has pointer items of its own, the group of the first one that belongs to the
    // mouse's port, and the highest group among the other items. Items with a zero byte at +8 do
    // not count.
    for (uint32_t at = ib; at < ie; at += 4) {
        const uint32_t item = hooks_r32(at);
        if (!hooks_plausible(item) || hooks_r8(item + 8) == 0) continue;
        const uint32_t id = hooks_r16(item + 10), cls = hooks_r32(item);
        const bool in_cursor_group = hc.active && id == hc.group;
        if (cls == kClassPointerItem) {
            if (in_cursor_group) {
                cursor_seen = true;
            } else {
                has_pointer_items = true;
                if (port >= 0 && mouse_group < 0 && hooks_r8(item + 219) == (uint32_t)port) mouse_group = (int32_t)id;
            }
        } else if (cls == kClassPlainItem) {
            if (!in_cursor_group && id > max_group) max_group = id;
        } else if (id > max_group) {
            max_group = id;
        }
    }
    // The record is stale when a different menu is being updated or no pointer item of its group
    // was found. The slot is emptied directly, without the group call that teardown_host_cursor
    // makes.
    if (hc.active && !(hc.owner == menu && cursor_seen)) {
        if (hooks_plausible(hc.slot) && hooks_r32(hc.slot) == hc.entry) vm_write32(hc.slot, 0);
        host_cursor_take();
        hc = host_cursor{};
    }
    float x = 0, y = 0;
    const uint32_t cursor = hooks_global(kCursorSlot);
    // host_pointer fills x and y as part of this test, so they hold a real position only when it
    // got that far and succeeded.
    const bool usable = !hooks_movie_active() && port >= 0 && host_pointer(&x, &y) && hooks_r8(menu + 1) == 0 &&
                        hooks_plausible(cursor) && hooks_r8(cursor + 24) != 0;
    const uint32_t slot126 = gb + 4 * kHostCursorGroup;
    // Index 126 needs 127 slots, so the table must span at least 4 * 127 = 508 bytes.
    const bool has_127 = ge - gb >= 4 * (kHostCursorGroup + 1);
    // The host cursor serves menus without pointer items of their own and goes once it is unusable
    // or such items appear. Installing one also needs an empty slot 126 and a word at menu + 20 at
    // least five above the item count: with 10 items, 15 or more.
    if (hc.active && (!usable || has_pointer_items)) {
        teardown_host_cursor(menu);
        hc = host_cursor{};
    } else if (!hc.active && usable && !has_pointer_items && has_127 &&
               hooks_r32(menu + 20) >= (ie - ib) / 4 + 5 && hooks_r32(slot126) == 0) {
        // This cursor byte is saved and put back, so whatever the install call leaves in it does
        // not last.
        const uint32_t kept = hooks_r8(cursor + 72);
        game_call(0x489EC, cursor, kHostCursorGroup, 0, 2);
        vm_write8(cursor + 72, kept);
        if (hooks_r32(slot126) == cursor + 44) {
            hc = host_cursor{true, menu, kHostCursorGroup, slot126, cursor + 44};
            host_cursor_set(hc);
            if (hooks_input_trace_on())
                fprintf(stderr, "[input] host cursor installed in group 0x%X\n", kHostCursorGroup);
        }
    }
    if (usable && (has_pointer_items || hc.active)) {
        const uint32_t mgr = pointer_manager(ctx);
        if (hooks_plausible(mgr)) {
            const uint32_t rec = mgr + 24 * port;
            if (port > 0) vm_write8(rec + 0x16, (uint32_t)port);
            // When either flag is zero, the pointer is injected and the manager is run here, ahead
            // of the menu update below.
            if (hooks_r8(rec + 0x15) == 0 || hooks_r8(rec + 0x13) == 0) {
                inject_pointer(ctx, port, true, x, y);
                vm_write8(rec + 0x12, 1);
                vm_write8(rec + 0x14, 0);
                s_injected_mgr_mask.fetch_or(1u << port, std::memory_order_acq_rel);
                game_call(0x2B7458, mgr);
                // Withdraws the pointer after the call, for the same reason as in
                // pointer_manager_frame.
                if (!player::pointer_nav_active()) {
                    vm_write8(rec + 0x12, 0);
                    const uint32_t hid = hid_manager(ctx);
                    if (hooks_plausible(hid)) vm_write8(hid + kHidValid + port, 0);
                }
            }
        }
        // The mouse's group is renumbered to 126 for one update if some non-pointer item has a
        // higher group. With mouse_group = 5 and max_group = 9 the move happens; with both at 9 it
        // does not. Slot 126 must be free, as it is borrowed below.
        if (has_pointer_items && !hc.active && mouse_group >= 0 && mouse_group <= 62 &&
            (uint32_t)mouse_group < max_group && has_127 && hooks_r32(slot126) == 0 &&
            hooks_plausible(hooks_r32(gb + 4 * (uint32_t)mouse_group)) && ie > ib) {
            // At most eight items are moved; further ones keep their group number.
            uint32_t moved[8], n = 0;
            for (uint32_t at = ib; at < ie && n < 8; at += 4) {
                const uint32_t item = hooks_r32(at);
                if (!hooks_plausible(item) || hooks_r8(item + 8) == 0) continue;
                const uint32_t cls = hooks_r32(item);
                if ((cls == kClassPlainItem || cls == kClassPointerItem) && hooks_r16(item + 10) == (uint32_t)mouse_group)
                    moved[n++] = item;
            }
            if (n) {
                // Slot 126 gets the group's entry before any item points at that group, so the
                // wrapped update finds a filled slot for the moved items.
                vm_write32(slot126, hooks_r32(gb + 4 * (uint32_t)mouse_group));
                for (uint32_t k = 0; k < n; k++) vm_write16(moved[k] + 10, kHostCursorGroup);
                hooks_run<A>(ctx);
                // Emptied again at once, since the next frame's checks require slot 126 to be
                // zero.
                vm_write32(slot126, 0);
                // The list is read afresh because the wrapped update may have rebuilt it. A moved
                // item gets its old group back only if it is still listed and still in group 126,
                // so addresses that have left the list are not written to.
                const uint32_t items_now = hooks_r32(menu + 8);
                const uint32_t b = hooks_plausible(items_now) ? hooks_r32(items_now + 4) : 0;
                const uint32_t e = hooks_plausible(items_now) ? hooks_r32(items_now + 8) : 0;
                for (uint32_t at = b; hooks_plausible(b) && at < e; at += 4) {
                    const uint32_t item = hooks_r32(at);
                    for (uint32_t k = 0; k < n; k++)
                        if (item == moved[k] && hooks_r16(item + 10) == kHostCursorGroup)
                            vm_write16(item + 10, (uint32_t)mouse_group);
                }
                return;
            }
        }
    }
    hooks_run<A>(ctx);
}

// Handles an icon that belongs to the mouse when the mouse is on port 1 or above, in place of the
// wrapped function. Port 0 and icons of other ports take the game's own path.
template <uint32_t A>
void chara_icon_item_update(ppu_context* ctx) {
    const int32_t port = mouse_port();
    const uint32_t item = (uint32_t)ctx->gpr[3], list = (uint32_t)ctx->gpr[4];
    if (!hooks_game_toc(ctx) || !hooks_plausible(ctx->gpr[3]) || port < 1 || !hooks_plausible(ctx->gpr[4]) ||
        hooks_r8(item + 280) != (uint32_t)port) {
        hooks_run<A>(ctx);
        return;
    }
    vm_write8(item + 218, 0);
    const uint32_t header = hooks_r32(list + 12);
    const uint32_t entries = hooks_plausible(header) ? hooks_r32(header + 4) : 0;
    // The item's group number indexes a table of 4-byte addresses, so group 3 reads entries + 12.
    const uint32_t entry = hooks_plausible(entries) ? hooks_r32(entries + 4 * hooks_r16(item + 10)) : 0;
    if (hooks_plausible(entry)) {
        const uint64_t r = game_call(0x42430, item + 236, list, item, entry, entry + 8, item + 48, item + 176, 0);
        // Just the low byte of the returned register is tested.
        if (r & 0xFF) {
            // The word at +232 is a signed integer and is converted to a float for +24.
            hooks_wf(item + 24, (float)(int32_t)hooks_r32(item + 232));
            vm_write8(item + 218, 0);
            game_call(0x2BCF28, item, list, 1, 1);
        }
    }
    // The wrapped function did not run here, so its return register has to be set by hand.
    ctx->gpr[3] = 0;
}

template <uint32_t A>
void ctx_pointer_enabled(ppu_context* ctx) {
    hooks_run<A>(ctx);
    const int32_t port = mouse_port();
    if (port < 0 || (uint64_t)port != ctx->gpr[4]) return;
    const uint32_t hid = hid_manager(ctx);
    if (!hooks_plausible(hid)) return;
    const GameInputContext now = current(hooks_flips());
    // Switches between these two contexts and no others, so a context entered by a battle hook is
    // not overridden.
    if (now != player::CONTEXT_MENU && now != player::CONTEXT_ARENA_CARD) return;
    hooks_enter_context(hooks_r8(hid + kHidValid + port) ? player::CONTEXT_ARENA_CARD : player::CONTEXT_MENU);
}

// The select screen's update around the wrapped function of 0x112288.
void telvoro_select_update_impl(ppu_context* ctx, uint32_t object) {
    // The previous value is put back at the end, so a nested call does not clear the outer call's
    // manager.
    const uint32_t saved = s_active_telvoro_cursor_mgr;
    if (hooks_plausible(object) && hooks_r32(object + 352) == 3) {
        const int32_t port = mouse_port();
        if (port >= 0) {
            // The word at +320 is a player index. The menu context is entered only if that
            // player's port is the mouse's.
            const uint32_t record = battle_player_record(ctx, hooks_r32(object + 320));
            if (record && hooks_r8(record + kPortByte) == (uint32_t)port) hooks_enter_context(player::CONTEXT_MENU);
        }
        const uint32_t mgr = hooks_r32(object + 20);
        // Publishes the manager for telvoro_cursor_mgr_update just while the word at +404 is
        // 0xFFFFFFFF.
        if (hooks_r32(object + 404) == 0xFFFFFFFFu && hooks_plausible(mgr)) s_active_telvoro_cursor_mgr = mgr;
    }
    hooks_run<0x112288>(ctx);
    s_active_telvoro_cursor_mgr = saved;
}

template <uint32_t A>
void telvoro_select_update(ppu_context* ctx) {
    telvoro_select_update_impl(ctx, (uint32_t)ctx->gpr[3]);
}

// 0x4452A4 adjusts r3 and tail-branches to 0x112288, past that hook.
template <uint32_t A>
void telvoro_select_task_thunk(ppu_context* ctx) {
    // Without a wrapped 0x112288 there is nothing for the shared code to run, so the thunk is left
    // to do its own work.
    if (!hooks_wrapped<0x112288>) {
        hooks_run<A>(ctx);
        return;
    }
    // Does the thunk's adjustment here, since the thunk itself is not run: r3 = 0x1014C becomes
    // 0x10000.
    ctx->gpr[3] = (uint32_t)(ctx->gpr[3] - 0x14C);
    telvoro_select_update_impl(ctx, (uint32_t)ctx->gpr[3]);
}

// Lets the mouse pick a slot on the select screen by writing the choice over what the wrapped
// update left. r3 and r4 are saved first, because the wrapped function may change them.
template <uint32_t A>
void telvoro_cursor_mgr_update(ppu_context* ctx) {
    const uint32_t mgr = (uint32_t)ctx->gpr[3];
    const uint32_t r4 = (uint32_t)ctx->gpr[4];
    hooks_run<A>(ctx);
    const int32_t port = mouse_port();
    if (!mgr || port < 0 || mgr != s_active_telvoro_cursor_mgr || (r4 & 0xFF) != ((uint32_t)port & 0xFF)) return;
    if (!player::pointer_nav_active()) return;
    const uint32_t head = hooks_r32(mgr + 20);
    // Goes on only when the head points to itself, as the head of an empty circular list does.
    if (!hooks_plausible(head) || hooks_r32(head) != head) return;
    float x, y;
    if (!host_pointer(&x, &y)) return;
    const uint32_t row = hooks_r32(mgr + 32);
    if (!hooks_plausible(row)) return;
    const int32_t count = (int32_t)hooks_r32(row + 20);
    if (count < 1 || count > 8) return;
    const int32_t slot = player::pick_telvoro_slot(x, y, count);
    if (slot < 0 || slot >= count) return;
    // A slot also counts as changed when the word at +40 is 2, even if the number is the same as
    // at +44.
    const bool changed = (uint32_t)slot != hooks_r32(mgr + 44) || hooks_r32(mgr + 40) == 2;
    vm_write8(row + 24, 1);
    vm_write32(row + 16, (uint32_t)slot);
    vm_write8(mgr + 52, changed ? 1 : 0);
    vm_write32(mgr + 48, (uint32_t)slot);
    vm_write32(mgr + 36, 1);
    if (changed && hooks_input_trace_on())
        fprintf(stderr, "[input] telvoro_select count=%d slot=%d cursor=%.0f,%.0f\n", count, slot, x, y);
}

// Replaces the index returned to two known call sites. The link register is saved before the
// wrapped call and tells which site is waiting for the result.
template <uint32_t A>
void tray_cursor_index(ppu_context* ctx) {
    const uint32_t entry = (uint32_t)ctx->gpr[3];
    const uint32_t lr = (uint32_t)ctx->lr;
    hooks_run<A>(ctx);
    if (lr != 0x0E7150 && lr != 0x0E65C8) return;
    const int32_t port = mouse_port();
    if (port < 0 || !hooks_game_toc(ctx)) return;
    // r26, r20 and r31 are preserved across calls by the PowerPC ABI, so they still hold the
    // caller's values: its port, in a register that depends on the site, and the tray.
    if (ctx->gpr[lr == 0x0E7150 ? 26 : 20] != (uint64_t)port) return;
    const uint32_t tray = (uint32_t)ctx->gpr[31];
    if (!hooks_plausible(entry) || !hooks_plausible(tray)) return;
    // The tray must be in state 5, with 0xFFFFFFFF at +88, and the entry must be its own at +424
    // as well as the one it points to at +400.
    if (hooks_r32(tray + 20) != 5 || hooks_r32(tray + 88) != 0xFFFFFFFFu || entry != tray + 424 ||
        hooks_r32(tray + 400) != entry)
        return;
    const uint32_t count = hooks_r32(entry + 12);
    if (count < 1 || count > 3) return;
    // This site keeps the wrapped result and merely copies it to the tray when it is a valid
    // index.
    if (lr == 0x0E65C8) {
        if (ctx->gpr[3] < count) vm_write32(tray + 120, (uint32_t)ctx->gpr[3]);
        return;
    }
    float x, y;
    if (!player::pointer_nav_active() || !host_pointer(&x, &y)) return;
    // Builds a guest stack frame for the calls below: 144 bytes under the old r1, with the old r1
    // stored at its base as the back chain. `out` lies at frame + 112, just above the ABI's
    // 48-byte linkage area and 64-byte parameter area, so a callee using those does not overwrite
    // it.
    const uint64_t old_r1 = ctx->gpr[1];
    const uint32_t frame = (uint32_t)old_r1 - 144;
    vm_write64(frame, (uint32_t)old_r1);
    ctx->gpr[1] = frame;
    const uint32_t out = (uint32_t)old_r1 - 32;
    int32_t best = -1;
    float bound = 1280.0f;
    // Picks the slot nearest in x alone; on a tie the lower index stays. With the pointer at 600
    // and slots at 400, 640 and 880, the distances are 200, 40 and 280, so slot 1 wins. A slot
    // whose call returns 0 is passed over.
    for (uint32_t k = 0; k < count; k++) {
        if (game_call(0xE1DE8, tray + 480, out, k) == 0) continue;
        const float d = std::fabs(hooks_rf(out) - x);
        if (d < bound) {
            bound = d;
            best = (int32_t)k;
        }
    }
    // Must come before any return, or the caller would go on with the wrong stack pointer.
    ctx->gpr[1] = old_r1;
    if (best < 0) return;
    vm_write8(entry + 24, 1);
    ctx->gpr[3] = (uint32_t)best;
    if (hooks_input_trace_on() && (uint32_t)best != (uint32_t)ctx->gpr[28])
        fprintf(stderr, "[input] telvoro_tray slot=%u cursor_x=%.0f\n", (uint32_t)best, x);
}

// The duel object the battle at r3 keeps at +32.
void update_duel_prompt_of(const ppu_context* ctx) {
    if (hooks_game_toc(ctx) && hooks_plausible(ctx->gpr[3]))
        update_duel_prompt_context(hooks_r32((uint32_t)ctx->gpr[3] + 32));
}

template <uint32_t A>
void shoot_battle_frame(ppu_context* ctx) {
    update_duel_prompt_of(ctx);
    if (mouse_enabled()) hooks_enter_context(player::CONTEXT_SHOOTING_BATTLE);
    hooks_run<A>(ctx);
}

// Stick direction for each icon index, in steps of 45 degrees: index 0 is (-1, 0), 2 is (0, 1), 4
// is (1, 0) and 6 is (0, -1). Each has length 1, as 0.70710677 is the square root of one half.
constexpr float kIconDir[8][2] = {
    {-1.0f, 0.0f},         {-0.70710677f, 0.70710677f}, {0.0f, 1.0f},  {0.70710677f, 0.70710677f},
    {1.0f, 0.0f},          {0.70710677f, -0.70710677f}, {0.0f, -1.0f}, {-0.70710677f, -0.70710677f},
};

// Replaces the left stick for two known call sites after the wrapped read. `out` must be the
// expected stack slot of the caller, so a call that stores elsewhere is left alone.
template <uint32_t A>
void battle_left_stick(ppu_context* ctx) {
    const uint32_t out = (uint32_t)ctx->gpr[3], r1 = (uint32_t)ctx->gpr[1], player = (uint32_t)ctx->gpr[5];
    const uint32_t lr = (uint32_t)ctx->lr;
    hooks_run<A>(ctx);
    if (!hooks_game_toc(ctx)) return;
    if (lr == 0x0F294C) {
        if (out == r1 + 112) radial_gamepad_left_stick(player, out);
        return;
    }
    if (lr != 0x17CFE0 || out != r1 + 120) return;
    const int32_t port = mouse_port();
    // Players not on the mouse's port get the gamepad's stick; the mouse's player goes on to the
    // pointer.
    if (port < 0 || (uint32_t)port != player) {
        radial_gamepad_left_stick(player, out);
        return;
    }
    float x, y;
    if (!host_pointer(&x, &y)) return;
    const uint32_t battle = hooks_global(0x6BD7D4), icons = hooks_r32(0x6BD294);
    if (!hooks_plausible(battle) || !hooks_plausible(icons)) return;
    const uint32_t count = hooks_r32(battle + 0x1C20);
    // At most eight icons, which keeps `icon` within kIconDir.
    if (count < 1 || count > 8) return;
    int32_t icon = -1;
    // 4096 is 64 squared, so an icon must be less than 64 units away. Offsets of 30 and 40 give
    // 2500 and pass; a distance of exactly 64 does not.
    float best = 4096.0f;
    for (uint32_t i = 0; i < count; i++) {
        const float dx = hooks_rf(icons + 8 * i) - x, dy = hooks_rf(icons + 8 * i + 4) - y;
        const float d = dx * dx + dy * dy;
        if (d < best) {
            best = d;
            icon = (int32_t)i;
        }
    }
    // With no icon in reach the stick is set to zero, replacing what the wrapped function read.
    hooks_wf(out, icon >= 0 ? kIconDir[icon][0] : 0.0f);
    hooks_wf(out + 4, icon >= 0 ? kIconDir[icon][1] : 0.0f);
    if (hooks_input_trace_on() && icon != s_last_shoot_icon) {
        fprintf(stderr, "[input] shoot icon=%d cursor=%.0f,%.0f\n", icon, x, y);
        s_last_shoot_icon = icon;
    }
}

template <uint32_t A>
void ctx_battle_turn(ppu_context* ctx) {
    if (hooks_plausible(ctx->gpr[3])) update_battle_prompt_player(ctx, hooks_r32((uint32_t)ctx->gpr[3] + 172));
    hooks_run<A>(ctx);
}

// Serves four rows of the table; A gives each its own wrapped function, and the player index is at
// +44 for all of them.
template <uint32_t A>
void ctx_battle_menu_prompts(ppu_context* ctx) {
    if (hooks_plausible(ctx->gpr[3])) update_battle_prompt_player(ctx, hooks_r32((uint32_t)ctx->gpr[3] + 44));
    hooks_run<A>(ctx);
}

template <uint32_t A>
void ctx_duel_card_prompts(ppu_context* ctx) {
    update_duel_card_prompts(ctx);
    hooks_run<A>(ctx);
}

template <uint32_t A>
void ctx_duel_prompts(ppu_context* ctx) {
    // Here the duel data lies inside the object at +32, so the address is passed on, whereas
    // update_duel_prompt_of reads a pointer from +32.
    if (hooks_game_toc(ctx) && hooks_plausible(ctx->gpr[3])) update_duel_prompt_context((uint32_t)ctx->gpr[3] + 32);
    hooks_run<A>(ctx);
}

// The prompt player of the object at r3 (or r5) + Off, and a context when
// that player is the mouse port's.
template <uint32_t Reg, uint32_t Off>
int32_t prompt_player(ppu_context* ctx) {
    // Returns before the host is told anything, so its battle prompt port stays as it was.
    if (!hooks_plausible(ctx->gpr[Reg])) return -1;
    return update_battle_prompt_player(ctx, hooks_r32((uint32_t)ctx->gpr[Reg] + Off));
}
bool is_mouse_port(int32_t player_port) {
    const int32_t port = mouse_port();
    // The port test is needed because -1 stands for "none" on both sides, and two of those must
    // not match.
    return port >= 0 && player_port == port;
}

template <uint32_t A>
void ctx_aiming(ppu_context* ctx) {
    if (is_mouse_port(prompt_player<3, 48>(ctx))) hooks_enter_context(player::CONTEXT_AIMING);
    hooks_run<A>(ctx);
}

template <uint32_t A>
void ctx_rolling(ppu_context* ctx) {
    if (is_mouse_port(prompt_player<3, 36>(ctx))) hooks_enter_context(player::CONTEXT_ROLLING);
    hooks_run<A>(ctx);
}

template <uint32_t A>
void ctx_throw(ppu_context* ctx) {
    if (is_mouse_port(prompt_player<3, 52>(ctx))) {
        // Modes 4 and 5 select the tray context and other values the throw context.
        const uint32_t mode = hooks_r32((uint32_t)ctx->gpr[3] + 20);
        hooks_enter_context(mode == 4 || mode == 5 ? player::CONTEXT_TELVORO_TRAY : player::CONTEXT_POWER_THROW);
    }
    hooks_run<A>(ctx);
}

template <uint32_t A>
void ctx_power(ppu_context* ctx) {
    update_duel_prompt_of(ctx);
    hooks_enter_context(player::CONTEXT_POWER_BATTLE);
    hooks_run<A>(ctx);
}

template <uint32_t A>
void ctx_sync(ppu_context* ctx) {
    update_duel_prompt_of(ctx);
    hooks_enter_context(player::CONTEXT_SYNC_BATTLE);
    hooks_run<A>(ctx);
}

// The object is taken from r5 here, not from r3 as in the other prompt_player hooks.
template <uint32_t A>
void ctx_arena(ppu_context* ctx) {
    if (is_mouse_port(prompt_player<5, 52>(ctx))) hooks_enter_context(player::CONTEXT_ARENA_CARD);
    hooks_run<A>(ctx);
}

// The rows for 0x4452A4 and 0x112288 belong together: the thunk hook runs the function wrapped by
// the second row.
const hooks_row k_pc_input[] = {
    HOOKS_ROW(0x19CFF4, title_screen_update),
    HOOKS_ROW(0x094768, trace_vibrate_call),
    HOOKS_ROW(0x2A6AA0, pointer_hid_update),
    HOOKS_ROW(0x2B4100, pointer_manager_frame),
    HOOKS_ROW(0x0411A0, autosave_popup_update),
    HOOKS_ROW(0x03E64C, autosave_popup_close),
    HOOKS_ROW(0x40FF88, pointer_draw_frame),
    HOOKS_ROW(0x2A1150, sys2d_update_frame),
    HOOKS_ROW(0x47F2B4, chara_icon_item_update),
    HOOKS_ROW(0x2A64AC, ctx_pointer_enabled),
    HOOKS_ROW(0x4452A4, telvoro_select_task_thunk),
    HOOKS_ROW(0x112288, telvoro_select_update),
    HOOKS_ROW(0x03D2C0, telvoro_cursor_mgr_update),
    HOOKS_ROW(0x3FED28, tray_cursor_index),
    HOOKS_ROW(0x17E270, shoot_battle_frame),
    HOOKS_ROW(0x2A7788, battle_left_stick),
    HOOKS_ROW(0x0FDFC8, ctx_battle_turn),
    HOOKS_ROW(0x0C1A70, ctx_battle_menu_prompts),
    HOOKS_ROW(0x0C3478, ctx_battle_menu_prompts),
    HOOKS_ROW(0x0C44C0, ctx_battle_menu_prompts),
    HOOKS_ROW(0x0C6234, ctx_battle_menu_prompts),
    HOOKS_ROW(0x157CC4, ctx_duel_card_prompts),
    HOOKS_ROW(0x15D668, ctx_duel_card_prompts),
    HOOKS_ROW(0x177958, ctx_duel_prompts),
    HOOKS_ROW(0x0F2EC4, ctx_aiming),
    HOOKS_ROW(0x0E0484, ctx_rolling),
    HOOKS_ROW(0x0E8C68, ctx_throw),
    HOOKS_ROW(0x17A0B4, ctx_power),
    HOOKS_ROW(0x186100, ctx_sync),
    HOOKS_ROW(0x4439C8, ctx_arena),
};

}  // namespace

void telvoro_install_pc_input(void) {
    // The row count comes from the array's size, so a row added to the table is installed without
    // a change here.
    hooks_install("telvoro_install_pc_input", k_pc_input, sizeof k_pc_input / sizeof k_pc_input[0]);
}
