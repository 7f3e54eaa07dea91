/* The graphics library calls of the gcm road, in the platform's shapes. */
#ifndef DEMO_GCM_FW_H
#define DEMO_GCM_FW_H

#include <stdint.h>

/* What cellGcmGetConfiguration writes. */
typedef struct {
    uint32_t local_address;
    uint32_t io_address;
    uint32_t local_size;
    uint32_t io_size;
    uint32_t memory_frequency;
    uint32_t core_frequency;
} CellGcmConfig;

#define CELL_GCM_DISPLAY_FLIP_STATUS_DONE 0

/* The library's set-up behind cellGcmInit: builds the command context and
 * stores its 32-bit address at *context. */
int32_t _cellGcmInitBody(uint32_t* context, uint32_t cmd_size, uint32_t io_size, void* io_address);
int32_t cellGcmGetConfiguration(CellGcmConfig* config);
int32_t cellGcmSetDisplayBuffer(uint32_t id, uint32_t offset, uint32_t pitch, uint32_t width, uint32_t height);
/* Handlers are descriptors of functions that take one 32-bit argument. */
void cellGcmSetFlipHandler(const void* handler);
void cellGcmSetVBlankHandler(const void* handler);
int32_t cellGcmSetFlipCommand(uint32_t id);
uint32_t cellGcmGetFlipStatus(void);

#endif
