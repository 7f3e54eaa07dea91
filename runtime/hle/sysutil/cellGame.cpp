// The cellGame firmware library.
//
// Entry points not built yet are listed with PS3_HLE_DEFAULT: they log their
// first call and answer CELL_OK. A real handler takes the place of its line.
#include "runtime/core/hle_registry.h"

#define PS3_HLE_LIBRARY "cellGame"

PS3_HLE_DEFAULT(cellGame_set_title_id)
PS3_HLE_DEFAULT(cellGame_set_title)
PS3_HLE_DEFAULT(cellGame_get_title)
PS3_HLE_DEFAULT(cellGame_set_content_path)
PS3_HLE_DEFAULT(cellGame_init_from_paramsfo)
PS3_HLE_DEFAULT(cellGame_get_title_id)
PS3_HLE_DEFAULT(cellGame_get_hdd_title_id)
PS3_HLE_DEFAULT(cellGameBootCheck)
PS3_HLE_DEFAULT(cellGameContentPermit)
PS3_HLE_DEFAULT(cellGameDataCheck)
PS3_HLE_DEFAULT(cellGameDataCheckCreate2)
PS3_HLE_DEFAULT(cellGameDataCheckCreate)
PS3_HLE_DEFAULT(cellHddGameCheck)
PS3_HLE_DEFAULT(cellGameSetParamString)
PS3_HLE_DEFAULT(cellGameGetParamInt)
PS3_HLE_DEFAULT(cellGameGetParamString)
PS3_HLE_DEFAULT(cellGameCreateGameData)
PS3_HLE_DEFAULT(cellGameDeleteGameData)
PS3_HLE_DEFAULT(cellGameGetSizeKB)
PS3_HLE_DEFAULT(cellGameGetLocalWebContentPath)
PS3_HLE_DEFAULT(cellGameContentErrorDialog)
PS3_HLE_DEFAULT(cellGameSetExitParam)
PS3_HLE_DEFAULT(cellGameGetExitParam)
PS3_HLE_DEFAULT(cellGameExitToShelf)
PS3_HLE_DEFAULT(cellGameGetBootGameInfo)
PS3_HLE_DEFAULT(cellGameRecordingInit)
PS3_HLE_DEFAULT(cellGameRecordingEnd)
PS3_HLE_DEFAULT(cellGameRecordingStart)
PS3_HLE_DEFAULT(cellGameRecordingStop)
PS3_HLE_DEFAULT(cellGameRecordingPause)
PS3_HLE_DEFAULT(cellGameRecordingResume)
PS3_HLE_DEFAULT(cellGameRecordingIsRecording)
PS3_HLE_DEFAULT(cellGameRecordingGetDuration)
