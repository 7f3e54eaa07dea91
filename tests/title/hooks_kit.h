// What the hook tests share: the game's functions as test functions in the
// real function table (each records its calls and may run a script), a host
// table whose answers and flip count a test sets and whose reports it
// records, and a guest context that calls through the table as the game's
// indirect calls do.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <bit>
#include <cstdint>
#include <functional>
#include <map>
#include <utility>
#include <vector>

#include "kit.h"
#include "runtime/core/ppu_functions.h"
#include "runtime/lv2/lv2_syscalls.h"
#include "title/hooks.h"
#include "title/telvoro_title.h"

namespace hk {

constexpr uint32_t kToc = 0x6BF858;
constexpr uint32_t kStackTop = 0x0FE00000;

// Every address the four installers hook, in their order.
constexpr std::array<uint32_t, 58> kHooked = {
    // ps3_load_prx_modules (the last two under TELVORO_VIDEO_TRACE)
    0x24433C, 0x2EFB10, 0x2AA48C, 0x19B8C4,
    // telvoro_install_pause_trace
    0x2E3930, 0x114CB4,
    // telvoro_install_pc_input
    0x19CFF4, 0x094768, 0x2A6AA0, 0x2B4100, 0x0411A0, 0x03E64C, 0x40FF88, 0x2A1150, 0x47F2B4, 0x2A64AC, 0x4452A4,
    0x112288, 0x03D2C0, 0x3FED28, 0x17E270, 0x2A7788, 0x0FDFC8, 0x0C1A70, 0x0C3478, 0x0C44C0, 0x0C6234, 0x157CC4,
    0x15D668, 0x177958, 0x0F2EC4, 0x0E0484, 0x0E8C68, 0x17A0B4, 0x186100, 0x4439C8,
    // telvoro_install_portrait_patch
    0x4FFDB0, 0x7A864, 0x118034, 0x7B9B4, 0x212AEC, 0x285638, 0x4F2BC, 0x4F4BC, 0x4F854, 0x50180, 0x53C50, 0x54994,
    0x59DD4, 0x5A0F8, 0x211DBC, 0x211FD0, 0x4DDF8, 0x4D808, 0x2CD4C, 0xA0ED4, 0x23EAAC, 0x2326E8};

// The functions the hooks call into the game.
constexpr std::array<uint32_t, 7> kCalled = {0x489EC, 0x2BE41C, 0x2B7458, 0x42430, 0x2BCF28, 0xE1DE8, 0x278910};

struct call {
    uint32_t addr;
    ppu_context regs;  // as the function saw them
};

inline std::vector<call>& calls() {
    static std::vector<call> c;
    return c;
}
// Per address, what the test function does after recording its call.
inline std::map<uint32_t, std::function<void(ppu_context*)>>& scripts() {
    static std::map<uint32_t, std::function<void(ppu_context*)>> s;
    return s;
}
inline std::vector<call> calls_of(uint32_t addr) {
    std::vector<call> out;
    for (const call& c : calls())
        if (c.addr == addr) out.push_back(c);
    return out;
}

template <uint32_t A>
void game_fn(ppu_context* ctx) {
    calls().push_back(call{A, *ctx});
    auto it = scripts().find(A);
    if (it != scripts().end()) it->second(ctx);
}

template <size_t N, const std::array<uint32_t, N>& Addrs, size_t... I>
void register_all(std::index_sequence<I...>) {
    (ppu_register_function(Addrs[I], game_fn<Addrs[I]>), ...);
}

// Puts a test function at every hooked and called address.
inline void register_game(void) {
    register_all<kHooked.size(), kHooked>(std::make_index_sequence<kHooked.size()>{});
    register_all<kCalled.size(), kCalled>(std::make_index_sequence<kCalled.size()>{});
}

// A host whose answers the test sets and whose reports it keeps.
struct test_host {
    int32_t mouse_port = -1;
    bool mouse_enabled = false;
    bool gamepad = false;
    bool exit = false;
    bool has_pointer = false;
    float px = 0, py = 0;
    bool movie = false;
    uint32_t flips = 0;
    std::vector<int32_t> battle_ports;
    std::vector<std::pair<int32_t, int32_t>> duel_ports;
    int pause_prompts = 0;
    std::vector<int> title_screen;

    hooks_host table() {
        return hooks_host{
            this,
            [](void* u, uint32_t) { return ((test_host*)u)->gamepad ? 1 : 0; },
            [](void* u, int32_t p) { ((test_host*)u)->battle_ports.push_back(p); },
            [](void* u, int32_t a, int32_t b) { ((test_host*)u)->duel_ports.push_back({a, b}); },
            [](void* u) { ((test_host*)u)->pause_prompts++; },
            [](void* u) { return ((test_host*)u)->mouse_port; },
            [](void* u) { return ((test_host*)u)->mouse_enabled ? 1 : 0; },
            [](void* u, int s) { ((test_host*)u)->title_screen.push_back(s); },
            [](void* u) { return ((test_host*)u)->exit ? 1 : 0; },
            [](void* u, float* x, float* y) {
                test_host* h = (test_host*)u;
                if (!h->has_pointer) return 0;
                *x = h->px;
                *y = h->py;
                return 1;
            },
            [](void* u) { return ((test_host*)u)->movie ? 1 : 0; },
            [](void* u) { return ((test_host*)u)->flips; },
        };
    }
};

inline float peekf(uint32_t ea) { return std::bit_cast<float>(kt::peek32(ea)); }
inline void pokef(uint32_t ea, float v) { kt::poke32(ea, std::bit_cast<uint32_t>(v)); }

// Guest memory, the kernel's stacks for guest calls, the game's functions
// and a test host whose flip count the test sets.
class HookTest : public kt::GuestMemoryTest {
protected:
    test_host host;
    hooks_host table{};
    ppu_context ctx{};
    bool with_game = true;  // false: the test registers what it needs

    void SetUp() override {
        lv2_install_core_hooks();
        calls().clear();
        scripts().clear();
        if (with_game) register_game();
        table = host.table();
        hooks_host_install(&table);
        ctx.gpr[1] = kStackTop;
        ctx.gpr[2] = kToc;
    }
    void TearDown() override { hooks_host_install(nullptr); }

    // The game's indirect call of `addr` with r3 (and r4, r5).
    void call_at(uint32_t addr, uint64_t r3 = 0, uint64_t r4 = 0, uint64_t r5 = 0) {
        ctx.gpr[3] = r3;
        ctx.gpr[4] = r4;
        ctx.gpr[5] = r5;
        ppu_fn fn = ppu_lookup_function(addr);
        ASSERT_NE(fn, nullptr) << std::hex << addr;
        ppu_call_and_drain(fn, &ctx);
    }
};

// A slot at `slot` pointing at a word holding `object`: the game's global.
inline void set_global(uint32_t slot, uint32_t holder, uint32_t object) {
    kt::poke32(slot, holder);
    kt::poke32(holder, object);
}

}  // namespace hk
