// The cellVoice firmware library: a voice library that accepts sixteen ports
// and keeps their parameters but carries no sound.
#include <cstdio>
#include <cstring>

#include "runtime/core/cell_result.h"
#include "runtime/core/hle_registry.h"
#include "runtime/core/vm.h"
#include "runtime/core/vm_access.h"

// Answers the guest from one initialised flag and a fixed table of port slots. Init empties the
// table and raises the flag; creating a port claims a slot and hands back its index as the id,
// which the later port calls pass through port_check before the slot is used. Reads and writes end
// in no_bytes, which reports zero bytes moved, while the connection, event, callback, start and
// stop calls depend on the flag alone.
#define PS3_HLE_LIBRARY "cellVoice"

namespace {

constexpr uint32_t PORTS = 16;
constexpr uint32_t PARAM_BYTES = 36;

struct voice_port {
    uint32_t in_use;
    uint8_t param[PARAM_BYTES];  // the game's record, as guest bytes
};

uint8_t s_initialized;
voice_port s_ports[PORTS];

// Initialised, then a port 0 to 15 in use.
uint32_t port_check(uint64_t port) {
    if (!s_initialized) return CELL_VOICE_ERROR_NOT_INIT;
    // The whole 64-bit value is compared, so 0x100000000 is refused rather than cut down to port
    // 0. The range test must come first, as it keeps the index inside s_ports.
    if (port >= PORTS || !s_ports[port].in_use) return CELL_VOICE_ERROR_PORT_INVALID;
    return CELL_OK;
}

uint64_t only_when_initialized() { return s_initialized ? CELL_OK : CELL_VOICE_ERROR_NOT_INIT; }

// The byte count a write or read reports: none. No size address is
// allowed; one outside guest memory is a bad argument.
uint64_t no_bytes(uint64_t port, uint64_t size_ea) {
    if (uint32_t rc = port_check(port)) return rc;
    if ((uint32_t)size_ea == 0) return CELL_OK;
    if (!vm_host_range((uint32_t)size_ea, 4)) return CELL_VOICE_ERROR_ARGUMENT_INVALID;
    vm_hle_write32((uint32_t)size_ea, 0);
    return CELL_OK;
}

}  // namespace

uint64_t cellVoiceInit(PS3_HLE_PARAMS) {
    printf("[cellVoice] Init()\n");
    if (s_initialized) return CELL_VOICE_ERROR_ALREADY_INIT;
    // cellVoiceEnd leaves the slots as they are, so this is where ports of an earlier session are
    // released.
    memset(s_ports, 0, sizeof s_ports);
    s_initialized = 1;
    return CELL_OK;
}

uint64_t cellVoiceEnd(PS3_HLE_PARAMS) {
    printf("[cellVoice] End()\n");
    s_initialized = 0;
    return CELL_OK;
}

// r3 the port parameter record (36 bytes), r4 the out-address of the id.
uint64_t cellVoiceCreatePort(uint64_t param_ea, uint64_t id_ea, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                             uint64_t) {
    if (!s_initialized) return CELL_VOICE_ERROR_NOT_INIT;
    const uint8_t* param = (uint32_t)param_ea ? vm_host_range((uint32_t)param_ea, PARAM_BYTES) : nullptr;
    // Both addresses are checked before a slot is claimed, so a refused call leaves no port in
    // use.
    if (!param || (uint32_t)id_ea == 0 || !vm_host_range((uint32_t)id_ea, 4)) return CELL_VOICE_ERROR_ARGUMENT_INVALID;
    // The lowest free slot wins: with 0 and 2 in use the id is 1, and a deleted id can be handed
    // out again. With all sixteen taken, p stops at 16.
    uint32_t p = 0;
    while (p < PORTS && s_ports[p].in_use) p++;
    if (p == PORTS) return CELL_VOICE_ERROR_RESOURCE_INSUFFICIENT;
    s_ports[p].in_use = 1;
    memcpy(s_ports[p].param, param, PARAM_BYTES);
    vm_hle_write32((uint32_t)id_ea, p);
    return CELL_OK;
}

uint64_t cellVoiceDeletePort(uint64_t port, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
    if (uint32_t rc = port_check(port)) return rc;
    // The parameter bytes stay behind, unreachable through port_check until cellVoiceCreatePort
    // overwrites them.
    s_ports[port].in_use = 0;
    return CELL_OK;
}

uint64_t cellVoiceGetPortInfo(uint64_t port, uint64_t out, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                              uint64_t) {
    if (uint32_t rc = port_check(port)) return rc;
    uint8_t* dst = (uint32_t)out ? vm_host_range((uint32_t)out, PARAM_BYTES) : nullptr;
    if (!dst) return CELL_VOICE_ERROR_ARGUMENT_INVALID;
    memcpy(dst, s_ports[port].param, PARAM_BYTES);  // raw guest bytes, copied directly
    return CELL_OK;
}

uint64_t cellVoiceSetMuteFlag(uint64_t port, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
    return port_check(port);
}

// The volume is dropped, so cellVoiceGetPortInfo still returns the record given at creation.
uint64_t cellVoiceSetVolume(uint64_t port, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
    return port_check(port);
}

uint64_t cellVoiceWriteToIPort(uint64_t port, uint64_t, uint64_t size_ea, uint64_t, uint64_t, uint64_t, uint64_t,
                               uint64_t) {
    return no_bytes(port, size_ea);
}

uint64_t cellVoiceReadFromOPort(uint64_t port, uint64_t, uint64_t size_ea, uint64_t, uint64_t, uint64_t, uint64_t,
                                uint64_t) {
    return no_bytes(port, size_ea);
}

// The port arguments are not looked at, so connecting ports that were never created also succeeds.
uint64_t cellVoiceConnectIPortToOPort(PS3_HLE_PARAMS) { return only_when_initialized(); }
uint64_t cellVoiceDisconnectIPortFromOPort(PS3_HLE_PARAMS) { return only_when_initialized(); }
uint64_t cellVoiceSetNotifyEventType(PS3_HLE_PARAMS) { return only_when_initialized(); }
uint64_t cellVoiceSetCallback(PS3_HLE_PARAMS) { return only_when_initialized(); }

uint64_t cellVoiceStart(PS3_HLE_PARAMS) {
    printf("[cellVoice] Start()\n");
    // No running state is kept: a second start, or a stop without a start, gets the same answer.
    return only_when_initialized();
}

uint64_t cellVoiceStop(PS3_HLE_PARAMS) {
    printf("[cellVoice] Stop()\n");
    return only_when_initialized();
}
