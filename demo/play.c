/* The play road, walked only when the system boots the demo with the
 * argument "play" (PS3_ARGV=play): after its checks the demo runs on as a
 * game does, reading port 0 every 16 ms and printing each change of its
 * button word, until the system asks it to exit through its callback (the
 * window's close, the quick menu's Quit Game); then it returns. With the
 * further argument "no-callback" it registers none, as a game that cannot
 * be asked, and plays until the system ends it. */
#include <stdint.h>

#include "demo.h"
#include "play_fw.h"

#define PLAY_PERIOD_US 16000

static sys_ppu_entry_t s_on_system;
static CellPadData s_data;
static volatile uint32_t s_exit_asked;

static void on_system(uint64_t status, uint64_t param, uint32_t user) {
    (void)param, (void)user;
    if (status == CELL_SYSUTIL_REQUEST_EXITGAME) s_exit_asked = 1;
}

int demo_play(int asked) {
    DEMO_ENTRY(&s_on_system, on_system);
    if ((asked && cellSysutilRegisterCallback(0, &s_on_system, 0) != 0) || cellPadInit(7) != 0) {
        out("[demo] play: not served here");
        return 1;
    }
    out("[demo] play: reading port 0 until the system asks the game to exit");
    uint32_t shown = 0;
    while (!s_exit_asked) {
        if (cellPadGetData(0, &s_data) == 0 && s_data.len > 0) {
            const uint32_t buttons = (uint32_t)(s_data.button[2] | s_data.button[3] << 8);
            if (buttons != shown) out("[demo] play: buttons 0x%04X", buttons);
            shown = buttons;
        }
        cellSysutilCheckCallback();
        sys_timer_usleep(PLAY_PERIOD_US);
    }
    out("[demo] play: the system asked the game to exit");
    cellPadEnd();
    if (asked) cellSysutilUnregisterCallback(0);
    return 1;
}
