/* The movie road on Linux: there is no movie player to stand in for, so
 * every call answers that it is not served. */
#include <stdint.h>

#include "movie_fw.h"

/* Gives the movie calls a body that ignores its arguments and returns one fixed code. demo_movie
   compares the result of this first call with that code and returns before making any other, so
   the remaining functions serve to complete the set of calls it refers to. */
int32_t cellSailPlayerInitialize2(CellSailPlayer* player, CellSailMemAllocator* allocator,
                                  const sys_ppu_entry_t* callback, uint32_t argument, const void* attribute,
                                  const void* resource) {
    (void)player, (void)allocator, (void)callback, (void)argument, (void)attribute, (void)resource;
    return MOVIE_NOT_SERVED;
}

int32_t cellSailGraphicsAdapterInitialize(CellSailGraphicsAdapter* adapter,
                                          const CellSailGraphicsAdapterFuncs* funcs, uint32_t argument) {
    (void)adapter, (void)funcs, (void)argument;
    return MOVIE_NOT_SERVED;
}

/* No callback is ever invoked from these functions, so the adapter's make-up and clean-up entries
   stay unused. */
int32_t cellSailPlayerSetGraphicsAdapter(CellSailPlayer* player, uint32_t index, CellSailGraphicsAdapter* adapter) {
    (void)player, (void)index, (void)adapter;
    return MOVIE_NOT_SERVED;
}

/* The descriptor is not written; the caller's own initial value remains. */
int32_t cellSailPlayerCreateDescriptor(CellSailPlayer* player, int32_t stream_type, void* media_info,
                                       const char* uri, uint32_t* descriptor) {
    (void)player, (void)stream_type, (void)media_info, (void)uri, (void)descriptor;
    return MOVIE_NOT_SERVED;
}

int32_t cellSailPlayerOpenStream(CellSailPlayer* player, uint32_t unused, uint64_t user) {
    (void)player, (void)unused, (void)user;
    return MOVIE_NOT_SERVED;
}

int32_t cellSailPlayerStart(CellSailPlayer* player, uint32_t unused, uint64_t user) {
    (void)player, (void)unused, (void)user;
    return MOVIE_NOT_SERVED;
}

int32_t cellSailPlayerCloseStream(CellSailPlayer* player, uint64_t user) {
    (void)player, (void)user;
    return MOVIE_NOT_SERVED;
}

/* Finalising reports the same code as the rest, not success, so a caller that checks it sees a
   failure even though nothing was set up. */
int32_t cellSailPlayerFinalize(CellSailPlayer* player) {
    (void)player;
    return MOVIE_NOT_SERVED;
}

/* The frame record stays untouched, and the call returns at once without waiting for a frame. */
int32_t cellSailGraphicsAdapterGetFrame(CellSailGraphicsAdapter* adapter, CellSailGraphicsFrameInfo* info) {
    (void)adapter, (void)info;
    return MOVIE_NOT_SERVED;
}
