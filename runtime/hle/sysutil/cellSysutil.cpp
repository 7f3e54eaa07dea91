// The cellSysutil firmware library: the system-utility callback queue, the
// system parameters, BGM playback, the cache folder and the boot disc.
//
// The queue's callbacks run only inside the guest's cellSysutilCheckCallback,
// on its thread. Any thread may queue, so the ring and the slot table share
// one lock and the guest-callback list has its own; neither is held across a
// guest call, since a callback may queue again or check again.
//
// Entry points without a handler of their own are listed with PS3_HLE_DEFAULT:
// they log their first call and answer CELL_OK.
#include "runtime/hle/sysutil/cellSysutil.h"

#include <sys/stat.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "platform/host_language.h"
#include "runtime/core/cell_result.h"
#include "runtime/core/hle_registry.h"
#include "runtime/core/ppu_run.h"
#include "runtime/core/vm.h"
#include "runtime/core/vm_access.h"
#include "runtime/hle/net/np_psnr.h"
#include "runtime/hle/sysutil/cellGame.h"
#include "runtime/hle/sysutil/cellMsgDialog.h"
#include "runtime/lv2/sys_libc.h"

#define PS3_HLE_LIBRARY "cellSysutil"

namespace {

// ---- The callback queue ----------------------------------------------------

struct callback_slot {
    uint32_t fn;    // guest descriptor, 0 = none
    uint32_t user;  // handed back to the callback
    uint32_t registered;
};

struct ring_entry {
    uint32_t slot;
    uint32_t status;
    uint32_t param;
};

std::mutex s_event_lock;  // s_callbacks and the ring
callback_slot s_callbacks[SYSUTIL_SLOTS];
ring_entry s_event_queue[SYSUTIL_RING];
int32_t s_event_head = 0;  // next to read
int32_t s_event_tail = 0;  // next to write
std::atomic<uint8_t> s_pump_seen{0};

struct completion {
    completion* next;
    uint32_t opd;
    uint64_t args[8];
};

std::mutex s_completion_lock;
completion* s_completion_head = nullptr;
completion* s_completion_tail = nullptr;
thread_local bool t_draining = false;

// Runs every queued guest call taken at its start; calls queued meanwhile
// wait for the next check. Not re-entered on one thread.
void drain_guest_completions(void) {
    if (t_draining || !g_ps3_guest_caller) return;
    t_draining = true;
    completion* node;
    {
        std::lock_guard<std::mutex> lock(s_completion_lock);
        node = s_completion_head;
        s_completion_head = s_completion_tail = nullptr;
    }
    while (node) {
        completion* next = node->next;
        const uint64_t* a = node->args;
        g_ps3_guest_caller(node->opd, a[0], a[1], a[2], a[3], a[4], a[5], a[6], a[7]);
        free(node);
        node = next;
    }
    t_draining = false;
}

// Delivers ring events until the ring is empty, including those that the
// callbacks themselves queue.
void drain_status_ring(void) {
    for (;;) {
        ring_entry e;
        callback_slot s{};
        {
            std::lock_guard<std::mutex> lock(s_event_lock);
            if (s_event_head == s_event_tail) return;
            e = s_event_queue[s_event_head];
            s_event_head = (s_event_head + 1) % (int32_t)SYSUTIL_RING;
            if (e.slot < SYSUTIL_SLOTS) s = s_callbacks[e.slot];
        }
        if (!s.registered || !s.fn || !g_ps3_guest_caller) continue;
        g_ps3_guest_caller(s.fn, e.status, e.param, s.user, 0, 0, 0, 0, 0);
    }
}

// ---- System parameters -----------------------------------------------------

struct language_row {
    const char* name;
    int32_t number;
};

constexpr language_row k_languages[] = {
    {"ja", 0},     {"en", 1},     {"en-us", 1},  {"fr", 2},  {"es", 3},  {"de", 4},     {"it", 5},  {"nl", 6},
    {"pt", 7},     {"pt-pt", 7},  {"ru", 8},     {"ko", 9},  {"zh-t", 10}, {"zh-s", 11}, {"fi", 12}, {"sv", 13},
    {"da", 14},    {"no", 15},    {"pl", 16},    {"pt-br", 17}, {"en-gb", 18}, {"tr", 19},
};

// The language number of a table name; -1 when it has none.
int32_t language_lookup(const char* name) {
    for (const language_row& r : k_languages)
        if (strcasecmp(r.name, name) == 0) return r.number;
    return -1;
}

// A whole decimal number from 0 to 19; -1 otherwise.
int32_t language_number(const char* s) {
    if (!s[0] || strlen(s) > 2) return -1;
    int32_t v = 0;
    for (const char* p = s; *p; p++) {
        if (!isdigit((unsigned char)*p)) return -1;
        v = v * 10 + (*p - '0');
    }
    return v <= 19 ? v : -1;
}

// The locale variables, in the order they are asked.
static const char* const k_locale_switches[] = {"LC_ALL", "LC_MESSAGES", "LANG"};

int32_t compute_language(void) {
    const char* forced = ps3_env_text("PS3_LANG");
    int32_t lang = 1;
    const char* source = "default";
    if (forced && forced[0]) {
        int32_t v = language_number(forced);
        if (v < 0) v = language_lookup(forced);
        if (v >= 0) {
            lang = v;
            source = "PS3_LANG";
        } else {
            printf("[cellSysutil] PS3_LANG=%s not recognised, using English\n", forced);
        }
    } else {
        char code[8] = "";
        for (const char* name : k_locale_switches) {
            sysutil_locale_code(ps3_env_text(name), code, sizeof code);
            if (code[0]) break;
        }
        char preferred[64];
        if (!code[0] && host_preferred_language(preferred, sizeof preferred))
            sysutil_locale_code(preferred, code, sizeof code);
        const int32_t v = code[0] ? language_lookup(code) : -1;
        if (v >= 0) {
            lang = v;
            source = "host";
        }
    }
    printf("[cellSysutil] system language %d (%s)\n", lang, source);
    return lang;
}

uint32_t system_param_int(uint32_t id) {
    switch (id) {
        case 0x0111: return (uint32_t)sysutil_language();
        case 0x0112: case 0x0141: case 0x0152: return 1;
        case 0x0114: case 0x0115: case 0x0116: case 0x0117: case 0x0121: case 0x0123:
        case 0x0151: case 0x0153: case 0x0156: return 0;
        default:
            printf("[cellSysutil] GetSystemParamInt: unknown id 0x%04X\n", id);
            return 0;
    }
}

// ---- Cache folder and boot disc --------------------------------------------

constexpr uint32_t CACHE_ID_SIZE = 32;
constexpr uint32_t CACHE_PATH_OFFSET = 32;
constexpr uint32_t CACHE_PATH_MAX = 135;

std::mutex s_cache_lock;
std::string s_cache_path;
uint32_t s_disc_change_cb = 0;
uint32_t s_disc_change_arg = 0;

// The cache id names a host folder: one path component only.
bool cache_id_ok(const char* id) {
    return !strpbrk(id, "/\\") && strcmp(id, ".") != 0 && strcmp(id, "..") != 0;
}

void make_cache_dirs(const char* root, const char* id) {
    const std::string cache = std::string(root) + "/cache";
    const std::string dir = cache + "/" + id;
    mkdir(cache.c_str(), 0777);
    if (mkdir(dir.c_str(), 0777) != 0 && errno != EEXIST)
        printf("[cellSysutil] SysCacheMount: host cache dir %s NOT created (errno=%d)\n", dir.c_str(), errno);
    else
        printf("[cellSysutil] SysCacheMount: host cache dir %s ready\n", dir.c_str());
}

int64_t disc_boot(void) {
    static std::atomic<int64_t> s_disc{-1};
    int64_t v = s_disc.load(std::memory_order_relaxed);
    if (v < 0) {
        v = ps3_env_i64_base("PS3_DISCGAME_BOOT", 1, 10);
        if (v < 0) v = 1;
        s_disc.store(v, std::memory_order_relaxed);
    }
    return v;
}

// The BGM calls: the line, then 0.
uint64_t logged_ok(const char* line) {
    printf("%s\n", line);
    return CELL_OK;
}

}  // namespace

// ---- Host-side services ----------------------------------------------------

void sysutil_put_text(uint32_t ea, const char* s, size_t max) {
    const size_t n = strnlen(s, max);
    for (size_t i = 0; i < n; i++) vm_write8((uint64_t)ea + i, (uint8_t)s[i]);
    vm_write8((uint64_t)ea + n, 0);
}

void cellSysutilQueueEvent(uint32_t slot, uint32_t status, uint32_t param) {
    {
        std::lock_guard<std::mutex> lock(s_event_lock);
        const int32_t next = (s_event_tail + 1) % (int32_t)SYSUTIL_RING;
        if (next != s_event_head) {
            s_event_queue[s_event_tail] = {slot, status, param};
            s_event_tail = next;
            return;
        }
    }
    printf("[cellSysutil] event queue full \u2014 dropping status=0x%X\n", status);
}

uint32_t cellSysutil_request_exit_game(void) {
    uint32_t slots[SYSUTIL_SLOTS];
    uint32_t n = 0;
    {
        std::lock_guard<std::mutex> lock(s_event_lock);
        for (uint32_t i = 0; i < SYSUTIL_SLOTS; i++)
            if (s_callbacks[i].fn) slots[n++] = i;
    }
    for (uint32_t i = 0; i < n; i++) cellSysutilQueueEvent(slots[i], CELL_SYSUTIL_REQUEST_EXITGAME, 0);
    return n;
}

uint32_t cellSysutilQueueGuestCallbackArgs(uint32_t opd, const uint64_t* args) {
    if (!opd) return CELL_OK;
    auto* node = static_cast<completion*>(malloc(sizeof(completion)));
    if (!node) return CELL_ENOMEM;
    node->next = nullptr;
    node->opd = opd;
    for (int i = 0; i < 8; i++) node->args[i] = args ? args[i] : 0;
    std::lock_guard<std::mutex> lock(s_completion_lock);
    if (s_completion_tail) s_completion_tail->next = node;
    else s_completion_head = node;
    s_completion_tail = node;
    return CELL_OK;
}

uint32_t cellSysutilQueueGuestCallback(uint32_t opd, uint64_t a1, uint64_t a2) {
    const uint64_t args[8] = {a1, a2, 0, 0, 0, 0, 0, 0};
    return cellSysutilQueueGuestCallbackArgs(opd, args);
}

uint32_t cellSysutil_pump_seen(void) { return s_pump_seen.load(std::memory_order_acquire); }

void sysutil_locale_code(const char* s, char* out, size_t size) {
    if (!size) return;
    out[0] = '\0';
    if (!s || !s[0] || strcmp(s, "C") == 0 || strcmp(s, "POSIX") == 0) return;
    char lang[4] = "", region[4] = "";
    size_t i = 0;
    for (size_t n = 0; s[i] && n < 3 && !strchr("-.@_", s[i]); n++) lang[n] = (char)tolower((unsigned char)s[i++]);
    if (s[i] == '_' || s[i] == '-') {
        i++;
        for (size_t n = 0; s[i] && n < 3 && s[i] != '.' && s[i] != '@'; n++)
            region[n] = (char)tolower((unsigned char)s[i++]);
    }
    if (strcmp(lang, "c") == 0 || strcmp(lang, "pos") == 0) return;
    auto region_is = [&](std::initializer_list<const char*> names) {
        for (const char* r : names)
            if (strcmp(region, r) == 0) return true;
        return false;
    };
    // Host names such as "zh-Hant-TW" and "zh-Hans" take the same rule.
    const char* code = lang;
    if (strcmp(lang, "zh") == 0)
        code = strstr(s, "Hant") || strstr(s, "hant") || region_is({"tw", "hk", "mo"}) ? "zh-t" : "zh-s";
    else if (strcmp(lang, "nb") == 0 || strcmp(lang, "nn") == 0)
        code = "no";
    else if (strcmp(lang, "pt") == 0 && strcmp(region, "br") == 0)
        code = "pt-br";
    else if (strcmp(lang, "en") == 0 && region_is({"gb", "au", "nz", "ie", "za", "in"}))
        code = "en-gb";
    snprintf(out, size, "%s", code);
}

int32_t sysutil_language(void) {
    static std::atomic<int32_t> s_lang{-1};
    int32_t v = s_lang.load(std::memory_order_acquire);
    if (v >= 0) return v;
    // English stands while the first caller computes.
    if (!s_lang.compare_exchange_strong(v, 1)) return v;
    v = compute_language();
    s_lang.store(v, std::memory_order_release);
    return v;
}

// ---- The queue's firmware rows ---------------------------------------------

uint64_t hle_cellSysutilQueueEvent(uint64_t slot, uint64_t status, uint64_t param, uint64_t, uint64_t, uint64_t,
                                   uint64_t, uint64_t) {
    cellSysutilQueueEvent((uint32_t)slot, (uint32_t)status, (uint32_t)param);
    return CELL_OK;
}

uint64_t hle_cellSysutilQueueGuestCallbackArgs(uint64_t opd, uint64_t args_ea, uint64_t, uint64_t, uint64_t,
                                               uint64_t, uint64_t, uint64_t) {
    uint64_t args[8];
    for (uint32_t i = 0; i < 8; i++) args[i] = vm_read64((uint32_t)args_ea + 8 * i);
    return cell_plain_code(cellSysutilQueueGuestCallbackArgs((uint32_t)opd, args));
}

uint64_t hle_cellSysutilQueueGuestCallback(uint64_t opd, uint64_t a1, uint64_t a2, uint64_t, uint64_t, uint64_t,
                                           uint64_t, uint64_t) {
    return cell_plain_code(cellSysutilQueueGuestCallback((uint32_t)opd, a1, a2));
}

uint64_t hle_cellSysutil_pump_seen(uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
    return cellSysutil_pump_seen();
}

uint64_t cellSysutilRegisterCallback(uint64_t slot, uint64_t fn, uint64_t user, uint64_t, uint64_t, uint64_t,
                                     uint64_t, uint64_t) {
    printf("[cellSysutil] RegisterCallback(slot=%d, func=0x%08X)\n", (int32_t)slot, (uint32_t)fn);
    if ((uint32_t)slot >= SYSUTIL_SLOTS) return cell_plain_code(CELL_SYSUTIL_ERROR_SLOT);
    std::lock_guard<std::mutex> lock(s_event_lock);
    callback_slot& s = s_callbacks[(uint32_t)slot];
    s.fn = (uint32_t)fn;
    s.user = s.fn ? (uint32_t)user : 0;
    s.registered = s.fn != 0;
    return CELL_OK;
}

uint64_t cellSysutilUnregisterCallback(uint64_t slot, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                       uint64_t) {
    printf("[cellSysutil] UnregisterCallback(slot=%d)\n", (int32_t)slot);
    if ((uint32_t)slot >= SYSUTIL_SLOTS) return cell_plain_code(CELL_SYSUTIL_ERROR_SLOT);
    std::lock_guard<std::mutex> lock(s_event_lock);
    s_callbacks[(uint32_t)slot] = {};
    return CELL_OK;
}

uint64_t cellSysutilCheckCallback(uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
    cellMsgDialog_tick();
    np_psnr_pump();
    drain_guest_completions();
    if (!s_pump_seen.exchange(1, std::memory_order_acq_rel))
        printf("[cellSysutil] CheckCallback: the title pumps sysutil%c", '\n');
    drain_status_ring();
    return CELL_OK;
}

// ---- System parameters and BGM ---------------------------------------------

uint64_t cellSysutilGetSystemParamInt(uint64_t id, uint64_t value, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                      uint64_t) {
    if (!(uint32_t)value) return cell_plain_code(CELL_SYSUTIL_ERROR_VALUE);
    vm_write32((uint32_t)value, system_param_int((uint32_t)id));
    return CELL_OK;
}

uint64_t cellSysutilGetSystemParamString(uint64_t id, uint64_t buf, uint64_t size, uint64_t, uint64_t, uint64_t,
                                         uint64_t, uint64_t) {
    const uint32_t ea = (uint32_t)buf, n = (uint32_t)size;
    if (!ea || !n) return cell_plain_code(CELL_SYSUTIL_ERROR_VALUE);
    const char* text = "";
    switch ((uint32_t)id) {
        case 0x0113: text = "kestrune_user"; break;
        case 0x0131: text = "User"; break;
        default: printf("[cellSysutil] GetSystemParamString: unknown id 0x%04X\n", (uint32_t)id); break;
    }
    sysutil_put_text(ea, text, n - 1);
    return CELL_OK;
}

uint64_t cellSysutilEnableBgmPlayback(PS3_HLE_PARAMS) { return logged_ok("[cellSysutil] EnableBgmPlayback()"); }

uint64_t cellSysutilDisableBgmPlayback(PS3_HLE_PARAMS) { return logged_ok("[cellSysutil] DisableBgmPlayback()"); }

uint64_t cellSysutilGetBgmPlaybackStatus(uint64_t status, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                         uint64_t) {
    if (!(uint32_t)status) return cell_plain_code(CELL_SYSUTIL_ERROR_VALUE);
    for (uint32_t i = 0; i < 40; i += 4) vm_write32((uint32_t)status + i, 0);
    return CELL_OK;
}

uint64_t cellSysutilSetBgmPlaybackExtraParam(PS3_HLE_PARAMS) { return logged_ok("[cellSysutil] SetBgmPlaybackExtraParam()"); }

uint64_t cellSysutilEnableBgmPlaybackEx(uint64_t param, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                        uint64_t) {
    printf("[cellSysutil] EnableBgmPlaybackEx(%d)\n", (int32_t)param);
    return CELL_OK;
}

uint64_t cellSysutilDisableBgmPlaybackEx(PS3_HLE_PARAMS) { return logged_ok("[cellSysutil] DisableBgmPlaybackEx()"); }

// ---- Cache folder, boot disc -----------------------------------------------

uint64_t cellSysCacheMount(uint64_t param, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
    const uint32_t ea = (uint32_t)param;
    if (!ea) return cell_plain_code(CELL_EINVAL);
    char id[CACHE_ID_SIZE + 1];
    sys_guest_string(ea, id, sizeof id);
    printf("[cellSysutil] SysCacheMount(id='%s')\n", id);
    if (!cache_id_ok(id)) return cell_plain_code(CELL_EINVAL);
    const std::string path = std::string("/dev_hdd1/cache/") + id;
    sysutil_put_text(ea + CACHE_PATH_OFFSET, path.c_str(), CACHE_PATH_MAX);
    {
        std::lock_guard<std::mutex> lock(s_cache_lock);
        s_cache_path = path;
    }
    static const std::string s_root = [] {
        const char* v = ps3_env_text("PS3_HDD1_ROOT");
        return std::string(v ? v : "");
    }();
    if (!s_root.empty()) make_cache_dirs(s_root.c_str(), id);
    return CELL_OK;
}

uint64_t cellSysCacheClear(uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
    printf("[cellSysutil] SysCacheClear()\n");
    std::lock_guard<std::mutex> lock(s_cache_lock);
    s_cache_path.clear();
    return CELL_OK;
}

uint64_t cellDiscGameGetBootDiscInfo(uint64_t param, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                     uint64_t) {
    printf("[cellSysutil] DiscGameGetBootDiscInfo(param=0x%08X)\n", (uint32_t)param);
    char id[10];
    const char* title = cellGame_get_title_id();
    snprintf(id, sizeof id, "%s", title[0] ? title : "GAME00000");
    if ((uint32_t)param) sysutil_put_text((uint32_t)param, id, 9);
    if (disc_boot() == 0) {
        printf("[cellSysutil]   -> NOT_DISCBOOT\n");
        return cell_plain_code(CELL_DISCGAME_ERROR_NOT_DISCBOOT);
    }
    printf("[cellSysutil]   -> disc boot, titleId='%s'\n", id);
    return CELL_OK;
}

uint64_t cellDiscGameRegisterDiscChangeCallback(uint64_t cb, uint64_t arg, uint64_t, uint64_t, uint64_t, uint64_t,
                                                uint64_t, uint64_t) {
    printf("[cellSysutil] DiscGameRegisterDiscChangeCallback()\n");
    s_disc_change_cb = (uint32_t)cb;
    s_disc_change_arg = (uint32_t)arg;
    return CELL_OK;
}

uint64_t cellDiscGameUnregisterDiscChangeCallback(uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                                  uint64_t, uint64_t) {
    printf("[cellSysutil] DiscGameUnregisterDiscChangeCallback()\n");
    return CELL_OK;
}

uint64_t cellSysutilIsMeetingApp(uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
    return 0;
}

