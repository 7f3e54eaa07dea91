// HLSL to Metal Shading Language: glslang compiles the translators' HLSL to
// SPIR-V 1.3 (Vulkan 1.1 rules, automatic binding and location mapping,
// preamble "#define RSX_FRAGCOORD_W_IS_RCP 1"), SPIRV-Cross emits MSL 2.1
// for macOS with decoration bindings, so Metal indices are the HLSL
// register numbers and stage inputs get locations in declaration order. The
// entry point of the MSL is main0. Unless KESTRUNE_MSL_FAST is set, every
// "fast::" becomes "precise::".
//
// Each success records glslang's SPIR-V under the returned MSL in the
// Metal-shaped layer's registry (platform/mtl_spirv.h).
//
// Not reentrant with itself (process-wide initialisation flag), like the
// rest of the shader path.
#pragma once

#include <cstddef>
#include <cstdint>

// The converter's version: moves whenever the same HLSL would give other
// MSL, so that caches of its output keep apart.
constexpr uint32_t RSX_HLSL_MSL_VERSION = 1;

int rsx_hlsl_to_msl_available(void);
// 0 with the NUL-terminated MSL in out; -1 with a one-line message in the
// log (which may be null or of capacity 0). out holds "" after a failure.
int rsx_hlsl_to_msl(const char* hlsl, int fragment, char* out, uint32_t out_capacity, char* log,
                    uint32_t log_capacity);
// glslang's part alone, for shaders that run from SPIR-V: the words of the
// HLSL function `entry` (the module's entry point takes its name), by the
// same options. The word count, copied into out; 0 with a message in the log
// when it fails or needs more than capacity words.
size_t rsx_hlsl_to_spirv(const char* hlsl, int fragment, const char* entry, uint32_t* out, size_t capacity,
                         char* log, uint32_t log_capacity);
