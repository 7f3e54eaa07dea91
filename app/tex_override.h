// The HD texture and button-prompt override: replacement files named by
// the hash of the guest texture they replace, scanned once before the
// guest starts from Documents (hd_textures, mods/hd_textures,
// game/hd_textures; button_prompts/xbox and /nintendo under the same three
// roots) and the bundle, and served through the draw engine's
// texture-upload hook on the frame clock thread.
#pragma once

#include <cstddef>
#include <cstdint>

// Resets and fills the tables over the two folder roots (either may be null
// or empty) with the HD flag and the prompt style, installs the hook and
// logs one "[tex_override]" line. Main thread, before the guest starts.
void telvoro_ios_tex_override_init(const char* documents_root, const char* bundle_root, int hd_enabled,
                                   int prompt_style);
// The HD asset count, the two prompt counts and the two hit counters; each
// pointer may be null.
void telvoro_ios_tex_override_stats(uint32_t* assets, uint32_t* xbox_prompts, uint32_t* nintendo_prompts,
                                    uint32_t* hd_hits, uint32_t* prompt_hits);
// The prompt style (0 PlayStation, 1 Xbox, 2 Nintendo; anything else is 0);
// a change bumps the engine's prompt generation. Any thread.
void telvoro_ios_set_button_prompts(int style);
int telvoro_ios_get_button_prompts(void);
int telvoro_ios_button_prompts(void);

// The texture-upload hook (rsx_tex_override_fn).
int tex_override_callback(const void* texels, uint32_t width, uint32_t height, uint32_t format, uint32_t pitch,
                          uint32_t flags, int* out_format, int* out_width, int* out_height, int* out_levels,
                          const void** out_data, uint64_t* out_data_bytes, int* out_compressed, int* out_is_prompt,
                          void** out_free);

// FNV-1a 64 over bytes, continuing from `h` (start with k_tex_fnv_basis).
constexpr uint64_t k_tex_fnv_basis = 0xcbf29ce484222325ull;
uint64_t tex_fnv1a64(uint64_t h, const void* bytes, size_t len);
// The hash a replacement file is named by: width, height and the format
// without its linear and unnormalised bits, then the texel bytes the
// texture's layout covers (row padding of pitched textures left out).
uint64_t tex_override_hash(const void* texels, uint32_t width, uint32_t height, uint32_t format, uint32_t pitch);

// Bytes of a BC7 chain of `levels` levels from width by height; 0 when
// the sum needs more than 32 bits.
uint32_t bc7_chain_bytes(uint32_t width, uint32_t height, uint32_t levels);
// Levels down to 1 by 1.
uint32_t tex_full_chain(uint32_t width, uint32_t height);
// A DDS header of a BC7 chain checked against the file's size: 1 with the
// size, levels and where the blocks start; else 0.
int parse_dds_bc7(const uint8_t* data, uint64_t size, uint32_t* width, uint32_t* height, uint32_t* levels,
                  uint32_t* data_offset);
// An HDP1 block patch of `size` bytes: 1 with its base hash, size and
// levels when the header holds and the file has room for its records.
int parse_hdp(const uint8_t* data, uint64_t size, uint64_t* base_hash, uint32_t* width, uint32_t* height,
              uint32_t* levels);
// Writes the patch's blocks into a chain of chain_bytes; indices past the
// chain are ignored.
void tex_apply_patch(uint8_t* chain, uint32_t chain_bytes, const uint8_t* patch, uint64_t patch_size);
// The whole file in a new buffer (free), at most `limit` bytes; null for an
// empty, unreadable or larger file.
uint8_t* read_file_bytes(const char* path, uint64_t* size, uint64_t limit);
