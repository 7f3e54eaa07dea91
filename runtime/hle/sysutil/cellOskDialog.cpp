// The cellOskDialog firmware library.
//
// Entry points without a handler of their own are listed with PS3_HLE_DEFAULT:
// they log their first call and answer CELL_OK.
#include <cstring>

#include "runtime/core/hle_registry.h"
#include "runtime/hle/sysutil/cellOskDialog.h"

#define PS3_HLE_LIBRARY "cellOskDialog"

static char s_default_response[513];

void cellOskDialogSetDefaultResponse(const char* text) {
    size_t n = text ? strnlen(text, 512) : 0;
    memcpy(s_default_response, text ? text : "", n);
    s_default_response[n] = '\0';
}

const char* cellOskDialog_default_response(void) { return s_default_response; }

PS3_HLE_DEFAULT_AS(hle_cellOskDialogSetDefaultResponse, cellOskDialogSetDefaultResponse)
PS3_HLE_DEFAULT(cellOskDialogInit)
PS3_HLE_DEFAULT(cellOskDialogEnd)
PS3_HLE_DEFAULT(cellOskDialogLoadAsync)
PS3_HLE_DEFAULT(cellOskDialogUnloadAsync)
PS3_HLE_DEFAULT(cellOskDialogGetSize)
PS3_HLE_DEFAULT(cellOskDialogAbort)
PS3_HLE_DEFAULT(cellOskDialogSetInitialInputDevice)
PS3_HLE_DEFAULT(cellOskDialogSetInitialKeyLayout)
PS3_HLE_DEFAULT(cellOskDialogSetLayoutMode)
PS3_HLE_DEFAULT(cellOskDialogSetSeparateWindowOption)
PS3_HLE_DEFAULT(cellOskDialogGetInputText)
