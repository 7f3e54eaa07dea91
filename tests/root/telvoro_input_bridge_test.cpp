// The host bridge on a host without PC input: every question is answered
// "none" and the pointer query leaves its out-parameters as they were.
#include <gtest/gtest.h>

#include "app/telvoro_input_bridge.h"
#include "kit.h"
#include "runtime/core/ppu_functions.h"
#include "title/telvoro_title.h"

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

namespace {

void no_op(ppu_context*) {}

// The shell's cutscene answer is the title's: 0 until the game's cutscene
// task runs, 1 in the flip it ran in.
TEST(TelvoroInputBridge, RealtimeCutsceneFollowsTheCutsceneTask) {
    kt::guest_memory_init();
    EXPECT_EQ(telvoro_ios_realtime_cutscene(), 0);
    ppu_register_function(0x24433C, no_op);
    ps3_load_prx_modules();
    constexpr uint32_t task = 0x01100000;
    kt::poke32(task, 0x68D8B0);
    kt::poke32(task + 20, 1);
    ppu_context ctx{};
    ctx.gpr[2] = 0x6BF858;
    ctx.gpr[3] = task;
    ppu_lookup_function(0x24433C)(&ctx);
    EXPECT_EQ(telvoro_ios_realtime_cutscene(), 1);
}

}  // namespace
