// No replacement files are scanned yet: the override starts empty and
// counts nothing.
#include "app/tex_override.h"

#include <initializer_list>

void telvoro_ios_tex_override_init(const char*, const char*, int, int) {}

void telvoro_ios_tex_override_stats(uint32_t* assets, uint32_t* xbox_prompts, uint32_t* nintendo_prompts,
                                    uint32_t* hd_hits, uint32_t* prompt_hits) {
    for (uint32_t* p : {assets, xbox_prompts, nintendo_prompts, hd_hits, prompt_hits})
        if (p) *p = 0;
}
