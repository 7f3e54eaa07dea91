// Provisional until the relay client lands: no online identity.
#include "runtime/hle/net/np_psnr.h"

const char* np_psnr_identity(void) { return nullptr; }
