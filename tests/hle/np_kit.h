// Ends what the online libraries' tests opened, as a new run starts: every
// context of the matching, score, user-storage, lookup and signalling
// libraries, the libraries themselves, the relay connection with its one
// attempt, and the system-utility callbacks.
#pragma once

#include <cstdint>

#include "kit.h"
#include "runtime/core/hle_registry.h"
#include "runtime/hle/net/np_psnr.h"
#include "sysutil_kit.h"

uint64_t sceNpTerm(PS3_HLE_PARAMS);
uint64_t sceNpBasicTerm(PS3_HLE_PARAMS);
uint64_t sceNpLookupDestroyTitleCtx(PS3_HLE_PARAMS);
uint64_t sceNpLookupDestroyTransactionCtx(PS3_HLE_PARAMS);
uint64_t sceNpMatching2DestroyContext(PS3_HLE_PARAMS);
uint64_t sceNpMatching2Term(PS3_HLE_PARAMS);
uint64_t sceNpScoreDestroyTransactionCtx(PS3_HLE_PARAMS);
uint64_t sceNpScoreDestroyTitleCtx(PS3_HLE_PARAMS);
uint64_t sceNpScoreTerm(PS3_HLE_PARAMS);
uint64_t sceNpSignalingDestroyCtx(PS3_HLE_PARAMS);
uint64_t sceNpSignalingTerm(PS3_HLE_PARAMS);
uint64_t sceNpTusDestroyCtx(PS3_HLE_PARAMS);
uint64_t sceNpTusTerm(PS3_HLE_PARAMS);

namespace np_kit {

inline void forget() {
    {
        kt::StdCapture quiet_out(1), quiet_err(2);
        using fn = uint64_t (*)(PS3_HLE_PARAMS);
        for (fn destroy : {sceNpMatching2DestroyContext, sceNpScoreDestroyTransactionCtx, sceNpScoreDestroyTitleCtx,
                           sceNpTusDestroyCtx, sceNpLookupDestroyTransactionCtx, sceNpLookupDestroyTitleCtx,
                           sceNpSignalingDestroyCtx})
            for (uint64_t id = 0; id <= 64; id++) destroy(id, 0, 0, 0, 0, 0, 0, 0);
        for (fn term : {sceNpMatching2Term, sceNpScoreTerm, sceNpTusTerm, sceNpSignalingTerm, sceNpBasicTerm, sceNpTerm})
            term(0, 0, 0, 0, 0, 0, 0, 0);
    }
    np_psnr_forget();
    sysutil_kit::forget();
}

}  // namespace np_kit
