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

// cellGcmSys.
constexpr uint32_t CELL_GCM_ERROR_FAILURE_NO_TABLE = 0x80210701u;   // no IO page table, no free run of IO pages
constexpr uint32_t CELL_GCM_ERROR_INVALID_VALUE = 0x80210703u;      // null pointer, index or flags out of range
constexpr uint32_t CELL_GCM_ERROR_INVALID_ALIGNMENT = 0x80210704u;  // not a non-zero multiple of 1 MiB
constexpr uint32_t CELL_GCM_ERROR_ADDRESS_OVERWRAP = 0x80210705u;   // already mapped or overlapping
constexpr uint32_t CELL_GCM_ERROR_FAILURE = 0x802107FFu;            // not found, no record, already initialised

// cellGame and cellGameExec.
constexpr uint32_t CELL_GAME_ERROR_PARAM = 0x8002CB07u;        // bad argument, failed data-check callback
constexpr uint32_t CELL_HDDGAME_ERROR_CBRESULT = 0x8002BA01u;  // failed cellHddGameCheck callback
constexpr uint32_t CELL_HDDGAME_ERROR_PARAM = 0x8002BA04u;     // bad argument of cellHddGameCheck

// The code as r3 of a context or lv2 handler: sign-extended to 64 bits.
constexpr int64_t cell_ctx_code(uint32_t code) { return (int64_t)(int32_t)code; }
// The code as the return value of a plain handler: zero-extended.
constexpr uint64_t cell_plain_code(uint32_t code) { return code; }
