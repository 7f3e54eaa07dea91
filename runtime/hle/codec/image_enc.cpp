// The image encoders' shared handles, source pictures and delivery.
#include "runtime/hle/codec/image_enc.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "runtime/core/cell_result.h"
#include "runtime/core/vm.h"
#include "runtime/core/vm_access.h"

// Hands the encoders one of four slots holding a copy of the guest's configuration, then carries
// an encode from source picture to delivered bytes. A picture is taken from the slot's width and
// height, either in place or as a converted copy; encoded bytes pass through a sink that counts
// them even when it cannot store them, and the finish call turns that count into the guest's
// result. Failures come back as the codes kept in the library record, so the encoders share the
// logic but not the numbers.
uint32_t imgenc_create(imgenc_lib* lib, uint32_t config, uint32_t out, const char* label, uint32_t word,
                       uint32_t* index) {
    if (!config) {
        fprintf(stderr, "%s Create(%ux%u, %s=%u)\n", lib->tag, 0u, 0u, label, 0u);
        return lib->err_arg;
    }
    fprintf(stderr, "%s Create(%ux%u, %s=%u)\n", lib->tag, vm_read32(config), vm_read32(config + 4), label,
            vm_read32(config + 4 * word));
    if (!out) return lib->err_arg;
    for (uint32_t i = 0; i < IMGENC_SLOTS; i++) {
        imgenc_slot* s = &lib->slot[i];
        if (s->in_use) continue;
        memset(s, 0, sizeof *s);
        s->in_use = 1;
        // The slot keeps its own copy, so guest writes to the configuration after creation do not
        // reach a later encode.
        for (uint32_t k = 0; k < 8; k++) s->config[k] = vm_read32(config + 4 * k);
        vm_hle_write32(out, i);
        *index = i;
        return CELL_OK;
    }
    return lib->err_busy;
}

imgenc_slot* imgenc_find(imgenc_lib* lib, uint64_t handle) {
    // The full 64-bit handle is compared before indexing, so 0x100000000 is refused instead of
    // being cut down to slot 0.
    if (handle >= IMGENC_SLOTS || !lib->slot[handle].in_use) return nullptr;
    return &lib->slot[handle];
}

uint32_t imgenc_destroy(imgenc_lib* lib, uint64_t handle) {
    imgenc_slot* s = imgenc_find(lib, handle);
    if (!s) return lib->err_arg;
    s->in_use = 0;
    return CELL_OK;
}

uint32_t imgenc_query(const imgenc_lib* lib, uint32_t out) {
    if (!out) return lib->err_arg;
    vm_hle_write32(out, 0x100000);
    return CELL_OK;
}

uint32_t imgenc_picture_get(const imgenc_lib* lib, const imgenc_slot* s, uint32_t src, uint32_t in_bpp,
                            uint32_t out_bpp, void (*convert)(const uint8_t* from, uint8_t* to), imgenc_picture* p) {
    *p = imgenc_picture{s->config[0], s->config[1], nullptr, nullptr};
    // stb_image_write takes int sizes and rows; JPEG allows at most 65535
    // a side, and so the PNG encoder is held to it too.
    if (p->width == 0 || p->height == 0 || p->width > 65535 || p->height > 65535) {
        fprintf(stderr, "%s Picture size %ux%u cannot be encoded\n", lib->tag, p->width, p->height);
        return lib->err_fatal;
    }
    // 65535 x 65535 is 4294836225 and still fits 32 bits, but at 4 bytes a pixel it does not,
    // hence the 64-bit count.
    const uint64_t n = (uint64_t)p->width * p->height;
    const uint8_t* in = vm_host_range(src, n * in_bpp);
    if (!in) {
        fprintf(stderr, "%s Source 0x%08X (%llu bytes) is outside guest memory\n", lib->tag, src,
                (unsigned long long)(n * in_bpp));
        return lib->err_arg;
    }
    if (!convert) {
        // The encoder reads guest memory directly here; owned stays null, so freeing the picture
        // does nothing.
        p->pixels = in;
        return CELL_OK;
    }
    p->owned = (uint8_t*)malloc(n * out_bpp);
    if (!p->owned) return lib->err_busy;
    for (uint64_t i = 0; i < n; i++) convert(in + i * in_bpp, p->owned + i * out_bpp);
    p->pixels = p->owned;
    return CELL_OK;
}

void imgenc_picture_free(imgenc_picture* p) {
    free(p->owned);
    p->owned = nullptr;
}

bool imgenc_sink_open(imgenc_sink* k, uint32_t dst, uint32_t cap) {
    *k = imgenc_sink{nullptr, cap, 0, false};
    if (!dst) return true;
    k->dst = vm_host_range(dst, cap);
    return k->dst != nullptr;
}

void imgenc_sink_put(imgenc_sink* k, const void* data, uint64_t size) {
    if (k->dst && !k->overflow) {
        // While nothing has overflowed, len is at most cap, so the subtraction cannot wrap. With
        // cap 100 and len 90, a put of 20 exceeds the 10 left: none of it is copied, and len still
        // grows to 110 for the message in imgenc_finish.
        if (size <= k->cap - k->len) memcpy(k->dst + k->len, data, size);
        else k->overflow = true;
    }
    k->len += size;
}

uint32_t imgenc_finish(const imgenc_lib* lib, const imgenc_sink* k, uint32_t out) {
    if (k->overflow) {
        fprintf(stderr, "%s Encoded %llu bytes do not fit the %llu-byte buffer\n", lib->tag,
                (unsigned long long)k->len, (unsigned long long)k->cap);
        return lib->err_fatal;
    }
    vm_hle_write32(out, 0);
    vm_hle_write32(out + 8, (uint32_t)k->len);
    return CELL_OK;
}
