/* The pad road on Linux: there are no pads to stand in for, so each call
 * answers that it is not served and the road prints only its console-only
 * line. */
#include "pad_fw.h"

int32_t cellPadInit(uint32_t max_connect) { return (void)max_connect, DEMO_PAD_NOT_SERVED; }
int32_t cellPadEnd(void) { return DEMO_PAD_NOT_SERVED; }
int32_t cellPadGetInfo2(CellPadInfo2* info) { return (void)info, DEMO_PAD_NOT_SERVED; }
int32_t cellPadSetPortSetting(uint32_t port, uint32_t setting) {
    return (void)port, (void)setting, DEMO_PAD_NOT_SERVED;
}
int32_t cellPadGetCapabilityInfo(uint32_t port, CellPadCapabilityInfo* info) {
    return (void)port, (void)info, DEMO_PAD_NOT_SERVED;
}
int32_t cellPadGetData(uint32_t port, CellPadData* data) { return (void)port, (void)data, DEMO_PAD_NOT_SERVED; }
