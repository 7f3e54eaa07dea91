// The guest runner: arguments, guest memory, the executable, the title check,
// the registrations in their fixed order, the frame clock and the entry.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "runtime/core/stubs.h"

const char* ppu_vfs_root = ".";
static char s_vfs_root[1024];
ps3_guest_caller_fn g_ps3_guest_caller = nullptr;
uint32_t g_sys_process_exit_called = 0;
uint32_t g_sys_process_exit_code = 0;

const char* runner_game_path(int argc, char** argv) {
    const char* path = nullptr;
    for (int i = 1; i < argc; i++) {
        const char* a = argv[i];
        if (strcmp(a, "--game") == 0 && i + 1 < argc) {
            path = argv[++i];
        } else if (strncmp(a, "--game=", 7) == 0) {
            path = a + 7;
        } else if (strcmp(a, "--data") == 0 && i + 1 < argc) {
            i++;
        } else if (strncmp(a, "--data=", 7) == 0) {
            // accepted and ignored
        } else if (!path && a[0] != '-') {
            path = a;
        }
    }
    return (path && *path) ? path : nullptr;
}

void runner_vfs_root_from_path(const char* exe_path, char* out, uint32_t out_size) {
    if (!out_size) return;
    snprintf(out, out_size, "%.1023s", exe_path);
    for (char* p = out; *p; p++)
        if (*p == '\\') *p = '/';
    for (int round = 0; round < 3; round++) {
        char* slash = strrchr(out, '/');
        if (slash) *slash = '\0';
    }
    if (!out[0]) snprintf(out, out_size, ".");
}

bool elf_has_title_id(const char* path, const char* title_id) {
    size_t id_len = title_id ? strlen(title_id) : 0;
    if (!id_len) return false;
    FILE* f = fopen(path, "rb");
    if (!f) return false;
    bool found = false;
    if (fseek(f, 0, SEEK_END) == 0) {
        long size = ftell(f);
        if (size > 0 && (size_t)size >= id_len && fseek(f, 0, SEEK_SET) == 0) {
            std::vector<char> buf((size_t)size, 0);
            if (fread(buf.data(), 1, buf.size(), f) == buf.size()) {
                for (size_t i = 0; i + id_len <= buf.size() && !found; i++)
                    found = memcmp(buf.data() + i, title_id, id_len) == 0;
            }
        }
    }
    fclose(f);
    return found;
}
