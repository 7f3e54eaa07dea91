// What the NP manager offers its neighbouring NP libraries.
#pragma once

#include <cstddef>
#include <cstdint>

// Guest records of the NP libraries: the online-id record (the id's
// characters at 0, then zeros) and the user profile or info (the record at
// 0, the online name at 36).
constexpr uint32_t NP_ONLINE_ID_RECORD = 36;
constexpr uint32_t NP_USER_INFO = 212;
constexpr uint32_t NP_USER_INFO_NAME_AT = 36;

// Whether sceNpInit has run (and sceNpTerm not since).
bool np_is_initialized(void);

// Copies a guest text of at most `max` characters into `out` (max + 1
// bytes), stopping at its terminator or at the end of guest memory; a null
// or unreadable address gives "(null)". For log lines, which must never
// read past what the guest owns.
void np_guest_text(uint32_t ea, size_t max, char* out);

// Zeroes `field` bytes at ea and copies at most `max` characters of s
// there; false, nothing written, when the range is not guest memory.
bool np_put_text(uint32_t ea, uint32_t field, const char* s, size_t max);

// The text of a guest communication-id record ("NPWR00001_00": its nine
// characters, then the sub-number byte at offset 10 as two digits) into
// `out` (16 bytes); false, `out` empty, when the record is not guest memory.
bool np_comm_id_text(uint32_t ea, char* out);
