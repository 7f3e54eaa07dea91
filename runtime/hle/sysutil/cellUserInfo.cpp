// The cellUserInfo firmware library: one logged-in user, id 1, named "User",
// whose home is /dev_hdd0/home/00000001. Selection answers at once.
#include <cstdio>

#include "runtime/core/cell_result.h"
#include "runtime/core/hle_registry.h"
#include "runtime/core/ppu_run.h"
#include "runtime/core/vm_access.h"
#include "runtime/hle/sysutil/cellSysutil.h"

// Answers the guest's user queries from fixed constants. The handlers change no host state, so
// they can be called in any order. Ids, sizes and guest addresses are cut to the low 32 bits of
// their 64-bit argument slots. Results go out through guest memory, and the return value carries
// CELL_OK or an error code.
#define PS3_HLE_LIBRARY "cellUserInfo"

namespace {

constexpr uint32_t USER_ID = 1;
constexpr uint32_t NAME_SIZE = 64;
constexpr uint32_t LIST_SIZE = 64;
constexpr const char* USER_NAME = "User";
constexpr const char* HOME_DIR = "/dev_hdd0/home/00000001";

// A null address skips the store, so a GetList caller may leave out count or current.
void put32(uint64_t ea, uint32_t v) {
    if ((uint32_t)ea) vm_write32((uint32_t)ea, v);
}

}  // namespace

// Fills 68 bytes: the id, then the 64-byte name. A null record is reported before an unknown id.
uint64_t cellUserInfoGetStat(uint64_t id, uint64_t rec, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
    const uint32_t ea = (uint32_t)rec;
    if (!ea) return cell_plain_code(CELL_USERINFO_ERROR_PARAM);
    if ((uint32_t)id != USER_ID) return cell_plain_code(CELL_USERINFO_ERROR_NOUSER);
    vm_write32(ea, USER_ID);
    // Clears the whole field, since the text store writes just "User" and its NUL and would leave
    // the other 59 bytes stale.
    for (uint32_t i = 0; i < NAME_SIZE; i++) vm_write8(ea + 4 + i, 0);
    sysutil_put_text(ea + 4, USER_NAME, NAME_SIZE - 1);
    return CELL_OK;
}

uint64_t cellUserInfoGetList(uint64_t count, uint64_t list, uint64_t current, uint64_t, uint64_t, uint64_t, uint64_t,
                             uint64_t) {
    printf("[cellUserInfo] GetList()\n");
    put32(count, 1);
    if ((uint32_t)list)
        for (uint32_t i = 0; i < LIST_SIZE; i += 4) vm_write32((uint32_t)list + i, i == 0 ? USER_ID : 0);
    put32(current, USER_ID);
    return CELL_OK;
}

uint64_t cellUserInfoSelectUser_ListSet(uint64_t, uint64_t, uint64_t callback, uint64_t user, uint64_t, uint64_t,
                                        uint64_t, uint64_t) {
    printf("[cellUserInfo] SelectUser_ListSet()\n");
    // The callback runs inside this call, before CELL_OK is returned, and gets the caller's user
    // value back unchanged.
    if ((uint32_t)callback && g_ps3_guest_caller)
        g_ps3_guest_caller((uint32_t)callback, 0, USER_ID, user, 0, 0, 0, 0, 0);
    return CELL_OK;
}

uint64_t cellUserInfoSelectUser_ListGet(uint64_t id, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                        uint64_t) {
    printf("[cellUserInfo] SelectUser_ListGet()\n");
    if (!(uint32_t)id) return cell_plain_code(CELL_USERINFO_ERROR_PARAM);
    vm_write32((uint32_t)id, USER_ID);
    return CELL_OK;
}

uint64_t cellUserInfoEnableOverlay(uint64_t flag, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                   uint64_t) {
    printf("[cellUserInfo] EnableOverlay(%d)\n", (int32_t)flag);
    return CELL_OK;
}

uint64_t cellUserInfoGetHomeDir(uint64_t id, uint64_t buf, uint64_t size, uint64_t, uint64_t, uint64_t, uint64_t,
                                uint64_t) {
    printf("[cellUserInfo] GetHomeDir(id=%u)\n", (uint32_t)id);
    if (!(uint32_t)buf || !(uint32_t)size) return cell_plain_code(CELL_USERINFO_ERROR_PARAM);
    if ((uint32_t)id != USER_ID) return cell_plain_code(CELL_USERINFO_ERROR_NOUSER);
    // The size counts the NUL, and the zero check above keeps the subtraction from wrapping. The
    // path's 23 characters need a size of 24; a size of 10 stores "/dev_hdd0" and still returns
    // CELL_OK.
    sysutil_put_text((uint32_t)buf, HOME_DIR, (uint32_t)size - 1);
    return CELL_OK;
}
