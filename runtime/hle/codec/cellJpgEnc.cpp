// The cellJpgEnc firmware library.
//
// Entry points without a handler of their own are listed with PS3_HLE_DEFAULT:
// they log their first call and answer CELL_OK.
#include "runtime/core/hle_registry.h"

#define PS3_HLE_LIBRARY "cellJpgEnc"

PS3_HLE_DEFAULT(cellJpgEncQueryAttr)
PS3_HLE_DEFAULT(cellJpgEncCreate)
PS3_HLE_DEFAULT(cellJpgEncDestroy)
PS3_HLE_DEFAULT(cellJpgEncEncode)
PS3_HLE_DEFAULT(cellJpgEncReset)
