// The store patches. Every guarded place must have its row in the guard
// table and the image must hold exactly those bytes there.
#include "title/store_patch.h"

#include <cstring>

#include "title/title_data.h"

namespace telvoro {
namespace {

// Edits big-endian tables of the loaded image in place: store slots, species parameters and
// models, and rules with their actions. Each of the three patches checks pointer, length and
// guarded places before its first write, so a refusal leaves the image as it was. The hidden-item
// patch has to run before the all-attributes one, because its guards take in whole slots, flags
// included, and the other rewrites the flags of slots 0 to 37. The third patch touches none of the
// places the other two guard or write, so its turn does not matter.
constexpr uint32_t k_slots = 0x624920, k_slot_size = 20, k_base_slots = 38;
constexpr uint32_t k_params = 0x5FAC70, k_models = 0x5FDD68, k_rec = 24;
// Offsets of the six attribute flags inside a parameter record and a slot. Slot 29 starts at
// 0x624920 + 29 * 20 = 0x624B64, so its flag for attribute 5 is at 0x624B64 + 12 + 5 = 0x624B75.
constexpr uint32_t k_param_flags = 9, k_slot_flags = 12;

// Ends of the highest place each patch relies on: 0x681148 + 28, 0x624920 + 38 * 20 and 0x681164 +
// 28.
constexpr uint64_t k_hidden_end = 0x681164, k_all_end = 0x624C18, k_qeth_end = 0x681180;

using flags6 = uint8_t[6];
constexpr flags6 k_all_attrs = {1, 1, 1, 1, 1, 1};
constexpr flags6 k_wa_only = {0, 1, 0, 0, 0, 0};
constexpr flags6 k_sp6_set = {0, 1, 1, 0, 1, 0};
constexpr flags6 k_sp7_set = {0, 1, 0, 1, 0, 0};
constexpr flags6 k_sp8_set = {1, 1, 0, 0, 0, 0};
constexpr flags6 k_pelgar_avail = {0, 1, 1, 1, 1, 1};
constexpr flags6 k_skorlith_avail = {1, 0, 0, 1, 0, 1};
constexpr flags6 k_dembro_avail = {1, 1, 0, 0, 1, 0};

struct pair {
    uint32_t species, partner;
};
constexpr pair k_pm_to_partner[] = {{70, 0}, {71, 4},  {72, 6},  {73, 9},  {74, 11}, {75, 13}, {76, 1},
                                    {77, 5}, {78, 10}, {79, 12}, {80, 14}, {81, 7},  {82, 8}};

// Species parameters of 66: 23 bytes; the record's last byte keeps its value.
constexpr uint8_t k_qeth_param[] = {0x00, 0x00, 0x01, 0xD6, 0x28, 0x28, 0x28, 0x1E, 0x28, 0x00, 0x00, 0x00,
                                    0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x03, 0x00, 0x00};
constexpr uint8_t k_store_qeth_entry[] = {0x00, 0x00, 0x00, 0x42, 0x00, 0x00, 0x01, 0xF4, 0x00, 0x00,
                                          0x01, 0xD6, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x26};

struct place {
    uint32_t ea, len;
};

constexpr place k_hidden_guards[] = {
    {0x624B64, 20}, {0x624B8C, 20}, {0x624BA0, 20}, {0x624BB4, 20},  // slots 29, 31, 32, 33
    {0x5FE2A8, 24},                                                  // species 56 models
    {0x6810F4, 28}, {0x681110, 28}, {0x681148, 28},                  // rules 3, 4, 6
    {0x624C9C, 8},  {0x624CA4, 8},  {0x624CB4, 8},                   // their actions
};
// The first 12 bytes of slots 0 and 37, stopping short of the flags, so flags changed earlier do
// not make this guard fail.
constexpr place k_all_guards[] = {{0x624920, 12}, {0x624C04, 12}};
// The first model word of species 70 and 75; a mismatch here skips the model copy, not the whole
// patch.
constexpr place k_model_guards[] = {{0x5FE3F8, 4}, {0x5FE470, 4}};
constexpr place k_qeth_guards[] = {
    {0x5FB2A0, 24}, {0x5FE398, 24}, {0x603D0A, 2}, {0x624C18, 20}, {0x681164, 28}, {0x624CBC, 8},
};

uint32_t be32(const uint8_t* p) { return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3]; }
void put32(uint8_t* p, uint32_t v) {
    p[0] = (uint8_t)(v >> 24);
    p[1] = (uint8_t)(v >> 16);
    p[2] = (uint8_t)(v >> 8);
    p[3] = (uint8_t)v;
}

// Records compare in pairs of words, then a last word, then bytes.
bool place_holds(const uint8_t* image, const place& g) {
    const StoreGuardRow* row = title_guard(g.ea, g.len);
    if (!row || row->len > sizeof row->bytes) return false;
    uint32_t at = 0;
    // A 28-byte place takes three pairs and one word and leaves memcmp nothing; the 2-byte place
    // goes to memcmp alone.
    for (; at + 8 <= g.len; at += 8) {
        const uint32_t want[2] = {be32(row->bytes + at), be32(row->bytes + at + 4)};
        if (!detail::match_be32s<2>(image, g.ea + at, want)) return false;
    }
    for (; at + 4 <= g.len; at += 4) {
        const uint32_t want[1] = {be32(row->bytes + at)};
        if (!detail::match_be32s<1>(image, g.ea + at, want)) return false;
    }
    return memcmp(image + g.ea + at, row->bytes + at, g.len - at) == 0;
}

template <size_t N>
bool all_hold(const uint8_t* image, const place (&places)[N]) {
    for (const place& g : places)
        if (!place_holds(image, g)) return false;
    return true;
}

// The parameter is a reference to an array, so sizeof gives 6; a plain pointer would give the
// pointer's size.
void set_flags(uint8_t* at, const flags6& f) { memcpy(at, f, sizeof f); }

// Clears words 0..4 of rule `ea` and names `slot` in its action.
void clear_rule(uint8_t* image, uint32_t rule, uint32_t action, uint32_t slot) {
    // The last 8 of the rule's 28 bytes keep their values.
    memset(image + rule, 0, 20);
    put32(image + action, slot);
    put32(image + action + 4, 0);
}

const flags6& param_set(uint32_t species) {
    switch (species) {
        case 6: case 72: return k_sp6_set;
        case 7: case 81: return k_sp7_set;
        case 8: case 82: return k_sp8_set;
        default: return k_all_attrs;
    }
}

}  // namespace

uint64_t store_image_length(uint32_t vm_size) { return vm_size ? vm_size : 0x100010000ull; }

bool apply_hidden_telvoro_store_patch(uint8_t* image, uint64_t length) {
    if (!image || length < k_hidden_end || !all_hold(image, k_hidden_guards)) return false;
    image[0x624B75] = 1;  // slot 29 (Hulvenmoor): WI
    put32(image + 0x5FE2AC, 0x0000150F);  // species 56: WA model
    put32(image + 0x5FE2B8, 0x00001509);  // species 56: DA model
    put32(image + 0x624B90, 5000);        // slot 31 (Pelgar)
    set_flags(image + 0x624B98, k_pelgar_avail);
    put32(image + 0x624BA4, 5000);  // slot 32 (Skorlith)
    set_flags(image + 0x624BAC, k_skorlith_avail);
    set_flags(image + 0x624BC0, k_dembro_avail);  // slot 33 (Dembro)
    clear_rule(image, 0x6810F4, 0x624C9C, 31);
    clear_rule(image, 0x681110, 0x624CA4, 32);
    clear_rule(image, 0x681148, 0x624CB4, 33);
    return true;
}

bool apply_all_attributes_store_patch(uint8_t* image, uint64_t length) {
    if (!image || length < k_all_end || !all_hold(image, k_all_guards)) return false;
    for (uint32_t n = 0; n < k_base_slots; n++) {
        uint8_t* slot = image + k_slots + k_slot_size * n;
        const uint32_t s = be32(slot);
        // The slots of these six offer WA alone, while param_set gives their parameter records a
        // wider set, such as WA, EA and DA for species 6.
        const bool wa_only = s == 6 || s == 7 || s == 8 || s == 72 || s == 81 || s == 82;
        set_flags(slot + k_slot_flags, wa_only ? k_wa_only : k_all_attrs);
        // The species comes from the image and serves as an index, so the bound keeps this write
        // inside records 0 to 65.
        if (s <= 65) set_flags(image + k_params + k_rec * s + k_param_flags, param_set(s));
    }
    for (const pair& p : k_pm_to_partner)
        if (length >= (uint64_t)k_params + k_rec * (p.species + 1))
            set_flags(image + k_params + k_rec * p.species + k_param_flags, param_set(p.species));
    // Sources are records 0 to 14 and targets 70 to 82, so no copy reads a record that another has
    // overwritten.
    if (all_hold(image, k_model_guards))
        for (const pair& p : k_pm_to_partner)
            memcpy(image + k_models + k_rec * p.species, image + k_models + k_rec * p.partner, k_rec);
    return true;
}

bool apply_qeth_store_patch(uint8_t* image, uint64_t length) {
    if (!image || length < k_qeth_end || !all_hold(image, k_qeth_guards)) return false;
    memcpy(image + 0x5FB2A0, k_qeth_param, sizeof k_qeth_param);
    memcpy(image + 0x624C18, k_store_qeth_entry, sizeof k_store_qeth_entry);
    clear_rule(image, 0x681164, 0x624CBC, 38);
    return true;
}

}  // namespace telvoro
