// The sceNpUtil firmware library: the bandwidth test, the NP environment,
// online-id checks, parental control and NP-id comparisons, answered with
// fixed or computed values and no network.
#include <cstdio>
#include <cstring>

#include "runtime/core/cell_result.h"
#include "runtime/core/hle_registry.h"
#include "runtime/core/vm.h"
#include "runtime/core/vm_access.h"
#include "runtime/lv2/sys_libc.h"

namespace {

// Four 8-byte words and one 4-byte word, the split that compare_np_ids walks.
constexpr uint32_t NP_ID_SIZE = 36;
constexpr uint64_t ONLINE_ID_MAX = 16;
constexpr double BANDWIDTH = 100000000.0;  // bits per second, both ways
constexpr uint32_t PARENTAL_AGE = 18;

// Holds what sceNpUtilSetNpEnv last stored, 0 until then; within this library it is only handed
// back to the guest.
int32_t s_np_env = 0;

uint64_t code(uint32_t c) { return cell_plain_code(c); }

bool is_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// -1, 0 or 1 as NP id `a` orders before, with or after `b`: four big-endian
// u64 words, then a big-endian u32.
int compare_np_ids(const uint8_t* a, const uint8_t* b) {
    for (uint32_t off = 0; off < NP_ID_SIZE;) {
        // Offsets 0, 8, 16 and 24 take 8 bytes and offset 32 takes 4, so the last read ends
        // exactly at byte 36.
        const uint32_t width = off < 32 ? 8 : 4;
        uint64_t x = 0, y = 0;
        for (uint32_t i = 0; i < width; i++) {
            // Putting the value together byte by byte gives the big-endian number on any host, and
            // the comparison that follows is unsigned.
            x = x << 8 | a[off + i];
            y = y << 8 | b[off + i];
        }
        // The first word that differs decides; later ones are not read.
        if (x != y) return x < y ? -1 : 1;
        off += width;
    }
    return 0;
}

// Null stands both for address 0 and for a record that leaves guest memory, so callers need a
// single test.
const uint8_t* np_id(uint64_t ea) { return (uint32_t)ea ? vm_host_range((uint32_t)ea, NP_ID_SIZE) : nullptr; }

}  // namespace

// No state is kept for the test: the status call gives the same figures whether or not one was
// started or shut down.
uint64_t sceNpUtilBandwidthTestInitStart(PS3_HLE_PARAMS) {
    printf("[sceNpUtil] BandwidthTestInitStart()\n");
    return CELL_OK;
}

uint64_t sceNpUtilBandwidthTestGetStatus(uint64_t out, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                         uint64_t) {
    const uint32_t ea = (uint32_t)out;
    if (!ea) return code(SCE_NP_UTIL_ERROR_INVALID_ARGUMENT);
    uint64_t bits;
    // The guest expects a double in memory, so its bit pattern is taken unchanged and stored as a
    // 64-bit word, with the same rate in both fields and a zero word at offset 16.
    memcpy(&bits, &BANDWIDTH, sizeof bits);
    vm_hle_write64(ea, bits);
    vm_hle_write64(ea + 8, bits);
    vm_hle_write32(ea + 16, 0);
    return CELL_OK;
}

uint64_t sceNpUtilBandwidthTestShutdown(PS3_HLE_PARAMS) {
    printf("[sceNpUtil] BandwidthTestShutdown()\n");
    return CELL_OK;
}

uint64_t sceNpUtilBandwidthTestAbort(PS3_HLE_PARAMS) {
    printf("[sceNpUtil] BandwidthTestAbort()\n");
    return CELL_OK;
}

uint64_t sceNpUtilGetNpEnv(uint64_t out, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
    if (!(uint32_t)out) return code(SCE_NP_UTIL_ERROR_INVALID_ARGUMENT);
    vm_hle_write32((uint32_t)out, (uint32_t)s_np_env);
    return CELL_OK;
}

uint64_t sceNpUtilSetNpEnv(uint64_t env, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
    // Any value is accepted, and sceNpUtilGetNpEnv returns the same 32 bits.
    s_np_env = (int32_t)env;
    printf("[sceNpUtil] SetNpEnv(%d)\n", s_np_env);
    return CELL_OK;
}

uint64_t sceNpUtilCheckOnlineId(uint64_t text, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
    const uint32_t ea = (uint32_t)text;
    if (!ea) return code(SCE_NP_UTIL_ERROR_INVALID_ARGUMENT);
    uint64_t len = 0;
    // One byte more than the longest id: a text without its NUL there is too long.
    if (!sys_guest_strlen(ea, ONLINE_ID_MAX + 1, &len) || len < 3) return code(SCE_NP_UTIL_ERROR_INVALID_ONLINE_ID);
    // The copy has no NUL; the checks below go by len, which is 3 to 16 here.
    char id[ONLINE_ID_MAX + 1];
    vm_copy_from_guest(id, ea, len);
    // The first character must be a letter, while later ones may also be digits, '_' or '-':
    // "a1-_" passes and "1abc" does not.
    if (!is_letter(id[0])) return code(SCE_NP_UTIL_ERROR_INVALID_ONLINE_ID);
    for (uint64_t i = 1; i < len; i++)
        if (!is_letter(id[i]) && !is_digit(id[i]) && id[i] != '_' && id[i] != '-')
            return code(SCE_NP_UTIL_ERROR_INVALID_ONLINE_ID);
    return CELL_OK;
}

uint64_t sceNpUtilGetParentalControlInfo(uint64_t age, uint64_t restriction, uint64_t, uint64_t, uint64_t, uint64_t,
                                         uint64_t, uint64_t) {
    // Each output is optional on its own, and the call succeeds even when both are null.
    if ((uint32_t)age) vm_hle_write32((uint32_t)age, PARENTAL_AGE);
    if ((uint32_t)restriction) vm_hle_write32((uint32_t)restriction, 0);
    return CELL_OK;
}

uint64_t sceNpUtilCmpNpId(uint64_t a, uint64_t b, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
    const uint8_t *x = np_id(a), *y = np_id(b);
    if (!x || !y) return code(SCE_NP_UTIL_ERROR_INVALID_ARGUMENT);
    // The answer is the comparison itself, 0 for equal and 1 for different, with no hint of the
    // order. Error codes come back in the same return value.
    return memcmp(x, y, NP_ID_SIZE) == 0 ? 0 : 1;
}

uint64_t sceNpUtilCmpNpIdInOrder(uint64_t a, uint64_t b, uint64_t order, uint64_t, uint64_t, uint64_t, uint64_t,
                                 uint64_t) {
    const uint8_t *x = np_id(a), *y = np_id(b);
    if (!x || !y || !(uint32_t)order) return code(SCE_NP_UTIL_ERROR_INVALID_ARGUMENT);
    // The order goes through the output word, with -1 stored as 0xFFFFFFFF; the return value only
    // tells whether the arguments were usable.
    vm_hle_write32((uint32_t)order, (uint32_t)compare_np_ids(x, y));
    return CELL_OK;
}
