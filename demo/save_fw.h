/* The save-data calls of the save road and the records its callbacks are
 * handed, in the platform's shapes: 32-bit fields, big-endian, addresses
 * as 32-bit guest addresses. */
#ifndef SAVE_FW_H
#define SAVE_FW_H

#include <stdint.h>

#include "demo_fw.h"

/* What each callback answers; the runtime reserves 32 bytes. */
typedef struct {
    int32_t result; /* 0 go on, 1 done, negative: an error */
    uint32_t reserved[3];
    uint32_t user_data;
} save_cb_result_t;

#define SAVE_CB_CONTINUE 0
#define SAVE_CB_DONE 1

/* The set-buffer record the game hands to every save-data call. */
typedef struct {
    uint32_t dir_list_max;
    uint32_t file_list_max;
    uint32_t reserved[6];
    uint32_t buf_size;
    uint32_t buf;
} save_set_buf_t;

/* The save's parameters (1,552 bytes). */
typedef struct {
    char title[128];
    char subtitle[128];
    char detail[1024];
    uint32_t attribute;
    uint32_t reserved;
    char list_param[8];
    uint8_t reserved2[256];
} save_params_t;

/* The status record: only its first fields are read here. */
typedef struct {
    uint32_t free_kb;
    uint32_t is_new;
} save_stat_get_t;

typedef struct {
    uint32_t params; /* address of new save_params_t, or 0 */
    uint32_t reserved[3];
} save_stat_set_t;

typedef struct {
    uint32_t last_bytes; /* bytes the previous file operation moved */
} save_file_get_t;

#define SAVE_FILE_READ 0
#define SAVE_FILE_WRITE 1
#define SAVE_FILE_SECURE 0

typedef struct {
    uint32_t operation;
    uint32_t reserved;
    uint32_t type;
    uint8_t secure_id[16];
    uint32_t name;
    uint32_t offset;
    uint32_t size;
    uint32_t buf_size;
    uint32_t buf;
} save_file_set_t;

/* Automatic save and load of one named folder; the callbacks are given as
 * the addresses of their descriptors. */
int32_t cellSaveDataAutoSave2(uint32_t version, const char* dir_name, uint32_t error_dialog,
                              save_set_buf_t* set_buf, const sys_ppu_entry_t* func_stat,
                              const sys_ppu_entry_t* func_file, uint32_t container, uint32_t user_data);
int32_t cellSaveDataAutoLoad2(uint32_t version, const char* dir_name, uint32_t error_dialog,
                              save_set_buf_t* set_buf, const sys_ppu_entry_t* func_stat,
                              const sys_ppu_entry_t* func_file, uint32_t container, uint32_t user_data);

/* What the Linux build's stand-ins answer: the calls are not served. */
#define SAVE_NOT_SERVED ((int32_t)0x80010003)

#endif
