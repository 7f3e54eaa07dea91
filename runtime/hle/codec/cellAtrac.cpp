// The cellAtrac firmware library: ATRAC3plus files (RIFF/WAVE) the game has
// loaded whole into guest memory, decoded frame by frame through the shim
// (at3p.h) into big-endian float PCM, with the file's loop points.
//
// Frames are read only from the bytes the game gave at set-up and only from
// guest memory: a frame beyond either plays as silence. Sample positions
// and chunk offsets are 64-bit, so no value of the file can wrap them.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "runtime/core/cell_result.h"
#include "runtime/core/hle_registry.h"
#include "runtime/core/vm.h"
#include "runtime/core/vm_access.h"
#include "runtime/hle/codec/at3p.h"

namespace {

// Turns a loaded file into PCM one block at a time. SetData parses the header into a slot,
// CreateDecoder attaches a decoder, and each Decode call takes the frame holding the play
// position, decodes it into the slot's planes when it is not there yet, and writes the wanted part
// out interleaved. The position counts decoder output samples from the start of frame 0, so the
// audible start lies at `first`; queries about positions subtract that to answer in the file's own
// numbering. Seeks and loops just move the position, and Decode brings the decoder back in step.
constexpr uint32_t ATRAC_SLOTS = 16;
constexpr int64_t FRAME_SAMPLES = 2048;
constexpr int64_t FIRST_SAMPLE_BIAS = 368;  // the decoder's delay
constexpr uint32_t WORK_MEMORY = 4096;

const uint8_t k_at3p_guid[16] = {0xBF, 0xAA, 0x23, 0xE9, 0x58, 0xCB, 0x71, 0x44,
                                 0xA1, 0x19, 0xFF, 0xFA, 0x01, 0xE4, 0xCE, 0x62};

// Sample positions here count from the start of frame 0, lead-in included; `end` and `loop_end`
// are one past the last sample. Parsing guarantees one or two channels and a non-zero block align,
// on which plane indexing and a later division rely.
struct atrac_file {
    int64_t channels;
    int64_t block_align;
    int64_t data_offset;
    int64_t data_size;
    int64_t first;
    int64_t end;
    int64_t loop_start;  // -1 without loop
    int64_t loop_end;
};

struct atrac_slot {
    uint32_t handle;
    uint32_t file;   // guest address of the file
    uint32_t bytes;  // bytes of it the game gave
    atrac_file desc;
    void* dec;
    int64_t position;
    // Jumps back still to be made; a negative count repeats without end.
    int64_t loop_count;
    // The frame the decoder's history is ready for, one past current_frame after a decode.
    int64_t next_frame;
    // The frame whose samples are in `plane`, -1 for none.
    int64_t current_frame;
    float plane[2][FRAME_SAMPLES];
};

atrac_slot s_slots[ATRAC_SLOTS];

uint32_t le32(const uint8_t* p) { return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24; }
uint16_t le16(const uint8_t* p) { return (uint16_t)(p[0] | p[1] << 8); }

// Reads the file description from `len` bytes at `b`; CELL_OK or the code.
uint32_t atrac_parse_riff(const uint8_t* b, uint64_t len, atrac_file* f) {
    if (len < 12 || memcmp(b, "RIFF", 4) != 0 || memcmp(b + 8, "WAVE", 4) != 0) return CELL_ATRAC_ERROR_UNKNOWN_FORMAT;
    if (len < 20) return CELL_ATRAC_ERROR_NO_DATA;
    bool have_fmt = false, have_fact = false, have_smpl = false, have_data = false;
    int64_t channels = 0, block_align = 0, total = 0, fact_offset = 0, loop_base = 0, smpl_start = 0, smpl_end = 0;
    int64_t data_offset = 0, data_size = 0;
    // `off` stays at a chunk header with its 8 bytes in range; each branch then checks the further
    // bytes it reads. Sizes are widened to 64 bits, so a huge one ends the walk instead of
    // wrapping.
    for (uint64_t off = 12; off + 8 <= len;) {
        const uint8_t* c = b + off;
        const uint64_t size = le32(c + 4);
        if (memcmp(c, "fmt ", 4) == 0) {
            // 0xFFFE is the extensible WAVE format, whose sub-format GUID sits 24 bytes into the
            // chunk body, 32 from its header; 48 covers the header and the 40-byte body.
            if (off + 48 > len || size < 40 || le16(c + 8) != 0xFFFE || memcmp(c + 32, k_at3p_guid, 16) != 0)
                return CELL_ATRAC_ERROR_UNKNOWN_FORMAT;
            channels = le16(c + 10);
            block_align = le16(c + 20);
            have_fmt = true;
        } else if (memcmp(c, "fact", 4) == 0) {
            if (off + 16 <= len && size >= 8) {
                total = le32(c + 8);
                fact_offset = le32(c + 12);
                loop_base = fact_offset;
                if (off + 20 <= len && size >= 12) loop_base = le32(c + 16);
                have_fact = true;
            }
        } else if (memcmp(c, "smpl", 4) == 0) {
            if (off + 68 <= len && size >= 60 && le32(c + 36) != 0) {
                smpl_start = le32(c + 52);
                smpl_end = le32(c + 56);
                have_smpl = true;
            }
        } else if (memcmp(c, "data", 4) == 0) {
            data_offset = (int64_t)off + 8;
            data_size = (int64_t)size;
            have_data = true;
            // Chunks after the audio data are not looked at, so fact and smpl count only when they
            // come before it.
            break;
        }
        if (off + size + 16 > len) break;
        off += 8 + size;
    }
    (void)have_fmt;
    // A missing fmt chunk leaves both values 0 and is caught here too. The block align test must
    // precede the division below.
    if (!have_data || block_align == 0 || (channels != 1 && channels != 2)) return CELL_ATRAC_ERROR_NO_DATA;
    f->channels = channels;
    f->block_align = block_align;
    f->data_offset = data_offset;
    f->data_size = data_size;
    f->first = FIRST_SAMPLE_BIAS + fact_offset;
    // Whole frames count: 2000 bytes at a block align of 744 give 2 frames, 4096 samples. With a
    // fact offset of 0 and a total of 3000, the next line lowers the end to 368 + 3000 = 3368.
    f->end = data_size / block_align * FRAME_SAMPLES;
    if (have_fact && f->first + total < f->end) f->end = f->first + total;
    f->loop_start = f->loop_end = -1;
    if (have_smpl && smpl_end >= smpl_start && smpl_start >= loop_base) {
        // The file's loop points count from loop_base and its loop end is inclusive. With fact
        // offset and loop base both 0, a loop from 1000 to 2999 becomes 1368 to 3368, the + 1
        // making the end exclusive.
        f->loop_start = smpl_start + f->first - loop_base;
        f->loop_end = smpl_end + f->first - loop_base + 1;
        if (f->loop_end >= f->end) f->loop_end = f->end;
    }
    return CELL_OK;
}

atrac_slot* atrac_find(uint64_t handle) {
    const uint32_t h = (uint32_t)handle;
    // Free slots carry handle 0, so searching for it would match one of them.
    if (!h) return nullptr;
    for (atrac_slot& s : s_slots)
        if (s.handle == h) return &s;
    return nullptr;
}

// The bytes of frame f, null when they are not all among those given or
// not all in guest memory.
const uint8_t* atrac_frame_bytes(const atrac_slot& s, int64_t f) {
    const int64_t off = s.desc.data_offset + f * s.desc.block_align;
    if (off < 0 || off + s.desc.block_align > (int64_t)s.bytes) return nullptr;
    return vm_host_range((uint64_t)s.file + (uint64_t)off, (uint64_t)s.desc.block_align);
}

// Decodes frame f into the planes; silence when its bytes are missing or it
// fails to decode.
void atrac_decode_frame(atrac_slot& s, int64_t f) {
    const uint8_t* bytes = atrac_frame_bytes(s, f);
    int samples = 0;
    // A short frame is treated as a failure as well, since its samples would be followed by
    // leftovers of the previous frame. Both planes are cleared whole.
    if (!bytes || at3p_decode(s.dec, s.plane[0], s.plane[1], &samples, bytes, (int)s.desc.block_align) < 0 ||
        samples != FRAME_SAMPLES) {
        memset(s.plane, 0, sizeof s.plane);
    }
}

typedef uint32_t u32x4 __attribute__((vector_size(16)));
typedef uint16_t u16x8 __attribute__((vector_size(16)));

// The halves of each word swapped, then the bytes of each half: shuffles of
// 16-bit lanes and shifts, which every vector unit has (a byte shuffle not).
u32x4 bswap_x4(u32x4 v) {
    // Bytes 11 22 33 44 become 33 44 11 22 by the lane swap and 44 33 22 11 by the shifts.
    const u16x8 h = (u16x8)v;
    const u16x8 s = __builtin_shufflevector(h, h, 1, 0, 3, 2, 5, 4, 7, 6);
    return (u32x4)(u16x8)((s << 8) | (s >> 8));
}

// n samples of one or two planes as big-endian words, interleaved; four
// samples a step in vector registers, the rest one by one.
void interleave_be(uint8_t* __restrict dst, const float* __restrict left, const float* __restrict right, int64_t n) {
    // `i` carries over from the vector loop to the scalar one: 10 samples take two vector steps
    // and two single ones.
    int64_t i = 0;
    if (!right) {
        for (; i + 4 <= n; i += 4) {
            u32x4 l;
            memcpy(&l, left + i, 16);
            l = bswap_x4(l);
            memcpy(dst + 4 * i, &l, 16);
        }
        for (; i < n; i++) {
            uint32_t a;
            memcpy(&a, left + i, 4);
            a = __builtin_bswap32(a);
            memcpy(dst + 4 * i, &a, 4);
        }
        return;
    }
    for (; i + 4 <= n; i += 4) {
        u32x4 l, r;
        memcpy(&l, left + i, 16);
        memcpy(&r, right + i, 16);
        // Indices 0 to 3 pick from l and 4 to 7 from r, so lo holds L0 R0 L1 R1 and hi holds L2 R2
        // L3 R3.
        const u32x4 lo = bswap_x4(__builtin_shufflevector(l, r, 0, 4, 1, 5));
        const u32x4 hi = bswap_x4(__builtin_shufflevector(l, r, 2, 6, 3, 7));
        memcpy(dst + 8 * i, &lo, 16);
        memcpy(dst + 8 * i + 16, &hi, 16);
    }
    for (; i < n; i++) {
        uint32_t a, b;
        memcpy(&a, left + i, 4);
        memcpy(&b, right + i, 4);
        a = __builtin_bswap32(a);
        b = __builtin_bswap32(b);
        memcpy(dst + 8 * i, &a, 4);
        memcpy(dst + 8 * i + 4, &b, 4);
    }
}

// Big-endian interleaved floats of `count` samples from index `from`.
bool atrac_write_pcm(const atrac_slot& s, uint32_t out, int64_t from, int64_t count) {
    const int64_t ch = s.desc.channels;
    uint8_t* dst = vm_host_range(out, (uint64_t)(count * ch * 4));
    if (!dst) return false;
    if (ch == 1) interleave_be(dst, &s.plane[0][from], nullptr, count);
    else interleave_be(dst, &s.plane[0][from], &s.plane[1][from], count);
    return true;
}

}  // namespace

uint64_t cellAtracSetDataAndGetMemSize(uint64_t handle, uint64_t buffer, uint64_t read_bytes, uint64_t, uint64_t work,
                                       uint64_t, uint64_t, uint64_t) {
    const uint32_t h = (uint32_t)handle, buf = (uint32_t)buffer, bytes = (uint32_t)read_bytes;
    if (!h || !buf) return CELL_ATRAC_ERROR_API_FAIL;
    atrac_slot* s = atrac_find(h);
    if (!s)
        for (atrac_slot& f : s_slots)
            if (!f.handle) {
                s = &f;
                break;
            }
    if (!s) return CELL_ATRAC_ERROR_API_FAIL;
    // The bytes given must lie in guest memory for the header to be read.
    const uint8_t* b = vm_host_range(buf, bytes);
    if (!b) return CELL_ATRAC_ERROR_API_FAIL;
    // Parsed into a local, so a rejected file leaves the slot and its open decoder as they were.
    atrac_file desc;
    const uint32_t r = atrac_parse_riff(b, bytes, &desc);
    if (r != CELL_OK) {
        fprintf(stderr, "[cellAtrac] SetData: not an ATRAC3plus file (0x%08X)\n", r);
        return r;
    }
    if ((int64_t)bytes < desc.data_offset + desc.data_size)
        fprintf(stderr,
                "[cellAtrac] SetData: %u of %u bytes on memory -- STREAMING is not implemented; this track will "
                "decode garbage\n",
                bytes, (uint32_t)std::min<int64_t>(desc.data_offset + desc.data_size, UINT32_MAX));
    // Closed before the clearing wipes the pointer. The game must create a decoder again after
    // each successful set-up.
    if (s->dec) at3p_close(s->dec);
    memset(s, 0, sizeof *s);
    s->handle = h;
    s->file = buf;
    s->bytes = bytes;
    s->desc = desc;
    s->position = desc.first;
    // Zero would claim that frame 0 is already in the planes and skip its decode.
    s->current_frame = -1;
    if ((uint32_t)work) vm_hle_write32((uint32_t)work, WORK_MEMORY);
    fprintf(stderr, "[cellAtrac] SetData handle=0x%08X ch=%u frames=%u first=%d end=%d loop=[%d,%d)\n", h,
            (uint32_t)desc.channels, (uint32_t)(desc.data_size / desc.block_align), (int)desc.first, (int)desc.end,
            (int)desc.loop_start, (int)desc.loop_end);
    return CELL_OK;
}

uint64_t cellAtracCreateDecoder(uint64_t handle, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                uint64_t) {
    atrac_slot* s = atrac_find(handle);
    if (!s) return CELL_ATRAC_ERROR_UNKNOWN_HANDLE;
    if (s->dec) return CELL_ATRAC_ERROR_DECODER_EXISTS;
    int block_align = (int)s->desc.block_align;
    s->dec = at3p_open((int)s->desc.channels, &block_align);
    return s->dec ? CELL_OK : CELL_ATRAC_ERROR_API_FAIL;
}

uint64_t cellAtracCreateDecoderExt(uint64_t handle, uint64_t a2, uint64_t a3, uint64_t a4, uint64_t a5, uint64_t a6,
                                   uint64_t a7, uint64_t a8) {
    return cellAtracCreateDecoder(handle, a2, a3, a4, a5, a6, a7, a8);
}

uint64_t cellAtracDeleteDecoder(uint64_t handle, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                uint64_t) {
    atrac_slot* s = atrac_find(handle);
    if (!s) return CELL_ATRAC_ERROR_UNKNOWN_HANDLE;
    if (s->dec) at3p_close(s->dec);
    memset(s, 0, sizeof *s);
    return CELL_OK;
}

uint64_t cellAtracDecode(uint64_t handle, uint64_t output, uint64_t samples_out, uint64_t finished_out,
                         uint64_t remain_out, uint64_t, uint64_t, uint64_t) {
    atrac_slot* s = atrac_find(handle);
    if (!s) return CELL_ATRAC_ERROR_UNKNOWN_HANDLE;
    if (!s->dec) return CELL_ATRAC_ERROR_NO_DECODER;
    const uint32_t samples_ea = (uint32_t)samples_out, finished_ea = (uint32_t)finished_out;
    // Cleared early so that the later exits without PCM report no samples.
    if (samples_ea) vm_hle_write32(samples_ea, 0);
    const atrac_file& d = s->desc;
    int64_t limit;
    if (d.loop_start < 0) {
        limit = d.end;
        if (s->position >= limit) goto all_done;
    } else {
        limit = s->loop_count != 0 ? d.loop_end : d.end;
        if (s->position >= limit) {
            if (s->loop_count == 0) goto all_done;
            // With loop_count 2 the loop body is heard three times: two jumps, then the last pass
            // runs on to the end of the file. A negative count is never lowered.
            s->position = d.loop_start;
            if (s->loop_count > 0) s->loop_count--;
        }
        // Taken again since the jump may have used up the last repeat, which moves the limit from
        // the loop's end to the file's.
        limit = s->loop_count != 0 ? d.loop_end : d.end;
    }
    {
        // At position 368 this gives index 368 and 1680 samples; the next call starts at 2048 and,
        // with the end at 3368, gives 1320. The surrounding braces close these locals' scope
        // before all_done, as a goto may not jump into the scope of initialised variables.
        const int64_t index = s->position % FRAME_SAMPLES;
        int64_t count = FRAME_SAMPLES - index;
        if (limit - s->position < count) count = limit - s->position;
        if (count < 0) count = 0;
        const int64_t f = s->position / FRAME_SAMPLES;
        // A frame already in the planes is reused, as when a loop starts and ends within one
        // frame.
        if (f != s->current_frame) {
            // Going back needs a flush and a run-up of one frame, so frame 5 restarts at 4; frames
            // 0 and 1 restart at 0. Going forward there is no flush: the given frames in between
            // are decoded in turn to carry the history along.
            if (s->next_frame > f) {
                at3p_flush(s->dec);
                s->next_frame = f < 2 ? 0 : f - 1;
            }
            // Frames on the way that were not given never reach the decoder;
            // only the one handed out needs its (silent) planes.
            for (int64_t k = s->next_frame; k <= f; k++)
                if (k == f || atrac_frame_bytes(*s, k)) atrac_decode_frame(*s, k);
            s->next_frame = f + 1;
            s->current_frame = f;
        }
        // A bad output address leaves the position unmoved, so the game can ask again and the
        // planes are already decoded.
        if (!atrac_write_pcm(*s, (uint32_t)output, index, count)) return CELL_ATRAC_ERROR_API_FAIL;
        s->position += count;
        if (samples_ea) vm_hle_write32(samples_ea, (uint32_t)count);
        // Finished is reported along with the last samples; a further call gets ALLDATA_DECODED.
        const bool no_loop_left = d.loop_start < 0 || s->loop_count == 0;
        if (finished_ea) vm_hle_write32(finished_ea, no_loop_left && s->position >= d.end ? 1 : 0);
        if ((uint32_t)remain_out) vm_hle_write32((uint32_t)remain_out, 0xFFFFFFFFu);
        return CELL_OK;
    }
all_done:
    if (finished_ea) vm_hle_write32(finished_ea, 1);
    return CELL_ATRAC_ERROR_ALLDATA_DECODED;
}

uint64_t cellAtracGetRemainFrame(uint64_t handle, uint64_t out, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                 uint64_t) {
    if (!atrac_find(handle)) return CELL_ATRAC_ERROR_UNKNOWN_HANDLE;
    vm_hle_write32((uint32_t)out, 0xFFFFFFFFu);
    return CELL_OK;
}

uint64_t cellAtracGetChannel(uint64_t handle, uint64_t out, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                             uint64_t) {
    atrac_slot* s = atrac_find(handle);
    if (!s) return CELL_ATRAC_ERROR_UNKNOWN_HANDLE;
    vm_hle_write32((uint32_t)out, (uint32_t)s->desc.channels);
    return CELL_OK;
}

uint64_t cellAtracGetMaxSample(uint64_t handle, uint64_t out, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                               uint64_t) {
    if (!atrac_find(handle)) return CELL_ATRAC_ERROR_UNKNOWN_HANDLE;
    vm_hle_write32((uint32_t)out, FRAME_SAMPLES);
    return CELL_OK;
}

uint64_t cellAtracGetNextSample(uint64_t handle, uint64_t out, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                uint64_t) {
    atrac_slot* s = atrac_find(handle);
    if (!s) return CELL_ATRAC_ERROR_UNKNOWN_HANDLE;
    // Distance to the next frame boundary: 1680 at position 368, 2048 on a boundary.
    vm_hle_write32((uint32_t)out, (uint32_t)(FRAME_SAMPLES - s->position % FRAME_SAMPLES));
    return CELL_OK;
}

uint64_t cellAtracGetSoundInfo(uint64_t handle, uint64_t end_out, uint64_t loop_start_out, uint64_t loop_end_out,
                               uint64_t, uint64_t, uint64_t, uint64_t) {
    atrac_slot* s = atrac_find(handle);
    if (!s) return CELL_ATRAC_ERROR_UNKNOWN_HANDLE;
    const atrac_file& d = s->desc;
    // Back to the file's numbering with an inclusive end: first 368 and end 3368 give 2999.
    // Missing loop points come out as 0xFFFFFFFF.
    vm_hle_write32((uint32_t)end_out, (uint32_t)(d.end - d.first - 1));
    vm_hle_write32((uint32_t)loop_start_out, (uint32_t)(d.loop_start < 0 ? -1 : d.loop_start - d.first));
    vm_hle_write32((uint32_t)loop_end_out, (uint32_t)(d.loop_end < 0 ? -1 : d.loop_end - d.first - 1));
    return CELL_OK;
}

uint64_t cellAtracGetNextDecodePosition(uint64_t handle, uint64_t out, uint64_t, uint64_t, uint64_t, uint64_t,
                                        uint64_t, uint64_t) {
    atrac_slot* s = atrac_find(handle);
    if (!s) return CELL_ATRAC_ERROR_UNKNOWN_HANDLE;
    if (s->position >= s->desc.end) return CELL_ATRAC_ERROR_ALLDATA_DECODED;
    vm_hle_write32((uint32_t)out, (uint32_t)(s->position - s->desc.first));
    return CELL_OK;
}

uint64_t cellAtracGetBitrate(uint64_t handle, uint64_t out, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                             uint64_t) {
    atrac_slot* s = atrac_find(handle);
    if (!s) return CELL_ATRAC_ERROR_UNKNOWN_HANDLE;
    // Integer division drops the fraction: a block align of 744 gives 139.
    const uint32_t rate = (uint32_t)((uint32_t)s->desc.block_align * 384000u) / 2048000u;
    vm_hle_write32((uint32_t)out, rate);
    return CELL_OK;
}

uint64_t cellAtracGetLoopInfo(uint64_t handle, uint64_t count_out, uint64_t status_out, uint64_t, uint64_t, uint64_t,
                              uint64_t, uint64_t) {
    atrac_slot* s = atrac_find(handle);
    if (!s) return CELL_ATRAC_ERROR_UNKNOWN_HANDLE;
    vm_hle_write32((uint32_t)count_out, (uint32_t)s->loop_count);
    vm_hle_write32((uint32_t)status_out, s->desc.loop_start >= 0 ? 1 : 0);
    return CELL_OK;
}

uint64_t cellAtracSetLoopNum(uint64_t handle, uint64_t count, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                             uint64_t) {
    atrac_slot* s = atrac_find(handle);
    if (!s) return CELL_ATRAC_ERROR_UNKNOWN_HANDLE;
    // Narrowed to 32 bits and then read as signed, so 0xFFFFFFFF from the game becomes -1, the
    // endless loop.
    const int32_t n = (int32_t)(uint32_t)count;
    if (n != 0 && s->desc.loop_start < 0) return CELL_ATRAC_ERROR_NO_LOOP;
    s->loop_count = n;
    return CELL_OK;
}

uint64_t cellAtracResetPlayPosition(uint64_t handle, uint64_t sample, uint64_t, uint64_t, uint64_t, uint64_t,
                                    uint64_t, uint64_t) {
    atrac_slot* s = atrac_find(handle);
    if (!s) return CELL_ATRAC_ERROR_UNKNOWN_HANDLE;
    // Sample 0 maps to `first`, and being unsigned the argument cannot reach the lead-in before
    // it. Just the position changes here; the next Decode flushes the decoder if the new frame
    // lies behind it.
    const int64_t p = s->desc.first + (int64_t)(uint32_t)sample;
    if (p >= s->desc.end) return CELL_ATRAC_ERROR_BAD_POSITION;
    s->position = p;
    return CELL_OK;
}
