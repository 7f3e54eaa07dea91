// Command buffers of the Metal-shaped layer: render and blit encoders that
// append to the buffer's log, commit through the chosen executor, and the
// completion thread that runs the handlers in commit order.
#include <cstdio>
#include <cstring>
#include <deque>
#include <thread>
#include <type_traits>

#include "platform/host_thread.h"
#include "platform/host_signal_stack.h"
#include "platform/mtl_internal.h"

// What a render encoder remembers of its pass and of the state it has
// recorded, so that settings that change nothing are not recorded again.
struct mtl_render_encoder {
    // Being the first member of a standard-layout struct, this shares its address with the encoder
    // itself, so a cast from the encoder pointer reaches it.
    mtl_re_shadow shadow;  // first: the inline setters of mtl.h read it
    mtl_command_buffer* cb;
    uint32_t width, height;
    mtl_pixel_format color_format[MTL_MAX_COLOR_ATTACHMENTS];
    mtl_pixel_format depth_format, stencil_format;
    // A draw compares this with the current pipeline and repeats the format check only when the
    // two differ. It stays null until a first check has passed.
    mtl_pipeline* checked;  // the pipeline whose formats matched the pass's
    mtl_depth_stencil* ds;
    // Tells "never set" from a reference value of 0, so the first setting is recorded whatever its
    // value.
    bool have_stencil_ref;
    uint32_t stencil_ref;
    // The buffer last bound to each vertex slot. Null means that no buffer is bound there, which
    // is also the case after inline bytes were set, so null doesn't prove the slot is empty.
    mtl_buffer* vbuf[MTL_MAX_BUFFERS];
    uint64_t voff[MTL_MAX_BUFFERS];
    mtl_buffer* fbuf[MTL_MAX_BUFFERS];
    uint64_t foff[MTL_MAX_BUFFERS];
    mtl_texture* vtex[MTL_MAX_TEXTURES];
    mtl_sampler* vsamp[MTL_MAX_SAMPLERS];
};
static_assert(std::is_standard_layout_v<mtl_render_encoder>, "the shadow is reachable by a cast");

struct mtl_blit_encoder {
    mtl_command_buffer* cb;
};

namespace {

// --- Executors ---------------------------------------------------------------------

const mtl_executor k_cpu_executor = {nullptr, "cpu", mtl_cpu_play};
// Filled from the front and never emptied. Only the pointers are kept, so a registered executor
// has to stay alive for as long as it can be looked up.
const mtl_executor* s_executors[4];
std::atomic<uint32_t> s_executor_count{0};
std::mutex s_executor_mu;

// --- The completion thread ------------------------------------------------------------

struct completion_thread {
    // Guards the queue, the stop flag and the lazy start of the thread. It isn't held while a
    // buffer's handlers run.
    std::mutex mu;
    std::condition_variable cv;
    std::deque<mtl_command_buffer*> queue;
    std::thread thread;
    bool stop = false;

    // Called by commit, which has already taken a reference for this thread; the queue itself
    // takes none. The thread starts with the first buffer. It may reach its lock before the buffer
    // is queued, but it then waits until this function lets go of the mutex.
    void push(mtl_command_buffer* cb) {
        std::lock_guard<std::mutex> lk(mu);
        if (!thread.joinable()) thread = std::thread([this] { run(); });
        queue.push_back(cb);
        cv.notify_one();
    }

    // Takes buffers from the front one at a time, so handlers of an earlier buffer finish before
    // those of a later one start. For each buffer the order is presents, handlers, live count,
    // done flag, release.
    void run() {
        host_signal_stack_install();
        host_thread_set_name("mtl completion");
        std::unique_lock<std::mutex> lk(mu);
        for (;;) {
            cv.wait(lk, [this] { return stop || !queue.empty(); });
            // Reached with an empty queue only when stop is set. With three buffers still queued
            // at shutdown, all three are completed before the thread returns.
            if (queue.empty()) return;
            mtl_command_buffer* cb = queue.front();
            queue.pop_front();
            // Unlocked so that other threads can go on committing, and so that a handler may
            // commit a buffer itself: push takes this same mutex and would deadlock otherwise.
            lk.unlock();
            for (mtl_drawable* d : cb->presents) mtl_drawable_presented(d);
            // The done flag is still false here, so a handler must not wait for its own buffer;
            // the wait could not end.
            for (const mtl_cb_handler_entry& h : cb->handlers) h.fn(h.user, cb);
            mtl_live_buffers_done(cb->live_serial);
            {
                // Set under the lock the waiter holds while it tests the flag. Without it, the
                // change and the notification could both fall between a waiter's test and its
                // sleep, and the wake-up would be lost.
                std::lock_guard<std::mutex> dk(cb->done_mu);
                cb->done = true;
            }
            cb->done_cv.notify_all();
            // Drops the reference taken at commit. It has to come after the notification, because
            // a woken waiter may release its own reference at once and this one then keeps the
            // condition variable alive. If it is the last, the buffer is deleted on this thread.
            mtl_cb_release(cb);
            lk.lock();
        }
    }

    // Lets the thread drain the queue and then joins it. A std::thread destroyed while still
    // joinable would terminate the program.
    ~completion_thread() {
        {
            std::lock_guard<std::mutex> lk(mu);
            stop = true;
            cv.notify_one();
        }
        if (thread.joinable()) thread.join();
    }
};

// Built on the first commit, so a program that commits nothing has no such object. Initialisation
// of a local static is thread-safe, which covers first commits from two threads at once.
completion_thread& completions() {
    static completion_thread t;
    return t;
}

// Logs of released buffers keep their capacity for the next ones, so a
// frame's recording does not fault in fresh pages.
std::mutex s_spare_mu;
// Guarded by its own mutex, since buffers are created on the callers' threads and may be deleted
// on the completion thread. It holds at most eight logs.
std::vector<std::vector<mtl_cmd>> s_spare_logs;

// Swaps a whole vector in, with its size as well as its capacity, so the new buffer starts with
// entries that still hold old commands. The valid ones are counted by cmd_count and not by the
// vector's size.
void take_spare_log(std::vector<mtl_cmd>* out) {
    std::lock_guard<std::mutex> lk(s_spare_mu);
    if (s_spare_logs.empty()) return;
    out->swap(s_spare_logs.back());
    s_spare_logs.pop_back();
}

// A log of size zero has no storage worth keeping. When eight are already held, the log stays
// where it is and is freed with its buffer.
void give_spare_log(std::vector<mtl_cmd>* log) {
    if (log->empty()) return;
    std::lock_guard<std::mutex> lk(s_spare_mu);
    if (s_spare_logs.size() < 8) s_spare_logs.push_back(std::move(*log));
}

// Doubles the log, with 256 entries as the first step: 0, 256, 512, 1024. It is kept out of line
// so that the inlined push stays small. Growing may move the entries, which invalidates references
// to earlier commands.
__attribute__((noinline, cold)) void grow_log(mtl_command_buffer* cb) {
    cb->cmds.resize(cb->cmds.size() < 128 ? 256 : cb->cmds.size() * 2);
}

// Hands out the next entry of the log; the reference is good only until the next push. Entries may
// be reused from an older buffer, and just the op, index, a, object and offset are reset here.
// Whoever reads a command must therefore read only what its op is known to write.
inline __attribute__((always_inline)) mtl_cmd& push(mtl_command_buffer* cb, uint16_t op) {
    if (__builtin_expect(cb->cmd_count == cb->cmds.size(), 0)) grow_log(cb);
    mtl_cmd& c = cb->cmds[cb->cmd_count++];
    c.op = op;
    c.index = 0;
    c.a = 0;
    c.bind.obj = nullptr;
    c.bind.offset = 0;
    return c;
}

// The common gate for opening an encoder: the buffer must be uncommitted and have neither kind of
// encoder open. This keeps commands of two encoders from being interleaved in the one log.
bool encoder_slot_free(mtl_command_buffer* cb, const char* what) {
    if (cb->status.load(std::memory_order_relaxed) != MTL_CB_NOT_ENQUEUED) {
        mtl_breach("%s on command buffer #%llu after its commit", what, (unsigned long long)cb->id);
        return false;
    }
    if (cb->re || cb->be) {
        mtl_breach("%s on command buffer #%llu while another encoder is open", what, (unsigned long long)cb->id);
        return false;
    }
    return true;
}

}  // namespace

// Falls back to the cpu executor whenever the wanted name can't be resolved, so the result is
// never null. Nothing is cached: each call reads the variable again and may print the message
// again.
const mtl_executor* mtl_executor_choose(void) {
    const char* name = mtl_env_text("KESTRUNE_MTL_EXECUTOR");
    // Unset: Vulkan where a device exists.
    if (!name || !*name) name = "vulkan";
    if (const mtl_executor* ex = mtl_executor_named(name)) return ex;
    if (strcmp(name, "vulkan") == 0) fprintf(stderr, "[mtl] no Vulkan device; cpu\n");
    else fprintf(stderr, "[mtl] executor %s unknown; cpu\n", name);
    return &k_cpu_executor;
}

// The two built-in names are matched before the registry, so an executor registered as "cpu" or
// "vulkan" can't be found by that name. The answer for "vulkan" may be null, which the chooser
// above takes as having no device.
const mtl_executor* mtl_executor_named(const char* name) {
    if (!name) return nullptr;
    if (strcmp(name, "cpu") == 0) return &k_cpu_executor;
    if (strcmp(name, "vulkan") == 0) return mtl_vk_executor();
    std::lock_guard<std::mutex> lk(s_executor_mu);
    for (uint32_t i = 0; i < s_executor_count.load(); i++)
        if (strcmp(s_executors[i]->name, name) == 0) return s_executors[i];
    return nullptr;
}

// Returns true for an executor that is already registered, even when all four slots are taken. A
// null pointer or a fifth executor gives false.
bool mtl_executor_register(const mtl_executor* exec) {
    std::lock_guard<std::mutex> lk(s_executor_mu);
    uint32_t n = s_executor_count.load();
    for (uint32_t i = 0; i < n; i++)
        if (s_executors[i] == exec) return true;  // registered already: one slot each
    if (!exec || n >= 4) return false;
    // The slot is filled before the count that makes it visible is raised.
    s_executors[n] = exec;
    s_executor_count.store(n + 1);
    return true;
}

// --- Command buffers ----------------------------------------------------------------------

mtl_command_buffer* mtl_queue_command_buffer(mtl_command_queue* q) {
    if (!q) return nullptr;
    mtl_command_buffer* cb = new mtl_command_buffer;
    cb->id = mtl_next_id();
    cb->queue = q;
    take_spare_log(&cb->cmds);
    // Has to be matched by one mtl_live_buffers_done with this serial: from the completion thread
    // for a committed buffer, from the release for one that was never committed.
    cb->live_serial = mtl_live_buffers_add();
    return cb;
}

// Drops one reference and frees the buffer with the last one. After a commit the completion thread
// holds a reference too, so the caller may release right after committing.
void mtl_cb_release(mtl_command_buffer* cb) {
    if (!cb) return;
    // fetch_sub returns the value before the subtraction, so 1 means this was the last reference.
    // The acquire-release order makes the writes of other former holders visible before the
    // delete.
    if (cb->refs.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
    // Commit clears the flag before it hands the buffer on, so drawables are told of a dropped
    // present, and the serial is counted done, only where the completion thread won't do its part.
    if (cb->live) {  // never committed
        for (mtl_drawable* d : cb->presents) mtl_drawable_present_dropped(d);
        mtl_live_buffers_done(cb->live_serial);
    }
    // An encoder still open goes with its buffer, so pointers to it end here as well.
    delete cb->re;
    delete cb->be;
    give_spare_log(&cb->cmds);
    delete cb;
}

// Handlers run on the completion thread in the order they were added, after the buffer's presents.
void mtl_cb_add_completed_handler(mtl_command_buffer* cb, mtl_cb_handler fn, void* user) {
    if (!cb || !fn) return;
    // Once committed, the handler list belongs to the completion thread, which may be walking it;
    // appending then could move the vector under it.
    if (cb->status.load() != MTL_CB_NOT_ENQUEUED) {
        mtl_breach("completion handler added to command buffer #%llu after its commit", (unsigned long long)cb->id);
        return;
    }
    cb->handlers.push_back({fn, user});
}

// Only notes the drawable. It is presented on the completion thread after the executor has played
// the log, or told that the present was dropped if the buffer is released without a commit.
void mtl_cb_present_drawable(mtl_command_buffer* cb, mtl_drawable* d) {
    if (!cb || !d) return;
    if (cb->status.load() != MTL_CB_NOT_ENQUEUED) {
        mtl_breach("present on command buffer #%llu after its commit", (unsigned long long)cb->id);
        return;
    }
    cb->presents.push_back(d);
    mtl_drawable_present_recorded(d);
}

const char* mtl_executor_chosen_name(void) { return mtl_executor_choose()->name; }

static void oplog_commands(const mtl_log* log);

// Plays the whole log on the calling thread and returns after the executor does, with the status
// already completed or error. Only the presents, the handlers and the done flag are left to the
// completion thread, so a completed status doesn't mean that the handlers have run.
void mtl_cb_commit(mtl_command_buffer* cb) {
    if (!cb) return;
    if (cb->status.load() != MTL_CB_NOT_ENQUEUED) {
        mtl_breach("second commit of command buffer #%llu", (unsigned long long)cb->id);
        return;
    }
    // The open encoder is ended on the caller's behalf, so that the executor still sees each begin
    // paired with an end. The encoder is freed here, and the caller must not use or end it
    // afterwards.
    if (cb->re || cb->be) {
        mtl_breach("commit of command buffer #%llu with an open encoder", (unsigned long long)cb->id);
        if (cb->re) push(cb, MTL_CMD_RENDER_END);
        if (cb->be) push(cb, MTL_CMD_BLIT_END);
        delete cb->re;
        delete cb->be;
        cb->re = nullptr;
        cb->be = nullptr;
    }
    // From here on the recording entry points that test the status refuse the buffer, so the
    // arrays which the log below points into stay put.
    cb->status.store(MTL_CB_COMMITTED);
    // A view into the buffer's own vectors, not a copy. The length is cmd_count because the vector
    // is usually longer: five recorded commands may sit in 256 entries, and the rest are blank or
    // left from an older buffer.
    mtl_log log = {cb, cb->cmds.data(), cb->cmd_count, cb->passes.data(), cb->blits.data(),
                   cb->bytes.data()};
    // Written before the log is played, so the commands are listed even if the executor then
    // fails.
    if (mtl_oplog_on()) oplog_commands(&log);
    cb->status.store(MTL_CB_SCHEDULED);
    // Set before the play call, so an executor that has its own start time can overwrite it.
    cb->gpu_start = mtl_media_time();
    const mtl_executor* ex = cb->queue->executor;
    bool ok = ex->play(ex->user, &log, &cb->error);
    // An executor with GPU timestamps sets the times itself.
    if (cb->gpu_end == 0) cb->gpu_end = mtl_media_time();
    cb->status.store(ok ? MTL_CB_COMPLETED : MTL_CB_ERROR);
    mtl_oplog("commit cb #%llu %u command(s) %u present(s) %s", (unsigned long long)cb->id, log.count,
              (unsigned)cb->presents.size(), ok ? "completed" : "error");
    // Must be cleared before the push: a release that found it still set would report the presents
    // as dropped and count the serial done a second time.
    cb->live = false;  // the completion thread counts it done
    // The completion thread's reference, taken before the push because that thread may finish and
    // release the buffer at once. Relaxed order is enough for an increment, since the caller
    // already holds a reference.
    cb->refs.fetch_add(1, std::memory_order_relaxed);
    completions().push(cb);
}

// Returns at once for a buffer that was not committed, as nothing would ever wake the wait. For a
// committed one it returns after the presents and all handlers have run, which is later than the
// moment the status turns to completed.
void mtl_cb_wait_until_completed(mtl_command_buffer* cb) {
    if (!cb || cb->status.load() == MTL_CB_NOT_ENQUEUED) return;
    std::unique_lock<std::mutex> lk(cb->done_mu);
    cb->done_cv.wait(lk, [cb] { return cb->done; });
}

mtl_cb_status mtl_cb_status_of(const mtl_command_buffer* cb) {
    return cb ? (mtl_cb_status)cb->status.load() : MTL_CB_NOT_ENQUEUED;
}
// The error is shown only in the error state. The pointer leads into the buffer and is good while
// the caller holds a reference.
const mtl_error* mtl_cb_error(const mtl_command_buffer* cb) {
    return cb && cb->status.load() == MTL_CB_ERROR ? &cb->error : nullptr;
}
double mtl_cb_gpu_start_time(const mtl_command_buffer* cb) { return cb ? cb->gpu_start : 0; }
double mtl_cb_gpu_end_time(const mtl_command_buffer* cb) { return cb ? cb->gpu_end : 0; }
uint32_t mtl_cb_counted_draws(const mtl_command_buffer* cb) { return cb ? cb->counted_draws : 0; }

// --- Render encoders ---------------------------------------------------------------------

static bool attachment_ok(const mtl_attachment& a, const char* what, bool depth, uint32_t* w, uint32_t* h) {
    mtl_texture* t = a.texture;
    if (!(t->usage & MTL_USAGE_RENDER_TARGET)) {
        mtl_breach("%s texture #%llu lacks render-target usage", what, (unsigned long long)t->id);
        return false;
    }
    // Depth and stencil attachments both need the combined depth-stencil format, and a colour
    // attachment must not have it; one comparison covers both cases.
    bool is_depth = t->format == MTL_PF_DEPTH32_FLOAT_STENCIL8;
    const mtl_format_info* fi = mtl_format_find(t->format);
    if (is_depth != depth || !fi->renderable) {
        mtl_breach("%s texture #%llu has format %s", what, (unsigned long long)t->id, fi->name);
        return false;
    }
    // For a 3D texture the slice number picks a depth plane, and the planes are counted at the
    // chosen level.
    uint32_t planes = t->type == MTL_TEX_3D ? mtl_level_size(t->depth, a.level) : t->slices;
    if (a.level >= t->levels || a.slice >= planes) {
        mtl_breach("%s texture #%llu has no level %u slice %u", what, (unsigned long long)t->id, a.level, a.slice);
        return false;
    }
    *w = mtl_level_size(t->width, a.level);
    *h = mtl_level_size(t->height, a.level);
    return true;
}

// Makes all its checks before it allocates or records, so a refused pass leaves the buffer as it
// was and another encoder can still be opened.
mtl_render_encoder* mtl_cb_render_encoder(mtl_command_buffer* cb, const mtl_pass_desc* pass) {
    if (!cb || !pass || !encoder_slot_free(cb, "render encoder")) return nullptr;
    static const char* const k_names[] = {"colour attachment 0", "colour attachment 1", "colour attachment 2",
                                          "colour attachment 3"};
    // Six places: four colour attachments, depth and stencil. Only those with a texture are
    // entered, without gaps: a pass with colours 0 and 2 fills places 0 and 1. The names keep the
    // original numbers for the messages.
    uint32_t aw[6], ah[6];
    const mtl_attachment* att[6];
    const char* names[6];
    uint32_t n = 0;
    for (uint32_t i = 0; i < MTL_MAX_COLOR_ATTACHMENTS; i++) {
        if (!pass->color[i].texture) continue;
        if (!attachment_ok(pass->color[i], k_names[i], false, &aw[n], &ah[n])) return nullptr;
        att[n] = &pass->color[i];
        names[n++] = k_names[i];
    }
    if (pass->depth.texture) {
        if (!attachment_ok(pass->depth, "depth attachment", true, &aw[n], &ah[n])) return nullptr;
        att[n] = &pass->depth;
        names[n++] = "depth attachment";
    }
    if (pass->stencil.texture) {
        if (!attachment_ok(pass->stencil, "stencil attachment", true, &aw[n], &ah[n])) return nullptr;
        att[n] = &pass->stencil;
        names[n++] = "stencil attachment";
    }
    // An explicit size counts only if both sides are set. With 1920 by 0, both come from the first
    // attachment present, in the order colour, depth, stencil.
    uint32_t w = pass->render_target_width, h = pass->render_target_height;
    if (!w || !h) {
        if (n == 0) {
            mtl_breach("render pass without attachments or size");
            return nullptr;
        }
        w = aw[0];
        h = ah[0];
    }
    // Attachments may be larger than the pass but not smaller: a 1280x720 pass accepts a 1920x1080
    // depth texture, while a 1920x1080 pass refuses a 1280x720 one.
    for (uint32_t i = 0; i < n; i++) {
        if (aw[i] < w || ah[i] < h) {
            mtl_breach("%s texture #%llu is %ux%u, smaller than the pass's %ux%u", names[i],
                       (unsigned long long)att[i]->texture->id, aw[i], ah[i], w, h);
            return nullptr;
        }
    }
    // Starts with no remembered state, since state is not carried over from an earlier encoder;
    // the first real setting of each kind therefore gets recorded again.
    mtl_render_encoder* e = new mtl_render_encoder{};
    e->cb = cb;
    e->width = w;
    e->height = h;
    // A missing attachment is noted as the invalid format, so the check at draw time can compare
    // every slot without a special case.
    for (uint32_t i = 0; i < MTL_MAX_COLOR_ATTACHMENTS; i++)
        e->color_format[i] = pass->color[i].texture ? pass->color[i].texture->format : MTL_PF_INVALID;
    e->depth_format = pass->depth.texture ? pass->depth.texture->format : MTL_PF_INVALID;
    e->stencil_format = pass->stencil.texture ? pass->stencil.texture->format : MTL_PF_INVALID;
    cb->re = e;
    // The stored copy gets the resolved size, so readers of the log needn't work it out. The
    // command refers to the pass by index because the vector may move as later passes are added.
    cb->passes.push_back(*pass);
    cb->passes.back().render_target_width = w;
    cb->passes.back().render_target_height = h;
    push(cb, MTL_CMD_RENDER_BEGIN).a = (uint32_t)cb->passes.size() - 1;
    return e;
}

// The format check isn't made here but at the next draw, which sees that the pipeline is no longer
// the checked one. A pipeline that is set and replaced without a draw is never checked.
void mtl_re_record_pipeline(mtl_render_encoder* e, mtl_pipeline* p) {
    if (!e || e->shadow.pipeline == p) return;
    e->shadow.pipeline = p;
    push(e->cb, MTL_CMD_PIPELINE).bind.obj = p;
}

void mtl_re_set_depth_stencil(mtl_render_encoder* e, mtl_depth_stencil* s) {
    if (!e || e->ds == s) return;
    e->ds = s;
    push(e->cb, MTL_CMD_DEPTH_STENCIL).bind.obj = s;
}

// Cull mode, winding and depth bias have no remembered value, so each call adds a command even
// when it changes nothing.
void mtl_re_set_cull_mode(mtl_render_encoder* e, mtl_cull_mode m) {
    if (e) push(e->cb, MTL_CMD_CULL).a = m;
}

void mtl_re_set_front_facing(mtl_render_encoder* e, mtl_winding w) {
    if (e) push(e->cb, MTL_CMD_WINDING).a = w;
}

void mtl_re_set_depth_bias(mtl_render_encoder* e, float bias, float slope, float clamp) {
    if (!e) return;
    mtl_cmd& c = push(e->cb, MTL_CMD_DEPTH_BIAS);
    c.f[0] = bias;
    c.f[1] = slope;
    c.f[2] = clamp;
}

void mtl_re_set_stencil_reference(mtl_render_encoder* e, uint32_t ref) {
    if (!e || (e->have_stencil_ref && e->stencil_ref == ref)) return;
    e->have_stencil_ref = true;
    e->stencil_ref = ref;
    push(e->cb, MTL_CMD_STENCIL_REF).a = ref;
}

// The comparison is by bytes, so 0.0 and -0.0 count as different. That costs at most a redundant
// command and never loses a change.
void mtl_re_record_viewport(mtl_render_encoder* e, mtl_viewport v) {
    if (!e || (e->shadow.have_viewport && memcmp(&e->shadow.viewport, &v, sizeof v) == 0)) return;
    e->shadow.have_viewport = true;
    e->shadow.viewport = v;
    mtl_cmd& c = push(e->cb, MTL_CMD_VIEWPORT);
    c.d[0] = v.x;
    c.d[1] = v.y;
    c.d[2] = v.width;
    c.d[3] = v.height;
    c.d[4] = v.znear;
    c.d[5] = v.zfar;
}

void mtl_re_record_scissor(mtl_render_encoder* e, mtl_scissor s) {
    if (!e || (e->shadow.have_scissor && memcmp(&e->shadow.scissor, &s, sizeof s) == 0)) return;
    // The sums are made in 64 bits so that a huge origin can't wrap round to a small number and
    // pass. The test comes before the shadow is updated, so a refused scissor leaves the earlier
    // one in force and remembered.
    if ((uint64_t)s.x + s.width > e->width || (uint64_t)s.y + s.height > e->height) {
        mtl_breach("scissor (%u,%u %ux%u) outside the %ux%u pass", s.x, s.y, s.width, s.height, e->width, e->height);
        return;
    }
    e->shadow.have_scissor = true;
    e->shadow.scissor = s;
    mtl_cmd& c = push(e->cb, MTL_CMD_SCISSOR);
    c.u[0] = s.x;
    c.u[1] = s.y;
    c.u[2] = s.width;
    c.u[3] = s.height;
}

// Shared by the vertex and fragment setters, which pass their own remembered arrays. A repeated
// buffer and offset is skipped, but a null buffer is recorded each time: a remembered null may
// stand for inline bytes that this call has to unbind.
static void set_buffer(mtl_render_encoder* e, uint16_t op, mtl_buffer** have, uint64_t* offs, mtl_buffer* b,
                       size_t offset, uint32_t index) {
    if (!e || index >= MTL_MAX_BUFFERS || (have[index] == b && offs[index] == offset && b)) return;
    have[index] = b;
    offs[index] = offset;
    mtl_cmd& c = push(e->cb, op);
    c.index = (uint16_t)index;
    c.bind.obj = b;
    c.bind.offset = offset;
}

// Moves the offset of a buffer that is already bound. It does nothing if the slot holds inline
// bytes or nothing, as there is no buffer for the offset to apply to.
static void set_offset(mtl_render_encoder* e, uint16_t op, mtl_buffer** have, uint64_t* offs, size_t offset,
                       uint32_t index) {
    if (!e || index >= MTL_MAX_BUFFERS || !have[index] || offs[index] == offset) return;
    offs[index] = offset;
    mtl_cmd& c = push(e->cb, op);
    c.index = (uint16_t)index;
    c.bind.offset = offset;
}

// Copies the data into the command buffer's byte arena, so the caller may reuse its memory on
// return. Empty data and anything over 4096 bytes are ignored without a message, and the slot
// keeps what it had.
static void set_bytes(mtl_render_encoder* e, uint16_t op, mtl_buffer** have, const void* bytes, size_t length,
                      uint32_t index) {
    if (!e || index >= MTL_MAX_BUFFERS || !bytes || length == 0 || length > 4096) return;
    // Forgets the buffer, so that binding the same buffer again is recorded and an offset change
    // alone is ignored.
    have[index] = nullptr;
    std::vector<uint8_t>& arena = e->cb->bytes;
    // Rounds the arena's end up to a multiple of 16: at 20 bytes used, 20 + 15 = 35 becomes 32,
    // and the new data starts there. An offset is recorded and not a pointer, because the arena
    // may move when it grows.
    size_t at = (arena.size() + 15) & ~(size_t)15;
    arena.resize(at + length);
    memcpy(arena.data() + at, bytes, length);
    mtl_cmd& c = push(e->cb, op);
    c.index = (uint16_t)index;
    c.bind.offset = at;
    c.bind.length = (uint32_t)length;
}

// The encoder is tested here as well as in the helper, because its arrays are taken from it to
// make the call. The other wrappers do so for the same reason.
void mtl_re_set_vertex_buffer(mtl_render_encoder* e, mtl_buffer* b, size_t offset, uint32_t index) {
    if (e) set_buffer(e, MTL_CMD_VERTEX_BUFFER, e->vbuf, e->voff, b, offset, index);
}
void mtl_re_set_vertex_buffer_offset(mtl_render_encoder* e, size_t offset, uint32_t index) {
    if (e) set_offset(e, MTL_CMD_VERTEX_BUFFER_OFFSET, e->vbuf, e->voff, offset, index);
}
void mtl_re_set_vertex_bytes(mtl_render_encoder* e, const void* bytes, size_t length, uint32_t index) {
    if (e) set_bytes(e, MTL_CMD_VERTEX_BYTES, e->vbuf, bytes, length, index);
}
void mtl_re_set_fragment_buffer(mtl_render_encoder* e, mtl_buffer* b, size_t offset, uint32_t index) {
    if (e) set_buffer(e, MTL_CMD_FRAGMENT_BUFFER, e->fbuf, e->foff, b, offset, index);
}
void mtl_re_set_fragment_buffer_offset(mtl_render_encoder* e, size_t offset, uint32_t index) {
    if (e) set_offset(e, MTL_CMD_FRAGMENT_BUFFER_OFFSET, e->fbuf, e->foff, offset, index);
}
void mtl_re_set_fragment_bytes(mtl_render_encoder* e, const void* bytes, size_t length, uint32_t index) {
    if (e) set_bytes(e, MTL_CMD_FRAGMENT_BYTES, e->fbuf, bytes, length, index);
}

// Whether a shader may read `t` (null unbinds); a breach names the slot when not.
static inline bool readable(const mtl_texture* t, uint32_t index, const char* stage) {
    if (__builtin_expect(!t || ((t->usage & MTL_USAGE_SHADER_READ) && !t->framebuffer_only), 1)) return true;
    mtl_breach("%s texture %u: texture #%llu is %s", stage, index, (unsigned long long)t->id,
               t->framebuffer_only ? "framebuffer-only" : "without shader-read usage");
    return false;
}

static void set_texture(mtl_render_encoder* e, uint16_t op, mtl_texture** have, mtl_texture* t, uint32_t index,
                        const char* stage) {
    if (!e || index >= MTL_MAX_TEXTURES || have[index] == t) return;
    // A texture that may not be read is refused before the slot is touched, so the earlier binding
    // stays both in force and remembered.
    if (!readable(t, index, stage)) return;
    have[index] = t;
    mtl_cmd& c = push(e->cb, op);
    c.index = (uint16_t)index;
    c.bind.obj = t;
}

static void set_sampler(mtl_render_encoder* e, uint16_t op, mtl_sampler** have, mtl_sampler* s, uint32_t index) {
    if (!e || index >= MTL_MAX_SAMPLERS || have[index] == s) return;
    have[index] = s;
    mtl_cmd& c = push(e->cb, op);
    c.index = (uint16_t)index;
    c.bind.obj = s;
}

void mtl_re_set_vertex_texture(mtl_render_encoder* e, mtl_texture* t, uint32_t index) {
    if (e) set_texture(e, MTL_CMD_VERTEX_TEXTURE, e->vtex, t, index, "vertex");
}
// Fragment textures are remembered in the shadow, unlike the vertex ones, which are kept in the
// encoder proper.
void mtl_re_record_fragment_texture(mtl_render_encoder* e, mtl_texture* t, uint32_t index) {
    if (e) set_texture(e, MTL_CMD_FRAGMENT_TEXTURE, e->shadow.ftex, t, index, "fragment");
}
void mtl_re_set_fragment_textures(mtl_render_encoder* e, mtl_texture* const* t, uint32_t first, uint32_t count) {
    if (!e || !t || first >= MTL_MAX_TEXTURES) return;
    // Limits the count by the room left and not by first + count, which could overflow.
    if (count > MTL_MAX_TEXTURES - first) count = MTL_MAX_TEXTURES - first;
    // The slots that change, recorded as the slot bind records them.
    mtl_texture* by_slot[MTL_MAX_TEXTURES];
    uint32_t slots = 0;
    for (uint32_t k = 0; k < count; k++) {
        by_slot[first + k] = t[k];
        // With first 2, count 3 and slot 3 unchanged, the mask gets bits 2 and 4, which is 20.
        if (e->shadow.ftex[first + k] != t[k]) slots |= 1u << (first + k);
    }
    mtl_re_set_fragment_texture_slots(e, by_slot, slots);
}
// Here t is indexed by slot number, not by position among the set bits. Each named slot is
// recorded without comparing it with the present binding. Neighbouring slots share one command of
// up to six textures: slots 0, 1 and 3 give one command with index 0 and a = 2, then one with
// index 3 and a = 1.
void mtl_re_set_fragment_texture_slots(mtl_render_encoder* e, mtl_texture* const* t, uint32_t slots) {
    if (!e || !t) return;
    // Drops bits beyond the last slot. The shift needs MTL_MAX_TEXTURES to be below 32.
    slots &= (1u << MTL_MAX_TEXTURES) - 1;
    mtl_texture** have = e->shadow.ftex;
    while (slots) {
        // Takes the lowest set bit as the start of a run, then clears it from the mask.
        uint32_t k = (uint32_t)__builtin_ctz(slots);
        slots &= slots - 1;
        if (!readable(t[k], k, "fragment")) continue;
        // The reference is kept through the loop below, which is sound only because nothing else
        // is pushed until the run is complete.
        mtl_cmd& run = push(e->cb, MTL_CMD_FRAGMENT_TEXTURES);
        run.index = (uint16_t)k;
        uint32_t n = 0;
        for (;;) {
            have[k] = t[k];
            run.objs[n++] = t[k];
            // The count is tested first, so when a run is full k isn't advanced and the next slot
            // stays in the mask for a new command. Eight neighbouring slots thus give runs of six
            // and two.
            if (n == 6 || !(slots >> ++k & 1)) break;
            slots &= slots - 1;  // slot k, the lowest left
            // The slot's bit is already cleared, so an unreadable texture ends the run and is
            // passed over with its old binding intact. The slots after it begin a new run.
            if (!readable(t[k], k, "fragment")) break;
        }
        // Written last, when the length of the run is known. It is at least 1.
        run.a = n;
    }
}
void mtl_re_set_vertex_sampler(mtl_render_encoder* e, mtl_sampler* s, uint32_t index) {
    if (e) set_sampler(e, MTL_CMD_VERTEX_SAMPLER, e->vsamp, s, index);
}
void mtl_re_record_fragment_sampler(mtl_render_encoder* e, mtl_sampler* s, uint32_t index) {
    if (e) set_sampler(e, MTL_CMD_FRAGMENT_SAMPLER, e->shadow.fsamp, s, index);
}

// The pipeline's attachment formats against the pass's.
static bool draw_check(mtl_render_encoder* e);
// The fast path for repeated draws with one pipeline is a pointer comparison. The null test
// matters: in a fresh encoder both pointers are null and equal, and that case has to reach the
// full check to be reported.
static inline bool draw_ok(mtl_render_encoder* e) {
    return (e->checked && e->checked == e->shadow.pipeline) || draw_check(e);
}

static bool draw_check(mtl_render_encoder* e) {
    if (!e->shadow.pipeline) {
        mtl_breach("draw without a render pipeline state");
        return false;
    }
    const mtl_pipeline_desc& d = e->shadow.pipeline->desc;
    // All slots are compared, the empty ones too, so a pipeline that declares a colour format
    // where the pass has no attachment is refused.
    for (uint32_t i = 0; i < MTL_MAX_COLOR_ATTACHMENTS; i++) {
        if (d.color[i].format != e->color_format[i]) {
            mtl_breach("pipeline #%llu colour attachment %u is %s, the pass's is %s",
                       (unsigned long long)e->shadow.pipeline->id, i, mtl_pixel_format_name(d.color[i].format),
                       mtl_pixel_format_name(e->color_format[i]));
            return false;
        }
    }
    if (d.depth_format != e->depth_format || d.stencil_format != e->stencil_format) {
        mtl_breach("pipeline #%llu depth/stencil formats %s/%s, the pass's are %s/%s",
                   (unsigned long long)e->shadow.pipeline->id, mtl_pixel_format_name(d.depth_format),
                   mtl_pixel_format_name(d.stencil_format), mtl_pixel_format_name(e->depth_format),
                   mtl_pixel_format_name(e->stencil_format));
        return false;
    }
    // Remembered only on success, so a mismatched pipeline is checked and reported again at every
    // draw, and those draws are left out of the log.
    e->checked = e->shadow.pipeline;
    return true;
}

// A count of zero is dropped silently, before the pipeline is looked at.
void mtl_re_draw(mtl_render_encoder* e, mtl_primitive prim, uint32_t start, uint32_t count) {
    if (!e || count == 0 || !draw_ok(e)) return;
    mtl_cmd& c = push(e->cb, MTL_CMD_DRAW);
    c.a = prim;
    c.bind.start = start;
    c.bind.count = count;
}

void mtl_re_draw_indexed(mtl_render_encoder* e, mtl_primitive prim, uint32_t count, mtl_buffer* indices,
                         size_t offset) {
    if (!e || count == 0 || !draw_ok(e)) return;
    // Indices are taken as four bytes each. The offset is tested against the size before the
    // subtraction, which would wrap otherwise, and dividing avoids overflow in count * 4. In a
    // 100-byte buffer at offset 40, 60 / 4 = 15 indices are allowed.
    if (!indices || offset % 4 || offset > indices->data.size() || (indices->data.size() - offset) / 4 < count) {
        mtl_breach("indexed draw of %u indices at offset %zu outside index buffer #%llu (%zu bytes)", count, offset,
                   indices ? (unsigned long long)indices->id : 0ull, indices ? indices->data.size() : (size_t)0);
        return;
    }
    mtl_cmd& c = push(e->cb, MTL_CMD_DRAW_INDEXED);
    c.a = prim;
    c.bind.obj = indices;
    c.bind.offset = offset;
    c.bind.count = count;
}

// Frees the encoder and clears the buffer's slot, so that another encoder can be opened or the
// buffer committed. The pointer is dead afterwards.
void mtl_re_end(mtl_render_encoder* e) {
    if (!e) return;
    push(e->cb, MTL_CMD_RENDER_END);
    e->cb->re = nullptr;
    delete e;
}

// --- Blit encoders -------------------------------------------------------------------------

mtl_blit_encoder* mtl_cb_blit_encoder(mtl_command_buffer* cb) {
    if (!cb || !encoder_slot_free(cb, "blit encoder")) return nullptr;
    cb->be = new mtl_blit_encoder{cb};
    push(cb, MTL_CMD_BLIT_BEGIN);
    return cb->be;
}

// The details go to a separate array, and the command carries only their index, which stays right
// when the array grows and moves.
static void push_blit(mtl_blit_encoder* e, const mtl_blit_cmd& b) {
    e->cb->blits.push_back(b);
    push(e->cb, MTL_CMD_BLIT).a = (uint32_t)e->cb->blits.size() - 1;
}

// Tests a region against one level of a texture. An empty width or height is refused, while a
// depth of 0 counts as 1.
static bool region_inside(mtl_texture* t, uint32_t slice, uint32_t level, mtl_origin o, mtl_size s) {
    if (level >= t->levels || s.width == 0 || s.height == 0) return false;
    uint32_t w = mtl_level_size(t->width, level), h = mtl_level_size(t->height, level);
    // Textures that aren't 3D have a depth of 1 here, so their regions must start at z = 0 and be
    // one plane deep. For 3D textures the slice is not looked at.
    uint32_t d = t->type == MTL_TEX_3D ? mtl_level_size(t->depth, level) : 1;
    uint32_t sd = s.depth ? s.depth : 1;
    if (t->type != MTL_TEX_3D && slice >= t->slices) return false;
    return (uint64_t)o.x + s.width <= w && (uint64_t)o.y + s.height <= h && (uint64_t)o.z + sd <= d;
}

// Demands equal type, format, size, levels and slices, then records one blit for each slice of
// each level: six slices with three levels make 18. As the textures match, the pieces need no
// region test.
void mtl_be_copy_texture(mtl_blit_encoder* e, mtl_texture* src, mtl_texture* dst) {
    if (!e || !src || !dst) return;
    if (src->type != dst->type || src->format != dst->format || src->width != dst->width ||
        src->height != dst->height || src->depth != dst->depth || src->levels != dst->levels ||
        src->slices != dst->slices) {
        mtl_breach("copy between unequal textures #%llu (%s %ux%ux%u, %u levels) and #%llu (%s %ux%ux%u, %u levels)",
                   (unsigned long long)src->id, mtl_pixel_format_name(src->format), src->width, src->height,
                   src->depth, src->levels, (unsigned long long)dst->id, mtl_pixel_format_name(dst->format),
                   dst->width, dst->height, dst->depth, dst->levels);
        return;
    }
    for (uint32_t l = 0; l < src->levels; l++) {
        mtl_size s = {mtl_level_size(src->width, l), mtl_level_size(src->height, l),
                      src->type == MTL_TEX_3D ? mtl_level_size(src->depth, l) : 1};
        for (uint32_t sl = 0; sl < src->slices; sl++) {
            mtl_blit_cmd b{};
            b.kind = MTL_BLIT_COPY_TEXTURE;
            b.src = src;
            b.dst = dst;
            b.src_slice = b.dst_slice = sl;
            b.src_level = b.dst_level = l;
            b.size = s;
            push_blit(e, b);
        }
    }
}

// Only the formats have to agree; type and size may differ, as long as the region fits in both
// textures. The size is stored as given, so a depth of 0 stays 0 in the record.
void mtl_be_copy_texture_region(mtl_blit_encoder* e, mtl_texture* src, uint32_t src_slice, uint32_t src_level,
                                mtl_origin src_origin, mtl_size size, mtl_texture* dst, uint32_t dst_slice,
                                uint32_t dst_level, mtl_origin dst_origin) {
    if (!e || !src || !dst) return;
    if (src->format != dst->format) {
        mtl_breach("copy between unequal textures #%llu (%s) and #%llu (%s)", (unsigned long long)src->id,
                   mtl_pixel_format_name(src->format), (unsigned long long)dst->id,
                   mtl_pixel_format_name(dst->format));
        return;
    }
    if (!region_inside(src, src_slice, src_level, src_origin, size) ||
        !region_inside(dst, dst_slice, dst_level, dst_origin, size)) {
        mtl_breach("copy of %ux%u from texture #%llu to #%llu outside a texture", size.width, size.height,
                   (unsigned long long)src->id, (unsigned long long)dst->id);
        return;
    }
    mtl_blit_cmd b{};
    b.kind = MTL_BLIT_COPY_TEXTURE;
    b.src = src;
    b.dst = dst;
    b.src_slice = src_slice;
    b.src_level = src_level;
    b.dst_slice = dst_slice;
    b.dst_level = dst_level;
    b.src_origin = src_origin;
    b.dst_origin = dst_origin;
    b.size = size;
    push_blit(e, b);
}

// Bytes per texel a buffer copy moves, and whether the option suits the texture.
static uint32_t buffer_texel_bytes(mtl_texture* t, mtl_blit_option option) {
    bool ds = t->format == MTL_PF_DEPTH32_FLOAT_STENCIL8;
    if (option != MTL_BLIT_NONE && !ds) return 0;
    if (option == MTL_BLIT_DEPTH_FROM_DEPTH_STENCIL) return 4;
    if (option == MTL_BLIT_STENCIL_FROM_DEPTH_STENCIL) return 1;
    return mtl_pixel_format_bytes(t->format);
}

// Finds the byte after the last one touched and tests it against the buffer's size. The last row
// counts only its own bytes, not the full stride: 100 texels of 4 bytes in 4 rows, 512 bytes
// apart, end at 3 * 512 + 400 = 1936.
static bool buffer_span_ok(mtl_texture* t, mtl_buffer* b, size_t offset, uint32_t bpr, uint32_t bpi, mtl_size s,
                           uint32_t texel, const char* what) {
    bool comp = mtl_pixel_format_compressed(t->format);
    // Compressed formats are counted in blocks of four, rounded up: a height of 10 gives 13 / 4 =
    // 3 rows of blocks.
    uint32_t rows = comp ? (s.height + 3) / 4 : s.height;
    uint64_t row = comp ? (uint64_t)(s.width + 3) / 4 * texel : (uint64_t)s.width * texel;
    uint32_t planes = s.depth ? s.depth : 1;
    // Zero bytes per image means that the planes follow each other without a gap.
    uint64_t image = bpi ? bpi : (uint64_t)bpr * rows;
    // Needs a height of at least 1, since rows - 1 would wrap at zero. The callers make sure of
    // this by running region_inside first.
    uint64_t end = offset + (planes - 1) * image + (uint64_t)(rows - 1) * bpr + row;
    // A stride shorter than one row is refused as well, because the rows would overlap.
    if (bpr < row || end > b->data.size()) {
        mtl_breach("%s of %ux%u texels with %u bytes per row reaches byte %llu of buffer #%llu (%zu bytes)", what,
                   s.width, s.height, bpr, (unsigned long long)end, (unsigned long long)b->id, b->data.size());
        return false;
    }
    return true;
}

void mtl_be_copy_texture_to_buffer(mtl_blit_encoder* e, mtl_texture* src, uint32_t slice, uint32_t level,
                                   mtl_origin origin, mtl_size size, mtl_buffer* dst, size_t offset,
                                   uint32_t bytes_per_row, uint32_t bytes_per_image, mtl_blit_option option) {
    if (!e || !src || !dst) return;
    uint32_t texel = buffer_texel_bytes(src, option);
    if (!texel) {
        mtl_breach("copy of texture #%llu (%s) with a depth-stencil option", (unsigned long long)src->id,
                   mtl_pixel_format_name(src->format));
        return;
    }
    if (!region_inside(src, slice, level, origin, size)) {
        mtl_breach("copy of %ux%u from texture #%llu outside the texture", size.width, size.height,
                   (unsigned long long)src->id);
        return;
    }
    // Has to follow the region test, which rules out the empty sizes that the span arithmetic
    // can't take.
    if (!buffer_span_ok(src, dst, offset, bytes_per_row, bytes_per_image, size, texel, "copy to buffer")) return;
    mtl_blit_cmd b{};
    b.kind = MTL_BLIT_TEXTURE_TO_BUFFER;
    b.src = src;
    b.buffer = dst;
    b.buffer_offset = offset;
    b.bytes_per_row = bytes_per_row;
    b.bytes_per_image = bytes_per_image;
    b.src_slice = slice;
    b.src_level = level;
    b.src_origin = origin;
    b.size = size;
    b.option = option;
    push_blit(e, b);
}

// Takes no depth-stencil option, so the data is measured in whole texels of the texture's format.
void mtl_be_copy_buffer_to_texture(mtl_blit_encoder* e, mtl_buffer* src, size_t offset, uint32_t bytes_per_row,
                                   uint32_t bytes_per_image, mtl_size size, mtl_texture* dst, uint32_t slice,
                                   uint32_t level, mtl_origin origin) {
    if (!e || !src || !dst) return;
    if (!region_inside(dst, slice, level, origin, size)) {
        mtl_breach("copy of %ux%u into texture #%llu outside the texture", size.width, size.height,
                   (unsigned long long)dst->id);
        return;
    }
    if (!buffer_span_ok(dst, src, offset, bytes_per_row, bytes_per_image, size, mtl_pixel_format_bytes(dst->format),
                        "copy from buffer"))
        return;
    mtl_blit_cmd b{};
    b.kind = MTL_BLIT_BUFFER_TO_TEXTURE;
    b.dst = dst;
    b.buffer = src;
    b.buffer_offset = offset;
    b.bytes_per_row = bytes_per_row;
    b.bytes_per_image = bytes_per_image;
    b.dst_slice = slice;
    b.dst_level = level;
    b.dst_origin = origin;
    b.size = size;
    push_blit(e, b);
}

void mtl_be_generate_mipmaps(mtl_blit_encoder* e, mtl_texture* t) {
    if (!e || !t) return;
    const mtl_format_info* fi = mtl_format_find(t->format);
    if (fi->compressed || t->format == MTL_PF_DEPTH32_FLOAT_STENCIL8) {
        mtl_breach("mipmaps of texture #%llu, whose format %s is not filterable", (unsigned long long)t->id,
                   fi->name);
        return;
    }
    // The record names only the texture; its size stays zero, and the levels are left to the
    // executor to work out.
    mtl_blit_cmd b{};
    b.kind = MTL_BLIT_MIPMAPS;
    b.dst = t;
    push_blit(e, b);
}

void mtl_be_end(mtl_blit_encoder* e) {
    if (!e) return;
    push(e->cb, MTL_CMD_BLIT_END);
    e->cb->be = nullptr;
    delete e;
}

// Records the scaler's work as a blit of its own kind (the scaler keeps its
// textures; the record copies them).
void mtl_fx_encode(mtl_fx_scaler* s, mtl_command_buffer* cb) {
    if (!s || !cb || !encoder_slot_free(cb, "MetalFX encode")) return;
    if (!s->color || !s->output) {
        mtl_breach("MetalFX scaler #%llu encoded without colour or output texture", (unsigned long long)s->id);
        return;
    }
    if ((s->color->usage & MTL_USAGE_SHADER_READ) == 0 || (s->output->usage & MTL_USAGE_RENDER_TARGET) == 0) {
        mtl_breach("MetalFX scaler #%llu textures lack the usage it requires", (unsigned long long)s->id);
        return;
    }
    mtl_blit_cmd b{};
    b.kind = MTL_BLIT_FX_SCALE;
    b.src = s->color;
    b.dst = s->output;
    // Each side falls back to the colour texture on its own: a content size of 0 by 720 on a
    // 1920x1080 texture gives 1920x720.
    b.size = {s->content_w ? s->content_w : s->color->width, s->content_h ? s->content_h : s->color->height, 1};
    cb->blits.push_back(b);
    push(cb, MTL_CMD_FX_SCALE).a = (uint32_t)cb->blits.size() - 1;
}

// --- The op log of recorded commands ---------------------------------------------------------

static const char* load_name(mtl_load_action a) {
    return a == MTL_LOAD_CLEAR ? "clear" : a == MTL_LOAD_LOAD ? "load" : "dont-care";
}
static const char* store_name(mtl_store_action a) { return a == MTL_STORE_STORE ? "store" : "dont-care"; }
static unsigned long long id_of(const mtl_texture* t) { return t ? (unsigned long long)t->id : 0; }

// Builds the pass description in a single line. snprintf returns the length it would have needed,
// so n can pass the end of the buffer; each append is therefore guarded, or sizeof line - n would
// wrap to a huge size. An overlong line is cut off.
static void oplog_pass(const mtl_command_buffer* cb, const mtl_pass_desc& p) {
    char line[1024];
    int n = snprintf(line, sizeof line, "cb #%llu pass begin %ux%u", (unsigned long long)cb->id,
                     p.render_target_width, p.render_target_height);
    for (uint32_t i = 0; i < MTL_MAX_COLOR_ATTACHMENTS && n < (int)sizeof line; i++) {
        const mtl_attachment& a = p.color[i];
        if (!a.texture) continue;
        n += snprintf(line + n, sizeof line - n, " color%u=#%llu %s %ux%u level %u slice %u %s/%s", i, id_of(a.texture),
                      mtl_pixel_format_name(a.texture->format), mtl_level_size(a.texture->width, a.level),
                      mtl_level_size(a.texture->height, a.level), a.level, a.slice, load_name(a.load),
                      store_name(a.store));
        if (a.load == MTL_LOAD_CLEAR && n < (int)sizeof line)
            n += snprintf(line + n, sizeof line - n, " clear=(%g,%g,%g,%g)", p.clear_color[i][0], p.clear_color[i][1],
                          p.clear_color[i][2], p.clear_color[i][3]);
    }
    if (p.depth.texture && n < (int)sizeof line) {
        n += snprintf(line + n, sizeof line - n, " depth=#%llu %s %ux%u %s/%s", id_of(p.depth.texture),
                      mtl_pixel_format_name(p.depth.texture->format), p.depth.texture->width,
                      p.depth.texture->height, load_name(p.depth.load), store_name(p.depth.store));
        if (p.depth.load == MTL_LOAD_CLEAR && n < (int)sizeof line)
            n += snprintf(line + n, sizeof line - n, " clear=%g", p.clear_depth);
    }
    if (p.stencil.texture && n < (int)sizeof line) {
        n += snprintf(line + n, sizeof line - n, " stencil=#%llu %s/%s", id_of(p.stencil.texture),
                      load_name(p.stencil.load), store_name(p.stencil.store));
        if (p.stencil.load == MTL_LOAD_CLEAR && n < (int)sizeof line)
            snprintf(line + n, sizeof line - n, " clear=%u", p.clear_stencil);
    }
    // Passed as an argument, so a percent sign in the text isn't read as a format.
    mtl_oplog("%s", line);
}

// Prints the log in recorded order. For each op it must read the same fields that the recording
// function wrote, so a change to one side has to be made to the other.
static void oplog_commands(const mtl_log* log) {
    const mtl_command_buffer* cb = log->cb;
    unsigned long long id = (unsigned long long)cb->id;
    for (uint32_t i = 0; i < log->count; i++) {
        const mtl_cmd& c = log->cmds[i];
        switch (c.op) {
        case MTL_CMD_RENDER_BEGIN: oplog_pass(cb, log->passes[c.a]); break;
        case MTL_CMD_RENDER_END: mtl_oplog("cb #%llu pass end", id); break;
        case MTL_CMD_PIPELINE:
            mtl_oplog("cb #%llu state pipeline #%llu", id,
                      c.bind.obj ? (unsigned long long)((mtl_pipeline*)c.bind.obj)->id : 0ull);
            break;
        case MTL_CMD_DEPTH_STENCIL: mtl_oplog("cb #%llu state depth-stencil", id); break;
        case MTL_CMD_CULL: mtl_oplog("cb #%llu state cull %u", id, c.a); break;
        case MTL_CMD_WINDING: mtl_oplog("cb #%llu state winding %u", id, c.a); break;
        case MTL_CMD_DEPTH_BIAS: mtl_oplog("cb #%llu state depth-bias %g %g %g", id, c.f[0], c.f[1], c.f[2]); break;
        case MTL_CMD_STENCIL_REF: mtl_oplog("cb #%llu state stencil-ref %u", id, c.a); break;
        case MTL_CMD_VIEWPORT:
            mtl_oplog("cb #%llu state viewport %g %g %g %g", id, c.d[0], c.d[1], c.d[2], c.d[3]);
            break;
        case MTL_CMD_SCISSOR:
            mtl_oplog("cb #%llu state scissor %u %u %u %u", id, c.u[0], c.u[1], c.u[2], c.u[3]);
            break;
        case MTL_CMD_VERTEX_BUFFER:
        case MTL_CMD_FRAGMENT_BUFFER:
            mtl_oplog("cb #%llu state %s buffer %u #%llu +%llu", id, c.op == MTL_CMD_VERTEX_BUFFER ? "vertex" : "fragment",
                      c.index, c.bind.obj ? (unsigned long long)((mtl_buffer*)c.bind.obj)->id : 0ull,
                      (unsigned long long)c.bind.offset);
            break;
        case MTL_CMD_VERTEX_BUFFER_OFFSET:
        case MTL_CMD_FRAGMENT_BUFFER_OFFSET:
            mtl_oplog("cb #%llu state %s buffer %u offset %llu", id,
                      c.op == MTL_CMD_VERTEX_BUFFER_OFFSET ? "vertex" : "fragment", c.index,
                      (unsigned long long)c.bind.offset);
            break;
        case MTL_CMD_VERTEX_BYTES:
        case MTL_CMD_FRAGMENT_BYTES:
            mtl_oplog("cb #%llu state %s bytes %u (%u bytes)", id, c.op == MTL_CMD_VERTEX_BYTES ? "vertex" : "fragment",
                      c.index, c.bind.length);
            break;
        case MTL_CMD_VERTEX_TEXTURE:
        case MTL_CMD_FRAGMENT_TEXTURE:
            mtl_oplog("cb #%llu state %s texture %u #%llu", id, c.op == MTL_CMD_VERTEX_TEXTURE ? "vertex" : "fragment",
                      c.index, id_of((const mtl_texture*)c.bind.obj));
            break;
        case MTL_CMD_FRAGMENT_TEXTURES:
            // A run is spread over one line per slot: index 3 with a = 2 prints slots 3 and 4.
            for (uint32_t k = 0; k < c.a; k++)
                mtl_oplog("cb #%llu state fragment texture %u #%llu", id, c.index + k,
                          id_of((const mtl_texture*)c.objs[k]));
            break;
        case MTL_CMD_VERTEX_SAMPLER:
        case MTL_CMD_FRAGMENT_SAMPLER:
            mtl_oplog("cb #%llu state %s sampler %u #%llu", id, c.op == MTL_CMD_VERTEX_SAMPLER ? "vertex" : "fragment",
                      c.index, c.bind.obj ? (unsigned long long)((mtl_sampler*)c.bind.obj)->id : 0ull);
            break;
        case MTL_CMD_DRAW:
            mtl_oplog("cb #%llu draw primitive %u start %u count %u", id, c.a, c.bind.start, c.bind.count);
            break;
        case MTL_CMD_DRAW_INDEXED:
            mtl_oplog("cb #%llu draw indexed primitive %u count %u offset %llu", id, c.a, c.bind.count,
                      (unsigned long long)c.bind.offset);
            break;
        case MTL_CMD_BLIT_BEGIN: mtl_oplog("cb #%llu blit begin", id); break;
        case MTL_CMD_BLIT_END: mtl_oplog("cb #%llu blit end", id); break;
        case MTL_CMD_BLIT:
        case MTL_CMD_FX_SCALE: {
            const mtl_blit_cmd& b = log->blits[c.a];
            // Indexed by the blit kind, so the order has to follow the enum's values. A kind above
            // 5 falls back to the question mark.
            static const char* const k_kind[] = {"?", "copy texture", "copy to buffer", "copy from buffer",
                                                 "mipmaps", "metalfx scale"};
            // Only texture ids are printed. In a copy to or from a buffer, the buffer's side has
            // no texture and shows as #0.
            mtl_oplog("cb #%llu blit %s #%llu -> #%llu %ux%ux%u", id, k_kind[b.kind <= 5 ? (uint32_t)b.kind : 0u], id_of(b.src),
                      id_of(b.dst), b.size.width, b.size.height, b.size.depth ? b.size.depth : 1);
            break;
        }
        default: break;
        }
    }
}
