/* The gcm3 road on Linux: no graphics library, so the gcm road has no
 * context and this road prints only its console-only line. */
#include <stddef.h>

#include "gcm3_fw.h"

CellGcmControl* cellGcmGetControlRegister(void) { return NULL; }

uint32_t* cellGcmGetLabelAddress(uint8_t index) {
    (void)index;
    return NULL;
}

int32_t _cellGcmSetFlipCommand(CellGcmContextData* context, uint32_t id) {
    (void)context;
    (void)id;
    return -1;
}
