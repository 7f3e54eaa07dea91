// The preferred language from the LANGUAGE list, the nearest Linux has to a
// desktop's ordered language preferences.
#include "platform/host_language.h"

#include <cstdlib>
#include <cstring>

bool host_preferred_language(char* out, size_t size) {
    if (!out || !size) return false;
    out[0] = '\0';
    const char* list = getenv("LANGUAGE");
    if (!list) return false;
    const size_t n = strcspn(list, ":");
    if (!n) return false;
    const size_t keep = n < size - 1 ? n : size - 1;
    memcpy(out, list, keep);
    out[keep] = '\0';
    return true;
}
