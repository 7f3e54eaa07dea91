/*
 * Turns environment variables into cached on/off switches and checked numbers. Both switch readers
 * take the text from ps3_env_text, decide on or off and leave the answer in the caller's
 * ps3_switch, so later tests skip the environment. The number helpers share one strict parser,
 * which falls back on bad text and reports it through ps3_switch_refused.
 */
#include "runtime/core/switches.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <string>

const char* ps3_env_text(const char* name) { return getenv(name); }

namespace {

bool switch_store(ps3_switch* sw, bool on) {
    // Relaxed order is enough: the state is the whole message, with no other data published
    // through it.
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

namespace {

// The variables already reported; taken only on the way to a report.
bool first_report(const char* name) {
    // Never destroyed: a switch may still be read by exit handlers.
    static std::mutex s_lock;
    static auto* const s_reported = new std::set<std::string>;
    std::lock_guard<std::mutex> g(s_lock);
    // Keyed by name alone, so a second bad value of the same variable stays silent.
    return s_reported->insert(name).second;
}

// The whole value as a number in `base`; false (and the line) when it is
// set but not one. Unset and empty values are false silently.
template <typename T>
bool env_number(const char* name, int base, T* out) {
    const char* v = ps3_env_text(name);
    if (!v || !*v) return false;
    char* end = nullptr;
    // strtoull and strtoll leave errno alone on success, so a stale ERANGE would refuse a good
    // value.
    errno = 0;
    T x;
    if constexpr (sizeof(T) == 8 && T(-1) > T(0)) x = strtoull(v, &end, base);
    else x = strtoll(v, &end, base);
    // strtoull accepts "-1" and returns 2^64 - 1 without an error, so the sign itself is looked
    // for.
    bool negative_unsigned = T(-1) > T(0) && strchr(v, '-') != nullptr;
    while (end && end != v && isspace((unsigned char)*end)) end++;
    // "12 " passes, "12x" stops at the x, and blanks alone leave end at v.
    if (end == v || *end || errno == ERANGE || negative_unsigned) {
        ps3_switch_refused(name, v, base == 16 ? "is not a hex number; the default is used"
                                   : base == 10 ? "is not a decimal number; the default is used"
                                                : "is not a number; the default is used");
        return false;
    }
    *out = x;
    return true;
}

}  // namespace

void ps3_switch_refused(const char* name, const char* value, const char* what) {
    if (first_report(name)) fprintf(stderr, "[switch] %s='%s' %s\n", name, value, what);
}

uint64_t ps3_env_u64_base(const char* name, uint64_t fallback, int base) {
    uint64_t x;
    // x is set only when env_number returns true.
    return env_number(name, base, &x) ? x : fallback;
}

int64_t ps3_env_i64_base(const char* name, int64_t fallback, int base) {
    int64_t x;
    return env_number(name, base, &x) ? x : fallback;
}

uint64_t ps3_env_u64(const char* name, uint64_t fallback) { return ps3_env_u64_base(name, fallback, 0); }

int64_t ps3_env_i64(const char* name, int64_t fallback) { return ps3_env_i64_base(name, fallback, 0); }
