// The cellVdec firmware library.
//
// Entry points without a handler of their own are listed with PS3_HLE_DEFAULT:
// they log their first call and answer CELL_OK.
#include "runtime/core/hle_registry.h"

#define PS3_HLE_LIBRARY "cellVdec"

PS3_HLE_DEFAULT(cellVdecQueryAttr)
PS3_HLE_DEFAULT(cellVdecOpen)
PS3_HLE_DEFAULT(cellVdecQueryAttrEx)
PS3_HLE_DEFAULT(cellVdecOpenEx)
PS3_HLE_DEFAULT(cellVdecClose)
PS3_HLE_DEFAULT(cellVdecStartSeq)
PS3_HLE_DEFAULT(cellVdecEndSeq)
PS3_HLE_DEFAULT(cellVdecDecodeAu)
PS3_HLE_DEFAULT(cellVdecGetPicItem)
PS3_HLE_DEFAULT(cellVdecGetPicture)
PS3_HLE_DEFAULT(cellVdecGetPictureExt)
PS3_HLE_DEFAULT(cellVdecSetFrameRate)
PS3_HLE_DEFAULT(cellVdecDivxOpen)
PS3_HLE_DEFAULT(cellVdecDivxClose)
PS3_HLE_DEFAULT(cellVdecDivxDecode)
PS3_HLE_DEFAULT(cellVdecDivxReset)
