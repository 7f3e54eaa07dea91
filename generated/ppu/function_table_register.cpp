// Registers the generated rows: the table is this layer's, whether the
// empty one beside this file or the one generated from the executable.
#include "runtime/core/ppu_functions.h"

void ppu_recomp_register(void) { ppu_recomp_register_table(function_table, function_table_count); }
