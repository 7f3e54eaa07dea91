// What the runner and the frame clock ask of the title's patches and hooks.
#pragma once

#include <cstdint>

namespace telvoro {
// Gated patches of the loaded image: 1 when applied, 0 when the image does not match.
int apply_hidden_telvoro_store_patch(uint8_t* base, uint32_t size);
int apply_all_attributes_store_patch(uint8_t* base, uint32_t size);
int apply_qeth_store_patch(uint8_t* base, uint32_t size);
// The content-mod switch: PS3_MOD_QETH unset or empty, or anything but
// "0", "no", "off", "false" (any case): on.
bool is_qeth_mod_enabled(void);
// True while an in-engine cutscene runs and no movie plays.
bool realtime_cutscene_active(void);
}  // namespace telvoro

int telvoro_install_qeth_d00_overlay(const char* vfs_root);
void ps3_load_prx_modules(void);
void telvoro_install_pause_trace(void);
void telvoro_install_pc_input(void);
void telvoro_install_portrait_patch(const char* vfs_root);
void telvoro_install_portrait_d00_bridge(const char* vfs_root);
// The file-system registration: the overlay's overrides when active, then cellFs.
void ppu_fs_register(void);
