/* The trophy calls of the trophy road, in the platform's shapes: contexts
 * for a communication id, handles, the registration whose status callback
 * the library calls, unlocks and the queries that read the set back. */
#ifndef TROPHY_FW_H
#define TROPHY_FW_H

#include <stdint.h>

/* A communication id: nine characters, a terminator and a number. */
typedef struct {
    char data[9];
    char term;
    uint8_t num;
    char dummy;
} SceNpCommunicationId;

/* Trophy data: the unlock time as a tick (microseconds since 0001-01-01),
 * the id and whether it is unlocked. */
typedef struct {
    uint64_t timestamp;
    int32_t trophy_id;
    uint8_t unlocked;
    uint8_t reserved[3];
} SceNpTrophyData;

/* Unlock flags: trophy n is bit n % 32 of word n / 32. */
typedef struct {
    uint32_t bits[4];
} SceNpTrophyFlagArray;

#define SCE_NP_TROPHY_STATUS_INSTALLED 3u
#define SCE_NP_TROPHY_STATUS_PROCESSING_COMPLETE 8u
#define SCE_NP_TROPHY_ERROR_ALREADY_UNLOCKED ((int32_t)0x80022915)

/* The status callback is the address of a function descriptor
 * (sys_ppu_entry_t), called as callback(context, status, 0, 0, arg). */
int32_t sceNpTrophyInit(void* pool, uint32_t pool_size, uint32_t container, uint64_t options);
int32_t sceNpTrophyTerm(void);
int32_t sceNpTrophyCreateContext(uint32_t* context, const SceNpCommunicationId* comm_id, const void* signature,
                                 uint64_t options);
int32_t sceNpTrophyDestroyContext(uint32_t context);
int32_t sceNpTrophyCreateHandle(uint32_t* handle);
int32_t sceNpTrophyDestroyHandle(uint32_t handle);
int32_t sceNpTrophyRegisterContext(uint32_t context, uint32_t handle, const void* status_callback, uint32_t arg,
                                   uint64_t options);
int32_t sceNpTrophyUnlockTrophy(uint32_t context, uint32_t handle, int32_t trophy_id, int32_t* platinum_id);
int32_t sceNpTrophyGetTrophyUnlockState(uint32_t context, uint32_t handle, SceNpTrophyFlagArray* flags,
                                        uint32_t* count);
int32_t sceNpTrophyGetTrophyInfo(uint32_t context, uint32_t handle, int32_t trophy_id, void* details,
                                 SceNpTrophyData* data);

#endif
