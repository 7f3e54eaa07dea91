// The host bridge of the title hooks: pad-only answers, and the game
// window's pointer when it is over the picture.
#include "app/telvoro_input_bridge.h"

#include <atomic>
#include <bit>
#include <cstdint>

#include "title/telvoro_title.h"

namespace {

// The place as two float bit patterns (x high, y low); a reader may pair a
// place with the next change of `over`, either of which is a real state.
std::atomic<uint64_t> s_place{0};
std::atomic<bool> s_over{false};

}  // namespace

bool telvoro_input_gamepad_owns_port(unsigned) { return false; }
void telvoro_input_update_battle_prompt_port(int) {}
void telvoro_input_update_duel_prompt_ports(int, int) {}
void telvoro_input_update_pause_prompts(void) {}
int telvoro_input_pc_mouse_port(void) { return s_over.load(std::memory_order_relaxed) ? 0 : -1; }
bool telvoro_input_pc_mouse_enabled(void) { return telvoro_input_pc_mouse_port() == 0; }
void telvoro_input_observe_title_screen(bool) {}
bool telvoro_input_exit_selection(void) { return false; }

int telvoro_input_pointer(float* x, float* y) {
    if (!s_over.load(std::memory_order_relaxed)) return 0;
    const uint64_t p = s_place.load(std::memory_order_relaxed);
    if (x) *x = std::bit_cast<float>((uint32_t)(p >> 32));
    if (y) *y = std::bit_cast<float>((uint32_t)p);
    return 1;
}

void telvoro_input_set_host_pointer(bool over, float x, float y) {
    s_place.store((uint64_t)std::bit_cast<uint32_t>(x) << 32 | std::bit_cast<uint32_t>(y), std::memory_order_relaxed);
    s_over.store(over, std::memory_order_relaxed);
}

int telvoro_ios_realtime_cutscene(void) { return telvoro::realtime_cutscene_active() ? 1 : 0; }
