// The cellPrint firmware library.
//
// Entry points without a handler of their own are listed with PS3_HLE_DEFAULT:
// they log their first call and answer CELL_OK.
#include "runtime/core/hle_registry.h"

#define PS3_HLE_LIBRARY "cellPrint"

PS3_HLE_DEFAULT(cellPrintInit)
PS3_HLE_DEFAULT(cellPrintEnd)
PS3_HLE_DEFAULT(cellPrintGetPrinterCount)
