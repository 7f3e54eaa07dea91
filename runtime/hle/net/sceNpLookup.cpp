// The sceNpLookup firmware library: profile lookups that complete at once
// with an empty profile under the asked-for online id. Title contexts
// (ids 1 to 8) and transactions (ids 1 to 32) are kept so that the game's
// bookkeeping holds.
#include <cstring>
#include <mutex>

#include "runtime/core/cell_result.h"
#include "runtime/core/hle_registry.h"
#include "runtime/core/vm.h"
#include "runtime/core/vm_access.h"
#include "runtime/hle/net/sceNp.h"

namespace {

// Answers profile and avatar lookups on the spot, with no request left running. A game creates a
// title context, then a transaction under it, and passes the transaction's id to the lookup, poll
// and abort calls, which refuse an id that is not in use. Both tables are guarded by s_lock, and
// an id is the table index plus 1, which leaves 0 to mean none. Guest memory is written after the
// lock has been released.
constexpr uint32_t TITLES = 8;
constexpr uint32_t TRANSACTIONS = 32;
constexpr uint32_t NAME_FROM_ID = 16;
constexpr uint32_t ABOUT_ME = 64;
constexpr uint32_t AVATAR_SIZE_AT = 204800;

std::mutex s_lock;
bool s_titles[TITLES];
uint32_t s_trans[TRANSACTIONS];  // the transaction's title context id; 0 = free

// The caller must hold s_lock. The lower bound is tested first because id 0 would otherwise wrap
// in `id - 1` and index far outside the table; trans_used works the same way.
bool title_used(uint32_t id) { return id >= 1 && id <= TITLES && s_titles[id - 1]; }
bool trans_used(uint32_t id) { return id >= 1 && id <= TRANSACTIONS && s_trans[id - 1]; }

uint64_t invalid_id(void) { return cell_plain_code(SCE_NP_LOOKUP_ERROR_INVALID_ID); }

// Takes s_lock itself, so it must not be called with the lock held: std::mutex is not recursive.
// Functions that already hold it use trans_used.
bool known_transaction(uint32_t id) {
    std::lock_guard<std::mutex> lk(s_lock);
    return trans_used(id);
}

// Polling and waiting share this code, because a lookup is finished by the time its call returns.
// The outcome written is 0 for any transaction in use, whether or not a lookup was made on it.
uint64_t poll(uint32_t id, uint32_t out) {
    if (!known_transaction(id)) return invalid_id();
    if (out) vm_hle_write32(out, 0);
    return CELL_OK;
}

uint64_t avatar(uint32_t id, uint32_t image) {
    if (!known_transaction(id)) return invalid_id();
    // Only the size word behind the image area is written. A size of 0 says there is no picture,
    // and the image bytes before it stay untouched.
    if (image) vm_hle_write32(image + AVATAR_SIZE_AT, 0);
    return CELL_OK;
}

uint64_t profile(uint32_t id, uint32_t who, uint32_t info, uint32_t about, uint32_t langs, uint32_t country,
                 uint32_t image) {
    if (!known_transaction(id)) return invalid_id();
    uint8_t record[NP_ONLINE_ID_RECORD];
    // The asked-for id is the only required address. It is copied to the host before any output is
    // written, so `who` may point into the same memory as `info`.
    if (!who || !vm_copy_from_guest(record, who, sizeof record))
        return cell_plain_code(SCE_NP_ERROR_INVALID_ARGUMENT);
    // The fill also tests the range: if the whole 212 bytes cannot be written, the profile is
    // skipped and the call still succeeds.
    if (info && vm_fill_guest(info, 0, NP_USER_INFO)) {
        vm_copy_to_guest(info, record, sizeof record);
        // The service knows no names, so the id's first 16 characters serve as the online name.
        // They go to bytes 36 to 51, and the zeros from the fill end the text at byte 52 at the
        // latest.
        vm_copy_to_guest(info + NP_USER_INFO_NAME_AT, record, NAME_FROM_ID);
    }
    if (about) vm_fill_guest(about, 0, ABOUT_ME);
    if (langs) {
        vm_hle_write32(langs, 1);
        vm_hle_write32(langs + 4, 0);
        vm_hle_write32(langs + 8, 0);
    }
    if (country) vm_copy_to_guest(country, "us\0\0", 4);
    if (image) vm_hle_write32(image + AVATAR_SIZE_AT, 0);
    return CELL_OK;
}

}  // namespace

uint64_t sceNpLookupInit(PS3_HLE_PARAMS) { return CELL_OK; }
uint64_t sceNpLookupTerm(PS3_HLE_PARAMS) { return CELL_OK; }

uint64_t sceNpLookupCreateTitleCtx(PS3_HLE_PARAMS) {
    std::lock_guard<std::mutex> lk(s_lock);
    for (uint32_t i = 0; i < TITLES; i++) {
        if (s_titles[i]) continue;
        s_titles[i] = true;
        // The id is the return value itself rather than an output. Slot 0 gives id 1, so ids run
        // from 1 to 8 and the lowest free one is used first.
        return i + 1;
    }
    return cell_plain_code(SCE_NP_ERROR_OUT_OF_MEMORY);
}

uint64_t sceNpLookupDestroyTitleCtx(uint64_t id, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                    uint64_t) {
    std::lock_guard<std::mutex> lk(s_lock);
    if (!title_used((uint32_t)id)) return invalid_id();
    s_titles[(uint32_t)id - 1] = false;
    return CELL_OK;
}

uint64_t sceNpLookupCreateTransactionCtx(uint64_t title, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                         uint64_t, uint64_t) {
    std::lock_guard<std::mutex> lk(s_lock);
    if (!title_used((uint32_t)title)) return invalid_id();
    for (uint32_t i = 0; i < TRANSACTIONS; i++) {
        if (s_trans[i]) continue;
        // Storing the title id also marks the slot as taken. That works because title ids start at
        // 1: a transaction under title 3 in the first free slot, 0, stores 3 there and returns id
        // 1.
        s_trans[i] = (uint32_t)title;
        return i + 1;
    }
    return cell_plain_code(SCE_NP_ERROR_OUT_OF_MEMORY);
}

uint64_t sceNpLookupDestroyTransactionCtx(uint64_t id, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                          uint64_t) {
    std::lock_guard<std::mutex> lk(s_lock);
    if (!trans_used((uint32_t)id)) return invalid_id();
    s_trans[(uint32_t)id - 1] = 0;
    return CELL_OK;
}

uint64_t sceNpLookupAbortTransaction(uint64_t id, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                     uint64_t) {
    // Aborting only confirms that the id is in use. The slot stays taken until
    // sceNpLookupDestroyTransactionCtx frees it.
    return known_transaction((uint32_t)id) ? CELL_OK : invalid_id();
}

uint64_t sceNpLookupPollAsync(uint64_t id, uint64_t out, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                              uint64_t) {
    return poll((uint32_t)id, (uint32_t)out);
}

uint64_t sceNpLookupWaitAsync(uint64_t id, uint64_t out, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                              uint64_t) {
    return poll((uint32_t)id, (uint32_t)out);
}

uint64_t sceNpLookupUserProfileAsync(uint64_t id, uint64_t who, uint64_t info, uint64_t about, uint64_t langs,
                                     uint64_t country, uint64_t image, uint64_t) {
    // The Async form does the same work as the plain one and has filled the outputs by the time it
    // returns; a later poll merely confirms it.
    return profile((uint32_t)id, (uint32_t)who, (uint32_t)info, (uint32_t)about, (uint32_t)langs, (uint32_t)country,
                   (uint32_t)image);
}

uint64_t sceNpLookupUserProfile(uint64_t id, uint64_t who, uint64_t info, uint64_t about, uint64_t langs,
                                uint64_t country, uint64_t image, uint64_t) {
    return profile((uint32_t)id, (uint32_t)who, (uint32_t)info, (uint32_t)about, (uint32_t)langs, (uint32_t)country,
                   (uint32_t)image);
}

uint64_t sceNpLookupAvatarImageAsync(uint64_t id, uint64_t, uint64_t image, uint64_t, uint64_t, uint64_t, uint64_t,
                                     uint64_t) {
    return avatar((uint32_t)id, (uint32_t)image);
}

uint64_t sceNpLookupAvatarImage(uint64_t id, uint64_t, uint64_t image, uint64_t, uint64_t, uint64_t, uint64_t,
                                uint64_t) {
    return avatar((uint32_t)id, (uint32_t)image);
}
