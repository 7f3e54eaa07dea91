/* The calls of the pad road: the cellPad firmware library, in the
 * platform's shapes. */
#ifndef DEMO_PAD_FW_H
#define DEMO_PAD_FW_H

#include <stdint.h>

#include "demo_fw.h"

/* One port's data: the length of what is new, then 64 words. */
typedef struct {
    int32_t len;
    uint16_t button[64];
} CellPadData;

typedef struct {
    uint32_t max_connect;
    uint32_t now_connect;
    uint32_t system_info;
    uint32_t port_status[7];
    uint32_t port_setting[7];
    uint32_t device_capability[7];
    uint32_t device_type[7];
} CellPadInfo2;

typedef struct {
    uint32_t info[32];
} CellPadCapabilityInfo;

#define CELL_PAD_SETTING_PRESS_ON 0x02
#define CELL_PAD_SETTING_SENSOR_ON 0x04

/* What the Linux build's stand-ins answer. */
#define DEMO_PAD_NOT_SERVED ((int32_t)0x80010003)

int32_t cellPadInit(uint32_t max_connect);
int32_t cellPadEnd(void);
int32_t cellPadGetInfo2(CellPadInfo2* info);
int32_t cellPadSetPortSetting(uint32_t port, uint32_t setting);
int32_t cellPadGetCapabilityInfo(uint32_t port, CellPadCapabilityInfo* info);
int32_t cellPadGetData(uint32_t port, CellPadData* data);

#endif
