// The ATRAC3plus shim over libavcodec: one codec context, packet and frame
// per decoder; the decoder's warnings and errors go to standard error.
#include "runtime/hle/codec/at3p.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
#include <libavutil/log.h>
}

namespace {

// Passes open, decode, flush and close through one process-wide back end pointer, which starts at
// the libavcodec functions defined here. Opening yields an opaque pointer that owns a context, a
// packet and a frame; each decode copies one coded frame into the packet, sends it, collects one
// decoded frame and copies its planes out. Packet and frame are reused from call to call, so each
// is unreferenced once its data has been used. Decoding relies on the decoder's history, so frames
// must arrive in stream order or after a flush.
constexpr int AT3P_DEFAULT_BLOCK_ALIGN = 744;
constexpr int AT3P_FRAME_SAMPLES = 2048;

struct av_decoder {
    AVCodecContext* ctx;
    AVPacket* pkt;
    AVFrame* frame;
};

void av_log_line(void*, int level, const char* fmt, va_list args) {
    // FFmpeg's levels rise as severity falls, so anything above the warning level is information
    // or debug output.
    if (level > AV_LOG_WARNING) return;
    char text[512];
    vsnprintf(text, sizeof text, fmt, args);
    size_t n = strlen(text);
    while (n && text[n - 1] == '\n') text[--n] = 0;
    fprintf(stderr, "[cellAtrac] Atrac3/3+: %s%c", text, '\n');
}

void* av_open(void*, int channels, int block_align) {
    static bool s_log_installed = false;
    if (!s_log_installed) {
        av_log_set_callback(av_log_line);
        s_log_installed = true;
    }
    const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_ATRAC3P);
    if (!codec) return nullptr;
    av_decoder* d = new av_decoder{avcodec_alloc_context3(codec), av_packet_alloc(), av_frame_alloc()};
    // Any of the three allocations may have failed; a failure here or in avcodec_open2 falls
    // through to the frees, which accept null pointers.
    if (d->ctx && d->pkt && d->frame) {
        av_channel_layout_default(&d->ctx->ch_layout, channels);
        d->ctx->sample_rate = 44100;
        d->ctx->block_align = block_align;
        if (avcodec_open2(d->ctx, codec, nullptr) == 0) return d;
    }
    avcodec_free_context(&d->ctx);
    av_packet_free(&d->pkt);
    av_frame_free(&d->frame);
    delete d;
    return nullptr;
}

int av_decode(void*, void* dec, float* out0, float* out1, int* samples, const uint8_t* frame, int size) {
    av_decoder* d = static_cast<av_decoder*>(dec);
    *samples = 0;
    if (size <= 0) return -1;
    // The packet is padded as the bit reader needs; the guest's bytes are
    // copied so that the reader never looks past the frame.
    if (av_new_packet(d->pkt, size) < 0) return -1;
    memcpy(d->pkt->data, frame, (size_t)size);
    int r = avcodec_send_packet(d->ctx, d->pkt);
    av_packet_unref(d->pkt);
    if (r < 0) return r;
    r = avcodec_receive_frame(d->ctx, d->frame);
    if (r < 0) return r;
    // Capped because the caller's planes hold 2048 floats each, whatever count the decoder
    // reports.
    const int n = d->frame->nb_samples < AT3P_FRAME_SAMPLES ? d->frame->nb_samples : AT3P_FRAME_SAMPLES;
    const int channels = d->frame->ch_layout.nb_channels;
    if (d->frame->format == AV_SAMPLE_FMT_FLTP) {
        memcpy(out0, d->frame->data[0], (size_t)n * sizeof(float));
        if (out1 && channels > 1) memcpy(out1, d->frame->data[1], (size_t)n * sizeof(float));
    } else {
        r = -1;
    }
    // Released on the wrong-format path too, before r is returned; the sample count then stays 0.
    av_frame_unref(d->frame);
    if (r < 0) return r;
    *samples = n;
    return 0;
}

void av_flush(void*, void* dec) { avcodec_flush_buffers(static_cast<av_decoder*>(dec)->ctx); }

void av_close(void*, void* dec) {
    av_decoder* d = static_cast<av_decoder*>(dec);
    avcodec_free_context(&d->ctx);
    av_packet_free(&d->pkt);
    av_frame_free(&d->frame);
    delete d;
}

const at3p_backend k_libavcodec = {nullptr, av_open, av_decode, av_flush, av_close};
const at3p_backend* s_backend = &k_libavcodec;

}  // namespace

// An open decoder belongs to the back end that made it; swapping now would hand its pointer to
// another one's functions.
void at3p_set_backend(const at3p_backend* backend) { s_backend = backend ? backend : &k_libavcodec; }

void* at3p_open(int channels, int* block_align) {
    if (channels < 1 || channels > 8 || channels == 5) return nullptr;
    if (*block_align == 0) *block_align = AT3P_DEFAULT_BLOCK_ALIGN;
    return s_backend->open(s_backend->user, channels, *block_align);
}

int at3p_decode(void* dec, float* out0, float* out1, int* samples, const uint8_t* frame, int size) {
    return s_backend->decode(s_backend->user, dec, out0, out1, samples, frame, size);
}

void at3p_flush(void* dec) { s_backend->flush(s_backend->user, dec); }

void at3p_close(void* dec) { s_backend->close(s_backend->user, dec); }
