// No probe runs in this build, so there is none to end.
#include "app/metal_probe.h"

void telvoro_metal_close_probe(void) {}
