// What the cellSpurs tasksets offer the job-chain engine.
#pragma once

#include <cstdint>

// The most recent taskset created on the instance at `spurs`; 0 for none.
uint32_t spurs_taskset_of_instance(uint32_t spurs);
