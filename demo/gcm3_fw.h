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

/* Main memory for the RSX: size a multiple of 1 MiB, address 1 MiB
 * aligned; the IO offset at *offset. */
int32_t cellGcmMapMainMemory(const void* address, uint32_t size, uint32_t* offset);
uint32_t cellGcmGetCurrentDisplayBufferId(void);
/* Kernel memory: flags 0x400 asks for 1 MiB pages. */
int32_t sys_memory_allocate(uint32_t size, uint64_t flags, uint32_t* address);

/* The video output's configuration and a resolution's size. */
typedef struct {
    uint8_t resolution_id;
    uint8_t format;
    uint8_t aspect;
    uint8_t reserved[9];
    uint32_t pitch;
} CellVideoOutConfiguration;
typedef struct {
    uint16_t width;
    uint16_t height;
} CellVideoOutResolution;
int32_t cellVideoOutConfigure(uint32_t output, const CellVideoOutConfiguration* config, const void* option,
                              uint32_t wait);
int32_t cellVideoOutGetConfiguration(uint32_t output, CellVideoOutConfiguration* config, void* option);
int32_t cellVideoOutGetResolution(uint32_t resolution_id, CellVideoOutResolution* resolution);

/* The resolution converter. */
int32_t cellRescInit(const void* config);
void cellRescExit(void);
void cellRescSetFlipHandler(const void* handler);
int32_t cellRescSetConvertAndFlip(int32_t source_index);

#endif
