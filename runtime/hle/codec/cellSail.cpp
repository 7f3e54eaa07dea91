// The cellSail firmware library's base layer: four player slots named by
// their guest addresses, four creation slots, sixteen descriptors named by
// index, and the game's futures, adapters and allocator records.
//
// The entry points of playback (open, start, stop, close) are the movie
// bridge's; their base rows keep the default answer.
#include "runtime/hle/codec/cellSail.h"

#include <cstdio>
#include <cstring>

#include "runtime/core/cell_result.h"
#include "runtime/core/ppu_run.h"
#include "runtime/core/switches.h"
#include "runtime/core/vm.h"
#include "runtime/core/vm_access.h"

// Keeps the bookkeeping behind the cellSail calls in small static tables and writes the guest
// records that go with it; no media is decoded here. Players are found by the guest address passed
// to PlayerInitialize2, while creations and descriptors are handed out as table indices.
// PlayerCreate needs a preceding cellSailInit, but PlayerInitialize2 does not check for it. Boot,
// pause and cancel change the state word of a player, which IsPaused and GetState read back. Boot
// also calls the game's event handler synchronously, so that handler may re-enter these functions
// before Boot returns.
#define PS3_HLE_LIBRARY "cellSail"

namespace {

constexpr uint32_t SAIL_PLAYERS = 4;
constexpr uint32_t SAIL_CREATIONS = 4;
constexpr uint32_t SAIL_DESCRIPTORS = 16;
constexpr uint32_t SAIL_URI_MAX = 512;
// Sizes of the guest records that sail_clear zeroes. They must be multiples of 4, because it
// writes whole words.
constexpr uint32_t FUTURE_BYTES = 24, PLAYER_BYTES = 512, ADAPTER_BYTES = 256;

// Host side of an initialised player. The guest address in player is the key, and it counts only
// while in_use is set, since PlayerDestroy leaves the address behind. The state is 0 after
// initialisation, 3 after boot, 4 after pause and 5 after cancel.
struct sail_player_slot {
    uint32_t player;
    uint32_t allocator;
    uint32_t callback;
    uint32_t argument;
    uint32_t in_use;
    uint32_t state;
};

// Record of one cellSailPlayerCreate call, holding its third and fourth arguments unchanged. The
// index of the slot is what the game receives; this table is separate from the players found by
// address.
struct sail_creation_slot {
    uint32_t in_use;
    uint32_t one;
    uint64_t a;
    uint64_t b;
};

// The URI is a host copy, so later changes to the game's string do not reach it. The player is
// stored as the game passed it, without a lookup.
struct sail_descriptor_slot {
    uint32_t in_use;
    uint32_t type;
    uint32_t player;
    char uri[SAIL_URI_MAX];
};

sail_player_slot s_sail_players[SAIL_PLAYERS];
sail_creation_slot s_players[SAIL_CREATIONS];
sail_descriptor_slot s_descs[SAIL_DESCRIPTORS];
uint8_t s_initialized;

// Compares the low 32 bits of the argument with the slots in use. A null result means the player
// was not initialised, or was finalised or destroyed, and most callers turn it into the argument
// error.
sail_player_slot* sail_player(uint64_t player) {
    for (sail_player_slot& p : s_sail_players)
        if (p.in_use && p.player == (uint32_t)player) return &p;
    return nullptr;
}

sail_descriptor_slot* sail_descriptor(uint64_t index) {
    // The first test sees only the low word, so 0x100000003 would pass as 3; the second rejects
    // it. Together they keep the full 64-bit index used below under SAIL_DESCRIPTORS.
    if ((uint32_t)index >= SAIL_DESCRIPTORS || index > 0xFFFFFFFFu) return nullptr;
    sail_descriptor_slot* d = &s_descs[index];
    return d->in_use ? d : nullptr;
}

uint64_t sail_descriptor_check(uint64_t index) { return sail_descriptor(index) ? CELL_OK : CELL_SAIL_ERROR_ARG; }

// Stores the new state without looking at the old one, so any order of boot, pause and cancel is
// accepted.
uint64_t sail_set_state(uint64_t player, uint32_t state) {
    sail_player_slot* p = sail_player(player);
    if (!p) return CELL_SAIL_ERROR_ARG;
    p->state = state;
    return CELL_OK;
}

// Clears a guest record through the store protocol (records are whole words).
void sail_clear(uint32_t ea, uint32_t bytes) {
    // A length that is not a multiple of 4 is rounded up: 10 bytes would clear the words at 0, 4
    // and 8, which is 12 bytes.
    for (uint32_t off = 0; off < bytes; off += 4) vm_hle_write32(ea + off, 0);
}

// Shared by the sound and graphics adapters, with the word in what used only for the log. The
// address of the function table is logged but not stored, so the adapter record is all zeros
// afterwards.
uint64_t sail_adapter_initialize(const char* what, uint64_t adapter, uint64_t funcs) {
    printf("[cellSail] %sAdapterInitialize(self=0x%08X funcs=0x%08X)\n", what, (uint32_t)adapter, (uint32_t)funcs);
    if (!(uint32_t)adapter) return CELL_SAIL_ERROR_ARG;
    sail_clear((uint32_t)adapter, ADAPTER_BYTES);
    return CELL_OK;
}

// Adapters have no host table, so a nonzero address is all that can be checked for them.
uint64_t sail_nonzero(uint64_t address) { return (uint32_t)address ? CELL_OK : CELL_SAIL_ERROR_ARG; }

}  // namespace

size_t sail_read_guest_text(uint32_t ea, char* out, size_t size) {
    size_t n = 0;
    // With no room even for the terminator, out must stay untouched.
    if (!size) return 0;
    // One byte is held back for the NUL: a size of 4 copies at most 3 characters.
    while (n + 1 < size) {
        // Each byte is checked on its own, so a string close to the end of guest memory can still
        // be read, and running off the end stops the copy just as a NUL does. The sum is made in
        // 64 bits so that it cannot wrap round to address 0.
        const uint8_t* p = vm_host_range((uint64_t)ea + n, 1);
        if (!p || !*p) break;
        out[n++] = (char)*p;
    }
    out[n] = 0;
    return n;
}

// ---- Futures ------------------------------------------------------------------

uint64_t cellSailFutureInitialize(uint64_t future, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                  uint64_t) {
    if (!(uint32_t)future) return CELL_SAIL_ERROR_ARG;
    // A future lives wholly in guest memory, with a ready flag at +8 and its value at +12.
    // Clearing it therefore also makes it not ready.
    sail_clear((uint32_t)future, FUTURE_BYTES);
    return CELL_OK;
}

uint64_t cellSailFutureSet(uint64_t future, uint64_t value, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                           uint64_t) {
    if (!(uint32_t)future) return CELL_SAIL_ERROR_ARG;
    // The value is stored before the flag, so the flag does not announce a value that has yet to
    // be written.
    vm_hle_write32((uint32_t)future + 12, (uint32_t)value);
    vm_hle_write32((uint32_t)future + 8, 1);
    return CELL_OK;
}

uint64_t cellSailFutureGet(uint64_t future, uint64_t, uint64_t out, uint64_t, uint64_t, uint64_t, uint64_t,
                           uint64_t) {
    if (!(uint32_t)future || !(uint32_t)out) return CELL_SAIL_ERROR_ARG;
    // The call does not wait: an unset future gives the not-ready error at once. A successful read
    // leaves the flag set, so the same value can be fetched again.
    if (!vm_read32((uint32_t)future + 8)) return CELL_SAIL_ERROR_NOT_READY;
    vm_hle_write32((uint32_t)out, vm_read32((uint32_t)future + 12));
    return CELL_OK;
}

// ---- Library and player creation -----------------------------------------------

uint64_t cellSailInit(PS3_HLE_PARAMS) {
    printf("[cellSail] Init()\n");
    // A second call is refused until cellSailTerm has dropped the flag.
    if (s_initialized) return CELL_SAIL_ERROR_ALREADY_INIT;
    // Only the creation table is emptied. Players and descriptors from before a Term stay in their
    // own tables.
    memset(s_players, 0, sizeof s_players);
    s_initialized = 1;
    return CELL_OK;
}

uint64_t cellSailTerm(PS3_HLE_PARAMS) {
    printf("[cellSail] Term()\n");
    // Just the flag is dropped; creation slots keep their contents until the next cellSailInit
    // clears them.
    s_initialized = 0;
    return CELL_OK;
}

uint64_t cellSailPlayerCreate(uint64_t, uint64_t, uint64_t a, uint64_t b, uint64_t out, uint64_t, uint64_t,
                              uint64_t) {
    printf("[cellSail] PlayerCreate()\n");
    if (!s_initialized) return CELL_SAIL_ERROR_NOT_INIT;
    if (!(uint32_t)out) return CELL_SAIL_ERROR_ARG;
    for (uint32_t i = 0; i < SAIL_CREATIONS; i++) {
        // The first free slot is taken and its index becomes the handle, so the first creation
        // after cellSailInit gets 0 and a fifth one finds the table full.
        if (s_players[i].in_use) continue;
        s_players[i] = sail_creation_slot{1, 1, a, b};
        vm_hle_write32((uint32_t)out, i);
        return CELL_OK;
    }
    return CELL_SAIL_ERROR_FULL;
}

// ---- Players -------------------------------------------------------------------

uint64_t cellSailPlayerInitialize2(uint64_t player, uint64_t allocator, uint64_t callback, uint64_t argument,
                                   uint64_t, uint64_t, uint64_t, uint64_t) {
    printf("[cellSail] PlayerInitialize2(self=0x%08X alloc=0x%08X cb=0x%08X)\n", (uint32_t)player,
           (uint32_t)allocator, (uint32_t)callback);
    if (!(uint32_t)player) return CELL_SAIL_ERROR_ARG;
    // With this switch set the call fails before a slot or the guest record is touched, and the
    // game sees the ordinary argument error.
    if (ps3_env_text("PS3_NO_SAIL")) {
        printf("[cellSail] PS3_NO_SAIL -- reporting player creation failure\n");
        return CELL_SAIL_ERROR_ARG;
    }
    // The address is the lookup key, so a second slot for it must not exist.
    if (sail_player(player)) return CELL_SAIL_ERROR_ALREADY_INIT;
    for (sail_player_slot& p : s_sail_players) {
        if (p.in_use) continue;
        // The guest record is cleared only once a free slot is found; with a full table the game's
        // memory stays as it was.
        sail_clear((uint32_t)player, PLAYER_BYTES);
        p = sail_player_slot{(uint32_t)player, (uint32_t)allocator, (uint32_t)callback, (uint32_t)argument, 1, 0};
        return CELL_OK;
    }
    return CELL_SAIL_ERROR_FULL;
}

uint64_t cellSailPlayerFinalize(uint64_t player, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                uint64_t) {
    // Finalising wipes the whole slot, where PlayerDestroy clears only in_use and state. Either
    // way the address is no longer found, so a repeated call returns the argument error.
    sail_player_slot* p = sail_player(player);
    if (!p) return CELL_SAIL_ERROR_ARG;
    *p = sail_player_slot{};
    return CELL_OK;
}

uint64_t cellSailPlayerDestroy(uint64_t player, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                               uint64_t) {
    printf("[cellSail] PlayerDestroy(%u)\n", (uint32_t)player);
    sail_player_slot* p = sail_player(player);
    if (!p) return CELL_SAIL_ERROR_ARG;
    p->in_use = 0;
    p->state = 0;
    return CELL_OK;
}

uint64_t cellSailPlayerReplaceEventHandler(uint64_t player, uint64_t callback, uint64_t argument,
                                           uint64_t old_callback, uint64_t old_argument, uint64_t, uint64_t,
                                           uint64_t) {
    sail_player_slot* p = sail_player(player);
    if (!p) return CELL_SAIL_ERROR_ARG;
    // The old pair must be written out before the new one replaces it below. Each out address may
    // be zero on its own, and that value is then skipped.
    if ((uint32_t)old_callback) vm_hle_write32((uint32_t)old_callback, p->callback);
    if ((uint32_t)old_argument) vm_hle_write32((uint32_t)old_argument, p->argument);
    // A zero callback is accepted and silences the player, because PlayerBoot stops at a player
    // without one.
    p->callback = (uint32_t)callback;
    p->argument = (uint32_t)argument;
    return CELL_OK;
}

uint64_t cellSailPlayerBoot(uint64_t player, uint64_t user, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                            uint64_t) {
    printf("[cellSail] PlayerBoot(%u)\n", (uint32_t)player);
    if (!sail_player(player)) return CELL_SAIL_ERROR_ARG;
    // The state is set before the first event, so a handler that asks for it during the callback
    // already reads 3.
    sail_set_state(player, 3);
    // Three events in a fixed order. The event word packs class and sub-code, so sail_event(2, 1)
    // is 0x0000000200000001, and that middle event carries the user value of this call back to the
    // handler.
    const struct {
        uint64_t event, first, second;
    } k_events[3] = {{sail_event(3, 0), 1, 0}, {sail_event(2, 1), 0, (uint32_t)user}, {sail_event(3, 0), 2, 0}};
    for (const auto& e : k_events) {
        // The callback may finalise or replace the player: read it anew.
        const sail_player_slot* p = sail_player(player);
        // Any of these conditions drops the remaining events, yet the boot itself still reports
        // success.
        if (!g_ps3_guest_caller || !p || !p->callback) break;
        // The handler gets its registered argument first, then the event word and the two values.
        g_ps3_guest_caller(p->callback, p->argument, e.event, e.first, e.second, 0, 0, 0, 0);
    }
    return CELL_OK;
}

// Pause and cancel only change the state word; unlike boot they send no event to the handler.
uint64_t cellSailPlayerPause(uint64_t player, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) { return sail_set_state(player, 4); }
uint64_t cellSailPlayerCancel(uint64_t player, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) { return sail_set_state(player, 5); }

uint64_t cellSailPlayerIsPaused(uint64_t player, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
    const sail_player_slot* p = sail_player(player);
    // The answer is a plain 1 or 0 and not an error code, so an unknown player simply counts as
    // not paused.
    return p && p->state == 4 ? 1 : 0;
}

uint64_t cellSailPlayerGetState(uint64_t player, uint64_t out, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
    const sail_player_slot* p = sail_player(player);
    if (!p || !(uint32_t)out) return CELL_SAIL_ERROR_ARG;
    vm_hle_write32((uint32_t)out, p->state);
    return CELL_OK;
}

uint64_t cellSailPlayerGetStreamNum(uint64_t player, uint64_t out, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
    if (!sail_player(player) || !(uint32_t)out) return CELL_SAIL_ERROR_ARG;
    // The stream count is 0 for every valid player, which agrees with GetStreamInfo below having
    // no stream to describe.
    vm_hle_write32((uint32_t)out, 0);
    return CELL_OK;
}

uint64_t cellSailPlayerGetStreamInfo(uint64_t player, uint64_t, uint64_t info, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
    if (!sail_player(player) || !(uint32_t)info) return CELL_SAIL_ERROR_ARG;
    return CELL_SAIL_ERROR_STREAM_INFO;
}

uint64_t cellSailPlayerSetSoundAdapter(uint64_t player, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
    // The player is checked but the adapter is not recorded; the graphics variant does the same.
    return sail_player(player) ? CELL_OK : CELL_SAIL_ERROR_ARG;
}

uint64_t cellSailPlayerSetGraphicsAdapter(uint64_t player, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
    return sail_player(player) ? CELL_OK : CELL_SAIL_ERROR_ARG;
}

uint64_t cellSailPlayerSetRepeatMode(uint64_t player, uint64_t mode, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
    printf("[cellSail] SetRepeatMode(%u, %d)\n", (uint32_t)player, (int)mode);
    // Success returns the mode itself and not CELL_OK, so a caller must not take a nonzero answer
    // for a failure.
    return sail_player(player) ? (uint32_t)mode : CELL_SAIL_ERROR_ARG;
}

// ---- Descriptors ---------------------------------------------------------------

uint64_t cellSailPlayerCreateDescriptor(uint64_t player, uint64_t type, uint64_t, uint64_t uri, uint64_t out, uint64_t, uint64_t, uint64_t) {
    char text[SAIL_URI_MAX];
    // The text is taken first because both the log line and the slot use it. At most 511
    // characters survive, and a null address gives an empty URI.
    if ((uint32_t)uri) sail_read_guest_text((uint32_t)uri, text, sizeof text);
    else text[0] = 0;
    printf("[cellSail] CreateDescriptor(player=%u, type=%d, uri=\"%s\")\n", (uint32_t)player, (int)type,
           (uint32_t)uri ? text : "null");
    if (!(uint32_t)out) return CELL_SAIL_ERROR_ARG;
    for (uint32_t i = 0; i < SAIL_DESCRIPTORS; i++) {
        sail_descriptor_slot& d = s_descs[i];
        if (d.in_use) continue;
        d.in_use = 1;
        d.type = (uint32_t)type;
        d.player = (uint32_t)player;
        // Both buffers are SAIL_URI_MAX bytes long, so copying the full size brings the terminator
        // along wherever it stands.
        memcpy(d.uri, text, sizeof d.uri);
        vm_hle_write32((uint32_t)out, i);
        return CELL_OK;
    }
    return CELL_SAIL_ERROR_FULL;
}

uint64_t cellSailPlayerDestroyDescriptor(uint64_t, uint64_t index, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
    // The index alone names the descriptor; the player argument is ignored. Clearing the slot
    // makes the index free for the next creation.
    sail_descriptor_slot* d = sail_descriptor(index);
    if (!d) return CELL_SAIL_ERROR_ARG;
    *d = sail_descriptor_slot{};
    return CELL_OK;
}

uint64_t cellSailPlayerAddDescriptor(uint64_t player, uint64_t index, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
    printf("[cellSail] AddDescriptor(player=%u, desc=%u)\n", (uint32_t)player, (uint32_t)index);
    // Adding checks that the descriptor exists but links nothing to the player, so removing it
    // again has nothing to undo.
    return sail_descriptor_check(index);
}

uint64_t cellSailPlayerRemoveDescriptor(uint64_t, uint64_t index, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) { return sail_descriptor_check(index); }

uint64_t cellSailDescriptorCreateDatabase(uint64_t index, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
    printf("[cellSail] DescriptorCreateDatabase(desc=%u)\n", (uint32_t)index);
    return sail_descriptor_check(index);
}

uint64_t cellSailDescriptorDestroyDatabase(uint64_t index, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) { return sail_descriptor_check(index); }
uint64_t cellSailDescriptorSetAutoSelection(uint64_t index, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) { return sail_descriptor_check(index); }

uint64_t cellSailDescriptorGetStreamType(uint64_t index, uint64_t out, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
    const sail_descriptor_slot* d = sail_descriptor(index);
    if (!d || !(uint32_t)out) return CELL_SAIL_ERROR_ARG;
    // Hands back the type exactly as it was given at creation.
    vm_hle_write32((uint32_t)out, d->type);
    return CELL_OK;
}

uint64_t cellSailDescriptorGetUri(uint64_t index, uint64_t buffer, uint64_t size, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
    const sail_descriptor_slot* d = sail_descriptor(index);
    if (!d || !(uint32_t)size || !(uint32_t)buffer) return CELL_SAIL_ERROR_ARG;
    uint32_t n = 0;
    // A URI that does not fit is cut short and still reported as success: with a size of 8,
    // "movie.pamf" arrives as "movie.p" and a NUL.
    while (n + 1 < (uint32_t)size && d->uri[n]) {
        vm_hle_write8((uint32_t)buffer + n, (uint8_t)d->uri[n]);
        n++;
    }
    vm_hle_write8((uint32_t)buffer + n, 0);
    return CELL_OK;
}

// ---- Adapters and the allocator --------------------------------------------------

uint64_t cellSailSoundAdapterInitialize(uint64_t adapter, uint64_t funcs, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
    return sail_adapter_initialize("Sound", adapter, funcs);
}

uint64_t cellSailGraphicsAdapterInitialize(uint64_t adapter, uint64_t funcs, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
    return sail_adapter_initialize("Graphics", adapter, funcs);
}

// Finalising leaves the adapter record in guest memory as it is.
uint64_t cellSailSoundAdapterFinalize(uint64_t adapter, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) { return sail_nonzero(adapter); }
uint64_t cellSailGraphicsAdapterFinalize(uint64_t adapter, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) { return sail_nonzero(adapter); }

uint64_t cellSailGraphicsAdapterSetPreferredFormat(uint64_t adapter, uint64_t format, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
    printf("[cellSail] GraphicsAdapterSetPreferredFormat(self=0x%08X fmt=0x%08X)\n", (uint32_t)adapter,
           (uint32_t)format);
    // The preferred format goes to the log and is not stored.
    return sail_nonzero(adapter);
}

uint64_t cellSailMemAllocatorInitialize(uint64_t allocator, uint64_t funcs, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
    printf("[cellSail] MemAllocatorInitialize(allocator=0x%08X funcs=0x%08X)\n", (uint32_t)allocator,
           (uint32_t)funcs);
    if (!(uint32_t)allocator) return CELL_SAIL_ERROR_ARG;
    // The first two words of the function table are copied into the allocator record, so later
    // changes to the table do not show there. Without a table the record keeps its old contents
    // and the call still succeeds.
    if ((uint32_t)funcs) {
        vm_hle_write32((uint32_t)allocator, vm_read32((uint32_t)funcs));
        vm_hle_write32((uint32_t)allocator + 4, vm_read32((uint32_t)funcs + 4));
    }
    return CELL_OK;
}

// Never reached: the movie bridge's context rows serve these NIDs.
PS3_HLE_DEFAULT(cellSailPlayerOpenStream)
PS3_HLE_DEFAULT(cellSailPlayerCloseStream)
PS3_HLE_DEFAULT(cellSailPlayerStart)
PS3_HLE_DEFAULT(cellSailPlayerStop)
