/* The matching and ranking records of the matching road, in the platform's
 * shapes (32-bit fields, big-endian, pointers as 32-bit guest addresses),
 * and the matching calls it makes. */
#ifndef MATCHING_FW_H
#define MATCHING_FW_H

#include <stdint.h>

#include "demo_fw.h"

/* The communication id record: nine characters, a terminator, the
 * sub-number. */
typedef struct {
    char data[9];
    char term;
    uint8_t num;
    uint8_t dummy;
} SceNpCommunicationId;

typedef struct {
    char data[16];
    char term;
    char dummy[3];
} SceNpOnlineId;

typedef struct {
    SceNpOnlineId handle;
    uint8_t opt[8];
    uint8_t reserved[8];
} SceNpId; /* 36 bytes */

typedef struct {
    SceNpId npId;
    uint32_t onlineName; /* SceNpOnlineName* */
    uint32_t avatarUrl;  /* SceNpAvatarUrl* */
} SceNpUserInfo2; /* 44 bytes */

typedef struct {
    uint16_t serverId;
    uint8_t pad[2];
    uint32_t worldId;
    uint64_t lobbyId;
    uint64_t roomId;
    uint64_t passwordSlotMask;
    uint32_t maxSlot;
    uint32_t memberList;     /* first member */
    uint32_t memberCount;
    uint32_t me;
    uint32_t owner;
    uint32_t roomGroup;
    uint32_t roomGroupNum;
    uint32_t flagAttr;
    uint32_t roomBinAttrInternal;
    uint32_t roomBinAttrInternalNum;
} SceNpMatching2RoomDataInternal; /* 72 bytes */

typedef struct {
    uint32_t next;
    SceNpUserInfo2 userInfo;
    uint64_t joinDate;
    uint16_t memberId;
    uint8_t pad[2];
    uint32_t flagAttr;
    uint8_t teamId;
    uint8_t pad2[3];
    uint32_t roomGroup;
    uint8_t natType;
    uint8_t pad3[3];
    uint32_t roomMemberBinAttrInternal;
    uint32_t roomMemberBinAttrInternalNum;
    uint8_t pad4[4];
} SceNpMatching2RoomMemberDataInternal; /* 88 bytes */

typedef struct {
    uint32_t next;
    uint16_t serverId;
    uint8_t pad[2];
    uint32_t worldId;
    uint16_t publicSlotNum;
    uint16_t privateSlotNum;
    uint64_t lobbyId;
    uint64_t roomId;
    uint16_t openPublicSlotNum;
    uint16_t maxSlot;
    uint16_t openPrivateSlotNum;
    uint16_t curMemberNum;
    uint64_t passwordSlotMask;
    uint32_t owner;
    uint32_t roomGroup;
    uint32_t roomGroupNum;
    uint32_t flagAttr;
    uint32_t roomSearchableIntAttrExternal;
    uint32_t roomSearchableIntAttrExternalNum;
    uint32_t roomSearchableBinAttrExternal;
    uint32_t roomSearchableBinAttrExternalNum;
    uint32_t roomBinAttrExternal;
    uint32_t roomBinAttrExternalNum;
} SceNpMatching2RoomDataExternal; /* 88 bytes */

typedef struct {
    uint32_t roomMemberDataInternal;
    uint8_t eventCause;
    uint8_t pad[3];
    uint8_t optData[20];
} SceNpMatching2RoomMemberUpdateInfo; /* 28 bytes */

typedef struct {
    uint32_t newRoomDataInternal;
    uint32_t newFlagAttr;
    uint32_t prevFlagAttr;
    uint8_t reserved[16];
    uint32_t newRoomBinAttrInternal;
    uint32_t newRoomBinAttrInternalNum;
} SceNpMatching2RoomDataInternalUpdateInfo; /* 36 bytes */

typedef struct {
    uint8_t filtered;
    uint8_t castType;
    uint8_t pad[2];
    uint32_t dst;
    uint32_t srcMember;
    uint32_t msg;
    uint32_t msgLen;
} SceNpMatching2RoomMessageInfo; /* 20 bytes */

typedef struct {
    uint32_t startIndex;
    uint32_t total;
    uint32_t size;
    uint32_t roomDataExternal;
} SceNpMatching2SearchRoomResponse; /* 16 bytes */

typedef struct {
    SceNpId npId;
    uint8_t onlineName[52];
    uint32_t serialRank;
    uint32_t rank;
    uint32_t highestRank;
    uint8_t pad[4];
    int64_t scoreValue;
    uint8_t gameInfo[8];
    uint64_t recordDate;
} SceNpScoreRankData; /* 128 bytes */

typedef struct {
    int32_t hasData;
    uint8_t pad[4];
    SceNpScoreRankData rankData;
} SceNpScorePlayerRankData; /* 136 bytes */

/* The create-and-join request: only the maximum is set here. */
typedef struct {
    uint32_t worldId;
    uint8_t pad[4];
    uint64_t lobbyId;
    uint32_t maxSlot;
    uint32_t flagAttr;
    uint8_t rest[80];
} SceNpMatching2CreateJoinRoomRequest;

typedef struct {
    uint32_t cbFunc;
    uint32_t cbFuncArg;
    uint32_t timeout;
    uint16_t appReqId;
    uint8_t pad[2];
} SceNpMatching2RequestOptParam;

#define SCE_NP_MATCHING2_CONTEXT_EVENT_START_OVER 0x6F01
#define SCE_NP_MATCHING2_CONTEXT_EVENT_STARTED 0x6F02

int32_t sceNpMatching2Init(uint32_t pool_size, int32_t priority, void* pool);
int32_t sceNpMatching2CreateContext(const SceNpId* npid, const SceNpCommunicationId* comm, const void* pass,
                                    uint16_t* ctx);
/* The context callback: (context, event, cause, error, arg). */
int32_t sceNpMatching2RegisterContextCallback(uint16_t ctx, const sys_ppu_entry_t* cb, void* arg);
int32_t sceNpMatching2ContextStartAsync(uint16_t ctx, uint32_t timeout);
/* The request callback: (context, request, event, key, error, size, arg). */
int32_t sceNpMatching2SetDefaultRequestOptParam(uint16_t ctx, const SceNpMatching2RequestOptParam* opt);
int32_t sceNpMatching2CreateJoinRoom(uint16_t ctx, const SceNpMatching2CreateJoinRoomRequest* req,
                                     const SceNpMatching2RequestOptParam* opt, uint32_t* req_id);
int32_t sceNpMatching2GetEventData(uint16_t ctx, uint32_t key, void* buf, uint32_t size);
/* cellSysutilCheckCallback, under a name of this road's own. */
int32_t matching_check_callback(void);

/* What a stand-in answers for a call it cannot serve. */
#define DEMO_MATCHING_NOT_SERVED ((int32_t)0x80010003)

#endif
