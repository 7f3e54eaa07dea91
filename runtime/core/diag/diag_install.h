// Installs the diagnostics in the mechanism's hook table
// (runtime/core/diag_hooks.h): the memory and call diagnostics, the
// milestone log and the wait-span tracer. Called once at start-up, before
// guest code is loaded; calling it again changes nothing.
#pragma once

void ps3_diag_install(void);
