/* The audio road: the demo plays a 750 Hz tone through one stereo port. It
 * fills the port's eight blocks, starts it, creates a notify queue, and
 * after each of 64 notify events writes the next blocks of the tone into
 * those the mixer has consumed, checking that the read index moved with
 * every event. */
#include <stdint.h>

#include "audio_fw.h"
#include "demo.h"

#define AUDIO_BLOCKS 8
#define AUDIO_FRAMES 256
#define AUDIO_EVENTS 64
/* Frames of one cycle of 750 Hz at 48,000 Hz: a block holds four whole
 * cycles, so a block the mixer takes again while this thread is held back
 * past the ring (a loaded host) repeats cycles instead of breaking one. */
#define AUDIO_PERIOD 64

static float s_tone[AUDIO_PERIOD];

/* sin(x) for x in [-pi, pi], by its series. */
static float sine(double x) {
    double term = x, sum = x;
    for (int n = 1; n < 10; n++) {
        term *= -x * x / (double)((2 * n) * (2 * n + 1));
        sum += term;
    }
    return (float)sum;
}

static void make_tone(void) {
    const double pi = 3.14159265358979323846;
    for (int i = 0; i < AUDIO_PERIOD; i++) {
        double x = 2.0 * pi * i / AUDIO_PERIOD;
        if (x > pi) x -= 2.0 * pi;
        s_tone[i] = 0.5f * sine(x);
    }
}

/* Block `n` of the tone into ring slot n mod 8, both channels. */
static void write_block(uint32_t ring, uint64_t n) {
    float* frame = (float*)(uintptr_t)(ring + (uint32_t)(n % AUDIO_BLOCKS) * AUDIO_FRAMES * 2 * 4);
    for (uint32_t f = 0; f < AUDIO_FRAMES; f++) {
        float v = s_tone[(n * AUDIO_FRAMES + f) % AUDIO_PERIOD];
        frame[2 * f] = v;
        frame[2 * f + 1] = v;
    }
}

/* The blocks consumed since the start. The read index runs modulo 8, and
 * block 0's tag is the count rounded up to a multiple of 8, so together
 * they give the count even when this thread has fallen 8 blocks behind;
 * read again when the mixer moved in between. */
static uint64_t blocks_consumed(uint32_t port, const volatile uint64_t* read_index) {
    for (;;) {
        uint64_t index = *read_index, tag = 0;
        if (cellAudioGetPortBlockTag(port, 0, &tag) != 0) return 0;
        if (*read_index == index) return index ? tag - AUDIO_BLOCKS + index : tag;
    }
}

int demo_audio(void) {
    if (cellAudioInit() == AUDIO_NOT_SERVED) {
        out("[demo] audio: no audio output here");
        return 1;
    }
    make_tone();
    static CellAudioPortParam param;
    param.channels = 2;
    param.blocks = AUDIO_BLOCKS;
    uint32_t port = 99, queue = 0;
    uint64_t key = 0;
    static CellAudioPortConfig config;
    if (cellAudioPortOpen(&param, &port) != 0 || cellAudioGetPortConfig(port, &config) != 0) {
        out("[demo] audio: the port did not open");
        cellAudioQuit();
        return 0;
    }
    const volatile uint64_t* read_index = (const volatile uint64_t*)(uintptr_t)config.read_index_addr;
    uint64_t written = 0;
    for (; written < AUDIO_BLOCKS; written++) write_block(config.ring_addr, written);
    uint64_t consumed = 0;
    /* The mixer notifies with every block it mixes, so the queue comes
     * after the start: each event then follows a block of this port, but
     * for the one the mixer may have been about to send as the queue
     * opened. */
    if (cellAudioPortStart(port) != 0 || cellAudioCreateNotifyEventQueue(&queue, &key) != 0) {
        out("[demo] audio: the port did not start or its queue did not open");
        cellAudioQuit();
        return 0;
    }

    uint32_t events = 0;
    int moved = 1;
    static sys_event_t ev;
    for (; events < AUDIO_EVENTS; events++) {
        if (sys_event_queue_receive(queue, &ev, 0) != 0 || ev.source != key) break;
        consumed = blocks_consumed(port, read_index);
        /* The block mixed just before the queue opened may be the first
         * one notified, so event e follows at least e blocks. */
        moved &= consumed >= events;
        for (; written < consumed + AUDIO_BLOCKS; written++) write_block(config.ring_addr, written);
    }
    int stopped = cellAudioPortStop(port) == 0 && cellAudioPortClose(port) == 0 && cellAudioQuit() == 0;
    out("[demo] audio: port %u ring 0x%08X, %u notify events, read index moved with each: %s", port,
        config.ring_addr, events, yes(moved));
    return port == 0 && config.ring_addr == 0x58000000u && events == AUDIO_EVENTS && moved && stopped;
}
