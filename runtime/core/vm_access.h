// Guest access functions: every load that generated code does not perform
// inline and every scalar store of generated code and of the firmware
// libraries. The EA is the low 32 bits of the argument; a store of width W
// takes the low W bytes of the value and writes them big-endian.
#pragma once

#include <cstdint>

uint8_t vm_read8(uint64_t ea);
uint16_t vm_read16(uint64_t ea);
uint32_t vm_read32(uint64_t ea);
uint64_t vm_read64(uint64_t ea);
void vm_write8(uint64_t ea, uint64_t value);
void vm_write16(uint64_t ea, uint64_t value);
void vm_write32(uint64_t ea, uint64_t value);
void vm_write64(uint64_t ea, uint64_t value);
