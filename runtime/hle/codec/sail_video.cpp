// The movie bridge. Provisional: no player exists yet, so there is nothing
// to register over the defaults and nothing to stop.
#include "runtime/hle/codec/sail_video.h"

void telvoro_install_video(void) {}
void telvoro_shutdown_video(void) {}
