// cellAudio's host-side services.
#pragma once

#include <cstdint>

// Stops the mixing thread and closes the host device; 0x80310703 when audio
// was not initialised.
uint32_t cellAudioQuit(void);
