// The diagnostic log, TelvoroMetal.log in the Documents folder: every line
// the runtime, the firmware libraries and the launcher print lands there.
#pragma once

#include <cstdint>

// At and above this size the log is moved aside at start, as
// TelvoroMetal.previous.log (replacing an earlier one).
constexpr uint64_t k_diag_log_rotate_bytes = 2097152;

// Opens the log in `folder` (Documents) for appending, created with mode
// 0600, after moving a large one aside, and points standard error and
// standard output at it (standard output line-buffered). Once per process.
// A failure is reported to the system log and leaves the streams as they
// were; true when standard error goes to the log.
bool diag_log_open(const char* folder);

// Path of the open log; null until diag_log_open succeeded.
const char* diag_log_path(void);

// A line for the host's system log (the launcher's failures of log set-up
// go only there).
void diag_system_log(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
