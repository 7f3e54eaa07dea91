// The content mod's D00.BIN overlay: a patched copy of the index whose
// replaced entries point into a window of archive offsets past the real
// D00.ARC, and the replacement files kept in memory.
#pragma once

#include <cstdint>
#include <filesystem>
#include <vector>

namespace telvoro {

constexpr uint64_t kD00WindowBase = 0x72000000, kD00SlotSize = 0x400000;
constexpr size_t kD00MaxFiles = 32;

struct D00Overlay {
    bool active = false;
    std::vector<uint8_t> index;
    std::vector<std::vector<uint8_t>> payloads;
    uint64_t end_offset = kD00WindowBase;
    uint64_t count = 0;
};

extern D00Overlay g_d00_overlay;

bool load_d00_overlay(const std::filesystem::path& bin, const std::filesystem::path& mod_dir, D00Overlay& out,
                      bool require_entries);
std::filesystem::path resolve_d00_bin_path(const char* root);
std::filesystem::path resolve_qeth_mod_dir(const char* root);

namespace d00_detail {
// Reads a whole file of at most `cap` bytes; false for an unreadable,
// empty or larger one (a larger one is refused unread).
bool read_file_bytes(const std::filesystem::path& path, std::vector<uint8_t>& out, uint64_t cap = UINT64_MAX);
bool parse_index_filename(const std::string& name, uint32_t* index);
}  // namespace d00_detail

}  // namespace telvoro

// Builds g_d00_overlay for the game root; true when it is active.
bool telvoro_install_qeth_d00_overlay(const char* vfs_root);
