/* The movie road: the one-second movie of the game folder played through
 * cellSail, from initialisation to finalisation, polling frames until the
 * player reports the end; it prints the movie's size and every player
 * event as class:value (the state for class 3, the call for class 2). */
#include <stdint.h>

#include "demo.h"
#include "movie_fw.h"

/* Plays one movie and judges the run by what the callbacks left in the static variables.
   demo_movie hands the player function descriptors, then alternates frame requests with short
   sleeps; on_event logs class and value pairs and raises s_ended, format_changed stores the size
   and clean_up counts its calls. The log is printed and the counters are checked only after the
   player is finalised, so events raised during closing and finalising count too. */
#define MOVIE_URI "x-cell-fs:///dev_bdvd/PS3_GAME/USRDIR/movie/demo.mp4"
#define MOVIE_EVENTS_MAX 24

static CellSailPlayer s_player;
static CellSailMemAllocator s_allocator;
static CellSailGraphicsAdapter s_adapter;
static CellSailGraphicsAdapterFuncs s_funcs;
static CellSailGraphicsFrameInfo s_info;
static sys_ppu_entry_t s_on_event, s_make_up, s_clean_up, s_format_changed;

static uint32_t s_events[MOVIE_EVENTS_MAX][2];
static uint32_t s_event_count;
static uint32_t s_width, s_height, s_cleaned;
/* Set inside a callback and polled by the loop in demo_movie; volatile makes the loop read it
   afresh on each pass. */
static volatile uint32_t s_ended;

static void on_event(uint32_t argument, uint64_t event, uint32_t first, uint32_t second) {
    (void)argument, (void)second;
    const uint32_t cls = (uint32_t)(event >> 32);
    /* The class is the upper half of the event word. Classes 3 and 7 take their value from the
       first argument, others from the lower half: 0x0000000200000005 is logged as 2:5. */
    const uint32_t value = cls == 3 || cls == 7 ? first : (uint32_t)event;
    /* Once the table is full, further events are dropped and the count stays at 24. */
    if (s_event_count < MOVIE_EVENTS_MAX) {
        s_events[s_event_count][0] = cls;
        s_events[s_event_count][1] = value;
        s_event_count++;
    }
    /* The current event sits at count - 1, so count - 2 is the one before it; the count test keeps
       that index from wrapping below zero. State 4 ends the run only directly after an entry whose
       value is 7. */
    if (cls == 3 && value == 4 && s_event_count > 1 && s_events[s_event_count - 2][1] == 7) s_ended = 1;
}

static int32_t make_up(uint32_t argument) {
    (void)argument;
    return 0;
}

static void clean_up(uint32_t argument) {
    (void)argument;
    s_cleaned++;
}

static void format_changed(uint32_t argument, const uint8_t* format, uint32_t counter) {
    (void)argument, (void)counter;
    /* Both sizes are big-endian 16-bit fields: bytes 0x01 0x40 give 320, and 0x00 0xB4 give 180. */
    s_width = (uint32_t)format[4] << 8 | format[5];
    s_height = (uint32_t)format[6] << 8 | format[7];
}

/* Appends the decimal of v at p; the end. */
static char* put_number(char* p, uint32_t v) {
    char digits[10];
    int n = 0;
    /* Digits come out lowest first and are copied back in reverse. The do loop runs at least once,
       so 0 still gives one digit; ten places hold the largest value, 4294967295. No terminator is
       written. */
    do {
        digits[n++] = (char)('0' + v % 10);
        v /= 10;
    } while (v);
    while (n) *p++ = digits[--n];
    return p;
}

int demo_movie(void) {
    DEMO_ENTRY(&s_on_event, on_event);
    DEMO_ENTRY(&s_make_up, make_up);
    DEMO_ENTRY(&s_clean_up, clean_up);
    DEMO_ENTRY(&s_format_changed, format_changed);
    /* The record stores 32-bit addresses of the descriptors, which therefore are static and filled
       in beforehand. */
    s_funcs.make_up = (uint32_t)(uintptr_t)&s_make_up;
    s_funcs.clean_up = (uint32_t)(uintptr_t)&s_clean_up;
    s_funcs.format_changed = (uint32_t)(uintptr_t)&s_format_changed;
    int32_t rc = cellSailPlayerInitialize2(&s_player, &s_allocator, &s_on_event, 0, 0, 0);
    /* Tested before any other player call; a system without the library counts as a pass, and
       there is nothing to finalise. */
    if (rc == MOVIE_NOT_SERVED) {
        out("[demo] movie: no movie player here");
        return 1;
    }
    uint32_t descriptor = 0;
    /* From here each step runs only if the previous ones succeeded, so rc keeps the first
       failure's code for the message. */
    if (rc == 0) rc = cellSailGraphicsAdapterInitialize(&s_adapter, &s_funcs, 0);
    if (rc == 0) rc = cellSailPlayerSetGraphicsAdapter(&s_player, 0, &s_adapter);
    if (rc == 0) rc = cellSailPlayerCreateDescriptor(&s_player, 0, 0, MOVIE_URI, &descriptor);
    if (rc == 0) rc = cellSailPlayerOpenStream(&s_player, 0, 0);
    if (rc == 0) rc = cellSailPlayerStart(&s_player, 0, 0);
    const uint64_t give_up = demo_hang_deadline();
    /* A timeout leaves the loop with rc still 0; the s_ended test in the final return turns that
       into a failure. */
    while (rc == 0 && !s_ended && !demo_past(give_up)) {
        rc = cellSailGraphicsAdapterGetFrame(&s_adapter, &s_info);
        if (!s_ended) sys_timer_usleep(10000);
    }
    if (rc == 0) rc = cellSailPlayerCloseStream(&s_player, 0);
    /* Runs even after a failed step, with its own result so that it cannot hide the earlier code. */
    const int32_t fin = cellSailPlayerFinalize(&s_player);
    if (rc != 0 || fin != 0) {
        out("[demo] movie: failed (0x%08X, finalise 0x%08X)", (uint32_t)rc, (uint32_t)fin);
        return 0;
    }
    char text[MOVIE_EVENTS_MAX * 8];
    char* p = text;
    for (uint32_t i = 0; i < s_event_count; i++) {
        if (i) *p++ = ' ';
        p = put_number(p, s_events[i][0]);
        *p++ = ':';
        p = put_number(p, s_events[i][1]);
    }
    *p = 0;
    out("[demo] movie: %ux%u, events %s", s_width, s_height, text);
    /* Clean-up must have run exactly once by now, after finalisation. */
    return s_ended && s_width == 320 && s_height == 180 && s_cleaned == 1;
}
