// Provisional: no online identity, as on a console that never signed in, and
// so no relay client to pump.
#include "runtime/hle/net/np_psnr.h"

const char* np_psnr_identity(void) { return nullptr; }

void np_psnr_pump(void) {}
