// The cellOvis firmware library.
//
// Entry points without a handler of their own are listed with PS3_HLE_DEFAULT:
// they log their first call and answer CELL_OK.
#include "runtime/core/hle_registry.h"

#define PS3_HLE_LIBRARY "cellOvis"

PS3_HLE_DEFAULT(cellOvisInit)
PS3_HLE_DEFAULT(cellOvisTerm)
PS3_HLE_DEFAULT(cellOvisGetOverlayTableSize)
PS3_HLE_DEFAULT(cellOvisCreateOverlay)
PS3_HLE_DEFAULT(cellOvisDestroyOverlay)
PS3_HLE_DEFAULT(cellOvisInvalidateOverlay)
