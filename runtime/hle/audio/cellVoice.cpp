// The cellVoice firmware library.
//
// Entry points without a handler of their own are listed with PS3_HLE_DEFAULT:
// they log their first call and answer CELL_OK.
#include "runtime/core/hle_registry.h"

#define PS3_HLE_LIBRARY "cellVoice"

PS3_HLE_DEFAULT(cellVoiceInit)
PS3_HLE_DEFAULT(cellVoiceEnd)
PS3_HLE_DEFAULT(cellVoiceCreatePort)
PS3_HLE_DEFAULT(cellVoiceDeletePort)
PS3_HLE_DEFAULT(cellVoiceConnectIPortToOPort)
PS3_HLE_DEFAULT(cellVoiceDisconnectIPortFromOPort)
PS3_HLE_DEFAULT(cellVoiceStart)
PS3_HLE_DEFAULT(cellVoiceStop)
PS3_HLE_DEFAULT(cellVoiceSetNotifyEventType)
PS3_HLE_DEFAULT(cellVoiceSetMuteFlag)
PS3_HLE_DEFAULT(cellVoiceSetVolume)
PS3_HLE_DEFAULT(cellVoiceGetPortInfo)
PS3_HLE_DEFAULT(cellVoiceWriteToIPort)
PS3_HLE_DEFAULT(cellVoiceReadFromOPort)
PS3_HLE_DEFAULT(cellVoiceSetCallback)
