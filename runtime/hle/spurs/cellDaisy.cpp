// The cellDaisy firmware library.
//
// Entry points without a handler of their own are listed with PS3_HLE_DEFAULT:
// they log their first call and answer CELL_OK.
#include "runtime/core/hle_registry.h"

#define PS3_HLE_LIBRARY "cellDaisy"

PS3_HLE_DEFAULT(cellDaisyPipeAttributeInitialize)
PS3_HLE_DEFAULT(cellDaisyCreatePipe)
PS3_HLE_DEFAULT(cellDaisyDestroyPipe)
PS3_HLE_DEFAULT(cellDaisyPipePush)
PS3_HLE_DEFAULT(cellDaisyPipeTryPush)
PS3_HLE_DEFAULT(cellDaisyPipePop)
PS3_HLE_DEFAULT(cellDaisyPipeTryPop)
PS3_HLE_DEFAULT(cellDaisyPipeGetCount)
PS3_HLE_DEFAULT(cellDaisyPipeGetFreeCount)
