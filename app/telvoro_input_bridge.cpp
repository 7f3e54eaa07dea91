// The host bridge of the title hooks on a host without PC input.
#include "app/telvoro_input_bridge.h"

#include "title/telvoro_title.h"

bool telvoro_input_gamepad_owns_port(unsigned) { return false; }
void telvoro_input_update_battle_prompt_port(int) {}
void telvoro_input_update_duel_prompt_ports(int, int) {}
void telvoro_input_update_pause_prompts(void) {}
int telvoro_input_pc_mouse_port(void) { return -1; }
bool telvoro_input_pc_mouse_enabled(void) { return false; }
void telvoro_input_observe_title_screen(bool) {}
bool telvoro_input_exit_selection(void) { return false; }
int telvoro_input_pointer(float*, float*) { return 0; }

int telvoro_ios_realtime_cutscene(void) { return telvoro::realtime_cutscene_active() ? 1 : 0; }
