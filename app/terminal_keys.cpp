/*
 * Switches the terminal to unbuffered, silent input and turns its bytes into keys. Open saves the
 * old settings and resets the parser, poll drains standard input through terminal_key_feed, and
 * close puts the saved settings back; the open flag guards all three. The parser state outlives a
 * poll, so an arrow split over two reads is still one key.
 */
#include "app/terminal_keys.h"

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>

namespace {

// 0 plain; 1 after Escape; 2 after Escape and '[' or 'O'.
enum { PLAIN, ESCAPED, SEQUENCE };

struct termios s_saved;
std::atomic<bool> s_open{false};
terminal_key_parser s_parser;

}  // namespace

void terminal_key_feed(terminal_key_parser* p, const char* bytes, int n, bool idle,
                       void (*fn)(void* user, terminal_key key, int digit), void* user) {
    for (int i = 0; i < n; i++) {
        const char c = bytes[i];
        if (p->state == SEQUENCE) {
            p->state = PLAIN;
            if (c == 'A') fn(user, TERMINAL_KEY_UP, 0);
            else if (c == 'B') fn(user, TERMINAL_KEY_DOWN, 0);
            continue;
        }
        // Any other byte after Escape means Escape was a key of its own, and that byte is then
        // read as a fresh one: Escape, '5' gives ESCAPE and digit 5.
        if (p->state == ESCAPED) {
            if (c == '[' || c == 'O') {
                p->state = SEQUENCE;
                continue;
            }
            p->state = PLAIN;
            fn(user, TERMINAL_KEY_ESCAPE, 0);
        }
        if (c == 0x1b) p->state = ESCAPED;
        else if (c == '\r' || c == '\n') fn(user, TERMINAL_KEY_ENTER, 0);
        else if (c >= '0' && c <= '9') fn(user, TERMINAL_KEY_DIGIT, c - '0');
    }
    if (idle && p->state == ESCAPED) {
        p->state = PLAIN;
        fn(user, TERMINAL_KEY_ESCAPE, 0);
    }
}

bool terminal_keys_open(void) {
    if (s_open.load()) return true;
    if (!isatty(0) || tcgetpgrp(0) != getpgrp() || tcgetattr(0, &s_saved) != 0) return false;
    struct termios raw = s_saved;
    raw.c_lflag &= (tcflag_t) ~(ICANON | ECHO);
    // Without ICRNL, Enter arrives as '\r', which the parser takes as well as '\n'.
    raw.c_iflag &= (tcflag_t) ~(ICRNL);
    raw.c_cc[VMIN] = 0;
    raw.c_cc[VTIME] = 0;
    if (tcsetattr(0, TCSANOW, &raw) != 0) return false;
    s_parser = {};
    s_open.store(true);
    // The static registers the exit handler once, however often the terminal is opened.
    static const bool s_at_exit = (atexit(terminal_keys_close), true);
    (void)s_at_exit;
    return true;
}

void terminal_keys_close(void) {
    // The exchange lets just one caller restore, so a second close changes nothing.
    if (s_open.exchange(false)) tcsetattr(0, TCSANOW, &s_saved);
}

bool terminal_keys_are_open(void) { return s_open.load(); }

void terminal_keys_poll(void (*fn)(void* user, terminal_key key, int digit), void* user) {
    if (!s_open.load()) return;
    char buf[64];
    bool any = false;
    for (;;) {
        struct pollfd p = {0, POLLIN, 0};
        const ssize_t n = poll(&p, 1, 0) > 0 ? read(0, buf, sizeof buf) : 0;
        if (n <= 0) {
            // An Escape read by an earlier call that nothing followed.
            if (!any) terminal_key_feed(&s_parser, buf, 0, true, fn, user);
            return;
        }
        any = true;
        terminal_key_feed(&s_parser, buf, (int)n, false, fn, user);
    }
}
