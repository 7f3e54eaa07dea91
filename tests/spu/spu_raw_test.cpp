// Raw SPUs: the windows and their registers as the guest reaches them, the
// MFC proxy, image loads and notes, the run request and the raw SPU's host
// thread, the interrupt mailbox read.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "fresh_process.h"
#include "kit.h"
#include "lv2_call.h"
#include "runtime/core/ppu_context.h"
#include "runtime/core/vm.h"
#include "runtime/core/vm_access.h"
#include "runtime/spu/spu_context.h"
#include "runtime/spu/spu_lockline.h"
#include "runtime/spu/spu_lockstep.h"
#include "runtime/spu/spu_raw.h"
#include "runtime/spu/spu_upper_hooks.h"
#include "runtime/spu/sys_spu.h"
#include "spu_kit.h"
#include "text.h"
#include "waits.h"

namespace {

constexpr uint32_t kWin = 0xE0000000;
constexpr uint32_t kData = 0x00100000;
constexpr uint32_t kImg = 0x00200000;

uint32_t reg(uint32_t n, uint32_t off) { return kWin + n * 0x100000 + off; }
uint8_t* window_ls(uint32_t n) { return vm_raw_window_range(reg(n, 0), 0x40000); }

class SpuRaw : public kt::GuestMemoryTest {
protected:
    void SetUp() override { spu_install_vm_hooks(); }
    void TearDown() override {
        spu_raw_shutdown(2000);
        kt::StdCapture quiet(2);
        for (uint32_t id = 0; id < k_raw_spu_count; id++) kt::lv2_call(sc_raw_spu_destroy, {id});
        spu_upper_hooks_install(nullptr);
    }
};

uint32_t create_raw() {
    kt::poke32(kt::k_out, ~0u);
    EXPECT_EQ(kt::lv2_call(sc_raw_spu_create, {kt::k_out, 0}), 0);
    return kt::peek32(kt::k_out);
}

// ---- Upper hooks: one fingerprint for one byte range ------------------------------

struct fp_double {
    std::vector<uint8_t> bytes;  // what the fingerprint is asked about
    std::atomic<int> asked{0};
    spu_fn fn = nullptr;
    int32_t image = 0;
};
fp_double s_fp;
constexpr uint64_t kFp = 0xABCDEF0123456789ull;

uint64_t fp_of(void*, const uint8_t* b, uint64_t len) {
    s_fp.asked++;
    return len == s_fp.bytes.size() && memcmp(b, s_fp.bytes.data(), len) == 0 ? kFp : 0x1111;
}
spu_fn find_fp(void*, uint64_t fp, int32_t* image) {
    *image = s_fp.image;
    return fp == kFp ? s_fp.fn : nullptr;
}
void install_fp(std::vector<uint8_t> bytes, spu_fn fn, int32_t image) {
    s_fp.bytes = std::move(bytes);
    s_fp.fn = fn;
    s_fp.image = image;
    static spu_upper_hooks hooks = *spu_upper();
    hooks.fingerprint = fp_of;
    hooks.workload_find_img = find_fp;
    spu_upper_hooks_install(&hooks);
}

// ---- Windows --------------------------------------------------------------------------

// With the runner's bound in force, guest accesses reach every window: the
// local store as plain memory, the queue status answered before any
// create, other registers through their shadow words; past the sixth
// window is outside.
TEST_F(SpuRaw, TheWindowsAreReachableWithTheBoundSet) {
    ASSERT_EQ(ppu_vm_size, 0xE0000000u);
    for (uint32_t n = 0; n < 6; n++) EXPECT_EQ(vm_read32(reg(n, k_raw_mfc_qstatus)), 0x80000010u) << n;
    vm_write64(reg(5, 0x3FFF8), 0x0102030405060708ull);
    EXPECT_EQ(vm_read64(reg(5, 0x3FFF8)), 0x0102030405060708ull);
    EXPECT_EQ(vm_read8(reg(5, 0x3FFFF)), 0x08u);
    EXPECT_EQ(vm_read16(reg(5, 0x3FFFC)), 0x0506u);
    EXPECT_EQ(window_ls(5)[0x3FFF8], 0x01u);
    // No context: an inbox store changes only its shadow word.
    vm_write32(reg(0, k_raw_in_mbox), 0x77);
    EXPECT_EQ(vm_read32(reg(0, k_raw_in_mbox)), 0x77u);
    EXPECT_EQ(spu_raw_slot(0)->ctx, nullptr);
    kt::StdCapture err(2);
    EXPECT_EQ(vm_read32(0xE0600000), 0u);
    vm_write32(0xE05FFFFE, 1);  // crosses the end
    EXPECT_EQ(err.take(), "[vm] OOB access 0xE0600000 (+4)\n[vm] OOB access 0xE05FFFFE (+4)\n");
}

// ---- MFC proxy --------------------------------------------------------------------------

void proxy(uint32_t n, uint32_t cmd, uint32_t lsa, uint32_t ea, uint32_t size) {
    vm_write32(reg(n, k_raw_mfc_lsa), lsa);
    vm_write32(reg(n, k_raw_mfc_eal), ea);
    vm_write32(reg(n, k_raw_mfc_size_tag), size << 16 | 5);
    vm_write32(reg(n, k_raw_mfc_class_cmd), cmd);
}

void guest_pattern(uint32_t ea, uint32_t len, uint8_t seed) {
    std::vector<uint8_t> b(len);
    for (uint32_t i = 0; i < len; i++) b[i] = (uint8_t)(seed + i * 7);
    kt::poke_bytes(ea, b.data(), len);
}

std::atomic<int> s_ran{0};
void count_run(spu_context*) { s_ran++; }

TEST_F(SpuRaw, ProxyGetsFormOneRangeThatTheRunRequestFingerprints) {
    const uint32_t n = create_raw();
    guest_pattern(kData, 0x2000, 3);
    proxy(n, 0x40, 0x0, kData, 0x1000);
    proxy(n, 0x40, 0x1000, kData + 0x1000, 0x1000);
    EXPECT_EQ(vm_read32(reg(n, k_raw_mfc_class_cmd)), 0u);
    EXPECT_EQ(memcmp(window_ls(n), vm_host_range(kData, 0x2000), 0x2000), 0);
    const raw_spu_slot* r = spu_raw_slot(n);
    ASSERT_EQ(r->range_count, 1u);
    EXPECT_EQ(r->range_start[0], 0x0u);
    EXPECT_EQ(r->range_end[0], 0x2000u);
    // A put copies the LS back; a GET whose guest range leaves guest
    // memory moves nothing and records nothing.
    proxy(n, 0x20, 0x10, kData + 0x4000, 0x20);
    EXPECT_EQ(memcmp(vm_host_range(kData + 0x4000, 0x20), window_ls(n) + 0x10, 0x20), 0);
    proxy(n, 0x40, 0x8000, 0xDFFFFF00, 0x1000);
    EXPECT_EQ(window_ls(n)[0x8000], 0u);
    EXPECT_EQ(r->range_count, 1u);
    // A size past the end of the LS is cut there.
    proxy(n, 0x40, 0x3FFF0, kData, 0x100);
    EXPECT_EQ(r->range_end[1], 0x40000u);

    install_fp(std::vector<uint8_t>(window_ls(n), window_ls(n) + 0x2000), count_run, 3);
    kt::StdCapture err(2);
    vm_write32(reg(n, k_raw_run_cntl), 1);
    ASSERT_TRUE(kt::eventually([] { return s_ran.load() == 1; }));
    const std::string out = err.take();
    EXPECT_NE(out.find("[spu-raw] spu0 proxy-loaded LS 0x00000..0x02000 fp=0xABCDEF0123456789 -> lifted entry "
                       "registered\n"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("[spu-raw] spu0 START pc=0x00000 ls=guest:0xE0000000 image=3"), std::string::npos) << out;
    EXPECT_EQ(spu_raw_slot(n)->range_count, 0u);
    EXPECT_EQ(spu_raw_slot(n)->ctx->image_id, 3);
    EXPECT_EQ(spu_raw_slot(n)->ctx->gpr[1][0], 0x3FFF0u);
}

TEST_F(SpuRaw, ARunRequestWithoutARegisteredImageClearsTheRanges) {
    KT_NEEDS_FRESH_PROCESS("the image noted for the next raw start and the contexts kept across destroy");
    const uint32_t n = create_raw();
    proxy(n, 0x40, 0x0, kData, 0x100);
    install_fp({}, count_run, 3);
    kt::StdCapture err(2);
    vm_write32(reg(n, k_raw_run_cntl), 1);
    EXPECT_EQ(err.take(),
              "[spu-raw] spu0 proxy-loaded LS 0x00000..0x00100 fp=0x0000000000001111 -> no match\n"
              "[spu-raw] spu0 run requested but no lifted image is registered -- the SPU cannot run. Lift the image "
              "and register it (see the SPU image registration).\n");
    EXPECT_EQ(spu_raw_slot(n)->range_count, 0u);
    EXPECT_EQ(spu_raw_slot(n)->ctx, nullptr);
    EXPECT_FALSE(spu_raw_running(n));
}

// ---- Image load ---------------------------------------------------------------------------

void put_image(uint32_t entry, std::initializer_list<std::array<uint32_t, 4>> segs) {
    const uint32_t seg_ea = kImg + 0x40;
    kt::poke32(kImg, 1);
    kt::poke32(kImg + 4, entry);
    kt::poke32(kImg + 8, seg_ea);
    kt::poke32(kImg + 12, (uint32_t)segs.size());
    uint32_t i = 0;
    for (const auto& s : segs) {  // type, LS start, size, source
        const uint32_t at = seg_ea + i++ * 24;
        kt::poke32(at, s[0]);
        kt::poke32(at + 4, s[1]);
        kt::poke32(at + 8, s[2]);
        kt::poke32(at + 12, 0);
        kt::poke32(at + 16, s[3]);
        kt::poke32(at + 20, s[3]);
    }
}

// A start at or past the end of the LS is masked first, so the copy stays
// inside the window's LS whatever size the image gives; a source leaving
// guest memory copies nothing.
TEST_F(SpuRaw, AnImageLoadWritesOnlyInsideTheWindowsLocalStore) {
    KT_NEEDS_FRESH_PROCESS("the raw SPU contexts, kept across destroy");
    const uint32_t n = create_raw();
    guest_pattern(kData, 0x40000, 9);
    memset(window_ls(n) + 0x3F000, 0xEE, 0x1000);
    put_image(0x1234, {{1, 0x40010, 0x7FFFFFFF, kData},
                       {2, 0x3F000, 0x10, 0},
                       {1, 0x20000, 0x1000, 0xDFFFFF00},
                       {7, 0, 0x100, kData}});
    kt::StdCapture err(2);
    const ppu_context c = kt::hle_run(hle_raw_spu_image_load, {n, kImg});
    EXPECT_EQ(c.gpr[3], 0u);
    EXPECT_EQ(err.take(), "[spu-raw] image_load spu0: 4 segments, 262128 bytes into LS, NPC=0x01234\n");
    EXPECT_EQ(memcmp(window_ls(n) + 0x10, vm_host_range(kData, 0x3FFF0), 0x3F000 - 0x10), 0);
    EXPECT_EQ(window_ls(n)[0x3F000], 0u);
    EXPECT_EQ(window_ls(n)[0x3F00F], 0u);
    // The problem-state area is untouched.
    EXPECT_EQ(vm_read32(reg(n, k_raw_mbox_status)), 0x100u);
    EXPECT_EQ(vm_read32(reg(n, k_raw_npc)), 0x1234u);

    struct bad {
        uint64_t id, image;
    };
    for (bad b : {bad{6, kImg}, bad{0, 0}, bad{0, 0xDFFFFFF8}})
        EXPECT_EQ(kt::hle_run(hle_raw_spu_image_load, {b.id, b.image}).gpr[3], (uint64_t)kt::lv2_code(kt::E_INVAL));
    EXPECT_EQ(kt::hle_run(hle_spu_image_close, {kImg}).gpr[3], 0u);
}

// ---- A raw SPU that runs ------------------------------------------------------------------

// Doubles each inbound word into the outbound mailbox; a zero word ends it.
void echo_double(spu_context* ctx) {
    for (;;) {
        const uint32_t v = kt::spu_rd(ctx, 29);
        if (v == 0 || spu_stop_requested(ctx)) return;
        kt::spu_wr(ctx, 28, v * 2);
    }
}

// A minimal SPU ELF: a header whose section table ends at 0x100, bytes after.
std::vector<uint8_t> tiny_elf() {
    std::vector<uint8_t> e(0x100);
    for (size_t i = 0; i < e.size(); i++) e[i] = (uint8_t)(i * 13 + 1);
    e[0] = 0x7F, e[1] = 'E', e[2] = 'L', e[3] = 'F';
    e[32] = 0, e[33] = 0, e[34] = 0, e[35] = 0xC0;  // e_shoff
    e[46] = 0, e[47] = 0x28;                         // e_shentsize
    e[48] = 0, e[49] = 1;                            // e_shnum
    // (0xC0 + 0x28 = 0xE8 bytes.)
    return e;
}

TEST_F(SpuRaw, ARawSpuFromAnImportedImageAnswersThroughItsMailbox) {
    const std::vector<uint8_t> elf = tiny_elf();
    kt::poke_bytes(kImg, elf.data(), elf.size());
    install_fp(std::vector<uint8_t>(elf.begin(), elf.begin() + 0xE8), echo_double, 4);
    kt::StdCapture err(2);
    spu_raw_note_image(kImg, 0x200);
    EXPECT_EQ(err.take(), "[spu-raw] image_import src=0x00200000 len=232 entry=0x00200 fp=0xABCDEF0123456789 -> "
                          "lifted entry registered\n");
    const uint32_t n = create_raw();
    vm_write32(reg(n, k_raw_run_cntl), 1);
    ASSERT_TRUE(spu_raw_running(n));
    EXPECT_EQ(spu_raw_slot(n)->ctx->pc, 0x200u);
    for (uint32_t v : {21u, 5u}) {
        vm_write32(reg(n, k_raw_in_mbox), v);
        ASSERT_TRUE(kt::eventually([&] { return (vm_read32(reg(n, k_raw_mbox_status)) & 0xFF) == 1; }));
        EXPECT_EQ(vm_read32(reg(n, k_raw_out_mbox)), v * 2);
        EXPECT_EQ(vm_read32(reg(n, k_raw_mbox_status)) & 0xFFu, 0u);
    }
    vm_write32(reg(n, k_raw_in_mbox), 0);
    ASSERT_TRUE(kt::eventually([&] { return !spu_raw_running(n); }));
    EXPECT_EQ(vm_read32(reg(n, k_raw_status)), 2u);
    // RunCntl 0 leaves status 0.
    vm_write32(reg(n, k_raw_run_cntl), 0);
    EXPECT_EQ(vm_read32(reg(n, k_raw_status)), 0u);
}

// SPU_DUMP_IMPORT writes each imported ELF once per guest address.
TEST_F(SpuRaw, ImportedImagesAreDumpedOncePerAddress) {
    KT_NEEDS_FRESH_PROCESS("SPU_DUMP_IMPORT");
    kt::TempDir dir;
    kt::set_switch("SPU_DUMP_IMPORT", dir.path().c_str());
    const std::vector<uint8_t> elf = tiny_elf();
    kt::poke_bytes(kImg, elf.data(), elf.size());
    kt::poke_bytes(kImg + 0x1000, elf.data(), elf.size());
    kt::StdCapture err(2);
    for (uint32_t at : {kImg, kImg, kImg + 0x1000}) spu_raw_note_image(at, 0x200);
    const std::string log = err.take();
    for (const char* name : {"/import_00200000.elf", "/import_00201000.elf"}) {
        const std::string path = dir.path() + name;
        EXPECT_EQ(kt::count_of(log, "[SPU] import dumped: " + path + " (232 bytes)\n"), 1u) << log;
        EXPECT_EQ(std::filesystem::file_size(path), 232u);
    }
}

// The trace switches of the raw SPUs only print: each, set, prints its
// lines for the register stores it counts, and stops at its cap.
TEST_F(SpuRaw, TraceSwitchesPrintTheirLines) {
    KT_NEEDS_FRESH_PROCESS("SPU_MBOX_CHAIN and SPU_SIGSTAT");
    // A back chain of two frames above r1 (64-bit frames, LR at 16(caller)).
    constexpr uint32_t kSp = 0x00300000;
    kt::poke64(kSp, kSp + 0x40);
    kt::poke64(kSp + 0x40, kSp + 0x80);
    kt::poke64(kSp + 0x40 + 16, 0x00012340);
    kt::poke64(kSp + 0x80, 0);
    kt::poke64(kSp + 0x80 + 16, 0x00012380);
    ppu_context self{};
    self.gpr[1] = kSp;
    g_active_ctx = &self;
    struct trace_case {
        const char* name;
        const char* value;
        void (*stores)(uint32_t n);
        const char* lines;
    };
    const trace_case cases[] = {
        {"SPU_MBOX_CHAIN", "2",
         [](uint32_t n) {
             for (uint32_t v : {0x11u, 0x22u, 0x33u}) vm_write32(reg(n, k_raw_in_mbox), v);
         },
         "[mbox-chain] spu0 #0 val=0x00000011: 0x00012340 0x00012380\n"
         "[mbox-chain] spu0 #1 val=0x00000022: 0x00012340 0x00012380\n"},
        {"SPU_SIGSTAT", "2",
         [](uint32_t n) {
             for (uint32_t off : {k_raw_sig_notify_1, k_raw_sig_notify_2, k_raw_sig_notify_1, k_raw_sig_notify_1,
                                  k_raw_sig_notify_2})
                 vm_write32(reg(n, off), 1);
         },
         "[sigstat] spu0 snr1=1 snr2=1\n"
         "[sigstat] spu0 snr1=3 snr2=1\n"},
    };
    const uint32_t n = create_raw();
    ASSERT_EQ(n, 0u);
    for (const trace_case& t : cases) {
        SCOPED_TRACE(t.name);
        kt::set_switch(t.name, t.value);
        kt::StdCapture err(2);
        t.stores(n);
        EXPECT_EQ(err.take(), t.lines);
    }
    g_active_ctx = nullptr;
}

// A stop (RunCntl 0), destroy and process exit each end a raw SPU blocked
// in a channel read, so its host thread is joined.
TEST_F(SpuRaw, StopDestroyAndExitEndABlockedRawSpu) {
    const std::vector<uint8_t> elf = tiny_elf();
    kt::poke_bytes(kImg, elf.data(), elf.size());
    install_fp(std::vector<uint8_t>(elf.begin(), elf.begin() + 0xE8), echo_double, 4);
    spu_raw_note_image(kImg, 0x200);
    const uint32_t n = create_raw();
    struct way {
        const char* what;
        void (*end)(uint32_t n);
    };
    for (way w : {way{"RunCntl 0", [](uint32_t n) { vm_write32(reg(n, k_raw_run_cntl), 0); }},
                  way{"destroy", [](uint32_t n) { EXPECT_EQ(kt::lv2_call(sc_raw_spu_destroy, {n}), 0); }},
                  way{"exit", [](uint32_t) { EXPECT_EQ(spu_raw_shutdown(2000), 0u); }}}) {
        SCOPED_TRACE(w.what);
        if (!spu_raw_slot(n)->in_use) {
            ASSERT_EQ(create_raw(), n);
        }
        vm_write32(reg(n, k_raw_run_cntl), 1);
        ASSERT_TRUE(spu_raw_running(n));
        vm_write32(reg(n, k_raw_in_mbox), 4);
        ASSERT_TRUE(kt::eventually([&] { return (vm_read32(reg(n, k_raw_mbox_status)) & 0xFF) == 1; }));
        EXPECT_EQ(vm_read32(reg(n, k_raw_out_mbox)), 8u);
        w.end(n);
        EXPECT_FALSE(spu_raw_running(n));
        EXPECT_EQ(spu_raw_slot(n)->ctx->status, 0);
    }
}

void post_two_words(spu_context* ctx) {
    kt::spu_wr(ctx, 28, 1);
    kt::spu_wr(ctx, 28, 2);
}

// Under lockstep a raw SPU waiting for the PPU to read its outbound mailbox
// gives its turn up, so another context can run meanwhile.
TEST_F(SpuRaw, AFullOutboundMailboxUnderLockstepLetsAnotherContextRun) {
    KT_NEEDS_FRESH_PROCESS("SPU_LOCKSTEP and SPU_LOCKSTEP_QUANTUM");
    kt::set_switch("SPU_LOCKSTEP", "1");
    kt::set_switch("SPU_LOCKSTEP_QUANTUM", nullptr);
    ASSERT_EQ(xq_lockstep_enabled(), 1);
    const std::vector<uint8_t> elf = tiny_elf();
    kt::poke_bytes(kImg, elf.data(), elf.size());
    install_fp(std::vector<uint8_t>(elf.begin(), elf.begin() + 0xE8), post_two_words, 4);
    spu_raw_note_image(kImg, 0x200);
    const uint32_t n = create_raw();
    vm_write32(reg(n, k_raw_run_cntl), 1);
    ASSERT_TRUE(kt::eventually([&] { return (vm_read32(reg(n, k_raw_mbox_status)) & 0xFF) == 1; }));
    auto other = kt::new_spu_context(5);
    std::atomic<bool> ran{false};
    std::thread t([&] {
        xq_lockstep_register(other.get());
        ran = true;
        xq_lockstep_unregister(other.get());
    });
    const bool other_ran = kt::eventually([&] { return ran.load(); });
    EXPECT_EQ(vm_read32(reg(n, k_raw_out_mbox)), 1u);  // frees the raw SPU either way
    ASSERT_TRUE(kt::eventually([&] { return (vm_read32(reg(n, k_raw_mbox_status)) & 0xFF) == 1; }));
    EXPECT_EQ(vm_read32(reg(n, k_raw_out_mbox)), 2u);
    t.join();
    EXPECT_TRUE(other_ran);
    ASSERT_TRUE(kt::eventually([&] { return !spu_raw_running(n); }));
}

// ---- Interrupt mailbox read (163) ----------------------------------------------------------

void post_interrupt_words(spu_context* ctx) {
    kt::spu_wr(ctx, 30, 0xA1);
    kt::spu_wr(ctx, 30, 0xA2);
}

TEST_F(SpuRaw, ReadPuintMbPopsTheInterruptMailbox) {
    KT_NEEDS_FRESH_PROCESS("the raw SPU contexts, kept across destroy");
    EXPECT_EQ(kt::lv2_call(sc_raw_spu_read_puint_mb, {0, kt::k_out}), kt::lv2_code(kt::E_INVAL));  // no context
    EXPECT_EQ(kt::lv2_call(sc_raw_spu_read_puint_mb, {6, kt::k_out}), kt::lv2_code(kt::E_INVAL));
    const std::vector<uint8_t> elf = tiny_elf();
    kt::poke_bytes(kImg, elf.data(), elf.size());
    install_fp(std::vector<uint8_t>(elf.begin(), elf.begin() + 0xE8), post_interrupt_words, 4);
    spu_raw_note_image(kImg, 0x200);
    const uint32_t n = create_raw();
    vm_write32(reg(n, k_raw_run_cntl), 1);
    ASSERT_TRUE(kt::eventually([&] { return !spu_raw_running(n); }));
    EXPECT_EQ(vm_read32(reg(n, k_raw_mbox_status)) >> 16, 2u);
    EXPECT_EQ(vm_read32(reg(n, k_raw_out_mbox)), 0u);  // nothing outbound: the stale head
    for (uint32_t want : {0xA1u, 0xA2u}) {
        EXPECT_EQ(kt::lv2_call(sc_raw_spu_read_puint_mb, {n, kt::k_out}), 0);
        EXPECT_EQ(kt::peek32(kt::k_out), want);
    }
    EXPECT_EQ(vm_read32(reg(n, k_raw_mbox_status)) >> 16, 0u);
    // The hook wrote the last word to the outbound shadow, raising status 0x1.
    EXPECT_EQ(spu_raw_slot(n)->status & 0x1u, 0x1u);
}

}  // namespace
