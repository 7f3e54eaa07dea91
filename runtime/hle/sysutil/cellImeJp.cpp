// The cellImeJp firmware library.
//
// Entry points without a handler of their own are listed with PS3_HLE_DEFAULT:
// they log their first call and answer CELL_OK.
#include "runtime/core/hle_registry.h"

#define PS3_HLE_LIBRARY "cellImeJp"

PS3_HLE_DEFAULT(cellImeJpOpen)
PS3_HLE_DEFAULT(cellImeJpClose)
PS3_HLE_DEFAULT(cellImeJpReset)
PS3_HLE_DEFAULT(cellImeJpSetInputMode)
PS3_HLE_DEFAULT(cellImeJpGetInputMode)
PS3_HLE_DEFAULT(cellImeJpAddChar)
PS3_HLE_DEFAULT(cellImeJpBackspace)
PS3_HLE_DEFAULT(cellImeJpConfirm)
PS3_HLE_DEFAULT(cellImeJpGetInputString)
PS3_HLE_DEFAULT(cellImeJpGetConvertedString)
