// Guest path translation (see vfs_path.h).
#include "runtime/hle/fs/vfs_path.h"

#include <sys/stat.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>

#include "runtime/core/stubs.h"
#include "runtime/core/switches.h"
#include "runtime/hle/fs/romfs.h"
#include "runtime/hle/sysutil/cellGame.h"

ps3_vfs_hooks g_ps3_vfs_hooks = {telvoro_ios_romfs_lookup, cellGame_get_hdd_title_id};

namespace {

constexpr std::string_view k_savedata = "/dev_hdd0/home/00000001/savedata";
// Used for "/dev_flash/" by host_path when PS3_DEV_FLASH is unset or empty.
constexpr const char* k_dev_flash_default = "gamedata/dev_flash";
constexpr size_t k_candidate_cap = 1024;
// host_path's capacity at its call sites.
constexpr size_t k_host_cap = 1100;

struct path_mapping {
    char prefix[128];
    char target[1024];
    bool used;
};

// Settings read once, the mapping table and the lv2 root. Filled at start-up
// by the guest's main thread, but translations may run on any guest thread,
// so one lock keeps them.
std::mutex s_mu;
bool s_settings_read = false;
std::string s_hdd0, s_hdd1, s_flash;  // empty: unset
path_mapping s_path_mappings[16];
bool s_defaults_installed = false;
char s_root_path[1024] = ".";
char s_sys_fs_root[512] = ".";

bool starts(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

std::string text_or_empty(const char* v) { return v ? v : ""; }

void read_settings_locked() {
    if (s_settings_read) return;
    s_hdd0 = text_or_empty(ps3_env_text("PS3_HDD0_ROOT"));
    s_hdd1 = text_or_empty(ps3_env_text("PS3_HDD1_ROOT"));
    s_flash = text_or_empty(ps3_env_text("PS3_DEV_FLASH"));
    s_settings_read = true;
}

struct cached_roots {
    std::string hdd0, hdd1, flash;
};

cached_roots roots() {
    std::lock_guard<std::mutex> lock(s_mu);
    read_settings_locked();
    return {s_hdd0, s_hdd1, s_flash};
}

bool exists(const std::string& p) {
    struct stat st;
    return !p.empty() && stat(p.c_str(), &st) == 0;
}

// The folder that holds host path `p`; empty for a name without one.
std::string folder_of(const std::string& p) {
    const size_t slash = p.find_last_of('/');
    return slash == std::string::npos || slash == 0 ? std::string() : p.substr(0, slash);
}

// Copies `s` with its terminator when it fits; otherwise leaves the empty path.
bool emit(char* dst, size_t cap, const std::string& s) {
    if (s.size() + 1 > cap) {
        dst[0] = '\0';
        return false;
    }
    memcpy(dst, s.c_str(), s.size() + 1);
    return true;
}

void slashes_forward(std::string* s) {
    for (char& c : *s)
        if (c == '\\') c = '/';
}

// The save-data rule shared by host_path and sys_fs_translate_path: the save
// folder itself or a path below it, with PS3_SAVEDATA_ROOT non-empty.
bool savedata_path(std::string_view g, std::string* out) {
    if (!starts(g, k_savedata)) return false;
    if (g.size() > k_savedata.size() && g[k_savedata.size()] != '/') return false;
    const char* root = ps3_env_text("PS3_SAVEDATA_ROOT");
    if (!root || !*root) return false;
    *out = std::string(root) + std::string(g.substr(k_savedata.size()));
    return true;
}

// The rest after the first device prefix `g` begins with (or, with
// `bare`, that it equals without the final '/'); false when none matches.
bool strip_device(std::string_view g, bool bare, std::string_view* rest) {
    static const std::string_view k_devices[] = {"/dev_bdvd/",  "/app_home/",  "/dev_hdd0/",   "/dev_hdd1/",
                                                 "/dev_flash/", "/host_root/", "/dev_usb000/", "/dev_usb/"};
    for (std::string_view d : k_devices) {
        if (starts(g, d)) {
            *rest = g.substr(d.size());
            return true;
        }
        if (bare && g == d.substr(0, d.size() - 1)) {
            *rest = {};
            return true;
        }
    }
    return false;
}

// The start host_path and sys_fs_translate_path share: the empty path, left
// for a missing or climbing guest path, or the save-data path. True when
// nothing more is to be done.
bool settled_early(const char* guest, char* dst, size_t cap) {
    if (!dst || cap == 0) return true;
    dst[0] = '\0';
    if (!guest || ps3_vfs_path_climbs(guest)) return true;
    std::string out;
    if (!savedata_path(guest, &out)) return false;
    emit(dst, cap, out);
    return true;
}

bool drive_designation(const char* t) {
    return isalpha((unsigned char)t[0]) && t[1] == ':' && (t[2] == '/' || t[2] == '\\');
}

// The disc's host folder: PS3_VFS_ROOT, else the runner's root once it has
// fixed one (from the executable's path), so that every translator finds
// the same disc; null before either.
const char* disc_root() {
    const char* vfs = ps3_env_text("PS3_VFS_ROOT");
    if (vfs && *vfs) return vfs;
    return ppu_vfs_root && strcmp(ppu_vfs_root, ".") != 0 ? ppu_vfs_root : nullptr;
}

void install_defaults_locked() {
    if (s_defaults_installed) return;
    s_defaults_installed = true;
    const char* vfs = disc_root();
    const char* rows[][2] = {
        {"/dev_hdd0/", "gamedata/dev_hdd0/"},
        {"/dev_bdvd/", vfs && *vfs ? vfs : "gamedata/dev_bdvd/"},
        {"/dev_flash/", "gamedata/dev_flash/"},
        {"/app_home/", "gamedata/app_home/"},
        {"/dev_usb000/", "gamedata/dev_usb/"},
    };
    for (auto& r : rows) {
        path_mapping& m = s_path_mappings[&r - rows];
        snprintf(m.prefix, sizeof m.prefix, "%s", r[0]);
        if (strlen(r[1]) >= sizeof m.target) continue;
        snprintf(m.target, sizeof m.target, "%s", r[1]);
        m.used = true;
    }
}

}  // namespace

bool ps3_vfs_path_climbs(const char* path) {
    if (!path) return false;
    const char* part = path;
    for (const char* p = path;; p++) {
        if (*p == '/' || *p == '\\' || *p == '\0') {
            if (p - part == 2 && part[0] == '.' && part[1] == '.') return true;
            if (*p == '\0') return false;
            part = p + 1;
        }
    }
}

bool ps3_vfs_names_device(const char* guest) {
    std::string_view rest;
    return guest && strip_device(guest, true, &rest);
}

void host_path(char* dst, size_t cap, const char* guest) {
    if (settled_early(guest, dst, cap)) return;
    const std::string_view g(guest);
    std::string out;
    const cached_roots r = roots();
    bool device_root = true;
    if (starts(g, "/dev_hdd0/") && !r.hdd0.empty()) {
        out = r.hdd0 + "/" + std::string(g.substr(10));
    } else if (starts(g, "/dev_hdd1/") && !r.hdd1.empty()) {
        out = r.hdd1 + "/" + std::string(g.substr(10));
    } else if (starts(g, "/dev_flash/")) {
        const char* flash = ps3_env_text("PS3_DEV_FLASH");
        out = std::string(flash && *flash ? flash : k_dev_flash_default) + "/" + std::string(g.substr(11));
    } else {
        device_root = false;
        std::string_view rest = g;
        if (!strip_device(g, true, &rest) && starts(rest, "/")) rest.remove_prefix(1);
        const char* disc = disc_root();
        out = std::string(disc ? disc : ppu_vfs_root) + "/" + std::string(rest);
    }
    slashes_forward(&out);
    if (!emit(dst, cap, out)) return;
    if (!device_root) ps3_vfs_ps3game_fallback(dst, cap);
}

int romfs_lookup_guest(const char* guest, uint32_t* index, int* is_dir, uint64_t* offset, uint64_t* size) {
    if (!guest || !g_ps3_vfs_hooks.image_lookup) return -1;
    const std::string_view g(guest);
    std::string_view rest;
    if (g == "/dev_bdvd" || g == "/app_home") {
        rest = {};
    } else if (starts(g, "/dev_bdvd/") || starts(g, "/app_home/")) {
        rest = g.substr(10);
    } else {
        return -1;
    }
    while (!rest.empty() && (rest[0] == '/' || rest[0] == '\\')) rest.remove_prefix(1);
    const std::string r(rest);
    if (g_ps3_vfs_hooks.image_lookup(r.c_str(), index, is_dir, offset, size) == 0) return 0;
    std::string other;
    if (!r.empty() && !starts(r, "PS3_GAME/") && r != "PS3_GAME") {
        other = "PS3_GAME/" + r;
        if (other.size() >= 1100) return -1;
    } else if (starts(r, "PS3_GAME/")) {
        other = r.substr(9);
    } else {
        return -1;
    }
    return g_ps3_vfs_hooks.image_lookup(other.c_str(), index, is_dir, offset, size) == 0 ? 0 : -1;
}

int translate_path(const char* guest, char* dst, size_t cap) {
    std::string out;
    {
        std::lock_guard<std::mutex> lock(s_mu);
        install_defaults_locked();
        if (!guest || !dst || cap == 0) return -1;
        if (ps3_vfs_path_climbs(guest)) {
            dst[0] = '\0';
            return -1;
        }
        const std::string_view g(guest);
        int best = -1;
        size_t best_len = 0;
        for (int i = 0; i < 16; i++) {
            const path_mapping& m = s_path_mappings[i];
            if (!m.used) continue;
            const std::string_view p(m.prefix);
            size_t len = 0;
            if (starts(g, p)) {
                len = p.size();
            } else if (p.size() > 1 && p.back() == '/' && g == p.substr(0, p.size() - 1)) {
                len = g.size();
            } else {
                continue;
            }
            if (best < 0 || len > best_len) {
                best = i;
                best_len = len;
            }
        }
        if (best < 0) return -1;
        const std::string rest(g.substr(best_len));
        const std::string target(s_path_mappings[best].target);
        const bool sep = !rest.empty() && !target.empty() && target.back() != '/' && target.back() != '\\';
        const bool absolute = !target.empty() && (target[0] == '/' || target[0] == '\\' || drive_designation(target.c_str()));
        out = absolute ? target : std::string(s_root_path) + "/" + target;
        out += (sep ? "/" : "") + rest;
    }
    if (out.size() >= k_candidate_cap) {
        dst[0] = '\0';
        return -1;
    }
    const size_t keep = drive_designation(out.c_str()) ? 3 : 1;
    while (out.size() > keep && (out.back() == '/' || out.back() == '\\')) out.pop_back();
    slashes_forward(&out);
    char buf[k_candidate_cap];
    memcpy(buf, out.c_str(), out.size() + 1);
    ps3_vfs_ps3game_fallback(buf, sizeof buf);
    return emit(dst, cap, buf) ? 0 : -1;
}

int cellfs_translate_path(const char* guest, char* dst, size_t cap) { return translate_path(guest, dst, cap); }

void cellfs_add_path_mapping(const char* prefix, const char* target) {
    std::lock_guard<std::mutex> lock(s_mu);
    install_defaults_locked();
    if (!prefix || !target) return;
    if (strlen(prefix) >= sizeof s_path_mappings[0].prefix || strlen(target) >= sizeof s_path_mappings[0].target)
        return;
    path_mapping* free_slot = nullptr;
    for (path_mapping& m : s_path_mappings) {
        if (m.used && strcmp(m.prefix, prefix) == 0) {
            snprintf(m.target, sizeof m.target, "%s", target);
            return;
        }
        if (!m.used && !free_slot) free_slot = &m;
    }
    if (!free_slot) return;
    snprintf(free_slot->prefix, sizeof free_slot->prefix, "%s", prefix);
    snprintf(free_slot->target, sizeof free_slot->target, "%s", target);
    free_slot->used = true;
}

void cellfs_set_root_path(const char* root) {
    if (!root || strlen(root) >= sizeof s_root_path) return;
    std::lock_guard<std::mutex> lock(s_mu);
    snprintf(s_root_path, sizeof s_root_path, "%s", root);
}

namespace {

// Disc paths: "/dev_bdvd", "/app_home" and paths that name no device, the
// only ones the lv2 calls' own fallbacks apply to.
bool disc_side(const char* guest) {
    const std::string_view g(guest);
    for (std::string_view d : {std::string_view("/dev_bdvd"), std::string_view("/app_home")})
        if (starts(g, d) && (g.size() == d.size() || g[d.size()] == '/')) return true;
    return !ps3_vfs_names_device(guest);
}

// The lv2 calls' own rules for a disc path: under the lv2 root, with the
// extracted/USRDIR and USRDIR fallbacks.
void lv2_disc_path(const char* guest, char* dst, size_t cap) {
    const std::string_view g(guest);
    std::string out;
    std::string root;
    {
        std::lock_guard<std::mutex> lock(s_mu);
        const char* vfs = disc_root();
        if (strcmp(s_sys_fs_root, ".") == 0 && vfs) snprintf(s_sys_fs_root, sizeof s_sys_fs_root, "%s", vfs);
        root = s_sys_fs_root;
    }
    std::string_view rest;
    const size_t usrdir = g.find("USRDIR/");
    if (usrdir != std::string_view::npos) {
        const char* base = ps3_env_text("PS3_USRDIR_BASE");
        if (base && *base) {
            emit(dst, cap, std::string(base) + "/" + std::string(g.substr(usrdir)));
            return;
        }
        rest = g.substr(usrdir);
    } else {
        if (!strip_device(g, false, &rest)) {
            const size_t app = g.find("app_home/");
            if (app != std::string_view::npos) {
                rest = g.substr(app + 9);
            } else {
                rest = g;
                if (starts(rest, "/")) rest.remove_prefix(1);
            }
        }
    }
    out = root + "/" + std::string(rest);
    if (!emit(dst, cap, out)) return;
    if (!exists(out)) {
        const size_t u = g.find("/USRDIR/");
        if (u != std::string_view::npos) {
            const std::string c = root + "/extracted/USRDIR/" + std::string(g.substr(u + 8));
            if (c.size() < k_candidate_cap && exists(c) && emit(dst, cap, c)) out = c;
        }
    }
    if (!exists(out)) {
        const std::string c = root + "/USRDIR/" + std::string(rest);
        if (c.size() < k_candidate_cap && exists(c) && emit(dst, cap, c)) out = c;
    }
    ps3_vfs_ps3game_fallback(dst, cap);
}

}  // namespace

void sys_fs_translate_path(const char* guest, char* dst, size_t cap) {
    if (settled_early(guest, dst, cap)) return;
    // One tree for every file call of the game: a drive, the flash or any
    // other device is the folder the cellFs handlers use. A disc path names
    // their file when it exists, else a file the lv2 rules find, else their
    // file again when its folder exists (a file to be made).
    if (!disc_side(guest)) {
        host_path(dst, cap, guest);
        return;
    }
    char tree[k_host_cap];
    host_path(tree, sizeof tree, guest);
    const std::string t(tree);
    if (exists(t) && emit(dst, cap, t)) return;
    lv2_disc_path(guest, dst, cap);
    if (!exists(dst) && exists(folder_of(t))) emit(dst, cap, t);
}

void ps3_vfs_ps3game_fallback(char* path, size_t cap) {
    if (!path || !*path) return;
    const std::string p(path);
    if (exists(p)) return;
    // A file yet to be made goes where its folder is: a candidate whose
    // folder exists serves a path whose folder does not.
    const bool folder_missing = !exists(folder_of(p));
    auto take = [&](const std::string& c) {
        if (c.size() >= k_candidate_cap || c.size() + 1 > cap) return false;
        if (!exists(c) && !(folder_missing && exists(folder_of(c)))) return false;
        memcpy(path, c.c_str(), c.size() + 1);
        return true;
    };
    const char* id = g_ps3_vfs_hooks.hdd_title_id ? g_ps3_vfs_hooks.hdd_title_id() : nullptr;
    if (id && *id) {
        char marker[48];
        int n = snprintf(marker, sizeof marker, "/game/%s/", id);
        if (n > 0 && (size_t)n < sizeof marker) {
            std::string m(marker);
            size_t at = p.find(m);
            if (at == std::string::npos) {
                for (char& c : m)
                    if (c == '/') c = '\\';
                at = p.find(m);
            }
            if (at != std::string::npos) {
                const std::string before = p.substr(0, at), after = p.substr(at + m.size());
                if (before.size() + after.size() + 10 <= 1023 && take(before + "/PS3_GAME/" + after)) return;
            }
        }
    }
    const size_t level = p.find("/PS3_GAME/");
    if (level != std::string::npos && level < 1023) {
        take(p.substr(0, level) + "/" + p.substr(level + 10));
        return;
    }
    size_t usrdir = p.find("/USRDIR/");
    if (usrdir == std::string::npos) usrdir = p.find("\\USRDIR\\");
    if (usrdir == std::string::npos) return;
    const std::string before = p.substr(0, usrdir), rest = p.substr(usrdir);
    if (before.size() + rest.size() + 10 <= 1023) take(before + "/PS3_GAME" + rest);
}

void ps3_vfs_path_reset(void) {
    std::lock_guard<std::mutex> lock(s_mu);
    s_settings_read = false;
    s_hdd0.clear();
    s_hdd1.clear();
    s_flash.clear();
    memset(s_path_mappings, 0, sizeof s_path_mappings);
    s_defaults_installed = false;
    snprintf(s_root_path, sizeof s_root_path, ".");
    snprintf(s_sys_fs_root, sizeof s_sys_fs_root, ".");
}
