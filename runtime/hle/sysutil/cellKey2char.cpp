// The cellKey2char firmware library.
//
// Entry points without a handler of their own are listed with PS3_HLE_DEFAULT:
// they log their first call and answer CELL_OK.
#include "runtime/core/hle_registry.h"

#define PS3_HLE_LIBRARY "cellKey2char"

PS3_HLE_DEFAULT(cellKey2CharOpen)
PS3_HLE_DEFAULT(cellKey2CharClose)
PS3_HLE_DEFAULT(cellKey2CharKeyCodeToChar)
PS3_HLE_DEFAULT(cellKey2CharSetMode)
PS3_HLE_DEFAULT(cellKey2CharGetMode)
