// Result codes the kernel and the firmware libraries hand back to the guest:
// 0 or the platform's 32-bit code. Each code is defined here once; a handler
// widens it to its register with the helper of its shape, because the guest
// compares only the low 32 bits while the upper half must stay what it
// always was (context and lv2 handlers sign-extend, plain handlers do not).
#pragma once

#include <cstdint>

constexpr uint32_t CELL_OK = 0;

// lv2 kernel codes.
constexpr uint32_t CELL_EAGAIN = 0x80010001u;
constexpr uint32_t CELL_EINVAL = 0x80010002u;
constexpr uint32_t CELL_ENOSYS = 0x80010003u;
constexpr uint32_t CELL_ENOMEM = 0x80010004u;
constexpr uint32_t CELL_ESRCH = 0x80010005u;
constexpr uint32_t CELL_EFSSPECIFIC = 0x80010006u;
constexpr uint32_t CELL_EDEADLK = 0x80010008u;
constexpr uint32_t CELL_EPERM = 0x80010009u;
constexpr uint32_t CELL_EBUSY = 0x8001000Au;
constexpr uint32_t CELL_ETIMEDOUT = 0x8001000Bu;
constexpr uint32_t CELL_EFAULT = 0x8001000Du;
constexpr uint32_t CELL_EISDIR = 0x80010012u;
constexpr uint32_t CELL_ECANCELED = 0x80010013u;
constexpr uint32_t CELL_EEXIST = 0x80010014u;
constexpr uint32_t CELL_EISCONN = 0x80010015u;
constexpr uint32_t CELL_ENOTCONN = 0x80010016u;
constexpr uint32_t CELL_EBADF = 0x8001002Au;
constexpr uint32_t CELL_EIO = 0x8001002Bu;
constexpr uint32_t CELL_EMFILE = 0x8001002Cu;

// Interrupt tags and interrupt threads of the system library.
constexpr uint32_t SYS_INTR_ENULL = 0x80010803u;   // null out address
constexpr uint32_t SYS_INTR_EFULL = 0x80010804u;   // no free entry
constexpr uint32_t SYS_INTR_ENOENT = 0x80010805u;  // out of range or not in use

// Module look-up of the system library.
constexpr uint32_t CELL_PRX_ERROR_UNKNOWN_MODULE = 0x8001112Eu;

// cellAudio.
constexpr uint32_t CELL_AUDIO_ERROR_NOT_INIT = 0x80310703u;

// cellGame and cellGameExec.
constexpr uint32_t CELL_GAME_ERROR_PARAM = 0x8002CB07u;        // bad argument, failed data-check callback
constexpr uint32_t CELL_HDDGAME_ERROR_CBRESULT = 0x8002BA01u;  // failed cellHddGameCheck callback
constexpr uint32_t CELL_HDDGAME_ERROR_PARAM = 0x8002BA04u;     // bad argument of cellHddGameCheck

// cellSync.
constexpr uint32_t CELL_SYNC_ERROR_INVAL = 0x80410102u;
constexpr uint32_t CELL_SYNC_ERROR_BUSY = 0x8041010Au;
constexpr uint32_t CELL_SYNC_ERROR_ALIGN = 0x80410110u;
constexpr uint32_t CELL_SYNC_ERROR_NULL_POINTER = 0x80410111u;  // also memory the guest does not have
constexpr uint32_t CELL_SYNC_ERROR_LFQ_FULL = 0x80410112u;
constexpr uint32_t CELL_SYNC_ERROR_LFQ_EMPTY = 0x80410113u;

// cellSync2.
constexpr uint32_t CELL_SYNC2_ERROR_INVAL = 0x80410142u;       // size or depth
constexpr uint32_t CELL_SYNC2_ERROR_BUSY = 0x8041014Au;
constexpr uint32_t CELL_SYNC2_ERROR_NO_MEMORY = 0x8041014Fu;   // host primitives not created
constexpr uint32_t CELL_SYNC2_ERROR_NULL_POINTER = 0x80410151u;
constexpr uint32_t CELL_SYNC2_ERROR_TIMEDOUT = 0x80410152u;
constexpr uint32_t CELL_SYNC2_ERROR_NOT_INITIALIZED = 0x80410153u;
constexpr uint32_t CELL_SYNC2_ERROR_QUEUE_FULL = 0x80410154u;
constexpr uint32_t CELL_SYNC2_ERROR_QUEUE_EMPTY = 0x80410155u;

// cellDaisy.
constexpr uint32_t CELL_DAISY_ERROR_INVAL = 0x80410B03u;    // bad argument, pipe or attribute
constexpr uint32_t CELL_DAISY_ERROR_NO_PIPE = 0x80410B04u;  // no free pipe, or no host memory
constexpr uint32_t CELL_DAISY_ERROR_FULL = 0x80410B05u;
constexpr uint32_t CELL_DAISY_ERROR_EMPTY = 0x80410B06u;

// cellFiberPpu.
constexpr uint32_t CELL_FIBER_ERROR_INVAL = 0x80760002u;    // unknown object, too small a stack
constexpr uint32_t CELL_FIBER_ERROR_NOMEM = 0x80760004u;
constexpr uint32_t CELL_FIBER_ERROR_PERM = 0x80760009u;     // only inside a fiber
constexpr uint32_t CELL_FIBER_ERROR_STAT = 0x8076000Fu;     // exists already, or runs
constexpr uint32_t CELL_FIBER_ERROR_ALIGN = 0x80760010u;
constexpr uint32_t CELL_FIBER_ERROR_NULL_POINTER = 0x80760011u;

// The code as r3 of a context or lv2 handler: sign-extended to 64 bits.
constexpr int64_t cell_ctx_code(uint32_t code) { return (int64_t)(int32_t)code; }
// The code as the return value of a plain handler: zero-extended.
constexpr uint64_t cell_plain_code(uint32_t code) { return code; }
