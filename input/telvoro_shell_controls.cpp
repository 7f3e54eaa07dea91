/*
 * Turning edit mode off fires the finished callback once; the two resets only forward to the touch
 * module's own functions.
 */
#include "input/telvoro_shell_controls.h"

#include "input/telvoro_touch.h"
#include "runtime/hle/input/cellPad.h"

void TelvoroTouchOverlay::setEditMode(bool on) {
    const bool was = edit_mode_;
    edit_mode_ = on;
    if (was && !on && onEditFinished) onEditFinished();
}

void TelvoroTouchOverlay::resetAllInputs() { telvoro_ios_touch_reset(); }

void TelvoroTouchOverlay::resetSavedLayout() { telvoro_touch_layout_reset(); }
