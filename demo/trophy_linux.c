/* The trophy road on Linux: no trophy library, so its calls are not
 * served (cellSysutilCheckCallback comes with the sysutil road's). */
#include "sysutil_fw.h"
#include "trophy_fw.h"

/* Gives the trophy road something to link against where there is no trophy library. Every call
   ignores its arguments and returns DEMO_NOT_SERVED. The road tests for that code only here, on
   its first call, then prints a notice and returns 1 as a pass, so the calls below are not reached
   from it. */
int32_t sceNpTrophyInit(void* pool, uint32_t pool_size, uint32_t container, uint64_t options) {
    (void)pool, (void)pool_size, (void)container, (void)options;
    return DEMO_NOT_SERVED;
}

int32_t sceNpTrophyTerm(void) { return DEMO_NOT_SERVED; }

/* The context is left unwritten, so a caller must test the result before using it. */
int32_t sceNpTrophyCreateContext(uint32_t* context, const SceNpCommunicationId* comm_id, const void* signature,
                                 uint64_t options) {
    (void)context, (void)comm_id, (void)signature, (void)options;
    return DEMO_NOT_SERVED;
}

int32_t sceNpTrophyDestroyContext(uint32_t context) {
    (void)context;
    return DEMO_NOT_SERVED;
}

int32_t sceNpTrophyCreateHandle(uint32_t* handle) {
    (void)handle;
    return DEMO_NOT_SERVED;
}

int32_t sceNpTrophyDestroyHandle(uint32_t handle) {
    (void)handle;
    return DEMO_NOT_SERVED;
}

/* The status callback is never called, so no status would be counted during registration. */
int32_t sceNpTrophyRegisterContext(uint32_t context, uint32_t handle, const void* status_callback, uint32_t arg,
                                   uint64_t options) {
    (void)context, (void)handle, (void)status_callback, (void)arg, (void)options;
    return DEMO_NOT_SERVED;
}

int32_t sceNpTrophyUnlockTrophy(uint32_t context, uint32_t handle, int32_t trophy_id, int32_t* platinum_id) {
    (void)context, (void)handle, (void)trophy_id, (void)platinum_id;
    return DEMO_NOT_SERVED;
}

int32_t sceNpTrophyGetTrophyUnlockState(uint32_t context, uint32_t handle, SceNpTrophyFlagArray* flags,
                                        uint32_t* count) {
    (void)context, (void)handle, (void)flags, (void)count;
    return DEMO_NOT_SERVED;
}

/* The data is left as the caller set it, so it must be initialised before the call if it is read
   afterwards. */
int32_t sceNpTrophyGetTrophyInfo(uint32_t context, uint32_t handle, int32_t trophy_id, void* details,
                                 SceNpTrophyData* data) {
    (void)context, (void)handle, (void)trophy_id, (void)details, (void)data;
    return DEMO_NOT_SERVED;
}
