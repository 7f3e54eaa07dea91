// Only the installation is kept; the list flows make their own choice.
#include "app/save_picker.h"

#include <atomic>

static std::atomic<LauncherController*> s_picker{nullptr};

void telvoro_ios_set_save_picker(LauncherController* launcher) { s_picker.store(launcher); }

LauncherController* telvoro_ios_save_picker(void) { return s_picker.load(); }
