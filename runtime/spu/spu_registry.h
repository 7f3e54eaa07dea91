// The registry of generated SPU functions, the overlay sources and the
// resident code spans of a context.
//
// Every generated region function is entered under its LS start address and
// the image it was generated from; lookups name the image they want (0 any).
// Overlays are code a running SPU program streams into its LS: recognised
// by the guest address they come from or by the signature of their first
// 16 bytes, they make their image the context's resident overlay, or, with
// a length, a resident span of LS served by their image.
//
// Filled before main by the image registration and only read afterwards, so
// lookups take no lock.
#pragma once

#include <cstdint>

#include "runtime/core/spu_image_table.h"

struct spu_context;

typedef void (*spu_fn)(spu_context* ctx);

constexpr uint32_t SPU_FN_REGISTRY_MAX = 0x40000;

// The image id stamped on the functions registered from now on.
void spu_begin_image(int32_t image);
void spu_register_function(uint32_t lsa, spu_fn fn);
// The body of every `<image>_spu_recomp_register`: registers the table's
// rows in order up to the first with a null function.
void spu_recomp_register_table(const spu_function_table_entry* table);

// The first function registered for lsa under `image` (0: any image; an
// entry of image 0 serves any request). A request served by another image
// is reported once per (address, requested, serving).
spu_fn spu_lookup(uint32_t lsa, int32_t image);
// spu_lookup under the context's image (image 0 without a context).
spu_fn spu_lifted_lookup(const spu_context* ctx, uint32_t lsa);
// The image of the first function registered at lsa, -1 when none.
int32_t spu_image_of_function(uint32_t lsa);
// How many distinct images have a region starting at `lsa`.
int spu_images_at(uint32_t lsa);
int spu_have_function(uint32_t lsa);
int spu_lifted_thread_available(uint32_t entry);
uint32_t spu_registry_size(void);
int spu_registry_entry(uint32_t index, spu_fn* fn, uint32_t* lsa);

// Overlay sources (128 at most).
void spu_overlay_register_region(uint32_t guest_address, uint32_t length, int32_t image);
void spu_overlay_register_source(uint32_t guest_address, int32_t image);
void spu_overlay_register_sig(const uint8_t signature[16], int32_t image);
// The image of the first signature source matching the 16 bytes at code, 0.
int32_t spu_overlay_match_sig(const uint8_t* code);
// An MFC GET of `size` bytes from guest_address to the LS bytes at
// `ls_destination` (a host pointer into the context's LS).
void spu_overlay_note_get(spu_context* ctx, uint32_t guest_address, const uint8_t* ls_destination, uint32_t size);

// The small tables the driver consults (16 entries each).
void spu_register_stack_reset_entry(uint32_t lsa, int32_t image);
void spu_taskset_register_task_entry(uint32_t lsa, int32_t image);
void spu_taskset_register_task_elf(uint32_t tag, int32_t task_image, int32_t overlay_image);
// The task image for a tag word and overlay, 0 when none.
int32_t spu_task_image_for(uint32_t tag, int32_t overlay_image);
// The task-entry image registered for exactly lsa, 0 when none.
int32_t spu_task_entry_image(uint32_t lsa);
// Stack-reset entries registered (0 in this title: the check is inert).
extern uint32_t g_spu_stack_reset_n;
// Task entries and task images registered (0 in this title).
extern uint32_t g_spu_task_tables_n;
// Whether some stack-reset entry names lsa with exactly fn.
bool spu_is_stack_reset(uint32_t lsa, spu_fn fn);
// Before a dispatch: restarts dispatch from the driver when the context's pc
// is a stack-reset entry with this very function, inside a call.
void spu_check_stack_reset(spu_context* ctx, spu_fn fn);
