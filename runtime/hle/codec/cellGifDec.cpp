// The cellGifDec firmware library.
//
// Entry points without a handler of their own are listed with PS3_HLE_DEFAULT:
// they log their first call and answer CELL_OK.
#include "runtime/core/hle_registry.h"

#define PS3_HLE_LIBRARY "cellGifDec"

PS3_HLE_DEFAULT(cellGifDecCreate)
PS3_HLE_DEFAULT(cellGifDecDestroy)
PS3_HLE_DEFAULT(cellGifDecOpen)
PS3_HLE_DEFAULT(cellGifDecReadHeader)
PS3_HLE_DEFAULT(cellGifDecSetParameter)
PS3_HLE_DEFAULT(cellGifDecDecodeData)
PS3_HLE_DEFAULT(cellGifDecClose)
