// What the cellGcmSys display half (cellGcmSys_flip.cpp) offers the
// context half: the reset of its state and whether a flip is pending.
#pragma once

#include <cstdint>

// Forgets the display buffers and the flip, vblank and user-command state;
// the last flip time becomes `last_flip_ns`. Part of cellGcmInit and
// cellGcmTerminate.
void gcm_display_reset(uint64_t last_flip_ns);
// Whether a flip waits for the frame clock to present it.
bool gcm_flip_is_pending(void);
