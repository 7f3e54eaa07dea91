/* The calls of the spurs road: a SPURS instance, one workload and one
 * taskset of the cellSpurs firmware library, in the platform's shapes. */
#ifndef DEMO_SPURS_FW_H
#define DEMO_SPURS_FW_H

#include <stdint.h>

#include "demo_fw.h"

/* The instance record the guest owns: 4,096 bytes, 128-byte aligned. */
typedef struct {
    uint8_t bytes[4096];
} __attribute__((aligned(128))) CellSpurs;

/* A taskset the guest owns: 6,400 bytes, 128-byte aligned. */
typedef struct {
    uint8_t bytes[6400];
} __attribute__((aligned(128))) CellSpursTaskset;

/* The 16-byte argument a task starts with. */
typedef struct {
    uint32_t u32[4];
} __attribute__((aligned(16))) CellSpursTaskArgument;

/* What the Linux build's stand-ins answer. */
#define DEMO_SPURS_NOT_SERVED ((int32_t)0x80010003)
#define DEMO_SPURS_BUSY ((int32_t)0x8041070A)

/* The road's policy module, an SPU ELF assembled at build time into the
 * program's data. */
extern const uint8_t demo_spurs_pm_elf[];
extern const uint8_t demo_spurs_pm_elf_end[];
/* The road's task: an SPU ELF in the program's data as well. */
extern const uint8_t demo_spurs_task_elf[];
extern const uint8_t demo_spurs_task_elf_end[];

int32_t cellSpursInitialize(CellSpurs* spurs, int32_t nspus, int32_t spu_priority, int32_t ppu_priority,
                            int32_t exit_if_no_work);
int32_t cellSpursFinalize(CellSpurs* spurs);
int32_t cellSpursAddWorkload(CellSpurs* spurs, uint32_t* wid, const void* pm, uint32_t size, uint64_t data,
                             const uint8_t* priority, uint32_t min_contention, uint32_t max_contention);
int32_t cellSpursRemoveWorkload(CellSpurs* spurs, uint32_t wid);
int32_t cellSpursReadyCountStore(CellSpurs* spurs, uint32_t wid, uint32_t value);
int32_t cellSpursCreateTaskset(CellSpurs* spurs, CellSpursTaskset* taskset, uint64_t args, const uint8_t* priority,
                               uint32_t max_contention);
int32_t cellSpursCreateTask(CellSpursTaskset* taskset, uint32_t* id, const void* elf, void* context, uint32_t size,
                            const void* ls_pattern, const CellSpursTaskArgument* argument);
int32_t cellSpursJoinTaskset(CellSpursTaskset* taskset);

/* Job chains. A job descriptor of 256 bytes (the chain's descriptor size
 * 0): the binary, its size in 16-byte units, and from 0x30 on the job's own
 * words; the chain's commands are 64-bit words (a job is the descriptor's
 * address, 0x7F the end). */
typedef struct {
    uint64_t binary;
    uint16_t units;
    uint16_t dma_bytes;
    uint32_t reserved0[2];
    uint32_t in_size;
    uint32_t out_size;
    uint16_t stack_units;
    uint16_t scratch_units;
    uint32_t reserved1[3];
    uint32_t type;
    uint32_t mark_ea; /* 0x30: where the road's job writes its mark */
    uint32_t mark;
    uint32_t reserved2[5];
    uint32_t cmd_ea; /* 0x4C */
    uint8_t rest[0xB0];
} __attribute__((aligned(128))) CellSpursJob256;

typedef struct {
    uint8_t bytes[272];
} __attribute__((aligned(128))) CellSpursJobChain;

#define DEMO_SPURS_JOB_END 0x7Full

/* The road's job, an SPU ELF assembled at build time into the program's
 * data; the job binary is its text. */
extern const uint8_t demo_spurs_job_elf[];

int32_t cellSpursAttachLv2EventQueue(CellSpurs* spurs, uint32_t queue, uint8_t* port, int32_t dynamic);
int32_t cellSpursDetachLv2EventQueue(CellSpurs* spurs, uint8_t port);
int32_t cellSpursCreateJobChain(CellSpurs* spurs, CellSpursJobChain* chain, const uint64_t* commands,
                                uint16_t desc_size, uint16_t max_grab, const uint8_t* priorities,
                                uint32_t max_contention, uint8_t auto_request);
int32_t cellSpursRunJobChain(CellSpursJobChain* chain);
int32_t cellSpursJoinJobChain(CellSpursJobChain* chain);

#endif
