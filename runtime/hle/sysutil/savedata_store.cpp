// Save-data storage: see savedata_store.h.
#include "runtime/hle/sysutil/savedata_store.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "runtime/core/switches.h"
#include "runtime/hle/sysutil/param_sfo.h"

namespace {

constexpr size_t k_path_max = 1024;  // paths of at most 1,023 characters

// Written once by resolve_root under s_root_once and only read afterwards, so adopt_gamedata_root
// can hand out the pointer without a lock. Code that needs the root has to go through that
// function, or it may see an empty string.
char s_save_root[k_path_max];
std::once_flag s_root_once;

// An empty variable counts as unset. The first variable names the save directory itself, while the
// second names a tree to which the savedata path is appended.
void resolve_root(void) {
    const char* root = ps3_env_text("PS3_SAVEDATA_ROOT");
    const char* game = ps3_env_text("PS3_GAMEDATA_ROOT");
    if (root && root[0]) snprintf(s_save_root, sizeof s_save_root, "%s", root);
    else if (game && game[0]) snprintf(s_save_root, sizeof s_save_root, "%s/dev_hdd0/home/00000001/savedata", game);
    else snprintf(s_save_root, sizeof s_save_root, "./gamedata/dev_hdd0/home/00000001/savedata");
}

bool is_dir(const char* path) {
    struct stat st;
    return stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

// A path that does not fit is refused, not cut short, and `out` is emptied so that a caller
// ignoring the result cannot act on some other, truncated path.
bool join(char* out, size_t cap, const char* dir, const char* name) {
    int n = snprintf(out, cap, "%s/%s", dir, name);
    if (n < 0 || (size_t)n >= cap) {
        if (cap) out[0] = '\0';
        return false;
    }
    return true;
}

// The parts of a numbered slot name: its base (through the '-') and number.
bool slot_parts(const char* name, size_t max_len, size_t* base_len, int* number) {
    const size_t len = strlen(name);
    // The minimum of three characters keeps both name + len - 2 and name[len - 3] inside the
    // string. For "GAME-07", len is 7, the base length becomes 5 ("GAME-") and the number 7.
    if (len < 3 || len > max_len) return false;
    const char* d = name + len - 2;
    if (name[len - 3] != '-' || d[0] < '0' || d[0] > '9' || d[1] < '0' || d[1] > '9') return false;
    *base_len = len - 2;
    *number = (d[0] - '0') * 10 + (d[1] - '0');
    return true;
}

// Whether `name` begins with one of the non-empty '|'-separated prefixes.
bool has_prefix(const char* name, const char* prefixes) {
    for (const char* p = prefixes;;) {
        const char* bar = strchr(p, '|');
        const size_t n = bar ? (size_t)(bar - p) : strlen(p);
        // The test on n skips empty parts, since comparing zero characters would match every name;
        // "A||B" therefore acts like "A|B".
        if (n && strncmp(name, p, n) == 0) return true;
        if (!bar) return false;
        p = bar + 1;
    }
}

// Whether `name` is exactly one of the '|'-separated names.
bool in_list(const char* name, const char* list) {
    const size_t len = strlen(name);
    for (const char* p = list;;) {
        const char* bar = strchr(p, '|');
        const size_t n = bar ? (size_t)(bar - p) : strlen(p);
        // The lengths must agree before the characters are compared, so a list entry "GAME-0" does
        // not match "GAME-01".
        if (n == len && strncmp(name, p, n) == 0) return true;
        if (!bar) return false;
        p = bar + 1;
    }
}

// Sort type 1 orders by subtitle and breaks ties by modification time; every other value does the
// reverse. The result is ascending, and enumerate_save_dirs turns it round when needed.
int compare_details(const ps3_savedata_detail& a, const ps3_savedata_detail& b, uint32_t sort_type) {
    const int by_sub = strcmp(a.subtitle, b.subtitle);
    const int by_time = a.mtime < b.mtime ? -1 : a.mtime > b.mtime ? 1 : 0;
    if (sort_type == 1) return by_sub ? by_sub : by_time;
    return by_time ? by_time : by_sub;
}

}  // namespace

const char* adopt_gamedata_root(void) {
    std::call_once(s_root_once, resolve_root);
    return s_save_root;
}

bool build_save_path(char* out, size_t cap, const char* name) {
    return join(out, cap < k_path_max ? cap : k_path_max, adopt_gamedata_root(), name);
}

bool savedata_dir_name_ok(const char* name) {
    const size_t len = strnlen(name, 32);
    // A length of 32 means that no terminator was found in the first 32 bytes. The length tests
    // come first so that strpbrk and strcmp run only on a terminated name. The separators and dot
    // names are refused because the name becomes one component under the save root.
    return len >= 1 && len <= 31 && !strpbrk(name, "/\\") && strcmp(name, ".") != 0 && strcmp(name, "..") != 0;
}

void ensure_dirs(const char* path) {
    char buf[k_path_max];
    if (snprintf(buf, sizeof buf, "%s", path) >= (int)sizeof buf) return;
    // Starts at the second character so that the leading slash of an absolute path is not cut into
    // an empty name. Each later slash is briefly replaced by a terminator to create that parent;
    // for "/a/b/c" the calls are "/a", "/a/b" and, after the loop, "/a/b/c". An existing directory
    // merely makes mkdir fail, which is ignored.
    for (char* p = buf + 1; *p; p++) {
        if (*p != '/') continue;
        *p = '\0';
        mkdir(buf, 0755);
        *p = '/';
    }
    mkdir(buf, 0755);
}

// PARAM.SFO is what makes a folder a save: a directory without it is treated as new by
// savedata_execute and left out of the listings.
int dir_has_save(const char* path) {
    char sfo[k_path_max];
    struct stat st;
    return is_dir(path) && join(sfo, sizeof sfo, path, "PARAM.SFO") && stat(sfo, &st) == 0 ? 1 : 0;
}

// A stub has PARAM.SFO but no visible entry besides it and PARAM.PFD. The first other entry
// settles the answer, and a subdirectory counts as one too.
int savedata_slot_is_stub(const char* path) {
    if (!dir_has_save(path)) return 0;
    DIR* d = opendir(path);
    if (!d) return 0;
    int stub = 1;
    while (struct dirent* e = readdir(d)) {
        const char* n = e->d_name;
        // Hidden names are a save's temporary files, never game files.
        if (n[0] == '.' || !strcmp(n, "PARAM.SFO") || !strcmp(n, "PARAM.PFD")) continue;
        stub = 0;
        break;
    }
    closedir(d);
    return stub;
}

uint32_t savedata_dir_size_kb(const char* path) {
    DIR* d = opendir(path);
    if (!d) return 0;
    uint64_t sum = 0;
    char p[k_path_max];
    while (struct dirent* e = readdir(d)) {
        if (e->d_name[0] == '.' || !join(p, sizeof p, path, e->d_name)) continue;
        struct stat st;
        if (stat(p, &st) == 0 && !S_ISDIR(st.st_mode)) sum += (uint64_t)st.st_size;
    }
    closedir(d);
    // Bytes are summed first and rounded up once, so two files of 100 bytes give 1 KB, not 2;
    // 1,025 bytes give 2, and an empty folder gives 0.
    return (uint32_t)((sum + 1023) / 1024);
}

int pfd_has(const char* folder, const char* name) {
    char p[k_path_max];
    if (!join(p, sizeof p, folder, "PARAM.PFD")) return 0;
    FILE* f = fopen(p, "r");
    if (!f) return 0;
    char line[64];
    int found = 0;
    while (!found && fgets(line, sizeof line, f)) {
        line[strcspn(line, "\r\n")] = '\0';
        // The whole line must match once its line ending is cut, which is why a name containing a
        // line feed could pass for two entries.
        found = strcmp(line, name) == 0;
    }
    fclose(f);
    return found;
}

void pfd_add(const char* folder, const char* name) {
    // Checking first keeps a name from being listed again when the same file is written
    // repeatedly.
    if (pfd_has(folder, name)) return;
    char p[k_path_max];
    if (!join(p, sizeof p, folder, "PARAM.PFD")) return;
    FILE* f = fopen(p, "ab");
    if (!f) return;
    fprintf(f, "%s\n", name);
    fclose(f);
}

// Returns the number of saves found, which may exceed `cap`; only the first `cap` after sorting
// are copied out. With 40 saves and a cap of 10, the result is 40 and ten entries are filled.
// Either output array may be null. Running out of memory gives 0, not a partial list.
uint32_t enumerate_save_dirs(const char* prefixes, ps3_savedata_dir_entry* list, ps3_savedata_detail* details,
                             uint32_t cap, uint32_t sort_type, uint32_t sort_order, int for_load) {
    const char* root = adopt_gamedata_root();
    ensure_dirs(root);
    DIR* d = opendir(root);
    if (!d) return 0;
    const char* hide = for_load ? ps3_env_text("PS3_SAVEDATA_HIDE_LOAD") : nullptr;
    if (!prefixes) prefixes = "";

    uint32_t found = 0, room = 32;
    auto* recs = static_cast<ps3_savedata_detail*>(malloc(room * sizeof(ps3_savedata_detail)));
    bool ok = recs != nullptr;
    while (ok) {
        struct dirent* e = readdir(d);
        if (!e) break;
        const char* name = e->d_name;
        if (name[0] == '.' || strlen(name) >= 32) continue;
        if (prefixes[0] && !has_prefix(name, prefixes)) continue;
        char path[k_path_max];
        if (!join(path, sizeof path, root, name) || !dir_has_save(path)) continue;
        // Being named in the hide list is not enough: a listed folder that holds game files is
        // still shown. The directory scan for a stub comes last because it costs the most.
        if (hide && hide[0] && in_list(name, hide) && savedata_slot_is_stub(path)) {
            printf("[cellSaveData] load: hiding stub '%s'\n", name);
            continue;
        }
        if (found == room) {
            // The result goes to a separate pointer because a failed realloc leaves the old block
            // allocated, and `recs` must still reach the free below.
            auto* grown = static_cast<ps3_savedata_detail*>(realloc(recs, 2 * room * sizeof(ps3_savedata_detail)));
            if (!grown) {
                ok = false;
                break;
            }
            recs = grown;
            room *= 2;
        }
        // Taken only after any growth, since realloc may move the records and leave an earlier
        // reference dangling.
        ps3_savedata_detail& r = recs[found++];
        memset(&r, 0, sizeof r);
        snprintf(r.dir_name, sizeof r.dir_name, "%s", name);
        ps3_save_params sp;
        read_param_sfo(path, &sp);
        memcpy(r.title, sp.title, sizeof r.title);
        memcpy(r.subtitle, sp.subtitle, sizeof r.subtitle);
        memcpy(r.detail, sp.detail, sizeof r.detail);
        memcpy(r.list_param, sp.list_param, sizeof r.list_param);
        r.size_kb = savedata_dir_size_kb(path);
        snprintf(r.path, sizeof r.path, "%s", path);
        struct stat st;
        if (stat(path, &st) == 0) r.mtime = (int64_t)st.st_mtime;
    }
    closedir(d);
    if (!ok) {
        free(recs);
        return 0;
    }

    const bool descending = sort_order == 0;
    std::sort(recs, recs + found, [&](const ps3_savedata_detail& a, const ps3_savedata_detail& b) {
        const int c = compare_details(a, b, sort_type);
        // Both directions use a strict comparison, so equal records compare false either way, as
        // std::sort requires. Negating the ascending result instead would break that.
        return descending ? c > 0 : c < 0;
    });
    const uint32_t n = found < cap ? found : cap;
    for (uint32_t i = 0; i < n; i++) {
        if (list) {
            memset(&list[i], 0, sizeof list[i]);
            memcpy(list[i].dir_name, recs[i].dir_name, sizeof list[i].dir_name);
            memcpy(list[i].list_param, recs[i].list_param, sizeof list[i].list_param);
        }
        if (details) details[i] = recs[i];
    }
    free(recs);
    return found;
}

// Finds the lowest free number for the base, ignoring the number in `name`: given "GAME-07" with
// 00 and 01 saved, `out` becomes "GAME-02". Returns 0, with `out` untouched, when the name is not
// a numbered slot or all hundred are taken.
int savedata_next_slot(const char* name, char out[32]) {
    size_t base_len = 0;
    int number = 0;
    if (!slot_parts(name, 29, &base_len, &number)) return 0;
    for (int n = 0; n < 100; n++) {
        char cand[32], path[k_path_max];
        snprintf(cand, sizeof cand, "%.*s%02d", (int)base_len, name, n);
        if (build_save_path(path, sizeof path, cand) && dir_has_save(path)) continue;
        snprintf(out, 32, "%s", cand);
        return 1;
    }
    return 0;
}

// Finds the highest-numbered stub below the given slot with the same base; for "GAME-05" with
// stubs 01 and 03, that is "GAME-03". savedata_execute then saves into it instead. `out` is
// written only on a match, and that caller relies on this by filling it with the original name
// beforehand.
int savedata_incomplete_slot(const char* name, char out[32]) {
    size_t base_len = 0;
    int target = 0;
    if (!slot_parts(name, 31, &base_len, &target) || target < 1) return 0;
    const char* root = adopt_gamedata_root();
    DIR* d = opendir(root);
    if (!d) return 0;
    const size_t len = strlen(name);
    int best = -1;
    while (struct dirent* e = readdir(d)) {
        size_t b = 0;
        int n = 0;
        // Equal total length and a valid two-digit ending imply an equal base length, so comparing
        // base_len characters afterwards is enough. Skipping numbers not above `best` also saves
        // opening those folders.
        if (strlen(e->d_name) != len || !slot_parts(e->d_name, 31, &b, &n) || n >= target || n <= best) continue;
        if (strncmp(e->d_name, name, base_len) != 0) continue;
        char path[k_path_max];
        if (join(path, sizeof path, root, e->d_name) && savedata_slot_is_stub(path)) {
            best = n;
            snprintf(out, 32, "%s", e->d_name);
        }
    }
    closedir(d);
    return best >= 0 ? 1 : 0;
}

int remove_dir_recursive(const char* path) {
    struct stat st;
    if (lstat(path, &st) != 0) return -1;
    // A link in the folder's place goes as a link: what it points at is
    // not the save's.
    if (S_ISLNK(st.st_mode)) return unlink(path) == 0 ? 0 : -1;
    if (!S_ISDIR(st.st_mode)) return -1;
    DIR* d = opendir(path);
    if (d) {
        char p[k_path_max];
        while (struct dirent* e = readdir(d)) {
            if (!strcmp(e->d_name, ".") || !strcmp(e->d_name, "..") || !join(p, sizeof p, path, e->d_name)) continue;
            struct stat es;
            // lstat does not follow links, so a link to a directory is unlinked here and its
            // target's contents are never entered.
            if (lstat(p, &es) == 0 && S_ISDIR(es.st_mode)) remove_dir_recursive(p);
            else unlink(p);
        }
        closedir(d);
    }
    // Failures on single entries need no tracking: rmdir refuses a directory that is not empty, so
    // anything left behind shows up as -1 here.
    return rmdir(path) == 0 ? 0 : -1;
}
