/* What the demo's base program and its roads share: the output and the
 * platform's function descriptors. Each road is one file, `<road>.c`, whose
 * `demo_<road>` main calls in turn; it returns 1 when every check held.
 * The road's firmware shapes are in `<road>_fw.h`, its imports in
 * `<road>.imports` and the Linux build's stand-ins in `<road>_linux.c`. */
#ifndef DEMO_H
#define DEMO_H

#include <stdint.h>

#include "demo_fw.h"

/* printf's %s %c %d %u %x %X with an optional 0 flag, width and l or ll;
 * one call writes one line through the TTY. */
void out(const char* fmt, ...);
const char* yes(int ok);

/* A wait for what another thread or the frame clock brings about gives up
 * only at a deadline DEMO_HANG_US of system time away, which only a hang
 * reaches, whatever the machine's load or the vblank rate: the deadline
 * from now, and whether it has passed. */
#define DEMO_HANG_US 60000000ull
uint64_t demo_hang_deadline(void);
int demo_past(uint64_t deadline);

/* The platform's 8-byte descriptor of a function of this program, for the
 * kernel and the firmware to call. */
void demo_entry_of(sys_ppu_entry_t* entry, uintptr_t fn);
#define DEMO_ENTRY(entry, fn) demo_entry_of((entry), (uintptr_t)(fn))

/* The roads, in the order main walks them. */
int demo_audio(void);
int demo_fs(void);
int demo_modules(void);
int demo_save(void);
int demo_sysutil(void);
int demo_gcm(void);
int demo_sync(void);
int demo_codec(void);
int demo_trophy(void);
int demo_d00(void);
int demo_gcm3(void);
/* The command context the gcm road set up (0 when it had none), which the
 * gcm3 road sends its frames through. */
uint32_t demo_gcm_context(void);
/* The gcm3 road's builder over that context: room for `words` more words
 * (the context's callback recycles the buffer when they do not fit), and a
 * run of `n` arguments from method `m` on subchannel 0, or on `sub`. */
void demo_gcm3_reserve(uint32_t words);
void demo_gcm3_run(uint32_t m, uint32_t n, const uint32_t* args);
void demo_gcm3_run_on(uint32_t sub, uint32_t m, uint32_t n, const uint32_t* args);
int demo_draw(void);
int demo_np(void);
int demo_image(void);
int demo_matching(void);
int demo_movie(void);
int demo_pad(void);
int demo_spu(void);
int demo_net(void);
int demo_spurs(void);
/* After the checks, only when booted with the argument "play"; `asked`
 * zero: no system callback (the argument "no-callback" after it). */
int demo_play(int asked);

#endif
