// SPIR-V kept beside the MSL made from it. The HLSL-to-MSL converter
// records the words glslang produced under the MSL text it returned; an
// executor that runs shaders from SPIR-V finds a library's words by the
// library's source. The words are kept as glslang made them (its binding
// numbers, not the MSL indices): any remapping is the executor's. Safe to
// use from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

// Records (or replaces) the words for an MSL source.
void mtl_spirv_record(const char* msl, const uint32_t* words, size_t count);
// The number of words recorded for the source (0 when none); copies up to
// capacity of them into out (out may be null with capacity 0).
size_t mtl_spirv_lookup(const char* msl, uint32_t* out, size_t capacity);
// Number of sources recorded.
size_t mtl_spirv_count(void);

// Words of one function of a library of several (the built-in helpers):
// recorded under the library's MSL and the function's name; the module's
// entry point carries that name.
void mtl_spirv_record_function(const char* msl, const char* name, const uint32_t* words, size_t count);
size_t mtl_spirv_lookup_function(const char* msl, const char* name, uint32_t* out, size_t capacity);

// With fast math off: decorates the result of every float arithmetic
// instruction (negate, add, subtract, multiply, divide, remainder, the
// vector and matrix products, dot) NoContraction, so the driver neither
// fuses a multiply into an add nor reorders them. The decorations join the
// module's annotations; results already so decorated are left alone. Words
// that are not a SPIR-V module are left as they are. Returns the count of
// decorations added.
size_t mtl_spirv_no_contraction(std::vector<uint32_t>* words);
