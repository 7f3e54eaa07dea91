/* The gcm3 road on Linux: no graphics library, so the gcm road has no
 * context and this road prints only its console-only line. */
#include <stddef.h>

#include "gcm3_fw.h"

/* Answers the graphics and video calls with fixed results and keeps no state. Pointer getters
   return NULL, calls with a signed status return -1, the display buffer getter returns 0, and the
   two void calls do nothing. Output pointers are not written, so a caller must test the result
   before it reads an offset, an address or a resolution. */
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

int32_t cellGcmMapMainMemory(const void* address, uint32_t size, uint32_t* offset) {
    (void)address;
    (void)size;
    (void)offset;
    return -1;
}

/* The result is unsigned and has no failure value: 0 here looks the same as a real buffer 0. */
uint32_t cellGcmGetCurrentDisplayBufferId(void) { return 0; }

int32_t sys_memory_allocate(uint32_t size, uint64_t flags, uint32_t* address) {
    (void)size;
    (void)flags;
    (void)address;
    return -1;
}

int32_t cellVideoOutConfigure(uint32_t output, const CellVideoOutConfiguration* config, const void* option,
                              uint32_t wait) {
    (void)output;
    (void)config;
    (void)option;
    (void)wait;
    return -1;
}

int32_t cellVideoOutGetConfiguration(uint32_t output, CellVideoOutConfiguration* config, void* option) {
    (void)output;
    (void)config;
    (void)option;
    return -1;
}

int32_t cellVideoOutGetResolution(uint32_t resolution_id, CellVideoOutResolution* resolution) {
    (void)resolution_id;
    (void)resolution;
    return -1;
}

int32_t cellRescInit(const void* config) {
    (void)config;
    return -1;
}

void cellRescExit(void) {}
void cellRescSetFlipHandler(const void* handler) { (void)handler; }

int32_t cellRescSetConvertAndFlip(int32_t source_index) {
    (void)source_index;
    return -1;
}
