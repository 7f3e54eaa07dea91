// The cellAvconfExt firmware library.
//
// Entry points without a handler of their own are listed with PS3_HLE_DEFAULT:
// they log their first call and answer CELL_OK.
#include "runtime/core/hle_registry.h"
#include "runtime/hle/input/cellAvconfExt.h"

#define PS3_HLE_LIBRARY "cellAvconfExt"

PS3_HLE_DEFAULT(cellVideoOutGetGamma)
PS3_HLE_DEFAULT(cellVideoOutSetGamma)
PS3_HLE_DEFAULT(cellAvconfExt_display_gamma)

// Provisional: the gamma override comes with the AV-configuration code.
void avconf_register_ctx(void) {}
