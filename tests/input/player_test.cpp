// The player input model: the published context and pointer words, the
// game's slot geometry and stick shaping, the PC input helpers (pointer
// tracking, wheel pulses, shakes, schemes, prompt turns) and the
// player-to-port assignment.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <string>

#include "input/player.h"

namespace {

using namespace player;

// The age is the asked flip minus the published one, and a limit of 12 still includes 12:
// published at 100, the context holds at 112 and gives way to the menu at 113. The difference has
// to be read as signed, because 90 - 100 taken as unsigned would be huge and look long expired.
TEST(Player, ContextAgesOutToMenu) {
    publish_context(CONTEXT_POWER_THROW, 100);
    EXPECT_EQ(current_context(112, 12), CONTEXT_POWER_THROW);
    EXPECT_EQ(current_context(113, 12), CONTEXT_MENU);
    EXPECT_EQ(current_context(90, 12), CONTEXT_POWER_THROW);  // published later than asked: current
    publish_context(CONTEXT_AIMING, 0xFFFFFFF8u);
    EXPECT_EQ(current_context(4, 12), CONTEXT_AIMING);  // across the wrap
    // Flip 0 is only 8 after the last publish at 0xFFFFFFF8, so age cannot explain the menu here;
    // it has to come from the reset. The context outlives the test, which is why it is also put
    // back for whatever runs next.
    reset_context();
    EXPECT_EQ(current_context(0, 12), CONTEXT_MENU);
}

TEST(Player, ContextTable) {
    const struct {
        uint32_t ctx;
        const char *name, *scheme;
        uint32_t pointer;
    } rows[] = {{0, "menu", "menu", 1},          {1, "arena_card", "arena", 1}, {2, "aiming", "aim", 0},
                {3, "power_throw", "throw", 0},   {4, "rolling", "roll", 0},     {5, "power_battle", "power", 0},
                {6, "shooting_battle", "shoot", 1}, {7, "sync_battle", "sync", 0}, {8, "battle_card", "card", 1},
                {9, "telvoro_tray", "tray", 1},   {10, "unknown", "?", 0},       {0xFFFFFFFFu, "unknown", "?", 0}};
    // Values past the last named context, both the next number and all bits set, must get the
    // fallback strings and no pointer instead of reading beyond a table.
    for (const auto& r : rows) {
        const GameInputContext c = (GameInputContext)r.ctx;
        EXPECT_STREQ(context_name(c), r.name) << r.ctx;
        EXPECT_STREQ(pc_scheme_name(c), r.scheme) << r.ctx;
        EXPECT_EQ(pointer_mode_for(c), r.pointer) << r.ctx;
    }
}

TEST(Player, PointerWordsAndDrawMarks) {
    float x = -1, y = -1;
    bool absolute = false;
    // This holds only while no pointer has been published in the process, so a test that publishes
    // one must not run earlier.
    EXPECT_FALSE(pointer_snapshot(&x, &y, &absolute));
    EXPECT_TRUE(absolute);  // the initial value
    publish_pointer(12.3456f, -7.9999f, true, false);
    EXPECT_TRUE(pointer_snapshot(&x, &y, &absolute));
    // Coordinates are cut toward zero to thousandths. Rounding would give 12.346 and -8.000, and
    // rounding down would also give -8.000 for the second value.
    EXPECT_FLOAT_EQ(x, 12.345f);
    EXPECT_FLOAT_EQ(y, -7.999f);
    EXPECT_FALSE(absolute);
    EXPECT_TRUE(pointer_snapshot(nullptr, nullptr, nullptr));

    EXPECT_TRUE(pointer_nav_active());
    publish_pointer_nav(false);
    EXPECT_FALSE(pointer_nav_active());
    // Flip 6 may already carry a mark from elsewhere, so its state is recorded first; marking flip
    // 7 must leave it as it was, which shows that neighbouring flips use different slots.
    const bool before6 = pointer_drawn(6);
    publish_pointer_draw(7);
    EXPECT_TRUE(pointer_drawn(7));
    EXPECT_EQ(pointer_drawn(6), before6);
    // A slot has to remember which flip marked it: a bare flag would make flip 9 look drawn
    // because of flip 7.
    EXPECT_FALSE(pointer_drawn(9));  // same slot, another flip
    // The reset covers more than the context: it drops the draw marks and turns pointer
    // navigation, switched off above, back on.
    reset_context();
    EXPECT_FALSE(pointer_drawn(7));
    EXPECT_TRUE(pointer_nav_active());
}

TEST(Player, CursorAndContentMapping) {
    EXPECT_TRUE(should_show_os_cursor(false, true, true, "0"));
    EXPECT_TRUE(should_show_os_cursor(true, true, true, "1"));
    EXPECT_FALSE(should_show_os_cursor(true, false, false, "0"));
    // Differs from the line before only in the text: with the same flags, "0" hides the cursor and
    // a null text shows it.
    EXPECT_TRUE(should_show_os_cursor(true, false, false, nullptr));
    EXPECT_FALSE(should_show_os_cursor(true, true, false, "yes"));

    float x = -1, y = -1;
    bool inside = false;
    // x = 1280 lies exactly on the right edge of a picture drawn at full size. It still counts as
    // inside, but the result is held to 1279, the last column of the 1280 by 720 pointer space.
    content_to_pointer(1280, 360, 0, 0, 1280, 720, &x, &y, &inside);
    EXPECT_EQ(x, 1279.0f);
    EXPECT_EQ(y, 360.0f);
    EXPECT_TRUE(inside);
    // A picture without width cannot be scaled into; the answer is the origin and outside, with no
    // division by zero.
    content_to_pointer(100, 100, 0, 0, 0, 720, &x, &y, &inside);
    EXPECT_EQ(x, 0.0f);
    EXPECT_EQ(y, 0.0f);
    EXPECT_FALSE(inside);
    // The height doubles from 360 to 720, so y is (400 - 20) * 2 = 760, held to 719. x is 50 left
    // of the picture and is held to 0. Both outputs are still written when the point is outside.
    content_to_pointer(50, 400, 100, 20, 640, 360, &x, &y, &inside);  // left of a half-size picture
    EXPECT_EQ(x, 0.0f);
    EXPECT_EQ(y, 719.0f);
    EXPECT_FALSE(inside);
}

TEST(Player, SlotPicking) {
    const struct {
        float x, y;
        int32_t n, want;
    } cases[] = {{640, 300, 1, 0},    {380, 300, 1, 0},    {379.9f, 300, 1, -1}, {900, 300, 1, 0},
                 {640, 129, 1, -1},   {640, 601, 1, -1},   {640, 300, 0, -1},    {220, 300, 2, 0},
                 {640, 300, 2, 1},    {140, 300, 4, 0},    {1140, 300, 4, 3},    {139, 300, 4, -1},
                 {640, 130, 3, 1},    {1141, 300, 4, -1},  {473, 300, 3, 0},     {640, 300, 10, 5}};
    // Four slots span x 140 to 1140, 250 each, and both ends belong to the row. At 1140 the
    // division gives (1140 - 140) / 250 = 4, which must be held to slot 3. One slot is wider than
    // that share, from 380 to 900.
    for (const auto& c : cases) EXPECT_EQ(pick_telvoro_slot(c.x, c.y, c.n), c.want) << c.x << "," << c.y << " n " << c.n;
    // Three slots: 1000 / 3 is no whole number, and the row's edges follow it.
    EXPECT_EQ(pick_telvoro_slot(640.0f - 500.0f, 300, 3), 0);
    // The right edge divides to about 3 and must come back as the last slot, 2, however the third
    // of 1000 was rounded.
    EXPECT_EQ(pick_telvoro_slot(640.0f + 500.0f, 300, 3), 2);
}

TEST(Player, RadialStick) {
    float ox = 9, oy = 9;
    ASSERT_TRUE(shape_radial_gamepad_stick(128, 128, 0.2f, ox, oy));
    EXPECT_EQ(ox, 0.0f);
    EXPECT_EQ(oy, 0.0f);
    // Raw 0 on the first axis gives +1, so the output's sign runs against the raw value, as it
    // does on the second axis below.
    ASSERT_TRUE(shape_radial_gamepad_stick(0, 128, 0.2f, ox, oy));
    EXPECT_FLOAT_EQ(ox, 1.0f);
    EXPECT_EQ(oy, 0.0f);
    // With no dead zone to hide it, 127 must still read as exactly zero: 127 and 128 both count as
    // the centre.
    ASSERT_TRUE(shape_radial_gamepad_stick(127, 255, 0.0f, ox, oy));
    EXPECT_EQ(ox, 0.0f);
    EXPECT_FLOAT_EQ(oy, -1.0f);  // down is negative
    ASSERT_TRUE(shape_radial_gamepad_stick(0, 0, 0.5f, ox, oy));
    EXPECT_FLOAT_EQ(std::hypot(ox, oy), 1.0f);  // past the rim: clamped
    ox = oy = 9;
    // The dead zone must be at least 0 and below 1; a value of 1 would leave no travel to scale.
    // NaN fails each ordinary comparison, so the check has to be written to refuse it. On refusal
    // the outputs keep their 9.
    for (float dz : {1.0f, -0.1f, INFINITY, NAN}) EXPECT_FALSE(shape_radial_gamepad_stick(0, 0, dz, ox, oy)) << dz;
    EXPECT_FALSE(shape_radial_gamepad_stick(256, 128, 0.2f, ox, oy));
    EXPECT_EQ(ox, 9.0f);
    EXPECT_EQ(oy, 9.0f);
}

TEST(Player, PointerTrackerAndNavSwitch) {
    PointerTracker t;
    int32_t dx = 7, dy = 7;
    // The first sample has nothing to be compared with, so it only sets the base and overwrites
    // the 7 with a zero movement.
    t.sample(10, 20, false, dx, dy);
    EXPECT_EQ(dx, 0);
    t.sample(13, 16, false, dx, dy);
    EXPECT_EQ(dx, 3);
    EXPECT_EQ(dy, -4);
    t.sample(20, 20, true, dx, dy);
    EXPECT_EQ(dx, 0);
    t.set_mode(true);
    t.sample(25, 20, false, dx, dy);
    EXPECT_EQ(dx, 0);  // a new mode starts over
    // Setting the mode it already has must not drop the base, otherwise the move from 25 to 26
    // would be lost.
    t.set_mode(true);
    t.sample(26, 20, false, dx, dy);
    EXPECT_EQ(dx, 1);

    PointerNavSwitch s;
    EXPECT_FALSE(s.step(false, 1, -1));
    EXPECT_FALSE(s.step(false, 0, 0));
    // The first small move is not enough to switch; this second one is, even with a still step in
    // between. Once switched, standing still keeps the pointer. A true first argument takes it
    // away despite a move of 5, 5 and clears the travel, so the next switch starts from nothing.
    EXPECT_TRUE(s.step(false, 0, 2));
    EXPECT_TRUE(s.step(false, 0, 0));
    EXPECT_FALSE(s.step(true, 5, 5));
    EXPECT_EQ(s.travel, 0);
}

TEST(Player, WheelPulse) {
    WheelPulse w;
    // A notch is held for 80 ms, so it still reads 1 at 1079 and ends at 1080. The next is
    // accepted from 130 ms after the last one, exactly 130 included, and -3 is reduced to its
    // direction, -1.
    EXPECT_EQ(w.step(1, 1000), 1);
    EXPECT_EQ(w.step(0, 1079), 1);
    EXPECT_EQ(w.step(0, 1080), 0);
    EXPECT_EQ(w.step(-1, 1100), 0);  // within 130 ms of the last
    EXPECT_EQ(w.step(-3, 1130), -1);
}

TEST(Player, MouseShake) {
    MouseShakeDetector m;
    EXPECT_FALSE(m.step(20, 0, 0.01f, 1000));
    // A move of 20 answered by -18 is a reversal and counts as a shake.
    EXPECT_TRUE(m.step(-18, 0, 0.01f, 1010));
    EXPECT_FALSE(m.step(40, 0, 0.01f, 1100));  // cooling down
    // Without the reset, the false results that follow could come from the cooldown and would
    // prove nothing about the size of the moves: 17 is too short to begin a run, so -30 has
    // nothing to reverse.
    m.reset();
    EXPECT_FALSE(m.step(17, 0, 0.01f, 1000));
    EXPECT_FALSE(m.step(-30, 0, 0.01f, 1010));
    m.reset();
    // A pause of 141 ms forgets the run.
    EXPECT_FALSE(m.step(0, 20, 0.01f, 1000));
    // The gap from 1000 to 1141 is what ends the run; the -18 after it would otherwise reverse the
    // 20, as in the first case.
    EXPECT_FALSE(m.step(0, 0, 0.2f, 1141));
    EXPECT_FALSE(m.step(0, -18, 0.01f, 1150));
    m.reset();
    // Drift of 85 in one burst.
    EXPECT_TRUE(m.step(61, 61, 0.0f, 1000));
}

TEST(Player, PcButtonsAndSchemes) {
    const struct {
        const char* name;
        uint32_t bit;
        int32_t action;
    } buttons[] = {{"square", 1, 15}, {"Triangle", 2, 12}, {"CROSS", 4, 14}, {"circle", 8, 13}, {"l1", 16, 10},
                   {"R1", 32, 11},    {"l2", 64, 8},       {"r2", 128, 9},   {"start", 2048, 3}};
    for (const auto& b : buttons) {
        // The names come in mixed case on purpose: matching ignores case.
        EXPECT_EQ(pc_button_bit(b.name), b.bit) << b.name;
        EXPECT_EQ(action_from_pc_button(b.bit), b.action) << b.name;
    }
    EXPECT_EQ(pc_button_bit(nullptr), 0u);
    EXPECT_EQ(pc_button_bit(""), 0u);
    EXPECT_EQ(pc_button_bit("select"), 0u);
    // 3 is square and triangle together; the lookup takes one bit, not a combination.
    EXPECT_EQ(action_from_pc_button(3), -1);

    // Each key slot alone, and the actions it raises.
    const int want[26] = {14, 13, 9, 3, 13, 0, -1, -1, 15, 12, 10, 11, 8, 4, 6, 7, 5, -1, -1, -1, 1, 1, 1, 1, -1, -1};
    // A wanted -1 equals no action index, so those keys must leave all actions at zero. Several
    // keys may share an action, as 20 to 23 do with action 1. Input and output are new for each
    // key, so nothing carries over.
    for (int k = 0; k < 26; k++) {
        PcRawInput in;
        in.keys[k] = 1;
        PcSchemeOutput out;
        apply_pc_scheme(CONTEXT_AIMING, in, out);
        for (int a = 0; a < PC_ACTION_SLOTS; a++)
            EXPECT_EQ(out.action[a], a == want[k] ? 1.0f : 0.0f) << "key " << k << " action " << a;
        EXPECT_TRUE(out.applied);
        EXPECT_FALSE(out.pointer);
        EXPECT_TRUE(out.no_pointer);
    }
    // Key 25: in power_throw, or when action 9 is above 0.25; never in power_battle.
    const struct {
        GameInputContext ctx;
        bool key2;
        float start9;
        float want16;
    } k25[] = {{CONTEXT_POWER_THROW, false, 0, 1},  {CONTEXT_AIMING, false, 0, 0},    {CONTEXT_AIMING, true, 0, 1},
               {CONTEXT_AIMING, false, 0.3f, 1},    {CONTEXT_AIMING, false, 0.25f, 0}, {CONTEXT_POWER_BATTLE, true, 0, 0}};
    for (const auto& c : k25) {
        PcRawInput in;
        in.keys[25] = 1;
        // Key 2 raises action 9 itself, so the scheme has to apply it before it tests action 9 for
        // key 25. The limit is strict: 0.3 passes and 0.25 does not.
        in.keys[2] = c.key2;
        PcSchemeOutput out;
        out.action[9] = c.start9;
        out.action[16] = 0;
        apply_pc_scheme(c.ctx, in, out);
        EXPECT_EQ(out.action[16], c.want16) << context_name(c.ctx) << " key2 " << c.key2 << " a9 " << c.start9;
    }
    PcRawInput in;
    // Key 0 would raise action 14 to 1.0; the scheme keeps the larger value instead of overwriting
    // it.
    in.keys[0] = 1;
    PcSchemeOutput out;
    out.action[14] = 2.5f;  // a stronger value stays
    apply_pc_scheme(CONTEXT_MENU, in, out);
    EXPECT_EQ(out.action[14], 2.5f);
    EXPECT_TRUE(out.pointer);
    EXPECT_FALSE(out.no_pointer);
}

TEST(Player, PromptTurns) {
    // Only ports 0 and 2 have a style, so the cases below can tell a port's own style from a
    // fallback.
    PromptStyles styles = {ButtonPromptStyle::Xbox, std::nullopt, ButtonPromptStyle::Nintendo, std::nullopt};
    ButtonPromptTurn t;
    EXPECT_EQ(t.detected_style(0, styles, false), ButtonPromptStyle::Xbox);
    t.update_battle_port(2, 100);
    // The battle port counts for 12 flips after its update, 112 included; then port 0's style
    // returns. A true last argument has the same effect at once, although flip 105 is well within
    // the time.
    EXPECT_EQ(t.detected_style(112, styles, false), ButtonPromptStyle::Nintendo);
    EXPECT_EQ(t.detected_style(113, styles, false), ButtonPromptStyle::Xbox);
    EXPECT_EQ(t.detected_style(105, styles, true), ButtonPromptStyle::Xbox);
    t.update_pause(105);
    EXPECT_TRUE(t.pause_open(106));
    EXPECT_FALSE(t.pause_open(107));
    // The battle port is only 6 flips old here, so it is the open pause, good for one flip after
    // its update, that brings back port 0's style.
    EXPECT_EQ(t.detected_style(106, styles, false), ButtonPromptStyle::Xbox);
    // A port outside the four is stored as -1, so it can never index the styles.
    t.update_battle_port(7, 200);
    EXPECT_EQ(t.battle_port, -1);
    PromptStyles none = {};
    EXPECT_EQ(t.detected_style(200, none, false), ButtonPromptStyle::PlayStation);

    t.update_duel_ports(1, 2, 300);
    auto d = t.duel_styles(302, styles, false);
    ASSERT_TRUE(d.has_value());
    EXPECT_EQ(d->first, ButtonPromptStyle::Nintendo);  // port 1 has none: b for both
    EXPECT_EQ(d->second, ButtonPromptStyle::Nintendo);
    // Duel ports last two flips: set at 300, they hold at 302 and are gone at 303. At 301 they are
    // still current, so there the empty result comes from the last argument.
    EXPECT_FALSE(t.duel_styles(303, styles, false).has_value());
    EXPECT_FALSE(t.duel_styles(301, styles, true).has_value());
    // Port 5 does not exist and is treated like a port without a style, so port 0's serves both
    // sides. When neither side has one, as with ports 1 and 3 below, there is no pair at all.
    t.update_duel_ports(0, 5, 300);
    d = t.duel_styles(300, styles, false);
    ASSERT_TRUE(d.has_value());
    EXPECT_EQ(d->first, ButtonPromptStyle::Xbox);
    EXPECT_EQ(d->second, ButtonPromptStyle::Xbox);
    t.update_duel_ports(1, 3, 300);
    EXPECT_FALSE(t.duel_styles(300, styles, false).has_value());
}

TEST(Player, PortAssignment) {
    const struct {
        InputMode mode;
        int32_t pads;
        bool joins, only;
        int32_t count, pad_players, mouse;
        int32_t ports[4];
    } cases[] = {
        {InputMode::Mixed, 2, false, true, 1, 0, 0, {-1, -1, -1, -1}},
        {InputMode::MouseFirst, 3, true, true, 1, 0, 0, {-1, -1, -1, -1}},
        {InputMode::Mixed, 2, false, false, 2, 2, -1, {0, 1, -1, -1}},
        {InputMode::Mixed, 2, true, false, 3, 2, 2, {0, 1, -1, -1}},
        {InputMode::Mixed, 6, true, false, 4, 4, -1, {0, 1, 2, 3}},
        {InputMode::Mixed, -1, true, false, 1, 0, 0, {-1, -1, -1, -1}},
        {InputMode::MouseFirst, 3, true, false, 1, 0, 0, {-1, -1, -1, -1}},
        {InputMode::MouseFirst, 3, false, false, 3, 3, -1, {0, 1, 2, -1}},
        {InputMode::PadsOnly, 3, true, true, 3, 3, -1, {0, 1, 2, -1}},
    };
    for (const auto& c : cases) {
        // In mixed mode a joining mouse takes the seat after the pads: two pads give it player 2.
        // Six pads fill all four seats and leave it none, and -1 pads counts as zero. Mouse-first
        // drops the pads when the mouse joins, and pads-only ignores both flags.
        const PortAssignment r = assign_player_ports(c.mode, c.pads, c.joins, c.only);
        const std::string at = std::to_string((int)c.mode) + "/" + std::to_string(c.pads) + "/" +
                               std::to_string(c.joins) + "/" + std::to_string(c.only);
        EXPECT_EQ(r.player_count, c.count) << at;
        EXPECT_EQ(r.pad_players, c.pad_players) << at;
        EXPECT_EQ(r.mouse_player, c.mouse) << at;
        for (int i = 0; i < 4; i++) EXPECT_EQ(r.pad_port[i], c.ports[i]) << at << " player " << i;
    }
}

}  // namespace
