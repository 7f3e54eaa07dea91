// The sceNp firmware library, the NP manager: who the player is (the
// presence's online id, or the offline user name) and whether the online
// service is up (the relay's configuration, not its connection). Account
// values are fixed; the manager callback gets one event when the relay is
// enabled.
//
// Entry points without a handler of their own are listed with PS3_HLE_DEFAULT:
// they log their first call and answer CELL_OK.
#include "runtime/hle/net/sceNp.h"

#include <atomic>
#include <cstdio>
#include <cstring>

#include "runtime/core/cell_result.h"
#include "runtime/core/hle_registry.h"
#include "runtime/core/vm.h"
#include "runtime/core/vm_access.h"
#include "runtime/hle/net/np_psnr.h"
#include "runtime/hle/sysutil/cellSysutil.h"

// Tells a game who is signed in and whether the online service is up, by writing the relay's
// online id or fixed account values into guest memory. The getters for ids, profile, region, age,
// languages and status first pass check(), so sceNpInit must have run and the output must be guest
// memory before anything is written. Ids travel from np_psnr_online_id through np_put_text, which
// zeroes the whole field before copying. The initialised flag is the state the entry points share,
// and np_is_initialized shows it to the neighbouring libraries. The text helpers further down do
// not look at that flag.
#define PS3_HLE_LIBRARY "sceNp"

namespace {

constexpr uint32_t ONLINE_ID = 20;
constexpr uint32_t ONLINE_NAME = 48;
// Each character limit is smaller than the field it goes into: 16 in 20 or 36 bytes, 47 in 48. The
// zeroed rest therefore ends the text.
constexpr uint32_t ID_CHARS = 16;
constexpr uint32_t NAME_CHARS = 47;
constexpr uint32_t ACCOUNT_AGE = 25;
constexpr uint32_t REGION_US = 0x00005553;  // the bytes 0, 0, 'U', 'S'
constexpr uint32_t STATUS_ONLINE = 3;
constexpr uint32_t STATUS_OFFLINE = 0xFFFFFFFFu;  // -1
constexpr uint64_t EVENT_ONLINE = 3;

std::atomic<bool> s_np_initialized{false};
std::atomic<uint32_t> s_npmgr_cb{0};
std::atomic<uint32_t> s_npmgr_cb_arg{0};

// The manager's usual checks: initialised, and an output the guest owns.
uint32_t check(uint32_t out, uint32_t size) {
    // A library that is not initialised is reported ahead of a bad address. CELL_OK is zero, which
    // lets callers write `if (uint32_t e = check(...))` and pass on what is left.
    if (!s_np_initialized.load()) return SCE_NP_ERROR_NOT_INITIALIZED;
    if (!out || !vm_host_range(out, size)) return SCE_NP_ERROR_INVALID_ARGUMENT;
    return CELL_OK;
}

// Shared by the user and manager forms of the id and name getters, which differ only in `field`
// and `max`. The whole field is checked, not just the text's length, because np_put_text zeroes
// all of it.
uint64_t put_id(const char* what, uint32_t user, uint32_t out, uint32_t field, size_t max) {
    if (uint32_t e = check(out, field)) return cell_plain_code(e);
    const char* id = np_psnr_online_id();
    np_put_text(out, field, id, max);
    printf("[sceNp] %s(user=%d) -> \"%s\"\n", what, (int32_t)user, id);
    return CELL_OK;
}

uint64_t account_age(uint32_t user, uint32_t out) {
    if (uint32_t e = check(out, 4)) return cell_plain_code(e);
    vm_hle_write32(out, ACCOUNT_AGE);
    // The age in this log text is written out by hand, so it has to be changed together with
    // ACCOUNT_AGE.
    printf("[sceNp] GetAccountAge(user=%d) -> 25\n", (int32_t)user);
    return CELL_OK;
}

uint64_t user_profile(uint32_t user, uint32_t out) {
    if (uint32_t e = check(out, NP_USER_INFO)) return cell_plain_code(e);
    const char* id = np_psnr_online_id();
    // This call zeroes the whole 212-byte record, so it must come before the name is written; the
    // other way round it would wipe the name. The name field covers bytes 36 to 83, inside the
    // range check() has approved.
    np_put_text(out, NP_USER_INFO, id, ID_CHARS);
    np_put_text(out + NP_USER_INFO_NAME_AT, ONLINE_NAME, id, NAME_CHARS);
    printf("[sceNp] GetUserProfile(user=%d) -> \"%s\"\n", (int32_t)user, id);
    return CELL_OK;
}

}  // namespace

bool np_is_initialized(void) { return s_np_initialized.load(); }

// `out` needs at least 7 bytes even for a smaller `max`, because the "(null)" fallback is copied
// without regard to it.
void np_guest_text(uint32_t ea, size_t max, char* out) {
    if (!ea || !vm_host_range(ea, 1)) {
        strcpy(out, "(null)");
        return;
    }
    size_t n = 0;
    // Each byte is looked up on its own, so a text that ends just before unreadable memory is
    // still read up to that point. Widening ea to 64 bits keeps the sum from wrapping to address 0
    // near the top of the 32-bit range.
    for (const uint8_t* p; n < max && (p = vm_host_range((uint64_t)ea + n, 1)) && *p; n++) out[n] = (char)*p;
    out[n] = 0;
}

bool np_put_text(uint32_t ea, uint32_t field, const char* s, size_t max) {
    if (!vm_fill_guest(ea, 0, field)) return false;
    // The copy is cut to the smaller of `max` and `field`. With `max` equal to or above `field`, a
    // long text would fill the field and leave no terminator, so callers keep `max` below it.
    size_t n = strnlen(s, max < field ? max : field);
    return vm_copy_to_guest(ea, s, n);
}

uint64_t sceNpSetFakeUsername(uint64_t name, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
    // Without this test np_guest_text would turn a bad address into the text "(null)", and that
    // would become the player's name. A bad address leaves the name as it was and still answers
    // CELL_OK; sceNpInit need not have run.
    if (!(uint32_t)name || !vm_host_range((uint32_t)name, 1)) return CELL_OK;
    char text[ID_CHARS + 1];
    np_guest_text((uint32_t)name, ID_CHARS, text);
    np_psnr_set_fake_username(text);
    return CELL_OK;
}

bool np_comm_id_text(uint32_t ea, char* out) {
    uint8_t rec[11];
    out[0] = 0;
    if (!ea || !vm_copy_from_guest(rec, ea, sizeof rec)) return false;
    char name[10];
    memcpy(name, rec, 9);
    name[9] = 0;
    // Nine characters, the underscore, two digits and the terminator take 13 of the 16 bytes. The
    // remainder keeps the number at two digits: a byte of 7 gives "_07", and 123 gives "_23". Byte
    // 9 of the record is read but not used.
    snprintf(out, 16, "%s_%02u", name, (unsigned)(rec[10] % 100));
    return true;
}

uint64_t sceNpInit(uint64_t pool_size, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
    printf("[sceNp] Init(poolSize=%u, username=\"%s\")\n", (uint32_t)pool_size, np_psnr_online_id());
    // The exchange tests and sets in one step, so of two threads calling at once exactly one gets
    // CELL_OK.
    if (s_np_initialized.exchange(true)) return cell_plain_code(SCE_NP_ERROR_ALREADY_INITIALIZED);
    return CELL_OK;
}

uint64_t sceNpTerm(uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
    printf("[sceNp] Term()\n");
    if (!s_np_initialized.exchange(false)) return cell_plain_code(SCE_NP_ERROR_NOT_INITIALIZED);
    return CELL_OK;
}

uint64_t sceNpGetNpId(uint64_t user, uint64_t out, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
    return put_id("GetNpId", (uint32_t)user, (uint32_t)out, NP_ONLINE_ID_RECORD, ID_CHARS);
}

uint64_t sceNpGetOnlineId(uint64_t user, uint64_t out, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
    return put_id("GetOnlineId", (uint32_t)user, (uint32_t)out, ONLINE_ID, ID_CHARS);
}

uint64_t sceNpGetOnlineName(uint64_t user, uint64_t out, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
    return put_id("GetOnlineName", (uint32_t)user, (uint32_t)out, ONLINE_NAME, NAME_CHARS);
}

uint64_t sceNpGetUserProfile(uint64_t user, uint64_t out, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                             uint64_t) {
    return user_profile((uint32_t)user, (uint32_t)out);
}

uint64_t sceNpGetAccountRegion(uint64_t user, uint64_t out, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                               uint64_t) {
    if (uint32_t e = check((uint32_t)out, 4)) return cell_plain_code(e);
    vm_hle_write32((uint32_t)out, REGION_US);
    printf("[sceNp] GetAccountRegion(user=%d) -> US\n", (int32_t)user);
    return CELL_OK;
}

uint64_t sceNpGetAccountAge(uint64_t user, uint64_t out, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                            uint64_t) {
    return account_age((uint32_t)user, (uint32_t)out);
}

uint64_t sceNpGetMyLanguages(uint64_t out, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
    if (uint32_t e = check((uint32_t)out, 12)) return cell_plain_code(e);
    vm_hle_write32((uint32_t)out, 1);
    vm_hle_write32((uint32_t)out + 4, 0);
    vm_hle_write32((uint32_t)out + 8, 0);
    printf("[sceNp] GetMyLanguages() -> English\n");
    return CELL_OK;
}

uint64_t sceNpManagerGetStatus(uint64_t out, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
    // The starting value -2 equals neither status (3 or -1), so the first successful call is
    // logged. After that only a change is, which keeps a game that asks every frame from flooding
    // the log.
    static std::atomic<int32_t> last{-2};
    if (uint32_t e = check((uint32_t)out, 4)) return cell_plain_code(e);
    const bool up = np_psnr_enabled();
    const uint32_t status = up ? STATUS_ONLINE : STATUS_OFFLINE;
    vm_hle_write32((uint32_t)out, status);
    if (last.exchange((int32_t)status) != (int32_t)status)
        printf("[sceNp] ManagerGetStatus() -> %s\n", up ? "ONLINE" : "OFFLINE");
    return CELL_OK;
}

uint64_t sceNpManagerRegisterCallback(uint64_t fn, uint64_t arg, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                      uint64_t) {
    if (!s_np_initialized.load()) return cell_plain_code(SCE_NP_ERROR_NOT_INITIALIZED);
    s_npmgr_cb.store((uint32_t)fn);
    s_npmgr_cb_arg.store((uint32_t)arg);
    printf("[sceNp] ManagerRegisterCallback()\n");
    // The event is queued at registration, and only if the relay is enabled at that moment;
    // enabling it later sends nothing from here. The guest function receives the event, a zero and
    // its own argument, in that order. A null function is stored but queues nothing.
    if ((uint32_t)fn && np_psnr_enabled()) {
        const uint64_t args[8] = {EVENT_ONLINE, 0, (uint32_t)arg, 0, 0, 0, 0, 0};
        cellSysutilQueueGuestCallbackArgs((uint32_t)fn, args);
    }
    return CELL_OK;
}

// The registered callback stays: the manager delivers nothing after its
// one event anyway.
uint64_t sceNpManagerUnregisterCallback(uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                        uint64_t) {
    return CELL_OK;
}

uint64_t sceNpManagerGetNpId(uint64_t out, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
    // The manager forms have no user parameter and pass 0, so their log lines read like those of
    // the user forms with user=0.
    return put_id("GetNpId", 0, (uint32_t)out, NP_ONLINE_ID_RECORD, ID_CHARS);
}

uint64_t sceNpManagerGetOnlineId(uint64_t out, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                 uint64_t) {
    return put_id("GetOnlineId", 0, (uint32_t)out, ONLINE_ID, ID_CHARS);
}

uint64_t sceNpManagerGetOnlineName(uint64_t out, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                   uint64_t) {
    return put_id("GetOnlineName", 0, (uint32_t)out, ONLINE_NAME, NAME_CHARS);
}

uint64_t sceNpManagerGetAccountAge(uint64_t out, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                   uint64_t) {
    return account_age(0, (uint32_t)out);
}

uint64_t sceNpManagerGetContentRatingFlag(uint64_t flag, uint64_t age, uint64_t, uint64_t, uint64_t, uint64_t,
                                          uint64_t, uint64_t) {
    if (!s_np_initialized.load()) return cell_plain_code(SCE_NP_ERROR_NOT_INITIALIZED);
    // Both outputs are optional: a null address skips that value and the call still succeeds.
    if ((uint32_t)flag) vm_hle_write32((uint32_t)flag, 0);
    if ((uint32_t)age) vm_hle_write32((uint32_t)age, ACCOUNT_AGE);
    return CELL_OK;
}

uint64_t sceNpManagerGetChatRestrictionFlag(uint64_t flag, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                            uint64_t, uint64_t) {
    if (!s_np_initialized.load()) return cell_plain_code(SCE_NP_ERROR_NOT_INITIALIZED);
    if ((uint32_t)flag) vm_hle_write32((uint32_t)flag, 0);
    return CELL_OK;
}

