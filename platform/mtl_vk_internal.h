// What the Vulkan executor shares with the window presenter beside it
// (platform/mtl_vk_present.cpp): one instance, device and queue serve both.
// Not for users of the layer.
#pragma once

#include <vulkan/vulkan.h>

#include <mutex>
#include <vector>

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
