// The signals a person sends a run: SIGINT (Ctrl-C) and SIGTERM end it as
// a player's quit does, a second SIGINT ends it at once, SIGHUP rescans the
// game data. They are blocked in every thread and taken by one thread of
// their own, so what they start runs as ordinary code.
#pragma once

struct shell_signal_actions {
    void* user;
    // The first SIGINT or SIGTERM; does not return.
    void (*quit)(void* user, int sig);
    void (*rescan)(void* user);
};

// Blocks the three signals in the calling thread and so in every thread it
// starts later: call it before any other thread starts.
void shell_signals_block(void);
// Starts the thread that takes them. Once only.
void shell_signals_start(const shell_signal_actions* actions);
