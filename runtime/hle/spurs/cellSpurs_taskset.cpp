// The cellSpurs tasksets and tasks: a taskset's workload slot and guest
// record, its tasks' host records, the task queries and signals. The tasks
// run on the taskset engine (spurs_taskset.cpp).
#include "runtime/hle/spurs/cellSpurs_taskset.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "runtime/core/cell_result.h"
#include "runtime/core/switches.h"
#include "runtime/core/vm.h"
#include "runtime/core/vm_access.h"
#include "runtime/hle/spurs/cellSpurs.h"
#include "runtime/hle/spurs/spu_workload.h"
#include "runtime/hle/spurs/spurs_bytes.h"
#include "runtime/hle/spurs/spurs_taskset.h"
#include "runtime/hle/spurs/sync_lines.h"

// ---- Tasksets and tasks ----------------------------------------------------------------
//
// A taskset takes a workload slot the kernel never schedules; its tasks run
// on the taskset engine's threads. The host task records are kept per
// (workload slot of the taskset, task id), so that live tasksets never share
// one.

namespace {

// These are the two taskset record sizes the attribute calls accept. Plain cellSpursCreateTaskset
// uses the smaller one, which is also what a fresh attribute carries.
constexpr uint32_t k_taskset_size = 6400, k_taskset2_size = 10496;
constexpr uint32_t k_taskset_attr = 88, k_task_attr = 80;
constexpr uint32_t k_tasks = 128;
// The instance map has room for eight different CellSpurs addresses. A further instance still gets
// its tasksets, but spurs_taskset_of_instance returns 0 for it.
constexpr uint32_t k_ts_map = 8;
constexpr uint32_t k_taskset_info = 9248;

// Host-side record of one task, read and written under s_tasks_lock. A record with in_use zero is
// free. The taskset address is kept so that a join, which is given an address and not a workload
// slot, can find its row.
struct spurs_task_rec {
    int32_t in_use;
    uint32_t serial;
    uint32_t state;
    uint32_t joined;
    uint32_t exit_code;
    uint64_t elf;
    uint32_t taskset;
};

// The row is the workload slot of the taskset and the column is the task id, so id 0 of two live
// tasksets lands in two different records.
spurs_task_rec s_tasks[SPURS_WORKLOADS][k_tasks];
std::mutex s_tasks_lock;
std::atomic<uint32_t> s_next_task_id{0};

// One instance and the taskset created last for it, read without a lock. An entry is claimed by
// changing spurs from 0, and the taskset is stored afterwards, so a reader may briefly find a
// claimed entry whose taskset is still 0.
struct ts_map_entry {
    std::atomic<uint32_t> spurs{0};
    std::atomic<uint32_t> taskset{0};
};
ts_map_entry s_ts_map[k_ts_map];

bool taskset_size_ok(uint32_t size) { return size == k_taskset_size || size == k_taskset2_size; }

// Attribute fields are written with memcpy in host byte order, unlike the big-endian guest
// records, so they have to be read back with these helpers and not with spurs_rd32 or spurs_rd64.
// The memcpy also makes the alignment of p irrelevant.
int32_t host_i32(const uint8_t* p) {
    int32_t v;
    memcpy(&v, p, 4);
    return v;
}
uint64_t host_u64(const uint8_t* p) {
    uint64_t v;
    memcpy(&v, p, 8);
    return v;
}

// Creates a taskset in three stages: it claims a workload slot, fills the guest record, then adds
// the workload, all under one hold of the instance lock. Every refusal happens before the record
// is touched, so a failed call leaves the guest's memory as it was. A null priority means 1 in all
// eight places.
uint32_t spurs_create_taskset(uint32_t spurs, uint32_t taskset, uint64_t args, const uint8_t* priority,
                              uint32_t max_contention, uint32_t size) {
    if (!spurs || !taskset) {
        printf("[cellSpurs] CreateTaskset REJECT null (spurs=0x%08X taskset=0x%08X)\n", spurs, taskset);
        fflush(stdout);
        return CELL_SPURS_TASK_ERROR_NULL_POINTER;
    }
    if (!spurs_instance_known(spurs)) {
        printf("[cellSpurs] CreateTaskset REJECT unregistered spurs=0x%08X (taskset=0x%08X)\n", spurs, taskset);
        fflush(stdout);
        return CELL_SPURS_CORE_ERROR_STAT;
    }
    // A size of 0 is treated like a range outside guest memory. The whole record must be
    // addressable here because it is cleared in one store below.
    uint8_t* ts = size ? vm_host_range(taskset, size) : nullptr;
    if (!ts) return CELL_SPURS_TASKSET_ERROR_RANGE;
    spurs_instance* in = nullptr;
    if (uint32_t rc = spurs_api_lock(spurs, &in)) return rc;
    uint32_t wid = 0;
    // The slot id is needed by spurs_taskset_init, so the claim comes first. The lock stays held
    // until the workload is added, which keeps other holders of this lock from meeting a claimed
    // slot with a half-written record. This early return has to release it.
    if (uint32_t rc = spurs_taskset_workload_claim_locked(in, taskset, &wid)) {
        spurs_api_unlock(in);
        return rc;
    }
    // Clearing must come before spurs_taskset_init, since the reverse order would wipe the fields
    // it has just set.
    sync_lines_store(ts, taskset, nullptr, size);
    spurs_taskset_init(taskset, spurs, args, wid, size, 0, 0);
    uint8_t prio[8] = {1, 1, 1, 1, 1, 1, 1, 1};
    if (priority) memcpy(prio, priority, 8);
    spurs_taskset_workload_add_locked(in, wid, taskset, prio, max_contention);
    spurs_api_unlock(in);
    g_compat_real_taskset_ea.store(taskset, std::memory_order_relaxed);
    g_compat_real_spurs_ea.store(spurs, std::memory_order_relaxed);
    ts_map_entry* slot = nullptr;
    // Look for an entry this instance already owns before claiming a free one, so that a second
    // taskset of the same instance replaces the first in the map instead of taking another entry.
    for (ts_map_entry& e : s_ts_map)
        if (!slot && e.spurs.load(std::memory_order_relaxed) == spurs) slot = &e;
    for (ts_map_entry& e : s_ts_map) {
        // The expected value is set afresh in each round because a failed exchange overwrites it
        // with the value found. Reusing it would let the next exchange succeed on an entry owned
        // by another instance.
        uint32_t none = 0;
        if (!slot && e.spurs.compare_exchange_strong(none, spurs, std::memory_order_acq_rel)) slot = &e;
    }
    // The release store pairs with the acquire load in spurs_taskset_of_instance. When all entries
    // are taken the map is left alone and creation still succeeds.
    if (slot) slot->taskset.store(taskset, std::memory_order_release);
    printf("[cellSpurs] CreateTaskset() ea=0x%08X spurs=0x%08X (real BE layout)\n", taskset, spurs);
    fflush(stdout);
    return CELL_OK;
}

// Gives back the workload slot of a taskset, for both destroy and join. The slot and the owning
// instance are read from the guest record itself, at 0x74 and 0x64, so the record must still be
// intact when this runs.
uint32_t spurs_release_taskset(uint32_t taskset) {
    if (!taskset) return CELL_SPURS_TASK_ERROR_NULL_POINTER;
    const uint8_t* ts = vm_host_range(taskset, 128);
    if (!ts) return CELL_SPURS_TASK_ERROR_INVAL;
    const uint32_t wid = spurs_rd32(ts + 0x74), spurs = spurs_rd32(ts + 0x64);
    spurs_instance* in = nullptr;
    if (uint32_t rc = spurs_api_lock(spurs, &in)) return rc;
    uint32_t rc = CELL_SPURS_TASK_ERROR_STAT;
    // The slot number came from guest memory, so it is checked against the taskset address under
    // the lock. A stale or overwritten number then ends in CELL_SPURS_TASK_ERROR_STAT instead of
    // removing some other workload.
    if (spurs_taskset_workload_is_locked(in, wid, taskset)) rc = spurs_remove_workload_locked(in, wid);
    spurs_api_unlock(in);
    // The engine drops its state for the taskset only once the workload is really gone; after a
    // refused removal the taskset stays known to it.
    if (rc == CELL_OK) spurs_taskset_forget(taskset);
    return rc;
}

// Four big-endian words at ea; zeros for a null address or one outside
// guest memory.
void read_words(uint32_t ea, uint32_t out[4]) {
    uint8_t b[16] = {};
    // The second clear makes a failed copy yield four zeros, whatever the copy left in the buffer.
    if (ea && !vm_copy_from_guest(b, ea, 16)) memset(b, 0, 16);
    for (int i = 0; i < 4; i++) out[i] = spurs_rd32(b + 4 * i);
}

// Builds the attribute in a host buffer and stores it in one go, so bytes without a value become
// zero. Revisions 0 and 1 both store 1, while 2 stores 2. The default size goes to offset 24,
// where cellSpursCreateTasksetWithAttribute reads it.
uint32_t taskset_attr_initialize(uint32_t attr_ea, uint32_t revision) {
    uint8_t* attr = attr_ea ? vm_host_range(attr_ea, k_taskset_attr) : nullptr;
    if (!attr) return CELL_SPURS_TASK_ERROR_NULL_POINTER;
    uint8_t fresh[k_taskset_attr] = {};
    const int32_t rev = revision <= 1 ? 1 : (int32_t)revision, size = k_taskset_size;
    memcpy(fresh, &rev, 4);
    memcpy(fresh + 24, &size, 4);
    sync_lines_store(attr, attr_ea, fresh, k_taskset_attr);
    return CELL_OK;
}

}  // namespace

// Returns the taskset created last for the instance, or 0 when there is none. Address 0 is
// excluded because it marks a free entry.
uint32_t spurs_taskset_of_instance(uint32_t spurs) {
    for (const ts_map_entry& e : s_ts_map)
        if (spurs && e.spurs.load(std::memory_order_acquire) == spurs) return e.taskset.load(std::memory_order_acquire);
    return 0;
}

uint64_t cellSpursCreateTaskset(uint64_t spurs, uint64_t taskset, uint64_t args, uint64_t priority_r,
                                uint64_t max_contention, uint64_t, uint64_t, uint64_t) {
    uint8_t prio[8];
    const uint32_t priority = spurs_lo32(priority_r);
    // A null priority address is allowed and selects the defaults, whereas an address that can't
    // be read is an error. The stack copy is passed on only when it has been filled.
    if (priority && !vm_copy_from_guest(prio, priority, 8)) return CELL_SPURS_TASK_ERROR_NULL_POINTER;
    return spurs_create_taskset(spurs_lo32(spurs), spurs_lo32(taskset), args, priority ? prio : nullptr,
                                spurs_lo32(max_contention), k_taskset_size);
}

uint64_t cellSpursCreateTasksetWithAttribute(uint64_t spurs, uint64_t taskset, uint64_t attr_r, uint64_t, uint64_t,
                                             uint64_t, uint64_t, uint64_t) {
    const uint32_t attr = spurs_lo32(attr_r);
    if (!attr) return CELL_SPURS_TASKSET_ERROR_NULL_POINTER;
    if (attr & 7) return CELL_SPURS_TASKSET_ERROR_ALIGN;
    const uint8_t* a = vm_host_range(attr, k_taskset_attr);
    if (!a) return CELL_SPURS_TASKSET_ERROR_RANGE;
    const int32_t size = host_i32(a + 24);
    // An attribute that was merely zeroed has size 0 and is refused here, so the guest has to
    // initialise it first.
    if (!taskset_size_ok((uint32_t)size)) return CELL_SPURS_TASKSET_ERROR_INVAL;
    return spurs_create_taskset(spurs_lo32(spurs), spurs_lo32(taskset), 0, nullptr, 0, (uint32_t)size);
}

uint64_t _cellSpursTasksetAttributeInitialize(uint64_t attr, uint64_t revision, uint64_t, uint64_t, uint64_t,
                                              uint64_t, uint64_t, uint64_t) {
    const uint32_t rc = taskset_attr_initialize(spurs_lo32(attr), spurs_lo32(revision));
    if (rc == CELL_OK) {
        printf("[cellSpurs] _TasksetAttributeInitialize(rev=%u)\n", spurs_lo32(revision));
        fflush(stdout);
    }
    return rc;
}

uint64_t cellSpursTasksetAttributeInitialize(uint64_t attr, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                             uint64_t, uint64_t) {
    return taskset_attr_initialize(spurs_lo32(attr), 1);
}

uint64_t cellSpursTasksetAttributeSetName(uint64_t attr, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                          uint64_t) {
    return spurs_lo32(attr) ? CELL_OK : CELL_SPURS_TASK_ERROR_NULL_POINTER;
}

uint64_t cellSpursTasksetAttributeSetTasksetSize(uint64_t attr_r, uint64_t size_r, uint64_t, uint64_t, uint64_t,
                                                 uint64_t, uint64_t, uint64_t) {
    const uint32_t attr = spurs_lo32(attr_r), size = spurs_lo32(size_r);
    if (!attr) return CELL_SPURS_TASKSET_ERROR_NULL_POINTER;
    if (attr & 7) return CELL_SPURS_TASKSET_ERROR_ALIGN;
    // The size is checked before the store, so a refused value leaves the previous one in the
    // attribute.
    if (!taskset_size_ok(size)) return CELL_SPURS_TASKSET_ERROR_INVAL;
    uint8_t* a = vm_host_range(attr, k_taskset_attr);
    if (!a) return CELL_SPURS_TASKSET_ERROR_RANGE;
    const int32_t v = (int32_t)size;
    uint8_t b[4];
    memcpy(b, &v, 4);
    // Stored in host byte order at the same offset that host_i32 reads when the taskset is
    // created.
    sync_lines_store(a + 24, attr + 24, b, 4);
    return CELL_OK;
}

uint64_t cellSpursDestroyTaskset(uint64_t taskset, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                 uint64_t) {
    return spurs_release_taskset(spurs_lo32(taskset));
}

uint64_t cellSpursShutdownTaskset(uint64_t taskset_r, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                  uint64_t) {
    const uint32_t taskset = spurs_lo32(taskset_r);
    if (!taskset) return CELL_SPURS_TASK_ERROR_NULL_POINTER;
    // The request goes in before the signal, so whatever the signal wakes runs with the shutdown
    // already requested. If the request is refused, nothing is signalled.
    if (!spurs_taskset_request_shutdown(taskset)) return CELL_SPURS_TASK_ERROR_NOMEM;
    spu_taskset_signal_parked_obj(taskset, 0);
    printf("[cellSpurs] ShutdownTaskset(0x%08X)\n", taskset);
    fflush(stdout);
    return CELL_OK;
}

// Blocks the caller until the taskset is idle, then releases it as cellSpursDestroyTaskset does.
// Releasing first would give up the slot while tasks were still running on it. A failed release is
// returned to the caller even though the wait has finished.
uint64_t cellSpursJoinTaskset(uint64_t taskset_r, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                              uint64_t) {
    const uint32_t taskset = spurs_lo32(taskset_r);
    if (!taskset) return CELL_SPURS_TASK_ERROR_NULL_POINTER;
    printf("[cellSpurs] JoinTaskset(0x%08X): waiting for tasks\n", taskset);
    // Flushed before the wait, so the log shows which taskset a blocked caller is waiting for.
    fflush(stdout);
    spurs_taskset_wait_idle(taskset);
    const uint32_t rc = spurs_release_taskset(taskset);
    if (rc == CELL_OK) {
        printf("[cellSpurs] JoinTaskset(0x%08X): complete\n", taskset);
        fflush(stdout);
    }
    return rc;
}

namespace {

// SPURS_TASKSET_TRACE (read at each call): what a task is created from.
// "[argdump]" the 16 words behind each argument word that looks like a
// guest address, "[a1obj]" those behind the first word of argument 1's
// object when that is an address too, "[heapobj]" the first 16 words of the
// context buffer, "[descblk]" the first 16 words of the ELF.
bool looks_like_address(uint32_t v) { return v >= 0x10000 && v <= 0x4FFFFFFF; }

// Copies the 64 bytes out before printing, so an address that only looks valid prints nothing at
// all.
void dump_block(const char* tag, const char* what, uint32_t ea) {
    uint8_t b[64];
    if (!vm_copy_from_guest(b, ea, sizeof b)) return;
    printf("[%s] %s@0x%08X:", tag, what, ea);
    for (uint32_t i = 0; i < 16; i++) printf(" %08X", spurs_rd32(b + 4 * i));
    printf("\n");
}

void trace_task_creation(const uint32_t args[4], uint32_t context, uint32_t elf) {
    static const char* const k_args[] = {"arg0", "arg1", "arg2", "arg3"};
    for (uint32_t i = 0; i < 4; i++)
        if (looks_like_address(args[i])) dump_block("argdump", k_args[i], args[i]);
    // Follows two levels: argument 1 must look like an address and be readable, and the word found
    // there must look like an address too, before its target is dumped.
    uint8_t w[4];
    if (looks_like_address(args[1]) && vm_copy_from_guest(w, args[1], 4) && looks_like_address(spurs_rd32(w)))
        dump_block("a1obj", "*arg1", spurs_rd32(w));
    if (looks_like_address(context)) dump_block("heapobj", "context", context);
    if (elf) dump_block("descblk", "elf", elf);
    fflush(stdout);
}

}  // namespace

// Creates a task in a fixed order: take an id, fill the host record, hand the id to the guest, set
// up the engine's state, and dispatch the ELF last. The dispatch is asynchronous, so anything the
// running task depends on must be in place before it.
uint64_t cellSpursCreateTask(uint64_t taskset_r, uint64_t id_out_r, uint64_t elf_r, uint64_t context_r, uint64_t,
                             uint64_t pattern_r, uint64_t argument_r, uint64_t) {
    const uint32_t taskset = spurs_lo32(taskset_r), id_out = spurs_lo32(id_out_r), elf = spurs_lo32(elf_r),
                   context = spurs_lo32(context_r);
    uint32_t args[4], pattern[4];
    // The argument and pattern words are copied now, and a null address gives zeros. The guest may
    // reuse its buffers after this call.
    read_words(spurs_lo32(argument_r), args);
    read_words(spurs_lo32(pattern_r), pattern);
    if (!taskset) {
        printf("[cellSpurs] CreateTask REJECT null taskset (elf=0x%08X)\n", elf);
        fflush(stdout);
        return CELL_SPURS_TASK_ERROR_NULL_POINTER;
    }
    // Only a taskset that holds a workload slot takes tasks: its bits are
    // in guest memory and its slot keys the task records.
    const int wid = spurs_taskset_workload(taskset);
    if (wid < 0) {
        printf("[cellSpurs] CreateTask REJECT no-init (taskset=0x%08X elf=0x%08X)\n", taskset, elf);
        fflush(stdout);
        return CELL_SPURS_TASK_ERROR_STAT;
    }
    const uint32_t id = spurs_taskset_take_slot(taskset, k_tasks);
    // Ids run from 0 to 127, so a returned value of 128 or more means that no slot was free.
    if (id >= k_tasks) {
        printf("[cellSpurs] CreateTask: taskset 0x%08X has no free task id (all 128 enabled)\n", taskset);
        fflush(stdout);
        return CELL_SPURS_TASK_ERROR_NOMEM;
    }
    // The serial counts creations across all tasksets, while the id is only unique within its own.
    // The log line below prints the serial under the name id, so it need not match what the guest
    // receives or what JoinTask prints.
    const uint32_t serial = s_next_task_id.fetch_add(1, std::memory_order_relaxed);
    {
        std::lock_guard<std::mutex> g(s_tasks_lock);
        // The whole record is replaced, which also discards what an earlier, unjoined task with
        // this id left behind. The values are positional, so they must follow the order of the
        // fields in spurs_task_rec.
        s_tasks[wid][id] = {1, serial, 1, 0, 0, elf, taskset};
    }
    if (id_out) vm_hle_write32(id_out, id);
    spu_taskset_mark_running(taskset, id);
    // Resets the exit state, so that a reused id does not show the exit of the task that held it
    // before.
    spu_taskset2_set_exit(taskset, id, false, 0);
    spurs_taskset_add_task(taskset, id, elf, context, args, pattern);
    g_compat_real_taskset_ea.store(taskset, std::memory_order_relaxed);
    g_compat_real_taskid.store(id, std::memory_order_relaxed);
    printf("[cellSpurs] CreateTask(id=%u, entry=%p, arg=%08X %08X %08X %08X ctx=0x%08X lsp=%08X %08X %08X %08X)\n",
           serial, (void*)(uintptr_t)elf, args[0], args[1], args[2], args[3], context, pattern[0], pattern[1],
           pattern[2], pattern[3]);
    fflush(stdout);
    if (ps3_env_text("SPURS_TASKSET_TRACE")) trace_task_creation(args, context, elf);
    // A null ELF, or one whose image size comes back as 0, leaves the task recorded but not
    // dispatched, and the call still returns CELL_OK.
    if (elf) {
        if (const uint32_t size = (uint32_t)spu_elf_image_size_at(elf, 0x200000))
            spu_workload_dispatch_async(elf, size, context, taskset, id);
    }
    return CELL_OK;
}

// Unpacks the attribute and passes it to cellSpursCreateTask. The pattern and argument fields hold
// addresses, not contents, so the words behind them are read at this call and must still be valid
// then.
uint64_t cellSpursCreateTaskWithAttribute(uint64_t taskset, uint64_t id_out, uint64_t attr_r, uint64_t, uint64_t,
                                          uint64_t, uint64_t, uint64_t) {
    const uint32_t attr = spurs_lo32(attr_r);
    const uint8_t* a = attr ? vm_host_range(attr, k_task_attr) : nullptr;
    if (!a) return CELL_SPURS_TASK_ERROR_NULL_POINTER;
    static ps3_cap s_cap;
    if (ps3_cap_first(&s_cap, 4000)) {
        printf("[cellSpurs] CreateTaskWithAttr attr=0x%08X raw:", attr);
        // The words are printed as big-endian although the fields are in host order. On a
        // little-endian host a revision of 1 therefore shows as 01000000.
        for (uint32_t i = 0; i < 16; i++) printf(" %08X", spurs_rd32(a + 4 * i));
        printf("\n");
        fflush(stdout);
    }
    // The context and ELF addresses take eight bytes each in the attribute, and the low 32 bits
    // are the guest address.
    const uint32_t context = (uint32_t)host_u64(a + 8), elf = (uint32_t)host_u64(a + 16);
    const uint32_t pattern = (uint32_t)host_i32(a + 24), argument = (uint32_t)host_i32(a + 28);
    return cellSpursCreateTask(taskset, id_out, elf, context, 0, pattern, argument, 0);
}

// Fills a task attribute from registers whose meaning depends on two switches. The descriptor form
// is applied last, so it overrides the pattern and argument chosen by the step before it.
uint64_t _cellSpursTaskAttributeInitialize(uint64_t attr_r, uint64_t revision, uint64_t, uint64_t elf_r,
                                           uint64_t context_r, uint64_t size_context_r, uint64_t pattern_r,
                                           uint64_t argument_r) {
    const uint32_t attr = spurs_lo32(attr_r);
    uint8_t* a = attr ? vm_host_range(attr, k_task_attr) : nullptr;
    if (!a) return CELL_SPURS_TASK_ERROR_NULL_POINTER;
    const uint32_t elf = spurs_lo32(elf_r), context_arg = spurs_lo32(context_r),
                   size_context = spurs_lo32(size_context_r);
    uint32_t context = context_arg, ctx_size = size_context, pattern = spurs_lo32(pattern_r),
             argument = spurs_lo32(argument_r);
    // The title passes the argument address in the sixth register.
    if (!PS3_SWITCH("SPURS_TASKATTR_LEGACY")) {
        printf("[cellSpurs] TaskAttr R8-form: argument_ea=0x%08X (was 0x%08X)\n", size_context, argument);
        pattern = 0;
        argument = size_context;
    }
    // Here the context register points to a block of words giving the context address, its size
    // and the pattern address; the fourth word is ignored. The argument comes from the sixth
    // register whatever the other switch says. An unreadable block gives zeros for all three.
    if (PS3_SWITCH("SPURS_TASKATTR_DESC")) {
        uint32_t desc[4];
        read_words(context_arg, desc);
        context = desc[0];
        ctx_size = desc[1];
        pattern = desc[2];
        argument = size_context;
        printf("[cellSpurs] TaskAttr DESC-form: desc=0x%08X -> ctx=0x%08X size=%u lsp=0x%08X arg=0x%08X\n",
               context_arg, context, ctx_size, pattern, argument);
    }
    uint8_t fresh[k_task_attr] = {};
    const int32_t rev = (int32_t)spurs_lo32(revision), size = (int32_t)ctx_size;
    const uint64_t ctx64 = context, elf64 = elf;
    // The offsets must agree with cellSpursCreateTaskWithAttribute, which reads the context at 8,
    // the ELF at 16, the pattern at 24 and the argument at 28.
    memcpy(fresh, &rev, 4);
    memcpy(fresh + 4, &size, 4);
    memcpy(fresh + 8, &ctx64, 8);
    memcpy(fresh + 16, &elf64, 8);
    memcpy(fresh + 24, &pattern, 4);
    memcpy(fresh + 28, &argument, 4);
    sync_lines_store(a, attr, fresh, k_task_attr);
    printf("[cellSpurs] _TaskAttributeInitialize(eaElf=0x%08X ctx=0x%08X szctx=%u lsp=0x%08X arg=0x%08X)\n", elf,
           context_arg, size_context, pattern, argument);
    fflush(stdout);
    return CELL_OK;
}

// Sets only the revision and clears the rest. Until the guest fills in an ELF address, a task
// created from this attribute is recorded but has nothing to dispatch.
uint64_t cellSpursTaskAttributeInitialize(uint64_t attr_r, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                          uint64_t, uint64_t) {
    const uint32_t attr = spurs_lo32(attr_r);
    uint8_t* a = attr ? vm_host_range(attr, k_task_attr) : nullptr;
    if (!a) return CELL_SPURS_TASK_ERROR_NULL_POINTER;
    uint8_t fresh[k_task_attr] = {};
    const int32_t rev = 1;
    memcpy(fresh, &rev, 4);
    sync_lines_store(a, attr, fresh, k_task_attr);
    return CELL_OK;
}

uint64_t cellSpursJoinTask(uint64_t taskset_r, uint64_t id_r, uint64_t exit_out, uint64_t, uint64_t, uint64_t,
                           uint64_t, uint64_t) {
    const uint32_t taskset = spurs_lo32(taskset_r), id = spurs_lo32(id_r);
    printf("[cellSpurs] JoinTask(id=%u)\n", id);
    fflush(stdout);
    // The id is used as an array column below, so it has to be bounded first.
    if (id >= k_tasks) return CELL_SPURS_TASK_ERROR_SRCH;
    uint32_t code = 0;
    {
        // The id handed out at creation, within the taskset named (any
        // taskset for 0).
        std::lock_guard<std::mutex> g(s_tasks_lock);
        spurs_task_rec* found = nullptr;
        // The caller names a taskset address and not a slot, so each row is searched in that id's
        // column. With taskset 0 the lowest slot wins: if id 3 is in use in slots 2 and 5, the
        // record in slot 2 is taken.
        for (uint32_t w = 0; w < SPURS_WORKLOADS && !found; w++) {
            spurs_task_rec& r = s_tasks[w][id];
            if (r.in_use && (!taskset || r.taskset == taskset)) found = &r;
        }
        if (!found) return CELL_SPURS_TASK_ERROR_SRCH;
        found->joined = 1;
        // The code is copied out before the record is cleared. Clearing frees the record, so a
        // second join of the same id returns CELL_SPURS_TASK_ERROR_SRCH unless another record
        // matches.
        code = found->exit_code;
        *found = {};
    }
    // Written after the lock is released, so no guest memory is touched while s_tasks_lock is
    // held. A null address means the caller does not want the code.
    if (spurs_lo32(exit_out)) vm_hle_write32(spurs_lo32(exit_out), code);
    return CELL_OK;
}

uint64_t cellSpursTaskExitCodeInitialize(uint64_t block_r, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                         uint64_t, uint64_t) {
    const uint32_t block = spurs_lo32(block_r);
    if (!block) return CELL_SPURS_TASKSET_ERROR_NULL_POINTER;
    if (block & 127) return CELL_SPURS_TASKSET_ERROR_ALIGN;
    uint8_t* p = vm_host_range(block, 128);
    if (!p) return CELL_SPURS_TASKSET_ERROR_RANGE;
    sync_lines_store(p, block, nullptr, 128);
    return CELL_OK;
}

uint64_t cellSpursGetTasksetInfo(uint64_t taskset_r, uint64_t info_r, uint64_t, uint64_t, uint64_t, uint64_t,
                                 uint64_t, uint64_t) {
    const uint32_t taskset = spurs_lo32(taskset_r), info = spurs_lo32(info_r);
    if (!taskset || !info) return CELL_SPURS_TASK_ERROR_NULL_POINTER;
    if (taskset & 127) return CELL_SPURS_TASK_ERROR_ALIGN;
    // The last field read ends at 0x1894, or 6292 bytes, which lies inside even the smaller
    // taskset record of 6400 bytes.
    const uint8_t* ts = vm_host_range(taskset, 0x1894);
    uint8_t* out = vm_host_range(info, k_taskset_info);
    if (!ts || !out) return CELL_SPURS_TASK_ERROR_NULL_POINTER;
    sync_lines_store(out, info, nullptr, k_taskset_info);
    // The fields are copied as raw bytes and so keep the guest's big-endian order. The word from
    // 0x74 is the workload slot. The 32 bytes at 0x2400 end exactly at the 9248 bytes of the info
    // block, and everything before them stays zero.
    uint8_t tail[32] = {};
    memcpy(tail, ts + 0x68, 8);
    memcpy(tail + 8, ts + 0x74, 4);
    memcpy(tail + 0x1C, ts + 0x1890, 4);
    sync_lines_store(out + 0x2400, info + 0x2400, tail, 32);
    return CELL_OK;
}

// ---- Task queries and signals ------------------------------------------------------------

namespace {

// 256 KiB of local store in 2 KiB blocks gives 128 blocks, which is why a pattern is two 64-bit
// words.
constexpr uint32_t k_ls_size = 0x40000, k_ls_block = 2048;

// The read-only pattern of a 32-bit big-endian ELF at `elf`: one bit per
// 2 KiB block of local store that a loadable, non-writable segment covers.
// Headers outside guest memory end the scan.
void task_ro_pattern(uint32_t elf, uint64_t pattern[2]) {
    pattern[0] = pattern[1] = 0;
    const uint8_t* h = elf ? vm_host_range(elf, 52) : nullptr;
    // Class 1 is 32-bit and data encoding 2 is big-endian. Any other image leaves the pattern all
    // zero.
    if (!h || memcmp(h, "\x7F" "ELF", 4) != 0 || h[4] != 1 || h[5] != 2) return;
    const uint32_t phoff = spurs_rd32(h + 28);
    const uint32_t phentsize = (uint32_t)(h[42] << 8 | h[43]);
    const uint32_t phnum = (uint32_t)(h[44] << 8 | h[45]);
    // A program header takes 32 bytes, so a smaller stated entry size is raised to that. With a
    // stride of 0 each round would read the first header again.
    const uint32_t stride = phentsize < 32 ? 32 : phentsize;
    for (uint32_t i = 0; i < phnum; i++) {
        // The sum is made in 64 bits, so a large offset can't wrap round to a low address. Bits
        // set by earlier segments are kept when the scan stops here.
        const uint8_t* ph = vm_host_range((uint64_t)elf + phoff + (uint64_t)i * stride, 32);
        if (!ph) return;
        const uint32_t type = spurs_rd32(ph), vaddr = spurs_rd32(ph + 8), memsz = spurs_rd32(ph + 20),
                       flags = spurs_rd32(ph + 24);
        // Type 1 is a loadable segment and flag 2 marks it writable. Comparing the size with the
        // room left after vaddr avoids the 32-bit overflow that vaddr + memsz could have.
        if (type != 1 || !memsz || (flags & 2) || vaddr >= k_ls_size || memsz > k_ls_size - vaddr) continue;
        uint32_t last = (vaddr + memsz - 1) / k_ls_block;
        if (last > 127) last = 127;
        // Block 0 is the top bit of the first word and block 64 the top bit of the second. A
        // segment at 0x3000 of 0x1001 bytes ends at 0x4000, so it covers blocks 6 to 8 and sets
        // 0x0380000000000000 in the first word.
        for (uint32_t b = vaddr / k_ls_block; b <= last; b++) pattern[b / 64] |= 1ull << (63 - b % 64);
    }
}

// Stores the value big-endian one byte at a time, so p needs no alignment and the host's byte
// order doesn't matter.
void wr64(uint8_t* p, uint64_t v) {
    for (int i = 0; i < 8; i++) p[i] = (uint8_t)(v >> (56 - 8 * i));
}

}  // namespace

uint64_t cellSpursTaskGetReadOnlyAreaPattern(uint64_t out_r, uint64_t elf, uint64_t, uint64_t, uint64_t, uint64_t,
                                             uint64_t, uint64_t) {
    uint8_t* out = spurs_lo32(out_r) ? vm_host_range(spurs_lo32(out_r), 16) : nullptr;
    if (!out) return CELL_SPURS_TASK_ERROR_NULL_POINTER;
    uint64_t pattern[2];
    // The pattern is completed in host memory before anything is written out. An ELF that can't be
    // used gives the guest sixteen zero bytes and CELL_OK, not an error.
    task_ro_pattern(spurs_lo32(elf), pattern);
    wr64(out, pattern[0]);
    wr64(out + 8, pattern[1]);
    static ps3_cap s_cap;
    if (ps3_cap_first(&s_cap, 8)) {
        printf("[cellSpurs] TaskGetReadOnlyAreaPattern(elf=0x%08X) -> %016llX %016llX\n", spurs_lo32(elf),
               (unsigned long long)pattern[0], (unsigned long long)pattern[1]);
        fflush(stdout);
    }
    return CELL_OK;
}

uint64_t cellSpursTaskGetContextSaveAreaSize(uint64_t out_r, uint64_t pattern_r, uint64_t, uint64_t, uint64_t,
                                             uint64_t, uint64_t, uint64_t) {
    uint8_t* out = spurs_lo32(out_r) ? vm_host_range(spurs_lo32(out_r), 4) : nullptr;
    const uint8_t* p = spurs_lo32(pattern_r) ? vm_host_range(spurs_lo32(pattern_r), 16) : nullptr;
    if (!out || !p) return CELL_SPURS_TASK_ERROR_NULL_POINTER;
    const uint64_t hi = spurs_rd64(p), lo = spurs_rd64(p + 8);
    const uint32_t blocks = (uint32_t)(__builtin_popcountll(hi) + __builtin_popcountll(lo));
    // One block is added to those the pattern selects. Three set bits give 3 x 2048 + 2048 = 8192
    // bytes, an empty pattern gives 2048, and all 128 bits give 264192.
    const uint32_t size = blocks * k_ls_block + k_ls_block;
    for (int i = 0; i < 4; i++) out[i] = (uint8_t)(size >> (24 - 8 * i));
    static ps3_cap s_cap;
    if (ps3_cap_first(&s_cap, 8)) {
        printf("[cellSpurs] TaskGetContextSaveAreaSize(ls=%016llX %016llX, %u blocks) -> %u (0x%X)\n",
               (unsigned long long)hi, (unsigned long long)lo, blocks, size, size);
        fflush(stdout);
    }
    return CELL_OK;
}

namespace {

// Shared by both signal entry points, which differ only in the name logged. A null taskset is
// logged and otherwise ignored, and the guest gets CELL_OK either way.
uint64_t send_signal(const char* name, uint32_t taskset, uint32_t id) {
    printf("[cellSpurs] %s(taskset=0x%08X id=%u)\n", name, taskset, id);
    fflush(stdout);
    if (taskset) spu_taskset_signal_task(taskset, id);
    return CELL_OK;
}

}  // namespace

uint64_t cellSpursSendSignal(uint64_t taskset, uint64_t id, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                             uint64_t) {
    return send_signal("SendSignal", spurs_lo32(taskset), spurs_lo32(id));
}

uint64_t _cellSpursSendSignal(uint64_t taskset, uint64_t id, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                              uint64_t) {
    return send_signal("_SendSignal", spurs_lo32(taskset), spurs_lo32(id));
}
