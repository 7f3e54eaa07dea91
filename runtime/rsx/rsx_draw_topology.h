// Triangle lists for the RSX topologies a backend cannot draw directly:
// strips, fans, quads, quad strips and polygons become u32 indices over the
// batch's vertex list. Primitive restart cuts the list into segments at the
// given positions; triangle and quad lists ignore it.
#pragma once

#include <cstdint>

// The number of indices the primitive's triangle list has over `count`
// vertices (0 for primitives that are not converted).
uint32_t rsx_draw_engine_topology_index_count(uint32_t primitive, uint32_t count, const uint32_t* restarts,
                                              uint32_t restart_count);
// Writes those indices to `out`. With `remap` (a folded list) each position
// p is written as remap[p], else as p.
void rsx_draw_engine_write_topology_indices(uint32_t primitive, uint32_t count, const uint32_t* restarts,
                                            uint32_t restart_count, const uint32_t* remap, uint32_t* out);
