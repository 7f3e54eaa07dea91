// Guest access functions. Provisional: bounds, null page and byte order only;
// the store protocol arrives with the lock-line and stamp work.
#include "runtime/core/vm_access.h"

#include <cstring>

#include "runtime/core/vm.h"

template <typename T>
static inline T load_be(uint64_t ea) {
    const uint8_t* p = vm_host_range((uint32_t)ea, sizeof(T));
    if (!p) return 0;
    T v;
    memcpy(&v, p, sizeof v);
    if constexpr (sizeof(T) == 2) v = vm_bswap16(v);
    if constexpr (sizeof(T) == 4) v = vm_bswap32(v);
    if constexpr (sizeof(T) == 8) v = vm_bswap64(v);
    return v;
}

template <typename T>
static inline void store_be(uint64_t ea, uint64_t value) {
    uint32_t a = (uint32_t)ea;
    if (a < VM_NULL_PAGE_END) return;
    uint8_t* p = vm_host_range(a, sizeof(T));
    if (!p) return;
    T v = (T)value;
    if constexpr (sizeof(T) == 2) v = vm_bswap16(v);
    if constexpr (sizeof(T) == 4) v = vm_bswap32(v);
    if constexpr (sizeof(T) == 8) v = vm_bswap64(v);
    memcpy(p, &v, sizeof v);
}

uint8_t vm_read8(uint64_t ea) { return load_be<uint8_t>(ea); }
uint16_t vm_read16(uint64_t ea) { return load_be<uint16_t>(ea); }
uint32_t vm_read32(uint64_t ea) { return load_be<uint32_t>(ea); }
uint64_t vm_read64(uint64_t ea) { return load_be<uint64_t>(ea); }
void vm_write8(uint64_t ea, uint64_t v) { store_be<uint8_t>(ea, v); }
void vm_write16(uint64_t ea, uint64_t v) { store_be<uint16_t>(ea, v); }
void vm_write32(uint64_t ea, uint64_t v) { store_be<uint32_t>(ea, v); }
void vm_write64(uint64_t ea, uint64_t v) { store_be<uint64_t>(ea, v); }
