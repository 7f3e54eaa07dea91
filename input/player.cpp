// The player input model's published words and helpers.
#include "input/player.h"

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <strings.h>

namespace player {

namespace {

// Keeps the latest input context and pointer state in process-wide atomics, and supplies the
// arithmetic that turns sticks, mouse movement and keys into game input. Publishers store words
// that readers pick up later, by flip number where age matters: a context that has grown too old
// reads as menu, and a pointer draw counts for its own flip alone. Each word is stored with
// relaxed order, so readers must not assume that x, y and the valid flag come from the same
// publish call. The step structs carry their own history between calls, while port assignment and
// key mapping depend on their arguments alone.
std::atomic<uint32_t> g_context{CONTEXT_MENU};
std::atomic<uint32_t> g_context_flip{0};
std::atomic<int32_t> g_pointer_x_milli{0};
std::atomic<int32_t> g_pointer_y_milli{0};
std::atomic<int32_t> g_pointer_valid{0};
std::atomic<int32_t> g_pointer_absolute{1};
std::atomic<int32_t> g_pointer_nav_active{1};
// Indexed by the flip's lowest bit, so two neighbouring flips can be remembered at once. A slot
// holds the flip plus one, which leaves 0 free to mean that nothing was drawn.
std::atomic<uint64_t> g_pointer_draw_flip[2] = {0, 0};

struct context_row {
    const char* name;
    const char* scheme;
    uint32_t pointer_mode;
};

// Indexed directly by GameInputContext, so the rows must keep the enum's order; a new context
// needs a row here and a higher limit in row_of.
constexpr context_row k_contexts[10] = {
    {"menu", "menu", 1},        {"arena_card", "arena", 1},    {"aiming", "aim", 0},
    {"power_throw", "throw", 0}, {"rolling", "roll", 0},        {"power_battle", "power", 0},
    {"shooting_battle", "shoot", 1}, {"sync_battle", "sync", 0}, {"battle_card", "card", 1},
    {"telvoro_tray", "tray", 1},
};
constexpr context_row k_unknown = {"unknown", "?", 0};

const context_row& row_of(GameInputContext ctx) { return (uint32_t)ctx < 10 ? k_contexts[ctx] : k_unknown; }

template <typename T>
T clamp(T v, T lo, T hi) {
    return v < lo ? lo : v > hi ? hi : v;
}

// One axis of the shake detector: its run, the sign of the run before the
// last reversal and the window that sign stays valid in.
bool shake_axis(int32_t d, int32_t& run, int32_t& reversed, uint64_t& window_until, uint64_t now) {
    // Expiry is checked before the movement is added. For example +20, then -10 at 50 ms, sets
    // reversed to 1 and the window to 230 ms; a further -9 by then brings the run to -19 and
    // reports a shake.
    if (now > window_until) reversed = 0;
    if ((run > 0 && d < 0) || (run < 0 && d > 0)) {
        // A run shorter than 18 leaves the earlier reversal as it was, so small jitter neither
        // opens a window nor cancels one.
        if (std::abs(run) >= 18) {
            reversed = run >= 1 ? 1 : -1;
            window_until = now + 180;
        }
        run = d;
    } else {
        run += d;
    }
    return (reversed > 0 && run <= -18) || (reversed < 0 && run >= 18);
}

}  // namespace

const char* context_name(GameInputContext ctx) { return row_of(ctx).name; }

void publish_context(GameInputContext ctx, uint32_t flip) {
    g_context_flip.store(flip, std::memory_order_relaxed);
    g_context.store(ctx, std::memory_order_relaxed);
}

GameInputContext current_context(uint32_t flip, uint32_t max_age) {
    const uint32_t at = g_context_flip.load(std::memory_order_relaxed);
    const uint32_t ctx = g_context.load(std::memory_order_relaxed);
    // The unsigned difference survives wraparound: published at 0xFFFFFFFE and asked at flip 1,
    // the age is 3. The signed comparison makes a slightly earlier flip a negative age, which
    // passes.
    return (int32_t)(flip - at) <= (int32_t)max_age ? (GameInputContext)ctx : CONTEXT_MENU;
}

void reset_context(void) {
    publish_context(CONTEXT_MENU, 0);
    g_pointer_nav_active.store(1, std::memory_order_relaxed);
    for (auto& slot : g_pointer_draw_flip) slot.store(0, std::memory_order_relaxed);
}

uint32_t pointer_mode_for(GameInputContext ctx) { return row_of(ctx).pointer_mode; }

void publish_pointer(float x, float y, bool valid, bool absolute) {
    g_pointer_x_milli.store((int32_t)std::trunc(x * 1000.0f), std::memory_order_relaxed);
    g_pointer_y_milli.store((int32_t)std::trunc(y * 1000.0f), std::memory_order_relaxed);
    g_pointer_valid.store(valid ? 1 : 0, std::memory_order_relaxed);
    g_pointer_absolute.store(absolute ? 1 : 0, std::memory_order_relaxed);
}

bool pointer_snapshot(float* x, float* y, bool* absolute) {
    if (x) *x = (float)g_pointer_x_milli.load(std::memory_order_relaxed) / 1000.0f;
    if (y) *y = (float)g_pointer_y_milli.load(std::memory_order_relaxed) / 1000.0f;
    if (absolute) *absolute = g_pointer_absolute.load(std::memory_order_relaxed) != 0;
    return g_pointer_valid.load(std::memory_order_relaxed) != 0;
}

void publish_pointer_nav(bool active) { g_pointer_nav_active.store(active ? 1 : 0, std::memory_order_relaxed); }
bool pointer_nav_active(void) { return g_pointer_nav_active.load(std::memory_order_relaxed) != 0; }

void publish_pointer_draw(uint32_t flip) {
    // Widened before the addition, so flip 0xFFFFFFFF stores 0x100000000 and not the empty value
    // 0. Flip 7 stores 8 in slot 1, where it stays until another odd flip is drawn.
    g_pointer_draw_flip[flip & 1].store((uint64_t)flip + 1, std::memory_order_relaxed);
}

bool pointer_drawn(uint32_t flip) {
    return g_pointer_draw_flip[flip & 1].load(std::memory_order_relaxed) == (uint64_t)flip + 1;
}

bool should_show_os_cursor(bool first, bool second, bool third, const char* override_text) {
    // This test comes before the override, so a text of "0" cannot hide the cursor while first is
    // false. Override texts other than "1" and "0" are ignored.
    if (!first) return true;
    if (override_text && strcmp(override_text, "1") == 0) return true;
    if (override_text && strcmp(override_text, "0") == 0) return false;
    return !second && !third;
}

void content_to_pointer(double px, double py, int32_t left, int32_t top, int32_t width, int32_t height, float* x,
                        float* y, bool* inside) {
    double gx = 0, gy = 0;
    bool in = false;
    // An empty rectangle would divide by zero; it yields position 0, 0 and not inside.
    if (width >= 1 && height >= 1) {
        // With left 100 and width 640, px 420 gives 320 * 1280 / 640 = 640, the middle of the
        // pointer space.
        gx = (px - left) * 1280.0 / width;
        gy = (py - top) * 720.0 / height;
        in = gx >= 0 && gx <= 1280 && gy >= 0 && gy <= 720;
    }
    // The inside flag was taken from the unclamped position, so a point beyond the edge still gets
    // a usable coordinate while being reported as outside.
    if (x) *x = (float)clamp(gx, 0.0, 1279.0);
    if (y) *y = (float)clamp(gy, 0.0, 719.0);
    if (inside) *inside = in;
}

int32_t pick_telvoro_slot(float x, float y, int32_t n) {
    if (n < 1 || y < 130.0f || y > 600.0f) return -1;
    // From three slots on the row is 1000 wide in total: n = 3 gives slots of about 333.3 from x =
    // 140 to 1140, and x = 640 falls at 1.5, slot 1.
    const float w = n == 1 ? 520.0f : n == 2 ? 420.0f : std::fmin(1000.0f / (float)n, 334.0f);
    const float left = 640.0f - w * (float)n / 2.0f, right = 640.0f + w * (float)n / 2.0f;
    if (x < left || x > right) return -1;
    // At exactly the right edge the division gives n, which the clamp turns into the last slot.
    return clamp((int32_t)std::trunc((x - left) / w), 0, n - 1);
}

bool shape_radial_gamepad_stick(uint16_t x, uint16_t y, float dead_zone, float& out_x, float& out_y) {
    if (x > 255 || y > 255 || !std::isfinite(dead_zone) || dead_zone < 0.0f || dead_zone >= 1.0f) return false;
    // 127 and 128 both give exactly 0; without the special case 128 would leave a small constant
    // offset. 0 maps to 1, and 255 to slightly beyond -1.
    const float ax = x == 128 ? 0.0f : (127.0f - (float)x) / 127.0f;
    const float ay = y == 128 ? 0.0f : (127.0f - (float)y) / 127.0f;
    const float m = std::hypot(ax, ay);
    // Rescales the length so that output starts at 0 on the dead zone's edge and reaches 1 at full
    // deflection, keeping the direction. With a dead zone of 0.2, a length of 0.6 becomes 0.4 /
    // 0.8 = 0.5. The first case also keeps a centred stick from dividing by zero.
    const float scale = m <= dead_zone ? 0.0f : (std::fmin(m, 1.0f) - dead_zone) / ((1.0f - dead_zone) * m);
    out_x = ax * scale;
    out_y = ay * scale;
    return true;
}

void PointerTracker::set_mode(bool m) {
    if (m == mode) return;
    mode = m;
    // The next sample then only sets a new starting point, so the change of mode causes no jump.
    has_last = false;
}

void PointerTracker::reset(void) { has_last = false; }

void PointerTracker::sample(int32_t x, int32_t y, bool skip, int32_t& dx, int32_t& dy) {
    dx = dy = 0;
    // A skipped sample reports no movement but is still remembered below, so the skipped distance
    // does not turn up in the next delta.
    if (!skip && has_last) {
        dx = x - last_x;
        dy = y - last_y;
    }
    last_x = x;
    last_y = y;
    has_last = true;
}

bool PointerNavSwitch::step(bool reset, int32_t dx, int32_t dy) {
    if (reset) {
        active = false;
        travel = 0;
        return false;
    }
    if ((dx == 0 && dy == 0) || active) return active;
    // Travel adds up over calls and ignores direction, so 2 right and then 2 left reaches the
    // threshold of 4. Once active, only a reset switches it off.
    travel += std::abs(dx) + std::abs(dy);
    if (travel >= 4) {
        active = true;
        travel = 0;
        return true;
    }
    return false;
}

int32_t WheelPulse::step(int32_t notches, uint64_t now_ms) {
    // Notches before the rearm time are dropped, not queued. One at 1000 ms holds its direction
    // until 1080 and the next is accepted from 1130, which guarantees a neutral gap of at least 50
    // ms.
    if (notches != 0 && now_ms >= rearm_at_ms) {
        direction = notches >= 1 ? 1 : -1;
        hold_until_ms = now_ms + 80;
        rearm_at_ms = now_ms + 130;
    }
    if (now_ms >= hold_until_ms) direction = 0;
    return direction;
}

void MouseShakeDetector::reset(void) { *this = MouseShakeDetector{}; }

bool MouseShakeDetector::step(int32_t dx, int32_t dy, float dt, uint64_t now_ms) {
    auto clear = [this] {
        drift_x = drift_y = 0;
        run_x = run_y = 0;
        reversed_x = reversed_y = 0;
    };
    if (now_ms < cooldown_until) {
        clear();
        return false;
    }
    if (dt > 0.0f && std::isfinite(dt)) {
        // Decay depends on elapsed time, not on the number of calls: after 0.04 s about 37% of the
        // drift is left. Slow movement therefore fades before it can add up to 85.
        const float k = std::exp(-dt / 0.04f);
        drift_x *= k;
        drift_y *= k;
    }
    if (dx == 0 && dy == 0) {
        // A pause of 141 ms ends the runs, so strokes on either side of it are not joined. Zero in
        // last_move_ms means no movement has been seen yet.
        if (last_move_ms != 0 && now_ms - last_move_ms >= 141) {
            run_x = run_y = 0;
            reversed_x = reversed_y = 0;
        }
        return false;
    }
    last_move_ms = now_ms;
    drift_x += (float)dx;
    drift_y += (float)dy;
    const bool sx = shake_axis(dx, run_x, reversed_x, window_x_until, now_ms);
    const bool sy = shake_axis(dy, run_y, reversed_y, window_y_until, now_ms);
    // Either axis reversing is enough, and so is one fast sweep in a single direction through the
    // drift length.
    if (sx || sy || std::hypot(drift_x, drift_y) >= 85.0f) {
        clear();
        cooldown_until = now_ms + 220;
        return true;
    }
    return false;
}

uint32_t pc_button_bit(const char* name) {
    static const struct {
        const char* name;
        uint32_t bit;
    } k_bits[] = {{"square", 1}, {"triangle", 2}, {"cross", 4}, {"circle", 8}, {"l1", 16},
                  {"r1", 32},    {"l2", 64},      {"r2", 128},  {"start", 2048}};
    if (!name) return 0;
    for (const auto& b : k_bits)
        if (strcasecmp(name, b.name) == 0) return b.bit;
    return 0;
}

int32_t action_from_pc_button(uint32_t bit) {
    switch (bit) {
        case 1: return 15;
        case 2: return 12;
        case 4: return 14;
        case 8: return 13;
        case 16: return 10;
        case 32: return 11;
        case 64: return 8;
        case 128: return 9;
        case 2048: return 3;
        default: return -1;
    }
}

const char* pc_scheme_name(GameInputContext ctx) { return row_of(ctx).scheme; }

void apply_pc_scheme(GameInputContext ctx, const PcRawInput& in, PcSchemeOutput& out) {
    // Key slot -> action slot; -1 for keys without a fixed action.
    static const int8_t k_map[PC_KEY_SLOTS] = {14, 13, 9,  3,  13, 0,  -1, -1, 15, 12, 10, 11, 8,
                                               4,  6,  7,  5,  -1, -1, -1, 1,  1,  1,  1,  -1, -1};
    // Raises without lowering, so a stronger or equal value already in the output is kept.
    auto raise = [&out](int action) {
        if (out.action[action] < 1.0f) out.action[action] = 1.0f;
    };
    for (int k = 0; k < PC_KEY_SLOTS; k++)
        if (in.keys[k] && k_map[k] >= 0) raise(k_map[k]);
    // Runs after the key loop because it reads action 9, which key 2 may just have raised. Key 25
    // works alone in the power throw, needs action 9 above 0.25 in other contexts and does nothing
    // here in the power battle.
    if (ctx != CONTEXT_POWER_BATTLE && in.keys[25] && (ctx == CONTEXT_POWER_THROW || out.action[9] > 0.25f))
        raise(16);
    out.applied = true;
    out.pointer = pointer_mode_for(ctx) != 0;
    out.no_pointer = !out.pointer;
}

void ButtonPromptTurn::update_battle_port(int32_t port, uint32_t flip) {
    battle_port = port >= 0 && port <= 3 ? port : -1;
    battle_flip = flip;
}

void ButtonPromptTurn::update_pause(uint32_t flip) {
    pause_flip = flip;
    pause_seen = true;
}

void ButtonPromptTurn::update_duel_ports(int32_t a, int32_t b, uint32_t flip) {
    duel_port_a = a;
    duel_port_b = b;
    duel_flip = flip;
}

// Open on the flip of the last update and the one after it. pause_seen keeps flips 0 and 1 from
// counting as paused before any update, since pause_flip starts at 0.
bool ButtonPromptTurn::pause_open(uint32_t flip) const { return pause_seen && flip - pause_flip < 2; }

ButtonPromptStyle ButtonPromptTurn::detected_style(uint32_t flip, const PromptStyles& styles,
                                                   bool ignore_battle) const {
    // The battle port counts for 12 flips after its last update, and an open pause overrides it.
    // Otherwise port 0 decides.
    if (!ignore_battle && !pause_open(flip) && battle_port >= 0 && battle_port <= 3 && flip - battle_flip <= 12 &&
        styles[battle_port])
        return *styles[battle_port];
    return styles[0] ? *styles[0] : ButtonPromptStyle::PlayStation;
}

std::optional<std::pair<ButtonPromptStyle, ButtonPromptStyle>> ButtonPromptTurn::duel_styles(
    uint32_t flip, const PromptStyles& styles, bool ignore) const {
    if (ignore || pause_open(flip) || flip - duel_flip > 2) return std::nullopt;
    auto style_of = [&styles](int32_t port) -> std::optional<ButtonPromptStyle> {
        return port >= 0 && port <= 3 ? styles[port] : std::nullopt;
    };
    const auto a = style_of(duel_port_a), b = style_of(duel_port_b);
    // A side without a known style borrows the other's, so ports 0 and 5 with Xbox on port 0 give
    // Xbox twice.
    if (a) return std::make_pair(*a, b ? *b : *a);
    if (b) return std::make_pair(*b, *b);
    return std::nullopt;
}

PortAssignment assign_player_ports(InputMode mode, int32_t pads, bool mouse_joins, bool mouse_only) {
    PortAssignment r;
    const bool mouse_modes = mode == InputMode::Mixed || mode == InputMode::MouseFirst;
    if (mouse_modes && mouse_only) {
        r.player_count = 1;
        r.mouse_player = 0;
        return r;
    }
    int32_t n = pads < 0 ? 0 : pads > 4 ? 4 : pads;
    // When the mouse joins in this mode the pads get no ports, which leaves player 0 to the mouse.
    if (mode == InputMode::MouseFirst && mouse_joins) n = 0;
    r.pad_players = n;
    for (int32_t i = 0; i < n; i++) r.pad_port[i] = i;
    // The mouse takes the first port after the pads: two pads give it player 2 and a count of 3.
    // With four pads no port is left, and mouse_player stays -1.
    if (mouse_modes && mouse_joins && n < 4) {
        r.mouse_player = n;
        r.player_count = n + 1;
    } else {
        r.player_count = n;
    }
    return r;
}

}  // namespace player
