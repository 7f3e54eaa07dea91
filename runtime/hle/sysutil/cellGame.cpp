// The cellGame and cellGameExec firmware libraries: the game's identity from
// the disc's PARAM.SFO, boot and content paths, installed game data and the
// data-check callback, and the exit parameters of a title switch. No dialog
// is ever shown.
#include "runtime/hle/sysutil/cellGame.h"

#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/host_file.h"
#include "runtime/core/cell_result.h"
#include "runtime/core/hle_registry.h"
#include "runtime/core/stubs.h"
#include "runtime/core/vm.h"
#include "runtime/core/vm_access.h"
#include "runtime/diag/diag_install.h"
#include "runtime/hle/sysutil/answering.h"
#include "runtime/hle/sysutil/param_sfo.h"
#include "runtime/lv2/sys_libc.h"

// Answers the game's questions about its own identity, folders and saved exit record from static
// state that has start values and is refilled from a PARAM.SFO. A boot check or data check records
// which folder is meant and whether it counts as disc content. The later permit and create calls
// build their folders and guest paths from that record, so the check has to come first. Paths
// exist in two forms: host paths under the content root for creating and testing folders, and
// /dev_hdd0 or /dev_bdvd paths handed to the game. Status callbacks run in between, through a
// scratch block in guest memory.
#define PS3_HLE_LIBRARY "cellGame"

namespace {

// Returned as a plain value, not an error code: the call worked and the folder does not exist yet.
constexpr uint32_t GAME_DATA_NONE = 2;  // cellGameDataCheck: no data yet

// Besides being reported to the game, this names the default folder under the content root, so a
// change here moves the paths built afterwards. At most 63 characters fit.
char s_title_id[64] = "KXPA00000";
char s_title[256] = "Unknown Title";
char s_version[16] = "01.00";
char s_system_ver[16] = "00.0000";
char s_app_ver[16] = "01.00";
// The game sees these numbers one higher: cellGameBootCheck reports 1 for a stored 0 and 2 for a
// stored 1.
uint8_t s_game_type = 0;  // 0 disc game, 1 game installed on the drive
std::string s_content_path = "./gamedata/dev_hdd0/game";
// While false, the path above is only a fallback, and the first cellGame_content_path call may
// replace it.
bool s_content_path_resolved = false;
// Host paths set by cellGameBootCheck for cellGameContentPermit to create; both are empty until
// then.
std::string s_content_info_path;
std::string s_usrdir_path;
// The outcome of the latest boot or data check. cellGameContentPermit reads both fields, and
// cellGameCreateGameData reads the folder name, where an empty one means that no check has named a
// folder.
bool s_check_is_disc = true;
char s_check_dir[64] = "";
// Kept exactly as the guest laid it out, in big-endian order: a 32-bit type at 0, then up to 16
// characters of title id at 4.
uint8_t s_exit_param[52];
bool s_exit_param_set = false;

// Cuts the text to size - 1 characters and ends it with a NUL. The source goes through "%s", so a
// percent sign in a title is copied as plain text. The two buffers must not overlap.
void set_text(char* dst, size_t size, const char* src) { snprintf(dst, size, "%s", src); }

// The data-check scratch block: the callback's result, the status record
// (fields up to the two sizes at 4,860 and 4,864) and, after it, the
// settings record the callback writes.
constexpr uint32_t DC_RESULT = 0x02520000;
// The first 0x20 bytes are set aside for the result, which puts the status record at 0x02520020.
constexpr uint32_t DC_STATUS = DC_RESULT + 0x20;
// 0x1320 is 4,896 bytes, enough for the last field written, which ends at 4,868.
constexpr uint32_t DC_STATUS_SIZE = 0x1320;
constexpr uint32_t DC_SETTINGS = DC_STATUS + DC_STATUS_SIZE;
constexpr uint32_t DC_SETTINGS_SIZE = 0x1000;
// Spans all three records: 0x20 + 0x1320 + 0x1000 = 0x2340 bytes. It follows the sizes above, so
// the zeroing before each callback covers a record that grows.
constexpr uint32_t DC_BLOCK_SIZE = DC_SETTINGS + DC_SETTINGS_SIZE - DC_RESULT;

// One key of the disc's PARAM.SFO: the file must be 20 bytes to 1 MiB with
// the magic; the first entry of the key wins; its data must start inside
// the file and is cut at the end of the file and at 255 bytes. False when
// the key is not read.
struct key_lookup {
    const char* key;
    char* out;
    size_t out_size;
    // Tells a key that was read, even with empty text, from one that was not; `out` is left
    // untouched in the second case.
    bool found;
};

// Called by sfo_walk for the entries in turn. True asks for the next entry; false ends the walk,
// either because the key was read or because its data lies outside the file.
bool visit_disc_entry(void* user, const uint8_t* b, size_t n, const sfo_entry& e) {
    auto* q = static_cast<key_lookup*>(user);
    if (strcmp(e.key, q->key) != 0) return true;
    // Must come before the subtraction below, which is unsigned and would wrap to a huge length
    // for data past the end.
    if (e.data >= n) return false;
    uint64_t len = e.used;
    // The length is cut in steps: an entry that claims 300 bytes but starts 100 bytes before the
    // end of the file gives 100; with enough file left it gives 255.
    if (len > n - e.data) len = n - e.data;
    if (len > 255) len = 255;
    if (len > q->out_size - 1) len = q->out_size - 1;
    memcpy(q->out, b + e.data, (size_t)len);
    // The terminator is added here, so the value in the file need not carry one.
    q->out[len] = '\0';
    q->found = true;
    return false;
}

bool sfo_read_key(const uint8_t* file, uint64_t size, const char* key, char* out, size_t out_size) {
    // A null file is an ordinary case: it is what the path-based reader passes on when nothing was
    // loaded.
    if (!file || size > 1048576) return false;
    key_lookup q{key, out, out_size, false};
    sfo_walk(file, (size_t)size, visit_disc_entry, &q);
    return q.found;
}

// Guest text at ea into out (size bytes with the NUL); false for address 0.
bool guest_text(uint64_t ea, char* out, uint32_t size) {
    // Only the low 32 bits of a register form a guest address, so the upper half is dropped before
    // the test. On false `out` keeps its earlier content, which callers use for a default such as
    // "<null>".
    if (!(uint32_t)ea) return false;
    sys_guest_string((uint32_t)ea, out, size);
    return true;
}

// Copies at most max characters of s and a NUL to guest memory at ea.
void put_text(uint64_t ea, const char* s, size_t max) {
    if (!(uint32_t)ea) return;
    // `max` does not count the NUL, so the guest buffer needs max + 1 bytes: a limit of 9 at
    // offset 4,832 can fill 4,832 to 4,841.
    size_t n = strnlen(s, max);
    vm_copy_to_guest((uint32_t)ea, s, n);
    vm_write8((uint32_t)ea + n, 0);
}

void put32(uint64_t ea, uint32_t v) {
    // Skipping address 0 makes an output optional, so callers can pass the game's pointers on
    // without testing each one.
    if ((uint32_t)ea) vm_write32((uint32_t)ea, v);
}

// A directory name that is used as one host path component: not empty, no
// separator, not "." or "..".
bool dir_name_ok(const char* d) {
    return d[0] && !strpbrk(d, "/\\") && strcmp(d, ".") != 0 && strcmp(d, "..") != 0;
}

void mkdir_all(const std::string& path) {
    // The search starts at index 1 so that a leading slash does not yield an empty first prefix.
    // "./gamedata/dev_hdd0/game" makes ".", "./gamedata", "./gamedata/dev_hdd0" and then the whole
    // path.
    for (size_t at = path.find('/', 1); ; at = path.find('/', at + 1)) {
        // The result is ignored because prefixes commonly exist already. A caller that needs to
        // know whether the folder is there has to test it.
        mkdir(path.substr(0, at).c_str(), 0755);
        // The test follows the mkdir because the last round, with npos, is the one that makes the
        // full path.
        if (at == std::string::npos) break;
    }
}

bool is_dir(const std::string& path) {
    struct stat st;
    // stat follows symbolic links, so a link to a directory counts as one.
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string sprintf_path(const char* fmt, const char* a) {
    char buf[512];
    // `fmt` must hold exactly one %s; a result longer than 511 characters is cut.
    snprintf(buf, sizeof buf, fmt, a);
    return buf;
}

// Writes the size record: free space, size -1 (not computed), system size 0.
void put_size_record(uint64_t ea) {
    if (!(uint32_t)ea) return;
    // Three 32-bit words in a row at 0, 4 and 8, so the game's record needs 12 bytes.
    put32(ea, (uint32_t)cellGame_free_kb(cellGame_content_path()));
    put32(ea + 4, (uint32_t)-1);
    put32(ea + 8, 0);
}

// Runs the game's status callback with the three records; its result.
int32_t run_status_callback(const char* fn, uint32_t version, const char* dir, uint32_t func_stat) {
    printf("[cellGame] %s(version=%u dir='%s' funcStat=0x%08X)\n", fn, version, dir, func_stat);
    // Without a guest-call hook the callback cannot run. The answer is 0, which both callers take
    // as success, and guest memory stays untouched.
    if (!g_ps3_guest_caller) return 0;
    // The block has a fixed address and is used again by each check. Clearing it removes the
    // previous check's data and makes the result 0 if the callback writes none.
    vm_zero_guest(DC_RESULT, DC_BLOCK_SIZE);
    put32(DC_STATUS, (uint32_t)cellGame_free_kb(cellGame_content_path()));
    put32(DC_STATUS + 4, 0);  // not new data
    // The game gets guest paths here, never the host folder behind them.
    put_text(DC_STATUS + 8, sprintf_path("/dev_hdd0/game/%s", dir).c_str(), 95);
    put_text(DC_STATUS + 1063, sprintf_path("/dev_hdd0/game/%s/USRDIR", dir).c_str(), 95);
    put_text(DC_STATUS + 2144, s_title, 127);
    put_text(DC_STATUS + 4832, dir, 9);
    put_text(DC_STATUS + 4844, s_app_ver, 5);
    put32(DC_STATUS + 4856, 0);
    put32(DC_STATUS + 4860, (uint32_t)-1);  // size in KiB, not computed
    put32(DC_STATUS + 4864, 0);             // system size in KiB
    // The callback finishes before this returns, so its result can be read straight away. It
    // receives the addresses of the three records, not their contents.
    g_ps3_guest_caller(func_stat, DC_RESULT, DC_STATUS, DC_SETTINGS, 0, 0, 0, 0, 0);
    // Read as signed because callers treat a value below 0 as refusal: 0xFFFFFFFF becomes -1.
    int32_t r = (int32_t)vm_read32(DC_RESULT);
    printf("[cellGame] %s: funcStat returned result=%d\n", fn, r);
    return r;
}

uint64_t data_check_create(const char* fn, uint64_t version, uint64_t dir_ea, uint64_t func_stat) {
    // All three conditions are tested before the callback runs, so a rejected call has no side
    // effect in the game.
    if ((uint32_t)version != 0 || !(uint32_t)dir_ea || !(uint32_t)func_stat) return cell_plain_code(CELL_GAME_ERROR_PARAM);
    char dir[64];
    guest_text(dir_ea, dir, sizeof dir);
    int32_t r = run_status_callback(fn, (uint32_t)version, dir, (uint32_t)func_stat);
    return r < 0 ? cell_plain_code(CELL_GAME_ERROR_PARAM) : CELL_OK;
}

// Gives the writable buffer itself, shared by the getter and the setter. Ids 0 to 21 all lead to
// the one title, so setting any of them changes the text for all. Null means an unknown id.
char* param_text(uint32_t id) {
    if (id <= 21) return s_title;
    switch (id) {
        case 100: return s_title_id;
        case 101: return s_version;
        case 105: return s_system_ver;
        case 106: return s_app_ver;
        default: return nullptr;
    }
}

}  // namespace

// ---- Runtime accessors -----------------------------------------------------

void cellGame_init_from_paramsfo(const char* path) {
    // Starting from null and 0 means that a read that delivers nothing leads to the "not read"
    // path below, and free accepts the null.
    uint8_t* file = nullptr;
    uint64_t size = 0;
    host_file_read(path, 1048576, &file, &size);
    cellGame_init_from_paramsfo_bytes(file, size, path);
    free(file);
}

void cellGame_init_from_paramsfo_bytes(const uint8_t* file, uint64_t size, const char* name) {
    char v[256] = "";
    // sfo_read_key has to succeed before `v` is looked at, since on failure `v` still holds the
    // previous key's text. An empty value counts as missing and keeps the current one.
    if (sfo_read_key(file, size, "TITLE_ID", v, sizeof v) && v[0]) {
        set_text(s_title_id, sizeof s_title_id, v);
        printf("[cellGame] title id from PARAM.SFO ('%s'): '%s'\n", name, s_title_id);
    } else {
        printf("[cellGame] PARAM.SFO not read ('%s'); keeping title id '%s'\n", name, s_title_id);
    }
    if (sfo_read_key(file, size, "CATEGORY", v, sizeof v) && v[0]) {
        // A category other than these two leaves the game type as it was.
        if (strcmp(v, "HG") == 0) s_game_type = 1;
        if (strcmp(v, "DG") == 0) s_game_type = 0;
        printf("[cellGame] CATEGORY '%s' -> game type %u\n", v, s_game_type ? 2u : 1u);
    }
    // The size travels with the pointer because sizeof on `dst` would give the size of a pointer,
    // not of the buffer.
    struct text_key {
        const char* key;
        char* dst;
        size_t size;
    };
    const text_key texts[] = {{"TITLE", s_title, sizeof s_title},
                              {"VERSION", s_version, sizeof s_version},
                              {"PS3_SYSTEM_VER", s_system_ver, sizeof s_system_ver},
                              {"APP_VER", s_app_ver, sizeof s_app_ver}};
    for (const text_key& t : texts)
        if (sfo_read_key(file, size, t.key, v, sizeof v) && v[0]) set_text(t.dst, t.size, v);
}

// These getters return the live buffer, so a kept pointer shows later changes.
const char* cellGame_get_title_id(void) { return s_title_id; }
const char* cellGame_get_hdd_title_id(void) { return s_title_id[0] && s_game_type == 1 ? s_title_id : nullptr; }
const char* cellGame_get_title(void) { return s_title; }
void cellGame_set_title_id(const char* id) { set_text(s_title_id, sizeof s_title_id, id); }
void cellGame_set_title(const char* title) { set_text(s_title, sizeof s_title, title); }

// The literals repeat the initial values at the top of the file; a changed default has to be
// changed in both places.
void cellGame_reset(void) {
    set_text(s_title_id, sizeof s_title_id, "KXPA00000");
    set_text(s_title, sizeof s_title, "Unknown Title");
    set_text(s_version, sizeof s_version, "01.00");
    set_text(s_system_ver, sizeof s_system_ver, "00.0000");
    set_text(s_app_ver, sizeof s_app_ver, "01.00");
    s_game_type = 0;
    s_content_path = "./gamedata/dev_hdd0/game";
    // The next cellGame_content_path call looks at the environment and the VFS root again.
    s_content_path_resolved = false;
    s_content_info_path.clear();
    s_usrdir_path.clear();
    s_check_is_disc = true;
    s_check_dir[0] = 0;
    memset(s_exit_param, 0, sizeof s_exit_param);
    s_exit_param_set = false;
}

void cellGame_set_content_path(const char* path) {
    // `path` must not be null, as std::string is built from it. A pointer obtained earlier from
    // cellGame_content_path must not be used after this assignment.
    s_content_path = std::string(path).substr(0, 127);
    s_content_path_resolved = true;
}

// An explicitly set path wins, then PS3_HDD0_ROOT, then ppu_vfs_root unless it is empty or ".",
// and last the built-in default. With PS3_HDD0_ROOT=/data/hdd the root is /data/hdd/game. The
// choice is kept until a reset or a new set.
const char* cellGame_content_path(void) {
    if (!s_content_path_resolved) {
        const char* hdd0 = ps3_env_text("PS3_HDD0_ROOT");
        if (hdd0 && hdd0[0])
            s_content_path = std::string(hdd0) + "/game";
        else if (ppu_vfs_root && ppu_vfs_root[0] && strcmp(ppu_vfs_root, ".") != 0)
            s_content_path = std::string(ppu_vfs_root) + "/game";
        // mkdir_all and cellGame_free_kb split paths at '/' only, so backslashes from a configured
        // root are turned round first.
        for (char& c : s_content_path)
            if (c == '\\') c = '/';
        s_content_path_resolved = true;
        printf("[cellGame] content root (host /dev_hdd0/game): %s\n", s_content_path.c_str());
    }
    return s_content_path.c_str();
}

// Climbs towards the root until statvfs succeeds, as the game folder may not exist yet. A missing
// "./gamedata/dev_hdd0/game" is tried as "./gamedata/dev_hdd0", "./gamedata" and then ".".
int32_t cellGame_free_kb(const char* path) {
    std::string p = path && path[0] ? path : ".";
    struct statvfs st;
    while (statvfs(p.c_str(), &st) != 0) {
        // Only a missing component justifies trying the parent; another error, such as denied
        // access, ends with 0.
        if (errno != ENOENT && errno != ENOTDIR) return 0;
        // Neither has a shorter parent, so without this exit the loop would not end.
        if (p == "." || p == "/") return 0;
        while (p.size() > 1 && p.back() == '/') p.pop_back();
        const size_t slash = p.find_last_of('/');
        // A name without a slash falls back to the current directory, and a slash at index 0
        // leaves "/" instead of an empty string.
        p = slash == std::string::npos ? "." : slash == 0 ? "/" : p.substr(0, slash);
    }
    // f_bavail is counted in f_frsize units; the block size serves only where that field is 0.
    const uint64_t unit = st.f_frsize ? st.f_frsize : st.f_bsize;
    if (!unit) return 0;
    // The product is formed in 128 bits because bytes can exceed 64 on absurdly large reported
    // values. With 4,096-byte units and 1,000,000 free blocks the result is 4,000,000 KiB.
    const unsigned __int128 kb = (unsigned __int128)unit * st.f_bavail / 1024;
    return kb > 2147483647u ? 2147483647 : (int32_t)kb;
}

// Guest forms of the accessors (no game imports them): setters take a guest
// text, getters copy into a buffer (r3) of r4 bytes.
static uint64_t copy_out(const char* s, uint64_t buf, uint64_t size) {
    // Size 0 is refused here because the subtraction below would wrap it to 0xFFFFFFFF.
    if (!(uint32_t)buf || !(uint32_t)size) return cell_plain_code(CELL_GAME_ERROR_PARAM);
    // A null source, as cellGame_get_hdd_title_id gives for a disc game, reaches the guest as an
    // empty text.
    put_text(buf, s ? s : "", (uint32_t)size - 1);
    return CELL_OK;
}

// Hands the guest text at ea (cut to N - 1 characters) to a host setter.
template <size_t N>
static uint64_t with_text(uint64_t ea, void (*set)(const char*)) {
    // The text lives only for the duration of the call, so a setter passed here has to copy what
    // it keeps.
    char v[N];
    if (!guest_text(ea, v, N)) return cell_plain_code(CELL_GAME_ERROR_PARAM);
    set(v);
    return CELL_OK;
}

uint64_t hle_cellGame_set_title_id(uint64_t r3, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
    // The template size matches the destination: 64 here for s_title_id, 256 for s_title and 128
    // for the 127 characters a content path keeps.
    return with_text<64>(r3, cellGame_set_title_id);
}
uint64_t hle_cellGame_set_title(uint64_t r3, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
    return with_text<256>(r3, cellGame_set_title);
}
uint64_t hle_cellGame_set_content_path(uint64_t r3, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                       uint64_t) {
    return with_text<128>(r3, cellGame_set_content_path);
}
uint64_t hle_cellGame_init_from_paramsfo(uint64_t r3, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                         uint64_t) {
    return with_text<1024>(r3, cellGame_init_from_paramsfo);
}
uint64_t hle_cellGame_get_title_id(uint64_t r3, uint64_t r4, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                   uint64_t) {
    return copy_out(cellGame_get_title_id(), r3, r4);
}
uint64_t hle_cellGame_get_hdd_title_id(uint64_t r3, uint64_t r4, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                       uint64_t) {
    return copy_out(cellGame_get_hdd_title_id(), r3, r4);
}
uint64_t hle_cellGame_get_title(uint64_t r3, uint64_t r4, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
    return copy_out(cellGame_get_title(), r3, r4);
}

// ---- Firmware functions ----------------------------------------------------

uint64_t cellGameBootCheck(uint64_t type, uint64_t attributes, uint64_t size, uint64_t dir_name, uint64_t, uint64_t,
                           uint64_t, uint64_t) {
    printf("[cellGame] BootCheck()\n");
    const std::string content = cellGame_content_path();
    // Remembered for cellGameContentPermit, which creates these folders; nothing is created during
    // the boot check itself.
    s_content_info_path = content + "/" + s_title_id;
    s_usrdir_path = s_content_info_path + "/USRDIR";
    put32(type, s_game_type == 1 ? 2 : 1);
    put32(attributes, 0);
    put_size_record(size);
    // At most 31 characters and the NUL, so the game's buffer needs 32 bytes.
    put_text(dir_name, s_title_id, 31);
    // Makes the title's own folder the checked one, replacing whatever an earlier data check
    // chose.
    s_check_is_disc = s_game_type == 0;
    set_text(s_check_dir, sizeof s_check_dir, s_title_id);
    printf("[cellGame] BootCheck: type=%u, titleId='%s'\n", s_game_type == 1 ? 2u : 1u, s_title_id);
    return CELL_OK;
}

uint64_t cellGameContentPermit(uint64_t content_path, uint64_t usrdir_path, uint64_t, uint64_t, uint64_t, uint64_t,
                               uint64_t, uint64_t) {
    printf("[cellGame] ContentPermit() -> %s\n", s_check_is_disc ? "/dev_bdvd/PS3_GAME" : "game-data dir");
    // The disc answer is the default; it needs no folder and no name.
    std::string content = "/dev_bdvd/PS3_GAME", usrdir = "/dev_bdvd/PS3_GAME/USRDIR";
    if (!s_check_is_disc) {
        // The title id names these folders: only as one path component.
        if (dir_name_ok(s_check_dir)) {
            mkdir_all(s_content_info_path);
            mkdir_all(s_usrdir_path);
            // The VFS root can differ from the content root, for instance when PS3_HDD0_ROOT is
            // set, so the folder is made under both.
            mkdir_all(std::string(ppu_vfs_root) + "/game/" + s_check_dir + "/USRDIR");
        }
        content = std::string("/dev_hdd0/game/") + s_check_dir;
        usrdir = content + "/USRDIR";
    }
    // Both outputs are optional and need 128 bytes each.
    put_text(content_path, content.c_str(), 127);
    put_text(usrdir_path, usrdir.c_str(), 127);
    return CELL_OK;
}

uint64_t cellGameContentErrorDialog(uint64_t type, uint64_t need_kb, uint64_t dir_ea, uint64_t, uint64_t, uint64_t,
                                    uint64_t, uint64_t) {
    // Stays as it is when the game passes no folder name, since guest_text then writes nothing.
    char dir[64] = "<null>";
    guest_text(dir_ea, dir, sizeof dir);
    const char* name = "<unknown type>";
    switch ((int32_t)type) {
        case 0: name = "BROKEN_GAMEDATA"; break;
        case 1: name = "BROKEN_HDDGAME"; break;
        case 2: name = "NOSPACE"; break;
        case 100: name = "BROKEN_EXIT_GAMEDATA"; break;
        case 101: name = "BROKEN_EXIT_HDDGAME"; break;
        case 102: name = "NOSPACE_EXIT"; break;
        default: break;
    }
    printf("[cellGame] *** ContentErrorDialog: %s (type=%d) dir='%s' needSizeKB=%d\n", name, (int32_t)type, dir,
           (int32_t)need_kb);
    if ((int32_t)type >= 100) printf("[cellGame] *** this is an EXIT dialog -- the title quits after this\n");
    // Brings the message out at once; text still buffered would be lost if the process ended
    // through _exit.
    fflush(stdout);
    return CELL_OK;
}

uint64_t cellGameDataCheck(uint64_t type, uint64_t dir_ea, uint64_t size, uint64_t, uint64_t, uint64_t, uint64_t,
                           uint64_t) {
    char dir[64];
    // Without a name the check is about the title's own folder.
    if (!guest_text(dir_ea, dir, sizeof dir)) set_text(dir, sizeof dir, s_title_id);
    printf("[cellGame] DataCheck(type=%u, dir='%s')\n", (uint32_t)type, dir);
    // The name becomes one component of a host path.
    if (!dir_name_ok(dir)) return cell_plain_code(CELL_GAME_ERROR_PARAM);
    // Stored before the folder is looked for, so that after a "no data yet" answer
    // cellGameCreateGameData knows which folder to make.
    s_check_is_disc = (uint32_t)type == 1;
    set_text(s_check_dir, sizeof s_check_dir, dir);
    const std::string content = cellGame_content_path();
    put_size_record(size);
    // Type 1 succeeds without a look at the host drive; the other types need the folder to exist.
    if ((uint32_t)type == 1) return CELL_OK;
    if (is_dir(content + "/" + dir)) return CELL_OK;
    put32(size, 0);
    return GAME_DATA_NONE;
}

uint64_t cellGameDataCheckCreate2(uint64_t version, uint64_t dir_ea, uint64_t, uint64_t func_stat, uint64_t, uint64_t,
                                  uint64_t, uint64_t) {
    return data_check_create("DataCheckCreate2", version, dir_ea, func_stat);
}

uint64_t cellGameDataCheckCreate(uint64_t version, uint64_t dir_ea, uint64_t, uint64_t func_stat, uint64_t, uint64_t,
                                 uint64_t, uint64_t) {
    printf("[cellGame] DataCheckCreate -> Create2\n");
    // Same checks and callback as Create2, and logged under that name after the line above.
    return data_check_create("DataCheckCreate2", version, dir_ea, func_stat);
}

uint64_t cellHddGameCheck(uint64_t version, uint64_t dir_ea, uint64_t, uint64_t func_stat, uint64_t, uint64_t,
                          uint64_t, uint64_t) {
    // Unlike the data check, the version is not tested here, only logged and passed on. Errors
    // come from the HDDGAME set, with a code of its own for a negative callback result.
    if (!(uint32_t)dir_ea || !(uint32_t)func_stat) return cell_plain_code(CELL_HDDGAME_ERROR_PARAM);
    char dir[64];
    guest_text(dir_ea, dir, sizeof dir);
    int32_t r = run_status_callback("HddGameCheck", (uint32_t)version, dir, (uint32_t)func_stat);
    return r < 0 ? cell_plain_code(CELL_HDDGAME_ERROR_CBRESULT) : CELL_OK;
}

uint64_t cellGameSetParamString(uint64_t id, uint64_t text_ea, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                uint64_t) {
    char v[256];
    if (!guest_text(text_ea, v, sizeof v)) return cell_plain_code(CELL_GAME_ERROR_PARAM);
    const uint32_t i = (uint32_t)id;
    char* dst = param_text(i);
    if (!dst) {
        printf("[cellGame] SetParamString: unknown param id %d (ignored)\n", (int32_t)i);
        // An unknown id is not an error for the game; nothing is stored.
        return CELL_OK;
    }
    // The sizes must agree with the buffers param_text returns: 16 covers ids 101, 105 and 106,
    // whose text is cut to 15 characters. A new id with another buffer size needs its own case
    // here.
    set_text(dst, i <= 21 ? sizeof s_title : i == 100 ? sizeof s_title_id : 16, v);
    printf("[cellGame] SetParamString(id=%d) = \"%s\"\n", (int32_t)i, dst);
    return CELL_OK;
}

uint64_t cellGameGetParamInt(uint64_t id, uint64_t value, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                             uint64_t) {
    printf("[cellGame] GetParamInt(id=%d)\n", (int32_t)id);
    if (!(uint32_t)value) return cell_plain_code(CELL_GAME_ERROR_PARAM);
    // The warning does not change the answer: the value is 0 for known and unknown ids alike.
    if ((uint32_t)id < 102 || (uint32_t)id > 104) printf("[cellGame] WARNING: unknown param int id %d\n", (int32_t)id);
    put32(value, 0);
    return CELL_OK;
}

uint64_t cellGameGetParamString(uint64_t id, uint64_t buf, uint64_t size, uint64_t, uint64_t, uint64_t, uint64_t,
                                uint64_t) {
    printf("[cellGame] GetParamString(id=%d, bufsize=%u)\n", (int32_t)id, (uint32_t)size);
    const uint32_t n = (uint32_t)size, ea = (uint32_t)buf;
    if (!n || !ea) return cell_plain_code(CELL_GAME_ERROR_PARAM);
    const char* s = param_text((uint32_t)id);
    if (!s) {
        printf("[cellGame] WARNING: unknown param string id %d\n", (int32_t)id);
        s = "";
    }
    // Leaves room for at least one zero byte, so the text is terminated even when cut.
    const size_t len = strnlen(s, n - 1);
    vm_copy_to_guest(ea, s, len);
    // Clears the whole rest of the buffer. With size 16, "01.00" takes 5 bytes and 11 zeros
    // follow; with size 4 the game gets "01." and one zero.
    vm_fill_guest((uint64_t)ea + len, 0, n - len);
    return CELL_OK;
}

uint64_t cellGameCreateGameData(uint64_t init, uint64_t content_path, uint64_t usrdir_path, uint64_t, uint64_t,
                                uint64_t, uint64_t, uint64_t) {
    printf("[cellGame] CreateGameData()\n");
    if (!(uint32_t)init) return cell_plain_code(CELL_GAME_ERROR_PARAM);
    // The folder of the latest check, or the title's own when no check has been made.
    const char* dir = s_check_dir[0] ? s_check_dir : s_title_id;
    // Tested again because the title id can reach this point unchecked, from PARAM.SFO or from a
    // setter.
    if (!dir_name_ok(dir)) return cell_plain_code(CELL_GAME_ERROR_PARAM);
    const std::string host = std::string(cellGame_content_path()) + "/" + dir;
    mkdir_all(host);
    mkdir_all(host + "/USRDIR");
    // Folders are made under the host root, but the game is told the /dev_hdd0 form of the same
    // place.
    put_text(content_path, sprintf_path("/dev_hdd0/game/%s", dir).c_str(), 127);
    put_text(usrdir_path, sprintf_path("/dev_hdd0/game/%s/USRDIR", dir).c_str(), 127);
    return CELL_OK;
}

uint64_t cellGameDeleteGameData(uint64_t dir_ea, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                uint64_t) {
    char dir[64] = "<null>";
    guest_text(dir_ea, dir, sizeof dir);
    printf("[cellGame] DeleteGameData(dir='%s')\n", dir);
    if (!(uint32_t)dir_ea) return cell_plain_code(CELL_GAME_ERROR_PARAM);
    printf("[cellGame] WARNING: DeleteGameData not performing recursive delete for safety\n");
    // The folder stays on the host, so a later cellGameDataCheck for the same name still finds it.
    return CELL_OK;
}

uint64_t cellGameGetSizeKB(uint64_t size, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
    printf("[cellGame] GetSizeKB()\n");
    if (!(uint32_t)size) return cell_plain_code(CELL_GAME_ERROR_PARAM);
    put32(size, 0);
    return CELL_OK;
}

uint64_t cellGameGetLocalWebContentPath(uint64_t path, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                        uint64_t) {
    printf("[cellGame] GetLocalWebContentPath()\n");
    if (!(uint32_t)path) return cell_plain_code(CELL_GAME_ERROR_PARAM);
    // Built from the title id, not from the folder of the latest check.
    put_text(path, sprintf_path("/dev_hdd0/game/%s/USRDIR/web", s_title_id).c_str(), 127);
    return CELL_OK;
}

uint64_t cellGameSetExitParam(uint64_t rec, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
    uint8_t copy[sizeof s_exit_param];
    // Read into a local copy first, so a failed read leaves the previously stored record whole.
    if (!(uint32_t)rec || !vm_copy_from_guest(copy, (uint32_t)rec, sizeof copy)) {
        printf("[cellGameExec] SetExitParam(type=%u, titleId=%.16s)\n", 0u, "(null)");
        return cell_plain_code(CELL_EINVAL);
    }
    uint32_t type;
    // The bytes are big-endian: 00 00 00 01 loads as 0x01000000 on a little-endian host, and the
    // swap turns it into 1 for the log.
    memcpy(&type, copy, 4);
    printf("[cellGameExec] SetExitParam(type=%u, titleId=%.16s)\n", vm_bswap32(type),
           std::string((const char*)copy + 4, strnlen((const char*)copy + 4, 16)).c_str());
    // Stored unswapped, so cellGameGetExitParam can hand the same 52 bytes back.
    memcpy(s_exit_param, copy, sizeof copy);
    s_exit_param_set = true;
    return CELL_OK;
}

uint64_t cellGameGetExitParam(uint64_t rec, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
    printf("[cellGameExec] GetExitParam()\n");
    if (!(uint32_t)rec || !vm_base) return cell_plain_code(CELL_EINVAL);
    // A separate code tells the game that no record has been set, as opposed to a bad address.
    if (!s_exit_param_set) return cell_plain_code(CELL_EFSSPECIFIC);
    if (!vm_copy_to_guest((uint32_t)rec, s_exit_param, sizeof s_exit_param)) return cell_plain_code(CELL_EINVAL);
    return CELL_OK;
}

uint64_t cellGameExitToShelf(uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
    printf("[cellGameExec] ExitToShelf() -- terminating process\n");
    if (s_exit_param_set) {
        // The stored record is still in guest byte order, hence the swap when printing.
        uint32_t type;
        memcpy(&type, s_exit_param, 4);
        printf("[cellGameExec]   Next title: %.16s (type=%u)\n",
               std::string((const char*)s_exit_param + 4, strnlen((const char*)s_exit_param + 4, 16)).c_str(),
               vm_bswap32(type));
    }
    // As the process's own exit: the runtime's dumps, then _exit, so the
    // guest's exit handlers do not run from inside a firmware call.
    ps3_diag_exit_dumps();
    // _exit does not flush stdio, so without these two calls buffered log lines, including those
    // printed just above, could be lost.
    fflush(stdout);
    fflush(stderr);
    _exit(0);
}

uint64_t cellGameGetBootGameInfo(uint64_t type, uint64_t dir_name, uint64_t exec_data, uint64_t, uint64_t, uint64_t,
                                 uint64_t, uint64_t) {
    printf("[cellGameExec] GetBootGameInfo() -> DISC\n");
    // 1 is also what cellGameBootCheck reports for a disc game; the 32-byte folder name is cleared
    // to match.
    put32(type, 1);
    if ((uint32_t)dir_name) vm_fill_guest((uint32_t)dir_name, 0, 32);
    put32(exec_data, 0);
    return CELL_OK;
}

// ---- cellGameRecording -----------------------------------------------------
// Game-play recording is not provided: the library keeps only whether the
// game believes it is recording.

static answer_lib s_recording_lib = {"[cellGameRecording] Init()", "[cellGameRecording] End()",
                                     CELL_GAME_RECORDING_ERROR_NOT_INIT, CELL_GAME_RECORDING_ERROR_ALREADY_INIT,
                                     CELL_GAME_RECORDING_ERROR_NULL, false};
// Either 0 or 1, and handed to the game unchanged as the result of cellGameRecordingIsRecording.
static uint32_t s_recording = 0;

// While initialised prints `line` (when given) and sets the recording flag.
static uint64_t set_recording(const char* line, uint32_t on) {
    // Tested before anything is printed or stored, so a call made too early leaves the flag alone.
    if (!s_recording_lib.initialized) return cell_plain_code(s_recording_lib.not_init);
    if (line) printf("%s\n", line);
    s_recording = on;
    return CELL_OK;
}

uint64_t cellGameRecordingInit(PS3_HLE_PARAMS) {
    const uint64_t r = answer_init(&s_recording_lib);
    // Only a successful first initialisation clears the flag; a repeated one returns its error and
    // leaves a running recording marked as such.
    if (r == CELL_OK) s_recording = 0;
    return r;
}
uint64_t cellGameRecordingEnd(PS3_HLE_PARAMS) {
    s_recording = 0;
    return answer_end(&s_recording_lib);
}
uint64_t cellGameRecordingStart(PS3_HLE_PARAMS) { return set_recording("[cellGameRecording] Start()", 1); }
uint64_t cellGameRecordingStop(PS3_HLE_PARAMS) { return set_recording("[cellGameRecording] Stop()", 0); }
// A pause clears the same flag as a stop, so the game reads "not recording" until it resumes. The
// null line means nothing is logged.
uint64_t cellGameRecordingPause(PS3_HLE_PARAMS) { return set_recording(nullptr, 0); }
uint64_t cellGameRecordingResume(PS3_HLE_PARAMS) { return set_recording(nullptr, 1); }
uint64_t cellGameRecordingIsRecording(PS3_HLE_PARAMS) { return answer_code(&s_recording_lib, s_recording); }
uint64_t cellGameRecordingGetDuration(uint64_t duration, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                      uint64_t) {
    // Initialisation is checked before the address, and a successful call stores a duration of 0.
    return answer_store(&s_recording_lib, duration, 0);
}
