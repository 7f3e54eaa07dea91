// SPU contexts for tests, and a reservation taken the way the SPU's
// lock-line reserve command takes it.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>

#include "runtime/spu/spu_context.h"
#include "runtime/spu/spu_registry.h"
#include "tools/spu_asm/spu_asm.h"

namespace kt {

// A zeroed context on the heap (the record is 260 KiB), its local store in use.
std::unique_ptr<spu_context> new_spu_context(int32_t image_id = 0);

// Under the lock line: marks the line, registers the holder, copies the
// guest line into resv_line and makes the reservation valid.
void spu_reserve(spu_context* ctx, uint32_t ea);

// The context's reservation state, read under the lock line.
bool spu_holds(spu_context* ctx);
uint32_t spu_events(spu_context* ctx);

// SPU programs for tests: assembled from text (a failure fails the test),
// or read from a fixture assembled at build time from
// tests/spu/fixtures/NAME.s into an SPU ELF file.
spu_asm_program spu_assemble(const std::string& text);
std::string spu_fixture_path(const std::string& name);
spu_asm_program spu_fixture(const std::string& name);
// The same fixture assembled from its source (tests/spu/fixtures/NAME.s,
// under KESTRUNE_SOURCE_DIR), with its labels.
spu_asm_program spu_fixture_source(const std::string& name);
// Copies the program's segments into the context's LS; pc = its entry.
void spu_load(spu_context* ctx, const spu_asm_program& p);
// The LS address of a label of the program (fails the test when missing).
uint32_t spu_label(const spu_asm_program& p, const std::string& name);

// Hand-written regions of the generated-code form, entered in the registry
// under `image` as the image registration enters an image's functions.
struct spu_region {
    uint32_t lsa;
    spu_fn fn;
};
void spu_register_regions(int32_t image, std::initializer_list<spu_region> regions);

// A sys_spu_image record in guest memory with no segments and `entry`.
void spu_bare_image(uint32_t img, uint32_t entry);

// Channel reads and writes as SPU code makes them (the preferred word).
uint32_t spu_rd(spu_context* ctx, int channel);
void spu_wr(spu_context* ctx, int channel, uint32_t value);
// One MFC command through channels 16-21 (EAH 0).
void spu_mfc_cmd(spu_context* ctx, uint32_t cmd, uint32_t lsa, uint32_t ea, uint32_t size, uint32_t tag = 0);

// spu_unsupported() of another file than the caller's (its own counter).
void spu_unsupported_elsewhere(uint32_t lsa);

}  // namespace kt
