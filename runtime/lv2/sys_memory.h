// Guest memory allocation of the kernel. Provisional: the executable image
// query only.
#pragma once

#include <cstdint>

// The end of the highest image range overlapping [start, end), or start.
typedef uint64_t (*sys_memory_image_query_fn)(uint64_t start, uint64_t end);

// Installs the query through which the allocators skip the executable image.
void sys_memory_set_image_query(sys_memory_image_query_fn fn);
