// cellPngDecDecodeData of a 1024 x 1024 RGBA PNG from a guest buffer into
// guest memory (decode, rows, stamps, records) against a bare
// stbi_load_from_memory of the same bytes. The picture is a gradient with
// noise, so that it compresses as a real texture does.
#include <stb_image.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "kit/hle_call.h"
#include "kit/ratio.h"
#include "root/composition_root.h"
#include "runtime/core/vm.h"
#include "runtime/core/vm_access.h"

// Compares a guest decoder call with a direct host decode of identical PNG bytes. Set-up runs
// once: it draws a picture, encodes it, copies the PNG into guest memory and takes the decoder
// through create, open, read header and set parameter. The decode benchmark then repeats only the
// last call on the same open stream, while the stbi benchmark reads the host copy. If any set-up
// step fails, both skip.
extern "C" unsigned char* stbi_write_png_to_mem(const unsigned char* pixels, int stride_bytes, int x, int y, int n,
                                                int* out_len);

namespace {

constexpr int kSide = 1024;
constexpr uint32_t kMain = 0x30000000, kSub = 0x30000004, kSrc = 0x30000100, kHeader = 0x30000200;
constexpr uint32_t kParam = 0x30000300, kOutParam = 0x30000400, kInfo = 0x30000500, kPng = 0x30100000;
// The decoded picture takes 1024 * 1024 * 4 = 4 MiB from here; the PNG has the 15 MiB below this
// address to itself.
constexpr uint32_t kOut = 0x31000000;

struct setup_state {
    bool ok = false;
    std::vector<uint8_t> png;
    uint32_t sub = 0;
};

using bk::hle_call;

const setup_state& setup() {
    static const setup_state s = [] {
        setup_state r;
        if (!vm_reserve()) return r;
        ppu_vm_size = (uint32_t)VM_RESERVATION_SIZE;
        ppu_hle_init();
        std::vector<uint8_t> px((size_t)kSide * kSide * 4);
        uint32_t seed = 1;
        for (int y = 0; y < kSide; y++)
            for (int x = 0; x < kSide; x++) {
                seed = seed * 1103515245u + 12345u;
                uint8_t* p = &px[((size_t)y * kSide + x) * 4];
                // The top four bits of the seed add 0 to 15. The sum wraps at a byte: x = 1023
                // with noise 15 gives 270, stored as 14.
                p[0] = (uint8_t)(x / 4 + (seed >> 28));
                p[1] = (uint8_t)(y / 4 + (seed >> 29));
                p[2] = (uint8_t)((x + y) / 8);
                p[3] = 255;
            }
        int len = 0;
        uint8_t* png = stbi_write_png_to_mem(px.data(), kSide * 4, kSide, kSide, 4, &len);
        if (!png) return r;
        r.png.assign(png, png + len);
        // The encoder's buffer can go because r.png already holds its own copy.
        free(png);
        if (!vm_copy_to_guest(kPng, r.png.data(), r.png.size())) return r;
        // The decoder's lines go to a closed standard error.
        if (!freopen("/dev/null", "w", stderr)) return r;
        vm_write32(kSrc, 1);
        // The source record is filled by byte offset: the PNG's guest address at 20, its length at
        // 24.
        vm_write32(kSrc + 20, kPng);
        vm_write32(kSrc + 24, (uint32_t)r.png.size());
        vm_write32(kParam + 8, 10);
        // Create writes the main handle to kMain, so Open may read it only after Create succeeded;
        // || keeps that order.
        if (hle_call("cellPngDecCreate", kMain) != 0 || hle_call("cellPngDecOpen", vm_read32(kMain), kSub, kSrc) != 0)
            return r;
        r.sub = vm_read32(kSub);
        r.ok = hle_call("cellPngDecReadHeader", 0, r.sub, kHeader) == 0 &&
               hle_call("cellPngDecSetParameter", 0, r.sub, kParam, kOutParam) == 0;
        return r;
    }();
    return s;
}

void BM_stbi_load(benchmark::State& state) {
    const setup_state& s = setup();
    if (!s.ok) return state.SkipWithError("setup failed");
    for (auto _ : state) {
        int w = 0, h = 0, c = 0;
        // Asking for 4 channels makes the host decode produce RGBA too.
        uint8_t* p = stbi_load_from_memory(s.png.data(), (int)s.png.size(), &w, &h, &c, 4);
        benchmark::DoNotOptimize(p);
        stbi_image_free(p);
    }
}

void BM_cellPngDecDecodeData(benchmark::State& state) {
    const setup_state& s = setup();
    if (!s.ok) return state.SkipWithError("setup failed");
    // Each pass overwrites the same output at kOut.
    for (auto _ : state)
        if (hle_call("cellPngDecDecodeData", 0, s.sub, kOut, 0, kInfo) != 0) return state.SkipWithError("decode failed");
}

}  // namespace

BENCHMARK(BM_stbi_load)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_cellPngDecDecodeData)->Unit(benchmark::kMillisecond);
KESTRUNE_RATIO("cellPngDecDecodeData of 1024x1024 RGBA / stbi_load_from_memory", "BM_cellPngDecDecodeData",
               "BM_stbi_load");
KESTRUNE_BENCH_MAIN();
