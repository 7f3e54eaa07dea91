// The cellVideoUpload firmware library.
//
// Entry points without a handler of their own are listed with PS3_HLE_DEFAULT:
// they log their first call and answer CELL_OK.
#include "runtime/core/hle_registry.h"

#define PS3_HLE_LIBRARY "cellVideoUpload"

PS3_HLE_DEFAULT(cellVideoUploadInit)
PS3_HLE_DEFAULT(cellVideoUploadTerm)
PS3_HLE_DEFAULT(cellVideoUploadStart)
PS3_HLE_DEFAULT(cellVideoUploadCancel)
PS3_HLE_DEFAULT(cellVideoUploadGetStatus)
