/* The graphics library calls of the gcm3 road, in the platform's shapes,
 * beside those of the gcm road (gcm_fw.h). */
#ifndef DEMO_GCM3_FW_H
#define DEMO_GCM3_FW_H

#include <stdint.h>

/* The command-buffer context: the guest writes command words at current
 * and calls the callback (the address of an 8-byte descriptor) with the
 * context when the buffer is full. */
typedef struct {
    uint32_t begin;
    uint32_t end;
    uint32_t current;
    uint32_t callback;
} CellGcmContextData;

/* The control register: put, get and the reference value. */
typedef struct {
    uint32_t put;
    uint32_t get;
    uint32_t ref;
} CellGcmControl;

CellGcmControl* cellGcmGetControlRegister(void);
uint32_t* cellGcmGetLabelAddress(uint8_t index);
/* Writes a flip of buffer id into the context's command buffer. */
int32_t _cellGcmSetFlipCommand(CellGcmContextData* context, uint32_t id);

#endif
