// SPU channels. Provisional: no channel waits exist yet, so there is nobody
// to wake.
#include "runtime/spu/spu_channels.h"

void spu_ch_wake(spu_context* ctx) { (void)ctx; }
