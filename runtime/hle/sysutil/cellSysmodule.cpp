// The cellSysmodule firmware library. Every firmware library is built in and
// registered at start, so loading a module only sets its loaded flag: the
// game's own checks and unloads then behave as on the console. Each request
// is logged with the module's name.
#include <cstdint>
#include <cstdio>

#include "runtime/core/cell_result.h"
#include "runtime/core/hle_registry.h"

#define PS3_HLE_LIBRARY "cellSysmodule"

namespace {

// Numbers 0 to 255 use slots 0 to 255, numbers 0xF000 to 0xF0FF slots 256 up.
constexpr uint32_t SLOT_COUNT = 512;
uint32_t s_module_loaded[SLOT_COUNT];

// The extended numbers a game may load and unload with the Ex calls.
constexpr uint32_t EX_FIRST = 0xF005, EX_LAST = 0xF056;
constexpr uint16_t k_ex_permitted_ids[] = {
    0xF005, 0xF00A, 0xF010, 0xF013, 0xF019, 0xF01B, 0xF01D, 0xF01E, 0xF020, 0xF021, 0xF022, 0xF023, 0xF024,
    0xF026, 0xF028, 0xF029, 0xF02A, 0xF02B, 0xF02C, 0xF02E, 0xF02F, 0xF030, 0xF032, 0xF033, 0xF034, 0xF035,
    0xF036, 0xF039, 0xF03A, 0xF03D, 0xF03E, 0xF03F, 0xF040, 0xF041, 0xF043, 0xF044, 0xF045, 0xF046, 0xF047,
    0xF048, 0xF049, 0xF04A, 0xF04D, 0xF04E, 0xF04F, 0xF050, 0xF051, 0xF052, 0xF054, 0xF055, 0xF056};

struct ex_permissions {
    bool flag[EX_LAST - EX_FIRST + 1];
};

constexpr ex_permissions make_ex_permissions() {
    ex_permissions p{};
    for (uint16_t id : k_ex_permitted_ids) p.flag[id - EX_FIRST] = true;
    return p;
}
constexpr ex_permissions k_ex_permitted = make_ex_permissions();

bool ex_permitted(uint32_t id) { return id >= EX_FIRST && id <= EX_LAST && k_ex_permitted.flag[id - EX_FIRST]; }

// Modules the Ex load refuses although they may be unloaded.
bool ex_load_refused(uint32_t id) { return id == 0xF020 || id == 0xF024 || id == 0xF03E; }

struct module_name {
    uint32_t id;
    const char* name;
};

constexpr module_name k_names[] = {
    {0, "CELL_SYSMODULE_NET"},
    {1, "CELL_SYSMODULE_HTTP"},
    {2, "CELL_SYSMODULE_HTTP_UTIL"},
    {3, "CELL_SYSMODULE_SSL"},
    {4, "CELL_SYSMODULE_HTTPS"},
    {5, "CELL_SYSMODULE_VDEC"},
    {6, "CELL_SYSMODULE_ADEC"},
    {7, "CELL_SYSMODULE_DMUX"},
    {8, "CELL_SYSMODULE_VPOST"},
    {9, "CELL_SYSMODULE_RTC"},
    {10, "CELL_SYSMODULE_SPURS"},
    {11, "CELL_SYSMODULE_OVIS"},
    {12, "CELL_SYSMODULE_SHEAP"},
    {13, "CELL_SYSMODULE_SYNC"},
    {14, "CELL_SYSMODULE_FS"},
    {15, "CELL_SYSMODULE_JPGDEC"},
    {16, "CELL_SYSMODULE_GCM_SYS"},
    {17, "CELL_SYSMODULE_AUDIO"},
    {18, "CELL_SYSMODULE_PAMF"},
    {19, "CELL_SYSMODULE_ATRAC3PLUS"},
    {20, "CELL_SYSMODULE_NETCTL"},
    {21, "CELL_SYSMODULE_SYSUTIL"},
    {22, "CELL_SYSMODULE_SYSUTIL_NP"},
    {23, "CELL_SYSMODULE_IO"},
    {24, "CELL_SYSMODULE_PNGDEC"},
    {25, "CELL_SYSMODULE_FONT"},
    {26, "CELL_SYSMODULE_FONTFT"},
    {27, "CELL_SYSMODULE_FREETYPE"},
    {28, "CELL_SYSMODULE_USBD"},
    {29, "CELL_SYSMODULE_SAIL"},
    {30, "CELL_SYSMODULE_L10N"},
    {31, "CELL_SYSMODULE_RESC"},
    {34, "CELL_SYSMODULE_MIC"},
    {35, "CELL_SYSMODULE_CAMERA"},
    {46, "CELL_SYSMODULE_LV2DBG"},
    {48, "CELL_SYSMODULE_USBPSPCM"},
    {49, "CELL_SYSMODULE_AVCONF_EXT"},
    {50, "CELL_SYSMODULE_SYSUTIL_USERINFO"},
    {51, "CELL_SYSMODULE_SYSUTIL_SAVEDATA"},
    {55, "CELL_SYSMODULE_SYSUTIL_GAME_EXEC"},
    {56, "CELL_SYSMODULE_SYSUTIL_NP2"},
    {62, "CELL_SYSMODULE_SYSUTIL_GAME"},
    {67, "CELL_SYSMODULE_FIBER"},
    {85, "CELL_SYSMODULE_SYNC2"},
    {90, "CELL_SYSMODULE_GEM"},
    {0xF035, "CELL_SYSMODULE_SYSUTIL_NP_TROPHY"},
};

const char* sysmodule_id_to_name(uint32_t id) {
    for (const module_name& m : k_names)
        if (m.id == id) return m.name;
    return "UNKNOWN";
}

// The flag slot of a module number; -1 for a number no module has.
int32_t slot_of(uint32_t id) {
    if (id < 0x100) return (int32_t)id;
    if (id >= 0xF000 && id <= 0xF0FF) return (int32_t)(256 + (id & 0xFF));
    return -1;
}

void log_request(const char* what, uint32_t id) {
    printf("[cellSysmodule] %s(id=0x%04X '%s')\n", what, id, sysmodule_id_to_name(id));
}

uint64_t load(uint32_t id) {
    log_request("LoadModule", id);
    const int32_t slot = slot_of(id);
    if (slot < 0) return cell_plain_code(CELL_SYSMODULE_ERROR_UNKNOWN);
    s_module_loaded[slot] = 1;
    return CELL_OK;
}

uint64_t unload(uint32_t id) {
    log_request("UnloadModule", id);
    const int32_t slot = slot_of(id);
    if (slot < 0) return cell_plain_code(CELL_SYSMODULE_ERROR_UNKNOWN);
    if (!s_module_loaded[slot]) return cell_plain_code(CELL_SYSMODULE_ERROR_UNLOADED);
    s_module_loaded[slot] = 0;
    return CELL_OK;
}

uint64_t is_loaded(uint32_t id) {
    log_request("IsLoaded", id);
    const int32_t slot = slot_of(id);
    if (slot < 0) return cell_plain_code(CELL_SYSMODULE_ERROR_UNKNOWN);
    return s_module_loaded[slot] ? CELL_OK : cell_plain_code(CELL_SYSMODULE_ERROR_UNLOADED);
}

}  // namespace

uint64_t cellSysmoduleInitialize(PS3_HLE_PARAMS) { return CELL_OK; }
uint64_t cellSysmoduleFinalize(PS3_HLE_PARAMS) { return CELL_OK; }

uint64_t cellSysmoduleLoadModule(uint64_t id, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                 uint64_t) {
    return load((uint32_t)id);
}

uint64_t cellSysmoduleUnloadModule(uint64_t id, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                   uint64_t) {
    return unload((uint32_t)id);
}

uint64_t cellSysmoduleIsLoaded(uint64_t id, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
    return is_loaded((uint32_t)id);
}

uint64_t cellSysmoduleLoadModuleEx(uint64_t id, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                   uint64_t) {
    const uint32_t n = (uint32_t)id;
    if (!ex_permitted(n) || ex_load_refused(n)) return cell_plain_code(CELL_SYSMODULE_ERROR_UNKNOWN);
    return load(n);
}

uint64_t cellSysmoduleUnloadModuleEx(uint64_t id, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                     uint64_t) {
    const uint32_t n = (uint32_t)id;
    if (!ex_permitted(n)) return cell_plain_code(CELL_SYSMODULE_ERROR_UNKNOWN);
    return unload(n);
}

uint64_t cellSysmoduleIsLoadedEx(uint64_t id, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                 uint64_t) {
    const uint32_t n = (uint32_t)id;
    if (n < 0xF000 || n > EX_LAST) return cell_plain_code(CELL_SYSMODULE_ERROR_UNKNOWN);
    return is_loaded(n);
}
