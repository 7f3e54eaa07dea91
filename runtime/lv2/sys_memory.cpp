// Provisional: keeps the image query for the allocators to come.
#include "runtime/lv2/sys_memory.h"

#include <atomic>

static std::atomic<sys_memory_image_query_fn> s_image_query{nullptr};

void sys_memory_set_image_query(sys_memory_image_query_fn fn) {
    s_image_query.store(fn, std::memory_order_release);
}
