// The sceNpScore firmware library.
//
// Entry points without a handler of their own are listed with PS3_HLE_DEFAULT:
// they log their first call and answer CELL_OK.
#include "runtime/core/hle_registry.h"
#include "runtime/hle/net/sceNpScore.h"

#define PS3_HLE_LIBRARY "sceNpScore"

PS3_HLE_DEFAULT(sceNpScoreCreateTitleCtx)
PS3_HLE_DEFAULT(sceNpScoreDestroyTitleCtx)
PS3_HLE_DEFAULT(sceNpScoreCreateTransactionCtx)
PS3_HLE_DEFAULT(sceNpScoreDestroyTransactionCtx)
PS3_HLE_DEFAULT(sceNpScoreSetTimeout)
PS3_HLE_DEFAULT(sceNpScoreSetPlayerCharacterId)
PS3_HLE_DEFAULT(sceNpScoreAbortTransaction)
PS3_HLE_DEFAULT(sceNpScorePollAsync)
PS3_HLE_DEFAULT(sceNpScoreWaitAsync)
PS3_HLE_DEFAULT(sceNpScoreRecordScoreAsync)
PS3_HLE_DEFAULT(sceNpScoreRecordScore)

// Provisional: the ranking queries come with the network library.
void np_score_register_ctx(void) {}
