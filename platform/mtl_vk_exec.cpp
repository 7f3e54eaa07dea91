// The Vulkan executor: plays a command buffer's log on one Vulkan device.
//
// Every play walks its log once: each texture and buffer goes into an
// upload command buffer where the log first uses it, the commands into the
// play's command buffer (dynamic rendering for the passes, transfers for
// the blits). Both are submitted together, uploads first; the play waits
// for the fence and copies back what was written.
// Images stay in the general layout; a global barrier separates passes and
// transfers, so no per-image layout tracking is needed.
#include <malloc.h>
#include <vulkan/vulkan.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <tuple>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "platform/mtl_internal.h"
#include "platform/mtl_spirv.h"
#include "platform/mtl_vk.h"
#include "platform/mtl_vk_internal.h"

namespace {

// Descriptor sets: buffers, textures and samplers of each stage apart, so
// that glslang's shared numbers (t0 and s0 both binding 0) do not clash.
constexpr uint32_t SET_BUFFERS = 0, SET_TEXTURES = 1, SET_SAMPLERS = 2, SETS_PER_STAGE = 3, SET_COUNT = 6;
// Upper bound of the bindings in one set. It sizes set_buf and dyn_off in player and the arrays
// bind_sets has on the stack, so pipe_for refuses a pipeline with more.
constexpr uint32_t MAX_SET_BINDINGS = 32;

// One mapped host-visible buffer that arena() hands out from front to back. used is the first free
// byte; play() sets it back to 0, so spans of an earlier play must not be kept. size leaves out
// the 65536 bytes of slack the buffer has past it.
struct vk_chunk {
    VkBuffer buf;
    VkDeviceMemory mem;
    uint8_t* map;
    VkDeviceSize size, used;
};

// A piece of a chunk seen from both sides: buf and off for Vulkan commands, p for the CPU. It owns
// nothing and is good until the next play rewinds the arena. p is null for the shared zero buffer,
// so that span is for binding only.
struct vk_span {
    VkBuffer buf;
    VkDeviceSize off;
    uint8_t* p;
    VkDeviceSize size;
};

// One resource a shader declares, as reflect() finds it. set already counts the stage: a fragment
// texture has set 3 + 1 = 4. pipe_for may turn a uniform buffer's type into the dynamic kind in
// its own copy, while the module's list keeps the plain one.
struct vk_binding {
    uint32_t set, binding;
    VkDescriptorType type;
    uint32_t dim;    // images: SPIR-V Dim (1 2D, 2 3D, 3 cube)
    uint32_t count;  // array elements: Metal indices binding .. binding + count - 1
};

// Largest element count reflect() accepts for one binding; a longer array makes the whole module
// unusable.
constexpr uint32_t MAX_ARRAY = 32;

// A shader module ready for pipelines, kept by module_for until the process ends. entry is the
// name read from the SPIR-V itself, since that is the one pipeline creation has to be given.
struct vk_module {
    VkShaderModule mod;
    std::string entry;
    std::vector<vk_binding> binds;
    bool vertex_index;  // reads the vertex index
};

// A pipeline with what draws need to feed it. by_set is sorted by binding number without
// duplicates, and position i in by_set[s] is also position i in player's set_buf[s] and
// dyn_off[s].
struct vk_pipe {
    VkPipeline pipe;
    // One vertex buffer and no vertex index read: a draw may start its
    // vertices further into the bound buffer instead of binding it anew.
    int32_t shift_binding;
    // Bytes per vertex of the shifted binding. At 0 draw() leaves the shift unused, as it would
    // otherwise divide by it.
    uint32_t shift_stride;
    VkPipelineLayout layout;
    VkDescriptorSetLayout sets[SET_COUNT];
    std::vector<vk_binding> by_set[SET_COUNT];  // by binding number
};

// --- The command pool's heap ----------------------------------------------------------
//
// The driver allocates every recorded command from the command pool's
// allocator and frees them all at the next reset. While a play records,
// those allocations come from blocks that the next play reuses from the
// start; frees of them do nothing. Outside recording it is malloc. Every
// allocation carries a header: its size and where it came from.

struct cmd_heap {
    // Blocks are kept from play to play and not freed, so the list settles at what the largest
    // recording needed. block and used mark the first free byte.
    std::vector<std::pair<uint8_t*, size_t>> blocks;
    size_t block = 0, used = 0;
    // Set between start_recording and end_recording; heap_alloc goes by it to choose between the
    // blocks and malloc.
    bool recording = false;
};

// Sits directly in front of every pointer given to the driver. base tells heap_free what to do
// whatever the recording flag says by then: a malloc'd allocation is freed even during a
// recording, and one from a block is left alone even after it.
struct heap_header {
    size_t size;
    void* base;  // malloc's pointer; null in a block
};

void* heap_alloc(void* user, size_t size, size_t align, VkSystemAllocationScope) {
    cmd_heap* h = (cmd_heap*)user;
    // The header is read at p - 1, so p must be aligned for it too: an align of 1 is raised to
    // that of heap_header.
    if (align < alignof(heap_header)) align = alignof(heap_header);
    // Worst case: the header, up to align - 1 bytes of padding, then the data.
    size_t need = size + sizeof(heap_header) + align;
    if (!h->recording) {
        uint8_t* base = (uint8_t*)malloc(need);
        if (!base) return nullptr;
        // Rounds up past the header. Example with a 16-byte header: base 4096 and align 16 give
        // (4096 + 16 + 15) / 16 * 16 = 4112, which leaves bytes 4096 to 4111 for the header.
        uint8_t* p = (uint8_t*)(((uintptr_t)base + sizeof(heap_header) + align - 1) / align * align);
        ((heap_header*)p)[-1] = {size, base};
        return p;
    }
    // Tries the current block, then the next ones, then a new one. The rest of a block that was
    // too small for a request is skipped until a recording starts again from block 0.
    for (;; h->block++, h->used = 0) {
        if (h->block == h->blocks.size()) {
            // At least need bytes, so a new block holds the request that asked for it and the loop
            // ends in this same turn.
            size_t n = std::max<size_t>(4u << 20, need);
            uint8_t* b = (uint8_t*)malloc(n);
            if (!b) return nullptr;
            h->blocks.push_back({b, n});
        }
        auto [b, n] = h->blocks[h->block];
        uintptr_t at = ((uintptr_t)b + h->used + sizeof(heap_header) + align - 1) / align * align;
        if (at + size <= (uintptr_t)b + n) {
            h->used = at + size - (uintptr_t)b;
            ((heap_header*)at)[-1] = {size, nullptr};
            return (void*)at;
        }
    }
}

// Decides from the header alone, without the user pointer. Memory in a block comes back when
// start_recording rewinds the heap.
void heap_free(void*, void* p) {
    if (p && ((heap_header*)p)[-1].base) free(((heap_header*)p)[-1].base);
}

// Built on heap_alloc and heap_free, as blocks do not grow in place: a null old pointer is a plain
// allocation and a size of 0 a plain free.
void* heap_realloc(void* user, void* old, size_t size, size_t align, VkSystemAllocationScope scope) {
    if (!old) return heap_alloc(user, size, align, scope);
    if (!size) {
        heap_free(user, old);
        return nullptr;
    }
    void* p = heap_alloc(user, size, align, scope);
    // The old header gives the old size. The smaller of the two is copied, so neither a growing
    // nor a shrinking allocation is read or written past its end.
    if (p) memcpy(p, old, std::min(size, ((heap_header*)old)[-1].size));
    heap_free(user, old);
    return p;
}

// Everything that outlives a play: the device objects, the caches and the reusable memory.
// device() fills it once. After that mu has to be held by whoever records, as a play rewinds the
// arena, the heap and the descriptor pools and uses the one pair of command buffers.
struct vk_ctx {
    bool tried = false, ok = false;
    VkInstance inst = VK_NULL_HANDLE;
    VkDebugUtilsMessengerEXT messenger = VK_NULL_HANDLE;
    VkPhysicalDevice phys = VK_NULL_HANDLE;
    VkDevice dev = VK_NULL_HANDLE;
    VkQueue queue = VK_NULL_HANDLE;
    uint32_t family = 0;
    VkCommandPool pool = VK_NULL_HANDLE;
    VkCommandBuffer cmd = VK_NULL_HANDLE;
    VkCommandBuffer up = VK_NULL_HANDLE;  // a play's uploads, submitted ahead of cmd
    // The one fence, shared by make_dummies and submit_and_wait; each resets it just before it
    // submits.
    VkFence fence = VK_NULL_HANDLE;
    VkQueryPool queries = VK_NULL_HANDLE;
    VkPhysicalDeviceProperties props{};
    VkPhysicalDeviceMemoryProperties mem{};
    VkDeviceSize inline_align = 256;  // of inline bytes' copies
    mtl_vk_features feat{};
    std::mutex mu;  // one play at a time, and the queue's submissions
    std::vector<const char*> window_exts;  // instance extensions enabled for windows
    bool swapchain = false;                // VK_KHR_swapchain enabled
    // pool_alloc points at it and the driver calls back through that for as long as the pool
    // lives, so it must stay at its address.
    cmd_heap heap;
    VkAllocationCallbacks pool_alloc{};
    // Chunks before chunk_at were too full for some request of this play; arena() does not go back
    // to them until the next one.
    std::vector<vk_chunk> chunks;
    size_t chunk_at = 0;
    std::vector<VkDescriptorPool> dpools;
    size_t dpool_at = 0;
    // Cached by the layer's id rather than by pointer, as the pipelines are. Entries are not
    // removed here, so this relies on an id not being used again for another object.
    std::unordered_map<uint64_t, VkSampler> samplers;
    std::unordered_map<std::string, vk_module> modules;
    // Keyed by pipeline id, depth-stencil id (0 for none) and primitive. A std::map does not move
    // its values, which lets player hold a pointer to a vk_pipe while others are added.
    std::map<std::tuple<uint64_t, uint64_t, uint32_t>, vk_pipe> pipes;
    VkSampler dummy_sampler = VK_NULL_HANDLE;
    VkImage dummy_img[3] = {};
    VkDeviceMemory dummy_mem[3] = {};
    VkImageView dummy_view[3] = {};  // 2D, 3D, cube
    // 65536 zero bytes, bound in place of a buffer that is missing or whose offset lies past its
    // end.
    VkBuffer zero_buf = VK_NULL_HANDLE;
    VkDeviceMemory zero_mem = VK_NULL_HANDLE;
};

// Made on first use and never destroyed, so no Vulkan object is torn down while the process exits.
vk_ctx& ctx() {
    static auto* s_ctx = new vk_ctx();
    return *s_ctx;
}

// Called by the validation layer from inside other Vulkan calls. Only validation messages of
// warning or error level become a breach; returning VK_FALSE lets the call that caused the message
// go on.
VKAPI_ATTR VkBool32 VKAPI_CALL on_message(VkDebugUtilsMessageSeverityFlagBitsEXT sev,
                                          VkDebugUtilsMessageTypeFlagsEXT type,
                                          const VkDebugUtilsMessengerCallbackDataEXT* data, void*) {
    if ((sev & (VK_DEBUG_UTILS_MESSAGE_SEVERITY_WARNING_BIT_EXT | VK_DEBUG_UTILS_MESSAGE_SEVERITY_ERROR_BIT_EXT)) &&
        (type & VK_DEBUG_UTILS_MESSAGE_TYPE_VALIDATION_BIT_EXT))
        mtl_breach("vulkan: %s", data && data->pMessage ? data->pMessage : "?");
    return VK_FALSE;
}

// Callers take a negative result to mean that no memory type fits, and test it before they
// allocate.
int32_t memory_type(uint32_t bits, VkMemoryPropertyFlags want) { return mtl_vk_memory_type(ctx().mem, bits, want); }

// Makes a buffer with memory of its own, mapped for good. The memory is host-coherent, so CPU
// writes need no flush and GPU writes no invalidate. Without memory the buffer is destroyed again
// and false returned. map may be null when the caller needs no pointer.
bool new_buffer(VkDeviceSize size, VkBufferUsageFlags usage, VkBuffer* buf, VkDeviceMemory* mem, uint8_t** map) {
    vk_ctx& c = ctx();
    auto bi = vk_info<VkBufferCreateInfo>(VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO);
    bi.size = size;
    bi.usage = usage;
    if (vkCreateBuffer(c.dev, &bi, nullptr, buf) != VK_SUCCESS) return false;
    VkMemoryRequirements r;
    vkGetBufferMemoryRequirements(c.dev, *buf, &r);
    int32_t t = memory_type(r.memoryTypeBits,
                            VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT);
    auto ai = vk_info<VkMemoryAllocateInfo>(VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO);
    ai.allocationSize = r.size;
    // t may still be negative here; the test below then stops before ai is used.
    ai.memoryTypeIndex = (uint32_t)t;
    if (t < 0 || vkAllocateMemory(c.dev, &ai, nullptr, mem) != VK_SUCCESS) {
        vkDestroyBuffer(c.dev, *buf, nullptr);
        return false;
    }
    vkBindBufferMemory(c.dev, *buf, *mem, 0);
    void* p = nullptr;
    vkMapMemory(c.dev, *mem, 0, VK_WHOLE_SIZE, 0, &p);
    if (map) *map = (uint8_t*)p;
    return true;
}

// Host-visible bytes for this play: uploads, inline bytes, read-backs.
bool arena(VkDeviceSize size, VkDeviceSize align, vk_span* out) {
    vk_ctx& c = ctx();
    // An empty request still takes one byte, so that the span names a real place in a chunk.
    if (!size) size = 1;
    for (; c.chunk_at < c.chunks.size(); c.chunk_at++) {
        vk_chunk& k = c.chunks[c.chunk_at];
        // Rounds up: used 100 with align 16 gives 112. align must not be 0.
        VkDeviceSize at = (k.used + align - 1) / align * align;
        if (at + size <= k.size) {
            k.used = at + size;
            *out = {k.buf, at, k.map + at, size};
            return true;
        }
    }
    vk_chunk k{};
    // A request over 16 MiB gets a chunk of exactly its size; smaller ones share a chunk of 16
    // MiB.
    k.size = std::max<VkDeviceSize>(16u << 20, size);
    // Slack past the end: a dynamic uniform descriptor's 64 KiB range fits
    // at every offset handed out.
    if (!new_buffer(k.size + 65536,
                    VK_BUFFER_USAGE_TRANSFER_SRC_BIT | VK_BUFFER_USAGE_TRANSFER_DST_BIT |
                        VK_BUFFER_USAGE_UNIFORM_BUFFER_BIT | VK_BUFFER_USAGE_STORAGE_BUFFER_BIT |
                        VK_BUFFER_USAGE_VERTEX_BUFFER_BIT | VK_BUFFER_USAGE_INDEX_BUFFER_BIT,
                    &k.buf, &k.mem, &k.map))
        return false;
    // Offset 0 suits every alignment, so the first span of a chunk needs no rounding.
    k.used = size;
    c.chunks.push_back(k);
    c.chunk_at = c.chunks.size() - 1;
    *out = {k.buf, 0, k.map, size};
    return true;
}

// A format without a case becomes VK_FORMAT_UNDEFINED. pipe_for counts on that for colour slots,
// depth and stencil that a pipeline leaves unset.
VkFormat vk_format(mtl_pixel_format f) {
    switch (f) {
    case MTL_PF_R8_UNORM: return VK_FORMAT_R8_UNORM;
    case MTL_PF_R16_UNORM: return VK_FORMAT_R16_UNORM;
    case MTL_PF_RG8_UNORM: return VK_FORMAT_R8G8_UNORM;
    case MTL_PF_R32_FLOAT: return VK_FORMAT_R32_SFLOAT;
    case MTL_PF_RG16_UNORM: return VK_FORMAT_R16G16_UNORM;
    case MTL_PF_RG16_FLOAT: return VK_FORMAT_R16G16_SFLOAT;
    case MTL_PF_RGBA8_UNORM: return VK_FORMAT_R8G8B8A8_UNORM;
    case MTL_PF_BGRA8_UNORM: return VK_FORMAT_B8G8R8A8_UNORM;
    case MTL_PF_RGBA16_FLOAT: return VK_FORMAT_R16G16B16A16_SFLOAT;
    case MTL_PF_RGBA32_FLOAT: return VK_FORMAT_R32G32B32A32_SFLOAT;
    case MTL_PF_BC1_RGBA: return VK_FORMAT_BC1_RGBA_UNORM_BLOCK;
    case MTL_PF_BC2_RGBA: return VK_FORMAT_BC2_UNORM_BLOCK;
    case MTL_PF_BC3_RGBA: return VK_FORMAT_BC3_UNORM_BLOCK;
    case MTL_PF_BC7_RGBA_UNORM: return VK_FORMAT_BC7_UNORM_BLOCK;
    case MTL_PF_DEPTH32_FLOAT_STENCIL8: return VK_FORMAT_D32_SFLOAT_S8_UINT;
    default: return VK_FORMAT_UNDEFINED;
    }
}

// Such texels are 8 bytes in the layer's storage but two separate copies in Vulkan, so uploads,
// blits and downloads branch on this.
bool is_ds(mtl_pixel_format f) { return f == MTL_PF_DEPTH32_FLOAT_STENCIL8; }

// --- BC blocks to RGBA8, for a device without BC textures ----------------------------

void bc_colors(const uint8_t* b, bool four, uint8_t out[4][4]) {
    // Fills the palette of a block from its two RGB565 end points, stored low byte first. Example:
    // bytes 00 F8 1F 00 give c0 = 0xF800 (red) and c1 = 0x001F (blue).
    uint16_t c0 = (uint16_t)(b[0] | b[1] << 8), c1 = (uint16_t)(b[2] | b[3] << 8);
    auto expand = [](uint16_t c, uint8_t* o) {
        // Scales 5 or 6 bits to 0..255: 31 becomes 255, and 16 becomes 16 * 255 / 31 = 131.
        o[0] = (uint8_t)(((c >> 11) & 31) * 255 / 31);
        o[1] = (uint8_t)(((c >> 5) & 63) * 255 / 63);
        o[2] = (uint8_t)((c & 31) * 255 / 31);
        o[3] = 255;
    };
    expand(c0, out[0]);
    expand(c1, out[1]);
    for (int ch = 0; ch < 3; ch++) {
        // c0 > c1 means four colours: the red and blue above give (170, 0, 85) and (85, 0, 170)
        // between them. Otherwise there is one midpoint and a transparent black. BC2 and BC3 pass
        // four, as their colour blocks have no such second mode.
        if (four || c0 > c1) {
            out[2][ch] = (uint8_t)((2 * out[0][ch] + out[1][ch]) / 3);
            out[3][ch] = (uint8_t)((out[0][ch] + 2 * out[1][ch]) / 3);
        } else {
            out[2][ch] = (uint8_t)((out[0][ch] + out[1][ch]) / 2);
            out[3][ch] = 0;
        }
    }
    out[2][3] = 255;
    out[3][3] = (four || c0 > c1) ? 255 : 0;
}

void bc_alpha3(const uint8_t* b, uint8_t out[16]) {
    // Decodes the eight-byte alpha block of BC3: two end points, then sixteen 3-bit indices into
    // the eight values made from them.
    uint8_t a[8];
    a[0] = b[0];
    a[1] = b[1];
    // a[0] > a[1] gives six steps between the ends: 255 and 0 make a[2] = 6 * 255 / 7 = 218.
    // Otherwise there are four steps, and the last two values are fixed at 0 and 255: ends 0 and
    // 255 make a[2] = 255 / 5 = 51.
    for (int i = 2; i < 8; i++)
        a[i] = a[0] > a[1] ? (uint8_t)(((8 - i) * a[0] + (i - 1) * a[1]) / 7)
                           : i < 6 ? (uint8_t)(((6 - i) * a[0] + (i - 1) * a[1]) / 5) : (uint8_t)(i == 6 ? 0 : 255);
    // The 48 index bits do not fall on byte borders, so they are joined low byte first; texel 5
    // then uses bits 15 to 17.
    uint64_t bits = 0;
    for (int i = 0; i < 6; i++) bits |= (uint64_t)b[2 + i] << (8 * i);
    for (int i = 0; i < 16; i++) out[i] = a[(bits >> (3 * i)) & 7];
}

// One 4x4 block into RGBA8 texels at `dst`, rows `row` bytes apart.
// BC7 has no CPU decode here: its blocks read as transparent black.
void bc_block(mtl_pixel_format f, const uint8_t* b, uint8_t* dst, uint32_t row, uint32_t w, uint32_t h) {
    uint8_t px[16][4];
    if (f == MTL_PF_BC7_RGBA_UNORM) {
        for (uint32_t y = 0; y < 4 && y < h; y++) memset(dst + (size_t)y * row, 0, 4 * std::min(w, 4u));
        return;
    }
    // BC2 and BC3 blocks are 16 bytes, alpha in the first 8 and colour in the last 8; a BC1 block
    // is the 8 colour bytes alone.
    const uint8_t* color = f == MTL_PF_BC1_RGBA ? b : b + 8;
    uint8_t pal[4][4];
    bc_colors(color, f != MTL_PF_BC1_RGBA, pal);
    // Two bits a texel, row by row from the lowest: texel 5, the second of the second row, uses
    // bits 10 and 11.
    uint32_t idx = (uint32_t)(color[4] | color[5] << 8 | color[6] << 16 | (uint32_t)color[7] << 24);
    for (int i = 0; i < 16; i++) memcpy(px[i], pal[(idx >> (2 * i)) & 3], 4);
    // Four bits a texel, two texels a byte, low half first. Times 17 spreads 0..15 over 0..255: 8
    // becomes 136 and 15 becomes 255.
    if (f == MTL_PF_BC2_RGBA)
        for (int i = 0; i < 16; i++) px[i][3] = (uint8_t)(((b[i / 2] >> (4 * (i & 1))) & 15) * 17);
    if (f == MTL_PF_BC3_RGBA) {
        uint8_t a[16];
        bc_alpha3(b, a);
        for (int i = 0; i < 16; i++) px[i][3] = a[i];
    }
    // w and h are what is left of the level from this block on, so a block over the right or
    // bottom edge writes only the texels that exist.
    for (uint32_t y = 0; y < 4 && y < h; y++)
        for (uint32_t x = 0; x < 4 && x < w; x++) memcpy(dst + (size_t)y * row + 4 * x, px[y * 4 + x], 4);
}

// --- SPIR-V: sets apart, entry point, bindings ----------------------------------------------

bool reflect(std::vector<uint32_t>& w, uint32_t base, uint32_t model, vk_module* m) {
    // Walks the instructions once, gathering types, constants, variables and decorations by id,
    // then goes over the variables and gives each resource the set of its stage and kind. The
    // words are changed in place, so this must run before the shader module is made from them.
    // False means the module cannot be used.
    if (w.size() < 5 || w[0] != 0x07230203u) return false;
    struct var_info {
        uint32_t type = 0, sc = 0;
        // Position in w of the variable's set number, kept so that the number can be overwritten
        // below; -1 while none was seen.
        int64_t set_word = -1;
        uint32_t binding = 0;
        bool has_binding = false;
        bool block = false;
    };
    std::unordered_map<uint32_t, var_info> vars;
    std::unordered_map<uint32_t, std::vector<uint32_t>> types;  // id -> instruction words
    std::unordered_map<uint32_t, bool> buffer_block;
    std::unordered_map<uint32_t, uint32_t> constants;  // 32-bit integer constants by id
    for (size_t i = 5; i < w.size();) {
        uint32_t op = w[i] & 0xFFFF, len = w[i] >> 16;
        // A zero length would never advance and an overlong one would read past the end, so either
        // rejects the module.
        if (!len || i + len > w.size()) return false;
        // The first entry point of the wanted stage wins. Its name is a zero-ended string packed
        // into the words from the fourth on.
        if (op == 15 && len >= 4 && w[i + 1] == model && m->entry.empty())
            m->entry = (const char*)&w[i + 3];
        else if (op == 71 && len >= 3) {
            uint32_t id = w[i + 1], dec = w[i + 2];
            if (dec == 34 && len >= 4) vars[id].set_word = (int64_t)(i + 3);
            if (dec == 33 && len >= 4) {
                vars[id].binding = w[i + 3];
                vars[id].has_binding = true;
            }
            if (dec == 3) buffer_block[id] = true;
            if (dec == 11 && len >= 4 && (w[i + 3] == 42 || w[i + 3] == 5)) m->vertex_index = true;
        } else if (op == 43 && len == 4) {
            constants[w[i + 2]] = w[i + 3];
        } else if ((op >= 25 && op <= 30) || op == 32) {
            // Whole instructions are kept, because the operands needed later differ from type to
            // type.
            types[w[i + 1]].assign(w.begin() + (long)i, w.begin() + (long)(i + len));
        } else if (op == 59 && len >= 4) {
            var_info& v = vars[w[i + 2]];
            v.type = w[i + 1];
            v.sc = w[i + 3];
        }
        i += len;
    }
    if (m->entry.empty()) return false;
    for (auto& [id, v] : vars) {
        // Only variables with a set are resources; shader inputs and outputs have none and drop
        // out here.
        if (v.set_word < 0 || !v.type) continue;
        auto pt = types.find(v.type);
        if (pt == types.end() || (pt->second[0] & 0xFFFF) != 32) continue;
        // Goes from the pointer to what it points at, then peels off arrays, at most four deep,
        // and multiplies their lengths: 2 arrays of 4 give 8. A length that is no known constant
        // leaves the count as it is.
        uint32_t t = pt->second[3], count = 1;
        for (int k = 0; k < 4; k++) {
            auto it = types.find(t);
            if (it == types.end()) break;
            uint32_t op = it->second[0] & 0xFFFF;
            if (op != 28 && op != 29) break;
            if (op == 28 && it->second.size() > 3 && constants.count(it->second[3])) count *= constants[it->second[3]];
            t = it->second[2];
        }
        if (count > MAX_ARRAY) return false;
        auto it = types.find(t);
        if (it == types.end()) continue;
        const std::vector<uint32_t>& ty = it->second;
        uint32_t op = ty[0] & 0xFFFF;
        vk_binding b{};
        b.binding = v.binding;
        b.count = count;
        uint32_t kind;
        if (op == 25) {
            kind = SET_TEXTURES;
            b.dim = ty[3];
            b.type = ty.size() > 7 && ty[7] == 2 ? VK_DESCRIPTOR_TYPE_STORAGE_IMAGE : VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE;
        } else if (op == 26) {
            kind = SET_SAMPLERS;
            b.type = VK_DESCRIPTOR_TYPE_SAMPLER;
        } else if (op == 27) {
            kind = SET_TEXTURES;
            auto img = types.find(ty[2]);
            b.dim = img != types.end() ? img->second[3] : 1;
            b.type = VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER;
        } else if (op == 30) {
            kind = SET_BUFFERS;
            b.type = v.sc == 12 || buffer_block.count(t) ? VK_DESCRIPTOR_TYPE_STORAGE_BUFFER
                                                         : VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER;
        } else {
            continue;
        }
        // base is 0 for the vertex stage and 3 for the fragment stage, so one binding number used
        // in both stages, or by a texture and a sampler, ends up in different sets. The number
        // goes into the words too, since module and pipeline layout have to agree.
        b.set = base + kind;
        w[(size_t)v.set_word] = b.set;
        m->binds.push_back(b);
    }
    return true;
}

// With fast math off the module's float arithmetic is kept from contraction,
// the one part of the option Vulkan lets an application ask for.
const vk_module* module_for(const std::shared_ptr<const std::string>& src, const std::string& name,
                            mtl_function_stage stage, bool fast_math, mtl_error* error) {
    // Finds or builds the module of one function. The returned pointer stays good while more
    // modules are added, as an unordered_map does not move its elements; pipe_for holds the vertex
    // module across the lookup of the fragment one.
    vk_ctx& c = ctx();
    if (!src) return nullptr;
    // The byte between name and source ends the name and carries the fast-math choice, so one
    // function can be cached both with and without contraction.
    std::string key = name + (fast_math ? '\0' : '\1') + *src;
    auto it = c.modules.find(key);
    if (it != c.modules.end()) return &it->second;
    // Asked twice, first for the size and then for the words. Words recorded for this very
    // function come before those of the whole library.
    std::vector<uint32_t> words(mtl_spirv_lookup_function(src->c_str(), name.c_str(), nullptr, 0));
    if (!words.empty()) {
        mtl_spirv_lookup_function(src->c_str(), name.c_str(), words.data(), words.size());
    } else {
        words.resize(mtl_spirv_lookup(src->c_str(), nullptr, 0));
        if (!words.empty()) mtl_spirv_lookup(src->c_str(), words.data(), words.size());
    }
    if (words.empty()) {
        // Failures are not cached: a later draw looks again and finds words that were recorded
        // meanwhile.
        snprintf(error->description, sizeof error->description, "no SPIR-V for function %s", name.c_str());
        return nullptr;
    }
    if (!fast_math) mtl_spirv_no_contraction(&words);
    vk_module m{};
    bool vs = stage == MTL_STAGE_VERTEX;
    // The set bases match the layout in pipe_for, vertex from 0 and fragment from SETS_PER_STAGE;
    // 0 and 4 are SPIR-V's execution models for the two stages.
    if (!reflect(words, vs ? 0u : (uint32_t)SETS_PER_STAGE, vs ? 0u : 4u, &m)) {
        snprintf(error->description, sizeof error->description, "unusable SPIR-V for function %s", name.c_str());
        return nullptr;
    }
    auto si = vk_info<VkShaderModuleCreateInfo>(VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO);
    // In bytes, while the vector counts 4-byte words.
    si.codeSize = words.size() * 4;
    si.pCode = words.data();
    if (vkCreateShaderModule(c.dev, &si, nullptr, &m.mod) != VK_SUCCESS) {
        snprintf(error->description, sizeof error->description, "shader module of %s refused", name.c_str());
        return nullptr;
    }
    return &c.modules.emplace(key, m).first->second;
}

// --- Device ------------------------------------------------------------------------

bool has_layer(const char* name) {
    uint32_t n = 0;
    vkEnumerateInstanceLayerProperties(&n, nullptr);
    std::vector<VkLayerProperties> l(n);
    vkEnumerateInstanceLayerProperties(&n, l.data());
    for (const VkLayerProperties& p : l)
        if (strcmp(p.layerName, name) == 0) return true;
    return false;
}

// VK_KHR_surface and the platform surfaces beside it, those the loader has.
// Wayland's only where a Wayland display is named: drivers look for one
// when it is enabled, and say so when there is none.
std::vector<const char*> instance_window_extensions() {
    // VK_KHR_surface stands first in wanted and so first in out, which the check at the end relies
    // on. A null entry is Wayland left out and matches nothing.
    const char* wayland = mtl_env_text("WAYLAND_DISPLAY");
    const char* const wanted[] = {"VK_KHR_surface", "VK_KHR_xlib_surface", "VK_KHR_xcb_surface",
                                  wayland && *wayland ? "VK_KHR_wayland_surface" : nullptr};
    uint32_t n = 0;
    vkEnumerateInstanceExtensionProperties(nullptr, &n, nullptr);
    std::vector<VkExtensionProperties> have(n);
    vkEnumerateInstanceExtensionProperties(nullptr, &n, have.data());
    std::vector<const char*> out;
    for (const char* w : wanted)
        for (const VkExtensionProperties& e : have)
            if (w && strcmp(e.extensionName, w) == 0) out.push_back(w);
    // A platform surface is of no use without the surface extension itself.
    if (out.empty() || strcmp(out[0], "VK_KHR_surface") != 0 || out.size() == 1) out.clear();
    return out;
}

bool has_device_extension(VkPhysicalDevice phys, const char* name) {
    uint32_t n = 0;
    vkEnumerateDeviceExtensionProperties(phys, nullptr, &n, nullptr);
    std::vector<VkExtensionProperties> have(n);
    vkEnumerateDeviceExtensionProperties(phys, nullptr, &n, have.data());
    for (const VkExtensionProperties& e : have)
        if (strcmp(e.extensionName, name) == 0) return true;
    return false;
}

// Makes a single-sampled, optimally tiled image with memory of its own. Its layout is still
// undefined, so callers record to_general before any other use. Without memory the image is
// destroyed again and false returned.
bool make_image(VkImageType type, VkFormat fmt, VkExtent3D ext, uint32_t levels, uint32_t layers,
                VkImageCreateFlags flags, VkImageUsageFlags usage, VkImage* img, VkDeviceMemory* mem) {
    vk_ctx& c = ctx();
    auto ii = vk_info<VkImageCreateInfo>(VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO);
    ii.flags = flags;
    ii.imageType = type;
    ii.format = fmt;
    ii.extent = ext;
    ii.mipLevels = levels;
    ii.arrayLayers = layers;
    ii.samples = VK_SAMPLE_COUNT_1_BIT;
    ii.tiling = VK_IMAGE_TILING_OPTIMAL;
    ii.usage = usage;
    ii.initialLayout = VK_IMAGE_LAYOUT_UNDEFINED;
    if (vkCreateImage(c.dev, &ii, nullptr, img) != VK_SUCCESS) return false;
    VkMemoryRequirements r;
    vkGetImageMemoryRequirements(c.dev, *img, &r);
    int32_t t = memory_type(r.memoryTypeBits, VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT);
    // Device-local memory is a preference; failing that, any type the image allows will do.
    if (t < 0) t = memory_type(r.memoryTypeBits, 0);
    auto ai = vk_info<VkMemoryAllocateInfo>(VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO);
    ai.allocationSize = r.size;
    ai.memoryTypeIndex = (uint32_t)t;
    if (t < 0 || vkAllocateMemory(c.dev, &ai, nullptr, mem) != VK_SUCCESS) {
        vkDestroyImage(c.dev, *img, nullptr);
        return false;
    }
    vkBindImageMemory(c.dev, *img, *mem, 0);
    return true;
}

// Orders all earlier work before all later work and makes every earlier write visible. It names no
// image, so nobody has to track what a pass or blit touched. It has to be recorded outside a pass.
void barrier(VkCommandBuffer cb) {
    auto mb = vk_info<VkMemoryBarrier>(VK_STRUCTURE_TYPE_MEMORY_BARRIER);
    mb.srcAccessMask = VK_ACCESS_MEMORY_WRITE_BIT;
    mb.dstAccessMask = VK_ACCESS_MEMORY_READ_BIT | VK_ACCESS_MEMORY_WRITE_BIT;
    vkCmdPipelineBarrier(cb, VK_PIPELINE_STAGE_ALL_COMMANDS_BIT, VK_PIPELINE_STAGE_ALL_COMMANDS_BIT, 0, 1, &mb, 0,
                         nullptr, 0, nullptr);
}

// Moves a new image, with all its levels and layers, into the general layout it keeps from then
// on. The old layout is given as undefined, which lets the driver drop the contents, so this must
// come before the first copy into the image.
void to_general(VkCommandBuffer cb, VkImage img, VkImageAspectFlags aspect) {
    auto ib = vk_info<VkImageMemoryBarrier>(VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER);
    ib.srcAccessMask = 0;
    ib.dstAccessMask = VK_ACCESS_MEMORY_READ_BIT | VK_ACCESS_MEMORY_WRITE_BIT;
    ib.oldLayout = VK_IMAGE_LAYOUT_UNDEFINED;
    ib.newLayout = VK_IMAGE_LAYOUT_GENERAL;
    ib.srcQueueFamilyIndex = ib.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    ib.image = img;
    ib.subresourceRange = {aspect, 0, VK_REMAINING_MIP_LEVELS, 0, VK_REMAINING_ARRAY_LAYERS};
    vkCmdPipelineBarrier(cb, VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT, VK_PIPELINE_STAGE_ALL_COMMANDS_BIT, 0, 0, nullptr, 0,
                         nullptr, 1, &ib);
}

// Makes what is bound where a shader declares a resource the log does not bind: a sampler, a
// zero-filled buffer and cleared images in the three shapes sampled_view picks from. It submits
// work, so command buffer, queue and fence must exist already.
bool make_dummies() {
    vk_ctx& c = ctx();
    auto si = vk_info<VkSamplerCreateInfo>(VK_STRUCTURE_TYPE_SAMPLER_CREATE_INFO);
    si.addressModeU = si.addressModeV = si.addressModeW = VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE;
    if (vkCreateSampler(c.dev, &si, nullptr, &c.dummy_sampler) != VK_SUCCESS) return false;
    uint8_t* zeros = nullptr;
    if (!new_buffer(65536, VK_BUFFER_USAGE_UNIFORM_BUFFER_BIT | VK_BUFFER_USAGE_STORAGE_BUFFER_BIT |
                               VK_BUFFER_USAGE_VERTEX_BUFFER_BIT,
                    &c.zero_buf, &c.zero_mem, &zeros))
        return false;
    memset(zeros, 0, 65536);
    // In the order 2D, 3D, cube, the index sampled_view derives from the shader's Dim. A cube is a
    // 2D image with six layers and the cube flag.
    const VkImageType types[3] = {VK_IMAGE_TYPE_2D, VK_IMAGE_TYPE_3D, VK_IMAGE_TYPE_2D};
    const VkImageViewType views[3] = {VK_IMAGE_VIEW_TYPE_2D, VK_IMAGE_VIEW_TYPE_3D, VK_IMAGE_VIEW_TYPE_CUBE};
    auto bi = vk_info<VkCommandBufferBeginInfo>(VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO);
    vkBeginCommandBuffer(c.cmd, &bi);
    for (int i = 0; i < 3; i++) {
        uint32_t layers = i == 2 ? 6 : 1;
        if (!make_image(types[i], VK_FORMAT_R8G8B8A8_UNORM, {1, 1, 1}, 1, layers,
                        i == 2 ? VK_IMAGE_CREATE_CUBE_COMPATIBLE_BIT : 0,
                        VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT, &c.dummy_img[i],
                        &c.dummy_mem[i]))
            return false;
        to_general(c.cmd, c.dummy_img[i], VK_IMAGE_ASPECT_COLOR_BIT);
        VkClearColorValue zero{};
        VkImageSubresourceRange r = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, layers};
        vkCmdClearColorImage(c.cmd, c.dummy_img[i], VK_IMAGE_LAYOUT_GENERAL, &zero, 1, &r);
        auto vi = vk_info<VkImageViewCreateInfo>(VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO);
        vi.image = c.dummy_img[i];
        vi.viewType = views[i];
        vi.format = VK_FORMAT_R8G8B8A8_UNORM;
        vi.subresourceRange = r;
        if (vkCreateImageView(c.dev, &vi, nullptr, &c.dummy_view[i]) != VK_SUCCESS) return false;
    }
    vkEndCommandBuffer(c.cmd);
    auto sub = vk_info<VkSubmitInfo>(VK_STRUCTURE_TYPE_SUBMIT_INFO);
    sub.commandBufferCount = 1;
    sub.pCommandBuffers = &c.cmd;
    vkResetFences(c.dev, 1, &c.fence);
    if (vkQueueSubmit(c.queue, 1, &sub, c.fence) != VK_SUCCESS) return false;
    // Waits, so that the command buffer is free again before the first play resets it.
    vkWaitForFences(c.dev, 1, &c.fence, VK_TRUE, UINT64_MAX);
    return true;
}

// Builds the context step by step: instance, physical device, queue family, features, device,
// command pool and buffers, fence, and the dummies last because they submit work. It runs from
// device() with mu held, so nothing in it may call device() or play().
bool init_device() {
    vk_ctx& c = ctx();
    bool validate = mtl_env_text("KESTRUNE_VK_VALIDATION") != nullptr;
    if (validate && !has_layer("VK_LAYER_KHRONOS_validation")) {
        fprintf(stderr, "[vk] validation layer missing; running without\n");
        validate = false;
    }
    auto app = vk_info<VkApplicationInfo>(VK_STRUCTURE_TYPE_APPLICATION_INFO);
    app.pApplicationName = "kestrune";
    app.apiVersion = VK_API_VERSION_1_3;
    auto ii = vk_info<VkInstanceCreateInfo>(VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO);
    ii.pApplicationInfo = &app;
    const char* layer = "VK_LAYER_KHRONOS_validation";
    // The window system's surface extensions the loader offers, so that a
    // window made later can present through this instance.
    std::vector<const char*> exts = instance_window_extensions();
    // Stored before the debug extension is added, so the list holds the window extensions alone;
    // mtl_vk_shared_of hands it on.
    c.window_exts = exts;
    if (validate) {
        ii.enabledLayerCount = 1;
        ii.ppEnabledLayerNames = &layer;
        exts.push_back(VK_EXT_DEBUG_UTILS_EXTENSION_NAME);
    }
    ii.enabledExtensionCount = (uint32_t)exts.size();
    ii.ppEnabledExtensionNames = exts.data();
    if (vkCreateInstance(&ii, nullptr, &c.inst) != VK_SUCCESS) return false;
    if (validate) {
        auto create = (PFN_vkCreateDebugUtilsMessengerEXT)vkGetInstanceProcAddr(c.inst, "vkCreateDebugUtilsMessengerEXT");
        auto mi = vk_info<VkDebugUtilsMessengerCreateInfoEXT>(VK_STRUCTURE_TYPE_DEBUG_UTILS_MESSENGER_CREATE_INFO_EXT);
        mi.messageSeverity = VK_DEBUG_UTILS_MESSAGE_SEVERITY_WARNING_BIT_EXT | VK_DEBUG_UTILS_MESSAGE_SEVERITY_ERROR_BIT_EXT;
        mi.messageType = VK_DEBUG_UTILS_MESSAGE_TYPE_VALIDATION_BIT_EXT | VK_DEBUG_UTILS_MESSAGE_TYPE_GENERAL_BIT_EXT;
        mi.pfnUserCallback = on_message;
        // The function belongs to an extension and is looked up at run time; without it no
        // messenger is made and on_message is not called.
        if (create) create(c.inst, &mi, nullptr, &c.messenger);
    }
    uint32_t n = 0;
    vkEnumeratePhysicalDevices(c.inst, &n, nullptr);
    if (!n) return false;
    std::vector<VkPhysicalDevice> devs(n);
    vkEnumeratePhysicalDevices(c.inst, &n, devs.data());
    for (VkPhysicalDevice d : devs) {
        VkPhysicalDeviceProperties p;
        vkGetPhysicalDeviceProperties(d, &p);
        // The first device of version 1.3 or later is taken, as dynamic rendering is part of the
        // core from there on.
        if (p.apiVersion >= VK_API_VERSION_1_3) {
            c.phys = d;
            c.props = p;
            break;
        }
    }
    if (!c.phys) return false;
    vkGetPhysicalDeviceMemoryProperties(c.phys, &c.mem);
    // Inline bytes get one offset that suits uniform and storage buffers alike: limits of 64 and
    // 32 give 64. It is at least 16, the size of a whole vector.
    c.inline_align = std::max<VkDeviceSize>({16, c.props.limits.minUniformBufferOffsetAlignment,
                                             c.props.limits.minStorageBufferOffsetAlignment});
    uint32_t qn = 0;
    vkGetPhysicalDeviceQueueFamilyProperties(c.phys, &qn, nullptr);
    std::vector<VkQueueFamilyProperties> qf(qn);
    vkGetPhysicalDeviceQueueFamilyProperties(c.phys, &qn, qf.data());
    bool found = false;
    // The first family with graphics will do: such a family can transfer as well, so one queue
    // serves passes, blits and uploads.
    for (uint32_t i = 0; i < qn && !found; i++)
        if (qf[i].queueFlags & VK_QUEUE_GRAPHICS_BIT) {
            c.family = i;
            found = true;
        }
    if (!found) return false;

    auto f13 = vk_info<VkPhysicalDeviceVulkan13Features>(VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_3_FEATURES);
    auto f12 = vk_info<VkPhysicalDeviceVulkan12Features>(VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_2_FEATURES);
    // The query follows the chain from f2 to f12 to f13; a struct left out of it would not be
    // filled in.
    f12.pNext = &f13;
    auto f2 = vk_info<VkPhysicalDeviceFeatures2>(VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_FEATURES_2);
    f2.pNext = &f12;
    vkGetPhysicalDeviceFeatures2(c.phys, &f2);
    // Passes are begun without render pass objects, and each colour slot has its own blend state,
    // so a device without either feature is turned down.
    if (!f13.dynamicRendering || !f2.features.independentBlend) {
        fprintf(stderr, "[vk] %s lacks dynamic rendering or independent blending\n", c.props.deviceName);
        return false;
    }
    // Turns five of the six features off as if the device lacked them; timestamps still follow the
    // device.
    bool forced = mtl_env_text("KESTRUNE_VK_FALLBACK") != nullptr;
    c.feat.bc = f2.features.textureCompressionBC && !forced;
    c.feat.mirror_clamp = f12.samplerMirrorClampToEdge && !forced;
    c.feat.anisotropy = f2.features.samplerAnisotropy && !forced;
    // Both are needed: valid bits for the queue to write timestamps at all, and a period to turn
    // ticks into time.
    c.feat.timestamps = qf[c.family].timestampValidBits > 0 && c.props.limits.timestampPeriod > 0;
    c.feat.depth_bias_clamp = f2.features.depthBiasClamp && !forced;
    c.feat.large_points = f2.features.largePoints && !forced;
    if (!c.feat.bc) fprintf(stderr, "[vk] no BC textures: blocks are decoded to RGBA8 on the CPU\n");
    if (!c.feat.mirror_clamp) fprintf(stderr, "[vk] no mirror clamp to edge: mirrored repeat instead\n");
    if (!c.feat.anisotropy) fprintf(stderr, "[vk] no anisotropic filtering: samplers filter without it\n");
    if (!c.feat.depth_bias_clamp) fprintf(stderr, "[vk] no depth bias clamp: depth biases are not clamped\n");
    if (!c.feat.large_points) fprintf(stderr, "[vk] no large points: points are one pixel\n");

    auto e13 = vk_info<VkPhysicalDeviceVulkan13Features>(VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_3_FEATURES);
    e13.dynamicRendering = VK_TRUE;
    auto e12 = vk_info<VkPhysicalDeviceVulkan12Features>(VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_2_FEATURES);
    // Only what was found above is asked for, since asking for a feature the device lacks makes
    // vkCreateDevice fail.
    e12.samplerMirrorClampToEdge = c.feat.mirror_clamp;
    e12.pNext = &e13;
    auto e2 = vk_info<VkPhysicalDeviceFeatures2>(VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_FEATURES_2);
    e2.features.textureCompressionBC = c.feat.bc;
    e2.features.samplerAnisotropy = c.feat.anisotropy;
    e2.features.depthBiasClamp = c.feat.depth_bias_clamp;
    e2.features.largePoints = c.feat.large_points;
    e2.features.independentBlend = VK_TRUE;
    e2.pNext = &e12;
    float prio = 1;
    auto qi = vk_info<VkDeviceQueueCreateInfo>(VK_STRUCTURE_TYPE_DEVICE_QUEUE_CREATE_INFO);
    qi.queueFamilyIndex = c.family;
    qi.queueCount = 1;
    qi.pQueuePriorities = &prio;
    auto di = vk_info<VkDeviceCreateInfo>(VK_STRUCTURE_TYPE_DEVICE_CREATE_INFO);
    di.pNext = &e2;
    di.queueCreateInfoCount = 1;
    di.pQueueCreateInfos = &qi;
    const char* swapchain = VK_KHR_SWAPCHAIN_EXTENSION_NAME;
    // Presenting needs the surface extensions of the instance too, so without them the swapchain
    // extension is not looked for.
    c.swapchain = !c.window_exts.empty() && has_device_extension(c.phys, swapchain);
    if (c.swapchain) {
        di.enabledExtensionCount = 1;
        di.ppEnabledExtensionNames = &swapchain;
    }
    if (vkCreateDevice(c.phys, &di, nullptr, &c.dev) != VK_SUCCESS) return false;
    vkGetDeviceQueue(c.dev, c.family, 0, &c.queue);
    auto pi = vk_info<VkCommandPoolCreateInfo>(VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO);
    // start_recording resets the command buffers one at a time, which the pool has to allow.
    pi.flags = VK_COMMAND_POOL_CREATE_RESET_COMMAND_BUFFER_BIT;
    pi.queueFamilyIndex = c.family;
    // The pool's allocations go through the command heap from here on. recording is still false,
    // so the first ones come from malloc.
    c.pool_alloc = {&c.heap, heap_alloc, heap_realloc, heap_free, nullptr, nullptr};
    if (vkCreateCommandPool(c.dev, &pi, &c.pool_alloc, &c.pool) != VK_SUCCESS) return false;
    auto ai = vk_info<VkCommandBufferAllocateInfo>(VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO);
    ai.commandPool = c.pool;
    ai.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
    ai.commandBufferCount = 1;
    if (vkAllocateCommandBuffers(c.dev, &ai, &c.cmd) != VK_SUCCESS) return false;
    if (vkAllocateCommandBuffers(c.dev, &ai, &c.up) != VK_SUCCESS) return false;
    auto fi = vk_info<VkFenceCreateInfo>(VK_STRUCTURE_TYPE_FENCE_CREATE_INFO);
    if (vkCreateFence(c.dev, &fi, nullptr, &c.fence) != VK_SUCCESS) return false;
    if (c.feat.timestamps) {
        auto qpi = vk_info<VkQueryPoolCreateInfo>(VK_STRUCTURE_TYPE_QUERY_POOL_CREATE_INFO);
        qpi.queryType = VK_QUERY_TYPE_TIMESTAMP;
        qpi.queryCount = 2;
        // Losing the query pool costs the GPU times and nothing else, so the device is still used.
        if (vkCreateQueryPool(c.dev, &qpi, nullptr, &c.queries) != VK_SUCCESS) c.feat.timestamps = false;
    }
    if (!make_dummies()) return false;
    // The driver allocates every recorded command and frees them all at the
    // next reset: keep the freed heap rather than give it back and fault it
    // in again each frame.
    mallopt(M_TRIM_THRESHOLD, 256 << 20);
    mallopt(M_TOP_PAD, 16 << 20);
    uint32_t v = c.props.apiVersion;
    fprintf(stderr, "[vk] device: %s (Vulkan %u.%u.%u)\n", c.props.deviceName, VK_API_VERSION_MAJOR(v),
            VK_API_VERSION_MINOR(v), VK_API_VERSION_PATCH(v));
    return true;
}

// Sets the device up on the first call and remembers the outcome, a failure included, so there is
// no second attempt. It takes mu, which is not recursive: a caller must not hold it already.
bool device() {
    vk_ctx& c = ctx();
    std::lock_guard<std::mutex> lk(c.mu);
    if (!c.tried) {
        c.tried = true;
        c.ok = init_device();
    }
    return c.ok;
}

// --- Samplers --------------------------------------------------------------------------

VkSamplerAddressMode address(mtl_address_mode m) {
    switch (m) {
    case MTL_ADDRESS_MIRROR_CLAMP_TO_EDGE:
        return ctx().feat.mirror_clamp ? VK_SAMPLER_ADDRESS_MODE_MIRROR_CLAMP_TO_EDGE
                                       : VK_SAMPLER_ADDRESS_MODE_MIRRORED_REPEAT;
    case MTL_ADDRESS_REPEAT: return VK_SAMPLER_ADDRESS_MODE_REPEAT;
    case MTL_ADDRESS_MIRROR_REPEAT: return VK_SAMPLER_ADDRESS_MODE_MIRRORED_REPEAT;
    case MTL_ADDRESS_CLAMP_TO_BORDER: return VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_BORDER;
    default: return VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE;
    }
}

// Finds or makes the Vulkan sampler of a layer sampler. A null sampler, or one Vulkan refuses,
// gets the dummy, so a draw still has something to bind; a refusal is not cached.
VkSampler sampler_for(mtl_sampler* s) {
    vk_ctx& c = ctx();
    if (!s) return c.dummy_sampler;
    auto it = c.samplers.find(s->id);
    if (it != c.samplers.end()) return it->second;
    const mtl_sampler_desc& d = s->desc;
    auto si = vk_info<VkSamplerCreateInfo>(VK_STRUCTURE_TYPE_SAMPLER_CREATE_INFO);
    si.magFilter = d.mag_filter == MTL_FILTER_LINEAR ? VK_FILTER_LINEAR : VK_FILTER_NEAREST;
    si.minFilter = d.min_filter == MTL_FILTER_LINEAR ? VK_FILTER_LINEAR : VK_FILTER_NEAREST;
    si.mipmapMode = d.mip_filter == MTL_MIP_LINEAR ? VK_SAMPLER_MIPMAP_MODE_LINEAR : VK_SAMPLER_MIPMAP_MODE_NEAREST;
    si.addressModeU = address(d.s);
    si.addressModeV = address(d.t);
    si.addressModeW = address(d.r);
    si.borderColor = d.border == MTL_BORDER_OPAQUE_WHITE   ? VK_BORDER_COLOR_FLOAT_OPAQUE_WHITE
                     : d.border == MTL_BORDER_OPAQUE_BLACK ? VK_BORDER_COLOR_FLOAT_OPAQUE_BLACK
                                                           : VK_BORDER_COLOR_FLOAT_TRANSPARENT_BLACK;
    // Both limits at 0 count as not set and leave all levels open; otherwise, say 0 and 3, they
    // are used as they are.
    bool clamp = d.lod_min != 0 || d.lod_max != 0;
    si.minLod = clamp ? d.lod_min : 0;
    si.maxLod = clamp ? d.lod_max : VK_LOD_CLAMP_NONE;
    if (d.mip_filter == MTL_MIP_NONE) {
        // No mipmapping: the base level only, as Metal samples it.
        si.minLod = 0;
        // 0.25 rather than 0: with the nearest mip mode it still rounds to the base level, but it
        // leaves room above 0, where the minification filter applies.
        si.maxLod = 0.25f;
    }
    if (d.max_anisotropy > 1 && c.feat.anisotropy) {
        si.anisotropyEnable = VK_TRUE;
        // At most 16 and at most the device's limit: a request for 32 on a device that allows 8
        // gives 8.
        si.maxAnisotropy = std::min<float>((float)std::min<uint32_t>(d.max_anisotropy, 16),
                                           c.props.limits.maxSamplerAnisotropy);
    }
    VkSampler out = VK_NULL_HANDLE;
    if (vkCreateSampler(c.dev, &si, nullptr, &out) != VK_SUCCESS) return c.dummy_sampler;
    c.samplers[s->id] = out;
    return out;
}

// --- Pipelines -------------------------------------------------------------------------

VkBlendFactor blend_factor(mtl_blend_factor f) {
    switch (f) {
    case MTL_BLEND_ZERO: return VK_BLEND_FACTOR_ZERO;
    case MTL_BLEND_SRC_COLOR: return VK_BLEND_FACTOR_SRC_COLOR;
    case MTL_BLEND_ONE_MINUS_SRC_COLOR: return VK_BLEND_FACTOR_ONE_MINUS_SRC_COLOR;
    case MTL_BLEND_SRC_ALPHA: return VK_BLEND_FACTOR_SRC_ALPHA;
    case MTL_BLEND_ONE_MINUS_SRC_ALPHA: return VK_BLEND_FACTOR_ONE_MINUS_SRC_ALPHA;
    case MTL_BLEND_DST_COLOR: return VK_BLEND_FACTOR_DST_COLOR;
    case MTL_BLEND_ONE_MINUS_DST_COLOR: return VK_BLEND_FACTOR_ONE_MINUS_DST_COLOR;
    case MTL_BLEND_DST_ALPHA: return VK_BLEND_FACTOR_DST_ALPHA;
    case MTL_BLEND_ONE_MINUS_DST_ALPHA: return VK_BLEND_FACTOR_ONE_MINUS_DST_ALPHA;
    case MTL_BLEND_SRC_ALPHA_SATURATED: return VK_BLEND_FACTOR_SRC_ALPHA_SATURATE;
    default: return VK_BLEND_FACTOR_ONE;
    }
}

VkStencilOpState stencil_state(const mtl_stencil_desc& s) {
    VkStencilOpState o{};
    // The layer's compare and stencil operations are numbered as Vulkan's.
    o.failOp = (VkStencilOp)s.stencil_fail;
    o.depthFailOp = (VkStencilOp)s.depth_fail;
    o.passOp = (VkStencilOp)s.pass;
    o.compareOp = (VkCompareOp)s.compare;
    o.compareMask = s.read_mask;
    o.writeMask = s.write_mask;
    return o;
}

// Finds or builds the pipeline for a pipeline object, a depth-stencil state and a primitive; these
// are baked in, while viewport, cull mode and the like are dynamic. The bindings of both modules
// make the six set layouts, and the pipeline's description the fixed-function state. On failure it
// returns null and caches nothing.
const vk_pipe* pipe_for(mtl_pipeline* p, mtl_depth_stencil* ds, mtl_primitive prim, mtl_error* error) {
    vk_ctx& c = ctx();
    auto key = std::make_tuple(p->id, ds ? ds->id : 0, (uint32_t)prim);
    auto it = c.pipes.find(key);
    if (it != c.pipes.end()) return &it->second;
    const vk_module* vs = module_for(p->vertex_source, p->vertex_name, MTL_STAGE_VERTEX, p->vertex_fast_math, error);
    if (!vs) return nullptr;
    const vk_module* fs = nullptr;
    if (!p->fragment_name.empty()) {
        fs = module_for(p->fragment_source, p->fragment_name, MTL_STAGE_FRAGMENT, p->fragment_fast_math, error);
        if (!fs) return nullptr;
    }
    vk_pipe out{};
    std::vector<vk_binding> all = vs->binds;
    if (fs) all.insert(all.end(), fs->binds.begin(), fs->binds.end());
    // Sorted by set and binding, so that duplicates lie next to each other and bind_sets can read
    // the dynamic offsets off by_set in the order Vulkan takes them.
    std::sort(all.begin(), all.end(), [](const vk_binding& a, const vk_binding& b) {
        return a.set != b.set ? a.set < b.set : a.binding < b.binding;
    });
    // Uniform buffers are dynamic while the device's limit allows.
    uint32_t ubos = 0;
    for (const vk_binding& b : all) ubos += b.type == VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER;
    // All are dynamic or none, judged by the total over both stages: with a limit of 8, nine
    // uniform buffers make every one of them plain, and bind_sets then writes a new set whenever a
    // binding of it changes.
    bool dynamic = ubos <= c.props.limits.maxDescriptorSetUniformBuffersDynamic;
    for (const vk_binding& b : all) {
        std::vector<vk_binding>& set = out.by_set[b.set];
        // Two variables on one binding share one descriptor; the first in the sorted list decides
        // its type.
        if (!set.empty() && set.back().binding == b.binding) continue;
        if (set.size() == MAX_SET_BINDINGS) {
            snprintf(error->description, sizeof error->description, "more than %u bindings in a set",
                     (unsigned)MAX_SET_BINDINGS);
            return nullptr;
        }
        set.push_back(b);
        if (dynamic && b.type == VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER)
            set.back().type = VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER_DYNAMIC;
    }
    // Sets that a shader does not use still get a layout, an empty one, so that set numbers keep
    // their meaning and all six can be bound at once.
    for (uint32_t s = 0; s < SET_COUNT; s++) {
        std::vector<VkDescriptorSetLayoutBinding> lb;
        for (const vk_binding& b : out.by_set[s]) {
            lb.push_back({b.binding, b.type, b.count,
                          (VkShaderStageFlags)(s < SETS_PER_STAGE ? VK_SHADER_STAGE_VERTEX_BIT
                                                                   : VK_SHADER_STAGE_FRAGMENT_BIT),
                          nullptr});
        }
        auto li = vk_info<VkDescriptorSetLayoutCreateInfo>(VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO);
        li.bindingCount = (uint32_t)lb.size();
        li.pBindings = lb.data();
        vkCreateDescriptorSetLayout(c.dev, &li, nullptr, &out.sets[s]);
    }
    auto pli = vk_info<VkPipelineLayoutCreateInfo>(VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO);
    pli.setLayoutCount = SET_COUNT;
    pli.pSetLayouts = out.sets;
    vkCreatePipelineLayout(c.dev, &pli, nullptr, &out.layout);

    const mtl_pipeline_desc& d = p->desc;
    out.shift_binding = -1;
    for (uint32_t i = 0; i < MTL_MAX_VERTEX_ATTRIBUTES; i++) {
        const mtl_vertex_attribute& a = d.attributes[i];
        if (a.format == MTL_VF_INVALID) continue;
        if (out.shift_binding < 0) out.shift_binding = (int32_t)a.buffer_index;
        else if (out.shift_binding != (int32_t)a.buffer_index) out.shift_binding = -2;
    }
    // A shader that reads the vertex index turns the shift off: the first vertex of a draw is part
    // of that index, so moving it would change what the shader sees.
    if (out.shift_binding >= 0 && !vs->vertex_index) out.shift_stride = d.layout_stride[out.shift_binding];
    else out.shift_binding = -1;
    VkPipelineShaderStageCreateInfo st[2] = {};
    st[0] = {VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO, nullptr, 0, VK_SHADER_STAGE_VERTEX_BIT, vs->mod,
             vs->entry.c_str(), nullptr};
    if (fs)
        st[1] = {VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO, nullptr, 0, VK_SHADER_STAGE_FRAGMENT_BIT,
                 fs->mod, fs->entry.c_str(), nullptr};
    std::vector<VkVertexInputBindingDescription> vb;
    std::vector<VkVertexInputAttributeDescription> va;
    for (uint32_t i = 0; i < MTL_MAX_VERTEX_ATTRIBUTES; i++) {
        const mtl_vertex_attribute& a = d.attributes[i];
        if (a.format == MTL_VF_INVALID) continue;
        va.push_back({i, a.buffer_index, VK_FORMAT_R32G32B32A32_SFLOAT, a.offset});
        bool have = false;
        // Attributes may share a buffer, but Vulkan wants each binding described once.
        for (const auto& b : vb) have |= b.binding == a.buffer_index;
        if (!have) vb.push_back({a.buffer_index, d.layout_stride[a.buffer_index], VK_VERTEX_INPUT_RATE_VERTEX});
    }
    auto vi = vk_info<VkPipelineVertexInputStateCreateInfo>(VK_STRUCTURE_TYPE_PIPELINE_VERTEX_INPUT_STATE_CREATE_INFO);
    vi.vertexBindingDescriptionCount = (uint32_t)vb.size();
    vi.pVertexBindingDescriptions = vb.data();
    vi.vertexAttributeDescriptionCount = (uint32_t)va.size();
    vi.pVertexAttributeDescriptions = va.data();
    auto ia = vk_info<VkPipelineInputAssemblyStateCreateInfo>(VK_STRUCTURE_TYPE_PIPELINE_INPUT_ASSEMBLY_STATE_CREATE_INFO);
    ia.topology = (VkPrimitiveTopology)prim;  // numbered as Vulkan numbers them
    auto vps = vk_info<VkPipelineViewportStateCreateInfo>(VK_STRUCTURE_TYPE_PIPELINE_VIEWPORT_STATE_CREATE_INFO);
    vps.viewportCount = 1;
    vps.scissorCount = 1;
    auto rs = vk_info<VkPipelineRasterizationStateCreateInfo>(VK_STRUCTURE_TYPE_PIPELINE_RASTERIZATION_STATE_CREATE_INFO);
    rs.polygonMode = VK_POLYGON_MODE_FILL;
    // Always on, as the bias values are dynamic; begin_render sets them to 0, which is no bias.
    rs.depthBiasEnable = VK_TRUE;
    rs.lineWidth = 1;
    auto ms = vk_info<VkPipelineMultisampleStateCreateInfo>(VK_STRUCTURE_TYPE_PIPELINE_MULTISAMPLE_STATE_CREATE_INFO);
    ms.rasterizationSamples = VK_SAMPLE_COUNT_1_BIT;
    auto dss = vk_info<VkPipelineDepthStencilStateCreateInfo>(VK_STRUCTURE_TYPE_PIPELINE_DEPTH_STENCIL_STATE_CREATE_INFO);
    // Without a depth format or a state object the struct keeps depth test and depth write off.
    if (d.depth_format != MTL_PF_INVALID && ds) {
        dss.depthTestEnable = VK_TRUE;
        dss.depthWriteEnable = ds->desc.depth_write;
        dss.depthCompareOp = (VkCompareOp)ds->desc.depth_compare;
    }
    if (d.stencil_format != MTL_PF_INVALID && ds && ds->desc.stencil_enabled) {
        dss.stencilTestEnable = VK_TRUE;
        dss.front = stencil_state(ds->desc.front);
        dss.back = stencil_state(ds->desc.back);
    }
    VkPipelineColorBlendAttachmentState cba[MTL_MAX_COLOR_ATTACHMENTS] = {};
    VkFormat cf[MTL_MAX_COLOR_ATTACHMENTS];
    for (uint32_t i = 0; i < MTL_MAX_COLOR_ATTACHMENTS; i++) {
        const mtl_color_attachment_desc& a = d.color[i];
        // Every colour slot is described, unused ones as VK_FORMAT_UNDEFINED, so that count and
        // order match the attachments begin_render passes.
        cf[i] = vk_format(a.format);
        uint32_t m = a.write_mask;
        // Metal's mask bits run alpha, blue, green, red from bit 0.
        cba[i].colorWriteMask = (m & MTL_WRITE_RED ? VK_COLOR_COMPONENT_R_BIT : 0) |
                                (m & MTL_WRITE_GREEN ? VK_COLOR_COMPONENT_G_BIT : 0) |
                                (m & MTL_WRITE_BLUE ? VK_COLOR_COMPONENT_B_BIT : 0) |
                                (m & MTL_WRITE_ALPHA ? VK_COLOR_COMPONENT_A_BIT : 0);
        if (a.blending) {
            cba[i].blendEnable = VK_TRUE;
            cba[i].srcColorBlendFactor = blend_factor(a.src_rgb);
            cba[i].dstColorBlendFactor = blend_factor(a.dst_rgb);
            cba[i].srcAlphaBlendFactor = blend_factor(a.src_alpha);
            cba[i].dstAlphaBlendFactor = blend_factor(a.dst_alpha);
            cba[i].colorBlendOp = (VkBlendOp)a.rgb_op;  // numbered as Vulkan's
            cba[i].alphaBlendOp = (VkBlendOp)a.alpha_op;
        }
    }
    auto cb = vk_info<VkPipelineColorBlendStateCreateInfo>(VK_STRUCTURE_TYPE_PIPELINE_COLOR_BLEND_STATE_CREATE_INFO);
    cb.attachmentCount = MTL_MAX_COLOR_ATTACHMENTS;
    cb.pAttachments = cba;
    // Whatever is listed here must be set before the first draw that uses the pipeline;
    // begin_render gives all six a value.
    const VkDynamicState dyn[] = {VK_DYNAMIC_STATE_VIEWPORT,   VK_DYNAMIC_STATE_SCISSOR,
                                  VK_DYNAMIC_STATE_DEPTH_BIAS, VK_DYNAMIC_STATE_STENCIL_REFERENCE,
                                  VK_DYNAMIC_STATE_CULL_MODE,  VK_DYNAMIC_STATE_FRONT_FACE};
    auto dy = vk_info<VkPipelineDynamicStateCreateInfo>(VK_STRUCTURE_TYPE_PIPELINE_DYNAMIC_STATE_CREATE_INFO);
    dy.dynamicStateCount = (uint32_t)(sizeof dyn / sizeof dyn[0]);
    dy.pDynamicStates = dyn;
    // Takes the place of a render pass object: it names the attachment formats a pass has to have
    // for this pipeline.
    auto ri = vk_info<VkPipelineRenderingCreateInfo>(VK_STRUCTURE_TYPE_PIPELINE_RENDERING_CREATE_INFO);
    ri.colorAttachmentCount = MTL_MAX_COLOR_ATTACHMENTS;
    ri.pColorAttachmentFormats = cf;
    ri.depthAttachmentFormat = vk_format(d.depth_format);
    ri.stencilAttachmentFormat = vk_format(d.stencil_format);
    auto gi = vk_info<VkGraphicsPipelineCreateInfo>(VK_STRUCTURE_TYPE_GRAPHICS_PIPELINE_CREATE_INFO);
    gi.pNext = &ri;
    // A pipeline without a fragment function has the vertex stage alone; it can still write depth.
    gi.stageCount = fs ? 2 : 1;
    gi.pStages = st;
    gi.pVertexInputState = &vi;
    gi.pInputAssemblyState = &ia;
    gi.pViewportState = &vps;
    gi.pRasterizationState = &rs;
    gi.pMultisampleState = &ms;
    gi.pDepthStencilState = &dss;
    gi.pColorBlendState = &cb;
    gi.pDynamicState = &dy;
    gi.layout = out.layout;
    if (vkCreateGraphicsPipelines(c.dev, VK_NULL_HANDLE, 1, &gi, nullptr, &out.pipe) != VK_SUCCESS) {
        snprintf(error->description, sizeof error->description, "pipeline %s/%s refused", p->vertex_name.c_str(),
                 p->fragment_name.c_str());
        return nullptr;
    }
    // The map stores a copy of out, and entries are not erased, so the pointer stays good for
    // later plays too.
    return &c.pipes.emplace(key, out).first->second;
}

// --- One play -----------------------------------------------------------------------------

struct vk_image {
    // Belongs to one play: upload() makes it and play() destroys it at the end.
    VkImage img = VK_NULL_HANDLE;
    VkDeviceMemory mem = VK_NULL_HANDLE;
    VkImageAspectFlags aspect = VK_IMAGE_ASPECT_COLOR_BIT;
    // Set by upload() when the device lacks BC textures. Views then use RGBA8, and the image is
    // not copied back, as its texels are no longer blocks.
    bool decoded = false;  // BC blocks as RGBA8
    // Set when a command may change the image; record_downloads copies back only images that have
    // it.
    bool written = false;
};

struct pending_read {  // a texture-to-buffer copy, scattered after the fence
    // Kept whole, as the scatter runs after the walk and needs the command's offsets and pitches
    // again.
    mtl_blit_cmd blit;
    vk_span a, b;  // b: the stencil half of a depth-stencil copy
    // cols and rows count blocks for compressed formats, and bpp is then the bytes of a block.
    uint32_t cols, rows, planes, bpp;
};

// One slot of a stage's buffer table: either a buffer with an offset or inline bytes of the log,
// bytes being null for a buffer. rebind() starts a new binding, and buffer_span() resolves it when
// a draw needs it.
struct bound {
    mtl_buffer* buf = nullptr;
    uint64_t off = 0;
    const uint8_t* bytes = nullptr;
    uint32_t length = 0;
    // Resolved once per binding: the bytes as a vertex buffer, and at the
    // alignment a buffer descriptor needs.
    bool have = false, have_aligned = false;
    vk_span sp{}, aligned{};
};

// A new binding; the spans stay unresolved (cheaper than clearing them).
void rebind(bound& b, mtl_buffer* buf, uint64_t off, const uint8_t* bytes, uint32_t length) {
    b.buf = buf;
    b.off = off;
    b.bytes = bytes;
    b.length = length;
    // Clearing the flags is what drops the old spans; without it draws would go on reading from
    // the former place.
    b.have = b.have_aligned = false;
}


// The state of one walk of the log: the copies made for this play, and the render state.
// begin_render resets the render state, commands that bind buffers, textures and samplers only
// note what changed, and draw() with bind_sets() turns the changes into Vulkan commands.
struct player {
    const mtl_log* log;
    mtl_error* error;
    VkCommandBuffer cb;
    VkCommandBuffer up;  // uploads
    // A texture and its views share one entry, so that a write through one is seen through the
    // others.
    std::unordered_map<mtl_texture*, vk_image> images;  // by root
    // kind is 0 for the sampled view and 1 + level for an attachment. Without the 1 an attachment
    // of level 0, slice 0 would find the sampled view.
    std::map<std::tuple<mtl_texture*, uint32_t, uint32_t>, VkImageView> views;  // (texture, kind, sub)
    std::unordered_map<mtl_buffer*, vk_span> buffers;  // the GPU's copy of each
    // Buffers that a blit wrote on the GPU; their arena copies go back into the layer's buffers
    // after the fence.
    std::unordered_set<mtl_buffer*> gpu_written;
    std::vector<pending_read> reads;
    // Render state.
    const mtl_pass_desc* pass = nullptr;
    mtl_pipeline* pipeline = nullptr;
    mtl_depth_stencil* ds = nullptr;
    const vk_pipe* bound_pipe = nullptr;
    mtl_pipeline* last_pipeline = nullptr;  // what bound_pipe was made for
    mtl_depth_stencil* last_ds = nullptr;
    uint32_t last_prim = 0;
    // Per set: changed since it was written; valid for the bound pipeline.
    bool set_dirty[SET_COUNT] = {};
    bool set_valid[SET_COUNT] = {};
    // Makes bind_sets bind again even when no set was rewritten, as after a change of pipeline.
    bool offsets_dirty = true;
    bool empty_viewport = false;  // of no area: its draws cover nothing
    VkDescriptorSet sets[SET_COUNT] = {};
    // The buffer behind each descriptor as last resolved, by position in by_set. bind_sets
    // compares against it to keep a set when only the offset moved.
    VkBuffer set_buf[SET_COUNT][MAX_SET_BINDINGS] = {};
    uint32_t dyn_off[SET_COUNT][MAX_SET_BINDINGS] = {};
    bound vb[MTL_MAX_BUFFERS], fb[MTL_MAX_BUFFERS];
    mtl_texture* vtex[MTL_MAX_TEXTURES];
    mtl_texture* ftex[MTL_MAX_TEXTURES];
    mtl_sampler* vsamp[MTL_MAX_SAMPLERS];
    mtl_sampler* fsamp[MTL_MAX_SAMPLERS];
    // The vertex buffers and offsets last bound in this pass; draw() skips a bind that would
    // repeat them.
    VkBuffer bound_vb[MTL_MAX_BUFFERS];
    VkDeviceSize bound_vb_off[MTL_MAX_BUFFERS];
};

// Goes up one step only: a parent is taken to be a root itself. Null stays null.
mtl_texture* root_of(mtl_texture* t) { return t && t->parent ? t->parent : t; }

// The depth (4 bytes) or stencil (byte 4) part of each 8-byte texel.
void ds_split(const uint8_t* src, size_t texels, uint8_t* depth, uint8_t* stencil) {
    // Two outputs, because Vulkan copies depth and stencil as separate aspects, each tightly
    // packed.
    for (size_t i = 0; i < texels; i++) {
        memcpy(depth + 4 * i, src + 8 * i, 4);
        stencil[i] = src[8 * i + 4];
    }
}
// The reverse of ds_split. Bytes 5 to 7 of each texel stay as they were in dst.
void ds_join(const uint8_t* depth, const uint8_t* stencil, size_t texels, uint8_t* dst) {
    for (size_t i = 0; i < texels; i++) {
        memcpy(dst + 8 * i, depth + 4 * i, 4);
        dst[8 * i + 4] = stencil[i];
    }
}

// A volume is a single layer to Vulkan, its slices being depth; for the other types each slice is
// a layer.
uint32_t layers_of(const mtl_texture* r) { return r->type == MTL_TEX_3D ? 1 : r->slices; }

// Makes the image of a root texture and records the copy of each level from the storage. The
// copies go into pl.up, not pl.cb, because a texture may first appear in the middle of a pass,
// where Vulkan allows no copies. The storage is read right here, while recording, not when the GPU
// runs.
bool upload(player& pl, mtl_texture* r, vk_image& im) {
    vk_ctx& c = ctx();
    mtl_storage& s = *r->store;
    bool ds = is_ds(r->format);
    im.decoded = mtl_pixel_format_compressed(r->format) && !c.feat.bc;
    VkFormat fmt = im.decoded ? VK_FORMAT_R8G8B8A8_UNORM : vk_format(r->format);
    VkImageUsageFlags usage = VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT |
                              VK_IMAGE_USAGE_SAMPLED_BIT;
    const mtl_format_info* fi = mtl_format_find(r->format);
    // Attachment usage is asked for only where the layer calls the format renderable, as a device
    // may refuse it for the others.
    if (fi && fi->renderable) usage |= ds ? VK_IMAGE_USAGE_DEPTH_STENCIL_ATTACHMENT_BIT : VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT;
    VkImageCreateFlags flags = 0;
    if (r->type == MTL_TEX_CUBE) flags |= VK_IMAGE_CREATE_CUBE_COMPATIBLE_BIT;
    // Lets attachment_view look at one depth slice of a volume as a 2D image.
    if (r->type == MTL_TEX_3D && !ds) flags |= VK_IMAGE_CREATE_2D_ARRAY_COMPATIBLE_BIT;
    // A view in another format needs this flag; a decoded image is RGBA8 for all its views and
    // does without.
    if ((r->usage & MTL_USAGE_PIXEL_FORMAT_VIEW) && !im.decoded) flags |= VK_IMAGE_CREATE_MUTABLE_FORMAT_BIT;
    im.aspect = ds ? VK_IMAGE_ASPECT_DEPTH_BIT | VK_IMAGE_ASPECT_STENCIL_BIT : VK_IMAGE_ASPECT_COLOR_BIT;
    VkExtent3D ext = {r->width, r->height, r->type == MTL_TEX_3D ? r->depth : 1};
    if (!make_image(r->type == MTL_TEX_3D ? VK_IMAGE_TYPE_3D : VK_IMAGE_TYPE_2D, fmt, ext, r->levels, layers_of(r),
                    flags, usage, &im.img, &im.mem))
        return false;
    to_general(pl.up, im.img, im.aspect);
    for (uint32_t l = 0; l < r->levels; l++) {
        uint32_t w = mtl_level_size(r->width, l), h = mtl_level_size(r->height, l);
        // The number of slices is the same at every level, while the depth of a volume goes down
        // with the level.
        uint32_t planes = r->type == MTL_TEX_3D ? mtl_level_size(r->depth, l) : r->slices;
        const uint8_t* src = s.bytes.data() + s.level_offset[l];
        size_t bytes = s.slice_bytes[l] * planes;
        // Row length and image height stay 0, which tells Vulkan that the rows are tightly packed;
        // the storage's rows and slices have to be so.
        VkBufferImageCopy rg{};
        rg.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, l, 0, layers_of(r)};
        rg.imageExtent = {w, h, r->type == MTL_TEX_3D ? planes : 1};
        vk_span sp;
        if (ds) {
            size_t texels = (size_t)w * h * planes;
            vk_span st;
            if (!arena(texels * 4, 16, &sp) || !arena(texels, 16, &st)) return false;
            ds_split(src, texels, sp.p, st.p);
            rg.bufferOffset = sp.off;
            rg.imageSubresource.aspectMask = VK_IMAGE_ASPECT_DEPTH_BIT;
            vkCmdCopyBufferToImage(pl.up, sp.buf, im.img, VK_IMAGE_LAYOUT_GENERAL, 1, &rg);
            rg.bufferOffset = st.off;
            rg.imageSubresource.aspectMask = VK_IMAGE_ASPECT_STENCIL_BIT;
            vkCmdCopyBufferToImage(pl.up, st.buf, im.img, VK_IMAGE_LAYOUT_GENERAL, 1, &rg);
            continue;
        }
        if (im.decoded) {
            size_t texels = (size_t)w * h * planes;
            if (!arena(texels * 4, 16, &sp)) return false;
            // Block counts round up: a level 10 wide has 3 blocks across, and the last gets w - bx
            // * 4 = 2 columns to fill. In a level 8 wide the block at bx 1, by 1 starts at texel 4
            // * 8 + 4 = 36, which is byte 144.
            uint32_t brow = s.row_bytes[l], bw = (w + 3) / 4, bh = (h + 3) / 4;
            for (uint32_t z = 0; z < planes; z++)
                for (uint32_t by = 0; by < bh; by++)
                    for (uint32_t bx = 0; bx < bw; bx++)
                        bc_block(r->format, src + z * s.slice_bytes[l] + (size_t)by * brow + (size_t)bx * fi->bytes,
                                 sp.p + ((size_t)z * h * w + (size_t)by * 4 * w + bx * 4) * 4, w * 4, w - bx * 4,
                                 h - by * 4);
        } else {
            if (!arena(bytes, 16, &sp)) return false;
            memcpy(sp.p, src, bytes);
        }
        rg.bufferOffset = sp.off;
        vkCmdCopyBufferToImage(pl.up, sp.buf, im.img, VK_IMAGE_LAYOUT_GENERAL, 1, &rg);
    }
    return true;
}

// Null for a null texture and for one that note_texture has not brought in; blits then skip their
// command.
vk_image* image_of(player& pl, mtl_texture* t) {
    auto it = pl.images.find(root_of(t));
    return it == pl.images.end() ? nullptr : &it->second;
}

VkFormat view_format(player& pl, mtl_texture* t) {
    vk_image* im = image_of(pl, t);
    return im && im->decoded ? VK_FORMAT_R8G8B8A8_UNORM : vk_format(t->format);
}

// A sampled view of a texture (or view) as the shader reads it.
VkImageView sampled_view(player& pl, mtl_texture* t, uint32_t dim) {
    vk_ctx& c = ctx();
    // Picks the dummy by the shape the shader declares, since a descriptor of another shape would
    // not be valid. It serves a missing texture as well as a view that could not be made.
    uint32_t di = dim == 2 ? 1 : dim == 3 ? 2 : 0;
    if (!t) return c.dummy_view[di];
    auto key = std::make_tuple(t, 0u, 0u);
    auto it = pl.views.find(key);
    if (it != pl.views.end()) return it->second;
    vk_image* im = image_of(pl, t);
    if (!im) return c.dummy_view[di];
    auto vi = vk_info<VkImageViewCreateInfo>(VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO);
    vi.image = im->img;
    vi.viewType = t->type == MTL_TEX_CUBE ? VK_IMAGE_VIEW_TYPE_CUBE
                  : t->type == MTL_TEX_3D ? VK_IMAGE_VIEW_TYPE_3D
                                          : VK_IMAGE_VIEW_TYPE_2D;
    vi.format = view_format(pl, t);
    // Metal's swizzle channels are Vulkan's component swizzles less one.
    vi.components = {(VkComponentSwizzle)(t->swizzle.r + 1), (VkComponentSwizzle)(t->swizzle.g + 1),
                     (VkComponentSwizzle)(t->swizzle.b + 1), (VkComponentSwizzle)(t->swizzle.a + 1)};
    // A sampled view may name only one aspect of a depth-stencil image, and depth is the one read.
    // Levels and slices count from the texture's own base: a view that starts at level 2 samples
    // that level as its level 0.
    vi.subresourceRange = {is_ds(t->format) ? (VkImageAspectFlags)VK_IMAGE_ASPECT_DEPTH_BIT
                                            : (VkImageAspectFlags)VK_IMAGE_ASPECT_COLOR_BIT,
                           t->base_level, t->levels, t->type == MTL_TEX_3D ? 0 : t->base_slice,
                           t->type == MTL_TEX_3D ? 1 : t->slices};
    VkImageView v = VK_NULL_HANDLE;
    if (vkCreateImageView(c.dev, &vi, nullptr, &v) != VK_SUCCESS) return c.dummy_view[di];
    pl.views[key] = v;
    return v;
}

// The 2D view of the one level and slice a pass draws to. Making it marks the image as written; a
// view found in the cache needs no mark, as the flag was set along with it.
VkImageView attachment_view(player& pl, const mtl_attachment& a) {
    vk_ctx& c = ctx();
    mtl_texture* t = a.texture;
    // For a volume the slice is a depth slice and there is no base to add. Example: level 1 of a
    // view that starts at level 2 is level 3 of the image.
    uint32_t level = t->base_level + a.level, slice = t->type == MTL_TEX_3D ? a.slice : t->base_slice + a.slice;
    auto key = std::make_tuple(t, 1u + level, slice);
    auto it = pl.views.find(key);
    if (it != pl.views.end()) return it->second;
    vk_image* im = image_of(pl, t);
    if (!im) return VK_NULL_HANDLE;
    im->written = true;
    auto vi = vk_info<VkImageViewCreateInfo>(VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO);
    vi.image = im->img;
    vi.viewType = VK_IMAGE_VIEW_TYPE_2D;
    vi.format = view_format(pl, t);
    vi.subresourceRange = {im->aspect, level, 1, slice, 1};
    VkImageView v = VK_NULL_HANDLE;
    if (vkCreateImageView(c.dev, &vi, nullptr, &v) != VK_SUCCESS) return VK_NULL_HANDLE;
    pl.views[key] = v;
    return v;
}

// A bound buffer's bytes at an offset the descriptor type allows.
// A bound buffer's bytes at an offset the use allows (1: any), resolved once
// per binding; inline bytes are copied once, aligned for every use.
bool buffer_span(player& pl, bound& b, VkDeviceSize align, vk_span* out) {
    // False means that no buffer is bound, that its offset is at or past the end, or that the
    // arena gave no memory. Callers then use the zero buffer or, for indices, skip the draw.
    if (!b.have) {
        if (b.bytes) {
            // At an offset every buffer descriptor of the device allows,
            // zero-filled to a whole vector.
            VkDeviceSize size = std::max<VkDeviceSize>((b.length + 15) / 16 * 16, 16);
            if (!arena(size, ctx().inline_align, &b.sp)) return false;
            memcpy(b.sp.p, b.bytes, b.length);
            memset(b.sp.p + b.length, 0, b.sp.size - b.length);
        } else {
            if (!b.buf) return false;
            auto it = pl.buffers.find(b.buf);
            if (it == pl.buffers.end() || b.off >= it->second.size) return false;
            // The span runs from the binding's offset to the end of the buffer, so its size is
            // what a shader may still reach.
            b.sp = it->second;
            b.sp.off += b.off;
            b.sp.p += b.off;
            b.sp.size -= b.off;
        }
        b.have = true;
    }
    // sp.off is the place in the chunk, the binding's offset included. note_buffer starts buffers
    // at multiples of 256, so only the binding's own offset can spoil the alignment: 4096 + 16
    // does not suit an align of 64.
    if (align <= 1 || b.sp.off % align == 0) {
        *out = b.sp;
        return true;
    }
    if (!b.have_aligned) {
        // Copied once per binding to a place of its own; have_aligned saves the copy at the next
        // draw.
        if (!arena(b.sp.size, std::max<VkDeviceSize>(align, 256), &b.aligned)) return false;
        memcpy(b.aligned.p, b.sp.p, b.sp.size);
        b.have_aligned = true;
    }
    *out = b.aligned;
    return true;
}

// Takes a set from the current pool, or from the next one when that is full, and adds a pool at
// the end of the list when none is left. Sets are not freed one by one: play() resets the pools at
// its start.
VkDescriptorSet alloc_set(VkDescriptorSetLayout layout) {
    vk_ctx& c = ctx();
    for (;; c.dpool_at++) {
        if (c.dpool_at == c.dpools.size()) {
            const VkDescriptorPoolSize sizes[] = {{VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER, 8192},
                                                  {VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER_DYNAMIC, 8192},
                                                  {VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, 1024},
                                                  {VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE, 8192},
                                                  {VK_DESCRIPTOR_TYPE_STORAGE_IMAGE, 256},
                                                  {VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, 1024},
                                                  {VK_DESCRIPTOR_TYPE_SAMPLER, 8192}};
            auto pi = vk_info<VkDescriptorPoolCreateInfo>(VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO);
            pi.maxSets = 8192;
            pi.poolSizeCount = (uint32_t)(sizeof sizes / sizeof sizes[0]);
            pi.pPoolSizes = sizes;
            VkDescriptorPool p = VK_NULL_HANDLE;
            if (vkCreateDescriptorPool(c.dev, &pi, nullptr, &p) != VK_SUCCESS) return VK_NULL_HANDLE;
            c.dpools.push_back(p);
        }
        auto ai = vk_info<VkDescriptorSetAllocateInfo>(VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO);
        ai.descriptorPool = c.dpools[c.dpool_at];
        ai.descriptorSetCount = 1;
        ai.pSetLayouts = &layout;
        VkDescriptorSet s = VK_NULL_HANDLE;
        if (vkAllocateDescriptorSets(c.dev, &ai, &s) == VK_SUCCESS) return s;
    }
}

// Writes the sets whose bindings changed and binds all of them; uniform
// buffers are dynamic, so a new offset in the same arena chunk needs no
// new set.
bool bind_sets(player& pl, const vk_pipe& vp) {
    // For each set in turn, resolves its buffers if they changed, decides whether the set must be
    // written anew and, if so, collects its descriptor writes; one vkUpdateDescriptorSets call
    // then makes them all. bi and ii must live until that call, as the entries of wr point into
    // them.
    vk_ctx& c = ctx();
    VkDescriptorBufferInfo bi[SET_COUNT * MAX_SET_BINDINGS];
    VkDescriptorImageInfo ii[SET_COUNT * MAX_SET_BINDINGS * 2];
    VkWriteDescriptorSet wr[SET_COUNT * MAX_SET_BINDINGS];
    uint32_t nb = 0, ni = 0, nw = 0;
    uint32_t dyn[SET_COUNT * MAX_SET_BINDINGS], nd = 0;
    bool rebind = pl.offsets_dirty;
    for (uint32_t s = 0; s < SET_COUNT; s++) {
        const std::vector<vk_binding>& binds = vp.by_set[s];
        bool vs = s < SETS_PER_STAGE;
        uint32_t kind = s % SETS_PER_STAGE;
        bool fresh = !pl.set_valid[s];
        if (kind == SET_BUFFERS && (fresh || pl.set_dirty[s])) {
            // New spans: a new set only when a buffer handle changed.
            for (uint32_t i = 0; i < binds.size(); i++) {
                const vk_binding& b = binds[i];
                bool dynamic = b.type == VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER_DYNAMIC;
                VkDeviceSize align = dynamic ? c.props.limits.minUniformBufferOffsetAlignment
                                             : c.props.limits.minStorageBufferOffsetAlignment;
                vk_span sp{};
                bound* src = b.binding < MTL_MAX_BUFFERS ? &(vs ? pl.vb : pl.fb)[b.binding] : nullptr;
                // A shader may declare more buffers than the log binds. The zero buffer keeps the
                // descriptor valid, and its 65536 bytes cover the largest range given to a dynamic
                // one.
                if (!src || !buffer_span(pl, *src, align, &sp)) sp = {c.zero_buf, 0, nullptr, 65536};
                // A dynamic descriptor names only buffer and range, the offset coming at bind
                // time, so constants that move from offset 256 to 512 of one chunk keep their set.
                // A plain descriptor holds its offset and needs a new set.
                if (!dynamic || sp.buf != pl.set_buf[s][i]) fresh = true;
                pl.set_buf[s][i] = sp.buf;
                pl.dyn_off[s][i] = (uint32_t)sp.off;
                bi[nb] = {sp.buf, dynamic ? 0 : sp.off,
                          dynamic ? std::min<VkDeviceSize>(c.props.limits.maxUniformBufferRange, 65536)
                                  : std::min<VkDeviceSize>(sp.size, c.props.limits.maxStorageBufferRange)};
                nb++;
            }
            // The set is kept, so the infos just added for it are not needed and their room is
            // given back.
            if (!fresh) nb -= (uint32_t)binds.size();
            rebind = true;
        } else if (kind != SET_BUFFERS && pl.set_dirty[s]) {
            fresh = true;
        }
        pl.set_dirty[s] = false;
        if (!fresh) continue;
        rebind = true;
        // A new set instead of a rewrite in place, because draws already recorded still refer to
        // the old one and have not run yet.
        pl.sets[s] = alloc_set(vp.sets[s]);
        if (!pl.sets[s]) return false;
        pl.set_valid[s] = true;
        uint32_t first_b = kind == SET_BUFFERS ? nb - (uint32_t)binds.size() : 0;
        for (uint32_t i = 0; i < binds.size(); i++) {
            const vk_binding& b = binds[i];
            uint32_t n = b.binding;
            VkWriteDescriptorSet& w = wr[nw++];
            w = vk_info<VkWriteDescriptorSet>(VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET);
            w.dstSet = pl.sets[s];
            w.dstBinding = n;
            w.descriptorCount = 1;
            w.descriptorType = b.type;
            if (kind == SET_BUFFERS) {
                w.pBufferInfo = &bi[first_b + i];
                continue;
            }
            // An array takes the Metal indices from its binding on.
            if (ni + b.count > sizeof ii / sizeof ii[0]) return false;
            // Example: a texture array of 4 at binding 2 takes the Metal textures 2 to 5. Indices
            // past the layer's table count as unbound and get the dummy.
            w.descriptorCount = b.count;
            w.pImageInfo = &ii[ni];
            for (uint32_t k = 0; k < b.count; k++, n++) {
                mtl_sampler* sm = n < MTL_MAX_SAMPLERS ? (vs ? pl.vsamp : pl.fsamp)[n] : nullptr;
                if (kind == SET_TEXTURES) {
                    mtl_texture* t = n < MTL_MAX_TEXTURES ? (vs ? pl.vtex : pl.ftex)[n] : nullptr;
                    // A combined descriptor takes the sampler with the same index as its texture,
                    // which is why play() marks both sets dirty when either changes.
                    VkSampler cs = b.type == VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER ? sampler_for(sm) : VK_NULL_HANDLE;
                    ii[ni++] = {cs, sampled_view(pl, t, b.dim), VK_IMAGE_LAYOUT_GENERAL};
                } else {
                    ii[ni++] = {sampler_for(sm), VK_NULL_HANDLE, VK_IMAGE_LAYOUT_UNDEFINED};
                }
            }
        }
    }
    if (nw) vkUpdateDescriptorSets(c.dev, nw, wr, 0, nullptr);
    if (!rebind) return true;
    // One offset for each dynamic descriptor, in order of set and then binding. Sets that did not
    // change are included, because all six are bound again.
    for (uint32_t s = 0; s < SET_COUNT; s++)
        for (uint32_t i = 0; i < vp.by_set[s].size(); i++)
            if (vp.by_set[s][i].type == VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER_DYNAMIC) dyn[nd++] = pl.dyn_off[s][i];
    vkCmdBindDescriptorSets(pl.cb, VK_PIPELINE_BIND_POINT_GRAPHICS, vp.layout, 0, SET_COUNT, pl.sets, nd, dyn);
    pl.offsets_dirty = false;
    return true;
}

// Takes x, y, width, height, near and far depth as Metal gives them, and sets the Vulkan viewport
// that draws the same picture. It is called for the log's viewports and by begin_render for the
// whole target.
void set_viewport(player& pl, const double* d) {
    // Vulkan refuses a viewport of no width or height; nothing would be
    // drawn through it.
    pl.empty_viewport = !(d[2] > 0) || d[3] == 0;
    // The test above is written as not greater than 0, so a width that is not a number counts as
    // empty too. While the flag is set draw() skips its work and the old Vulkan viewport stays.
    if (pl.empty_viewport) return;
    // Within the device's limits: at most its largest size, inside its
    // bounds range, depths in [0, 1].
    const VkPhysicalDeviceLimits& lim = ctx().props.limits;
    const double lo = lim.viewportBoundsRange[0], hi = lim.viewportBoundsRange[1];
    const double w = std::min<double>(d[2], lim.maxViewportDimensions[0]);
    // Only the size is limited; a negative height keeps its sign.
    const double h = std::copysign(std::min<double>(std::fabs(d[3]), lim.maxViewportDimensions[1]), d[3]);
    const double x = std::clamp(d[0], lo, hi - w);
    // Both edges have to lie within the bounds. With a negative height the other edge is y + h, so
    // h = -480 raises the lower limit for y to lo + 480.
    const double y = std::clamp(d[1], lo - std::min(h, 0.0), hi - std::max(h, 0.0));
    // Metal's clip space is y-up: a viewport of negative height flips it.
    VkViewport v = {(float)x, (float)(y + h), (float)w, (float)-h, (float)std::clamp(d[4], 0.0, 1.0),
                    (float)std::clamp(d[5], 0.0, 1.0)};
    // Example: origin 0, 0 and size 640 by 480 arrive here as y = 480 and height -480.
    vkCmdSetViewport(pl.cb, 0, 1, &v);
}

// Opens dynamic rendering on the attachments of the pass and puts the render state back to its
// defaults. The textures must have been noted before, since attachment_view only looks images up.
// A pointer to p is kept, so it has to outlive the pass.
void begin_render(player& pl, const mtl_pass_desc& p) {
    VkRenderingAttachmentInfo col[MTL_MAX_COLOR_ATTACHMENTS] = {};
    auto load = [](mtl_load_action a) {
        return a == MTL_LOAD_CLEAR  ? VK_ATTACHMENT_LOAD_OP_CLEAR
               : a == MTL_LOAD_LOAD ? VK_ATTACHMENT_LOAD_OP_LOAD
                                    : VK_ATTACHMENT_LOAD_OP_DONT_CARE;
    };
    auto store = [](mtl_store_action a) {
        return a == MTL_STORE_STORE ? VK_ATTACHMENT_STORE_OP_STORE : VK_ATTACHMENT_STORE_OP_DONT_CARE;
    };
    for (uint32_t i = 0; i < MTL_MAX_COLOR_ATTACHMENTS; i++) {
        col[i].sType = VK_STRUCTURE_TYPE_RENDERING_ATTACHMENT_INFO;
        const mtl_attachment& a = p.color[i];
        // An unused slot stays in the array with a null view, so that later slots keep the indices
        // the fragment shader writes to.
        if (!a.texture) continue;
        col[i].imageView = attachment_view(pl, a);
        col[i].imageLayout = VK_IMAGE_LAYOUT_GENERAL;
        col[i].loadOp = load(a.load);
        col[i].storeOp = store(a.store);
        for (int k = 0; k < 4; k++) col[i].clearValue.color.float32[k] = (float)p.clear_color[i][k];
    }
    auto dep = vk_info<VkRenderingAttachmentInfo>(VK_STRUCTURE_TYPE_RENDERING_ATTACHMENT_INFO);
    auto sten = vk_info<VkRenderingAttachmentInfo>(VK_STRUCTURE_TYPE_RENDERING_ATTACHMENT_INFO);
    auto ri = vk_info<VkRenderingInfo>(VK_STRUCTURE_TYPE_RENDERING_INFO);
    if (p.depth.texture) {
        dep.imageView = attachment_view(pl, p.depth);
        dep.imageLayout = VK_IMAGE_LAYOUT_GENERAL;
        dep.loadOp = load(p.depth.load);
        dep.storeOp = store(p.depth.store);
        dep.clearValue.depthStencil = {(float)p.clear_depth, p.clear_stencil & 0xFF};
        ri.pDepthAttachment = &dep;
    }
    if (p.stencil.texture) {
        sten.imageView = attachment_view(pl, p.stencil);
        sten.imageLayout = VK_IMAGE_LAYOUT_GENERAL;
        sten.loadOp = load(p.stencil.load);
        sten.storeOp = store(p.stencil.store);
        sten.clearValue.depthStencil = {(float)p.clear_depth, p.clear_stencil & 0xFF};
        ri.pStencilAttachment = &sten;
    }
    ri.renderArea = {{0, 0}, {p.render_target_width, p.render_target_height}};
    ri.layerCount = 1;
    ri.colorAttachmentCount = MTL_MAX_COLOR_ATTACHMENTS;
    ri.pColorAttachments = col;
    vkCmdBeginRendering(pl.cb, &ri);
    double vp[6] = {0, 0, (double)p.render_target_width, (double)p.render_target_height, 0, 1};
    set_viewport(pl, vp);
    VkRect2D sc = ri.renderArea;
    vkCmdSetScissor(pl.cb, 0, 1, &sc);
    // The pipelines leave these states open, so they need a value before the first draw even if
    // the log sets none.
    vkCmdSetCullMode(pl.cb, VK_CULL_MODE_NONE);
    vkCmdSetFrontFace(pl.cb, VK_FRONT_FACE_CLOCKWISE);
    vkCmdSetDepthBias(pl.cb, 0, 0, 0);
    vkCmdSetStencilReference(pl.cb, VK_STENCIL_FACE_FRONT_AND_BACK, 0);
    pl.pass = &p;
    pl.pipeline = nullptr;
    pl.ds = nullptr;
    // last_pipeline and last_ds may stay as they are: draw() looks at bound_pipe first, and null
    // there makes it ask pipe_for again.
    pl.bound_pipe = nullptr;
    for (uint32_t s = 0; s < SET_COUNT; s++) pl.set_valid[s] = pl.set_dirty[s] = false;
    pl.offsets_dirty = true;
    for (uint32_t i = 0; i < MTL_MAX_BUFFERS; i++) {
        rebind(pl.vb[i], nullptr, 0, nullptr, 0);
        rebind(pl.fb[i], nullptr, 0, nullptr, 0);
        pl.bound_vb[i] = VK_NULL_HANDLE;
        pl.bound_vb_off[i] = 0;
    }
    memset(pl.vtex, 0, sizeof pl.vtex);
    memset(pl.ftex, 0, sizeof pl.ftex);
    memset(pl.vsamp, 0, sizeof pl.vsamp);
    memset(pl.fsamp, 0, sizeof pl.fsamp);
}

// Turns the noted state into commands: pipeline, descriptor sets, vertex buffers, then the draw
// itself. False means that the play has to fail; a draw without a pass, a pipeline or a visible
// viewport is skipped and counts as done.
bool draw(player& pl, const mtl_cmd& c) {
    if (!pl.pass || !pl.pipeline || pl.empty_viewport) return true;
    // Most draws repeat the last one's pipeline, state and primitive.
    const vk_pipe* vp = pl.bound_pipe;
    // c.a is the primitive, which is part of the pipeline's key. Comparing with the last draw
    // saves the map lookup in pipe_for.
    if (!vp || pl.pipeline != pl.last_pipeline || pl.ds != pl.last_ds || c.a != pl.last_prim) {
        vp = pipe_for(pl.pipeline, pl.ds, (mtl_primitive)c.a, pl.error);
        if (!vp) return false;
        pl.last_pipeline = pl.pipeline;
        pl.last_ds = pl.ds;
        pl.last_prim = c.a;
    }
    if (vp != pl.bound_pipe) {
        vkCmdBindPipeline(pl.cb, VK_PIPELINE_BIND_POINT_GRAPHICS, vp->pipe);
        // Sets written for one layout are not carried over to another, so all of them are written
        // again.
        if (!pl.bound_pipe || pl.bound_pipe->layout != vp->layout)
            for (bool& v : pl.set_valid) v = false;
        pl.bound_pipe = vp;
        pl.offsets_dirty = true;
    }
    if (!bind_sets(pl, *vp)) return false;
    const mtl_pipeline_desc& d = pl.pipeline->desc;
    uint32_t first = 0;
    for (uint32_t i = 0; i < MTL_MAX_VERTEX_ATTRIBUTES; i++) {
        const mtl_vertex_attribute& a = d.attributes[i];
        if (a.format == MTL_VF_INVALID) continue;
        uint32_t k = a.buffer_index;
        vk_span sp{};
        if (!buffer_span(pl, pl.vb[k], 1, &sp)) sp = {ctx().zero_buf, 0, nullptr, 65536};
        if ((int32_t)k == vp->shift_binding && vp->shift_stride && sp.off % vp->shift_stride == 0 &&
            sp.off / vp->shift_stride < (1u << 30)) {
            // Turns the offset into a first vertex: offset 4096 at stride 32 becomes vertex 128 at
            // offset 0, so draws from one chunk can keep their buffer binding. The limit of 2^30
            // keeps the number inside the signed vertex offset of an indexed draw.
            first = (uint32_t)(sp.off / vp->shift_stride);
            sp.off = 0;
        }
        if (pl.bound_vb[k] != sp.buf || pl.bound_vb_off[k] != sp.off) {
            vkCmdBindVertexBuffers(pl.cb, k, 1, &sp.buf, &sp.off);
            pl.bound_vb[k] = sp.buf;
            pl.bound_vb_off[k] = sp.off;
        }
    }
    if (c.op == MTL_CMD_DRAW) {
        vkCmdDraw(pl.cb, c.bind.count, 1, c.bind.start + first, 0);
        return true;
    }
    // A binding for this draw alone, resolved each time. It is aligned to 4 below, the size of an
    // index.
    bound ib{};
    ib.buf = (mtl_buffer*)c.bind.obj;
    ib.off = c.bind.offset;
    vk_span sp{};
    // A missing index buffer, or an offset past its end, drops the draw without failing the play.
    if (!buffer_span(pl, ib, 4, &sp)) return true;
    vkCmdBindIndexBuffer(pl.cb, sp.buf, sp.off, VK_INDEX_TYPE_UINT32);
    vkCmdDrawIndexed(pl.cb, c.bind.count, 1, 0, (int32_t)first, 0);
    return true;
}

// One level and one slice of a texture, counted in the root image. For a volume the layer is 0,
// and the depth is chosen by the copy's z offset instead.
VkImageSubresourceLayers sub(mtl_texture* t, uint32_t level, uint32_t slice, VkImageAspectFlags aspect) {
    bool vol = t->type == MTL_TEX_3D;
    return {aspect, t->base_level + level, vol ? 0 : t->base_slice + slice, 1};
}

// Rounds up to whole 4x4 blocks for compressed formats: 10 texels are 3 blocks.
uint32_t blocks(mtl_pixel_format f, uint32_t v) { return mtl_pixel_format_compressed(f) ? (v + 3) / 4 : v; }

// Records one blit into pl.cb. With a missing image or buffer the command is skipped and counts as
// done; false means that the arena had no memory for a copy.
bool blit(player& pl, const mtl_blit_cmd& b) {
    switch (b.kind) {
    case MTL_BLIT_COPY_TEXTURE: {
        vk_image* si = image_of(pl, b.src);
        vk_image* di = image_of(pl, b.dst);
        if (!si || !di) return true;
        di->written = true;
        VkImageCopy rg{};
        rg.srcSubresource = sub(b.src, b.src_level, b.src_slice, si->aspect);
        rg.dstSubresource = sub(b.dst, b.dst_level, b.dst_slice, di->aspect);
        rg.srcOffset = {(int32_t)b.src_origin.x, (int32_t)b.src_origin.y, (int32_t)b.src_origin.z};
        rg.dstOffset = {(int32_t)b.dst_origin.x, (int32_t)b.dst_origin.y, (int32_t)b.dst_origin.z};
        rg.extent = {b.size.width, b.size.height, b.size.depth ? b.size.depth : 1};
        // Only volumes use z; for the other types the slice is already in the subresource.
        if (b.src->type != MTL_TEX_3D) rg.srcOffset.z = 0;
        if (b.dst->type != MTL_TEX_3D) rg.dstOffset.z = 0;
        vkCmdCopyImage(pl.cb, si->img, VK_IMAGE_LAYOUT_GENERAL, di->img, VK_IMAGE_LAYOUT_GENERAL, 1, &rg);
        return true;
    }
    case MTL_BLIT_TEXTURE_TO_BUFFER:
    case MTL_BLIT_BUFFER_TO_TEXTURE: {
        bool to_buffer = b.kind == MTL_BLIT_TEXTURE_TO_BUFFER;
        mtl_texture* t = to_buffer ? b.src : b.dst;
        vk_image* im = image_of(pl, t);
        if (!im || !b.buffer) return true;
        uint32_t level = to_buffer ? b.src_level : b.dst_level, slice = to_buffer ? b.src_slice : b.dst_slice;
        mtl_origin o = to_buffer ? b.src_origin : b.dst_origin;
        pending_read pr{};
        pr.blit = b;
        pr.cols = blocks(t->format, b.size.width);
        pr.rows = blocks(t->format, b.size.height);
        pr.planes = b.size.depth ? b.size.depth : 1;
        pr.bpp = mtl_pixel_format_bytes(t->format);
        bool ds = is_ds(t->format);
        bool depth_only = ds && b.option == MTL_BLIT_DEPTH_FROM_DEPTH_STENCIL;
        bool stencil_only = ds && b.option == MTL_BLIT_STENCIL_FROM_DEPTH_STENCIL;
        size_t texels = (size_t)pr.cols * pr.rows * pr.planes;
        // Bytes per texel in the arena copy: 4 for depth, whether alone or beside the stencil, and
        // 1 for stencil alone.
        uint32_t abpp = ds ? (stencil_only ? 1 : 4) : pr.bpp;
        VkBufferImageCopy rg{};
        rg.imageSubresource = sub(t, level, slice, VK_IMAGE_ASPECT_COLOR_BIT);
        rg.imageOffset = {(int32_t)o.x, (int32_t)o.y, t->type == MTL_TEX_3D ? (int32_t)o.z : 0};
        rg.imageExtent = {b.size.width, b.size.height, pr.planes};
        size_t image = b.bytes_per_image ? b.bytes_per_image : (size_t)b.bytes_per_row * pr.rows;
        size_t row_out = (size_t)pr.cols * (depth_only ? 4 : stencil_only ? 1 : pr.bpp);
        // Straight between the image and the buffer's GPU copy where Vulkan's
        // rules allow, so that later commands of the log see the bytes.
        auto gb = pl.buffers.find(b.buffer);
        // The last row needs only its own bytes, not a full pitch: one plane of 4 rows, 256 bytes
        // apart with 200 used, takes 3 * 256 + 200 = 968.
        size_t need = (pr.planes - 1) * image + (size_t)(pr.rows - 1) * b.bytes_per_row + row_out;
        // Depth and stencil together are ruled out, as the layer interleaves them and Vulkan keeps
        // them apart. The pitches must come to whole texels and whole rows, since Vulkan counts
        // them so, and the offset must be a multiple of the texel size and of 4.
        bool direct = gb != pl.buffers.end() && !(ds && !depth_only && !stencil_only) && b.bytes_per_row &&
                      b.bytes_per_row % abpp == 0 && image % b.bytes_per_row == 0 &&
                      (gb->second.off + b.buffer_offset) % abpp == 0 &&
                      (gb->second.off + b.buffer_offset) % 4 == 0 && b.buffer_offset + need <= gb->second.size;
        if (direct) {
            uint32_t k = mtl_pixel_format_compressed(t->format) ? 4 : 1;
            rg.bufferOffset = gb->second.off + b.buffer_offset;
            // Vulkan counts the row length in texels for blocks too: 512 bytes a row with 8-byte
            // blocks is 512 / 8 * 4 = 256.
            rg.bufferRowLength = b.bytes_per_row / abpp * k;
            rg.bufferImageHeight = (uint32_t)(image / b.bytes_per_row) * k;
            rg.imageSubresource.aspectMask = !ds ? VK_IMAGE_ASPECT_COLOR_BIT
                                             : depth_only ? VK_IMAGE_ASPECT_DEPTH_BIT
                                                          : VK_IMAGE_ASPECT_STENCIL_BIT;
            if (to_buffer) {
                vkCmdCopyImageToBuffer(pl.cb, im->img, VK_IMAGE_LAYOUT_GENERAL, gb->second.buf, 1, &rg);
                pl.gpu_written.insert(b.buffer);
            } else {
                vkCmdCopyBufferToImage(pl.cb, gb->second.buf, im->img, VK_IMAGE_LAYOUT_GENERAL, 1, &rg);
                im->written = true;
            }
            return true;
        }
        // Where the direct copy is not possible the bytes go through the arena, tightly packed,
        // with a second span for the stencil when both halves are wanted.
        if (!arena(texels * abpp, 16, &pr.a)) return false;
        if (ds && !depth_only && !stencil_only && !arena(texels, 16, &pr.b)) return false;
        if (!to_buffer) {
            // Gather the rows tightly, splitting depth and stencil.
            const std::vector<uint8_t>& data = b.buffer->data;
            for (uint32_t z = 0; z < pr.planes; z++)
                for (uint32_t y = 0; y < pr.rows; y++) {
                    size_t at = b.buffer_offset + z * image + (size_t)y * b.bytes_per_row;
                    // A row that would run past the end of the buffer is left out; apply_reads
                    // does the same in the other direction.
                    if (at + row_out > data.size()) continue;
                    // Example: plane 1, row 2 of an area 16 wide and 8 high starts at texel (8 +
                    // 2) * 16 = 160.
                    size_t idx = ((size_t)z * pr.rows + y) * pr.cols;
                    const uint8_t* src = data.data() + at;
                    if (ds && !depth_only && !stencil_only) ds_split(src, pr.cols, pr.a.p + idx * 4, pr.b.p + idx);
                    else memcpy(pr.a.p + idx * abpp, src, row_out);
                }
            im->written = true;
        }
        // Row length and image height in rg are still 0 here, so the copy is tightly packed, as
        // the loop above writes it and apply_reads expects it.
        auto copy = [&](const vk_span& sp, VkImageAspectFlags aspect) {
            rg.bufferOffset = sp.off;
            rg.imageSubresource.aspectMask = aspect;
            if (to_buffer)
                vkCmdCopyImageToBuffer(pl.cb, im->img, VK_IMAGE_LAYOUT_GENERAL, sp.buf, 1, &rg);
            else
                vkCmdCopyBufferToImage(pl.cb, sp.buf, im->img, VK_IMAGE_LAYOUT_GENERAL, 1, &rg);
        };
        if (!ds) copy(pr.a, VK_IMAGE_ASPECT_COLOR_BIT);
        else if (depth_only) copy(pr.a, VK_IMAGE_ASPECT_DEPTH_BIT);
        else if (stencil_only) copy(pr.a, VK_IMAGE_ASPECT_STENCIL_BIT);
        else {
            copy(pr.a, VK_IMAGE_ASPECT_DEPTH_BIT);
            copy(pr.b, VK_IMAGE_ASPECT_STENCIL_BIT);
        }
        // The arena holds these bytes only once the fence has signalled, so the scatter into the
        // buffer has to wait until then.
        if (to_buffer) pl.reads.push_back(pr);
        return true;
    }
    case MTL_BLIT_MIPMAPS: {
        vk_image* im = image_of(pl, b.dst);
        mtl_texture* t = b.dst;
        // Depth-stencil and compressed textures keep the levels they have.
        if (!im || is_ds(t->format) || mtl_pixel_format_compressed(t->format)) return true;
        im->written = true;
        bool vol = t->type == MTL_TEX_3D;
        // For these formats this is the path of a play that only records; one that is submitted
        // goes through cpu_mipmaps.
        for (uint32_t l = 1; l < t->levels; l++) {
            VkImageBlit rg{};
            rg.srcSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, t->base_level + l - 1, vol ? 0 : t->base_slice,
                                 layers_of(t)};
            rg.dstSubresource = rg.srcSubresource;
            rg.dstSubresource.mipLevel++;
            rg.srcOffsets[1] = {(int32_t)mtl_level_size(t->width, l - 1), (int32_t)mtl_level_size(t->height, l - 1),
                                vol ? (int32_t)mtl_level_size(t->depth, l - 1) : 1};
            rg.dstOffsets[1] = {(int32_t)mtl_level_size(t->width, l), (int32_t)mtl_level_size(t->height, l),
                                vol ? (int32_t)mtl_level_size(t->depth, l) : 1};
            vkCmdBlitImage(pl.cb, im->img, VK_IMAGE_LAYOUT_GENERAL, im->img, VK_IMAGE_LAYOUT_GENERAL, 1, &rg,
                           VK_FILTER_LINEAR);
            // Each level is the source of the next, so its write has to be finished before the
            // next blit reads it.
            barrier(pl.cb);
        }
        return true;
    }
    case MTL_BLIT_FX_SCALE: {
        // The scaler stand-in: a linear blit of the input content.
        vk_image* si = image_of(pl, b.src);
        vk_image* di = image_of(pl, b.dst);
        if (!si || !di) return true;
        di->written = true;
        VkImageBlit rg{};
        rg.srcSubresource = sub(b.src, 0, 0, VK_IMAGE_ASPECT_COLOR_BIT);
        rg.dstSubresource = sub(b.dst, 0, 0, VK_IMAGE_ASPECT_COLOR_BIT);
        // The content may be smaller than the source texture but is cut off at its edges; it is
        // stretched over the whole destination.
        rg.srcOffsets[1] = {(int32_t)std::min(b.size.width, b.src->width),
                            (int32_t)std::min(b.size.height, b.src->height), 1};
        rg.dstOffsets[1] = {(int32_t)b.dst->width, (int32_t)b.dst->height, 1};
        vkCmdBlitImage(pl.cb, si->img, VK_IMAGE_LAYOUT_GENERAL, di->img, VK_IMAGE_LAYOUT_GENERAL, 1, &rg,
                       VK_FILTER_LINEAR);
        return true;
    }
    }
    return true;
}

// One image on its way back: the GPU fills the spans and apply_download reads them. For
// depth-stencil the parts run level 0 depth, level 0 stencil, level 1 depth and so on; otherwise
// there is one part a level.
struct download {
    mtl_texture* root;
    std::vector<vk_span> parts;  // per level (depth, stencil per level for depth-stencil)
};

// Records the copy of every level of an image into the arena.
bool record_download(player& pl, mtl_texture* r, vk_image& im, download& dl) {
    dl = download{r, {}};
    bool ds = is_ds(r->format);
    // Shapes and packing are the same as in upload(), so that apply_download can copy a level in
    // one piece.
    for (uint32_t l = 0; l < r->levels; l++) {
        uint32_t w = mtl_level_size(r->width, l), h = mtl_level_size(r->height, l);
        uint32_t planes = r->type == MTL_TEX_3D ? mtl_level_size(r->depth, l) : r->slices;
        VkBufferImageCopy rg{};
        rg.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, l, 0, layers_of(r)};
        rg.imageExtent = {w, h, r->type == MTL_TEX_3D ? planes : 1};
        size_t texels = (size_t)w * h * planes;
        vk_span a{}, s{};
        if (ds) {
            if (!arena(texels * 4, 16, &a) || !arena(texels, 16, &s)) return false;
            rg.bufferOffset = a.off;
            rg.imageSubresource.aspectMask = VK_IMAGE_ASPECT_DEPTH_BIT;
            vkCmdCopyImageToBuffer(pl.cb, im.img, VK_IMAGE_LAYOUT_GENERAL, a.buf, 1, &rg);
            rg.bufferOffset = s.off;
            rg.imageSubresource.aspectMask = VK_IMAGE_ASPECT_STENCIL_BIT;
            vkCmdCopyImageToBuffer(pl.cb, im.img, VK_IMAGE_LAYOUT_GENERAL, s.buf, 1, &rg);
            dl.parts.push_back(a);
            dl.parts.push_back(s);
        } else {
            if (!arena(r->store->slice_bytes[l] * planes, 16, &a)) return false;
            rg.bufferOffset = a.off;
            vkCmdCopyImageToBuffer(pl.cb, im.img, VK_IMAGE_LAYOUT_GENERAL, a.buf, 1, &rg);
            dl.parts.push_back(a);
        }
    }
    return true;
}

void record_downloads(player& pl, std::vector<download>& out) {
    for (auto& [r, im] : pl.images) {
        // An image that was not written still matches the storage. A decoded one is RGBA8 while
        // the storage holds blocks, so it cannot go back.
        if (!im.written || im.decoded) continue;
        download dl;
        if (!record_download(pl, r, im, dl)) return;
        out.push_back(std::move(dl));
    }
}

void apply_download(const download& dl) {
    mtl_texture* r = dl.root;
    mtl_storage& s = *r->store;
    bool ds = is_ds(r->format);
    // Goes only as far as the parts reach; for depth-stencil, level l needs the parts 2 * l and 2
    // * l + 1.
    for (uint32_t l = 0; l < r->levels && (ds ? 2 * l + 1 : l) < dl.parts.size(); l++) {
        uint32_t planes = r->type == MTL_TEX_3D ? mtl_level_size(r->depth, l) : r->slices;
        uint8_t* dst = s.bytes.data() + s.level_offset[l];
        if (ds) {
            size_t texels = (size_t)mtl_level_size(r->width, l) * mtl_level_size(r->height, l) * planes;
            ds_join(dl.parts[2 * l].p, dl.parts[2 * l + 1].p, texels, dst);
        } else {
            memcpy(dst, dl.parts[l].p, s.slice_bytes[l] * planes);
        }
    }
}

void apply_downloads(const std::vector<download>& dls) {
    for (const download& dl : dls) apply_download(dl);
}

// Both command buffers emptied and begun, their commands from the heap's
// start.
void start_recording() {
    vk_ctx& c = ctx();
    // The reset comes before the heap is rewound: only after it has the driver let go of the
    // commands in the blocks that are about to be written over.
    vkResetCommandBuffer(c.up, 0);
    vkResetCommandBuffer(c.cmd, 0);
    c.heap.block = c.heap.used = 0;
    // From here to end_recording the pool's allocations come from the blocks.
    c.heap.recording = true;
    auto bi = vk_info<VkCommandBufferBeginInfo>(VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO);
    bi.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
    vkBeginCommandBuffer(c.up, &bi);
    vkBeginCommandBuffer(c.cmd, &bi);
}

// The uploads end with a barrier, which orders them before every command
// of the play's buffer submitted after them.
void end_recording() {
    vk_ctx& c = ctx();
    barrier(c.up);
    vkEndCommandBuffer(c.up);
    vkEndCommandBuffer(c.cmd);
    c.heap.recording = false;
}

// Runs both command buffers in one submission, uploads first, and waits without a time limit. Once
// it returns true the GPU is done with them, which is what allows images and views to be destroyed
// and the arena to be read.
bool submit_and_wait() {
    vk_ctx& c = ctx();
    const VkCommandBuffer cbs[2] = {c.up, c.cmd};
    auto sub = vk_info<VkSubmitInfo>(VK_STRUCTURE_TYPE_SUBMIT_INFO);
    sub.commandBufferCount = 2;
    sub.pCommandBuffers = cbs;
    vkResetFences(c.dev, 1, &c.fence);
    return vkQueueSubmit(c.queue, 1, &sub, c.fence) == VK_SUCCESS &&
           vkWaitForFences(c.dev, 1, &c.fence, VK_TRUE, UINT64_MAX) == VK_SUCCESS;
}

// Submits what is recorded so far, waits, and starts the command buffers
// again; the play's images, views and arena stay.
bool flush(player&) {
    // For use between passes only: an open pass would be cut in two, and the new command buffer
    // starts without any bound state.
    end_recording();
    bool ok = submit_and_wait();
    start_recording();
    return ok;
}

// Mipmaps as the CPU executor makes them (lavapipe's linear blits are
// within one step of a box average, not exact): the levels come back, the
// CPU fills them and the image is made again from the storage.
bool cpu_mipmaps(player& pl, mtl_texture* t) {
    vk_ctx& c = ctx();
    mtl_texture* r = root_of(t);
    vk_image* im = image_of(pl, t);
    if (!im) return true;
    download dl;
    // Makes what was drawn so far visible to the copies that follow.
    barrier(pl.cb);
    if (!record_download(pl, r, *im, dl) || !flush(pl)) return false;
    apply_download(dl);
    // Must come after apply_download, which has just brought the storage up to date; before it the
    // levels would be made from old texels.
    mtl_cpu_generate_mipmaps(t);
    // All views of the image go, also those made for other textures with the same root. The GPU is
    // idle after flush(), so they can be destroyed at once.
    for (auto it = pl.views.begin(); it != pl.views.end();) {
        if (root_of(std::get<0>(it->first)) == r) {
            vkDestroyImageView(c.dev, it->second, nullptr);
            it = pl.views.erase(it);
        } else {
            ++it;
        }
    }
    // Sets written with the old views are rewritten at the next draw.
    for (bool& v : pl.set_valid) v = false;
    vkDestroyImage(c.dev, im->img, nullptr);
    vkFreeMemory(c.dev, im->mem, nullptr);
    *im = vk_image{};
    // Recorded into the upload buffer that flush() began anew, so it runs ahead of the remaining
    // commands of the play.
    if (!upload(pl, r, *im)) return false;
    im->written = true;
    barrier(pl.cb);
    return true;
}

// Spreads the tight arena copies over the buffers at each command's own pitches, in log order. It
// runs after the fence, and after the buffers written on the GPU were copied back whole, as that
// copy would otherwise cover these rows.
void apply_reads(const std::vector<pending_read>& reads) {
    for (const pending_read& pr : reads) {
        const mtl_blit_cmd& b = pr.blit;
        std::vector<uint8_t>& data = b.buffer->data;
        bool ds = is_ds(b.src->format);
        bool depth_only = ds && b.option == MTL_BLIT_DEPTH_FROM_DEPTH_STENCIL;
        bool stencil_only = ds && b.option == MTL_BLIT_STENCIL_FROM_DEPTH_STENCIL;
        size_t image = b.bytes_per_image ? b.bytes_per_image : (size_t)b.bytes_per_row * pr.rows;
        uint32_t abpp = ds ? (stencil_only ? 1 : 4) : pr.bpp;
        size_t row_out = (size_t)pr.cols * (depth_only ? 4 : stencil_only ? 1 : pr.bpp);
        for (uint32_t z = 0; z < pr.planes; z++)
            for (uint32_t y = 0; y < pr.rows; y++) {
                size_t at = b.buffer_offset + z * image + (size_t)y * b.bytes_per_row;
                if (at + row_out > data.size()) continue;
                size_t idx = ((size_t)z * pr.rows + y) * pr.cols;
                if (ds && !depth_only && !stencil_only) ds_join(pr.a.p + idx * 4, pr.b.p + idx, pr.cols, &data[at]);
                else memcpy(&data[at], pr.a.p + idx * abpp, row_out);
            }
    }
}

// Uploads a texture the first time the log names it; later uses, also through other views of the
// same root, find it in images. Once ok is false it does nothing, so callers can make several
// calls and test once.
void note_texture(player& pl, mtl_texture* t, bool* ok) {
    mtl_texture* r = root_of(t);
    if (!r || !*ok || pl.images.count(r)) return;
    vk_image& im = pl.images[r];
    if (!upload(pl, r, im)) *ok = false;
}

// Copies a buffer into the arena once per play, and the commands of the log work on that copy. It
// starts at a multiple of 256, the largest offset alignment Vulkan lets a device ask for, so a
// binding at offset 0 suits any descriptor.
void note_buffer(player& pl, mtl_buffer* b, bool* ok) {
    if (!b || !*ok || pl.buffers.count(b)) return;
    vk_span sp{};
    if (!arena(std::max<size_t>(b->data.size(), 16), 256, &sp)) {
        *ok = false;
        return;
    }
    memcpy(sp.p, b->data.data(), b->data.size());
    // The real size rather than the 16-byte minimum, so that the bounds checks in buffer_span and
    // blit see where the data ends.
    sp.size = b->data.size();
    pl.buffers[b] = sp;
}

// One play from start to end: rewind the shared memory, walk the log, record the downloads,
// submit, wait, copy back, destroy the images. mu is held throughout, as all plays share the
// command buffers and the arena. With submit false it stops after recording, and the log's
// textures and buffers keep their contents.
bool play(const mtl_log* log, mtl_error* error, bool submit) {
    vk_ctx& c = ctx();
    std::lock_guard<std::mutex> lk(c.mu);
    // The rewind of chunks and pools relies on the last play having waited for its fence; the GPU
    // would otherwise still be reading them.
    c.chunk_at = 0;
    for (vk_chunk& k : c.chunks) k.used = 0;
    for (VkDescriptorPool p : c.dpools) vkResetDescriptorPool(c.dev, p, 0);
    c.dpool_at = 0;
    player pl{};
    pl.log = log;
    pl.error = error;
    pl.cb = c.cmd;
    pl.up = c.up;
    start_recording();
    if (c.feat.timestamps) {
        vkCmdResetQueryPool(c.up, c.queries, 0, 2);
        // The first timestamp stands ahead of the uploads and the second after the downloads, so
        // the measured time covers both.
        vkCmdWriteTimestamp(c.up, VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT, c.queries, 0);
    }
    // One walk: what a command uses is noted (and uploaded) as it comes.
    bool ok = true;
    for (uint32_t i = 0; i < log->count && ok; i++) {
        const mtl_cmd& m = log->cmds[i];
        switch (m.op) {
        case MTL_CMD_RENDER_BEGIN: {
            const mtl_pass_desc& p = log->passes[m.a];
            // Noted before begin_render, which needs the images to exist. A texture used for both
            // depth and stencil is uploaded once, as the second call finds it.
            for (const mtl_attachment& a : p.color) note_texture(pl, a.texture, &ok);
            note_texture(pl, p.depth.texture, &ok);
            note_texture(pl, p.stencil.texture, &ok);
            if (ok) begin_render(pl, p);
            break;
        }
        case MTL_CMD_RENDER_END:
            if (pl.pass) vkCmdEndRendering(c.cmd);
            pl.pass = nullptr;
            // Lets later passes and blits read what this pass drew.
            barrier(c.cmd);
            break;
        case MTL_CMD_PIPELINE: pl.pipeline = (mtl_pipeline*)m.bind.obj; break;
        case MTL_CMD_DEPTH_STENCIL: pl.ds = (mtl_depth_stencil*)m.bind.obj; break;
        case MTL_CMD_CULL:
            vkCmdSetCullMode(c.cmd, m.a == MTL_CULL_FRONT  ? VK_CULL_MODE_FRONT_BIT
                                    : m.a == MTL_CULL_BACK ? VK_CULL_MODE_BACK_BIT
                                                           : VK_CULL_MODE_NONE);
            break;
        case MTL_CMD_WINDING:
            vkCmdSetFrontFace(c.cmd, m.a == MTL_WINDING_COUNTER_CLOCKWISE ? VK_FRONT_FACE_COUNTER_CLOCKWISE
                                                                         : VK_FRONT_FACE_CLOCKWISE);
            break;
        case MTL_CMD_DEPTH_BIAS:
            // Without the feature a clamp other than 0 is not valid usage.
            vkCmdSetDepthBias(c.cmd, m.f[0], c.feat.depth_bias_clamp ? m.f[2] : 0.0f, m.f[1]);
            break;
        case MTL_CMD_STENCIL_REF: vkCmdSetStencilReference(c.cmd, VK_STENCIL_FACE_FRONT_AND_BACK, m.a); break;
        case MTL_CMD_VIEWPORT: set_viewport(pl, m.d); break;
        case MTL_CMD_SCISSOR: {
            VkRect2D r = {{(int32_t)m.u[0], (int32_t)m.u[1]}, {m.u[2], m.u[3]}};
            vkCmdSetScissor(c.cmd, 0, 1, &r);
            break;
        }
        case MTL_CMD_VERTEX_BUFFER:
        case MTL_CMD_FRAGMENT_BUFFER: {
            note_buffer(pl, (mtl_buffer*)m.bind.obj, &ok);
            rebind((m.op == MTL_CMD_VERTEX_BUFFER ? pl.vb : pl.fb)[m.index], (mtl_buffer*)m.bind.obj,
                   m.bind.offset, nullptr, 0);
            pl.set_dirty[m.op == MTL_CMD_VERTEX_BUFFER ? SET_BUFFERS : SETS_PER_STAGE + SET_BUFFERS] = true;
            break;
        }
        case MTL_CMD_VERTEX_BUFFER_OFFSET:
        case MTL_CMD_FRAGMENT_BUFFER_OFFSET:
        {
            bound& b = (m.op == MTL_CMD_VERTEX_BUFFER_OFFSET ? pl.vb : pl.fb)[m.index];
            // Keeps the buffer and moves only the offset, so uniform data in the same chunk can go
            // on using its descriptor set. Inline bytes bound before are dropped.
            rebind(b, b.buf, m.bind.offset, nullptr, 0);
            pl.set_dirty[m.op == MTL_CMD_VERTEX_BUFFER_OFFSET ? SET_BUFFERS : SETS_PER_STAGE + SET_BUFFERS] = true;
        }
            break;
        case MTL_CMD_VERTEX_BYTES:
        case MTL_CMD_FRAGMENT_BYTES: {
            bound& b = (m.op == MTL_CMD_VERTEX_BYTES ? pl.vb : pl.fb)[m.index];
            // Points into the log, which stays for the whole play, so nothing is copied until a
            // draw asks for the bytes.
            const uint8_t* bytes = log->bytes + m.bind.offset;
            // The same bytes again keep their copy, and the sets stay.
            if (b.bytes && b.length == m.bind.length && memcmp(b.bytes, bytes, b.length) == 0) break;
            rebind(b, nullptr, 0, bytes, m.bind.length);
            pl.set_dirty[m.op == MTL_CMD_VERTEX_BYTES ? SET_BUFFERS : SETS_PER_STAGE + SET_BUFFERS] = true;
            break;
        }
        case MTL_CMD_VERTEX_TEXTURE:
            note_texture(pl, (mtl_texture*)m.bind.obj, &ok);
            pl.vtex[m.index] = (mtl_texture*)m.bind.obj;
            pl.set_dirty[SET_TEXTURES] = pl.set_dirty[SET_SAMPLERS] = true;
            break;
        case MTL_CMD_FRAGMENT_TEXTURE:
        case MTL_CMD_FRAGMENT_TEXTURES: {
            const bool one = m.op == MTL_CMD_FRAGMENT_TEXTURE;
            // The plural command carries m.a textures for the slots from m.index on.
            for (uint32_t k = 0; k < (one ? 1u : m.a); k++) {
                mtl_texture* t = (mtl_texture*)(one ? m.bind.obj : m.objs[k]);
                note_texture(pl, t, &ok);
                pl.ftex[m.index + k] = t;
            }
            pl.set_dirty[SETS_PER_STAGE + SET_TEXTURES] = true;
            pl.set_dirty[SETS_PER_STAGE + SET_SAMPLERS] = true;  // combined image samplers sit with textures
            break;
        }
        case MTL_CMD_VERTEX_SAMPLER:
            pl.vsamp[m.index] = (mtl_sampler*)m.bind.obj;
            pl.set_dirty[SET_SAMPLERS] = pl.set_dirty[SET_TEXTURES] = true;
            break;
        case MTL_CMD_FRAGMENT_SAMPLER:
            pl.fsamp[m.index] = (mtl_sampler*)m.bind.obj;
            pl.set_dirty[SETS_PER_STAGE + SET_SAMPLERS] = pl.set_dirty[SETS_PER_STAGE + SET_TEXTURES] = true;
            break;
        case MTL_CMD_DRAW: ok = draw(pl, m); break;
        case MTL_CMD_DRAW_INDEXED:
            // The arena copy has to exist before draw() resolves the index buffer.
            note_buffer(pl, (mtl_buffer*)m.bind.obj, &ok);
            ok = ok && draw(pl, m);
            break;
        case MTL_CMD_BLIT:
        case MTL_CMD_FX_SCALE: {
            const mtl_blit_cmd& b = log->blits[m.a];
            note_texture(pl, b.src, &ok);
            note_texture(pl, b.dst, &ok);
            note_buffer(pl, b.buffer, &ok);
            if (!ok) break;
            // submit is part of the test because cpu_mipmaps runs the GPU in the middle of the
            // log, which a play that only records must not do.
            bool cpu = b.kind == MTL_BLIT_MIPMAPS && submit && b.dst && !is_ds(b.dst->format) &&
                       !mtl_pixel_format_compressed(b.dst->format);
            ok = cpu ? cpu_mipmaps(pl, b.dst) : blit(pl, b);
            // Blits follow one another without the end of a pass between them, so each brings its
            // own barrier.
            barrier(c.cmd);
            break;
        }
        default: break;
        }
    }
    // A log that ends or fails inside a pass leaves it open, and rendering has to be ended before
    // any copy or the end of the buffer.
    if (pl.pass) vkCmdEndRendering(c.cmd);
    barrier(c.cmd);
    std::vector<download> dls;
    if (ok) record_downloads(pl, dls);
    if (c.feat.timestamps) vkCmdWriteTimestamp(c.cmd, VK_PIPELINE_STAGE_BOTTOM_OF_PIPE_BIT, c.queries, 1);
    // Makes the copies' writes available to the CPU. The fence alone tells that they are finished,
    // not that the host can see them.
    auto hb = vk_info<VkMemoryBarrier>(VK_STRUCTURE_TYPE_MEMORY_BARRIER);
    hb.srcAccessMask = VK_ACCESS_TRANSFER_WRITE_BIT;
    hb.dstAccessMask = VK_ACCESS_HOST_READ_BIT;
    vkCmdPipelineBarrier(c.cmd, VK_PIPELINE_STAGE_TRANSFER_BIT, VK_PIPELINE_STAGE_HOST_BIT, 0, 1, &hb, 0, nullptr, 0,
                         nullptr);
    // Reached after a failure too, so that the heap leaves recording mode and the command buffers
    // are ended.
    end_recording();
    double submitted = mtl_media_time();
    if (ok && submit && !submit_and_wait()) {
        snprintf(error->description, sizeof error->description, "the Vulkan queue failed");
        ok = false;
    }
    if (ok && submit) {
        apply_downloads(dls);
        for (mtl_buffer* b : pl.gpu_written) memcpy(b->data.data(), pl.buffers[b].p, b->data.size());
        apply_reads(pl.reads);
        uint64_t ts[2] = {0, 0};
        if (c.feat.timestamps &&
            vkGetQueryPoolResults(c.dev, c.queries, 0, 2, sizeof ts, ts, sizeof ts[0], VK_QUERY_RESULT_64_BIT) ==
                VK_SUCCESS &&
            ts[1] >= ts[0]) {
            // The start is the CPU's clock at submission, and only the length comes from the GPU,
            // in ticks of timestampPeriod nanoseconds: 2,000,000 ticks at a period of 1 are 0.002
            // seconds.
            log->cb->gpu_start = submitted;
            log->cb->gpu_end = submitted + (double)(ts[1] - ts[0]) * c.props.limits.timestampPeriod * 1e-9;
        }
    } else if (!ok) {
        error->code = 1;
        // Keeps the message of the step that failed when it left one.
        if (!error->description[0]) snprintf(error->description, sizeof error->description, "the play failed");
    }
    // Views go before the images they look at. Samplers, modules and pipelines stay in ctx() for
    // the next play.
    for (auto& [key, v] : pl.views) vkDestroyImageView(c.dev, v, nullptr);
    for (auto& [r, im] : pl.images) {
        vkDestroyImage(c.dev, im.img, nullptr);
        vkFreeMemory(c.dev, im.mem, nullptr);
    }
    return ok;
}

// The first argument is not used, as all state lives in ctx().
bool vk_play(void*, const mtl_log* log, mtl_error* error) { return play(log, error, true); }

const mtl_executor k_vk_executor = {nullptr, "vulkan", vk_play};

}  // namespace

// The first call may create the device. Null means that there is none to play on, so a caller has
// to test for it.
const mtl_executor* mtl_vk_executor(void) { return device() ? &k_vk_executor : nullptr; }

bool mtl_vk_available(void) { return device(); }

const char* mtl_vk_device_name(void) { return device() ? ctx().props.deviceName : ""; }

mtl_vk_features mtl_vk_features_of(void) { return device() ? ctx().feat : mtl_vk_features{}; }

// Takes the same path as vk_play up to the submission. Without a device it returns false and
// leaves error as it was.
bool mtl_vk_record_only(const mtl_log* log, mtl_error* error) { return device() && play(log, error, false); }

// Hands out the executor's own handles, which stay in use here and must not be destroyed. The
// memory properties are a pointer into ctx(), good for as long as the process runs. Without a
// device out is left untouched.
bool mtl_vk_shared_of(mtl_vk_shared* out) {
    if (!device()) return false;
    vk_ctx& c = ctx();
    *out = mtl_vk_shared{c.inst, c.phys, c.dev, c.queue, c.family, c.swapchain, &c.mem, c.window_exts};
    return true;
}

// The same lock that play() and device() take. Vulkan lets only one thread at a time use a queue,
// so whoever submits to the shared queue must hold it. The lock is not recursive: while holding
// it, do not call the functions above that go through device().
std::mutex& mtl_vk_queue_mutex(void) { return ctx().mu; }
