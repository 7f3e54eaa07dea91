// The cellHttp firmware library.
//
// Entry points without a handler of their own are listed with PS3_HLE_DEFAULT:
// they log their first call and answer CELL_OK.
#include "runtime/core/hle_registry.h"

#define PS3_HLE_LIBRARY "cellHttp"

PS3_HLE_DEFAULT(cellHttpInit)
PS3_HLE_DEFAULT(cellHttpEnd)
PS3_HLE_DEFAULT(cellHttpCreateClient)
PS3_HLE_DEFAULT(cellHttpDestroyClient)
PS3_HLE_DEFAULT(cellHttpCreateTransaction)
PS3_HLE_DEFAULT(cellHttpDestroyTransaction)
PS3_HLE_DEFAULT(cellHttpSendRequest)
PS3_HLE_DEFAULT(cellHttpRecvResponse)
PS3_HLE_DEFAULT(cellHttpResponseGetStatusCode)
PS3_HLE_DEFAULT(cellHttpResponseGetContentLength)
PS3_HLE_DEFAULT(cellHttpResponseGetAllHeaders)
PS3_HLE_DEFAULT(cellHttpGetResponseContentLength)
PS3_HLE_DEFAULT(cellHttpGetStatusCode)
PS3_HLE_DEFAULT(cellHttpSetResolveTimeOut)
PS3_HLE_DEFAULT(cellHttpSetConnectTimeOut)
PS3_HLE_DEFAULT(cellHttpSetSendTimeOut)
PS3_HLE_DEFAULT(cellHttpSetRecvTimeOut)
PS3_HLE_DEFAULT(cellHttpSetRequestContentLength)
PS3_HLE_DEFAULT(cellHttpAddRequestHeader)
PS3_HLE_DEFAULT(cellHttpAbortTransaction)
PS3_HLE_DEFAULT(cellHttpUtilParseUri)
PS3_HLE_DEFAULT(cellHttpUtilBuildUri)
PS3_HLE_DEFAULT(cellHttpUtilEscapeUri)
PS3_HLE_DEFAULT(cellHttpUtilUnescapeUri)
PS3_HLE_DEFAULT(cellHttpUtilFormUrlEncode)
PS3_HLE_DEFAULT(cellHttpUtilBase64Encode)
PS3_HLE_DEFAULT(cellHttpUtilBase64Decode)
