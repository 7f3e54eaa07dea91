// The SPURS taskset system calls that task code makes through its LS entry,
// and the taskset engine's services they use.
//
// The engine lives with SPURS, above this layer; it installs its services
// at start-up. With none installed there is no taskset: no thread runs a
// task, and a signal wait ends at once as if its taskset were shut down
// (nothing could ever signal it).
#pragma once

#include <cstdint>

struct spu_context;

struct spu_taskset_services {
    void* user;
    // The taskset and task the calling thread runs; false when none.
    bool (*current_task)(void* user, uint32_t* taskset, uint32_t* task);
    bool (*is_shutting_down)(void* user, uint32_t taskset);
    // Takes a wake latched for the taskset; false when there is none.
    bool (*consume_wake)(void* user, uint32_t taskset);
    void (*parked_add)(void* user, uint32_t taskset, uint32_t task, uint32_t object);
    void (*parked_del)(void* user, uint32_t taskset, uint32_t task);
    // Waits for the task's signal; true when the wait ended by shutdown.
    bool (*wait_signal)(void* user, uint32_t taskset, uint32_t task);
    // Takes the event-flag bits owed to the SPU waiters of an object.
    uint32_t (*ef_bits_take)(void* user, uint32_t object);
    // Sets bits of the event flag at flag_ea from the SPU side.
    void (*ef_set_from_spu)(void* user, uint32_t flag_ea, uint32_t bits);
    // Told about every line an SPU atomic command wrote (null: nothing to
    // learn from it).
    void (*line_committed)(void* user, uint32_t line);
};

// Installs the engine's services (null: the idle ones). Start-up only.
void spu_taskset_install(const spu_taskset_services* services);

// The taskset system call at the taskset entry: number in r3 & 0xF; r3's
// preferred word is cleared when the call returns.
void spu_spurs_taskset_syscall(spu_context* ctx);
// With SPURS_EF_OBJ_DELIVER: writes the bits owed to `object` into it.
void spu_ef_deliver_owed(uint32_t object);

// Whether the calling thread runs a task of a taskset being shut down.
bool spu_taskset_current_shutting_down(void);
// Told about every line an SPU atomic command wrote; passed to the engine.
void spu_taskset_line_committed(uint32_t line);
