// The cellCamera firmware library: a virtual camera whose frames are a
// moving RAW8 test picture in guest memory.
#include "runtime/hle/input/cellCamera.h"

#include <atomic>
#include <cstdio>
#include <cstring>

#include "runtime/core/cell_result.h"
#include "runtime/core/hle_registry.h"
#include "runtime/core/switches.h"
#include "runtime/core/vm.h"
#include "runtime/core/vm_access.h"
#include "runtime/core/vm_stamp.h"

#define PS3_HLE_LIBRARY "cellCamera"

namespace {

constexpr uint32_t k_width = 640, k_height = 480, k_square = 96;

std::atomic<uint8_t> s_initialized{0}, s_open{0}, s_started{0};
std::atomic<uint32_t> s_frame{0};

bool present(void) { return PS3_SWITCH_MODE("PS3_CAMERA", PS3_SWITCH_DEFAULT_ON); }

uint64_t code(uint32_t c) { return cell_plain_code(c); }

// The two-by-two mosaic's rows: even rows hold vg at even columns and hg
// at odd ones, odd rows 255 - hg at even columns and vg at odd ones. A row
// is its parity's gradient bytes with vg ORed into the free byte of each
// column pair, 32 bytes at a time.
typedef uint16_t pairs16 __attribute__((vector_size(32)));
constexpr uint32_t k_chunks = k_width / 32;

struct mosaic_rows {
    pairs16 even[k_chunks];
    pairs16 odd[k_chunks];
    uint8_t vg[k_height];
};

mosaic_rows make_rows(void) {
    mosaic_rows r;
    uint8_t even[k_width], odd[k_width];
    for (uint32_t x = 0; x < k_width; x++) {
        const uint8_t hg = (uint8_t)(255 * x / k_width);
        even[x] = (x & 1) ? hg : 0;
        odd[x] = (x & 1) ? 0 : (uint8_t)(255 - hg);
    }
    memcpy(r.even, even, sizeof even);
    memcpy(r.odd, odd, sizeof odd);
    for (uint32_t y = 0; y < k_height; y++) r.vg[y] = (uint8_t)(255 * y / k_height);
    return r;
}

const mosaic_rows k_rows = make_rows();

// One row: the parity's pattern with `fill` (vg in the free byte of each
// pair, in host byte order) ORed in. Built for the host's widest stores
// where it has them: the frame is store-bound, like the memset it matches.
#if defined(__x86_64__) && !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
__attribute__((target_clones("avx2", "default")))
#endif
void fill_row(uint8_t* row, const pairs16* pattern, uint16_t fill) {
    pairs16 add;
    for (int i = 0; i < 16; i++) add[i] = fill;
    for (uint32_t i = 0; i < k_chunks; i++) {
        const pairs16 v = pattern[i] | add;
        memcpy(row + 32 * i, &v, 32);
    }
}

uint64_t open_camera(uint32_t info) {
    if (info == 0) return code(CELL_CAMERA_ERROR_PARAM);
    if (!present()) return code(CELL_CAMERA_ERROR_NOT_FOUND);
    vm_hle_write32(info + 12, CELL_CAMERA_FRAME_EA);
    vm_hle_write32(info + 16, CELL_CAMERA_FRAME_BYTES);
    vm_hle_write32(info + 20, k_width);
    vm_hle_write32(info + 24, k_height);
    vm_hle_write32(info + 28, 0);
    vm_hle_write32(info + 32, 0x00EE7031u);
    vm_hle_write32(info + 44, 0);
    vm_hle_write32(info + 48, CELL_CAMERA_FRAME_EA);
    vm_hle_write32(info + 52, CELL_CAMERA_FRAME_EA);
    s_open.store(1);
    printf("[cellCamera] OpenEx -> virtual frames at 0x%08X\n", CELL_CAMERA_FRAME_EA);
    return CELL_OK;
}

// Read and ReadEx: the next frame, or 0x80140807 before Start.
bool next_frame(uint32_t* frame) {
    if (!s_started.load()) return false;
    const uint32_t f = s_frame.fetch_add(1) + 1;
    if (f == 1) printf("[cellCamera] frame reads begin\n");
    cellCamera_draw_frame(f);
    *frame = f;
    return true;
}

}  // namespace

bool cellCamera_draw_frame(uint32_t f) {
    uint8_t* buf = vm_host_range(CELL_CAMERA_FRAME_EA, CELL_CAMERA_FRAME_BYTES);
    if (!buf) return false;
    for (uint32_t y = 0; y < k_height; y++) {
        const uint8_t vg = k_rows.vg[y];
        // vg goes to the pair's first byte on even rows, its second on odd.
        const uint8_t bytes[2] = {(uint8_t)((y & 1) ? 0 : vg), (uint8_t)((y & 1) ? vg : 0)};
        uint16_t fill;
        memcpy(&fill, bytes, 2);
        fill_row(buf + y * k_width, (y & 1) ? k_rows.odd : k_rows.even, fill);
    }
    const uint32_t sx = (5 * f) % 544, sy = (3 * f) % 384;
    for (uint32_t y = sy; y < sy + k_square; y++) memset(buf + y * k_width + sx, 250, k_square);
    // Caches that watch the stamps see the new frame.
    ps3_guest_stamp(CELL_CAMERA_FRAME_EA, CELL_CAMERA_FRAME_BYTES);
    return true;
}

uint64_t cellCameraInit(PS3_HLE_PARAMS) {
    printf("[cellCamera] Init (virtual EyeToy2, RAW8 %ux%u @ guest 0x%08X)\n", k_width, k_height,
           CELL_CAMERA_FRAME_EA);
    s_initialized.store(1);
    return CELL_OK;
}

uint64_t cellCameraEnd(PS3_HLE_PARAMS) {
    s_initialized.store(0);
    return CELL_OK;
}

uint64_t cellCameraOpenEx(uint64_t, uint64_t r4, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
    return open_camera((uint32_t)r4);
}

uint64_t cellCameraOpen(uint64_t, uint64_t r4, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
    return open_camera((uint32_t)r4);
}

uint64_t cellCameraGetBufferSize(PS3_HLE_PARAMS) { return CELL_CAMERA_FRAME_BYTES; }

uint64_t cellCameraClose(PS3_HLE_PARAMS) {
    s_open.store(0);
    s_started.store(0);
    return CELL_OK;
}

uint64_t cellCameraReset(PS3_HLE_PARAMS) { return CELL_OK; }

uint64_t cellCameraStart(PS3_HLE_PARAMS) {
    s_started.store(1);
    return CELL_OK;
}

uint64_t cellCameraStop(PS3_HLE_PARAMS) {
    s_started.store(0);
    return CELL_OK;
}

uint64_t cellCameraRead(uint64_t, uint64_t r4, uint64_t r5, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
    uint32_t f;
    if (!next_frame(&f)) return code(CELL_CAMERA_ERROR_NOT_STARTED);
    if ((uint32_t)r4) vm_hle_write32((uint32_t)r4, f);
    if ((uint32_t)r5) vm_hle_write32((uint32_t)r5, CELL_CAMERA_FRAME_BYTES);
    return CELL_OK;
}

uint64_t cellCameraReadEx(uint64_t, uint64_t r4, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
    uint32_t f;
    if (!next_frame(&f)) return code(CELL_CAMERA_ERROR_NOT_STARTED);
    const uint32_t rec = (uint32_t)r4;
    if (rec) {
        vm_hle_write32(rec + 0, f);
        vm_hle_write32(rec + 4, CELL_CAMERA_FRAME_BYTES);
    }
    return CELL_OK;
}

uint64_t cellCameraIsAvailable(PS3_HLE_PARAMS) { return present() ? 1 : 0; }
uint64_t cellCameraIsAttached(PS3_HLE_PARAMS) { return present() ? 1 : 0; }
uint64_t cellCameraIsOpen(PS3_HLE_PARAMS) { return s_open.load(); }
uint64_t cellCameraIsStarted(PS3_HLE_PARAMS) { return s_started.load(); }

uint64_t cellCameraGetType(uint64_t, uint64_t r4, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
    if ((uint32_t)r4 == 0) return code(CELL_CAMERA_ERROR_PARAM);
    vm_hle_write32((uint32_t)r4, present() ? 2 : 0);
    return CELL_OK;
}

uint64_t cellCameraSetAttribute(PS3_HLE_PARAMS) { return CELL_OK; }

uint64_t cellCameraGetAttribute(uint64_t, uint64_t, uint64_t r5, uint64_t r6, uint64_t, uint64_t, uint64_t,
                                uint64_t) {
    if ((uint32_t)r5) vm_hle_write32((uint32_t)r5, 128);
    if ((uint32_t)r6) vm_hle_write32((uint32_t)r6, 0);
    return CELL_OK;
}

uint64_t cellCameraSetNotifyCallback(PS3_HLE_PARAMS) { return CELL_OK; }
uint64_t cellCameraRemoveNotifyCallback(PS3_HLE_PARAMS) { return CELL_OK; }

uint64_t cellCameraSetNotifyEventQueue2(PS3_HLE_PARAMS) {
    return s_initialized.load() ? CELL_OK : code(CELL_CAMERA_ERROR_NOT_INIT);
}

uint64_t cellCameraRemoveNotifyEventQueue2(PS3_HLE_PARAMS) {
    return s_initialized.load() ? CELL_OK : code(CELL_CAMERA_ERROR_NOT_INIT);
}
