// The window presenter: see mtl_vk_present.h.
//
// One present records one command buffer: the uploads of the pictures that
// changed (staging buffer to image), then one rendering pass over the
// acquired swapchain image that clears it and draws each shown picture as
// a quad sampled from its image (nearest where the picture is shown at its
// own size, so the window holds the frame's very pixels; linear where it
// is scaled). One present is in flight at a time: the next one waits for
// its fence before it touches the staging buffers or the images.
#include "platform/mtl_vk_present.h"

#include <vulkan/vulkan.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <vector>

#include "platform/mtl_vk_internal.h"
// The presenter's shaders, compiled to SPIR-V at build time.
#include <cstdint>  // the words below are uint32_t

#include "shaders/mtl_vk_present_frag.h"
#include "shaders/mtl_vk_present_vert.h"

namespace {

// Push constants for one quad: 20 bytes, four floats for left, top, right and bottom in clip space
// (-1 to 1), then 1 or 0 for opaque. make_fixed sizes the layout's range from this struct and
// record_scene fills it, so a change here must be matched by the block the shaders declare.
struct push_place {
    float rect[4];
    float opaque;
};

// One picture's path to the screen, in two halves. stage fills the staging half, and width, height
// and format describe what lies there; record_upload copies it into the image half, which image_w,
// image_h and image_format describe. A mismatch between the two is what makes record_upload build
// a new image.
struct slot_state {
    // The staging buffer holds the latest picture; `pending` until a
    // present has copied it into the image.
    VkBuffer staging = VK_NULL_HANDLE;
    VkDeviceMemory staging_mem = VK_NULL_HANDLE;
    // Stays mapped for as long as the buffer lives; freeing the memory ends the mapping.
    uint8_t* staging_map = nullptr;
    VkDeviceSize staging_size = 0;
    uint32_t width = 0, height = 0;
    VkFormat format = VK_FORMAT_UNDEFINED;
    bool opaque = false;
    bool pending = false;
    VkImage image = VK_NULL_HANDLE;
    VkDeviceMemory image_mem = VK_NULL_HANDLE;
    VkImageView view = VK_NULL_HANDLE;
    uint32_t image_w = 0, image_h = 0;
    VkFormat image_format = VK_FORMAT_UNDEFINED;
    VkDescriptorSet set = VK_NULL_HANDLE;
    // -1 means the set does not point at the current view, so bind_filter must write it before the
    // slot is drawn.
    int filter = -1;  // the set's sampler: 0 nearest, 1 linear
};

}  // namespace

// State of one window. Everything below the mutex is touched with it held, apart from vk and
// surface, which stay as creation set them until the window is destroyed. Where both locks are
// needed, mu is taken first and the queue mutex inside it; the reverse order elsewhere could
// deadlock.
struct mtl_vk_window {
    std::mutex mu;
    mtl_vk_shared vk{};
    VkSurfaceKHR surface = VK_NULL_HANDLE;
    VkSwapchainKHR swapchain = VK_NULL_HANDLE;
    VkFormat format = VK_FORMAT_UNDEFINED;
    VkExtent2D extent{};
    // Set when an acquire or present reports the swapchain out of date or suboptimal. The next
    // pass through the present loop then builds a new one even if the size is the same, and a
    // successful build clears it.
    bool rebuild = false;
    std::vector<VkImage> images;
    std::vector<VkImageView> views;
    // Indexed by image and not by frame: the fence covers the submission but not the presentation,
    // so a single semaphore could still be in use by the last present when the next submission
    // signals it.
    std::vector<VkSemaphore> rendered;  // per swapchain image
    VkSemaphore acquired = VK_NULL_HANDLE;
    VkFence fence = VK_NULL_HANDLE;
    // True from a successful submit until wait_idle has seen its fence.
    bool in_flight = false;
    VkCommandPool pool = VK_NULL_HANDLE;
    VkCommandBuffer cmd = VK_NULL_HANDLE;
    VkDescriptorSetLayout set_layout = VK_NULL_HANDLE;
    VkPipelineLayout layout = VK_NULL_HANDLE;
    VkPipeline pipeline = VK_NULL_HANDLE;
    // The colour format the pipeline was built for; make_pipeline compares it with the
    // swapchain's.
    VkFormat pipeline_format = VK_FORMAT_UNDEFINED;
    VkDescriptorPool descriptors = VK_NULL_HANDLE;
    VkSampler samplers[2] = {};
    slot_state slots[MTL_VK_SLOTS];
    // Survives presents that fail or are not shown, so a game picture is counted when it first
    // reaches a successful present. Several staged before that count as one.
    bool new_game_picture = false;
    // Limits the "no image" message to one for each run of failures; a successful present arms it
    // again.
    bool timeout_told = false;
    mtl_vk_window_counts counts{};
};

namespace {

// Picks a memory type for the resource and allocates. When device-local memory is wanted but none
// fits, any type the resource accepts will do, since that costs speed alone. A host-visible
// request gets no such fallback, because stage has to map the result.
bool allocate(mtl_vk_window* w, VkMemoryRequirements r, VkMemoryPropertyFlags want, VkDeviceMemory* mem) {
    int32_t t = mtl_vk_memory_type(*w->vk.memory, r.memoryTypeBits, want);
    if (t < 0 && !(want & VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT)) t = mtl_vk_memory_type(*w->vk.memory, r.memoryTypeBits, 0);
    if (t < 0) return false;
    auto ai = vk_info<VkMemoryAllocateInfo>(VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO);
    ai.allocationSize = r.size;
    ai.memoryTypeIndex = (uint32_t)t;
    return vkAllocateMemory(w->vk.device, &ai, nullptr, mem) == VK_SUCCESS;
}

void wait_idle(mtl_vk_window* w) {
    // The flag guards the wait: the fence is created unsignalled, so waiting with nothing
    // submitted would never return.
    if (w->in_flight) vkWaitForFences(w->vk.device, 1, &w->fence, VK_TRUE, UINT64_MAX);
    w->in_flight = false;
}

// --- Pipeline -----------------------------------------------------------------------

VkShaderModule module(VkDevice dev, const uint32_t* words, size_t bytes) {
    auto mi = vk_info<VkShaderModuleCreateInfo>(VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO);
    // codeSize counts bytes, not words, which is why callers pass sizeof of the whole array.
    mi.codeSize = bytes;
    mi.pCode = words;
    VkShaderModule m = VK_NULL_HANDLE;
    vkCreateShaderModule(dev, &mi, nullptr, &m);
    // A failure reaches make_pipeline as a null handle; the result code is not passed on.
    return m;
}

// Builds the pipeline for the swapchain's format, or keeps the present one if the format is
// unchanged. It needs w->format and w->layout set beforehand, and no submitted work may still use
// the old pipeline; build_swapchain has drained the queue by the time it calls this.
bool make_pipeline(mtl_vk_window* w) {
    VkDevice dev = w->vk.device;
    if (w->pipeline && w->pipeline_format == w->format) return true;
    if (w->pipeline) vkDestroyPipeline(dev, w->pipeline, nullptr);
    w->pipeline = VK_NULL_HANDLE;
    VkShaderModule vs = module(dev, k_present_vert, sizeof k_present_vert);
    VkShaderModule fs = module(dev, k_present_frag, sizeof k_present_frag);
    VkPipelineShaderStageCreateInfo stages[2];
    for (int i = 0; i < 2; i++) {
        stages[i] = vk_info<VkPipelineShaderStageCreateInfo>(VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO);
        stages[i].stage = i ? VK_SHADER_STAGE_FRAGMENT_BIT : VK_SHADER_STAGE_VERTEX_BIT;
        stages[i].module = i ? fs : vs;
        stages[i].pName = "main";
    }
    // Left empty: no vertex buffer is bound, so a quad's place comes from the push constants
    // alone.
    auto vi = vk_info<VkPipelineVertexInputStateCreateInfo>(VK_STRUCTURE_TYPE_PIPELINE_VERTEX_INPUT_STATE_CREATE_INFO);
    auto ia = vk_info<VkPipelineInputAssemblyStateCreateInfo>(VK_STRUCTURE_TYPE_PIPELINE_INPUT_ASSEMBLY_STATE_CREATE_INFO);
    ia.topology = VK_PRIMITIVE_TOPOLOGY_TRIANGLE_STRIP;
    auto vp = vk_info<VkPipelineViewportStateCreateInfo>(VK_STRUCTURE_TYPE_PIPELINE_VIEWPORT_STATE_CREATE_INFO);
    vp.viewportCount = 1;
    vp.scissorCount = 1;
    auto rs = vk_info<VkPipelineRasterizationStateCreateInfo>(VK_STRUCTURE_TYPE_PIPELINE_RASTERIZATION_STATE_CREATE_INFO);
    rs.polygonMode = VK_POLYGON_MODE_FILL;
    rs.cullMode = VK_CULL_MODE_NONE;
    rs.lineWidth = 1;
    auto ms = vk_info<VkPipelineMultisampleStateCreateInfo>(VK_STRUCTURE_TYPE_PIPELINE_MULTISAMPLE_STATE_CREATE_INFO);
    ms.rasterizationSamples = VK_SAMPLE_COUNT_1_BIT;
    VkPipelineColorBlendAttachmentState blend{};
    blend.blendEnable = VK_TRUE;
    // With colour already multiplied by alpha, the source is added whole. Half-transparent white
    // is stored as 0.5 in each channel; over a background of 0.2 it gives 0.5 + 0.2 * (1 - 0.5) =
    // 0.6.
    blend.srcColorBlendFactor = VK_BLEND_FACTOR_ONE;  // premultiplied pictures
    blend.dstColorBlendFactor = VK_BLEND_FACTOR_ONE_MINUS_SRC_ALPHA;
    blend.colorBlendOp = VK_BLEND_OP_ADD;
    blend.srcAlphaBlendFactor = VK_BLEND_FACTOR_ONE;
    blend.dstAlphaBlendFactor = VK_BLEND_FACTOR_ONE_MINUS_SRC_ALPHA;
    blend.alphaBlendOp = VK_BLEND_OP_ADD;
    blend.colorWriteMask = VK_COLOR_COMPONENT_R_BIT | VK_COLOR_COMPONENT_G_BIT | VK_COLOR_COMPONENT_B_BIT |
                           VK_COLOR_COMPONENT_A_BIT;
    auto cb = vk_info<VkPipelineColorBlendStateCreateInfo>(VK_STRUCTURE_TYPE_PIPELINE_COLOR_BLEND_STATE_CREATE_INFO);
    cb.attachmentCount = 1;
    cb.pAttachments = &blend;
    // Viewport and scissor are set while recording, so a resize that keeps the format needs no new
    // pipeline.
    const VkDynamicState dyn[2] = {VK_DYNAMIC_STATE_VIEWPORT, VK_DYNAMIC_STATE_SCISSOR};
    auto ds = vk_info<VkPipelineDynamicStateCreateInfo>(VK_STRUCTURE_TYPE_PIPELINE_DYNAMIC_STATE_CREATE_INFO);
    ds.dynamicStateCount = 2;
    ds.pDynamicStates = dyn;
    auto ri = vk_info<VkPipelineRenderingCreateInfo>(VK_STRUCTURE_TYPE_PIPELINE_RENDERING_CREATE_INFO);
    ri.colorAttachmentCount = 1;
    ri.pColorAttachmentFormats = &w->format;
    auto pi = vk_info<VkGraphicsPipelineCreateInfo>(VK_STRUCTURE_TYPE_GRAPHICS_PIPELINE_CREATE_INFO);
    // Takes the place of a render pass: the pipeline is used with vkCmdBeginRendering, and the
    // attachment format given here must equal that of the swapchain views.
    pi.pNext = &ri;
    pi.stageCount = 2;
    pi.pStages = stages;
    pi.pVertexInputState = &vi;
    pi.pInputAssemblyState = &ia;
    pi.pViewportState = &vp;
    pi.pRasterizationState = &rs;
    pi.pMultisampleState = &ms;
    pi.pColorBlendState = &cb;
    pi.pDynamicState = &ds;
    pi.layout = w->layout;
    // A missing shader module skips the creation. Either way the modules can go afterwards, as a
    // finished pipeline does not need them.
    const bool ok = vs && fs && vkCreateGraphicsPipelines(dev, VK_NULL_HANDLE, 1, &pi, nullptr, &w->pipeline) == VK_SUCCESS;
    if (vs) vkDestroyShaderModule(dev, vs, nullptr);
    if (fs) vkDestroyShaderModule(dev, fs, nullptr);
    w->pipeline_format = ok ? w->format : VK_FORMAT_UNDEFINED;
    return ok;
}

// The command pool, sync objects, set layout, pipeline layout, samplers and
// the descriptor sets of the slots.
bool make_fixed(mtl_vk_window* w) {
    // Runs once for a window, and nothing in it depends on the window's size or format. On failure
    // it returns at once and leaves what it has made in w, where release_all frees the handles
    // that are not null.
    VkDevice dev = w->vk.device;
    auto pi = vk_info<VkCommandPoolCreateInfo>(VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO);
    // Lets begin reset the one command buffer by itself and record it again for each present.
    pi.flags = VK_COMMAND_POOL_CREATE_RESET_COMMAND_BUFFER_BIT;
    pi.queueFamilyIndex = w->vk.family;
    if (vkCreateCommandPool(dev, &pi, nullptr, &w->pool) != VK_SUCCESS) return false;
    auto ai = vk_info<VkCommandBufferAllocateInfo>(VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO);
    ai.commandPool = w->pool;
    ai.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
    ai.commandBufferCount = 1;
    if (vkAllocateCommandBuffers(dev, &ai, &w->cmd) != VK_SUCCESS) return false;
    // Created unsignalled; in_flight keeps wait_idle from waiting on it before the first submit.
    auto fi = vk_info<VkFenceCreateInfo>(VK_STRUCTURE_TYPE_FENCE_CREATE_INFO);
    if (vkCreateFence(dev, &fi, nullptr, &w->fence) != VK_SUCCESS) return false;
    auto si = vk_info<VkSemaphoreCreateInfo>(VK_STRUCTURE_TYPE_SEMAPHORE_CREATE_INFO);
    if (vkCreateSemaphore(dev, &si, nullptr, &w->acquired) != VK_SUCCESS) return false;
    VkDescriptorSetLayoutBinding b{};
    b.binding = 0;
    b.descriptorType = VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER;
    b.descriptorCount = 1;
    b.stageFlags = VK_SHADER_STAGE_FRAGMENT_BIT;
    auto li = vk_info<VkDescriptorSetLayoutCreateInfo>(VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO);
    li.bindingCount = 1;
    li.pBindings = &b;
    if (vkCreateDescriptorSetLayout(dev, &li, nullptr, &w->set_layout) != VK_SUCCESS) return false;
    // One range seen by both stages. vkCmdPushConstants in record_scene must name the same two
    // stages.
    VkPushConstantRange pc{VK_SHADER_STAGE_VERTEX_BIT | VK_SHADER_STAGE_FRAGMENT_BIT, 0, sizeof(push_place)};
    auto pli = vk_info<VkPipelineLayoutCreateInfo>(VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO);
    pli.setLayoutCount = 1;
    pli.pSetLayouts = &w->set_layout;
    pli.pushConstantRangeCount = 1;
    pli.pPushConstantRanges = &pc;
    if (vkCreatePipelineLayout(dev, &pli, nullptr, &w->layout) != VK_SUCCESS) return false;
    // The index is the filter number bind_filter takes: 0 nearest, 1 linear.
    for (int i = 0; i < 2; i++) {
        auto smi = vk_info<VkSamplerCreateInfo>(VK_STRUCTURE_TYPE_SAMPLER_CREATE_INFO);
        smi.magFilter = smi.minFilter = i ? VK_FILTER_LINEAR : VK_FILTER_NEAREST;
        // At a picture's border, linear filtering repeats the edge pixel and does not blend in the
        // opposite side.
        smi.addressModeU = smi.addressModeV = smi.addressModeW = VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE;
        if (vkCreateSampler(dev, &smi, nullptr, &w->samplers[i]) != VK_SUCCESS) return false;
    }
    // Room for exactly one set of one sampler per slot. The sets are never freed one by one; they
    // go with the pool.
    VkDescriptorPoolSize ps{VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, MTL_VK_SLOTS};
    auto dpi = vk_info<VkDescriptorPoolCreateInfo>(VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO);
    dpi.maxSets = MTL_VK_SLOTS;
    dpi.poolSizeCount = 1;
    dpi.pPoolSizes = &ps;
    if (vkCreateDescriptorPool(dev, &dpi, nullptr, &w->descriptors) != VK_SUCCESS) return false;
    for (slot_state& s : w->slots) {
        auto dsa = vk_info<VkDescriptorSetAllocateInfo>(VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO);
        dsa.descriptorPool = w->descriptors;
        dsa.descriptorSetCount = 1;
        dsa.pSetLayouts = &w->set_layout;
        if (vkAllocateDescriptorSets(dev, &dsa, &s.set) != VK_SUCCESS) return false;
    }
    return true;
}

// --- Swapchain ------------------------------------------------------------------------

void drop_swapchain_parts(mtl_vk_window* w) {
    // Frees what was made for each swapchain image. The images themselves belong to the swapchain,
    // so they are just forgotten, and the swapchain is left to the caller, who must destroy it
    // after this since the views refer to its images. The queue must be idle.
    VkDevice dev = w->vk.device;
    for (VkImageView v : w->views) vkDestroyImageView(dev, v, nullptr);
    for (VkSemaphore s : w->rendered) vkDestroySemaphore(dev, s, nullptr);
    w->views.clear();
    w->rendered.clear();
    w->images.clear();
}

// Looks for BGRA first and RGBA second, whatever order the surface lists them in: a list of
// B8G8R8A8_SRGB then R8G8B8A8_UNORM yields the second entry. With neither present the first listed
// format is taken, and an empty list gives VK_FORMAT_UNDEFINED, which build_swapchain refuses.
VkSurfaceFormatKHR choose_format(mtl_vk_window* w) {
    uint32_t n = 0;
    vkGetPhysicalDeviceSurfaceFormatsKHR(w->vk.phys, w->surface, &n, nullptr);
    std::vector<VkSurfaceFormatKHR> f(n);
    vkGetPhysicalDeviceSurfaceFormatsKHR(w->vk.phys, w->surface, &n, f.data());
    // The frame's bytes go to the window as they are: a UNORM format.
    for (VkFormat want : {VK_FORMAT_B8G8R8A8_UNORM, VK_FORMAT_R8G8B8A8_UNORM})
        for (const VkSurfaceFormatKHR& s : f)
            if (s.format == want) return s;
    return n ? f[0] : VkSurfaceFormatKHR{VK_FORMAT_UNDEFINED, VK_COLOR_SPACE_SRGB_NONLINEAR_KHR};
}

// A swapchain of the window's current size; false for a window of size 0
// (minimised) or a failure. The old swapchain is handed over and freed.
bool build_swapchain(mtl_vk_window* w, const VkSurfaceCapabilitiesKHR& caps, uint32_t want_w, uint32_t want_h) {
    VkDevice dev = w->vk.device;
    VkExtent2D ext = caps.currentExtent;
    // This special width means the surface has no size of its own and takes the swapchain's, so
    // the caller's size is used, held within the surface's limits.
    if (ext.width == 0xFFFFFFFFu) {
        ext.width = std::clamp(want_w, caps.minImageExtent.width, caps.maxImageExtent.width);
        ext.height = std::clamp(want_h, caps.minImageExtent.height, caps.maxImageExtent.height);
    }
    // These early returns leave the old swapchain and the rebuild flag as they were, so a later
    // present tries again.
    if (!ext.width || !ext.height) return false;
    const VkSurfaceFormatKHR format = choose_format(w);
    if (format.format == VK_FORMAT_UNDEFINED) return false;
    // One image above the minimum, so an acquire need not wait for the window system to give one
    // back. A minimum of 2 asks for 3, cut to 2 if the maximum is 2; a maximum of 0 means there is
    // no limit.
    uint32_t count = std::max(caps.minImageCount + 1, 2u);
    if (caps.maxImageCount) count = std::min(count, caps.maxImageCount);
    auto si = vk_info<VkSwapchainCreateInfoKHR>(VK_STRUCTURE_TYPE_SWAPCHAIN_CREATE_INFO_KHR);
    si.surface = w->surface;
    si.minImageCount = count;
    si.imageFormat = format.format;
    si.imageColorSpace = format.colorSpace;
    si.imageExtent = ext;
    si.imageArrayLayers = 1;
    si.imageUsage = VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT;
    si.imageSharingMode = VK_SHARING_MODE_EXCLUSIVE;
    si.preTransform = caps.currentTransform;
    si.compositeAlpha = VK_COMPOSITE_ALPHA_OPAQUE_BIT_KHR;
    // Without opaque support, x & -x keeps the lowest supported bit, since exactly one may be
    // given: 0b1100 becomes 0b0100.
    if (!(caps.supportedCompositeAlpha & si.compositeAlpha))
        si.compositeAlpha = (VkCompositeAlphaFlagBitsKHR)(caps.supportedCompositeAlpha & -caps.supportedCompositeAlpha);
    // FIFO is the one mode Vulkan requires of every surface that can be presented to, so it needs
    // no query.
    si.presentMode = VK_PRESENT_MODE_FIFO_KHR;
    si.clipped = VK_TRUE;
    // Passing the old swapchain retires it even if the creation fails, so it is destroyed below in
    // both cases.
    si.oldSwapchain = w->swapchain;
    VkSwapchainKHR made = VK_NULL_HANDLE;
    {
        // The old swapchain's images may still wait on the queue.
        std::lock_guard<std::mutex> q(mtl_vk_queue_mutex());
        vkQueueWaitIdle(w->vk.queue);
    }
    const VkResult r = vkCreateSwapchainKHR(dev, &si, nullptr, &made);
    drop_swapchain_parts(w);
    if (w->swapchain) {
        vkDestroySwapchainKHR(dev, w->swapchain, nullptr);
        // Counts replacements; the window's first swapchain is not one.
        w->counts.rebuilds++;
    }
    w->swapchain = r == VK_SUCCESS ? made : VK_NULL_HANDLE;
    if (!w->swapchain) return false;
    // Must be set before the views are made and before make_pipeline, which both read it.
    w->format = format.format;
    w->extent = ext;
    uint32_t n = 0;
    vkGetSwapchainImagesKHR(dev, w->swapchain, &n, nullptr);
    w->images.resize(n);
    vkGetSwapchainImagesKHR(dev, w->swapchain, &n, w->images.data());
    for (VkImage img : w->images) {
        auto vi = vk_info<VkImageViewCreateInfo>(VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO);
        vi.image = img;
        vi.viewType = VK_IMAGE_VIEW_TYPE_2D;
        vi.format = w->format;
        vi.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
        VkImageView v = VK_NULL_HANDLE;
        vkCreateImageView(dev, &vi, nullptr, &v);
        w->views.push_back(v);
        auto smi = vk_info<VkSemaphoreCreateInfo>(VK_STRUCTURE_TYPE_SEMAPHORE_CREATE_INFO);
        VkSemaphore s = VK_NULL_HANDLE;
        vkCreateSemaphore(dev, &smi, nullptr, &s);
        w->rendered.push_back(s);
    }
    w->counts.width = ext.width;
    w->counts.height = ext.height;
    w->rebuild = false;
    return make_pipeline(w);
}

// --- Pictures -------------------------------------------------------------------------

void free_image(mtl_vk_window* w, slot_state& s) {
    VkDevice dev = w->vk.device;
    if (s.view) vkDestroyImageView(dev, s.view, nullptr);
    if (s.image) vkDestroyImage(dev, s.image, nullptr);
    if (s.image_mem) vkFreeMemory(dev, s.image_mem, nullptr);
    s.view = VK_NULL_HANDLE;
    s.image = VK_NULL_HANDLE;
    s.image_mem = VK_NULL_HANDLE;
    s.image_w = s.image_h = 0;
    // The set still names the destroyed view, so this forces bind_filter to write it again for the
    // next image.
    s.filter = -1;
}

// Resetting the size to 0 is what makes the next stage call create a new buffer. As with
// free_image, no submitted copy may still be reading it.
void free_staging(mtl_vk_window* w, slot_state& s) {
    VkDevice dev = w->vk.device;
    if (s.staging) vkDestroyBuffer(dev, s.staging, nullptr);
    if (s.staging_mem) vkFreeMemory(dev, s.staging_mem, nullptr);
    s.staging = VK_NULL_HANDLE;
    s.staging_mem = VK_NULL_HANDLE;
    s.staging_map = nullptr;
    s.staging_size = 0;
}

// Copies the picture into the slot's staging buffer (rows packed).
bool stage(mtl_vk_window* w, slot_state& s, const mtl_vk_picture& p) {
    // Widened to 64 bits before multiplying. A 1920 by 1080 picture takes 1920 * 1080 * 4 =
    // 8294400 bytes.
    const VkDeviceSize size = (VkDeviceSize)p.width * p.height * 4;
    if (!size || p.pitch < p.width * 4) return false;
    // The buffer grows but never shrinks: a smaller picture reuses it, and width and height tell
    // how much of it counts.
    if (s.staging_size < size) {
        free_staging(w, s);
        auto bi = vk_info<VkBufferCreateInfo>(VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO);
        bi.size = size;
        bi.usage = VK_BUFFER_USAGE_TRANSFER_SRC_BIT;
        if (vkCreateBuffer(w->vk.device, &bi, nullptr, &s.staging) != VK_SUCCESS) return false;
        VkMemoryRequirements r;
        vkGetBufferMemoryRequirements(w->vk.device, s.staging, &r);
        // Coherent memory makes the writes below visible to the device without a flush. The chain
        // stops at the first failure, and free_staging then frees what had been made so far.
        if (!allocate(w, r, VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT,
                      &s.staging_mem) ||
            vkBindBufferMemory(w->vk.device, s.staging, s.staging_mem, 0) != VK_SUCCESS ||
            vkMapMemory(w->vk.device, s.staging_mem, 0, VK_WHOLE_SIZE, 0, (void**)&s.staging_map) != VK_SUCCESS) {
            free_staging(w, s);
            return false;
        }
        s.staging_size = size;
    }
    // Rows are packed because record_upload copies with no row length given. A picture 100 wide
    // with a pitch of 512 has 400 bytes taken from each row: row 2 is read at 1024 and written at
    // 800.
    const size_t row = (size_t)p.width * 4;
    if (p.pitch == row) {
        memcpy(s.staging_map, p.pixels, (size_t)size);
    } else {
        for (uint32_t y = 0; y < p.height; y++) memcpy(s.staging_map + y * row, p.pixels + (size_t)y * p.pitch, row);
    }
    s.width = p.width;
    s.height = p.height;
    s.format = p.bgra ? VK_FORMAT_B8G8R8A8_UNORM : VK_FORMAT_R8G8B8A8_UNORM;
    s.opaque = p.opaque;
    // Stays set over presents that are not shown. A newer picture simply overwrites the staging
    // buffer, so just the latest is uploaded.
    s.pending = true;
    return true;
}

// Moves a single-level, single-layer colour image from one layout to another and orders the
// accesses around the change. One queue does all the work, so no ownership passes between queue
// families.
void image_barrier(VkCommandBuffer cb, VkImage img, VkImageLayout from, VkImageLayout to, VkAccessFlags src_access,
                   VkAccessFlags dst_access, VkPipelineStageFlags src_stage, VkPipelineStageFlags dst_stage) {
    auto ib = vk_info<VkImageMemoryBarrier>(VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER);
    ib.srcAccessMask = src_access;
    ib.dstAccessMask = dst_access;
    ib.oldLayout = from;
    ib.newLayout = to;
    ib.srcQueueFamilyIndex = ib.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    ib.image = img;
    ib.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
    vkCmdPipelineBarrier(cb, src_stage, dst_stage, 0, 0, nullptr, 0, nullptr, 1, &ib);
}

// Records the copy of a pending picture into its image, made anew when
// its size or format changed.
bool record_upload(mtl_vk_window* w, slot_state& s) {
    VkDevice dev = w->vk.device;
    // Needs w->cmd recording and must come before vkCmdBeginRendering, as copies are not allowed
    // inside a rendering pass. On failure the slot has no image and stays pending: the scene is
    // drawn without it and the next upload tries again.
    if (!s.image || s.image_w != s.width || s.image_h != s.height || s.image_format != s.format) {
        // The old image can be destroyed here because the present waited for the fence of the last
        // commands that sampled it.
        free_image(w, s);
        auto ii = vk_info<VkImageCreateInfo>(VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO);
        ii.imageType = VK_IMAGE_TYPE_2D;
        ii.format = s.format;
        ii.extent = {s.width, s.height, 1};
        ii.mipLevels = 1;
        ii.arrayLayers = 1;
        ii.samples = VK_SAMPLE_COUNT_1_BIT;
        ii.tiling = VK_IMAGE_TILING_OPTIMAL;
        ii.usage = VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT;
        ii.initialLayout = VK_IMAGE_LAYOUT_UNDEFINED;
        if (vkCreateImage(dev, &ii, nullptr, &s.image) != VK_SUCCESS) return false;
        VkMemoryRequirements r;
        vkGetImageMemoryRequirements(dev, s.image, &r);
        if (!allocate(w, r, VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT, &s.image_mem) ||
            vkBindImageMemory(dev, s.image, s.image_mem, 0) != VK_SUCCESS) {
            free_image(w, s);
            return false;
        }
        auto vi = vk_info<VkImageViewCreateInfo>(VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO);
        vi.image = s.image;
        vi.viewType = VK_IMAGE_VIEW_TYPE_2D;
        vi.format = s.format;
        vi.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
        if (vkCreateImageView(dev, &vi, nullptr, &s.view) != VK_SUCCESS) {
            free_image(w, s);
            return false;
        }
        s.image_w = s.width;
        s.image_h = s.height;
        s.image_format = s.format;
        // A new image has no contents to keep, hence the undefined old layout and no access to
        // wait for.
        image_barrier(w->cmd, s.image, VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 0,
                      VK_ACCESS_TRANSFER_WRITE_BIT, VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT);
    } else {
        // A reused image was left in the shader-read layout by its last upload; that layout is
        // named here as the old one.
        image_barrier(w->cmd, s.image, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
                      VK_ACCESS_SHADER_READ_BIT, VK_ACCESS_TRANSFER_WRITE_BIT, VK_PIPELINE_STAGE_FRAGMENT_SHADER_BIT,
                      VK_PIPELINE_STAGE_TRANSFER_BIT);
    }
    // Row length and image height stay 0, which tells Vulkan the rows are tightly packed, as stage
    // wrote them.
    VkBufferImageCopy rg{};
    rg.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
    rg.imageExtent = {s.width, s.height, 1};
    vkCmdCopyBufferToImage(w->cmd, s.staging, s.image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &rg);
    // Makes the copied pixels visible to the fragment shader that samples them later in the same
    // command buffer.
    image_barrier(w->cmd, s.image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL,
                  VK_ACCESS_TRANSFER_WRITE_BIT, VK_ACCESS_SHADER_READ_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT,
                  VK_PIPELINE_STAGE_FRAGMENT_SHADER_BIT);
    s.pending = false;
    return true;
}

// Points the slot's set at its image with the sampler its place needs.
void bind_filter(mtl_vk_window* w, slot_state& s, int filter) {
    // Writing a set is allowed only while no submitted commands use it, and it must happen before
    // the set is bound in the current recording. The fence wait at the start of a present and the
    // call order in record_scene see to both; the early return saves the write when nothing
    // changed.
    if (s.filter == filter) return;
    VkDescriptorImageInfo ii{w->samplers[filter], s.view, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL};
    auto wr = vk_info<VkWriteDescriptorSet>(VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET);
    wr.dstSet = s.set;
    wr.descriptorCount = 1;
    wr.descriptorType = VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER;
    wr.pImageInfo = &ii;
    vkUpdateDescriptorSets(w->vk.device, 1, &wr, 0, nullptr);
    s.filter = filter;
}

// --- One present ------------------------------------------------------------------------

bool begin(mtl_vk_window* w) {
    // Needs the last submission finished, since a command buffer still executing must not be
    // reset.
    vkResetCommandBuffer(w->cmd, 0);
    auto bi = vk_info<VkCommandBufferBeginInfo>(VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO);
    bi.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
    return vkBeginCommandBuffer(w->cmd, &bi) == VK_SUCCESS;
}

// Draws the scene onto swapchain image `index`, after any uploads recorded in the same command
// buffer. Slots are drawn in index order, so a higher slot blends over a lower one.
void record_scene(mtl_vk_window* w, const mtl_vk_scene& scene, uint32_t index) {
    VkCommandBuffer cb = w->cmd;
    VkImage target = w->images[index];
    // The undefined old layout drops the image's former contents, which the clear would overwrite
    // anyway. The source stage matches the one submit waits at for the acquire semaphore, so the
    // layout does not change before the image has really been acquired.
    image_barrier(cb, target, VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL, 0,
                  VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT, VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT,
                  VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT);
    auto att = vk_info<VkRenderingAttachmentInfo>(VK_STRUCTURE_TYPE_RENDERING_ATTACHMENT_INFO);
    att.imageView = w->views[index];
    att.imageLayout = VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL;
    att.loadOp = VK_ATTACHMENT_LOAD_OP_CLEAR;
    att.storeOp = VK_ATTACHMENT_STORE_OP_STORE;
    att.clearValue.color = {{0, 0, 0, 1}};
    auto ri = vk_info<VkRenderingInfo>(VK_STRUCTURE_TYPE_RENDERING_INFO);
    ri.renderArea = {{0, 0}, w->extent};
    ri.layerCount = 1;
    ri.colorAttachmentCount = 1;
    ri.pColorAttachments = &att;
    vkCmdBeginRendering(cb, &ri);
    VkViewport vp{0, 0, (float)w->extent.width, (float)w->extent.height, 0, 1};
    VkRect2D sc{{0, 0}, w->extent};
    vkCmdSetViewport(cb, 0, 1, &vp);
    vkCmdSetScissor(cb, 0, 1, &sc);
    vkCmdBindPipeline(cb, VK_PIPELINE_BIND_POINT_GRAPHICS, w->pipeline);
    // Places are in the scene's pixels; the swapchain may already have the
    // window's next size, so they are given to the rasteriser as fractions.
    const double sw = scene.width ? scene.width : w->extent.width, sh = scene.height ? scene.height : w->extent.height;
    for (int i = 0; i < MTL_VK_SLOTS; i++) {
        slot_state& s = w->slots[i];
        const mtl_vk_place& p = scene.place[i];
        // A slot without a view has had no successful upload yet, or lost its image when the last
        // one failed.
        if (!p.shown || !s.view || p.width <= 0 || p.height <= 0) continue;
        // Nearest is used only when each picture pixel lands on one window pixel: scene and
        // swapchain of equal size, place of the image's size, and whole-number position. An offset
        // of 10.5 or a swapchain one pixel wider than the scene selects linear.
        const bool exact = sw == w->extent.width && sh == w->extent.height && p.width == s.image_w &&
                           p.height == s.image_h && p.x == std::floor(p.x) && p.y == std::floor(p.y);
        bind_filter(w, s, exact ? 0 : 1);
        // Maps scene pixels to clip space. In a scene 1280 wide, a place at x 320 with width 640
        // gets 320 / 1280 * 2 - 1 = -0.5 on the left and 960 / 1280 * 2 - 1 = 0.5 on the right,
        // whatever the swapchain's size.
        push_place pc{{(float)(p.x / sw * 2 - 1), (float)(p.y / sh * 2 - 1), (float)((p.x + p.width) / sw * 2 - 1),
                       (float)((p.y + p.height) / sh * 2 - 1)},
                      s.opaque ? 1.0f : 0.0f};
        vkCmdBindDescriptorSets(cb, VK_PIPELINE_BIND_POINT_GRAPHICS, w->layout, 0, 1, &s.set, 0, nullptr);
        vkCmdPushConstants(cb, w->layout, VK_SHADER_STAGE_VERTEX_BIT | VK_SHADER_STAGE_FRAGMENT_BIT, 0, sizeof pc, &pc);
        // Four vertices of a triangle strip make the quad.
        vkCmdDraw(cb, 4, 1, 0, 0);
    }
    vkCmdEndRendering(cb);
    // Presenting requires this layout. No later access is named because the present waits on the
    // semaphore the submission signals.
    image_barrier(cb, target, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL, VK_IMAGE_LAYOUT_PRESENT_SRC_KHR,
                  VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT, 0, VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT,
                  VK_PIPELINE_STAGE_BOTTOM_OF_PIPE_BIT);
}

// Ends the recording and hands it to the queue. Without an image, as from upload_only, no
// semaphore is waited on or signalled and index is not used.
bool submit(mtl_vk_window* w, bool with_image, uint32_t index) {
    vkEndCommandBuffer(w->cmd);
    auto sub = vk_info<VkSubmitInfo>(VK_STRUCTURE_TYPE_SUBMIT_INFO);
    const VkPipelineStageFlags wait_stage = VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT;
    sub.commandBufferCount = 1;
    sub.pCommandBuffers = &w->cmd;
    if (with_image) {
        sub.waitSemaphoreCount = 1;
        sub.pWaitSemaphores = &w->acquired;
        sub.pWaitDstStageMask = &wait_stage;
        sub.signalSemaphoreCount = 1;
        sub.pSignalSemaphores = &w->rendered[index];
    }
    // A fence must be unsignalled when submitted; the wait before recording made sure no earlier
    // submission still uses it.
    vkResetFences(w->vk.device, 1, &w->fence);
    // The executor holds this mutex for a whole play, so a present can block here until the play
    // ends.
    std::lock_guard<std::mutex> q(mtl_vk_queue_mutex());
    if (vkQueueSubmit(w->vk.queue, 1, &sub, w->fence) != VK_SUCCESS) return false;
    // Set only on success: after a failed submit the fence would never signal and the next wait
    // would hang.
    w->in_flight = true;
    return true;
}

// Copies what is pending into the images without presenting (for a
// swapchain that gave no image), so the pictures stay current.
void upload_only(mtl_vk_window* w) {
    bool any = false;
    for (slot_state& s : w->slots) any = any || s.pending;
    // With nothing pending there is no submission at all.
    if (!any || !begin(w)) return;
    for (slot_state& s : w->slots)
        if (s.pending) record_upload(w, s);
    submit(w, false, 0);
}

// Frees whatever the window holds, also after a make_fixed that stopped halfway, hence the null
// checks. The command buffer and the descriptor sets go with their pools.
void release_all(mtl_vk_window* w) {
    VkDevice dev = w->vk.device;
    if (!dev) return;
    wait_idle(w);
    {
        // The fence covers the last submission but not its presentation, so the queue is drained
        // as well.
        std::lock_guard<std::mutex> q(mtl_vk_queue_mutex());
        vkQueueWaitIdle(w->vk.queue);
    }
    for (slot_state& s : w->slots) {
        free_image(w, s);
        free_staging(w, s);
    }
    drop_swapchain_parts(w);
    if (w->swapchain) vkDestroySwapchainKHR(dev, w->swapchain, nullptr);
    if (w->pipeline) vkDestroyPipeline(dev, w->pipeline, nullptr);
    if (w->layout) vkDestroyPipelineLayout(dev, w->layout, nullptr);
    if (w->set_layout) vkDestroyDescriptorSetLayout(dev, w->set_layout, nullptr);
    if (w->descriptors) vkDestroyDescriptorPool(dev, w->descriptors, nullptr);
    for (VkSampler s : w->samplers)
        if (s) vkDestroySampler(dev, s, nullptr);
    if (w->acquired) vkDestroySemaphore(dev, w->acquired, nullptr);
    if (w->fence) vkDestroyFence(dev, w->fence, nullptr);
    if (w->pool) vkDestroyCommandPool(dev, w->pool, nullptr);
    // Comes after the swapchain, which must not outlive its surface.
    if (w->surface) vkDestroySurfaceKHR(w->vk.instance, w->surface, nullptr);
}

// Cuts the text to fit and ends it with a zero; a caller that wants no reason may pass null or
// size 0.
void say(char* why, size_t size, const char* text) {
    if (why && size) snprintf(why, size, "%s", text);
}

}  // namespace

// Checks device, swapchain support and extensions before it calls `make`, so those failures leave
// nothing to undo. On failure it returns null with a reason in `why`. No swapchain is made here;
// the first shown present builds it.
mtl_vk_window* mtl_vk_window_create(mtl_vk_make_surface_fn make, void* user, const char* const* needed,
                                    uint32_t needed_count, char* why, size_t why_size) {
    mtl_vk_shared vk;
    if (!mtl_vk_shared_of(&vk)) return say(why, why_size, "no Vulkan device"), nullptr;
    if (!vk.swapchain) return say(why, why_size, "the Vulkan device makes no swapchains"), nullptr;
    for (uint32_t i = 0; i < needed_count; i++) {
        bool have = false;
        for (const char* e : vk.window_extensions) have = have || strcmp(e, needed[i]) == 0;
        if (!have) {
            char text[160];
            snprintf(text, sizeof text, "the Vulkan instance lacks %s", needed[i]);
            return say(why, why_size, text), nullptr;
        }
    }
    mtl_vk_window* w = new mtl_vk_window;
    w->vk = vk;
    uint64_t surface = 0;
    if (!make(user, (void*)vk.instance, &surface) || !surface) {
        say(why, why_size, "the window's Vulkan surface could not be made");
        // Nothing of Vulkan belongs to the window yet, so a plain delete is enough; later failures
        // go through release_all.
        delete w;
        return nullptr;
    }
    // From here the window owns the surface and release_all destroys it.
    w->surface = (VkSurfaceKHR)surface;
    VkBool32 can = VK_FALSE;
    // The shared queue also does the presenting, so its family must be able to present to this
    // very surface.
    vkGetPhysicalDeviceSurfaceSupportKHR(vk.phys, vk.family, w->surface, &can);
    if (!can || !make_fixed(w)) {
        say(why, why_size, can ? "the window presenter could not be set up" : "the queue cannot present to the window");
        release_all(w);
        delete w;
        return nullptr;
    }
    return w;
}

void mtl_vk_window_destroy(mtl_vk_window* w) {
    if (!w) return;
    {
        std::lock_guard<std::mutex> g(w->mu);
        release_all(w);
    }
    delete w;
}

// Stages the scene's new pictures and, if `show` is set, draws and presents them. True means a
// frame was handed to the window system. False does not mean the pictures were lost: when not
// shown they stay staged for the next shown present.
bool mtl_vk_window_present(mtl_vk_window* w, const mtl_vk_scene* scene, bool show) {
    if (!w || !scene) return false;
    std::lock_guard<std::mutex> g(w->mu);
    // The staging buffers and images are free once the last present ended.
    wait_idle(w);
    for (int i = 0; i < MTL_VK_SLOTS; i++) {
        const mtl_vk_picture& p = scene->picture[i];
        // A null pixels pointer means the picture is unchanged, and the slot keeps what it has.
        // The pixels are copied, so the caller's memory is not read after the call.
        if (p.pixels && stage(w, w->slots[i], p) && i == MTL_VK_SLOT_GAME) w->new_game_picture = true;
    }
    if (!show || !scene->width || !scene->height) return false;
    // A lost image or a changed window: a new swapchain and the same scene
    // again, a few times at most.
    for (int attempt = 0; attempt < 4; attempt++) {
        // Does nothing on the first pass. After a present that came back out of date, the commands
        // of that attempt may still be running and must end before anything is rebuilt or
        // recorded.
        wait_idle(w);
        // The surface is asked only when the swapchain may not fit it (a
        // round trip to the window system: a few milliseconds a frame);
        // the window's owner follows its size and the scene's says it.
        VkSurfaceCapabilitiesKHR caps{};
        bool resized = false;
        if (!w->swapchain || w->rebuild || scene->width != w->extent.width || scene->height != w->extent.height) {
            if (vkGetPhysicalDeviceSurfaceCapabilitiesKHR(w->vk.phys, w->surface, &caps) != VK_SUCCESS) return false;
            const VkExtent2D want = caps.currentExtent.width != 0xFFFFFFFFu ? caps.currentExtent
                                                                             : VkExtent2D{scene->width, scene->height};
            // The surface decides, not the scene. If the scene is already 1920 by 1080 while
            // surface and swapchain are both 1280 by 720, nothing is rebuilt and the scene is
            // drawn scaled to fit.
            resized = want.width != w->extent.width || want.height != w->extent.height;
        }
        // Each of the three conditions implies that the surface was asked above, so caps is filled
        // whenever build_swapchain reads it.
        if ((!w->swapchain || w->rebuild || resized) && !build_swapchain(w, caps, scene->width, scene->height)) {
            upload_only(w);
            return false;
        }
        uint32_t index = 0;
        // Waits at most one second, given in nanoseconds, so a window system that returns no
        // images cannot hold the caller forever.
        VkResult r = vkAcquireNextImageKHR(w->vk.device, w->swapchain, 1000000000ull, w->acquired, VK_NULL_HANDLE, &index);
        // No image was acquired and the semaphore was not signalled, so the next attempt can use
        // it again.
        if (r == VK_ERROR_OUT_OF_DATE_KHR) {
            w->rebuild = true;
            continue;
        }
        if (r != VK_SUCCESS && r != VK_SUBOPTIMAL_KHR) {
            if (!w->timeout_told) fprintf(stderr, "[window] the swapchain gave no image (%d); frames wait\n", (int)r);
            w->timeout_told = true;
            upload_only(w);
            return false;
        }
        // A suboptimal image is still a valid one and its semaphore will be signalled, so this
        // frame goes ahead and the rebuild waits for the next present.
        if (r == VK_SUBOPTIMAL_KHR) w->rebuild = true;
        if (!begin(w)) return false;
        // On a repeated attempt the slots are no longer pending; their images already hold the
        // pictures and are just drawn again.
        for (slot_state& s : w->slots)
            if (s.pending) record_upload(w, s);
        record_scene(w, *scene, index);
        if (!submit(w, true, index)) return false;
        auto pi = vk_info<VkPresentInfoKHR>(VK_STRUCTURE_TYPE_PRESENT_INFO_KHR);
        // Shows the image only after the drawing that signals this semaphore has finished.
        pi.waitSemaphoreCount = 1;
        pi.pWaitSemaphores = &w->rendered[index];
        pi.swapchainCount = 1;
        pi.pSwapchains = &w->swapchain;
        pi.pImageIndices = &index;
        {
            std::lock_guard<std::mutex> q(mtl_vk_queue_mutex());
            r = vkQueuePresentKHR(w->vk.queue, &pi);
        }
        if (r == VK_ERROR_OUT_OF_DATE_KHR) {
            // Not shown: the scene goes again onto the new swapchain.
            w->rebuild = true;
            continue;
        }
        if (r == VK_SUBOPTIMAL_KHR) w->rebuild = true;
        if (r != VK_SUCCESS && r != VK_SUBOPTIMAL_KHR) return false;
        // Counted once the present is accepted, so repeated attempts at one scene add a single
        // frame.
        w->counts.presents++;
        if (w->new_game_picture) w->counts.game_pictures++;
        w->new_game_picture = false;
        w->timeout_told = false;
        return true;
    }
    // Four attempts in a row found the swapchain out of date. The rebuild flag is still set, so
    // the next present starts with a new one.
    return false;
}

// Asks the surface for its present size. False, with the outputs untouched, for a null window, a
// failed query or a surface that leaves its size to the swapchain.
bool mtl_vk_window_extent(mtl_vk_window* w, uint32_t* width, uint32_t* height) {
    // The surface's capabilities need no lock of the presenter's.
    VkSurfaceCapabilitiesKHR caps{};
    if (!w || vkGetPhysicalDeviceSurfaceCapabilitiesKHR(w->vk.phys, w->surface, &caps) != VK_SUCCESS) return false;
    if (caps.currentExtent.width == 0xFFFFFFFFu) return false;
    *width = caps.currentExtent.width;
    *height = caps.currentExtent.height;
    return true;
}

// Returns a copy taken under the lock, so the numbers belong together; a null window gives zeros.
// The call can wait while a present is under way.
mtl_vk_window_counts mtl_vk_window_counts_of(mtl_vk_window* w) {
    if (!w) return {};
    std::lock_guard<std::mutex> g(w->mu);
    return w->counts;
}
