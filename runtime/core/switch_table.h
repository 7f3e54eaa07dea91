// The environment variables the runtime reads, one row each, sorted by name.
//
// A reader finds every switch here; tests/core/switch_table_test.cpp keeps
// the rows and the names passed to the helpers of switches.h in step.
#pragma once

#include <cstdint>

// How the value is taken.
enum ps3_switch_kind : uint8_t {
    PS3_KIND_PRESENT,     // on when the variable exists, even empty
    PS3_KIND_DEFAULT_ON,  // on unless the value begins with '0'
    PS3_KIND_NONZERO,     // on when set, not empty and not beginning with '0'
    PS3_KIND_NUMBER,      // a number (the row tells the base); presence may also switch it on
    PS3_KIND_TEXT,        // a path, list or word, used as text
};

// When it is read. A variable read in several places takes the most frequent.
enum ps3_switch_when : uint8_t {
    PS3_WHEN_ONCE,      // on first use, then kept for the process
    PS3_WHEN_START,     // by a start-up step (boot, load, frame clock), each time the step runs
    PS3_WHEN_EACH_USE,  // at every use
};

struct ps3_switch_row {
    const char* name;
    ps3_switch_kind kind;
    ps3_switch_when when;
    const char* fallback;  // what an unset variable means
    const char* what;      // what it does
};

extern const ps3_switch_row g_ps3_switch_rows[];
extern const uint32_t g_ps3_switch_row_count;

// The row of `name`, or null when the table has none.
const ps3_switch_row* ps3_switch_row_find(const char* name);
