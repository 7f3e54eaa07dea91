/* The pad road on Linux: there are no pads or peripherals to stand in
 * for, so each call answers that it is not served and the road prints only
 * its console-only line. */
#include "pad_fw.h"

/* Answers the pad and peripheral calls with one constant, touching neither arguments nor state.
   demo_pad checks for it right after this first call and returns 1, so its later reads of the pad,
   keyboard, mouse and camera records never happen on values nobody filled in. */
int32_t cellPadInit(uint32_t max_connect) { return (void)max_connect, DEMO_PAD_NOT_SERVED; }
int32_t cellPadEnd(void) { return DEMO_PAD_NOT_SERVED; }
int32_t cellPadGetInfo2(CellPadInfo2* info) { return (void)info, DEMO_PAD_NOT_SERVED; }
int32_t cellPadSetPortSetting(uint32_t port, uint32_t setting) {
    return (void)port, (void)setting, DEMO_PAD_NOT_SERVED;
}
int32_t cellPadGetCapabilityInfo(uint32_t port, CellPadCapabilityInfo* info) {
    return (void)port, (void)info, DEMO_PAD_NOT_SERVED;
}
/* The data record is not cleared, so a length or button word from an earlier use would remain in
   it. */
int32_t cellPadGetData(uint32_t port, CellPadData* data) { return (void)port, (void)data, DEMO_PAD_NOT_SERVED; }

int32_t cellKbInit(uint32_t max_connect) { return (void)max_connect, DEMO_PAD_NOT_SERVED; }
int32_t cellKbEnd(void) { return DEMO_PAD_NOT_SERVED; }
int32_t cellKbGetInfo(CellKbInfo* info) { return (void)info, DEMO_PAD_NOT_SERVED; }
int32_t cellMouseInit(uint32_t max_connect) { return (void)max_connect, DEMO_PAD_NOT_SERVED; }
int32_t cellMouseEnd(void) { return DEMO_PAD_NOT_SERVED; }
/* The code differs from 0x80121305, the mouse answer the road expects on the console, so the two
   cases stay distinct. */
int32_t cellMouseGetData(uint32_t port, CellMouseData* data) { return (void)port, (void)data, DEMO_PAD_NOT_SERVED; }
int32_t cellCameraInit(void) { return DEMO_PAD_NOT_SERVED; }
int32_t cellCameraEnd(void) { return DEMO_PAD_NOT_SERVED; }
int32_t cellCameraOpenEx(int32_t device, CellCameraInfoEx* info) {
    return (void)device, (void)info, DEMO_PAD_NOT_SERVED;
}
int32_t cellCameraClose(int32_t device) { return (void)device, DEMO_PAD_NOT_SERVED; }
int32_t cellCameraStart(int32_t device) { return (void)device, DEMO_PAD_NOT_SERVED; }
int32_t cellCameraStop(int32_t device) { return (void)device, DEMO_PAD_NOT_SERVED; }
/* Neither the frame number nor the byte count is written; a caller that sums the pixels relies on
   its own zero start for both. */
int32_t cellCameraRead(int32_t device, uint32_t* frame, uint32_t* bytes) {
    return (void)device, (void)frame, (void)bytes, DEMO_PAD_NOT_SERVED;
}
/* The result is normally a size, so a caller must check for this code first: taken as unsigned it
   would read as 0x80010003 bytes. */
int32_t cellGemGetMemorySize(int32_t max_connect) { return (void)max_connect, DEMO_PAD_NOT_SERVED; }
int32_t cellUsbdInit(void) { return DEMO_PAD_NOT_SERVED; }
int32_t cellUsbdEnd(void) { return DEMO_PAD_NOT_SERVED; }
/* The count keeps the caller's preset value, such as the 99 that peripherals puts there. */
int32_t cellUsbdGetDeviceList(uint32_t a, uint32_t b, uint32_t* count) {
    return (void)a, (void)b, (void)count, DEMO_PAD_NOT_SERVED;
}
/* Callers should compare with the expected channel answer, as peripherals does with 1, because
   this code is nonzero too. */
int32_t cellAudioOutGetSoundAvailability2(uint32_t audio_out, uint32_t type, uint32_t rates, uint32_t channels,
                                          uint32_t option) {
    return (void)audio_out, (void)type, (void)rates, (void)channels, (void)option, DEMO_PAD_NOT_SERVED;
}
/* Any nonzero result reads as a refused gamma in peripherals, so this code alone does not tell a
   refusal from a missing service there. */
int32_t cellVideoOutSetGamma(uint32_t video_out, float gamma) {
    return (void)video_out, (void)gamma, DEMO_PAD_NOT_SERVED;
}
