// What lv2 SPU thread communication asks of SPURS: the local store of a
// running job and the event queues bound to the SPU ports of SPURS's own
// SPU contexts (those outside any lv2 group).
//
// Provisional: no port is bound.
#pragma once

#include <cstdint>

// When `handle` names a running job: `size` bytes of its LS at `lsa` as a
// big-endian value in *value, and true.
bool spurs_job_read_ls(uint32_t handle, uint32_t lsa, uint32_t size, uint64_t* value);
// The event queue bound to SPU port `port` (0: none).
uint32_t spurs_spu_port_queue(uint32_t port);
