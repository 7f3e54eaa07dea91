/* The NP manager calls of the np road, in the platform's shapes: the
 * manager's status and online id, and its callback, which is delivered
 * through the system-utility callback check. */
#ifndef NP_FW_H
#define NP_FW_H

#include <stdint.h>

#include "demo_fw.h"

/* The online id: up to 16 characters, a terminator and padding. */
typedef struct {
    char data[16];
    char term;
    char dummy[3];
} SceNpOnlineId;

#define SCE_NP_MANAGER_STATUS_ONLINE 3
#define SCE_NP_MANAGER_STATUS_OFFLINE (-1)

int32_t sceNpInit(uint32_t pool_size, void* pool);
/* The callback is called as callback(event, result, arg). */
int32_t sceNpManagerRegisterCallback(const sys_ppu_entry_t* callback, void* arg);
int32_t sceNpManagerGetStatus(int32_t* status);
int32_t sceNpManagerGetOnlineId(SceNpOnlineId* id);
/* cellSysutilCheckCallback, under a name of this road's own. */
int32_t np_check_callback(void);

/* What a stand-in answers for a call it cannot serve. */
#define DEMO_NP_NOT_SERVED ((int32_t)0x80010003)

#endif
