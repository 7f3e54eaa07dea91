// The content mod's D00.BIN overlay: a patched copy of the index whose
// replaced entries point into a window of archive offsets past the real
// D00.ARC, and the replacement files kept in memory.
#pragma once

#include <cstdint>
#include <filesystem>
#include <istream>
#include <memory>
#include <string>
#include <vector>

namespace telvoro {

// A file of the D00 pair: a host file under the game root, else a file of
// the mounted game image (the game launched from romfs.img).
struct D00File {
    std::filesystem::path host;
    std::string image;  // its path inside the image, when it is no host file
    std::string rel;    // its path under the game root, either way
    bool empty() const { return host.empty() && image.empty(); }
    // The file of another name in the same folder: on the host when it is
    // there, else in the mounted image; empty when neither has it.
    D00File sibling(const char* name) const;
    // The host path, or "romfs.img:<path>".
    std::string name() const;
    // A stream on it; null when it does not open.
    std::unique_ptr<std::istream> open() const;
};

// The first `file_name` (D00.BIN, D00.ARC) of root/PS3_GAME/USRDIR,
// root/USRDIR and root that is a regular file, else of the same places in
// the mounted game image; empty when none is.
D00File resolve_d00_file(const char* root, const char* file_name);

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

bool load_d00_overlay(const D00File& bin, const std::filesystem::path& mod_dir, D00Overlay& out,
                      bool require_entries);
bool load_d00_overlay(const std::filesystem::path& bin, const std::filesystem::path& mod_dir, D00Overlay& out,
                      bool require_entries);
// The host D00.BIN under root (resolve_d00_file's host part).
std::filesystem::path resolve_d00_bin_path(const char* root);
std::filesystem::path resolve_qeth_mod_dir(const char* root);

namespace d00_detail {
// Reads a whole file of at most `cap` bytes; false for an unreadable,
// empty or larger one (a larger one is refused unread).
bool read_file_bytes(const std::filesystem::path& path, std::vector<uint8_t>& out, uint64_t cap = UINT64_MAX);
bool read_file_bytes(const D00File& file, std::vector<uint8_t>& out, uint64_t cap = UINT64_MAX);
bool parse_index_filename(const std::string& name, uint32_t* index);
}  // namespace d00_detail

}  // namespace telvoro

// Builds g_d00_overlay for the game root; true when it is active.
bool telvoro_install_qeth_d00_overlay(const char* vfs_root);
