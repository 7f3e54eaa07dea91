// The Metal-shaped layer on its Vulkan executor, for tests: lavapipe's ICD,
// so that no GPU takes part, and the validation layer, whose messages count
// as breaches (kt::MetalTest fails a test that ends with any).
#pragma once

#include <cstdlib>

#include "kit.h"

namespace kt {

constexpr const char* k_lavapipe_icd = "/usr/share/vulkan/icd.d/lvp_icd.x86_64.json";

// Call before the first commit of the process.
inline void mtl_use_vulkan() {
    setenv("VK_ICD_FILENAMES", k_lavapipe_icd, 1);
    set_switch("KESTRUNE_MTL_EXECUTOR", "vulkan");
    set_switch("KESTRUNE_VK_VALIDATION", "1");
}

}  // namespace kt
