// The movie bridge over a recording movie double: the open with its adapter
// callbacks and format record, the event order of a playback, the frame
// poll that reports the end, refused URIs, shutdown, and players that go
// away while a guest callback runs.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "guest_callback.h"
#include "kit.h"
#include "waits.h"
#include "runtime/core/hle_registry.h"
#include "runtime/core/ppu_context.h"
#include "runtime/core/stubs.h"
#include "runtime/hle/codec/cellSail.h"
#include "runtime/hle/codec/sail_video.h"
#include "runtime/lv2/lv2_syscalls.h"

namespace {

// In these tests NOT_INIT answers a bad argument or a failed open, ALREADY a call that does not
// fit the player's state or comes after the shutdown.
constexpr uint32_t NOT_INIT = 0x80610701, ALREADY = 0x80610702;
// Guest addresses, spaced so that the objects do not overlap. The tests pass PLAYER + 4 or ADAPTER
// + 4 where an address must belong to nothing that was initialised.
constexpr uint32_t PLAYER = 0x0A800000, ADAPTER = 0x0A810000, TABLE = 0x0A810200, URI = 0x0A810300,
                   OUT = 0x0A810800, INFO = 0x0A810900, SP = 0x0A8F0000;

// A movie double: records the calls and answers with a scripted size.
struct movie_double {
    std::vector<std::string> calls;
    std::string path;
    uint32_t open_result = 0, width = 320, height = 180;
    int finished = 0;
    // While hold is set, open waits (under the bridge's lock) until it clears.
    std::atomic<bool> hold{false}, in_open{false};
};
// A global, because the service table below is constant and points at it; SetUp resets it between
// tests.
movie_double g_movie;

// The entries are matched by position, first the user pointer and then the functions. The lambdas
// capture nothing, so that they convert to plain function pointers, and reach the double through
// that first pointer, u.
const sail_movie_services k_double = {
    &g_movie,
    [](void* u) -> void* { static_cast<movie_double*>(u)->calls.push_back("create"); return u; },
    [](void* u, void*) { static_cast<movie_double*>(u)->calls.push_back("destroy"); },
    [](void* u, void*, const char* path, uint32_t* w, uint32_t* h) -> uint32_t {
        auto* m = static_cast<movie_double*>(u);
        m->calls.push_back("open");
        m->path = path;
        // Raised before the wait, so a test that sees it knows that the bridge is inside this
        // call.
        m->in_open = true;
        while (m->hold.load()) std::this_thread::yield();
        if (m->open_result) return m->open_result;
        *w = m->width;
        *h = m->height;
        return 0;
    },
    [](void* u, void*) { static_cast<movie_double*>(u)->calls.push_back("start"); },
    [](void* u, void*, int p) { static_cast<movie_double*>(u)->calls.push_back(p ? "pause" : "resume"); },
    [](void* u, void*) { static_cast<movie_double*>(u)->calls.push_back("close"); },
    [](void* u, void*) -> int {
        auto* m = static_cast<movie_double*>(u);
        const int f = m->finished;
        // Reading the flag clears it, so one end of the movie is handed out once, and a test can
        // tell whether the bridge has asked.
        m->finished = 0;
        return f;
    },
    [](void* u) { static_cast<movie_double*>(u)->calls.push_back("clear"); },
};

// The row the game's call of `name` reaches, run with r1 = SP and, as in
// real dispatch, the calling thread's context active.
uint64_t sail(const char* name, std::initializer_list<uint64_t> args) {
    const ps3_hle_target t = ps3_hle_find(ps3_compute_nid(name));
    EXPECT_NE(t.ctx, nullptr) << name;
    // All ones in 64 bits, which a real result, cut to 32 bits below, cannot equal.
    if (!t.ctx) return ~0ull;
    ppu_context ctx{};
    ctx.gpr[1] = SP;
    int r = 3;
    for (uint64_t a : args) ctx.gpr[r++] = a;
    ppu_context* saved = g_active_ctx;
    g_active_ctx = &ctx;
    t.ctx->fn(&ctx);
    // Put back so that calls can nest, as when a guest callback makes a call of its own.
    g_active_ctx = saved;
    EXPECT_EQ(ctx.gpr[1], SP) << name << " left the stack pointer moved";
    return (uint32_t)ctx.gpr[3];
}

using event = std::array<uint64_t, 3>;  // event word, first, second

class Bridge : public kt::GuestMemoryTest {
protected:
    kt::GuestCallback events{0x0A3F0000, 0x00013F00};
    kt::GuestCallback make_up{0x0A3F0010, 0x00013F40};
    kt::GuestCallback clean_up{0x0A3F0020, 0x00013F80};
    kt::GuestCallback format_changed{0x0A3F0030, 0x00013FC0};

    void SetUp() override {
        lv2_install_core_hooks();
        // The double outlives the tests, so the previous test's record and script go first, before
        // the bridge can call it.
        g_movie.calls.clear();
        g_movie.path.clear();
        g_movie.open_result = 0;
        g_movie.finished = 0;
        g_movie.hold = false;
        g_movie.in_open = false;
        sail_movie_install(&k_double);
        telvoro_install_video();
        ppu_vfs_root = "/games/telvoro";
    }
    // The bridge ends as at the application's exit, its players go, and
    // the library forgets the player the test initialised.
    void TearDown() override {
        telvoro_shutdown_video();
        // Only after the shutdown, which still calls the double to clear the plane.
        sail_movie_install(nullptr);
        cellSailPlayerFinalize(PLAYER, 0, 0, 0, 0, 0, 0, 0);
    }

    // A player with its adapter and a descriptor of `uri`.
    void prepare(const char* uri = "x-cell-fs:///dev_bdvd/PS3_GAME/USRDIR/movie/op.mp4", bool adapter = true,
                 bool descriptor = true) {
        // 0xE1 comes back as the first argument of each player event, where take_events checks it,
        // as 0xAD below does for the adapter callbacks.
        ASSERT_EQ(sail("cellSailPlayerInitialize2", {PLAYER, 0, events.opd(), 0xE1}), 0u);
        kt::poke32(TABLE, make_up.opd());
        kt::poke32(TABLE + 4, clean_up.opd());
        kt::poke32(TABLE + 8, format_changed.opd());
        ASSERT_EQ(sail("cellSailGraphicsAdapterInitialize", {ADAPTER, TABLE, 0xAD}), 0u);
        if (adapter) {
            ASSERT_EQ(sail("cellSailPlayerSetGraphicsAdapter", {PLAYER, 0, ADAPTER}), 0u);
        }
        kt::poke_bytes(URI, uri, strlen(uri) + 1);
        if (descriptor) {
            ASSERT_EQ(sail("cellSailPlayerCreateDescriptor", {PLAYER, 1, 0, URI, OUT}), 0u);
        }
    }
    // The player events since the last take.
    std::vector<event> take_events() {
        std::vector<event> out;
        // Drops the user value after checking it; the record is then emptied, so the next take
        // sees only later events.
        for (const auto& c : events.calls) {
            EXPECT_EQ(c[0], 0xE1u);
            out.push_back({c[1], c[2], c[3]});
        }
        events.calls.clear();
        return out;
    }
    // The kind of event is in the upper 32 bits: 3 for a change of state, 2 for a finished
    // command, whose number is in the lower half. The open with user value 0x51 thus ends in the
    // words 0x200000002, 0, 0x51.
    static event state(uint64_t s) { return {3ull << 32, s, 0}; }
    static event done(uint32_t code, uint64_t user) { return {2ull << 32 | code, 0, user}; }
};

TEST_F(Bridge, OpenMakesUpTheAdapterAndWritesTheFormat) {
    prepare();
    kt::StdCapture err(2);
    ASSERT_EQ(sail("cellSailPlayerOpenStream", {PLAYER, 0, 0x51}), 0u);
    EXPECT_NE(err.take().find("[video] open x-cell-fs:///dev_bdvd/PS3_GAME/USRDIR/movie/op.mp4 320x180 (native plane)\n"),
              std::string::npos);
    EXPECT_EQ(g_movie.path, "/games/telvoro/PS3_GAME/USRDIR/movie/op.mp4");
    ASSERT_EQ(make_up.calls.size(), 1u);
    EXPECT_EQ(make_up.calls[0][0], 0xADu);
    const uint32_t fmt = SP - 240;
    // Big-endian: 0x0140 and 0x00B4 are the double's 320 and 180, and 0x00000500 is 1280, 4 times
    // the width.
    EXPECT_EQ(kt::peek_bytes(fmt, 16), std::string("\x01\x00\x08\x04\x01\x40\x00\xB4\x00\x00\x05\x00\x00\x00\x00\xFF", 16));
    EXPECT_EQ(kt::peek_bytes(fmt + 16, 16), std::string(16, '\xFF'));
    ASSERT_EQ(format_changed.calls.size(), 1u);
    EXPECT_EQ(format_changed.calls[0][0], 0xADu);
    EXPECT_EQ(format_changed.calls[0][1], fmt);
    // The third argument is 1 for the first open and 2 for the second, below.
    EXPECT_EQ(format_changed.calls[0][2], 1u);
    EXPECT_EQ(take_events(), (std::vector<event>{state(3), done(2, 0x51), state(4)}));
    ASSERT_EQ(sail("cellSailGraphicsAdapterGetFormat", {ADAPTER, OUT}), 0u);
    EXPECT_EQ(kt::peek32(OUT + 4), 0x014000B4u);

    // Opening again without a close reports the format again but does not clean up the adapter.
    ASSERT_EQ(sail("cellSailPlayerOpenStream", {PLAYER, 0, 0x52}), 0u);
    ASSERT_EQ(format_changed.calls.size(), 2u);
    EXPECT_EQ(format_changed.calls[1][2], 2u);
    EXPECT_EQ(clean_up.calls.size(), 0u);
}

// The format callback, like any guest function that calls another, saves
// its return address and TOC in the frame above its stack pointer and may
// spill its arguments there: none of that is the record it is handed.
TEST_F(Bridge, TheFormatCallbacksFrameLiesBelowTheRecord) {
    prepare();
    std::string seen;
    uint64_t callee_sp = 0;
    format_changed.on_call = [&](const kt::GuestCallback::args& a) -> uint64_t {
        callee_sp = g_active_ctx->gpr[1];
        // 112 bytes are the smallest frame of the 64-bit PowerPC ELF ABI, 48 for the fixed part
        // and 64 for eight argument registers. The callback may write to the whole of it, so the
        // test fills it before reading the record.
        for (uint32_t off = 0; off < 112; off += 8) kt::poke64((uint32_t)callee_sp + off, 0x5A5A5A5A5A5A5A5Aull);
        seen = kt::peek_bytes((uint32_t)a[1], 32);
        return 0;
    };
    ASSERT_EQ(sail("cellSailPlayerOpenStream", {PLAYER, 0, 0x51}), 0u);
    EXPECT_EQ(seen, std::string("\x01\x00\x08\x04\x01\x40\x00\xB4\x00\x00\x05\x00\x00\x00\x00\xFF", 16) +
                        std::string(16, '\xFF'));
    // The whole frame has to end at or below the start of the record.
    EXPECT_LE(callee_sp + 112, SP - 240u);
}

TEST_F(Bridge, PlaybackEventsInOrder) {
    prepare();
    ASSERT_EQ(sail("cellSailPlayerOpenStream", {PLAYER, 0, 1}), 0u);
    take_events();
    ASSERT_EQ(sail("cellSailPlayerStart", {PLAYER, 0, 0x10}), 0u);
    EXPECT_EQ(take_events(), (std::vector<event>{state(5), done(10, 0x10), state(6)}));
    kt::StdCapture err(2);
    ASSERT_EQ(sail("cellSailPlayerStop", {PLAYER, 0x11}), 0u);
    EXPECT_NE(err.take().find("[video] stop after 0 frames: x-cell-fs:///dev_bdvd/PS3_GAME/USRDIR/movie/op.mp4\n"),
              std::string::npos);
    EXPECT_EQ(take_events(), (std::vector<event>{state(7), done(11, 0x11), state(4)}));
    ASSERT_EQ(sail("cellSailPlayerCloseStream", {PLAYER, 0x12}), 0u);
    EXPECT_EQ(take_events(), (std::vector<event>{state(8), done(3, 0x12), state(2)}));
    ASSERT_EQ(clean_up.calls.size(), 1u);
    EXPECT_EQ(clean_up.calls[0][0], 0xADu);
    // Seen from the host, stop is a pause and a clear, and close clears the plane once more; the
    // movie object itself is not destroyed yet.
    EXPECT_EQ(g_movie.calls, (std::vector<std::string>{"create", "open", "start", "pause", "clear", "close", "clear"}));
    // A closed stream cannot be started, and its adapter has no format left to give.
    EXPECT_EQ(sail("cellSailPlayerStart", {PLAYER, 0, 0}), ALREADY);
    EXPECT_EQ(sail("cellSailGraphicsAdapterGetFormat", {ADAPTER, OUT}), ALREADY);
}

TEST_F(Bridge, FramePollReportsTheEndOnceAndNotWhilePaused) {
    prepare();
    ASSERT_EQ(sail("cellSailPlayerOpenStream", {PLAYER, 0, 1}), 0u);
    ASSERT_EQ(sail("cellSailPlayerStart", {PLAYER, 0, 0}), 0u);
    take_events();
    kt::poke_bytes(INFO, "########################", 24);
    ASSERT_EQ(sail("cellSailGraphicsAdapterGetFrame", {ADAPTER, INFO}), 0u);
    EXPECT_EQ(kt::peek_bytes(INFO, 24), std::string(24, '\0'));
    EXPECT_TRUE(take_events().empty());
    ASSERT_EQ(sail("cellSailPlayerSetPaused", {PLAYER, 1}), 0u);
    EXPECT_EQ(take_events(), (std::vector<event>{{7ull << 32, 1, 0}}));
    // The end arrives while paused. The double drops the flag once read, so the event after the
    // resume also proves that the paused poll did not ask for it.
    g_movie.finished = 1;
    ASSERT_EQ(sail("cellSailGraphicsAdapterGetFrame", {ADAPTER, INFO}), 0u);
    EXPECT_TRUE(take_events().empty());
    ASSERT_EQ(sail("cellSailPlayerSetPaused", {PLAYER, 0}), 0u);
    take_events();
    ASSERT_EQ(sail("cellSailGraphicsAdapterGetFrame", {ADAPTER, INFO}), 0u);
    // A movie that ends by itself gives the states of a stop but no command result, as no command
    // was given.
    EXPECT_EQ(take_events(), (std::vector<event>{state(7), state(4)}));
    g_movie.finished = 1;
    ASSERT_EQ(sail("cellSailGraphicsAdapterGetFrame", {ADAPTER, INFO}), 0u);
    EXPECT_TRUE(take_events().empty());
    EXPECT_EQ(sail("cellSailGraphicsAdapterGetFrame", {ADAPTER, 0}), NOT_INIT);
    EXPECT_EQ(sail("cellSailGraphicsAdapterGetFrame", {ADAPTER + 4, INFO}), NOT_INIT);
    // The sound adapter's address may be 0; the place for the frame may not.
    EXPECT_EQ(sail("cellSailSoundAdapterGetFrame", {0, INFO}), 0u);
    EXPECT_EQ(sail("cellSailSoundAdapterGetFrame", {0, 0}), NOT_INIT);
}

TEST_F(Bridge, RefusedUrisAreLoggedAndCallNothing) {
    // Another device, another scheme, ".." in the middle and at the end, and an empty step before
    // a rest that looks like an absolute path.
    const char* const k_uris[] = {
        "x-cell-fs:///dev_hdd0/home/op.mp4",
        "file:///dev_bdvd/op.mp4",
        "x-cell-fs:///dev_bdvd/PS3_GAME/../../etc/passwd",
        "x-cell-fs:///dev_bdvd/..",
        "x-cell-fs:///dev_bdvd//etc/passwd",
    };
    for (const char* uri : k_uris) {
        SCOPED_TRACE(uri);
        // Creating the descriptor accepts these URIs; the refusal comes with the open.
        prepare(uri);
        kt::StdCapture err(2);
        EXPECT_EQ(sail("cellSailPlayerOpenStream", {PLAYER, 0, 1}), NOT_INIT);
        EXPECT_EQ(err.take(), std::string("[video] open failed 80610701: ") + uri + "\n");
        EXPECT_EQ(sail("cellSailPlayerFinalize", {PLAYER}), 0u);
    }
    EXPECT_TRUE(make_up.calls.empty());
    EXPECT_TRUE(events.calls.empty());
    EXPECT_EQ(std::count(g_movie.calls.begin(), g_movie.calls.end(), "open"), 0);
}

TEST_F(Bridge, HostOpenFailureAndMakeUpFailure) {
    prepare();
    // The host's own code appears in the log, while the guest gets NOT_INIT.
    g_movie.open_result = 0x80610702;
    kt::StdCapture err(2);
    EXPECT_EQ(sail("cellSailPlayerOpenStream", {PLAYER, 0, 1}), NOT_INIT);
    EXPECT_EQ(err.take(), "[video] open failed 80610702: x-cell-fs:///dev_bdvd/PS3_GAME/USRDIR/movie/op.mp4\n");
    // The movie is opened before the adapter is made up, so a failed open has nothing to undo on
    // the guest's side.
    EXPECT_TRUE(make_up.calls.empty());
    g_movie.open_result = 0;
    // A nonzero result of the make-up callback fails the open. No clean-up follows, since nothing
    // was made up, and the player cannot be started.
    make_up.on_call = [](const kt::GuestCallback::args&) { return 1; };
    EXPECT_EQ(sail("cellSailPlayerOpenStream", {PLAYER, 0, 1}), NOT_INIT);
    EXPECT_TRUE(clean_up.calls.empty());
    EXPECT_TRUE(format_changed.calls.empty());
    EXPECT_EQ(sail("cellSailPlayerStart", {PLAYER, 0, 0}), ALREADY);
}

TEST_F(Bridge, OpenNeedsAdapterAndDescriptor) {
    prepare("x-cell-fs:///dev_bdvd/op.mp4", false, true);
    EXPECT_EQ(sail("cellSailPlayerOpenStream", {PLAYER, 0, 1}), ALREADY);
    EXPECT_EQ(sail("cellSailPlayerFinalize", {PLAYER}), 0u);
    prepare("x-cell-fs:///dev_bdvd/op.mp4", true, false);
    EXPECT_EQ(sail("cellSailPlayerGetDescriptorCount", {PLAYER}), 0u);
    EXPECT_EQ(sail("cellSailPlayerOpenStream", {PLAYER, 0, 1}), ALREADY);
    EXPECT_TRUE(make_up.calls.empty());
    ASSERT_EQ(sail("cellSailPlayerCreateDescriptor", {PLAYER, 1, 0, URI, OUT}), 0u);
    EXPECT_EQ(sail("cellSailPlayerGetDescriptorCount", {PLAYER}), 1u);
    ASSERT_EQ(sail("cellSailPlayerDestroyDescriptor", {PLAYER, kt::peek32(OUT)}), 0u);
    EXPECT_EQ(sail("cellSailPlayerGetDescriptorCount", {PLAYER}), 0u);
    EXPECT_EQ(sail("cellSailPlayerSetGraphicsAdapter", {PLAYER, 0, ADAPTER + 0x100}), NOT_INIT);
    EXPECT_EQ(sail("cellSailPlayerGetDescriptorCount", {PLAYER + 4}), NOT_INIT);
}

TEST_F(Bridge, AfterShutdownEveryRowRefusesAndRunsNoGuestCode) {
    prepare();
    ASSERT_EQ(sail("cellSailPlayerOpenStream", {PLAYER, 0, 1}), 0u);
    events.calls.clear();
    telvoro_shutdown_video();
    const char* const k_rows[] = {
        "cellSailPlayerInitialize2",        "cellSailPlayerReplaceEventHandler", "cellSailGraphicsAdapterInitialize",
        "cellSailPlayerSetGraphicsAdapter", "cellSailPlayerCreateDescriptor",    "cellSailPlayerDestroyDescriptor",
        "cellSailPlayerGetDescriptorCount", "cellSailPlayerOpenStream",          "cellSailPlayerStart",
        "cellSailPlayerStop",               "cellSailPlayerCloseStream",         "cellSailPlayerFinalize",
        "cellSailGraphicsAdapterGetFormat", "cellSailGraphicsAdapterGetFrame",   "cellSailPlayerSetPaused",
        "cellSailSoundAdapterGetFrame",
    };
    // The same arguments go to each row, although they do not suit them all: the refusal comes
    // before the arguments are looked at. The sound row, for one, would otherwise give NOT_INIT
    // for its null frame.
    for (const char* row : k_rows) EXPECT_EQ(sail(row, {PLAYER, 0, 0}), ALREADY) << row;
    EXPECT_TRUE(events.calls.empty());
    // The player was still open, yet its clean-up callback is not run: the shutdown tears down on
    // the host's side alone.
    EXPECT_EQ(clean_up.calls.size(), 0u);
    EXPECT_EQ(g_movie.calls.back(), "clear");
    EXPECT_EQ(std::count(g_movie.calls.begin(), g_movie.calls.end(), "destroy"), 1);
}

// A handler that holds the lock past the shutdown's bound: the shutdown
// gives up on it, leaves the players alone and still clears the plane; the
// handler then ends refused.
TEST_F(Bridge, ShutdownGivesUpOnABusyLock) {
    prepare();
    g_movie.hold = true;
    uint64_t r = 0;
    std::thread opener([&r] { r = sail("cellSailPlayerOpenStream", {PLAYER, 0, 1}); });
    // The opener now sits in the host's open with the lock held, so the shutdown below cannot get
    // it.
    ASSERT_TRUE(kt::eventually([] { return g_movie.in_open.load(); }));
    telvoro_shutdown_video();
    g_movie.hold = false;
    opener.join();
    // Read after the join. The handler sees the shutdown when the host's open returns, although
    // that open itself succeeded.
    EXPECT_EQ(r, ALREADY);
    // No destroy: the player was left to the handler that still used it.
    EXPECT_EQ(g_movie.calls, (std::vector<std::string>{"create", "open", "clear"}));
    EXPECT_TRUE(make_up.calls.empty());
}

// Another thread finalises the player while a guest callback of the handler
// runs: the handler ends with 0x80610702 and sends nothing more, and the
// player is destroyed once (AddressSanitizer sees any use after free).
TEST_F(Bridge, PlayerFinalisedDuringACallback) {
    struct step {
        const char* name;
        std::initializer_list<uint64_t> args;
        bool on_clean_up;  // finalise from the clean-up callback, else from the first event
    };
    const step k_steps[] = {
        {"cellSailPlayerStart", {PLAYER, 0, 0}, false},
        {"cellSailPlayerStop", {PLAYER, 0}, false},
        {"cellSailPlayerCloseStream", {PLAYER, 0}, true},
        {"cellSailPlayerCloseStream", {PLAYER, 0}, false},
        {"cellSailPlayerFinalize", {PLAYER}, true},
        {"cellSailPlayerOpenStream", {PLAYER, 0, 0}, false},
    };
    for (const step& s : k_steps) {
        SCOPED_TRACE(std::string(s.name) + (s.on_clean_up ? " (clean-up)" : " (event)"));
        prepare();
        // The open itself is tried on a player that has not been opened; the other steps start
        // from an open stream.
        if (std::string(s.name) != "cellSailPlayerOpenStream") {
            ASSERT_EQ(sail("cellSailPlayerOpenStream", {PLAYER, 0, 0}), 0u);
        }
        events.calls.clear();
        auto finalise_elsewhere = [](const kt::GuestCallback::args&) -> uint64_t {
            uint64_t r = 0;
            // The handler waits here for the other thread, so this ends only if the bridge holds
            // no lock across guest callbacks; otherwise both would wait for ever.
            std::thread t([&r] { r = sail("cellSailPlayerFinalize", {PLAYER}); });
            t.join();
            EXPECT_EQ(r, 0u);
            return 0;
        };
        (s.on_clean_up ? clean_up : events).on_call = finalise_elsewhere;
        const size_t destroyed = std::count(g_movie.calls.begin(), g_movie.calls.end(), "destroy");
        // The nested finalise returned 0, and the outer call finds the player gone, even when it
        // is a finalise itself.
        EXPECT_EQ(sail(s.name, s.args), ALREADY);
        EXPECT_LE(events.calls.size(), 1u);
        EXPECT_EQ(std::count(g_movie.calls.begin(), g_movie.calls.end(), "destroy"), (long)destroyed + 1);
        // Otherwise the next round's open would finalise its player too.
        events.on_call = nullptr;
        clean_up.on_call = nullptr;
        EXPECT_EQ(sail("cellSailPlayerStart", {PLAYER, 0, 0}), ALREADY);
    }
}

}  // namespace
