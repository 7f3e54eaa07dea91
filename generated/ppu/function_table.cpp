// The function table data: one row per generated PPU function.
// The executable has no generated functions here, so the table has no rows.
#include "runtime/core/ppu_functions.h"

extern const ppu_function_entry function_table[1] = {{0, 0, nullptr, nullptr}};
extern const uint64_t function_table_count = 0;
extern const void* const function_table_code_end = nullptr;
extern const ppu_code_identity function_table_code_identity = {0, 0, ""};
