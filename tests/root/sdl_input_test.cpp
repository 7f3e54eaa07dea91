// SDL's keyboard and mouse events reach cellKb and cellMouse port 0.
#include <gtest/gtest.h>

#include <SDL.h>

#include "app/sdl_input.h"
#include "kit.h"
#include "runtime/core/hle_registry.h"

// Each test initialises one guest device, queues made-up SDL events, pumps once and reads the
// reply from guest memory at k_data. The fixture starts SDL's event subsystem first, since the
// queue depends on it. No window or real device takes part.
uint64_t cellKbInit(PS3_HLE_PARAMS);
uint64_t cellKbGetData(PS3_HLE_PARAMS);
uint64_t cellMouseInit(PS3_HLE_PARAMS);
uint64_t cellMouseGetData(PS3_HLE_PARAMS);

namespace {

constexpr uint32_t k_data = 0x01000000;

class SdlInput : public kt::GuestMemoryTest {
protected:
    void SetUp() override { ASSERT_EQ(SDL_InitSubSystem(SDL_INIT_EVENTS), 0) << SDL_GetError(); }
    void TearDown() override { SDL_QuitSubSystem(SDL_INIT_EVENTS); }
    void push_key(SDL_Scancode code, bool down) {
        SDL_Event e{};
        e.type = down ? SDL_KEYDOWN : SDL_KEYUP;
        e.key.state = down ? SDL_PRESSED : SDL_RELEASED;
        e.key.keysym.scancode = code;
        // The modifier is set on the event itself, since pushed events do not pass through SDL's
        // own keyboard handling.
        e.key.keysym.mod = KMOD_LSHIFT;
        ASSERT_EQ(SDL_PushEvent(&e), 1) << SDL_GetError();
    }
};

TEST_F(SdlInput, ShiftedKeyDownReadsAsCapitalLetter) {
    ASSERT_EQ(cellKbInit(1, 0, 0, 0, 0, 0, 0, 0), 0u);
    push_key(SDL_SCANCODE_LSHIFT, true);
    push_key(SDL_SCANCODE_A, true);
    // An event that is not input, to show below that the pump leaves it queued.
    SDL_Event other{};
    other.type = SDL_USEREVENT;
    ASSERT_EQ(SDL_PushEvent(&other), 1);
    sdl_input_pump();
    ASSERT_EQ(cellKbGetData(0, k_data, 0, 0, 0, 0, 0, 0), 0u);
    EXPECT_EQ(kt::peek32(k_data + 4), 0x02u);
    ASSERT_EQ(kt::peek32(k_data + 8), 2u);
    EXPECT_EQ(kt::peek16(k_data + 12), 'A');
    // Other kinds of event stay in the queue.
    SDL_Event left{};
    EXPECT_EQ(SDL_PeepEvents(&left, 1, SDL_GETEVENT, SDL_USEREVENT, SDL_USEREVENT), 1);
}

TEST_F(SdlInput, MouseMotionButtonsAndWheel) {
    ASSERT_EQ(cellMouseInit(1, 0, 0, 0, 0, 0, 0, 0), 0u);
    SDL_Event e{};
    e.type = SDL_MOUSEMOTION;
    e.motion.xrel = 5;
    e.motion.yrel = -2;
    SDL_PushEvent(&e);
    // SDL_Event is a union, so it is cleared before reuse or the motion fields would show through.
    e = SDL_Event{};
    e.type = SDL_MOUSEBUTTONDOWN;
    e.button.button = SDL_BUTTON_RIGHT;
    SDL_PushEvent(&e);
    e = SDL_Event{};
    e.type = SDL_MOUSEWHEEL;
    e.wheel.y = 1;
    SDL_PushEvent(&e);
    sdl_input_pump();
    ASSERT_EQ(cellMouseGetData(0, k_data, 0, 0, 0, 0, 0, 0), 0u);
    // One read covers all three events. The -2 appears as the byte 0xFE, and the explicit length
    // keeps the zero bytes.
    EXPECT_EQ(kt::peek_bytes(k_data, 8), std::string("\x01\x02\x05\xFE\x01\0\0\0", 8));
}

}  // namespace
