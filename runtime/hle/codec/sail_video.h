// The movie bridge: the sixteen cellSail entry points of playback, served
// as context rows in front of the base layer (cellSail.h). The game keeps
// its player events, adapter callbacks and a video format; the movie itself
// plays on the host's movie plane through the movie services below and
// reaches the game only as the end of the stream, seen by a frame poll.
#pragma once

#include <cstdint>

// The host movie player the bridge drives, one per guest player. The shell
// installs the real one (app/movie_player.h); with none installed no movie
// opens (0x80610701) and the rest does nothing. Every call may hop to the
// UI main thread and wait for it; the bridge makes them under its lock.
struct sail_movie_services {
    void* user;
    // A new closed player; null when none can be had.
    void* (*create)(void* user);
    // Closes and frees a player.
    void (*destroy)(void* user, void* movie);
    // Opens the movie file at host_path, paused at its start, and gives its
    // size: 0, 0x80610701 (no video track) or 0x80610702 (size out of range).
    uint32_t (*open)(void* user, void* movie, const char* host_path, uint32_t* width, uint32_t* height);
    void (*start)(void* user, void* movie);
    void (*pause)(void* user, void* movie, int paused);
    void (*close)(void* user, void* movie);
    // True once after the movie ended or failed to play on.
    int (*take_finished)(void* user, void* movie);
    // Takes whatever movie shows off the plane.
    void (*clear_plane)(void* user);
};

// Installs the services (null: none). Start-up only.
void sail_movie_install(const sail_movie_services* services);

// Registers the movie bridge's context rows, after every other firmware
// registration; the bridge serves until the next shutdown.
void telvoro_install_video(void);
// The end of a session: closes every player's movie, drops the players and
// clears the plane; from then on every bridge handler answers 0x80610702
// and no guest code runs. Waits at most 500 ms for a handler in progress.
void telvoro_shutdown_video(void);
