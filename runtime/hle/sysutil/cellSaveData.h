// cellSaveData: what the system library's registration calls, and the seam
// through which the shell offers the player a slot picker.
#pragma once

#include "runtime/core/ppu_context.h"
#include "runtime/hle/sysutil/savedata_store.h"

// Registers the context rows of the automatic save and load calls, whose
// handlers take a ninth argument from the guest stack.
void cellSaveData_register_ctx_handlers(void);

// The context row of cellSaveDataListAutoLoad (a row of the firmware table).
void ps3_savedata_list_auto_load(ppu_context* ctx);

// The host slot chooser, called on the guest thread when neither the game
// nor PS3_SAVEDATA_CHOICE chose a folder: the saves listed (`count` records),
// the game's focus (-1 for none) and new folder name (or null). 0 = the
// player cancelled; positive = `out` (out_size bytes) holds the chosen
// folder name; negative = no decision.
typedef int (*ps3_savedata_chooser_fn)(int is_save, const ps3_savedata_detail* records, int count, int focus,
                                       const char* new_name, char* out, int out_size);
// Installs the chooser; null removes it.
void ps3_savedata_set_chooser(ps3_savedata_chooser_fn fn);
