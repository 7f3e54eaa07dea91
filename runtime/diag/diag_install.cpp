// The diagnostics' hook table: each hook forwards to its diagnostic.
#include "runtime/diag/diag_install.h"

#include "runtime/core/diag_hooks.h"
#include "runtime/diag/ppu_call_diag.h"
#include "runtime/diag/ps3_ftrace.h"
#include "runtime/diag/ps3_milestone.h"
#include "runtime/diag/vm_diag.h"

namespace {

// Adapts the diagnostics to the hook table. The small functions drop the table's opaque first
// argument and pass the rest on unchanged to a diagnostic of the memory, call, milestone or span
// group, returning its result where there is one. The constant table k_hooks gathers them, and
// ps3_diag_install hands its address to the hook mechanism after arming the milestone log. From
// then on control comes in through the table's function pointers. ps3_diag_exit_dumps is the way
// out, writing what the tracer and the milestone log have gathered.
void null_read(void*, uint32_t ea, uint32_t width, const void* caller) { ppu_null_read_report(ea, width, caller); }
uint32_t null_store(void*, uint32_t ea, uint64_t value, uint32_t width, const void* caller) {
    return vm_null_store_report(ea, value, width, caller);
}
uint32_t null_sweep(void*, uint32_t ea) { return vm_null_sweep(ea); }
void read_watch(void*, uint32_t ea, uint32_t width, const void* caller) { ppu_rwatch_hit(ea, width, caller); }
void hotmap(void*, uint32_t ea, uint32_t width) { vm_hotmap(ea, width); }
void read32_watch(void*, uint32_t ea, uint32_t value, const void* caller) { vm_read32_watch(ea, value, caller); }
void write_watch(void*, uint32_t ea, uint64_t value, uint32_t width, const void* caller) {
    barrier_watch_hit(ea, value, width, caller);
}

uint32_t call_switches(void*) { return ppu_calldiag_switches(); }
void call_record(void*, ppu_context* ctx, uint32_t target) { ppu_calldiag_record(ctx, target); }
void call_trace(void*, ppu_context* ctx, uint32_t target) { ppu_calldiag_trace(ctx, target); }
void call_ranges(void*, ppu_context* ctx, uint32_t target) { ppu_calldiag_ranges(ctx, target); }
void call_retwatch(void*, ppu_context* ctx, uint32_t target) { ppu_calldiag_retwatch(ctx, target); }
void call_hist(void*, ppu_context* ctx, uint32_t target, int after) { icall_hist(ctx, target, after); }
void cscheck_call(void*, ppu_context* ctx, void (*dispatch)(ppu_context*)) { ppu_cscheck_call(ctx, dispatch); }
// The report names this hook's caller, the dispatcher, as its origin.
void unresolved_dump(void*, ppu_context* ctx, uint32_t target) {
    // The return address has to be taken in this adapter: ppu_unresolved_dump would take its own,
    // which lies in this function, and the report would then name the adapter.
    ppu_unresolved_dump_from(ctx, target, __builtin_return_address(0));
}
void guest_stack(void*, ppu_context* ctx, const char* tag) { ppu_dump_guest_stack(ctx, tag); }
void call_ring(void*, uint64_t tid, const char* label) { ppu_dump_bctrl_ring(tid, label); }

void milestone(void*, const char* format, va_list ap) { ps3_msv(format, ap); }
bool spans_on(void*) { return ps3_ftrace_armed(); }
uint64_t span_now_ns(void*) { return ps3_ftrace_now_ns(); }
void sleep_span(void*, uint32_t tid, uint64_t start_ns, uint64_t end_ns, uint32_t lr) {
    ps3_ftrace_sleep_span(tid, start_ns, end_ns, lr);
}
void call_span(void*, uint32_t tid, uint64_t start_ns, uint64_t end_ns, uint64_t num, uint32_t lr) {
    ps3_ftrace_call_span(tid, start_ns, end_ns, num, lr);
}
void thread_name(void*, uint32_t tid, const char* name) { ps3_ftrace_thread_name(tid, name); }

// The user pointer can stay null because no adapter reads its first parameter. The table has
// static storage, so the address given to ps3_diag_hooks_set stays valid until the process ends.
const ps3_diag_hooks k_hooks = {
    .user = nullptr,
    .null_read = null_read,
    .null_store = null_store,
    .null_sweep = null_sweep,
    .read_watch = read_watch,
    .hotmap = hotmap,
    .read32_watch = read32_watch,
    .write_watch = write_watch,
    .call_switches = call_switches,
    .call_record = call_record,
    .call_trace = call_trace,
    .call_ranges = call_ranges,
    .call_retwatch = call_retwatch,
    .call_hist = call_hist,
    .cscheck_call = cscheck_call,
    .unresolved_dump = unresolved_dump,
    .guest_stack = guest_stack,
    .call_ring = call_ring,
    .milestone = milestone,
    .spans_on = spans_on,
    .span_now_ns = span_now_ns,
    .sleep_span = sleep_span,
    .call_span = call_span,
    .thread_name = thread_name,
};

}  // namespace

// The milestone log is armed before the table is set, so a milestone that arrives through the new
// hooks finds it armed.
void ps3_diag_install(void) {
    ps3_ms_arm();
    ps3_diag_hooks_set(&k_hooks);
}

void ps3_diag_exit_dumps(void) {
    ps3_ft_dump();
    ps3_ms_dump();
}
