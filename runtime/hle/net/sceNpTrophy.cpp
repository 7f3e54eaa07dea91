// The sceNpTrophy firmware library, answered without the disc's trophy set:
// the game's contexts and handles live in two small tables, and the
// unlocked trophies of each communication id in a trophy file under the
// trophy folder (trophy_file.h), which every unlock re-reads under the
// file's lock so that writers in other processes or threads keep each
// other's trophies.
//
// The entry points run on the guest thread that calls them; the tables
// have no lock, only the trophy folder has (any thread may set it).
#include "runtime/hle/net/sceNpTrophy.h"

#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>

#include "runtime/core/cell_result.h"
#include "runtime/core/hle_registry.h"
#include "runtime/core/ppu_run.h"
#include "runtime/core/vm.h"
#include "runtime/core/vm_access.h"
#include "runtime/hle/fs/vfs_path.h"
#include "runtime/hle/net/trophy_file.h"
#include "runtime/hle/sysutil/cellSysutil.h"
#include "runtime/lv2/sys_libc.h"

namespace {

// Guest numbers for contexts and handles are the slot index plus one, so they run from 1 to 4 and
// 0 names nothing.
constexpr uint32_t CTX_MAX = 4;
constexpr uint32_t HANDLE_MAX = 4;
constexpr uint32_t COMM_ID_CHARS = 9;  // the part of a communication id that names its file
// Longest folder path in characters. The buffers that hold a folder add one byte for the
// terminator.
constexpr size_t FOLDER_MAX = 1167;
constexpr uint32_t STATUS_INSTALLED = 3;
constexpr uint32_t STATUS_PROCESSING_COMPLETE = 8;
constexpr uint64_t REQUIRED_DISK_SPACE = 1048576;
constexpr uint64_t TICK_EPOCH = 62135596800ull * 1000000ull;  // 0001-01-01 to 1970-01-01 in microseconds

// Guest records.
constexpr uint32_t GAME_DETAILS_SIZE = 1176;
constexpr uint32_t GAME_DATA_SIZE = 20;
constexpr uint32_t TROPHY_DETAILS_SIZE = 1164;
// Layout as GetTrophyInfo writes it: the 64-bit unlock time at 0, the trophy id at 8, the unlocked
// byte at 12, and zeros up to 16.
constexpr uint32_t TROPHY_DATA_SIZE = 16;
// Four 32-bit words, one bit per trophy, which gives room for 128 ids. TROPHY_MAX must not exceed
// that, or GetTrophyUnlockState would index past its word array.
constexpr uint32_t FLAGS_SIZE = 16;
constexpr uint32_t NAME_SIZE = 128;

constexpr uint8_t GRADE_PLATINUM = 1, GRADE_BRONZE = 4;  // 2 gold, 3 silver
// The platform's usual set, reported while no grade table is configured.
constexpr uint32_t k_default_totals[5] = {32, 1, 2, 8, 21};

// One guest context. It goes from free to in use (CreateContext) to registered (RegisterContext),
// and the trophy queries and unlocks need the last state. The set is the context's own copy of the
// trophy file, refreshed at registration and by unlock calls, so the queries answer from memory.
struct trophy_ctx {
    uint32_t in_use;
    uint32_t registered;
    char comm_id[COMM_ID_CHARS + 1];
    trophy_set set;
    // Ids run from 0 to count - 1. This is the configured number for a graded context and
    // TROPHY_MAX otherwise.
    uint32_t count;
    bool graded;
    uint8_t grades[TROPHY_MAX];
};

bool s_trophy_initialized = false;
trophy_ctx s_contexts[CTX_MAX];
// Nonzero marks a handle in use. A handle carries no other state and is not tied to a context.
uint8_t s_handles[HANDLE_MAX];

// Guards the path and the two flags below it, which must change together.
std::mutex s_folder_mu;
char s_storage_path[FOLDER_MAX + 1] = "gamedata/trophies";
bool s_storage_path_set = false;
// Set at the first folder lookup that finds no guest choice, whether or not a root was found, so
// the environment is consulted once.
bool s_root_adopted = false;

// The configured set is copied into a context when that is created, so a later change does not
// reach existing contexts. The unlock callback is the exception: it is read at the time of each
// report.
char s_configured_comm_id[COMM_ID_CHARS + 1];
uint8_t s_configured_grades[TROPHY_MAX];
bool s_configured_has_grades = false;
uint32_t s_configured_count = 0;
ps3_trophy_unlock_fn s_on_unlock = nullptr;

uint64_t code(uint32_t c) { return cell_plain_code(c); }

// Accepts nine capital letters or digits. As the id becomes a file name, this also keeps slashes
// and dots out of the path. An id shorter than nine characters fails at its terminator.
bool comm_id_ok(const char* id) {
    for (uint32_t i = 0; i < COMM_ID_CHARS; i++) {
        const char c = id[i];
        if (!((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) return false;
    }
    return true;
}

// The context a guest number names, or null (with the code in *err).
trophy_ctx* find_ctx(uint64_t number, uint32_t* err) {
    const uint32_t n = (uint32_t)number;
    // Number 0 and numbers above 4 are refused before the table is indexed with n - 1.
    if (n < 1 || n > CTX_MAX || !s_contexts[n - 1].in_use) {
        *err = SCE_NP_TROPHY_ERROR_UNKNOWN_CONTEXT;
        return nullptr;
    }
    return &s_contexts[n - 1];
}

bool handle_ok(uint64_t number) {
    const uint32_t n = (uint32_t)number;
    return n >= 1 && n <= HANDLE_MAX && s_handles[n - 1];
}

// A registered context, or null with the code: not initialised, unknown
// context, then (when `handle` is checked) unknown handle, then not
// registered.
trophy_ctx* registered_ctx(uint64_t number, bool check_handle, uint64_t handle, uint32_t* err) {
    if (!s_trophy_initialized) {
        *err = SCE_NP_TROPHY_ERROR_NOT_INITIALIZED;
        return nullptr;
    }
    trophy_ctx* c = find_ctx(number, err);
    if (!c) return nullptr;
    if (check_handle && !handle_ok(handle)) {
        *err = SCE_NP_TROPHY_ERROR_UNKNOWN_HANDLE;
        return nullptr;
    }
    if (!c->registered) {
        *err = SCE_NP_TROPHY_ERROR_NOT_REGISTERED;
        return nullptr;
    }
    return c;
}

// An optional guest out-record: 0 or a range inside guest memory.
bool optional_out_ok(uint32_t ea, uint32_t size) { return ea == 0 || vm_host_range(ea, size) != nullptr; }
bool out_ok(uint32_t ea, uint32_t size) { return ea != 0 && vm_host_range(ea, size) != nullptr; }

// Copies the characters without a terminator. Callers zero the whole record first, and that zero
// fill ends the string.
void put_text(uint32_t ea, const char* s) { vm_copy_to_guest(ea, s, strlen(s)); }

// The trophy folder: the guest's choice, else the game-data root's
// "trophies" folder once the root is known, else the default.
std::string storage_folder() {
    std::lock_guard<std::mutex> lock(s_folder_mu);
    // A folder set by the guest takes precedence, so the environment is not looked at once one is
    // set.
    if (!s_storage_path_set && !s_root_adopted) {
        s_root_adopted = true;
        const char* root = ps3_env_text("PS3_GAMEDATA_ROOT");
        if (root && *root) {
            char folder[FOLDER_MAX + 2];
            const int n = snprintf(folder, sizeof folder, "%s/trophies", root);
            // snprintf returns the length the full text needs, so this test rejects a truncated
            // path as well as an error. A root that is too long leaves the default folder in
            // place. The extra byte copied is the terminator.
            if (n > 0 && (size_t)n <= FOLDER_MAX) memcpy(s_storage_path, folder, (size_t)n + 1);
        }
    }
    // The returned string is built while the lock is still held, so callers get a stable copy that
    // a later folder change cannot alter.
    return s_storage_path;
}

std::string trophy_path(const std::string& folder, const trophy_ctx& c) {
    return folder + "/" + std::string(c.comm_id, COMM_ID_CHARS) + ".json";
}

// Without a grade table a trophy counts as bronze, both in its details and in the per-grade totals
// of unlocked ones.
uint8_t grade_of(const trophy_ctx& c, uint32_t id) { return c.graded ? c.grades[id] : GRADE_BRONZE; }

uint32_t unlocked_below_count(const trophy_ctx& c) {
    uint32_t n = 0;
    for (uint32_t i = 0; i < c.count; i++) n += c.set.unlocked[i] ? 1 : 0;
    return n;
}

// With a grade table: when exactly one trophy is still locked and it is the
// platinum trophy, it is unlocked with `now`; its id, else -1.
int32_t unlock_platinum(trophy_ctx* c, trophy_set* set, uint64_t now) {
    // Without grades no trophy is known to be the platinum one, so nothing is granted.
    if (!c->graded) return -1;
    uint32_t locked = 0, last = 0;
    for (uint32_t i = 0; i < c->count; i++) {
        if (!set->unlocked[i]) {
            locked++;
            last = i;
        }
    }
    // For grades {1, 4, 4} with trophies 1 and 2 unlocked, locked is 1 and last is 0, whose grade
    // is platinum, so trophy 0 is granted. With two trophies locked, or a last one of another
    // grade, the result is -1.
    if (locked != 1 || c->grades[last] != GRADE_PLATINUM) return -1;
    // Changes the set passed in, not the context's own, so the grant takes effect for the context
    // only if the caller's save succeeds.
    set->unlocked[last] = 1;
    set->time[last] = now;
    return (int32_t)last;
}

}  // namespace

// Must run before the game creates its context, since CreateContext takes the grades from here.
// Null grades, or a count of 0, make that context ungraded.
void ps3_trophy_configure_set(const char* comm_id, const uint8_t* grades, uint32_t count,
                              ps3_trophy_unlock_fn on_unlock) {
    memset(s_configured_comm_id, 0, sizeof s_configured_comm_id);
    // At most nine characters go into a zeroed ten-byte buffer, so the terminator is kept even for
    // a longer id.
    if (comm_id) strncpy(s_configured_comm_id, comm_id, COMM_ID_CHARS);
    // A count above TROPHY_MAX is turned into 0 rather than clipped, so the whole table is ignored
    // instead of being used in part.
    s_configured_count = count > TROPHY_MAX ? 0 : count;
    s_configured_has_grades = grades != nullptr;
    memset(s_configured_grades, 0, sizeof s_configured_grades);
    if (grades) memcpy(s_configured_grades, grades, s_configured_count);
    s_on_unlock = on_unlock;
}

uint64_t sceNpTrophyInit(PS3_HLE_PARAMS) {
    printf("[sceNpTrophy] Init()\n");
    if (s_trophy_initialized) return code(SCE_NP_TROPHY_ERROR_ALREADY_INITIALIZED);
    memset(s_contexts, 0, sizeof s_contexts);
    memset(s_handles, 0, sizeof s_handles);
    s_trophy_initialized = true;
    return CELL_OK;
}

// Returns the module to its starting state: configuration, callback, contexts, handles and folder.
// Clearing s_root_adopted lets the next lookup read the environment root again. Trophy files on
// disk are left alone.
void ps3_trophy_forget(void) {
    ps3_trophy_configure_set(nullptr, nullptr, 0, nullptr);
    memset(s_contexts, 0, sizeof s_contexts);
    memset(s_handles, 0, sizeof s_handles);
    s_trophy_initialized = false;
    std::lock_guard<std::mutex> lock(s_folder_mu);
    snprintf(s_storage_path, sizeof s_storage_path, "%s", "gamedata/trophies");
    s_storage_path_set = false;
    s_root_adopted = false;
}

// Drops contexts and handles but keeps the configured set, the callback and the trophy folder, so
// a following Init works with the same ones.
uint64_t sceNpTrophyTerm(PS3_HLE_PARAMS) {
    if (!s_trophy_initialized) return code(SCE_NP_TROPHY_ERROR_NOT_INITIALIZED);
    printf("[sceNpTrophy] Term()\n");
    memset(s_contexts, 0, sizeof s_contexts);
    memset(s_handles, 0, sizeof s_handles);
    s_trophy_initialized = false;
    return CELL_OK;
}

uint64_t sceNpTrophyCreateContext(uint64_t out, uint64_t comm_id, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                  uint64_t) {
    if (!s_trophy_initialized) return code(SCE_NP_TROPHY_ERROR_NOT_INITIALIZED);
    char id[COMM_ID_CHARS + 1] = {};
    // The arguments are checked before a slot is taken, so a refused call leaves the table
    // unchanged. The buffer has ten zeroed bytes and nine are filled, which keeps id terminated.
    if (!out_ok((uint32_t)out, 4) || !(uint32_t)comm_id || !vm_copy_from_guest(id, (uint32_t)comm_id, COMM_ID_CHARS) ||
        !comm_id_ok(id))
        return code(SCE_NP_TROPHY_ERROR_INVALID_ARGUMENT);
    uint32_t slot = 0;
    while (slot < CTX_MAX && s_contexts[slot].in_use) slot++;
    if (slot == CTX_MAX) return code(SCE_NP_TROPHY_ERROR_EXCEEDS_MAX);
    trophy_ctx& c = s_contexts[slot];
    // DestroyContext clears only in_use, so a reused slot still holds the old registration and
    // trophies until this wipe.
    memset(&c, 0, sizeof c);
    c.in_use = 1;
    memcpy(c.comm_id, id, sizeof c.comm_id);
    c.count = TROPHY_MAX;
    // The grade table applies only to the communication id it was configured for. Another id gets
    // an ungraded context with TROPHY_MAX trophies.
    if (s_configured_count != 0 && s_configured_has_grades &&
        memcmp(s_configured_comm_id, id, COMM_ID_CHARS) == 0) {
        c.graded = true;
        c.count = s_configured_count;
        memcpy(c.grades, s_configured_grades, sizeof c.grades);
    }
    vm_hle_write32((uint32_t)out, slot + 1);
    printf("[sceNpTrophy] CreateContext(commId=\"%.*s\") -> ctx=%u\n", (int)COMM_ID_CHARS, id, slot + 1);
    return CELL_OK;
}

uint64_t sceNpTrophyDestroyContext(uint64_t ctx, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                   uint64_t) {
    if (!s_trophy_initialized) return code(SCE_NP_TROPHY_ERROR_NOT_INITIALIZED);
    uint32_t err = 0;
    trophy_ctx* c = find_ctx(ctx, &err);
    if (!c) return code(err);
    c->in_use = 0;
    printf("[sceNpTrophy] DestroyContext(ctx=%d)\n", (int32_t)ctx);
    return CELL_OK;
}

// Takes the lowest free slot and reports its index plus one, as CreateContext does.
uint64_t sceNpTrophyCreateHandle(uint64_t out, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
    if (!s_trophy_initialized) return code(SCE_NP_TROPHY_ERROR_NOT_INITIALIZED);
    if (!out_ok((uint32_t)out, 4)) return code(SCE_NP_TROPHY_ERROR_INVALID_ARGUMENT);
    uint32_t slot = 0;
    while (slot < HANDLE_MAX && s_handles[slot]) slot++;
    if (slot == HANDLE_MAX) return code(SCE_NP_TROPHY_ERROR_EXCEEDS_MAX);
    s_handles[slot] = 1;
    vm_hle_write32((uint32_t)out, slot + 1);
    printf("[sceNpTrophy] CreateHandle() -> handle=%u\n", slot + 1);
    return CELL_OK;
}

uint64_t sceNpTrophyDestroyHandle(uint64_t handle, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                  uint64_t) {
    if (!s_trophy_initialized) return code(SCE_NP_TROPHY_ERROR_NOT_INITIALIZED);
    if (!handle_ok(handle)) return code(SCE_NP_TROPHY_ERROR_UNKNOWN_HANDLE);
    // handle_ok has limited the number to 1 through 4, so the index is 0 through 3.
    s_handles[(uint32_t)handle - 1] = 0;
    printf("[sceNpTrophy] DestroyHandle(handle=%d)\n", (int32_t)handle);
    return CELL_OK;
}

// Loads the saved trophies and reports two statuses to the guest's callback: "installed" by a
// direct call from here, and "processing complete" through the sysutil callback queue. The context
// counts as registered from before the first report.
uint64_t sceNpTrophyRegisterContext(uint64_t ctx, uint64_t handle, uint64_t status_cb, uint64_t cb_arg, uint64_t,
                                    uint64_t, uint64_t, uint64_t) {
    if (!s_trophy_initialized) return code(SCE_NP_TROPHY_ERROR_NOT_INITIALIZED);
    uint32_t err = 0;
    trophy_ctx* c = find_ctx(ctx, &err);
    if (!c) return code(err);
    if (!handle_ok(handle)) return code(SCE_NP_TROPHY_ERROR_UNKNOWN_HANDLE);
    if (c->registered) return code(SCE_NP_TROPHY_ERROR_ALREADY_REGISTERED);
    const uint32_t cb = (uint32_t)status_cb;
    if (!cb) return code(SCE_NP_TROPHY_ERROR_INVALID_ARGUMENT);
    // The callback and the means to call it are checked before the file is read, so a refusal here
    // leaves the context unregistered.
    if (!g_ps3_guest_caller) return code(SCE_NP_TROPHY_ERROR_NO_GUEST_CALLER);

    const std::string path = trophy_path(storage_folder(), *c);
    // A failed read is logged and registration goes on, so the game can still start.
    if (!trophy_read(path.c_str(), &c->set)) fprintf(stderr, "[sceNpTrophy] Could not read %s\n", path.c_str());
    // Set before the callback runs, so that trophy queries made from inside it are accepted.
    c->registered = 1;
    printf("[sceNpTrophy] RegisterContext(ctx=%d, handle=%d, statusCb=0x%08X, arg=0x%08X) -> loaded saved data\n",
           (int32_t)ctx, (int32_t)handle, cb, (uint32_t)cb_arg);

    g_ps3_guest_caller(cb, (uint32_t)ctx, STATUS_INSTALLED, 0, 0, cb_arg, 0, 0, 0);
    // The callback may have torn the library, the context or the handle down.
    if (!s_trophy_initialized) return code(SCE_NP_TROPHY_ERROR_NOT_INITIALIZED);
    if (!find_ctx(ctx, &err)) return code(err);
    if (!handle_ok(handle)) return code(SCE_NP_TROPHY_ERROR_UNKNOWN_HANDLE);

    const uint64_t args[8] = {(uint32_t)ctx, STATUS_PROCESSING_COMPLETE, 0, 0, cb_arg, 0, 0, 0};
    if (cellSysutilQueueGuestCallbackArgs(cb, args) != CELL_OK) {
        // Without the queued report the guest would not learn that processing is complete, so the
        // registration is taken back and the game can try again.
        c->registered = 0;
        return code(SCE_NP_TROPHY_ERROR_EXCEEDS_MAX);
    }
    // Trophies already in the file are reported with 1 as the second argument, which tells them
    // apart from new unlocks, reported with 0.
    if (c->graded && s_on_unlock)
        for (uint32_t i = 0; i < c->count; i++)
            if (c->set.unlocked[i]) s_on_unlock((int32_t)i, 1);
    return CELL_OK;
}

uint64_t sceNpTrophyGetRequiredDiskSpace(uint64_t ctx, uint64_t, uint64_t out, uint64_t, uint64_t, uint64_t,
                                         uint64_t, uint64_t) {
    if (!s_trophy_initialized) return code(SCE_NP_TROPHY_ERROR_NOT_INITIALIZED);
    uint32_t err = 0;
    // The context has to exist but need not be registered, so a game can ask for the space before
    // it registers.
    if (!find_ctx(ctx, &err)) return code(err);
    if (!out_ok((uint32_t)out, 8)) return code(SCE_NP_TROPHY_ERROR_INVALID_ARGUMENT);
    vm_hle_write64((uint32_t)out, REQUIRED_DISK_SPACE);
    printf("[sceNpTrophy] GetRequiredDiskSpace(ctx=%d) -> 1MB\n", (int32_t)ctx);
    return CELL_OK;
}

uint64_t sceNpTrophyGetGameInfo(uint64_t ctx, uint64_t, uint64_t details, uint64_t data, uint64_t, uint64_t,
                                uint64_t, uint64_t) {
    uint32_t err = 0;
    trophy_ctx* c = registered_ctx(ctx, false, 0, &err);
    if (!c) return code(err);
    const uint32_t det = (uint32_t)details, dat = (uint32_t)data;
    // Both records are checked before either is written, so a bad second address does not leave
    // the first one filled. Address 0 skips that record.
    if (!optional_out_ok(det, GAME_DETAILS_SIZE) || !optional_out_ok(dat, GAME_DATA_SIZE))
        return code(SCE_NP_TROPHY_ERROR_INVALID_ARGUMENT);
    // The index doubles as the grade: grades {1, 4, 4} give totals {3, 1, 0, 0, 2}. A grade
    // outside 1 to 4 adds to the first entry alone, and the test keeps it from indexing past the
    // array.
    uint32_t totals[5] = {};  // number of trophies, then per grade
    uint32_t unlocked[5] = {};
    if (c->graded) {
        totals[0] = c->count;
        for (uint32_t i = 0; i < c->count; i++)
            if (c->grades[i] >= GRADE_PLATINUM && c->grades[i] <= GRADE_BRONZE) totals[c->grades[i]]++;
    } else {
        memcpy(totals, k_default_totals, sizeof totals);
    }
    for (uint32_t i = 0; i < c->count; i++) {
        if (!c->set.unlocked[i]) continue;
        unlocked[0]++;
        const uint8_t g = grade_of(*c, i);
        if (g >= GRADE_PLATINUM && g <= GRADE_BRONZE) unlocked[g]++;
    }
    if (det) {
        // Zeroing the full record also supplies the terminators for the two texts, so it has to
        // come before put_text.
        vm_fill_guest(det, 0, GAME_DETAILS_SIZE);
        // The five words fill bytes 0 to 19. The name follows at 20 and the second text at 148.
        for (uint32_t i = 0; i < 5; i++) vm_hle_write32(det + 4 * i, totals[i]);
        put_text(det + 20, "PS3 Game");
        put_text(det + 20 + NAME_SIZE, "Trophy set");
    }
    if (dat)
        for (uint32_t i = 0; i < 5; i++) vm_hle_write32(dat + 4 * i, unlocked[i]);
    printf("[sceNpTrophy] GetGameInfo(ctx=%d)\n", (int32_t)ctx);
    return CELL_OK;
}

uint64_t sceNpTrophyGetTrophyInfo(uint64_t ctx, uint64_t, uint64_t trophy_id, uint64_t details, uint64_t data,
                                  uint64_t, uint64_t, uint64_t) {
    uint32_t err = 0;
    trophy_ctx* c = registered_ctx(ctx, false, 0, &err);
    if (!c) return code(err);
    const int32_t id = (int32_t)trophy_id;
    const uint32_t det = (uint32_t)details, dat = (uint32_t)data;
    // The sign is tested before the cast, since a negative id would otherwise become a large
    // unsigned number. The same test protects the grade, flag and time arrays indexed below.
    if (id < 0 || (uint32_t)id >= c->count || !optional_out_ok(det, TROPHY_DETAILS_SIZE) ||
        !optional_out_ok(dat, TROPHY_DATA_SIZE))
        return code(SCE_NP_TROPHY_ERROR_INVALID_ARGUMENT);
    if (det) {
        char text[64];
        vm_fill_guest(det, 0, TROPHY_DETAILS_SIZE);
        vm_hle_write32(det, (uint32_t)id);
        vm_hle_write32(det + 4, grade_of(*c, (uint32_t)id));
        snprintf(text, sizeof text, "Trophy %d", id);
        put_text(det + 8, text);
        snprintf(text, sizeof text, "Trophy #%d description", id);
        // The name field starts at 8 and is 128 bytes long, so the description starts at 136.
        put_text(det + 8 + NAME_SIZE, text);
    }
    if (dat) {
        const bool unlocked = c->set.unlocked[id] != 0;
        const uint64_t t = c->set.time[id];
        vm_fill_guest(dat, 0, TROPHY_DATA_SIZE);
        // The file keeps seconds since 1970 and the guest gets microseconds since year 1: a stored
        // 1 becomes 62135596801000000. A locked trophy, or an unlocked one with no known time,
        // gives 0.
        vm_hle_write64(dat, unlocked && t ? t * 1000000ull + TICK_EPOCH : 0);
        vm_hle_write32(dat + 8, (uint32_t)id);
        vm_hle_write8(dat + 12, unlocked ? 1 : 0);
    }
    return CELL_OK;
}

// Works on a copy of the set: lock the file, re-read it, add the trophy and perhaps the platinum
// one, save, unlock. The context, the guest output and the unlock callback are touched only after
// a good save.
uint64_t sceNpTrophyUnlockTrophy(uint64_t ctx, uint64_t handle, uint64_t trophy_id, uint64_t platinum_out, uint64_t,
                                 uint64_t, uint64_t, uint64_t) {
    uint32_t err = 0;
    trophy_ctx* c = registered_ctx(ctx, true, handle, &err);
    if (!c) return code(err);
    const int32_t id = (int32_t)trophy_id;
    if (id < 0 || (uint32_t)id >= c->count) return code(SCE_NP_TROPHY_ERROR_INVALID_ARGUMENT);
    // The platinum trophy is granted by unlock_platinum when the others are complete, so the game
    // may not ask for it directly.
    if (c->graded && c->grades[id] == GRADE_PLATINUM) return code(SCE_NP_TROPHY_ERROR_PLATINUM_CANNOT_UNLOCK);

    const std::string folder = storage_folder();
    const std::string path = trophy_path(folder, *c);
    // The folders are made first because the lock below is taken on a path inside them.
    trophy_make_folders(folder.c_str());
    // Held from the read to the save. Otherwise two writers could read the same set, add one
    // trophy each, and the later save would drop the earlier trophy.
    const int lock = trophy_lock(path.c_str());
    if (lock < 0) return code(SCE_NP_TROPHY_ERROR_FILE);
    // Trophies other writers unlocked since registration are kept.
    trophy_set copy = c->set;
    int32_t platinum = -1;
    // A failed read skips the save as well, so a file that could not be read is not overwritten
    // with this context's view of it.
    bool saved = trophy_read(path.c_str(), &copy);
    if (saved && copy.unlocked[id]) {
        // The trophy may have been unlocked by another writer, so the context takes over the
        // file's state even though the call reports an error.
        c->set = copy;
        trophy_unlock(lock);
        return code(SCE_NP_TROPHY_ERROR_ALREADY_UNLOCKED);
    }
    if (saved) {
        const time_t t = time(nullptr);
        // time() returns -1 on failure. That is stored as 0, which GetTrophyInfo reports as no
        // time.
        const uint64_t now = t < 0 ? 0 : (uint64_t)t;
        copy.unlocked[id] = 1;
        copy.time[id] = now;
        // Has to follow the new unlock, since it counts what is still locked. Both trophies then
        // go into the same save.
        platinum = unlock_platinum(c, &copy, now);
        saved = trophy_save(path.c_str(), copy);
    }
    trophy_unlock(lock);
    if (!saved) {
        fprintf(stderr, "[sceNpTrophy] Could not save trophies to %s\n", path.c_str());
        return code(SCE_NP_TROPHY_ERROR_FILE);
    }
    c->set = copy;
    // With no platinum granted, -1 is written and the guest reads 0xFFFFFFFF.
    if ((uint32_t)platinum_out) vm_hle_write32((uint32_t)platinum_out, (uint32_t)platinum);
    printf("[sceNpTrophy] Unlocked trophy %d (context %d)\n", id, (int32_t)ctx);
    if (c->graded && s_on_unlock) {
        // Runs after the file lock is released, with the earned trophy first and the platinum
        // trophy it completed second.
        s_on_unlock(id, 0);
        if (platinum >= 0) s_on_unlock(platinum, 0);
    }
    return CELL_OK;
}

uint64_t sceNpTrophyGetTrophyUnlockState(uint64_t ctx, uint64_t, uint64_t flags, uint64_t count, uint64_t, uint64_t,
                                         uint64_t, uint64_t) {
    uint32_t err = 0;
    trophy_ctx* c = registered_ctx(ctx, false, 0, &err);
    if (!c) return code(err);
    const uint32_t fl = (uint32_t)flags, cnt = (uint32_t)count;
    // Both outputs are required here, unlike the optional records of the info queries.
    if (!out_ok(fl, FLAGS_SIZE) || !out_ok(cnt, 4)) return code(SCE_NP_TROPHY_ERROR_INVALID_ARGUMENT);
    // Trophy 37 sets bit 5 of word 1, which is 0x20. Bits at or above the count stay zero.
    uint32_t words[FLAGS_SIZE / 4] = {};
    for (uint32_t i = 0; i < c->count; i++)
        if (c->set.unlocked[i]) words[i / 32] |= 1u << (i % 32);
    for (uint32_t w = 0; w < FLAGS_SIZE / 4; w++) vm_hle_write32(fl + 4 * w, words[w]);
    vm_hle_write32(cnt, c->count);
    return CELL_OK;
}

uint64_t sceNpTrophyGetGameProgress(uint64_t ctx, uint64_t, uint64_t out, uint64_t, uint64_t, uint64_t, uint64_t,
                                    uint64_t) {
    uint32_t err = 0;
    trophy_ctx* c = registered_ctx(ctx, false, 0, &err);
    if (!c) return code(err);
    if (!out_ok((uint32_t)out, 4)) return code(SCE_NP_TROPHY_ERROR_INVALID_ARGUMENT);
    // Whole percent, rounded down: 1 of 3 gives 33, and 100 appears only when every trophy below
    // the count is unlocked. A count of 0 gives 0 and avoids the division.
    const int32_t pct = c->count ? (int32_t)(unlocked_below_count(*c) * 100 / c->count) : 0;
    vm_hle_write32((uint32_t)out, (uint32_t)pct);
    printf("[sceNpTrophy] GetGameProgress(ctx=%d) -> %d%%\n", (int32_t)ctx, pct);
    return CELL_OK;
}

uint64_t sceNpTrophySetStoragePath(uint64_t folder, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                   uint64_t) {
    // A null folder is accepted as "no change" and leaves the current choice in place.
    if (!(uint32_t)folder) return CELL_OK;
    char guest[FOLDER_MAX + 1];
    sys_guest_string((uint32_t)folder, guest, sizeof guest);
    // Only a device path is taken, through the file system's translation,
    // so the guest cannot name a host folder of its own choosing.
    char host[FOLDER_MAX + 1];
    // The empty string marks refusal: it remains when the path names no device or climbs, and an
    // empty translation result is treated the same way.
    host[0] = '\0';
    if (ps3_vfs_names_device(guest) && !ps3_vfs_path_climbs(guest)) host_path(host, sizeof host, guest);
    if (!host[0]) return code(SCE_NP_TROPHY_ERROR_INVALID_ARGUMENT);
    std::lock_guard<std::mutex> lock(s_folder_mu);
    // Both buffers are FOLDER_MAX + 1 bytes, so the whole array can be copied, terminator
    // included.
    memcpy(s_storage_path, host, sizeof s_storage_path);
    // From now on storage_folder leaves the environment root out, so it cannot replace the guest's
    // choice.
    s_storage_path_set = true;
    return CELL_OK;
}
