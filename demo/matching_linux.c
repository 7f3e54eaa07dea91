/* The matching road on Linux: no matching library, so each call answers
 * that it is not served and the road prints only its layout lines. */
#include "matching_fw.h"

/* Returns DEMO_MATCHING_NOT_SERVED from each call and keeps no state; the casts to void in the
   comma expressions only mark parameters as used. Context numbers, request ids and event data are
   not written. demo_matching stops at the answer of sceNpMatching2Init and returns its layout
   result, so it goes no further into these calls. */
int32_t sceNpMatching2Init(uint32_t pool_size, int32_t priority, void* pool) {
    return (void)pool_size, (void)priority, (void)pool, DEMO_MATCHING_NOT_SERVED;
}
int32_t sceNpMatching2CreateContext(const SceNpId* npid, const SceNpCommunicationId* comm, const void* pass,
                                    uint16_t* ctx) {
    return (void)npid, (void)comm, (void)pass, (void)ctx, DEMO_MATCHING_NOT_SERVED;
}
int32_t sceNpMatching2RegisterContextCallback(uint16_t ctx, const sys_ppu_entry_t* cb, void* arg) {
    return (void)ctx, (void)cb, (void)arg, DEMO_MATCHING_NOT_SERVED;
}
int32_t sceNpMatching2ContextStartAsync(uint16_t ctx, uint32_t timeout) {
    return (void)ctx, (void)timeout, DEMO_MATCHING_NOT_SERVED;
}
int32_t sceNpMatching2SetDefaultRequestOptParam(uint16_t ctx, const SceNpMatching2RequestOptParam* opt) {
    return (void)ctx, (void)opt, DEMO_MATCHING_NOT_SERVED;
}
int32_t sceNpMatching2CreateJoinRoom(uint16_t ctx, const SceNpMatching2CreateJoinRoomRequest* req,
                                     const SceNpMatching2RequestOptParam* opt, uint32_t* req_id) {
    return (void)ctx, (void)req, (void)opt, (void)req_id, DEMO_MATCHING_NOT_SERVED;
}
/* The matching road compares this result with a byte count; the code is negative as int32_t, so it
   cannot pass for a length. */
int32_t sceNpMatching2GetEventData(uint16_t ctx, uint32_t key, void* buf, uint32_t size) {
    return (void)ctx, (void)key, (void)buf, (void)size, DEMO_MATCHING_NOT_SERVED;
}
int32_t matching_check_callback(void) { return DEMO_MATCHING_NOT_SERVED; }
