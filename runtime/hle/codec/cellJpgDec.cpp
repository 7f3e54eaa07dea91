// The cellJpgDec firmware library.
//
// Entry points without a handler of their own are listed with PS3_HLE_DEFAULT:
// they log their first call and answer CELL_OK.
#include "runtime/core/hle_registry.h"

#define PS3_HLE_LIBRARY "cellJpgDec"

PS3_HLE_DEFAULT(cellJpgDecCreate)
PS3_HLE_DEFAULT(cellJpgDecDestroy)
PS3_HLE_DEFAULT(cellJpgDecOpen)
PS3_HLE_DEFAULT(cellJpgDecReadHeader)
PS3_HLE_DEFAULT(cellJpgDecSetParameter)
PS3_HLE_DEFAULT(cellJpgDecDecodeData)
PS3_HLE_DEFAULT(cellJpgDecClose)
