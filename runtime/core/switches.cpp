#include "runtime/core/switches.h"

#include <cerrno>
#include <cstdlib>

const char* ps3_env_text(const char* name) { return getenv(name); }

namespace {

bool switch_store(ps3_switch* sw, bool on) {
    sw->state.store(on ? PS3_SWITCH_ON : PS3_SWITCH_OFF, std::memory_order_relaxed);
    return on;
}

}  // namespace

bool ps3_switch_read(ps3_switch* sw, const char* name, ps3_switch_mode mode) {
    const char* v = ps3_env_text(name);
    bool on = false;
    switch (mode) {
    case PS3_SWITCH_PRESENT: on = v != nullptr; break;
    case PS3_SWITCH_DEFAULT_ON: on = v == nullptr || v[0] != '0'; break;
    case PS3_SWITCH_NONZERO: on = v != nullptr && v[0] != '\0' && v[0] != '0'; break;
    }
    return switch_store(sw, on);
}

bool ps3_switch_read_by(ps3_switch* sw, const char* name, bool (*on)(const char* value)) {
    return switch_store(sw, on(ps3_env_text(name)));
}

uint64_t ps3_env_u64(const char* name, uint64_t fallback) {
    const char* v = ps3_env_text(name);
    if (!v || !*v) return fallback;
    char* end = nullptr;
    errno = 0;
    unsigned long long x = strtoull(v, &end, 0);
    if (end == v || errno == ERANGE) return fallback;
    return x;
}

int64_t ps3_env_i64(const char* name, int64_t fallback) {
    const char* v = ps3_env_text(name);
    if (!v || !*v) return fallback;
    char* end = nullptr;
    errno = 0;
    long long x = strtoll(v, &end, 0);
    if (end == v || errno == ERANGE) return fallback;
    return x;
}
