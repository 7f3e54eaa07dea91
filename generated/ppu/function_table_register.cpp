// Registers the generated rows: the table is this layer's, whether the
// empty one beside this file or the one generated from the executable.
#include "runtime/core/ppu_functions.h"
#include "runtime/core/ppu_prof.h"

void ppu_recomp_register(void) {
    ppu_recomp_register_table(function_table, function_table_count);
    ppu_prof_set_code_end(reinterpret_cast<uintptr_t>(function_table_code_end));
}
