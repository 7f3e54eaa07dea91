/*
 * Builds the path of a per-user or resource folder, creates it on request and copies it into the
 * caller's buffer. A path set by the program takes precedence for documents; otherwise the base
 * comes from an XDG variable, HOME or the executable's own location. The set path is shared
 * between threads under a mutex, and affects only lookups made after it is set.
 */
#include "platform/host_folders.h"

#include <errno.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#include "platform/host_env.h"

namespace {

std::mutex s_lock;
std::string s_data;  // under s_lock

// An XDG base folder: the variable's value when it is an absolute path,
// else its default under $HOME.
bool xdg_base(const char* v, const char* fallback, std::string* out) {
    if (v && v[0] == '/') {
        *out = v;
        return true;
    }
    const char* home = host_env_text("HOME");
    if (!home || home[0] != '/') return false;
    *out = std::string(home) + "/" + fallback;
    return true;
}

bool resources_folder(std::string* out) {
    char exe[4096];
    // readlink writes no terminator, so one byte of the buffer is kept back for it.
    const ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (n <= 0) return false;
    exe[n] = '\0';
    char* slash = strrchr(exe, '/');
    if (!slash) return false;
    *slash = '\0';
    *out = std::string(exe) + "/resources";
    return true;
}

// False with errno saying why (ENOTDIR for a file in the way).
bool make_folders(const std::string& path) {
    for (size_t at = 1; at <= path.size(); at++) {
        // For "/a/b" the cuts fall at 2 and 4, making "/a" and then "/a/b"; starting at 1 skips
        // the empty name before the leading slash.
        if (at < path.size() && path[at] != '/') continue;
        const std::string part = path.substr(0, at);
        // EEXIST is also what a plain file in the way gives, so the stat below decides whether the
        // result is a folder.
        if (mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) return false;
    }
    struct stat st;
    if (stat(path.c_str(), &st) != 0) return false;
    if (S_ISDIR(st.st_mode)) return true;
    errno = ENOTDIR;
    return false;
}

}  // namespace

void host_folders_set_data(const char* path) {
    std::lock_guard<std::mutex> lk(s_lock);
    s_data = path ? path : "";
}

bool host_folder_path(host_folder which, bool create, char* out, size_t size) {
    if (!out || !size) return false;
    out[0] = '\0';
    std::string path;
    bool ok = false;
    switch (which) {
        case HOST_FOLDER_DOCUMENTS: {
            std::lock_guard<std::mutex> lk(s_lock);
            path = s_data;
            ok = !path.empty();
        }
            if (!ok && xdg_base(host_env_text("XDG_DATA_HOME"), ".local/share", &path)) {
                path += "/kestrune/documents";
                ok = true;
            }
            break;
        case HOST_FOLDER_SUPPORT:
            ok = xdg_base(host_env_text("XDG_DATA_HOME"), ".local/share", &path);
            // If no base was found this suffix lands on an empty path, which the ok test after the
            // switch discards.
            path += "/kestrune/support";
            break;
        case HOST_FOLDER_CACHES:
            ok = xdg_base(host_env_text("XDG_CACHE_HOME"), ".cache", &path);
            path += "/kestrune";
            break;
        case HOST_FOLDER_CONFIG:
            ok = xdg_base(host_env_text("XDG_CONFIG_HOME"), ".config", &path);
            path += "/kestrune";
            break;
        case HOST_FOLDER_RESOURCES:
            ok = resources_folder(&path);
            create = false;
            break;
    }
    // The terminator needs a byte as well: a path of 10 characters takes a size of 11. Testing
    // this before make_folders means a short buffer leaves no new folders behind.
    if (!ok || path.size() >= size) return false;
    if (create && !make_folders(path)) return false;
    memcpy(out, path.c_str(), path.size() + 1);
    return true;
}
