// The player input model: the game's current input situation as the title
// hooks publish it, a published pointer, the frames in which the game drew
// its own pointer, and pure helpers that turn stick bytes, pointer
// positions and PC key states into what the hooks need. Time is counted in
// flips. Nothing here allocates or fails; the published words are read and
// written whole, without a lock, from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <utility>

namespace player {

// What the game is doing, as the hooks publish it.
enum GameInputContext : uint32_t {
    CONTEXT_MENU = 0,
    CONTEXT_ARENA_CARD = 1,
    CONTEXT_AIMING = 2,
    CONTEXT_POWER_THROW = 3,
    CONTEXT_ROLLING = 4,
    CONTEXT_POWER_BATTLE = 5,
    CONTEXT_SHOOTING_BATTLE = 6,
    CONTEXT_SYNC_BATTLE = 7,
    CONTEXT_BATTLE_CARD = 8,
    CONTEXT_TELVORO_TRAY = 9,
};

// The controller style of a port's prompts: 0 PlayStation, 1 Xbox,
// 2 Nintendo.
enum class ButtonPromptStyle : uint8_t { PlayStation = 0, Xbox = 1, Nintendo = 2 };

// How players take ports: 0 pads and a joining mouse; 1 the mouse first,
// without pad players when it joins; 2 pads only.
enum class InputMode : int32_t { Mixed = 0, MouseFirst = 1, PadsOnly = 2 };

// --- Context and pointer state ----------------------------------------------------

const char* context_name(GameInputContext ctx);
void publish_context(GameInputContext ctx, uint32_t flip);
// The last published context while it is at most max_age flips old (a
// later flip than the one asked about counts as current), else menu.
GameInputContext current_context(uint32_t flip, uint32_t max_age);
// Context menu at flip 0, navigation on, no pointer drawn.
void reset_context(void);
uint32_t pointer_mode_for(GameInputContext ctx);

// Stored in thousandths, truncated towards zero.
void publish_pointer(float x, float y, bool valid, bool absolute);
// Writes what each non-null pointer asks for; returns the valid flag.
bool pointer_snapshot(float* x, float* y, bool* absolute);
void publish_pointer_nav(bool active);
bool pointer_nav_active(void);
void publish_pointer_draw(uint32_t flip);
bool pointer_drawn(uint32_t flip);

bool should_show_os_cursor(bool first, bool second, bool third, const char* override_text);
// A position in the content rectangle to the 1280 x 720 pointer space.
void content_to_pointer(double px, double py, int32_t left, int32_t top, int32_t width, int32_t height, float* x,
                        float* y, bool* inside);

// --- Game-specific geometry ---------------------------------------------------------

// The slot under the pointer in the game's centred row of n slots, or -1.
int32_t pick_telvoro_slot(float x, float y, int32_t n);
// Radial dead zone over stick bytes; positive outputs mean left and up.
bool shape_radial_gamepad_stick(uint16_t x, uint16_t y, float dead_zone, float& out_x, float& out_y);

// --- PC input helpers ------------------------------------------------------------------

struct PointerTracker {
    bool has_last = false;
    bool mode = false;
    int32_t last_x = 0;
    int32_t last_y = 0;
    void set_mode(bool m);
    void reset(void);
    void sample(int32_t x, int32_t y, bool skip, int32_t& dx, int32_t& dy);
};

struct PointerNavSwitch {
    bool active = false;
    int32_t travel = 0;
    bool step(bool reset, int32_t dx, int32_t dy);
};

struct WheelPulse {
    int32_t direction = 0;
    uint64_t hold_until_ms = 0;
    uint64_t rearm_at_ms = 0;
    int32_t step(int32_t notches, uint64_t now_ms);
};

struct MouseShakeDetector {
    float drift_x = 0, drift_y = 0;
    int32_t run_x = 0, run_y = 0;
    int32_t reversed_x = 0, reversed_y = 0;
    uint64_t last_move_ms = 0;
    uint64_t window_x_until = 0, window_y_until = 0;
    uint64_t cooldown_until = 0;
    void reset(void);
    bool step(int32_t dx, int32_t dy, float dt, uint64_t now_ms);
};

uint32_t pc_button_bit(const char* name);
int32_t action_from_pc_button(uint32_t bit);
const char* pc_scheme_name(GameInputContext ctx);

constexpr int PC_KEY_SLOTS = 26;
constexpr int PC_ACTION_SLOTS = 17;

struct PcRawInput {
    uint8_t keys[PC_KEY_SLOTS] = {};
};

struct PcSchemeOutput {
    float action[PC_ACTION_SLOTS] = {};
    bool no_pointer = false;   // not the pointer mode
    bool applied = false;      // always set by apply_pc_scheme
    bool pointer = false;      // the context's pointer mode
};

void apply_pc_scheme(GameInputContext ctx, const PcRawInput& in, PcSchemeOutput& out);

using PromptStyles = std::optional<ButtonPromptStyle>[4];

struct ButtonPromptTurn {
    int32_t battle_port = -1;
    uint32_t battle_flip = 0;
    uint32_t pause_flip = 0;
    bool pause_seen = false;
    int32_t duel_port_a = -1, duel_port_b = -1;
    uint32_t duel_flip = 0;
    void update_battle_port(int32_t port, uint32_t flip);
    void update_pause(uint32_t flip);
    void update_duel_ports(int32_t a, int32_t b, uint32_t flip);
    bool pause_open(uint32_t flip) const;
    ButtonPromptStyle detected_style(uint32_t flip, const PromptStyles& styles, bool ignore_battle) const;
    std::optional<std::pair<ButtonPromptStyle, ButtonPromptStyle>> duel_styles(uint32_t flip,
                                                                              const PromptStyles& styles,
                                                                              bool ignore) const;
};

struct PortAssignment {
    int32_t player_count = 0;
    int32_t pad_players = 0;
    int32_t mouse_player = -1;
    int32_t pad_port[4] = {-1, -1, -1, -1};
};

PortAssignment assign_player_ports(InputMode mode, int32_t pads, bool mouse_joins, bool mouse_only);

}  // namespace player
