// The D00.ARC portrait bridge and the cellFs overrides: seven context rows
// registered ahead of the standard cellFs rows that track the D00
// descriptors, serve the overlay's index and window from memory and patch
// portrait packs in D00.ARC reads on their way to the game.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "title/d00_overlay.h"
#include "title/portrait_cache.h"

namespace telvoro {

struct PortraitArcEntry {
    uint64_t offset;
    uint32_t size;
    uint8_t state;  // 0 not loaded, 1 unusable, 2 ready
    std::vector<uint8_t> data;
};

// Where the pieces of a D00.ARC read that no ready entry covers come from:
// the descriptor's host file, or its data in the game image.
struct ArcSource {
    int host_fd = -1;  // -1: the image's data at image_offset, image_size bytes
    uint64_t image_offset = 0, image_size = 0;
};

struct PortraitArcBridge {
    bool enabled = false;
    D00File arc;
    PortraitPatchCache cache;
    std::vector<PortraitArcEntry> entries;  // by offset
    uint64_t lo = UINT64_MAX, hi = 0;
    std::mutex mtx;

    bool init(const char* root);
    // Copies patched bytes over [p, p + len) just read into dest; true when
    // it copied any.
    bool apply_slice(uint64_t p, uint8_t* dest, size_t len);
    // Reads [p, p + len) of the archive from `source` into dest with the
    // ready entries' bytes taken from memory and the rest read from the
    // file; false, with nothing read, when no ready entry meets the range.
    // `got` is the count delivered (short at the end of the file).
    bool read_patched(const ArcSource& source, uint64_t p, uint8_t* dest, size_t len, size_t* got);

private:
    // The entries meeting [p, end), each loaded once (state 0 to 1 or 2).
    // Called with mtx held.
    std::vector<PortraitArcEntry>::iterator first_meeting(uint64_t p, uint64_t end);
    void load(PortraitArcEntry& e);
};

extern PortraitArcBridge g_portrait_fs;

// 1 D00.BIN, 2 D00.ARC (the last component, any case), else 0.
int classify_d00_path(const char* path);

}  // namespace telvoro

bool telvoro_install_portrait_d00_bridge(const char* vfs_root);
// The overrides when the overlay is active or the bridge enabled, then the
// standard cellFs rows.
void ppu_fs_register(void);
