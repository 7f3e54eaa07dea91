// The sceNpTus firmware library (title user storage) answered from memory:
// 64 variable slots and 64 data slots shared by every context, kept from
// sceNpTusInit to sceNpTusTerm; nothing is sent or stored. Every request
// completes at once, so polling and waiting find nothing left to do.
//
// Data blobs and their guest buffers are bounded by guest memory before
// anything is allocated or copied. The tables have no lock: the calls run
// on the calling guest thread.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "runtime/core/cell_result.h"
#include "runtime/core/hle_registry.h"
#include "runtime/core/vm.h"
#include "runtime/core/vm_access.h"

namespace {

// Context ids are the indices 0 to 7 of s_ctx, so a ninth sceNpTusCreateCtx without a destroy in
// between answers the no-resource error.
constexpr uint32_t CTX_MAX = 8;
// Bounds both slot tables. Every slot number comes from the guest and must be compared with this
// before it indexes s_variables or s_data.
constexpr uint32_t SLOT_MAX = 64;
constexpr uint32_t INFO_BYTES = 384;
// The guest's information record is one 32-bit word followed by 384 bytes, 388 in all. SetData
// reads this layout and GetData writes it back.
constexpr uint32_t INFO_SIZE = 4 + INFO_BYTES;
// Two 64-bit numbers, the owner name from offset 16 and a byte at offset 36, padded to 40.
constexpr uint32_t VARIABLE_SIZE = 40;
// Copied without its NUL, 13 characters; the zero fill in write_variable ends it.
constexpr char k_owner[] = "kestrune_user";

// has_value tells a slot that holds 0 from one that was never set or was deleted.
struct tus_variable {
    bool has_value;
    int64_t value;
    int64_t changes;  // sets since the library was initialised
};

// An unused slot is all zero, which is also what free_data leaves behind.
struct tus_data {
    bool has_data;
    // Owned by the slot and released through free_data. It is non-null whenever has_data is set,
    // even for an empty blob, because SetData allocates at least one byte.
    uint8_t* bytes;  // heap copy
    uint32_t size;
    uint32_t info_word;
    uint8_t info[INFO_BYTES];
};

bool s_initialized = false;
bool s_ctx[CTX_MAX];
tus_variable s_variables[SLOT_MAX];
// Static storage starts zeroed, so the first sceNpTusInit can pass each entry to free_data and
// only frees null pointers.
tus_data s_data[SLOT_MAX];

uint64_t code(uint32_t c) { return cell_plain_code(c); }

// Clearing the whole record after the free drops has_data, the pointer and the information
// together, so a second call on the same slot does nothing more.
void free_data(tus_data* d) {
    free(d->bytes);
    *d = {};
}

// The 40-byte variable record of a slot.
void write_variable(uint32_t ea, const tus_variable& v) {
    // The fields below leave gaps at 29 to 35 and 37 to 39. Clearing first makes those read as
    // zero and terminates the name, whatever the guest buffer held before.
    vm_fill_guest(ea, 0, VARIABLE_SIZE);
    vm_hle_write64(ea, (uint64_t)v.value);
    vm_hle_write64(ea + 8, (uint64_t)v.changes);
    vm_copy_to_guest(ea + 16, k_owner, sizeof k_owner - 1);
    vm_hle_write8(ea + 36, 1);
}

// The caller has already checked the slot number and the library state; neither is looked at again
// here.
void set_variable(uint32_t slot, int64_t value) {
    tus_variable& v = s_variables[slot];
    v.has_value = true;
    v.value = value;
    v.changes++;
}

void log_set(uint32_t slot, int64_t value) {
    printf("[sceNpTus] SetVariable(slot=%u, val=%lld)\n", slot, (long long)value);
}

// The common part of the two multi-slot deletes: each of the count
// big-endian slot numbers at `array` that names a slot 0 to 63.
template <typename F>
uint32_t for_each_listed_slot(uint64_t array, uint64_t count, F each) {
    // Guest addresses and counts are 32 bits wide, so the upper half of each argument register is
    // dropped.
    const uint32_t ea = (uint32_t)array;
    const uint32_t n = (uint32_t)count;
    // The product is made in 64 bits: a count of 0x40000000 times 4 would wrap to 0 in 32 bits and
    // pass the range check.
    if (!ea || !vm_host_range(ea, (uint64_t)n * 4)) return SCE_NP_TUS_ERROR_INVALID_ARGUMENT;
    for (uint32_t i = 0; i < n; i++) {
        const uint32_t slot = vm_read32(ea + 4 * i);
        // A number outside the table is skipped without an error and the remaining ones are still
        // handled. A repeated number is harmless, as both callers' actions leave the same state
        // when run twice.
        if (slot < SLOT_MAX) each(slot);
    }
    return CELL_OK;
}

}  // namespace

uint64_t sceNpTusInit(PS3_HLE_PARAMS) {
    printf("[sceNpTus] Init()\n");
    if (s_initialized) return code(SCE_NP_TUS_ERROR_ALREADY_INITIALIZED);
    memset(s_ctx, 0, sizeof s_ctx);
    memset(s_variables, 0, sizeof s_variables);
    // The blobs need free_data; a memset like the two above would lose their heap pointers.
    for (tus_data& d : s_data) free_data(&d);
    s_initialized = true;
    return CELL_OK;
}

uint64_t sceNpTusTerm(PS3_HLE_PARAMS) {
    printf("[sceNpTus] Term()\n");
    if (!s_initialized) return code(SCE_NP_TUS_ERROR_NOT_INITIALIZED);
    // Only the heap copies are released here. Contexts and variables keep their contents until the
    // next sceNpTusInit clears them.
    for (tus_data& d : s_data) free_data(&d);
    s_initialized = false;
    return CELL_OK;
}

uint64_t sceNpTusCreateCtx(uint64_t out, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
    printf("[sceNpTus] CreateCtx()\n");
    if (!s_initialized) return code(SCE_NP_TUS_ERROR_NOT_INITIALIZED);
    // Checked before an id is taken, so no context is marked used without the guest learning its
    // number.
    if (!(uint32_t)out) return code(SCE_NP_TUS_ERROR_INVALID_ARGUMENT);
    // The lowest free id wins: with 0, 1 and 2 taken and 1 destroyed, the next call gets 1. Id 0
    // is a valid context.
    uint32_t id = 0;
    while (id < CTX_MAX && s_ctx[id]) id++;
    if (id == CTX_MAX) return code(SCE_NP_TUS_ERROR_NO_RESOURCE);
    s_ctx[id] = true;
    vm_hle_write32((uint32_t)out, id);
    return CELL_OK;
}

uint64_t sceNpTusDestroyCtx(uint64_t ctx, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
    const uint32_t id = (uint32_t)ctx;
    printf("[sceNpTus] DestroyCtx(ctx=%u)\n", id);
    // An id that was never created, or was already destroyed, is refused, so destroying twice
    // reports an error the second time.
    if (id >= CTX_MAX || !s_ctx[id]) return code(SCE_NP_TUS_ERROR_INVALID_ARGUMENT);
    s_ctx[id] = false;
    return CELL_OK;
}

uint64_t sceNpTusSetVariable(uint64_t, uint64_t slot, uint64_t value, uint64_t, uint64_t, uint64_t, uint64_t,
                             uint64_t) {
    // Logged ahead of the checks, so refused calls show up as well.
    log_set((uint32_t)slot, (int64_t)value);
    if (!s_initialized) return code(SCE_NP_TUS_ERROR_NOT_INITIALIZED);
    if ((uint32_t)slot >= SLOT_MAX) return code(SCE_NP_TUS_ERROR_INVALID_ARGUMENT);
    set_variable((uint32_t)slot, (int64_t)value);
    return CELL_OK;
}

// The slot is the third argument here, while the setting calls take it as the second.
uint64_t sceNpTusGetVariable(uint64_t, uint64_t, uint64_t slot, uint64_t out, uint64_t, uint64_t, uint64_t,
                             uint64_t) {
    if (!s_initialized) return code(SCE_NP_TUS_ERROR_NOT_INITIALIZED);
    const uint32_t s = (uint32_t)slot;
    if (s >= SLOT_MAX || !vm_host_range((uint32_t)out, VARIABLE_SIZE) || !(uint32_t)out)
        return code(SCE_NP_TUS_ERROR_INVALID_ARGUMENT);
    if (!s_variables[s].has_value) return code(SCE_NP_TUS_ERROR_NOT_FOUND);
    write_variable((uint32_t)out, s_variables[s]);
    return CELL_OK;
}

uint64_t sceNpTusTryAndSetVariable(uint64_t ctx, uint64_t slot, uint64_t, uint64_t value, uint64_t out, uint64_t,
                                   uint64_t, uint64_t) {
    // No comparison is made: the value is set as by sceNpTusSetVariable.
    const uint64_t r = sceNpTusSetVariable(ctx, slot, value, 0, 0, 0, 0, 0);
    // Past this point the slot is known to be below 64, which the table access below relies on.
    if (r != CELL_OK) return r;
    // The value is already stored, so a null or unusable result address only skips the record and
    // does not fail the call.
    if ((uint32_t)out && vm_host_range((uint32_t)out, VARIABLE_SIZE))
        write_variable((uint32_t)out, s_variables[(uint32_t)slot]);
    return CELL_OK;
}

uint64_t sceNpTusAddAndGetVariable(uint64_t, uint64_t slot, uint64_t addend, uint64_t out, uint64_t, uint64_t,
                                   uint64_t, uint64_t) {
    const uint32_t s = (uint32_t)slot;
    // This check comes before the library-state check because the sum, which is logged first,
    // already reads the slot.
    if (s >= SLOT_MAX) return code(SCE_NP_TUS_ERROR_INVALID_ARGUMENT);
    const tus_variable& v = s_variables[s];
    // Wraps as the platform's 64-bit arithmetic does, never overflowing in C++.
    const int64_t sum = (int64_t)((uint64_t)(v.has_value ? v.value : 0) + addend);
    log_set(s, sum);
    if (!s_initialized) return code(SCE_NP_TUS_ERROR_NOT_INITIALIZED);
    // An unset slot counts as 0: adding 5 to it stores 5, and adding 3 more stores 8.
    set_variable(s, sum);
    if ((uint32_t)out && vm_host_range((uint32_t)out, VARIABLE_SIZE)) write_variable((uint32_t)out, s_variables[s]);
    return CELL_OK;
}

uint64_t sceNpTusDeleteMultiSlotVariable(uint64_t, uint64_t array, uint64_t count, uint64_t, uint64_t, uint64_t,
                                         uint64_t, uint64_t) {
    // The change count is left alone, so it goes on after a delete: three sets, a delete and
    // another set give 4.
    return code(for_each_listed_slot(array, count, [](uint32_t s) {
        s_variables[s].has_value = false;
        s_variables[s].value = 0;
    }));
}

uint64_t sceNpTusSetData(uint64_t, uint64_t slot, uint64_t data, uint64_t size, uint64_t info, uint64_t, uint64_t,
                         uint64_t) {
    const uint32_t s = (uint32_t)slot, src = (uint32_t)data, n = (uint32_t)size, inf = (uint32_t)info;
    printf("[sceNpTus] SetData(slot=%u, size=%u)\n", s, n);
    if (!s_initialized) return code(SCE_NP_TUS_ERROR_NOT_INITIALIZED);
    // The whole blob and the information must lie in guest memory before
    // any host memory is taken for them.
    if (s >= SLOT_MAX || !src || !vm_host_range(src, n) || (inf && !vm_host_range(inf, INFO_SIZE)))
        return code(SCE_NP_TUS_ERROR_INVALID_ARGUMENT);
    // malloc(0) may return null, which would be mistaken for running out of memory, so an empty
    // blob takes one byte.
    uint8_t* copy = (uint8_t*)malloc(n ? n : 1);
    if (!copy) return code(SCE_NP_TUS_ERROR_NO_RESOURCE);
    vm_copy_from_guest(copy, src, n);
    tus_data& d = s_data[s];
    // The old blob goes only once the new copy exists, so a failed call leaves the slot as it was.
    // This also zeroes the information, so none of the old blob's remains when the guest passes no
    // record.
    free_data(&d);
    d.has_data = true;
    d.bytes = copy;
    d.size = n;
    if (inf) {
        d.info_word = vm_read32(inf);
        vm_copy_from_guest(d.info, inf + 4, INFO_BYTES);
    }
    return CELL_OK;
}

uint64_t sceNpTusGetData(uint64_t, uint64_t, uint64_t slot, uint64_t buffer, uint64_t buffer_size, uint64_t size_out,
                         uint64_t info_out, uint64_t) {
    if (!s_initialized) return code(SCE_NP_TUS_ERROR_NOT_INITIALIZED);
    const uint32_t s = (uint32_t)slot, buf = (uint32_t)buffer, inf = (uint32_t)info_out;
    if (s >= SLOT_MAX) return code(SCE_NP_TUS_ERROR_INVALID_ARGUMENT);
    const tus_data& d = s_data[s];
    if (!d.has_data) return code(SCE_NP_TUS_ERROR_NOT_FOUND);
    // The copy is cut to the guest's buffer while the size reported below is the stored one: a
    // 100-byte blob read into 40 bytes copies 40 and reports 100. With a null buffer the call only
    // asks for the size and information.
    const uint32_t n = d.size < (uint32_t)buffer_size ? d.size : (uint32_t)buffer_size;
    if ((buf && !vm_host_range(buf, n)) || (inf && !vm_host_range(inf, INFO_SIZE)))
        return code(SCE_NP_TUS_ERROR_INVALID_ARGUMENT);
    if (buf) vm_copy_to_guest(buf, d.bytes, n);
    if ((uint32_t)size_out) vm_hle_write32((uint32_t)size_out, d.size);
    if (inf) {
        vm_hle_write32(inf, d.info_word);
        vm_copy_to_guest(inf + 4, d.info, INFO_BYTES);
    }
    return CELL_OK;
}

uint64_t sceNpTusDeleteMultiSlotData(uint64_t, uint64_t array, uint64_t count, uint64_t, uint64_t, uint64_t,
                                     uint64_t, uint64_t) {
    // Dropping has_data along with the bytes makes a later sceNpTusGetData answer not found.
    return code(for_each_listed_slot(array, count, [](uint32_t s) { free_data(&s_data[s]); }));
}

uint64_t sceNpTusPollAsync(uint64_t, uint64_t result, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
    // The result word is optional; 0 in it reports the request as finished without error.
    if ((uint32_t)result) vm_hle_write32((uint32_t)result, 0);
    return CELL_OK;
}

uint64_t sceNpTusWaitAsync(uint64_t ctx, uint64_t result, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                           uint64_t) {
    return sceNpTusPollAsync(ctx, result, 0, 0, 0, 0, 0, 0);
}

uint64_t sceNpTusAbortRequest(PS3_HLE_PARAMS) { return CELL_OK; }
