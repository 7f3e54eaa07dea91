// The Metal probe of the launcher's Test Metal button.
#pragma once

// Ends a probe that is still running; nothing when none is.
void telvoro_metal_close_probe(void);
