// lv2 SPU thread groups and threads: the group and thread tables behind the
// SPU system calls, the thread start that runs each thread on a host thread
// (generated code, a PPU-side fallback, a workload found by fingerprint, the
// interpreter), and the runners those ways share.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstdint>

#include "runtime/spu/spu_registry.h"

struct spu_context;

constexpr uint32_t SPU_MAX_GROUPS = 32;
constexpr uint32_t SPU_MAX_THREADS = 256;
constexpr uint32_t SPU_GROUP_THREADS_MAX = 8;
constexpr uint32_t SPU_LS_SIZE = 0x40000;
// SPU ELF files opened by path are staged here (segment arrays lie below).
constexpr uint32_t SPU_OPEN_STAGE_BASE = 0x0D800000;
constexpr uint32_t SPU_OPEN_STAGE_END = 0x0E000000;

// Filled by group start for a generated-code thread.
struct spu_start_record {
    uint32_t thread_id;
    uint32_t group_id;
    uint32_t entry;
    uint32_t image;  // guest address of the sys_spu_image (0: none)
    uint64_t arg[4];
    int32_t image_id;  // 0 or less: the image of the registered function at the entry
};

struct spu_run_result {
    int32_t thread_status;
    uint32_t group_exit;
    int32_t group_status;
    uint32_t fault;
};

// Given to the thread job runner.
struct spu_job_record {
    uint32_t inbound_word;  // 0: none
    uint32_t halt_on_empty_inbox;
    uint32_t thread_id;  // 0: none
    uint32_t group_id;
};

// A host function standing in for an SPU thread's code.
typedef uint32_t (*spu_ppu_fallback_fn)(uint32_t tid, uint32_t arg_ea, uint32_t spare, uint64_t user);

void spu_lifted_thread_setup(spu_context* ctx, const spu_start_record* start);
void spu_lifted_thread_run(spu_context* ctx, spu_run_result* result);

int spu_register_ppu_fallback(uint32_t entry, spu_ppu_fallback_fn fn, uint64_t user);
int spu_unregister_ppu_fallback(uint32_t entry);
spu_ppu_fallback_fn spu_lookup_ppu_fallback(uint32_t entry, uint64_t* user);

uint32_t spu_interp_fallback(uint32_t tid, uint32_t arg_ea, uint32_t spare, uint64_t user);
uint32_t spu_registry_fallback(uint32_t tid, uint32_t arg_ea, uint32_t spare, uint64_t fingerprint);
uint32_t spu_lifted_fallback(uint32_t tid, uint32_t arg_ea, uint32_t spare, uint64_t fn);

// Compatibility switches of another port's SPURS start-up, all off by default.
// COMPAT_SPURSKERNEL: threads initialised with entry 0x818 or 0 get this
// entry, served by compat_hle_spurs_kernel as their PPU fallback.
constexpr uint32_t SPU_COMPAT_SPURS_KERNEL_ENTRY = 0x5B555253;
// Runs the kernel's stand-in when set (nothing here sets it); without it the
// fallback idles 60 s and answers 0.
extern uint32_t (*g_compat_spurs_kernel_run)(uint32_t tid, uint32_t arg_ea);
// The argument address of the latest SPU thread initialised with one: the
// SPURS context a SPURS kernel thread is given (0 until then). Read only by
// the COMPAT_SPUTASK switch of event receive.
extern std::atomic<uint32_t> g_compat_spurs_ctx_ea;
uint32_t compat_hle_spurs_kernel(uint32_t tid, uint32_t arg_ea, uint32_t spare, uint64_t user);
// COMPAT_KEEPGROUP: destroying this group is skipped.
constexpr uint32_t SPU_COMPAT_KEPT_GROUP = 0x1000;
// COMPAT_GUARD_INST: each group start hands this address to ppu_guard_page.
constexpr uint32_t SPU_COMPAT_GUARD_EA = 0x40009D00;

// Runs a generated entry for an lv2 thread with the job calling convention
// on a context of its own (on this stack): 0, or -1 for a null entry.
uint32_t spu_run_lifted_thread_job(spu_fn entry, uint8_t* ls, uint32_t arg_ea, int32_t image,
                                   const spu_job_record* record);
// Interprets from `entry` on a context of its own: the stop code.
uint32_t spu_run_interp_job(uint8_t* ls, uint32_t entry, uint32_t arg_ea, uint32_t tid, uint32_t group,
                            uint32_t inbound_word);
// Loads a sys_spu_image into a 256 KiB LS the way the interpreter expects:
// the entry, or 0 for a null image.
uint32_t spu_load_image_to_ls(uint32_t image, uint8_t* ls);

// Accessors of the thread table.
uint8_t* spu_thread_get_local_store(uint32_t tid);
uint32_t spu_thread_local_store_size(void);
uint32_t spu_thread_get_group_id(uint32_t tid);
void spu_thread_publish_ctx(uint32_t tid, spu_context* ctx);
uint32_t spu_thread_take_pending_inmbox(uint32_t tid);
// The thread's default event queue (connect-event); 0 when none.
void spu_thread_set_default_queue(uint32_t tid, uint32_t queue, uint32_t port);

// Thread communication's part of the records (runtime/spu/sys_spu_comm.cpp
// reads and changes the bindings under its port lock).
constexpr uint32_t SPU_THREAD_PORTS = 8;
constexpr uint32_t SPU_THREAD_BOUND_QUEUES = 8;
constexpr uint32_t SPU_GROUP_PORTS = 64;

struct spu_port_binding {
    uint32_t port;
    uint32_t queue;
};
struct spu_queue_binding {
    uint32_t key;
    uint32_t queue;
};
struct spu_thread_links {
    uint64_t cfg;  // SPU configuration: bit n selects OR mode for signal register n
    uint32_t default_queue;  // the first connect-event's queue and port (0: none)
    uint32_t default_port;
    spu_port_binding ports[SPU_THREAD_PORTS];
    uint32_t port_count;
    spu_queue_binding bound[SPU_THREAD_BOUND_QUEUES];
    uint32_t bound_count;
};
struct spu_group_links {
    uint32_t event_queue;
    uint32_t port_queue[SPU_GROUP_PORTS];
};
// Null for an unknown thread or group.
spu_thread_links* spu_thread_links_of(uint32_t tid);
spu_group_links* spu_group_links_of(uint32_t gid);

// Runs fn(ctx, user) on the context that inbound words and signals reach
// (the published context of a running worker, else the thread's own),
// while no worker can end its run and take the context away: fn's answer,
// 0 when the thread has neither context (fn not called), -1 for an unknown
// thread.
int spu_thread_with_target(uint32_t tid, int (*fn)(spu_context* ctx, void* user), void* user);
// Keeps `word` as the thread's pending inbound-mailbox word and, when the
// thread has a fallback, runs it again now on the calling thread, its
// result becoming the exit status. In that run an empty inbound read or
// count ends the run, since the only writer is the calling thread itself.
// 1 when it re-ran, 0 when the word was only kept, -1 for an unknown thread.
int spu_thread_keep_inbound(uint32_t tid, uint32_t word);

// Starts an SPU host thread (16 MiB stack, 512 MiB with SPU_HOST_STACK_BIG,
// the default stack when the host refuses it): pthread_create's result.
int spu_spawn_host_thread(pthread_t* handle, void* (*body)(void*), void* arg);
// The CLOCK_REALTIME time `ms` from now, for pthread_cond_timedwait.
timespec spu_host_deadline_in(uint32_t ms);

// Raises the stop request of every running SPU host thread and joins each
// within `timeout_ms`, naming those that did not end: how many did not.
uint32_t spu_threads_shutdown(uint32_t timeout_ms);
// Host threads started and not yet joined.
uint32_t spu_threads_live(void);
