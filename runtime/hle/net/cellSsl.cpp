// The cellSsl firmware library.
//
// Entry points without a handler of their own are listed with PS3_HLE_DEFAULT:
// they log their first call and answer CELL_OK.
#include "runtime/core/hle_registry.h"

#define PS3_HLE_LIBRARY "cellSsl"

PS3_HLE_DEFAULT(cellSslInit)
PS3_HLE_DEFAULT(cellSslEnd)
PS3_HLE_DEFAULT(cellSslCertificateLoader)
PS3_HLE_DEFAULT(cellSslCertGetSerialNumber)
PS3_HLE_DEFAULT(cellSslCertGetPublicKey)
PS3_HLE_DEFAULT(cellSslCertGetNotBefore)
PS3_HLE_DEFAULT(cellSslCertGetNotAfter)
PS3_HLE_DEFAULT(cellSslGetRandomNumber)
