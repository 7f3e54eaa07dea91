// Naming the guest function behind a host code address. Provisional: names
// nothing yet; the lookup by host address arrives with the loader.
#include "runtime/core/ppu_prof.h"

#include <cstdio>

uint32_t ppu_prof_resolve_host(uintptr_t) { return 0; }

int ppu_guest_caller(char* buf, size_t size) {
    if (!buf || size == 0) return 0;
    int n = snprintf(buf, size, "?");
    return n < 0 ? 0 : (size_t)n < size ? n : (int)(size - 1);
}
