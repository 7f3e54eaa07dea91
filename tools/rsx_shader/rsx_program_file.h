// Program files: a guest vertex or fragment program with the render state
// its translation takes, as text, and the run that turns one into HLSL (the
// translator and the post-passes, as the draw engine applies them) and MSL.
// The shader tests and the rsx_shader tool share it.
//
// One directive per line, '#' starts a comment, numbers in C notation:
//   fragment | vertex                 the kind of program (first)
//   slot W0 W1 W2 W3                  fragment instruction, words as read
//   const X Y Z W                     fragment constant slot (floats)
//   ins D0 D1 D2 D3                   vertex instruction
//   control N, cube N, volume N       fragment state (control default 0x40)
//   buffered                          constants from PSConstants
//   shadow UNIT MODE COMPARE BILINEAR UNNORMALIZED
//   srgb UNIT BYTE, expand UNIT BYTE  per-unit bytes
//   unnorm UNIT WIDTH HEIGHT          unnormalised-coordinate pass
//   srgb_output                       sRGB output pass
//   alpha FUNC [quantise]             alpha-test pass (buffered form)
//   vtex N, compact AVAILABLE         vertex texture mask, compact form
#pragma once

#include <string>

struct rsx_program_run {
    bool fragment = false;
    std::string hlsl;
    std::string msl;
};

// Reads and runs one program file; false with a message in *error.
bool rsx_program_file_run(const std::string& path, rsx_program_run* out, std::string* error);
