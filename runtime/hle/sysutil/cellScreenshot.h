// cellScreenShot's host-side view of the overlay images the game set.
#pragma once

#include <cstdint>

struct screenshot_overlay {
    uint32_t used;
    char dir[1024];
    char file[1024];
    int32_t x;
    int32_t y;
};

constexpr uint32_t SCREENSHOT_OVERLAYS = 4;

// Overlay record i (below SCREENSHOT_OVERLAYS); null for another index.
const screenshot_overlay* cellScreenShot_overlay(uint32_t i);
