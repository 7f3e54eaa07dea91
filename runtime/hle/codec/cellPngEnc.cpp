// The cellPngEnc firmware library.
//
// Entry points without a handler of their own are listed with PS3_HLE_DEFAULT:
// they log their first call and answer CELL_OK.
#include "runtime/core/hle_registry.h"

#define PS3_HLE_LIBRARY "cellPngEnc"

PS3_HLE_DEFAULT(cellPngEncQueryAttr)
PS3_HLE_DEFAULT(cellPngEncCreate)
PS3_HLE_DEFAULT(cellPngEncDestroy)
PS3_HLE_DEFAULT(cellPngEncEncode)
PS3_HLE_DEFAULT(cellPngEncReset)
