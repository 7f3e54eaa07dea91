// The title's patches and hooks. Provisional: no patch signature is known
// yet, so every gated patch reports a mismatch and changes nothing, and no
// hook is installed.
#include "title/telvoro_title.h"

#include <strings.h>

#include <cstdlib>

#include "runtime/core/switches.h"
#include "runtime/hle/fs/cellFs.h"

namespace telvoro {

int apply_hidden_telvoro_store_patch(uint8_t*, uint32_t) { return 0; }
int apply_all_attributes_store_patch(uint8_t*, uint32_t) { return 0; }
int apply_qeth_store_patch(uint8_t*, uint32_t) { return 0; }

bool is_qeth_mod_enabled(void) {
    const char* v = ps3_env_text("PS3_MOD_QETH");
    if (!v || !*v) return true;
    return !(strcasecmp(v, "0") == 0 || strcasecmp(v, "no") == 0 || strcasecmp(v, "off") == 0 ||
             strcasecmp(v, "false") == 0);
}

bool realtime_cutscene_active(void) { return false; }

}  // namespace telvoro

int telvoro_install_qeth_d00_overlay(const char*) { return 0; }
void ps3_load_prx_modules(void) {}
void telvoro_install_pause_trace(void) {}
void telvoro_install_pc_input(void) {}
void telvoro_install_portrait_patch(const char*) {}
void telvoro_install_portrait_d00_bridge(const char*) {}

void ppu_fs_register(void) { ppu_fs_register_upstream(); }
