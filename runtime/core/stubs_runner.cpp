// The guest runner. Provisional: the host-to-guest call hook only.
#include "runtime/core/stubs.h"

ps3_guest_caller_fn g_ps3_guest_caller = nullptr;
