/* The trophy road: a context for the demo's communication id, registered
 * with a status callback that hears "installed" at once and "processing
 * complete" only inside the next callback check; trophy 5 unlocked, and
 * again; then a second context that reads the trophy file back. */
#include <stdint.h>

#include "demo.h"
#include "sysutil_fw.h"
#include "trophy_fw.h"

static sys_ppu_entry_t s_status_entry;
static volatile uint32_t s_statuses[4];
static volatile uint32_t s_status_count;

int32_t demo_trophy_status(uint32_t context, uint32_t status, int32_t completed, int32_t total, uint64_t arg) {
    (void)context, (void)completed, (void)total, (void)arg;
    if (s_status_count < 4) s_statuses[s_status_count] = status;
    s_status_count++;
    return 0;
}

static const SceNpCommunicationId s_comm_id = {{'K', 'E', 'S', 'T', 'R', 'U', 'N', 'E', '1'}, 0, 0, 0};

/* A context and a handle, registered and through the callback check: 1 when
 * the statuses came in order, installed during the registration and
 * processing complete only inside the check. */
static int open_registered(uint32_t* context, uint32_t* handle, int32_t* rc) {
    const uint32_t first = s_status_count;
    *rc = sceNpTrophyCreateContext(context, &s_comm_id, 0, 0);
    if (*rc == 0) *rc = sceNpTrophyCreateHandle(handle);
    if (*rc == 0) *rc = sceNpTrophyRegisterContext(*context, *handle, &s_status_entry, 0x5EED, 0);
    if (*rc != 0) return 0;
    const uint32_t during = s_status_count - first;
    const int check = cellSysutilCheckCallback() == 0;
    return check && during == 1 && s_status_count - first == 2 &&
           s_statuses[first] == SCE_NP_TROPHY_STATUS_INSTALLED &&
           s_statuses[first + 1] == SCE_NP_TROPHY_STATUS_PROCESSING_COMPLETE;
}

int demo_trophy(void) {
    DEMO_ENTRY(&s_status_entry, demo_trophy_status);
    int32_t rc = sceNpTrophyInit(0, 0, 0, 0);
    if (rc == DEMO_NOT_SERVED) {
        out("[demo] trophy: no trophies here");
        return 1;
    }
    uint32_t ctx = 0, handle = 0;
    int ok = rc == 0 && open_registered(&ctx, &handle, &rc);
    out("[demo] trophy: registered, status %u then %u", s_statuses[0], s_statuses[1]);

    int32_t platinum = 0;
    const int32_t first = sceNpTrophyUnlockTrophy(ctx, handle, 5, &platinum);
    const int32_t again = sceNpTrophyUnlockTrophy(ctx, handle, 5, &platinum);
    out("[demo] trophy: unlock 5 -> 0x%08X, again -> 0x%08X", (uint32_t)first, (uint32_t)again);
    /* A trophy file left by an earlier run already holds trophy 5. */
    ok &= (first == 0 && platinum == -1) || first == SCE_NP_TROPHY_ERROR_ALREADY_UNLOCKED;
    ok &= again == SCE_NP_TROPHY_ERROR_ALREADY_UNLOCKED;

    uint32_t ctx2 = 0, handle2 = 0, count = 0;
    ok &= open_registered(&ctx2, &handle2, &rc);
    SceNpTrophyFlagArray flags = {{0}};
    SceNpTrophyData data = {0};
    ok &= sceNpTrophyGetTrophyUnlockState(ctx2, handle2, &flags, &count) == 0;
    ok &= sceNpTrophyGetTrophyInfo(ctx2, handle2, 5, 0, &data) == 0;
    uint32_t unlocked = 0;
    int32_t which = -1;
    for (uint32_t i = 0; i < 128; i++) {
        if (flags.bits[i / 32] & (1u << (i % 32))) {
            unlocked++;
            if (which < 0) which = (int32_t)i;
        }
    }
    const int tick_set = data.unlocked && data.timestamp != 0;
    out("[demo] trophy: read back by a new context: %u of %u unlocked (trophy %d), tick set: %s", unlocked, count,
        which, yes(tick_set));
    ok &= unlocked == 1 && count == 128 && which == 5 && tick_set;

    ok &= sceNpTrophyDestroyHandle(handle2) == 0 && sceNpTrophyDestroyContext(ctx2) == 0;
    ok &= sceNpTrophyDestroyHandle(handle) == 0 && sceNpTrophyDestroyContext(ctx) == 0;
    ok &= sceNpTrophyTerm() == 0;
    return ok;
}
