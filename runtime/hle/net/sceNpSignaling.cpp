// The sceNpSignaling firmware library: the stand-alone peer-to-peer
// signaling library of an offline console (the game's matching signals
// through its own simulation instead). It keeps its initialisation and its
// eight contexts so that those calls behave consistently, reports the
// loopback address as the local one and refuses every connection.
#include <cstdio>
#include <cstring>

#include "runtime/core/cell_result.h"
#include "runtime/core/hle_registry.h"
#include "runtime/core/vm.h"
#include "runtime/core/vm_access.h"

namespace {

// Context ids given to the guest are slot indices from 0 to 7, so 0 is a valid id here and cannot
// stand for "no context".
constexpr uint32_t CTX_MAX = 8;
constexpr uint32_t LOOPBACK = 0x7F000001;  // 127.0.0.1
constexpr uint32_t CONNECTION_INFO_SIZE = 16;

// One slot of the context table. CreateCtx fills it, and DestroyCtx resets it to zeros, which
// makes it free again.
struct signaling_ctx {
    bool in_use;
    uint32_t handler;  // kept, never called
    uint32_t arg;
};

bool s_initialized = false;
signaling_ctx s_ctx[CTX_MAX];

// Guest addresses are the low 32 bits of the 64-bit argument. An address of 0 means the caller
// does not want that value, so the write is skipped without an error.
void out32(uint64_t ea, uint32_t v) {
    if ((uint32_t)ea) vm_hle_write32((uint32_t)ea, v);
}
void out16(uint64_t ea, uint16_t v) {
    if ((uint32_t)ea) vm_hle_write16((uint32_t)ea, v);
}

uint64_t code(uint32_t c) { return cell_plain_code(c); }

}  // namespace

uint64_t sceNpSignalingInit(PS3_HLE_PARAMS) {
    printf("[sceNpSignaling] Init()\n");
    if (s_initialized) return code(SCE_NP_SIGNALING_ERROR_ALREADY_INITIALIZED);
    s_initialized = true;
    // Term leaves the table as it is, so this wipe is what gives a new session eight free slots.
    memset(s_ctx, 0, sizeof s_ctx);
    return CELL_OK;
}

uint64_t sceNpSignalingTerm(PS3_HLE_PARAMS) {
    printf("[sceNpSignaling] Term()\n");
    s_initialized = false;
    return CELL_OK;
}

uint64_t sceNpSignalingCreateCtx(uint64_t, uint64_t handler, uint64_t arg, uint64_t out, uint64_t, uint64_t,
                                 uint64_t, uint64_t) {
    printf("[sceNpSignaling] CreateCtx()\n");
    if (!s_initialized) return code(SCE_NP_SIGNALING_ERROR_NOT_INITIALIZED);
    if (!(uint32_t)out) return code(SCE_NP_SIGNALING_ERROR_INVALID_ARGUMENT);
    // The lowest free slot wins: with 0 and 1 in use and 0 then destroyed, the next context gets
    // id 0 again.
    uint32_t id = 0;
    while (id < CTX_MAX && s_ctx[id].in_use) id++;
    // The search stops at 8 when no slot is free, and returning here keeps that value from being
    // used as an index.
    if (id == CTX_MAX) return code(SCE_NP_SIGNALING_ERROR_CTX_MAX);
    s_ctx[id] = {true, (uint32_t)handler, (uint32_t)arg};
    vm_hle_write32((uint32_t)out, id);
    return CELL_OK;
}

uint64_t sceNpSignalingDestroyCtx(uint64_t id, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
    const uint32_t n = (uint32_t)id;
    printf("[sceNpSignaling] DestroyCtx(%u)\n", n);
    // The range test has to come first, because it keeps a guest number of 8 or more from indexing
    // past the table.
    if (n >= CTX_MAX || !s_ctx[n].in_use) return code(SCE_NP_SIGNALING_ERROR_CTX_NOT_FOUND);
    s_ctx[n] = {};
    return CELL_OK;
}

uint64_t sceNpSignalingActivateConnection(PS3_HLE_PARAMS) {
    printf("[sceNpSignaling] ActivateConnection() - offline\n");
    return code(SCE_NP_SIGNALING_ERROR_CONN_NOT_AVAILABLE);
}

uint64_t sceNpSignalingDeactivateConnection(PS3_HLE_PARAMS) { return CELL_OK; }

// Succeeds for whatever context and connection are named, with zeros for status, address and port.
// Each of the three outputs may be 0 and is then skipped.
uint64_t sceNpSignalingGetConnectionStatus(uint64_t, uint64_t, uint64_t status, uint64_t peer_addr,
                                           uint64_t peer_port, uint64_t, uint64_t, uint64_t) {
    out32(status, 0);
    out32(peer_addr, 0);
    out16(peer_port, 0);
    return CELL_OK;
}

uint64_t sceNpSignalingGetConnectionInfo(uint64_t, uint64_t, uint64_t info, uint64_t, uint64_t, uint64_t, uint64_t,
                                         uint64_t) {
    // Unlike the outputs of the status query, the record is required: address 0 or a failed fill
    // is an invalid argument.
    if (!(uint32_t)info || !vm_fill_guest((uint32_t)info, 0, CONNECTION_INFO_SIZE))
        return code(SCE_NP_SIGNALING_ERROR_INVALID_ARGUMENT);
    return CELL_OK;
}

uint64_t sceNpSignalingGetLocalNetInfo(uint64_t addr, uint64_t port, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                       uint64_t) {
    out32(addr, LOOPBACK);
    out16(port, 0);
    return CELL_OK;
}

uint64_t sceNpSignalingGetPeerNetInfo(uint64_t, uint64_t, uint64_t addr, uint64_t port, uint64_t, uint64_t, uint64_t,
                                      uint64_t) {
    out32(addr, 0);
    out16(port, 0);
    return CELL_OK;
}
