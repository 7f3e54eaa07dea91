// The SPU runtime's private unwinds: thrown by spu_halt, spu_restart_dispatch
// and an interrupt return, caught only by the driver and the drain call.
// Nothing on the road between may catch them.
#pragma once

struct spu_drain_frame;

struct spu_halt_unwind {};
struct spu_restart_unwind {};
// Back into the drain call whose frame took the interrupt.
struct spu_iret_unwind {
    spu_drain_frame* frame;
};
