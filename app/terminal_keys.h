// Keys typed on the terminal: standard input, when it is a terminal of
// which this process is in the foreground, read key by key without echo
// while something listens (the save picker), and restored afterwards.
#pragma once

enum terminal_key : int {
    TERMINAL_KEY_UP,
    TERMINAL_KEY_DOWN,
    TERMINAL_KEY_ENTER,
    TERMINAL_KEY_ESCAPE,
    TERMINAL_KEY_DIGIT,  // with the digit
};

// Takes the terminal's keys: false (nothing changed) when standard input
// is no terminal this process may read. Interrupt keys (Ctrl-C) still send
// their signals.
bool terminal_keys_open(void);
// Gives the terminal back as it was; nothing when it was not taken. Safe
// to call from the process's last steps (exit, a signal's quit).
void terminal_keys_close(void);
bool terminal_keys_are_open(void);

// Reads what is waiting, without blocking, and calls fn for each whole key
// (arrow up and down, Enter, Escape, a digit; others are dropped). An
// Escape alone is known by the next call finding nothing after it.
void terminal_keys_poll(void (*fn)(void* user, terminal_key key, int digit), void* user);

// The parser on its own, for a byte stream: keeps what a sequence left
// unfinished between calls. `idle` says nothing followed the last bytes.
struct terminal_key_parser {
    int state = 0;
};
void terminal_key_feed(terminal_key_parser* p, const char* bytes, int n, bool idle,
                       void (*fn)(void* user, terminal_key key, int digit), void* user);
