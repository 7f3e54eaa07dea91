/*
 * Gives fixed replies on behalf of a library described by an answer_lib record, whose initialized
 * flag, set by answer_init and cleared by answer_end, makes the other calls return either the
 * not_init code or their answer.
 */
#include "runtime/hle/sysutil/answering.h"

#include <cstdio>

#include "runtime/core/cell_result.h"
#include "runtime/core/ppu_run.h"
#include "runtime/core/vm_access.h"

uint64_t answer_init(answer_lib* lib) {
    printf("%s\n", lib->init_line);
    if (lib->initialized) return cell_plain_code(lib->already);
    lib->initialized = true;
    return CELL_OK;
}

uint64_t answer_end(answer_lib* lib) {
    printf("%s\n", lib->end_line);
    // Not checked first, so an end without an init also returns CELL_OK.
    lib->initialized = false;
    return CELL_OK;
}

uint64_t answer_code(const answer_lib* lib, uint32_t code) {
    return cell_plain_code(lib->initialized ? code : lib->not_init);
}

uint64_t answer_logged(const answer_lib* lib, const char* line, uint32_t code) {
    if (!lib->initialized) return cell_plain_code(lib->not_init);
    printf("%s\n", line);
    return cell_plain_code(code);
}

uint64_t answer_store(const answer_lib* lib, uint64_t ea, uint32_t value) {
    if (!lib->initialized) return cell_plain_code(lib->not_init);
    // Only the low 32 bits count: 0x100000000 is refused as null.
    if (!(uint32_t)ea) return cell_plain_code(lib->null_addr);
    vm_write32(ea, value);
    return CELL_OK;
}

uint64_t answer_complete(const answer_lib* lib, uint32_t code, uint64_t callback, uint64_t a1, uint64_t a2,
                         uint64_t a3) {
    if (!lib->initialized) return cell_plain_code(lib->not_init);
    // Called before the code is returned; without a callback or an installed caller, the code is
    // the same.
    if ((uint32_t)callback && g_ps3_guest_caller) g_ps3_guest_caller((uint32_t)callback, a1, a2, a3, 0, 0, 0, 0, 0);
    return cell_plain_code(code);
}
