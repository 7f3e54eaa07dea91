/* The calls of the pad road: the cellPad firmware library and the
 * peripheral libraries a game probes, in the platform's shapes. */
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

/* The keyboard: max_connect, now_connect, info, then a status byte per port. */
typedef struct {
    uint32_t max_connect;
    uint32_t now_connect;
    uint32_t info;
    uint8_t status[2];
} CellKbInfo;

/* One mouse reading: update, buttons, x, y, wheel, tilt and two pad bytes. */
typedef struct {
    uint8_t update;
    uint8_t buttons;
    int8_t x, y, wheel, tilt;
    uint8_t reserved[2];
} CellMouseData;

/* The camera's record as OpenEx fills it: the buffer's address at byte 12,
 * its size at 16, the frame's width and height at 20 and 24. */
typedef struct {
    uint32_t word[16];
} CellCameraInfoEx;

#define CELL_AUDIO_OUT_PRIMARY 0
#define CELL_AUDIO_OUT_CODING_TYPE_LPCM 0
#define CELL_AUDIO_OUT_FS_48KHZ 0x04

int32_t cellKbInit(uint32_t max_connect);
int32_t cellKbEnd(void);
int32_t cellKbGetInfo(CellKbInfo* info);
int32_t cellMouseInit(uint32_t max_connect);
int32_t cellMouseEnd(void);
int32_t cellMouseGetData(uint32_t port, CellMouseData* data);
int32_t cellCameraInit(void);
int32_t cellCameraEnd(void);
int32_t cellCameraOpenEx(int32_t device, CellCameraInfoEx* info);
int32_t cellCameraClose(int32_t device);
int32_t cellCameraStart(int32_t device);
int32_t cellCameraStop(int32_t device);
int32_t cellCameraRead(int32_t device, uint32_t* frame, uint32_t* bytes);
int32_t cellGemGetMemorySize(int32_t max_connect);
int32_t cellUsbdInit(void);
int32_t cellUsbdEnd(void);
int32_t cellUsbdGetDeviceList(uint32_t a, uint32_t b, uint32_t* count);
int32_t cellAudioOutGetSoundAvailability2(uint32_t audio_out, uint32_t type, uint32_t rates, uint32_t channels,
                                          uint32_t option);
/* The gamma travels in the first floating-point argument register. */
int32_t cellVideoOutSetGamma(uint32_t video_out, float gamma);

#endif
