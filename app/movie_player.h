// The movie player and the movie plane. A movie_video plays one movie file
// with its sound: FFmpeg opens the file and decodes its first video track,
// whose frames are presented at their time stamps as RGBA on the movie
// plane (which keeps the latest frame for the game surface's window and
// pictures to draw, and counts them), and
// its first audio track plays on an SDL2 device of its own, silent while
// the mute switch is on. Every operation runs on the UI main thread (the
// main queue of platform/host_queue.h): a caller elsewhere hops there and
// waits. Movies inside the game image are first copied to a cache file.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "runtime/hle/codec/sail_video.h"

struct movie_video;

movie_video* movie_video_create(void);
// Closes the movie and frees the player.
void movie_video_destroy(movie_video* m);
// Opens the movie at host_path, paused at its start (a new open closes the
// previous movie first): 0 with its size, 0x80610701 when the file has no
// video track (also a file that is missing or unreadable), 0x80610702 when
// a dimension is outside 1 to 8,192.
uint32_t movie_video_open(movie_video* m, const char* host_path, uint32_t* width, uint32_t* height);
// Shows the movie on the plane and plays it.
void movie_video_start(movie_video* m);
void movie_video_pause(movie_video* m, bool paused);
// Stops the movie and takes it off the plane when it shows there.
void movie_video_close(movie_video* m);
// True once after the movie ended or failed to decode on; its picture then
// leaves the plane. False while none is open.
bool movie_video_take_finished(movie_video* m);
// Whether frames wait for their time stamps (the default); unpaced, each is
// presented as soon as it is decoded (benchmarks).
void movie_video_set_paced(movie_video* m, bool paced);
// The clock movies are timed by: the host's monotonic clock, or the one a
// test gives (null restores the host's). Frames wait for it in slices, so
// a clock that jumps is followed within one frame's time.
void movie_set_clock(std::chrono::steady_clock::time_point (*now)(void));
// Whether the movie's sound is muted now.
bool movie_video_muted(movie_video* m);

// The plane: takes whatever shows off it.
void telvoro_ios_clear_movie_plane(void);
// 1 while a movie shows on the plane.
int telvoro_ios_movie_active(void);
// The game surface's movie layer the plane shows on (app/game_surface.h);
// null clears it.
struct movie_layer;
void telvoro_ios_set_movie_layer(movie_layer* layer);
movie_layer* telvoro_ios_movie_layer(void);
// Mutes or unmutes the sound of the movie on the plane at once.
void telvoro_ios_sync_movie_mute(int muted);
// Frames presented on the plane since start; the latest one's RGBA pixels
// and size when asked for.
uint32_t movie_plane_frames(std::vector<uint8_t>* rgba = nullptr, uint32_t* width = nullptr,
                            uint32_t* height = nullptr);
// What the plane shows: the picture of the movie on it (RGBA), false while
// it shows none (no movie, or none of its frames yet).
bool movie_plane_picture(std::vector<uint8_t>* rgba, uint32_t* width, uint32_t* height);
// Draws what the plane shows onto a picture of the game surface (RGBA
// rows of `width` pixels), where the movie layer puts it: fitted to the
// surface with its aspect kept, scaled bilinearly, opaque. False, nothing
// drawn, while it shows none.
bool movie_plane_draw(uint8_t* rgba, uint32_t width, uint32_t height);
// Told (on the thread that made the change) after each new frame and when
// the picture leaves the plane; null removes it.
void movie_plane_set_observer(void (*fn)(void* user), void* user);

// The image entry a host path names: from "PS3_GAME/" on, else "PS3_GAME/"
// and the part from "USRDIR/" on; empty when neither occurs.
std::string movie_image_entry(const char* host_path);

// The bridge's movie services over these players.
const sail_movie_services* movie_sail_services(void);
