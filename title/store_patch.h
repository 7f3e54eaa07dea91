// The store patches of the loaded game image: restored shop items, every
// attribute for the base slots, and the content mod's item. Each proves the
// image untouched through the guard rows of title_data.h before it writes.
#pragma once

#include <cstdint>

namespace telvoro {

// The image is the host view of guest memory (an offset is a guest address)
// and `length` its size; each returns false and writes nothing for a null or
// short image or a failed guard.
bool apply_hidden_telvoro_store_patch(uint8_t* image, uint64_t length);
bool apply_all_attributes_store_patch(uint8_t* image, uint64_t length);
bool apply_qeth_store_patch(uint8_t* image, uint64_t length);

// The image length the runner passes: the guest bound, or 0x100010000 when
// there is none (ppu_vm_size 0).
uint64_t store_image_length(uint32_t vm_size);

namespace detail {
// True when the N big-endian words at image + offset equal `want` in order.
template <unsigned N>
bool match_be32s(const uint8_t* image, uint32_t offset, const uint32_t (&want)[N]) {
    for (unsigned i = 0; i < N; i++) {
        const uint8_t* p = image + offset + 4 * i;
        const uint32_t v = (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3];
        if (v != want[i]) return false;
    }
    return true;
}
}  // namespace detail

}  // namespace telvoro
