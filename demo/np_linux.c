/* The np road on Linux: no NP manager, so each call answers that it is not
 * served and the road prints only its console-only line. */
#include "np_fw.h"

int32_t sceNpInit(uint32_t pool_size, void* pool) { return (void)pool_size, (void)pool, DEMO_NP_NOT_SERVED; }
int32_t sceNpManagerRegisterCallback(const sys_ppu_entry_t* callback, void* arg) {
    return (void)callback, (void)arg, DEMO_NP_NOT_SERVED;
}
int32_t sceNpManagerGetStatus(int32_t* status) { return (void)status, DEMO_NP_NOT_SERVED; }
int32_t sceNpManagerGetOnlineId(SceNpOnlineId* id) { return (void)id, DEMO_NP_NOT_SERVED; }
int32_t np_check_callback(void) { return DEMO_NP_NOT_SERVED; }
