// The movie player over FFmpeg and SDL2, and the headless movie plane.
//
// Each open movie has a decoding thread of its own, started by the first
// start: it reads the file, decodes the video track and presents each frame
// on the plane when its time stamp comes (a pause holds the clock), and
// queues the decoded sound to the movie's SDL2 device. The operations run on
// the main queue; the decoding thread never waits for it, so close can join
// the thread from there.
#include "app/movie_player.h"

#include <SDL.h>
#include <unistd.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/imgutils.h>
#include <libswresample/swresample.h>
#include <libswscale/swscale.h>
}

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "app/game_surface.h"
#include "platform/host_folders.h"
#include "platform/host_queue.h"
#include "runtime/core/cell_result.h"
#include "runtime/hle/audio/cellAudio.h"
#include "runtime/hle/fs/romfs.h"

namespace {

constexpr uint32_t MOVIE_SIZE_MAX = 8192;
// The resampler's output, the device's format and the byte counts in play_sound all rest on these
// two, so they must change together.
constexpr int SOUND_RATE = 48000, SOUND_CHANNELS = 2;

// Runs fn on the main thread and waits for it.
void on_main(const std::function<void()>& fn) {
    // Passes only the address of fn, which is enough because the call waits: the lambdas given
    // here capture locals by reference, and those must outlive the run.
    host_main_queue_post_sync([](void* u) { (*static_cast<const std::function<void()>*>(u))(); },
                              const_cast<std::function<void()>*>(&fn));
}

// ---- The plane ----------------------------------------------------------------

struct movie_plane {
    // Guards the fields below except active; the main thread and the decoding threads both take
    // it.
    std::mutex lock;
    // Also the right to draw: present drops the frames of a movie that is not the owner.
    const movie_video* owner = nullptr;  // the movie showing, null when hidden
    // Rows packed without padding, width * 4 bytes each. The pixels stay after the movie is
    // hidden, so has_picture tells whether they may be shown.
    std::vector<uint8_t> rgba;
    uint32_t width = 0, height = 0;
    // Counts over all movies and is not reset when the owner changes.
    uint32_t frames = 0;
    bool has_picture = false;  // the owner has presented a frame
    // Follows owner != nullptr, so that telvoro_ios_movie_active can answer without the lock.
    std::atomic<bool> active{false};
    movie_layer* layer = nullptr;  // the surface's, shown while a movie is
};
movie_plane s_plane;

// The observer, under a lock of its own held while it runs (so that its
// removal waits for a call in progress), never under the plane's.
std::mutex s_observer_lock;
void (*s_observer)(void*) = nullptr;
void* s_observer_user = nullptr;

// Call it with s_plane.lock released: an observer may fetch the picture, which takes that lock,
// and std::mutex is not recursive. After a new frame it runs on the decoding thread, so an
// observer that waits for the main queue would deadlock with a close joining that thread.
void plane_changed(void) {
    std::lock_guard<std::mutex> g(s_observer_lock);
    if (s_observer) s_observer(s_observer_user);
}

// Hides the plane when `m` shows on it (any movie when m is null).
void plane_take_down(const movie_video* m) {
    {
        // The owner is compared and cleared under one lock, so a movie cannot hide another that
        // has just taken the plane. The early returns also skip the observer, since nothing
        // changed.
        std::lock_guard<std::mutex> g(s_plane.lock);
        if (m && s_plane.owner != m) return;
        if (!s_plane.owner) return;
        s_plane.owner = nullptr;
        s_plane.has_picture = false;
        s_plane.active.store(false);
        if (s_plane.layer) s_plane.layer->hidden = true;
    }
    plane_changed();
}

// ---- The cache of image movies ----------------------------------------------------

std::string s_cached_entry;  // the image entry last copied to the cache file; main thread only

// One fixed file for every image movie, so each copy replaces the one before; s_cached_entry
// remembers which movie it holds.
std::string cache_file(void) {
    char dir[1024];
    if (!host_folder_path(HOST_FOLDER_CACHES, true, dir, sizeof dir)) return std::string();
    return std::string(dir) + "/Telvoro/current_movie.mp4";
}

bool readable(const std::string& path) { return !path.empty() && access(path.c_str(), R_OK) == 0; }

// The file to play for host_path: the path itself when readable; else, with
// a game image mounted, the cache file holding the path's image entry
// (copied out unless it holds it already). Empty when the entry could not be
// had: the cache file then holds another movie.
std::string movie_source(const char* host_path) {
    // A path that cannot be served from the image is returned as it is, which leaves the failure
    // to the open that follows.
    if (readable(host_path) || !telvoro_ios_romfs_is_mounted()) return host_path;
    const std::string entry = movie_image_entry(host_path);
    if (entry.empty()) return host_path;
    const std::string cache = cache_file();
    if (cache.empty()) return host_path;
    // Copies again when another entry is wanted or when the cache file has gone, for instance
    // after the system emptied the caches folder.
    if (s_cached_entry != entry || !readable(cache)) {
        bool copied = telvoro_ios_romfs_extract(entry.c_str(), cache.c_str()) == 0;
        // Second try without the 9 characters of "PS3_GAME/", for an image that has the folder's
        // content at its root: "PS3_GAME/USRDIR/a.mp4" is then looked up as "USRDIR/a.mp4". The
        // full name is remembered either way.
        if (!copied && entry.compare(0, 9, "PS3_GAME/") == 0)
            copied = telvoro_ios_romfs_extract(entry.c_str() + 9, cache.c_str()) == 0;
        if (copied) s_cached_entry = entry;
    }
    return s_cached_entry == entry && readable(cache) ? cache : std::string();
}

}  // namespace

// ---- The player -----------------------------------------------------------------

struct movie_video {
    // Null while no movie is open, which start_movie and pause_movie test. The decoding thread
    // uses this and the contexts below without a lock, so they may be freed only after it has been
    // joined.
    AVFormatContext* format = nullptr;
    AVCodecContext* video = nullptr;
    AVCodecContext* sound = nullptr;
    int video_index = -1, sound_index = -1;
    SwsContext* scaler = nullptr;
    SwrContext* resampler = nullptr;
    // 0 means no device, which is also what SDL returns when opening fails.
    SDL_AudioDeviceID device = 0;
    uint32_t width = 0, height = 0;
    // Read and written under lock. release leaves it alone, so the setting carries over to the
    // next movie opened.
    bool paced = true;

    std::thread decoder;
    std::mutex lock;  // guards the clock, paused and stop below
    std::condition_variable wake;
    bool paused = true, stop = false;
    std::chrono::steady_clock::time_point clock_start{};
    std::chrono::steady_clock::duration held{};  // time spent paused since the clock started
    std::chrono::steady_clock::time_point paused_at{};
    bool clock_running = false;
    // The first video frame's time stamp in seconds: the clock's zero, so a
    // stream that starts at 1.48 s shows its first frame at once.
    double origin = 0;
    // Touched by the decoding thread while it runs, and by release once it is joined, so it needs
    // no lock.
    bool have_origin = false;

    // Made by each successful open and null while nothing is open. The decoding thread sets it,
    // and take_finished clears it on the main thread.
    std::shared_ptr<std::atomic<bool>> finished;
    std::atomic<bool> muted{false};
};

namespace {

// Atomic because the decoding threads read it while movie_set_clock may replace it.
std::atomic<std::chrono::steady_clock::time_point (*)(void)> s_clock{std::chrono::steady_clock::now};

std::chrono::steady_clock::time_point s_now(void) { return s_clock.load()(); }

// Brings the movie back to its closed state from any point, including a half-finished open or one
// never opened, so it may be called repeatedly. The order matters: stop and join the thread first,
// then leave the plane, then free what the thread was using.
void release(movie_video* m) {
    if (m->decoder.joinable()) {
        {
            std::lock_guard<std::mutex> g(m->lock);
            // Set under the lock so that wait_for_time cannot test stop, miss the notification and
            // then sleep on.
            m->stop = true;
        }
        m->wake.notify_all();
        m->decoder.join();
    }
    plane_take_down(m);
    if (m->device) SDL_CloseAudioDevice(m->device);
    m->device = 0;
    // Unlike the free calls below, this one takes the pointer by value, so the field has to be
    // cleared by hand.
    sws_freeContext(m->scaler);
    m->scaler = nullptr;
    swr_free(&m->resampler);
    avcodec_free_context(&m->video);
    avcodec_free_context(&m->sound);
    avformat_close_input(&m->format);
    m->video_index = m->sound_index = -1;
    m->width = m->height = 0;
    m->paused = true;
    // Must be false again before the next open, or a new decoding thread would quit at its first
    // frame.
    m->stop = false;
    m->clock_running = false;
    m->held = {};
    m->have_origin = false;
    m->finished.reset();
}

AVCodecContext* open_decoder(const AVStream* st) {
    const AVCodec* codec = avcodec_find_decoder(st->codecpar->codec_id);
    if (!codec) return nullptr;
    AVCodecContext* c = avcodec_alloc_context3(codec);
    // avcodec_free_context accepts null, so one branch covers a failed allocation as well as a
    // failed setup. The caller owns the context returned.
    if (!c || avcodec_parameters_to_context(c, st->codecpar) < 0 || avcodec_open2(c, codec, nullptr) < 0) {
        avcodec_free_context(&c);
        return nullptr;
    }
    return c;
}

// The sound's resampler and device; without them the movie plays silent.
void open_sound(movie_video* m) {
    if (m->sound_index < 0) return;
    m->sound = open_decoder(m->format->streams[m->sound_index]);
    // With sound left null, decode_movie skips the track's packets.
    if (!m->sound) return;
    AVChannelLayout out = AV_CHANNEL_LAYOUT_STEREO;
    if (swr_alloc_set_opts2(&m->resampler, &out, AV_SAMPLE_FMT_S16, SOUND_RATE, &m->sound->ch_layout,
                            m->sound->sample_fmt, m->sound->sample_rate, 0, nullptr) < 0 ||
        swr_init(m->resampler) < 0) {
        // Leaves resampler null, which makes play_sound return at once; the track is still
        // decoded.
        swr_free(&m->resampler);
        return;
    }
    if (!SDL_WasInit(SDL_INIT_AUDIO) && SDL_InitSubSystem(SDL_INIT_AUDIO) != 0) return;
    // Zeroed, so the callback stays null, as SDL_QueueAudio requires. No obtained format is asked
    // for below, so SDL converts to the hardware itself and the queue takes exactly this format.
    SDL_AudioSpec want{};
    want.freq = SOUND_RATE;
    want.format = AUDIO_S16SYS;
    want.channels = SOUND_CHANNELS;
    want.samples = 1024;
    // Opened paused: it plays from start on and holds with the movie.
    m->device = SDL_OpenAudioDevice(nullptr, 0, &want, nullptr, 0);
}

// Ends with the movie paused and no thread running; start_movie creates that. Once the file is
// open, a failure goes through release, so a failed open leaves nothing behind. width and height
// are written on success only and must not be null.
uint32_t open_movie(movie_video* m, const char* host_path, uint32_t* width, uint32_t* height) {
    release(m);
    const std::string source = movie_source(host_path);
    // avformat_open_input leaves m->format null when it fails, so no release is needed here.
    if (source.empty() || avformat_open_input(&m->format, source.c_str(), nullptr, nullptr) < 0)
        return CELL_SAIL_ERROR_NOT_INIT;
    if (avformat_find_stream_info(m->format, nullptr) < 0) {
        release(m);
        return CELL_SAIL_ERROR_NOT_INIT;
    }
    for (unsigned i = 0; i < m->format->nb_streams; i++) {
        const AVMediaType type = m->format->streams[i]->codecpar->codec_type;
        // The index test keeps the first track of each kind and ignores later ones.
        if (type == AVMEDIA_TYPE_VIDEO && m->video_index < 0) m->video_index = (int)i;
        if (type == AVMEDIA_TYPE_AUDIO && m->sound_index < 0) m->sound_index = (int)i;
    }
    if (m->video_index < 0) {
        release(m);
        return CELL_SAIL_ERROR_NOT_INIT;
    }
    const AVCodecParameters* par = m->format->streams[m->video_index]->codecpar;
    // Both ends are allowed: 8192 passes and 8193 fails. The error's name does not describe the
    // case; its value is what callers get for a bad size.
    if (par->width < 1 || par->height < 1 || par->width > (int)MOVIE_SIZE_MAX || par->height > (int)MOVIE_SIZE_MAX) {
        release(m);
        return CELL_SAIL_ERROR_ALREADY_INIT;
    }
    m->video = open_decoder(m->format->streams[m->video_index]);
    if (!m->video) {
        release(m);
        return CELL_SAIL_ERROR_NOT_INIT;
    }
    open_sound(m);
    m->width = *width = (uint32_t)par->width;
    m->height = *height = (uint32_t)par->height;
    m->finished = std::make_shared<std::atomic<bool>>(false);
    // Takes the switch as it stands now; later changes come through telvoro_ios_sync_movie_mute.
    m->muted.store(telvoro_ios_is_muted() != 0);
    return CELL_OK;
}

// Waits until the movie's clock reaches `at` seconds; false when stopped.
bool wait_for_time(movie_video* m, double at) {
    // Each wake goes through all the tests again, stop first, because it may come from a close, a
    // resume, the time running out or nothing at all.
    std::unique_lock<std::mutex> g(m->lock);
    for (;;) {
        if (m->stop) return false;
        // Tested before paced, so an unpaced movie holds during a pause too.
        if (m->paused) {
            m->wake.wait(g);
            continue;
        }
        if (!m->paced) return true;
        // Worked out anew each time round, since a pause lengthens held. A frame at 4 s, with the
        // clock started at 10 s and 3 s spent paused, is due at 17 s.
        const auto due = m->clock_start + m->held +
                         std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(at));
        const auto now = s_now();
        if (now >= due) return true;
        // This sleep runs on real time even when movie_set_clock has put another clock in place,
        // so that clock is read again after it.
        m->wake.wait_for(g, due - now);
    }
}

void present(movie_video* m, const AVFrame* f) {
    // Source and target sizes are equal, so this only converts the pixel format. The context is
    // reused until a frame's size or format changes.
    m->scaler = sws_getCachedContext(m->scaler, f->width, f->height, (AVPixelFormat)f->format, f->width, f->height,
                                     AV_PIX_FMT_RGBA, SWS_BILINEAR, nullptr, nullptr, nullptr);
    if (!m->scaler) return;
    {
        std::lock_guard<std::mutex> g(s_plane.lock);
        // Checked under the lock that covers the copy, so a movie taken off the plane cannot paint
        // over its successor.
        if (s_plane.owner != m) return;
        s_plane.rgba.resize((size_t)f->width * f->height * 4);
        uint8_t* dst[4] = {s_plane.rgba.data(), nullptr, nullptr, nullptr};
        int stride[4] = {f->width * 4, 0, 0, 0};
        sws_scale(m->scaler, f->data, f->linesize, 0, f->height, dst, stride);
        s_plane.width = (uint32_t)f->width;
        s_plane.height = (uint32_t)f->height;
        s_plane.frames++;
        s_plane.has_picture = true;
    }
    plane_changed();
}

// Sound does not wait for the clock: the device plays its queue in order, and the waits for video
// frames on this same thread hold back the reading that fills it.
void play_sound(movie_video* m, const AVFrame* f) {
    if (!m->resampler) return;
    // An upper bound that counts samples the resampler still holds; n below is the real number per
    // channel. A frame of 1024 samples at 44,100 Hz gives about 1115 at 48,000 Hz, or 1115 * 2 * 2
    // = 4460 bytes.
    const int room = swr_get_out_samples(m->resampler, f->nb_samples);
    if (room <= 0) return;
    std::vector<int16_t> pcm((size_t)room * SOUND_CHANNELS);
    uint8_t* out[1] = {reinterpret_cast<uint8_t*>(pcm.data())};
    const int n = swr_convert(m->resampler, out, room, const_cast<const uint8_t**>(f->extended_data), f->nb_samples);
    if (n <= 0 || !m->device) return;
    // Queues silence of the same length instead of nothing, so the sound is still in step when it
    // is unmuted.
    if (m->muted.load()) memset(pcm.data(), 0, (size_t)n * SOUND_CHANNELS * sizeof(int16_t));
    SDL_QueueAudio(m->device, pcm.data(), (uint32_t)n * SOUND_CHANNELS * sizeof(int16_t));
}

// Decodes what the decoder holds; false on a decode failure or a stop.
bool drain(movie_video* m, AVCodecContext* c, AVFrame* f) {
    for (;;) {
        const int r = avcodec_receive_frame(c, f);
        // The decoder wants more input, or is fully flushed; neither is a failure. Emptying it
        // after each packet means the next send finds room.
        if (r == AVERROR(EAGAIN) || r == AVERROR_EOF) return true;
        if (r < 0) return false;
        if (c == m->video) {
            const AVRational tb = m->format->streams[m->video_index]->time_base;
            const int64_t ts = f->best_effort_timestamp == AV_NOPTS_VALUE ? 0 : f->best_effort_timestamp;
            // Ticks to seconds: with a time base of 1/90000, 133200 is 1.48 s. If that is the
            // first frame it becomes the origin, and a next one at 136800 (1.52 s) waits until
            // 0.04 s on the movie's clock.
            const double at = (double)ts * av_q2d(tb);
            if (!m->have_origin) {
                m->origin = at;
                m->have_origin = true;
            }
            if (!wait_for_time(m, at - m->origin)) return false;
            present(m, f);
        } else {
            play_sound(m, f);
        }
        av_frame_unref(f);
    }
}

// The decoding thread's body. ok turns false on a failed send or decode and on a stop, which ends
// the reading and skips the flush.
void decode_movie(movie_video* m) {
    AVPacket* pkt = av_packet_alloc();
    AVFrame* f = av_frame_alloc();
    bool ok = pkt && f;
    while (ok && av_read_frame(m->format, pkt) >= 0) {
        // Packets of other tracks, and of a sound track whose decoder did not open, get null and
        // are dropped.
        AVCodecContext* c = pkt->stream_index == m->video_index ? m->video
                            : pkt->stream_index == m->sound_index ? m->sound
                                                                  : nullptr;
        if (c) ok = avcodec_send_packet(c, pkt) >= 0 && drain(m, c, f);
        av_packet_unref(pkt);
    }
    // A null packet flushes a decoder, which hands out the last frames it held back for
    // reordering.
    for (AVCodecContext* c : {m->video, m->sound})
        if (ok && c && avcodec_send_packet(c, nullptr) >= 0) ok = drain(m, c, f);
    av_frame_free(&f);
    av_packet_free(&pkt);
    bool stopped;
    {
        std::lock_guard<std::mutex> g(m->lock);
        // finished can be used after this because release joins the thread before it resets the
        // pointer.
        stopped = m->stop;
    }
    // The end of the stream and a failure alike; a close is neither.
    if (!stopped) m->finished->store(true);
}

// Runs the movie's clock on (it starts at the first resume).
void resume_clock(movie_video* m) {
    {
        // Started at 10 s, paused at 12 s and resumed at 15 s, the clock gets held = 3 s. Resuming
        // a movie that already runs changes nothing, since paused is false by then.
        std::lock_guard<std::mutex> g(m->lock);
        const auto now = s_now();
        if (!m->clock_running) {
            m->clock_start = now;
            m->clock_running = true;
        } else if (m->paused) {
            m->held += now - m->paused_at;
        }
        m->paused = false;
    }
    m->wake.notify_all();
    if (m->device) SDL_PauseAudioDevice(m->device, 0);
}

// Takes the plane before the thread starts, or the first frame could be dropped as a non-owner's.
// A movie that showed before is not stopped; it just loses the plane.
void start_movie(movie_video* m) {
    if (!m->format) return;
    {
        std::lock_guard<std::mutex> g(s_plane.lock);
        // The pixels there belong to another movie, so they must not pass for this one's; a
        // restart of the same movie keeps its picture.
        if (s_plane.owner != m) s_plane.has_picture = false;
        s_plane.owner = m;
        s_plane.active.store(true);
        if (s_plane.layer) s_plane.layer->hidden = false;
    }
    resume_clock(m);
    // A thread that has run to its end stays joinable until release, so starting again resumes a
    // paused movie but does not replay a finished one.
    if (!m->decoder.joinable()) m->decoder = std::thread(decode_movie, m);
}

void pause_movie(movie_video* m, bool paused) {
    if (!m->format) return;
    if (!paused) {
        resume_clock(m);
        return;
    }
    if (m->device) SDL_PauseAudioDevice(m->device, 1);
    std::lock_guard<std::mutex> g(m->lock);
    // Only the first pause sets the time. Paused at 12 s and again at 14 s, then resumed at 15 s,
    // the movie must add 3 s to held, not 1 s.
    if (!m->paused) m->paused_at = s_now();
    // Needs no notification: a thread waiting for a frame finds paused set when its wait runs out,
    // and then holds.
    m->paused = true;
}

bool take_finished(movie_video* m) {
    // The exchange reads and clears in one step, so one ending is reported once. The movie stays
    // open until it is closed, destroyed or opened anew.
    if (!m->finished || !m->finished->exchange(false)) return false;
    plane_take_down(m);
    return true;
}

// ---- The bridge's services ----------------------------------------------------------

void* svc_create(void*) { return movie_video_create(); }
void svc_destroy(void*, void* m) { movie_video_destroy(static_cast<movie_video*>(m)); }
uint32_t svc_open(void*, void* m, const char* path, uint32_t* w, uint32_t* h) {
    return movie_video_open(static_cast<movie_video*>(m), path, w, h);
}
void svc_start(void*, void* m) { movie_video_start(static_cast<movie_video*>(m)); }
void svc_pause(void*, void* m, int paused) { movie_video_pause(static_cast<movie_video*>(m), paused != 0); }
void svc_close(void*, void* m) { movie_video_close(static_cast<movie_video*>(m)); }
int svc_take_finished(void*, void* m) { return movie_video_take_finished(static_cast<movie_video*>(m)); }
void svc_clear(void*) { telvoro_ios_clear_movie_plane(); }

// Filled by position, so the order must match the fields of sail_movie_services. The functions
// ignore their first argument.
const sail_movie_services k_services = {nullptr,   svc_create, svc_destroy,       svc_open, svc_start,
                                        svc_pause, svc_close,  svc_take_finished, svc_clear};

}  // namespace

movie_video* movie_video_create(void) { return new movie_video(); }

void movie_video_destroy(movie_video* m) {
    if (!m) return;
    // Has to come before the delete: destroying a std::thread that is still joinable ends the
    // program.
    on_main([m] { release(m); });
    delete m;
}

uint32_t movie_video_open(movie_video* m, const char* host_path, uint32_t* width, uint32_t* height) {
    if (!m || !host_path) return CELL_SAIL_ERROR_NOT_INIT;
    uint32_t r = CELL_SAIL_ERROR_NOT_INIT;
    on_main([&] { r = open_movie(m, host_path, width, height); });
    return r;
}

void movie_video_start(movie_video* m) {
    if (m) on_main([m] { start_movie(m); });
}

void movie_video_pause(movie_video* m, bool paused) {
    if (m) on_main([m, paused] { pause_movie(m, paused); });
}

void movie_video_close(movie_video* m) {
    if (m) on_main([m] { release(m); });
}

bool movie_video_take_finished(movie_video* m) {
    if (!m) return false;
    bool r = false;
    on_main([&] { r = take_finished(m); });
    return r;
}

bool movie_video_muted(movie_video* m) { return m && m->muted.load(); }

void movie_set_clock(std::chrono::steady_clock::time_point (*now)(void)) {
    s_clock.store(now ? now : std::chrono::steady_clock::now);
}

void movie_video_set_paced(movie_video* m, bool paced) {
    if (!m) return;
    on_main([m, paced] {
        std::lock_guard<std::mutex> g(m->lock);
        m->paced = paced;
    });
}

void telvoro_ios_clear_movie_plane(void) {
    // Hides the picture without stopping the movie, whose later frames present drops until it is
    // started again.
    on_main([] { plane_take_down(nullptr); });
}

int telvoro_ios_movie_active(void) { return s_plane.active.load() ? 1 : 0; }

void telvoro_ios_set_movie_layer(movie_layer* layer) {
    std::lock_guard<std::mutex> g(s_plane.lock);
    s_plane.layer = layer;
    // Brings a layer attached in the middle of a movie in line at once; otherwise it would change
    // only at the next start or take-down.
    if (layer) layer->hidden = s_plane.owner == nullptr;
}

movie_layer* telvoro_ios_movie_layer(void) {
    std::lock_guard<std::mutex> g(s_plane.lock);
    return s_plane.layer;
}

void movie_plane_set_observer(void (*fn)(void* user), void* user) {
    // Must not be called from inside the observer, which runs with this same lock held.
    std::lock_guard<std::mutex> g(s_observer_lock);
    s_observer = fn;
    s_observer_user = fn ? user : nullptr;
}

bool movie_plane_picture(std::vector<uint8_t>* rgba, uint32_t* width, uint32_t* height) {
    std::lock_guard<std::mutex> g(s_plane.lock);
    if (!s_plane.owner || !s_plane.has_picture) return false;
    if (rgba) *rgba = s_plane.rgba;
    if (width) *width = s_plane.width;
    if (height) *height = s_plane.height;
    return true;
}

bool movie_plane_draw(uint8_t* rgba, uint32_t width, uint32_t height) {
    std::lock_guard<std::mutex> g(s_plane.lock);
    if (!s_plane.owner || !s_plane.has_picture || !width || !height || !s_plane.width || !s_plane.height) return false;
    // The part of the surface the movie fills; pixels outside it are left as they were.
    const view_rect r = aspect_fit(s_plane.width, s_plane.height, {0, 0, (double)width, (double)height});
    // The first pixel whose centre is inside the rectangle: an edge at 10.3 gives 10 (centre
    // 10.5), one at 10.6 gives 11. x1 and y1 use the same rule as exclusive ends, so a right edge
    // at 20.5 makes 19 the last column.
    const uint32_t x0 = (uint32_t)std::max(0.0, std::ceil(r.x - 0.5)), y0 = (uint32_t)std::max(0.0, std::ceil(r.y - 0.5));
    const uint32_t x1 = (uint32_t)std::min((double)width, std::ceil(r.x + r.width - 0.5));
    const uint32_t y1 = (uint32_t)std::min((double)height, std::ceil(r.y + r.height - 0.5));
    const double sx = s_plane.width / r.width, sy = s_plane.height / r.height;
    const uint8_t* src = s_plane.rgba.data();
    const int mw = (int)s_plane.width, mh = (int)s_plane.height;
    // Bilinear, edges clamped, as the window's sampler scales it.
    for (uint32_t y = y0; y < y1; y++) {
        // Maps the pixel's centre to a position between source rows. At twice the size (sy = 0.5,
        // r.y = 0), row 0 gives -0.25, so j = -1 and both rows clamp to 0; row 1 gives 0.25, three
        // quarters of row 0 and one quarter of row 1.
        const double v = (y + 0.5 - r.y) * sy - 0.5;
        const int j = (int)std::floor(v);
        const double fy = v - j;
        const int j0 = std::clamp(j, 0, mh - 1), j1 = std::clamp(j + 1, 0, mh - 1);
        uint8_t* out = rgba + ((size_t)y * width + x0) * 4;
        for (uint32_t x = x0; x < x1; x++, out += 4) {
            const double u = (x + 0.5 - r.x) * sx - 0.5;
            const int i = (int)std::floor(u);
            const double fx = u - i;
            const int i0 = std::clamp(i, 0, mw - 1), i1 = std::clamp(i + 1, 0, mw - 1);
            // a and b are the left and right neighbours in the upper row, c and d those in the
            // lower.
            const uint8_t* a = src + ((size_t)j0 * mw + i0) * 4;
            const uint8_t* b = src + ((size_t)j0 * mw + i1) * 4;
            const uint8_t* c = src + ((size_t)j1 * mw + i0) * 4;
            const uint8_t* d = src + ((size_t)j1 * mw + i1) * 4;
            for (int k = 0; k < 3; k++) {
                const double top = a[k] + (b[k] - a[k]) * fx, bottom = c[k] + (d[k] - c[k]) * fx;
                // fx and fy lie from 0 up to 1, so the blend stays within 0 to 255 and the cast
                // cannot overflow.
                out[k] = (uint8_t)std::lround(top + (bottom - top) * fy);
            }
            out[3] = 0xFF;
        }
    }
    return true;
}

void telvoro_ios_sync_movie_mute(int muted) {
    on_main([muted] {
        std::lock_guard<std::mutex> g(s_plane.lock);
        // The owner cannot be a freed movie here, because release takes it off the plane before
        // destroy deletes it. The cast is needed as the plane keeps a const pointer.
        if (s_plane.owner) const_cast<movie_video*>(s_plane.owner)->muted.store(muted != 0);
    });
}

uint32_t movie_plane_frames(std::vector<uint8_t>* rgba, uint32_t* width, uint32_t* height) {
    std::lock_guard<std::mutex> g(s_plane.lock);
    // Unlike movie_plane_picture, this does not ask for an owner: it gives the latest pixels even
    // after the movie left the plane, and an empty picture of size 0 before the first frame.
    if (rgba) *rgba = s_plane.rgba;
    if (width) *width = s_plane.width;
    if (height) *height = s_plane.height;
    return s_plane.frames;
}

std::string movie_image_entry(const char* host_path) {
    const std::string path = host_path ? host_path : "";
    // Tried first because such a path usually contains "USRDIR/" too. "/a/PS3_GAME/USRDIR/m.mp4"
    // gives "PS3_GAME/USRDIR/m.mp4", and so does "/b/USRDIR/m.mp4" through the second search.
    size_t at = path.find("PS3_GAME/");
    if (at != std::string::npos) return path.substr(at);
    at = path.find("USRDIR/");
    if (at != std::string::npos) return "PS3_GAME/" + path.substr(at);
    return std::string();
}

const sail_movie_services* movie_sail_services(void) { return &k_services; }
