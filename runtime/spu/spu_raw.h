// Raw SPUs: the problem-state register windows at 0xE0000000 + n * 0x100000.
#pragma once

#include <cstdint>

// The windows' bounds and spu_raw_is_reg() are the store protocol's too.
#include "runtime/core/vm_lockline.h"

constexpr uint32_t k_raw_spu_count = 6;

// A raw SPU's slot: whether it is in use, and its class-2 interrupt tag,
// mask and status (one mask and status serve every class; the mask stays
// across destroy and re-create).
struct spu_context;
struct raw_spu_slot {
    uint32_t in_use;
    uint32_t window;
    spu_context* ctx;  // from the first run request; kept across destroy
    uint32_t tag;
    uint32_t mask;
    uint32_t status;
};
// Slot `id`, or null for an id of 6 or more.
raw_spu_slot* spu_raw_slot(uint32_t id);

// Whether ctx is a raw SPU's context.
int spu_raw_owns(const spu_context* ctx);

// Outbound-mailbox hook of raw SPUs: raises the class-2 status of an in-use
// raw SPU with a context and passes every other call to the hook it replaced
// at the first create.
void raw_out_mbox_hook(uint32_t group, uint32_t spu, uint32_t interrupt, uint32_t value);

// 1 with *out set when the register load is answered here, else 0.
int spu_raw_reg_load(uint32_t ea, uint32_t* out);
// Side effects of a 32-bit store into a register window.
void spu_raw_reg_store(uint32_t ea, uint32_t value, uint32_t width);

// Takes note of an SPU ELF image imported by the system library (source
// address and ELF entry) as the image for the next raw-SPU start.
void spu_raw_note_image(uint32_t src_ea, uint32_t entry);
