/*
 * Builds SPU contexts, fills them with programs and drives their channels. Assembly text, a
 * fixture's ELF or its source all become an spu_asm_program, which spu_load places in local store
 * and spu_label searches. Failures are recorded as non-fatal test failures, so the helpers still
 * return and the test carries on with what they gave.
 */
#include "spu_kit.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>

#include "kit.h"
#include "runtime/core/vm.h"
#include "runtime/spu/spu_channels.h"
#include "runtime/spu/spu_gen.h"
#include "runtime/spu/spu_lockline.h"

namespace kt {

std::unique_ptr<spu_context> new_spu_context(int32_t image_id) {
    auto ctx = std::make_unique<spu_context>();
    // Points into the record itself: a context copied by value would still use the local store of
    // the first.
    ctx->ls_ptr = ctx->ls;
    ctx->image_id = image_id;
    return ctx;
}

void spu_reserve(spu_context* ctx, uint32_t ea) {
    uint32_t line = ea & ~0x7Fu;
    spu_lockline_lock();
    spu_coh_reserve(ctx, line);
    // Without a host range for the line, resv_line keeps its earlier bytes and the reservation is
    // still made valid.
    if (const uint8_t* p = vm_host_range(line, 128)) memcpy(ctx->resv_line, p, 128);
    ctx->resv_ea = line;
    __atomic_store_n(&ctx->resv_valid, 1u, __ATOMIC_RELAXED);
    ctx->atomic_status = 4;
    spu_lockline_unlock();
}

bool spu_holds(spu_context* ctx) {
    spu_lockline_lock();
    bool held = __atomic_load_n(&ctx->resv_valid, __ATOMIC_RELAXED) != 0;
    spu_lockline_unlock();
    return held;
}

// A plain load: the pending event bits stay set for the code under test.
uint32_t spu_events(spu_context* ctx) {
    spu_lockline_lock();
    uint32_t e = __atomic_load_n(&ctx->event_status, __ATOMIC_RELAXED);
    spu_lockline_unlock();
    return e;
}

spu_asm_program spu_assemble(const std::string& text) {
    spu_asm_program p;
    std::string err;
    EXPECT_TRUE(spu_asm_text(text, &p, &err)) << err;
    return p;
}

std::string spu_fixture_path(const std::string& name) { return std::string(KT_SPU_FIXTURE_DIR) + "/" + name + ".elf"; }

spu_asm_program spu_fixture(const std::string& name) {
    // An unopened file is not caught here; it reaches the ELF reader as zero bytes, hence the path
    // in the failure message.
    std::ifstream in(spu_fixture_path(name), std::ios::binary);
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    spu_asm_program p;
    std::string err;
    EXPECT_TRUE(spu_asm_read_elf(bytes.data(), bytes.size(), &p, &err)) << spu_fixture_path(name) << ": " << err;
    return p;
}

spu_asm_program spu_fixture_source(const std::string& name) {
    std::ifstream in(source_dir() + "/tests/spu/fixtures/" + name + ".s");
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Checked apart from assembly, so that an absent source is reported as such.
    EXPECT_FALSE(text.empty()) << "no source of fixture " << name << " (KESTRUNE_SOURCE_DIR)";
    return spu_assemble(text);
}

void spu_load(spu_context* ctx, const spu_asm_program& p) {
    for (const spu_asm_segment& s : p.segments) {
        // The address is tested first so that the subtraction cannot wrap. At 0x3FF80, 0x80 bytes
        // fit and 0x81 do not; a rejected segment is skipped and the rest still load.
        if (s.addr >= 0x40000 || s.bytes.size() > 0x40000 - s.addr) {
            ADD_FAILURE() << "segment outside the LS";
            continue;
        }
        memcpy(ctx->ls_ptr + s.addr, s.bytes.data(), s.bytes.size());
    }
    ctx->pc = p.entry;
}

uint32_t spu_label(const spu_asm_program& p, const std::string& name) {
    uint32_t a = 0;
    EXPECT_TRUE(spu_asm_find_label(p, name, &a)) << "no label " << name;
    return a;
}

void spu_register_regions(int32_t image, std::initializer_list<spu_region> regions) {
    spu_begin_image(image);
    for (const spu_region& r : regions) spu_register_function(r.lsa, r.fn);
    // Goes back to image 0, so later registrations do not land under `image`.
    spu_begin_image(0);
}

// Has to stay out of line: inlined from the header, the call would count in the caller's file.
void spu_unsupported_elsewhere(uint32_t lsa) { spu_unsupported(lsa); }

uint32_t spu_rd(spu_context* ctx, int channel) { return spu_rdch(ctx, channel).w[0]; }
void spu_wr(spu_context* ctx, int channel, uint32_t value) { spu_wrch(ctx, channel, value); }

// Writes all four words, so scratch memory used earlier leaves nothing behind in the record.
void spu_bare_image(uint32_t img, uint32_t entry) {
    poke32(img, 0);
    poke32(img + 4, entry);
    poke32(img + 8, 0);
    poke32(img + 12, 0);
}

void spu_mfc_cmd(spu_context* ctx, uint32_t cmd, uint32_t lsa, uint32_t ea, uint32_t size, uint32_t tag) {
    spu_wr(ctx, 16, lsa);
    spu_wr(ctx, 17, 0);
    spu_wr(ctx, 18, ea);
    spu_wr(ctx, 19, size);
    spu_wr(ctx, 20, tag);
    // Written last: the write to the command channel issues the transfer with the parameters set
    // above.
    spu_wr(ctx, 21, cmd);
}

}  // namespace kt
