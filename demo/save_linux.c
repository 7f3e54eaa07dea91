/* The save road on Linux: there is no save-data library to stand in for, so
 * both calls answer that they are not served. */
#include <stdint.h>

#include "demo_fw.h"
#include "save_fw.h"

int32_t cellSaveDataAutoSave2(uint32_t version, const char* dir_name, uint32_t error_dialog,
                              save_set_buf_t* set_buf, const sys_ppu_entry_t* func_stat,
                              const sys_ppu_entry_t* func_file, uint32_t container, uint32_t user_data) {
    (void)version, (void)dir_name, (void)error_dialog, (void)set_buf;
    (void)func_stat, (void)func_file, (void)container, (void)user_data;
    return SAVE_NOT_SERVED;
}

/* The load is served no better than the save. */
int32_t cellSaveDataAutoLoad2(uint32_t version, const char* dir_name, uint32_t error_dialog,
                              save_set_buf_t* set_buf, const sys_ppu_entry_t* func_stat,
                              const sys_ppu_entry_t* func_file, uint32_t container, uint32_t user_data) {
    return cellSaveDataAutoSave2(version, dir_name, error_dialog, set_buf, func_stat, func_file, container,
                                 user_data);
}
