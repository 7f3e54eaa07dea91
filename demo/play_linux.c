/* The play road on Linux: no system callbacks to stand in for. */
#include "play_fw.h"

int32_t cellSysutilRegisterCallback(int32_t slot, const void* callback, void* user_data) {
    return (void)slot, (void)callback, (void)user_data, DEMO_PAD_NOT_SERVED;
}
int32_t cellSysutilUnregisterCallback(int32_t slot) { return (void)slot, DEMO_PAD_NOT_SERVED; }
