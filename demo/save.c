/* The save road: a 4,096-byte secure file saved to a folder of its own with
 * the automatic save, then loaded back with the automatic load and compared.
 * The system calls back into the demo: the status callback hands over the
 * save's parameters, the file callback asks for one write (or read) and then
 * says it is done. */
#include <stdint.h>

#include "demo.h"
#include "save_fw.h"

#define SAVE_DIR "KXPA41862-DEMO-00"
#define SAVE_BYTES 4096

static uint8_t s_data[SAVE_BYTES];
static uint8_t s_back[SAVE_BYTES];
static save_params_t s_params;
static save_set_buf_t s_set_buf;
static const char s_file_name[] = "DATA.BIN";

/* What the callbacks do this round: save or load, and how far they are. */
static struct {
    uint32_t saving;
    uint32_t calls;
    uint32_t moved;
} s_round;

static void put_text(char* dst, const char* src) {
    while ((*dst++ = *src++)) {
    }
}

/* The status callback: go on; a save hands over its parameters. */
void demo_save_stat(save_cb_result_t* result, save_stat_get_t* get, save_stat_set_t* set) {
    (void)get;
    set->params = s_round.saving ? (uint32_t)(uintptr_t)&s_params : 0;
    result->result = SAVE_CB_CONTINUE;
}

/* The file callback: one operation on DATA.BIN, then done. */
void demo_save_file(save_cb_result_t* result, save_file_get_t* get, save_file_set_t* set) {
    if (s_round.calls++) {
        s_round.moved = get->last_bytes;
        result->result = SAVE_CB_DONE;
        return;
    }
    set->operation = s_round.saving ? SAVE_FILE_WRITE : SAVE_FILE_READ;
    set->type = SAVE_FILE_SECURE;
    set->name = (uint32_t)(uintptr_t)s_file_name;
    set->offset = 0;
    set->size = SAVE_BYTES;
    set->buf_size = SAVE_BYTES;
    set->buf = (uint32_t)(uintptr_t)(s_round.saving ? s_data : s_back);
    result->result = SAVE_CB_CONTINUE;
}

static sys_ppu_entry_t s_stat_entry, s_file_entry;

/* One automatic call; its result. */
static int32_t save_round(uint32_t saving) {
    s_round.saving = saving;
    s_round.calls = 0;
    s_round.moved = 0;
    s_set_buf.dir_list_max = 0;
    s_set_buf.file_list_max = 4;
    if (saving)
        return cellSaveDataAutoSave2(0, SAVE_DIR, 0, &s_set_buf, &s_stat_entry, &s_file_entry, 0, 0);
    return cellSaveDataAutoLoad2(0, SAVE_DIR, 0, &s_set_buf, &s_stat_entry, &s_file_entry, 0, 0);
}

int demo_save(void) {
    for (uint32_t i = 0; i < SAVE_BYTES; i++) s_data[i] = (uint8_t)(i * 13 + (i >> 8));
    put_text(s_params.title, "kestrune demo");
    put_text(s_params.subtitle, "The save road");
    put_text(s_params.detail, "4096 bytes, written and read back");
    DEMO_ENTRY(&s_stat_entry, demo_save_stat);
    DEMO_ENTRY(&s_file_entry, demo_save_file);

    int32_t rc = save_round(1);
    if (rc == SAVE_NOT_SERVED) {
        out("[demo] save: no save data here");
        return 1;
    }
    const uint32_t wrote = s_round.moved;
    if (rc != 0) {
        out("[demo] save: the save failed (0x%08X)", (uint32_t)rc);
        return 0;
    }
    rc = save_round(0);
    if (rc != 0) {
        out("[demo] save: the load failed (0x%08X)", (uint32_t)rc);
        return 0;
    }
    int equal = s_round.moved == SAVE_BYTES;
    for (uint32_t i = 0; i < SAVE_BYTES; i++)
        if (s_back[i] != s_data[i]) equal = 0;
    out("[demo] save: wrote %u bytes to %s, read back equal: %s", wrote, SAVE_DIR, yes(equal));
    return wrote == SAVE_BYTES && equal;
}
