// The save-data transaction: the game's status callback describes the
// chosen folder, the parameters it returns become PARAM.SFO, then its file
// callback is served one file operation at a time. The records handed to
// the callbacks come from a scratch region of guest memory that every
// save-data flow resets when it starts. One save-data call at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "runtime/core/hle_registry.h"

// The scratch region: 128 KiB at 0x024E0000 unless the game moves it.
constexpr uint32_t SAVEDATA_SCRATCH_BASE = 0x024E0000;
constexpr uint32_t SAVEDATA_SCRATCH_SIZE = 0x20000;

// Starts taking records at the base again.
void savedata_scratch_reset(void);
// The guest address of a zeroed record of `size` bytes (16-byte aligned),
// or 0 when it does not fit.
uint32_t savedata_scratch_take(uint32_t size);

// Zeroes the result and the three words of a cbResult and stores the user
// data at its offset 16.
void marshal_cbresult_init(uint32_t ea, uint32_t user_data);

// The guest text at ea, at most cap - 1 characters; false for address 0 or
// one outside guest memory.
bool savedata_guest_text(uint32_t ea, char* out, size_t cap);

// Runs the transaction on the folder `name` of the save root: 0 or a
// CELL_SAVEDATA_ERROR_* code. `setbuf` is the game's set-buffer record
// (offset 4: the file list maximum).
uint32_t savedata_execute(const char* name, bool is_save, uint32_t setbuf, uint32_t func_stat, uint32_t func_file,
                          uint32_t user_data);

// A save writes every file under a temporary name and renames the new files
// over the old ones only once all writes have succeeded, PARAM.SFO last; any
// failure leaves the previous save as it was. Its writes and renames go
// through this table, which tests replace to make them fail; null restores
// the host's fwrite and rename.
struct savedata_file_ops {
    void* user;
    size_t (*write)(void* user, FILE* f, const void* p, size_t n);
    int (*rename)(void* user, const char* from, const char* to);
};
void savedata_set_file_ops(const savedata_file_ops* ops);

// A transaction or deletion in flight, which the process's end waits for;
// once the door is closed a new one waits for good.
struct savedata_transaction_hold {
    savedata_transaction_hold();
    ~savedata_transaction_hold();
    savedata_transaction_hold(const savedata_transaction_hold&) = delete;
    savedata_transaction_hold& operator=(const savedata_transaction_hold&) = delete;
};
// The process's end: no transaction starts any more (one that tries waits
// for good) and the one in flight may finish; true when none runs by the
// end of `timeout_ns`.
bool ps3_savedata_quiesce(uint64_t timeout_ns);

// A host hook called after every successful file read with the host path,
// the guest buffer and the bytes read; none by default.
typedef void (*ps3_savedata_read_fn)(const char* path, uint32_t buf, uint32_t bytes);
void ps3_savedata_set_read_callback(ps3_savedata_read_fn fn);

// Firmware row: moves the scratch region (base non-zero, a multiple of 16,
// size at least 0x20000, ending at or below 2^32), else 0x8002B404.
uint64_t cellSaveData_set_scratch_region(PS3_HLE_PARAMS);
