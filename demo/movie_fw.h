/* The movie road's firmware calls: cellSail, in the platform's shapes.
 * Records are the game's own memory; the library keeps its state by their
 * addresses. Callbacks are function descriptors. */
#ifndef DEMO_MOVIE_FW_H
#define DEMO_MOVIE_FW_H

#include <stdint.h>

#include "demo_fw.h"

/* What a system without the library answers (CELL_ENOSYS). */
#define MOVIE_NOT_SERVED ((int32_t)0x80010003)

typedef struct {
    uint8_t bytes[512];
} CellSailPlayer;

typedef struct {
    uint8_t bytes[256];
} CellSailGraphicsAdapter;

typedef struct {
    uint32_t alloc;
    uint32_t free;
} CellSailMemAllocator;

/* The graphics adapter's callbacks: make-up, clean-up, format changed. */
typedef struct {
    uint32_t make_up;
    uint32_t clean_up;
    uint32_t format_changed;
} CellSailGraphicsAdapterFuncs;

typedef struct {
    uint32_t words[6];
} CellSailGraphicsFrameInfo;

int32_t cellSailPlayerInitialize2(CellSailPlayer* player, CellSailMemAllocator* allocator,
                                  const sys_ppu_entry_t* callback, uint32_t argument, const void* attribute,
                                  const void* resource);
int32_t cellSailGraphicsAdapterInitialize(CellSailGraphicsAdapter* adapter,
                                          const CellSailGraphicsAdapterFuncs* funcs, uint32_t argument);
int32_t cellSailPlayerSetGraphicsAdapter(CellSailPlayer* player, uint32_t index, CellSailGraphicsAdapter* adapter);
int32_t cellSailPlayerCreateDescriptor(CellSailPlayer* player, int32_t stream_type, void* media_info,
                                       const char* uri, uint32_t* descriptor);
int32_t cellSailPlayerOpenStream(CellSailPlayer* player, uint32_t unused, uint64_t user);
int32_t cellSailPlayerStart(CellSailPlayer* player, uint32_t unused, uint64_t user);
int32_t cellSailPlayerCloseStream(CellSailPlayer* player, uint64_t user);
int32_t cellSailPlayerFinalize(CellSailPlayer* player);
int32_t cellSailGraphicsAdapterGetFrame(CellSailGraphicsAdapter* adapter, CellSailGraphicsFrameInfo* info);

#endif
