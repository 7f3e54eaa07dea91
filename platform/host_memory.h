// Host memory-region queries, read from the kernel's map of this process.
#pragma once

#include <cstdint>

struct host_region {
    uint64_t base;
    uint64_t size;
    int prot;  // PROT_READ | PROT_WRITE | PROT_EXEC
};

// The first mapped region that ends above `addr` (it may start above it).
// False when no region lies at or above `addr`, or the map cannot be read.
// Reads the map without allocating.
bool host_region_at_or_above(uint64_t addr, host_region* out);

uint64_t host_page_size(void);

// Bytes of physical memory of the machine; 0 when the host does not say.
uint64_t host_physical_memory(void);
