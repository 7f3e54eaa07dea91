// The cellVpost firmware library.
//
// Entry points without a handler of their own are listed with PS3_HLE_DEFAULT:
// they log their first call and answer CELL_OK.
#include "runtime/core/hle_registry.h"

#define PS3_HLE_LIBRARY "cellVpost"

PS3_HLE_DEFAULT(cellVpostQuery)
PS3_HLE_DEFAULT(cellVpostInit)
PS3_HLE_DEFAULT(cellVpostEnd)
PS3_HLE_DEFAULT(cellVpostExec)
