// The cellGem firmware library.
//
// Entry points without a handler of their own are listed with PS3_HLE_DEFAULT:
// they log their first call and answer CELL_OK.
#include "runtime/core/hle_registry.h"

#define PS3_HLE_LIBRARY "cellGem"

PS3_HLE_DEFAULT(cellGemInit)
PS3_HLE_DEFAULT(cellGemEnd)
PS3_HLE_DEFAULT(cellGemGetInfo)
PS3_HLE_DEFAULT(cellGemGetState)
PS3_HLE_DEFAULT(cellGemIsTrackableHue)
PS3_HLE_DEFAULT(cellGemGetHue)
PS3_HLE_DEFAULT(cellGemTrackHues)
PS3_HLE_DEFAULT(cellGemCalibrate)
PS3_HLE_DEFAULT(cellGemGetStatusFlags)
PS3_HLE_DEFAULT(cellGemUpdateStart)
PS3_HLE_DEFAULT(cellGemUpdateFinish)
PS3_HLE_DEFAULT(cellGemReset)
PS3_HLE_DEFAULT(cellGemEnableMagnetometer)
PS3_HLE_DEFAULT(cellGemEnableCameraPitchAngleCorrection)
PS3_HLE_DEFAULT(cellGemGetMemorySize)
