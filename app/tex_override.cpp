// No replacement files are scanned yet: the override starts empty and
// counts nothing.
#include "app/tex_override.h"

#include <atomic>
#include <initializer_list>

static std::atomic<int> s_prompt_style{0};

void telvoro_ios_tex_override_init(const char*, const char*, int, int prompt_style) {
    s_prompt_style.store(prompt_style, std::memory_order_relaxed);
}

void telvoro_ios_tex_override_stats(uint32_t* assets, uint32_t* xbox_prompts, uint32_t* nintendo_prompts,
                                    uint32_t* hd_hits, uint32_t* prompt_hits) {
    for (uint32_t* p : {assets, xbox_prompts, nintendo_prompts, hd_hits, prompt_hits})
        if (p) *p = 0;
}

void telvoro_ios_set_button_prompts(int style) { s_prompt_style.store(style, std::memory_order_relaxed); }

int telvoro_ios_button_prompts(void) { return s_prompt_style.load(std::memory_order_relaxed); }
