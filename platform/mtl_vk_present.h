// The window presenter of the Vulkan executor: a swapchain (FIFO, so the
// display's pace holds) on a window's surface, made on the executor's own
// device, onto which each present composites the pictures of a scene: the
// window cleared to black, then each shown picture scaled into its place,
// in slot order (the game's frame opaque, the movie over it, the overlay
// blended by its alpha, which its colours are premultiplied by). A picture is kept on the device until its slot
// gets a new one, so a present may repeat the last pictures (after a
// resize, for a new movie frame). A swapchain that goes out of date, or
// no longer matches the window, is rebuilt and the same scene presented
// on the new one, so no frame is lost.
//
// Any thread; presents are serialised.
#pragma once

#include <cstddef>
#include <cstdint>

enum mtl_vk_slot : int { MTL_VK_SLOT_GAME, MTL_VK_SLOT_MOVIE, MTL_VK_SLOT_OVERLAY, MTL_VK_SLOTS };

struct mtl_vk_picture {
    const uint8_t* pixels;  // null: the slot keeps the picture it has
    uint32_t width, height, pitch;
    bool bgra;    // bytes B, G, R, A; else R, G, B, A
    bool opaque;  // its alpha is not used (the game's frame)
};

// Where a slot's picture goes, in the window's pixels.
struct mtl_vk_place {
    bool shown;
    double x, y, width, height;
};

struct mtl_vk_scene {
    uint32_t width, height;  // the window's size in pixels
    mtl_vk_picture picture[MTL_VK_SLOTS];
    mtl_vk_place place[MTL_VK_SLOTS];
};

// Makes the window's surface on `instance` (a VkInstance) into *surface (a
// VkSurfaceKHR); the window toolkit's part.
typedef bool (*mtl_vk_make_surface_fn)(void* user, void* instance, uint64_t* surface);

struct mtl_vk_window;

// Null, with the reason in `why`, without a Vulkan device, when the device
// cannot make swapchains, the toolkit needs an instance extension that is
// not enabled (`needed`), or the surface cannot be made or presented to.
mtl_vk_window* mtl_vk_window_create(mtl_vk_make_surface_fn make, void* user, const char* const* needed,
                                    uint32_t needed_count, char* why, size_t why_size);
void mtl_vk_window_destroy(mtl_vk_window* w);

// Takes the scene's new pictures and, with `show`, presents the scene;
// without it (a minimised window) the pictures wait for the next present.
// False when nothing was presented: no show, a window of size 0, a
// swapchain that gave no image in time, a device failure.
bool mtl_vk_window_present(mtl_vk_window* w, const mtl_vk_scene* scene, bool show);

// The window's size as the window system has it now (the surface's
// extent), which the toolkit may not yet know; false where the system
// leaves the size to the swapchain.
bool mtl_vk_window_extent(mtl_vk_window* w, uint32_t* width, uint32_t* height);

struct mtl_vk_window_counts {
    uint64_t presents;       // presents that reached the swapchain
    uint64_t game_pictures;  // of them, those that showed a new game picture
    uint32_t rebuilds;       // swapchains made after the first
    uint32_t width, height;  // the swapchain's size
};
mtl_vk_window_counts mtl_vk_window_counts_of(mtl_vk_window* w);
