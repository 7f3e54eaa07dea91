// The guest runner. Provisional: the host-to-guest call hook only.
#pragma once

#include <cstdint>

// The host-to-guest call hook; null until the runner sets it.
typedef uint64_t (*ps3_guest_caller_fn)(uint32_t opd, uint64_t a1, uint64_t a2, uint64_t a3, uint64_t a4,
                                        uint64_t a5, uint64_t a6, uint64_t a7, uint64_t a8);
extern ps3_guest_caller_fn g_ps3_guest_caller;
