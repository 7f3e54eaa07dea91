// The fast-path table of ppu_fast_path_test, built with the compiler's
// default instruction set instead of the generated files' (on x86-64 no
// SSE4.1, AVX or FMA): the inline forms' portable paths against the same
// full rules.
#define PPU_FAST_PATH_SUITE VectorFastPathPortable
#include "ppu_fast_path_test.cpp"
