// The host bridge on a host without PC input: every question is answered
// "none" and the pointer query leaves its out-parameters as they were.
#include <gtest/gtest.h>

#include "app/telvoro_input_bridge.h"

namespace {

TEST(TelvoroInputBridge, AnswersNoneAndLeavesOutParametersAlone) {
    for (unsigned port = 0; port < 8; port++) EXPECT_FALSE(telvoro_input_gamepad_owns_port(port)) << port;
    telvoro_input_update_battle_prompt_port(1);
    telvoro_input_update_battle_prompt_port(-1);
    telvoro_input_update_duel_prompt_ports(0, 1);
    telvoro_input_update_pause_prompts();
    telvoro_input_observe_title_screen(true);
    EXPECT_EQ(telvoro_input_pc_mouse_port(), -1);
    EXPECT_FALSE(telvoro_input_pc_mouse_enabled());
    EXPECT_FALSE(telvoro_input_exit_selection());
    float x = 12.5f, y = -3.0f;
    EXPECT_EQ(telvoro_input_pointer(&x, &y), 0);
    EXPECT_EQ(x, 12.5f);
    EXPECT_EQ(y, -3.0f);
    EXPECT_EQ(telvoro_input_pointer(nullptr, nullptr), 0);
}

}  // namespace
