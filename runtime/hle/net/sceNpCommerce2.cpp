// The sceNpCommerce2 firmware library: a store without a server. Contexts
// are kept (four slots); sessions and requests fail as the store's server
// would when it cannot be reached.
#include <cstdio>
#include <mutex>

#include "runtime/core/cell_result.h"
#include "runtime/core/hle_registry.h"
#include "runtime/core/vm.h"
#include "runtime/core/vm_access.h"

namespace {

// Lets a game open store contexts and then tells it, step by step, that the store cannot be
// reached. A context is no more than a used mark in s_ctx_in_use, whose index is the id; s_lock
// guards the table. The other calls ignore the context or request they are given and answer from a
// fixed choice: success, unavailable or offline. Calls with a result block clear it first, so that
// the game does not read stale memory.
constexpr uint32_t CTX_SLOTS = 4;
constexpr uint32_t RESULT_BLOCK = 64;

std::mutex s_lock;
bool s_ctx_in_use[CTX_SLOTS];

uint64_t unavailable(void) { return cell_plain_code(SCE_NP_COMMERCE2_ERROR_UNAVAILABLE); }
uint64_t offline(void) { return cell_plain_code(SCE_NP_COMMERCE2_ERROR_OFFLINE); }

// A null address is skipped. The fill's own result is dropped, so callers return the same code
// whether or not the block could be written.
void zero_block(uint32_t out) {
    if (out) vm_fill_guest(out, 0, RESULT_BLOCK);
}

}  // namespace

uint64_t sceNpCommerce2Init(uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
    printf("[sceNpCommerce2] Init()\n");
    std::lock_guard<std::mutex> lk(s_lock);
    // A new init frees all the slots, including any the game did not destroy. Ids handed out
    // earlier may then be given out again.
    for (bool& used : s_ctx_in_use) used = false;
    return CELL_OK;
}

uint64_t sceNpCommerce2Term(uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
    printf("[sceNpCommerce2] Term()\n");
    return CELL_OK;
}

uint64_t sceNpCommerce2CreateCtx(uint64_t version, uint64_t, uint64_t, uint64_t, uint64_t out, uint64_t, uint64_t,
                                 uint64_t) {
    printf("[sceNpCommerce2] CreateCtx(version=%u)\n", (uint32_t)version);
    // The address is tested before a slot is taken; otherwise a bad one would use up a context
    // whose id the game never learns.
    if (!(uint32_t)out || !vm_host_range((uint32_t)out, 4))
        return cell_plain_code(SCE_NP_COMMERCE2_ERROR_INVALID_ARGUMENT);
    std::lock_guard<std::mutex> lk(s_lock);
    // The lowest free slot wins, so ids run from 0 to 3 and are reused: with 0, 1 and 2 taken,
    // destroying 1 makes the next context 1 again. Zero is a valid id here, unlike in sceNpLookup.
    // With all four taken the loop falls through to the unavailable answer.
    for (uint32_t i = 0; i < CTX_SLOTS; i++) {
        if (s_ctx_in_use[i]) continue;
        s_ctx_in_use[i] = true;
        vm_hle_write32((uint32_t)out, i);
        return CELL_OK;
    }
    return unavailable();
}

// Frees the named context; an id beyond the slots changes nothing.
uint64_t sceNpCommerce2DestroyCtx(uint64_t id, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                  uint64_t) {
    std::lock_guard<std::mutex> lk(s_lock);
    if ((uint32_t)id < CTX_SLOTS) s_ctx_in_use[(uint32_t)id] = false;
    return CELL_OK;
}

uint64_t sceNpCommerce2CreateSessionStart(uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                          uint64_t) {
    printf("[sceNpCommerce2] CreateSessionStart — returning server error\n");
    // The failure comes from the start call itself, so a game that checks it does not get as far
    // as waiting for a session.
    return unavailable();
}

// These finishing and cleanup calls succeed without doing anything, so that a game can unwind
// after a failed start without meeting a second error.
uint64_t sceNpCommerce2CreateSessionFinish(PS3_HLE_PARAMS) { return CELL_OK; }
uint64_t sceNpCommerce2GetCategoryContentsFinish(PS3_HLE_PARAMS) { return CELL_OK; }
uint64_t sceNpCommerce2GetProductInfoFinish(PS3_HLE_PARAMS) { return CELL_OK; }
uint64_t sceNpCommerce2DoEntitlementListFinishAsync(PS3_HLE_PARAMS) { return CELL_OK; }
uint64_t sceNpCommerce2InitStoreRequest(PS3_HLE_PARAMS) { return CELL_OK; }
uint64_t sceNpCommerce2AbortReq(PS3_HLE_PARAMS) { return CELL_OK; }
uint64_t sceNpCommerce2DestroyReq(PS3_HLE_PARAMS) { return CELL_OK; }

uint64_t sceNpCommerce2GetSessionInfo(uint64_t, uint64_t out, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                      uint64_t) {
    zero_block((uint32_t)out);
    return CELL_OK;
}

uint64_t sceNpCommerce2GetCategoryContentsStart(PS3_HLE_PARAMS) { return unavailable(); }
uint64_t sceNpCommerce2GetProductInfoStart(PS3_HLE_PARAMS) { return unavailable(); }
uint64_t sceNpCommerce2DoCheckoutFinishAsync(PS3_HLE_PARAMS) { return unavailable(); }

uint64_t sceNpCommerce2GetCategoryContentsGetResult(uint64_t, uint64_t out, uint64_t, uint64_t, uint64_t, uint64_t,
                                                    uint64_t, uint64_t) {
    // The block is cleared although the call fails, for games that look at the result without
    // checking the return code.
    zero_block((uint32_t)out);
    return unavailable();
}

uint64_t sceNpCommerce2GetProductInfoGetResult(uint64_t, uint64_t out, uint64_t, uint64_t, uint64_t, uint64_t,
                                               uint64_t, uint64_t) {
    zero_block((uint32_t)out);
    return unavailable();
}

uint64_t sceNpCommerce2GetCategoryInfo(PS3_HLE_PARAMS) { return offline(); }
uint64_t sceNpCommerce2GetProductInfo(PS3_HLE_PARAMS) { return offline(); }
uint64_t sceNpCommerce2DoEntitlementListStartAsync(PS3_HLE_PARAMS) { return offline(); }

uint64_t sceNpCommerce2DoCheckoutStartAsync(uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                            uint64_t) {
    printf("[sceNpCommerce] DoCheckoutStartAsync()\n");
    return offline();
}

uint64_t sceNpCommerce2GetResult(uint64_t, uint64_t out, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                 uint64_t) {
    // Two results are involved: the call itself succeeds, and the request's outcome, written to
    // `out`, is the offline error. A null `out` loses only the outcome.
    if ((uint32_t)out) vm_hle_write32((uint32_t)out, SCE_NP_COMMERCE2_ERROR_OFFLINE);
    return CELL_OK;
}
