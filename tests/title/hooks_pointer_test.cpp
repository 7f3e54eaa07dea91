// The pointer layer with a host that reports a mouse port and a pointer:
// the HID and pointer-manager fields it writes and clears, the host cursor
// in group 126 and the one-run re-homing of a menu's pointer items, the
// shooting icons, and the trace's spacing.
#include "fresh_process.h"
#include "hooks_kit.h"

#include <string>

namespace {

using namespace hk;
using kt::peek16;
using kt::peek32;
using kt::peek8;
using kt::poke16;
using kt::poke32;
using kt::poke8;

constexpr uint32_t kHid = 0x01100000, kMgr = 0x01200000;

TEST(PointerInvert, TheSwitchNamesTheMirroredAxes) {
    struct row {
        const char* value;
        uint32_t mask;
    };
    // Bit 0 stands for x and bit 1 for y, in either order of the letters. With the switch unset
    // both axes are mirrored. Capital X names no axis.
    for (const row& r : {row{nullptr, 3}, row{"", 3}, row{"x", 1}, row{"y", 2}, row{"xy", 3}, row{"yx", 3},
                         row{"X", 0}, row{"0", 0}})
        EXPECT_EQ(telvoro::pointer_invert_mask(r.value), r.mask) << (r.value ? r.value : "(unset)");
}

class PointerHooks : public HookTest {
protected:
    void SetUp() override {
        HookTest::SetUp();
        telvoro_install_pc_input();
        // The HID object and the pointer manager are each reached through a slot and a holder
        // word, so both must be in place before a hook runs.
        set_global(0x6BC048, 0x01000000, kHid);
        set_global(0x6C1E34, 0x01000010, kMgr);
        // Port 1 and the pointer (100, 200) are the defaults that the expected numbers below come
        // from. Tests that need others change them after SetUp.
        host.mouse_port = 1;
        host.has_pointer = true;
        host.px = 100;
        host.py = 200;
        player::reset_context();
    }
};

TEST_F(PointerHooks, HidUpdateWritesTheMirroredPointerOfTheMousePort) {
    call_at(0x2A6AA0);
    // Mirrored on a 1280 by 720 screen: 1280 - 100 = 1180 and 720 - 200 = 520. The + 8 is port 1's
    // place, as each port has 8 bytes for its x and y.
    EXPECT_EQ(peekf(kHid + 0x441C + 8), 1180.0f);
    EXPECT_EQ(peekf(kHid + 0x4420 + 8), 520.0f);
    EXPECT_EQ(peek8(kHid + 0x447C + 1), 1u);
    // The pointer gone: the port's valid byte is cleared.
    host.has_pointer = false;
    call_at(0x2A6AA0);
    EXPECT_EQ(peek8(kHid + 0x447C + 1), 0u);
}

TEST_F(PointerHooks, OneAxisMirroredWhenTheSwitchSaysSo) {
    KT_NEEDS_FRESH_PROCESS("TELVORO_PC_POINTER_INVERT");
    // Set before the first HID update of this process, so no value kept from another test can
    // decide the result. Only y is mirrored: x stays 100 and y becomes 520.
    kt::set_switch("TELVORO_PC_POINTER_INVERT", "y");
    call_at(0x2A6AA0);
    EXPECT_EQ(peekf(kHid + 0x441C + 8), 100.0f);
    EXPECT_EQ(peekf(kHid + 0x4420 + 8), 520.0f);
}

TEST_F(PointerHooks, APortPastThreeWritesNothingAndAMovedPortIsReleased) {
    call_at(0x2B4100);  // port 1 through the pointer manager
    EXPECT_EQ(peek8(kMgr + 24 + 0x12), 1u);
    EXPECT_EQ(peek8(kMgr + 24 + 0x16), 1u);
    EXPECT_EQ(peek8(kHid + 0x447C + 1), 1u);
    // The 0x100 bytes from 0x4400 take in both the coordinates at 0x441C and the valid bytes at
    // 0x447C.
    const std::string hid_before = kt::peek_bytes(kHid + 0x4400, 0x100);
    host.mouse_port = 4;
    call_at(0x2A6AA0);
    // Port 1 is released; port 4 gets nothing.
    EXPECT_EQ(peek8(kHid + 0x447C + 1), 0u);
    EXPECT_EQ(peek8(kMgr + 24 + 0x12), 0u);
    std::string hid_after = kt::peek_bytes(kHid + 0x4400, 0x100);
    // Port 1's valid byte is the one change allowed here. Putting its old value back lets the
    // comparison cover every other byte, including where port 4 would have been written.
    hid_after[0x7C + 1] = hid_before[0x7C + 1];
    EXPECT_EQ(hid_after, hid_before);
    EXPECT_EQ(calls_of(0x2B4100).size(), 1u);
    EXPECT_EQ(calls_of(0x2A6AA0).size(), 1u);
}

// A 2D menu: object -> menu (+24) -> item and group lists.
struct menu_fixture {
    static constexpr uint32_t sys = 0x01300000, menu = 0x01310000, items = 0x01320000, groups = 0x01330000;
    static constexpr uint32_t item_list = 0x01340000, group_array = 0x01350000, cursor = 0x01360000;
    static constexpr uint32_t item0 = 0x01370000;
    uint32_t count = 0;

    // Lists are a begin and an end pointer, at +4 and +8 of their header. With the default 128
    // words the group array ends at +0x200, so slot 126 at +0x1F8 is inside it. A smaller
    // group_words would leave that slot out.
    void build(uint32_t item_count, uint32_t group_words = 128) {
        poke32(sys + 24, menu);
        poke8(menu + 1, 0);
        poke32(menu + 8, items);
        poke32(menu + 12, groups);
        poke32(menu + 20, item_count + 8);
        poke32(groups + 4, group_array);
        poke32(groups + 8, group_array + 4 * group_words);
        poke32(items + 4, item_list);
        poke32(items + 8, item_list + 4 * item_count);
        count = item_count;
        set_global(0x6B8040, 0x01000020, cursor);
        poke8(cursor + 24, 1);
        // An arbitrary mark in the byte that the game's install call overwrites. It shows later
        // whether the hook put the old value back.
        poke8(cursor + 72, 0x5A);
    }
    uint32_t item(uint32_t k) const { return item0 + 0x400 * k; }
    // An item has its class word at +0, an enabled byte at +8, its group as a halfword at +10 and
    // its port at +219. Class 0x682D28 is a pointer item, and 0x690730 serves here as an ordinary
    // one.
    void set_item(uint32_t k, uint32_t cls, uint16_t group, uint8_t port = 0) {
        poke32(item_list + 4 * k, item(k));
        poke32(item(k), cls);
        poke8(item(k) + 8, 1);
        poke16(item(k) + 10, group);
        poke8(item(k) + 219, port);
    }
    uint32_t slot(uint32_t g) const { return group_array + 4 * g; }
};

TEST_F(PointerHooks, TheHostCursorEntersGroup126AndLeavesIt) {
    menu_fixture m;
    m.build(2);
    m.set_item(0, 0x690730, 3);
    m.set_item(1, 0x690730, 4);
    // The game's install call puts the cursor's entry in the slot and
    // touches the cursor's byte +72, which the hook restores.
    scripts()[0x489EC] = [](ppu_context* c) {
        poke32(menu_fixture::group_array + 4 * (uint32_t)c->gpr[4], (uint32_t)c->gpr[3] + 44);
        poke8((uint32_t)c->gpr[3] + 72, 0);
    };
    call_at(0x2A1150, m.sys);
    ASSERT_EQ(calls_of(0x489EC).size(), 1u);
    EXPECT_EQ(calls_of(0x489EC)[0].regs.gpr[3], m.cursor);
    EXPECT_EQ(calls_of(0x489EC)[0].regs.gpr[4], 126u);
    EXPECT_EQ(calls_of(0x489EC)[0].regs.gpr[6], 2u);
    EXPECT_EQ(peek32(m.slot(126)), m.cursor + 44);
    EXPECT_EQ(peek8(m.cursor + 72), 0x5Au);
    EXPECT_EQ(calls_of(0x2B7458).size(), 1u);  // the pointer manager is driven
    // The cursor's item appears in group 126: it stays.
    m.set_item(1, 0x682D28, 126);
    call_at(0x2A1150, m.sys);
    EXPECT_EQ(peek32(m.slot(126)), m.cursor + 44);
    EXPECT_TRUE(calls_of(0x2BE41C).empty());
    // The pointer goes: the cursor leaves and the game is told.
    host.has_pointer = false;
    call_at(0x2A1150, m.sys);
    // The test function at 0x2BE41C only records its call, so the zero in the slot was written by
    // the hook itself.
    EXPECT_EQ(peek32(m.slot(126)), 0u);
    ASSERT_EQ(calls_of(0x2BE41C).size(), 1u);
    EXPECT_EQ(calls_of(0x2BE41C)[0].regs.gpr[3], m.menu);
    EXPECT_EQ(calls_of(0x2BE41C)[0].regs.gpr[4], 126u);
    // The game's own menu update ran each time, whether the cursor was entering, staying or
    // leaving.
    EXPECT_EQ(calls_of(0x2A1150).size(), 3u);
}

TEST_F(PointerHooks, PointerItemsAreReHomedToSlot126ForOneRun) {
    menu_fixture m;
    m.build(4);
    m.set_item(0, 0x682D28, 5, 1);  // the mouse port's pointer item: group 5
    m.set_item(1, 0x690730, 5);
    m.set_item(2, 0x690730, 7);
    m.set_item(3, 0x690730, 5);
    poke8(m.item(3) + 8, 0);  // disabled: stays in group 5
    // A recognisable word in group 5's slot, which the hook has to lend to slot 126.
    poke32(m.slot(5), 0x01380000);
    poke8(kMgr + 24 + 0x13, 1);
    poke8(kMgr + 24 + 0x15, 1);  // the manager already has the pointer
    uint32_t seen_slot = 0;
    std::vector<uint16_t> seen_groups;
    // The change lasts only while the game's function runs, so it has to be looked at from inside
    // the call.
    scripts()[0x2A1150] = [&](ppu_context*) {
        seen_slot = peek32(m.slot(126));
        for (uint32_t k = 0; k < 4; k++) seen_groups.push_back(peek16(m.item(k) + 10));
    };
    call_at(0x2A1150, m.sys);
    EXPECT_EQ(seen_slot, 0x01380000u);
    // Items 0 and 1 move from group 5 to 126. Item 2 belongs to another group and item 3 is
    // disabled, so both keep theirs.
    EXPECT_EQ(seen_groups, (std::vector<uint16_t>{126, 126, 7, 5}));
    EXPECT_EQ(peek32(m.slot(126)), 0u);
    for (auto [k, g] : {std::pair{0u, 5u}, std::pair{1u, 5u}, std::pair{2u, 7u}, std::pair{3u, 5u}})
        EXPECT_EQ(peek16(m.item(k) + 10), g) << k;
    EXPECT_EQ(calls_of(0x2A1150).size(), 1u);
    // The menu has a pointer item for the mouse port, so no host cursor is installed. The manager
    // already has the pointer and is not driven again.
    EXPECT_TRUE(calls_of(0x489EC).empty());
    EXPECT_TRUE(calls_of(0x2B7458).empty());
}

TEST_F(PointerHooks, TheAutosavePopupGetsTheHostCursorUntilItCloses) {
    const uint32_t popup = 0x01380000, root = 0x01390000, menu = 0x013A0000, groups = 0x013B0000;
    const uint32_t begin = 0x013C0000, cursor = 0x013D0000;
    host.mouse_enabled = true;
    poke32(popup + 20, 0);
    poke32(popup + 132, 0xE47);
    // The group is one more than this word, 2 + 1 = 3, so the cursor's entry belongs at begin + 4
    // * 3 = begin + 12.
    poke32(popup + 144, 2);  // group 3
    set_global(0x6B8040, 0x01000020, cursor);
    poke8(cursor + 24, 1);
    set_global(0x6B8188, 0x01000030, root);
    // Unlike the 2D menus above, the popup does not lead to its menu. The menu is found through
    // the global root, at root + 24.
    poke32(root + 24, menu);
    poke32(menu + 12, groups);
    poke32(groups + 4, begin);
    poke32(groups + 8, begin + 4 * 8);
    // The popup's state goes from 0 to 1 inside the game's update, so the hook can see the opening
    // only by looking after that call.
    scripts()[0x0411A0] = [popup](ppu_context*) { poke32(popup + 20, 1); };
    scripts()[0x489EC] = [begin](ppu_context* c) { poke32(begin + 4 * (uint32_t)c->gpr[4], (uint32_t)c->gpr[3] + 44); };
    call_at(0x0411A0, popup);
    ASSERT_EQ(calls_of(0x489EC).size(), 1u);
    EXPECT_EQ(calls_of(0x489EC)[0].regs.gpr[4], 3u);
    EXPECT_EQ(peek32(begin + 12), cursor + 44);
    // Another popup's close leaves it; this popup's close removes it once.
    call_at(0x03E64C, popup + 0x100);
    EXPECT_EQ(peek32(begin + 12), cursor + 44);
    call_at(0x03E64C, popup);
    EXPECT_EQ(peek32(begin + 12), 0u);
    ASSERT_EQ(calls_of(0x2BE41C).size(), 1u);
    EXPECT_EQ(calls_of(0x2BE41C)[0].regs.gpr[3], menu);
    EXPECT_EQ(calls_of(0x2BE41C)[0].regs.gpr[4], 3u);
    // The cursor is already out, so closing the same popup again must not tell the game a second
    // time.
    call_at(0x03E64C, popup);
    EXPECT_EQ(calls_of(0x2BE41C).size(), 1u);
    EXPECT_EQ(calls_of(0x03E64C).size(), 3u);
}

// The shooting battle's stick: the icon nearest the pointer, nearer than 64.
TEST_F(PointerHooks, ShootingIconsAtDistance64AreNotChosen) {
    const uint32_t battle = 0x01400000, icons = 0x01410000, out = kStackTop + 120;
    set_global(0x6BD7D4, 0x01000030, battle);
    poke32(0x6BD294, icons);
    poke32(battle + 0x1C20, 3);
    host.px = 500;
    host.py = 300;
    struct row {
        float x0, y0, x2, y2;
        float want_x, want_y;
    };
    // The pointer is at (500, 300). An icon at x 564 is 64 away and gives no direction, one at 563
    // is 63 away and counts. In the third row icon 0 is 40 away and icon 2 is 30 away. In the last
    // both are 20 away and icon 0 wins.
    for (const row& r : {row{564, 300, 900, 900, 0, 0},            // exactly 64 away
                         row{563, 300, 900, 900, -1, 0},           // icon 0
                         row{540, 300, 500, 330, 0, 1},            // icon 2 is nearer
                         row{500, 320, 500, 320, -1, 0}}) {        // a tie keeps the first
        pokef(icons, r.x0);
        pokef(icons + 4, r.y0);
        // Icon 1 is kept far outside the limit of 64, so only icons 0 and 2 compete.
        pokef(icons + 8, 2000);
        pokef(icons + 12, 2000);
        pokef(icons + 16, r.x2);
        pokef(icons + 20, r.y2);
        // Neither output starts at a possible answer, so the 0, 0 of the first row must have been
        // written and not just left there.
        pokef(out, 9);
        pokef(out + 4, 9);
        // The return address tells the hook who is asking. The radial stick tests enter the same
        // function with another one.
        ctx.lr = 0x17CFE0;
        call_at(0x2A7788, out, 0, 1);
        EXPECT_EQ(peekf(out), r.want_x) << r.x0;
        EXPECT_EQ(peekf(out + 4), r.want_y) << r.x0;
    }
}

// The radial stick for a host gamepad: players' stick bytes shaped by the
// owner table's dead zone.
class RadialStick : public PointerHooks {
protected:
    static constexpr uint32_t table_ = 0x01500000, array_ = 0x01510000;
    void SetUp() override {
        PointerHooks::SetUp();
        host.gamepad = true;
        // No mouse port, so the sticks are shaped for the gamepad alone.
        host.mouse_port = -1;
        set_global(0x6C1A98, 0x01000040, table_);
        // The dead zone. The stick bytes below are at full deflection, far outside it, so the
        // shaped result reaches a whole 1.0.
        pokef(table_ + 32, 0.2f);
        poke32(table_ + 4, array_);
        for (uint32_t p = 0; p < 4; p++) {
            const uint32_t obj = 0x01520000 + 0x1000 * p;
            poke32(array_ + 4 * p, obj);
            poke32(obj + 4, p);
            poke8(obj + 8, 1);
            poke16(obj + 0x1BC, 0);  // full left
            poke16(obj + 0x1BE, 128);
        }
    }
    // Returns the x the hook leaves in the output word, or the 7 put there first if the hook does
    // not write it.
    float stick_x(uint32_t player) {
        const uint32_t out = kStackTop + 112;
        pokef(out, 7);
        ctx.lr = 0x0F294C;
        call_at(0x2A7788, out, 0, player);
        return peekf(out);
    }
};

TEST_F(RadialStick, ShapesEveryPlayer) {
    // A raw byte of 0, full left, comes out as +1.0, so left is the positive direction here.
    for (uint32_t p = 0; p < 4; p++) EXPECT_EQ(stick_x(p), 1.0f) << p;
}

TEST_F(RadialStick, WithAReplayPlayerZeroIsLeftAlone) {
    KT_NEEDS_FRESH_PROCESS("PAD_REPLAY");
    kt::set_switch("PAD_REPLAY", "/tmp/replay.txt");
    // 7 is the value stick_x put in, so nothing was written for player 0. The other players are
    // still shaped.
    EXPECT_EQ(stick_x(0), 7.0f);
    for (uint32_t p = 1; p < 4; p++) EXPECT_EQ(stick_x(p), 1.0f) << p;
}

TEST_F(PointerHooks, PointerTracesUnder60FlipsApartPrintOnce) {
    KT_NEEDS_FRESH_PROCESS("TELVORO_INPUT_TRACE");
    kt::set_switch("TELVORO_INPUT_TRACE", "1");
    kt::StdCapture err(2);
    host.flips = 100;
    call_at(0x2A6AA0);
    // 59 flips after the first line, so this call prints nothing. At 160 the distance is exactly
    // 60 and a line appears. The HID and manager hooks share the spacing, otherwise the manager's
    // first call would print here.
    host.flips = 159;
    call_at(0x2B4100);
    host.flips = 160;
    call_at(0x2B4100);
    const std::string text = err.take();
    size_t lines = 0;
    for (size_t at = text.find("[input] ptr "); at != std::string::npos; at = text.find("[input] ptr ", at + 1))
        lines++;
    EXPECT_EQ(lines, 2u) << text;
    EXPECT_NE(text.find("[input] ptr hid port=1 ctx=menu valid=1 allowed=1 injected=1"), std::string::npos) << text;
    EXPECT_NE(text.find("[input] ptr mgr port=1 ctx=menu valid=1 allowed=1 injected=1 mgr12=1"), std::string::npos)
        << text;
}

TEST_F(PointerHooks, CharacterIconsIgnoreAMouseOnPortZero) {
    const uint32_t item = 0x01600000, list = 0x01610000;
    // The icon's port byte equals the mouse port, yet port 0 is not handled by the hook: only the
    // game's function runs.
    poke8(item + 280, 0);
    host.mouse_port = 0;
    call_at(0x47F2B4, item, list);
    EXPECT_EQ(calls_of(0x47F2B4).size(), 1u);
    EXPECT_TRUE(calls_of(0x42430).empty());
}

TEST_F(PointerHooks, ACharacterIconOfTheMousePortIsSelectedByTheGame) {
    const uint32_t item = 0x01600000, list = 0x01610000, header = 0x01620000, entries = 0x01630000;
    const uint32_t entry = 0x01640000;
    poke8(item + 280, 1);
    poke8(item + 218, 1);
    // Group 2 picks the third word of the entries array, at entries + 4 * 2, which is where the
    // entry is stored below.
    kt::poke16(item + 10, 2);
    poke32(item + 232, (uint32_t)-3);
    poke32(list + 12, header);
    poke32(header + 4, entries);
    poke32(entries + 8, entry);
    // Only the low byte of the result counts: 0x100 has a low byte of 0 and selects nothing, 0x1
    // selects.
    for (auto [result, selected] : {std::pair{0x100ull, false}, std::pair{0x1ull, true}}) {
        calls().clear();
        scripts()[0x42430] = [result](ppu_context* c) { c->gpr[3] = result; };
        pokef(item + 24, 9);
        call_at(0x47F2B4, item, list);
        EXPECT_EQ(ctx.gpr[3], 0u);
        // For the mouse port's icon the hook takes the place of the game's function and returns 0,
        // so the original must not run.
        EXPECT_TRUE(calls_of(0x47F2B4).empty());
        ASSERT_EQ(calls_of(0x42430).size(), 1u);
        const ppu_context g = calls_of(0x42430)[0].regs;
        EXPECT_EQ((std::vector<uint64_t>{g.gpr[3], g.gpr[4], g.gpr[5], g.gpr[6], g.gpr[7], g.gpr[8], g.gpr[9], g.gpr[10]}),
                  (std::vector<uint64_t>{item + 236, list, item, entry, entry + 8, item + 48, item + 176, 0}));
        EXPECT_EQ(peek8(item + 218), 0u);
        // When selected, the integer -3 at +232 arrives at +24 as a float. Otherwise the 9 stored
        // before the call stays.
        EXPECT_EQ(peekf(item + 24), selected ? -3.0f : 9.0f);
        EXPECT_EQ(calls_of(0x2BCF28).size(), selected ? 1u : 0u);
    }
}

TEST_F(PointerHooks, TrayPicksTheSlotNearestThePointerX) {
    const uint32_t tray = 0x01700000, entry = tray + 424;
    poke32(tray + 20, 5);
    poke32(tray + 88, 0xFFFFFFFF);
    poke32(tray + 400, entry);
    poke32(entry + 12, 3);
    host.px = 410;
    // With the pointer at x 410 the slots are 310, 10 and 290 away, so slot 1 is the nearest.
    const float xs[3] = {100, 400, 700};
    scripts()[0xE1DE8] = [&xs](ppu_context* c) {
        pokef((uint32_t)c->gpr[4], xs[c->gpr[5]]);
        c->gpr[3] = 1;
    };
    ctx.gpr[26] = 1;
    // Only the entry is passed as an argument. The tray is taken from r31, which the calling
    // function holds, so that register has to be set as the real caller would leave it.
    ctx.gpr[31] = tray;
    ctx.lr = 0x0E7150;
    call_at(0x3FED28, entry);
    EXPECT_EQ(ctx.gpr[3], 1u);
    EXPECT_EQ(peek8(entry + 24), 1u);
    EXPECT_EQ(ctx.gpr[1], kStackTop);
    ASSERT_EQ(calls_of(0xE1DE8).size(), 3u);
    // The slot's position is written to stack space below the caller's r1. The hook must give r1
    // its old value before it returns, as checked above.
    EXPECT_EQ(calls_of(0xE1DE8)[0].regs.gpr[4], kStackTop - 32);
    // From another return address only the game's function runs.
    poke8(entry + 24, 0);
    // Just 4 bytes past the accepted return address, which shows that the match is exact.
    ctx.lr = 0x0E7154;
    call_at(0x3FED28, entry);
    EXPECT_EQ(peek8(entry + 24), 0u);
    EXPECT_EQ(calls_of(0xE1DE8).size(), 3u);
}

}  // namespace
