// Provisional: no online identity, as on a console that never signed in.
#include "runtime/hle/net/np_psnr.h"

const char* np_psnr_identity(void) { return nullptr; }
