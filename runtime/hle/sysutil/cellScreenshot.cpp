// The cellScreenShot firmware library. No screenshot is ever taken; the
// game's settings and overlay images are only kept.
#include "runtime/hle/sysutil/cellScreenshot.h"

#include <cstdio>

#include "runtime/core/cell_result.h"
#include "runtime/core/hle_registry.h"
#include "runtime/lv2/sys_libc.h"

#define PS3_HLE_LIBRARY "cellScreenshot"

namespace {

screenshot_overlay s_overlays[SCREENSHOT_OVERLAYS];

}  // namespace

const screenshot_overlay* cellScreenShot_overlay(uint32_t i) {
    return i < SCREENSHOT_OVERLAYS ? &s_overlays[i] : nullptr;
}

uint64_t cellScreenShotEnable(PS3_HLE_PARAMS) {
    printf("[cellScreenshot] Enable()\n");
    return CELL_OK;
}

uint64_t cellScreenShotDisable(PS3_HLE_PARAMS) {
    printf("[cellScreenshot] Disable()\n");
    return CELL_OK;
}

uint64_t cellScreenShotSetParameter(uint64_t param, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                    uint64_t) {
    printf("[cellScreenshot] SetParameter()\n");
    return (uint32_t)param ? CELL_OK : cell_plain_code(CELL_EINVAL);
}

uint64_t cellScreenShotSetOverlayImage(uint64_t dir_ea, uint64_t file_ea, uint64_t x, uint64_t y, uint64_t, uint64_t,
                                       uint64_t, uint64_t) {
    char dir[sizeof s_overlays[0].dir], file[sizeof s_overlays[0].file];
    sys_guest_string((uint32_t)dir_ea, dir, sizeof dir);
    sys_guest_string((uint32_t)file_ea, file, sizeof file);
    printf("[cellScreenshot] SetOverlayImage(dir=%s, file=%s, x=%d, y=%d)\n", dir, file, (int32_t)x, (int32_t)y);
    if (!(uint32_t)dir_ea || !(uint32_t)file_ea) return cell_plain_code(CELL_EINVAL);
    uint32_t i = 0;
    while (i < SCREENSHOT_OVERLAYS && s_overlays[i].used) i++;
    screenshot_overlay& o = s_overlays[i < SCREENSHOT_OVERLAYS ? i : 0];
    o.used = 1;
    snprintf(o.dir, sizeof o.dir, "%s", dir);
    snprintf(o.file, sizeof o.file, "%s", file);
    o.x = (int32_t)x;
    o.y = (int32_t)y;
    return CELL_OK;
}
