// The relay client's identity, as the kernel's open-PSID call uses it.
#pragma once

// The validated online id of the relay client when online play through the
// relay server is configured, else null.
const char* np_psnr_identity(void);

// Gives the relay client one turn inside the guest's callback check; does
// nothing while no client exists.
void np_psnr_pump(void);
