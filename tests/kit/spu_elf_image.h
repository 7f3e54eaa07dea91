// Synthetic SPU ELF images: 32-bit big-endian executables for the SPU
// machine, with one loadable segment and .text and .shstrtab sections, as
// the guest hands policy modules, tasks and thread images to the system.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace kt {

// An SPU ELF whose loadable segment holds `code` at local-store address
// `vaddr` (also the entry), the file padded with zeros to `total` bytes when
// that is larger than its natural size. `salt` is the byte in front of the
// code, so that images of equal code differ (and fingerprint apart).
std::vector<uint8_t> spu_elf_image(const std::vector<uint8_t>& code, uint32_t vaddr = 0xA00, size_t total = 0,
                                   uint8_t salt = 0);

}  // namespace kt
