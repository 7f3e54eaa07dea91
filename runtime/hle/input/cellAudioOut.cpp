// The cellAudioOut firmware library.
//
// Entry points without a handler of their own are listed with PS3_HLE_DEFAULT:
// they log their first call and answer CELL_OK.
#include "runtime/core/hle_registry.h"

#define PS3_HLE_LIBRARY "cellAudioOut"

PS3_HLE_DEFAULT(cellAudioOutGetSoundAvailability)
PS3_HLE_DEFAULT(cellAudioOutGetSoundAvailability2)
PS3_HLE_DEFAULT(cellAudioOutGetDeviceInfo)
PS3_HLE_DEFAULT(cellAudioOutGetConfiguration)
PS3_HLE_DEFAULT(cellAudioOutGetState)
PS3_HLE_DEFAULT(cellAudioOutSetCopyControl)
PS3_HLE_DEFAULT(cellAudioOutGetNumberOfDevice)
PS3_HLE_DEFAULT(cellAudioOutConfigure)
