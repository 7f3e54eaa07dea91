// lv2 SPU thread groups and threads, and the start of their host threads.
#include "runtime/spu/sys_spu_thread.h"

#include <pthread.h>
#include <time.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "runtime/core/cell_result.h"
#include "runtime/core/host_clock.h"
#include "runtime/core/switches.h"
#include "runtime/core/vm.h"
#include "runtime/core/vm_access.h"
#include "runtime/diag/ppu_call_diag.h"
#include "runtime/diag/vm_diag.h"
#include "runtime/lv2/lv2_objects.h"
#include "runtime/lv2/sys_event.h"
#include "runtime/lv2/sysPrxForUser.h"
#include "runtime/spu/spu_channels.h"
#include "runtime/spu/spu_context.h"
#include "runtime/spu/spu_driver.h"
#include "runtime/spu/spu_interp.h"
#include "runtime/spu/spu_lockline.h"
#include "runtime/spu/spu_mfc.h"
#include "runtime/spu/spu_raw.h"
#include "runtime/spu/spu_upper_hooks.h"
#include "runtime/spu/sys_spu.h"


namespace {

// ---- Upper layers --------------------------------------------------------------

void idle_translate(void*, const char*, char* dst, size_t cap) {
    if (cap) dst[0] = 0;
}
uint64_t idle_fingerprint(void*, const uint8_t*, uint64_t) { return 0; }
spu_fn idle_find(void*, uint64_t, int32_t* image) {
    if (image) *image = 0;
    return nullptr;
}
uint64_t idle_size(void*, const uint8_t*, uint64_t) { return 0; }
bool idle_load(void*, const uint8_t*, uint64_t, uint8_t*, uint32_t*) { return false; }
bool idle_job_read(void*, uint32_t, uint32_t, uint32_t, uint64_t*) { return false; }
uint32_t idle_port_queue(void*, uint32_t) { return 0; }

const spu_upper_hooks k_idle_upper = {nullptr,  idle_translate, idle_fingerprint, idle_find,
                                      idle_size, idle_load,     idle_job_read,    idle_port_queue};
const spu_upper_hooks* s_upper = &k_idle_upper;

// ---- Tables ------------------------------------------------------------------

struct spu_group_rec {
    uint32_t in_use;
    uint32_t id;
    uint32_t state;  // 0 created, 2 started, 3 ended
    int32_t priority;
    uint32_t count;
    uint32_t slot[SPU_GROUP_THREADS_MAX];
    uint32_t slots_set;  // bit i: slot[i] was given by thread initialise
    char name[32];
    int32_t exit_status;
    uint32_t cause;  // 1 group exit, 2 all threads exited, 4 terminated
    spu_group_links links;
};

struct spu_thread_rec {
    uint32_t in_use;
    uint32_t id;
    uint32_t group;
    uint32_t index;
    int32_t exit_status;
    uint32_t entry;
    uint32_t arg_ea;
    uint32_t spare;
    uint64_t arg[4];
    uint32_t image;
    spu_context* ctx;
    pthread_t host;
    pthread_mutex_t mu;
    pthread_cond_t cv;
    uint32_t done;
    uint32_t running;
    uint32_t joinable;  // a host thread was started and has not been joined
    spu_ppu_fallback_fn fallback;
    uint64_t fallback_user;
    spu_context* published;
    uint32_t pending_inmbox;
    uint8_t* own_ls;
    spu_thread_links links;
};

constexpr int32_t k_fault = -1;
constexpr uint32_t k_stop_thread_exit = 0x102;
constexpr uint32_t k_stop_group_exit = 0x101;
constexpr uint32_t k_elf_measure_max = 0x100000;

spu_group_rec s_spu_groups[SPU_MAX_GROUPS];
spu_thread_rec s_spu_threads[SPU_MAX_THREADS];
uint32_t s_spu_next_group_id = 0x1000;
uint32_t s_spu_next_thread_id = 0x2000;
uint32_t s_open_bump = SPU_OPEN_STAGE_BASE;
// Guards the published-context pointers against a stop request racing the
// end of a fallback run.
std::mutex s_publish_lock;

struct ppu_fallback_entry {
    uint32_t in_use;
    uint32_t entry;
    spu_ppu_fallback_fn fn;
    uint64_t user;
};
ppu_fallback_entry s_table[64];

uint32_t s_frame_work[64];

// Set while a fallback runs again on the thread that wrote its inbound word.
thread_local bool t_rerun_on_writer = false;

spu_group_rec* find_group(uint32_t id) {
    for (spu_group_rec& g : s_spu_groups)
        if (g.in_use && g.id == id) return &g;
    return nullptr;
}

spu_thread_rec* find_thread(uint32_t id) {
    for (spu_thread_rec& t : s_spu_threads)
        if (t.in_use && t.id == id) return &t;
    return nullptr;
}

// The group's thread in slot i, or null when the slot was never set or no
// longer names one of its live threads.
spu_thread_rec* group_thread(const spu_group_rec* g, uint32_t i) {
    if (i >= SPU_GROUP_THREADS_MAX || !(g->slots_set & (1u << i))) return nullptr;
    spu_thread_rec* t = &s_spu_threads[g->slot[i]];
    return t->in_use && t->group == g->id ? t : nullptr;
}

uint32_t group_slots(const spu_group_rec* g) {
    return g->count < SPU_GROUP_THREADS_MAX ? g->count : SPU_GROUP_THREADS_MAX;
}

int64_t fault(ppu_context* ctx) {
    ctx->gpr[3] = (uint64_t)(int64_t)k_fault;
    return (int64_t)k_fault;
}

int64_t result(ppu_context* ctx, uint32_t code) {
    int64_t r = (int64_t)(int32_t)code;
    ctx->gpr[3] = (uint64_t)r;
    return r;
}

uint32_t rd32(uint32_t ea) {
    uint32_t raw = 0;
    if (!vm_copy_from_guest(&raw, ea, 4)) return 0;
    return vm_bswap32(raw);
}

uint64_t rd64(uint32_t ea) {
    uint64_t raw = 0;
    if (!vm_copy_from_guest(&raw, ea, 8)) return 0;
    return vm_bswap64(raw);
}

void read_args(uint32_t ea, uint64_t arg[4]) {
    for (int i = 0; i < 4; i++) arg[i] = ea ? rd64(ea + 8 * i) : 0;
}

// Copies guest [src, src + len) into `dst`, only as far as guest memory
// reaches; the rest of `dst` is left alone.
void copy_guest_part(uint8_t* dst, uint32_t src, uint32_t len) {
    uint64_t limit = vm_limit();
    if (src >= limit) return;
    uint64_t n = limit - src < len ? limit - src : len;
    if (n && !vm_copy_from_guest(dst, src, n)) {
        // Not wholly accessible: take nothing rather than a torn copy.
        return;
    }
}

// One entry of an image's segment array, its length cut at the LS end.
struct image_segment {
    int32_t type;
    uint32_t lsa;
    uint32_t len;
    uint32_t v16;  // source or fill value
    uint32_t v20;  // source again
};

bool read_segment(uint32_t segs, uint32_t i, image_segment* sg) {
    uint32_t at = segs + 24u * i;
    if (!vm_range_ok(at, 24)) return false;
    sg->type = (int32_t)rd32(at);
    sg->lsa = rd32(at + 4) & 0x3FFFF;
    uint32_t size = rd32(at + 8);
    sg->len = size < SPU_LS_SIZE - sg->lsa ? size : SPU_LS_SIZE - sg->lsa;
    sg->v16 = rd32(at + 16);
    sg->v20 = rd32(at + 20);
    return true;
}

// The LS in use by a thread: its context's, else its own (made on demand).
uint8_t* thread_ls(spu_thread_rec* t) {
    if (t->ctx) return t->ctx->ls;
    if (!t->own_ls) t->own_ls = (uint8_t*)calloc(1, SPU_LS_SIZE);
    return t->own_ls;
}

// ---- The image's source ELF ------------------------------------------------------

struct elf_view {
    const uint8_t* bytes;
    uint64_t size;
};

elf_view image_elf(uint32_t image) {
    uint32_t src = ps3_spu_image_source_ea(image);
    if (!src || src >= vm_limit()) return {nullptr, 0};
    uint64_t room = vm_limit() - src;
    uint64_t limit = room < k_elf_measure_max ? room : k_elf_measure_max;
    const uint8_t* p = vm_host_range(src, limit);
    if (!p) return {nullptr, 0};
    return {p, s_upper->elf_image_size(s_upper->user, p, limit)};
}

uint64_t elf_fingerprint(const elf_view& e) {
    return e.size ? s_upper->fingerprint(s_upper->user, e.bytes, e.size) : 0;
}

// ---- Host threads ------------------------------------------------------------

size_t host_stack_size(void) {
    return PS3_SWITCH("SPU_HOST_STACK_BIG") ? (size_t)0x20000000 : (size_t)0x1000000;
}

}  // namespace

int spu_spawn_host_thread(pthread_t* handle, void* (*body)(void*), void* arg) {
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) == 0) {
        int rc = -1;
        if (pthread_attr_setstacksize(&attr, host_stack_size()) == 0) rc = pthread_create(handle, &attr, body, arg);
        pthread_attr_destroy(&attr);
        if (rc == 0) return 0;
    }
    return pthread_create(handle, nullptr, body, arg);
}

timespec spu_host_deadline_in(uint32_t ms) {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    ts.tv_sec += ms / 1000;
    ts.tv_nsec += (long)(ms % 1000) * 1000000L;
    if (ts.tv_nsec >= 1000000000L) {
        ts.tv_sec++;
        ts.tv_nsec -= 1000000000L;
    }
    return ts;
}

namespace {

void mark_ended(spu_thread_rec* t) {
    pthread_mutex_lock(&t->mu);
    t->running = 0;
    t->done = 1;
    pthread_cond_broadcast(&t->cv);
    pthread_mutex_unlock(&t->mu);
}

bool is_running(spu_thread_rec* t) {
    if (!t->joinable) return false;
    pthread_mutex_lock(&t->mu);
    bool r = t->running != 0;
    pthread_mutex_unlock(&t->mu);
    return r;
}

void request_stop(spu_thread_rec* t) {
    if (!t->joinable) return;
    std::lock_guard<std::mutex> lock(s_publish_lock);
    if (t->ctx) spu_request_stop(t->ctx);
    if (t->published) spu_request_stop(t->published);
}

// Waits for the host thread to end (until `deadline` when given) and joins
// it; false when it did not end in time. Each host thread is joined once.
bool join_host(spu_thread_rec* t, const timespec* deadline) {
    if (!t->joinable) return true;
    pthread_mutex_lock(&t->mu);
    while (!t->done) {
        if (!deadline) {
            pthread_cond_wait(&t->cv, &t->mu);
        } else if (pthread_cond_timedwait(&t->cv, &t->mu, deadline) == ETIMEDOUT) {
            break;
        }
    }
    bool done = t->done != 0;
    pthread_mutex_unlock(&t->mu);
    if (!done) return false;
    pthread_join(t->host, nullptr);
    pthread_mutex_destroy(&t->mu);
    pthread_cond_destroy(&t->cv);
    t->joinable = 0;
    return true;
}

void* exec_thread_proc(void* arg) {
    spu_thread_rec* t = (spu_thread_rec*)arg;
    fprintf(stderr, "[HOSTTID] spu_exec=%lu\n", (unsigned long)pthread_self());
    spu_run_result r{};
    spu_lifted_thread_run(t->ctx, &r);
    t->exit_status = r.thread_status;
    if (r.group_exit) {
        if (spu_group_rec* g = find_group(t->group)) {
            g->exit_status = r.group_status;
            g->cause = 1;
        }
    }
    mark_ended(t);
    return nullptr;
}

void* fallback_thread_proc(void* arg) {
    spu_thread_rec* t = (spu_thread_rec*)arg;
    fprintf(stderr, "[HOSTTID] spu_fallback=%lu\n", (unsigned long)pthread_self());
    uint32_t rc = t->fallback ? t->fallback(t->id, t->arg_ea, t->spare, t->fallback_user) : 0;
    t->exit_status = (int32_t)rc;
    if (PS3_SWITCH("RD_SPU_DONE_EVENT") && t->links.default_queue) {
        sys_event_queue_push_by_id(t->links.default_queue, (uint64_t)t->id << 32 | 2, rc, 0, 0);
        fprintf(stderr, "[SPU-DONE-EVT] tid=0x%X rc=0x%X -> queue=%u\n", t->id, rc, t->links.default_queue);
    }
    mark_ended(t);
    return nullptr;
}

void prepare_host(spu_thread_rec* t) {
    pthread_mutex_init(&t->mu, nullptr);
    pthread_cond_init(&t->cv, nullptr);
    t->done = 0;
    t->running = 1;
}

bool start_host(spu_thread_rec* t, void* (*body)(void*)) {
    if (spu_spawn_host_thread(&t->host, body, t) != 0) {
        fprintf(stderr, "[SPU] group_start tid=0x%X: no host thread could be created\n", t->id);
        pthread_mutex_destroy(&t->mu);
        pthread_cond_destroy(&t->cv);
        t->running = 0;
        t->done = 1;
        return false;
    }
    t->joinable = 1;
    return true;
}

void end_group_now(spu_group_rec* g) {
    g->state = 3;
    g->exit_status = 0;
    g->cause = 2;
}

// ---- Argument registers ---------------------------------------------------------

// A 64-bit argument in a register: high word in lane 0, low in lane 1.
void set_arg_reg(spu_context* ctx, int r, uint64_t v) {
    ctx->gpr[r][0] = (uint32_t)(v >> 32);
    ctx->gpr[r][1] = (uint32_t)v;
}

// The job runner's order: the low word in lane 0.
void set_job_arg_reg(spu_context* ctx, int r, uint64_t v) {
    ctx->gpr[r][0] = (uint32_t)v;
    ctx->gpr[r][1] = (uint32_t)(v >> 32);
}

void deliver_out_word(spu_context* ctx, uint32_t group, uint32_t spu) {
    if (ctx->out_intr_mbox.count == 0 && ctx->out_mbox.count > 0 && g_spu_out_mbox_hook) {
        uint32_t word = spu_ring_pop(&ctx->out_mbox);
        g_spu_out_mbox_hook(group, spu, 1, word);
    }
}

// What a context holds beyond its own bytes, given back when its run ends.
void release_ctx(spu_context* ctx) {
    spu_mfc_release(ctx);
    spu_coh_unregister(ctx);
    spu_ch_release(ctx);
}

void publish(uint32_t tid, spu_context* ctx) {
    std::lock_guard<std::mutex> lock(s_publish_lock);
    if (spu_thread_rec* t = find_thread(tid)) t->published = ctx;
}

int images_at_entry(uint32_t entry);

}  // namespace

void spu_upper_hooks_install(const spu_upper_hooks* hooks) { s_upper = hooks ? hooks : &k_idle_upper; }
const spu_upper_hooks* spu_upper(void) { return s_upper; }

// ---- Generated-code threads ----------------------------------------------------------

void spu_lifted_thread_setup(spu_context* ctx, const spu_start_record* start) {
    spu_ch_release(ctx);  // the previous run's, before the slots are cleared
    memset(ctx, 0, sizeof *ctx);
    ctx->ls_ptr = ctx->ls;
    ctx->spu_id = start->thread_id;
    ctx->group_id = start->group_id;
    ctx->status = 0;
    ctx->pc = start->entry & 0x3FFFF;
    int32_t image = start->image_id > 0 ? start->image_id : spu_image_of_function(ctx->pc);
    ctx->image_id = image < 0 ? 0 : image;
    uint32_t img = start->image;
    uint32_t segs = img ? rd32(img + 8) : 0;
    int32_t n = img ? (int32_t)rd32(img + 12) : 0;
    for (int32_t i = 0; segs && i < n; i++) {
        image_segment sg;
        if (!read_segment(segs, (uint32_t)i, &sg)) break;
        uint32_t value = sg.v16 ? sg.v16 : sg.v20;
        if (sg.type == 2) memset(ctx->ls + sg.lsa, (uint8_t)value, sg.len);
        else if (sg.type == 1 && value) copy_guest_part(ctx->ls + sg.lsa, value, sg.len);
    }
    for (int r = 0; r < 4; r++) set_arg_reg(ctx, 3 + r, start->arg[r]);
}

void spu_lifted_thread_run(spu_context* ctx, spu_run_result* res) {
    *res = {};
    if (!ctx) return;
    fprintf(stderr, "[SPU] tid=0x%X RUNNING lifted image entry=0x%05X (image %d)\n", ctx->spu_id, ctx->pc,
            ctx->image_id);
    ctx->status = 1;
    spu_run_with_halt(spu_indirect_branch, ctx);
    bool word = ctx->out_mbox.count > 0;
    if (ctx->status == 2 && ctx->stop_code == k_stop_thread_exit && word) {
        res->thread_status = (int32_t)ctx->out_mbox.head;
        ctx->out_mbox.count = 0;
    } else if (ctx->status == 2 && ctx->stop_code == k_stop_group_exit && word) {
        res->group_exit = 1;
        res->group_status = (int32_t)ctx->out_mbox.head;
        ctx->out_mbox.count = 0;
    } else {
        res->fault = 1;
    }
    fprintf(stderr, "[SPU] tid=0x%X stopped (status=0x%X pc=0x%05X code=0x%X) -> status=%d%s%s\n", ctx->spu_id,
            (uint32_t)ctx->status, ctx->pc, ctx->stop_code, res->thread_status, res->group_exit ? " group-exit" : "",
            res->fault ? " FAULT" : "");
    spu_coh_unregister(ctx);
    spu_mfc_release(ctx);
}

// ---- PPU fallbacks --------------------------------------------------------------------

int spu_register_ppu_fallback(uint32_t entry, spu_ppu_fallback_fn fn, uint64_t user) {
    if (!fn) return spu_unregister_ppu_fallback(entry);
    for (ppu_fallback_entry& e : s_table) {
        if (e.in_use && e.entry == entry) {
            e.fn = fn;
            e.user = user;
            return 0;
        }
    }
    for (ppu_fallback_entry& e : s_table) {
        if (!e.in_use) {
            e = {1, entry, fn, user};
            return 0;
        }
    }
    return -1;
}

int spu_unregister_ppu_fallback(uint32_t entry) {
    for (ppu_fallback_entry& e : s_table) {
        if (e.in_use && e.entry == entry) {
            e = {};
            return 1;
        }
    }
    return 0;
}

spu_ppu_fallback_fn spu_lookup_ppu_fallback(uint32_t entry, uint64_t* user) {
    for (const ppu_fallback_entry& e : s_table) {
        if (e.in_use && e.entry == entry) {
            if (user) *user = e.user;
            return e.fn;
        }
    }
    if (user) *user = 0;
    return nullptr;
}

// ---- Runners --------------------------------------------------------------------------

uint32_t spu_run_lifted_thread_job(spu_fn entry, uint8_t* ls, uint32_t arg_ea, int32_t image,
                                   const spu_job_record* record) {
    if (!entry) return 0xFFFFFFFFu;
    spu_context ctx;
    memset(&ctx, 0, sizeof ctx);
    ctx.ls_ptr = ctx.ls;
    ctx.image_id = image;
    if (record) {
        ctx.spu_id = record->thread_id;
        ctx.group_id = record->group_id;
        ctx.halt_on_empty_inbox = record->halt_on_empty_inbox;
        if (record->inbound_word) spu_ring_push(&ctx.in_mbox, record->inbound_word);
        if (record->thread_id) publish(record->thread_id, &ctx);
    }
    ctx.gpr[1][0] = 0x3FFF0;
    if (ls) memcpy(ctx.ls, ls, SPU_LS_SIZE);
    if (record && arg_ea && vm_range_ok(arg_ea, 32)) {
        for (int r = 0; r < 4; r++) set_job_arg_reg(&ctx, 3 + r, rd64(arg_ea + 8u * r));
    } else {
        ctx.gpr[3][0] = arg_ea;
    }
    spu_run_with_halt(entry, &ctx);
    if (record && PS3_SWITCH("SPU_WORKER_TRACE"))
        fprintf(stderr,
                "[worker] spu=0x%X halted=%d steps=%llu status=0x%X pc=0x%05X inmbox(n=%u) outmbox(n=%u v=0x%08X) "
                "outintr(n=%u v=0x%08X)\n",
                ctx.spu_id, ctx.status == 2 || ctx.status == 4, (unsigned long long)ctx.dispatch_count,
                (uint32_t)ctx.status, ctx.pc & 0x3FFFF, ctx.in_mbox.count, ctx.out_mbox.count, ctx.out_mbox.head,
                ctx.out_intr_mbox.count, ctx.out_intr_mbox.head);
    if (record) {
        deliver_out_word(&ctx, record->group_id, record->thread_id);
        if (record->thread_id) publish(record->thread_id, nullptr);
    }
    release_ctx(&ctx);
    if (ls) memcpy(ls, ctx.ls, SPU_LS_SIZE);
    return 0;
}

uint32_t spu_run_interp_job(uint8_t* ls, uint32_t entry, uint32_t arg_ea, uint32_t tid, uint32_t group,
                            uint32_t inbound_word) {
    spu_context ctx;
    memset(&ctx, 0, sizeof ctx);
    ctx.ls_ptr = ctx.ls;
    if (inbound_word) spu_ring_push(&ctx.in_mbox, inbound_word);
    ctx.spu_id = tid;
    ctx.group_id = group;
    ctx.image_id = -1;
    ctx.gpr[1][0] = 0x3FFF0;
    if (ls) memcpy(ctx.ls, ls, SPU_LS_SIZE);
    // An lv2 thread's arguments, in the same order as its generated code
    // gets them.
    if (arg_ea && vm_range_ok(arg_ea, 32)) {
        for (int r = 0; r < 4; r++) set_arg_reg(&ctx, 3 + r, rd64(arg_ea + 8u * r));
    } else {
        ctx.gpr[3][0] = arg_ea;
    }
    if (tid) publish(tid, &ctx);
    spu_interp_run(&ctx, entry & 0x3FFFF);
    if (tid) publish(tid, nullptr);
    deliver_out_word(&ctx, group, tid);
    if (ls) memcpy(ls, ctx.ls, SPU_LS_SIZE);
    release_ctx(&ctx);
    return ctx.stop_code;
}

uint32_t spu_load_image_to_ls(uint32_t image, uint8_t* ls) {
    if (!image || !ls || !vm_range_ok(image, 16)) return 0;
    uint32_t entry = rd32(image + 4);
    uint32_t segs = rd32(image + 8);
    int32_t n = (int32_t)rd32(image + 12);
    if (n > 64) n = 64;
    for (int32_t i = 0; segs && i < n; i++) {
        image_segment sg;
        if (!read_segment(segs, (uint32_t)i, &sg)) break;
        if (sg.type == 1 && sg.v20) copy_guest_part(ls + sg.lsa, sg.v20, sg.len);
        else if (sg.type == 2) memset(ls + sg.lsa, 0, sg.len);
    }
    return entry;
}

uint32_t spu_interp_fallback(uint32_t tid, uint32_t arg_ea, uint32_t, uint64_t) {
    spu_thread_rec* t = find_thread(tid);
    if (!t) return 0xFFFFFFFFu;
    uint8_t* ls = thread_ls(t);
    if (!ls) return 0xFFFFFFFFu;
    uint32_t entry = spu_load_image_to_ls(t->image, ls);
    if (PS3_SWITCH("SPU_ARGS_DUMP")) {
        fprintf(stderr, "[SPU-ARGS] tid=0x%X args@0x%08X:", tid, arg_ea);
        for (uint32_t i = 0; i < 8; i++) fprintf(stderr, " %08X", rd32(arg_ea + 4 * i));
        fprintf(stderr, "\n");
    }
    fprintf(stderr, "[SPU-INTERP] tid=0x%X entry=0x%05X img=0x%08X args=0x%08X -> interpreting\n", tid, entry,
            t->image, arg_ea);
    uint32_t stop = spu_run_interp_job(ls, entry, arg_ea, tid, t->group, 0);
    fprintf(stderr, "[SPU-INTERP] tid=0x%X done (stop=0x%X, %llu insns, last pc=0x%05X)\n", tid, stop,
            (unsigned long long)g_spu_interp_steps, g_spu_interp_last_pc);
    return stop;
}

uint32_t spu_registry_fallback(uint32_t tid, uint32_t arg_ea, uint32_t, uint64_t fingerprint) {
    int32_t image = 0;
    spu_fn entry = s_upper->workload_find_img(s_upper->user, fingerprint, &image);
    spu_thread_rec* t = find_thread(tid);
    if (!entry || !t) return 0xFFFFFFFFu;
    g_spu_force_ch_block = 1;
    spu_job_record rec = {spu_thread_take_pending_inmbox(tid), t_rerun_on_writer ? 1u : 0u, tid, t->group};
    return spu_run_lifted_thread_job(entry, thread_ls(t), arg_ea, image, &rec);
}

uint32_t spu_lifted_fallback(uint32_t tid, uint32_t arg_ea, uint32_t, uint64_t fn) {
    return spu_run_lifted_thread_job((spu_fn)(uintptr_t)fn, spu_thread_get_local_store(tid), arg_ea, 0, nullptr);
}

// ---- Accessors --------------------------------------------------------------------------

uint8_t* spu_thread_get_local_store(uint32_t tid) {
    spu_thread_rec* t = find_thread(tid);
    return t ? thread_ls(t) : nullptr;
}

uint32_t spu_thread_local_store_size(void) { return SPU_LS_SIZE; }

uint32_t spu_thread_get_group_id(uint32_t tid) {
    spu_thread_rec* t = find_thread(tid);
    return t ? t->group : 0;
}

void spu_thread_publish_ctx(uint32_t tid, spu_context* ctx) { publish(tid, ctx); }

uint32_t spu_thread_take_pending_inmbox(uint32_t tid) {
    spu_thread_rec* t = find_thread(tid);
    if (!t) return 0;
    uint32_t w = t->pending_inmbox;
    t->pending_inmbox = 0;
    return w;
}

void spu_thread_set_default_queue(uint32_t tid, uint32_t queue, uint32_t port) {
    if (spu_thread_rec* t = find_thread(tid)) {
        t->links.default_queue = queue;
        t->links.default_port = port;
    }
}

spu_thread_links* spu_thread_links_of(uint32_t tid) {
    spu_thread_rec* t = find_thread(tid);
    return t ? &t->links : nullptr;
}

spu_group_links* spu_group_links_of(uint32_t gid) {
    spu_group_rec* g = find_group(gid);
    return g ? &g->links : nullptr;
}

int spu_thread_with_target(uint32_t tid, int (*fn)(spu_context*, void*), void* user) {
    std::lock_guard<std::mutex> lock(s_publish_lock);
    spu_thread_rec* t = find_thread(tid);
    if (!t) return -1;
    spu_context* target = t->published ? t->published : t->ctx;
    return target ? fn(target, user) : 0;
}

int spu_thread_keep_inbound(uint32_t tid, uint32_t word) {
    spu_thread_rec* t = find_thread(tid);
    if (!t) return -1;
    t->pending_inmbox = word;
    if (!t->fallback) return 0;
    const bool outer = t_rerun_on_writer;
    t_rerun_on_writer = true;
    uint32_t rc = t->fallback(t->id, t->arg_ea, t->spare, t->fallback_user);
    t_rerun_on_writer = outer;
    t->exit_status = (int32_t)rc;
    return 1;
}

uint32_t spu_threads_live(void) {
    uint32_t n = 0;
    for (const spu_thread_rec& t : s_spu_threads) n += t.joinable ? 1 : 0;
    return n;
}

uint32_t spu_threads_shutdown(uint32_t timeout_ms) {
    for (spu_thread_rec& t : s_spu_threads) request_stop(&t);
    timespec deadline = spu_host_deadline_in(timeout_ms);
    uint32_t left = 0;
    for (spu_thread_rec& t : s_spu_threads) {
        if (!join_host(&t, &deadline)) {
            fprintf(stderr, "[SPU] shutdown: tid=0x%X (group 0x%X) did not end within %u ms\n", t.id, t.group,
                    timeout_ms);
            left++;
        }
    }
    return left;
}

// ---- Event-queue re-run --------------------------------------------------------------------

namespace {

// The re-run traces: SPU_WORKDESC_DUMP, SPU_WORKDESC_HDR, SPU_SEED_DBG and
// SPU_SPEED, each with its own line cap.
enum { k_trace_workdesc, k_trace_workhdr, k_trace_seed, k_trace_speed };
uint32_t s_rerun_trace_lines[4];

bool rerun_trace_take(int which, uint32_t cap) {
    return __atomic_fetch_add(&s_rerun_trace_lines[which], 1, __ATOMIC_RELAXED) < cap;
}

float guest_float(uint32_t ea) {
    const uint32_t w = vm_read32(ea);
    float f;
    memcpy(&f, &w, sizeof f);
    return f;
}

void rerun_trace_before(const spu_thread_rec* t, uint32_t work, uint32_t entry, uint32_t seed) {
    if (PS3_SWITCH("SPU_WORKDESC_DUMP") && rerun_trace_take(k_trace_workdesc, 3)) {
        fprintf(stderr, "[WORKDESC] tid=0x%X ea=0x%08X:%c", t->id, work, '\n');
        for (uint32_t a = work; a < work + 256; a += 16)
            fprintf(stderr, "  +0x%02X %08X %08X %08X %08X\n", a - work, vm_read32(a), vm_read32(a + 4),
                    vm_read32(a + 8), vm_read32(a + 12));
    }
    if (PS3_SWITCH("SPU_WORKDESC_HDR") && rerun_trace_take(k_trace_workhdr, 40))
        fprintf(stderr, "[WORKHDR] tid=0x%X ea=0x%08X w0=%u w1=%u f2=%g f3=%g%c", t->id, work, vm_read32(work),
                vm_read32(work + 4), (double)guest_float(work + 8), (double)guest_float(work + 12), '\n');
    if (PS3_SWITCH("SPU_SEED_DBG") && rerun_trace_take(k_trace_seed, 12))
        fprintf(stderr, "[SPU-SEED] tid=0x%X entry=0x%05X args=0x%08X seed=0x%08X%c", t->id, entry, t->arg_ea, seed,
                '\n');
}

double monotonic_seconds() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (double)ts.tv_sec + (double)ts.tv_nsec * 1e-9;
}

}  // namespace

int spu_dispatch_frame_by_queue(uint32_t queue, uint32_t work) {
    if (!PS3_SWITCH("RD_SPU_INTERP")) return 0;
    if (queue < 64) {
        if (work) s_frame_work[queue] = work;
        else work = s_frame_work[queue];
    }
    spu_thread_rec* t = nullptr;
    for (spu_thread_rec& c : s_spu_threads) {
        if (c.in_use && queue && c.links.default_queue == queue && c.image) {
            t = &c;
            break;
        }
    }
    if (!t) return 0;
    uint8_t* ls = thread_ls(t);
    if (!ls) return 0;
    uint32_t entry = spu_load_image_to_ls(t->image, ls);
    fprintf(stderr, "[SPU-FRAME] tid=0x%X q=%u work=0x%08X -> re-run\n", t->id, queue, work);
    const uint32_t seed = PS3_SWITCH("RD_SPU_FRAME_MBOX") ? work : 0;
    rerun_trace_before(t, work, entry, seed);
    const double began = monotonic_seconds();
    uint32_t stop = spu_run_interp_job(ls, entry, t->arg_ea, t->id, t->group, seed);
    if (PS3_SWITCH("SPU_SPEED") && rerun_trace_take(k_trace_speed, 20)) {
        const double secs = monotonic_seconds() - began;
        fprintf(stderr, "[spu-speed] tid=0x%X %llu insns in %.3f s = %.1f M/s%c", t->id,
                (unsigned long long)g_spu_interp_steps, secs,
                secs > 0 ? (double)g_spu_interp_steps / secs / 1e6 : 0.0, '\n');
    }
    fprintf(stderr, "[SPU-FRAME] tid=0x%X done (stop=0x%X, %llu insns, last pc=0x%05X)\n", t->id, stop,
            (unsigned long long)g_spu_interp_steps, g_spu_interp_last_pc);
    return 1;
}

// ---- System calls ---------------------------------------------------------------------------

int64_t sys_spu_image_import_handler(ppu_context* ctx) {
    uint32_t img = (uint32_t)ctx->gpr[3], src = (uint32_t)ctx->gpr[4];
    if (!img || !src || !vm_range_ok(img, 16)) {
        if (img) vm_zero_guest(img, 16);
        return result(ctx, CELL_EFAULT);
    }
    uint32_t entry = 0, n = 0;
    if (!ps3_spu_image_build(img, src, &entry, &n)) {
        vm_zero_guest(img, 16);
        fprintf(stderr, "[SPU] image_import img=0x%08X src=0x%08X -- not an ELF\n", img, src);
        return result(ctx, CELL_ENOEXEC);
    }
    fprintf(stderr, "[SPU] image_import img=0x%08X src=0x%08X -> entry=0x%05X nsegs=%d\n", img, src, entry, (int)n);
    spu_raw_note_image(src, entry);
    return result(ctx, CELL_OK);
}

int64_t sys_spu_image_open_handler(ppu_context* ctx) {
    uint32_t img = (uint32_t)ctx->gpr[3], path_ea = (uint32_t)ctx->gpr[4];
    if (img && vm_range_ok(img, 16)) {
        vm_zero_guest(img, 16);
        vm_write32(img, 1);
    }
    if (!path_ea) {
        fprintf(stderr, "[SPU] image_open img=0x%08X path=NULL -- empty image\n", img);
        return result(ctx, CELL_EFAULT);
    }
    char guest[1024] = {};
    for (uint32_t i = 0; i + 1 < sizeof guest; i++) {
        uint8_t c = 0;
        if (!vm_copy_from_guest(&c, (uint64_t)path_ea + i, 1)) return result(ctx, CELL_EFAULT);
        if (!c) break;
        guest[i] = (char)c;
    }
    char host[1024] = {};
    s_upper->translate_path(s_upper->user, guest, host, sizeof host);
    FILE* f = host[0] ? fopen(host, "rb") : nullptr;
    if (!f) {
        fprintf(stderr, "[SPU] image_open img=0x%08X path='%s' (host: %s) -- open failed\n", img, guest, host);
        return result(ctx, CELL_ENOENT);
    }
    long size = -1;
    if (fseek(f, 0, SEEK_END) == 0) size = ftell(f);
    if (size < 1 || size > 0x100000) {
        fclose(f);
        fprintf(stderr, "[SPU] image_open img=0x%08X path='%s' -- implausible size %ld\n", img, guest, size);
        return result(ctx, CELL_ENOEXEC);
    }
    rewind(f);
    uint32_t at = (s_open_bump + 127u) & ~127u;
    if ((uint64_t)at + (uint64_t)size > SPU_OPEN_STAGE_END) at = SPU_OPEN_STAGE_BASE;
    uint8_t* dst = vm_host_range(at, (uint64_t)size);
    size_t got = dst ? fread(dst, 1, (size_t)size, f) : 0;
    fclose(f);
    if (got != (size_t)size) {
        fprintf(stderr, "[SPU] image_open img=0x%08X path='%s' -- short read (%zu of %ld)\n", img, guest, got, size);
        return result(ctx, CELL_ENOEXEC);
    }
    s_open_bump = at + (uint32_t)size;
    fprintf(stderr, "[SPU] image_open img=0x%08X path='%s' staged %ld bytes at 0x%08X\n", img, guest, size, at);
    uint64_t r4 = ctx->gpr[4], r5 = ctx->gpr[5];
    ctx->gpr[4] = at;
    ctx->gpr[5] = 1;
    int64_t rc = sys_spu_image_import_handler(ctx);
    ctx->gpr[4] = r4;
    ctx->gpr[5] = r5;
    return rc;
}

int64_t sys_spu_thread_get_exit_status_handler(ppu_context* ctx) {
    spu_thread_rec* t = find_thread((uint32_t)ctx->gpr[3]);
    if (!t) return result(ctx, CELL_ESRCH);
    if (is_running(t)) return result(ctx, CELL_ENOSYS);
    uint32_t status_ea = (uint32_t)ctx->gpr[4];
    if (status_ea && !vm_put32(status_ea, (uint32_t)t->exit_status)) return result(ctx, CELL_EFAULT);
    return result(ctx, CELL_OK);
}

int64_t sys_spu_thread_set_argument_handler(ppu_context* ctx) {
    uint32_t tid = (uint32_t)ctx->gpr[3], arg = (uint32_t)ctx->gpr[4];
    if (spu_thread_rec* t = find_thread(tid)) {
        t->arg_ea = arg;
        read_args(arg, t->arg);
    }
    fprintf(stderr, "[SPU] thread_set_argument tid=0x%X arg=0x%08X\n", tid, arg);
    return result(ctx, CELL_OK);
}

int64_t sys_spu_initialize_handler(ppu_context* ctx) {
    fprintf(stderr, "[SPU] initialize(nspu=%u, nrawspu=%u)\n", (uint32_t)ctx->gpr[3], (uint32_t)ctx->gpr[4]);
    return result(ctx, CELL_OK);
}

int64_t sys_spu_thread_group_create_handler(ppu_context* ctx) {
    uint32_t id_ea = (uint32_t)ctx->gpr[3], num = (uint32_t)ctx->gpr[4], attr = (uint32_t)ctx->gpr[6];
    int32_t prio = (int32_t)ctx->gpr[5];
    fprintf(stderr, "[SPU] thread_group_create(num=%u prio=%d)\n", num, prio);
    spu_group_rec* g = nullptr;
    for (spu_group_rec& c : s_spu_groups) {
        if (!c.in_use) {
            g = &c;
            break;
        }
    }
    if (!g) {
        fprintf(stderr, "[SPU] group_create: out of groups\n");
        return fault(ctx);
    }
    memset(g, 0, sizeof *g);
    g->in_use = 1;
    g->id = s_spu_next_group_id++;
    g->priority = prio;
    g->count = num < SPU_GROUP_THREADS_MAX ? num : SPU_GROUP_THREADS_MAX;
    g->cause = 2;
    uint32_t type = 0;
    if (attr && vm_range_ok(attr, 12)) {
        uint32_t name_size = rd32(attr), name_ea = rd32(attr + 4);
        type = rd32(attr + 8);
        for (uint32_t i = 0; name_size && name_ea && i < 31; i++) {
            uint8_t c = 0;
            if (!vm_copy_from_guest(&c, (uint64_t)name_ea + i, 1) || !c) break;
            g->name[i] = (char)c;
        }
    }
    if (id_ea) vm_put32(id_ea, g->id);
    fprintf(stderr, "[SPU] group_create -> id=0x%X num=%u prio=%d type=0x%X name=%.31s\n", g->id, g->count, prio,
            type, g->name);
    return result(ctx, CELL_OK);
}

namespace {

// The image record and its first 8 segments (source as the two words at +16).
void img_dump(uint32_t img) {
    const uint32_t segs = rd32(img + 8), n = rd32(img + 12);
    fprintf(stderr, "[SPUIMG] img=0x%08X type=0x%X entry=0x%X segs=0x%08X nsegs=%u\n", img, rd32(img), rd32(img + 4),
            segs, n);
    for (uint32_t i = 0; i < n && i < 8; i++) {
        const uint32_t s = segs + 24 * i;
        fprintf(stderr, "[SPUIMG]  seg%u type=0x%X ls=0x%X size=0x%X src=0x%08X%08X\n", i, rd32(s), rd32(s + 4),
                rd32(s + 8), rd32(s + 16), rd32(s + 20));
    }
}

// COMPAT_SPURSKERNEL: a thread that would start at the SPURS kernel's entry
// (or at none) runs the host's stand-in for the kernel instead.
void compat_spurs_kernel_entry(spu_thread_rec* t) {
    if (t->entry != 0x818 && t->entry != 0) return;
    t->entry = SPU_COMPAT_SPURS_KERNEL_ENTRY;
    static const bool s_registered = [] {
        return spu_register_ppu_fallback(SPU_COMPAT_SPURS_KERNEL_ENTRY, compat_hle_spurs_kernel, 0) == 0;
    }();
    (void)s_registered;
}

// COMPAT_SPUREADY: the thread id is published in the word the other port's
// SPU code polls for, beside its image record.
void compat_spuready(const spu_thread_rec* t) {
    const uint32_t at = t->image + 0x38;
    if (!vm_range_ok(at, 4)) return;
    const uint32_t was = rd32(at);
    vm_write32(at, t->id);
    fprintf(stderr, "[SPUREADY] wrote tid=0x%X to img+0x38=0x%08X (was 0x%08X)\n", t->id, at, was);
}

}  // namespace

uint32_t (*g_compat_spurs_kernel_run)(uint32_t tid, uint32_t arg_ea) = nullptr;
std::atomic<uint32_t> g_compat_spurs_ctx_ea{0};

uint32_t compat_hle_spurs_kernel(uint32_t tid, uint32_t arg_ea, uint32_t, uint64_t) {
    fprintf(stderr, "[HLE-SPURS] kernel SPU tid=0x%X ctx=0x%08X running\n", tid, arg_ea);
    if (uint32_t (*run)(uint32_t, uint32_t) = __atomic_load_n(&g_compat_spurs_kernel_run, __ATOMIC_ACQUIRE))
        return run(tid, arg_ea);
    for (int i = 0; i < 1200; i++) ps3_sleep_ms(50);
    return 0;
}

int64_t sys_spu_thread_initialize_handler(ppu_context* ctx) {
    uint32_t tid_ea = (uint32_t)ctx->gpr[3], gid = (uint32_t)ctx->gpr[4], index = (uint32_t)ctx->gpr[5],
             img = (uint32_t)ctx->gpr[6], arg = (uint32_t)ctx->gpr[8];
    spu_group_rec* g = find_group(gid);
    if (!g) {
        fprintf(stderr, "[SPU] thread_init: group 0x%X not found\n", gid);
        return fault(ctx);
    }
    uint32_t slot = SPU_MAX_THREADS;
    for (uint32_t i = 0; i < SPU_MAX_THREADS; i++) {
        if (!s_spu_threads[i].in_use) {
            slot = i;
            break;
        }
    }
    if (slot == SPU_MAX_THREADS) return fault(ctx);
    spu_thread_rec* t = &s_spu_threads[slot];
    memset(t, 0, sizeof *t);
    t->in_use = 1;
    t->id = s_spu_next_thread_id++;
    t->group = gid;
    t->index = index;
    t->entry = img ? rd32(img + 4) : 0;
    t->image = img;
    t->arg_ea = arg;
    read_args(arg, t->arg);
    if (arg) g_compat_spurs_ctx_ea.store(arg, std::memory_order_relaxed);
    if (index < SPU_GROUP_THREADS_MAX) {
        g->slot[index] = slot;
        g->slots_set |= 1u << index;
    }
    if (tid_ea) vm_put32(tid_ea, t->id);
    if (PS3_SWITCH("COMPAT_SPURSKERNEL")) compat_spurs_kernel_entry(t);
    if (img && PS3_SWITCH("COMPAT_SPUREADY")) compat_spuready(t);
    if (index == 0 && img && PS3_SWITCH("SPU_IMG_DUMP")) img_dump(img);
    fprintf(stderr, "[SPU] thread_init group=0x%X index=%u img=0x%08X args=0x%08X -> tid=0x%X entry=0x%08X\n", gid,
            index, img, arg, t->id, t->entry);
    return result(ctx, CELL_OK);
}

namespace {

enum start_way { WAY_SPAWNED, WAY_SYNC, WAY_NONE, WAY_NEXT };

start_way start_lifted(spu_group_rec* g, spu_thread_rec* t) {
    if (!spu_lifted_thread_available(t->entry)) return WAY_NEXT;
    int32_t image = 0;
    elf_view e = image_elf(t->image);
    uint64_t fp = elf_fingerprint(e);
    if (fp) s_upper->workload_find_img(s_upper->user, fp, &image);
    if (image <= 0) {
        int n = images_at_entry(t->entry & 0x3FFFF);
        if (n > 1) {
            fprintf(stderr,
                    "[SPU] group_start tid=0x%X entry=0x%05X: no image id and %d images start there -- not "
                    "guessing\n",
                    t->id, t->entry & 0x3FFFF, n);
            return WAY_NEXT;
        }
    }
    if (!t->ctx) t->ctx = (spu_context*)calloc(1, sizeof(spu_context));
    if (!t->ctx) return WAY_NEXT;
    spu_start_record rec = {t->id, g->id, t->entry, t->image, {t->arg[0], t->arg[1], t->arg[2], t->arg[3]}, image};
    spu_lifted_thread_setup(t->ctx, &rec);
    // The line shows the registers as set up: once the host thread runs,
    // they are the SPU program's.
    uint32_t r[7][2];
    for (int i = 3; i <= 6; i++) r[i][0] = t->ctx->gpr[i][0], r[i][1] = t->ctx->gpr[i][1];
    const int image_id = t->ctx->image_id;
    prepare_host(t);
    if (!start_host(t, exec_thread_proc)) return WAY_NONE;
    fprintf(stderr,
            "[SPU] group_start id=0x%X tid=0x%X entry=0x%08X args=0x%08X -> LIFTED SPU execution (image %d, "
            "r3=0x%08X%08X r4=0x%08X%08X r5=0x%08X%08X r6=0x%08X%08X)\n",
            g->id, t->id, t->entry, t->arg_ea, image_id, r[3][0], r[3][1], r[4][0], r[4][1], r[5][0], r[5][1], r[6][0],
            r[6][1]);
    return WAY_SPAWNED;
}

start_way spawn_fallback(spu_group_rec* g, spu_thread_rec* t) {
    prepare_host(t);
    if (!start_host(t, fallback_thread_proc)) return WAY_NONE;
    if (t->fallback == spu_registry_fallback) {
        bool seen = false;
        for (int i = 0; i < 2000 && !seen; i++) {
            {
                std::lock_guard<std::mutex> lock(s_publish_lock);
                seen = t->published != nullptr;
            }
            if (seen || !is_running(t)) break;
            struct timespec ms = {0, 1000000};
            nanosleep(&ms, nullptr);
        }
        if (!seen && is_running(t))
            fprintf(stderr,
                    "[SPU] group_start tid=0x%X: worker never published a context -- mailbox writes will fall back "
                    "to re-runs\n",
                    t->id);
    }
    fprintf(stderr, "[SPU] group_start id=0x%X tid=0x%X entry=0x%08X args=0x%08X -> spawned host thread\n", g->id,
            t->id, t->entry, t->arg_ea);
    return WAY_SPAWNED;
}

start_way start_thread(spu_group_rec* g, spu_thread_rec* t) {
    start_way w = start_lifted(g, t);
    if (w != WAY_NEXT) return w;
    uint64_t user = 0;
    if (spu_ppu_fallback_fn fn = spu_lookup_ppu_fallback(t->entry, &user)) {
        t->fallback = fn;
        t->fallback_user = user;
        if (fn != spu_interp_fallback) return spawn_fallback(g, t);
    } else if (elf_view e = image_elf(t->image); e.size) {
        uint64_t fp = elf_fingerprint(e);
        int32_t image = 0;
        if (s_upper->workload_find_img(s_upper->user, fp, &image)) {
            fprintf(stderr, "[SPU] thread tid=0x%X image @0x%08X (%u bytes) matched lifted workload fp=0x%016llX "
                            "image_id=%d\n",
                    t->id, ps3_spu_image_source_ea(t->image), (uint32_t)e.size, (unsigned long long)fp, image);
            uint32_t entry = 0;
            uint8_t* ls = thread_ls(t);
            if (ls && s_upper->elf_load_to_ls(s_upper->user, e.bytes, e.size, ls, &entry))
                fprintf(stderr, "[SPU] thread tid=0x%X local store loaded (entry 0x%05X)\n", t->id, entry);
            else
                fprintf(stderr, "[SPU] thread tid=0x%X LOCAL STORE LOAD FAILED -- worker will run against zeroes\n",
                        t->id);
            t->fallback = spu_registry_fallback;
            t->fallback_user = fp;
            return spawn_fallback(g, t);
        }
        fprintf(stderr, "[SPU] thread tid=0x%X image @0x%08X (%u bytes) fp=0x%016llX is NOT in the workload registry\n",
                t->id, ps3_spu_image_source_ea(t->image), (uint32_t)e.size, (unsigned long long)fp);
    }
    if (PS3_SWITCH("RD_SPU_INTERP") && t->image) {
        t->fallback = spu_interp_fallback;
        t->fallback_user = 0;
        if (PS3_SWITCH("RD_SPU_INTERP_ASYNC")) return spawn_fallback(g, t);
        t->exit_status = (int32_t)spu_interp_fallback(t->id, t->arg_ea, t->spare, 0);
        t->running = 0;
        return WAY_SYNC;
    }
    // Nothing can run the thread: it ends at once as a fault, which its
    // group's join reports, rather than as a thread that exited cleanly.
    fprintf(stderr,
            "[SPU] thread tid=0x%X image @0x%08X entry=0x%05X: no generated code, no fallback and the interpreter "
            "off -- the thread faults\n",
            t->id, t->image ? ps3_spu_image_source_ea(t->image) : 0, t->entry & 0x3FFFF);
    t->exit_status = k_fault;
    t->running = 0;
    return WAY_NONE;
}

int images_at_entry(uint32_t lsa) { return spu_images_at(lsa); }

}  // namespace

namespace {

// COMPAT_INSTDUMP: the first 4 group starts dump the 160 guest bytes at
// each of two fixed addresses, 16 bytes a line.
void instdump(uint32_t gid) {
    static ps3_cap s_cap;
    if (!PS3_SWITCH("COMPAT_INSTDUMP") || !ps3_cap_first(&s_cap, 4)) return;
    for (uint32_t base : {0x40009D00u, 0x40009F00u})
        for (uint32_t a = base; a < base + 160; a += 16)
            fprintf(stderr, "[INSTDUMP] group=0x%X ea=0x%08X: %08X %08X %08X %08X\n", gid, a, vm_read32(a),
                    vm_read32(a + 4), vm_read32(a + 8), vm_read32(a + 12));
}

}  // namespace

int64_t sys_spu_thread_group_start_handler(ppu_context* ctx) {
    uint32_t gid = (uint32_t)ctx->gpr[3];
    spu_group_rec* g = find_group(gid);
    if (!g) return fault(ctx);
    instdump(gid);
    if (PS3_SWITCH("COMPAT_GUARD_INST")) {
        fprintf(stderr, "[SPU] group_start id=0x%X: guard page at 0x%08X (COMPAT_GUARD_INST)\n", gid,
                SPU_COMPAT_GUARD_EA);
        ppu_guard_page(SPU_COMPAT_GUARD_EA);
    }
    g->state = 2;
    g->exit_status = 0;
    g->cause = 0;
    if (g->count == 0) {
        end_group_now(g);
        return result(ctx, CELL_OK);
    }
    int spawned = 0, sync = 0, none = 0;
    for (uint32_t i = 0; i < group_slots(g); i++) {
        spu_thread_rec* t = group_thread(g, i);
        if (!t) continue;
        // A host thread of an earlier start that nobody joined is collected
        // before its record is started again.
        join_host(t, nullptr);
        switch (start_thread(g, t)) {
        case WAY_SPAWNED: spawned++; break;
        case WAY_SYNC: sync++; break;
        case WAY_NONE:
            sync++;
            none++;
            break;
        case WAY_NEXT: break;
        }
    }
    if (spawned) {
        fprintf(stderr, "[SPU] group_start id=0x%X (%d host threads running, %d instant)\n", gid, spawned, sync);
    } else {
        end_group_now(g);
        fprintf(stderr, "[SPU] group_start id=0x%X (%u thread(s), none spawned: %d ran synchronously, %d had no "
                        "fallback)\n",
                gid, g->count, sync, none);
    }
    return result(ctx, CELL_OK);
}

int64_t sys_spu_thread_group_terminate_handler(ppu_context* ctx) {
    uint32_t gid = (uint32_t)ctx->gpr[3];
    int32_t status = (int32_t)ctx->gpr[4];
    if (spu_group_rec* g = find_group(gid)) {
        g->state = 3;
        g->exit_status = status;
        g->cause = 4;
        for (uint32_t i = 0; i < group_slots(g); i++)
            if (spu_thread_rec* t = group_thread(g, i)) request_stop(t);
    }
    fprintf(stderr, "[SPU] group_terminate id=0x%X status=%d\n", gid, status);
    return result(ctx, CELL_OK);
}

int64_t sys_spu_thread_group_join_handler(ppu_context* ctx) {
    uint32_t gid = (uint32_t)ctx->gpr[3], cause_ea = (uint32_t)ctx->gpr[4], status_ea = (uint32_t)ctx->gpr[5];
    spu_group_rec* g = find_group(gid);
    if (!g) {
        if (cause_ea) vm_put32(cause_ea, 2);
        if (status_ea) vm_put32(status_ea, 0);
        fprintf(stderr, "[SPU] group_join id=0x%X (unknown, faked ok)\n", gid);
        return result(ctx, CELL_OK);
    }
    if (g->state == 2 || g->state == 3) {
        int32_t status = 0;
        for (uint32_t i = 0; i < group_slots(g); i++) {
            spu_thread_rec* t = group_thread(g, i);
            if (!t) continue;
            join_host(t, nullptr);
            if (t->exit_status < status) status = t->exit_status;
        }
        if (g->cause != 1 && g->cause != 4) {
            g->exit_status = status;
            g->cause = 2;
        }
    }
    g->state = 3;
    if (g->links.event_queue)
        sys_event_queue_push_by_id(g->links.event_queue, g->id, (uint32_t)g->exit_status, g->cause, 0);
    if (cause_ea) vm_put32(cause_ea, g->cause);
    if (status_ea) vm_put32(status_ea, (uint32_t)g->exit_status);
    fprintf(stderr, "[SPU] group_join id=0x%X cause=%u status=%d (event_queue=0x%X)\n", gid, g->cause, g->exit_status,
            g->links.event_queue);
    return result(ctx, CELL_OK);
}

int64_t sys_spu_thread_group_destroy_handler(ppu_context* ctx) {
    uint32_t gid = (uint32_t)ctx->gpr[3];
    if (gid == SPU_COMPAT_KEPT_GROUP && PS3_SWITCH("COMPAT_KEEPGROUP")) {
        fprintf(stderr,
                "[SPU] group_destroy id=0x%X SKIPPED (COMPAT_KEEPGROUP) caller_lr=0x%08X cia=0x%08X r1=0x%08X "
                "r2=0x%08X\n",
                gid, (uint32_t)ctx->lr, (uint32_t)ctx->cia, (uint32_t)ctx->gpr[1], (uint32_t)ctx->gpr[2]);
        ppu_dump_guest_stack(ctx, "keepgroup");
        return result(ctx, CELL_OK);
    }
    fprintf(stderr, "[SPU] group_destroy id=0x%X  caller_lr=0x%08X cia=0x%08X r3..r6=%08X %08X %08X %08X\n", gid,
            (uint32_t)ctx->lr, (uint32_t)ctx->cia, (uint32_t)ctx->gpr[3], (uint32_t)ctx->gpr[4],
            (uint32_t)ctx->gpr[5], (uint32_t)ctx->gpr[6]);
    spu_group_rec* g = find_group(gid);
    if (!g) return result(ctx, CELL_OK);
    // Contexts in use are never freed: running threads are stopped and
    // joined first; a group with a thread that will not end stays.
    for (uint32_t i = 0; i < group_slots(g); i++)
        if (spu_thread_rec* t = group_thread(g, i)) request_stop(t);
    timespec deadline = spu_host_deadline_in(2000);
    bool stuck = false;
    for (uint32_t i = 0; i < group_slots(g); i++) {
        spu_thread_rec* t = group_thread(g, i);
        if (t && !join_host(t, &deadline)) {
            fprintf(stderr, "[SPU] group_destroy id=0x%X: tid=0x%X did not stop -- group kept\n", gid, t->id);
            stuck = true;
        }
    }
    if (stuck) return result(ctx, CELL_EBUSY);
    for (uint32_t i = 0; i < group_slots(g); i++) {
        spu_thread_rec* t = group_thread(g, i);
        if (!t) continue;
        free(t->own_ls);
        if (t->ctx) spu_ch_release(t->ctx);
        free(t->ctx);
        memset(t, 0, sizeof *t);
    }
    memset(g, 0, sizeof *g);
    return result(ctx, CELL_OK);
}
