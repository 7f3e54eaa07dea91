// The preferred languages from LANGUAGE, the nearest Linux has to a
// desktop's ordered language preferences, else from the locale.
#include "platform/host_language.h"

#include <cstring>

#include "platform/host_env.h"

namespace {

// Appends the first `n` bytes of `name` unless empty or the list is full.
void add(host_languages* out, const char* name, size_t n) {
    if (!n || out->count >= k_host_languages_max) return;
    char* dst = out->names[out->count++];
    const size_t keep = n < k_host_language_bytes - 1 ? n : k_host_language_bytes - 1;
    memcpy(dst, name, keep);
    dst[keep] = '\0';
}

}  // namespace

void host_preferred_languages(host_languages* out) {
    out->count = 0;
    if (const char* list = host_env_text("LANGUAGE")) {
        for (const char* p = list; *p;) {
            const size_t n = strcspn(p, ":");
            add(out, p, n);
            p += n;
            if (*p == ':') p++;
        }
        if (out->count) return;
    }
    static const char* const k_locale_switches[] = {"LC_ALL", "LC_MESSAGES", "LANG"};
    for (const char* name : k_locale_switches) {
        const char* v = host_env_text(name);
        if (!v || !v[0]) continue;
        const size_t n = strcspn(v, ".@");
        if (!(n == 1 && v[0] == 'C') && !(n == 5 && strncmp(v, "POSIX", 5) == 0)) add(out, v, n);
        return;
    }
}

bool host_preferred_language(char* out, size_t size) {
    if (!out || !size) return false;
    out[0] = '\0';
    host_languages langs;
    host_preferred_languages(&langs);
    if (!langs.count) return false;
    const size_t n = strlen(langs.names[0]);
    const size_t keep = n < size - 1 ? n : size - 1;
    memcpy(out, langs.names[0], keep);
    out[keep] = '\0';
    return true;
}
