// What the runner and the frame clock ask of the title's patches and hooks.
#pragma once

#include <cstdint>

#include "title/d00_fs_bridge.h"
#include "title/d00_overlay.h"
#include "title/store_patch.h"

namespace telvoro {
// The content-mod switch: PS3_MOD_QETH unset or empty, or anything but
// "0", "no", "off", "false" (any case): on.
bool is_qeth_mod_enabled(void);
// True while an in-engine cutscene runs and no movie plays.
bool realtime_cutscene_active(void);
}  // namespace telvoro

void ps3_load_prx_modules(void);
void telvoro_install_pause_trace(void);
void telvoro_install_pc_input(void);
void telvoro_install_portrait_patch(const char* vfs_root);
