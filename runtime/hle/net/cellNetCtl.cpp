// The cellNetCtl firmware library.
//
// Entry points without a handler of their own are listed with PS3_HLE_DEFAULT:
// they log their first call and answer CELL_OK.
#include "runtime/core/hle_registry.h"

#define PS3_HLE_LIBRARY "cellNetCtl"

PS3_HLE_DEFAULT(cellNetInitialize)
PS3_HLE_DEFAULT(cellNetFinalize)
PS3_HLE_DEFAULT(cellNetResolverCreate)
PS3_HLE_DEFAULT(cellNetResolverDestroy)
PS3_HLE_DEFAULT(cellNetResolverStartAsynDNS)
PS3_HLE_DEFAULT(cellNetResolverPollDNS)
PS3_HLE_DEFAULT(cellNetCtlInit)
PS3_HLE_DEFAULT(cellNetCtlTerm)
PS3_HLE_DEFAULT(cellNetCtlGetState)
PS3_HLE_DEFAULT(cellNetCtlGetInfo)
PS3_HLE_DEFAULT(cellNetCtlGetNatInfo)
PS3_HLE_DEFAULT(cellNetCtlAddHandler)
PS3_HLE_DEFAULT(cellNetCtlDelHandler)
PS3_HLE_DEFAULT(cellNetCtlNetStartDialogLoadAsync)
PS3_HLE_DEFAULT(cellNetCtlNetStartDialogAbortAsync)
PS3_HLE_DEFAULT(cellNetCtlNetStartDialogUnloadAsync)
