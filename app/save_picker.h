// The save-slot picker's installation: the chooser of the save-data list
// flows answers through the launcher that is installed here.
#pragma once

class LauncherController;

// Null removes the picker.
void telvoro_ios_set_save_picker(LauncherController* launcher);
LauncherController* telvoro_ios_save_picker(void);
