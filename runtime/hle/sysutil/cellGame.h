// cellGame's host-side services: the game's identity read at boot and the
// host folder that stands for /dev_hdd0/game.
#pragma once

#include <cstdint>

// Reads the game's identity (title id, title, versions, game type) from a
// host PARAM.SFO; a missing or malformed file changes nothing.
void cellGame_init_from_paramsfo(const char* path);
// The same from the bytes of one (the game image's), `name` saying whence.
void cellGame_init_from_paramsfo_bytes(const uint8_t* file, uint64_t size, const char* name);
// The current title id; never null.
const char* cellGame_get_title_id(void);
// The title id of a game installed on the drive (non-empty, game type
// installed); null otherwise.
const char* cellGame_get_hdd_title_id(void);
// The title; never null.
const char* cellGame_get_title(void);
// Replace the title id (63 characters kept) and the title (255).
void cellGame_set_title_id(const char* id);
void cellGame_set_title(const char* title);
// Forgets the identity, the checked folder, the exit parameter and the
// decided content folder, as at process start.
void cellGame_reset(void);
// Replaces the host folder that stands for /dev_hdd0/game and marks it
// decided.
void cellGame_set_content_path(const char* path);
// The host folder that stands for /dev_hdd0/game, decided on first use.
const char* cellGame_content_path(void);
// Free space in KiB of the file system that holds `path` (or its nearest
// existing parent), capped at 2^31 - 1; 0 when none is found.
int32_t cellGame_free_kb(const char* path);
