// How the host sees the pages of guest memory.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

namespace kt {

// Protection of the host page holding p ("rw-p", "r--p" and the like), or ""
// when the host offers no listing or p is not mapped.
inline std::string host_protection(const void* p) {
    FILE* f = fopen("/proc/self/maps", "r");
    if (!f) return "";
    uintptr_t want = (uintptr_t)p;
    char line[512];
    std::string prot;
    while (fgets(line, sizeof line, f)) {
        unsigned long lo, hi;
        char perms[8];
        if (sscanf(line, "%lx-%lx %7s", &lo, &hi, perms) == 3 && want >= lo && want < hi) prot = perms;
    }
    fclose(f);
    return prot;
}

}  // namespace kt
