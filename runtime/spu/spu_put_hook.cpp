/*
 * Holds the process-wide hook pointer, null until a listener is stored.
 */
#include "runtime/spu/spu_put_hook.h"

std::atomic<spu_put_hook_fn> g_spu_put_hook{nullptr};
