// The pad's test inputs. Each switch is read once, at first use; the state
// lives in plain statics that cellPad's lock guards.
#include "runtime/hle/input/pad_test_inputs.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "runtime/core/switches.h"
#include "runtime/hle/gcm/cellGcmSys.h"

namespace {

// --- Clocks ---------------------------------------------------------------------

uint32_t gcm_flips(void*) { return cellGcm_flip_request_count(); }
// The source of the flip count, replaceable through pad_test_set_flips. It is called with its own
// user pointer.
pad_test_flips s_flips = {nullptr, gcm_flips};

uint32_t flips_now(void) { return s_flips.count(s_flips.user); }

// PAD_CLOCK "flips", anything else wall time; unset: flips when a replay
// is named.
bool clock_is_flips(void) {
    // -1 means not decided yet. The choice then holds for the whole process, so a replay cannot
    // change clocks halfway.
    static int s_flips_mode = -1;
    if (s_flips_mode < 0) {
        const char* v = ps3_env_text("PAD_CLOCK");
        if (v)
            s_flips_mode = strcmp(v, "flips") == 0 ? 1 : 0;
        else
            s_flips_mode = ps3_env_text("PAD_REPLAY") ? 1 : 0;
    }
    return s_flips_mode == 1;
}

// A text switch's value, null when unset or empty.
const char* nonempty(const char* v) { return (v && v[0]) ? v : nullptr; }

// --- The recording file ---------------------------------------------------------

struct pad_rec_sample {
    // Both times count from the start of the recording. The replay compares only one of them,
    // chosen by clock_is_flips.
    uint32_t t_ms;
    uint32_t flips;
    uint32_t mask;
    uint8_t lx, ly, rx, ry;
};

// Serves both replay and recording, which setup never starts together. cursor is the sample being
// played and applied counts the polls that have received it. The last_ fields mirror the last line
// written.
struct pad_rec_state {
    int state;  // 0 not set up, 1 set up, 2 replaying or recording
    bool replay_active;
    pad_rec_sample* samples;
    int32_t count;
    int32_t cursor;
    uint32_t applied;
    bool done_said;
    bool replay_started;
    uint32_t replay_start_flip;
    uint64_t replay_start_ms;
    FILE* record;
    uint64_t record_start_ms;
    uint32_t record_start_flip;
    uint32_t lines;
    uint32_t last_t, last_mask;
    uint8_t last_sticks[4];
};
pad_rec_state s_rec;

constexpr size_t k_piece = 256;  // 255 characters and the terminator

// One unsigned decimal number at *p (saturating at 2^32 - 1).
bool take_decimal(const char** p, uint32_t* out) {
    // The caller's pointer and output change only on success.
    const char* s = *p;
    if (*s < '0' || *s > '9') return false;
    uint64_t v = 0;
    while (*s >= '0' && *s <= '9') {
        v = v * 10 + (uint64_t)(*s - '0');
        // Clamping at each digit keeps v * 10 + 9 within 64 bits however long the number is:
        // 4294967296 becomes 4294967295.
        if (v > 0xFFFFFFFFull) v = 0xFFFFFFFFull;
        s++;
    }
    *out = (uint32_t)v;
    *p = s;
    return true;
}

// A number and the blanks after it.
bool take_number(const char** p, uint32_t* out) {
    if (!take_decimal(p, out)) return false;
    while (**p == ' ' || **p == '\t') (*p)++;
    return true;
}

// A sample line: seven unsigned numbers at its start; what follows them
// is ignored.
bool parse_sample(const char* line, pad_rec_sample* out) {
    if (line[0] == '#' || line[0] == '\n' || line[0] == '\r') return false;
    uint32_t v[7];
    const char* p = line;
    // One missing or signed number rejects the whole line. "250 15 16384 128 128 128 128" gives
    // 250 ms, 15 flips, mask 0x4000 and centred sticks.
    for (int i = 0; i < 7; i++)
        if (!take_number(&p, &v[i])) return false;
    out->t_ms = v[0];
    out->flips = v[1];
    out->mask = v[2] & 0xFFFF;
    out->lx = (uint8_t)v[3];
    out->ly = (uint8_t)v[4];
    out->rx = (uint8_t)v[5];
    out->ry = (uint8_t)v[6];
    return true;
}

// Reads the next line's first 255 characters into buf; the rest of a
// longer line is skipped, so its tail never reads as a line of its own.
bool read_line(FILE* f, char* buf) {
    if (!fgets(buf, (int)k_piece, f)) return false;
    const size_t n = strlen(buf);
    // Without a newline the line was either too long or the last one in the file. The loop ends at
    // EOF in the second case.
    if (n > 0 && buf[n - 1] != '\n') {
        int c;
        while ((c = fgetc(f)) != EOF && c != '\n') {
        }
    }
    return true;
}

void load_replay(const char* path) {
    FILE* f = fopen(path, "r");
    if (!f) {
        fprintf(stderr, "[cellPad] PAD_REPLAY: cannot open %s\n", path);
        return;
    }
    int32_t cap = 4096;
    s_rec.samples = static_cast<pad_rec_sample*>(malloc(sizeof(pad_rec_sample) * (size_t)cap));
    // A capacity of 0 skips the reading loop, and the failure ends in the "no samples" message.
    if (!s_rec.samples) cap = 0;
    char line[k_piece];
    while (cap > 0 && read_line(f, line)) {
        pad_rec_sample smp;
        if (!parse_sample(line, &smp)) continue;
        if (s_rec.count == cap) {
            // The result goes to a separate pointer because a failed realloc leaves the old block
            // valid. The samples read so far are then still played.
            void* grown = realloc(s_rec.samples, sizeof(pad_rec_sample) * (size_t)cap * 2);
            if (!grown) break;
            s_rec.samples = static_cast<pad_rec_sample*>(grown);
            cap *= 2;
        }
        s_rec.samples[s_rec.count++] = smp;
    }
    fclose(f);
    if (s_rec.count > 0) {
        s_rec.state = 2;
        s_rec.replay_active = true;
        printf("[cellPad] PAD_REPLAY: %d sample(s) from %s (clock=%s)\n", (int)s_rec.count, path,
               clock_is_flips() ? "flips" : "wall");
    } else {
        fprintf(stderr, "[cellPad] PAD_REPLAY: no samples in %s\n", path);
    }
}

void open_record(const char* path, uint64_t now_ms) {
    FILE* f = fopen(path, "w");
    if (!f) {
        fprintf(stderr, "[cellPad] PAD_RECORD: cannot write %s\n", path);
        return;
    }
    // State changes only once the file is open. The times in the recording count from this moment.
    s_rec.state = 2;
    s_rec.record = f;
    s_rec.record_start_ms = now_ms;
    s_rec.record_start_flip = flips_now();
    fputs("# kestrune pad recording v1\n# t_ms flips mask lx ly rx ry\n", f);
    fflush(f);
    // Closes the recording at a normal exit. pad_rec_close does nothing if the file was already
    // closed.
    atexit(pad_rec_close);
    printf("[cellPad] PAD_RECORD -> %s\n", path);
}

// --- Capture requests -------------------------------------------------------------

struct capture_state {
    bool parsed;
    // Clock values in the order given. Only wanted[next] is compared, so the list has to ascend:
    // with "300,100" the second request waits until the first is made.
    uint32_t wanted[16];
    int count;
    int next;
    const char* trigger;
};
capture_state s_cap;

void capture_step(uint64_t replay_clock) {
    if (!s_cap.parsed) {
        // Set before the switches are read, so a missing one is not looked up again at each poll.
        s_cap.parsed = true;
        const char* list = ps3_env_text("RSX_CAP_FLIP");
        const char* trigger = ps3_env_text("RSX_CAP_TRIGGER");
        if (!list || !trigger) return;
        s_cap.trigger = trigger;
        const char* p = list;
        while (s_cap.count < 16 && take_decimal(&p, &s_cap.wanted[s_cap.count])) {
            s_cap.count++;
            if (*p != ',') break;
            p++;
        }
    }
    if (!s_cap.trigger || s_cap.next >= s_cap.count || s_cap.wanted[s_cap.next] > replay_clock) return;
    // next stays put while the trigger file still exists, so the same request is tried again at
    // the next poll.
    if (FILE* f = fopen(s_cap.trigger, "r")) {
        fclose(f);  // the last capture is not yet taken
        return;
    }
    if (FILE* f = fopen(s_cap.trigger, "w")) {
        fputs("capture", f);
        fclose(f);
    }
    s_cap.next++;
}

// --- Scripted buttons ---------------------------------------------------------------

constexpr int k_script_max = 256;
// Counted in polls, not milliseconds: each step that applies a press takes one off.
constexpr uint32_t k_hold = 40;

struct script_event {
    double time;
    uint32_t mask;
    // fired makes an event press once only, hold is the number of polls left, and announced limits
    // the log to one line.
    bool fired;
    uint32_t hold;
    bool announced;
};

struct script_state {
    bool parsed;
    script_event ev[k_script_max];
    int count;
    uint64_t start_ms;
};
script_state s_script;

bool is_sep(char c) { return c == ' ' || c == ','; }

// Reads time:mask pairs split by blanks or commas. "5:0x4000, 7.5:8" gives two events, at 5 and
// 7.5. Base 0 lets the mask be hexadecimal or decimal. The first piece that does not parse ends
// the list, and the events before it are kept.
void parse_script(const char* text, uint64_t now_ms) {
    const char* p = text;
    while (s_script.count < k_script_max) {
        while (is_sep(*p)) p++;
        if (!*p) break;
        char* end;
        const double t = strtod(p, &end);
        if (end == p) break;
        p = end;
        if (*p == ':') p++;
        const unsigned long mask = strtoul(p, &end, 0);
        if (end == p) break;
        p = end;
        script_event& e = s_script.ev[s_script.count++];
        e.time = t;
        e.mask = (uint32_t)mask & 0xFFFF;
    }
    while (is_sep(*p)) p++;
    printf("[cellPad] PAD_SCRIPT: %d event(s)%s\n", s_script.count,
           (*p && s_script.count == k_script_max) ? " -- TRUNCATED at 256, the rest are ignored" : "");
    s_script.start_ms = now_ms;
}

void or_mask(uint16_t* w, uint32_t mask) {
    // The low byte of the mask goes to word 2 and the high byte to word 3, so 0x4000 sets 0x40 in
    // word 3. ORing keeps what other sources pressed.
    w[2] |= mask & 0xFF;
    w[3] |= (mask >> 8) & 0xFF;
}

void script_step(uint16_t* w, uint64_t now_ms) {
    static const char* const s_text = nonempty(ps3_env_text("PAD_SCRIPT"));
    const char* text = s_text;
    if (!text) return;
    if (!s_script.parsed) {
        s_script.parsed = true;
        parse_script(text, now_ms);
    }
    const double clock = pad_test_clock(s_script.start_ms, now_ms);
    for (int i = 0; i < s_script.count; i++) {
        script_event& e = s_script.ev[i];
        // Compared with <=, so an event whose time fell between two polls still fires at the next
        // one. Events that overlap are merged.
        if (!e.fired && e.time <= clock) {
            e.fired = true;
            e.hold = k_hold;
        }
        if (e.hold == 0) continue;
        e.hold--;
        or_mask(w, e.mask);
        if (!e.announced) {
            e.announced = true;
            printf("[cellPad] PAD_SCRIPT t=%.1fs press 0x%04X\n", e.time, e.mask);
        }
    }
}

// --- The command file ------------------------------------------------------------------

struct file_state {
    uint32_t mask;
    uint32_t hold;
};
file_state s_file;

void file_step(uint16_t* w) {
    static const char* const s_path = nonempty(ps3_env_text("PAD_FILE"));
    const char* path_env = s_path;
    if (!path_env) return;
    char path[512];
    snprintf(path, sizeof path, "%s", path_env);
    // The file is opened only when no press is held, so a command written during a press waits for
    // its end. "0x4000 10" holds the mask for 10 polls; without the second number k_hold applies.
    if (s_file.hold == 0) {
        FILE* f = fopen(path, "r");
        if (!f) return;
        char line[64];
        const bool got = fgets(line, sizeof line, f) != nullptr;
        fclose(f);
        if (!got) return;
        char* end;
        const unsigned long mask = strtoul(line, &end, 0) & 0xFFFF;
        if (end == line || mask == 0) return;
        const unsigned long hold = strtoul(end, nullptr, 0);
        s_file.mask = (uint32_t)mask;
        s_file.hold = hold > 0 ? (uint32_t)hold : k_hold;
        printf("[cellPad] PAD_FILE press 0x%04X\n", s_file.mask);
        // Emptying the file consumes the command. Otherwise it would be pressed again as soon as
        // the hold ran out.
        if (FILE* t = fopen(path, "w")) fclose(t);
    }
    s_file.hold--;
    or_mask(w, s_file.mask);
}

// --- Sticks ------------------------------------------------------------------------------

struct stick_state {
    bool parsed;
    bool on;
    int v[4];  // lx, ly, rx, ry
    // In the units of pad_test_clock, with until itself excluded.
    double from, until;
    bool started;
    uint64_t start_ms;
};
stick_state s_stick;

void stick_step(uint8_t* st, uint64_t now_ms) {
    if (!s_stick.parsed) {
        s_stick.parsed = true;
        const char* v = ps3_env_text("PAD_STICK");
        if (v && v[0]) {
            s_stick.on = true;
            for (int i = 0; i < 4; i++) s_stick.v[i] = 128;
            s_stick.from = 0;
            s_stick.until = 1e30;
            // Scanning stops at the first field that does not match, and the rest keep the
            // defaults above. "0,128" holds lx at 0 with the other axes centred and no end time.
            sscanf(v, "%d,%d,%d,%d,%lf,%lf", &s_stick.v[0], &s_stick.v[1], &s_stick.v[2], &s_stick.v[3],
                   &s_stick.from, &s_stick.until);
        }
    }
    if (!s_stick.on) return;
    if (!s_stick.started) {
        s_stick.started = true;
        s_stick.start_ms = now_ms;
    }
    const double c = pad_test_clock(s_stick.start_ms, now_ms);
    if (c < s_stick.from || c >= s_stick.until) return;
    // The output order is rx, ry, lx, ly, as in words 4 to 7 of the pad data, while the switch
    // names the left stick first.
    st[2] = (uint8_t)s_stick.v[0];
    st[3] = (uint8_t)s_stick.v[1];
    st[0] = (uint8_t)s_stick.v[2];
    st[1] = (uint8_t)s_stick.v[3];
}

// Rows are lx, ly, rx, ry: all centred, then each axis at its two extremes with the others
// centred.
constexpr uint8_t k_sweep[9][4] = {{128, 128, 128, 128}, {128, 0, 128, 128}, {128, 255, 128, 128},
                                   {0, 128, 128, 128},   {255, 128, 128, 128}, {128, 128, 128, 0},
                                   {128, 128, 128, 255}, {128, 128, 0, 128}, {128, 128, 255, 128}};

struct sweep_state {
    bool read;
    int64_t seconds;
    bool started;
    uint64_t start_ms;
    int last_k;
};
// last_k starts at -1 so that step 0 is logged too.
sweep_state s_sweep = {false, 0, false, 0, -1};

// Steps on the pad clock's monotonic milliseconds: processor time would
// run ahead of the seconds whenever several threads are busy.
void sweep_step(uint8_t* st, uint64_t now_ms) {
    if (!s_sweep.read) {
        s_sweep.read = true;
        const int64_t n = ps3_env_i64("PAD_SWEEP", 0);
        s_sweep.seconds = n < 0 ? 0 : n;
    }
    if (s_sweep.seconds == 0) return;
    if (!s_sweep.started) {
        s_sweep.started = true;
        s_sweep.start_ms = now_ms;
    }
    const uint64_t whole = (now_ms - s_sweep.start_ms) / 1000;
    // With 2 seconds per step, 5000 ms gives 5 / 2 = 2, the row with ly at 255. The cycle repeats
    // after 18 seconds.
    const int k = (int)((whole / (uint64_t)s_sweep.seconds) % 9);
    const uint8_t* row = k_sweep[k];
    if (k != s_sweep.last_k) {
        s_sweep.last_k = k;
        fprintf(stderr, "[PADSWEEP] step %d: l=(%u,%u) r=(%u,%u)\n", k, row[0], row[1], row[2], row[3]);
    }
    st[2] = row[0];
    st[3] = row[1];
    st[0] = row[2];
    st[1] = row[3];
}

uint32_t s_autopress_n;

}  // namespace

void pad_test_set_flips(const pad_test_flips* flips) {
    s_flips = flips ? *flips : pad_test_flips{nullptr, gcm_flips};
}

// Seconds since start_ms on the wall clock, but the flip source's absolute count in flips mode,
// where start_ms is ignored. Script times and the stick window therefore change unit with the
// mode.
double pad_test_clock(uint64_t start_ms, uint64_t now_ms) {
    if (clock_is_flips()) return (double)flips_now();
    return (double)(now_ms - start_ms) / 1000.0;
}

// Only the first call does anything, since it leaves state non-zero even when no file opens. The
// replay is loaded first because an active one blocks recording.
void pad_test_setup(uint64_t now_ms) {
    if (s_rec.state != 0) return;
    const char* replay = ps3_env_text("PAD_REPLAY");
    if (replay && replay[0]) load_replay(replay);
    const char* record = ps3_env_text("PAD_RECORD");
    if (record && record[0] && !s_rec.replay_active) open_record(record, now_ms);
    if (s_rec.state < 1) s_rec.state = 1;
}

bool pad_test_replay_running(void) { return s_rec.replay_active; }

int32_t pad_test_replay_cursor(void) { return s_rec.replay_active ? s_rec.cursor : -1; }

void pad_test_buttons(uint16_t* w, uint64_t now_ms) {
    if (PS3_SWITCH("PAD_AUTOPRESS")) {
        // The cycle is 240 polls long: 0x4000 is down for polls 0 to 11 and 0x0008 for polls 120
        // to 131.
        const uint32_t n = s_autopress_n++ % 240;
        if (n < 12) or_mask(w, 0x4000);
        if (n >= 120 && n < 132) or_mask(w, 0x0008);
    }
    script_step(w, now_ms);
    file_step(w);
}

void pad_test_sticks(uint8_t* sticks4, uint64_t now_ms) {
    // The sweep runs second, so it overwrites a held stick when both switches are set.
    stick_step(sticks4, now_ms);
    sweep_step(sticks4, now_ms);
}

void pad_rec_apply(uint16_t* w, uint64_t now_ms) {
    if (!s_rec.replay_active) return;
    const bool flips = clock_is_flips();
    if (!s_rec.replay_started) {
        s_rec.replay_started = true;
        s_rec.replay_start_flip = flips_now();
        s_rec.replay_start_ms = now_ms;
    }
    // The flip difference is taken in 32 bits, so it stays right when the counter wraps.
    const uint64_t clock =
        flips ? (uint64_t)(uint32_t)(flips_now() - s_rec.replay_start_flip) : now_ms - s_rec.replay_start_ms;
    auto column = [flips](const pad_rec_sample& s) -> uint64_t { return flips ? s.flips : s.t_ms; };
    // Capture requests run on the replay's clock, and so only while a replay is active.
    capture_step(clock);
    // Moves at most one sample per call, and only after the current one was delivered, so a late
    // poll cannot skip a short press. With samples at 0, 10 and 20 ms and a jump to 50 ms, the
    // next two polls still play the second and third in turn.
    if (s_rec.cursor + 1 < s_rec.count && column(s_rec.samples[s_rec.cursor + 1]) <= clock && s_rec.applied > 0) {
        s_rec.cursor++;
        s_rec.applied = 0;
    }
    const pad_rec_sample& cur = s_rec.samples[s_rec.cursor];
    // The last sample is held for 30 flips or 1000 ms past its own time. After that the words are
    // left as the caller filled them.
    if (s_rec.cursor == s_rec.count - 1 && clock > column(cur) + (flips ? 30u : 1000u)) {
        if (!s_rec.done_said) {
            s_rec.done_said = true;
            printf("[cellPad] PAD_REPLAY done: %d sample(s) played, host pad takes over\n", (int)s_rec.count);
        }
        s_rec.replay_active = false;
        s_rec.state = 1;
        return;
    }
    // Assigned rather than ORed: the sample replaces the buttons and sticks already in these
    // words.
    w[2] = cur.mask & 0xFF;
    w[3] = (cur.mask >> 8) & 0xFF;
    w[6] = cur.lx;
    w[7] = cur.ly;
    w[4] = cur.rx;
    w[5] = cur.ry;
    s_rec.applied++;
}

void pad_test_record(const uint16_t* w, uint64_t now_ms) {
    if (!s_rec.record) return;
    const uint32_t t = (uint32_t)(now_ms - s_rec.record_start_ms);
    const uint32_t f = flips_now() - s_rec.record_start_flip;
    const uint32_t mask = (uint32_t)(w[2] & 0xFF) | (uint32_t)(w[3] & 0xFF) << 8;
    const uint8_t sticks[4] = {(uint8_t)w[6], (uint8_t)w[7], (uint8_t)w[4], (uint8_t)w[5]};
    const bool changed = mask != s_rec.last_mask || memcmp(sticks, s_rec.last_sticks, 4) != 0;
    // The first call writes a line, and so does each change. An unchanged pad is written again
    // only once 250 ms have passed since the last line.
    if (s_rec.lines > 0 && !changed && t - s_rec.last_t < 250) return;
    // The column order must match parse_sample, which reads these lines back.
    fprintf(s_rec.record, "%u %u %u %u %u %u %u\n", t, f, mask, sticks[0], sticks[1], sticks[2], sticks[3]);
    fflush(s_rec.record);
    s_rec.lines++;
    s_rec.last_t = t;
    s_rec.last_mask = mask;
    memcpy(s_rec.last_sticks, sticks, 4);
}

bool pad_test_always_change(void) { return PS3_SWITCH("PAD_ALWAYS_CHANGE"); }

void pad_rec_close(void) {
    if (!s_rec.record) return;
    fclose(s_rec.record);
    // Cleared so that a second close, or a poll after closing, finds no file and returns.
    s_rec.record = nullptr;
}
