// The shell's screens over the game as views for the game window: the
// in-game quick menu as a sheet of its entries with the selected one
// marked, and the save-slot picker's panel (title, counter, the rows
// around the selected one, the preview, confirm and cancel). Each is built
// anew for every change of what it shows, over a shield that takes the
// touches meant for the controls below; a tap on an entry, a row or a
// button calls its action.
#pragma once

#include <cstddef>

#include "platform/host_view.h"

struct quick_menu;
class TelvoroSavePickerController;

struct shell_view_actions {
    void* user;
    void (*entry)(void* user, long index);  // an entry or a row tapped
    void (*confirm)(void* user);
    void (*cancel)(void* user);
};

// The views fill width x height points; host_view_destroy frees them.
// `actions` must outlive the views.
host_view* quick_menu_view(const quick_menu& menu, double width, double height, const shell_view_actions* actions);
host_view* save_picker_view(const TelvoroSavePickerController& picker, double width, double height,
                            const shell_view_actions* actions);
