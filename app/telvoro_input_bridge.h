// What the title's hooks ask of the host's own input. Without a window the
// host has no mouse, keyboard or player-port assignment of its own, so every
// answer is "none" and every report is dropped, which keeps the hooks on
// their pad-only paths. With the game window's pointer over the game's
// picture, the mouse is port 0's and the pointer is where it points, in
// the game's 1280 x 720 pointer space. No lock; any thread.
#pragma once

bool telvoro_input_gamepad_owns_port(unsigned port);
void telvoro_input_update_battle_prompt_port(int port);
void telvoro_input_update_duel_prompt_ports(int port_a, int port_b);
void telvoro_input_update_pause_prompts(void);
// 0 while the window's pointer is over the picture, else -1.
int telvoro_input_pc_mouse_port(void);
bool telvoro_input_pc_mouse_enabled(void);
void telvoro_input_observe_title_screen(bool showing);
bool telvoro_input_exit_selection(void);
// 1 with the pointer's place in x and y while it is over the picture; 0,
// x and y left as they are, otherwise.
int telvoro_input_pointer(float* x, float* y);

// The window's pointer: over the picture at (x, y) of the pointer space,
// or not (`over` false).
void telvoro_input_set_host_pointer(bool over, float x, float y);

// 1 while the title reports a realtime cutscene (telvoro::
// realtime_cutscene_active), else 0: what the renderer and the frame clock
// ask. No lock; any thread.
int telvoro_ios_realtime_cutscene(void);
