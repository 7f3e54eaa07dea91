// The programs a draw uses, found in the register file: the fragment
// program in guest memory, measured only over memory that is there.
#pragma once

#include <cstdint>

struct rsx_dispatch;

// The longest fragment program measured.
constexpr uint32_t ENG_FP_MAX_BYTES = 0x10000;

struct eng_fp_located {
    const uint8_t* program; // host address; null when there is none
    uint32_t size;          // measured length in bytes
    uint32_t ea;            // guest address
    uint32_t in_main;       // 1 for main memory
};

// The fragment program of the shader-program register: 0 and a null program
// when the register is 0, the program does not resolve, its first 16 bytes
// are not readable or no end is found within the readable bytes.
int eng_fragment_program(const rsx_dispatch* d, eng_fp_located* out);
