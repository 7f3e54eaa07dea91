// The cellImeJp firmware library: four input contexts whose text the game
// fills itself, one UTF-16 code unit at a time. No conversion takes place:
// the converted string is the text as typed.
#include <cstdio>

#include "runtime/core/cell_result.h"
#include "runtime/core/hle_registry.h"
#include "runtime/core/vm_access.h"

// Keeps up to four text contexts in a static table and lets the game edit each by appending or
// removing one code unit at the end. Opening claims a slot and returns its index as the id, which
// the other calls look up before doing anything. The two string getters share one copy routine, so
// they give the same text. Closing frees the slot for the next open. The table has no lock.
#define PS3_HLE_LIBRARY "cellImeJp"

namespace {

constexpr uint32_t CONTEXTS = 4;
// Counted in 16-bit units, so a character outside the basic plane takes two of them.
constexpr uint32_t TEXT_MAX = 255;

struct ime_context {
    uint32_t open;
    uint32_t input_mode;
    uint16_t text[TEXT_MAX];
    // Marks how much of `text` is valid; units beyond it are leftovers, and no terminator is
    // stored.
    uint32_t length;
};

ime_context s_slots[CONTEXTS];

// The open context of an id; null for an id above 3 or a closed context.
ime_context* open_context(uint64_t id) {
    // The range test has to come first, as it guards the table index. Callers pass the id cut to
    // 32 bits.
    if (id >= CONTEXTS || !s_slots[id].open) return nullptr;
    return &s_slots[id];
}

// One code serves an unknown id, a closed context and a missing address alike.
constexpr uint64_t bad_context() { return cell_plain_code(CELL_IMEJP_ERROR_CONTEXT); }

// GetInputString and GetConvertedString: at most the count the game asks
// for, no terminator.
uint64_t copy_text(uint64_t id, uint64_t buf, uint64_t count_ea) {
    const ime_context* c = open_context((uint32_t)id);
    if (!c) return bad_context();
    if (!(uint32_t)buf || !(uint32_t)count_ea) return bad_context();
    // The count is both input and output: capacity in units on entry, units written on return.
    // With 5 units stored, a count of 3 gives the first 3 and a count of 10 gives 5.
    const uint32_t wanted = vm_read32(count_ea);
    const uint32_t n = c->length < wanted ? c->length : wanted;
    // Each unit takes two bytes, and vm_write16 is used so that the guest's byte order is
    // respected.
    for (uint32_t i = 0; i < n; i++) vm_write16((uint64_t)(uint32_t)buf + 2ull * i, c->text[i]);
    vm_write32(count_ea, n);
    return CELL_OK;
}

}  // namespace

uint64_t cellImeJpOpen(uint64_t param, uint64_t id_ea, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
    printf("[cellImeJp] Open()\n");
    if (!(uint32_t)id_ea) return bad_context();
    // The lowest free slot wins, so an id is used again soon after its context is closed.
    for (uint32_t i = 0; i < CONTEXTS; i++) {
        ime_context& c = s_slots[i];
        if (c.open) continue;
        c.open = 1;
        // The first word of the parameter record is the starting input mode; without a record it
        // is 0.
        c.input_mode = (uint32_t)param ? vm_read32(param) : 0;
        // Resetting the length is enough to empty the text, as nothing reads past it.
        c.length = 0;
        vm_write32(id_ea, i);
        return CELL_OK;
    }
    // Reached only when all four contexts are open; the id output is not written.
    return cell_plain_code(CELL_IMEJP_ERROR_FULL);
}

uint64_t cellImeJpClose(uint64_t id, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
    printf("[cellImeJp] Close(%u)\n", (uint32_t)id);
    ime_context* c = open_context((uint32_t)id);
    if (!c) return bad_context();
    c->open = 0;  // the text stays until the next open
    return CELL_OK;
}

uint64_t cellImeJpReset(uint64_t id, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
    ime_context* c = open_context((uint32_t)id);
    if (!c) return bad_context();
    // Only the text goes; the context stays open and keeps its input mode.
    c->length = 0;
    return CELL_OK;
}

uint64_t cellImeJpSetInputMode(uint64_t id, uint64_t mode, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                               uint64_t) {
    ime_context* c = open_context((uint32_t)id);
    if (!c) return bad_context();
    c->input_mode = (uint32_t)mode;
    return CELL_OK;
}

uint64_t cellImeJpGetInputMode(uint64_t id, uint64_t mode_ea, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                               uint64_t) {
    const ime_context* c = open_context((uint32_t)id);
    if (!c || !(uint32_t)mode_ea) return bad_context();
    vm_write32(mode_ea, c->input_mode);
    return CELL_OK;
}

uint64_t cellImeJpAddChar(uint64_t id, uint64_t unit, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
    ime_context* c = open_context((uint32_t)id);
    if (!c) return bad_context();
    // The 255th unit still fits; the next one is refused and the text stays unchanged.
    if (c->length >= TEXT_MAX) return cell_plain_code(CELL_IMEJP_ERROR_FULL);
    // Only the low 16 bits of the register are kept.
    c->text[c->length++] = (uint16_t)unit;
    return CELL_OK;
}

uint64_t cellImeJpBackspace(uint64_t id, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
    ime_context* c = open_context((uint32_t)id);
    if (!c) return bad_context();
    // On an empty text this does nothing and still succeeds, which keeps the unsigned length from
    // wrapping.
    if (c->length) c->length--;
    return CELL_OK;
}

uint64_t cellImeJpConfirm(uint64_t id, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
    // Checks the id only; the text stays in place and can still be read or edited.
    return open_context((uint32_t)id) ? CELL_OK : bad_context();
}

uint64_t cellImeJpGetInputString(uint64_t id, uint64_t buf, uint64_t count_ea, uint64_t, uint64_t, uint64_t,
                                 uint64_t, uint64_t) {
    return copy_text(id, buf, count_ea);
}

uint64_t cellImeJpGetConvertedString(uint64_t id, uint64_t buf, uint64_t count_ea, uint64_t, uint64_t, uint64_t,
                                     uint64_t, uint64_t) {
    return copy_text(id, buf, count_ea);
}
