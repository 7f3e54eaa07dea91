// The milestone log. Provisional: always off; the log file arrives with the
// tracer work.
#include "runtime/core/ps3_milestone.h"

uint32_t g_ps3_ms_active = 0;

void ps3_ms(const char*) {}
void ps3_msf(const char*, ...) {}
