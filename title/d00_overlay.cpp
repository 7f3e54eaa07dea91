// Building the content mod's overlay of D00.BIN.
#include "title/d00_overlay.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <string>
#include <system_error>

#include "runtime/core/switches.h"
#include "title/d00_index.h"

namespace telvoro {

D00Overlay g_d00_overlay;

namespace {

namespace fs = std::filesystem;

constexpr uint32_t k_required[] = {811, 812, 813, 814, 815, 816, 4016};
const char k_hint[] = "; write the mod's numbered .bin files into mods/qeth";

bool is_dir(const fs::path& p) {
    std::error_code ec;
    return fs::is_directory(p, ec);
}

bool is_regular(const fs::path& p) {
    std::error_code ec;
    return fs::is_regular_file(p, ec);
}

// Usable: magic, n >= 1, 32 + 20n bytes, every entry ending by the window.
bool usable_index(const std::vector<uint8_t>& bytes) {
    const D00Index ix = {bytes.data(), bytes.size()};
    if (bytes.size() < 36 || !d00_index_header_ok(ix) || !d00_index_holds(ix, true)) return false;
    const uint32_t n = d00_index_count(ix);
    for (uint32_t i = 0; i < n; i++)
        if ((uint64_t)d00_entry_stored_offset(ix, i) + d00_entry_size(ix, i) > kD00WindowBase) return false;
    return true;
}

}  // namespace

namespace d00_detail {

bool read_file_bytes(const fs::path& path, std::vector<uint8_t>& out, uint64_t cap) {
    struct stat st;
    if (stat(path.c_str(), &st) != 0 || st.st_size <= 0 || (uint64_t)st.st_size > cap) return false;
    std::ifstream f(path, std::ios::binary | std::ios::ate);
    if (!f) return false;
    const std::streamoff size = f.tellg();
    if (size <= 0 || (uint64_t)size > cap) return false;
    out.assign((size_t)size, 0);
    f.seekg(0);
    f.read((char*)out.data(), size);
    return (bool)f;
}

bool parse_index_filename(const std::string& name, uint32_t* index) {
    const size_t n = name.size();
    if (n < 5 || name[n - 4] != '.') return false;
    for (size_t i = 0; i < 3; i++) {
        const char c = (char)(name[n - 3 + i] | 0x20);
        if (c != "bin"[i]) return false;
    }
    uint64_t v = 0;
    for (size_t i = 0; i < n - 4; i++) {
        if (name[i] < '0' || name[i] > '9') return false;
        v = v * 10 + (uint64_t)(name[i] - '0');
        if (v > 0xFFFFFFFFull) return false;
    }
    if (index) *index = (uint32_t)v;
    return true;
}

}  // namespace d00_detail

fs::path resolve_d00_bin_path(const char* root) {
    if (!root || !*root) return {};
    const fs::path r(root);
    for (const fs::path& p : {r / "PS3_GAME" / "USRDIR" / "D00.BIN", r / "USRDIR" / "D00.BIN", r / "D00.BIN"})
        if (is_regular(p)) return p;
    return {};
}

fs::path resolve_qeth_mod_dir(const char* root) {
    const char* env = ps3_env_text("PS3_MOD_QETH_DIR");
    if (env && *env && is_dir(env)) return fs::path(env);
    if (is_dir(fs::path("mods") / "qeth")) return fs::path("mods") / "qeth";
    if (root && *root) {
        const fs::path r(root);
        for (const fs::path& base : {r, r.parent_path(), r.parent_path().parent_path()})
            if (is_dir(base / "mods" / "qeth")) return base / "mods" / "qeth";
    }
    return {};
}

bool load_d00_overlay(const fs::path& bin, const fs::path& mod_dir, D00Overlay& out, bool require_entries) {
    out = D00Overlay();
    if (bin.empty() || mod_dir.empty()) return false;
    std::vector<uint8_t> index;
    if (!d00_detail::read_file_bytes(bin, index) || !usable_index(index)) return false;

    std::vector<std::pair<uint32_t, fs::path>> files;
    std::error_code ec;
    for (fs::directory_iterator it(mod_dir, ec), end; !ec && it != end; it.increment(ec)) {
        uint32_t k = 0;
        if (!d00_detail::parse_index_filename(it->path().filename().string(), &k)) continue;
        if (!is_regular(it->path())) continue;
        files.emplace_back(k, it->path());
    }
    if (files.empty() || files.size() > kD00MaxFiles) return false;
    std::sort(files.begin(), files.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    if (require_entries)
        for (uint32_t want : k_required)
            if (std::none_of(files.begin(), files.end(), [want](const auto& f) { return f.first == want; }))
                return false;

    const D00Index ix = {index.data(), index.size()};
    const uint64_t n = d00_index_count(ix);
    D00Overlay built;
    for (size_t k = 0; k < files.size(); k++) {
        const uint32_t entry = files[k].first;
        if (entry >= n) return false;
        std::vector<uint8_t> bytes;
        // Stat first: a file over its 4 MiB slot is refused unread.
        if (!d00_detail::read_file_bytes(files[k].second, bytes, kD00SlotSize)) return false;
        d00_put_be32(index.data() + kD00EntryBase + 16 * (uint64_t)entry + 4, (uint32_t)bytes.size());
        d00_put_be32(index.data() + kD00EntryBase + 16 * n + 4 * (uint64_t)entry,
                     (uint32_t)(kD00WindowBase + k * kD00SlotSize));
        built.payloads.push_back(std::move(bytes));
    }
    built.index = std::move(index);
    built.count = built.payloads.size();
    built.end_offset = kD00WindowBase + kD00SlotSize * built.count;
    built.active = true;
    out = std::move(built);
    return true;
}

}  // namespace telvoro

bool telvoro_install_qeth_d00_overlay(const char* vfs_root) {
    using namespace telvoro;
    const std::filesystem::path bin = resolve_d00_bin_path(vfs_root), dir = resolve_qeth_mod_dir(vfs_root);
    if (bin.empty() || dir.empty()) {
        fprintf(stderr, "[qeth] overlay skipped (bin='%s', mod_dir='%s')%s\n", bin.c_str(), dir.c_str(), k_hint);
        return false;
    }
    if (!load_d00_overlay(bin, dir, g_d00_overlay, true)) {
        fprintf(stderr, "[qeth] overlay load failed from '%s'%s\n", dir.c_str(), k_hint);
        return false;
    }
    printf("[qeth] D00 overlay active (%zu entries from %s)\n", (size_t)g_d00_overlay.count, dir.c_str());
    fflush(stdout);
    return true;
}
