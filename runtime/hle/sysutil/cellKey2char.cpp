// The cellKey2char firmware library: keyboard key codes (USB usage numbers)
// to characters, for a US layout, in up to four contexts.
#include <cstdio>

#include "runtime/core/cell_result.h"
#include "runtime/core/hle_registry.h"
#include "runtime/core/vm_access.h"

// Translates key codes to characters behind a small table of contexts. Open claims the first free
// slot and hands its index to the game as the handle; the other calls look that handle up through
// open_context, so they fail with the handle error before an Open or after a Close. A translation
// goes from KeyCodeToChar to key_char and depends only on the key code, Shift and Caps Lock. The
// arrangement and mode kept in a context do not change the result.
#define PS3_HLE_LIBRARY "cellKey2char"

namespace {

constexpr uint32_t CONTEXTS = 4;

struct k2c_context {
    uint32_t open;
    uint32_t arrangement;
    uint32_t mode;
};

k2c_context s_contexts[CONTEXTS];

// Two bits, 0x02 and 0x20; the test is for a nonzero result, so either one is enough.
constexpr uint32_t MOD_SHIFT = 0x22;  // left or right Shift
constexpr uint32_t LED_CAPS_LOCK = 0x02;

// The open context of a handle; null for a handle above 3 or a closed one.
k2c_context* open_context(uint32_t handle) {
    if (handle >= CONTEXTS || !s_contexts[handle].open) return nullptr;
    return &s_contexts[handle];
}

// Key codes 30 to 39 and 45 to 56, without and with Shift.
constexpr char k_digits[] = "1234567890";
constexpr char k_digits_shift[] = "!@#$%^&*()";
// Same length and order as k_marks_shift, since one index serves both: code 51 gives index 6,
// which is ";" here and ":" there.
constexpr char k_marks[] = "-=[]\\#;'`,./";
constexpr char k_marks_shift[] = "_+{}|~:\"~<>?";

// The character of a key code; 0 for a key without one.
uint16_t key_char(uint32_t code, bool shift, bool caps) {
    // Shift and Caps Lock cancel each other: with both or neither the letter is small, with just
    // one it is a capital. Code 6 with Shift alone gives 'A' + 2, "C".
    if (code >= 4 && code <= 29) return (uint16_t)((shift == caps ? 'a' : 'A') + (code - 4));
    // Caps Lock plays no part outside the letters: code 30 is "1", or "!" with Shift.
    if (code >= 30 && code <= 39) return (uint16_t)(shift ? k_digits_shift : k_digits)[code - 30];
    if (code >= 45 && code <= 56) return (uint16_t)(shift ? k_marks_shift : k_marks)[code - 45];
    switch (code) {
        case 40: return 10;  // Enter: line feed
        case 41: return 27;  // Escape
        case 42: return 8;   // Backspace
        case 43: return 9;   // Tab
        case 44: return 32;  // Space
        default: return 0;
    }
}

}  // namespace

uint64_t cellKey2CharOpen(uint64_t arrangement, uint64_t handle_ea, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                          uint64_t) {
    printf("[cellKey2char] Open(arrangement=%u)\n", (uint32_t)arrangement);
    if (!(uint32_t)handle_ea) return cell_plain_code(CELL_K2C_ERROR_NULL);
    for (uint32_t i = 0; i < CONTEXTS; i++) {
        k2c_context& c = s_contexts[i];
        if (c.open) continue;
        // Overwrites the whole slot, so a reused one does not keep the mode of its former holder.
        c = {1, (uint32_t)arrangement, 0};
        vm_write32(handle_ea, i);
        return CELL_OK;
    }
    // All four slots are open; the game's handle word has not been written.
    return cell_plain_code(CELL_K2C_ERROR_NO_CONTEXT);
}

uint64_t cellKey2CharClose(uint64_t handle, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
    printf("[cellKey2char] Close(handle=%u)\n", (uint32_t)handle);
    k2c_context* c = open_context((uint32_t)handle);
    if (!c) return cell_plain_code(CELL_K2C_ERROR_HANDLE);
    c->open = 0;
    return CELL_OK;
}

uint64_t cellKey2CharSetMode(uint64_t handle, uint64_t mode, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                             uint64_t) {
    k2c_context* c = open_context((uint32_t)handle);
    if (!c) return cell_plain_code(CELL_K2C_ERROR_HANDLE);
    c->mode = (uint32_t)mode;
    return CELL_OK;
}

uint64_t cellKey2CharGetMode(uint64_t handle, uint64_t mode_ea, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                             uint64_t) {
    const k2c_context* c = open_context((uint32_t)handle);
    if (!c) return cell_plain_code(CELL_K2C_ERROR_HANDLE);
    vm_write32(mode_ea, c->mode);
    return CELL_OK;
}

uint64_t cellKey2CharKeyCodeToChar(uint64_t handle, uint64_t modifiers, uint64_t leds, uint64_t code,
                                   uint64_t char_ea, uint64_t count_ea, uint64_t, uint64_t) {
    if (!open_context((uint32_t)handle)) return cell_plain_code(CELL_K2C_ERROR_HANDLE);
    if (!(uint32_t)char_ea || !(uint32_t)count_ea) return cell_plain_code(CELL_K2C_ERROR_NULL);
    // The count is cleared before the lookup, so a key without a character succeeds with a count
    // of 0 and the character word left as it was.
    vm_write32(count_ea, 0);
    const uint16_t ch = key_char((uint32_t)code, (modifiers & MOD_SHIFT) != 0, (leds & LED_CAPS_LOCK) != 0);
    if (!ch) return CELL_OK;
    vm_write16(char_ea, ch);
    vm_write32(count_ea, 1);
    return CELL_OK;
}
