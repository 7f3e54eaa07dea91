// The SPU interpreter: decoding through the instruction table, the
// instruction set, the run loop with its hand-back rules, and live-code
// interpretation for the branch resolver.
#include "runtime/spu/spu_interp.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "runtime/core/switches.h"
#include "runtime/lv2/sys_event.h"
#include "runtime/spu/spu_channels.h"
#include "runtime/spu/spu_driver.h"
#include "runtime/spu/spu_float.h"
#include "runtime/spu/spu_ls.h"
#include "runtime/spu/spu_ops.h"
#include "runtime/spu/spu_profile.h"
#include "runtime/spu/spu_registry.h"
#include "runtime/spu/spu_taskset.h"

// Entry 0 stands for words that decode to nothing. The rest follow the row order of SPU_ISA, so an
// operation number indexes this table directly and reordering the rows moves both together.
const char* const spu_op_name[SPU_OP_COUNT] = {
    ".word",
#define SPU_INTERP_OP_NAME(name, form, op, kind, fn, shape) #name,
    SPU_ISA(SPU_INTERP_OP_NAME)
#undef SPU_INTERP_OP_NAME
};

// Written only when a run returns, so during a run it still holds the previous run's count. The
// last PC is stored before each step instead, so it already names an instruction while that one
// executes.
uint64_t g_spu_interp_steps = 0;
uint32_t g_spu_interp_last_pc = 0;

namespace {

// Read by every FLOAT row at the moment it executes, so a change takes effect from the next
// single-precision instruction, even in the middle of a run.
bool s_host_float = false;

}  // namespace

void spu_interp_set_host_float(bool host) { s_host_float = host; }

// ---------------------------------------------------------------------------
// Decoding.

int spu_decode(uint32_t word) { return spu_isa_decode(word); }

int spu_dec_ri10(uint32_t word) {
    const int op = spu_isa_decode(word);
    // A word that does not decode gives op 0, and then both arms yield 0, so row 0 needs no
    // separate test.
    return spu_form_opcode_bits(spu_isa_rows[op].form) == 8 ? op : 0;
}

namespace {

// The shift, rotate and control-word opcodes of the 7-bit immediate form.
bool ri7_form(int op) {
    const spu_isa_row& r = spu_isa_rows[op];
    // dftsv is excluded by hand: spu_dec_ri7 returns 0 for it, and this test does not make
    // spu_dec_rr drop it.
    return (r.form == SPU_F_RI7 || r.form == SPU_F_RI7_ADDR) && op != SPU_OP_dftsv;
}

}  // namespace

int spu_dec_rr(uint32_t word) {
    const int op = spu_isa_decode(word);
    const spu_isa_row& r = spu_isa_rows[op];
    if (op == 0 || spu_form_opcode_bits(r.form) != 11 || ri7_form(op)) return 0;
    // Channel instructions are reported as 0 here although spu_decode knows them, so a 0 from this
    // decoder does not mean that the word is undecodable.
    return r.kind == SPU_K_RDCH || r.kind == SPU_K_WRCH || r.kind == SPU_K_RCHCNT ? 0 : op;
}

int spu_dec_ri7(uint32_t word) {
    const int op = spu_isa_decode(word);
    return op && ri7_form(op) ? op : 0;
}

// ---------------------------------------------------------------------------
// Per-instruction functions.

namespace {

// Q and V convert between the register type of the public functions and the vector type of the
// spu_op_ functions, so both interfaces share one implementation of each operation.
inline spu_q Q(spu_v v) { return spu_q_of(v); }
inline spu_v V(const spu_q& q) { return spu_v_of(q); }
inline uint32_t u(int32_t i) { return (uint32_t)i; }

}  // namespace

spu_q spu_fsmbi(uint32_t i16) { return Q(spu_op_fsmbi(i16)); }
// The byte forms pass the immediate on without sign extension, since a byte lane has no room for
// bits 8 and 9 of the field.
spu_q spu_andbi(spu_q a, int32_t i10) { return Q(spu_op_and(V(a), spu_splat8(u(i10)))); }
spu_q spu_orbi(spu_q a, int32_t i10) { return Q(spu_op_or(V(a), spu_splat8(u(i10)))); }
spu_q spu_xorbi(spu_q a, int32_t i10) { return Q(spu_op_xor(V(a), spu_splat8(u(i10)))); }
// The halfword forms extend the 10-bit field first: 0x3FF becomes -1 and fills each halfword with
// 0xFFFF, while 0x1FF stays 0x01FF.
spu_q spu_andhi(spu_q a, int32_t i10) { return Q(spu_op_and(V(a), spu_splat16(u(spu_isa_sext(u(i10), 10))))); }
spu_q spu_orhi(spu_q a, int32_t i10) { return Q(spu_op_or(V(a), spu_splat16(u(spu_isa_sext(u(i10), 10))))); }
spu_q spu_xorhi(spu_q a, int32_t i10) { return Q(spu_op_xor(V(a), spu_splat16(u(spu_isa_sext(u(i10), 10))))); }
spu_q spu_shlhi(spu_q a, int32_t i7) { return Q(spu_op_shlh(V(a), spu_splat16(u(i7)))); }
spu_q spu_shlqbi(spu_q a, spu_q b) { return Q(spu_op_shlqbi(V(a), V(b))); }
// The immediate shifts and rotates reuse the register form by splatting the count, so the
// operation finds it in whichever lane it reads.
spu_q spu_shlqbii(spu_q a, int32_t i7) { return Q(spu_op_shlqbi(V(a), spu_splat(u(i7)))); }
spu_q spu_rotqbi(spu_q a, spu_q b) { return Q(spu_op_rotqbi(V(a), V(b))); }
spu_q spu_rotqbii(spu_q a, int32_t i7) { return Q(spu_op_rotqbi(V(a), spu_splat(u(i7)))); }
spu_q spu_rotqmbi(spu_q a, spu_q b) { return Q(spu_op_rotqmbi(V(a), V(b))); }
spu_q spu_rotqmbii(spu_q a, int32_t i7) { return Q(spu_op_rotqmbi(V(a), spu_splat(u(i7)))); }
spu_q spu_rothmi(spu_q a, int32_t i7) { return Q(spu_op_rothm(V(a), spu_splat16(u(i7)))); }
spu_q spu_shufb(spu_q a, spu_q b, spu_q c) { return Q(spu_op_shufb(V(a), V(b), V(c))); }
// The caller has already added the immediate to the base, so the second operand of the indexed
// form is zero and the sum is the address itself.
spu_q spu_cbd(uint32_t addr) { return Q(spu_op_cbx(spu_splat(addr), spu_splat(0))); }
spu_q spu_chd(uint32_t addr) { return Q(spu_op_chx(spu_splat(addr), spu_splat(0))); }
spu_q spu_cwd(uint32_t addr) { return Q(spu_op_cwx(spu_splat(addr), spu_splat(0))); }
spu_q spu_cdd(uint32_t addr) { return Q(spu_op_cdx(spu_splat(addr), spu_splat(0))); }
spu_q spu_cbx(spu_q a, spu_q b) { return Q(spu_op_cbx(V(a), V(b))); }
spu_q spu_chx(spu_q a, spu_q b) { return Q(spu_op_chx(V(a), V(b))); }
spu_q spu_cwx(spu_q a, spu_q b) { return Q(spu_op_cwx(V(a), V(b))); }
spu_q spu_cdx(spu_q a, spu_q b) { return Q(spu_op_cdx(V(a), V(b))); }
spu_q spu_fcgt(spu_q a, spu_q b) { return Q(spu_op_fcgt(V(a), V(b))); }
spu_q spu_fceq(spu_q a, spu_q b) { return Q(spu_op_fceq(V(a), V(b))); }
spu_q spu_fcmgt(spu_q a, spu_q b) { return Q(spu_op_fcmgt(V(a), V(b))); }
spu_q spu_fcmeq(spu_q a, spu_q b) { return Q(spu_op_fcmeq(V(a), V(b))); }
spu_q spu_fesd(spu_q a) { return Q(spu_op_fesd(V(a))); }
spu_q spu_frds(spu_q a) { return Q(spu_op_frds(V(a))); }
// The last argument of spu_dfop selects the operation: 0 adds, 1 subtracts and 2 multiplies.
spu_q spu_dfa(spu_q a, spu_q b) { return spu_dfop(a, b, 0); }
spu_q spu_dfs(spu_q a, spu_q b) { return spu_dfop(a, b, 1); }
spu_q spu_dfm(spu_q a, spu_q b) { return spu_dfop(a, b, 2); }
spu_q spu_dfcmeq(spu_q a, spu_q b) { return Q(spu_op_dfcmeq(V(a), V(b))); }
spu_q spu_dfcmgt(spu_q a, spu_q b) { return Q(spu_op_dfcmgt(V(a), V(b))); }
spu_q spu_dftsv(spu_q a, uint32_t classes) { return Q(spu_op_dftsv(V(a), classes)); }

// ---------------------------------------------------------------------------
// The call-trace ring.

namespace {

struct trace_entry {
    uint32_t from, to;
};
trace_entry s_trace[32];
// Counts calls rather than slots; the slot is the count modulo 32. Since 32 divides 2^32, the slot
// order stays unbroken when the counter wraps.
uint32_t s_trace_i = 0;

}  // namespace

void spu_trace_call(uint32_t from, uint32_t to) {
    s_trace[s_trace_i % 32] = {from, to};
    s_trace_i++;
}

void spu_trace_dump(uint32_t pc) {
    if (!ps3_env_text("SPU_CALLTRACE")) return;
    fprintf(stderr, "[SPU-TRACE] halt at LS 0x%05X; last %d calls (from->to):\n", pc & 0x3FFFF, 32);
    uint32_t n = s_trace_i < 32 ? s_trace_i : 32;
    // After 40 calls, n is 32 and the loop runs from 8 to 39, which reads slots 8 to 31 and then 0
    // to 7, oldest first.
    for (uint32_t i = s_trace_i - n; i < s_trace_i; i++)
        fprintf(stderr, "   0x%05X -> 0x%05X\n", s_trace[i % 32].from, s_trace[i % 32].to);
}

// ---------------------------------------------------------------------------
// One instruction.

namespace {

// Registers are copied by value, so an operand read before a write keeps its old contents even
// when source and destination are the same register.
inline spu_v reg(const spu_context* ctx, uint32_t r) {
    spu_v v;
    memcpy(&v, ctx->gpr[r], 16);
    return v;
}
inline void set_reg(spu_context* ctx, uint32_t r, spu_v v) { memcpy(ctx->gpr[r], &v, 16); }

// An indirect branch: taken, its interrupt flags take effect with it.
inline void indirect(spu_context* ctx, uint32_t w, uint32_t target, bool taken, uint32_t next) {
    // A branch not taken leaves the interrupt enable untouched, even when the word carries an E or
    // D flag.
    if (!taken) {
        ctx->pc = next;
        return;
    }
    if (w & SPU_ISA_FLAG_E) ctx->int_enabled = 1;
    else if (w & SPU_ISA_FLAG_D) ctx->int_enabled = 0;
    // The mask wraps the target into the 256 KiB local store and aligns it to a word: 0x40007
    // becomes 0x00004.
    ctx->pc = target & 0x3FFFC;
}

// Relies on spu_step having stored the instruction's own PC, so the context stays on the halting
// instruction rather than after it. The 1 is returned straight through spu_step, and the stop code
// becomes the result of the run.
inline int halt(spu_context* ctx) {
    spu_trace_dump(ctx->pc);
    ctx->status = 4;
    ctx->stop_code = 0x1000;
    return 1;
}

// The LS address of a load or store: ra plus the scaled immediate, ra
// plus rb, or the instruction's absolute or relative target.
inline uint32_t ls_address(spu_form f, uint32_t w, spu_v a, spu_v b, uint32_t pc) {
    switch (f) {
    // The immediate counts quadwords. An immediate of -1 becomes 0xFFFFFFF0 after the shift, and
    // the unsigned sum wraps to 16 bytes below the base. The result is not masked here.
    case SPU_F_RI10_MEM: return a[0] + ((uint32_t)spu_isa_i10(w) << 4);
    case SPU_F_RR: return a[0] + b[0];
    case SPU_F_RI16_ABS: return spu_isa_abs_target(w);
    default: return spu_isa_rel_target(pc, w);
    }
}

}  // namespace

// The operands of an operation, by the row's shape (runtime/spu/spu_isa.h).
#define SPU_ARGS_NONE(f) f()
// These macros expand inside spu_step and use its locals A, B, T, w and ctx by name, so renaming
// one of those there breaks the shapes that mention it.
#define SPU_ARGS_A(f) f(A)
#define SPU_ARGS_AB(f) f(A, B)
// The third source register is fetched only by this shape, as the other shapes have no use for it.
#define SPU_ARGS_ABC(f) f(A, B, reg(ctx, spu_isa_rc(w)))
#define SPU_ARGS_ABT(f) f(A, B, T)
#define SPU_ARGS_A_I10W(f) f(A, spu_splat((uint32_t)spu_isa_i10(w)))
#define SPU_ARGS_A_I10H(f) f(A, spu_splat16((uint32_t)spu_isa_i10(w)))
#define SPU_ARGS_A_I10B(f) f(A, spu_splat8((uint32_t)spu_isa_i10(w)))
#define SPU_ARGS_A_I7W(f) f(A, spu_splat((uint32_t)spu_isa_i7(w)))
#define SPU_ARGS_A_I7H(f) f(A, spu_splat16((uint32_t)spu_isa_i7(w)))
#define SPU_ARGS_A_U7W(f) f(A, spu_splat(spu_isa_u7(w)))
#define SPU_ARGS_A_U7(f) f(A, spu_isa_u7(w))
#define SPU_ARGS_A_I8(f) f(A, spu_isa_i8(w))
#define SPU_ARGS_T_I16(f) f(T, spu_isa_i16(w))
#define SPU_ARGS_I16(f) f(spu_isa_i16(w))
#define SPU_ARGS_I18(f) f(spu_isa_i18(w))
#define SPU_ARGS_T(f) f(T)

// One case per row, by its kind.
#define SPU_STEP_PURE(name, fn, shape) \
    case SPU_OP_##name: set_reg(ctx, dest, SPU_ARGS_##shape(spu_op_##fn)); break;
// Both variants receive the same operands. Each row of this kind needs a _host twin of its
// operation, or the expansion does not compile.
#define SPU_STEP_FLOAT(name, fn, shape)                                                             \
    case SPU_OP_##name:                                                                             \
        set_reg(ctx, dest, s_host_float ? SPU_ARGS_##shape(spu_op_##fn##_host) : SPU_ARGS_##shape(spu_op_##fn)); \
        break;
// A halt whose condition fails breaks out of the switch and advances like an ordinary instruction.
// One that is taken returns before the PC moves.
#define SPU_STEP_HALT(name, fn, shape) \
    case SPU_OP_##name:                \
        if (SPU_ARGS_##shape(spu_op_##fn)) return halt(ctx); \
        break;
// The load writes straight into the register's storage instead of going through set_reg.
#define SPU_STEP_LOAD(name, fn, shape) \
    case SPU_OP_##name: spu_ls_load(ctx, ls_address(row.form, w, A, B, pc), ctx->gpr[rt]); break;
#define SPU_STEP_STORE(name, fn, shape) \
    case SPU_OP_##name: spu_ls_store(ctx, ls_address(row.form, w, A, B, pc), ctx->gpr[rt]); break;
// Branch kinds set the PC themselves and return, because the end of spu_step would overwrite it
// with the next address.
#define SPU_STEP_BR(name, fn, shape) \
    case SPU_OP_##name: ctx->pc = spu_isa_target16(row, pc, w); return 0;
#define SPU_STEP_BRC(name, fn, shape) \
    case SPU_OP_##name: ctx->pc = spu_op_##fn(T) ? spu_isa_rel_target(pc, w) : next; return 0;
// The return address goes into the link register, and the call is recorded in the trace ring.
// Calls through a register do not pass through here and leave no entry.
#define SPU_STEP_CALL(name, fn, shape)                      \
    case SPU_OP_##name: {                                   \
        const uint32_t target = spu_isa_target16(row, pc, w); \
        set_reg(ctx, rt, spu_preferred(next));              \
        spu_trace_call(pc, target);                         \
        ctx->pc = target;                                   \
        return 0;                                           \
    }
#define SPU_STEP_BI(name, fn, shape) \
    case SPU_OP_##name: indirect(ctx, w, A[0], true, next); return 0;
#define SPU_STEP_BIC(name, fn, shape) \
    case SPU_OP_##name: indirect(ctx, w, A[0], spu_op_##fn(T), next); return 0;
// A was read before the switch, so when the link register is also the target register, the branch
// still goes to the old value.
#define SPU_STEP_BISL(name, fn, shape) \
    case SPU_OP_##name: set_reg(ctx, rt, spu_preferred(next)); indirect(ctx, w, A[0], true, next); return 0;
// The link register is written whether or not the branch is taken. It is taken when at least one
// pending event is selected by the mask.
#define SPU_STEP_BISLED(name, fn, shape)                                                                    \
    case SPU_OP_##name:                                                                                     \
        set_reg(ctx, rt, spu_preferred(next));                                                              \
        indirect(ctx, w, A[0], (__atomic_load_n(&ctx->event_status, __ATOMIC_RELAXED) & ctx->event_mask) != 0, \
                 next);                                                                                     \
        return 0;
// When a register snapshot exists and the return lands on the interrupted PC, the whole register
// file is put back and the snapshot is used up. A return to another address leaves the snapshot in
// place for a later one.
#define SPU_STEP_IRET(name, fn, shape)                                  \
    case SPU_OP_##name: {                                               \
        const uint32_t target = ctx->srr0 & 0x3FFFC;                    \
        indirect(ctx, w, target, true, next);                           \
        if (ctx->irq_saved && target == (ctx->irq_pc & 0x3FFFC)) {      \
            memcpy(ctx->gpr, ctx->irq_regs, sizeof ctx->gpr);           \
            ctx->irq_saved = 0;                                         \
        }                                                               \
        return 0;                                                       \
    }
// The channel number is the ra field of the word itself, not the contents of that register.
#define SPU_STEP_RDCH(name, fn, shape) \
    case SPU_OP_##name: set_reg(ctx, rt, spu_preferred(spu_rdch(ctx, (int)ra).w[0])); break;
#define SPU_STEP_RCHCNT(name, fn, shape) \
    case SPU_OP_##name: set_reg(ctx, rt, spu_preferred(spu_rchcnt(ctx, (int)ra))); break;
// The register travels as two 64-bit halves with the lower-numbered lane in the low word: lanes
// 0x11111111 and 0x22222222 give 0x2222222211111111.
#define SPU_STEP_WRCH(name, fn, shape) \
    case SPU_OP_##name: spu_wrch(ctx, (int)ra, (uint64_t)T[1] << 32 | T[0], (uint64_t)T[3] << 32 | T[2]); break;
#define SPU_STEP_STOP(name, fn, shape) \
    case SPU_OP_##name: return stop(ctx, spu_isa_stop_code(w), next);
// This form does not take its stop code from the word; it always reports 0x3FFF.
#define SPU_STEP_STOPD(name, fn, shape) \
    case SPU_OP_##name: return stop(ctx, 0x3FFF, next);
#define SPU_STEP_SYNC(name, fn, shape) \
    case SPU_OP_##name: spu_op_sync(); break;
#define SPU_STEP_NOP(name, fn, shape) \
    case SPU_OP_##name: break;
// The kind column is pasted into the macro name, so a new kind in the instruction table needs an
// SPU_STEP_ macro of the same name.
#define SPU_STEP_CASE(name, form, op, kind, fn, shape) SPU_STEP_##kind(name, fn, shape)

namespace {

// Unlike a halt, a stop moves the PC past the instruction, so a resumed context goes on after it
// instead of stopping again.
inline int stop(spu_context* ctx, uint32_t code, uint32_t next) {
    ctx->stop_code = code;
    ctx->status = 2;
    ctx->pc = next;
    return 1;
}

}  // namespace

// Fetches, decodes and reads the operands, then dispatches to the case generated for the row.
// Cases that break fall through to the common PC advance; branches, stops and taken halts return
// from inside the switch.
int spu_step(spu_context* ctx) {
    const uint32_t pc = ctx->pc & 0x3FFFC;
    const uint32_t w = spu_ls_be32(ctx, pc);
    // The address wraps at the end of the local store: after 0x3FFFC comes 0.
    const uint32_t next = (pc + 4) & 0x3FFFC;
    const int op = spu_isa_decode(w);
    // Stored before execution so that a fault, a halt or a channel operation finds the context on
    // the current instruction.
    ctx->pc = pc;
    if (op == SPU_OP_word) {
        fprintf(stderr, "[spu_interp] unimplemented op '%s' (0x%08X) at LS 0x%05X\n", spu_op_name[0], w, pc);
        ctx->status = 4;
        return 1;
    }
    const spu_isa_row& row = spu_isa_rows[op];
    const uint32_t rt = spu_isa_rt(w), ra = spu_isa_ra(w);
    // The result register depends on the instruction form, so results go to dest, while loads,
    // stores, links and channel reads use the plain rt field.
    const uint32_t dest = spu_isa_dest(row, w);
    const spu_v A = reg(ctx, ra), B = reg(ctx, spu_isa_rb(w)), T = reg(ctx, rt);
    switch (op) {
        SPU_ISA(SPU_STEP_CASE)
    default: break;
    }
    ctx->pc = next;
    return 0;
}

// ---------------------------------------------------------------------------
// Runs.

namespace {

// The image id under which taskset calls are served. A context that already has it needs no mark
// in local store to be recognised by taskset_call.
constexpr int32_t TASKSET_SERVICE_IMAGE = 22;
constexpr uint32_t STEPCAP_RESULT = 0x2000;

// COMPAT_SPU_TRACE: the last 64 PCs of a run, for the first n runs.
struct pc_trace {
    uint32_t pcs[64];
    uint64_t n;
    // n keeps the total and only the slot is reduced modulo 64. After 70 steps, print starts at
    // index 6 and ends at 69.
    void add(uint32_t pc) { pcs[n++ % 64] = pc; }
    void print() const {
        uint64_t k = n < 64 ? n : 64;
        for (uint64_t i = n - k; i < n; i++) fprintf(stderr, " %05X", pcs[i % 64]);
        fputc('\n', stderr);
    }
};

// The switch is read once, on the first call, and later changes to the environment have no effect.
// The other cached switches below work the same way.
int64_t trace_runs() {
    static const int64_t v = ps3_env_i64("COMPAT_SPU_TRACE", 0);
    return v;
}
uint64_t step_cap() {
    static const uint64_t v = ps3_env_u64("SPU_STEPCAP", 0);
    return v;
}

// SPU_INTERP_STATS: steps per (image, 1 KiB page) in 64 slots, reported
// and reset once the interval in seconds has passed (checked every 65,536
// steps). Process-wide, updated without locks.
struct page_slot {
    int32_t image;
    uint32_t page;  // PC & ~0x3FF, plus 1 (0: empty)
    int64_t steps;
};
// An open-addressed hash table keyed by image and page. stats_report empties it, so each interval
// starts afresh.
page_slot s_pages[64];
uint64_t s_stat_steps = 0;
int64_t s_stat_since_ns = 0;

int64_t stats_seconds() {
    static const int64_t v = ps3_env_i64("SPU_INTERP_STATS", 0);
    return v;
}

int64_t now_ns() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (int64_t)ts.tv_sec * 1000000000 + ts.tv_nsec;
}

void stats_report(int64_t now, int64_t secs) {
    page_slot top[64];
    int n = 0;
    for (page_slot& p : s_pages) {
        // The members are initialised left to right, so image and page are read before the count
        // is swapped for zero. The swap ensures that a step added at the same moment is not
        // counted in two reports.
        page_slot v{__atomic_load_n(&p.image, __ATOMIC_RELAXED), __atomic_load_n(&p.page, __ATOMIC_RELAXED),
                    __atomic_exchange_n(&p.steps, 0, __ATOMIC_RELAXED)};
        __atomic_store_n(&p.page, 0, __ATOMIC_RELAXED);
        if (v.page && v.steps) top[n++] = v;
    }
    std::sort(top, top + n, [](const page_slot& a, const page_slot& b) { return a.steps > b.steps; });
    int64_t total = 0;
    for (int i = 0; i < n; i++) total += top[i].steps;
    // Uses the start of the interval that is ending, so the caller must store the new start only
    // after this report.
    double elapsed = (double)(now - s_stat_since_ns) / 1e9;
    fprintf(stderr, "[spu-interp] %.1fM steps/s over %lds; top pages:\n", (double)total / elapsed / 1e6, (long)secs);
    for (int i = 0; i < n && i < 6; i++)
        fprintf(stderr, "  img=0x%08X ls=0x%05X  %lld steps\n", (uint32_t)top[i].image, top[i].page - 1,
                (long long)top[i].steps);
}

void stats_step(const spu_context* ctx, uint32_t pc) {
    const int64_t secs = stats_seconds();
    if (__builtin_expect(secs <= 0, 1)) return;
    // PC 0x26E84 gives page 0x26C01. For image 22 the hash is 22 * 31 + 0x9B = 837, and its low
    // six bits select slot 5.
    uint32_t page = (pc & ~0x3FFu) + 1;
    uint32_t h = ((uint32_t)ctx->image_id * 31 + (page >> 10)) & 63;
    // Probing visits each slot at most once. If all are taken by other pages, the step is left out
    // of the page counts but still advances the report counter.
    for (int probe = 0; probe < 64; probe++) {
        page_slot& p = s_pages[(h + probe) & 63];
        uint32_t have = __atomic_load_n(&p.page, __ATOMIC_RELAXED);
        if (have == 0) {
            __atomic_store_n(&p.image, ctx->image_id, __ATOMIC_RELAXED);
            __atomic_store_n(&p.page, page, __ATOMIC_RELAXED);
        } else if (have != page || __atomic_load_n(&p.image, __ATOMIC_RELAXED) != ctx->image_id) {
            continue;
        }
        __atomic_fetch_add(&p.steps, 1, __ATOMIC_RELAXED);
        break;
    }
    // The clock is read only on every 65,536th step, which keeps its cost out of the normal path.
    if (__atomic_add_fetch(&s_stat_steps, 1, __ATOMIC_RELAXED) % 65536 != 0) return;
    int64_t now = now_ns();
    int64_t since = __atomic_load_n(&s_stat_since_ns, __ATOMIC_RELAXED);
    // The first check only starts the interval, so there is no report before a later check finds
    // that enough time has passed.
    if (since == 0) {
        __atomic_store_n(&s_stat_since_ns, now, __ATOMIC_RELAXED);
    } else if (now - since >= secs * 1000000000) {
        stats_report(now, secs);
        __atomic_store_n(&s_stat_since_ns, now, __ATOMIC_RELAXED);
    }
}

// COMPAT_VID_GATE1TRACE: a line when a run leaves LS 0x26E80-0x26F13.
constexpr uint32_t GATE1_LO = 0x26E80, GATE1_HI = 0x26F14;

void gate1_step(const spu_context* ctx, uint32_t from, uint32_t to) {
    static const int64_t lines = ps3_env_i64("COMPAT_VID_GATE1TRACE", 0);
    if (__builtin_expect(lines <= 0, 1)) return;
    // Only a step from inside the range to outside it counts; entering the range or moving within
    // it prints nothing. This test precedes the cap, so other steps do not use up the allowed
    // lines.
    if (from < GATE1_LO || from >= GATE1_HI || (to >= GATE1_LO && to < GATE1_HI)) return;
    static ps3_cap s_cap;
    if (!ps3_cap_first(&s_cap, (uint64_t)lines)) return;
    fprintf(stderr, "[spu-gate1] img=%d leave 0x%05X -> 0x%05X r3=%08X %08X %08X %08X LS[0x%05X]=%08X %08X %08X %08X\n",
            ctx->image_id, from, to, ctx->gpr[3][0], ctx->gpr[3][1], ctx->gpr[3][2], ctx->gpr[3][3], GATE1_LO,
            spu_ls_be32(ctx, GATE1_LO), spu_ls_be32(ctx, GATE1_LO + 4), spu_ls_be32(ctx, GATE1_LO + 8),
            spu_ls_be32(ctx, GATE1_LO + 12));
}

// A taskset call at its entry, served in the host.
bool taskset_call(const spu_context* ctx, uint32_t pc) {
    const spu_title_profile& p = g_spu_profile;
    // The PC comparison comes first because this runs before each instruction; local store is read
    // only when the PC matches.
    if (pc != p.taskset_call_pc) return false;
    return ctx->image_id == TASKSET_SERVICE_IMAGE ||
           (ctx->pm_mode && spu_ls_be32(ctx, p.taskset_mark_ls) == p.taskset_call_pc);
}

// The event posted for a thread's re-run, delivered at its receive stop.
bool deliver_pending_event(spu_context* ctx) {
    // The acquire load keeps the reads of the data fields behind the flag, and the release store
    // below clears the flag only after they are done. This lets the fields themselves be read
    // relaxed.
    if (!__atomic_load_n(&g_spu_pending_evt_valid, __ATOMIC_ACQUIRE)) return false;
    spu_ring_pop(&ctx->out_mbox);
    // The reply is four words, a zero followed by the three data values, and its read position
    // starts again at 0.
    ctx->svc_reply[0] = 0;
    ctx->svc_reply[1] = __atomic_load_n(&g_spu_pending_evt.data1, __ATOMIC_RELAXED);
    ctx->svc_reply[2] = __atomic_load_n(&g_spu_pending_evt.data2, __ATOMIC_RELAXED);
    ctx->svc_reply[3] = __atomic_load_n(&g_spu_pending_evt.data3, __ATOMIC_RELAXED);
    ctx->svc_reply_count = 4;
    ctx->svc_reply_pos = 0;
    __atomic_store_n(&g_spu_pending_evt_valid, 0, __ATOMIC_RELEASE);
    // The stop left status 2 and already moved the PC past itself, so going back to 1 is enough
    // for the run loop to continue after the receive.
    ctx->status = 1;
    return true;
}

}  // namespace

// Each turn serves taskset calls, then tests for a hand-back, then the step cap, and only then
// executes. A start PC that has a generated function therefore returns at once with zero steps.
uint32_t spu_interp_run_until(spu_context* ctx, uint32_t pc, uint32_t stop_pc) {
    ctx->pc = pc & 0x3FFFC;
    ctx->status = 1;
    uint64_t steps = 0;
    static ps3_cap s_trace_cap;
    const int64_t trace_n = trace_runs();
    // The count of traced runs is used up only while tracing is switched on. The step cap applies
    // to traced runs alone, so without tracing it has no effect.
    const bool tracing = trace_n > 0 && ps3_cap_first(&s_trace_cap, (uint64_t)trace_n);
    const uint64_t cap = tracing ? step_cap() : 0;
    pc_trace trace{};
    for (;;) {
        // A loop rather than a single test, because the return address may itself be a taskset
        // entry.
        while (taskset_call(ctx, ctx->pc)) {
            int32_t saved = ctx->image_id;
            spu_set_image_id(ctx, TASKSET_SERVICE_IMAGE);
            spu_spurs_taskset_syscall(ctx);
            // The caller's image must be back before the lookup below, which depends on the
            // context's image.
            spu_set_image_id(ctx, saved);
            // Register 0 is the link register, so the host-served call returns to its caller like
            // a local store function.
            ctx->pc = ctx->gpr[0][0] & 0x3FFFC;
        }
        const uint32_t at = ctx->pc;
        // A negative image never hands back, not even at stop_pc. Because 0 means no stop PC,
        // address 0 cannot serve as one.
        if (ctx->image_id >= 0 && ((stop_pc != 0 && at == stop_pc) || spu_lifted_lookup(ctx, at))) {
            g_spu_interp_steps = steps;
            return at;
        }
        g_spu_interp_last_pc = at;
        if (tracing) {
            trace.add(at);
            // Tested before the step, so a cap of 1000 allows exactly 1000 instructions. The
            // status stays 1, and the result value alone tells the caller that the cap ended the
            // run.
            if (cap && steps >= cap) {
                fprintf(stderr, "[spu-trace] STEPCAP pc=0x%05X after %llu steps; last %d PCs:", at,
                        (unsigned long long)steps, 64);
                trace.print();
                const spu_title_profile& p = g_spu_profile;
                fprintf(stderr, "[spu-trace] taskset=0x%08X task=0x%08X mark=0x%08X\n",
                        spu_ls_be32(ctx, p.taskset_ea_ls), spu_ls_be32(ctx, p.task_id_ls),
                        spu_ls_be32(ctx, p.taskset_mark_ls));
                g_spu_interp_steps = steps;
                return STEPCAP_RESULT;
            }
        }
        stats_step(ctx, at);
        steps++;
        int stopped = spu_step(ctx);
        // Called after the step, when the context's PC is already the destination of the
        // instruction at the old address.
        gate1_step(ctx, at, ctx->pc);
        if (stopped == 0) continue;
        // Without a posted event the receive stop is an ordinary one, and the run returns 0x110 to
        // its caller.
        if (ctx->status == 2 && ctx->stop_code == 0x110 && deliver_pending_event(ctx)) continue;
        if (tracing) {
            fprintf(stderr, "[spu-trace] halt stop=0x%X pc=0x%05X after %llu steps; last %d PCs:", ctx->stop_code,
                    ctx->pc & 0x3FFFF, (unsigned long long)steps, 64);
            trace.print();
        }
        g_spu_interp_steps = steps;
        return ctx->stop_code;
    }
}

uint32_t spu_interp_run(spu_context* ctx, uint32_t pc) {
    static ps3_cap s_runs;
    if (PS3_SWITCH("PS3_SPUSTAT")) {
        // Runs are counted only while the switch is on, and a line appears for every 256th.
        uint64_t n = s_runs.count.fetch_add(1, std::memory_order_relaxed) + 1;
        if (n % 256 == 0) fprintf(stderr, "[SPUINTERP] %llu interpreted runs <-- slow path%c", (unsigned long long)n, '\n');
    }
    return spu_interp_run_until(ctx, pc, 0);
}

void spu_dispatch(spu_context* ctx, uint32_t pc) {
    ctx->pc = pc & 0x3FFFC;
    for (;;) {
        const uint32_t at = ctx->pc & 0x3FFFC;
        spu_fn fn = ctx->image_id >= 0 ? spu_lifted_lookup(ctx, at) : nullptr;
        if (fn) {
            ctx->pc = at;
            // This loop follows the context's PC and looks up the next function itself, so
            // whatever the function queued is cleared instead of called.
            g_spu_trampoline_fn = nullptr;
            fn(ctx);
            g_spu_trampoline_fn = nullptr;
        } else {
            spu_interp_run_until(ctx, at, 0);
            // Still running at the PC where the run began means that another turn would start from
            // the same place, so the loop gives up here.
            if (ctx->status == 1 && (ctx->pc & 0x3FFFC) == at) return;
        }
        if (ctx->status == 2 || ctx->status == 4) return;
    }
}

int spu_interpret_live_code(spu_context* ctx, uint32_t pc) {
    const uint32_t start = pc & 0x3FFFC;
    // Read once before the run, so the test afterwards compares with the same address the run was
    // given.
    const uint32_t stop_pc = ctx->interp_stop_pc;
    spu_interp_run_until(ctx, pc, stop_pc);
    if (ctx->status == 2) return 1;
    if (ctx->status != 1 || ctx->pc == start) return 0;
    // The resolver is queued only for a hand-back at a generated function. At the stop PC nothing
    // is queued, and the function just reports success with the PC there.
    if (ctx->image_id >= 0 && (stop_pc == 0 || ctx->pc != stop_pc) && spu_lifted_lookup(ctx, ctx->pc))
        g_spu_trampoline_fn = spu_indirect_branch;
    return 1;
}
