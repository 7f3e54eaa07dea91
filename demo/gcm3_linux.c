/* The gcm3 road on Linux: no graphics library, so the set-up fails (through
 * the gcm road's stand-ins) and the road prints only its console-only line. */
#include <stddef.h>

#include "gcm3_fw.h"

int32_t cellGcmTerminate(void) { return -1; }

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
