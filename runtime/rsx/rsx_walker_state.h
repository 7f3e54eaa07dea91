// The FIFO walker's state record: the one rsx_state the graphics library's
// walker decodes subchannels 0 and 1 into, offered as its hook record.
#pragma once

#include "runtime/hle/gcm/gcm_fifo.h"
#include "runtime/rsx/rsx_state.h"

// The record the walker decodes into (built on its first pass).
rsx_state* rsx_walker_state(void);
// The hook record over it, for gcm_state_install.
const gcm_state_hooks* rsx_walker_state_hooks(void);
