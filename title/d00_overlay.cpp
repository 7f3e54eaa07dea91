// Building the content mod's overlay of D00.BIN.
#include "title/d00_overlay.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <string>
#include <system_error>

#include "runtime/core/switches.h"
#include "runtime/hle/fs/romfs.h"
#include "runtime/hle/fs/romfs_stream.h"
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
    // The header check comes before the table check because a zero count would otherwise pass with
    // no entries. Once the offsets table is known to fit, the loop below can read each entry
    // without further bounds checks.
    if (bytes.size() < 36 || !d00_index_header_ok(ix) || !d00_index_holds(ix, true)) return false;
    const uint32_t n = d00_index_count(ix);
    // Original data has to end at or below the window base, so an archive offset inside the window
    // can only belong to a replaced entry. The sum is taken in 64 bits, since two large u32 values
    // would wrap and slip past the limit.
    for (uint32_t i = 0; i < n; i++)
        if ((uint64_t)d00_entry_stored_offset(ix, i) + d00_entry_size(ix, i) > kD00WindowBase) return false;
    return true;
}

}  // namespace

namespace d00_detail {

bool read_file_bytes(const fs::path& path, std::vector<uint8_t>& out, uint64_t cap) {
    // The size comes from stat, so an oversized host file is turned away before it is opened. The
    // stream overload repeats the check on the size it finds itself.
    struct stat st;
    if (stat(path.c_str(), &st) != 0 || st.st_size <= 0 || (uint64_t)st.st_size > cap) return false;
    return read_file_bytes(D00File{path, {}, {}}, out, cap);
}

bool read_file_bytes(const D00File& file, std::vector<uint8_t>& out, uint64_t cap) {
    const std::unique_ptr<std::istream> f = file.open();
    if (!f || !f->seekg(0, std::ios::end)) return false;
    const std::streamoff size = f->tellg();
    if (size <= 0 || (uint64_t)size > cap) return false;
    out.assign((size_t)size, 0);
    f->seekg(0);
    f->read((char*)out.data(), size);
    // A short read sets the stream's fail state and gives false, though `out` has already been
    // resized by then.
    return (bool)*f;
}

bool parse_index_filename(const std::string& name, uint32_t* index) {
    const size_t n = name.size();
    // The shortest accepted name is one digit plus the extension, such as "7.bin".
    if (n < 5 || name[n - 4] != '.') return false;
    for (size_t i = 0; i < 3; i++) {
        // Setting bit 0x20 folds ASCII capitals to lower case, so "811.BIN" gives 811 as well.
        const char c = (char)(name[n - 3 + i] | 0x20);
        if (c != "bin"[i]) return false;
    }
    uint64_t v = 0;
    for (size_t i = 0; i < n - 4; i++) {
        if (name[i] < '0' || name[i] > '9') return false;
        v = v * 10 + (uint64_t)(name[i] - '0');
        // Checking after each digit keeps v within 32 bits before the next multiplication, so the
        // 64-bit sum cannot wrap however long the name is. 4294967295 passes and 4294967296 is
        // refused.
        if (v > 0xFFFFFFFFull) return false;
    }
    if (index) *index = (uint32_t)v;
    return true;
}

}  // namespace d00_detail

namespace {

// The image's file at `rel`, or empty.
D00File in_image(const std::string& rel) {
    // Starts as a directory, so a lookup that succeeds without setting the flag is not taken for a
    // file.
    int is_dir = 1;
    if (telvoro_ios_romfs_lookup(rel.c_str(), nullptr, &is_dir, nullptr, nullptr) == 0 && !is_dir)
        return {{}, rel, rel};
    return {};
}

}  // namespace

D00File D00File::sibling(const char* file_name) const {
    const size_t slash = rel.rfind('/');
    // With rel "PS3_GAME/USRDIR/D00.BIN" and the name "D00.ARC" this gives
    // "PS3_GAME/USRDIR/D00.ARC". A rel without a slash, as in a D00File made from a bare host
    // path, gives the name alone.
    const std::string other = (slash == std::string::npos ? "" : rel.substr(0, slash + 1)) + file_name;
    if (!host.empty() && is_regular(host.parent_path() / file_name)) return {host.parent_path() / file_name, {}, other};
    return in_image(other);
}

std::string D00File::name() const { return host.empty() ? "romfs.img:" + image : host.string(); }

std::unique_ptr<std::istream> D00File::open() const {
    if (!host.empty()) {
        auto f = std::make_unique<std::ifstream>(host, std::ios::binary);
        if (!*f) return nullptr;
        return f;
    }
    return romfs_open_stream(image.c_str());
}

D00File resolve_d00_file(const char* root, const char* file_name) {
    static const char* const k_folders[] = {"PS3_GAME/USRDIR/", "USRDIR/", ""};
    // Every host folder is tried before the image, so a host file directly in root wins over an
    // image file in PS3_GAME/USRDIR. A null or empty root goes straight to the image.
    if (root && *root)
        for (const char* folder : k_folders) {
            const std::string rel = std::string(folder) + file_name;
            if (is_regular(fs::path(root) / rel)) return {fs::path(root) / rel, {}, rel};
        }
    for (const char* folder : k_folders)
        if (D00File f = in_image(std::string(folder) + file_name); !f.empty()) return f;
    return {};
}

// Empty also when the index exists only in the image.
fs::path resolve_d00_bin_path(const char* root) { return resolve_d00_file(root, "D00.BIN").host; }

fs::path resolve_qeth_mod_dir(const char* root) {
    // A set variable that names no directory is passed over, and the search goes on with the
    // working directory, then root and its two parents. For root /g/PS3_GAME/USRDIR the last place
    // tried is /g/mods/qeth.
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
    return load_d00_overlay(D00File{bin, {}, {}}, mod_dir, out, require_entries);
}

bool load_d00_overlay(const D00File& bin, const fs::path& mod_dir, D00Overlay& out, bool require_entries) {
    // Cleared first and filled only at the end from `built`, so a failure at any step leaves `out`
    // inactive and never half patched.
    out = D00Overlay();
    if (bin.empty() || mod_dir.empty()) return false;
    std::vector<uint8_t> index;
    if (!d00_detail::read_file_bytes(bin, index) || !usable_index(index)) return false;

    std::vector<std::pair<uint32_t, fs::path>> files;
    std::error_code ec;
    // The error-code forms keep the iteration from throwing; a folder that cannot be opened yields
    // no files and fails the load below.
    for (fs::directory_iterator it(mod_dir, ec), end; !ec && it != end; it.increment(ec)) {
        uint32_t k = 0;
        if (!d00_detail::parse_index_filename(it->path().filename().string(), &k)) continue;
        if (!is_regular(it->path())) continue;
        files.emplace_back(k, it->path());
    }
    if (files.empty() || files.size() > kD00MaxFiles) return false;
    // Directory order is unspecified; sorting by entry number ties the slots to the numbers
    // instead.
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
        // One number past the end of the index fails the whole load, before its table positions
        // are written.
        if (entry >= n) return false;
        std::vector<uint8_t> bytes;
        // Stat first: a file over its 4 MiB slot is refused unread.
        if (!d00_detail::read_file_bytes(files[k].second, bytes, kD00SlotSize)) return false;
        // Both words are patched in place: the size in the entry, the offset in the table after
        // the entries. With n = 5000 and entry 811 they lie at bytes 13012 and 83276. The third
        // file (k = 2) gets offset 0x72800000; even 32 slots end at 0x7A000000, so the cast to 32
        // bits loses nothing.
        d00_put_be32(index.data() + kD00EntryBase + 16 * (uint64_t)entry + 4, (uint32_t)bytes.size());
        d00_put_be32(index.data() + kD00EntryBase + 16 * n + 4 * (uint64_t)entry,
                     (uint32_t)(kD00WindowBase + k * kD00SlotSize));
        // Payload k must stay in step with slot k, as the window offset is the only link between
        // them.
        built.payloads.push_back(std::move(bytes));
    }
    built.index = std::move(index);
    built.count = built.payloads.size();
    // Counts whole slots, not payload bytes: seven files end at 0x73C00000.
    built.end_offset = kD00WindowBase + kD00SlotSize * built.count;
    built.active = true;
    out = std::move(built);
    return true;
}

}  // namespace telvoro

bool telvoro_install_qeth_d00_overlay(const char* vfs_root) {
    using namespace telvoro;
    const D00File bin = resolve_d00_file(vfs_root, "D00.BIN");
    const std::filesystem::path dir = resolve_qeth_mod_dir(vfs_root);
    // Returning here leaves g_d00_overlay as it was, while a failed load below resets it.
    if (bin.empty() || dir.empty()) {
        fprintf(stderr, "[qeth] overlay skipped (bin='%s', mod_dir='%s')%s\n", bin.empty() ? "" : bin.name().c_str(),
                dir.c_str(), k_hint);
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
