// The cellOskDialog firmware library: the on-screen keyboard. Nothing is
// shown; every request is answered with the default response the runner
// sets at start (the player's name), or else with the game's initial text.
// Texts in guest memory are UTF-16, big-endian.
#include <cstdio>
#include <cstring>

#include "runtime/core/cell_result.h"
#include "runtime/core/hle_registry.h"
#include "runtime/core/vm_access.h"
#include "runtime/hle/sysutil/cellOskDialog.h"

#define PS3_HLE_LIBRARY "cellOskDialog"

namespace {

constexpr uint32_t TEXT_MAX = 512;  // code units, the terminator not counted
constexpr uint32_t SHOWN_MAX = 255;  // units of a text shown in a log line

char s_default_response[TEXT_MAX + 1];
bool s_osk_initialized = false;
bool s_osk_loaded = false;
uint16_t host_init[TEXT_MAX + 1];
uint16_t host_msg[TEXT_MAX + 1];
uint16_t s_result_text[TEXT_MAX + 1];
uint32_t s_result_length = 0;

// The guest's input-field record and result record.
constexpr uint32_t FIELD_MESSAGE = 0, FIELD_INIT_TEXT = 4, FIELD_LIMIT = 8;
constexpr uint32_t RESULT_CODE = 0, RESULT_LENGTH = 4, RESULT_BUFFER = 8;
constexpr uint32_t RESULT_OK = 0, RESULT_NO_TEXT = 3;

// Copies the guest text at ea, up to its terminator or TEXT_MAX units, with
// a terminator; its length.
uint32_t read_text(uint32_t ea, uint16_t* out) {
    uint32_t n = 0;
    while (n < TEXT_MAX) {
        const uint16_t u = vm_read16((uint64_t)ea + 2ull * n);
        if (!u) break;
        out[n++] = u;
    }
    out[n] = 0;
    return n;
}

// The first SHOWN_MAX units as ASCII, "?" for the rest of UTF-16.
void shown(const uint16_t* s, char* out) {
    uint32_t i = 0;
    for (; i < SHOWN_MAX && s[i]; i++) out[i] = s[i] < 128 ? (char)s[i] : '?';
    out[i] = '\0';
}

// Result code, length and, when the game gave a buffer, the answer with its
// terminator.
void deliver(uint32_t rec, uint32_t result) {
    vm_write32(rec + RESULT_CODE, result);
    vm_write32(rec + RESULT_LENGTH, s_result_length);
    const uint32_t buf = vm_read32(rec + RESULT_BUFFER);
    if (!buf || !s_result_length) return;
    for (uint32_t i = 0; i <= s_result_length; i++) vm_write16((uint64_t)buf + 2ull * i, s_result_text[i]);
}

}  // namespace

void cellOskDialogSetDefaultResponse(const char* text) {
    size_t n = text ? strnlen(text, TEXT_MAX) : 0;
    memcpy(s_default_response, text ? text : "", n);
    s_default_response[n] = '\0';
}

const char* cellOskDialog_default_response(void) { return s_default_response; }

// The setter's row has no guest form: a call logs once and answers CELL_OK.
PS3_HLE_DEFAULT_AS(hle_cellOskDialogSetDefaultResponse, cellOskDialogSetDefaultResponse)

uint64_t cellOskDialogInit(PS3_HLE_PARAMS) {
    printf("[cellOskDialog] Init()\n");
    if (s_osk_initialized) return cell_plain_code(CELL_OSKDIALOG_ERROR_ALREADY_INIT);
    s_osk_initialized = true;
    s_osk_loaded = false;
    return CELL_OK;
}

uint64_t cellOskDialogEnd(PS3_HLE_PARAMS) {
    printf("[cellOskDialog] End()\n");
    if (!s_osk_initialized) return cell_plain_code(CELL_OSKDIALOG_ERROR_NOT_INIT);
    s_osk_initialized = false;
    s_osk_loaded = false;
    return CELL_OK;
}

uint64_t cellOskDialogLoadAsync(uint64_t, uint64_t, uint64_t field_ea, uint64_t, uint64_t, uint64_t, uint64_t,
                                uint64_t) {
    if (!s_osk_initialized) return cell_plain_code(CELL_OSKDIALOG_ERROR_NOT_INIT);
    if (s_osk_loaded) return cell_plain_code(CELL_OSKDIALOG_ERROR_ALREADY_LOADED);
    s_osk_loaded = true;

    const uint32_t field = (uint32_t)field_ea;
    uint32_t init_length = 0;
    uint32_t limit = TEXT_MAX;
    host_init[0] = 0;
    host_msg[0] = 0;
    char line[SHOWN_MAX + 1];
    if (field) {
        const uint32_t init_ea = vm_read32(field + FIELD_INIT_TEXT);
        const uint32_t msg_ea = vm_read32(field + FIELD_MESSAGE);
        // The game's buffer holds the limit and a terminator; 0 states none.
        const uint32_t field_limit = vm_read32(field + FIELD_LIMIT);
        if (field_limit && field_limit < limit) limit = field_limit;
        if (init_ea) init_length = read_text(init_ea, host_init);
        if (msg_ea) {
            read_text(msg_ea, host_msg);
            shown(host_msg, line);
            printf("[cellOskDialog] LoadAsync - Prompt: \"%s\"\n", line);
        } else {
            printf("[cellOskDialog] LoadAsync - (no prompt)\n");
        }
        if (init_ea) {
            shown(host_init, line);
            printf("[cellOskDialog] Initial text: \"%s\"\n", line);
        }
    } else {
        printf("[cellOskDialog] LoadAsync - (no prompt)\n");
    }

    if (s_default_response[0]) {
        uint32_t n = 0;
        for (; s_default_response[n]; n++) s_result_text[n] = (uint8_t)s_default_response[n];
        s_result_length = n;
        printf("[cellOskDialog] Returning default response: \"%s\"\n", s_default_response);
    } else {
        memcpy(s_result_text, host_init, sizeof host_init);
        s_result_length = init_length;
    }
    if (s_result_length > limit) s_result_length = limit;
    s_result_text[s_result_length] = 0;
    return CELL_OK;
}

uint64_t cellOskDialogUnloadAsync(uint64_t rec, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                  uint64_t) {
    if (!s_osk_initialized) return cell_plain_code(CELL_OSKDIALOG_ERROR_NOT_INIT);
    if (!s_osk_loaded) return cell_plain_code(CELL_OSKDIALOG_ERROR_NOT_LOADED);
    printf("[cellOskDialog] UnloadAsync()\n");
    if ((uint32_t)rec) deliver((uint32_t)rec, RESULT_OK);
    s_osk_loaded = false;
    return CELL_OK;
}

uint64_t cellOskDialogGetInputText(uint64_t rec, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                   uint64_t) {
    if (!s_osk_initialized) return cell_plain_code(CELL_OSKDIALOG_ERROR_NOT_INIT);
    if (!(uint32_t)rec) return cell_plain_code(CELL_OSKDIALOG_ERROR_PARAM);
    deliver((uint32_t)rec, s_result_length ? RESULT_OK : RESULT_NO_TEXT);
    return CELL_OK;
}

uint64_t cellOskDialogGetSize(uint64_t width, uint64_t height, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                              uint64_t) {
    if (!(uint32_t)width || !(uint32_t)height) return cell_plain_code(CELL_OSKDIALOG_ERROR_PARAM);
    vm_write32(width, 640);
    vm_write32(height, 240);
    return CELL_OK;
}

uint64_t cellOskDialogAbort(PS3_HLE_PARAMS) {
    printf("[cellOskDialog] Abort()\n");
    if (!s_osk_loaded) return cell_plain_code(CELL_OSKDIALOG_ERROR_NOT_LOADED);
    s_osk_loaded = false;
    return CELL_OK;
}

uint64_t cellOskDialogSetInitialKeyLayout(uint64_t layout, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                          uint64_t, uint64_t) {
    printf("[cellOskDialog] SetInitialKeyLayout(%u)\n", (uint32_t)layout);
    return CELL_OK;
}

uint64_t cellOskDialogSetLayoutMode(uint64_t mode, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                    uint64_t) {
    printf("[cellOskDialog] SetLayoutMode(%u)\n", (uint32_t)mode);
    return CELL_OK;
}

uint64_t cellOskDialogSetInitialInputDevice(PS3_HLE_PARAMS) { return CELL_OK; }
uint64_t cellOskDialogSetSeparateWindowOption(PS3_HLE_PARAMS) { return CELL_OK; }
