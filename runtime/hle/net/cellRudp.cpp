// The cellRudp firmware library: contexts exist, nothing is ever sent or
// received (an offline transport).
#include <cstdio>

#include "runtime/core/cell_result.h"
#include "runtime/core/hle_registry.h"
#include "runtime/core/vm_access.h"

namespace {

// Keeps a fixed table of contexts for the guest and answers its calls as a transport with no
// network behind it. A create call claims a slot and returns its index as the id; later calls take
// that id back through one lookup, so a freed or unknown id gets the invalid-context code.
// Connect, send and receive then report offline, while bind, flush, poll and close succeed without
// touching a network. Init has to come before contexts can be created, and it empties the table.
constexpr uint32_t RUDP_CONTEXTS = 8;

struct rudp_ctx {
    bool in_use;
    uint32_t state;
    uint32_t handler;
    uint32_t arg;
};

bool s_initialized = false;
rudp_ctx s_ctx[RUDP_CONTEXTS];

// Both tests use the low 32 bits of the id, and the range test comes first so the array is not
// read past its end: id 8 or 0xFFFFFFFF yields null, and so does id 3 while slot 3 is free.
rudp_ctx* context(uint64_t id) {
    return (uint32_t)id < RUDP_CONTEXTS && s_ctx[(uint32_t)id].in_use ? &s_ctx[(uint32_t)id] : nullptr;
}

bool guest_word(uint64_t ea) { return (uint32_t)ea && vm_host_range((uint32_t)ea, 4); }

}  // namespace

uint64_t cellRudpInit(PS3_HLE_PARAMS) {
    printf("[cellRudp] Init()\n");
    if (s_initialized) return cell_plain_code(CELL_RUDP_ERROR_ALREADY_INITIALIZED);
    s_initialized = true;
    for (rudp_ctx& c : s_ctx) c = {};
    return CELL_OK;
}

uint64_t cellRudpEnd(PS3_HLE_PARAMS) {
    printf("[cellRudp] End()\n");
    s_initialized = false;
    return CELL_OK;
}

uint64_t cellRudpCreateContext(uint64_t, uint64_t handler, uint64_t arg, uint64_t id_out, uint64_t, uint64_t,
                               uint64_t, uint64_t) {
    printf("[cellRudp] CreateContext()\n");
    if (!s_initialized) return cell_plain_code(CELL_RUDP_ERROR_NOT_INITIALIZED);
    // Checked before a slot is claimed, so a bad output address cannot leave a context whose id
    // the guest never learned.
    if (!guest_word(id_out)) return cell_plain_code(CELL_RUDP_ERROR_INVALID_ARGUMENT);
    for (uint32_t i = 0; i < RUDP_CONTEXTS; i++) {
        // The lowest free slot wins: with 0 and 2 in use the new id is 1, and a destroyed id is
        // handed out again.
        if (s_ctx[i].in_use) continue;
        s_ctx[i] = {true, 0, (uint32_t)handler, (uint32_t)arg};
        vm_hle_write32((uint32_t)id_out, i);
        return CELL_OK;
    }
    return cell_plain_code(CELL_RUDP_ERROR_NO_CONTEXT);
}

uint64_t cellRudpDestroyContext(uint64_t id, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
    printf("[cellRudp] DestroyContext(%u)\n", (uint32_t)id);
    rudp_ctx* c = context(id);
    if (!c) return cell_plain_code(CELL_RUDP_ERROR_INVALID_CONTEXT);
    *c = {};
    return CELL_OK;
}

uint64_t cellRudpBind(uint64_t id, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
    return context(id) ? CELL_OK : cell_plain_code(CELL_RUDP_ERROR_INVALID_CONTEXT);
}

uint64_t cellRudpFlush(uint64_t id, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
    return context(id) ? CELL_OK : cell_plain_code(CELL_RUDP_ERROR_INVALID_CONTEXT);
}

uint64_t cellRudpConnect(uint64_t id, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
    printf("[cellRudp] Connect() - offline\n");
    return cell_plain_code(context(id) ? CELL_RUDP_ERROR_OFFLINE : CELL_RUDP_ERROR_INVALID_CONTEXT);
}

uint64_t cellRudpSend(uint64_t id, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
    return cell_plain_code(context(id) ? CELL_RUDP_ERROR_OFFLINE : CELL_RUDP_ERROR_INVALID_CONTEXT);
}

uint64_t cellRudpRecv(uint64_t id, uint64_t, uint64_t, uint64_t received, uint64_t, uint64_t, uint64_t, uint64_t) {
    if (!context(id)) return cell_plain_code(CELL_RUDP_ERROR_INVALID_CONTEXT);
    // The count is optional; when its address is usable it is set to 0 even though the call fails,
    // so the guest sees no stale length.
    if (guest_word(received)) vm_hle_write32((uint32_t)received, 0);
    return cell_plain_code(CELL_RUDP_ERROR_OFFLINE);
}

uint64_t cellRudpClose(uint64_t id, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
    rudp_ctx* c = context(id);
    if (!c) return cell_plain_code(CELL_RUDP_ERROR_INVALID_CONTEXT);
    // Closing leaves the slot claimed, so the id keeps resolving until it is destroyed or Init
    // clears the table.
    c->state = 0;
    return CELL_OK;
}

uint64_t cellRudpGetState(uint64_t id, uint64_t state, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
    rudp_ctx* c = context(id);
    if (!c) return cell_plain_code(CELL_RUDP_ERROR_INVALID_CONTEXT);
    if (!guest_word(state)) return cell_plain_code(CELL_RUDP_ERROR_INVALID_ARGUMENT);
    vm_hle_write32((uint32_t)state, c->state);
    return CELL_OK;
}

uint64_t cellRudpPoll(uint64_t id, uint64_t, uint64_t ready, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
    if (!context(id)) return cell_plain_code(CELL_RUDP_ERROR_INVALID_CONTEXT);
    if (guest_word(ready)) vm_hle_write32((uint32_t)ready, 0);
    return CELL_OK;
}
