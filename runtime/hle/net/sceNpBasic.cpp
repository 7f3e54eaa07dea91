// The sceNpBasic firmware library: friends, presence and messages of a
// service with nothing in it. Lists are empty, sends are refused, handlers
// are kept but never called.
#include <atomic>
#include <cstdio>

#include "runtime/core/cell_result.h"
#include "runtime/core/hle_registry.h"
#include "runtime/core/vm.h"
#include "runtime/core/vm_access.h"
#include "runtime/hle/net/sceNp.h"

namespace {

// Gives a game a friends service that works but has nobody in it. Entry points that need the
// library up ask initialized(), which accepts either this library's own flag or the NP manager's.
// Behind it, sends answer unavailable and entry lookups answer not found, while the count getters
// write zero without asking it. Guest texts are read for the log only, through np_guest_text and
// into buffers one byte longer than the limit passed to it.
constexpr size_t ID_CHARS = 16;
constexpr size_t SUBJECT_CHARS = 127;  // a message subject, as the log shows it

std::atomic<bool> s_initialized{false};
std::atomic<uint32_t> s_event_handler{0};
std::atomic<uint32_t> s_presence_handler{0};
std::atomic<uint32_t> s_handler_arg{0};

// The friends library counts as initialised when it or the manager is.
bool initialized(void) { return s_initialized.load() || np_is_initialized(); }

// The recipient is logged before the state is tested, so refused sends show up in the log in both
// cases. np_guest_text copes with a null recipient, which is printed as "(null)" and gets the same
// answer as a real one.
uint64_t offline_send(const char* what, uint32_t to) {
    char id[ID_CHARS + 1];
    np_guest_text(to, ID_CHARS, id);
    printf("[sceNpBasic] %s(to=%s)\n", what, id);
    return cell_plain_code(initialized() ? SCE_NP_ERROR_UNAVAILABLE : SCE_NP_ERROR_NOT_INITIALIZED);
}

// Writes an empty count.
uint64_t zero_count(uint32_t out) {
    // Only the address is tested here, not the initialised state, so a game that asks for a count
    // before the init call still gets 0.
    if (!out || !vm_host_range(out, 4)) return cell_plain_code(SCE_NP_ERROR_INVALID_ARGUMENT);
    vm_hle_write32(out, 0);
    return CELL_OK;
}

// Serves both the friend entry and the friend presence calls. The counts are zero, so no index or
// id can name an entry.
uint64_t no_entry(void) {
    return cell_plain_code(initialized() ? SCE_NP_ERROR_NOT_FOUND : SCE_NP_ERROR_NOT_INITIALIZED);
}

}  // namespace

uint64_t sceNpBasicInit(uint64_t, uint64_t pool_size, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
    printf("[sceNpBasic] Init(poolSize=%u)\n", (uint32_t)pool_size);
    // This tests the library's own flag rather than initialized(). The first call thus succeeds
    // even when sceNpInit ran earlier; a second one without a Term between them answers already
    // initialised.
    if (s_initialized.exchange(true)) return cell_plain_code(SCE_NP_ERROR_ALREADY_INITIALIZED);
    return CELL_OK;
}

uint64_t sceNpBasicTerm(uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
    printf("[sceNpBasic] Term()\n");
    // Like the init call, this looks at the own flag alone: without an earlier sceNpBasicInit it
    // answers not initialised, even while the manager is up.
    if (!s_initialized.exchange(false)) return cell_plain_code(SCE_NP_ERROR_NOT_INITIALIZED);
    return CELL_OK;
}

uint64_t sceNpBasicGetEvent(uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
    // Games poll this call, and the answer tells them that the queue is empty. It does not depend
    // on initialisation.
    return cell_plain_code(SCE_NP_BASIC_ERROR_NO_EVENT);
}

uint64_t sceNpBasicRegisterHandler(uint64_t event, uint64_t presence, uint64_t arg, uint64_t, uint64_t, uint64_t,
                                   uint64_t, uint64_t) {
    printf("[sceNpBasic] RegisterHandler()\n");
    if (!initialized()) return cell_plain_code(SCE_NP_ERROR_NOT_INITIALIZED);
    s_event_handler.store((uint32_t)event);
    s_presence_handler.store((uint32_t)presence);
    s_handler_arg.store((uint32_t)arg);
    return CELL_OK;
}

uint64_t sceNpBasicUnregisterHandler(uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
    printf("[sceNpBasic] UnregisterHandler()\n");
    return initialized() ? CELL_OK : cell_plain_code(SCE_NP_ERROR_NOT_INITIALIZED);
}

uint64_t sceNpBasicGetFriendListEntryCount(uint64_t out, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                           uint64_t) {
    return zero_count((uint32_t)out);
}

uint64_t sceNpBasicGetFriendListEntry(uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                      uint64_t) {
    return no_entry();
}

uint64_t sceNpBasicGetFriendPresence(uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                     uint64_t) {
    return no_entry();
}

uint64_t sceNpBasicSetPresence(uint64_t data, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                               uint64_t) {
    printf("[sceNpBasic] SetPresence()\n");
    if (!initialized()) return cell_plain_code(SCE_NP_ERROR_NOT_INITIALIZED);
    // Only the address is tested for null. The presence data is neither read nor kept, since there
    // are no friends to show it to.
    if (!(uint32_t)data) return cell_plain_code(SCE_NP_ERROR_INVALID_ARGUMENT);
    return CELL_OK;
}

uint64_t sceNpBasicSendMessage(uint64_t to, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
    return offline_send("SendMessage", (uint32_t)to);
}

uint64_t sceNpBasicSendMessageAttachment(uint64_t to, uint64_t subject, uint64_t, uint64_t, uint64_t, uint64_t,
                                         uint64_t, uint64_t) {
    // This does not go through offline_send because its log line also carries the subject. The
    // returned codes are the same and must be kept in step with it.
    char id[ID_CHARS + 1], subj[SUBJECT_CHARS + 1];
    np_guest_text((uint32_t)to, ID_CHARS, id);
    np_guest_text((uint32_t)subject, SUBJECT_CHARS, subj);
    printf("[sceNpBasic] SendMessageAttachment(to=%s, subj=%s)\n", id, subj);
    return cell_plain_code(initialized() ? SCE_NP_ERROR_UNAVAILABLE : SCE_NP_ERROR_NOT_INITIALIZED);
}

uint64_t sceNpBasicSendInGameInvitation(uint64_t to, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                        uint64_t) {
    return offline_send("SendInGameInvitation", (uint32_t)to);
}

uint64_t sceNpBasicRecvInGameInvitation(uint64_t, uint64_t, uint64_t out, uint64_t, uint64_t, uint64_t, uint64_t,
                                        uint64_t) {
    if (!initialized()) return cell_plain_code(SCE_NP_ERROR_NOT_INITIALIZED);
    // The output is cleared even though the call goes on to fail with not found, so a game that
    // reads it regardless sees 0. A null output is allowed.
    if ((uint32_t)out) vm_hle_write32((uint32_t)out, 0);
    return cell_plain_code(SCE_NP_ERROR_NOT_FOUND);
}

uint64_t sceNpBasicGetBlockListEntryCount(uint64_t out, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                          uint64_t) {
    return zero_count((uint32_t)out);
}

uint64_t sceNpBasicAddBlockListEntry(uint64_t who, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                     uint64_t) {
    char id[ID_CHARS + 1];
    np_guest_text((uint32_t)who, ID_CHARS, id);
    printf("[sceNpBasic] AddBlockListEntry(%s)\n", id);
    // The entry is logged but not stored, so sceNpBasicGetBlockListEntryCount still reports 0
    // afterwards.
    return initialized() ? CELL_OK : cell_plain_code(SCE_NP_ERROR_NOT_INITIALIZED);
}

uint64_t sceNpBasicGetPlayersHistoryEntryCount(uint64_t, uint64_t out, uint64_t, uint64_t, uint64_t, uint64_t,
                                               uint64_t, uint64_t) {
    // The count's address is the second argument here, while in the friend and block list counts
    // it is the first.
    return zero_count((uint32_t)out);
}

uint64_t sceNpBasicAddPlayersHistoryAsync(uint64_t, uint64_t, uint64_t, uint64_t req, uint64_t, uint64_t, uint64_t,
                                          uint64_t) {
    // Each call hands out the same request id, 1. No request is recorded behind it, so the id
    // tells calls apart for nobody.
    if ((uint32_t)req) vm_hle_write32((uint32_t)req, 1);
    return CELL_OK;
}

uint64_t sceNpBasicRegisterContextSensitiveHandler(uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                                   uint64_t, uint64_t) {
    return CELL_OK;
}
