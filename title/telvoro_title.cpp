// The content mod's switch, and the guest-function hooks: none is installed
// and no cutscene is ever reported.
#include "title/telvoro_title.h"

#include <strings.h>

#include "runtime/core/switches.h"

namespace telvoro {

bool is_qeth_mod_enabled(void) {
    const char* v = ps3_env_text("PS3_MOD_QETH");
    if (!v || !*v) return true;
    return !(strcasecmp(v, "0") == 0 || strcasecmp(v, "no") == 0 || strcasecmp(v, "off") == 0 ||
             strcasecmp(v, "false") == 0);
}

bool realtime_cutscene_active(void) { return false; }

}  // namespace telvoro

void ps3_load_prx_modules(void) {}
void telvoro_install_pause_trace(void) {}
void telvoro_install_pc_input(void) {}
void telvoro_install_portrait_patch(const char*) {}
