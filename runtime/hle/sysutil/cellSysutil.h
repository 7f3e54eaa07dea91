// cellSysutil's host-side services: the callback queue through which host
// code hands completions to the guest on a guest thread, and the locale
// rule of the system language.
//
// Two queues, both drained only inside the guest's cellSysutilCheckCallback
// on the thread that calls it: the status ring (events for the four
// registered callback slots, at most 31 waiting) and the guest-callback list
// (guest calls of up to eight arguments). Any host thread may queue on
// either.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr uint32_t SYSUTIL_SLOTS = 4;
constexpr uint32_t SYSUTIL_RING = 32;  // entries; one stays free

// Appends an event for `slot`; a full ring drops it with a line.
void cellSysutilQueueEvent(uint32_t slot, uint32_t status, uint32_t param);
// The system's request that the game end (the player quit it):
// CELL_SYSUTIL_REQUEST_EXITGAME queued to every registered callback. The
// number of callbacks it went to.
constexpr uint32_t CELL_SYSUTIL_REQUEST_EXITGAME = 0x0101;
uint32_t cellSysutil_request_exit_game(void);
// Queues a guest call of the descriptor with eight arguments (copied). 0,
// queuing nothing, for descriptor 0; CELL_ENOMEM when no node can be had.
uint32_t cellSysutilQueueGuestCallbackArgs(uint32_t opd, const uint64_t* args);
// The same with two arguments, the other six 0.
uint32_t cellSysutilQueueGuestCallback(uint32_t opd, uint64_t a1, uint64_t a2);
// 1 once cellSysutilCheckCallback has run, else 0.
uint32_t cellSysutil_pump_seen(void);

// The locale code of a locale or language name (at most 7 characters, "" for
// none): "pt_BR.UTF-8" gives "pt-br", "zh_TW" "zh-t", "C" none.
void sysutil_locale_code(const char* name, char* out, size_t size);
// The system language number, computed on first use and kept.
int32_t sysutil_language(void);

// Stores at most `max` characters of s and a NUL at guest address ea, byte
// by byte through the guest store functions (a store outside guest memory is
// dropped with a report).
void sysutil_put_text(uint32_t ea, const char* s, size_t max);
