// The mmapper. Provisional: no address reservations exist yet.
#include "runtime/lv2/sys_mmapper.h"

#include "runtime/lv2/lv2_objects.h"

int64_t sys_mmapper_search_map_address(uint32_t, uint32_t, uint32_t*) { return LV2_EINVAL; }
int64_t sys_mmapper_allocate_address(ppu_context*) { return LV2_ENOMEM; }
