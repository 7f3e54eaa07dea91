/* Reference probe: runs PowerPC instructions (inline assembly, so the
 * instruction and operand order are exactly the ones under test) over tables
 * of operands and prints one line per case:
 *   op input... > output...
 * all numbers in hexadecimal. Built for 64-bit big-endian PowerPC with
 * AltiVec and run under an emulator or on hardware. */
#include <altivec.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

/* Values go through the probes as raw 64-bit images, the doubles too, so each printed digit is a
   register bit and not a converted number. */
typedef uint64_t u64;
typedef uint32_t u32;
typedef __vector unsigned int vu32;

/* Works on true arrays only. On a pointer it would divide the pointer's size by the element's,
   which is why the unary table in run_fp carries its own length next to its input pointer. */
#define N(a) (sizeof(a) / sizeof((a)[0]))
/* The probes that use this list load XER or all of CR themselves. Naming each field keeps the
   compiler from holding a live condition across the asm; a field left out could break the loops
   around the calls. */
#define CLOB "xer", "cr0", "cr1", "cr2", "cr3", "cr4", "cr5", "cr6", "cr7"

/* Edges of both widths: the largest positive value, the sign bit and all ones, for 32 and for 64
   bits. 0x80000000 and 0xFFFFFFFF80000000 share a low word but differ above it, so a word
   instruction that wrongly looks at the upper half shows up. Both operands draw from this table,
   giving 13 x 13 = 169 pairs. */
static const u64 V[] = {
    0, 1, 2, 0x7FFFFFFFull, 0x80000000ull, 0xFFFFFFFFull, 0x100000000ull,
    0x7FFFFFFFFFFFFFFFull, 0x8000000000000000ull, 0xFFFFFFFFFFFFFFFFull,
    0xFFFFFFFF80000000ull, 0x123456789ABCDEF5ull, 0xFFFFFFFFFFFFFFF9ull,
};
/* Counts on both sides of each wrap. Word shifts look at the low six bits of the count and
   doubleword shifts at the low seven, so 64 acts as 0 for slw but clears the result for sld, and
   128 acts as 0 for both. The last entry must behave as 3, its upper half being ignored. */
static const u64 SH[] = {
    0, 1, 2, 31, 32, 33, 40, 63, 64, 0x41, 127, 128, 0xFFFFFFFF00000003ull,
};
/* CR content before each integer instruction and each compare. Its fields read 5, A, 5, A and so
   on, so a field the instruction leaves alone stays recognisable in the output and a stray write
   to a neighbour is visible. */
static const u32 CRIN = 0x5A5A5A5Au;

/* ---- integer: register forms ---------------------------------------- */

#define RR(fn, ins)                                                                  \
    static void fn(u64 a, u64 b, u64 xi, u64* r, u64* xo, u64* co) {                 \
        __asm__ volatile("mtxer %[xi]\n\tmtcrf 0xff,%[ci]\n\t" ins " %[r],%[a],%[b]\n\t" \
                         "mfxer %[xo]\n\tmfcr %[co]"                                 \
                         : [r] "=&r"(*r), [xo] "=&r"(*xo), [co] "=&r"(*co)           \
                         : [a] "r"(a), [b] "r"(b), [xi] "r"(xi), [ci] "r"((u64)CRIN) \
                         : CLOB);                                                    \
    }
/* Takes b only to match int_fn. As in the other integer forms, setting XER and CR, the instruction
   and reading both back are a single asm block, so the compiler can put nothing between them that
   would change the flags. The early-clobber outputs never share a register with an input. */
#define RU(fn, ins)                                                                  \
    static void fn(u64 a, u64 b, u64 xi, u64* r, u64* xo, u64* co) {                 \
        (void)b;                                                                     \
        __asm__ volatile("mtxer %[xi]\n\tmtcrf 0xff,%[ci]\n\t" ins " %[r],%[a]\n\t"  \
                         "mfxer %[xo]\n\tmfcr %[co]"                                 \
                         : [r] "=&r"(*r), [xo] "=&r"(*xo), [co] "=&r"(*co)           \
                         : [a] "r"(a), [xi] "r"(xi), [ci] "r"((u64)CRIN)             \
                         : CLOB);                                                    \
    }
/* rA is also an input (rlwimi, rldimi): a is rA, b is rS. */
#define RI(fn, ins)                                                                  \
    static void fn(u64 a, u64 b, u64 xi, u64* r, u64* xo, u64* co) {                 \
        u64 t = a;                                                                   \
        __asm__ volatile("mtxer %[xi]\n\tmtcrf 0xff,%[ci]\n\t" ins " %[r],%[b]\n\t"  \
                         "mfxer %[xo]\n\tmfcr %[co]"                                 \
                         : [r] "+&r"(t), [xo] "=&r"(*xo), [co] "=&r"(*co)            \
                         : [b] "r"(b), [xi] "r"(xi), [ci] "r"((u64)CRIN)             \
                         : CLOB);                                                    \
        *r = t;                                                                      \
    }
/* Compares: a nibble into a field, no register result. */
#define RC(fn, ins)                                                                  \
    static void fn(u64 a, u64 b, u64 xi, u64* r, u64* xo, u64* co) {                 \
        *r = 0;                                                                      \
        __asm__ volatile("mtxer %[xi]\n\tmtcrf 0xff,%[ci]\n\t" ins "\n\t"            \
                         "mfxer %[xo]\n\tmfcr %[co]"                                 \
                         : [xo] "=&r"(*xo), [co] "=&r"(*co)                          \
                         : [a] "r"(a), [b] "r"(b), [xi] "r"(xi), [ci] "r"((u64)CRIN) \
                         : CLOB);                                                    \
    }

/* One signature for all the integer forms, so a single table can hold them: operands a and b, XER
   in, then result, XER out and CR out. Compares have no register result and store 0 there, which
   keeps the printed columns the same. */
typedef void (*int_fn)(u64, u64, u64, u64*, u64*, u64*);

/* A plain mnemonic gets its operands from the macro. A string that ends in # brings its own
   operands, and the # turns those the macro appends into an assembler comment; the newline after
   them ends the comment, so the flag reads still run. A trailing underscore in a function name
   stands for the dot of the record form. */
RR(t_add, "add") RR(t_add_, "add.") RR(t_subf, "subf") RR(t_subf_, "subf.")
RR(t_addc, "addc") RR(t_adde, "adde") RR(t_subfc, "subfc") RR(t_subfe, "subfe")
RR(t_addo, "addo") RR(t_subfo, "subfo")
RR(t_addco, "addco") RR(t_addeo, "addeo") RR(t_subfco, "subfco") RR(t_subfeo, "subfeo")
RR(t_addeo_, "addeo.")
RR(t_mullw, "mullw") RR(t_mullw_, "mullw.") RR(t_mulhw, "mulhw") RR(t_mulhwu, "mulhwu")
RR(t_mulld, "mulld") RR(t_mulhd, "mulhd") RR(t_mulhdu, "mulhdu")
RR(t_mullwo, "mullwo") RR(t_mulldo, "mulldo")
RR(t_divw, "divw") RR(t_divwu, "divwu") RR(t_divd, "divd") RR(t_divdu, "divdu")
RR(t_divwo, "divwo") RR(t_divwuo, "divwuo") RR(t_divdo, "divdo") RR(t_divduo, "divduo")
RR(t_and, "and") RR(t_and_, "and.") RR(t_andc, "andc") RR(t_or, "or") RR(t_or_, "or.")
RR(t_orc, "orc") RR(t_xor, "xor") RR(t_xor_, "xor.") RR(t_nor, "nor") RR(t_nand, "nand")
RR(t_eqv, "eqv")
RR(t_slw, "slw") RR(t_slw_, "slw.") RR(t_srw, "srw") RR(t_sraw, "sraw") RR(t_sraw_, "sraw.")
RR(t_sld, "sld") RR(t_srd, "srd") RR(t_srad, "srad")
RR(t_rlwnm_0_31, "rlwnm %[r],%[a],%[b],0,31 #") RR(t_rlwnm_8_23, "rlwnm %[r],%[a],%[b],8,23 #")
RR(t_rlwnm_28_3, "rlwnm %[r],%[a],%[b],28,3 #")
RR(t_rldcl_0, "rldcl %[r],%[a],%[b],0 #") RR(t_rldcl_40, "rldcl %[r],%[a],%[b],40 #")
RR(t_rldcr_63, "rldcr %[r],%[a],%[b],63 #") RR(t_rldcr_15, "rldcr %[r],%[a],%[b],15 #")
RU(t_neg, "neg") RU(t_neg_, "neg.") RU(t_nego, "nego")
RU(t_addze, "addze") RU(t_addme, "addme") RU(t_subfze, "subfze") RU(t_subfme, "subfme")
RU(t_addzeo, "addzeo") RU(t_addmeo, "addmeo") RU(t_subfzeo, "subfzeo") RU(t_subfmeo, "subfmeo")
RU(t_extsb, "extsb") RU(t_extsh, "extsh") RU(t_extsw, "extsw") RU(t_extsb_, "extsb.")
RU(t_extsw_, "extsw.") RU(t_cntlzw, "cntlzw") RU(t_cntlzw_, "cntlzw.") RU(t_cntlzd, "cntlzd")
RU(t_addic_m1, "addic %[r],%[a],-1 #") RU(t_addic_1, "addic %[r],%[a],1 #")
RU(t_addic_7fff, "addic %[r],%[a],0x7fff #") RU(t_addic_m8000, "addic %[r],%[a],-0x8000 #")
RU(t_addic__m1, "addic. %[r],%[a],-1 #") RU(t_addic__0, "addic. %[r],%[a],0 #")
RU(t_subfic_0, "subfic %[r],%[a],0 #") RU(t_subfic_64, "subfic %[r],%[a],64 #")
RU(t_subfic_m1, "subfic %[r],%[a],-1 #") RU(t_subfic_7fff, "subfic %[r],%[a],0x7fff #")
RU(t_mulli_m1, "mulli %[r],%[a],-1 #") RU(t_mulli_3, "mulli %[r],%[a],3 #")
RU(t_andi__ffff, "andi. %[r],%[a],0xffff #") RU(t_andi__8000, "andi. %[r],%[a],0x8000 #")
RU(t_andis__8000, "andis. %[r],%[a],0x8000 #") RU(t_andis__ffff, "andis. %[r],%[a],0xffff #")
RU(t_ori_8001, "ori %[r],%[a],0x8001 #") RU(t_oris_8001, "oris %[r],%[a],0x8001 #")
RU(t_xori_ffff, "xori %[r],%[a],0xffff #") RU(t_xoris_ffff, "xoris %[r],%[a],0xffff #")
RU(t_srawi_0, "srawi %[r],%[a],0 #") RU(t_srawi_1, "srawi %[r],%[a],1 #")
RU(t_srawi_2, "srawi %[r],%[a],2 #") RU(t_srawi_31, "srawi %[r],%[a],31 #")
RU(t_srawi__2, "srawi. %[r],%[a],2 #")
RU(t_sradi_0, "sradi %[r],%[a],0 #") RU(t_sradi_1, "sradi %[r],%[a],1 #")
RU(t_sradi_31, "sradi %[r],%[a],31 #") RU(t_sradi_32, "sradi %[r],%[a],32 #")
RU(t_sradi_63, "sradi %[r],%[a],63 #")
RU(t_rlwinm_0_0_31, "rlwinm %[r],%[a],0,0,31 #") RU(t_rlwinm_1_0_30, "rlwinm %[r],%[a],1,0,30 #")
RU(t_rlwinm_31_1_31, "rlwinm %[r],%[a],31,1,31 #") RU(t_rlwinm_16_16_31, "rlwinm %[r],%[a],16,16,31 #")
RU(t_rlwinm_8_0_7, "rlwinm %[r],%[a],8,0,7 #") RU(t_rlwinm_4_28_31, "rlwinm %[r],%[a],4,28,31 #")
RU(t_rlwinm_0_16_15, "rlwinm %[r],%[a],0,16,15 #") RU(t_rlwinm_5_30_2, "rlwinm %[r],%[a],5,30,2 #")
RU(t_rlwinm__0_0_0, "rlwinm. %[r],%[a],0,0,0 #") RU(t_rlwinm__1_0_31, "rlwinm. %[r],%[a],1,0,31 #")
RU(t_rldicl_0_32, "rldicl %[r],%[a],0,32 #") RU(t_rldicl_1_0, "rldicl %[r],%[a],1,0 #")
RU(t_rldicl_63_1, "rldicl %[r],%[a],63,1 #") RU(t_rldicl_32_32, "rldicl %[r],%[a],32,32 #")
RU(t_rldicl_8_56, "rldicl %[r],%[a],8,56 #") RU(t_rldicl__0_32, "rldicl. %[r],%[a],0,32 #")
RU(t_rldicr_0_31, "rldicr %[r],%[a],0,31 #") RU(t_rldicr_4_59, "rldicr %[r],%[a],4,59 #")
RU(t_rldicr_60_3, "rldicr %[r],%[a],60,3 #")
RU(t_rldic_2_30, "rldic %[r],%[a],2,30 #") RU(t_rldic_16_0, "rldic %[r],%[a],16,0 #")
RU(t_rldic_40_40, "rldic %[r],%[a],40,40 #")
RI(t_rlwimi_0_0_31, "rlwimi %[r],%[b],0,0,31 #") RI(t_rlwimi_8_16_23, "rlwimi %[r],%[b],8,16,23 #")
RI(t_rlwimi_31_0_0, "rlwimi %[r],%[b],31,0,0 #") RI(t_rlwimi_4_28_3, "rlwimi %[r],%[b],4,28,3 #")
RI(t_rldimi_32_0, "rldimi %[r],%[b],32,0 #") RI(t_rldimi_8_16, "rldimi %[r],%[b],8,16 #")
RI(t_rldimi_0_48, "rldimi %[r],%[b],0,48 #")
RC(t_cmpw_cr0, "cmpw cr0,%[a],%[b]") RC(t_cmpw_cr1, "cmpw cr1,%[a],%[b]")
RC(t_cmplw_cr7, "cmplw cr7,%[a],%[b]") RC(t_cmpd_cr6, "cmpd cr6,%[a],%[b]")
RC(t_cmpld_cr3, "cmpld cr3,%[a],%[b]")
RC(t_cmpwi_cr7_0, "cmpwi cr7,%[a],0") RC(t_cmpwi_cr7_m1, "cmpwi cr7,%[a],-1")
RC(t_cmplwi_cr2_1, "cmplwi cr2,%[a],1") RC(t_cmplwi_cr2_ffff, "cmplwi cr2,%[a],0xffff")
RC(t_cmpdi_cr0_0, "cmpdi cr0,%[a],0") RC(t_cmpdi_cr5_m1, "cmpdi cr5,%[a],-1")
RC(t_cmpldi_cr4_1, "cmpldi cr4,%[a],1")

struct int_case {
    /* Printed as the first word of each output line. The table macros make it from the same token
       as the function name, so the two can't drift apart. */
    const char* name;
    int_fn fn;
    int kind; /* 0: a x b, 1: a only, 2: a x shift counts */
    int xin;  /* 0: XER 0 only; 1: also CA in; 2: also SO in; 3: also CA in and SO in */
};

/* The table macros differ just in the last two numbers, kind and xin. C1 means one operand, C2 two
   and CSH a shift count as the second; a further C adds a run with CA set, S one with SO set, and
   CS both runs. C2C(adde) thus becomes {"adde", t_adde, 0, 1}. */
#define C2(n) {#n, t_##n, 0, 0}
#define C2S(n) {#n, t_##n, 0, 2}
#define C2C(n) {#n, t_##n, 0, 1}
#define C1(n) {#n, t_##n, 1, 0}
#define C1S(n) {#n, t_##n, 1, 2}
#define C1C(n) {#n, t_##n, 1, 1}
#define C2CS(n) {#n, t_##n, 0, 3}
#define C1CS(n) {#n, t_##n, 1, 3}
#define CSH(n) {#n, t_##n, 2, 0}
#define CSHC(n) {#n, t_##n, 2, 1}
#define CSHS(n) {#n, t_##n, 2, 2}

/* The order here is the order of the output. A new instruction needs both its probe function above
   and an entry here, since run_int reaches the probes through this table only. Compares take the
   SO variants because an integer compare copies SO into its field: equal operands give 2 with SO
   clear and 3 with it set. */
static const struct int_case INT_CASES[] = {
    C2(add), C2S(add_), C2(subf), C2S(subf_), C2C(addc), C2C(adde), C2C(subfc), C2C(subfe),
    C2S(addo), C2S(subfo), C2(mullw), C2S(mullw_), C2(mulhw), C2(mulhwu), C2(mulld), C2(mulhd),
    C2(mulhdu), C2S(mullwo), C2S(mulldo), C2(divw), C2(divwu), C2(divd), C2(divdu), C2S(divwo),
    C2S(divwuo), C2S(divdo), C2S(divduo), C2(and), C2S(and_), C2(andc), C2(or), C2S(or_), C2(orc),
    C2(xor), C2S(xor_), C2(nor), C2(nand), C2(eqv),
    CSH(slw), CSHS(slw_), CSH(srw), CSHC(sraw), CSHS(sraw_), CSH(sld), CSH(srd), CSHC(srad),
    CSH(rlwnm_0_31), CSH(rlwnm_8_23), CSH(rlwnm_28_3), CSH(rldcl_0), CSH(rldcl_40), CSH(rldcr_63),
    CSH(rldcr_15),
    C1(neg), C1S(neg_), C1S(nego), C1C(addze), C1C(addme), C1C(subfze), C1C(subfme), C1(extsb),
    C1(extsh), C1(extsw), C1S(extsb_), C1S(extsw_), C1(cntlzw), C1S(cntlzw_), C1(cntlzd),
    C1C(addic_m1), C1C(addic_1), C1C(addic_7fff), C1C(addic_m8000), C1S(addic__m1), C1S(addic__0),
    C1C(subfic_0), C1C(subfic_64), C1C(subfic_m1), C1C(subfic_7fff), C1(mulli_m1), C1(mulli_3),
    C1S(andi__ffff), C1S(andi__8000), C1S(andis__8000), C1S(andis__ffff), C1(ori_8001),
    C1(oris_8001), C1(xori_ffff), C1(xoris_ffff),
    C1C(srawi_0), C1C(srawi_1), C1C(srawi_2), C1C(srawi_31), C1S(srawi__2),
    C1C(sradi_0), C1C(sradi_1), C1C(sradi_31), C1C(sradi_32), C1C(sradi_63),
    C1(rlwinm_0_0_31), C1(rlwinm_1_0_30), C1(rlwinm_31_1_31), C1(rlwinm_16_16_31),
    C1(rlwinm_8_0_7), C1(rlwinm_4_28_31), C1(rlwinm_0_16_15), C1(rlwinm_5_30_2),
    C1S(rlwinm__0_0_0), C1S(rlwinm__1_0_31),
    C1(rldicl_0_32), C1(rldicl_1_0), C1(rldicl_63_1), C1(rldicl_32_32), C1(rldicl_8_56),
    C1S(rldicl__0_32), C1(rldicr_0_31), C1(rldicr_4_59), C1(rldicr_60_3), C1(rldic_2_30),
    C1(rldic_16_0), C1(rldic_40_40),
    C2(rlwimi_0_0_31), C2(rlwimi_8_16_23), C2(rlwimi_31_0_0), C2(rlwimi_4_28_3),
    C2(rldimi_32_0), C2(rldimi_8_16), C2(rldimi_0_48),
    C2S(cmpw_cr0), C2S(cmpw_cr1), C2S(cmplw_cr7), C2S(cmpd_cr6), C2S(cmpld_cr3),
    C1S(cmpwi_cr7_0), C1S(cmpwi_cr7_m1), C1S(cmplwi_cr2_1), C1S(cmplwi_cr2_ffff),
    C1S(cmpdi_cr0_0), C1S(cmpdi_cr5_m1), C1S(cmpldi_cr4_1),
    C2CS(addco), C2CS(addeo), C2CS(subfco), C2CS(subfeo), C2CS(addeo_),
    C1CS(addzeo), C1CS(addmeo), C1CS(subfzeo), C1CS(subfmeo),
};

/* Runs each case over XER settings, then first operands, then second operands, one line per call.
   That makes 169 lines for add, 338 for adde, which also runs with CA set, 507 for addco with its
   three settings, and 13 for neg. */
static void run_int(void) {
    for (size_t k = 0; k < N(INT_CASES); k++) {
        const struct int_case* c = &INT_CASES[k];
        /* Slot 1 depends on the case: SO (0x80000000) when xin is 2, otherwise CA (0x20000000).
           Slot 2 is SO and is reached only when xin is 3. CA and SO are never set together. */
        u64 xins[3] = {0, c->xin == 2 ? 0x80000000ull : 0x20000000ull, 0x80000000ull};
        int nx = c->xin == 3 ? 3 : c->xin ? 2 : 1;
        /* One-operand cases make a single pass of the inner loop, with b held at 0. The zero is
           still printed, so every integer line has three inputs and three outputs. */
        size_t nb = c->kind == 1 ? 1 : c->kind == 2 ? N(SH) : N(V);
        for (int x = 0; x < nx; x++)
            for (size_t i = 0; i < N(V); i++)
                for (size_t j = 0; j < nb; j++) {
                    u64 a = V[i], b = c->kind == 1 ? 0 : c->kind == 2 ? SH[j] : V[j], r, xo, co;
                    c->fn(a, b, xins[x], &r, &xo, &co);
                    /* The casts to unsigned long long match %llx whatever type uint64_t is. XER
                       and CR are cut to 32 bits, their architected part here, while the result is
                       printed in full so that its upper half can be checked as well. */
                    printf("%s %llx %llx %llx > %llx %llx %llx\n", c->name, (unsigned long long)a,
                           (unsigned long long)b, (unsigned long long)xins[x], (unsigned long long)r,
                           (unsigned long long)(u32)xo, (unsigned long long)(u32)co);
                }
    }
}

/* ---- condition-register logic and moves ------------------------------ */

#define CRL(fn, ins)                                                                 \
    static u64 fn(u64 cr) {                                                          \
        u64 co;                                                                      \
        __asm__ volatile("mtcrf 0xff,%[ci]\n\t" ins "\n\tmfcr %[co]"                 \
                         : [co] "=&r"(co) : [ci] "r"(cr) : CLOB);                    \
        return co;                                                                   \
    }
/* Four operand choices per operation: target and sources within cr0, the same from the far end of
   CR, target and sources in different fields (17 lies in cr4, 3 in cr0, 28 in cr7), and one bit in
   all three places. With 4,4,4 the sources must be read before the target is written; crxor then
   clears the bit and creqv sets it. */
#define CRL4(op)                                                                     \
    CRL(t_##op##_0_1_2, #op " 0,1,2") CRL(t_##op##_31_30_29, #op " 31,30,29")         \
    CRL(t_##op##_4_4_4, #op " 4,4,4") CRL(t_##op##_17_3_28, #op " 17,3,28")
/* Eight operations by four operand choices make 32 functions, named after the operation and its
   bit numbers. Of the mcrf probes below, the one from cr3 to cr3 must leave CR as it was. */
CRL4(crand) CRL4(cror) CRL4(crxor) CRL4(crnand) CRL4(crnor) CRL4(creqv) CRL4(crandc) CRL4(crorc)
CRL(t_mcrf_0_7, "mcrf cr0,cr7") CRL(t_mcrf_5_2, "mcrf cr5,cr2") CRL(t_mcrf_3_3, "mcrf cr3,cr3")

#define CRM(fn, ins)                                                                 \
    static u64 fn(u64 cr, u64 s) {                                                   \
        u64 co, r = 0;                                                               \
        __asm__ volatile("mtcrf 0xff,%[ci]\n\t" ins "\n\tmfcr %[co]"                 \
                         : [co] "=&r"(co), [r] "+&r"(r) : [ci] "r"(cr), [s] "r"(s) : CLOB); \
        return ins[1] == 'f' ? r : co;                                               \
    }
CRM(t_mtcrf_80, "mtcrf 0x80,%[s]") CRM(t_mtcrf_08, "mtcrf 0x08,%[s]") CRM(t_mtcrf_01, "mtcrf 0x01,%[s]")
CRM(t_mtcrf_ff, "mtcrf 0xff,%[s]") CRM(t_mtcrf_5a, "mtcrf 0x5a,%[s]")
CRM(t_mtocrf_10, "mtocrf 0x10,%[s]") CRM(t_mfocrf_20, "mfocrf %[r],0x20") CRM(t_mfocrf_01, "mfocrf %[r],0x01")
CRM(t_mfcr, "mfcr %[r]")

static void run_cr(void) {
    /* All clear, all set, alternating patterns, and 0x12345678, whose eight fields all differ, so
       a field copied from the wrong place can be told from the right one. */
    static const u64 crs[] = {0, 0xFFFFFFFFull, 0x5A5A5A5Aull, 0x12345678ull, 0xA5A5A5A5ull, 0x80000001ull};
    static const struct { const char* name; u64 (*fn)(u64); } L[] = {
#define E4(op) {#op "_0_1_2", t_##op##_0_1_2}, {#op "_31_30_29", t_##op##_31_30_29}, \
               {#op "_4_4_4", t_##op##_4_4_4}, {#op "_17_3_28", t_##op##_17_3_28},
        E4(crand) E4(cror) E4(crxor) E4(crnand) E4(crnor) E4(creqv) E4(crandc) E4(crorc)
#undef E4
        {"mcrf_0_7", t_mcrf_0_7}, {"mcrf_5_2", t_mcrf_5_2}, {"mcrf_3_3", t_mcrf_3_3},
    };
    /* These probes return either CR or the general register, chosen by the second letter of the
       instruction text: an f, as in mfcr and mfocrf, returns the register, and mtcrf and mtocrf
       return CR. The hex number is the field mask, with 0x80 for cr0 down to 0x01 for cr7, so 0x5a
       selects cr1, cr3, cr4 and cr6. */
    static const struct { const char* name; u64 (*fn)(u64, u64); } M[] = {
        {"mtcrf_80", t_mtcrf_80}, {"mtcrf_08", t_mtcrf_08}, {"mtcrf_01", t_mtcrf_01},
        {"mtcrf_ff", t_mtcrf_ff}, {"mtcrf_5a", t_mtcrf_5a}, {"mtocrf_10", t_mtocrf_10},
        {"mfocrf_20", t_mfocrf_20}, {"mfocrf_01", t_mfocrf_01}, {"mfcr", t_mfcr},
    };
    /* Moves to CR use the low word of the source only. 0x0123456789ABCDEF through mask 0xff must
       give 89abcdef, and the last entry has halves that are complements, so taking the wrong one
       inverts every bit. */
    static const u64 ss[] = {0, 0xFFFFFFFFFFFFFFFFull, 0x0123456789ABCDEFull, 0xF0F0F0F00F0F0F0Full};
    for (size_t k = 0; k < N(L); k++)
        for (size_t i = 0; i < N(crs); i++)
            printf("%s %llx > %llx\n", L[k].name, (unsigned long long)crs[i], (unsigned long long)(u32)L[k].fn(crs[i]));
    /* The moves from CR run over all four sources too although they don't read them, so their
       output repeats for each CR value. This keeps one line shape for the whole table. */
    for (size_t k = 0; k < N(M); k++)
        for (size_t i = 0; i < N(crs); i++)
            for (size_t j = 0; j < N(ss); j++)
                printf("%s %llx %llx > %llx\n", M[k].name, (unsigned long long)crs[i], (unsigned long long)ss[j],
                       (unsigned long long)M[k].fn(crs[i], ss[j]));
}

/* ---- scalar floating point ------------------------------------------ */

static double d_of(u64 u) { double d; memcpy(&d, &u, 8); return d; }
/* Copies the bits with memcpy, as d_of does the other way. A cast would convert the value instead,
   turning the integer 1 into 0x3FF0000000000000, and NaN payloads would be lost. */
static u64 u_of(double d) { u64 u; memcpy(&u, &d, 8); return u; }

/* Operands for the two-operand instructions, in all 19 x 19 pairs. The NaNs have different
   payloads, so the result tells which operand was passed on when both are NaNs. A signalling one
   comes out of arithmetic with its quiet bit set: 0x7FF0000000000001 becomes 0x7FF8000000000001. */
static const u64 F[] = {
    0, 0x8000000000000000ull, 0x3FF0000000000000ull /* 1 */, 0xBFF0000000000000ull /* -1 */,
    0x3FB999999999999Aull /* 0.1 */, 0x4008000000000000ull /* 3 */, 0x7E37E43C8800759Cull /* 1e300 */,
    0x8000B8157268FDAFull /* -1e-310 */, 1 /* smallest denormal */, 0x7FF0000000000000ull,
    0xFFF0000000000000ull, 0x7FF8000000000123ull /* quiet NaN */, 0x7FF0000000000001ull /* signalling */,
    0xFFF8000000000005ull, 0x4350000000000000ull /* 2^54 */, 0x3FD5555555555555ull /* 1/3 */,
    0x47EFFFFFF0000000ull /* just above the single maximum */, 0x40CA068000000000ull /* 13325 */,
    0x40F3AC5000000000ull /* 80581 */,
};
/* Kept short because the three-operand instructions run over every triple: 7 values already make
   343 lines for each instruction. */
static const u64 F3[] = {
    0x8000000000000000ull, 0x3FF0000000000000ull, 0xBFF8000000000000ull /* -1.5 */,
    0x7FF0000000000000ull, 0x7FF8000000000123ull, 0x7FF0000000000001ull, 0x40CA068000000000ull,
};
/* Inputs for the one-operand instructions, chosen around rounding and range limits. 1 + 2^-24 lies
   halfway between two singles and frsp takes the even one, 1; the entry after it, 1 + 3 x 2^-24,
   is also a tie and goes up to 1 + 2^-22. 2.5 and 3.5 become 2 and 4 when fctiw rounds to nearest,
   but 3 and 4 when it rounds up. */
static const u64 FU[] = {
    0, 0x8000000000000000ull, 0x3FF0000000000000ull, 0xBFF0000000000000ull, 0x3FB999999999999Aull,
    0x7E37E43C8800759Cull, 0x8000B8157268FDAFull, 1, 0x7FF0000000000000ull, 0xFFF0000000000000ull,
    0x7FF8000000000123ull, 0x7FF0000000000001ull, 0xFFF8000000000005ull, 0x7FF0000010000000ull,
    0x7FF0000000001000ull /* signalling, payload only in the low 29 bits */, 0x3FD5555555555555ull,
    0x47EFFFFFF0000000ull, 0x47EFFFFFE0000000ull /* single maximum */, 0x3780000000000000ull,
    0x37A16C262777579Cull /* 1e-40 */, 0x41DFFFFFFFF9999Aull /* 2147483647.9 */,
    0xC1E0000000100000ull /* -2147483648.5 */, 0xBFE0000000000000ull /* -0.5 */,
    0x43E0000000000000ull /* 2^63 */, 0xC3E0000000000000ull /* -2^63 */, 0x41F0C388D0000000ull /* 4.5e9 */,
    0x4004000000000000ull /* 2.5 */, 0x400C000000000000ull /* 3.5 */, 0xC004000000000000ull /* -2.5 */,
    0x3FF0000010000000ull /* 1 + 2^-24 */, 0x3FF0000030000000ull, 0x41E0000000000000ull /* 2^31 */,
    0xC1E0000000000000ull /* -2^31 */,
};
/* Integer images for fcfid, held in a floating-point register without conversion. 2^53 + 1 and
   2^53 + 3 have no exact double and are ties: the first rounds down to 2^53, the second up to 2^53
   + 4. 0xFFDFFFFFFFFFFFFF is the first one negated. */
static const u64 FI[] = {
    0, 1, 0xFFFFFFFFFFFFFFFFull, 0x7FFFFFFFFFFFFFFFull, 0x8000000000000000ull, 0x0020000000000001ull,
    0x0020000000000003ull, 0xFFDFFFFFFFFFFFFFull, 0x00000000FFFFFFFFull,
};

/* Operands and result pass as bit images, and the instruction is the only arithmetic, so the
   compiler can neither fold nor reorder it. Only the result is returned; the status bits that the
   instruction may set in FPSCR aren't reported. */
#define FB(fn, ins)                                                                  \
    static u64 fn(u64 a, u64 b) {                                                    \
        double r, x = d_of(a), y = d_of(b);                                          \
        __asm__ volatile(ins " %[r],%[x],%[y]" : [r] "=d"(r) : [x] "d"(x), [y] "d"(y)); \
        return u_of(r);                                                              \
    }
/* Field order of the multiply-adds: frD, frA, frC, frB. */
#define FT(fn, ins)                                                                  \
    static u64 fn(u64 a, u64 b, u64 c) {                                             \
        double r, x = d_of(a), y = d_of(b), z = d_of(c);                             \
        __asm__ volatile(ins " %[r],%[x],%[z],%[y]" : [r] "=d"(r) : [x] "d"(x), [y] "d"(y), [z] "d"(z)); \
        return u_of(r);                                                              \
    }
/* The register holds whatever image the instruction expects or produces: fcfid reads an integer
   from it, and the fcti forms leave an integer in it. */
#define FU1(fn, ins)                                                                 \
    static u64 fn(u64 b) {                                                           \
        double r, y = d_of(b);                                                       \
        __asm__ volatile(ins " %[r],%[y]" : [r] "=d"(r) : [y] "d"(y));               \
        return u_of(r);                                                              \
    }
FB(f_fadd, "fadd") FB(f_fsub, "fsub") FB(f_fdiv, "fdiv") FB(f_fadds, "fadds") FB(f_fsubs, "fsubs")
FB(f_fdivs, "fdivs") FB(f_fmul, "fmul") FB(f_fmuls, "fmuls")
FT(f_fmadd, "fmadd") FT(f_fmsub, "fmsub") FT(f_fnmadd, "fnmadd") FT(f_fnmsub, "fnmsub")
FT(f_fmadds, "fmadds") FT(f_fmsubs, "fmsubs") FT(f_fnmadds, "fnmadds") FT(f_fnmsubs, "fnmsubs")
FT(f_fsel, "fsel")
FU1(f_frsp, "frsp") FU1(f_fsqrt, "fsqrt") FU1(f_fsqrts, "fsqrts") FU1(f_fneg, "fneg")
FU1(f_fabs, "fabs") FU1(f_fnabs, "fnabs") FU1(f_fctiwz, "fctiwz") FU1(f_fctidz, "fctidz")
FU1(f_fcfid, "fcfid") FU1(f_fmr, "fmr")

#define FCTRN(fn, ins, rn)                                                           \
    static u64 fn(u64 b) {                                                           \
        double r, y = d_of(b);                                                       \
        __asm__ volatile("mtfsfi 7," #rn "\n\t" ins " %[r],%[y]\n\tmtfsfi 7,0" : [r] "=d"(r) : [y] "d"(y)); \
        return u_of(r);                                                              \
    }
FCTRN(f_fctiw_0, "fctiw", 0) FCTRN(f_fctiw_1, "fctiw", 1) FCTRN(f_fctiw_2, "fctiw", 2)
FCTRN(f_fctiw_3, "fctiw", 3) FCTRN(f_fctid_0, "fctid", 0) FCTRN(f_fctid_3, "fctid", 3)

#define FC(fn, ins)                                                                  \
    static u64 fn(u64 a, u64 b, u64 xi) {                                            \
        u64 co;                                                                      \
        double x = d_of(a), y = d_of(b);                                             \
        __asm__ volatile("mtxer %[xi]\n\tmtcrf 0xff,%[ci]\n\t" ins "\n\tmfcr %[co]"  \
                         : [co] "=&r"(co) : [x] "d"(x), [y] "d"(y), [xi] "r"(xi), [ci] "r"((u64)CRIN) : CLOB); \
        return (u32)co;                                                              \
    }
FC(f_fcmpu_cr1, "fcmpu cr1,%[x],%[y]") FC(f_fcmpo_cr7, "fcmpo cr7,%[x],%[y]")

static u64 f_lfs(u64 w) {
    u32 m = (u32)w;
    double r;
    /* The "m" operand tells the compiler that the asm reads m; the address alone would not, and
       the store to m could be dropped. The "b" constraint keeps the base out of r0, which in this
       position means the number zero and not the register. */
    __asm__ volatile("lfs %[r],0(%[p])" : [r] "=d"(r) : [p] "b"(&m), "m"(m));
    return u_of(r);
}
static u64 f_stfs(u64 b) {
    u32 m;
    double y = d_of(b);
    /* The "=m" output declares the store to m. The stored word is returned zero-extended, so the
       result never has bits above the low 32. */
    __asm__ volatile("stfs %[y],0(%[p])" : "=m"(m) : [y] "d"(y), [p] "b"(&m));
    return m;
}

/* Prints the two-operand, three-operand and one-operand instructions, then the single loads, then
   the compares. Each probe expects round-to-nearest, which holds because the probes that select
   another rounding mode put FPSCR field 7 back to 0 before they return. */
static void run_fp(void) {
    static const struct { const char* name; u64 (*fn)(u64, u64); } B[] = {
        {"fadd", f_fadd}, {"fsub", f_fsub}, {"fmul", f_fmul}, {"fdiv", f_fdiv},
        {"fadds", f_fadds}, {"fsubs", f_fsubs}, {"fmuls", f_fmuls}, {"fdivs", f_fdivs},
    };
    /* The functions take and print a, b, c as frA, frB, frC, so b is the addend although it comes
       last in the instruction. For fsel this means c is chosen when a is at least zero, -0
       included, and b when a is negative or a NaN. */
    static const struct { const char* name; u64 (*fn)(u64, u64, u64); } T[] = {
        {"fmadd", f_fmadd}, {"fmsub", f_fmsub}, {"fnmadd", f_fnmadd}, {"fnmsub", f_fnmsub},
        {"fmadds", f_fmadds}, {"fmsubs", f_fmsubs}, {"fnmadds", f_fnmadds}, {"fnmsubs", f_fnmsubs},
        {"fsel", f_fsel},
    };
    /* Each entry names its input table, since fcfid needs integers and the rest take doubles. The
       digit after fctiw and fctid is the rounding mode: 0 nearest, 1 toward zero, 2 up, 3 down.
       The architecture defines just the low word of an fctiw or fctiwz result, though all 64 bits
       are printed. */
    static const struct { const char* name; u64 (*fn)(u64); const u64* in; size_t n; } U[] = {
        {"frsp", f_frsp, FU, N(FU)}, {"fsqrt", f_fsqrt, FU, N(FU)}, {"fsqrts", f_fsqrts, FU, N(FU)},
        {"fneg", f_fneg, FU, N(FU)}, {"fabs", f_fabs, FU, N(FU)}, {"fnabs", f_fnabs, FU, N(FU)},
        {"fmr", f_fmr, FU, N(FU)}, {"fctiwz", f_fctiwz, FU, N(FU)}, {"fctidz", f_fctidz, FU, N(FU)},
        {"fctiw_0", f_fctiw_0, FU, N(FU)}, {"fctiw_1", f_fctiw_1, FU, N(FU)},
        {"fctiw_2", f_fctiw_2, FU, N(FU)}, {"fctiw_3", f_fctiw_3, FU, N(FU)},
        {"fctid_0", f_fctid_0, FU, N(FU)}, {"fctid_3", f_fctid_3, FU, N(FU)},
        {"fcfid", f_fcfid, FI, N(FI)}, {"stfs", f_stfs, FU, N(FU)},
    };
    /* Single images for lfs, which widens without quieting: the signalling 0x7F800001 becomes
       0x7FF0000020000000. Denormal singles turn into normal doubles, so 0x00000001, or 2^-149,
       becomes 0x36A0000000000000. */
    static const u64 LW[] = {
        0, 0x80000000ull, 0x3F800000ull, 0x7F800001ull, 0xFF800001ull, 0x7FC00001ull, 0x7FBFFFFFull,
        0x00000001ull, 0x80000001ull, 0x007FFFFFull, 0x7F7FFFFFull, 0x00800000ull, 0xFF800000ull,
    };
    for (size_t k = 0; k < N(B); k++)
        for (size_t i = 0; i < N(F); i++)
            for (size_t j = 0; j < N(F); j++)
                printf("%s %llx %llx > %llx\n", B[k].name, (unsigned long long)F[i], (unsigned long long)F[j],
                       (unsigned long long)B[k].fn(F[i], F[j]));
    for (size_t k = 0; k < N(T); k++) {
        for (size_t i = 0; i < N(F3); i++)
            for (size_t j = 0; j < N(F3); j++)
                for (size_t l = 0; l < N(F3); l++)
                    printf("%s %llx %llx %llx > %llx\n", T[k].name, (unsigned long long)F3[i],
                           (unsigned long long)F3[j], (unsigned long long)F3[l],
                           (unsigned long long)T[k].fn(F3[i], F3[j], F3[l]));
        /* 13325 x 80581 + 2^54, and a triple whose double sum is a tie for single */
        static const u64 X[][3] = {
            {0x40CA068000000000ull, 0x4350000000000000ull, 0x40F3AC5000000000ull},
            {0x3FF0000000000000ull, 0x3E70000000000000ull, 0x3FF0000000000001ull},
        };
        /* The first triple tells one rounding from two. 13325 x 80581 is 2^30 + 1, and singles
           near 2^54 lie 2^31 apart, so the exact sum is just above a tie and fmadds goes up to
           0x4350000020000000. Rounding to double first loses the 1, leaves a true tie and ends at
           2^54, 0x4350000000000000. */
        for (size_t i = 0; i < N(X); i++)
            printf("%s %llx %llx %llx > %llx\n", T[k].name, (unsigned long long)X[i][0],
                   (unsigned long long)X[i][1], (unsigned long long)X[i][2],
                   (unsigned long long)T[k].fn(X[i][0], X[i][1], X[i][2]));
    }
    for (size_t k = 0; k < N(U); k++)
        for (size_t i = 0; i < U[k].n; i++)
            printf("%s %llx > %llx\n", U[k].name, (unsigned long long)U[k].in[i],
                   (unsigned long long)U[k].fn(U[k].in[i]));
    for (size_t i = 0; i < N(LW); i++)
        printf("lfs %llx > %llx\n", (unsigned long long)LW[i], (unsigned long long)f_lfs(LW[i]));
    /* This array has the name of the function-like macro above. They don't clash, as the macro is
       expanded only where a parenthesis follows the name. */
    static const u64 FC[] = {
        0, 0x8000000000000000ull, 0x3FF0000000000000ull, 0xBFF0000000000000ull, 1, 0x7FF0000000000000ull,
        0xFFF0000000000000ull, 0x7FF8000000000123ull, 0x7FF0000000000001ull, 0x4008000000000000ull,
    };
    /* The innermost counter must be 64 bits wide: it takes 0 and 0x80000000 and stops at
       0x100000000, where a 32-bit one would wrap to 0 and never end. Floating-point compares don't
       copy SO, so both passes must agree. Comparing 1 with a NaN sets cr1 to 1, the unordered bit,
       and prints 515a5a5a. */
    for (size_t i = 0; i < N(FC); i++)
        for (size_t j = 0; j < N(FC); j++)
            for (u64 so = 0; so <= 0x80000000ull; so += 0x80000000ull) {
                printf("fcmpu_cr1 %llx %llx %llx > %llx\n", (unsigned long long)FC[i], (unsigned long long)FC[j],
                       (unsigned long long)so, (unsigned long long)f_fcmpu_cr1(FC[i], FC[j], so));
                printf("fcmpo_cr7 %llx %llx %llx > %llx\n", (unsigned long long)FC[i], (unsigned long long)FC[j],
                       (unsigned long long)so, (unsigned long long)f_fcmpo_cr7(FC[i], FC[j], so));
            }
}

/* ---- vector ------------------------------------------------------------ */

static const u32 W[] = {
    0, 0x80000000u, 0x3F800000u, 0xBF800000u, 0x00000001u, 0x80000001u, 0x00800001u, 0x00800000u,
    0x7F800000u, 0xFF800000u, 0x7FC00001u, 0x7F800005u, 0xFFC00002u, 0x40400000u, 0x4F000000u,
    0xCF000000u, 0x7F7FFFFFu, 0x4EFFFFFFu, 0xBFC00000u, 0x40800000u,
};
/* Eight values, so that all 512 triples fit in 128 calls of four elements each. */
static const u32 W3[] = {
    0, 0x80000000u, 0x3F800000u, 0x00000001u, 0x7F800000u, 0xFF800000u, 0x7F800005u, 0x40400000u,
};
/* Mixes integer limits with shift counts. Word shifts and rotates use the low five bits of each
   element, so 32 and 0x40 act as 0, 33 and 0xFFFFFFE1 as 1, and 0x8000001F as 31. */
static const u32 WI[] = {
    0, 1, 31, 32, 33, 0x80000000u, 0x7FFFFFFFu, 0xFFFFFFFFu, 0x12345678u, 0xFFFFFFE1u, 0x40u, 0x8000001Fu,
};

/* On a big-endian target w[0] becomes element 0, and vput reverses the copy, so printed words
   stand in element order. */
static vu32 vmk(const u32* w) { vu32 v; memcpy(&v, w, 16); return v; }
static void vput(const vu32 v, u32* w) { memcpy(w, &v, 16); }

/* mtvscr takes its value from the last word of the vector, so the setting goes into element 3 and
   the rest stay zero. The probes read VSCR back from the same element. */
static vu32 set_vscr(u32 vscr) {
    u32 w[4] = {0, 0, 0, vscr};
    vu32 v = vmk(w);
    return v;
}

/* Sets VSCR, runs the instruction and reads VSCR in one asm block, so no other vector code can
   change the mode or the sticky saturation bit in between. The result goes to r and the VSCR word
   is the return value. */
#define VB(fn, ins)                                                                  \
    static u32 fn(const u32* a, const u32* b, u32 vscr, u32* r) {                    \
        vu32 x = vmk(a), y = vmk(b), z, s = set_vscr(vscr), so;                      \
        __asm__ volatile("mtvscr %[s]\n\t" ins " %[z],%[x],%[y]\n\tmfvscr %[so]"     \
                         : [z] "=&v"(z), [so] "=&v"(so) : [x] "v"(x), [y] "v"(y), [s] "v"(s)); \
        vput(z, r);                                                                  \
        u32 t[4];                                                                    \
        vput(so, t);                                                                 \
        return t[3];                                                                 \
    }
/* Field order of the multiply-adds: vD, vA, vC, vB; a, b, c are vA, vB, vC. */
#define VT(fn, ins)                                                                  \
    static u32 fn(const u32* a, const u32* b, const u32* c, u32 vscr, u32* r) {      \
        vu32 x = vmk(a), y = vmk(b), w = vmk(c), z, s = set_vscr(vscr), so;          \
        __asm__ volatile("mtvscr %[s]\n\t" ins "\n\tmfvscr %[so]"                    \
                         : [z] "=&v"(z), [so] "=&v"(so) : [x] "v"(x), [y] "v"(y), [w] "v"(w), [s] "v"(s)); \
        vput(z, r);                                                                  \
        u32 t[4];                                                                    \
        vput(so, t);                                                                 \
        return t[3];                                                                 \
    }
/* The instruction text must bring all its operands, as in the three-operand form; nothing is
   appended. The splat-immediate instructions don't name y, so their result is the same for every
   input. */
#define VU(fn, ins)                                                                  \
    static u32 fn(const u32* b, u32 vscr, u32* r) {                                  \
        vu32 y = vmk(b), z, s = set_vscr(vscr), so;                                  \
        __asm__ volatile("mtvscr %[s]\n\t" ins "\n\tmfvscr %[so]"                    \
                         : [z] "=&v"(z), [so] "=&v"(so) : [y] "v"(y), [s] "v"(s));   \
        vput(z, r);                                                                  \
        u32 t[4];                                                                    \
        vput(so, t);                                                                 \
        return t[3];                                                                 \
    }
/* Numbers in the names are immediates, with m for minus. For conversions they are a power of two:
   vctsxs_1 doubles before converting, so 1.0 gives 2, and vcfsx_1 halves afterwards, so 1 gives
   0.5. The vsldoi strings use the trailing # to drop the appended operands. vsel and vperm take
   their mask or control last, unlike the multiply-adds. */
VB(v_vaddfp, "vaddfp") VB(v_vsubfp, "vsubfp") VB(v_vmaxfp, "vmaxfp") VB(v_vminfp, "vminfp")
VB(v_vcmpeqfp, "vcmpeqfp") VB(v_vcmpgtfp, "vcmpgtfp") VB(v_vcmpgefp, "vcmpgefp")
VB(v_vcmpequw, "vcmpequw") VB(v_vcmpgtuw, "vcmpgtuw") VB(v_vcmpgtsw, "vcmpgtsw")
VB(v_vslw, "vslw") VB(v_vsrw, "vsrw") VB(v_vsraw, "vsraw") VB(v_vrlw, "vrlw")
VB(v_vadduwm, "vadduwm") VB(v_vsubuwm, "vsubuwm") VB(v_vmaxsw, "vmaxsw") VB(v_vminsw, "vminsw")
VB(v_vmaxuw, "vmaxuw") VB(v_vminuw, "vminuw")
VB(v_vand, "vand") VB(v_vandc, "vandc") VB(v_vor, "vor") VB(v_vnor, "vnor") VB(v_vxor, "vxor")
VB(v_vmrghw, "vmrghw") VB(v_vmrglw, "vmrglw") VB(v_vmrghh, "vmrghh") VB(v_vmrglh, "vmrglh")
VB(v_vmrghb, "vmrghb") VB(v_vmrglb, "vmrglb")
VB(v_vsldoi_0, "vsldoi %[z],%[x],%[y],0 #") VB(v_vsldoi_3, "vsldoi %[z],%[x],%[y],3 #")
VB(v_vsldoi_15, "vsldoi %[z],%[x],%[y],15 #")
VT(v_vmaddfp, "vmaddfp %[z],%[x],%[w],%[y]") VT(v_vnmsubfp, "vnmsubfp %[z],%[x],%[w],%[y]")
VT(v_vsel, "vsel %[z],%[x],%[y],%[w]") VT(v_vperm, "vperm %[z],%[x],%[y],%[w]")
VU(v_vrefp, "vrefp %[z],%[y]") VU(v_vrsqrtefp, "vrsqrtefp %[z],%[y]")
VU(v_vctsxs_0, "vctsxs %[z],%[y],0") VU(v_vctsxs_1, "vctsxs %[z],%[y],1") VU(v_vctsxs_31, "vctsxs %[z],%[y],31")
VU(v_vctuxs_0, "vctuxs %[z],%[y],0") VU(v_vcfsx_0, "vcfsx %[z],%[y],0") VU(v_vcfsx_1, "vcfsx %[z],%[y],1")
VU(v_vcfsx_31, "vcfsx %[z],%[y],31") VU(v_vcfux_0, "vcfux %[z],%[y],0") VU(v_vcfux_3, "vcfux %[z],%[y],3")
VU(v_vspltw_0, "vspltw %[z],%[y],0") VU(v_vspltw_3, "vspltw %[z],%[y],3")
VU(v_vsplth_5, "vsplth %[z],%[y],5") VU(v_vspltb_9, "vspltb %[z],%[y],9")
VU(v_vspltisw_m16, "vspltisw %[z],-16") VU(v_vspltisw_15, "vspltisw %[z],15")
VU(v_vspltish_m1, "vspltish %[z],-1") VU(v_vspltisb_m7, "vspltisb %[z],-7")

/* The record form's CR6 for vcmpgtfp. */
static u32 v_vcmpgtfp_(const u32* a, const u32* b, u32* r) {
    vu32 x = vmk(a), y = vmk(b), z;
    u64 co;
    /* CR is preset so that the output shows that only CR6, the second digit from the right,
       changes. VSCR isn't set here, so the compare runs in whatever denormal mode the previous
       vector probe left. */
    __asm__ volatile("mtcrf 0xff,%[ci]\n\tvcmpgtfp. %[z],%[x],%[y]\n\tmfcr %[co]"
                     : [z] "=&v"(z), [co] "=&r"(co) : [x] "v"(x), [y] "v"(y), [ci] "r"((u64)CRIN) : CLOB);
    vput(z, r);
    return (u32)co;
}

static void pr4(const char* sep, const u32* w) {
    printf("%s%x %x %x %x", sep, w[0], w[1], w[2], w[3]);
}

/* Element words taken in order from a table, wrapping. */
static void fill(u32* dst, const u32* tab, size_t n, size_t* pos) {
    /* The position lives in the caller and moves on by four with each call, which is also what
       ends the caller's loop. The remainder fills the last vector from the start of the table when
       its length isn't a multiple of four. */
    for (int i = 0; i < 4; i++) dst[i] = tab[(*pos)++ % n];
}

static void run_vec(void) {
    /* The ints flag selects the integer table instead of the float one, and for this table it also
       limits the run to VSCR 0. */
    static const struct { const char* name; u32 (*fn)(const u32*, const u32*, u32, u32*); int ints; } B[] = {
        {"vaddfp", v_vaddfp, 0}, {"vsubfp", v_vsubfp, 0}, {"vmaxfp", v_vmaxfp, 0}, {"vminfp", v_vminfp, 0},
        {"vcmpeqfp", v_vcmpeqfp, 0}, {"vcmpgtfp", v_vcmpgtfp, 0}, {"vcmpgefp", v_vcmpgefp, 0},
        {"vcmpequw", v_vcmpequw, 1}, {"vcmpgtuw", v_vcmpgtuw, 1}, {"vcmpgtsw", v_vcmpgtsw, 1},
        {"vslw", v_vslw, 1}, {"vsrw", v_vsrw, 1}, {"vsraw", v_vsraw, 1}, {"vrlw", v_vrlw, 1},
        {"vadduwm", v_vadduwm, 1}, {"vsubuwm", v_vsubuwm, 1}, {"vmaxsw", v_vmaxsw, 1},
        {"vminsw", v_vminsw, 1}, {"vmaxuw", v_vmaxuw, 1}, {"vminuw", v_vminuw, 1},
        {"vand", v_vand, 1}, {"vandc", v_vandc, 1}, {"vor", v_vor, 1}, {"vnor", v_vnor, 1},
        {"vxor", v_vxor, 1}, {"vmrghw", v_vmrghw, 1}, {"vmrglw", v_vmrglw, 1}, {"vmrghh", v_vmrghh, 1},
        {"vmrglh", v_vmrglh, 1}, {"vmrghb", v_vmrghb, 1}, {"vmrglb", v_vmrglb, 1},
        {"vsldoi_0", v_vsldoi_0, 1}, {"vsldoi_3", v_vsldoi_3, 1}, {"vsldoi_15", v_vsldoi_15, 1},
    };
    static const struct { const char* name; u32 (*fn)(const u32*, const u32*, const u32*, u32, u32*); } T[] = {
        {"vmaddfp", v_vmaddfp}, {"vnmsubfp", v_vnmsubfp},
    };
    static const struct { const char* name; u32 (*fn)(const u32*, u32, u32*); int ints; } U[] = {
        {"vrefp", v_vrefp, 0}, {"vrsqrtefp", v_vrsqrtefp, 0}, {"vctsxs_0", v_vctsxs_0, 0},
        {"vctsxs_1", v_vctsxs_1, 0}, {"vctsxs_31", v_vctsxs_31, 0}, {"vctuxs_0", v_vctuxs_0, 0},
        {"vcfsx_0", v_vcfsx_0, 1}, {"vcfsx_1", v_vcfsx_1, 1}, {"vcfsx_31", v_vcfsx_31, 1},
        {"vcfux_0", v_vcfux_0, 1}, {"vcfux_3", v_vcfux_3, 1}, {"vspltw_0", v_vspltw_0, 1},
        {"vspltw_3", v_vspltw_3, 1}, {"vsplth_5", v_vsplth_5, 1}, {"vspltb_9", v_vspltb_9, 1},
        {"vspltisw_m16", v_vspltisw_m16, 1}, {"vspltisw_15", v_vspltisw_15, 1},
        {"vspltish_m1", v_vspltish_m1, 1}, {"vspltisb_m7", v_vspltisb_m7, 1},
    };
    /* The second setting is the non-Java bit, under which denormals count as zero: vaddfp of
       0x00000001 and 0 gives 1 with the first setting and 0 with the second. */
    static const u32 vscrs[] = {0, 0x10000u};
    u32 a[4], b[4], c[4], r[4];
    for (size_t k = 0; k < N(B); k++) {
        const u32* tab = B[k].ints ? WI : W;
        size_t n = B[k].ints ? N(WI) : N(W);
        for (size_t v = 0; v < N(vscrs); v++) {
            /* The integer and bitwise instructions don't depend on the denormal mode, so a second
               pass would only repeat the lines. */
            if (B[k].ints && v) break;
            /* every pair (i, j): a walks the table, b walks it n times slower */
            for (size_t p = 0; p < n * n; p += 4) {
                /* Each element takes its own pair number q, so one call covers four pairs. With
                   the 20 float words, p = 20 gives q = 20 to 23, that is a from W[0] to W[3] and b
                   = W[1] throughout. The outer remainder would wrap the last call to the first
                   pairs if the number of pairs weren't a multiple of four. */
                for (int e = 0; e < 4; e++) {
                    size_t q = (p + (size_t)e) % (n * n);
                    a[e] = tab[q % n];
                    b[e] = tab[q / n];
                }
                u32 so = B[k].fn(a, b, vscrs[v], r);
                printf("%s %x", B[k].name, vscrs[v]);
                pr4(" ", a); pr4(" ", b); pr4(" > ", r);
                printf(" %x\n", so);
            }
        }
    }
    for (size_t k = 0; k < N(T); k++)
        for (size_t v = 0; v < N(vscrs); v++) {
            size_t n = N(W3);
            for (size_t p = 0; p < n * n * n; p += 4) {
                /* Reads q as a three-digit number in base n, with a as the lowest digit. For n =
                   8, q = 75 is 1 x 64 + 1 x 8 + 3, so a is W3[3] and both b and c are W3[1]. */
                for (int e = 0; e < 4; e++) {
                    size_t q = (p + (size_t)e) % (n * n * n);
                    a[e] = W3[q % n];
                    b[e] = W3[(q / n) % n];
                    c[e] = W3[q / (n * n)];
                }
                u32 so = T[k].fn(a, b, c, vscrs[v], r);
                printf("%s %x", T[k].name, vscrs[v]);
                pr4(" ", a); pr4(" ", b); pr4(" ", c); pr4(" > ", r);
                printf(" %x\n", so);
            }
        }
    for (size_t k = 0; k < N(U); k++) {
        const u32* tab = U[k].ints ? WI : W;
        size_t n = U[k].ints ? N(WI) : N(W);
        for (size_t v = 0; v < N(vscrs); v++)
            for (size_t pos = 0; pos < n;) {
                fill(b, tab, n, &pos);
                /* The returned word matters most for the conversions to integer. The group
                   starting at W[12] holds a NaN, 3, 2^31 and -2^31: vctsxs_0 gives 0, 3, 7fffffff
                   and 80000000, and the third element sets the saturation bit for the whole
                   vector. */
                u32 so = U[k].fn(b, vscrs[v], r);
                printf("%s %x", U[k].name, vscrs[v]);
                pr4(" ", b); pr4(" > ", r);
                printf(" %x\n", so);
            }
    }
    /* vctsxs with SAT already set keeps it */
    {
        /* The first four float words are 0, -0, 1 and -1, which all fit. The conversion doesn't
           saturate by itself, so a 1 in the output can only be the bit that was passed in. */
        size_t pos = 0;
        fill(b, W, N(W), &pos);
        u32 so = v_vctsxs_0(b, 1, r);
        printf("vctsxs_0 1");
        pr4(" ", b); pr4(" > ", r);
        printf(" %x\n", so);
    }
    /* selects and permutes over structured images */
    static const u32 P[][4] = {
        {0x00010203u, 0x04050607u, 0x08090A0Bu, 0x0C0D0E0Fu}, {0x1F1E1D1Cu, 0x13121110u, 0x3F203A25u, 0xE0C1A283u},
        {0xFFFFFFFFu, 0x00000000u, 0xF0F0F0F0u, 0x0F0F0F0Fu}, {0x10111213u, 0x14151617u, 0x18191A1Bu, 0x1C1D1E1Fu},
        {0xDEADBEEFu, 0x01234567u, 0x89ABCDEFu, 0x55AA55AAu},
    };
    /* All 125 triples go through both instructions. As a vperm control, the first image picks
       bytes 0 to 15 and returns the first operand, and the fourth returns the second. The second
       image has bytes above 0x1F, of which only the low five bits count: 0xE0 picks byte 0 and
       0x3F byte 31. */
    for (size_t i = 0; i < N(P); i++)
        for (size_t j = 0; j < N(P); j++)
            for (size_t l = 0; l < N(P); l++) {
                v_vsel(P[i], P[j], P[l], 0, r);
                printf("vsel 0"); pr4(" ", P[i]); pr4(" ", P[j]); pr4(" ", P[l]); pr4(" > ", r); printf(" 0\n");
                v_vperm(P[i], P[j], P[l], 0, r);
                printf("vperm 0"); pr4(" ", P[i]); pr4(" ", P[j]); pr4(" ", P[l]); pr4(" > ", r); printf(" 0\n");
            }
    /* Must follow code that leaves the denormal mode clear, because this probe doesn't set VSCR;
       the vperm calls just above pass 0. Moving the loop behind a run with the non-Java bit set
       would change how denormals compare. */
    for (size_t p = 0; p < N(W) * N(W); p += 4) {
        size_t n = N(W);
        for (int e = 0; e < 4; e++) {
            size_t q = (p + (size_t)e) % (n * n);
            a[e] = W[q % n];
            b[e] = W[q / n];
        }
        u32 co = v_vcmpgtfp_(a, b, r);
        printf("vcmpgtfp_"); pr4(" ", a); pr4(" ", b); pr4(" > ", r); printf(" %x\n", co);
    }
    /* Covers the three CR6 outcomes with whole vectors. All elements greater gives 8 and prints
       5a5a5a8a; the second pair has one true element beside a false one and two with NaNs, which
       gives 0; the last has a NaN in every element, so none is true and CR6 is 2. */
    static const u32 G[][2][4] = {
        {{0x40000000u, 0x40000000u, 0x40000000u, 0x40000000u}, {0x3F800000u, 0x3F800000u, 0x3F800000u, 0x3F800000u}},
        {{0x3F800000u, 0x7FC00000u, 0x3F800000u, 0x3F800000u}, {0x40000000u, 0x3F800000u, 0x7FC00000u, 0}},
        {{0x7FC00000u, 0x7FC00000u, 0x7FC00000u, 0x7FC00000u}, {0, 0, 0, 0}},
    };
    for (size_t i = 0; i < N(G); i++) {
        u32 co = v_vcmpgtfp_(G[i][0], G[i][1], r);
        printf("vcmpgtfp_"); pr4(" ", G[i][0]); pr4(" ", G[i][1]); pr4(" > ", r); printf(" %x\n", co);
    }
}

/* lvsl, lvsr: permute controls from the address's low bits. */
static void run_lvs(void) {
    /* The alignment makes the low four bits of each address equal to off, so the printed offset is
       the one the instruction sees. The contents don't matter: lvsl and lvsr compute from the
       address and load nothing. */
    static unsigned char buf[64] __attribute__((aligned(16)));
    for (int off = 0; off < 16; off++) {
        vu32 l, r;
        u32 wl[4], wr[4];
        /* For offset 3, lvsl gives the bytes 03 to 12 and lvsr, which starts at 16 - 3, the bytes
           0d to 1c. Outputs are vector registers and the address a general one, so writing the
           first result can't disturb the address the second instruction needs. */
        __asm__ volatile("lvsl %[l],0,%[p]\n\tlvsr %[r],0,%[p]" : [l] "=v"(l), [r] "=v"(r) : [p] "r"(buf + 16 + off));
        vput(l, wl);
        vput(r, wr);
        printf("lvsl %x", off); pr4(" > ", wl); printf("\n");
        printf("lvsr %x", off); pr4(" > ", wr); printf("\n");
    }
}

/* Only prints; nothing is compared here and the exit status is 0 whatever the results. The order
   of the calls fixes the order of the sections in the output. */
int main(void) {
    run_int();
    run_cr();
    run_fp();
    run_vec();
    run_lvs();
    return 0;
}
