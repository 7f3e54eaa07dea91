// cellGame's host-side services: the game parameters read at boot.
#pragma once

// Reads the game's PARAM.SFO at a host path into the game-data state.
void cellGame_init_from_paramsfo(const char* path);
// The current title id; never null.
const char* cellGame_get_title_id(void);
