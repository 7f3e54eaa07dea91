// The image decoders' shared handles, loading, header and copies.
//
// Sizes are 64-bit throughout: width x height x components of the largest
// image stb_image accepts does not fit 32 bits. Every guest range is checked
// whole before the first byte is written or read.
#include "runtime/hle/codec/image_dec.h"

#include <stb_image.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/host_hash.h"
#include "runtime/core/cell_result.h"
#include "runtime/core/vm.h"
#include "runtime/core/vm_access.h"
#include "runtime/hle/fs/disc_file.h"
#include "runtime/hle/fs/vfs_path.h"

namespace {

// stb_image takes an int length; it reads no further than the image needs.
int stb_len(uint64_t size) { return size > (uint64_t)INT_MAX ? INT_MAX : (int)size; }

// Only a file source's buffer came from the heap; a buffer source points into guest memory and
// must not reach free. Nulling the pointer also makes img_load fetch the bytes again if it is
// called later.
void img_drop_bytes(img_sub* s) {
    if (s->owned) free(s->bytes);
    s->bytes = nullptr;
    s->size = 0;
    s->owned = 0;
}

uint32_t img_load_buffer(const img_lib* lib, img_sub* s) {
    if (!vm_base) {
        fprintf(stderr, "%s ERROR: vm_base is NULL, cannot translate guest addr 0x%08X\n", lib->tag, s->stream_addr);
        return lib->err + CELL_IMGDEC_ERROR_OPEN;
    }
    // The translation covers the full stream size, so decoders can read the borrowed bytes
    // directly. Nothing is copied: guest writes after this point show up in what is decoded.
    uint8_t* p = vm_host_range(s->stream_addr, s->stream_size);
    if (!p) {
        fprintf(stderr, "%s Buffer 0x%08X (%u bytes) is outside guest memory\n", lib->tag, s->stream_addr,
                s->stream_size);
        return lib->err + CELL_IMGDEC_ERROR_OPEN;
    }
    s->bytes = p;
    s->size = s->stream_size;
    s->owned = 0;
    return CELL_OK;
}

uint32_t img_load_file(const img_lib* lib, img_sub* s) {
    char host[1024] = "";
    const bool translated = cellfs_translate_path(s->name, host, sizeof host) == 0;
    // A disc path the host lacks may still be a file of the game image.
    if (!translated && !ps3_vfs_names_device(s->name)) {
        fprintf(stderr, "%s Cannot translate path: %s\n", lib->tag, s->name);
        return lib->err + CELL_IMGDEC_ERROR_OPEN;
    }
    uint8_t* buf = nullptr;
    uint64_t got = 0;
    // When translation failed but the name is a device path, host is still the empty string set
    // above, and the read has to succeed by the guest name.
    if (!disc_file_read(s->name, host, s->offset, s->file_size, &buf, &got)) {
        fprintf(stderr, "%s Cannot open file: %s (host: %s)\n", lib->tag, s->name, host);
        return lib->err + CELL_IMGDEC_ERROR_OPEN;
    }
    if (got == 0) {
        fprintf(stderr, "%s File is empty or offset past end: %s\n", lib->tag, s->name);
        free(buf);
        return lib->err + CELL_IMGDEC_ERROR_OPEN;
    }
    // From here the slot owns the buffer, and img_drop_bytes frees it on close.
    s->bytes = buf;
    s->size = got;
    s->owned = 1;
    fprintf(stderr, "%s Loaded %u bytes from '%s'\n", lib->tag, (uint32_t)got, s->name);
    return CELL_OK;
}

uint32_t img_load(const img_lib* lib, img_sub* s) {
    // Loading happens once per open: a second header read reuses the bytes, which also keeps an
    // owned buffer from being overwritten and leaked.
    if (s->bytes) return CELL_OK;
    if (s->src_select == 1) return img_load_buffer(lib, s);
    if (s->src_select == 0) return img_load_file(lib, s);
    // Open stores the source select unchecked, so a value other than 0 or 1 is first refused here,
    // when the bytes are needed.
    return lib->err + CELL_IMGDEC_ERROR_OPEN;
}

uint16_t le16(const uint8_t* p) { return (uint16_t)(p[0] | p[1] << 8); }

bool img_too_large(const img_lib* lib, uint32_t w, uint32_t h) {
    if (w <= IMG_MAX_SIDE && h <= IMG_MAX_SIDE) return false;
    fprintf(stderr, "%s Image too large: %ux%u (at most %u a side)\n", lib->tag, w, h, IMG_MAX_SIDE);
    return true;
}

}  // namespace

uint32_t img_create(img_lib* lib, uint32_t out, uint32_t out_version) {
    fprintf(stderr, "%s Create()\n", lib->tag);
    if (!out) return lib->err + CELL_IMGDEC_ERROR_ARG;
    for (uint32_t i = 0; i < IMG_MAIN_SLOTS; i++) {
        if (lib->main[i]) continue;
        lib->main[i] = 1;
        // The handle is the slot index, so 0 is a valid main handle and callers cannot use it to
        // mean none.
        vm_hle_write32(out, i);
        if (out_version) vm_hle_write32(out_version, 0x10000);
        return CELL_OK;
    }
    return lib->err + CELL_IMGDEC_ERROR_BUSY;
}

uint32_t img_destroy(img_lib* lib, uint64_t main) {
    fprintf(stderr, "%s Destroy(handle=%u)\n", lib->tag, (uint32_t)main);
    if (main >= IMG_MAIN_SLOTS || !lib->main[main]) return lib->err + CELL_IMGDEC_ERROR_ARG;
    // Images are closed while the main slot is still taken; otherwise they would stay open under
    // an index that the next create could hand out again.
    for (uint32_t i = 0; i < IMG_SUB_SLOTS; i++)
        if (lib->sub[i].in_use && lib->sub[i].main == main) img_close(lib, i);
    lib->main[main] = 0;
    return CELL_OK;
}

uint32_t img_open_slot(img_lib* lib, uint64_t main, uint32_t out_sub, uint32_t record, bool log_first,
                       uint32_t* index) {
    const uint32_t select = record ? vm_read32(record) : 0xFFFFFFFFu;
    if (log_first) fprintf(stderr, "%s Open(main=%u, srcSelect=%u)\n", lib->tag, (uint32_t)main, select);
    // A bad main handle is reported before null addresses, so a call with both faults gets the
    // sequence error.
    if (main >= IMG_MAIN_SLOTS || !lib->main[main]) return lib->err + CELL_IMGDEC_ERROR_SEQ;
    if (!out_sub || !record) return lib->err + CELL_IMGDEC_ERROR_ARG;
    if (!log_first) fprintf(stderr, "%s Open(main=%u, srcSelect=%u)\n", lib->tag, (uint32_t)main, select);
    for (uint32_t i = 0; i < IMG_SUB_SLOTS; i++) {
        img_sub* s = &lib->sub[i];
        if (s->in_use) continue;
        // Clearing the record resets header_read and params_set and leaves bytes null, which
        // img_load takes as not loaded yet. The slot then stays claimed until img_close.
        memset(s, 0, sizeof *s);
        s->in_use = 1;
        s->main = (uint32_t)main;
        s->src_select = select;
        *index = i;
        return CELL_OK;
    }
    return lib->err + CELL_IMGDEC_ERROR_BUSY;
}

uint32_t img_open_finish(img_lib* lib, uint32_t index, uint32_t out_sub, uint32_t out_info) {
    const img_sub* s = &lib->sub[index];
    if (s->src_select == 1) fprintf(stderr, "%s   buffer: guest_addr=0x%08X size=%u\n", lib->tag, s->stream_addr,
                                    s->stream_size);
    else fprintf(stderr, "%s   file: '%s'\n", lib->tag, s->name);
    // The guest receives its handle only in this last step, after the caller has filled in the
    // source that the log lines above print.
    vm_hle_write32(out_sub, index);
    if (out_info) vm_hle_write32(out_info, 0);
    return CELL_OK;
}

void img_guest_string(uint32_t ea, char* dst, uint64_t cap) {
    uint64_t n = 0;
    // One byte is kept for the terminator: a cap of 1024 copies at most 1023 characters. A null
    // address gives an empty string, and cap must be at least 1 because the terminator is written
    // regardless.
    for (; ea && n + 1 < cap; n++) {
        // Translating one byte at a time lets a short string near the end of guest memory be read,
        // where checking cap bytes at once would refuse it.
        const uint8_t* p = vm_host_range((uint64_t)ea + n, 1);
        if (!p || !*p) break;
        dst[n] = (char)*p;
    }
    dst[n] = 0;
}

void img_source_inline(img_sub* s, uint32_t rec) {
    img_guest_string(rec + 4, s->name, sizeof s->name);
    s->offset = vm_read64(rec + 1032);
    s->file_size = vm_read32(rec + 1040);
    s->stream_addr = (uint32_t)vm_read64(rec + 1048);
    s->stream_size = vm_read32(rec + 1056);
}

img_sub* img_find(img_lib* lib, uint64_t sub) {
    if (sub >= IMG_SUB_SLOTS || !lib->sub[sub].in_use) return nullptr;
    return &lib->sub[sub];
}

// The checks run in a fixed order: handle, output address, load, then header. The record's sizes
// and *found are set only once all have passed, so a failed call leaves the earlier header fields
// as they were.
uint32_t img_read_header(img_lib* lib, uint64_t sub, uint32_t out, bool parse_gif, img_sub** found) {
    fprintf(stderr, "%s ReadHeader(sub=%u)\n", lib->tag, (uint32_t)sub);
    img_sub* s = img_find(lib, sub);
    if (!s) return lib->err + CELL_IMGDEC_ERROR_SEQ;
    if (!out) return lib->err + CELL_IMGDEC_ERROR_ARG;
    const uint32_t r = img_load(lib, s);
    if (r != CELL_OK) return r;
    // A GIF's header with its screen descriptor is 13 bytes; stb_image
    // takes fewer as a header with zeros for the missing bytes.
    if (parse_gif && s->size < 13) return lib->err + CELL_IMGDEC_ERROR_HEADER;
    int w = 0, h = 0, c = 0;
    if (!stbi_info_from_memory(s->bytes, stb_len(s->size), &w, &h, &c)) {
        fprintf(stderr, "%s stbi_info failed: %s\n", lib->tag, stbi_failure_reason());
        if (!parse_gif) return lib->err + CELL_IMGDEC_ERROR_HEADER;
        // Bytes without the GIF mark are reported as a stream error, not a header error, when the
        // caller asked for the GIF fallback.
        if (memcmp(s->bytes, "GIF", 3) != 0) return lib->err + CELL_IMGDEC_ERROR_STREAM;
        // The screen size sits low byte first at offsets 6 and 8, so bytes 40 01 (hex) give 320.
        // The 13-byte minimum above keeps these reads inside the data.
        w = le16(s->bytes + 6);
        h = le16(s->bytes + 8);
        c = 4;
        fprintf(stderr, "%s   %ux%u (header parse)\n", lib->tag, (uint32_t)w, (uint32_t)h);
    }
    // This covers both paths, since a size taken from the GIF fallback has not been through
    // stb_image at all.
    if (img_too_large(lib, (uint32_t)w, (uint32_t)h)) return lib->err + CELL_IMGDEC_ERROR_HEADER;
    s->width = (uint32_t)w;
    s->height = (uint32_t)h;
    s->components = (uint32_t)c;
    s->header_read = 1;
    *found = s;
    return CELL_OK;
}

namespace {

// stb_image does not check a PNG chunk's CRC: every chunk up to IEND must
// carry the CRC of its type and data and lie inside the bytes. True for
// bytes that are not a PNG.
bool png_chunks_whole(const uint8_t* b, uint64_t n) {
    static const uint8_t k_signature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    if (n < 8 || memcmp(b, k_signature, 8) != 0) return true;
    auto be32 = [](const uint8_t* p) { return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3]; };
    for (uint64_t at = 8; at < n;) {
        // A chunk takes 12 bytes besides its data: length, type and CRC at 4 bytes each. Fewer
        // left over means a cut chunk.
        if (n - at < 12) return false;
        const uint32_t len = be32(b + at);
        // Subtracting from what remains, already known to be at least 12, avoids a sum that a huge
        // length could push past the end.
        if (len > n - at - 12) return false;
        // The CRC covers the type and data but not the length field. For an empty IEND it is taken
        // over 4 bytes and compared with the word at offset 8 of the chunk.
        if (host_crc32(b + at + 4, 4 + (size_t)len) != be32(b + at + 8 + len)) return false;
        // Anything after IEND is left unchecked.
        if (!memcmp(b + at + 4, "IEND", 4)) return true;
        at += 12 + (uint64_t)len;
    }
    return true;
}

}  // namespace

uint32_t img_decode(img_lib* lib, img_sub* s, uint32_t components, uint8_t** pixels) {
    *pixels = nullptr;
    if (!png_chunks_whole(s->bytes, s->size)) {
        fprintf(stderr, "%s stbi_load failed: a chunk's CRC does not match\n", lib->tag);
        return lib->err + CELL_IMGDEC_ERROR_STREAM;
    }
    int w = 0, h = 0, c = 0;
    // A borrowed buffer may have changed since the header: its sizes are
    // checked again before stb_image allocates, and must still be those
    // the output parameters announced.
    const bool info = stbi_info_from_memory(s->bytes, stb_len(s->size), &w, &h, &c) != 0;
    if (info && img_too_large(lib, (uint32_t)w, (uint32_t)h)) return lib->err + CELL_IMGDEC_ERROR_STREAM;
    // The requested component count makes stb_image convert the pixels, while c still receives the
    // count stored in the image.
    uint8_t* p = info ? stbi_load_from_memory(s->bytes, stb_len(s->size), &w, &h, &c, (int)components) : nullptr;
    if (!p) {
        fprintf(stderr, "%s stbi_load failed: %s\n", lib->tag, stbi_failure_reason());
        return lib->err + CELL_IMGDEC_ERROR_STREAM;
    }
    // The header's sizes are what the caller works from, so a different result is freed here and
    // never handed out.
    if ((uint32_t)w != s->width || (uint32_t)h != s->height) {
        fprintf(stderr, "%s stbi_load failed: image changed to %dx%d since its header\n", lib->tag, w, h);
        stbi_image_free(p);
        return lib->err + CELL_IMGDEC_ERROR_STREAM;
    }
    if (s->out_space == IMG_CS_ARGB && components == 4) {
        const uint64_t n = (uint64_t)w * (uint64_t)h;
        // Bytes 11 22 33 44 load as 0x44332211, rotate to 0x33221144 and are stored as 44 11 22
        // 33. Going through memcpy avoids any alignment demand on the pixel pointer.
        for (uint64_t i = 0; i < n; i++) {
            uint32_t v;
            memcpy(&v, p + 4 * i, 4);
            // Little-endian R, G, B, A to A, R, G, B: one rotate by a byte.
            v = v << 8 | v >> 24;
            memcpy(p + 4 * i, &v, 4);
        }
    }
    *pixels = p;
    return CELL_OK;
}

void img_free(uint8_t* pixels) { stbi_image_free(pixels); }

bool img_put_rows(uint32_t out, const uint8_t* pixels, uint64_t row, uint64_t stride, uint64_t height) {
    if (height == 0) return true;
    uint64_t span;
    // The last row needs only its own bytes, not a full stride: 3 rows of 200 bytes at stride 256
    // span 2 x 256 + 200 = 712. An overflow counts as a failed copy.
    if (__builtin_mul_overflow(height - 1, stride, &span) || __builtin_add_overflow(span, row, &span)) return false;
    uint8_t* dst = vm_host_range(out, span);
    if (!dst) return false;
    // With no gap between rows the span equals height x row, so one copy does it.
    if (stride == row) {
        memcpy(dst, pixels, span);
        return true;
    }
    // Padding between rows in the guest buffer is left untouched.
    for (uint64_t y = 0; y < height; y++) memcpy(dst + y * stride, pixels + y * row, row);
    return true;
}

void img_downscale(uint8_t* pixels, uint32_t width, uint32_t height, uint32_t components, uint32_t factor) {
    if (factor < 2) return;
    // Leftover columns and rows are dropped: width 10 with factor 4 gives 2 columns, and pixels 8
    // and 9 are not read. A factor above the side gives one output pixel, whose box is clamped to
    // the image below.
    const uint32_t ow = factor > width ? 1 : width / factor, oh = factor > height ? 1 : height / factor;
    // Writing in place works because the output position never overtakes the boxes still to be
    // read, which start at least factor times further along.
    uint8_t* dst = pixels;
    for (uint32_t oy = 0; oy < oh; oy++) {
        const uint64_t y0 = (uint64_t)oy * factor, y1 = y0 + factor < height ? y0 + factor : height;
        for (uint32_t ox = 0; ox < ow; ox++) {
            const uint64_t x0 = (uint64_t)ox * factor, x1 = x0 + factor < width ? x0 + factor : width;
            const uint64_t n = (y1 - y0) * (x1 - x0);
            for (uint32_t c = 0; c < components; c++) {
                uint64_t sum = 0;
                for (uint64_t y = y0; y < y1; y++)
                    for (uint64_t x = x0; x < x1; x++) sum += pixels[(y * width + x) * components + c];
                *dst++ = (uint8_t)((sum + n / 2) / n);
            }
        }
    }
}

uint32_t img_close(img_lib* lib, uint64_t sub) {
    fprintf(stderr, "%s Close(sub=%u)\n", lib->tag, (uint32_t)sub);
    img_sub* s = img_find(lib, sub);
    if (!s) return lib->err + CELL_IMGDEC_ERROR_SEQ;
    // The bytes must go before the record is cleared, since clearing wipes both the pointer and
    // the owned flag.
    img_drop_bytes(s);
    memset(s, 0, sizeof *s);
    return CELL_OK;
}
