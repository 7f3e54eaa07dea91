// The cellFreeType firmware library.
//
// Entry points without a handler of their own are listed with PS3_HLE_DEFAULT:
// they log their first call and answer CELL_OK.
#include "runtime/core/hle_registry.h"

#define PS3_HLE_LIBRARY "cellFreeType"

PS3_HLE_DEFAULT(cellFreeTypeInit)
PS3_HLE_DEFAULT(cellFreeTypeEnd)
PS3_HLE_DEFAULT(cellFreeTypeGetVersion)
PS3_HLE_DEFAULT(cellFreeTypeGetLibrary)
