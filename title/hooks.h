// The title's guest-function hooks: the mechanism every hook uses, the
// host's answers they ask for, and the helpers they share.
//
// A hook is a function-table entry that runs host code around the function
// the table held for its address when the hook was installed (the wrapped
// function), which it calls directly. An address the table lacks is left
// unhooked. Hooks interpret game objects only when r2 holds the game's TOC
// and every pointer they follow is plausible; otherwise they only run the
// wrapped function.
#pragma once

#include <atomic>
#include <cstdint>

#include "generated/ppu/ppu_recomp.h"
#include "input/player.h"
#include "runtime/core/ppu_context.h"

// What the hooks ask of the host: its input bridge, the movie plane and the
// flip clock. The composition root installs the shell's; with none the
// answers are the bridge's "none" (no mouse port, no pointer, no gamepad,
// no exit request, reports dropped), no movie, and the GCM flip count.
struct hooks_host {
    void* user;
    int (*gamepad_owns_port)(void* user, uint32_t port);
    void (*update_battle_prompt_port)(void* user, int32_t port);
    void (*update_duel_prompt_ports)(void* user, int32_t port_a, int32_t port_b);
    void (*update_pause_prompts)(void* user);
    int32_t (*pc_mouse_port)(void* user);  // -1: none
    int (*pc_mouse_enabled)(void* user);
    void (*observe_title_screen)(void* user, int showing);
    int (*exit_selection)(void* user);
    int (*pointer)(void* user, float* x, float* y);  // 0: none, outputs untouched
    int (*movie_active)(void* user);
    uint32_t (*flip_count)(void* user);
};

// Start-up (and tests): null puts the idle table back.
void hooks_host_install(const hooks_host* host);
// The table in force, never null.
extern std::atomic<const hooks_host*> g_hooks_host;
static inline const hooks_host& hooks_host_now(void) { return *g_hooks_host.load(std::memory_order_acquire); }

static inline uint32_t hooks_flips(void) {
    const hooks_host& h = hooks_host_now();
    return h.flip_count(h.user);
}
static inline bool hooks_movie_active(void) {
    const hooks_host& h = hooks_host_now();
    return h.movie_active(h.user) != 0;
}

// ---- the mechanism -----------------------------------------------------------

struct hooks_row {
    uint32_t addr;
    ppu_fn hook;
    ppu_fn* wrapped;  // receives the entry the table held
};

// Per hooked address, the function it wraps (null while unhooked).
template <uint32_t A>
inline ppu_fn hooks_wrapped = nullptr;

// A row for hook template `fn` instantiated at address `addr`.
#define HOOKS_ROW(addr, fn) hooks_row{(addr), fn<(addr)>, &hooks_wrapped<(addr)>}

// Hooks every row whose address the function table holds, in order; an
// address that already runs its row's hook is kept as it is. When any
// address is missing prints "[hooks] <installer>: N of M addresses not in
// the function table, left unhooked". Returns the number hooked.
uint32_t hooks_install(const char* installer, const hooks_row* rows, uint32_t count);

// Runs the wrapped function of A with its pending calls on ctx.
template <uint32_t A>
static inline void hooks_run(ppu_context* ctx) {
    if (ppu_fn fn = hooks_wrapped<A>) ppu_call_and_drain(fn, ctx);
}

// ---- the game's conventions --------------------------------------------------

constexpr uint32_t HOOKS_GAME_TOC = 0x6BF858;

static inline bool hooks_game_toc(const ppu_context* ctx) { return (uint32_t)ctx->gpr[2] == HOOKS_GAME_TOC; }
// A plausible object address.
static inline bool hooks_plausible(uint64_t ea) { return ea >= 0x10000 && ea <= 0x3FFFFFFF; }

static inline uint8_t hooks_r8(uint32_t ea) { return vm_read8_inl(ea); }
static inline uint16_t hooks_r16(uint32_t ea) { return vm_read16_inl(ea); }
static inline uint32_t hooks_r32(uint32_t ea) { return vm_read32_inl(ea); }
static inline float hooks_rf(uint32_t ea) { return std::bit_cast<float>(vm_read32_inl(ea)); }
static inline void hooks_wf(uint32_t ea, float v) { vm_write32(ea, std::bit_cast<uint32_t>(v)); }

// The global at slot S: the word at the address stored at S; 0 when that
// address is not plausible.
static inline uint32_t hooks_global(uint32_t slot) {
    const uint32_t at = hooks_r32(slot);
    return hooks_plausible(at) ? hooks_r32(at) : 0;
}

// TELVORO_INPUT_TRACE, read once.
bool hooks_input_trace_on(void);

// Publishes the game's input situation, stamped with the flip count; with
// the input trace on, a change from the current context is printed.
void hooks_enter_context(player::GameInputContext context);
