// The cellAdec firmware library: an audio decoder that decodes nothing. It
// takes access units, answers each with a well-formed PCM item whose buffer
// holds silence, and sends the game's callback the messages a real decoder
// sends, in the same order. Its ATRAC3plus and CELP8 sub-interfaces only
// keep handles and hand back silence.
#include <cstdint>
#include <cstdio>

#include "runtime/core/cell_result.h"
#include "runtime/core/hle_registry.h"
#include "runtime/core/ppu_run.h"
#include "runtime/core/vm.h"
#include "runtime/core/vm_access.h"

namespace {

// Keeps small fixed tables of handles and answers each call at once, without a worker thread or a
// queue. A handle is an index into its table: open takes the first free entry, later calls refuse
// one not in use, and close zeroes it. DecodeAu builds a silent item in the slot's own guest
// memory, marks it pending and notifies the game through g_ps3_guest_caller; GetPcmItem then hands
// out the item's address, and GetPcm supplies the silence and clears the mark. The sub-interfaces
// use no callback.
constexpr uint32_t ADEC_SLOTS = 4;
constexpr uint32_t ADEC_PCM_SIZE = 8192;
// Room for one slot's item in guest memory: the PCM starts at 0x100 and ends at 0x2100, well
// inside 0x4000, so neighbouring slots never overlap.
constexpr uint32_t ADEC_ITEM_STRIDE = 0x4000;
constexpr uint32_t ADEC_INFO_OFFSET = 0x40;
constexpr uint32_t ADEC_PCM_OFFSET = 0x100;

constexpr uint32_t MSG_AU_DONE = 0, MSG_PCM_READY = 1, MSG_SEQ_DONE = 3;

struct adec_slot {
    uint32_t in_use;
    uint32_t codec_type;
    uint32_t cb;
    uint32_t cb_arg;
    uint32_t seq_running;
    uint32_t item;
    uint32_t pcm;
    // A flag, not a count: two DecodeAu calls with no GetPcm between them leave one item to fetch.
    uint32_t pcm_pending;
};

adec_slot s_adec[ADEC_SLOTS];

// A handle of an open decoder, else null.
adec_slot* adec_find(uint64_t handle) {
    // The full 64-bit handle is compared before it indexes the table, so a value with high bits
    // set is refused rather than cut down to a valid one.
    if (handle >= ADEC_SLOTS || !s_adec[handle].in_use) return nullptr;
    return &s_adec[handle];
}

void adec_notify(uint32_t h, uint32_t msg, uint32_t data) {
    const adec_slot& s = s_adec[h];
    static ps3_cap s_lines;
    if (ps3_cap_first(&s_lines, 4))
        printf("[cellAdec] notify h=%u msg=%u data=0x%X cb=0x%08X arg=0x%08X caller=%d\n", h, msg, data, s.cb,
               s.cb_arg, g_ps3_guest_caller ? 1 : 0);
    // Without a guest caller or a registered callback the message is dropped and the calling
    // function still succeeds.
    if (g_ps3_guest_caller && s.cb) g_ps3_guest_caller(s.cb, h, msg, data, s.cb_arg, 0, 0, 0, 0);
}

}  // namespace

#define PS3_HLE_LIBRARY "cellAdec"

uint64_t cellAdecQueryAttr(uint64_t type, uint64_t attr, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
    if (!(uint32_t)type || !(uint32_t)attr) return CELL_ADEC_ERROR_ARG;
    // The same three words go out for every codec type; the structure behind `type` is not read.
    vm_hle_write32((uint32_t)attr, 0x40000);
    vm_hle_write32((uint32_t)attr + 4, 0x10000);
    vm_hle_write32((uint32_t)attr + 8, 0);
    return CELL_OK;
}

uint64_t cellAdecOpen(uint64_t type, uint64_t, uint64_t cb_rec, uint64_t out, uint64_t, uint64_t, uint64_t, uint64_t) {
    const uint32_t type_ea = (uint32_t)type, cb_ea = (uint32_t)cb_rec, out_ea = (uint32_t)out;
    // Read ahead of the argument check so that the log line can show it, hence the null test of
    // its own.
    const uint32_t codec = type_ea ? vm_read32(type_ea) : 0;
    printf("[cellAdec] Open(codecType=%u, cb=0x%08X, handle=0x%08X)\n", codec, cb_ea, out_ea);
    if (!type_ea || !out_ea) return CELL_ADEC_ERROR_ARG;
    uint32_t h = 0;
    while (h < ADEC_SLOTS && s_adec[h].in_use) h++;
    // Four decoders may be open at once; a fifth open ends the search at ADEC_SLOTS and gets the
    // busy code.
    if (h == ADEC_SLOTS) return CELL_ADEC_ERROR_BUSY;
    adec_slot& s = s_adec[h];
    s = adec_slot{};
    s.in_use = 1;
    s.codec_type = codec;
    if (cb_ea) {
        s.cb = vm_read32(cb_ea);
        s.cb_arg = vm_read32(cb_ea + 4);
    }
    // Slot 2, for instance, has its item 0x8000 past the start of the area and its PCM at 0x8100.
    s.item = ppu_hle_inject_base + VM_HLE_ADEC_OFFSET + h * ADEC_ITEM_STRIDE;
    s.pcm = s.item + ADEC_PCM_OFFSET;
    // Handles start at 0, so 0 is a valid decoder here and cannot stand for none.
    vm_hle_write32(out_ea, h);
    printf("[cellAdec] Open -> handle=%u item=0x%08X pcm=0x%08X\n", h, s.item, s.pcm);
    return CELL_OK;
}

uint64_t cellAdecClose(uint64_t handle, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
    printf("[cellAdec] Close(handle=%u)\n", (uint32_t)handle);
    adec_slot* s = adec_find(handle);
    if (!s) return CELL_ADEC_ERROR_ARG;
    *s = adec_slot{};
    return CELL_OK;
}

uint64_t cellAdecStartSeq(uint64_t handle, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
    printf("[cellAdec] StartSeq(handle=%u)\n", (uint32_t)handle);
    adec_slot* s = adec_find(handle);
    if (!s) return CELL_ADEC_ERROR_ARG;
    s->seq_running = 1;
    return CELL_OK;
}

uint64_t cellAdecEndSeq(uint64_t handle, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
    printf("[cellAdec] EndSeq(handle=%u)\n", (uint32_t)handle);
    static ps3_switch s_who;
    static ps3_cap s_who_lines;
    // The switch is tested first, so the line cap is not used up while it is off.
    if (ps3_switch_on(&s_who, "ADEC_WHO") && ps3_cap_first(&s_who_lines, 8)) {
        const ppu_context* ctx = g_active_ctx;
        printf("[cellAdec] EndSeq from guest lr=0x%08X tid=%llu\n", ctx ? (uint32_t)ctx->lr : 0,
               ctx ? (unsigned long long)ctx->tid : 0ull);
    }
    adec_slot* s = adec_find(handle);
    if (!s) return CELL_ADEC_ERROR_ARG;
    s->seq_running = 0;
    // Sent before EndSeq returns, with no wait for pending PCM: DecodeAu has already announced
    // each item by then.
    adec_notify((uint32_t)handle, MSG_SEQ_DONE, 0);
    return CELL_OK;
}

uint64_t cellAdecDecodeAu(uint64_t handle, uint64_t au, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
    const uint32_t au_ea = (uint32_t)au;
    adec_slot* s = adec_find(handle);
    if (!s || !au_ea) return CELL_ADEC_ERROR_ARG;
    uint32_t words[6];
    // All six words are taken before AU_DONE goes out, because the callback may reuse the
    // structure; the item below must describe the unit as it was submitted.
    for (uint32_t i = 0; i < 6; i++) words[i] = vm_read32(au_ea + 4 * i);
    printf("[cellAdec] DecodeAu(handle=%u, addr=0x%X, size=%u)\n", (uint32_t)handle, words[0], words[1]);
    const uint32_t h = (uint32_t)handle;
    adec_notify(h, MSG_AU_DONE, au_ea);
    vm_fill_guest(s->pcm, 0, ADEC_PCM_SIZE);
    vm_hle_write32(s->item + 0, h);
    vm_hle_write32(s->item + 4, 0);
    vm_hle_write32(s->item + 8, s->pcm);
    vm_hle_write32(s->item + 12, ADEC_PCM_SIZE);
    const uint32_t info = s->item + ADEC_INFO_OFFSET;
    vm_fill_guest(info, 0, 64);
    vm_hle_write32(info + 20, ADEC_PCM_SIZE);
    vm_hle_write32(s->item + 16, info);
    // The copy fills item offsets 24 to 47 and so stays below the info block at 0x40.
    for (uint32_t i = 0; i < 6; i++) vm_hle_write32(s->item + 24 + 4 * i, words[i]);
    // Set before the message, since a callback that fetches the PCM straight away would otherwise
    // be told there is none.
    s->pcm_pending = 1;
    adec_notify(h, MSG_PCM_READY, 0);
    return CELL_OK;
}

uint64_t cellAdecGetPcm(uint64_t handle, uint64_t out, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
    static ps3_cap s_lines;
    if (ps3_cap_first(&s_lines, 6)) printf("[cellAdec] GetPcm(handle=%u out=0x%08X)\n", (uint32_t)handle, (uint32_t)out);
    adec_slot* s = adec_find(handle);
    if (!s) return CELL_ADEC_ERROR_ARG;
    if (!s->pcm_pending) return CELL_ADEC_ERROR_EMPTY;
    // The game's buffer must hold the whole PCM block inside guest memory.
    if ((uint32_t)out && !vm_host_range((uint32_t)out, ADEC_PCM_SIZE)) return CELL_ADEC_ERROR_ARG;
    // A null `out` is allowed and just discards the item. The zeros are written directly, as the
    // item's own buffer holds the same.
    if ((uint32_t)out) vm_fill_guest((uint32_t)out, 0, ADEC_PCM_SIZE);
    s->pcm_pending = 0;
    return CELL_OK;
}

uint64_t cellAdecGetPcmItem(uint64_t handle, uint64_t out, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
    adec_slot* s = adec_find(handle);
    static ps3_cap s_lines;
    if (ps3_cap_first(&s_lines, 6))
        printf("[cellAdec] GetPcmItem(handle=%u out=0x%08X hasPcm=%d)\n", (uint32_t)handle, (uint32_t)out,
               handle < ADEC_SLOTS ? (int)s_adec[handle].pcm_pending : -1);
    if (!s) return CELL_ADEC_ERROR_ARG;
    if (!s->pcm_pending) return CELL_ADEC_ERROR_EMPTY;
    // The pending mark stays, so repeated calls return the same item until GetPcm consumes it.
    if ((uint32_t)out) vm_hle_write32((uint32_t)out, s->item);
    return CELL_OK;
}

// The ATRAC3plus and CELP8 sub-interfaces.
namespace {

constexpr uint32_t SUB_SLOTS = 8;
constexpr uint32_t AT3P_MAX_CHANNELS = 8;

struct at3p_slot {
    uint32_t in_use;
    uint32_t channels;
    uint32_t rate;
};
struct celp8_slot {
    uint32_t in_use;
    uint32_t param;
};

at3p_slot s_at3p[SUB_SLOTS];
celp8_slot s_celp8[SUB_SLOTS];

at3p_slot* at3p_find(uint64_t h) { return h < SUB_SLOTS && s_at3p[h].in_use ? &s_at3p[h] : nullptr; }
celp8_slot* celp8_find(uint64_t h) { return h < SUB_SLOTS && s_celp8[h].in_use ? &s_celp8[h] : nullptr; }

// Fills 16 bytes at `ea`, which the callers have checked for null. Decode and GetPcmInfo share it,
// so both report the same values.
void at3p_write_info(const at3p_slot& s, uint32_t ea) {
    vm_hle_write32(ea, s.channels);
    vm_hle_write32(ea + 4, s.rate);
    vm_hle_write32(ea + 8, 2048);
    vm_hle_write32(ea + 12, 16);
}

}  // namespace

uint64_t cellAdecAtrac3pOpen(uint64_t param, uint64_t out, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
    puts("[cellAdecAtrac3p] Open()");
    if (!(uint32_t)out) return CELL_ADEC_ERROR_AT3P_ARG;
    // Used when the game passes no parameter block; otherwise both come from its first two words.
    uint32_t channels = 2, rate = 48000;
    if ((uint32_t)param) {
        channels = vm_read32((uint32_t)param);
        rate = vm_read32((uint32_t)param + 4);
    }
    // The decode zeroes channels x 4096 bytes: a count the platform cannot
    // have would make that size whatever the game's word says.
    if (channels < 1 || channels > AT3P_MAX_CHANNELS) return CELL_ADEC_ERROR_AT3P_ARG;
    uint32_t h = 0;
    while (h < SUB_SLOTS && s_at3p[h].in_use) h++;
    if (h == SUB_SLOTS) return CELL_ADEC_ERROR_AT3P_BUSY;
    s_at3p[h] = at3p_slot{1, channels, rate};
    vm_hle_write32((uint32_t)out, h);
    return CELL_OK;
}

uint64_t cellAdecAtrac3pClose(uint64_t handle, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
    printf("[cellAdecAtrac3p] Close(%u)\n", (uint32_t)handle);
    at3p_slot* s = at3p_find(handle);
    if (!s) return CELL_ADEC_ERROR_AT3P_ARG;
    *s = at3p_slot{};
    return CELL_OK;
}

uint64_t cellAdecAtrac3pDecode(uint64_t handle, uint64_t, uint64_t, uint64_t output, uint64_t size, uint64_t info,
                               uint64_t, uint64_t) {
    at3p_slot* s = at3p_find(handle);
    if (!s || !(uint32_t)output) return CELL_ADEC_ERROR_AT3P_ARG;
    // With the count held to 1 to 8 at open, this is 4096 to 32768 bytes and cannot overflow;
    // stereo needs 8192.
    const uint32_t bytes = s->channels * 4096;
    if ((uint32_t)size < bytes) return CELL_ADEC_ERROR_AT3P_ARG;
    // An output range the fill rejects ends the call before any info is written.
    if (!vm_fill_guest((uint32_t)output, 0, bytes)) return CELL_ADEC_ERROR_AT3P_ARG;
    if ((uint32_t)info) at3p_write_info(*s, (uint32_t)info);
    return CELL_OK;
}

uint64_t cellAdecAtrac3pReset(uint64_t handle, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
    // No decoding state exists to reset, so checking the handle is the whole job.
    return at3p_find(handle) ? CELL_OK : CELL_ADEC_ERROR_AT3P_ARG;
}

uint64_t cellAdecAtrac3pGetPcmInfo(uint64_t handle, uint64_t info, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                   uint64_t) {
    at3p_slot* s = at3p_find(handle);
    if (!s || !(uint32_t)info) return CELL_ADEC_ERROR_AT3P_ARG;
    at3p_write_info(*s, (uint32_t)info);
    return CELL_OK;
}

uint64_t cellAdecCelp8Open(uint64_t param, uint64_t out, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
    puts("[cellAdecCelp8] Open()");
    if (!(uint32_t)out) return CELL_ADEC_ERROR_CELP8_ARG;
    uint32_t h = 0;
    while (h < SUB_SLOTS && s_celp8[h].in_use) h++;
    if (h == SUB_SLOTS) return CELL_ADEC_ERROR_CELP8_BUSY;
    // Without a parameter block the slot takes 6200; otherwise the block's first word is kept as
    // it is.
    s_celp8[h] = celp8_slot{1, (uint32_t)param ? vm_read32((uint32_t)param) : 6200u};
    vm_hle_write32((uint32_t)out, h);
    return CELL_OK;
}

uint64_t cellAdecCelp8Close(uint64_t handle, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
    printf("[cellAdecCelp8] Close(%u)\n", (uint32_t)handle);
    celp8_slot* s = celp8_find(handle);
    if (!s) return CELL_ADEC_ERROR_CELP8_ARG;
    *s = celp8_slot{};
    return CELL_OK;
}

uint64_t cellAdecCelp8Decode(uint64_t handle, uint64_t, uint64_t, uint64_t output, uint64_t info, uint64_t, uint64_t,
                             uint64_t) {
    // The input arguments are unnamed and ignored: any frame gives 320 zero bytes, and the info
    // word is optional.
    if (!celp8_find(handle) || !(uint32_t)output) return CELL_ADEC_ERROR_CELP8_ARG;
    if (!vm_fill_guest((uint32_t)output, 0, 320)) return CELL_ADEC_ERROR_CELP8_ARG;
    if ((uint32_t)info) vm_hle_write32((uint32_t)info, 160);
    return CELL_OK;
}

uint64_t cellAdecCelp8Reset(uint64_t handle, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
    return celp8_find(handle) ? CELL_OK : CELL_ADEC_ERROR_CELP8_ARG;
}
