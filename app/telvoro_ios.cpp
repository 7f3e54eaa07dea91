// The shell's foreground flag. The process starts as if active.
#include "app/telvoro_ios.h"

#include <atomic>

#include "input/telvoro_controllers.h"
#include "input/telvoro_touch.h"

static std::atomic<bool> s_foreground{true};

int telvoro_ios_in_foreground(void) { return s_foreground.load(std::memory_order_acquire) ? 1 : 0; }

// Any non-zero `active` counts as foreground. Each call with 0 stops the rumble, even when the
// flag was already down.
void telvoro_ios_set_foreground(int active) {
    // This release pairs with the acquire load in telvoro_ios_in_foreground.
    s_foreground.store(active != 0, std::memory_order_release);
    if (!active) telvoro_ios_gc_stop_all_rumble();
}

void telvoro_ios_will_resign_active(void) {
    telvoro_ios_touch_reset();
    telvoro_ios_set_foreground(0);
}

void telvoro_ios_did_become_active(void) { telvoro_ios_set_foreground(1); }
