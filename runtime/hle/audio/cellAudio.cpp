// The cellAudio firmware library: eight ports whose rings the game fills in
// guest memory, notify slots keyed to lv2 event queues, and the mixing
// thread that plays the console's audio hardware: every 256 frames of
// 48,000 Hz it consumes one block of each started port, downmixes, limits
// and de-clicks them into one stereo block for the host device, advances
// the read indexes and notifies the game.
#include "runtime/hle/audio/cellAudio.h"

#include <SDL.h>
#include <pthread.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "platform/host_signal_stack.h"
#include "runtime/core/cell_result.h"
#include "runtime/core/hle_registry.h"
#include "runtime/core/host_clock.h"
#include "runtime/core/switches.h"
#include "runtime/core/vm.h"
#include "runtime/core/vm_access.h"
#include "runtime/lv2/sys_event.h"

// Two sides meet in the port table and the notify slots, both under s_audio_mutex. The game's
// calls open, start, query and close ports; the mixing thread takes one block per turn from each
// started port, limits the sum, queues it to the output and then pushes an event to the registered
// queues. cellAudioInit must come first: it picks the output, resets the mixer state and starts
// the thread, and cellAudioQuit stops the thread before it closes the device and clears the
// tables. The mixer is paced by the output's clock, not by the device, so ports are consumed even
// when no device could be opened.
#define PS3_HLE_LIBRARY "cellAudio"

namespace {

struct audio_port {
    uint32_t in_use;
    uint32_t started;
    uint64_t channels;
    uint64_t blocks;
    // cellAudioPortOpen leaves this at 0, which consume_port takes as full volume.
    float level;
    // Host address of the ring; ring_ea is the guest address of the same memory.
    uint8_t* ring;
    uint32_t ring_size;
    // Counts blocks since the port was opened and does not wrap at the ring size. Tags and
    // timestamps are built on it; the game's index word gets it modulo blocks.
    uint64_t read_counter;
    uint64_t ring_ea;
    uint64_t index_ea;
};

struct audio_notify_slot {
    uint32_t in_use;
    uint64_t key;
};

constexpr uint32_t PORTS = 8;
constexpr uint32_t SLOTS = 8;
constexpr uint32_t BLOCK_BYTES = AUDIO_BLOCK_FRAMES * 2 * sizeof(float);  // one stereo block
// The read index lies 1 MB into the port's window. The largest ring, 8 channels by 32 blocks by
// 256 frames by 4 bytes, is 262,144 bytes, so it cannot reach the index.
constexpr uint64_t INDEX_OFFSET = 0x100000;
// 2560 frames are ten blocks, about 53 ms of queued sound.
constexpr uint32_t THROTTLE_FRAMES = 2560;

audio_port s_ports[PORTS];
// Set at the first block with data, so that the silence before a game's first sound is not counted
// as an underrun.
uint8_t s_port_ever_had_pcm[PORTS];
uint32_t s_port_underrun_streak[PORTS];
std::atomic<uint8_t> s_port_unplayed_reported[PORTS];
audio_notify_slot s_notify_queues[SLOTS];
// Not reset by cellAudioInit or cellAudioQuit, so a later session hands out new keys.
std::atomic<uint64_t> s_next_key{0x8000000000000001ull};

std::atomic<uint8_t> s_audio_initialized{0};
uint64_t s_audio_start_us;
uint8_t s_device_open;
pthread_t s_mix_thread;
std::atomic<uint32_t> s_mix_thread_running{0};
// Set only when pthread_create succeeded; cellAudioQuit joins the thread only then.
uint8_t s_mix_thread_live;
std::mutex s_audio_mutex;
// Serialises initialisation against a shutdown in progress, so a new mixer
// never starts while the old one is being joined.
std::mutex s_audio_life_lock;

// The mixer's state; only the mixing thread (or a benchmark holding no
// thread) touches it after initialisation.
float s_mix_buffer[AUDIO_BLOCK_FRAMES * 2];
// Carried from block to block, so the limiter's recovery runs on smoothly across block borders.
float s_lim_gain = 1.0f;
float s_prev_mix_lr[2];
// Whether the previous block was silent or a stall block; the next block with sound is then faded
// in.
uint8_t s_prev_mix_muted;
uint64_t s_debug_mix_seq;
const uint8_t s_silence[BLOCK_BYTES] = {};

// Time at which the current host stall began, on the output's clock; 0 when there is none.
std::atomic<uint64_t> s_host_stall_start{0};
// Written by the shell's thread, read by the mixer once per block.
std::atomic<int> s_ios_audio_mute{-1};

// The fade ramps: out from 63/64 to 0 over 64 frames, in from 1/32 to 1 over 32.
struct ramps {
    float out[64];
    float in[32];
    ramps() {
        for (int i = 0; i < 64; i++) out[i] = (float)(63 - i) / 64.0f;
        for (int i = 0; i < 32; i++) in[i] = (float)(i + 1) / 32.0f;
    }
};
const ramps s_ramps;

// The default output: the host's monotonic clock and SDL2's queue.
SDL_AudioDeviceID s_sdl_audio_dev;

uint64_t mono_now(void*) { return ps3_mono_ns(); }
void mono_sleep_until(void*, uint64_t deadline) { ps3_sleep_until_ns(deadline); }

int sdl_open(void*) {
    if (!SDL_WasInit(SDL_INIT_AUDIO) && SDL_InitSubSystem(SDL_INIT_AUDIO) != 0) {
        printf("[cellAudio] SDL audio init failed: %s\n", SDL_GetError());
        printf("[cellAudio] WARNING: Audio backend init failed, continuing silently\n");
        return 0;
    }
    SDL_AudioSpec want{}, have{};
    want.freq = 48000;
    want.format = AUDIO_F32LSB;
    want.channels = 2;
    want.samples = AUDIO_BLOCK_FRAMES;
    // Without a callback SDL works in queue mode, which SDL_QueueAudio needs.
    want.callback = nullptr;
    // The 0 for allowed changes makes SDL convert to the wanted format itself, so what the device
    // really uses does not matter to the mixer.
    s_sdl_audio_dev = SDL_OpenAudioDevice(nullptr, 0, &want, &have, 0);
    if (s_sdl_audio_dev == 0) {
        printf("[cellAudio] SDL_OpenAudioDevice failed: %s\n", SDL_GetError());
        printf("[cellAudio] WARNING: Audio backend init failed, continuing silently\n");
        return 0;
    }
    // SDL opens devices paused; without this the queue would fill and nothing would play.
    SDL_PauseAudioDevice(s_sdl_audio_dev, 0);
    return 1;
}

void sdl_queue(void*, const void* frames, uint32_t bytes) { SDL_QueueAudio(s_sdl_audio_dev, frames, bytes); }
uint32_t sdl_queued(void*) { return SDL_GetQueuedAudioSize(s_sdl_audio_dev); }
void sdl_close(void*) {
    SDL_CloseAudioDevice(s_sdl_audio_dev);
    s_sdl_audio_dev = 0;
}

const audio_output s_sdl_output = {nullptr, mono_now, mono_sleep_until, sdl_open, sdl_queue, sdl_queued, sdl_close};
// What the next cellAudioInit will use. A running mixer keeps the one in s_out, so an install in
// mid-session does not change its device or clock.
const audio_output* s_installed_output = &s_sdl_output;
// The output of the running mixer, taken at initialisation.
const audio_output* s_out = &s_sdl_output;

bool initialized() { return s_audio_initialized.load(std::memory_order_acquire) != 0; }

// A guest out-address the call may write: non-zero and inside guest memory.
bool out_ok(uint32_t ea, uint32_t len) { return ea != 0 && vm_host_range(ea, len) != nullptr; }

float be_float(const uint8_t* p) {
    uint32_t w;
    memcpy(&w, p, 4);
    // Swapped as an integer and then copied, so that the unswapped bit pattern does not pass
    // through a float.
    w = vm_bswap32(w);
    float f;
    memcpy(&f, &w, 4);
    return f;
}

bool mute_now() {
    int m = s_ios_audio_mute.load(std::memory_order_relaxed);
    // Any other value means undecided: PS3_MUTE then settles it, unless telvoro_ios_set_mute has
    // already done so.
    if (m == 0 || m == 1) return m == 1;
    m = ps3_env_i64("PS3_MUTE", 0) != 0 ? 1 : 0;
    s_ios_audio_mute.store(m, std::memory_order_relaxed);
    return m == 1;
}

// AUDIO_DEBUG: on when set, not empty and not exactly "0"; read once.
bool audio_debug() {
    static const bool on = [] {
        const char* v = ps3_env_text("AUDIO_DEBUG");
        return v && *v && strcmp(v, "0") != 0;
    }();
    return on;
}

// Milliseconds since initialisation, for the diagnostic lines.
unsigned long long debug_ms() {
    return (unsigned long long)(s_out->now_ns(s_out->user) / 1000000ull - s_audio_start_us / 1000ull);
}

// The guest's samples that cannot be sound: not a number, infinite, or
// beyond +-4.0; one line per port block that has any.
void debug_bad_pcm(uint32_t p, const uint8_t* block, uint64_t ch, uint32_t slot) {
    uint32_t nan = 0, inf = 0, extreme = 0;
    float max = 0.0f;
    for (uint32_t i = 0; i < ch * AUDIO_BLOCK_FRAMES; i++) {
        uint32_t w;
        memcpy(&w, block + 4 * i, 4);
        // With the sign bit cleared, the bits order like magnitudes: 0x7F800000 is infinity and
        // anything above it is not a number.
        w = vm_bswap32(w) & 0x7FFFFFFFu;
        float v;
        memcpy(&v, &w, 4);
        if (w > 0x7F800000u) nan++;
        else if (w == 0x7F800000u) inf++;
        else if (v > 4.0f) extreme++;
        if (w < 0x7F800000u && v > max) max = v;
    }
    if (nan || inf || extreme)
        fprintf(stderr, "[AUDIO_DEBUG] t=%llums blk=%llu port=%d slot=%u/%u guest_BAD_PCM nan=%u inf=%u extreme=%u max=%.4f\n",
                debug_ms(), (unsigned long long)s_debug_mix_seq, (int)p, slot, (uint32_t)s_ports[p].blocks, nan, inf,
                extreme, max);
}

// Whether any word of ring block `slot` is not zero.
bool block_has_data(const audio_port& pt, uint64_t slot) {
    const uint8_t* b = pt.ring + slot * pt.channels * 1024;
    for (uint64_t off = 0; off < pt.channels * 1024; off += 4) {
        // No byte swap is needed to tell zero from non-zero. Unlike peak_line this keeps the sign
        // bit, so a negative zero counts as data.
        uint32_t w;
        memcpy(&w, b + off, 4);
        if (w) return true;
    }
    return false;
}

// AUDIO_PEAK: the ring's blocks that hold sound, one character each.
void peak_line(uint32_t p) {
    static ps3_cap s_every;
    if (!ps3_cap_every(&s_every, 400)) return;
    const audio_port& pt = s_ports[p];
    char marks[33];
    uint32_t n = pt.blocks < 32 ? (uint32_t)pt.blocks : 32;
    for (uint32_t b = 0; b < n; b++) {
        const uint8_t* blk = pt.ring + b * pt.channels * 1024;
        bool any = false;
        // One sample in 16 is looked at to keep this cheap, so a dot means that none was found,
        // not that the whole block is zero.
        for (uint64_t i = 0; i < pt.channels * AUDIO_BLOCK_FRAMES && !any; i += 16) {
            uint32_t w;
            memcpy(&w, blk + 4 * i, 4);
            any = (w & 0x7FFFFFFFu) != 0;
        }
        marks[b] = any ? '#' : '.';
    }
    marks[n] = '\0';
    fprintf(stderr, "[audio-ring] port %d ridx=%llu blk=%u ring=[%s]\n", (int)p,
            (unsigned long long)(pt.read_counter % pt.blocks), (uint32_t)(pt.read_counter % pt.blocks), marks);
}

// An open port that was never started but whose ring holds sound: the game
// forgot its PortStart. Once per port number per process.
void check_unplayed(uint32_t p) {
    if (s_port_unplayed_reported[p].load(std::memory_order_relaxed)) return;
    const audio_port& pt = s_ports[p];
    if (!pt.ring) return;
    // Looks at one word in every 256 bytes; this runs for each open, unstarted port in each mixed
    // block until it has reported.
    for (uint32_t off = 0; off + 4 <= pt.ring_size; off += 64 * 4) {
        uint32_t w;
        memcpy(&w, pt.ring + off, 4);
        if (w != 0) {
            if (!s_port_unplayed_reported[p].exchange(1))
                printf("[cellAudio] port %d HAS DATA but never started -- game withheld PortStart\n", (int)p);
            return;
        }
    }
}

// Adds one block of a started port to the mix, zeroes it in the ring and
// advances the read index.
void consume_port(uint32_t p, float* mix) {
    // Runs with s_audio_mutex held, so the port cannot be closed or reopened halfway through the
    // block.
    audio_port& pt = s_ports[p];
    // 0 or less counts as full volume and anything above 1 is cut to 1.
    const float level = pt.level > 0.0f ? (pt.level > 1.0f ? 1.0f : pt.level) : 1.0f;
    const uint64_t ch = pt.channels;
    const uint32_t slot = (uint32_t)(pt.read_counter % pt.blocks);
    uint8_t* block = pt.ring + slot * ch * 1024;
    static const bool peak = PS3_SWITCH("AUDIO_PEAK");
    if (peak) peak_line(p);
    const bool debug = audio_debug();
    if (debug) debug_bad_pcm(p, block, ch, slot);
    // Gathers the raw bits of the whole block while mixing, which tells an empty block from a
    // filled one without a second pass.
    uint32_t any = 0;
    const uint8_t* fr = block;
    if (ch == 2) {
        for (uint32_t f = 0; f < AUDIO_BLOCK_FRAMES; f++, fr += 8) {
            uint32_t w[2];
            memcpy(w, fr, 8);
            any |= w[0] | w[1];
            mix[2 * f] += level * be_float(fr);
            mix[2 * f + 1] += level * be_float(fr + 4);
        }
    } else {
        for (uint32_t f = 0; f < AUDIO_BLOCK_FRAMES; f++, fr += 32) {
            uint32_t w[8];
            memcpy(w, fr, 32);
            any |= w[0] | w[1] | w[2] | w[3] | w[4] | w[5] | w[6] | w[7];
            // Samples 2 and 3 of a frame go to both sides alike; 0, 4 and 6 go left, and 1, 5 and
            // 7 go right. The weights add up to 2.55 a side, so a loud eight-channel block can
            // pass 1.0 and relies on the limiter.
            const float centre = 0.6f * be_float(fr + 8) + 0.35f * be_float(fr + 12);
            mix[2 * f] +=
                level * (0.85f * be_float(fr) + centre + 0.45f * be_float(fr + 16) + 0.3f * be_float(fr + 24));
            mix[2 * f + 1] +=
                level * (0.85f * be_float(fr + 4) + centre + 0.45f * be_float(fr + 20) + 0.3f * be_float(fr + 28));
        }
    }
    uint32_t& streak = s_port_underrun_streak[p];
    if (any) {
        if (debug && streak)
            fprintf(stderr,
                    "[AUDIO_DEBUG] t=%llums blk=%llu port=%d ring_underrun RECOVERED after %u zero blocks (%.1fms) "
                    "slot=%u/%u ridx=%llu\n",
                    debug_ms(), (unsigned long long)s_debug_mix_seq, (int)p, streak, streak * 256 / 48.0, slot,
                    (uint32_t)pt.blocks, (unsigned long long)pt.read_counter);
        s_port_ever_had_pcm[p] = 1;
        streak = 0;
    } else if (s_port_ever_had_pcm[p]) {
        streak++;
        // The game is late: the block after this one shows whether it is
        // catching up; prev_late, whether the block before was empty too.
        if (debug && (streak & (streak - 1)) == 0)
            fprintf(stderr,
                    "[AUDIO_DEBUG] t=%llums blk=%llu port=%d ring_UNDERRUN streak=%u slot=%u/%u ridx=%llu "
                    "next_ready=%d prev_late=%d\n",
                    debug_ms(), (unsigned long long)s_debug_mix_seq, (int)p, streak, slot, (uint32_t)pt.blocks,
                    (unsigned long long)pt.read_counter, block_has_data(pt, (slot + 1) % pt.blocks) ? 1 : 0,
                    streak > 1 ? 1 : 0);
    }
    // Without the zeroing, a late game would have its old block played again one ring later, and
    // the underrun test above would not see that it is late.
    memset(block, 0, ch * 1024);
    pt.read_counter++;
    // The index moves only after the block is cleared. The other way round, the game could refill
    // the freed block and have its new sound wiped. At 8 blocks, counter 8 is published as 0.
    vm_hle_write64((uint32_t)pt.index_ea, pt.read_counter % pt.blocks);
}

// Clears the mix and fades the previous block's last frame out over its
// first 64 frames.
void fade_out_from_prev(float* mix) {
    // Only the first 64 frames are written; both callers have zeroed the whole mix before.
    for (int i = 0; i < 64; i++) {
        mix[2 * i] = s_prev_mix_lr[0] * s_ramps.out[i];
        mix[2 * i + 1] = s_prev_mix_lr[1] * s_ramps.out[i];
    }
    // Cleared so that the fade plays once; a second silent block in a row comes out as plain
    // zeros.
    s_prev_mix_lr[0] = s_prev_mix_lr[1] = 0.0f;
}

// The limiter and the de-click; 1 when the block is silent.
// The pre-limiter mix that is not sound, and the limiter at work.
void debug_mix(const float* mix) {
    uint32_t nan = 0, inf = 0, extreme = 0;
    float peak = 0.0f;
    for (uint32_t i = 0; i < AUDIO_BLOCK_FRAMES * 2; i++) {
        const float a = fabsf(mix[i]);
        if (a != a) nan++;
        else if (a == INFINITY) inf++;
        else {
            if (a > 4.0f) extreme++;
            if (a > peak) peak = a;
        }
    }
    if (nan || inf || extreme)
        fprintf(stderr, "[AUDIO_DEBUG] t=%llums blk=%llu mix_BAD_OUT nan=%u inf=%u extreme=%u pre_peak=%.4f\n",
                debug_ms(), (unsigned long long)s_debug_mix_seq, nan, inf, extreme, peak);
    // The gain shown is the one left by the previous block, since the limiter has not yet run on
    // this one.
    if (peak > 1.25f)
        fprintf(stderr, "[AUDIO_DEBUG] t=%llums blk=%llu LIM_ACTIVE pre_peak=%.4f gain=%.3f\n", debug_ms(),
                (unsigned long long)s_debug_mix_seq, peak, s_lim_gain);
}

// Limits the mix in place and joins it to the previous block without a click: a fade-out when
// sound stops, a fade-in when it returns. It also answers 1 for a silent block that carries the
// fade-out tail.
int limit_and_declick(float* mix) {
    if (audio_debug()) debug_mix(mix);
    float g = s_lim_gain;
    bool silent = true;
    for (uint32_t f = 0; f < AUDIO_BLOCK_FRAMES; f++) {
        float s[2] = {mix[2 * f], mix[2 * f + 1]};
        for (float& v : s) {
            uint32_t bits;
            memcpy(&bits, &v, 4);
            // An exponent of all ones is infinity or not a number. Such a sample becomes 0 before
            // the peak is taken, so that it reaches neither the gain nor the device.
            if ((bits & 0x7FFFFFFFu) >= 0x7F800000u) v = 0.0f;
            if (v != 0.0f) silent = false;
        }
        const float peak = fabsf(s[0]) > fabsf(s[1]) ? fabsf(s[0]) : fabsf(s[1]);
        // One gain for both sides, from the louder one, so the stereo balance holds. A peak of
        // 1.84 asks for 0.92 / 1.84 = 0.5.
        const float target = peak > 0.92f ? 0.92f / peak : 1.0f;
        // Falls fast and recovers slowly. From gain 1.0 with target 0.5, the first frame gives
        // 0.825 and the second about 0.711; on the way back only 0.0004 of the remaining gap
        // closes per frame, a time constant of about 52 ms.
        if (target < g) g += (target - g) * 0.35f;
        else g += (1.0f - g) * 0.0004f;
        for (int i = 0; i < 2; i++) {
            const float v = s[i] * g;
            // Catches what the gain has not yet pulled down: in that first frame 1.84 * 0.825 is
            // about 1.52 and is cut to 0.995.
            mix[2 * f + i] = v > 0.995f ? 0.995f : v < -0.995f ? -0.995f : v;
        }
    }
    s_lim_gain = g;
    if (silent) {
        memset(mix, 0, BLOCK_BYTES);
        if (s_prev_mix_lr[0] != 0.0f || s_prev_mix_lr[1] != 0.0f) fade_out_from_prev(mix);
        s_prev_mix_muted = 1;
        return 1;
    }
    if (s_prev_mix_muted) {
        for (int i = 0; i < 32; i++) {
            mix[2 * i] *= s_ramps.in[i];
            mix[2 * i + 1] *= s_ramps.in[i];
        }
        s_prev_mix_muted = 0;
    }
    // Taken after the limiter and the fade-in, so that a later fade-out starts from the level that
    // was really queued.
    s_prev_mix_lr[0] = mix[2 * (AUDIO_BLOCK_FRAMES - 1)];
    s_prev_mix_lr[1] = mix[2 * (AUDIO_BLOCK_FRAMES - 1) + 1];
    return 0;
}

// Used instead of mixing while the host stalls. The ports are not read and their indexes stand
// still, so the game's sound resumes where it stopped. The first such block fades out the last
// sound.
void stall_block(float* mix) {
    memset(mix, 0, BLOCK_BYTES);
    fade_out_from_prev(mix);
    s_prev_mix_muted = 1;
}

void notify_queues() {
    uint64_t keys[SLOTS];
    uint32_t n = 0;
    {
        // The keys are copied so that the event calls below run without the mutex held.
        std::lock_guard<std::mutex> g(s_audio_mutex);
        for (const audio_notify_slot& s : s_notify_queues)
            if (s.in_use) keys[n++] = s.key;
    }
    for (uint32_t i = 0; i < n; i++) {
        // Looked up anew for each block, so a key whose queue does not exist at the moment is
        // skipped and works once the queue is there.
        const uint32_t id = sys_event_find_queue_by_key(keys[i]);
        if (id) sys_event_queue_push_by_id(id, keys[i], 0, 0, 0);
    }
}

void* audio_mix_thread_func(void*) {
    host_signal_stack_install();
    printf("[cellAudio] Mixing thread started\n");
    const audio_output* o = s_out;
    const uint64_t period = 16000000ull / 3;  // 256 frames at 48,000 Hz
    // A pause counts as a stall from about 33 ms on, so short ones are mixed through. After 10
    // seconds normal mixing resumes even if cellAudioHostStallEnd has not been called.
    const uint64_t stall_lo = 1000000000ull / 30, stall_hi = 10000000000ull;
    // Four periods, about 21 ms, is the most the mixer may lag before it gives up catching up.
    const uint64_t report_every = 2000000000ull, resync = 4 * period;
    uint64_t deadline = o->now_ns(o->user);
    uint64_t last_report = deadline;
    uint32_t lo = 0xFFFFFFFFu, hi = 0, held = 0, throttled = 0;
    while (s_mix_thread_running.load(std::memory_order_acquire)) {
        const uint64_t now = o->now_ns(o->user);
        const uint64_t st = s_host_stall_start.load(std::memory_order_acquire);
        // The test st <= now guards the unsigned subtraction: a stall stamped just after now was
        // read would otherwise look enormously long.
        const bool stall = st != 0 && st <= now && now - st >= stall_lo && now - st < stall_hi;
        if (stall) {
            stall_block(s_mix_buffer);
            held++;
        } else {
            audio_mix_normal_block(s_mix_buffer);
        }
        // Muting queues silence of the same size, so the backlog and the pace stay as they are and
        // the game notices no difference.
        if (s_device_open) o->queue(o->user, mute_now() ? (const void*)s_silence : s_mix_buffer, BLOCK_BYTES);
        // No events during a stall, since no block was consumed for the game to replace.
        if (!stall) notify_queues();

        // Eight bytes make one stereo frame of floats. Without a device the backlog is 0, so the
        // throttle does not act and the clock alone sets the pace.
        const uint32_t backlog = s_device_open ? o->queued_bytes(o->user) / 8 : 0;
        if (backlog < lo) lo = backlog;
        if (backlog > hi) hi = backlog;
        if (backlog > THROTTLE_FRAMES) throttled++;
        if (now - last_report >= report_every) {
            fprintf(stderr, "[AV] queue_ms=%.1f..%.1f held_ms=%.1f throttle_blocks=%u\n", lo / 48.0, hi / 48.0,
                    held * 256 / 48.0, throttled);
            last_report = now;
            lo = 0xFFFFFFFFu;
            hi = held = throttled = 0;
        }

        // Deadlines follow from the last deadline, not from the current time, so small delays do
        // not add up. With too much queued, the mixer waits one period more and lets the device
        // drain.
        const uint64_t next = deadline + period + (backlog > THROTTLE_FRAMES ? period : 0);
        const uint64_t later = o->now_ns(o->user);
        // Less than four periods late, the mixer skips the sleep and catches up block by block.
        // Later than that it starts afresh from now, which avoids a burst of blocks after a long
        // pause.
        deadline = later > next + resync ? later : next;
        if (deadline > later) o->sleep_until_ns(o->user, deadline);
    }
    printf("[cellAudio] Mixing thread stopped\n");
    return nullptr;
}

}  // namespace

int audio_mix_normal_block(float* mix) {
    s_debug_mix_seq++;
    memset(mix, 0, BLOCK_BYTES);
    {
        // Held for the mixing of all ports, so a port call from the game waits for the block to
        // finish. The limiter works outside it, on state that belongs to the mixer.
        std::lock_guard<std::mutex> g(s_audio_mutex);
        for (uint32_t p = 0; p < PORTS; p++) {
            const audio_port& pt = s_ports[p];
            if (!pt.in_use) continue;
            if (!pt.started) check_unplayed(p);
            else if (pt.ring) consume_port(p, mix);
        }
    }
    return limit_and_declick(mix);
}

void audio_output_install(const audio_output* out) { s_installed_output = out ? out : &s_sdl_output; }

uint64_t cellAudioHostStallBegin(void) {
    // Uses the clock of the installed output, which is the one the mixer compares against as long
    // as no other output was installed since cellAudioInit.
    const uint64_t now = s_installed_output->now_ns(s_installed_output->user);
    s_host_stall_start.store(now, std::memory_order_release);
    return now;
}

uint64_t cellAudioHostStallEnd(uint64_t start) {
    s_host_stall_start.store(0, std::memory_order_release);
    return start;
}

void telvoro_ios_set_mute(int on) { s_ios_audio_mute.store(on ? 1 : 0, std::memory_order_relaxed); }
int telvoro_ios_is_muted(void) { return mute_now() ? 1 : 0; }

uint32_t cellAudioQuit(void) {
    printf("[cellAudio] Quit()\n");
    // The one caller that turns the flag off does the shutdown.
    uint8_t on = 1;
    if (!s_audio_initialized.compare_exchange_strong(on, 0, std::memory_order_acq_rel))
        return CELL_AUDIO_ERROR_NOT_INIT;
    std::lock_guard<std::mutex> life(s_audio_life_lock);
    // Must come before the join: the mixer leaves its loop only when it sees this flag at the top
    // of a turn.
    s_mix_thread_running.store(0, std::memory_order_release);
    if (s_mix_thread_live) {
        pthread_join(s_mix_thread, nullptr);
        s_mix_thread_live = 0;
    }
    // Closed only after the join, because the mixer queues to the device until its last turn.
    if (s_device_open) {
        s_out->close(s_out->user);
        s_device_open = 0;
    }
    // Not taken earlier, since the mixer needs this mutex to finish its block; holding it during
    // the join could block both threads for good.
    std::lock_guard<std::mutex> g(s_audio_mutex);
    for (audio_port& pt : s_ports) {
        pt.in_use = pt.started = 0;
        pt.ring = nullptr;
    }
    for (audio_notify_slot& s : s_notify_queues) s = audio_notify_slot{};
    return CELL_OK;
}

uint64_t cellAudioInit(PS3_HLE_PARAMS) {
    if (ps3_env_text("PS3_NO_AUDIO")) {
        printf("[cellAudio] PS3_NO_AUDIO -- reporting audio unavailable\n");
        return CELL_AUDIO_ERROR_NOT_INIT;
    }
    printf("[cellAudio] Init()\n");
    std::lock_guard<std::mutex> life(s_audio_life_lock);
    // Tested under the life lock, so two calls at once cannot both start a mixer.
    if (initialized()) return CELL_AUDIO_ERROR_ALREADY_INIT;
    {
        std::lock_guard<std::mutex> g(s_audio_mutex);
        memset(s_ports, 0, sizeof s_ports);
        memset(s_notify_queues, 0, sizeof s_notify_queues);
        memset(s_port_ever_had_pcm, 0, sizeof s_port_ever_had_pcm);
        memset(s_port_underrun_streak, 0, sizeof s_port_underrun_streak);
    }
    s_lim_gain = 1.0f;
    s_prev_mix_lr[0] = s_prev_mix_lr[1] = 0.0f;
    if (audio_debug()) fprintf(stderr, "[AUDIO_DEBUG] enabled (underruns, mix clipping/NaN, stall_waits drops)\n");
    s_prev_mix_muted = 0;
    s_debug_mix_seq = 0;

    s_out = s_installed_output;
    // Failure to open is not an error for the game: the call still succeeds and the mixer runs,
    // only nothing is queued.
    s_device_open = s_out->open(s_out->user) ? 1 : 0;
    s_audio_start_us = s_out->now_ns(s_out->user) / 1000;
    // Set before the thread exists, because the thread tests it before its first block and would
    // stop at once on 0.
    s_mix_thread_running.store(1, std::memory_order_release);
    if (pthread_create(&s_mix_thread, nullptr, audio_mix_thread_func, nullptr) != 0) {
        s_mix_thread_running.store(0, std::memory_order_release);
        printf("[cellAudio] WARNING: Could not start mixing thread\n");
    } else {
        s_mix_thread_live = 1;
    }
    // Set last, with release ordering, so that other calls answer "not initialised" until the
    // tables, the start time and the thread are in place.
    s_audio_initialized.store(1, std::memory_order_release);
    return CELL_OK;
}

uint64_t hle_cellAudioQuit(PS3_HLE_PARAMS) { return cellAudioQuit(); }

uint64_t cellAudioPortOpen(uint64_t param_ea, uint64_t port_ea, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                           uint64_t) {
    if (!initialized()) return CELL_AUDIO_ERROR_NOT_INIT;
    const uint32_t param = (uint32_t)param_ea, out = (uint32_t)port_ea;
    if (!out_ok(param, 16) || !out_ok(out, 4)) return CELL_AUDIO_ERROR_PARAM;
    const uint64_t ch = vm_read64(param), blocks = vm_read64(param + 8);
    printf("[cellAudio] PortOpen(nChannel=%llu, nBlock=%llu)\n", (unsigned long long)ch, (unsigned long long)blocks);
    // The mixer relies on this check: it treats any channel count other than 2 as 8, and divides
    // by the block count.
    if ((ch != 2 && ch != 8) || (blocks != 8 && blocks != 16 && blocks != 32)) return CELL_AUDIO_ERROR_PARAM;

    std::lock_guard<std::mutex> g(s_audio_mutex);
    uint32_t p = 0;
    while (p < PORTS && s_ports[p].in_use) p++;
    if (p == PORTS) return CELL_AUDIO_ERROR_PORT_FULL;
    s_port_ever_had_pcm[p] = 0;
    s_port_underrun_streak[p] = 0;
    audio_port& pt = s_ports[p];
    // Clears whatever the last user of this port number left, above all the read counter and the
    // started flag.
    pt = audio_port{};
    pt.in_use = 1;
    pt.channels = ch;
    pt.blocks = blocks;
    pt.ring_size = (uint32_t)(ch * blocks * AUDIO_BLOCK_FRAMES * 4);
    // The port's window lies in the guest reservation, which is readable and
    // writable wherever it is backed.
    const uint64_t window = AUDIO_PORT_RING_BASE + (uint64_t)p * AUDIO_PORT_WINDOW;
    uint8_t* ring = vm_host_range(window, AUDIO_PORT_WINDOW);
    if (!ring) {
        // The port was claimed above; giving it back here goes unseen, since the mutex has been
        // held throughout.
        pt.in_use = 0;
        return CELL_AUDIO_ERROR_AUDIOSYSTEM;
    }
    pt.ring = ring;
    memset(ring, 0, pt.ring_size);
    pt.ring_ea = window;
    pt.index_ea = window + INDEX_OFFSET;
    // The index starts at 0 to match the fresh read counter; a reused window may still hold the
    // old port's value.
    vm_hle_write64((uint32_t)pt.index_ea, 0);
    vm_hle_write32(out, p);
    return CELL_OK;
}

namespace {

// The checks that open the port calls: initialised, port 0 to 7, open.
uint32_t port_check(uint64_t port, const char* what) {
    // Callers hold s_audio_mutex, so the answer stays true while they change the port. CELL_OK is
    // 0, which lets them return any other result straight away.
    printf("[cellAudio] %s(port=%u)\n", what, (uint32_t)port);
    if (!initialized()) return CELL_AUDIO_ERROR_NOT_INIT;
    if (port >= PORTS || !s_ports[port].in_use) return CELL_AUDIO_ERROR_PORT_NOT_OPEN;
    return CELL_OK;
}

}  // namespace

uint64_t cellAudioPortClose(uint64_t port, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
    std::lock_guard<std::mutex> g(s_audio_mutex);
    if (uint32_t rc = port_check(port, "PortClose")) return rc;
    // Only the table entry is dropped; the guest memory keeps its contents until the next
    // cellAudioPortOpen clears it. The port number can be reused at once.
    s_ports[port].ring = nullptr;
    s_ports[port].in_use = s_ports[port].started = 0;
    return CELL_OK;
}

uint64_t cellAudioPortStart(uint64_t port, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
    std::lock_guard<std::mutex> g(s_audio_mutex);
    if (uint32_t rc = port_check(port, "PortStart")) return rc;
    if (s_ports[port].started) return CELL_AUDIO_ERROR_PORT_ALREADY_RUN;
    s_ports[port].started = 1;
    return CELL_OK;
}

uint64_t cellAudioPortStop(uint64_t port, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
    std::lock_guard<std::mutex> g(s_audio_mutex);
    if (uint32_t rc = port_check(port, "PortStop")) return rc;
    if (!s_ports[port].started) return CELL_AUDIO_ERROR_PORT_NOT_RUN;
    // The read counter and the ring stay, so a later start goes on at the same block. Until then
    // check_unplayed looks at the port as one not started.
    s_ports[port].started = 0;
    return CELL_OK;
}

uint64_t cellAudioGetPortBlockTag(uint64_t port, uint64_t block, uint64_t tag_ea, uint64_t, uint64_t, uint64_t,
                                  uint64_t, uint64_t) {
    if (!initialized()) return CELL_AUDIO_ERROR_NOT_INIT;
    if (port >= PORTS || !out_ok((uint32_t)tag_ea, 8)) return CELL_AUDIO_ERROR_PARAM;
    uint64_t tag;
    {
        std::lock_guard<std::mutex> g(s_audio_mutex);
        // Asked again under the mutex, because cellAudioQuit may have begun since the first test.
        if (!initialized()) return CELL_AUDIO_ERROR_NOT_INIT;
        const audio_port& pt = s_ports[port];
        if (!pt.in_use) return CELL_AUDIO_ERROR_PORT_NOT_OPEN;
        if (block >= pt.blocks) return CELL_AUDIO_ERROR_PARAM;
        const uint64_t c = pt.read_counter, n = pt.blocks < 2 ? 1 : pt.blocks;
        // The tag is the counter value at which the given block is next read. With counter 21 and
        // 8 blocks the read position is 5: block 6 gives 16 + 6 = 22, while block 2 has already
        // gone by and gives 16 + 2 + 8 = 26.
        tag = c - c % n + block + (block < c % n ? n : 0);
    }
    vm_hle_write64((uint32_t)tag_ea, tag);
    return CELL_OK;
}

uint64_t cellAudioGetPortTimestamp(uint64_t port, uint64_t tag, uint64_t stamp_ea, uint64_t, uint64_t, uint64_t,
                                   uint64_t, uint64_t) {
    if (!initialized()) return CELL_AUDIO_ERROR_NOT_INIT;
    if (port >= PORTS || !out_ok((uint32_t)stamp_ea, 8)) return CELL_AUDIO_ERROR_PARAM;
    {
        std::lock_guard<std::mutex> g(s_audio_mutex);
        if (!initialized()) return CELL_AUDIO_ERROR_NOT_INIT;
        if (!s_ports[port].in_use) return CELL_AUDIO_ERROR_PORT_NOT_OPEN;
        // Blocks still ahead have no time yet. A tag equal to the counter, the block read next, is
        // accepted.
        if (tag > s_ports[port].read_counter) return CELL_AUDIO_ERROR_TAG_NOT_FOUND;
    }
    // One block lasts 256 / 48,000 s. The product comes before the division to keep the fraction:
    // tag 1 gives 5333 microseconds after the start, and tag 3 gives exactly 16,000.
    vm_hle_write64((uint32_t)stamp_ea, s_audio_start_us + (tag * 256000000ull) / 48000ull);
    return CELL_OK;
}

uint64_t cellAudioCreateNotifyEventQueue(uint64_t id_ea, uint64_t key_ea, uint64_t, uint64_t, uint64_t, uint64_t,
                                         uint64_t, uint64_t) {
    const uint32_t id_out = (uint32_t)id_ea, key_out = (uint32_t)key_ea;
    printf("[cellAudio] CreateNotifyEventQueue(id_ea=0x%08X key_ea=0x%08X)\n", id_out, key_out);
    if (!initialized()) return CELL_AUDIO_ERROR_NOT_INIT;
    if (!out_ok(id_out, 4) || !out_ok(key_out, 8)) return CELL_AUDIO_ERROR_PARAM;
    const uint64_t key = s_next_key.fetch_add(1, std::memory_order_relaxed);
    uint32_t slot = 0;
    {
        std::lock_guard<std::mutex> g(s_audio_mutex);
        while (slot < SLOTS && s_notify_queues[slot].in_use) slot++;
        if (slot == SLOTS) return CELL_AUDIO_ERROR_PARAM;
        // Claims the slot before the mutex is released, so that a second call cannot pick it while
        // the queue is being created. The key stays 0 until the queue exists.
        s_notify_queues[slot] = audio_notify_slot{1, 0};
    }
    const uint32_t id = sys_event_queue_create_direct(key, 8);
    {
        std::lock_guard<std::mutex> g(s_audio_mutex);
        if (id == 0) {
            // A queue id of 0 means the creation failed; the claimed slot goes back for others to
            // use.
            s_notify_queues[slot].in_use = 0;
            return CELL_AUDIO_ERROR_EVENT_QUEUE;
        }
        s_notify_queues[slot].key = key;
    }
    vm_hle_write32(id_out, id);
    vm_hle_write64(key_out, key);
    printf("[cellAudio] CreateNotifyEventQueue -> id=%u key=0x%llX\n", id, (unsigned long long)key);
    return CELL_OK;
}

uint64_t cellAudioSetNotifyEventQueue(uint64_t key, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                      uint64_t) {
    printf("[cellAudio] SetNotifyEventQueue(key=0x%llX)\n", (unsigned long long)key);
    if (!initialized()) return CELL_AUDIO_ERROR_NOT_INIT;
    std::lock_guard<std::mutex> g(s_audio_mutex);
    // A key that is already registered succeeds without taking a second slot, which would send
    // that queue two events per block.
    for (const audio_notify_slot& s : s_notify_queues)
        if (s.in_use && s.key == key) return CELL_OK;
    for (audio_notify_slot& s : s_notify_queues) {
        if (!s.in_use) {
            s = audio_notify_slot{1, key};
            return CELL_OK;
        }
    }
    return CELL_AUDIO_ERROR_PARAM;
}

uint64_t cellAudioRemoveNotifyEventQueue(uint64_t key, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                         uint64_t) {
    printf("[cellAudio] RemoveNotifyEventQueue(key=0x%llX)\n", (unsigned long long)key);
    if (!initialized()) return CELL_AUDIO_ERROR_NOT_INIT;
    std::lock_guard<std::mutex> g(s_audio_mutex);
    for (audio_notify_slot& s : s_notify_queues) {
        if (s.in_use && s.key == key) {
            // Ends the events only; the event queue itself is not destroyed here.
            s.in_use = 0;
            return CELL_OK;
        }
    }
    return CELL_AUDIO_ERROR_PARAM;
}

uint64_t cellAudioGetPortConfig(uint64_t port, uint64_t config_ea, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                uint64_t) {
    if (!initialized()) return CELL_AUDIO_ERROR_NOT_INIT;
    const uint32_t cfg = (uint32_t)config_ea;
    if (port >= PORTS || !out_ok(cfg, 32)) return CELL_AUDIO_ERROR_PARAM;
    std::lock_guard<std::mutex> g(s_audio_mutex);
    const audio_port& pt = s_ports[port];
    if (!pt.in_use) return CELL_AUDIO_ERROR_PORT_NOT_OPEN;
    vm_hle_write32(cfg, (uint32_t)pt.index_ea);
    // 2 for a running port, 1 for one that is open but not started, the same numbers as
    // cellAudioPortGetStatus. A closed port is an error here.
    vm_hle_write32(cfg + 4, pt.started ? 2 : 1);
    vm_hle_write64(cfg + 8, pt.channels);
    vm_hle_write64(cfg + 16, pt.blocks);
    vm_hle_write32(cfg + 24, pt.ring_size);
    vm_hle_write32(cfg + 28, (uint32_t)pt.ring_ea);
    static ps3_cap s_config_lines;
    if (ps3_cap_first(&s_config_lines, 24))
        fprintf(stderr, "[cellAudio] GetPortConfig(port=%u) status=%s bufEA=0x%08X ridxEA=0x%08X\n", (uint32_t)port,
                pt.started ? "RUN" : "READY", (uint32_t)pt.ring_ea, (uint32_t)pt.index_ea);
    return CELL_OK;
}

uint64_t cellAudioPortGetStatus(uint64_t port, uint64_t status_ea, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                uint64_t) {
    if (!initialized()) return CELL_AUDIO_ERROR_NOT_INIT;
    if (port >= PORTS || !out_ok((uint32_t)status_ea, 4)) return CELL_AUDIO_ERROR_PARAM;
    uint32_t status;
    {
        std::lock_guard<std::mutex> g(s_audio_mutex);
        // A closed port is a valid answer, status 0, and not an error as in
        // cellAudioGetPortConfig.
        status = !s_ports[port].in_use ? 0 : s_ports[port].started ? 2 : 1;
    }
    vm_hle_write32((uint32_t)status_ea, status);
    return CELL_OK;
}

uint64_t cellAudioSetPersonalDevice(uint64_t stream, uint64_t device, uint64_t, uint64_t, uint64_t, uint64_t,
                                    uint64_t, uint64_t) {
    printf("[cellAudio] SetPersonalDevice(stream=%d, device=%d) - stub\n", (int)stream, (int)device);
    return CELL_OK;
}

uint64_t cellAudioUnsetPersonalDevice(uint64_t stream, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                      uint64_t) {
    printf("[cellAudio] UnsetPersonalDevice(stream=%d) - stub\n", (int)stream);
    return CELL_OK;
}

uint64_t hle_cellAudioHostStallBegin(PS3_HLE_PARAMS) { return cellAudioHostStallBegin(); }
uint64_t hle_cellAudioHostStallEnd(uint64_t start, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                   uint64_t) {
    return cellAudioHostStallEnd(start);
}
