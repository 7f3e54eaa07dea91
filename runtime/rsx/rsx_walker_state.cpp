// The FIFO walker's state record.
#include "runtime/rsx/rsx_walker_state.h"

namespace {

// Binds one process-wide rsx_state to the FIFO walker through a table of callbacks. k_hooks
// carries the record's address as an untyped user pointer, and each callback casts it back before
// handing its arguments to the rsx_state functions.
rsx_state s_walker_state;

void init(void* user) { rsx_state_init(static_cast<rsx_state*>(user)); }
int method(void* user, uint32_t m, uint32_t v) { return rsx_process_method(static_cast<rsx_state*>(user), m, v); }
void methods(void* user, uint32_t m, const uint32_t* words_be, uint32_t count, int incrementing) {
    rsx_process_methods_be(static_cast<rsx_state*>(user), m, words_be, count, incrementing);
}
int constants(void* user, uint32_t m, const uint32_t* words_be, uint32_t count) {
    return rsx_write_transform_constants_be(static_cast<rsx_state*>(user), m, words_be, count);
}

// The initialiser is positional, so its order must match the field order of gcm_state_hooks.
const gcm_state_hooks k_hooks = {&s_walker_state, init, method, methods, constants};

}  // namespace

rsx_state* rsx_walker_state(void) { return &s_walker_state; }
const gcm_state_hooks* rsx_walker_state_hooks(void) { return &k_hooks; }
