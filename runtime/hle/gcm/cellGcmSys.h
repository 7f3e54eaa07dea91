// cellGcmSys: the services the guest execution core calls.
#pragma once

// Called before a guest load of the reference word of the GCM control
// register, so that the guest sees a fresh reference value.
void cellGcm_ref_on_poll(void);
