// 100 stereo frames through cellAtracDecode, from set-up to the last sample,
// against the same packets sent straight to libavcodec's ATRAC3plus decoder.
// The frames are the shortest valid ones (start bit 0, then the terminator),
// so the figure is what the library adds around the decoder.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
}

#include "kit/ratio.h"
#include "root/composition_root.h"
#include "runtime/core/hle_dispatch.h"
#include "runtime/core/hle_registry.h"
#include "runtime/core/vm.h"
#include "runtime/core/vm_access.h"

namespace {

// kAlign is both the packet size and the distance between packets, so the audio data is 100 * 744
// = 74400 bytes.
constexpr uint32_t kFrames = 100, kAlign = 744;
// Guest addresses. The file has 0x100000 bytes before kPcm begins, far more than it fills.
constexpr uint32_t kHandle = 0x30000000, kOut = 0x30000100, kFile = 0x30100000, kPcm = 0x30200000;

struct setup_state {
    bool ok = false;
    uint32_t data_offset = 0;
};

// Through the firmware dispatcher by NID, as the game's import reaches it.
uint32_t call(uint32_t nid, uint64_t r3, uint64_t r4 = 0, uint64_t r5 = 0, uint64_t r6 = 0, uint64_t r7 = 0) {
    alignas(16) ppu_context ctx{};
    const uint64_t args[] = {r3, r4, r5, r6, r7};
    // The five arguments land in gpr[3] to gpr[7], 40 bytes in all; the result comes back in
    // gpr[3], of which the low 32 bits are kept.
    memcpy(&ctx.gpr[3], args, sizeof args);
    ps3_hle_call(nid, &ctx);
    return (uint32_t)ctx.gpr[3];
}

const uint32_t kSetData = ps3_compute_nid("cellAtracSetDataAndGetMemSize");
const uint32_t kCreate = ps3_compute_nid("cellAtracCreateDecoder");
const uint32_t kDelete = ps3_compute_nid("cellAtracDeleteDecoder");
const uint32_t kDecode = ps3_compute_nid("cellAtracDecode");

void put_le(std::vector<uint8_t>& v, uint32_t x, int bytes) {
    // Lowest byte first, as RIFF wants: 44100 is 0xAC44 and becomes 44 AC 00 00.
    for (int i = 0; i < bytes; i++) v.push_back((uint8_t)(x >> (8 * i)));
}

const setup_state& setup() {
    // Runs once, for whichever benchmark asks first. A failure is kept as well, so both then skip.
    static const setup_state s = [] {
        setup_state r;
        if (!vm_reserve()) return r;
        ppu_vm_size = (uint32_t)VM_RESERVATION_SIZE;
        ppu_hle_init();
        static const uint8_t guid[16] = {0xBF, 0xAA, 0x23, 0xE9, 0x58, 0xCB, 0x71, 0x44,
                                         0xA1, 0x19, 0xFF, 0xFA, 0x01, 0xE4, 0xCE, 0x62};
        std::vector<uint8_t> f = {'R', 'I', 'F', 'F', 0, 0, 0, 0, 'W', 'A', 'V', 'E', 'f', 'm', 't', ' '};
        // The format chunk's length: 16 bytes of basic fields, 2 + 2 + 4 for the next three, the
        // 16 of guid and 12 zero bytes make 52.
        put_le(f, 52, 4);
        put_le(f, 0xFFFE, 2);
        put_le(f, 2, 2);
        put_le(f, 44100, 4);
        put_le(f, 0, 4);
        put_le(f, kAlign, 2);
        put_le(f, 0, 2);
        put_le(f, 22, 2);
        put_le(f, 0, 2);
        put_le(f, 0, 4);
        f.insert(f.end(), guid, guid + 16);
        f.resize(f.size() + 12);
        f.insert(f.end(), {'d', 'a', 't', 'a'});
        put_le(f, kFrames * kAlign, 4);
        // 16 bytes of tags, the 4-byte length, the 52-byte chunk and the 8-byte data header put
        // the first packet at offset 80.
        r.data_offset = (uint32_t)f.size();
        for (uint32_t i = 0; i < kFrames; i++) {
            // 0x60 is 01100000 in binary: the top bit is the zero start bit and the terminator
            // follows. The resize fills the other 743 bytes with zeros.
            f.push_back(0x60);
            f.resize(f.size() + kAlign - 1);
        }
        if (!vm_copy_to_guest(kFile, f.data(), f.size())) return r;
        // The set-up lines go to a closed standard error.
        if (!freopen("/dev/null", "w", stderr)) return r;
        // Leaves the handle ready for the first round's create call.
        r.ok = call(kSetData, kHandle, kFile, f.size(), 0, kOut) == 0;
        return r;
    }();
    return s;
}

void BM_atrac_decode(benchmark::State& state) {
    const setup_state& s = setup();
    if (!s.ok) return state.SkipWithError("setup failed");
    for (auto _ : state) {
        if (call(kCreate, kHandle) != 0) return state.SkipWithError("no decoder");
        for (uint32_t i = 0; i < kFrames; i++)
            if (call(kDecode, kHandle, kPcm, kOut, kOut + 4, kOut + 8) != 0)
                return state.SkipWithError("decode failed");
        // Deleting frees the slot; set-up again for the next round.
        call(kDelete, kHandle);
        // Setting the data again is kept off the clock, so a round measures create, 100 decodes
        // and delete. The size passed, 80 + 74400, equals that of the file built in setup.
        state.PauseTiming();
        call(kSetData, kHandle, kFile, s.data_offset + kFrames * kAlign, 0, kOut);
        state.ResumeTiming();
    }
}

void BM_avcodec_direct(benchmark::State& state) {
    const setup_state& s = setup();
    if (!s.ok) return state.SkipWithError("setup failed");
    // Null when libavcodec lacks this decoder; avcodec_open2 then fails and the benchmark is
    // skipped.
    const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_ATRAC3P);
    AVPacket* pkt = av_packet_alloc();
    AVFrame* frame = av_frame_alloc();
    const uint8_t* file = vm_host_range(kFile, s.data_offset + kFrames * kAlign);
    for (auto _ : state) {
        AVCodecContext* ctx = avcodec_alloc_context3(codec);
        // No demuxer reads the header here, so the layout, rate and block size it carries are set
        // by hand, before the decoder is opened.
        av_channel_layout_default(&ctx->ch_layout, 2);
        ctx->sample_rate = 44100;
        ctx->block_align = kAlign;
        if (avcodec_open2(ctx, codec, nullptr) != 0) return state.SkipWithError("no decoder");
        for (uint32_t i = 0; i < kFrames; i++) {
            // Allocates the padding libavcodec requires after the input, which a pointer straight
            // into the file would not give. The allocation and the copy are part of the measured
            // time.
            av_new_packet(pkt, kAlign);
            memcpy(pkt->data, file + s.data_offset + i * kAlign, kAlign);
            avcodec_send_packet(ctx, pkt);
            av_packet_unref(pkt);
            // Expects one frame for each packet; any other result, including a request for more
            // input, ends the run.
            if (avcodec_receive_frame(ctx, frame) != 0) return state.SkipWithError("decode failed");
            benchmark::DoNotOptimize(frame->data[0]);
            av_frame_unref(frame);
        }
        avcodec_free_context(&ctx);
    }
    av_packet_free(&pkt);
    av_frame_free(&frame);
}

}  // namespace

BENCHMARK(BM_avcodec_direct)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_atrac_decode)->Unit(benchmark::kMicrosecond);
// The strings repeat the function names BENCHMARK registers, so renaming a function means changing
// its string too.
KESTRUNE_RATIO("100 frames through cellAtracDecode / the same packets to avcodec", "BM_atrac_decode",
               "BM_avcodec_direct");
KESTRUNE_BENCH_MAIN();
