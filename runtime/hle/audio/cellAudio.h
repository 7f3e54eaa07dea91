// cellAudio's host-side services: shutdown, the host-stall marks, the mute
// switch, and the output the mixing thread runs on.
#pragma once

#include <cstdint>

// Stops the mixing thread and closes the host device, then closes every port
// and notify slot. CELL_AUDIO_ERROR_NOT_INIT when audio was not initialised,
// or when another caller (a guest quit and the frame clock's, at once) has
// already claimed the shutdown.
uint32_t cellAudioQuit(void);

// The bracket around a long host stall: Begin stores the host's monotonic
// time (in the output's clock) as the stall's start and returns it; End
// clears it and returns `start` unchanged. While a stall of 1/30 s to 10 s
// is marked the mixer plays silence and leaves the game's ports alone.
uint64_t cellAudioHostStallBegin(void);
uint64_t cellAudioHostStallEnd(uint64_t start);

// The host mute switch: while on, the device receives silence and the game's
// audio clock goes on. Until it is set, PS3_MUTE (a non-zero number) decides.
void telvoro_ios_set_mute(int on);
int telvoro_ios_is_muted(void);

// What the mixing thread plays into and paces itself by. Times are
// nanoseconds of one monotonic clock. With none installed: the host's
// monotonic clock with absolute sleeps, and the SDL2 playback device.
struct audio_output {
    void* user;
    uint64_t (*now_ns)(void* user);
    void (*sleep_until_ns)(void* user, uint64_t deadline_ns);
    int (*open)(void* user);  // 1 when a device is open
    void (*queue)(void* user, const void* frames, uint32_t bytes);
    uint32_t (*queued_bytes)(void* user);
    void (*close)(void* user);
};

// Installs the output that the next cellAudioInit takes (null: the default).
void audio_output_install(const audio_output* out);

// The mixer's frame of work, exposed for the benchmarks: one normal block
// (every started port consumed and its read index stored, the downmix, the
// limiter and the fades) into `lr`, 256 interleaved stereo frames. Returns 1
// when the block is silent.
int audio_mix_normal_block(float* lr);

// The block size, and where port p's ring (and 1 MiB above it, its read
// index) lies: AUDIO_PORT_RING_BASE + p x AUDIO_PORT_WINDOW.
constexpr uint32_t AUDIO_BLOCK_FRAMES = 256;
constexpr uint32_t AUDIO_PORT_RING_BASE = 0x58000000u;
constexpr uint32_t AUDIO_PORT_WINDOW = 0x200000u;
