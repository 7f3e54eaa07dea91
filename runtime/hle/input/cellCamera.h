// cellCamera: the virtual camera's picture, for its benchmark.
#pragma once

#include <cstdint>

// The frame buffer's place in guest memory and its size (640 x 480 RAW8).
constexpr uint32_t CELL_CAMERA_FRAME_EA = 0x03200000u;
constexpr uint32_t CELL_CAMERA_FRAME_BYTES = 640u * 480u;

// Draws frame `frame` of the test picture into the frame buffer and stamps
// it; false, nothing drawn, when the buffer is not guest memory.
bool cellCamera_draw_frame(uint32_t frame);
