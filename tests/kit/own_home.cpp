// Linked into every test program: the runtime's folders (documents,
// support, caches, settings) live in a folder of the process's own, removed
// as it ends, so that no run leaves files in the user's home or finds
// another run's. Tests that name a folder set their own over it.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace {

struct OwnHome {
    std::string root;
    pid_t owner = getpid();
    OwnHome() {
        char tmpl[] = "/tmp/kestrune-home-XXXXXX";
        if (!mkdtemp(tmpl)) return;
        root = tmpl;
        // Mesa keeps its shader cache where it was: lavapipe stays warm.
        if (!getenv("MESA_SHADER_CACHE_DIR")) {
            const char* cache = getenv("XDG_CACHE_HOME");
            const char* home = getenv("HOME");
            if (cache && *cache) setenv("MESA_SHADER_CACHE_DIR", (std::string(cache) + "/mesa_shader_cache").c_str(), 1);
            else if (home && *home) setenv("MESA_SHADER_CACHE_DIR", (std::string(home) + "/.cache/mesa_shader_cache").c_str(), 1);
        }
        setenv("XDG_DATA_HOME", (root + "/data").c_str(), 1);
        setenv("XDG_CACHE_HOME", (root + "/cache").c_str(), 1);
        setenv("XDG_CONFIG_HOME", (root + "/config").c_str(), 1);
    }
    ~OwnHome() {
        // A forked child (a death test's) leaves the folder to its parent.
        std::error_code ec;
        if (!root.empty() && getpid() == owner) std::filesystem::remove_all(root, ec);
    }
};

OwnHome s_own_home;

}  // namespace
