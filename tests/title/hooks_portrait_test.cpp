// The portrait and model hooks: model objects' attributes, the requests a
// completed portrait makes for the species' other attributes, the battle
// roulette, and the bound of guest memory on every access.
#include "hooks_kit.h"

#include <set>
#include <string>

#include "d00_fixture.h"
#include "title/par_patch.h"
#include "title/portrait_cache.h"
#include "text.h"

namespace {

using namespace hk;
namespace tf = title_fixture;
using kt::peek16;
using kt::peek32;
using kt::poke16;
using kt::poke32;
using kt::poke8;

// The root given to the installer does not exist, so these tests run with an empty portrait cache
// and rely only on the guest memory they write themselves.
class PortraitHooks : public HookTest {
protected:
    void SetUp() override {
        // The base set-up must come first: the installer wraps what the function table already
        // holds and leaves an address the table lacks unhooked. The capture keeps the installer's
        // report out of the test output.
        HookTest::SetUp();
        kt::StdCapture out(1);
        telvoro_install_portrait_patch("/nonexistent-game-root");
    }
    void TearDown() override {
        // Recordings outlive the hooks' context, so without this an object address reused by a
        // later test would still answer with its old attribute.
        telvoro::forget_model_obj_attrs();
        HookTest::TearDown();
    }
};

TEST_F(PortraitHooks, ALaterRecordingReplacesTheAttribute) {
    const uint32_t obj = 0x01100000;
    call_at(0x4F2BC, obj, 0, 4);
    call_at(0x4F4BC, obj, 0, 2);
    EXPECT_EQ(telvoro::lookup_model_obj_attr(obj), 2u);
    // Attributes run from 0 to 5, so 6 leaves the recorded 2 in place; the call itself is still
    // passed on, which makes the third call counted below.
    call_at(0x4F2BC, obj, 0, 6);  // not an attribute: not recorded
    EXPECT_EQ(telvoro::lookup_model_obj_attr(obj), 2u);
    EXPECT_EQ(calls_of(0x4F2BC).size() + calls_of(0x4F4BC).size(), 3u);
}

TEST_F(PortraitHooks, TagBytesTellTheAttributeOfAnUnrecordedObject) {
    const uint32_t obj = 0x01200000;
    struct row {
        const char* tag;  // four bytes at +290
        uint8_t want;
    };
    // A tag needs the underscore, a known two-letter code in either case and a closing zero; 255
    // means no attribute. All rows reuse one object, so a lookup that stored its answer would fail
    // from the second row on.
    for (const row& r : {row{"_WI\0", 5}, row{"_wa\0", 1}, row{"_WIX", 255}, row{"-WI\0", 255}, row{"_ZZ\0", 255}}) {
        kt::poke_bytes(obj + 290, r.tag, 4);
        EXPECT_EQ(telvoro::lookup_model_obj_attr(obj), r.want) << r.tag;
    }
    EXPECT_EQ(telvoro::lookup_model_obj_attr(0x8000), 255u);
}

TEST_F(PortraitHooks, AccessesStayBelowTheGuestBound) {
    // Objects whose tag bytes, request records or buffers would lie past the
    // end of guest memory are not followed there.
    kt::StdCapture err(2);
    // The tag would be at 0xDFFFFF00 + 290 = 0xE0000022, past the end although the object starts
    // before it; the next object starts past the end itself.
    EXPECT_EQ(telvoro::lookup_model_obj_attr(0xDFFFFF00), 255u);
    EXPECT_EQ(telvoro::lookup_model_obj_attr(0xEFFFFF00), 255u);
    call_at(0x4F2BC, 0xDFFFFFF0, 0, 3);  // recorded: the object's address is guest memory
    EXPECT_EQ(telvoro::lookup_model_obj_attr(0xDFFFFFF0), 3u);
    call_at(0x7B9B4, 0, 0xDFFFF000);     // owner's request word past the end
    call_at(0x4F854, 0xDFFFFF00, 0xDFFFFFF0);
    // Here the owner's request word at 0xDFFFF2A8 is still inside, but the object's attribute byte
    // at +0xB0 falls on 0xE0000030.
    call_at(0x7A864, 0xDFFFFF80, 0xDFFFE000);
    // The state word at +20 would be at 0xE0000004.
    call_at(0x118034, 0xDFFFFFF0);
    const std::string text = err.take();
    EXPECT_EQ(text.find("[vm]"), std::string::npos) << text;
}

TEST_F(PortraitHooks, AFullMapIsEmptiedBeforeTheNextRecording) {
    // The limit is checked before an insert, so 1,025 entries can stand together: the first still
    // answers 0 and the last 1024 % 6 = 4.
    for (uint32_t k = 0; k < 1025; k++) call_at(0x4F2BC, 0x01300000 + 0x10 * k, 0, k % 6);
    EXPECT_EQ(telvoro::lookup_model_obj_attr(0x01300000), 0u);
    EXPECT_EQ(telvoro::lookup_model_obj_attr(0x01300000 + 0x10 * 1024), 1024u % 6);
    // Recording 1,026 finds the map over its limit, empties it and then stores itself. The older
    // objects fall back to their tag bytes, which were not written, and give 255.
    call_at(0x4F2BC, 0x01400000, 0, 3);
    EXPECT_EQ(telvoro::lookup_model_obj_attr(0x01400000), 3u);
    EXPECT_EQ(telvoro::lookup_model_obj_attr(0x01300000), 255u);
    EXPECT_EQ(telvoro::lookup_model_obj_attr(0x01300000 + 0x10 * 1024), 255u);
}

// A completed portrait object and the owner whose current request made it.
struct completion {
    static constexpr uint32_t owner = 0x01500000, req = 0x01510000, obj = 0x01520000;
    // The owner points to its current request at +0x12A8 and holds the length of its request list
    // at +0x12BC. The attribute is written both to the request and to the finished object, so the
    // two agree.
    void build(uint16_t code, uint32_t attr, uint16_t listed = 0) {
        poke32(owner + 0x12A8, req);
        poke16(owner + 0x12BC, listed);
        poke16(req, code);
        poke32(req + 0x1C, attr);
        poke8(obj + 0xB0, (uint8_t)attr);
        poke8(obj + 0xB1, 0);
    }
};

TEST_F(PortraitHooks, ACompletedPortraitAsksForTheOtherAttributes) {
    struct row {
        uint16_t code;
        uint32_t attr;
        std::vector<uint16_t> want;
    };
    const uint32_t r1 = kStackTop;
    // A code is its family's base, 0xE44 or 0xFD0, plus the attribute: 0xFD3 is attribute 3. The
    // first row expects only attributes 0, 3 and 5, while attribute 0 of the same family asks for
    // all five others. 0xE46 is attribute 2, so with attribute 1 it asks for nothing.
    for (const row& r : {row{0xE45, 1, {0xE44, 0xE47, 0xE49}},
                         row{0xE44, 0, {0xE45, 0xE46, 0xE47, 0xE48, 0xE49}},
                         row{0xFD3, 3, {0xFD0, 0xFD1, 0xFD2, 0xFD4, 0xFD5}},
                         row{0xE46, 1, {}},     // another family member than its attribute
                         row{0x123, 2, {}}}) {
        completion c;
        c.build(r.code, r.attr);
        calls().clear();
        std::vector<uint16_t> asked;
        scripts()[0x278910] = [&](ppu_context* g) {
            const uint32_t rec = (uint32_t)g->gpr[4];
            // The record lies in the hook's frame, above its back chain.
            EXPECT_EQ(g->gpr[1], r1 - 0x90);
            EXPECT_EQ(kt::peek64(r1 - 0x90), r1);
            // The back chain takes the first 8 bytes of the 0x90-byte frame, and the 6-byte record
            // must end at or below the caller's stack pointer.
            EXPECT_GE(rec, r1 - 0x90 + 8);
            EXPECT_LE(rec + 6, r1);
            EXPECT_EQ(peek16(rec + 2), 0u);
            EXPECT_EQ(peek16(rec + 4), 0xFFFFu);
            EXPECT_EQ(g->gpr[3], completion::owner);
            EXPECT_EQ(g->gpr[5], completion::obj);
            EXPECT_EQ(g->gpr[6], 1u);
            EXPECT_EQ(g->gpr[8], 0u);
            EXPECT_EQ(peek16(rec) - (r.code >= 0xFD0 ? 0xFD0u : 0xE44u), g->gpr[7]);  // record i: attribute i
            asked.push_back(peek16(rec));
            // Clobbering these on every request means the hook must set r1 again before the next
            // one, or the frame check above fails, and must restore all three before it returns.
            g->gpr[1] = 0x1111;  // the game's function may leave anything
            g->lr = 0x2222;
            g->cr = 0x3333;
        };
        ctx.lr = 0xAAAA;
        ctx.cr = 0x5555;
        call_at(0x7A864, c.obj, c.owner);
        EXPECT_EQ(asked, r.want) << std::hex << r.code;
        EXPECT_EQ(ctx.gpr[1], r1);
        EXPECT_EQ(ctx.gpr[3], c.obj);
        EXPECT_EQ(ctx.lr, 0xAAAAu);
        EXPECT_EQ(ctx.cr, 0x5555u);
        // The wrapped function runs once whether or not requests follow.
        EXPECT_EQ(calls_of(0x7A864).size(), 1u);
    }
}

TEST_F(PortraitHooks, AFullListAsksForNothing) {
    // At 120 entries the list is full. The scripted function does not raise the count, so a list
    // of 119 lets all five requests through.
    for (auto [listed, want] : {std::pair{uint16_t(120), 0u}, std::pair{uint16_t(119), 5u}}) {
        completion c;
        c.build(0xE44, 0, listed);
        uint32_t asked = 0;
        scripts()[0x278910] = [&asked](ppu_context*) { asked++; };
        call_at(0x7A864, c.obj, c.owner);
        EXPECT_EQ(asked, want) << listed;
    }
}

// The battle task of 0x118034 over a players object with one species table.
struct roulette {
    static constexpr uint32_t task = 0x01600000, holder = 0x01610000, players = 0x01620000;
    static constexpr uint32_t slots = 0x01630000, species = 0x01640000;
    // The hook walks from the TOC slot through the holder to the players object. The indexes must
    // agree along the way: 2 at task + 44 picks the 160-byte block, 9 at task + 56 picks the slot
    // byte, and its value 3 picks the 20-byte species row.
    void build(uint32_t sp, uint32_t attr) {
        poke32(kToc - 0x3814, holder);
        poke32(holder, players);
        poke32(players + 0x1B74, species);
        poke32(players + 0x1B90 + 160 * 2 + 4, slots);
        poke8(slots + 9, 3);
        poke32(species + 20 * 3, sp);
        poke32(species + 20 * 3 + 4, attr);
        poke32(task + 44, 2);
        poke32(task + 56, 9);
        // The fill pattern is no valid attribute, so a row that must not write can be told from
        // one that does.
        for (uint32_t w = 0; w < 3; w++) poke32(0x604B34 + 4 * w, 0xEEEEEEEE);
    }
};

TEST_F(PortraitHooks, TheRouletteDrawsOnlyForItsSpeciesOnEntryIntoState40) {
    struct row {
        uint32_t species, attr, before, after;
        bool writes;
    };
    // Species 72 and 6 draw, 12 does not; attribute 6 is out of range; 40 to 40 is no entry, and
    // 41 is another state.
    for (const row& r : {row{72, 4, 39, 40, true}, row{6, 0, 0, 40, true}, row{12, 4, 39, 40, false},
                         row{72, 6, 39, 40, false}, row{72, 4, 40, 40, false}, row{72, 4, 39, 41, false}}) {
        roulette t;
        t.build(r.species, r.attr);
        poke32(t.task + 20, r.before);
        // The wrapped function makes the state change, so the hook has to read the state before
        // the call and again after it.
        scripts()[0x118034] = [after = r.after](ppu_context* c) { poke32((uint32_t)c->gpr[3] + 20, after); };
        call_at(0x118034, t.task);
        if (!r.writes) {
            for (uint32_t w = 0; w < 3; w++) EXPECT_EQ(peek32(0x604B34 + 4 * w), 0xEEEEEEEEu) << r.species;
            continue;
        }
        const uint32_t base = peek32(0x604B34), a = peek32(0x604B38), b = peek32(0x604B3C);
        EXPECT_EQ(base, r.attr);
        EXPECT_TRUE(a <= 5 && b <= 5 && a != b && a != base && b != base) << a << " " << b;
    }
}

// Nothing is installed in set-up, because the test installs with a game root of its own.
class PortraitInstall : public HookTest {};

TEST_F(PortraitInstall, ALoadedCacheIsReportedReadyWithItsSpecies) {
    kt::TempDir tmp;
    d00fx::placeholder_table fillers;
    d00fx::write_pair(tmp.path());
    telvoro::PortraitPatchCache expect;
    // The same files are loaded directly, so the hook's report and its patched bytes can be
    // compared with what the loader and patcher give by themselves.
    ASSERT_TRUE(telvoro::load_portrait_patch_cache(tmp.path().c_str(), expect));
    ASSERT_GT(expect.species_count, 0u);
    kt::StdCapture out(1);
    telvoro_install_portrait_patch(tmp.path().c_str());
    EXPECT_EQ(out.take(), "[store] portrait + 3D model recolor hooks installed (cache=ready, species=" +
                              std::to_string(expect.species_count) + ")\n");
    for (uint32_t a : {0x4FFDB0u, 0x7A864u, 0x118034u, 0x2326E8u})
        EXPECT_NE(ppu_lookup_function(a), (ppu_fn)nullptr);
    EXPECT_NE(ppu_lookup_function(0x2326E8), (ppu_fn)&game_fn<0x2326E8>);
    // A pack of placeholders is filled from the cache before the game reads it.
    const tf::bytes pack = d00fx::filler_pack("telv1_12_WI.gtf");
    tf::bytes want = pack;
    ASSERT_EQ(telvoro::patch_telvoro_portrait_par(want.data(), want.size(), &expect), 3u);
    const uint32_t buf = 0x01800000;
    kt::poke_bytes(buf, pack.data(), pack.size());
    std::string seen;
    // The script stands in for the wrapped function and copies the buffer at the moment the game
    // would read it, so a patch made after the call would not be seen.
    scripts()[0x4FFDB0] = [&](ppu_context* c) { seen = kt::peek_bytes((uint32_t)c->gpr[4], pack.size()); };
    call_at(0x4FFDB0, 0, buf, pack.size());
    EXPECT_TRUE(seen == std::string(want.begin(), want.end()));
}

TEST(Roulette, MatchesTheReferenceFinaliserOverAMillionSeeds) {
    uint64_t h = 0xCBF29CE484222325ull;
    for (uint32_t seed = 0; seed < 1000000; seed++) {
        const uint32_t attr = seed % 7;
        // The product wraps at 32 bits; the script masks with M for the same result. Attribute 6,
        // which every seventh seed gives, is out of range and becomes base 1.
        const telvoro::roulette_attrs r = telvoro::choose_thulix_roulette_attrs(attr, seed * 2654435761u);
        const uint32_t base = attr > 5 ? 1 : attr;
        ASSERT_EQ(r.base, base);
        ASSERT_TRUE(r.first <= 5 && r.second <= 5 && r.first != r.second && r.first != base && r.second != base)
            << seed;
        // One running hash stands for all three million values, so both sides must fold base,
        // first and second in this order.
        for (uint32_t v : {r.base, r.first, r.second}) h = (h ^ v) * 0x100000001B3ull;
    }
    // The second draw cannot repeat the first, because the last candidate replaces the drawn one
    // and only four are drawn from. With base 4 the candidates are 0, 1, 2, 3, 5; a mixed x of 7
    // gives first = cand[2] = 2, the list becomes 0, 1, 5, 3, 5, and second = cand[1] = 1.
    const std::string script = R"PY(
M = 0xFFFFFFFF
h = 0xCBF29CE484222325
for seed in range(1000000):
    attr = seed % 7
    base = 1 if attr > 5 else attr
    cand = [a for a in range(6) if a != base]
    x = ((seed * 2654435761) & M) ^ 0x9E3779B9
    x ^= x >> 16; x = (x * 0x85EBCA6B) & M
    x ^= x >> 13; x = (x * 0xC2B2AE35) & M
    x ^= x >> 16
    first = cand[x % 5]
    cand[x % 5] = cand[4]
    second = cand[(x // 5) % 4]
    for v in (base, first, second):
        h = ((h ^ v) * 0x100000001B3) & 0xFFFFFFFFFFFFFFFF
print(h)
)PY";
    kt::TempDir tmp;
    const std::string file = tmp.path() + "/roulette.py";
    FILE* f = fopen(file.c_str(), "w");
    ASSERT_NE(f, nullptr);
    fputs(script.c_str(), f);
    // Closing flushes the buffered text, which must be on disk before python3 opens the file.
    fclose(f);
    EXPECT_EQ(kt::command_output("python3 '" + file + "'"), std::to_string(h) + "\n");
}

TEST(Roulette, ABaseDaDrawsEveryOtherPairWithoutRepeats) {
    std::set<std::pair<uint32_t, uint32_t>> pairs;
    for (uint32_t seed = 0; seed < 20000; seed++) {
        const telvoro::roulette_attrs r = telvoro::choose_thulix_roulette_attrs(4, seed);
        ASSERT_EQ(r.base, 4u);
        ASSERT_NE(r.first, r.second);
        ASSERT_NE(r.first, 4u);
        ASSERT_NE(r.second, 4u);
        // Order counts, so 0 then 1 and 1 then 0 are two entries: 5 first draws times 4 second
        // draws make 20.
        pairs.insert({r.first, r.second});
    }
    EXPECT_EQ(pairs.size(), 20u);  // every ordered pair of FI, WA, EA, LI, WI
}

}  // namespace
