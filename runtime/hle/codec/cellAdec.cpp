// The cellAdec firmware library.
//
// Entry points without a handler of their own are listed with PS3_HLE_DEFAULT:
// they log their first call and answer CELL_OK.
#include "runtime/core/hle_registry.h"

#define PS3_HLE_LIBRARY "cellAdec"

PS3_HLE_DEFAULT(cellAdecQueryAttr)
PS3_HLE_DEFAULT(cellAdecOpen)
PS3_HLE_DEFAULT(cellAdecClose)
PS3_HLE_DEFAULT(cellAdecStartSeq)
PS3_HLE_DEFAULT(cellAdecEndSeq)
PS3_HLE_DEFAULT(cellAdecDecodeAu)
PS3_HLE_DEFAULT(cellAdecGetPcm)
PS3_HLE_DEFAULT(cellAdecGetPcmItem)
PS3_HLE_DEFAULT(cellAdecAtrac3pOpen)
PS3_HLE_DEFAULT(cellAdecAtrac3pClose)
PS3_HLE_DEFAULT(cellAdecAtrac3pDecode)
PS3_HLE_DEFAULT(cellAdecAtrac3pReset)
PS3_HLE_DEFAULT(cellAdecAtrac3pGetPcmInfo)
PS3_HLE_DEFAULT(cellAdecCelp8Open)
PS3_HLE_DEFAULT(cellAdecCelp8Close)
PS3_HLE_DEFAULT(cellAdecCelp8Decode)
PS3_HLE_DEFAULT(cellAdecCelp8Reset)
