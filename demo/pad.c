/* The pad road: seven ports, port 0 (always connected, the touch overlay
 * drives it) in press and sensor mode, and its data at rest. */
#include <stdint.h>

#include "demo.h"
#include "pad_fw.h"

static CellPadInfo2 s_info;
static CellPadCapabilityInfo s_cap;
static CellPadData s_data;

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
    ok &= cellPadEnd() == 0;
    ok &= s_info.max_connect == 7 && s_info.port_status[0] == 1 && s_cap.info[0] == 0x1F && s_data.len == 28;
    return ok;
}
