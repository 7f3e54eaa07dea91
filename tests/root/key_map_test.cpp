// The keyboard as a pad: the default rows, several keys per row, the
// sticks' directions, and the rows the settings card changes.
#include <SDL.h>
#include <gtest/gtest.h>

#include <string>

#include "app/key_map.h"
#include "app/launcher_prefs.h"
#include "app/settings_card.h"
#include "kit.h"
#include "platform/host_prefs.h"

namespace {

class KeyMap : public ::testing::Test {
protected:
    kt::TempDir xdg;
    key_map map{};
    key_pad pad{};
    void SetUp() override {
        kt::set_switch("XDG_CONFIG_HOME", (xdg.path() + "/config").c_str());
        host_prefs_reload();
        register_default_preferences();
        key_map_load(&map);
        key_pad_release_all(&pad);
    }
    void TearDown() override { host_prefs_reload(); }
    // The pad the keys give while held together.
    std::pair<uint16_t, std::string> held(std::initializer_list<SDL_Scancode> keys) {
        key_pad_release_all(&pad);
        for (SDL_Scancode k : keys) key_pad_event(&pad, map, k, true);
        uint16_t mask = 0;
        uint8_t s[4];
        key_pad_state(pad, &mask, s);
        char sticks[16];
        snprintf(sticks, sizeof sticks, "%02X%02X%02X%02X", s[0], s[1], s[2], s[3]);
        return {mask, sticks};
    }
};

TEST_F(KeyMap, TheDefaultRowsPressTheirButtonsAndSticks) {
    const struct {
        std::initializer_list<SDL_Scancode> keys;
        uint16_t mask;
        const char* sticks;  // lx ly rx ry
    } k_cases[] = {
        {{SDL_SCANCODE_UP}, 0x0010, "80808080"},
        {{SDL_SCANCODE_W}, 0x0010, "80808080"},
        {{SDL_SCANCODE_D, SDL_SCANCODE_DOWN}, 0x0060, "80808080"},
        {{SDL_SCANCODE_Z}, 0x4000, "80808080"},
        {{SDL_SCANCODE_RETURN}, 0x4000, "80808080"},
        {{SDL_SCANCODE_X, SDL_SCANCODE_C, SDL_SCANCODE_V}, 0xB000, "80808080"},
        {{SDL_SCANCODE_Q, SDL_SCANCODE_E, SDL_SCANCODE_1, SDL_SCANCODE_3}, 0x0F00, "80808080"},
        {{SDL_SCANCODE_B, SDL_SCANCODE_N, SDL_SCANCODE_SPACE, SDL_SCANCODE_TAB}, 0x000F, "80808080"},
        {{SDL_SCANCODE_T, SDL_SCANCODE_H}, 0, "FF008080"},
        {{SDL_SCANCODE_K, SDL_SCANCODE_J}, 0, "808000FF"},
        // Opposite directions cancel; a key of no row presses nothing.
        {{SDL_SCANCODE_F, SDL_SCANCODE_H, SDL_SCANCODE_I, SDL_SCANCODE_K}, 0, "80808080"},
        {{SDL_SCANCODE_P}, 0, "80808080"},
    };
    for (const auto& c : k_cases) {
        const auto got = held(c.keys);
        EXPECT_EQ(got.first, c.mask) << "0x" << std::hex << c.mask;
        EXPECT_EQ(got.second, c.sticks) << "0x" << std::hex << c.mask;
    }
    EXPECT_FALSE(key_pad_event(&pad, map, SDL_SCANCODE_P, true));
    EXPECT_FALSE(key_pad_event(&pad, map, -1, true));
    EXPECT_FALSE(key_pad_event(&pad, map, k_key_scancodes, true));
}

TEST_F(KeyMap, ARowReleasedByOneOfItsKeysIsUp) {
    key_pad_event(&pad, map, SDL_SCANCODE_Z, true);
    key_pad_event(&pad, map, SDL_SCANCODE_RETURN, true);
    key_pad_event(&pad, map, SDL_SCANCODE_RETURN, false);
    uint16_t mask;
    uint8_t s[4];
    key_pad_state(pad, &mask, s);
    EXPECT_EQ(mask, 0u);
}

// --set KEY=VALUE takes SDL's key names, comma-separated, any case; the
// map follows the stored row, and a name SDL does not know is refused.
TEST_F(KeyMap, TheSettingsRowsChangeTheMap) {
    std::string error;
    ASSERT_TRUE(settings_card_set("key.cross=k, Keypad 2", &error)) << error;
    key_map_load(&map);
    EXPECT_EQ(held({SDL_SCANCODE_K}).first, 0x4000);
    EXPECT_EQ(held({SDL_SCANCODE_KP_2}).first, 0x4000);
    EXPECT_EQ(held({SDL_SCANCODE_Z}).first, 0);
    // K was the right stick's down as well: the first row that names a key
    // takes it.
    EXPECT_EQ(held({SDL_SCANCODE_K}).second, "80808080");
    const struct {
        const char* assignment;
        const char* error;
    } k_refused[] = {
        {"telvoro.key.cross=Nokey", "telvoro.key.cross: no key named \"Nokey\""},
        {"key.start=Space,,Tab", "telvoro.key.start: an empty key name"},
        {"key.select=", "telvoro.key.select: an empty key name"},
    };
    for (const auto& c : k_refused) {
        EXPECT_FALSE(settings_card_set(c.assignment, &error)) << c.assignment;
        EXPECT_EQ(error, c.error);
    }
    char buf[64];
    EXPECT_STREQ(launcher_pref_text("telvoro.key.start", buf, sizeof buf, ""), "Space");
}

// A row stored by hand that no longer parses keeps its default.
TEST_F(KeyMap, ABrokenStoredRowKeepsItsDefault) {
    host_prefs_set_string("telvoro.key.cross", "Nokey");
    key_map_load(&map);
    EXPECT_EQ(held({SDL_SCANCODE_Z}).first, 0x4000);
}

TEST_F(KeyMap, TheCardShowsOneRowPerButton) {
    const settings_row* row = settings_row_for_key("telvoro.key.up");
    ASSERT_NE(row, nullptr);
    EXPECT_STREQ(row->section_en, "Keyboard");
    EXPECT_EQ(settings_row_value_label(*row), "Up, W");
    for (const key_row& k : g_key_rows) EXPECT_NE(settings_row_for_key(k.pref), nullptr) << k.pref;
}

}  // namespace
