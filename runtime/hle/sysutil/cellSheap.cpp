// The cellSheap firmware library.
//
// Entry points without a handler of their own are listed with PS3_HLE_DEFAULT:
// they log their first call and answer CELL_OK.
#include "runtime/core/hle_registry.h"

#define PS3_HLE_LIBRARY "cellSheap"

PS3_HLE_DEFAULT(cellSheapInitialize)
PS3_HLE_DEFAULT(cellSheapFinalize)
PS3_HLE_DEFAULT(cellSheapAllocate)
PS3_HLE_DEFAULT(cellSheapFree)
PS3_HLE_DEFAULT(cellSheapQueryMax)
PS3_HLE_DEFAULT(cellSheapQueryFree)
