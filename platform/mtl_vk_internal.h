// What the Vulkan executor shares with the window presenter beside it
// (platform/mtl_vk_present.cpp): one instance, device and queue serve both.
// Not for users of the layer.
#pragma once

#include <vulkan/vulkan.h>

#include <cstdint>
#include <mutex>
#include <vector>

// A Vulkan record of its type, zeroed.
template <class T>
T vk_info(VkStructureType type) {
    T v{};
    v.sType = type;
    return v;
}

// The first memory type among `bits` with every property of `want`; -1
// when none has them.
inline int32_t mtl_vk_memory_type(const VkPhysicalDeviceMemoryProperties& m, uint32_t bits,
                                  VkMemoryPropertyFlags want) {
    for (uint32_t i = 0; i < m.memoryTypeCount; i++)
        if ((bits & (1u << i)) && (m.memoryTypes[i].propertyFlags & want) == want) return (int32_t)i;
    return -1;
}

struct mtl_vk_shared {
    VkInstance instance;
    VkPhysicalDevice phys;
    VkDevice device;
    VkQueue queue;
    uint32_t family;
    bool swapchain;  // VK_KHR_swapchain is enabled on the device
    const VkPhysicalDeviceMemoryProperties* memory;
    // The surface extensions enabled on the instance (empty: none).
    std::vector<const char*> window_extensions;
};

// Creates the device on first call; false without one.
bool mtl_vk_shared_of(mtl_vk_shared* out);
// Held around every submission to the queue (a play holds it throughout).
std::mutex& mtl_vk_queue_mutex(void);
