// The movie bridge for cellSail.
//
// One recursive lock guards the players and adapters. No guest code runs
// under it: every event and adapter callback goes through sail_call, which
// drops every level the thread holds for the call. Another thread may
// therefore finalise or replace the player meanwhile; after each callback a
// handler looks its player up again by address and generation and, when it
// is gone, ends with 0x80610702 touching nothing.
#include "runtime/hle/codec/sail_video.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>

#include "runtime/core/cell_result.h"
#include "runtime/core/hle_registry.h"
#include "runtime/core/ppu_run.h"
#include "runtime/core/stubs.h"
#include "runtime/core/switches.h"
#include "runtime/core/vm.h"
#include "runtime/core/vm_access.h"
#include "runtime/hle/codec/cellSail.h"

namespace {

// Pairs each guest player with a host movie and answers the game's playback calls from that pair.
// A call enters through a row, which takes the lock and runs a handler; the handler finds the
// player by guest address, forwards to the base layer where that layer keeps state too, and
// mirrors the result only on success. A player needs an adapter and a descriptor before its stream
// opens, and an open stream before it starts. The end of the movie is noticed only when the game
// polls for a frame.
constexpr uint32_t URI_MAX = 1024;
constexpr char k_disc_prefix[] = "x-cell-fs:///dev_bdvd/";
// The 32-byte format record of open_stream lies this far below the guest stack pointer, so it
// covers sp - 240 up to sp - 208.
constexpr uint32_t FORMAT_BELOW_SP = 240;

// ---- Movie services ----------------------------------------------------------

void* none_create(void*) { return nullptr; }
void none_destroy(void*, void*) {}
uint32_t none_open(void*, void*, const char*, uint32_t*, uint32_t*) { return CELL_SAIL_ERROR_NOT_INIT; }
void none_movie(void*, void*) {}
void none_pause(void*, void*, int) {}
int none_finished(void*, void*) { return 0; }
void none_plane(void*) {}

// Stands in while no services are installed, so s_movies is never null and callers need no check.
// none_movie fills both the start and the close entry.
const sail_movie_services k_no_movies = {nullptr,    none_create, none_destroy,  none_open, none_movie,
                                         none_pause, none_movie,  none_finished, none_plane};
const sail_movie_services* s_movies = &k_no_movies;

// ---- Players and adapters ----------------------------------------------------

struct sail_adapter {
    // The three callbacks are guest descriptors run through sail_call, where 0 means no call. The
    // argument is handed to each as its first parameter.
    uint32_t make_up;
    uint32_t clean_up;
    uint32_t format_changed;
    uint32_t argument;
};

struct sail_bridge_player {
    // Tells this player from a later one created at the same guest address while a callback ran.
    uint64_t generation;
    uint32_t callback;
    uint32_t argument;
    uint32_t adapter;
    // Negative means no descriptor; open_stream and descriptor_count both test the sign.
    int32_t descriptor;
    // Goes up by one with each open that passes make-up, and is handed to the format-changed
    // callback.
    uint32_t format_counter;
    uint8_t stream_open;
    uint8_t playing;
    uint8_t paused;
    // Set once the make-up callback has returned 0: from then on cleanup owes the adapter its
    // clean-up callback.
    uint8_t made_up;
    std::string uri;
    // Owned by the player and given back in the destructor. It is null when the services could not
    // create one.
    void* movie;
    uint32_t width;
    uint32_t height;

    sail_bridge_player(uint64_t gen, uint32_t cb, uint32_t arg)
        : generation(gen), callback(cb), argument(arg), adapter(0), descriptor(-1), format_counter(0),
          stream_open(0), playing(0), paused(0), made_up(0), movie(s_movies->create(s_movies->user)), width(0),
          height(0) {}
    ~sail_bridge_player() {
        if (movie) s_movies->destroy(s_movies->user, movie);
    }
    // A copy would destroy the same movie twice.
    sail_bridge_player(const sail_bridge_player&) = delete;
    sail_bridge_player& operator=(const sail_bridge_player&) = delete;
};

std::recursive_mutex sail_mutex;
// A recursive mutex cannot tell how often its owner has locked it, so the count is kept beside it
// for SailUnlockGuard.
thread_local int sail_lock_depth = 0;
// Atomic because row reads it before taking the lock, and shutdown sets it without holding the
// lock.
std::atomic<bool> shutting_down{false};
uint64_t s_next_generation = 1;

// Keyed by guest address. Erasing or replacing an entry destroys the player and with it the host
// movie, so this happens under the lock.
std::unordered_map<uint32_t, std::unique_ptr<sail_bridge_player>>& players() {
    static std::unordered_map<uint32_t, std::unique_ptr<sail_bridge_player>> s_players = [] {
        std::unordered_map<uint32_t, std::unique_ptr<sail_bridge_player>> m;
        m.max_load_factor(1.0f);
        return m;
    }();
    return s_players;
}

std::unordered_map<uint32_t, sail_adapter>& adapters() {
    static std::unordered_map<uint32_t, sail_adapter> s_adapters = [] {
        std::unordered_map<uint32_t, sail_adapter> m;
        m.max_load_factor(1.0f);
        return m;
    }();
    return s_adapters;
}

// Holds sail_mutex for a handler, counting the levels this thread holds.
struct SailLock {
    SailLock() {
        sail_mutex.lock();
        sail_lock_depth++;
    }
    ~SailLock() {
        sail_lock_depth--;
        sail_mutex.unlock();
    }
    SailLock(const SailLock&) = delete;
    SailLock& operator=(const SailLock&) = delete;
};

// Drops every level for a guest call and takes them back afterwards, also
// when the call unwinds.
struct SailUnlockGuard {
    // Remembered here because the loop below counts sail_lock_depth down to 0. At depth 2 the
    // guard unlocks twice, and its destructor locks twice again.
    int levels;
    SailUnlockGuard() : levels(sail_lock_depth) {
        for (int i = 0; i < levels; i++) {
            sail_lock_depth--;
            sail_mutex.unlock();
        }
    }
    ~SailUnlockGuard() {
        for (int i = 0; i < levels; i++) {
            sail_mutex.lock();
            sail_lock_depth++;
        }
    }
    SailUnlockGuard(const SailUnlockGuard&) = delete;
    SailUnlockGuard& operator=(const SailUnlockGuard&) = delete;
};

uint64_t sail_call(uint32_t descriptor, uint64_t a1, uint64_t a2, uint64_t a3, uint64_t a4) {
    // The 0 given for a missing callback reads as success in open_stream, so an adapter without a
    // make-up callback still opens.
    if (!descriptor || shutting_down.load()) return 0;
    // Player pointers fetched before this point may dangle once the call returns, since another
    // thread can take the lock meanwhile. The arguments were passed by value and stay good.
    SailUnlockGuard unlocked;
    return ppu_guest_call(descriptor, a1, a2, a3, a4, 0, 0, 0, 0);
}

// While it lives, the calling thread's stack pointer stands at `floor`, so
// that a guest call made on its context starts its frame below the bytes
// from there up (a callee saves its return address and TOC in the 48 bytes
// above its stack pointer, and its caller's frame begins 256 bytes below).
struct FrameFloor {
    ppu_context* ctx;
    uint64_t saved;
    FrameFloor(ppu_context* c, uint32_t floor) : ctx(c), saved(c->gpr[1]) { ctx->gpr[1] = floor; }
    ~FrameFloor() { ctx->gpr[1] = saved; }
    FrameFloor(const FrameFloor&) = delete;
    FrameFloor& operator=(const FrameFloor&) = delete;
};

// The pointer holds only as long as the lock does; after a guest call use find_again instead.
sail_bridge_player* find_player(uint32_t address) {
    auto it = players().find(address);
    return it == players().end() ? nullptr : it->second.get();
}

// The player at `address` when it is still the one of `generation`.
sail_bridge_player* find_again(uint32_t address, uint64_t generation) {
    // During shutdown a player counts as gone even if it is still in the map, so a handler
    // returning from a callback stops there.
    if (shutting_down.load()) return nullptr;
    sail_bridge_player* p = find_player(address);
    return p && p->generation == generation ? p : nullptr;
}

// A player event through the player's callback. False when the player went
// away during the callback.
bool send_event(uint32_t address, uint64_t generation, uint64_t event, uint64_t first, uint64_t second) {
    sail_bridge_player* p = find_again(address, generation);
    if (!p) return false;
    // The callback is looked up for each event, so a handler replaced during one event receives
    // the next one.
    sail_call(p->callback, p->argument, event, first, second);
    return find_again(address, generation) != nullptr;
}

// State `before`, completion of call `code` with the user value, state `after`.
bool complete_cb(uint32_t address, uint64_t generation, uint32_t code, uint32_t before, uint32_t after,
                 uint32_t user) {
    // The chain stops at the first event during which the player went away. For an open with code
    // 2, before 3 and after 4, the game sees state 3, completion 2 carrying the user value, then
    // state 4.
    return send_event(address, generation, sail_event(3, 0), before, 0) &&
           send_event(address, generation, sail_event(2, code), 0, user) &&
           send_event(address, generation, sail_event(3, 0), after, 0);
}

// Closes the movie and the stream; the adapter's clean-up callback, when
// owed, comes last. False when the player went away during it.
bool cleanup(uint32_t address, sail_bridge_player* p) {
    // Taken now because p may be freed by the time the clean-up callback returns.
    const uint64_t generation = p->generation;
    s_movies->close(s_movies->user, p->movie);
    s_movies->clear_plane(s_movies->user);
    uint32_t clean_up = 0, argument = 0;
    // The callback and its argument are copied out first, so the call below needs neither the
    // player nor the adapter entry.
    if (p->made_up) {
        auto it = adapters().find(p->adapter);
        if (it != adapters().end()) {
            clean_up = it->second.clean_up;
            argument = it->second.argument;
        }
    }
    p->width = p->height = 0;
    p->stream_open = 0;
    // Cleared before the callback runs, so a close or finalise made from inside it finds nothing
    // owed and does not call clean-up again.
    p->made_up = 0;
    if (!clean_up) return true;
    sail_call(clean_up, argument, 0, 0, 0);
    return find_again(address, generation) != nullptr;
}

void write_format(uint32_t ea, uint32_t width, uint32_t height) {
    // All 32 bytes start as ones, and the fields below overwrite the first 16; offsets 16 to 31
    // keep the ones.
    for (uint32_t i = 0; i < 8; i++) vm_hle_write32(ea + 4 * i, 0xFFFFFFFFu);
    vm_hle_write8(ea + 0, 1);
    vm_hle_write8(ea + 1, 0);
    vm_hle_write8(ea + 2, 8);
    vm_hle_write8(ea + 3, 4);
    vm_hle_write16(ea + 4, width);
    vm_hle_write16(ea + 6, height);
    // The row length at 4 bytes a pixel: a width of 1280 gives 5120.
    vm_hle_write32(ea + 8, width * 4);
    vm_hle_write32(ea + 12, 255);
}

void write_frame_info(uint32_t ea) {
    for (uint32_t i = 0; i < 6; i++) vm_hle_write32(ea + 4 * i, 0);
}

bool av_sync_debug(void) {
    static ps3_switch s_sw;
    // Any non-empty value other than exactly "0" turns the log on, so "00" does too.
    return ps3_switch_on_by(&s_sw, "TELVORO_AV_SYNC_DEBUG",
                            [](const char* v) { return v && v[0] && strcmp(v, "0") != 0; });
}

// The disc path of a movie URI, or null when the URI is refused: another
// prefix, an absolute remainder or a ".." component.
const char* disc_path(const std::string& uri) {
    // The array's size includes its terminating zero, which is not part of the prefix.
    const size_t n = sizeof k_disc_prefix - 1;
    // A URI shorter than the prefix also compares unequal, so the pointer below never starts
    // beyond its end.
    if (uri.compare(0, n, k_disc_prefix) != 0) return nullptr;
    const char* rest = uri.c_str() + n;
    if (rest[0] == '/') return nullptr;
    for (const char* c = rest; *c;) {
        const char* end = strchr(c, '/');
        const size_t len = end ? (size_t)(end - c) : strlen(c);
        // Only a whole component of two dots is refused, as it could climb above the root the path
        // is joined to: "a/../b" fails, while "a..b" passes. The returned pointer lies inside uri
        // and lasts while that string is unchanged.
        if (len == 2 && c[0] == '.' && c[1] == '.') return nullptr;
        if (!end) break;
        c = end + 1;
    }
    return rest;
}

void open_failed(uint32_t code, const std::string& uri) {
    fprintf(stderr, "[video] open failed %08X: %s\n", code, uri.c_str());
}

// Guest addresses are 32 bits wide, so the upper half of the register is dropped.
uint32_t r32(const ppu_context* ctx, int reg) { return (uint32_t)ctx->gpr[reg]; }

// The base layer's call with r3 onward of the context.
uint64_t base_call(ps3_hle_fn fn, const ppu_context* ctx) {
    return fn(ctx->gpr[3], ctx->gpr[4], ctx->gpr[5], ctx->gpr[6], ctx->gpr[7], ctx->gpr[8], ctx->gpr[9],
              ctx->gpr[10]);
}

// ---- Handlers ----------------------------------------------------------------

uint64_t initialize(ppu_context* ctx) {
    const uint64_t r = base_call(cellSailPlayerInitialize2, ctx);
    if (r != CELL_OK) return r;
    // An earlier player at this address is replaced. The new one, with its own movie, exists
    // before the old one is destroyed, and its fresh generation makes callbacks still running for
    // the old one end as gone.
    players()[r32(ctx, 3)] = std::make_unique<sail_bridge_player>(s_next_generation++, r32(ctx, 5), r32(ctx, 6));
    return r;
}

uint64_t replace_handler(ppu_context* ctx) {
    sail_bridge_player* p = find_player(r32(ctx, 3));
    if (!p) return CELL_SAIL_ERROR_NOT_INIT;
    const uint64_t r = base_call(cellSailPlayerReplaceEventHandler, ctx);
    if (r == CELL_OK) {
        p->callback = r32(ctx, 4);
        p->argument = r32(ctx, 5);
    }
    return r;
}

uint64_t graphics_initialize(ppu_context* ctx) {
    const uint32_t table = r32(ctx, 4);
    // The callbacks are copied from the guest's table, so later changes to that table do not
    // affect the adapter.
    const sail_adapter a = {vm_read32(table), vm_read32(table + 4), vm_read32(table + 8), r32(ctx, 5)};
    const uint64_t r = base_call(cellSailGraphicsAdapterInitialize, ctx);
    if (r == CELL_OK) adapters()[r32(ctx, 3)] = a;
    return r;
}

uint64_t set_graphics(ppu_context* ctx) {
    sail_bridge_player* p = find_player(r32(ctx, 3));
    // The adapter must have been initialised first; open_stream relies on this when it looks the
    // entry up.
    if (!p || !adapters().count(r32(ctx, 5))) return CELL_SAIL_ERROR_NOT_INIT;
    const uint64_t r = base_call(cellSailPlayerSetGraphicsAdapter, ctx);
    if (r == CELL_OK) p->adapter = r32(ctx, 5);
    return r;
}

uint64_t create_descriptor(ppu_context* ctx) {
    sail_bridge_player* p = find_player(r32(ctx, 3));
    if (!p) return CELL_SAIL_ERROR_NOT_INIT;
    char uri[URI_MAX + 1];
    // A null URI becomes the empty string. The descriptor can still be created, but open_stream
    // refuses it because the disc prefix is absent.
    if (r32(ctx, 6)) sail_read_guest_text(r32(ctx, 6), uri, sizeof uri);
    else uri[0] = 0;
    const uint64_t r = base_call(cellSailPlayerCreateDescriptor, ctx);
    if (r == CELL_OK) {
        p->uri = uri;
        // The base layer has stored the new handle at the address in r7, so it can be read back
        // only after that call succeeded. A second descriptor takes the place of the first in this
        // record.
        p->descriptor = (int32_t)vm_read32(r32(ctx, 7));
    }
    return r;
}

uint64_t destroy_descriptor(ppu_context* ctx) {
    sail_bridge_player* p = find_player(r32(ctx, 3));
    if (!p) return CELL_SAIL_ERROR_NOT_INIT;
    const uint64_t r = base_call(cellSailPlayerDestroyDescriptor, ctx);
    if (r == CELL_OK) {
        p->descriptor = -1;
        p->uri.clear();
    }
    return r;
}

uint64_t descriptor_count(ppu_context* ctx) {
    const sail_bridge_player* p = find_player(r32(ctx, 3));
    if (!p) return CELL_SAIL_ERROR_NOT_INIT;
    // The bridge tracks one descriptor for each player, so the count is 0 or 1.
    return p->descriptor >= 0 ? 1 : 0;
}

uint64_t open_stream(ppu_context* ctx) {
    const uint32_t address = r32(ctx, 3), user = r32(ctx, 5);
    sail_bridge_player* p = find_player(address);
    if (!p || !p->adapter || p->descriptor < 0) return CELL_SAIL_ERROR_ALREADY_INIT;
    const char* rest = disc_path(p->uri);
    if (!rest) {
        open_failed(CELL_SAIL_ERROR_NOT_INIT, p->uri);
        return CELL_SAIL_ERROR_NOT_INIT;
    }
    std::string host = ppu_vfs_root ? ppu_vfs_root : ".";
    if (host.empty() || host.back() != '/') host += '/';
    host += rest;
    const uint32_t r = s_movies->open(s_movies->user, p->movie, host.c_str(), &p->width, &p->height);
    if (r != CELL_OK) {
        open_failed(r, p->uri);
        return CELL_SAIL_ERROR_NOT_INIT;
    }
    // Copied, because the guest may initialise the adapter again while the lock is dropped for a
    // callback.
    const sail_adapter a = adapters()[p->adapter];
    const uint64_t generation = p->generation;
    const uint32_t format_ea = r32(ctx, 1) - FORMAT_BELOW_SP;
    const uint64_t made = sail_call(a.make_up, a.argument, 0, 0, 0);
    // The old pointer is not to be used after the callback; this lookup either confirms the same
    // player or ends the open.
    p = find_again(address, generation);
    if (!p) return CELL_SAIL_ERROR_ALREADY_INIT;
    if (made != 0) {
        // made_up is still 0 here, so this closes the movie without calling the adapter's clean-up
        // callback.
        if (!cleanup(address, p)) return CELL_SAIL_ERROR_ALREADY_INIT;
        return CELL_SAIL_ERROR_NOT_INIT;
    }
    p->made_up = 1;
    p->stream_open = 1;
    p->format_counter++;
    // Written after make-up has returned, since that callback's own frames run below the stack
    // pointer and could overwrite the record.
    write_format(format_ea, p->width, p->height);
    fprintf(stderr, "[video] open %s %ux%u (native plane)\n", p->uri.c_str(), p->width, p->height);
    {
        // Without the lowered floor, the callee's 48 save bytes would lie at sp - 256 to sp - 208,
        // right across the record. Starting from sp - 240 they end at sp - 448, well below it.
        FrameFloor below_record(ctx, format_ea);
        sail_call(a.format_changed, a.argument, format_ea, p->format_counter, 0);
    }
    if (!find_again(address, generation)) return CELL_SAIL_ERROR_ALREADY_INIT;
    return complete_cb(address, generation, 2, 3, 4, user) ? CELL_OK : CELL_SAIL_ERROR_ALREADY_INIT;
}

uint64_t start(ppu_context* ctx) {
    const uint32_t address = r32(ctx, 3);
    sail_bridge_player* p = find_player(address);
    if (!p || !p->stream_open) return CELL_SAIL_ERROR_ALREADY_INIT;
    // The flags are set before the events go out, so a frame poll made from a callback already
    // sees the player as playing.
    p->playing = 1;
    p->paused = 0;
    if (av_sync_debug())
        fprintf(stderr, "[AVSYNC][SAIL] start uri=%s %ux%u\n", p->uri.c_str(), p->width, p->height);
    s_movies->start(s_movies->user, p->movie);
    return complete_cb(address, p->generation, 10, 5, 6, r32(ctx, 5)) ? CELL_OK : CELL_SAIL_ERROR_ALREADY_INIT;
}

uint64_t stop(ppu_context* ctx) {
    const uint32_t address = r32(ctx, 3);
    sail_bridge_player* p = find_player(address);
    if (!p) return CELL_SAIL_ERROR_NOT_INIT;
    // From here get_frame no longer reports the end of the movie. The stream stays open and the
    // movie is only paused, so start can follow without a new open.
    p->playing = 0;
    s_movies->pause(s_movies->user, p->movie, 1);
    if (av_sync_debug()) fprintf(stderr, "[AVSYNC][SAIL] stop frames=%u uri=%s\n", 0u, p->uri.c_str());
    fprintf(stderr, "[video] stop after %u frames: %s\n", 0u, p->uri.c_str());
    s_movies->clear_plane(s_movies->user);
    return complete_cb(address, p->generation, 11, 7, 4, r32(ctx, 4)) ? CELL_OK : CELL_SAIL_ERROR_ALREADY_INIT;
}

uint64_t close_stream(ppu_context* ctx) {
    const uint32_t address = r32(ctx, 3);
    sail_bridge_player* p = find_player(address);
    if (!p) return CELL_SAIL_ERROR_NOT_INIT;
    const uint64_t generation = p->generation;
    if (!cleanup(address, p)) return CELL_SAIL_ERROR_ALREADY_INIT;
    return complete_cb(address, generation, 3, 8, 2, r32(ctx, 4)) ? CELL_OK : CELL_SAIL_ERROR_ALREADY_INIT;
}

uint64_t finalize(ppu_context* ctx) {
    const uint32_t address = r32(ctx, 3);
    sail_bridge_player* p = find_player(address);
    if (p) {
        if (!cleanup(address, p)) return CELL_SAIL_ERROR_ALREADY_INIT;
        // p is still valid, because cleanup returned true only after finding the same generation
        // at this address. The descriptor goes before the erase, which would lose its number.
        if (p->descriptor >= 0) cellSailPlayerDestroyDescriptor(address, (uint32_t)p->descriptor, 0, 0, 0, 0, 0, 0);
        players().erase(address);
    }
    // Also reached for an address the bridge does not know, so the base layer gives the answer
    // there.
    return cellSailPlayerFinalize(address, 0, 0, 0, 0, 0, 0, 0);
}

// The player whose graphics adapter is `adapter`.
sail_bridge_player* player_of_adapter(uint32_t adapter, uint32_t* address) {
    // A linear search under the lock. If two players share an adapter, whichever the map yields
    // first is taken.
    for (auto& [a, p] : players())
        if (p && p->adapter == adapter) {
            *address = a;
            return p.get();
        }
    return nullptr;
}

uint64_t get_format(ppu_context* ctx) {
    uint32_t address = 0;
    const sail_bridge_player* p = player_of_adapter(r32(ctx, 3), &address);
    // Without an open stream the size is not settled (cleanup sets it to 0), so no format is given
    // out.
    if (!p || !p->stream_open || !r32(ctx, 4)) return CELL_SAIL_ERROR_ALREADY_INIT;
    write_format(r32(ctx, 4), p->width, p->height);
    return CELL_OK;
}

uint64_t get_frame(ppu_context* ctx) {
    uint32_t address = 0;
    sail_bridge_player* p = player_of_adapter(r32(ctx, 3), &address);
    if (!p || !r32(ctx, 4)) return CELL_SAIL_ERROR_NOT_INIT;
    write_frame_info(r32(ctx, 4));
    // take_finished answers true only once, so it is asked last: a poll while stopped or paused
    // must not use up the end of the movie.
    if (!p->playing || p->paused || !s_movies->take_finished(s_movies->user, p->movie)) return CELL_OK;
    // Cleared before the events, so a poll from inside a callback does not announce the end again.
    p->playing = 0;
    const uint64_t generation = p->generation;
    // The same state numbers as in stop, 7 and then 4, but without a completion event, because no
    // call of the game is being completed.
    const bool alive = send_event(address, generation, sail_event(3, 0), 7, 0) &&
                       send_event(address, generation, sail_event(3, 0), 4, 0);
    return alive ? CELL_OK : CELL_SAIL_ERROR_ALREADY_INIT;
}

uint64_t set_paused(ppu_context* ctx) {
    const uint32_t address = r32(ctx, 3);
    sail_bridge_player* p = find_player(address);
    if (!p) return CELL_SAIL_ERROR_NOT_INIT;
    const bool paused = r32(ctx, 4) != 0;
    s_movies->pause(s_movies->user, p->movie, paused);
    p->paused = paused;
    // The event is sent even when the pause state did not change.
    return send_event(address, p->generation, sail_event(7, 0), paused, 0) ? CELL_OK : CELL_SAIL_ERROR_ALREADY_INIT;
}

uint64_t sound_frame(ppu_context* ctx) {
    if (!r32(ctx, 4)) return CELL_SAIL_ERROR_NOT_INIT;
    // The sound poll needs no player: it gets a zeroed record of 24 bytes and succeeds.
    write_frame_info(r32(ctx, 4));
    return CELL_OK;
}

// Every row: refused at once while shutting down, else the handler under
// the lock.
template <uint64_t (*handler)(ppu_context*)>
void row(ppu_context* ctx) {
    // Tested before locking, so a late call is turned away without waiting for a handler in
    // progress.
    if (shutting_down.load()) {
        ctx->gpr[3] = CELL_SAIL_ERROR_ALREADY_INIT;
        return;
    }
    uint64_t r;
    {
        SailLock lock;
        r = handler(ctx);
    }
    // Stored last, after the handler and its guest calls are done with the context.
    ctx->gpr[3] = r;
}

struct sail_row {
    // Hashed into the identifier the row is registered under, so the spelling must match the
    // firmware's export name exactly.
    const char* name;
    ps3_hle_ctx_fn fn;
};

const sail_row k_rows[] = {
    {"cellSailPlayerInitialize2", row<initialize>},
    {"cellSailPlayerReplaceEventHandler", row<replace_handler>},
    {"cellSailGraphicsAdapterInitialize", row<graphics_initialize>},
    {"cellSailPlayerSetGraphicsAdapter", row<set_graphics>},
    {"cellSailPlayerCreateDescriptor", row<create_descriptor>},
    {"cellSailPlayerDestroyDescriptor", row<destroy_descriptor>},
    {"cellSailPlayerGetDescriptorCount", row<descriptor_count>},
    {"cellSailPlayerOpenStream", row<open_stream>},
    {"cellSailPlayerStart", row<start>},
    {"cellSailPlayerStop", row<stop>},
    {"cellSailPlayerCloseStream", row<close_stream>},
    {"cellSailPlayerFinalize", row<finalize>},
    {"cellSailGraphicsAdapterGetFormat", row<get_format>},
    {"cellSailGraphicsAdapterGetFrame", row<get_frame>},
    {"cellSailPlayerSetPaused", row<set_paused>},
    {"cellSailSoundAdapterGetFrame", row<sound_frame>},
};

}  // namespace

// Existing players keep movies made by the previous services and would pass them to the new ones,
// which is why this belongs before any player exists.
void sail_movie_install(const sail_movie_services* services) { s_movies = services ? services : &k_no_movies; }

void telvoro_install_video(void) {
    shutting_down.store(false);  // serves until the next shutdown
    for (const sail_row& r : k_rows) ps3_hle_register_ctx(ps3_compute_nid(r.name), r.name, r.fn);
}

void telvoro_shutdown_video(void) {
    // Set before the wait, so that new calls are refused and a handler in progress makes no
    // further guest calls and can finish sooner.
    shutting_down.store(true);
    // A bounded wait for a handler in progress, by polling: a timed lock of a
    // recursive mutex is not seen by the thread checker's interceptors.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
    bool locked = sail_mutex.try_lock();
    while (!locked && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        locked = sail_mutex.try_lock();
    }
    // If the wait ran out, another thread may still be using the map, so the players are left
    // alone and only the plane is cleared.
    if (locked) {
        for (auto& [address, p] : players()) {
            if (!p) continue;
            s_movies->close(s_movies->user, p->movie);
            p->stream_open = 0;
            p->playing = 0;
        }
        // Destroys the players and their movies while the lock is still held.
        players().clear();
        sail_mutex.unlock();
    }
    s_movies->clear_plane(s_movies->user);
}
