/* The matching road: the sizes and offsets of the matching and ranking
 * records as this compiler lays them out (both builds print them), then a
 * matching context is started; when it starts (online through the relay) a
 * room of at most 4 is created and its joined record fetched. */
#include <stddef.h>
#include <stdint.h>

#include "demo.h"
#include "matching_fw.h"

/* Prints the record layouts, then takes the matching service from context start to a joined room.
   Answers come through two callbacks that copy their arguments into the variables below and raise
   a count; wait_for runs the callback check until the count moves, and demo_matching then reads
   the copies. Each step needs the one before it. Where the library is not served, the layout lines
   alone are a pass. */
static sys_ppu_entry_t s_ctx_entry, s_req_entry;
/* Volatile makes the wait loop read the count from memory on each turn, though the loop itself
   never writes it. */
static volatile uint32_t s_ctx_event, s_ctx_error, s_ctx_calls;
static volatile uint32_t s_req_event, s_req_key, s_req_error, s_req_size, s_req_calls;
/* Aligned to 8 for the 64-bit fields of the records fetched into it. */
static uint8_t s_data[4096] __attribute__((aligned(8)));

void demo_matching_context(uint64_t ctx, uint64_t event, uint64_t cause, uint64_t error, uint64_t arg) {
    (void)ctx, (void)cause, (void)arg;
    s_ctx_event = (uint32_t)event;
    s_ctx_error = (uint32_t)error;
    /* Raised last: volatile stores keep their order, so event and error are set when wait_for sees
       the count move. */
    s_ctx_calls++;
}

void demo_matching_request(uint64_t ctx, uint64_t req, uint64_t event, uint64_t key, uint64_t error, uint64_t size,
                           uint64_t arg) {
    (void)ctx, (void)req, (void)arg;
    s_req_event = (uint32_t)event;
    s_req_key = (uint32_t)key;
    s_req_error = (uint32_t)error;
    s_req_size = (uint32_t)size;
    s_req_calls++;
}

/* Checks callbacks until `*count` moves. */
static int wait_for(volatile uint32_t* count, uint32_t before) {
    for (const uint64_t give_up = demo_hang_deadline(); *count == before && !demo_past(give_up);) {
        matching_check_callback();
        /* Sleeps 10 ms only when nothing came, so an event that has arrived is not held up. */
        if (*count == before) sys_timer_usleep(10000);
    }
    /* Judged by the count and not by the clock, so an event that comes in the last turn still
       counts. */
    return *count != before;
}

static int layout(void) {
    /* The casts match %u, since size_t can be wider than unsigned int. */
    out("[demo] matching layout: room %u, member %u, external %u, updates %u %u, message %u, search %u, user %u, "
        "rank %u %u",
        (uint32_t)sizeof(SceNpMatching2RoomDataInternal), (uint32_t)sizeof(SceNpMatching2RoomMemberDataInternal),
        (uint32_t)sizeof(SceNpMatching2RoomDataExternal), (uint32_t)sizeof(SceNpMatching2RoomMemberUpdateInfo),
        (uint32_t)sizeof(SceNpMatching2RoomDataInternalUpdateInfo), (uint32_t)sizeof(SceNpMatching2RoomMessageInfo),
        (uint32_t)sizeof(SceNpMatching2SearchRoomResponse), (uint32_t)sizeof(SceNpUserInfo2),
        (uint32_t)sizeof(SceNpScoreRankData), (uint32_t)sizeof(SceNpScorePlayerRankData));
    out("[demo] matching offsets: room %u %u %u %u, member %u %u %u %u %u, external %u %u %u %u %u, rank %u %u %u",
        (uint32_t)offsetof(SceNpMatching2RoomDataInternal, memberList),
        (uint32_t)offsetof(SceNpMatching2RoomDataInternal, me),
        (uint32_t)offsetof(SceNpMatching2RoomDataInternal, flagAttr),
        (uint32_t)offsetof(SceNpMatching2RoomDataInternal, roomBinAttrInternal),
        (uint32_t)offsetof(SceNpMatching2RoomMemberDataInternal, userInfo),
        (uint32_t)offsetof(SceNpMatching2RoomMemberDataInternal, joinDate),
        (uint32_t)offsetof(SceNpMatching2RoomMemberDataInternal, memberId),
        (uint32_t)offsetof(SceNpMatching2RoomMemberDataInternal, natType),
        (uint32_t)offsetof(SceNpMatching2RoomMemberDataInternal, roomMemberBinAttrInternal),
        (uint32_t)offsetof(SceNpMatching2RoomDataExternal, roomId),
        (uint32_t)offsetof(SceNpMatching2RoomDataExternal, curMemberNum),
        (uint32_t)offsetof(SceNpMatching2RoomDataExternal, owner),
        (uint32_t)offsetof(SceNpMatching2RoomDataExternal, flagAttr),
        (uint32_t)offsetof(SceNpMatching2RoomDataExternal, roomBinAttrExternal),
        (uint32_t)offsetof(SceNpScoreRankData, serialRank), (uint32_t)offsetof(SceNpScoreRankData, scoreValue),
        (uint32_t)offsetof(SceNpScoreRankData, recordDate));
    /* Nothing is compared here; the printed numbers are the result. */
    return 1;
}

int demo_matching(void) {
    int ok = layout();
    if (sceNpMatching2Init(0, 0, 0) == DEMO_MATCHING_NOT_SERVED) return ok;
    /* Nine characters fill data exactly, and its terminator is the separate field after it. */
    static const SceNpCommunicationId comm = {{'K', 'E', 'S', 'T', 'R', 'U', 'N', 'E', '1'}, 0, 1, 0};
    uint16_t ctx = 0;
    int32_t r = sceNpMatching2CreateContext(0, &comm, 0, &ctx);
    DEMO_ENTRY(&s_ctx_entry, demo_matching_context);
    /* Or-ing keeps any failure nonzero, but after two failures the printed value is a mix of both
       codes. */
    r |= sceNpMatching2RegisterContextCallback(ctx, &s_ctx_entry, 0);
    r |= sceNpMatching2ContextStartAsync(ctx, 0);
    /* A failed call skips the wait, which might otherwise last until the deadline. */
    if (r || !wait_for(&s_ctx_calls, 0)) {
        out("[demo] matching: no start event (0x%08X)", (uint32_t)r);
        return 0;
    }
    if (s_ctx_event != SCE_NP_MATCHING2_CONTEXT_EVENT_STARTED) {
        out("[demo] matching: start event 0x%04X, error 0x%08X (offline)", s_ctx_event, s_ctx_error);
        /* Being offline is a pass only with this event and this error together; any other start
           event fails. */
        return ok && s_ctx_event == SCE_NP_MATCHING2_CONTEXT_EVENT_START_OVER && s_ctx_error == 0x80022C05u;
    }
    DEMO_ENTRY(&s_req_entry, demo_matching_request);
    SceNpMatching2RequestOptParam opt = {(uint32_t)(uintptr_t)&s_req_entry, 0, 0, 0, {0, 0}};
    /* As the default is set here, the create call below can pass 0 for its options. */
    r |= sceNpMatching2SetDefaultRequestOptParam(ctx, &opt);
    /* Static storage starts as zero, so the fields not set below are 0. */
    static SceNpMatching2CreateJoinRoomRequest req;
    req.worldId = 1;
    req.maxSlot = 4;
    uint32_t req_id = 0;
    r |= sceNpMatching2CreateJoinRoom(ctx, &req, 0, &req_id);
    if (r || !wait_for(&s_req_calls, 0) || s_req_error) {
        out("[demo] matching: started (0x6F02); room not created (0x%08X, 0x%08X)", (uint32_t)r, s_req_error);
        return 0;
    }
    /* The callback delivers only a key and a size; the record itself is fetched with the key. */
    const int32_t n = sceNpMatching2GetEventData(ctx, s_req_key, s_data, sizeof s_data);
    /* The data begins with the room record's 32-bit address, which is widened through uintptr_t
       before use. */
    const SceNpMatching2RoomDataInternal* room =
        (const SceNpMatching2RoomDataInternal*)(uintptr_t)*(const uint32_t*)s_data;
    /* The fetched length must equal the size the callback announced, so an error code fails here
       too. */
    if (n != (int32_t)s_req_size || !room) {
        out("[demo] matching: started (0x6F02); no joined record (%d)", n);
        return 0;
    }
    const SceNpMatching2RoomMemberDataInternal* me =
        (const SceNpMatching2RoomMemberDataInternal*)(uintptr_t)room->me;
    out("[demo] matching: started (0x%04X); room created, member %u of %u, max %u", s_ctx_event,
        me ? me->memberId : 0, room->memberCount, room->maxSlot);
    /* A new room holds its creator alone, so the count must be 1, and the maximum must come back
       as the 4 requested. */
    return ok && req_id != 0 && s_req_event == 0x0101 && me && room->memberCount == 1 && room->maxSlot == 4;
}
