// The SPU interpreter (provisional: fails every request).
#include "runtime/spu/spu_interp.h"

int spu_interpret_live_code(spu_context*, uint32_t) { return 0; }
