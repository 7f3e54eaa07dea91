// What the title's hooks ask of the host's own input. This host has no
// mouse, keyboard or player-port assignment of its own, so every answer is
// "none" and every report is dropped, which keeps the hooks on their
// pad-only paths. No state, no lock; any thread.
#pragma once

bool telvoro_input_gamepad_owns_port(unsigned port);
void telvoro_input_update_battle_prompt_port(int port);
void telvoro_input_update_duel_prompt_ports(int port_a, int port_b);
void telvoro_input_update_pause_prompts(void);
int telvoro_input_pc_mouse_port(void);
bool telvoro_input_pc_mouse_enabled(void);
void telvoro_input_observe_title_screen(bool showing);
bool telvoro_input_exit_selection(void);
// 0: no pointer; x and y are left as they are.
int telvoro_input_pointer(float* x, float* y);

// 1 while the title reports a realtime cutscene (telvoro::
// realtime_cutscene_active), else 0: what the renderer and the frame clock
// ask. No lock; any thread.
int telvoro_ios_realtime_cutscene(void);
