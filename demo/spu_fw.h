/* The calls of the spu road: an SPU image imported from an SPU ELF in the
 * program's data, SPU thread groups of one thread, an event queue connected
 * to an SPU thread's event port, in the platform's shapes. */
#ifndef DEMO_SPU_FW_H
#define DEMO_SPU_FW_H

#include <stdint.h>

#include "demo_fw.h"

typedef struct {
    uint32_t type;
    uint32_t entry_point;
    uint32_t segs; /* guest address of the segment array */
    int32_t nsegs;
} sys_spu_image_t;

typedef struct {
    uint32_t name_size;
    uint32_t name; /* guest address */
    int32_t type;
} sys_spu_thread_group_attribute_t;

typedef struct {
    uint64_t arg1, arg2, arg3, arg4;
} sys_spu_thread_argument_t;

typedef struct {
    uint32_t protocol;
    int32_t type;
    char name[8];
} sys_event_queue_attribute_t;

typedef struct {
    uint64_t source, data1, data2, data3;
} spu_road_event_t;

#define SYS_PPU_QUEUE 1
#define SYS_SPU_THREAD_EVENT_USER 1u
/* The source of an SPU thread's event-port send. */
#define SYS_SPU_THREAD_EVENT_USER_KEY 0xFFFFFFFF53505501ull

/* The SPU ELFs, assembled at build time into the program's data: the
 * road's threads, and the calculating thread. */
extern const uint8_t demo_spu_elf[];
extern const uint8_t demo_spu_calc_elf[];

/* What the calculating thread writes by DMA for a mailbox word of 4. */
#define SPU_CALC_QUADWORDS 4u
#define SPU_CALC_SUM 0x41816F54u /* 0x41816F55 with the host's rounding */
#define SPU_CALC_MARK 0x43414C43u /* "CALC" */

/* Firmware (sysPrxForUser) */
int32_t sys_spu_image_import(sys_spu_image_t* image, const void* elf, uint32_t type);

/* lv2 system calls */
int32_t sys_spu_thread_get_exit_status(uint32_t thread, int32_t* status);                  /* 165 */
int32_t sys_spu_thread_group_create(uint32_t* group, uint32_t num, int32_t prio,
                                    sys_spu_thread_group_attribute_t* attr);                /* 170 */
int32_t sys_spu_thread_group_destroy(uint32_t group);                                      /* 171 */
int32_t sys_spu_thread_initialize(uint32_t* thread, uint32_t group, uint32_t index, sys_spu_image_t* image,
                                  void* attr, sys_spu_thread_argument_t* arg);             /* 172 */
int32_t sys_spu_thread_group_start(uint32_t group);                                        /* 173 */
int32_t sys_spu_thread_group_join(uint32_t group, uint32_t* cause, uint32_t* status);      /* 178 */
int32_t sys_spu_thread_write_spu_mb(uint32_t thread, uint32_t value);                      /* 190 */
int32_t sys_spu_thread_connect_event(uint32_t thread, uint32_t queue, uint32_t type, uint8_t port); /* 191 */
int32_t sys_event_queue_create(uint32_t* queue, sys_event_queue_attribute_t* attr, uint64_t key,
                               int32_t size);                                               /* 128 */
int32_t sys_event_queue_destroy(uint32_t queue, int32_t mode);                             /* 129 */
/* Call 130 under a name of this road's: the audio road's Linux build
 * answers sys_event_queue_receive as not served, this road's models it. */
int32_t spu_road_event_queue_receive(uint32_t queue, spu_road_event_t* event, uint64_t timeout_us); /* 130 */

#endif
