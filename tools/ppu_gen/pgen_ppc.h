// PowerPC instruction decoding for the generator: a word becomes one
// operation of a class, and the field accessors read its operands. Each
// class has its own emitter.
//
// Adding an instruction takes three places:
//   1. its row in PGEN_OPS below (or PGEN_VMX_OPS for a vector operation on
//      registers): name, mnemonic, class, encoding, record bits, flow,
//      the general registers it writes and what it leaves in a
//      floating-point register. Decoding, the mnemonic, control flow and the
//      analyses read these columns;
//   2. its emitter: a case of its class's emitter in pgen_emit.cpp (for a
//      load or store, its row in k_mem there; for a vector operation, its
//      operand shape);
//   3. for a vector operation, its image helper (generated/ppu/ppu_vmx.h or
//      ppu_vmx_elem.h) and its inline form on host values
//      (ppu_vmx_inline.h).
#pragma once

#include <cstdint>
#include <string>

// A row names its class without the prefix, and k_ops pastes PGEN_CLASS_ in front, so renaming an
// entry here means changing that column in the rows too. The class follows the kind of work, not
// the primary opcode: opcode 31 alone has rows in INT, CR, MEM, SYS, FLOAT and VECTOR.
enum pgen_class : uint8_t {
    // Carried by the INVALID row alone, and also what pgen_op_class returns for a number past the
    // table, so one test for it covers both cases.
    PGEN_CLASS_NONE,    // not an instruction the generator knows
    PGEN_CLASS_INT,     // fixed-point arithmetic, logic, shifts and rotates
    // Only the fixed-point compares are here; fcmpu and fcmpo are in the floating-point class and
    // the vcmp forms in the vector class, although they set condition fields as well.
    PGEN_CLASS_CR,      // compares, condition-register logic and moves
    // dcbz is here and not with the other cache operations because it stores: it clears a whole
    // block of memory. The reservation pairs and the string forms are here too.
    PGEN_CLASS_MEM,     // scalar loads and stores
    // Not the only class that can leave the straight line: sc and the traps are in the system
    // class, so control flow has to be read from the flow column.
    PGEN_CLASS_BRANCH,  // b, bc, bclr, bcctr
    PGEN_CLASS_SYS,     // sc, special registers, time base, barriers, traps, cache
    // The loads and stores are kept here because their data register is a floating-point one;
    // their update forms still change the general register rA, as the writes column tells.
    PGEN_CLASS_FLOAT,   // scalar floating point and its loads and stores
    // lvsl and lvsr are here too: they read no memory and only turn the low bits of an address
    // into a permute vector.
    PGEN_CLASS_VECTOR,  // VMX and its loads and stores
    // One past the last class, with PGEN_CLASS_NONE counted, so that an array of this size can be
    // indexed by any class value above.
    PGEN_CLASS_COUNT
};

// The columns of a row:
//   OP(name, mnemonic, class, primary, form, xo, record, flow, writes, fpr)
// name:     PGEN_OP_<name>.
// class:    pgen_class without its prefix: which emitter translates it.
// primary, form, xo: the encoding. The word's primary opcode (w >> 26) is
//           `primary`, and the form's extended-opcode field holds `xo`
//           (pgen_form). Where two rows match a word, the one whose form
//           tests more bits wins.
// record:   the suffixes its words carry (pgen_record).
// flow:     where control goes after it (pgen_flow_kind).
// writes:   the general registers it may write (pgen_gpr_writes_kind).
// fpr:      what it leaves in its floating-point target (pgen_fpr_result).

// The encoding forms: which bits of the word below the primary opcode hold
// the extended opcode, and where (the row's xo is the field's value).
enum pgen_form : uint8_t {
    // bits_of answers it with a value bit outside the mask, and pgen_op_word returns 0 for it
    // instead of building a word.
    PGEN_FORM_NONE,  // matches no word
    // The mask is empty and xo is not read. rlwinm, rlwnm and rlwimi use this form as well, since
    // their primary opcodes 21, 23 and 20 identify them without an extended field.
    PGEN_FORM_D,     // the primary opcode alone
    // The displacement gives up its two low bits for the field. Under primary opcode 58 the values
    // 0, 1 and 2 are ld, ldu and lwa; 3 has no row, so it decodes as INVALID.
    PGEN_FORM_DS,    // w & 3
    // Used by sc alone, with xo 1: the row's word is 17 << 26 | 1 << 1 = 0x44000002, and opcode 17
    // with bit 1 clear is INVALID.
    PGEN_FORM_SC,    // (w >> 1) & 1
    // Bit 0 is left untested so that a record form reaches the same row: and (xo 28) matches
    // 0x7C000038 and, with Rc set, 0x7C000039.
    PGEN_FORM_X,     // (w >> 1) & 0x3FF
    // The X field plus bit 20, eleven tested bits in all: mfcr, xo 19, is 0x7C000026. Without bit
    // 20 in the lookup key it could not be told from mfocrf.
    PGEN_FORM_X0,    // (w >> 1) & 0x3FF, bit 20 clear (mfcr, mtcrf)
    // The same xo as the X0 partner with bit 20 required: mfocrf is 0x7C100026, so exactly one of
    // the two rows matches a given word.
    PGEN_FORM_X1,    // (w >> 1) & 0x3FF, bit 20 set (mfocrf, mtocrf)
    // Bit 10 stays out of the test so that both overflow variants decode alike: 0x7C000214 is add
    // and 0x7C000614 is addo, both PGEN_OP_ADD, told apart later by pgen_oe.
    PGEN_FORM_XO,    // (w >> 1) & 0x1FF: OE, bit 10, is an operand
    // Used by sradi alone. Bit 1 is the high bit of its 6-bit shift and must not be tested:
    // 0x7C000674 and 0x7C000676 are both sradi, the second with a shift of 32 or more.
    PGEN_FORM_XS,    // (w >> 2) & 0x1FF
    // Bit 1 is again the high bit of the shift, and the mask field sits above bit 4. rldic, xo 2,
    // has the row word 0x78000008.
    PGEN_FORM_MD,    // (w >> 2) & 7
    // The shift amount comes from rB, so bit 1 is free to belong to the opcode. The rows use 8 and
    // 9, which set bit 4, while the MD rows 0 to 3 leave it clear, so the two forms under opcode
    // 30 do not collide.
    PGEN_FORM_MDS,   // (w >> 1) & 0xF
    // Only five bits are tested because bits 6 to 10 hold the operand frC. fmadds, xo 29, has the
    // row word 0xEC00003A.
    PGEN_FORM_A,     // (w >> 1) & 0x1F
    // The four-operand vector forms: bits 6 to 10 name the third source register, so they must
    // stay untested. There is no record bit, and xo is placed without a shift.
    PGEN_FORM_VA,    // w & 0x3F
    // One bit more than VA: the shift count needs only bits 6 to 9, and a word with xo 44 and bit
    // 10 set is INVALID.
    PGEN_FORM_VAH,   // w & 0x3F, bit 10 clear (vsldoi)
    // vcmpequw, xo 134, matches both 0x10000086 and 0x10000486; the second is the form that also
    // writes CR6.
    PGEN_FORM_VC,    // w & 0x3FF: Rc, bit 10, is an operand
    // All eleven low bits are opcode, so xo can exceed 1023: mfvscr, 1540, is 0x10000604.
    PGEN_FORM_VX,    // w & 0x7FF
};

// Tells pgen_mnemonic which suffix bits are real. A bit must not be read as Rc or OE unless the
// row says so, since in other forms the same position belongs to an immediate or to the opcode.
enum pgen_record : uint8_t {
    // No suffix is added. addic., andi., andis., stwcx. and stdcx. are in this group although they
    // set CR0, because they do so unconditionally and their mnemonics already end in the dot.
    PGEN_RECORD_NONE,
    // The multiply-high rows are here and not under OE_RC: they are X forms, in which bit 10 is
    // part of the extended opcode.
    PGEN_RECORD_RC,     // bit 0 is Rc
    // Both suffixes may appear, the overflow one first: 0x7C000615 is printed as \"addo.\".
    PGEN_RECORD_OE_RC,  // bit 10 is OE, bit 0 Rc
    // Bit 0 cannot serve here because it is part of the VC opcode field. pgen_vmx_compare
    // recognises the vector compares by this value.
    PGEN_RECORD_VRC,    // bit 10 is Rc (the vector compares, which set CR6)
};

// Names the kind of transfer only. Whether a branch links, is absolute or is conditional is in the
// word's own fields, read with pgen_lk, pgen_aa and, for BO and BI, pgen_rd and pgen_ra.
enum pgen_flow_kind : uint8_t {
    // Also the value for INVALID and for a number past the table, so it does not prove that the
    // word was a known instruction; check the operation or its class for that.
    PGEN_FLOW_NEXT,  // the next instruction
    // The displacement comes from pgen_li and counts from the branch's own address, or from 0 when
    // pgen_aa is set; pgen_lk makes it a call, after which control comes back to the next
    // instruction.
    PGEN_FLOW_B,     // b: to its displacement, or called
    // The displacement comes from pgen_bd, with a much shorter reach than b. A BO with both bits
    // of 0x14 set branches whatever the condition, so the fall-through path is not always real.
    PGEN_FLOW_BC,    // bc: to its displacement when the condition holds, or called
    // The target is the link register. The plain form is blr, but BO can make it conditional, and
    // then the next instruction is reachable too; with LK set it is a call.
    PGEN_FLOW_LR,    // bclr
    // The target is the count register, so it cannot be read from the word. bctrl, with LK set, is
    // the usual call through a function pointer.
    PGEN_FLOW_CTR,   // bcctr
    // When the condition fails, control goes on to the next instruction, so a trap does not end
    // the straight line by itself.
    PGEN_FLOW_TRAP,  // tw, twi, td, tdi: stops when its condition holds
    PGEN_FLOW_SC,    // sc: calls the system, then the next instruction
};

// An upper bound, not an exact list: a register outside the set is surely unchanged, but one
// inside it may be unchanged too. An analysis may use it to drop what it knows about a register,
// not to conclude that the register was overwritten.
enum pgen_gpr_writes_kind : uint8_t {
    // Says nothing about other state: compares, floating-point arithmetic and plain stores are in
    // this group and still change condition fields, floating-point registers or memory.
    PGEN_WRITES_NONE,
    // The number comes from pgen_rd. The loads without update, mfcr, mfocrf, mfspr and mftb use
    // it.
    PGEN_WRITES_D,     // rD
    // The update forms of the floating-point loads carry it as well: lfsu puts its data in frD, so
    // rA, which receives the address, is the only general register it changes.
    PGEN_WRITES_A,     // rA (the update forms of the stores)
    // Given to the whole fixed-point class without looking at the form: add writes only rD, while
    // and and rlwinm write only rA and have their source in the rD position. The integer loads
    // with update really do write both.
    PGEN_WRITES_DA,    // rD and rA (any field that some form writes)
    // With rD 29 the set is r29, r30 and r31; with rD 0 it is every general register.
    PGEN_WRITES_D_UP,  // rD through r31 (lmw)
    // How many registers a string load fills depends on its byte count, which lswx takes from XER
    // at run time, and the sequence wraps from r31 to r0, so no fixed set can be given.
    PGEN_WRITES_ALL,   // any (the string loads)
};

// Lets an analysis follow which floating-point registers hold values that fit single precision.
// The register format is always double, so this is about the value and not about the storage.
enum pgen_fpr_result : uint8_t {
    // Covers the stores, the compares and the moves to FPSCR. What was known about the registers
    // stays valid across these operations.
    PGEN_FPR_NONE,    // writes no floating-point register
    // Every row of primary opcode 59 has it, since those round their result to single precision,
    // and so do frsp and the lfs loads, which widen a single from memory.
    PGEN_FPR_SINGLE,  // frD holds a single
    // No claim that the value would fit a single. The conversions to integer and mffs are here
    // too: they leave a bit pattern in the register that is not an ordinary floating-point result.
    PGEN_FPR_DOUBLE,  // frD holds a double
    // These only copy the value or touch its sign bit, so the answer depends on what is known
    // about frB before the instruction: fneg of a single is a single.
    PGEN_FPR_AS_B,    // frD holds a single when frB does (moves and sign changes)
    // fsel copies one of the two and the choice is made at run time, so both must be singles. frA
    // only decides the choice, and its precision does not matter.
    PGEN_FPR_AS_BC,   // frD holds a single when frB and frC do (fsel)
};

// Expanded with a macro that takes the ten columns: once below for the enum and once in the source
// file for k_ops. INVALID has to stay the first row so that its value is 0. Row order sets the
// enum values and otherwise matters only between rows that test equally many bits of the same
// word. Each line ends in a backslash, so a // comment placed inside would swallow the rows after
// it. The vector register operations are appended by the last line.
#define PGEN_OPS(OP) \
    OP(INVALID,  "?",       NONE,   0,  NONE, 0,    NONE,  NEXT, NONE, NONE)   \
    OP(ADDI,     "addi",    INT,    14, D,    0,    NONE,  NEXT, DA,   NONE)   \
    OP(ADDIS,    "addis",   INT,    15, D,    0,    NONE,  NEXT, DA,   NONE)   \
    OP(ADDIC,    "addic",   INT,    12, D,    0,    NONE,  NEXT, DA,   NONE)   \
    OP(ADDIC_RC, "addic.",  INT,    13, D,    0,    NONE,  NEXT, DA,   NONE)   \
    OP(SUBFIC,   "subfic",  INT,    8,  D,    0,    NONE,  NEXT, DA,   NONE)   \
    OP(MULLI,    "mulli",   INT,    7,  D,    0,    NONE,  NEXT, DA,   NONE)   \
    OP(ORI,      "ori",     INT,    24, D,    0,    NONE,  NEXT, DA,   NONE)   \
    OP(ORIS,     "oris",    INT,    25, D,    0,    NONE,  NEXT, DA,   NONE)   \
    OP(XORI,     "xori",    INT,    26, D,    0,    NONE,  NEXT, DA,   NONE)   \
    OP(XORIS,    "xoris",   INT,    27, D,    0,    NONE,  NEXT, DA,   NONE)   \
    OP(ANDI_RC,  "andi.",   INT,    28, D,    0,    NONE,  NEXT, DA,   NONE)   \
    OP(ANDIS_RC, "andis.",  INT,    29, D,    0,    NONE,  NEXT, DA,   NONE)   \
    OP(ADD,      "add",     INT,    31, XO,   266,  OE_RC, NEXT, DA,   NONE)   \
    OP(ADDC,     "addc",    INT,    31, XO,   10,   OE_RC, NEXT, DA,   NONE)   \
    OP(ADDE,     "adde",    INT,    31, XO,   138,  OE_RC, NEXT, DA,   NONE)   \
    OP(ADDME,    "addme",   INT,    31, XO,   234,  OE_RC, NEXT, DA,   NONE)   \
    OP(ADDZE,    "addze",   INT,    31, XO,   202,  OE_RC, NEXT, DA,   NONE)   \
    OP(SUBF,     "subf",    INT,    31, XO,   40,   OE_RC, NEXT, DA,   NONE)   \
    OP(SUBFC,    "subfc",   INT,    31, XO,   8,    OE_RC, NEXT, DA,   NONE)   \
    OP(SUBFE,    "subfe",   INT,    31, XO,   136,  OE_RC, NEXT, DA,   NONE)   \
    OP(SUBFME,   "subfme",  INT,    31, XO,   232,  OE_RC, NEXT, DA,   NONE)   \
    OP(SUBFZE,   "subfze",  INT,    31, XO,   200,  OE_RC, NEXT, DA,   NONE)   \
    OP(NEG,      "neg",     INT,    31, XO,   104,  OE_RC, NEXT, DA,   NONE)   \
    OP(MULLW,    "mullw",   INT,    31, XO,   235,  OE_RC, NEXT, DA,   NONE)   \
    OP(MULHW,    "mulhw",   INT,    31, X,    75,   RC,    NEXT, DA,   NONE)   \
    OP(MULHWU,   "mulhwu",  INT,    31, X,    11,   RC,    NEXT, DA,   NONE)   \
    OP(MULLD,    "mulld",   INT,    31, XO,   233,  OE_RC, NEXT, DA,   NONE)   \
    OP(MULHD,    "mulhd",   INT,    31, X,    73,   RC,    NEXT, DA,   NONE)   \
    OP(MULHDU,   "mulhdu",  INT,    31, X,    9,    RC,    NEXT, DA,   NONE)   \
    OP(DIVW,     "divw",    INT,    31, XO,   491,  OE_RC, NEXT, DA,   NONE)   \
    OP(DIVWU,    "divwu",   INT,    31, XO,   459,  OE_RC, NEXT, DA,   NONE)   \
    OP(DIVD,     "divd",    INT,    31, XO,   489,  OE_RC, NEXT, DA,   NONE)   \
    OP(DIVDU,    "divdu",   INT,    31, XO,   457,  OE_RC, NEXT, DA,   NONE)   \
    OP(AND,      "and",     INT,    31, X,    28,   RC,    NEXT, DA,   NONE)   \
    OP(ANDC,     "andc",    INT,    31, X,    60,   RC,    NEXT, DA,   NONE)   \
    OP(OR,       "or",      INT,    31, X,    444,  RC,    NEXT, DA,   NONE)   \
    OP(ORC,      "orc",     INT,    31, X,    412,  RC,    NEXT, DA,   NONE)   \
    OP(XOR,      "xor",     INT,    31, X,    316,  RC,    NEXT, DA,   NONE)   \
    OP(NOR,      "nor",     INT,    31, X,    124,  RC,    NEXT, DA,   NONE)   \
    OP(NAND,     "nand",    INT,    31, X,    476,  RC,    NEXT, DA,   NONE)   \
    OP(EQV,      "eqv",     INT,    31, X,    284,  RC,    NEXT, DA,   NONE)   \
    OP(EXTSB,    "extsb",   INT,    31, X,    954,  RC,    NEXT, DA,   NONE)   \
    OP(EXTSH,    "extsh",   INT,    31, X,    922,  RC,    NEXT, DA,   NONE)   \
    OP(EXTSW,    "extsw",   INT,    31, X,    986,  RC,    NEXT, DA,   NONE)   \
    OP(CNTLZW,   "cntlzw",  INT,    31, X,    26,   RC,    NEXT, DA,   NONE)   \
    OP(CNTLZD,   "cntlzd",  INT,    31, X,    58,   RC,    NEXT, DA,   NONE)   \
    OP(POPCNTB,  "popcntb", INT,    31, X,    122,  RC,    NEXT, DA,   NONE)   \
    OP(SLW,      "slw",     INT,    31, X,    24,   RC,    NEXT, DA,   NONE)   \
    OP(SRW,      "srw",     INT,    31, X,    536,  RC,    NEXT, DA,   NONE)   \
    OP(SRAW,     "sraw",    INT,    31, X,    792,  RC,    NEXT, DA,   NONE)   \
    OP(SRAWI,    "srawi",   INT,    31, X,    824,  RC,    NEXT, DA,   NONE)   \
    OP(SLD,      "sld",     INT,    31, X,    27,   RC,    NEXT, DA,   NONE)   \
    OP(SRD,      "srd",     INT,    31, X,    539,  RC,    NEXT, DA,   NONE)   \
    OP(SRAD,     "srad",    INT,    31, X,    794,  RC,    NEXT, DA,   NONE)   \
    OP(SRADI,    "sradi",   INT,    31, XS,   413,  RC,    NEXT, DA,   NONE)   \
    OP(RLWINM,   "rlwinm",  INT,    21, D,    0,    RC,    NEXT, DA,   NONE)   \
    OP(RLWNM,    "rlwnm",   INT,    23, D,    0,    RC,    NEXT, DA,   NONE)   \
    OP(RLWIMI,   "rlwimi",  INT,    20, D,    0,    RC,    NEXT, DA,   NONE)   \
    OP(RLDICL,   "rldicl",  INT,    30, MD,   0,    RC,    NEXT, DA,   NONE)   \
    OP(RLDICR,   "rldicr",  INT,    30, MD,   1,    RC,    NEXT, DA,   NONE)   \
    OP(RLDIC,    "rldic",   INT,    30, MD,   2,    RC,    NEXT, DA,   NONE)   \
    OP(RLDIMI,   "rldimi",  INT,    30, MD,   3,    RC,    NEXT, DA,   NONE)   \
    OP(RLDCL,    "rldcl",   INT,    30, MDS,  8,    RC,    NEXT, DA,   NONE)   \
    OP(RLDCR,    "rldcr",   INT,    30, MDS,  9,    RC,    NEXT, DA,   NONE)   \
    OP(CMPI,     "cmpi",    CR,     11, D,    0,    NONE,  NEXT, NONE, NONE)   \
    OP(CMPLI,    "cmpli",   CR,     10, D,    0,    NONE,  NEXT, NONE, NONE)   \
    OP(CMP,      "cmp",     CR,     31, X,    0,    NONE,  NEXT, NONE, NONE)   \
    OP(CMPL,     "cmpl",    CR,     31, X,    32,   NONE,  NEXT, NONE, NONE)   \
    OP(CRAND,    "crand",   CR,     19, X,    257,  NONE,  NEXT, NONE, NONE)   \
    OP(CROR,     "cror",    CR,     19, X,    449,  NONE,  NEXT, NONE, NONE)   \
    OP(CRXOR,    "crxor",   CR,     19, X,    193,  NONE,  NEXT, NONE, NONE)   \
    OP(CRNAND,   "crnand",  CR,     19, X,    225,  NONE,  NEXT, NONE, NONE)   \
    OP(CRNOR,    "crnor",   CR,     19, X,    33,   NONE,  NEXT, NONE, NONE)   \
    OP(CREQV,    "creqv",   CR,     19, X,    289,  NONE,  NEXT, NONE, NONE)   \
    OP(CRANDC,   "crandc",  CR,     19, X,    129,  NONE,  NEXT, NONE, NONE)   \
    OP(CRORC,    "crorc",   CR,     19, X,    417,  NONE,  NEXT, NONE, NONE)   \
    OP(MCRF,     "mcrf",    CR,     19, X,    0,    NONE,  NEXT, NONE, NONE)   \
    OP(MFCR,     "mfcr",    CR,     31, X0,   19,   NONE,  NEXT, D,    NONE)   \
    OP(MFOCRF,   "mfocrf",  CR,     31, X1,   19,   NONE,  NEXT, D,    NONE)   \
    OP(MTCRF,    "mtcrf",   CR,     31, X0,   144,  NONE,  NEXT, NONE, NONE)   \
    OP(MTOCRF,   "mtocrf",  CR,     31, X1,   144,  NONE,  NEXT, NONE, NONE)   \
    OP(MCRXR,    "mcrxr",   CR,     31, X,    512,  NONE,  NEXT, NONE, NONE)   \
    OP(LBZ,      "lbz",     MEM,    34, D,    0,    NONE,  NEXT, D,    NONE)   \
    OP(LBZU,     "lbzu",    MEM,    35, D,    0,    NONE,  NEXT, DA,   NONE)   \
    OP(LBZX,     "lbzx",    MEM,    31, X,    87,   NONE,  NEXT, D,    NONE)   \
    OP(LBZUX,    "lbzux",   MEM,    31, X,    119,  NONE,  NEXT, DA,   NONE)   \
    OP(LHZ,      "lhz",     MEM,    40, D,    0,    NONE,  NEXT, D,    NONE)   \
    OP(LHZU,     "lhzu",    MEM,    41, D,    0,    NONE,  NEXT, DA,   NONE)   \
    OP(LHZX,     "lhzx",    MEM,    31, X,    279,  NONE,  NEXT, D,    NONE)   \
    OP(LHZUX,    "lhzux",   MEM,    31, X,    311,  NONE,  NEXT, DA,   NONE)   \
    OP(LHA,      "lha",     MEM,    42, D,    0,    NONE,  NEXT, D,    NONE)   \
    OP(LHAU,     "lhau",    MEM,    43, D,    0,    NONE,  NEXT, DA,   NONE)   \
    OP(LHAX,     "lhax",    MEM,    31, X,    343,  NONE,  NEXT, D,    NONE)   \
    OP(LHAUX,    "lhaux",   MEM,    31, X,    375,  NONE,  NEXT, DA,   NONE)   \
    OP(LWZ,      "lwz",     MEM,    32, D,    0,    NONE,  NEXT, D,    NONE)   \
    OP(LWZU,     "lwzu",    MEM,    33, D,    0,    NONE,  NEXT, DA,   NONE)   \
    OP(LWZX,     "lwzx",    MEM,    31, X,    23,   NONE,  NEXT, D,    NONE)   \
    OP(LWZUX,    "lwzux",   MEM,    31, X,    55,   NONE,  NEXT, DA,   NONE)   \
    OP(LWA,      "lwa",     MEM,    58, DS,   2,    NONE,  NEXT, D,    NONE)   \
    OP(LWAX,     "lwax",    MEM,    31, X,    341,  NONE,  NEXT, D,    NONE)   \
    OP(LWAUX,    "lwaux",   MEM,    31, X,    373,  NONE,  NEXT, DA,   NONE)   \
    OP(LD,       "ld",      MEM,    58, DS,   0,    NONE,  NEXT, D,    NONE)   \
    OP(LDU,      "ldu",     MEM,    58, DS,   1,    NONE,  NEXT, DA,   NONE)   \
    OP(LDX,      "ldx",     MEM,    31, X,    21,   NONE,  NEXT, D,    NONE)   \
    OP(LDUX,     "ldux",    MEM,    31, X,    53,   NONE,  NEXT, DA,   NONE)   \
    OP(STB,      "stb",     MEM,    38, D,    0,    NONE,  NEXT, NONE, NONE)   \
    OP(STBU,     "stbu",    MEM,    39, D,    0,    NONE,  NEXT, A,    NONE)   \
    OP(STBX,     "stbx",    MEM,    31, X,    215,  NONE,  NEXT, NONE, NONE)   \
    OP(STBUX,    "stbux",   MEM,    31, X,    247,  NONE,  NEXT, A,    NONE)   \
    OP(STH,      "sth",     MEM,    44, D,    0,    NONE,  NEXT, NONE, NONE)   \
    OP(STHU,     "sthu",    MEM,    45, D,    0,    NONE,  NEXT, A,    NONE)   \
    OP(STHX,     "sthx",    MEM,    31, X,    407,  NONE,  NEXT, NONE, NONE)   \
    OP(STHUX,    "sthux",   MEM,    31, X,    439,  NONE,  NEXT, A,    NONE)   \
    OP(STW,      "stw",     MEM,    36, D,    0,    NONE,  NEXT, NONE, NONE)   \
    OP(STWU,     "stwu",    MEM,    37, D,    0,    NONE,  NEXT, A,    NONE)   \
    OP(STWX,     "stwx",    MEM,    31, X,    151,  NONE,  NEXT, NONE, NONE)   \
    OP(STWUX,    "stwux",   MEM,    31, X,    183,  NONE,  NEXT, A,    NONE)   \
    OP(STD,      "std",     MEM,    62, DS,   0,    NONE,  NEXT, NONE, NONE)   \
    OP(STDU,     "stdu",    MEM,    62, DS,   1,    NONE,  NEXT, A,    NONE)   \
    OP(STDX,     "stdx",    MEM,    31, X,    149,  NONE,  NEXT, NONE, NONE)   \
    OP(STDUX,    "stdux",   MEM,    31, X,    181,  NONE,  NEXT, A,    NONE)   \
    OP(LMW,      "lmw",     MEM,    46, D,    0,    NONE,  NEXT, D_UP, NONE)   \
    OP(STMW,     "stmw",    MEM,    47, D,    0,    NONE,  NEXT, NONE, NONE)   \
    OP(LHBRX,    "lhbrx",   MEM,    31, X,    790,  NONE,  NEXT, D,    NONE)   \
    OP(LWBRX,    "lwbrx",   MEM,    31, X,    534,  NONE,  NEXT, D,    NONE)   \
    OP(LDBRX,    "ldbrx",   MEM,    31, X,    532,  NONE,  NEXT, D,    NONE)   \
    OP(STHBRX,   "sthbrx",  MEM,    31, X,    918,  NONE,  NEXT, NONE, NONE)   \
    OP(STWBRX,   "stwbrx",  MEM,    31, X,    662,  NONE,  NEXT, NONE, NONE)   \
    OP(STDBRX,   "stdbrx",  MEM,    31, X,    660,  NONE,  NEXT, NONE, NONE)   \
    OP(LWARX,    "lwarx",   MEM,    31, X,    20,   NONE,  NEXT, D,    NONE)   \
    OP(LDARX,    "ldarx",   MEM,    31, X,    84,   NONE,  NEXT, D,    NONE)   \
    OP(STWCX,    "stwcx.",  MEM,    31, X,    150,  NONE,  NEXT, NONE, NONE)   \
    OP(STDCX,    "stdcx.",  MEM,    31, X,    214,  NONE,  NEXT, NONE, NONE)   \
    OP(LSWI,     "lswi",    MEM,    31, X,    597,  NONE,  NEXT, ALL,  NONE)   \
    OP(LSWX,     "lswx",    MEM,    31, X,    533,  NONE,  NEXT, ALL,  NONE)   \
    OP(STSWI,    "stswi",   MEM,    31, X,    725,  NONE,  NEXT, NONE, NONE)   \
    OP(STSWX,    "stswx",   MEM,    31, X,    661,  NONE,  NEXT, NONE, NONE)   \
    OP(DCBZ,     "dcbz",    MEM,    31, X,    1014, NONE,  NEXT, NONE, NONE)   \
    OP(B,        "b",       BRANCH, 18, D,    0,    NONE,  B,    NONE, NONE)   \
    OP(BC,       "bc",      BRANCH, 16, D,    0,    NONE,  BC,   NONE, NONE)   \
    OP(BCLR,     "bclr",    BRANCH, 19, X,    16,   NONE,  LR,   NONE, NONE)   \
    OP(BCCTR,    "bcctr",   BRANCH, 19, X,    528,  NONE,  CTR,  NONE, NONE)   \
    OP(SC,       "sc",      SYS,    17, SC,   1,    NONE,  SC,   NONE, NONE)   \
    OP(MFSPR,    "mfspr",   SYS,    31, X,    339,  NONE,  NEXT, D,    NONE)   \
    OP(MTSPR,    "mtspr",   SYS,    31, X,    467,  NONE,  NEXT, NONE, NONE)   \
    OP(MFTB,     "mftb",    SYS,    31, X,    371,  NONE,  NEXT, D,    NONE)   \
    OP(SYNC,     "sync",    SYS,    31, X,    598,  NONE,  NEXT, NONE, NONE)   \
    OP(EIEIO,    "eieio",   SYS,    31, X,    854,  NONE,  NEXT, NONE, NONE)   \
    OP(ISYNC,    "isync",   SYS,    19, X,    150,  NONE,  NEXT, NONE, NONE)   \
    OP(TW,       "tw",      SYS,    31, X,    4,    NONE,  TRAP, NONE, NONE)   \
    OP(TWI,      "twi",     SYS,    3,  D,    0,    NONE,  TRAP, NONE, NONE)   \
    OP(TD,       "td",      SYS,    31, X,    68,   NONE,  TRAP, NONE, NONE)   \
    OP(TDI,      "tdi",     SYS,    2,  D,    0,    NONE,  TRAP, NONE, NONE)   \
    OP(DCBT,     "dcbt",    SYS,    31, X,    278,  NONE,  NEXT, NONE, NONE)   \
    OP(DCBTST,   "dcbtst",  SYS,    31, X,    246,  NONE,  NEXT, NONE, NONE)   \
    OP(DCBF,     "dcbf",    SYS,    31, X,    86,   NONE,  NEXT, NONE, NONE)   \
    OP(DCBST,    "dcbst",   SYS,    31, X,    54,   NONE,  NEXT, NONE, NONE)   \
    OP(DCBI,     "dcbi",    SYS,    31, X,    470,  NONE,  NEXT, NONE, NONE)   \
    OP(ICBI,     "icbi",    SYS,    31, X,    982,  NONE,  NEXT, NONE, NONE)   \
    OP(LFS,      "lfs",     FLOAT,  48, D,    0,    NONE,  NEXT, NONE, SINGLE) \
    OP(LFSU,     "lfsu",    FLOAT,  49, D,    0,    NONE,  NEXT, A,    SINGLE) \
    OP(LFSX,     "lfsx",    FLOAT,  31, X,    535,  NONE,  NEXT, NONE, SINGLE) \
    OP(LFSUX,    "lfsux",   FLOAT,  31, X,    567,  NONE,  NEXT, A,    SINGLE) \
    OP(LFD,      "lfd",     FLOAT,  50, D,    0,    NONE,  NEXT, NONE, DOUBLE) \
    OP(LFDU,     "lfdu",    FLOAT,  51, D,    0,    NONE,  NEXT, A,    DOUBLE) \
    OP(LFDX,     "lfdx",    FLOAT,  31, X,    599,  NONE,  NEXT, NONE, DOUBLE) \
    OP(LFDUX,    "lfdux",   FLOAT,  31, X,    631,  NONE,  NEXT, A,    DOUBLE) \
    OP(STFS,     "stfs",    FLOAT,  52, D,    0,    NONE,  NEXT, NONE, NONE)   \
    OP(STFSU,    "stfsu",   FLOAT,  53, D,    0,    NONE,  NEXT, A,    NONE)   \
    OP(STFSX,    "stfsx",   FLOAT,  31, X,    663,  NONE,  NEXT, NONE, NONE)   \
    OP(STFSUX,   "stfsux",  FLOAT,  31, X,    695,  NONE,  NEXT, A,    NONE)   \
    OP(STFD,     "stfd",    FLOAT,  54, D,    0,    NONE,  NEXT, NONE, NONE)   \
    OP(STFDU,    "stfdu",   FLOAT,  55, D,    0,    NONE,  NEXT, A,    NONE)   \
    OP(STFDX,    "stfdx",   FLOAT,  31, X,    727,  NONE,  NEXT, NONE, NONE)   \
    OP(STFDUX,   "stfdux",  FLOAT,  31, X,    759,  NONE,  NEXT, A,    NONE)   \
    OP(STFIWX,   "stfiwx",  FLOAT,  31, X,    983,  NONE,  NEXT, NONE, NONE)   \
    OP(FADD,     "fadd",    FLOAT,  63, A,    21,   RC,    NEXT, NONE, DOUBLE) \
    OP(FSUB,     "fsub",    FLOAT,  63, A,    20,   RC,    NEXT, NONE, DOUBLE) \
    OP(FMUL,     "fmul",    FLOAT,  63, A,    25,   RC,    NEXT, NONE, DOUBLE) \
    OP(FDIV,     "fdiv",    FLOAT,  63, A,    18,   RC,    NEXT, NONE, DOUBLE) \
    OP(FMADD,    "fmadd",   FLOAT,  63, A,    29,   RC,    NEXT, NONE, DOUBLE) \
    OP(FMSUB,    "fmsub",   FLOAT,  63, A,    28,   RC,    NEXT, NONE, DOUBLE) \
    OP(FNMADD,   "fnmadd",  FLOAT,  63, A,    31,   RC,    NEXT, NONE, DOUBLE) \
    OP(FNMSUB,   "fnmsub",  FLOAT,  63, A,    30,   RC,    NEXT, NONE, DOUBLE) \
    OP(FADDS,    "fadds",   FLOAT,  59, A,    21,   RC,    NEXT, NONE, SINGLE) \
    OP(FSUBS,    "fsubs",   FLOAT,  59, A,    20,   RC,    NEXT, NONE, SINGLE) \
    OP(FMULS,    "fmuls",   FLOAT,  59, A,    25,   RC,    NEXT, NONE, SINGLE) \
    OP(FDIVS,    "fdivs",   FLOAT,  59, A,    18,   RC,    NEXT, NONE, SINGLE) \
    OP(FMADDS,   "fmadds",  FLOAT,  59, A,    29,   RC,    NEXT, NONE, SINGLE) \
    OP(FMSUBS,   "fmsubs",  FLOAT,  59, A,    28,   RC,    NEXT, NONE, SINGLE) \
    OP(FNMADDS,  "fnmadds", FLOAT,  59, A,    31,   RC,    NEXT, NONE, SINGLE) \
    OP(FNMSUBS,  "fnmsubs", FLOAT,  59, A,    30,   RC,    NEXT, NONE, SINGLE) \
    OP(FSQRT,    "fsqrt",   FLOAT,  63, A,    22,   RC,    NEXT, NONE, DOUBLE) \
    OP(FSQRTS,   "fsqrts",  FLOAT,  59, A,    22,   RC,    NEXT, NONE, SINGLE) \
    OP(FRES,     "fres",    FLOAT,  59, A,    24,   RC,    NEXT, NONE, SINGLE) \
    OP(FRSQRTE,  "frsqrte", FLOAT,  63, A,    26,   RC,    NEXT, NONE, DOUBLE) \
    OP(FSEL,     "fsel",    FLOAT,  63, A,    23,   RC,    NEXT, NONE, AS_BC)  \
    OP(FRSP,     "frsp",    FLOAT,  63, X,    12,   RC,    NEXT, NONE, SINGLE) \
    OP(FCTIW,    "fctiw",   FLOAT,  63, X,    14,   RC,    NEXT, NONE, DOUBLE) \
    OP(FCTIWZ,   "fctiwz",  FLOAT,  63, X,    15,   RC,    NEXT, NONE, DOUBLE) \
    OP(FCTID,    "fctid",   FLOAT,  63, X,    814,  RC,    NEXT, NONE, DOUBLE) \
    OP(FCTIDZ,   "fctidz",  FLOAT,  63, X,    815,  RC,    NEXT, NONE, DOUBLE) \
    OP(FCFID,    "fcfid",   FLOAT,  63, X,    846,  RC,    NEXT, NONE, DOUBLE) \
    OP(FCMPU,    "fcmpu",   FLOAT,  63, X,    0,    NONE,  NEXT, NONE, NONE)   \
    OP(FCMPO,    "fcmpo",   FLOAT,  63, X,    32,   NONE,  NEXT, NONE, NONE)   \
    OP(FMR,      "fmr",     FLOAT,  63, X,    72,   RC,    NEXT, NONE, AS_B)   \
    OP(FNEG,     "fneg",    FLOAT,  63, X,    40,   RC,    NEXT, NONE, AS_B)   \
    OP(FABS,     "fabs",    FLOAT,  63, X,    264,  RC,    NEXT, NONE, AS_B)   \
    OP(FNABS,    "fnabs",   FLOAT,  63, X,    136,  RC,    NEXT, NONE, AS_B)   \
    OP(MFFS,     "mffs",    FLOAT,  63, X,    583,  RC,    NEXT, NONE, DOUBLE) \
    OP(MTFSF,    "mtfsf",   FLOAT,  63, X,    711,  RC,    NEXT, NONE, NONE)   \
    OP(MTFSFI,   "mtfsfi",  FLOAT,  63, X,    134,  RC,    NEXT, NONE, NONE)   \
    OP(MTFSB0,   "mtfsb0",  FLOAT,  63, X,    70,   RC,    NEXT, NONE, NONE)   \
    OP(MTFSB1,   "mtfsb1",  FLOAT,  63, X,    38,   RC,    NEXT, NONE, NONE)   \
    OP(MCRFS,    "mcrfs",   FLOAT,  63, X,    64,   NONE,  NEXT, NONE, NONE)   \
    OP(LVX,      "lvx",     VECTOR, 31, X,    103,  NONE,  NEXT, NONE, NONE)   \
    OP(LVXL,     "lvxl",    VECTOR, 31, X,    359,  NONE,  NEXT, NONE, NONE)   \
    OP(STVX,     "stvx",    VECTOR, 31, X,    231,  NONE,  NEXT, NONE, NONE)   \
    OP(STVXL,    "stvxl",   VECTOR, 31, X,    487,  NONE,  NEXT, NONE, NONE)   \
    OP(LVEBX,    "lvebx",   VECTOR, 31, X,    7,    NONE,  NEXT, NONE, NONE)   \
    OP(LVEHX,    "lvehx",   VECTOR, 31, X,    39,   NONE,  NEXT, NONE, NONE)   \
    OP(LVEWX,    "lvewx",   VECTOR, 31, X,    71,   NONE,  NEXT, NONE, NONE)   \
    OP(STVEBX,   "stvebx",  VECTOR, 31, X,    135,  NONE,  NEXT, NONE, NONE)   \
    OP(STVEHX,   "stvehx",  VECTOR, 31, X,    167,  NONE,  NEXT, NONE, NONE)   \
    OP(STVEWX,   "stvewx",  VECTOR, 31, X,    199,  NONE,  NEXT, NONE, NONE)   \
    OP(LVSL,     "lvsl",    VECTOR, 31, X,    6,    NONE,  NEXT, NONE, NONE)   \
    OP(LVSR,     "lvsr",    VECTOR, 31, X,    38,   NONE,  NEXT, NONE, NONE)   \
    OP(LVLX,     "lvlx",    VECTOR, 31, X,    519,  NONE,  NEXT, NONE, NONE)   \
    OP(LVRX,     "lvrx",    VECTOR, 31, X,    551,  NONE,  NEXT, NONE, NONE)   \
    OP(STVLX,    "stvlx",   VECTOR, 31, X,    647,  NONE,  NEXT, NONE, NONE)   \
    OP(STVRX,    "stvrx",   VECTOR, 31, X,    679,  NONE,  NEXT, NONE, NONE)   \
    OP(LVLXL,    "lvlxl",   VECTOR, 31, X,    775,  NONE,  NEXT, NONE, NONE)   \
    OP(LVRXL,    "lvrxl",   VECTOR, 31, X,    807,  NONE,  NEXT, NONE, NONE)   \
    OP(STVLXL,   "stvlxl",  VECTOR, 31, X,    903,  NONE,  NEXT, NONE, NONE)   \
    OP(STVRXL,   "stvrxl",  VECTOR, 31, X,    935,  NONE,  NEXT, NONE, NONE)   \
    OP(DSS,      "dss",     VECTOR, 31, X,    822,  NONE,  NEXT, NONE, NONE)   \
    OP(DST,      "dst",     VECTOR, 31, X,    342,  NONE,  NEXT, NONE, NONE)   \
    OP(DSTST,    "dstst",   VECTOR, 31, X,    374,  NONE,  NEXT, NONE, NONE)   \
    OP(MFVSCR,   "mfvscr",  VECTOR, 4,  VX,   1540, NONE,  NEXT, NONE, NONE)   \
    OP(MTVSCR,   "mtvscr",  VECTOR, 4,  VX,   1604, NONE,  NEXT, NONE, NONE)   \
    PGEN_VMX_OPS(OP)

// The vector operations of primary opcode 4 that work on registers; each is
// carried by the inline form named vmx_inl_ followed by its mnemonic.
#define PGEN_VMX_OPS(OP) \
    OP(VMHADDSHS,  "vmhaddshs",  VECTOR, 4, VA,  32,   NONE, NEXT, NONE, NONE) \
    OP(VMHRADDSHS, "vmhraddshs", VECTOR, 4, VA,  33,   NONE, NEXT, NONE, NONE) \
    OP(VMLADDUHM,  "vmladduhm",  VECTOR, 4, VA,  34,   NONE, NEXT, NONE, NONE) \
    OP(VMSUMUBM,   "vmsumubm",   VECTOR, 4, VA,  36,   NONE, NEXT, NONE, NONE) \
    OP(VMSUMMBM,   "vmsummbm",   VECTOR, 4, VA,  37,   NONE, NEXT, NONE, NONE) \
    OP(VMSUMUHM,   "vmsumuhm",   VECTOR, 4, VA,  38,   NONE, NEXT, NONE, NONE) \
    OP(VMSUMUHS,   "vmsumuhs",   VECTOR, 4, VA,  39,   NONE, NEXT, NONE, NONE) \
    OP(VMSUMSHM,   "vmsumshm",   VECTOR, 4, VA,  40,   NONE, NEXT, NONE, NONE) \
    OP(VMSUMSHS,   "vmsumshs",   VECTOR, 4, VA,  41,   NONE, NEXT, NONE, NONE) \
    OP(VSEL,       "vsel",       VECTOR, 4, VA,  42,   NONE, NEXT, NONE, NONE) \
    OP(VPERM,      "vperm",      VECTOR, 4, VA,  43,   NONE, NEXT, NONE, NONE) \
    OP(VSLDOI,     "vsldoi",     VECTOR, 4, VAH, 44,   NONE, NEXT, NONE, NONE) \
    OP(VMADDFP,    "vmaddfp",    VECTOR, 4, VA,  46,   NONE, NEXT, NONE, NONE) \
    OP(VNMSUBFP,   "vnmsubfp",   VECTOR, 4, VA,  47,   NONE, NEXT, NONE, NONE) \
    OP(VCMPBFP,    "vcmpbfp",    VECTOR, 4, VC,  966,  VRC,  NEXT, NONE, NONE) \
    OP(VCMPEQFP,   "vcmpeqfp",   VECTOR, 4, VC,  198,  VRC,  NEXT, NONE, NONE) \
    OP(VCMPEQUB,   "vcmpequb",   VECTOR, 4, VC,  6,    VRC,  NEXT, NONE, NONE) \
    OP(VCMPEQUH,   "vcmpequh",   VECTOR, 4, VC,  70,   VRC,  NEXT, NONE, NONE) \
    OP(VCMPEQUW,   "vcmpequw",   VECTOR, 4, VC,  134,  VRC,  NEXT, NONE, NONE) \
    OP(VCMPGEFP,   "vcmpgefp",   VECTOR, 4, VC,  454,  VRC,  NEXT, NONE, NONE) \
    OP(VCMPGTFP,   "vcmpgtfp",   VECTOR, 4, VC,  710,  VRC,  NEXT, NONE, NONE) \
    OP(VCMPGTSB,   "vcmpgtsb",   VECTOR, 4, VC,  774,  VRC,  NEXT, NONE, NONE) \
    OP(VCMPGTSH,   "vcmpgtsh",   VECTOR, 4, VC,  838,  VRC,  NEXT, NONE, NONE) \
    OP(VCMPGTSW,   "vcmpgtsw",   VECTOR, 4, VC,  902,  VRC,  NEXT, NONE, NONE) \
    OP(VCMPGTUB,   "vcmpgtub",   VECTOR, 4, VC,  518,  VRC,  NEXT, NONE, NONE) \
    OP(VCMPGTUH,   "vcmpgtuh",   VECTOR, 4, VC,  582,  VRC,  NEXT, NONE, NONE) \
    OP(VCMPGTUW,   "vcmpgtuw",   VECTOR, 4, VC,  646,  VRC,  NEXT, NONE, NONE) \
    OP(VADDUBM,    "vaddubm",    VECTOR, 4, VX,  0,    NONE, NEXT, NONE, NONE) \
    OP(VADDUHM,    "vadduhm",    VECTOR, 4, VX,  64,   NONE, NEXT, NONE, NONE) \
    OP(VADDUWM,    "vadduwm",    VECTOR, 4, VX,  128,  NONE, NEXT, NONE, NONE) \
    OP(VADDCUW,    "vaddcuw",    VECTOR, 4, VX,  384,  NONE, NEXT, NONE, NONE) \
    OP(VADDUBS,    "vaddubs",    VECTOR, 4, VX,  512,  NONE, NEXT, NONE, NONE) \
    OP(VADDUHS,    "vadduhs",    VECTOR, 4, VX,  576,  NONE, NEXT, NONE, NONE) \
    OP(VADDUWS,    "vadduws",    VECTOR, 4, VX,  640,  NONE, NEXT, NONE, NONE) \
    OP(VADDSBS,    "vaddsbs",    VECTOR, 4, VX,  768,  NONE, NEXT, NONE, NONE) \
    OP(VADDSHS,    "vaddshs",    VECTOR, 4, VX,  832,  NONE, NEXT, NONE, NONE) \
    OP(VADDSWS,    "vaddsws",    VECTOR, 4, VX,  896,  NONE, NEXT, NONE, NONE) \
    OP(VSUBUBM,    "vsububm",    VECTOR, 4, VX,  1024, NONE, NEXT, NONE, NONE) \
    OP(VSUBUHM,    "vsubuhm",    VECTOR, 4, VX,  1088, NONE, NEXT, NONE, NONE) \
    OP(VSUBUWM,    "vsubuwm",    VECTOR, 4, VX,  1152, NONE, NEXT, NONE, NONE) \
    OP(VSUBCUW,    "vsubcuw",    VECTOR, 4, VX,  1408, NONE, NEXT, NONE, NONE) \
    OP(VSUBUBS,    "vsububs",    VECTOR, 4, VX,  1536, NONE, NEXT, NONE, NONE) \
    OP(VSUBUHS,    "vsubuhs",    VECTOR, 4, VX,  1600, NONE, NEXT, NONE, NONE) \
    OP(VSUBUWS,    "vsubuws",    VECTOR, 4, VX,  1664, NONE, NEXT, NONE, NONE) \
    OP(VSUBSBS,    "vsubsbs",    VECTOR, 4, VX,  1792, NONE, NEXT, NONE, NONE) \
    OP(VSUBSHS,    "vsubshs",    VECTOR, 4, VX,  1856, NONE, NEXT, NONE, NONE) \
    OP(VSUBSWS,    "vsubsws",    VECTOR, 4, VX,  1920, NONE, NEXT, NONE, NONE) \
    OP(VMAXUB,     "vmaxub",     VECTOR, 4, VX,  2,    NONE, NEXT, NONE, NONE) \
    OP(VMAXUH,     "vmaxuh",     VECTOR, 4, VX,  66,   NONE, NEXT, NONE, NONE) \
    OP(VMAXUW,     "vmaxuw",     VECTOR, 4, VX,  130,  NONE, NEXT, NONE, NONE) \
    OP(VMAXSB,     "vmaxsb",     VECTOR, 4, VX,  258,  NONE, NEXT, NONE, NONE) \
    OP(VMAXSH,     "vmaxsh",     VECTOR, 4, VX,  322,  NONE, NEXT, NONE, NONE) \
    OP(VMAXSW,     "vmaxsw",     VECTOR, 4, VX,  386,  NONE, NEXT, NONE, NONE) \
    OP(VMINUB,     "vminub",     VECTOR, 4, VX,  514,  NONE, NEXT, NONE, NONE) \
    OP(VMINUH,     "vminuh",     VECTOR, 4, VX,  578,  NONE, NEXT, NONE, NONE) \
    OP(VMINUW,     "vminuw",     VECTOR, 4, VX,  642,  NONE, NEXT, NONE, NONE) \
    OP(VMINSB,     "vminsb",     VECTOR, 4, VX,  770,  NONE, NEXT, NONE, NONE) \
    OP(VMINSH,     "vminsh",     VECTOR, 4, VX,  834,  NONE, NEXT, NONE, NONE) \
    OP(VMINSW,     "vminsw",     VECTOR, 4, VX,  898,  NONE, NEXT, NONE, NONE) \
    OP(VAVGUB,     "vavgub",     VECTOR, 4, VX,  1026, NONE, NEXT, NONE, NONE) \
    OP(VAVGUH,     "vavguh",     VECTOR, 4, VX,  1090, NONE, NEXT, NONE, NONE) \
    OP(VAVGUW,     "vavguw",     VECTOR, 4, VX,  1154, NONE, NEXT, NONE, NONE) \
    OP(VAVGSB,     "vavgsb",     VECTOR, 4, VX,  1282, NONE, NEXT, NONE, NONE) \
    OP(VAVGSH,     "vavgsh",     VECTOR, 4, VX,  1346, NONE, NEXT, NONE, NONE) \
    OP(VAVGSW,     "vavgsw",     VECTOR, 4, VX,  1410, NONE, NEXT, NONE, NONE) \
    OP(VRLB,       "vrlb",       VECTOR, 4, VX,  4,    NONE, NEXT, NONE, NONE) \
    OP(VRLH,       "vrlh",       VECTOR, 4, VX,  68,   NONE, NEXT, NONE, NONE) \
    OP(VRLW,       "vrlw",       VECTOR, 4, VX,  132,  NONE, NEXT, NONE, NONE) \
    OP(VSLB,       "vslb",       VECTOR, 4, VX,  260,  NONE, NEXT, NONE, NONE) \
    OP(VSLH,       "vslh",       VECTOR, 4, VX,  324,  NONE, NEXT, NONE, NONE) \
    OP(VSLW,       "vslw",       VECTOR, 4, VX,  388,  NONE, NEXT, NONE, NONE) \
    OP(VSL,        "vsl",        VECTOR, 4, VX,  452,  NONE, NEXT, NONE, NONE) \
    OP(VSRB,       "vsrb",       VECTOR, 4, VX,  516,  NONE, NEXT, NONE, NONE) \
    OP(VSRH,       "vsrh",       VECTOR, 4, VX,  580,  NONE, NEXT, NONE, NONE) \
    OP(VSRW,       "vsrw",       VECTOR, 4, VX,  644,  NONE, NEXT, NONE, NONE) \
    OP(VSR,        "vsr",        VECTOR, 4, VX,  708,  NONE, NEXT, NONE, NONE) \
    OP(VSRAB,      "vsrab",      VECTOR, 4, VX,  772,  NONE, NEXT, NONE, NONE) \
    OP(VSRAH,      "vsrah",      VECTOR, 4, VX,  836,  NONE, NEXT, NONE, NONE) \
    OP(VSRAW,      "vsraw",      VECTOR, 4, VX,  900,  NONE, NEXT, NONE, NONE) \
    OP(VSLO,       "vslo",       VECTOR, 4, VX,  1036, NONE, NEXT, NONE, NONE) \
    OP(VSRO,       "vsro",       VECTOR, 4, VX,  1100, NONE, NEXT, NONE, NONE) \
    OP(VAND,       "vand",       VECTOR, 4, VX,  1028, NONE, NEXT, NONE, NONE) \
    OP(VANDC,      "vandc",      VECTOR, 4, VX,  1092, NONE, NEXT, NONE, NONE) \
    OP(VOR,        "vor",        VECTOR, 4, VX,  1156, NONE, NEXT, NONE, NONE) \
    OP(VNOR,       "vnor",       VECTOR, 4, VX,  1284, NONE, NEXT, NONE, NONE) \
    OP(VXOR,       "vxor",       VECTOR, 4, VX,  1220, NONE, NEXT, NONE, NONE) \
    OP(VMULOUB,    "vmuloub",    VECTOR, 4, VX,  8,    NONE, NEXT, NONE, NONE) \
    OP(VMULOUH,    "vmulouh",    VECTOR, 4, VX,  72,   NONE, NEXT, NONE, NONE) \
    OP(VMULOSB,    "vmulosb",    VECTOR, 4, VX,  264,  NONE, NEXT, NONE, NONE) \
    OP(VMULOSH,    "vmulosh",    VECTOR, 4, VX,  328,  NONE, NEXT, NONE, NONE) \
    OP(VMULEUB,    "vmuleub",    VECTOR, 4, VX,  520,  NONE, NEXT, NONE, NONE) \
    OP(VMULEUH,    "vmuleuh",    VECTOR, 4, VX,  584,  NONE, NEXT, NONE, NONE) \
    OP(VMULESB,    "vmulesb",    VECTOR, 4, VX,  776,  NONE, NEXT, NONE, NONE) \
    OP(VMULESH,    "vmulesh",    VECTOR, 4, VX,  840,  NONE, NEXT, NONE, NONE) \
    OP(VSUM4UBS,   "vsum4ubs",   VECTOR, 4, VX,  1544, NONE, NEXT, NONE, NONE) \
    OP(VSUM4SBS,   "vsum4sbs",   VECTOR, 4, VX,  1800, NONE, NEXT, NONE, NONE) \
    OP(VSUM4SHS,   "vsum4shs",   VECTOR, 4, VX,  1608, NONE, NEXT, NONE, NONE) \
    OP(VSUM2SWS,   "vsum2sws",   VECTOR, 4, VX,  1672, NONE, NEXT, NONE, NONE) \
    OP(VSUMSWS,    "vsumsws",    VECTOR, 4, VX,  1928, NONE, NEXT, NONE, NONE) \
    OP(VADDFP,     "vaddfp",     VECTOR, 4, VX,  10,   NONE, NEXT, NONE, NONE) \
    OP(VSUBFP,     "vsubfp",     VECTOR, 4, VX,  74,   NONE, NEXT, NONE, NONE) \
    OP(VREFP,      "vrefp",      VECTOR, 4, VX,  266,  NONE, NEXT, NONE, NONE) \
    OP(VRSQRTEFP,  "vrsqrtefp",  VECTOR, 4, VX,  330,  NONE, NEXT, NONE, NONE) \
    OP(VEXPTEFP,   "vexptefp",   VECTOR, 4, VX,  394,  NONE, NEXT, NONE, NONE) \
    OP(VLOGEFP,    "vlogefp",    VECTOR, 4, VX,  458,  NONE, NEXT, NONE, NONE) \
    OP(VRFIN,      "vrfin",      VECTOR, 4, VX,  522,  NONE, NEXT, NONE, NONE) \
    OP(VRFIZ,      "vrfiz",      VECTOR, 4, VX,  586,  NONE, NEXT, NONE, NONE) \
    OP(VRFIP,      "vrfip",      VECTOR, 4, VX,  650,  NONE, NEXT, NONE, NONE) \
    OP(VRFIM,      "vrfim",      VECTOR, 4, VX,  714,  NONE, NEXT, NONE, NONE) \
    OP(VCFUX,      "vcfux",      VECTOR, 4, VX,  778,  NONE, NEXT, NONE, NONE) \
    OP(VCFSX,      "vcfsx",      VECTOR, 4, VX,  842,  NONE, NEXT, NONE, NONE) \
    OP(VCTUXS,     "vctuxs",     VECTOR, 4, VX,  906,  NONE, NEXT, NONE, NONE) \
    OP(VCTSXS,     "vctsxs",     VECTOR, 4, VX,  970,  NONE, NEXT, NONE, NONE) \
    OP(VMAXFP,     "vmaxfp",     VECTOR, 4, VX,  1034, NONE, NEXT, NONE, NONE) \
    OP(VMINFP,     "vminfp",     VECTOR, 4, VX,  1098, NONE, NEXT, NONE, NONE) \
    OP(VMRGHB,     "vmrghb",     VECTOR, 4, VX,  12,   NONE, NEXT, NONE, NONE) \
    OP(VMRGHH,     "vmrghh",     VECTOR, 4, VX,  76,   NONE, NEXT, NONE, NONE) \
    OP(VMRGHW,     "vmrghw",     VECTOR, 4, VX,  140,  NONE, NEXT, NONE, NONE) \
    OP(VMRGLB,     "vmrglb",     VECTOR, 4, VX,  268,  NONE, NEXT, NONE, NONE) \
    OP(VMRGLH,     "vmrglh",     VECTOR, 4, VX,  332,  NONE, NEXT, NONE, NONE) \
    OP(VMRGLW,     "vmrglw",     VECTOR, 4, VX,  396,  NONE, NEXT, NONE, NONE) \
    OP(VSPLTB,     "vspltb",     VECTOR, 4, VX,  524,  NONE, NEXT, NONE, NONE) \
    OP(VSPLTH,     "vsplth",     VECTOR, 4, VX,  588,  NONE, NEXT, NONE, NONE) \
    OP(VSPLTW,     "vspltw",     VECTOR, 4, VX,  652,  NONE, NEXT, NONE, NONE) \
    OP(VSPLTISB,   "vspltisb",   VECTOR, 4, VX,  780,  NONE, NEXT, NONE, NONE) \
    OP(VSPLTISH,   "vspltish",   VECTOR, 4, VX,  844,  NONE, NEXT, NONE, NONE) \
    OP(VSPLTISW,   "vspltisw",   VECTOR, 4, VX,  908,  NONE, NEXT, NONE, NONE) \
    OP(VPKUHUM,    "vpkuhum",    VECTOR, 4, VX,  14,   NONE, NEXT, NONE, NONE) \
    OP(VPKUWUM,    "vpkuwum",    VECTOR, 4, VX,  78,   NONE, NEXT, NONE, NONE) \
    OP(VPKUHUS,    "vpkuhus",    VECTOR, 4, VX,  142,  NONE, NEXT, NONE, NONE) \
    OP(VPKUWUS,    "vpkuwus",    VECTOR, 4, VX,  206,  NONE, NEXT, NONE, NONE) \
    OP(VPKSHUS,    "vpkshus",    VECTOR, 4, VX,  270,  NONE, NEXT, NONE, NONE) \
    OP(VPKSWUS,    "vpkswus",    VECTOR, 4, VX,  334,  NONE, NEXT, NONE, NONE) \
    OP(VPKSHSS,    "vpkshss",    VECTOR, 4, VX,  398,  NONE, NEXT, NONE, NONE) \
    OP(VPKSWSS,    "vpkswss",    VECTOR, 4, VX,  462,  NONE, NEXT, NONE, NONE) \
    OP(VPKPX,      "vpkpx",      VECTOR, 4, VX,  782,  NONE, NEXT, NONE, NONE) \
    OP(VUPKHSB,    "vupkhsb",    VECTOR, 4, VX,  526,  NONE, NEXT, NONE, NONE) \
    OP(VUPKHSH,    "vupkhsh",    VECTOR, 4, VX,  590,  NONE, NEXT, NONE, NONE) \
    OP(VUPKLSB,    "vupklsb",    VECTOR, 4, VX,  654,  NONE, NEXT, NONE, NONE) \
    OP(VUPKLSH,    "vupklsh",    VECTOR, 4, VX,  718,  NONE, NEXT, NONE, NONE) \
    OP(VUPKHPX,    "vupkhpx",    VECTOR, 4, VX,  846,  NONE, NEXT, NONE, NONE) \
    OP(VUPKLPX,    "vupklpx",    VECTOR, 4, VX,  974,  NONE, NEXT, NONE, NONE)

// Values run from 0 in row order, and the same number indexes k_ops, so adding a row in the middle
// renumbers those after it. Sixteen bits are needed because the rows number more than 256, and the
// decoder stores its entries in that width.
enum pgen_op : uint16_t {
// Takes the first column and ignores the other nine, so the row ADDI becomes PGEN_OP_ADDI.
#define PGEN_OP_ENUM(e, ...) PGEN_OP_##e,
    // The rows of PGEN_VMX_OPS come in through this expansion as well, after the scalar and vector
    // memory ones.
    PGEN_OPS(PGEN_OP_ENUM)
#undef PGEN_OP_ENUM
        PGEN_OP_COUNT
};

// Accepts any 32-bit value and returns PGEN_OP_INVALID when no row matches. Only the primary
// opcode, bit 20 and the low eleven bits are looked at, so reserved bits set elsewhere in the word
// do not make it invalid. The first call fills a table of 2^18 entries, and the later ones cost
// one lookup.
pgen_op pgen_decode(uint32_t word);
// The word of the operation's row with every operand field zero (0 for
// INVALID, which has no encoding).
uint32_t pgen_op_word(pgen_op op);
// The vector compares, whose Rc (bit 10) sets CR6.
bool pgen_vmx_compare(pgen_op op);
// Chooses the emitter for a decoded word. PGEN_CLASS_NONE is the answer for INVALID and for a
// number outside the table.
pgen_class pgen_op_class(pgen_op op);
// The bare mnemonic from the row, without the suffixes that depend on the word; pgen_mnemonic adds
// those. The pointer is to a string literal, so it stays valid and must not be freed. INVALID and
// out-of-range numbers give \"?\".
const char* pgen_op_name(pgen_op op);
// Falls back to PGEN_FLOW_NEXT out of range, which is also what the INVALID row holds.
pgen_flow_kind pgen_op_flow(pgen_op op);
// Returns the kind of set; to get register numbers, combine it with pgen_rd and pgen_ra of the
// same word.
pgen_gpr_writes_kind pgen_op_writes(pgen_op op);
// AS_B and AS_BC are not final answers: the caller has to resolve them with what it knows about
// the source registers of that word.
pgen_fpr_result pgen_op_fpr(pgen_op op);
// The assembler's name of the instruction word, for comments and reports:
// the operation's name with its link, overflow and record suffixes, and the
// common forms nop, blr, bctr and bctrl.
std::string pgen_mnemonic(uint32_t word);
// A mask instruction (rlwinm, rldic, rldicl, andi.) whose result is the low
// 8 or 16 bits of rS shifted left: (uint8_t or uint16_t)rS << *shift, with
// *bits the width kept. False for every other word.
bool pgen_mask_low_bits(uint32_t word, unsigned* bits, unsigned* shift);

// Special-purpose register numbers (the split spr field already joined).
enum : unsigned { PGEN_SPR_XER = 1, PGEN_SPR_LR = 8, PGEN_SPR_CTR = 9, PGEN_SPR_VRSAVE = 256,
                  // The time base is read in two halves, lower 268 and upper 269. In the word 268
                  // is split into 12 in the rA position and 8 in the rB position, as 8 << 5 | 12 =
                  // 268.
                  PGEN_SPR_TBL = 268, PGEN_SPR_TBU = 269 };

// Operand fields, named by their most common use.
static inline unsigned pgen_rd(uint32_t w) { return (w >> 21) & 31; }  // rD, rS, frD, vD, BO, TO, crbD
// Gives the number only. In addi, addis and the loads and stores without update, a 0 here means
// the value zero and not the content of r0, and the caller has to make that distinction.
static inline unsigned pgen_ra(uint32_t w) { return (w >> 16) & 31; }  // rA, BI, crbA
// As the shift of rlwinm it covers 0 to 31, and the 64-bit rotates need pgen_sh6 instead. As the
// byte count of lswi, 0 stands for 32 bytes.
static inline unsigned pgen_rb(uint32_t w) { return (w >> 11) & 31; }  // rB, SH of the X forms, crbB, NB
// For 0x5463063E, an rlwinm with SH 0, MB 24 and ME 31, this gives 24. In the four-operand vector
// forms the same bits name vC.
static inline unsigned pgen_f5(uint32_t w) { return (w >> 6) & 31; }   // SH of rlw*, MB of rlw*, frC
// Counts from the most significant bit, as the architecture does, so 31 is the lowest bit of the
// word: 0x5463063E gives 31, and with MB 24 the mask is 0xFF.
static inline unsigned pgen_me(uint32_t w) { return (w >> 1) & 31; }   // ME of rlw*
// The cast to int16_t makes the sign extension: 0xFFFF gives -1 and 0x8000 gives -32768. addis
// needs the value shifted left by 16, which is not done here.
static inline int64_t pgen_simm(uint32_t w) { return (int16_t)(w & 0xFFFF); }
// Zero-extended, so 0xFFFF stays 65535. The logical immediates and cmpli take their operand this
// way; using pgen_simm for them would set the upper 48 bits whenever bit 15 is set.
static inline uint64_t pgen_uimm(uint32_t w) { return w & 0xFFFF; }
// The low two bits are the DS opcode field and must be cleared before use: a stdu whose low half
// is 0xFFF1 has the displacement 0xFFF0, which is -16, and not -15.
static inline int64_t pgen_ds(uint32_t w) { return (int16_t)(w & 0xFFFC); }
// Meaningful only when the row's record column is RC or OE_RC. In addi the same bit is the lowest
// one of the immediate, so adding 1 would look like a record form.
static inline bool pgen_rc(uint32_t w) { return w & 1; }
// Meaningful only for OE_RC rows. In the X forms bit 10 is the top bit of the extended opcode:
// extsb, xo 954, has it set.
static inline bool pgen_oe(uint32_t w) { return (w >> 10) & 1; }
// The same bit as pgen_rc, read for branches: with it set the address of the next instruction goes
// to the link register, which is what makes the branch a call.
static inline bool pgen_lk(uint32_t w) { return w & 1; }
// Only for b and bc. In bclr and bcctr bit 1 belongs to the extended opcode.
static inline bool pgen_aa(uint32_t w) { return (w >> 1) & 1; }
// The upper three bits of the rD field, so it equals pgen_rd(w) >> 2: a compare into cr7 has 28 or
// 29 there, depending on pgen_cmp_l.
static inline unsigned pgen_crfd(uint32_t w) { return (w >> 23) & 7; }
// The upper three bits of the rA field, which is where mcrf and mcrfs name the field they copy
// from.
static inline unsigned pgen_crfs(uint32_t w) { return (w >> 18) & 7; }
// The lowest bit of the rD field, just below the target field and one reserved bit. Clear means
// that only the low 32 bits of the operands are compared.
static inline bool pgen_cmp_l(uint32_t w) { return (w >> 21) & 1; }  // 64-bit compare
// One bit for each condition field, with cr0 at the top: 0x80 selects cr0 and 0x01 selects cr7.
// mtcrf may have several set, while the one-field forms mfocrf and mtocrf name a single one.
static inline unsigned pgen_fxm(uint32_t w) { return (w >> 12) & 0xFF; }
// The two five-bit halves are stored swapped, low half first. LR has 8 in the rA position and 0
// above it in value, giving 8; VRSAVE has 0 and 8, giving 8 << 5 = 256.
static inline unsigned pgen_spr(uint32_t w) { return ((w >> 16) & 31) | (((w >> 11) & 31) << 5); }
// Tells apart the barriers that share the sync opcode: 0 is the full sync and 1 is lwsync, whose
// word is 0x7C2004AC.
static inline unsigned pgen_sync_l(uint32_t w) { return (w >> 21) & 3; }
// MD and XS forms: the split 6-bit shift and mask fields.
static inline unsigned pgen_sh6(uint32_t w) { return ((w >> 11) & 31) | (((w >> 1) & 1) << 5); }
// Serves both ends of a mask: it is MB for rldicl, rldic and rldimi and ME for rldicr, counted
// from the most significant of 64 bits.
static inline unsigned pgen_mb6(uint32_t w) {
    unsigned v = (w >> 5) & 63;
    // The field holds the low five bits first and the high bit last. MB 48 is stored as 100001,
    // which is 33; its low bit moves up to give 32, and 33 >> 1 adds 16, for 48 again.
    return ((v & 1) << 5) | (v >> 1);
}
// Vector forms: the 5-bit signed immediate of the splats, the shift of vsldoi.
static inline int pgen_vsimm(uint32_t w) { return (int)((w >> 16) & 31) - (int)(((w >> 16) & 16) << 1); }
// A byte count from 0 to 15. Four bits are enough because the VAH form already requires bit 10 to
// be clear.
static inline unsigned pgen_vsh(uint32_t w) { return (w >> 6) & 15; }
// Branch displacements, sign-extended.
static inline int64_t pgen_li(uint32_t w) { return (int32_t)((w & 0x03FFFFFCu) << 6) >> 6; }
// The field already stands at bits 2 to 15, so clearing AA and LK leaves a byte displacement:
// 0xFFFC gives -4, and 0x0009, with LK set, gives 8. The reach is -32768 to 32764.
static inline int64_t pgen_bd(uint32_t w) { return (int16_t)(w & 0xFFFC); }

