// The hook mechanism over all four installers: with the host's "none"
// answers every hooked address runs its wrapped function once and leaves
// the game's memory alone; an address the function table lacks is left
// unhooked with one line.
#include "fresh_process.h"
#include "hooks_kit.h"

#include <algorithm>
#include <string>

namespace {

using namespace hk;

uint64_t marker(uint32_t addr) { return 0xC0DE000000000000ull | addr; }

// A world of game objects whose every word is a plausible pointer into the
// world, so that each hook follows its pointers as far as it goes.
constexpr uint32_t kWorld = 0x01000000, kWorldSize = 0x40000;

uint64_t world_hash(void) {
    const uint8_t* p = vm_host_range(kWorld, kWorldSize + 0x8000);
    uint64_t h = 0xCBF29CE484222325ull;
    for (uint32_t i = 0; i < kWorldSize + 0x8000; i++) h = (h ^ p[i]) * 0x100000001B3ull;
    return h;
}

void fill_world(void) {
    uint32_t x = 0x12345678;
    for (uint32_t at = 0; at < kWorldSize; at += 4) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        kt::poke32(kWorld + at, kWorld + (x % kWorldSize & ~3u));
    }
    // Every global the hooks read points into the world.
    for (uint32_t slot : {0x6BC044u, 0x6BC048u, 0x6C1E34u, 0x6B8040u, 0x6B8188u, 0x6BCD5Cu, 0x6BD7D4u, 0x6C1A98u,
                          0x6B9DD8u, 0x6BD294u, 0x6BF858u - 0x3810u, 0x6BF858u - 0x3814u})
        kt::poke32(slot, kWorld + (slot & 0xFFFC));
}

class HookMechanism : public HookTest {};
// The function table keeps every function registered in the process, so a
// table without the game's is a fresh process's.
class HookMechanismBare : public HookTest {
protected:
    HookMechanismBare() { with_game = false; }
    void SetUp() override {
        KT_NEEDS_FRESH_PROCESS("the function table without the game's functions");
        HookTest::SetUp();
    }
};

TEST_F(HookMechanism, WithTheIdleHostEveryWrappedFunctionRunsOnceAndMemoryStays) {
    kt::set_switch("TELVORO_VIDEO_TRACE", "1");
    hooks_host_install(nullptr);
    for (uint32_t a : kHooked)
        scripts()[a] = [a](ppu_context* c) { c->gpr[3] = marker(a); };
    ps3_load_prx_modules();
    telvoro_install_pause_trace();
    telvoro_install_pc_input();
    kt::StdCapture out(1);
    telvoro_install_portrait_patch("/nonexistent-game-root");
    EXPECT_EQ(out.take(), "[store] portrait + 3D model recolor hooks installed (cache=18-pack-only, species=0)\n");
    for (uint32_t a : kHooked) EXPECT_NE(ppu_lookup_function(a), (ppu_fn)nullptr);

    fill_world();
    const uint64_t before = world_hash();
    for (size_t i = 0; i < kHooked.size(); i++) {
        const uint32_t a = kHooked[i];
        const uint32_t obj = kWorld + (uint32_t)(i * 0x1000);
        ctx.lr = 0x0E7150;  // a return address some hooks test
        call_at(a, obj, obj + 0x400, obj + 0x800);
        // 0x4452A4 runs 0x112288's function in place of its own.
        EXPECT_EQ(ctx.gpr[3], marker(a == 0x4452A4 ? 0x112288 : a)) << std::hex << a;
    }
    EXPECT_EQ(world_hash(), before);
    for (size_t i = 0; i < kHooked.size(); i++) {
        const uint32_t a = kHooked[i];
        const std::vector<call> c = calls_of(a);
        if (a == 0x4452A4) {
            EXPECT_TRUE(c.empty());
        } else if (a == 0x112288) {
            // The thunk's call with r3 - 0x14C (0x4452A4 comes first), then its own.
            ASSERT_EQ(c.size(), 2u);
            const uint32_t thunk_obj = kWorld + 0x1000 * (uint32_t)(std::find(kHooked.begin(), kHooked.end(), 0x4452A4u) - kHooked.begin());
            EXPECT_EQ(c[0].regs.gpr[3], thunk_obj - 0x14Cu);
            EXPECT_EQ(c[1].regs.gpr[3], kWorld + 0x1000 * i);
        } else {
            EXPECT_EQ(c.size(), 1u) << std::hex << a;
            if (c.size() == 1) {
                EXPECT_EQ(c[0].regs.gpr[3], kWorld + 0x1000 * i) << std::hex << a;
            }
        }
    }
    for (uint32_t a : kCalled) EXPECT_TRUE(calls_of(a).empty()) << std::hex << a;
}

TEST_F(HookMechanismBare, AnAddressTheTableLacksIsLeftUnhookedWithOneLine) {
    // The table holds only the pad update's function.
    ppu_register_function(0x2E3930, game_fn<0x2E3930>);
    kt::StdCapture err(2);
    telvoro_install_pause_trace();
    EXPECT_EQ(err.take(),
              "[hooks] telvoro_install_pause_trace: 1 of 2 addresses not in the function table, left unhooked\n");
    EXPECT_EQ(ppu_lookup_function(0x114CB4), (ppu_fn)nullptr);
    EXPECT_NE(ppu_lookup_function(0x2E3930), (ppu_fn)&game_fn<0x2E3930>);
    call_at(0x2E3930, 0x01000000);
    EXPECT_EQ(calls_of(0x2E3930).size(), 1u);
}

TEST_F(HookMechanism, InstallingTwiceKeepsTheWrappedFunction) {
    telvoro_install_pc_input();
    const ppu_fn hook = ppu_lookup_function(0x17A0B4);
    telvoro_install_pc_input();
    EXPECT_EQ(ppu_lookup_function(0x17A0B4), hook);
    call_at(0x17A0B4, 0);
    EXPECT_EQ(calls_of(0x17A0B4).size(), 1u);
}

}  // namespace
