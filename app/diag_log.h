// The diagnostic log, TelvoroMetal.log in the Documents folder: every line
// the runtime, the firmware libraries and the launcher print lands there.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

// At and above this size the log is moved aside at start, as
// TelvoroMetal.previous.log (replacing an earlier one).
constexpr uint64_t k_diag_log_rotate_bytes = 2097152;

// Opens the log in `folder` (Documents) for appending, created with mode
// 0600, after moving a large one aside, and points standard error and
// standard output at it (standard output line-buffered), keeping those of
// the two that were terminals for the lines a person must see. Once per
// process.
// A failure is reported to the system log and leaves the streams as they
// were; true when standard error goes to the log.
bool diag_log_open(const char* folder);

// Path of the open log; null until diag_log_open succeeded.
const char* diag_log_path(void);

// Share Log: copies the log in `folder` (Documents), as long as it is when
// the copy starts, to `dest`: a file (made with mode 0600, or replaced
// whole), a folder (the copy goes in as TelvoroMetal.log), a pipe or
// device (written to), or "-" (standard output). *copied_to names where
// it went and *bytes how much. False, with the reason in *why, when there
// is no log, when the destination is the log itself, or when a read or a
// write fails; a failed copy leaves no file behind.
bool diag_log_share(const char* folder, const char* dest, std::string* copied_to, uint64_t* bytes,
                    std::string* why);

// With `quiet` only errors reach the kept terminal.
void diag_set_quiet(bool quiet);
// A line (newline included) a person must see: a status line, a probe's
// verdict, the picker, "[settings]". To `stream` (standard output or
// error: the log once it is open) and to the kept terminal unless quiet.
void diag_note(FILE* stream, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
// The reason of a failure: to standard error and to the kept terminal.
void diag_error(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
// Only to the kept terminal (nothing without one): a failure whose line
// the log already has.
void diag_terminal_error(const char* text);

// A line for the host's system log (the launcher's failures of log set-up
// go only there).
void diag_system_log(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
