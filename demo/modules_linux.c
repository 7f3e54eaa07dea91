/* The modules road on Linux: module loading, the on-screen keyboard and the
 * small heap are the console's services; every stand-in answers that they
 * are not here. */
#include "demo_fw.h"
#include "modules_fw.h"

/* Each function drops its arguments and returns a constant at once, with no state kept, so calls
   may come in any order and output parameters keep what the caller put there. */
int32_t cellSysmoduleLoadModule(uint16_t id) {
    (void)id;
    return DEMO_NOT_HERE;
}

int32_t cellSysmoduleUnloadModule(uint16_t id) {
    (void)id;
    return DEMO_NOT_HERE;
}

/* The answer is nonzero and differs from CELL_SYSMODULE_ERROR_UNLOADED, so a caller must compare
   codes and not read it as a yes or no. */
int32_t cellSysmoduleIsLoaded(uint16_t id) {
    (void)id;
    return DEMO_NOT_HERE;
}

int32_t cellOskDialogInit(void) { return DEMO_NOT_HERE; }
int32_t cellOskDialogEnd(void) { return DEMO_NOT_HERE; }

int32_t cellOskDialogLoadAsync(uint32_t container, const void* dialog_param,
                               const CellOskDialogInputFieldInfo* field) {
    (void)container, (void)dialog_param, (void)field;
    return DEMO_NOT_HERE;
}

/* The result record is left unwritten, so its fields mean nothing after this code. */
int32_t cellOskDialogUnloadAsync(CellOskDialogCallbackReturnParam* result) {
    (void)result;
    return DEMO_NOT_HERE;
}

int32_t cellSheapInitialize(const CellSheapDesc* desc, uint32_t* handle) {
    (void)desc, (void)handle;
    return DEMO_NOT_HERE;
}

int32_t cellSheapFinalize(uint32_t handle) {
    (void)handle;
    return DEMO_NOT_HERE;
}

uint32_t cellSheapAllocate(uint32_t handle, uint32_t size) {
    (void)handle, (void)size;
    /* The return type is an address, not a status: DEMO_NOT_HERE would look like a block at
       0x80010003, so failure has to be 0. */
    return 0;
}

int32_t cellSheapFree(uint32_t handle, uint32_t block) {
    (void)handle, (void)block;
    return DEMO_NOT_HERE;
}

int32_t cellSheapQueryMax(uint32_t handle, uint32_t* max) {
    (void)handle, (void)max;
    return DEMO_NOT_HERE;
}
