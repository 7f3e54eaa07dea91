// SPIR-V kept beside the MSL made from it. The HLSL-to-MSL converter
// records the words glslang produced under the MSL text it returned; an
// executor that runs shaders from SPIR-V finds a library's words by the
// library's source. The words are kept as glslang made them (its binding
// numbers, not the MSL indices): any remapping is the executor's. Safe to
// use from any thread.
#pragma once

#include <cstddef>
#include <cstdint>

// Records (or replaces) the words for an MSL source.
void mtl_spirv_record(const char* msl, const uint32_t* words, size_t count);
// The number of words recorded for the source (0 when none); copies up to
// capacity of them into out (out may be null with capacity 0).
size_t mtl_spirv_lookup(const char* msl, uint32_t* out, size_t capacity);
// Number of sources recorded.
size_t mtl_spirv_count(void);
