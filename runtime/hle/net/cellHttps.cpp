// The cellHttps firmware library.
//
// Entry points without a handler of their own are listed with PS3_HLE_DEFAULT:
// they log their first call and answer CELL_OK.
#include "runtime/core/hle_registry.h"

#define PS3_HLE_LIBRARY "cellHttps"

PS3_HLE_DEFAULT(cellHttpsInit)
PS3_HLE_DEFAULT(cellHttpsEnd)
PS3_HLE_DEFAULT(cellHttpsSetCACert)
PS3_HLE_DEFAULT(cellHttpsSetClientCert)
PS3_HLE_DEFAULT(cellHttpsClearCerts)
PS3_HLE_DEFAULT(cellHttpsSetVerifyLevel)
PS3_HLE_DEFAULT(cellHttpsGetCertInfo)
