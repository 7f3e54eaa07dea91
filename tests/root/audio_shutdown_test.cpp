// The frame clock's shutdown stops a live cellAudio mixer and closes its
// device, after which a guest quit finds audio already shut down.
#include <gtest/gtest.h>

#include <atomic>

#include "kit.h"
#include "root/composition_root.h"
#include "runtime/core/frame_clock.h"
#include "runtime/core/hle_registry.h"
#include "runtime/hle/audio/cellAudio.h"

uint64_t cellAudioInit(PS3_HLE_PARAMS);
uint64_t cellAudioPortOpen(PS3_HLE_PARAMS);

static const bool s_composed = (kestrune_compose(), true);

TEST(AudioShutdown, TheFrameClockStopsALiveMixer) {
    kt::guest_memory_init();
    kt::set_switch("SDL_AUDIODRIVER", "dummy");
    kt::StdCapture out(1);
    ASSERT_EQ(cellAudioInit(0, 0, 0, 0, 0, 0, 0, 0), 0u);
    ASSERT_TRUE(out.wait_for("[cellAudio] Mixing thread started"));
    std::atomic<uint32_t> stop{1};
    frame_clock_run(frame_clock_services_in_force(), &stop);
    const std::string text = out.take();
    EXPECT_NE(text.find("[cellAudio] Quit()\n[cellAudio] Mixing thread stopped"), std::string::npos) << text;
    EXPECT_EQ(cellAudioQuit(), 0x80310703u);
}
