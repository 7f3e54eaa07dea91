// The HD texture and button-prompt override, as far as the game start
// needs it.
#pragma once

#include <cstdint>

// Starts the override over the two folder roots (either may be null or
// empty) with the HD flag and the resolved prompt style.
void telvoro_ios_tex_override_init(const char* documents_root, const char* bundle_root, int hd_enabled,
                                   int prompt_style);
// The HD asset count, the two prompt counts and the two hit counters; each
// pointer may be null.
void telvoro_ios_tex_override_stats(uint32_t* assets, uint32_t* xbox_prompts, uint32_t* nintendo_prompts,
                                    uint32_t* hd_hits, uint32_t* prompt_hits);
// The prompt style (0 PlayStation, 1 Xbox, 2 Nintendo) the override shows;
// safe on any thread while the guest runs.
void telvoro_ios_set_button_prompts(int style);
int telvoro_ios_button_prompts(void);
