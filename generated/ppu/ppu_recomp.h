// The common header of the generated PPU files: the register context, the
// runtime functions and globals that generated code uses, and the static
// helpers that carry the guest instructions' semantics. Every generated file
// includes it first; the generator adds the prototypes of all generated
// functions after it.
#pragma once

// Guest floating point rounds every instruction on its own: a multiply
// followed by an add is two roundings, and only the fused guest forms fuse.
// The host compiler must therefore never contract a * b + c in any file that
// holds guest code (ISO C++ mode does not stop GCC from doing it).
#if defined(__clang__)
#pragma clang fp contract(off)
#elif defined(__GNUC__)
#pragma GCC optimize("fp-contract=off")
#endif

#include <math.h>

#include <bit>
#include <cstdint>
#include <cstring>
#include <limits>

#include "runtime/core/ppu_context.h"
#include "runtime/core/ppu_resv.h"
#include "runtime/core/vm_access.h"

// Runtime globals read by generated code (set before guest code runs, never
// changed afterwards).
extern uint8_t* vm_base;
extern uint32_t ppu_vm_size;
extern uint32_t vm_inline_ok;
extern uint32_t ppu_hle_inject_base;

// Runtime entries called by generated code.
void ps3_indirect_call(ppu_context* ctx);        // bctrl, and bctr without a known target
void ps3_indirect_call_to(ppu_context* ctx, uint32_t target);  // blrl, bclrl: the target LR held
void lv2_syscall(ppu_context* ctx);              // sc: number in r11, result in r3
uint64_t ppu_timebase_now(void);                 // mftb: 79,800,000 ticks per second
void ps3_hle_call(uint32_t nid, ppu_context* ctx);  // body of every import stub
[[noreturn]] void ppu_trap(uint32_t addr, uint32_t func);  // a taken tw, twi, td, tdi: reports and ends the run

#define PPU_LIKELY(x) __builtin_expect(!!(x), 1)
#define PPU_UNLIKELY(x) __builtin_expect(!!(x), 0)

#include "generated/ppu/ppu_mem.h"
#include "generated/ppu/ppu_int.h"
#include "generated/ppu/ppu_int_inline.h"
#include "generated/ppu/ppu_fp.h"
#include "generated/ppu/ppu_fp_inline.h"
#include "generated/ppu/ppu_vmx.h"
#include "generated/ppu/ppu_vmx_elem.h"
#include "generated/ppu/ppu_vmx_inline.h"
#include "generated/ppu/ppu_special.h"
