/* The calls of the modules road: module loading (cellSysmodule), the
 * on-screen keyboard (cellOskDialog) and the small heap (cellSheap), in the
 * platform's shapes. */
#ifndef DEMO_MODULES_FW_H
#define DEMO_MODULES_FW_H

#include <stdint.h>

/* What the Linux build's stand-ins answer: these services are the
 * console's alone. */
#define DEMO_NOT_HERE ((int32_t)0x80010003)

/* cellSysmodule */
#define CELL_SYSMODULE_RTC 0x0009
#define CELL_SYSMODULE_ERROR_UNLOADED ((int32_t)0x80012003)
int32_t cellSysmoduleLoadModule(uint16_t id);
int32_t cellSysmoduleUnloadModule(uint16_t id);
int32_t cellSysmoduleIsLoaded(uint16_t id);

/* cellOskDialog: texts are UTF-16, big-endian. */
typedef struct {
    uint32_t message;       /* prompt */
    uint32_t init_text;     /* initial text */
    uint32_t limit_length;  /* characters the game's buffer holds, the terminator apart */
} CellOskDialogInputFieldInfo;

typedef struct {
    int32_t result;
    int32_t num_chars;
    uint32_t result_string;  /* the game's buffer */
} CellOskDialogCallbackReturnParam;

int32_t cellOskDialogInit(void);
int32_t cellOskDialogEnd(void);
int32_t cellOskDialogLoadAsync(uint32_t container, const void* dialog_param,
                               const CellOskDialogInputFieldInfo* field);
int32_t cellOskDialogUnloadAsync(CellOskDialogCallbackReturnParam* result);

/* cellSheap: a heap over a block the game supplies. */
typedef struct {
    uint32_t base;
    uint32_t size;
    uint32_t align;
} CellSheapDesc;

int32_t cellSheapInitialize(const CellSheapDesc* desc, uint32_t* handle);
int32_t cellSheapFinalize(uint32_t handle);
uint32_t cellSheapAllocate(uint32_t handle, uint32_t size);  /* a guest address, 0 when none */
int32_t cellSheapFree(uint32_t handle, uint32_t block);
int32_t cellSheapQueryMax(uint32_t handle, uint32_t* max);

#endif
