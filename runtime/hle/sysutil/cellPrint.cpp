// The cellPrint firmware library: no printer is ever connected.
#include "runtime/core/cell_result.h"
#include "runtime/core/hle_registry.h"
#include "runtime/hle/sysutil/answering.h"

// Answers the printer calls from one answer_lib record, s_print, which Init, End and the count
// query share.
#define PS3_HLE_LIBRARY "cellPrint"

namespace {

answer_lib s_print = {"[cellPrint] Init()", "[cellPrint] End()", CELL_PRINT_ERROR_NOT_INIT,
                      CELL_PRINT_ERROR_ALREADY_INIT, CELL_PRINT_ERROR_NULL, false};

}  // namespace

uint64_t cellPrintInit(PS3_HLE_PARAMS) { return answer_init(&s_print); }
uint64_t cellPrintEnd(PS3_HLE_PARAMS) { return answer_end(&s_print); }

uint64_t cellPrintGetPrinterCount(uint64_t count, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                  uint64_t) {
    // The count goes through the store helper, so its failures are returned to the game unchanged.
    return answer_store(&s_print, count, 0);
}
