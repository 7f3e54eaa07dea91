// cellGcmSys. Provisional: no reference fences are queued yet, so a poll of
// the reference word has nothing to publish.
#include "runtime/hle/gcm/cellGcmSys.h"

void cellGcm_ref_on_poll(void) {}
