// The interpreter against generated code: one SPU program run as an
// interpreted job and as hand-written regions of the generated-code form,
// from identical contexts, must leave identical registers, local store,
// outbound mailbox words, guest memory, status and stop code.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "kit.h"
#include "runtime/spu/spu_channels.h"
#include "runtime/spu/spu_gen.h"
#include "runtime/spu/spu_interp.h"
#include "runtime/spu/spu_lockline.h"
#include "runtime/spu/spu_mfc.h"
#include "spu_kit.h"

static const bool s_spu_hooks = (spu_install_vm_hooks(), true);

namespace {

constexpr uint32_t kEa = 0x00700000;
constexpr int32_t kImage = 5;

// The program (tests/spu/fixtures/crosscheck.s): a loop that calls a
// subroutine through r0 five times, then a mailbox word, a DMA PUT and GET
// with a tag wait, a second mailbox word and a final stop.

// The same program as regions of the generated-code form.
using ctxp = spu_context*;
void set_all(ctxp c, uint32_t r, uint32_t v) {
    for (int i = 0; i < 4; i++) c->gpr[r][i] = v;
}
void wrch(ctxp c, int ch, uint32_t r) {
    spu_wrch(c, ch, (uint64_t)c->gpr[r][1] << 32 | c->gpr[r][0], (uint64_t)c->gpr[r][3] << 32 | c->gpr[r][2]);
}
uint8_t byte(ctxp c, uint32_t r, uint32_t b) { return *spu_gen_reg_byte(c, r, b); }

void r_body(ctxp c) {
    for (int i = 0; i < 4; i++) c->gpr[3][i] += c->gpr[4][i];
    spu_gen_put(c, 7, spu_op_fm(spu_gen_get(c, 5), spu_gen_get(c, 6)));
    spu_gen_put(c, 8, spu_op_fa(spu_gen_get(c, 7), spu_gen_get(c, 6)));
    spu_gen_put(c, 9, spu_op_fma(spu_gen_get(c, 6), spu_gen_get(c, 6), spu_gen_get(c, 5)));
    spu_gen_put(c, 16, spu_op_fa(spu_gen_get(c, 15), spu_gen_get(c, 15)));
    spu_gen_put(c, 17, spu_op_fs(spu_gen_get(c, 16), spu_gen_get(c, 15)));
    uint32_t addr = c->gpr[4][0] + 4;
    const uint32_t ident[4] = {0x10111213, 0x14151617, 0x18191A1B, 0x1C1D1E1F};
    for (uint32_t i = 0; i < 4; i++) c->gpr[11][i] = i == ((addr >> 2) & 3) ? 0x00010203 : ident[i];
    uint8_t out[16];
    for (uint32_t b = 0; b < 16; b++) {
        uint8_t s = byte(c, 11, b);
        out[b] = (s & 0xC0) == 0x80 ? 0 : (s & 0xE0) == 0xC0 ? 0xFF : (s & 0xE0) == 0xE0 ? 0x80
               : (s & 0x10) ? byte(c, 3, s & 0xF) : byte(c, 9, s & 0xF);
    }
    for (uint32_t b = 0; b < 16; b++) *spu_gen_reg_byte(c, 10, b) = out[b];
    for (uint32_t b = 0; b < 16; b++) *spu_gen_reg_byte(c, 12, b) = b + 3 < 16 ? byte(c, 10, b + 3) : 0;
    for (uint32_t b = 0; b < 16; b++)
        out[b] = (uint8_t)(byte(c, 12, b) << 5 | byte(c, 12, (b + 1) & 15) >> 3);
    for (uint32_t b = 0; b < 16; b++) *spu_gen_reg_byte(c, 13, b) = out[b];
    for (int i = 0; i < 4; i++) c->gpr[14][i] = (uint32_t)((int32_t)c->gpr[3][i] >> 2);
    if (c->gpr[4][0] == c->gpr[20][0]) SPU_GEN_HALT(c, "heq", "001CC");
    spu_gen_bi(c, c->gpr[0][0], 0);
}

void r_loop(ctxp c) {
    spu_gen_call(c, 0, 0x11C, r_body);
    for (int i = 0; i < 4; i++) c->gpr[4][i] -= 1;
    if ((int32_t)c->gpr[4][0] > 100) SPU_GEN_HALT(c, "hgti", "00120");
    if (c->gpr[4][0] != 0) return spu_gen_chain(c, 0x118, r_loop);
    wrch(c, 28, 3);
    spu_gen_stq(c, 9, 0x1000);
    set_all(c, 7, 0x1000);
    wrch(c, 16, 7);
    set_all(c, 8, 0);
    wrch(c, 17, 8);
    set_all(c, 21, 0x00700000);
    wrch(c, 18, 21);
    set_all(c, 22, 16);
    wrch(c, 19, 22);
    wrch(c, 20, 8);
    set_all(c, 23, 0x20);
    wrch(c, 21, 23);
    set_all(c, 7, 0x2000);
    wrch(c, 16, 7);
    for (int i = 0; i < 4; i++) c->gpr[21][i] += 0x100;
    wrch(c, 18, 21);
    set_all(c, 22, 32);
    wrch(c, 19, 22);
    wrch(c, 20, 8);
    set_all(c, 23, 0x40);
    wrch(c, 21, 23);
    set_all(c, 24, 1);
    wrch(c, 22, 24);
    set_all(c, 25, 2);
    wrch(c, 23, 25);
    spu_q v = spu_rdch(c, 24);
    memcpy(c->gpr[26], v.w, 16);
    spu_gen_lq(c, 27, 0x2010);
    wrch(c, 28, 27);
    spu_gen_stop(c, 0x2001);
}

void r_start(ctxp c) {
    set_all(c, 3, 0);
    set_all(c, 4, 5);
    set_all(c, 5, 0x3F800000);
    set_all(c, 6, 0x3FC00000);
    set_all(c, 15, 0x7F800000);
    set_all(c, 20, 0x1F);
    spu_gen_chain(c, 0x118, r_loop);
}

class SpuCrossCheck : public kt::GuestMemoryTest {
protected:
    void TearDown() override {
        for (spu_context* c : {interp.get(), gen.get()}) {
            if (!c) continue;
            spu_mfc_release(c);
            spu_coh_unregister(c);
        }
    }
    // The guest buffer the program moves data through, in its first state.
    void fresh_guest() {
        std::string bytes(0x200, '\0');
        for (size_t i = 0; i < bytes.size(); i++) bytes[i] = (char)(i * 7 + 1);
        kt::poke_bytes(kEa, bytes.data(), bytes.size());
    }
    std::unique_ptr<spu_context> interp, gen;
};

TEST_F(SpuCrossCheck, InterpreterAndGeneratedRegionsEndInTheSameState) {
    spu_asm_program p = kt::spu_fixture_source("crosscheck");
    ASSERT_EQ(kt::spu_label(p, "loop"), 0x118u);
    ASSERT_EQ(kt::spu_label(p, "body"), 0x1A0u);
    kt::spu_register_regions(kImage, {{0x100, r_start}, {0x118, r_loop}, {0x1A0, r_body}});

    interp = kt::new_spu_context(-1);
    gen = kt::new_spu_context(kImage);
    for (spu_context* c : {interp.get(), gen.get()}) {
        kt::spu_load(c, p);
        c->status = 1;
    }

    fresh_guest();
    EXPECT_EQ(spu_interp_run(interp.get(), 0x100), 0x2001u);
    std::string guest_interp = kt::peek_bytes(kEa, 0x200);

    fresh_guest();
    EXPECT_EQ(spu_run_with_halt(r_start, gen.get()), 0);
    std::string guest_gen = kt::peek_bytes(kEa, 0x200);

    EXPECT_EQ(interp->status, 2);
    EXPECT_EQ(gen->status, 2);
    EXPECT_EQ(interp->stop_code, 0x2001u);
    EXPECT_EQ(gen->stop_code, 0x2001u);
    // The interpreted job's image stays -1; everything else matches.
    for (int r = 0; r < 128; r++)
        for (int i = 0; i < 4; i++)
            EXPECT_EQ(interp->gpr[r][i], gen->gpr[r][i]) << "r" << r << " lane " << i;
    EXPECT_EQ(memcmp(interp->ls, gen->ls, sizeof interp->ls), 0);
    ASSERT_EQ(interp->out_mbox.count, 2u);
    ASSERT_EQ(gen->out_mbox.count, 2u);
    for (int k = 0; k < 2; k++) {
        uint32_t a = spu_ring_pop(&interp->out_mbox), b = spu_ring_pop(&gen->out_mbox);
        EXPECT_EQ(a, b) << "mailbox word " << k;
    }
    EXPECT_EQ(guest_interp, guest_gen);

    // The run did what the program says: the sum 5+4+3+2+1, the saturated
    // extended sum, the PUT in guest memory and the GET in the LS.
    EXPECT_EQ(gen->gpr[3][0], 15u);
    EXPECT_EQ(gen->gpr[16][0], 0x7FFFFFFFu);
    EXPECT_EQ(gen->gpr[9][0], 0x40500000u);  // 1.5 * 1.5 + 1
    EXPECT_EQ(kt::peek_bytes(kEa, 4), std::string("\x40\x50\x00\x00", 4));
    EXPECT_EQ(gen->ls[0x2000], (uint8_t)(0x100 * 7 + 1));
    EXPECT_EQ(gen->gpr[26][0], 1u);
}

}  // namespace
