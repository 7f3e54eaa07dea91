/* The pad road: seven ports, port 0 (always connected, the touch overlay
 * drives it) in press and sensor mode, and its data at rest; then five more
 * reads of port 0 with a flip requested after each, which a replayed
 * recording (PAD_REPLAY) fills sample by sample on the flips clock; then
 * the peripheral libraries a game probes: keyboard, mouse, camera, motion
 * controllers, USB, the audio output and the display gamma. */
#include <stdint.h>

#include "demo.h"
#include "gcm_fw.h"
#include "pad_fw.h"

#define PAD_REPLAY_READS 5

static CellPadInfo2 s_info;
static CellPadCapabilityInfo s_cap;
static CellPadData s_data;
static CellKbInfo s_kb_info;
static CellMouseData s_mouse;
static CellCameraInfoEx s_camera;

/* Requests a flip to buffer 0 and waits until it completed. */
static int flip(void) {
    if (cellGcmSetFlipCommand(0) != 0) return 0;
    const uint64_t give_up = demo_hang_deadline();
    int done;
    while (!(done = cellGcmGetFlipStatus() == CELL_GCM_DISPLAY_FLIP_STATUS_DONE) && !demo_past(give_up))
        sys_timer_usleep(1000);
    return done;
}

static int replay_reads(void) {
    int ok = 1;
    for (uint32_t frame = 0; frame < PAD_REPLAY_READS; frame++) {
        ok &= cellPadGetData(0, &s_data) == 0;
        const uint16_t* w = s_data.button;
        out("[demo] pad replay: frame %u mask 0x%04X left %u,%u right %u,%u", frame, (uint32_t)(w[2] | w[3] << 8),
            w[6], w[7], w[4], w[5]);
        ok &= flip();
    }
    return ok;
}

static int peripherals(void) {
    int ok = cellKbInit(1) == 0 && cellKbGetInfo(&s_kb_info) == 0;
    const int kb = ok && s_kb_info.now_connect == 1 && s_kb_info.status[0] == 1;
    ok &= cellKbEnd() == 0;

    ok &= cellMouseInit(1) == 0;
    const uint32_t mouse = (uint32_t)cellMouseGetData(0, &s_mouse);
    ok &= cellMouseEnd() == 0;

    uint32_t frame = 0, bytes = 0, sum = 0;
    ok &= cellCameraInit() == 0 && cellCameraOpenEx(0, &s_camera) == 0 && cellCameraStart(0) == 0;
    ok &= cellCameraRead(0, &frame, &bytes) == 0 && bytes == s_camera.word[4];
    const uint8_t* pixels = (const uint8_t*)(uintptr_t)s_camera.word[3];
    for (uint32_t i = 0; i < bytes; i++) sum += pixels[i];
    ok &= cellCameraStop(0) == 0 && cellCameraClose(0) == 0 && cellCameraEnd() == 0;

    const uint32_t gem = (uint32_t)cellGemGetMemorySize(1);
    uint32_t devices = 99;
    ok &= cellUsbdInit() == 0 && cellUsbdGetDeviceList(0, 0, &devices) == 0 && cellUsbdEnd() == 0;
    const int stereo = cellAudioOutGetSoundAvailability2(CELL_AUDIO_OUT_PRIMARY, CELL_AUDIO_OUT_CODING_TYPE_LPCM,
                                                         CELL_AUDIO_OUT_FS_48KHZ, 2, 0) == 1;
    const int refused = cellVideoOutSetGamma(0, 1.25f) != 0;
    out("[demo] peripherals: keyboard %s, mouse 0x%08X, camera frame %u byte sum %u, gem 0x%X, usb %u devices, "
        "stereo %s, gamma 1.25 %s",
        kb ? "connected" : "not connected", mouse, frame, sum, gem, devices, stereo ? "available" : "unavailable",
        refused ? "refused" : "taken");
    return ok && kb && mouse == 0x80121305u && frame == 1 && gem == 0x120000 && devices == 0 && stereo && refused;
}

int demo_pad(void) {
    int32_t rc = cellPadInit(7);
    if (rc == DEMO_PAD_NOT_SERVED) {
        out("[demo] pad: cellPad is not served here");
        return 1;
    }
    int ok = rc == 0;
    ok &= cellPadSetPortSetting(0, CELL_PAD_SETTING_PRESS_ON | CELL_PAD_SETTING_SENSOR_ON) == 0;
    ok &= cellPadGetInfo2(&s_info) == 0;
    ok &= cellPadGetCapabilityInfo(0, &s_cap) == 0;
    ok &= cellPadGetData(0, &s_data) == 0;
    const uint16_t* w = s_data.button;
    out("[demo] pad: %u ports, port 0 %s, capability 0x%X; len %d, word 1 0x%X, sticks %u %u %u %u, sensors %u %u "
        "%u %u",
        s_info.max_connect, s_info.port_status[0] ? "connected" : "not connected", s_cap.info[0], s_data.len, w[1],
        w[4], w[5], w[6], w[7], w[20], w[21], w[22], w[23]);
    ok &= s_info.max_connect == 7 && s_info.port_status[0] == 1 && s_cap.info[0] == 0x1F && s_data.len == 28;
    ok &= replay_reads();
    ok &= cellPadEnd() == 0;
    ok &= peripherals();
    return ok;
}
