// The content mod's switch.
#include "title/telvoro_title.h"

#include <strings.h>

#include "runtime/core/switches.h"

namespace telvoro {

// Treats the content mod as opt-out: only an explicit refusal turns it off, so a mistyped value
// leaves it on.
bool is_qeth_mod_enabled(void) {
    const char* v = ps3_env_text("PS3_MOD_QETH");
    if (!v || !*v) return true;
    return !(strcasecmp(v, "0") == 0 || strcasecmp(v, "no") == 0 || strcasecmp(v, "off") == 0 ||
             strcasecmp(v, "false") == 0);
}

}  // namespace telvoro
