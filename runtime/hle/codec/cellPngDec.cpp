// The cellPngDec firmware library.
//
// Entry points without a handler of their own are listed with PS3_HLE_DEFAULT:
// they log their first call and answer CELL_OK.
#include "runtime/core/hle_registry.h"

#define PS3_HLE_LIBRARY "cellPngDec"

PS3_HLE_DEFAULT(cellPngDecCreate)
PS3_HLE_DEFAULT(cellPngDecDestroy)
PS3_HLE_DEFAULT(cellPngDecOpen)
PS3_HLE_DEFAULT(cellPngDecReadHeader)
PS3_HLE_DEFAULT(cellPngDecSetParameter)
PS3_HLE_DEFAULT(cellPngDecDecodeData)
PS3_HLE_DEFAULT(cellPngDecClose)
