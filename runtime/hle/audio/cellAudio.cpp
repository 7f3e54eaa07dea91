// The cellAudio firmware library.
//
// Entry points without a handler of their own are listed with PS3_HLE_DEFAULT:
// they log their first call and answer CELL_OK.
#include "runtime/core/cell_result.h"
#include "runtime/core/hle_registry.h"
#include "runtime/hle/audio/cellAudio.h"

#define PS3_HLE_LIBRARY "cellAudio"

// Provisional: audio is never initialised here, so quitting answers
// CELL_AUDIO_ERROR_NOT_INIT.
uint32_t cellAudioQuit(void) { return CELL_AUDIO_ERROR_NOT_INIT; }

PS3_HLE_DEFAULT(cellAudioHostStallBegin)
PS3_HLE_DEFAULT(cellAudioHostStallEnd)
PS3_HLE_DEFAULT(cellAudioInit)
PS3_HLE_DEFAULT_AS(hle_cellAudioQuit, cellAudioQuit)
PS3_HLE_DEFAULT(cellAudioPortOpen)
PS3_HLE_DEFAULT(cellAudioPortClose)
PS3_HLE_DEFAULT(cellAudioPortStart)
PS3_HLE_DEFAULT(cellAudioPortStop)
PS3_HLE_DEFAULT(cellAudioGetPortBlockTag)
PS3_HLE_DEFAULT(cellAudioGetPortTimestamp)
PS3_HLE_DEFAULT(cellAudioCreateNotifyEventQueue)
PS3_HLE_DEFAULT(cellAudioSetNotifyEventQueue)
PS3_HLE_DEFAULT(cellAudioRemoveNotifyEventQueue)
PS3_HLE_DEFAULT(cellAudioGetPortConfig)
PS3_HLE_DEFAULT(cellAudioPortGetStatus)
PS3_HLE_DEFAULT(cellAudioSetPersonalDevice)
PS3_HLE_DEFAULT(cellAudioUnsetPersonalDevice)
