// The input hooks' prompts and contexts: which ports the battle and duel
// prompts report, the contexts the battle hooks publish, the title screen's
// exit counter and the select screen's cursor manager.
#include "fresh_process.h"
#include "hooks_kit.h"

namespace {

using namespace hk;
using kt::peek32;
using kt::poke32;
using kt::poke8;

constexpr uint32_t kPlayers = 0x01100000;
constexpr uint32_t kObj = 0x01200000;

// Player records lie 160 bytes apart, so record(2) is kPlayers + 0x1B90 + 320, which is
// 0x01101CD0.
uint32_t record(uint32_t n) { return kPlayers + 0x1B90 + 160 * n; }

class InputHooks : public HookTest {
protected:
    void SetUp() override {
        HookTest::SetUp();
        telvoro_install_pc_input();
        // The slot holds the address of a holder word, and the holder holds kPlayers, so two loads
        // lead to the player table.
        set_global(0x6BC044, 0x01000000, kPlayers);
        for (uint32_t n = 0; n < 4; n++) {
            poke8(record(n) + 151, (uint8_t)(n + 4));  // ports 4..7: told apart from indices
            // A zero at +156 leaves the player ungated. Tests that need a gated player set it to 1
            // after this.
            poke8(record(n) + 156, 0);
        }
        // The published context is kept outside the fixture, so without this a test could start in
        // the context an earlier one left behind.
        player::reset_context();
        host.flips = 500;
    }
    // Reads the context at the flip count the hook has just run at. No test moves host.flips
    // between the hook call and this read.
    player::GameInputContext published() { return player::current_context(host.flips, 12); }
};

TEST_F(InputHooks, AGatedPlayerTellsTheBridgeNoneButReturnsItsPort) {
    poke8(record(2) + 156, 1);
    poke32(kObj + 48, 2);  // ctx_aiming's player index
    // This matches player 2's port, 2 + 4 = 6, so the context is published although the gate turns
    // the reported port into -1.
    host.mouse_port = 6;   // player 2's port byte
    call_at(0x0F2EC4, kObj);
    EXPECT_EQ(host.battle_ports, (std::vector<int32_t>{-1}));
    EXPECT_EQ(published(), player::CONTEXT_AIMING);
    EXPECT_EQ(calls_of(0x0F2EC4).size(), 1u);
}

TEST_F(InputHooks, BattlePromptHooksReportThePlayersPort) {
    struct row {
        uint32_t addr, off, reg;
    };
    // Each row gives the hook's address, the offset of the player index in its object and the
    // register that carries the object. Index 1 must come out as port 5. The last hook takes its
    // object in r5, the others in r3.
    for (const row& r : {row{0x0FDFC8, 172, 3}, row{0x0C1A70, 44, 3}, row{0x0C3478, 44, 3}, row{0x0C44C0, 44, 3},
                         row{0x0C6234, 44, 3}, row{0x0E0484, 36, 3}, row{0x0E8C68, 52, 3}, row{0x4439C8, 52, 5}}) {
        host.battle_ports.clear();
        poke32(kObj + r.off, 1);
        if (r.reg == 3) call_at(r.addr, kObj);
        else call_at(r.addr, 0, 0, kObj);
        EXPECT_EQ(host.battle_ports, (std::vector<int32_t>{5})) << std::hex << r.addr;
        // Back to index 0, so a later row that wrongly read this offset would report port 4 and
        // not 5.
        poke32(kObj + r.off, 0);
    }
    // An index past 3 is no record.
    host.battle_ports.clear();
    poke32(kObj + 172, 4);
    call_at(0x0FDFC8, kObj);
    EXPECT_EQ(host.battle_ports, (std::vector<int32_t>{-1}));
}

TEST_F(InputHooks, WithNoMousePortTheBattleHooksPublishNothing) {
    host.flips = 5000;  // long past any stamp
    // host.mouse_port is still -1, so no player's port can match it and the context has to stay at
    // the menu.
    for (uint32_t a : {0x0F2EC4u, 0x0E0484u, 0x0E8C68u}) call_at(a, kObj);
    call_at(0x4439C8, 0, 0, kObj);
    EXPECT_EQ(published(), player::CONTEXT_MENU);
}

TEST_F(InputHooks, DuelCardPromptsReportTheLowerPlayerFirst) {
    const uint32_t root = 0x01300000, a = 0x01310000, b = 0x01320000;
    set_global(0x6BCD5C, 0x01000010, root);
    // The two card objects hang off the root at +0x2184 and +0x2194, and each keeps its player
    // index in the byte at +25.
    poke32(root + 0x2184, a);
    poke32(root + 0x2194, b);
    struct row {
        uint8_t i, j;
        std::vector<std::pair<int32_t, int32_t>> want;
    };
    // Players 2 and 1 give ports 5 and 6 in either order, because the lower index goes first.
    // Equal indices, or an index of 4, give no report at all.
    for (const row& r : {row{2, 1, {{5, 6}}}, row{1, 2, {{5, 6}}}, row{0, 3, {{4, 7}}}, row{1, 1, {}}, row{2, 4, {}}}) {
        host.duel_ports.clear();
        poke8(a + 25, r.i);
        poke8(b + 25, r.j);
        call_at(0x157CC4, kObj);
        call_at(0x15D668, kObj);
        std::vector<std::pair<int32_t, int32_t>> want = r.want;
        if (!want.empty()) want.push_back(want[0]);  // both hooks
        EXPECT_EQ(host.duel_ports, want) << int(r.i) << "," << int(r.j);
    }
}

TEST_F(InputHooks, DuelPromptsReadTheDuelObjectsSides) {
    // 0x177958 takes r3 + 32 itself as the duel; 0x17A0B4, 0x186100 and
    // 0x17E270 the word there.
    const uint32_t duel = 0x01400000;
    // The sides are pointers to player records, not indices. The pair keeps the order of the
    // sides: records 3 and 0 give {7, 4}, with no sorting as in the card prompts.
    poke32(kObj + 32 + 44, record(3));
    poke32(kObj + 32 + 48, record(0));
    poke32(kObj + 32, duel);
    poke32(duel + 44, record(1));
    poke32(duel + 48, record(2));
    poke8(record(2) + 156, 1);  // gated: no human port
    call_at(0x177958, kObj);
    call_at(0x17A0B4, kObj);
    call_at(0x186100, kObj);
    call_at(0x17E270, kObj);
    EXPECT_EQ(host.duel_ports, (std::vector<std::pair<int32_t, int32_t>>{{7, 4}, {5, -1}, {5, -1}, {5, -1}}));
}

TEST_F(InputHooks, PowerAndSyncPublishTheirContextsWhateverTheToc) {
    // A TOC other than the game's: the context must be published without relying on r2.
    ctx.gpr[2] = 0x00123456;
    call_at(0x17A0B4, kObj);
    // This test stores no duel at kObj + 32, and no ports are reported. The context does not
    // depend on them.
    EXPECT_TRUE(host.duel_ports.empty());
    EXPECT_EQ(published(), player::CONTEXT_POWER_BATTLE);
    EXPECT_EQ(calls_of(0x17A0B4).size(), 1u);
    // The newer context replaces the power battle at the same flip, with no reset in between.
    call_at(0x186100, kObj);
    EXPECT_EQ(published(), player::CONTEXT_SYNC_BATTLE);
}

TEST_F(InputHooks, ShootingBattleIsPublishedOnlyWithThePcMouse) {
    call_at(0x17E270, kObj);
    EXPECT_EQ(published(), player::CONTEXT_MENU);
    host.mouse_enabled = true;
    call_at(0x17E270, kObj);
    EXPECT_EQ(published(), player::CONTEXT_SHOOTING_BATTLE);
}

TEST_F(InputHooks, ThrowPublishesTrayOrPowerThrowByMode) {
    // Port 5 belongs to player 1, the index stored at +52 on the next line, so the thrower is the
    // mouse's player.
    host.mouse_port = 5;
    poke32(kObj + 52, 1);
    // The mode word at +20 decides: 4 and 5 are the tray, 3 is the power throw.
    for (auto [mode, want] : {std::pair{4u, player::CONTEXT_TELVORO_TRAY}, std::pair{5u, player::CONTEXT_TELVORO_TRAY},
                              std::pair{3u, player::CONTEXT_POWER_THROW}}) {
        poke32(kObj + 20, mode);
        call_at(0x0E8C68, kObj);
        EXPECT_EQ(published(), want) << mode;
    }
}

TEST_F(InputHooks, TitleScreenExitRequestCountsDownToZero) {
    poke32(kObj, 0x6894B0);
    poke32(kObj + 20, 3);
    host.exit = true;
    // An exit request takes one off the counter per update, 5 to 4 and 1 to 0. A counter already
    // at 0 stays there and must not wrap to 0xFFFFFFFF.
    for (auto [start, want] : {std::pair{5u, 4u}, std::pair{1u, 0u}, std::pair{0u, 0u}}) {
        poke32(kObj + 52, start);
        call_at(0x19CFF4, kObj);
        EXPECT_EQ(peek32(kObj + 52), want) << start;
    }
    // One report for each of the three updates, whatever the counter was.
    EXPECT_EQ(host.title_screen, (std::vector<int>{1, 1, 1}));
    // Another class word: the game's function only.
    poke32(kObj, 0x6894B4);
    poke32(kObj + 52, 5);
    call_at(0x19CFF4, kObj);
    EXPECT_EQ(peek32(kObj + 52), 5u);
    EXPECT_EQ(host.title_screen.size(), 3u);
    // Three updates with the title class and one with the other class: the game's function runs in
    // all of them.
    EXPECT_EQ(calls_of(0x19CFF4).size(), 4u);
}

// The select screen's update makes its cursor manager the active one for
// the cursor-manager update inside it, and only there.
TEST_F(InputHooks, SelectScreenCursorManagerIsActiveOnlyInsideItsUpdate) {
    const uint32_t sel = 0x01500000, mgr = 0x01510000, row = 0x01520000;
    poke32(sel + 352, 3);
    poke32(sel + 404, 0xFFFFFFFF);
    poke32(sel + 20, mgr);
    poke32(mgr + 20, mgr + 0x100);  // an empty list head
    poke32(mgr + 0x100, mgr + 0x100);
    poke32(mgr + 32, row);
    poke32(row + 20, 3);
    host.mouse_port = 1;
    host.has_pointer = true;
    host.px = 640;
    host.py = 300;  // the middle of three slots
    // Plays the game's select update, which calls the cursor-manager update in its body. The call
    // goes through the function table so that it reaches the hook, and it uses a copy of the
    // context so that the outer registers survive.
    scripts()[0x112288] = [this, mgr](ppu_context* c) {
        ppu_context inner = *c;
        inner.gpr[3] = mgr;
        inner.gpr[4] = 1;
        ppu_call_and_drain(ppu_lookup_function(0x03D2C0), &inner);
    };
    call_at(0x112288, sel);
    // The pointer is over the middle of three slots, so the row's index at +16 becomes 1.
    EXPECT_EQ(peek32(row + 16), 1u);
    EXPECT_EQ(peek32(mgr + 48), 1u);
    EXPECT_EQ(peek32(mgr + 36), 1u);
    EXPECT_EQ(kt::peek8(mgr + 52), 1u);
    // After the select update the manager is no longer active.
    poke32(row + 16, 9);
    ctx.gpr[4] = 1;
    call_at(0x03D2C0, mgr, 1);
    EXPECT_EQ(peek32(row + 16), 9u);
    // The thunk at 0x4452A4 reaches the same update with r3 - 0x14C.
    call_at(0x4452A4, sel + 0x14C);
    EXPECT_EQ(peek32(row + 16), 1u);
    // Two calls came from the script, one for each select update, and one was made directly.
    EXPECT_EQ(calls_of(0x03D2C0).size(), 3u);
}

TEST_F(InputHooks, PointerContextFollowsTheHidValidByteInMenus) {
    const uint32_t hid = 0x01600000;
    set_global(0x6BC048, 0x01000020, hid);
    host.mouse_port = 2;
    // The valid bytes are one per port from hid + 0x447C, so port 2 has the third.
    poke8(hid + 0x447C + 2, 1);
    call_at(0x2A64AC, 0, 2);
    EXPECT_EQ(published(), player::CONTEXT_ARENA_CARD);
    poke8(hid + 0x447C + 2, 0);
    call_at(0x2A64AC, 0, 2);
    EXPECT_EQ(published(), player::CONTEXT_MENU);
    // In a battle context nothing changes.
    player::publish_context(player::CONTEXT_AIMING, host.flips);
    // The valid byte is still 0, which in a menu has just brought the context back to the menu.
    // The aiming context has to survive it.
    call_at(0x2A64AC, 0, 2);
    EXPECT_EQ(published(), player::CONTEXT_AIMING);
}

TEST_F(InputHooks, ContextChangesAreTracedWithTheInputTrace) {
    KT_NEEDS_FRESH_PROCESS("TELVORO_INPUT_TRACE");
    kt::set_switch("TELVORO_INPUT_TRACE", "1");
    kt::StdCapture err(2);
    call_at(0x17A0B4, kObj);
    // The same context again must print nothing, so three calls leave two lines.
    call_at(0x17A0B4, kObj);
    call_at(0x186100, kObj);
    EXPECT_EQ(err.take(), "[input] context menu -> power_battle flip=500\n"
                          "[input] context power_battle -> sync_battle flip=500\n");
}

}  // namespace
