/*
 * Picks one of two strings by a language test whose first answer is kept in an atomic, so a later
 * change of the preferred language leaves the choice as it was.
 */
#include "app/launcher_text.h"

#include <atomic>
#include <cctype>

#include "platform/host_language.h"

bool ui_language_is_spanish(const char* language) {
    const char* l = language && *language ? language : "en";
    // A one-letter name stays in bounds, since l[1] is then the terminator.
    return tolower((unsigned char)l[0]) == 'e' && tolower((unsigned char)l[1]) == 's';
}

bool ui_is_spanish(void) {
    // 0 not yet known, 1 no, 2 yes; racing first readers compute the same.
    static std::atomic<int> s_state{0};
    int s = s_state.load(std::memory_order_relaxed);
    if (s == 0) {
        char first[k_host_language_bytes];
        s = ui_language_is_spanish(host_preferred_language(first, sizeof first) ? first : nullptr) ? 2 : 1;
        s_state.store(s, std::memory_order_relaxed);
    }
    return s == 2;
}

const char* L(const char* english, const char* spanish) { return ui_is_spanish() ? spanish : english; }
