// sceNpTrophy's host-side services: the title configuration of a trophy set.
//
// Without one every context has 128 trophies and no grade table: game
// information then reports the platform's usual 32-trophy set (1 platinum,
// 2 gold, 8 silver, 21 bronze) and every trophy counts as bronze.
#pragma once

#include <cstdint>

// Called for each unlocked trophy: `already` 1 for those found unlocked at
// registration, 0 for an unlock made now.
typedef void (*ps3_trophy_unlock_fn)(int32_t id, int32_t already);

// Gives contexts created later for `comm_id` (its first 9 characters) the
// grades of `grades` (count entries, 1 platinum, 2 gold, 3 silver, 4 bronze;
// copied) and `count` trophies; a count above 128 is kept as 0, which, like
// a null grade table, leaves contexts unconfigured. `on_unlock` may be null.
void ps3_trophy_configure_set(const char* comm_id, const uint8_t* grades, uint32_t count,
                              ps3_trophy_unlock_fn on_unlock);
// Ends the library and forgets its contexts, handles, storage folder (the
// guest's or the game-data root's) and the configured set, as at process
// start. For tests.
void ps3_trophy_forget(void);
