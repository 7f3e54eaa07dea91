// The cellVdec firmware library: a video decoder without a decoding back
// end. Every decoder takes access units, reports them done and hands back
// for each one blank 1280 x 720 picture in the format the game asks for,
// with the AU's time stamps in the picture item. The DivX sub-interface keeps
// handles, clears output buffers and reports a fixed size.
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "runtime/core/cell_result.h"
#include "runtime/core/hle_registry.h"
#include "runtime/core/ppu_run.h"
#include "runtime/core/vm.h"
#include "runtime/core/vm_access.h"

namespace {

// Plays the decoder's side of the conversation without decoding anything. Open takes one of four
// slots and returns its index; DecodeAu copies the time stamps of an access unit into that slot
// and raises its messages; GetPicItem describes the stored picture and GetPicture fills the game's
// buffer with a blank one. A slot holds a single picture, so another DecodeAu replaces it, and
// GetPicItem has to precede GetPicture because the latter marks it as taken. Messages are
// delivered synchronously inside the call that causes them. The DivX functions use a separate
// table with handles of their own.
constexpr uint32_t VDEC_SLOTS = 4;
constexpr uint32_t PIC_WIDTH = 1280, PIC_HEIGHT = 720;
// Room for one picture item per handle, with the picture information placed in its second half at
// ITEM_INFO_OFFSET.
constexpr uint32_t ITEM_SIZE = 0x100;
constexpr uint32_t ITEM_INFO_OFFSET = 128;

constexpr uint32_t MSG_AU_DONE = 0, MSG_PIC_READY = 1, MSG_SEQ_DONE = 2;

// What DecodeAu remembers of an access unit, so that GetPicItem can still report it after the game
// has reused its own record.
struct vdec_picture {
    uint32_t codec_type;
    uint32_t au_addr;
    uint32_t au_size;
    uint32_t au_number;
    uint64_t pts;
    uint64_t dts;
    uint64_t user_data;
    uint32_t width;
    uint32_t height;
};

// State of one open decoder. The picture is meaningful only while pic_available is set, and
// au_count starts again from 0 with each open. The seq flag follows StartSeq and EndSeq, but
// DecodeAu does not test it.
struct vdec_slot {
    uint32_t in_use;
    uint32_t codec_type;
    uint32_t cb;
    uint32_t cb_arg;
    uint32_t seq;
    vdec_picture pic;
    uint32_t pic_available;
    uint32_t au_count;
    void* backend;  // always null: no decoding back end
};

vdec_slot s_vdec[VDEC_SLOTS];

// The full 64-bit handle is compared before it is used as an index, so stray upper bits are
// rejected and not cut off.
vdec_slot* vdec_find(uint64_t h) { return h < VDEC_SLOTS && s_vdec[h].in_use ? &s_vdec[h] : nullptr; }

// Calls the game's handler with the handle, the message, a zero and the registered argument. A
// decoder opened without a callback record is silently skipped.
void vdec_notify(uint32_t h, uint32_t msg) {
    const vdec_slot& s = s_vdec[h];
    if (g_ps3_guest_caller && s.cb) g_ps3_guest_caller(s.cb, h, msg, 0, s.cb_arg, 0, 0, 0, 0);
}

void vdec_write_attr(uint32_t out) {
    vm_hle_write32(out, 0x100000);
    vm_hle_write8(out + 4, 4);
    vm_hle_write32(out + 8, 0x10000);
    vm_hle_write32(out + 12, 0);
}

uint64_t vdec_open(uint64_t type, uint64_t cb_rec, uint64_t out) {
    const uint32_t type_ea = (uint32_t)type;
    // The codec is read ahead of the argument check only for the log line, so a null record has to
    // be kept from the read here and shows as 0.
    const uint32_t codec = type_ea ? vm_read32(type_ea) : 0;
    printf("[cellVdec] Open(codecType=%u)\n", codec);
    if (!type_ea || !(uint32_t)out) return CELL_VDEC_ERROR_ARG;
    uint32_t h = 0;
    while (h < VDEC_SLOTS && s_vdec[h].in_use) h++;
    if (h == VDEC_SLOTS) return CELL_VDEC_ERROR_BUSY;
    vdec_slot& s = s_vdec[h];
    // Resets the slot so that no picture or count is carried over from an earlier use.
    s = vdec_slot{};
    s.in_use = 1;
    s.codec_type = codec;
    // The callback record is optional: the function address at +0 and its argument at +4.
    if ((uint32_t)cb_rec) {
        s.cb = vm_read32((uint32_t)cb_rec);
        s.cb_arg = vm_read32((uint32_t)cb_rec + 4);
    }
    s.backend = nullptr;
    vm_hle_write32((uint32_t)out, h);
    printf("[cellVdec] Open -> handle=%u\n", h);
    return CELL_OK;
}

// A byte run repeated over a row, then the row copied to guest memory
// `rows` times, each row following the last.
bool vdec_fill_rows(uint32_t& ea, const uint8_t* pattern, uint32_t pattern_len, uint32_t row_bytes, uint32_t rows) {
    // The buffer is shared by all calls, and row_bytes must not exceed it. The widest row used
    // here is 1280 * 4 = 5120 bytes.
    static uint8_t s_row[16384];
    for (uint32_t i = 0; i < row_bytes; i++) s_row[i] = pattern[i % pattern_len];
    // The address is a reference that advances with each row, so a second call carries on where
    // the first stopped; the planar format relies on this.
    for (uint32_t r = 0; r < rows; r++, ea += row_bytes)
        if (ea && !vm_copy_to_guest(ea, s_row, row_bytes)) return false;
    return true;
}

}  // namespace

uint64_t cellVdecQueryAttr(uint64_t, uint64_t out, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
    if ((uint32_t)out) vdec_write_attr((uint32_t)out);
    return CELL_OK;
}

uint64_t cellVdecQueryAttrEx(uint64_t, uint64_t out, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
    if ((uint32_t)out) vdec_write_attr((uint32_t)out);
    return CELL_OK;
}

uint64_t cellVdecOpen(uint64_t type, uint64_t, uint64_t cb, uint64_t out, uint64_t, uint64_t, uint64_t, uint64_t) {
    return vdec_open(type, cb, out);
}

uint64_t cellVdecOpenEx(uint64_t type, uint64_t, uint64_t cb, uint64_t out, uint64_t, uint64_t, uint64_t, uint64_t) {
    return vdec_open(type, cb, out);
}

uint64_t cellVdecClose(uint64_t handle, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
    printf("[cellVdec] Close(handle=%u)\n", (uint32_t)handle);
    vdec_slot* s = vdec_find(handle);
    if (!s) return CELL_VDEC_ERROR_ARG;
    *s = vdec_slot{};
    return CELL_OK;
}

uint64_t cellVdecStartSeq(uint64_t handle, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
    printf("[cellVdec] StartSeq(handle=%u)\n", (uint32_t)handle);
    vdec_slot* s = vdec_find(handle);
    if (!s) return CELL_VDEC_ERROR_ARG;
    s->seq = 1;
    return CELL_OK;
}

uint64_t cellVdecEndSeq(uint64_t handle, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
    printf("[cellVdec] EndSeq(handle=%u)\n", (uint32_t)handle);
    vdec_slot* s = vdec_find(handle);
    if (!s) return CELL_VDEC_ERROR_ARG;
    // The flag is cleared before the message goes out. No access units are ever queued, so the end
    // of the sequence can be reported at once.
    s->seq = 0;
    vdec_notify((uint32_t)handle, MSG_SEQ_DONE);
    return CELL_OK;
}

uint64_t cellVdecDecodeAu(uint64_t handle, uint64_t, uint64_t au, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
    const uint32_t au_ea = (uint32_t)au;
    vdec_slot* s = vdec_find(handle);
    if (!s || !au_ea) return CELL_VDEC_ERROR_ARG;
    // The record holds the data address and size at +0 and +4, then three 64-bit values: pts at
    // +8, dts at +16 and the user data at +24. All of it is read before the first message, so the
    // handler may reuse the record.
    const uint32_t addr = vm_read32(au_ea), size = vm_read32(au_ea + 4);
    const uint64_t pts = vm_read64(au_ea + 8), dts = vm_read64(au_ea + 16), user = vm_read64(au_ea + 24);
    printf("[cellVdec] DecodeAu(handle=%u, addr=0x%X, size=%u, pts=%llu)\n", (uint32_t)handle, addr, size,
           (unsigned long long)pts);
    const uint32_t h = (uint32_t)handle;
    // The unit is reported done before its picture is stored, so a handler that asks for a picture
    // during this message still finds the previous state of the slot.
    vdec_notify(h, MSG_AU_DONE);
    // Counting before the copy numbers the access units from 1.
    s->au_count++;
    s->pic = vdec_picture{s->codec_type, addr, size, s->au_count, pts, dts, user, PIC_WIDTH, PIC_HEIGHT};
    // The flag must be set before the message below, since a handler may fetch the picture from
    // inside it.
    s->pic_available = 1;
    vdec_notify(h, MSG_PIC_READY);
    return CELL_OK;
}

uint64_t cellVdecGetPicItem(uint64_t handle, uint64_t out, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
    vdec_slot* s = vdec_find(handle);
    if (!s || !(uint32_t)out) return CELL_VDEC_ERROR_ARG;
    // Reading the item does not use the picture up; it can be asked for repeatedly until
    // GetPicture takes it.
    if (!s->pic_available) return CELL_VDEC_ERROR_EMPTY;
    const vdec_picture& p = s->pic;
    // Each handle has one fixed item area, so handle 2 lies 0x200 bytes past the first. The next
    // call for the same handle overwrites the item the game was given before.
    const uint32_t item = ppu_hle_inject_base + VM_HLE_VDEC_OFFSET + (uint32_t)handle * ITEM_SIZE;
    // Fields that are not written below must read as zero, whatever the last item left there.
    vm_fill_guest(item, 0, ITEM_SIZE);
    vm_hle_write32(item + 0, p.codec_type);
    vm_hle_write32(item + 4, p.au_addr);
    vm_hle_write32(item + 8, p.au_size);
    vm_hle_write8(item + 12, 1);
    // The 64-bit time stamp is stored as two words, upper half first, matching the big-endian
    // guest.
    vm_hle_write32(item + 16, (uint32_t)(p.pts >> 32));
    vm_hle_write32(item + 20, (uint32_t)p.pts);
    vm_hle_write32(item + 24, 0xFFFFFFFFu);
    vm_hle_write32(item + 28, 0xFFFFFFFFu);
    vm_hle_write32(item + 32, (uint32_t)(p.dts >> 32));
    vm_hle_write32(item + 36, (uint32_t)p.dts);
    vm_hle_write32(item + 40, 0xFFFFFFFFu);
    vm_hle_write32(item + 44, 0xFFFFFFFFu);
    vm_hle_write64(item + 48, p.user_data);
    vm_hle_write32(item + 64, 0);
    vm_hle_write32(item + 68, 0);
    // The item points to its own second half, where the width and height follow as 16-bit values.
    vm_hle_write32(item + 72, item + ITEM_INFO_OFFSET);
    vm_hle_write16(item + ITEM_INFO_OFFSET, p.width);
    vm_hle_write16(item + ITEM_INFO_OFFSET + 2, p.height);
    vm_hle_write32((uint32_t)out, item);
    return CELL_OK;
}

uint64_t cellVdecGetPicture(uint64_t handle, uint64_t format, uint64_t output, uint64_t, uint64_t, uint64_t, uint64_t,
                            uint64_t) {
    vdec_slot* s = vdec_find(handle);
    if (!s || !(uint32_t)format) return CELL_VDEC_ERROR_ARG;
    if (!s->pic_available) return CELL_VDEC_ERROR_EMPTY;
    const uint32_t type = vm_read32((uint32_t)format);
    const uint8_t alpha = vm_read8((uint32_t)format + 8);
    const uint32_t w = s->pic.width, h = s->pic.height;
    // At 1280 x 720 the four-byte formats 0 and 1 need 3686400 bytes, format 2 needs 1843200, and
    // any other code is taken as planar with 1382400.
    const uint64_t bytes = type <= 1 ? (uint64_t)w * h * 4 : type == 2 ? (uint64_t)w * h * 2 : (uint64_t)w * h * 3 / 2;
    uint32_t ea = (uint32_t)output;
    // The picture is written whole or not at all: the game's buffer must lie
    // inside guest memory.
    if (ea && !vm_host_range(ea, bytes)) return CELL_VDEC_ERROR_ARG;
    // The picture is used up only after the range check, so a call refused for its buffer can be
    // repeated.
    s->pic_available = 0;
    // A zero output address throws the picture away and still succeeds.
    if (!ea) return CELL_OK;
    if (type == 0) {
        // Black with the requested alpha in front; format 1 differs only in putting the alpha
        // last.
        const uint8_t px[4] = {alpha, 0, 0, 0};
        vdec_fill_rows(ea, px, 4, w * 4, h);
    } else if (type == 1) {
        const uint8_t px[4] = {0, 0, 0, alpha};
        vdec_fill_rows(ea, px, 4, w * 4, h);
    } else if (type == 2) {
        // Black in packed 4:2:2, where chroma 128 and luma 16 alternate. The four bytes cover two
        // pixels, hence rows of w * 2 bytes.
        const uint8_t px[4] = {128, 16, 128, 16};
        vdec_fill_rows(ea, px, 4, w * 2, h);
    } else {
        const uint8_t luma = 16, chroma = 128;
        vdec_fill_rows(ea, &luma, 1, w, h);
        // Both quarter-size chroma planes hold the same value, so they are filled as one run: 720
        // rows of 640 bytes are 460800, the same as two planes of 640 x 360.
        vdec_fill_rows(ea, &chroma, 1, w / 2, h);
    }
    return CELL_OK;
}

uint64_t cellVdecGetPictureExt(uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
    return CELL_OK;
}

uint64_t cellVdecSetFrameRate(uint64_t handle, uint64_t code, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                              uint64_t) {
    printf("[cellVdec] SetFrameRate(handle=%u, code=%u)\n", (uint32_t)handle, (uint32_t)code);
    // The rate code is only logged; a valid handle is all the call requires.
    return vdec_find(handle) ? CELL_OK : CELL_VDEC_ERROR_ARG;
}

// The DivX sub-interface.
namespace {

struct divx_slot {
    uint32_t in_use;
    uint32_t width;
    uint32_t height;
};

// Kept apart from s_vdec, so the same handle number can be open in both tables at once.
divx_slot s_divx[VDEC_SLOTS];

divx_slot* divx_find(uint64_t h) { return h < VDEC_SLOTS && s_divx[h].in_use ? &s_divx[h] : nullptr; }

}  // namespace

uint64_t cellVdecDivxOpen(uint64_t config, uint64_t out, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
    puts("[cellVdecDivx] Open()");
    if (!(uint32_t)out) return CELL_VDEC_DIVX_ERROR_ARG;
    uint32_t h = 0;
    while (h < VDEC_SLOTS && s_divx[h].in_use) h++;
    if (h == VDEC_SLOTS) return CELL_VDEC_DIVX_ERROR_BUSY;
    const uint32_t c = (uint32_t)config;
    // The configuration gives the width at +4 and the height at +8; without one the slot takes
    // 1920 x 1080. Decode later reports this size whatever the input holds.
    s_divx[h] = divx_slot{1, c ? vm_read32(c + 4) : 1920u, c ? vm_read32(c + 8) : 1080u};
    vm_hle_write32((uint32_t)out, h);
    return CELL_OK;
}

uint64_t cellVdecDivxClose(uint64_t handle, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
    printf("[cellVdecDivx] Close(%u)\n", (uint32_t)handle);
    divx_slot* s = divx_find(handle);
    if (!s) return CELL_VDEC_DIVX_ERROR_ARG;
    *s = divx_slot{};
    return CELL_OK;
}

uint64_t cellVdecDivxDecode(uint64_t handle, uint64_t, uint64_t, uint64_t output, uint64_t length, uint64_t info,
                            uint64_t, uint64_t) {
    divx_slot* s = divx_find(handle);
    if (!s) return CELL_VDEC_DIVX_ERROR_ARG;
    const uint32_t out = (uint32_t)output, len = (uint32_t)length;
    // The output is cleared to zero in place of a picture. A zero address or length skips the
    // step, and a range that cannot be filled ends the call before the info record is written.
    if (out && len && !vm_fill_guest(out, 0, len)) return CELL_VDEC_DIVX_ERROR_ARG;
    if ((uint32_t)info) {
        const uint32_t ea = (uint32_t)info;
        vm_hle_write32(ea, s->width);
        vm_hle_write32(ea + 4, s->height);
        // The info record is 32 bytes: width, height and six zero words.
        for (uint32_t i = 8; i < 32; i += 4) vm_hle_write32(ea + i, 0);
    }
    return CELL_OK;
}

uint64_t cellVdecDivxReset(uint64_t handle, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
    // There is no decoding state to reset, so the size in the slot stays and only the handle is
    // checked.
    return divx_find(handle) ? CELL_OK : CELL_VDEC_DIVX_ERROR_ARG;
}
