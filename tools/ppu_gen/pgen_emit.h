// Translation of single guest instructions into the host statements of a
// generated function, one emitter per instruction class.
//
// A generated function keeps the guest registers it touches in host locals
// (r3, f1, v2, the condition-register fields c0..c7, xer, ctr, vscr, fpscr),
// loaded from the context at entry, and a float copy s<n> of a floating-point
// register while it is known to hold a single. The context must hold the exact guest
// state wherever another function can look at it: before every call, before
// a tail branch and before a return. The emitters put requests for those
// places among the pieces of text they emit, and report which locals each
// instruction writes; the function's builder then turns each flush request
// into the stores of the locals that may differ from the context there, and
// each reload request into loads of the locals still read.
// r1 is the exception: every write of it goes to the context at once, so
// that the access functions' diagnostics always see the guest stack, and LR
// is never held in a local.
#pragma once

#include <bitset>
#include <cstdint>
#include <string>
#include <vector>

#include "tools/ppu_gen/pgen_ppc.h"

// The locals, numbered: one slot per register or field.
enum : unsigned {
    PGEN_SLOT_GPR = 0,
    PGEN_SLOT_FPR = 32,
    PGEN_SLOT_VR = 64,
    PGEN_SLOT_CR = 96,  // eight fields
    PGEN_SLOT_XER = 104,
    PGEN_SLOT_CTR,
    PGEN_SLOT_VSCR,
    PGEN_SLOT_FPSCR,
    PGEN_SLOT_COUNT
};
typedef std::bitset<PGEN_SLOT_COUNT> pgen_slots;

// An instruction's translation: lines of text, and between them the places
// where the builder puts statements of its own, at the indentation given.
enum pgen_piece_kind : uint8_t {
    PGEN_PIECE_TEXT,
    PGEN_PIECE_FLUSH,   // store the locals that may differ from the context
    PGEN_PIECE_RELOAD,  // load the locals again after a call
    PGEN_PIECE_TAIL,    // store what the instruction leaves, before falling into the next entry
    PGEN_PIECE_GOTO,    // a jump to the label of `target`; the builder may put the code there in its place
};
struct pgen_piece {
    pgen_piece_kind kind;
    std::string text;  // TEXT: whole lines; a request: the indentation of its statements; GOTO: that and its head
    uint32_t target = 0;  // GOTO: the guest address of the label
};
typedef std::vector<pgen_piece> pgen_pieces;

// Whether the pieces hold a request of the kind.
bool pgen_pieces_request(const pgen_pieces& pieces, pgen_piece_kind kind);

// What a CR field holds after a compare or a record form, as conditions on
// the locals the instruction read: a branch that tests the field before
// anything changes them can test the condition itself (LT, GT, EQ, SO; an
// empty one is not known), and the host compiler then computes the field
// only where something reads it.
struct pgen_cr_source {
    int field = -1;  // none
    std::string cond[4];
    pgen_slots reads;  // the locals the conditions read (XER for SO aside)
};

// What an instruction's translation depends on beyond its own word.
struct pgen_emit_env {
    uint32_t start;  // the generated function's guest range [start, end):
    uint32_t end;    //   branch targets inside it are local labels
    uint32_t toc;    // the module TOC that the guest's TOC reload stands for
    // The known targets of an indirect branch at this instruction (sorted,
    // each inside the range), or null when it has none.
    const std::vector<uint32_t>* targets = nullptr;
    // The instruction reloads a non-volatile register from the slot where
    // the function's prologue saved it: it becomes a copy of the register's
    // entry value, the local e<n>.
    bool entry_restore = false;
    // Per CR field, what the straight-line code before this instruction left
    // in it (field -1: nothing known), or null.
    const pgen_cr_source* cr_known = nullptr;
    // The floating-point registers known to hold singles here (bit n for fn).
    uint32_t fpr_single = 0;
    // The access lies inside its window, as a test before its loop has
    // shown (pgen_find_window_loops): it takes its form without a test.
    bool window_known = false;
    // A load of a single here serves stores alone: it takes the word form,
    // whose bits the stores take as they are.
    bool single_for_stores = false;
    // The store is one of a run through r1 that tests its span once: the
    // name of the run's local, and the store's offset in the span.
    const char* frame = nullptr;
    uint32_t frame_at = 0;
    // Inside a loop's tested window, a table lookup (pgen_find_window_loops):
    // the mask that computes its index keeps the index in the local named
    // here as well, and the load reads the entry at the host address given,
    // the table's host address plus that index scaled.
    std::string mask_index = {};
    std::string table_entry = {};
};

// What an emitted instruction touches.
struct pgen_insn_info {
    pgen_slots use;      // locals read
    pgen_slots def;      // locals written (on every path through it)
    bool syncs = false;  // every path through it flushes and reloads (an unconditional call)
    bool loads = false;  // it reads or writes guest memory through the window local w_
    bool stores = false; // it writes guest memory
    // It writes r1, which goes to the context at once and so is counted in
    // `use` rather than `def`.
    bool sets_r1 = false;
    pgen_cr_source cr;   // what it leaves in the CR field it sets, when known
    uint32_t shadows = 0;  // float copies s<n> it writes, of registers that hold singles
    // A float operation that a run of them may compute with one test for
    // the whole run (a vector one, or a single-precision one on the float
    // copies): the register it writes, the name of its form without a test
    // (its host arithmetic alone) and its operand registers in that form's
    // order. run_dest is -1 for any other instruction.
    int run_dest = -1;
    bool run_vector = false;
    std::string run_fn;
    std::vector<unsigned> run_operands;
    // A load of a single into a floating-point register, without update:
    // the register (-1 for any other instruction) and the loaded value, as
    // an expression, which a run may compute ahead of its operations that
    // still read the register's old value, in a local of its own.
    int load_dest = -1;
    std::string load_value;
    // Any load of a single, update forms included: the register it writes.
    int single_load = -1;
    // lvewx: its call, whose "lvewx(" a splat of an element of its result
    // right after it may take as "lvewx_splat<U>(" in its own place.
    std::string element_load;
};

// Appends the translation of the instruction at addr to *out. False, with
// the reason in *why and nothing appended, when the generator has none.
bool pgen_emit_insn(const pgen_emit_env& env, uint32_t addr, uint32_t word, pgen_pieces* out, std::string* why,
                    pgen_insn_info* info = nullptr);

// The statements that declare a local and load it, store it to the context,
// and load it again; and the name of the local.
std::string pgen_slot_declare(unsigned slot);
// The store of a floating-point register that holds a single (`single`
// bit n for fn) writes its float copy widened, so that the double local of
// a register kept in single precision is needed nowhere and the host
// compiler drops its conversions.
std::string pgen_slot_store(unsigned slot, uint32_t single = 0);
std::string pgen_slot_load(unsigned slot);
// The name of a slot's local, and its host type in *type.
std::string pgen_slot_local(unsigned slot, std::string* type);

// A scalar store through r1 with a displacement (std r31, -8(r1), stdu r1,
// -N(r1), stfd ...): its displacement, its width in bytes and whether it
// updates r1.
bool pgen_frame_store(uint32_t word, int64_t* disp, unsigned* size, bool* update);

// Control flow of one instruction, for finding what a function reaches.
struct pgen_flow {
    bool falls_through;  // the next instruction may run after this one
    bool has_target;     // a direct branch or call with a known target
    bool is_call;        // the target is called (bl, bcl), not jumped to
    bool calls;          // another function runs before the next instruction (bl, bcl, bcctrl, bclrl, sc)
    uint64_t target;
};
pgen_flow pgen_insn_flow(uint32_t addr, uint32_t word);

// The floating-point registers known to hold singles after an instruction,
// from those known before it (loads of singles and single-precision results
// are singles; moves and sign changes keep what their source was).
uint32_t pgen_fpr_singles_after(uint32_t word, uint32_t before);

// The general registers an instruction may write (bit n for rn), counting
// every register field that any of its forms writes; for the analysis of
// entry copies, where saying too much is safe.
uint32_t pgen_gpr_writes(uint32_t word);

// The host name of the generated function for a guest entry, "func_%08X".
std::string pgen_func_name(uint32_t addr);
// The label of a guest address inside the current function.
std::string pgen_label_name(uint32_t addr);
// Lines of a function body in the one form they are written in, which the
// inline copy of a self-recursive function is made from again: the head of
// a function's definition, its reading of the window, a direct call.
std::string pgen_function_head(uint32_t addr);
std::string pgen_window_line(void);
// A direct call is followed by the drain unless the callee is known never
// to leave a target in the pending-call slot.
std::string pgen_direct_call(uint32_t target, bool drain = true);

// printf into a std::string.
std::string pgen_fmt(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
