// The sceNpClans firmware library: no clan service; every clan operation
// answers offline.
#include <atomic>
#include <cstdio>

#include "runtime/core/cell_result.h"
#include "runtime/core/hle_registry.h"

namespace {

// Stands in for a clan service that cannot be reached. The operations that would need the server
// fail at once through offline(), whether or not the library was initialised. The flag affects
// only a repeated init and sceNpClansCheckCallback.
std::atomic<bool> s_initialized{false};

uint64_t offline(void) { return cell_plain_code(SCE_NP_CLANS_ERROR_OFFLINE); }

}  // namespace

uint64_t sceNpClansInit(uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
    printf("[sceNpClans] Init()\n");
    if (s_initialized.exchange(true)) return cell_plain_code(SCE_NP_CLANS_ERROR_ALREADY_INITIALIZED);
    return CELL_OK;
}

uint64_t sceNpClansTerm(uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
    printf("[sceNpClans] Term()\n");
    // Unlike the other NP libraries' Term calls that test their flag, this one also succeeds when
    // the library was not initialised.
    s_initialized.store(false);
    return CELL_OK;
}

uint64_t sceNpClansCreateClan(uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
    printf("[sceNpClans] CreateClan() - offline\n");
    return offline();
}

uint64_t sceNpClansLeaveClan(PS3_HLE_PARAMS) { return offline(); }
uint64_t sceNpClansJoinClan(PS3_HLE_PARAMS) { return offline(); }
uint64_t sceNpClansGetClanInfo(PS3_HLE_PARAMS) { return offline(); }
uint64_t sceNpClansSearchByName(PS3_HLE_PARAMS) { return offline(); }
uint64_t sceNpClansGetMemberList(PS3_HLE_PARAMS) { return offline(); }
// Operations fail before any request begins, so there is nothing to stop and the abort can simply
// succeed.
uint64_t sceNpClansAbortRequest(PS3_HLE_PARAMS) { return CELL_OK; }

uint64_t sceNpClansCheckCallback(uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
    return s_initialized.load() ? CELL_OK : cell_plain_code(SCE_NP_CLANS_ERROR_NOT_INITIALIZED);
}
