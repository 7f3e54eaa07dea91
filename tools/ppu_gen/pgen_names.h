// Every name that generated code takes from the runtime and from the
// semantics header of the generated files, in one place: the emitters use
// only these entries, so a rename there is one edit here.
#pragma once

#define PGEN_NAMES(X)                                                                                  \
    /* headers */                                                                                      \
    X(SEMANTICS_HEADER, "generated/ppu/ppu_recomp.h")                                                  \
    X(TABLE_HEADER, "runtime/core/ppu_functions.h")                                                    \
    /* calls, the pending-call slot and the runtime entries */                                         \
    X(CALL_DRAIN, "ppu_call_and_drain") X(DRAIN, "ppu_drain")                                          \
    X(TRAMPOLINE, "g_trampoline_fn")                                                                   \
    X(VRSAVE, "g_ppu_vrsave")                                                                          \
    X(INDIRECT_CALL, "ps3_indirect_call")                                                              \
    X(INDIRECT_CALL_TO, "ps3_indirect_call_to")                                                        \
    X(SYSCALL, "lv2_syscall")                                                                          \
    X(HLE_CALL, "ps3_hle_call")                                                                        \
    X(TRAP, "ppu_trap") X(LIKELY, "PPU_LIKELY")                                                        \
    X(TABLE, "function_table")                                                                         \
    X(TABLE_COUNT, "function_table_count")                                                             \
    X(TABLE_CODE_END, "function_table_code_end")                                                       \
    X(TABLE_IDENTITY, "function_table_code_identity")                                                  \
    X(IDENTITY_TYPE, "ppu_code_identity")                                                              \
    X(CODE_SECTION, "ppu_generated_text")                                                              \
    X(TABLE_ROW, "ppu_function_entry")                                                                 \
    /* guest loads and stores: the inline tests with the globals read once per function */           \
    X(WINDOW_TYPE, "vm_window") X(WINDOW_NOW, "vm_window_now") X(READ8W, "vm_read8_w")                 \
    X(READ16W, "vm_read16_w") X(READ32W, "vm_read32_w") X(READ64W, "vm_read64_w")                      \
    X(READ_SINGLE_W, "vm_read_single_w") X(READ_WORD_SINGLE_W, "vm_read_word_single_w")                 \
    /* ... a loop's window test: its test once before the loop, and the loads it covers */             \
    X(SPAN_INSIDE, "vm_span_inside") X(READ_SINGLE_RAW, "vm_read_single_raw")                          \
    X(REREAD_SAME, "vm_reread_same")                                                                   \
    X(READ_WORD_SINGLE_RAW, "vm_read_word_single_raw") X(READ8_RAW, "vm_read8_raw")                    \
    X(READ16_RAW, "vm_read16_raw") X(READ32_RAW, "vm_read32_raw") X(READ64_RAW, "vm_read64_raw")       \
    /* ... and the table lookups it covers: the table's host address, each entry's load from it */    \
    X(WINDOW_AT, "vm_window_at") X(READ8_AT, "vm_read8_at") X(READ16_AT, "vm_read16_at")               \
    X(READ32_AT, "vm_read32_at") X(READ64_AT, "vm_read64_at")                                          \
    X(WRITE8_IN, "vm_write8_in") X(WRITE16_IN, "vm_write16_in") X(WRITE32_IN, "vm_write32_in")         \
    X(WRITE64_IN, "vm_write64_in")                                                                     \
    X(WRITE8W, "vm_write8_w") X(WRITE16W, "vm_write16_w") X(WRITE32W, "vm_write32_w")                  \
    X(WRITE64W, "vm_write64_w")                                                                        \
    X(FRAME_TYPE, "vm_frame") X(FRAME_OPEN, "vm_frame_open") X(FRAME_CLOSE, "vm_frame_close")        \
    X(FRAME_WRITE8, "vm_frame_write8") X(FRAME_WRITE16, "vm_frame_write16")                            \
    X(FRAME_WRITE32, "vm_frame_write32") X(FRAME_WRITE64, "vm_frame_write64")                          \
    /* load-reserve and store-conditional (runtime/core/ppu_resv.h) */                                 \
    X(LWARX, "ppu_lwarx") X(LDARX, "ppu_ldarx") X(STWCX, "ppu_stwcx") X(STDCX, "ppu_stdcx")            \
    /* condition register and XER */                                                                   \
    X(CMPW, "ppu_cmpw") X(CMPLW, "ppu_cmplw") X(CMPD, "ppu_cmpd") X(CMPLD, "ppu_cmpld")                \
    X(REC, "ppu_rec") X(MFOCRF, "ppu_mfocrf")                                                          \
    X(CRAND, "ppu_crand") X(CROR, "ppu_cror") X(CRXOR, "ppu_crxor") X(CRNAND, "ppu_crnand")            \
    X(CRNOR, "ppu_crnor") X(CREQV, "ppu_creqv") X(CRANDC, "ppu_crandc") X(CRORC, "ppu_crorc")          \
    /* arithmetic with the carry and the overflow forms */                                             \
    X(ADDC, "ppu_addc") X(ADDIC, "ppu_addic") X(ADDE, "ppu_adde") X(ADDZE, "ppu_addze")                \
    X(ADDME, "ppu_addme") X(SUBFC, "ppu_subfc") X(SUBFIC, "ppu_subfic") X(SUBFE, "ppu_subfe")          \
    X(SUBFZE, "ppu_subfze") X(SUBFME, "ppu_subfme") X(ADDO, "ppu_addo") X(SUBFO, "ppu_subfo")          \
    X(NEGO, "ppu_nego") X(MULLWO, "ppu_mullwo") X(MULLDO, "ppu_mulldo") X(DIVWO, "ppu_divwo")          \
    X(DIVWUO, "ppu_divwuo") X(DIVDO, "ppu_divdo") X(DIVDUO, "ppu_divduo")                              \
    X(ADDCO, "ppu_addco") X(ADDEO, "ppu_addeo") X(ADDZEO, "ppu_addzeo") X(ADDMEO, "ppu_addmeo")        \
    X(SUBFCO, "ppu_subfco") X(SUBFEO, "ppu_subfeo") X(SUBFZEO, "ppu_subfzeo")                          \
    X(SUBFMEO, "ppu_subfmeo")                                                                          \
    /* multiply, divide, counts, extensions, shifts and rotates */                                     \
    X(MULLW, "ppu_mullw") X(MULHW, "ppu_mulhw") X(MULHWU, "ppu_mulhwu") X(MULLD, "ppu_mulld")          \
    X(MULHD, "ppu_mulhd") X(MULHDU, "ppu_mulhdu") X(DIVW, "ppu_divw") X(DIVWU, "ppu_divwu")            \
    X(DIVD, "ppu_divd") X(DIVDU, "ppu_divdu") X(CNTLZW, "ppu_cntlzw") X(CNTLZD, "ppu_cntlzd")          \
    X(EXTSB, "ppu_extsb") X(EXTSH, "ppu_extsh") X(EXTSW, "ppu_extsw") X(SLW, "ppu_slw")                \
    X(SRW, "ppu_srw") X(SRAW, "ppu_sraw") X(SRAWI, "ppu_srawi") X(SLD, "ppu_sld") X(SRD, "ppu_srd")    \
    X(SRAD, "ppu_srad") X(SRADI, "ppu_sradi") X(RLWNM, "ppu_rlwnm") X(RLWIMI, "ppu_rlwimi")            \
    X(RLDIMI, "ppu_rldimi") X(RLDCL, "ppu_rldcl") X(RLDCR, "ppu_rldcr")                                \
    /* the immediate rotates, whose shift forms the host compiler sees as shifts (ppu_int_inline.h) */ \
    X(RLWINM_I, "ppu_inl_rlwinm") X(RLDICL_I, "ppu_inl_rldicl") X(RLDICR_I, "ppu_inl_rldicr")          \
    X(RLDIC_I, "ppu_inl_rldic")                                                                        \
    /* time base and barriers */                                                                       \
    X(MFTB, "ppu_mftb") X(MFTBU, "ppu_mftbu") X(SYNC, "ppu_sync") X(LWSYNC, "ppu_lwsync")              \
    X(EIEIO, "ppu_eieio") X(ISYNC, "ppu_isync")                                                        \
    /* floating point: each arithmetic, conversion and FPSCR form is the helper named by this prefix   \
       and its mnemonic (ppu_fmadds), the rest are here */                                             \
    X(FP_PREFIX, "ppu_") X(STFS_BITS, "ppu_stfs_bits")                                                 \
    /* single-precision forms on operands known to be singles (ppu_fp_inline.h) */                     \
    X(FP_INLINE_PREFIX, "ppu_inl_")                                                                    \
    /* ... their host arithmetic alone (ppu_fast_fadds) and the one test of a run of them */          \
    X(FP_FAST_PREFIX, "ppu_fast_") X(FP_RUN_SPECIAL, "ppu_special_run")                                \
    /* ... and the sum of a run's results across a loop whose test waits for the loop's exit */      \
    X(FP_RUN_SUM, "ppu_run_sum") X(UNLIKELY, "PPU_UNLIKELY")                                           \
    X(F2U, "ppu_f2u") X(U2F, "ppu_u2f") X(FP_CR1, "ppu_fp_cr1") X(FPSCR_SETTLE, "ppu_fpscr_settle")    \
    /* vector registers as host values (ppu_vmx_inline.h): their type, their loads from and stores to \
       the context's images, and every instruction as the inline form named by this prefix and its     \
       mnemonic (vmx_inl_vperm), the record forms' CR6 from the result */                              \
    X(VR_TYPE, "vmx_u4") X(VR_LOAD, "vmx_reg_load") X(VR_STORE, "vmx_reg_store")                       \
    X(VMX_INLINE_PREFIX, "vmx_inl_") X(VMX_REC, "vmx_inl_rec") X(VMX_REC_BOUNDS, "vmx_inl_rec_bounds")    \
    /* ... and the memory forms inside a window a loop has tested (vmx_raw_lvx); the float forms'      \
       host arithmetic alone (vmx_fast_vaddfp) and the one test of a run of them */                    \
    X(VMX_RAW_PREFIX, "vmx_raw_") X(VMX_FAST_PREFIX, "vmx_fast_") X(VMX_RUN_SPECIAL, "vmx_special_run") \
    X(VMX_RUN_SUM, "vmx_run_sum") X(VSCR_NJ, "PPU_VSCR_NJ")

enum pgen_name : unsigned {
#define PGEN_NAME_ENUM(e, s) PGEN_N_##e,
    PGEN_NAMES(PGEN_NAME_ENUM)
#undef PGEN_NAME_ENUM
        PGEN_N_COUNT
};

static constexpr const char* pgen_names[PGEN_N_COUNT] = {
#define PGEN_NAME_STR(e, s) s,
    PGEN_NAMES(PGEN_NAME_STR)
#undef PGEN_NAME_STR
};

// The name of entry e.
#define PGEN_NAME(e) (pgen_names[PGEN_N_##e])
