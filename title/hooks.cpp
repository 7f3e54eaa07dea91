// The hook mechanism and the host table the hooks ask.
#include "title/hooks.h"

#include <atomic>
#include <cstdio>

#include "runtime/core/ppu_functions.h"
#include "runtime/core/switches.h"
#include "runtime/hle/gcm/cellGcmSys.h"

namespace {

int idle_no(void*) { return 0; }
int idle_no_port(void*, uint32_t) { return 0; }
void idle_port(void*, int32_t) {}
void idle_ports(void*, int32_t, int32_t) {}
void idle_report(void*) {}
int32_t idle_mouse_port(void*) { return -1; }
void idle_title(void*, int) {}
int idle_pointer(void*, float*, float*) { return 0; }
uint32_t gcm_flips(void*) { return cellGcm_flip_request_count(); }

// Initialised by position, so the order must follow the fields of hooks_host; the leading null is
// `user`, which the idle functions ignore.
const hooks_host k_idle = {nullptr,      idle_no_port, idle_port, idle_ports,   idle_report, idle_mouse_port,
                           idle_no,      idle_title,   idle_no,   idle_pointer, idle_no,     gcm_flips};

}  // namespace

std::atomic<const hooks_host*> g_hooks_host{&k_idle};

void hooks_host_install(const hooks_host* host) {
    // The release store pairs with the acquire load in hooks_host_now, so a reader sees the
    // table's fields as filled in before this call. Only the pointer is kept, so the table must
    // outlive its use.
    g_hooks_host.store(host ? host : &k_idle, std::memory_order_release);
}

uint32_t hooks_install(const char* installer, const hooks_row* rows, uint32_t count) {
    uint32_t hooked = 0, missing = 0;
    for (uint32_t i = 0; i < count; i++) {
        const hooks_row& r = rows[i];
        const ppu_fn held = ppu_lookup_function(r.addr);
        if (!held) {
            missing++;
            continue;
        }
        // A second installation keeps the first one's wrapped function.
        if (held != r.hook) {
            *r.wrapped = held;
            ppu_register_function(r.addr, r.hook);
        }
        hooked++;
    }
    if (missing)
        fprintf(stderr, "[hooks] %s: %u of %u addresses not in the function table, left unhooked\n", installer,
                missing, count);
    return hooked;
}

bool hooks_input_trace_on(void) { return PS3_SWITCH("TELVORO_INPUT_TRACE"); }

void hooks_enter_context(player::GameInputContext context) {
    const uint32_t flip = hooks_flips();
    if (hooks_input_trace_on()) {
        // Has to be read before publishing, or the old context would be lost. Publishing happens
        // even when nothing changed, which renews the flip stamp.
        const player::GameInputContext now = player::current_context(flip, 12);
        if (now != context)
            fprintf(stderr, "[input] context %s -> %s flip=%u\n", player::context_name(now),
                    player::context_name(context), flip);
    }
    player::publish_context(context, flip);
}
