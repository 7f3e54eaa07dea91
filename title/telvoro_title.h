// What the runner and the frame clock ask of the title's patches and hooks.
#pragma once

#include <cstdint>

#include "title/d00_fs_bridge.h"
#include "title/d00_overlay.h"
#include "title/store_patch.h"

namespace telvoro {
// The content-mod switch: PS3_MOD_QETH unset or empty, or anything but
// "0", "no", "off", "false" (any case): on.
bool is_qeth_mod_enabled(void);
// True while the game's cutscene task ran in this flip or one of the two
// before it and no movie plays. Any thread.
bool realtime_cutscene_active(void);

// The host pointer's mirroring for a TELVORO_PC_POINTER_INVERT value: bit 0
// x (x -> 1280 - x), bit 1 y (y -> 720 - y); null or empty mirrors both,
// otherwise a lower-case x or y in the value selects its axis.
uint32_t pointer_invert_mask(const char* value);

// A model object's attribute (0..5): recorded at its load start, else read
// from its tag bytes (+290 "_", a code, NUL); 255 when neither tells.
uint8_t lookup_model_obj_attr(uint32_t obj);
// Forgets every recorded attribute, as at process start.
void forget_model_obj_attrs(void);

// One battle task's attribute roulette: the base (an attribute above 5
// counts as WA, 1) and two other attributes, distinct, drawn from the seed.
struct roulette_attrs {
    uint32_t base, first, second;
};
roulette_attrs choose_thulix_roulette_attrs(uint32_t attribute, uint32_t seed);
}  // namespace telvoro

// The guest-function hooks, each installed once at start-up after the
// function table is loaded; an address the table lacks stays unhooked.
// The cutscene and shadow hooks (and, under TELVORO_VIDEO_TRACE, the movie
// traces).
void ps3_load_prx_modules(void);
// The pause hooks, and under TELVORO_PAUSE_TRACE the cellPadGetData trace
// wrapper; after the HLE table.
void telvoro_install_pause_trace(void);
// The thirty input hooks.
void telvoro_install_pc_input(void);
// Loads the portrait patch cache from the game root and installs the 22
// asset-loader hooks.
void telvoro_install_portrait_patch(const char* vfs_root);
