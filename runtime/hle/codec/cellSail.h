// The cellSail base layer: small host tables of players, player creations
// and descriptors, and the records the game hands in. It plays nothing; the
// movie bridge (sail_video.h) takes over the entry points of playback and
// calls the handlers below for their bookkeeping.
#pragma once

#include <cstddef>
#include <cstdint>

#include "runtime/core/hle_registry.h"

uint64_t cellSailPlayerInitialize2(PS3_HLE_PARAMS);
uint64_t cellSailPlayerReplaceEventHandler(PS3_HLE_PARAMS);
uint64_t cellSailPlayerFinalize(PS3_HLE_PARAMS);
uint64_t cellSailGraphicsAdapterInitialize(PS3_HLE_PARAMS);
uint64_t cellSailPlayerSetGraphicsAdapter(PS3_HLE_PARAMS);
uint64_t cellSailPlayerCreateDescriptor(PS3_HLE_PARAMS);
uint64_t cellSailPlayerDestroyDescriptor(PS3_HLE_PARAMS);

// Copies the guest string at `ea` into out (at most size - 1 characters, up
// to its NUL or the end of guest memory; always terminated). Its length.
size_t sail_read_guest_text(uint32_t ea, char* out, size_t size);

// The event word of a player event: class in the upper half, sub-code in
// the lower.
static inline uint64_t sail_event(uint32_t cls, uint32_t sub) { return (uint64_t)cls << 32 | sub; }
