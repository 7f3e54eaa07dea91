// The pass dump, a diagnostic of the draw engine: every render pass of a
// frame (a run of draws and clears into the same targets) written as images
// and a line of text, from the first frame that meets its start condition
// until a number of passes. Switches RSX_ENGINE_PASS_DUMP*, read once.
#pragma once

#include <cstdint>

struct eng_render_state;
struct rsx_dispatch;
struct rsx_engine_backend;

// The engine's backend and its default size for the dump's read-backs.
void pd_start(const rsx_engine_backend* ops);
// The clock of RSX_ENGINE_PASS_DUMP_AFTER (null: the runtime's clock).
void pd_set_clock(uint64_t (*ms_now)(void));
// 1 while capturing; the first call reads the switches.
int pd_capturing(void);
// Notes a clear into the current pass (a new pass when the targets differ).
void pd_note_clear(const rsx_dispatch* d, const int* targets, uint32_t count, int depth);
// Notes a draw with render state `rs`, its pipeline and the mask of its
// texture units into the current pass.
void pd_note_draw(const rsx_dispatch* d, const int* targets, uint32_t count, int depth, const eng_render_state* rs,
                  uint32_t pipeline, uint32_t texture_mask);
// At each present, before the surface `selected` is shown; `frame` is the
// frame counter, `draws` the guest draws of this frame.
void pd_present(int selected, uint32_t frame, uint32_t draws);
// Writes the open pass, closes the files and forgets the dump's state.
void pd_stop(void);
