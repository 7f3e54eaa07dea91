// cellAudio's host-side services.
#pragma once

#include <cstdint>

// Stops the mixing thread and closes the host device; CELL_AUDIO_ERROR_NOT_INIT
// when audio was not initialised.
uint32_t cellAudioQuit(void);
