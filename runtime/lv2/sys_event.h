// lv2 event queues and event ports (calls 128-131, 133-138), and the
// host-side functions through which the SPU runtime, SPURS, audio and RSX
// completions reach the guest.
//
// An event is four u64 values {source, data1, data2, data3}; in guest memory
// 32 bytes, each value big-endian.
#pragma once

#include <cstdint>
#include <mutex>

#include "runtime/core/ppu_context.h"

// The event a port send offers to the re-dispatch ({data1, data2, data3},
// low 32 bits each) and whether it is valid; written by the sender with
// atomic stores.
struct spu_pending_evt {
    uint32_t data1, data2, data3;
};
extern spu_pending_evt g_spu_pending_evt;
extern uint32_t g_spu_pending_evt_valid;

constexpr uint32_t LV2_EVENT_QUEUE_SLOTS = 128;
constexpr uint32_t LV2_EVENT_PORT_SLOTS = 256;
constexpr int32_t LV2_EVENT_QUEUE_DEPTH = 127;

// System calls.
int64_t sys_event_queue_create(ppu_context* ctx);      // r3 out id, r4 attribute, r5 key, r6 size
int64_t sys_event_queue_destroy(ppu_context* ctx);     // r3 id
int64_t sys_event_queue_receive(ppu_context* ctx);     // r3 id, r4 event buffer, r5 timeout (us, 0 none)
int64_t sys_event_queue_tryreceive(ppu_context* ctx);  // r3 id, r4 event array, r5 size, r6 out count
int64_t sys_event_queue_drain(ppu_context* ctx);       // r3 id
int64_t sys_event_port_create(ppu_context* ctx);       // r3 out id, r4 type, r5 name
int64_t sys_event_port_destroy(ppu_context* ctx);      // r3 id
int64_t sys_event_port_connect_local(ppu_context* ctx);// r3 port, r4 queue
int64_t sys_event_port_disconnect(ppu_context* ctx);   // r3 port
int64_t sys_event_port_send(ppu_context* ctx);         // r3 port, r4..r6 data1..data3

// Host side, callable from any host thread.
// A queue of `size` events (1 to 127, anything else 127), type 1: its id, or
// 0 when the table is full.
uint32_t sys_event_queue_create_direct(uint64_t key, uint32_t size);
// Pushes one event and wakes the receivers: 0, or -1 for an id outside 1 to
// 128, a queue not in use or a full queue.
int32_t sys_event_queue_push_by_id(uint32_t id, uint64_t source, uint64_t data1, uint64_t data2, uint64_t data3);
// Producers that keep a queue id across calls remember the queue's
// generation (0 when the id names no live queue) and push with it, so a queue
// destroyed and created again under the same id gets nothing of theirs.
uint32_t sys_event_queue_generation(uint32_t id);
int32_t sys_event_queue_push_by_id_gen(uint32_t id, uint32_t gen, uint64_t source, uint64_t data1, uint64_t data2,
                                       uint64_t data3);
int32_t sys_event_queue_inject(uint32_t id, uint64_t source, uint64_t data1, uint64_t data2, uint64_t data3);
// The lowest-numbered queue in use created with this key; 0 for key 0 or none.
uint32_t sys_event_find_queue_by_key(uint64_t key);
// Marks a live queue cancelled (its producer is gone) and wakes every
// receiver; a receiver that then finds it empty leaves with ECANCELED.
void sys_event_queue_cancel_by_id(uint32_t id);
void sys_event_queue_uncancel_by_id(uint32_t id);
// The type of a live queue (2 for SPU queues), 0 when not in use.
uint32_t sys_event_queue_type(uint32_t id);

// The table lock shared by event queues, ports and flags.
std::mutex& lv2_event_table_lock(void);
