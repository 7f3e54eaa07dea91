// The pad's test inputs: a recording of port 0 and its replay, timed
// button scripts, a command file, forced sticks, a stick sweep and an
// automatic press, each switched on by a PAD_* variable.
//
// cellPadGetData calls these at its places in the merge, under its own lock;
// the state here has no lock of its own. Times are the pad clock's
// milliseconds, passed in by the caller.
#pragma once

#include <cstdint>

// The flip count the flips clock reads (null: cellGcm_flip_request_count).
struct pad_test_flips {
    void* user;
    uint32_t (*count)(void* user);
};
void pad_test_set_flips(const pad_test_flips* flips);

// Once, at the first cellPadGetData that passes its checks: loads the
// replay of PAD_REPLAY or opens the recording of PAD_RECORD.
void pad_test_setup(uint64_t now_ms);
// Whether a replay is loaded and not yet done.
bool pad_test_replay_running(void);
// The index of the sample being applied, -1 when no replay runs.
int32_t pad_test_replay_cursor(void);

// Port 0's buttons (words 2 and 3): PAD_AUTOPRESS, PAD_SCRIPT, PAD_FILE.
void pad_test_buttons(uint16_t* words, uint64_t now_ms);
// Any port's sticks, {rx, ry, lx, ly}: PAD_STICK, then PAD_SWEEP.
void pad_test_sticks(uint8_t* sticks4, uint64_t now_ms);
// Port 0: the replay step over words 2..7.
void pad_rec_apply(uint16_t* words, uint64_t now_ms);
// Port 0: a recording line of the final words when they call for one.
void pad_test_record(const uint16_t* words, uint64_t now_ms);
// PAD_ALWAYS_CHANGE.
bool pad_test_always_change(void);

// The test clock: flips since start in flips mode (start_ms unused), else
// seconds since start_ms.
double pad_test_clock(uint64_t start_ms, uint64_t now_ms);
// Flushes and closes the recording; registered for process exit.
void pad_rec_close(void);
