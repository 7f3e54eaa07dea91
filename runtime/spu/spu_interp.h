// The SPU interpreter: runs code that has no generated function, one
// instruction at a time on the context, and hands control back at the
// first PC that has a generated function for the context's image.
//
// Entered by the branch resolver for live code (spu_interpret_live_code),
// by the runner of interpreted jobs (spu_interp_run, image -1: never hands
// back) and by the event re-run of an SPU thread. Single precision follows
// the SPU's rules (runtime/spu/spu_float.h), as exact-mode generated code.
//
// `status` is 1 while it runs; a stop leaves 2, an undecodable word or a
// taken halt 4 (with `pc` on the instruction); a hand-back leaves 1 with
// `pc` at the generated function.
#pragma once

#include <cstdint>

#include "runtime/spu/spu_context.h"
#include "runtime/spu/spu_isa.h"

// The operation numbers (spu_op) are the instruction table's.
extern const char* const spu_op_name[SPU_OP_COUNT];

// Decoders, pure functions of the word: the operation number or 0.
int spu_dec_ri10(uint32_t word);  // 8-bit opcodes with a 10-bit immediate
int spu_dec_rr(uint32_t word);    // 11-bit RR opcodes not decoded before them
int spu_dec_ri7(uint32_t word);   // 11-bit shift, rotate and control-word opcodes
// Every form, in the interpreter's order.
int spu_decode(uint32_t word);

// Single precision by the host's rules instead of the SPU's, as generated
// code of host float mode computes it (for comparing the two; the
// interpreter of a running system always follows the SPU's rules).
void spu_interp_set_host_float(bool host);

// Instructions executed by the last run, and the PC of the last one begun.
extern uint64_t g_spu_interp_steps;
extern uint32_t g_spu_interp_last_pc;

// Executes the instruction at `pc`: 0 to go on (`pc` advanced or set by a
// branch), 1 when the SPU stopped (`status` and `stop_code` set).
int spu_step(spu_context* ctx);
// Runs from pc until a hand-back point (a PC with a generated function for
// a non-negative image_id, or stop_pc when non-zero) or a stop. Returns the
// PC at a hand-back, the stop code after a stop (`status` 2) or a fault
// (`status` 4), or 0x2000 when the trace switches' step cap ended the run.
uint32_t spu_interp_run_until(spu_context* ctx, uint32_t pc, uint32_t stop_pc);
// An interpreted job's run: counted for PS3_SPUSTAT, no stop PC.
uint32_t spu_interp_run(spu_context* ctx, uint32_t pc);
// The stand-alone hand-back loop: generated functions where they exist,
// the interpreter elsewhere, until a stop, a fault or no progress.
void spu_dispatch(spu_context* ctx, uint32_t pc);

// Interprets from pc up to the context's interp_stop_pc and queues the
// resolver when generated code can take over. Non-zero when the run ended
// at a hand-back or a stop (`status` 1 or 2); 0 for a fault or a run that
// did not move, which the caller treats as the fault.
int spu_interpret_live_code(spu_context* ctx, uint32_t pc);

// The call-trace ring of brsl and brasl (32 entries, process-wide).
void spu_trace_call(uint32_t from, uint32_t to);
// With SPU_CALLTRACE set: the ring, oldest first, for a halt at pc.
void spu_trace_dump(uint32_t pc);

// Per-instruction functions: register lanes and an immediate in, the
// 16-byte result out.
spu_q spu_fsmbi(uint32_t i16);
spu_q spu_andbi(spu_q a, int32_t i10);
spu_q spu_orbi(spu_q a, int32_t i10);
spu_q spu_xorbi(spu_q a, int32_t i10);
spu_q spu_andhi(spu_q a, int32_t i10);
spu_q spu_orhi(spu_q a, int32_t i10);
spu_q spu_xorhi(spu_q a, int32_t i10);
spu_q spu_shlhi(spu_q a, int32_t i7);
spu_q spu_shlqbi(spu_q a, spu_q b);
spu_q spu_shlqbii(spu_q a, int32_t i7);
spu_q spu_rotqbi(spu_q a, spu_q b);
spu_q spu_rotqbii(spu_q a, int32_t i7);
spu_q spu_rotqmbi(spu_q a, spu_q b);
spu_q spu_rotqmbii(spu_q a, int32_t i7);
spu_q spu_rothmi(spu_q a, int32_t i7);
spu_q spu_shufb(spu_q a, spu_q b, spu_q c);
// Insertion controls from an LS address (the RA + immediate or RB sum).
spu_q spu_cbd(uint32_t addr);
spu_q spu_chd(uint32_t addr);
spu_q spu_cwd(uint32_t addr);
spu_q spu_cdd(uint32_t addr);
spu_q spu_cbx(spu_q a, spu_q b);
spu_q spu_chx(spu_q a, spu_q b);
spu_q spu_cwx(spu_q a, spu_q b);
spu_q spu_cdx(spu_q a, spu_q b);
spu_q spu_fcgt(spu_q a, spu_q b);
spu_q spu_fceq(spu_q a, spu_q b);
spu_q spu_fcmgt(spu_q a, spu_q b);
spu_q spu_fcmeq(spu_q a, spu_q b);
spu_q spu_fesd(spu_q a);
spu_q spu_frds(spu_q a);
spu_q spu_dfa(spu_q a, spu_q b);
spu_q spu_dfs(spu_q a, spu_q b);
spu_q spu_dfm(spu_q a, spu_q b);
spu_q spu_dfcmeq(spu_q a, spu_q b);
spu_q spu_dfcmgt(spu_q a, spu_q b);
spu_q spu_dftsv(spu_q a, uint32_t classes);
