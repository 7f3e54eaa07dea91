/* The calls of the play road beyond the pad road's: the system's callback
 * slots, through which the system asks the game to exit. */
#ifndef DEMO_PLAY_FW_H
#define DEMO_PLAY_FW_H

#include <stdint.h>

#include "demo_fw.h"
#include "pad_fw.h"

/* The system's request that the game end (the player quit it). */
#define CELL_SYSUTIL_REQUEST_EXITGAME 0x0101u

/* The callback is the address of a function descriptor (sys_ppu_entry_t),
 * called as callback(status, param, user data) inside the game's own
 * cellSysutilCheckCallback. */
int32_t cellSysutilRegisterCallback(int32_t slot, const void* callback, void* user_data);
int32_t cellSysutilUnregisterCallback(int32_t slot);
int32_t cellSysutilCheckCallback(void);

#endif
