// Installs the diagnostics in the mechanism's hook table
// (runtime/core/diag_hooks.h): the memory and call diagnostics, the
// milestone log and the wait-span tracer. Called once at start-up, before
// guest code is loaded; calling it again changes nothing.
#pragma once

void ps3_diag_install(void);

// Runs the diagnostics' exit-time dumps (the wait-span tracer's file, the
// milestone log's final counts and "# end"); each runs once however often
// this is called, here or by the exit handlers. For ends of the process
// that skip the exit handlers, from whichever thread ends it.
void ps3_diag_exit_dumps(void);
