// Portrait and model PAR patching: placeholder portraits filled from real
// ones (the same pack or the cache), fixed recolours of a few model
// textures, and attribute recolours of model packs. Running a patch twice
// changes nothing the second time.
#pragma once

#include <cstddef>
#include <cstdint>

namespace telvoro {

struct PortraitPatchCache;

// Each returns the number of textures written or recoloured.
size_t patch_telvoro_portrait_par(uint8_t* par, size_t len, const PortraitPatchCache* cache);
size_t patch_telvoro_model_par(uint8_t* par, size_t len);
size_t patch_telvoro_model_par_for_attr(uint8_t* par, size_t len, uint32_t target);
size_t patch_telvoro_model_container(uint8_t* obj, uint32_t guest_addr, size_t len);
size_t patch_telvoro_model_container_for_attr(uint8_t* obj, uint32_t guest_addr, size_t len, uint32_t target);

// Patches the guest buffer at `ea` in place: a window of `size` bytes (128
// to 8 MiB; otherwise 8 MiB), cut at the end of guest memory. `target` 255
// skips the attribute recolours.
void patch_guest_asset_buffer(uint32_t ea, uint32_t size, uint32_t target, const PortraitPatchCache* cache);

namespace portrait_detail {
bool parse_telv1_name(const char* name, uint32_t* species, uint32_t* attr);
bool model_trace_enabled(void);
// How many digests the recoloured-payload set holds, and its emptying (for
// its tests).
size_t patched_hash_count(void);
void forget_patched_hashes(void);
}  // namespace portrait_detail

}  // namespace telvoro
