// The cellSpurs job chains, job guards and job queues. Chains and guards
// run on the job-chain engine (spurs_jobchain.cpp); job queues are
// bookkeeping only.
#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "runtime/core/cell_result.h"
#include "runtime/core/hle_registry.h"
#include "runtime/core/switches.h"
#include "runtime/core/vm.h"
#include "runtime/core/vm_access.h"
#include "runtime/hle/spurs/spurs_bytes.h"
#include "runtime/hle/spurs/spurs_jobchain.h"
#include "runtime/hle/spurs/sync_lines.h"

// Guest calls arrive as eight 64-bit arguments, which the handlers cut down to 32-bit addresses
// and values before checking the pointers they need. Creating a chain hands its entry, descriptor
// size and grab count to the engine, either straight from the arguments or from an attribute
// record filled by an earlier call; the later chain and guard calls mostly forward an address. Job
// queues live in one fixed table behind one mutex, and the guest object holds just an index into
// it, so a queue must be created before it is pushed to, waited on or counted. A push finishes
// within its own call, so a wait is a lookup and never sleeps.
#define PS3_HLE_LIBRARY "cellSpurs"

// ---- Job chains and job guards -----------------------------------------------------------
//
// The calls register chains and guards with the job-chain engine
// (spurs_jobchain.cpp), which walks each run on a thread of its own. The
// guest's job-chain record is never written.

namespace {

// The last field is the name address at +52, so 52 + 4 = 56 bytes must lie in guest memory before
// a handler touches the record.
constexpr uint32_t k_jc_attr_size = 56;

// A guest string for a log line: "-" for none, cut at 63 bytes or where
// guest memory ends.
const char* guest_name(uint32_t ea, char* buf, size_t cap) {
    size_t n = 0;
    // `n + 1 < cap` keeps one byte for the terminator, so `cap` must be at least 1. Each byte is
    // range-checked by itself because the string's length is unknown until its zero is found.
    for (; ea && n + 1 < cap && n < 63; n++) {
        // The sum is made in 64 bits, so a string near the top of the address space runs out of
        // range instead of wrapping to address 0.
        const uint8_t* c = vm_host_range((uint64_t)ea + n, 1);
        if (!c || !*c) break;
        buf[n] = (char)*c;
    }
    buf[n] = 0;
    // The result may point into `buf`, so it lives no longer than the caller's buffer. An empty
    // string also gives "-".
    return n ? buf : "-";
}

}  // namespace

uint64_t _cellSpursJobChainAttributeInitialize(uint64_t jm, uint64_t sdk, uint64_t attr_r, uint64_t entry_r,
                                               uint64_t desc_r, uint64_t grab_r, uint64_t prio_r, uint64_t cont_r) {
    const uint32_t attr = spurs_lo32(attr_r), entry = spurs_lo32(entry_r), prio = spurs_lo32(prio_r);
    // Both values keep their low 16 bits, the width of their fields in the record: a size of
    // 0x10080 is stored as 0x0080.
    const uint16_t desc = (uint16_t)desc_r, grab = (uint16_t)grab_r;
    uint8_t* a = attr ? vm_host_range(attr, k_jc_attr_size) : nullptr;
    if (!a) return CELL_SPURS_TASK_ERROR_NULL_POINTER;
    // This store covers the whole record, so it has to come before the field writes below.
    sync_lines_store(a, attr, nullptr, k_jc_attr_size);
    vm_hle_write32(attr + 0, spurs_lo32(jm));
    vm_hle_write32(attr + 4, spurs_lo32(sdk));
    vm_hle_write32(attr + 8, entry);
    vm_hle_write16(attr + 12, desc);
    vm_hle_write16(attr + 14, grab);
    // The priorities are optional: a null or unreachable address leaves +16 to +23 as the store
    // above left them and is not an error. They are single bytes, so a plain copy needs no
    // byte-order conversion.
    const uint8_t* p = prio ? vm_host_range(prio, 8) : nullptr;
    if (p) memcpy(a + 16, p, 8);
    vm_hle_write32(attr + 24, spurs_lo32(cont_r));
    printf("[cellSpurs] _JobChainAttributeInitialize(attr=0x%08X entry=0x%08X sizeDesc=%u maxGrab=%u maxCont=%u)\n",
           attr, entry, desc, grab, spurs_lo32(cont_r));
    return CELL_OK;
}

uint64_t cellSpursJobChainAttributeSetName(uint64_t attr_r, uint64_t name_r, uint64_t, uint64_t, uint64_t, uint64_t,
                                           uint64_t, uint64_t) {
    const uint32_t attr = spurs_lo32(attr_r);
    if (!attr || !vm_host_range(attr, k_jc_attr_size)) return CELL_SPURS_TASK_ERROR_NULL_POINTER;
    // Only the address is kept, not the text. Creation reads the string again through it, so the
    // guest must leave the string in place until then.
    vm_hle_write32(attr + 52, spurs_lo32(name_r));
    char name[64];
    printf("[cellSpurs] JobChainAttributeSetName(attr=0x%08X, \"%s\")\n", attr,
           guest_name(spurs_lo32(name_r), name, sizeof name));
    return CELL_OK;
}

uint64_t cellSpursCreateJobChainWithAttribute(uint64_t spurs, uint64_t chain_r, uint64_t attr_r, uint64_t, uint64_t,
                                              uint64_t, uint64_t, uint64_t) {
    const uint32_t chain = spurs_lo32(chain_r), attr = spurs_lo32(attr_r);
    const uint8_t* a = attr ? vm_host_range(attr, k_jc_attr_size) : nullptr;
    // The instance address is only tested for null; nothing else here uses it.
    if (!spurs_lo32(spurs) || !chain || !a) return CELL_SPURS_TASK_ERROR_NULL_POINTER;
    const uint32_t entry = spurs_rd32(a + 8), name_ea = spurs_rd32(a + 52);
    const uint16_t desc = spurs_rd16(a + 12), grab = spurs_rd16(a + 14);
    static std::atomic<uint32_t> s_calls{0};
    // The atomic increment gives each caller its own number, so the notice for call 4 prints once
    // even when threads create chains together.
    const uint32_t call = ++s_calls;
    if (call <= 3 && entry >= 1 && entry <= 0x0FFFFFFF) {
        // The header takes 63 characters, four row labels 36 and sixteen words 144: 243 in all, so
        // `n` stays below the buffer size and `sizeof line - n` cannot wrap.
        char line[512];
        int n = snprintf(line, sizeof line, "[cellSpurs] CreateJobChainWA jc=0x%08X attr=0x%08X raw:", chain, attr);
        // The dump covers 64 bytes, 8 more than the attribute, and so needs its own range check;
        // when that fails only the header prints.
        const uint8_t* raw = vm_host_range(attr, 64);
        for (uint32_t w = 0; raw && w < 16; w++) {
            if (w % 4 == 0) n += snprintf(line + n, sizeof line - n, "\n    +%02X:", w * 4);
            n += snprintf(line + n, sizeof line - n, " %08X", spurs_rd32(raw + 4 * w));
        }
        printf("%s\n", line);
        spurs_jc_dump("CreateJobChainWithAttribute", entry);
    } else if (call == 4) {
        printf("[cellSpurs] CreateJobChainWA raw dumps suppressed from here\n");
    }
    // Registration does not depend on the dump: an entry outside the dump's address range is still
    // passed on.
    spurs_jc_register(chain, entry, desc, grab, "CreateJobChainWithAttribute");
    char name[64];
    printf("[cellSpurs] CreateJobChainWithAttribute(jc=0x%08X entry=0x%08X sizeDesc=%u maxGrab=%u name=\"%s\")\n",
           chain, entry, desc, grab, guest_name(name_ea, name, sizeof name));
    fflush(stdout);
    return CELL_OK;
}

uint64_t cellSpursCreateJobChain(uint64_t, uint64_t chain_r, uint64_t entry_r, uint64_t desc_r, uint64_t grab_r,
                                 uint64_t, uint64_t cont_r, uint64_t auto_r) {
    const uint32_t chain = spurs_lo32(chain_r), entry = spurs_lo32(entry_r);
    // Only the chain address is checked. A null entry goes on to the engine, and merely skips the
    // dump below.
    if (!chain) return CELL_SPURS_TASK_ERROR_NULL_POINTER;
    const uint16_t desc = (uint16_t)desc_r, grab = (uint16_t)grab_r;
    static std::atomic<uint32_t> s_calls{0};
    if (++s_calls <= 3) {
        printf("[cellSpurs] CreateJobChain(jc=0x%08X entry=0x%08X sizeDesc=%u maxGrab=%u maxCont=%u autoReq=%u)\n",
               chain, entry, desc, grab, spurs_lo32(cont_r), spurs_lo32(auto_r));
        if (entry && entry < 0x10000000) spurs_jc_dump("CreateJobChain", entry);
    }
    spurs_jc_register(chain, entry, desc, grab, "CreateJobChain");
    fflush(stdout);
    return CELL_OK;
}

// Run and kick make the same engine call and differ only in the name passed with it. Both answer
// CELL_OK whatever the engine does with the address.
uint64_t cellSpursRunJobChain(uint64_t chain, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
    spurs_jc_start(spurs_lo32(chain), "RunJobChain");
    return CELL_OK;
}

uint64_t cellSpursKickJobChain(uint64_t chain, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
    spurs_jc_start(spurs_lo32(chain), "KickJobChain");
    return CELL_OK;
}

uint64_t cellSpursShutdownJobChain(uint64_t chain, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                   uint64_t) {
    static ps3_cap s_cap;
    if (ps3_cap_first(&s_cap, 8)) printf("[cellSpurs] ShutdownJobChain(jc=0x%08X)\n", spurs_lo32(chain));
    spurs_jc_shutdown(spurs_lo32(chain));
    return CELL_OK;
}

uint64_t cellSpursJoinJobChain(uint64_t chain, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
    static ps3_cap s_cap;
    if (ps3_cap_first(&s_cap, 8)) printf("[cellSpurs] JoinJobChain(jc=0x%08X)\n", spurs_lo32(chain));
    // Flushed before the join, so that the line is already visible if the join has to wait.
    fflush(stdout);
    spurs_jc_join(spurs_lo32(chain));
    return CELL_OK;
}

uint64_t cellSpursJobChainGetError(uint64_t chain, uint64_t out, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                   uint64_t) {
    static ps3_cap s_cap;
    if (ps3_cap_first(&s_cap, 8)) printf("[cellSpurs] JobChainGetError(jc=0x%08X)\n", spurs_lo32(chain));
    // The error reported is always 0, and a null `out` is accepted.
    if (spurs_lo32(out)) vm_hle_write32(spurs_lo32(out), 0);
    return CELL_OK;
}

uint64_t cellSpursJobGuardInitialize(uint64_t chain, uint64_t guard, uint64_t count, uint64_t, uint64_t auto_reset,
                                     uint64_t, uint64_t, uint64_t) {
    // The fourth argument is ignored. Unlike run and kick, the guard calls return the engine's own
    // result to the guest.
    return spurs_guard_init(spurs_lo32(chain), spurs_lo32(guard), spurs_lo32(count), spurs_lo32(auto_reset));
}

uint64_t cellSpursJobGuardNotify(uint64_t guard, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                 uint64_t) {
    return spurs_guard_notify(spurs_lo32(guard));
}

uint64_t cellSpursJobGuardReset(uint64_t guard, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
    return spurs_guard_reset(spurs_lo32(guard));
}

// ---- Job queues ---------------------------------------------------------------------------
//
// Bookkeeping only: a pushed job gets an id and is remembered in a ring of
// the last 256, but is never run. The attribute and the queue object hold
// host-order words that only these calls read.

namespace {

constexpr uint32_t k_job_queues = 16;
constexpr uint32_t k_job_ring = 256;
constexpr uint32_t k_jq_attr_size = 36;

// One table entry, reused after a destroy. Its fields are read and written under s_jq_lock.
struct spurs_job_queue {
    uint32_t in_use;
    uint32_t depth;
    // Raised and lowered within one push under the lock, so other calls see it as 0.
    uint32_t pending;
    // Starts at 1, because a wait treats id 0 as no job and unused ring places hold 0.
    uint32_t next_id;
    uint32_t pushes;
    uint32_t total;
    uint32_t ring[k_job_ring];
    // The place the next id goes, 0 to 255.
    uint32_t ring_at;
};

std::mutex s_jq_lock;
spurs_job_queue s_queues[k_job_queues];

// Copies the word without a byte swap and leaves `*out` untouched on failure. On a little-endian
// host index 3 lies in memory as 03 00 00 00, which the guest would read as 0x03000000.
bool host_word(uint32_t ea, uint32_t* out) {
    const uint8_t* p = ea ? vm_host_range(ea, 4) : nullptr;
    if (!p) return false;
    memcpy(out, p, 4);
    return true;
}

bool put_host_word(uint32_t ea, uint32_t v) {
    uint8_t* p = ea ? vm_host_range(ea, 4) : nullptr;
    if (!p) return false;
    memcpy(p, &v, 4);
    return true;
}

// Under the job-queue lock: the queue whose index the object at `obj`
// holds; null for a null or bad object and an unused queue.
spurs_job_queue* job_queue_of(uint32_t obj) {
    uint32_t index;
    // The order of the tests matters: the index comes from guest memory and must be below 16
    // before it may select an entry.
    if (!host_word(obj, &index) || index >= k_job_queues || !s_queues[index].in_use) return nullptr;
    return &s_queues[index];
}

uint64_t job_queue_push(uint32_t obj, uint32_t out) {
    std::lock_guard<std::mutex> g(s_jq_lock);
    spurs_job_queue* q = job_queue_of(obj);
    if (!q) return CELL_SPURS_JOB_ERROR_NOSYS;
    // As `pending` is 0 between pushes, this refuses a push only when the queue's depth is 0.
    if (q->pending >= q->depth) return CELL_SPURS_JOB_ERROR_NOEXEC;
    q->pending++;
    const uint32_t id = q->next_id++;
    q->pushes++;
    if (out) vm_hle_write32(out, id);
    q->ring[q->ring_at] = id;
    // The 257th push lands on place 0 again and drops id 1.
    q->ring_at = (q->ring_at + 1) % k_job_ring;
    q->total++;
    if (q->pending) q->pending--;
    return CELL_OK;
}

uint64_t job_queue_wait(uint32_t obj, uint32_t id, uint32_t missing) {
    std::lock_guard<std::mutex> g(s_jq_lock);
    spurs_job_queue* q = job_queue_of(obj);
    if (!q) return CELL_SPURS_JOB_ERROR_NOSYS;
    // Id 0 is ruled out first, since it would match the unused places of a ring that is not yet
    // full. Only the last 256 ids are found: after 300 pushes those are 45 to 300, and older ones
    // answer `missing`.
    if (id && q->total)
        for (uint32_t v : q->ring)
            if (v == id) return CELL_OK;
    return missing;
}

}  // namespace

uint64_t cellSpursJobQueueAttributeInitialize(uint64_t attr_r, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                              uint64_t, uint64_t) {
    uint8_t* a = spurs_lo32(attr_r) ? vm_host_range(spurs_lo32(attr_r), k_jq_attr_size) : nullptr;
    if (!a) return CELL_SPURS_JOB_ERROR_NOSYS;
    // The defaults are a depth of 64 and a grab of 1. Creation reads only the depth, from word 0.
    const uint32_t depth = 0x40, grab = 1;
    memset(a, 0, k_jq_attr_size);
    memcpy(a, &depth, 4);
    memcpy(a + 4, &grab, 4);
    memset(a + 8, 8, 8);
    return CELL_OK;
}

uint64_t cellSpursJobQueueAttributeSetMaxGrab(uint64_t attr, uint64_t n, uint64_t, uint64_t, uint64_t, uint64_t,
                                              uint64_t, uint64_t) {
    // The null test must come before the addition: a null attribute would otherwise become address
    // 4 and pass the null test in put_host_word.
    if (!spurs_lo32(attr) || !put_host_word(spurs_lo32(attr) + 4, spurs_lo32(n))) return CELL_SPURS_JOB_ERROR_NOSYS;
    return CELL_OK;
}

uint64_t cellSpursCreateJobQueue(uint64_t, uint64_t obj_r, uint64_t attr_r, uint64_t, uint64_t, uint64_t, uint64_t,
                                 uint64_t) {
    printf("[cellSpursJq] CreateJobQueue()\n");
    const uint32_t obj = spurs_lo32(obj_r);
    uint32_t depth, scratch;
    // The object's old word is read only to prove that the address is usable, so that storing the
    // index below cannot fail once an entry has been claimed.
    if (!host_word(spurs_lo32(attr_r), &depth) || !host_word(obj, &scratch)) return CELL_SPURS_JOB_ERROR_NOSYS;
    std::lock_guard<std::mutex> g(s_jq_lock);
    for (uint32_t i = 0; i < k_job_queues; i++) {
        spurs_job_queue& q = s_queues[i];
        if (q.in_use) continue;
        // Clears the previous queue's ring and counters, so that its ids cannot satisfy a wait on
        // the new one.
        memset(&q, 0, sizeof q);
        q.in_use = 1;
        q.depth = depth;
        q.next_id = 1;
        put_host_word(obj, i);
        return CELL_OK;
    }
    return CELL_SPURS_JOB_ERROR_NOMEM;
}

uint64_t cellSpursDestroyJobQueue(uint64_t obj, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                  uint64_t) {
    // This read serves the log line only, which shows 0 for an unreadable object. The lookup under
    // the lock decides whether there is a queue to destroy.
    uint32_t index = 0;
    host_word(spurs_lo32(obj), &index);
    printf("[cellSpursJq] DestroyJobQueue(%u)\n", index);
    std::lock_guard<std::mutex> g(s_jq_lock);
    spurs_job_queue* q = job_queue_of(spurs_lo32(obj));
    if (!q) return CELL_SPURS_JOB_ERROR_NOSYS;
    // The ring and counters stay as they are until the entry is claimed again.
    q->in_use = 0;
    return CELL_OK;
}

uint64_t cellSpursJobQueuePush(uint64_t obj, uint64_t, uint64_t, uint64_t, uint64_t out, uint64_t, uint64_t,
                               uint64_t) {
    // The id's address is the fifth argument here but the fourth in PushJob; otherwise the two
    // calls are the same.
    return job_queue_push(spurs_lo32(obj), spurs_lo32(out));
}

uint64_t cellSpursJobQueuePushJob(uint64_t obj, uint64_t, uint64_t, uint64_t out, uint64_t, uint64_t, uint64_t,
                                  uint64_t) {
    return job_queue_push(spurs_lo32(obj), spurs_lo32(out));
}

uint64_t cellSpursJobQueuePort2Create(uint64_t obj, uint64_t port, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                      uint64_t) {
    uint32_t index;
    // The index is copied without checking that it names a live queue; that test happens at each
    // push through the port.
    if (!host_word(spurs_lo32(obj), &index) || !put_host_word(spurs_lo32(port), index))
        return CELL_SPURS_JOB_ERROR_NOSYS;
    return CELL_OK;
}

uint64_t cellSpursJobQueuePort2PushSync(uint64_t port, uint64_t, uint64_t, uint64_t, uint64_t out, uint64_t,
                                        uint64_t, uint64_t) {
    // The port's word 0 is its queue's index, as the queue object's is.
    return job_queue_push(spurs_lo32(port), spurs_lo32(out));
}

// Port destruction, signals and semaphore acquisition answer CELL_OK and do
// nothing else: the default rows' answer.
PS3_HLE_DEFAULT(cellSpursJobQueuePort2Destroy)
PS3_HLE_DEFAULT(cellSpursJobQueueSendSignal)
PS3_HLE_DEFAULT(cellSpursJobQueueSemaphoreTryAcquire)

uint64_t cellSpursJobQueueWait(uint64_t obj, uint64_t id, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                               uint64_t) {
    // Wait and TryWait do the same lookup and differ only in the error for an id that is not in
    // the ring.
    return job_queue_wait(spurs_lo32(obj), spurs_lo32(id), CELL_SPURS_JOB_ERROR_NOENT);
}

uint64_t cellSpursJobQueueTryWait(uint64_t obj, uint64_t id, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                  uint64_t) {
    return job_queue_wait(spurs_lo32(obj), spurs_lo32(id), CELL_SPURS_JOB_ERROR_SRCH);
}

uint64_t cellSpursJobQueueGetCount(uint64_t obj, uint64_t out, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                   uint64_t) {
    uint32_t pending;
    {
        std::lock_guard<std::mutex> g(s_jq_lock);
        spurs_job_queue* q = job_queue_of(spurs_lo32(obj));
        // The output address is checked before the count is taken, so the write after the unlock
        // has a valid target.
        if (!q || !spurs_lo32(out) || !vm_host_range(spurs_lo32(out), 4)) return CELL_SPURS_JOB_ERROR_NOSYS;
        pending = q->pending;
    }
    vm_hle_write32(spurs_lo32(out), pending);
    return CELL_OK;
}
