// A process-wide memory barrier: one call makes every thread of this
// process pass a full barrier, so that code on a hot path may order its
// stores and loads with a compiler barrier alone and leave the cost to a
// rare other side (the asymmetric form of a store-load fence).
#pragma once

// Whether the host offers the barrier; asked once, before threads start.
bool host_process_barrier_available(void);

// Every thread of the process has passed a full memory barrier when this
// returns. Only when host_process_barrier_available() answered true.
void host_process_barrier(void);
