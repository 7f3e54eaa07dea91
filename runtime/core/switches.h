// Environment switches and capped diagnostics.
//
// Every environment read of the runtime goes through these helpers; the
// variables they may name are the rows of switch_table.cpp. A tri-state switch is
// read once, on first use, and cached, so a switch that is off costs one
// predictable branch on the hot path. The value helpers read at each call;
// a caller that wants a value once keeps it in a static. Message kinds are
// capped by process-wide relaxed counters; exact caps under concurrency are
// not required.
#pragma once

#include <atomic>
#include <cstdint>

enum : int8_t {
    PS3_SWITCH_UNREAD = 0,
    PS3_SWITCH_OFF = 1,
    PS3_SWITCH_ON = 2,
};

// How a switch's value turns it on.
enum ps3_switch_mode : int8_t {
    PS3_SWITCH_PRESENT = 0,     // on when the variable exists, even empty
    PS3_SWITCH_DEFAULT_ON = 1,  // on unless the value begins with '0'
    PS3_SWITCH_NONZERO = 2,     // on when set and the value does not begin with '0'
};

struct ps3_switch {
    std::atomic<int8_t> state{PS3_SWITCH_UNREAD};
};

// Slow path: reads the variable and stores the state. Safe to race: every
// reader computes the same answer.
bool ps3_switch_read(ps3_switch* sw, const char* name, ps3_switch_mode mode);

static inline bool ps3_switch_on(ps3_switch* sw, const char* name,
                                 ps3_switch_mode mode = PS3_SWITCH_PRESENT) {
    int8_t s = sw->state.load(std::memory_order_relaxed);
    if (__builtin_expect(s != PS3_SWITCH_UNREAD, 1)) return s == PS3_SWITCH_ON;
    return ps3_switch_read(sw, name, mode);
}

// A switch that a test of the variable's value (null when unset) turns on,
// read once and cached like the others.
bool ps3_switch_read_by(ps3_switch* sw, const char* name, bool (*on)(const char* value));

static inline bool ps3_switch_on_by(ps3_switch* sw, const char* name, bool (*on)(const char* value)) {
    int8_t s = sw->state.load(std::memory_order_relaxed);
    if (__builtin_expect(s != PS3_SWITCH_UNREAD, 1)) return s == PS3_SWITCH_ON;
    return ps3_switch_read_by(sw, name, on);
}

// Declares a function-local cached switch and tests it.
#define PS3_SWITCH(name) ([]() -> bool { static ps3_switch s_sw; return ps3_switch_on(&s_sw, name); }())
#define PS3_SWITCH_MODE(name, mode) ([]() -> bool { static ps3_switch s_sw; return ps3_switch_on(&s_sw, name, mode); }())

// Numeric values of settings; `fallback` when unset, empty or not a number.
// Parsed with base 0 (decimal, 0x hex, 0 octal), as strtoull does, or the
// base given; trailing blanks are allowed. A value that is not wholly a
// number in range is refused with one line per variable and process.
uint64_t ps3_env_u64(const char* name, uint64_t fallback);
int64_t ps3_env_i64(const char* name, int64_t fallback);
uint64_t ps3_env_u64_base(const char* name, uint64_t fallback, int base);
int64_t ps3_env_i64_base(const char* name, int64_t fallback, int base);

// Reports, once per variable and process, that its value `value` was
// refused or changed: "[switch] NAME='value' what\n" on standard error.
void ps3_switch_refused(const char* name, const char* value, const char* what);

// The variable's text, or null when it is unset (an empty value is set).
const char* ps3_env_text(const char* name);

// Capped message counters.
struct ps3_cap {
    std::atomic<uint64_t> count{0};
};

// True for the first `n` calls of the process.
static inline bool ps3_cap_first(ps3_cap* c, uint64_t n) {
    if (c->count.load(std::memory_order_relaxed) >= n) return false;
    return c->count.fetch_add(1, std::memory_order_relaxed) < n;
}

// True for call 1, n+1, 2n+1, ... (every nth occurrence, starting with the first).
static inline bool ps3_cap_every(ps3_cap* c, uint64_t n) {
    return c->count.fetch_add(1, std::memory_order_relaxed) % (n ? n : 1) == 0;
}
