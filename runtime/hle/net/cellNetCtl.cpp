// The cellNetCtl and cellNet firmware libraries. Online means PS3_NET_ONLINE
// is present; the network-start dialog is an immediate success whose events
// the system-utility queue delivers at the guest's next callback check.
#include "runtime/hle/net/cellNetCtl.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "runtime/core/cell_result.h"
#include "runtime/core/fnv.h"
#include "runtime/core/hle_registry.h"
#include "runtime/core/switches.h"
#include "runtime/core/vm_access.h"
#include "runtime/hle/net/net_host.h"
#include "runtime/hle/net/np_psnr.h"
#include "runtime/hle/net/sceNp.h"
#include "runtime/hle/net/sys_net.h"
#include "runtime/hle/sysutil/cellSysutil.h"

namespace {

// Answers the guest's network queries from fixed values, host lookups and the online switch. The
// two libraries keep separate marks: cellNetCtlInit must come before the state, info, NAT and
// handler calls, while the resolver calls go by their slot's in_use flag. Handler and resolver ids
// are indexes into small fixed tables. Dialog calls do no work of their own and post events for
// the system-utility callbacks. A name lookup completes inside the call that starts it, and
// polling just reads back the slot's flag.
constexpr uint32_t NETCTL_HANDLERS = 3;
constexpr uint32_t NET_RESOLVERS = 8;
// GetInfo checks and clears this many bytes for any code, so the guest's buffer must be that large
// even for a one-word answer.
constexpr uint32_t NETCTL_INFO_SIZE = 256;
constexpr uint32_t NETCTL_STATE_IP_OBTAINED = 3;

// One registered callback. Its index in s_handlers is the id the guest holds, and an all-zero
// entry is free.
struct netctl_handler {
    bool in_use;
    uint32_t handler;
    uint32_t arg;
};

// One resolver, known to the guest by its index. StartAsynDNS sets `done` and PollDNS reports it;
// `addr` keeps the last address found and is 0 until then.
struct net_resolver_slot {
    bool in_use;
    uint32_t addr;
    bool done;
};

bool s_netctl_initialized = false;
netctl_handler s_handlers[NETCTL_HANDLERS];
bool s_net_initialized = false;
net_resolver_slot s_resolvers[NET_RESOLVERS];

bool netctl_online(void) { return PS3_SWITCH("PS3_NET_ONLINE"); }

// Copies the terminator too. The caller must have checked the room at `ea`.
void put_text(uint32_t ea, const char* text) { vm_copy_to_guest(ea, text, strlen(text) + 1); }

// A resolver address setting's value `v`: the value when it is a dotted
// IPv4 address, else the fallback.
const char* resolver_setting(const char* v, const char* name, const char* fallback) {
    in_addr a;
    // An unset or empty setting takes the fallback silently; a malformed one is reported first.
    if (!v || !*v) return fallback;
    if (inet_pton(AF_INET, v, &a) != 1) {
        ps3_switch_refused(name, v, "is not a dotted IPv4 address; using the default");
        return fallback;
    }
    return v;
}

// The dotted IPv4 address of the host's own name, or the router's idea of
// one when there is none.
void own_address(char out[16]) {
    // The default goes in first, so each way out below leaves a complete address.
    strcpy(out, "192.168.1.100");
    char name[256];
    if (gethostname(name, sizeof name) != 0) return;
    // gethostname may leave a truncated name without a terminator.
    name[sizeof name - 1] = 0;
    addrinfo hints = {};
    // Asking for IPv4 alone is what makes the sockaddr_in cast below valid.
    hints.ai_family = AF_INET;
    addrinfo* res = nullptr;
    if (net_lookup(name, nullptr, &hints, &res) == 0 && res)
        inet_ntop(AF_INET, &((const sockaddr_in*)res->ai_addr)->sin_addr, out, 16);
    net_lookup_free(res);
}

// Nothing here knows which slot the guest's callback sits in, so the event goes to each of them.
void queue_dialog_event(uint32_t status) {
    for (uint32_t slot = 0; slot < SYSUTIL_SLOTS; slot++) cellSysutilQueueEvent(slot, status, 0);
}

}  // namespace

// Lies outside the unnamed namespace, so other sources can link to it; here it turns the identity
// into a hardware address.
uint32_t netctl_fnv1a(const char* text) {
    return fnv1a32_str(FNV32_BASIS, text);
}

// ---- cellNetCtl ------------------------------------------------------------------

uint64_t cellNetCtlInit(PS3_HLE_PARAMS) {
    printf("[cellNetCtl] Init()\n");
    // A second Init without Term is refused before the table is cleared, so registered handlers
    // survive it.
    if (s_netctl_initialized) return cell_plain_code(CELL_NET_CTL_ERROR_NOT_TERMINATED);
    memset(s_handlers, 0, sizeof s_handlers);
    s_netctl_initialized = true;
    return CELL_OK;
}

// Succeeds even if Init never ran, and drops the registered handlers.
uint64_t cellNetCtlTerm(PS3_HLE_PARAMS) {
    printf("[cellNetCtl] Term()\n");
    memset(s_handlers, 0, sizeof s_handlers);
    s_netctl_initialized = false;
    return CELL_OK;
}

uint64_t cellNetCtlGetState(uint64_t state, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
    if (!s_netctl_initialized) return cell_plain_code(CELL_NET_CTL_ERROR_NOT_INITIALIZED);
    if (!(uint32_t)state || !vm_host_range((uint32_t)state, 4)) return cell_plain_code(CELL_NET_CTL_ERROR_INVALID_ADDR);
    if (netctl_online()) {
        vm_hle_write32((uint32_t)state, NETCTL_STATE_IP_OBTAINED);
        printf("[cellNetCtl] GetState() -> IPObtained\n");
        return CELL_OK;
    }
    // Offline, the guest gets a zero state word as well as the error. A call before Init returns
    // the same code but leaves the word alone.
    vm_hle_write32((uint32_t)state, 0);
    printf("[cellNetCtl] GetState() -> error NOT_INITIALIZED (offline mode)\n");
    return cell_plain_code(CELL_NET_CTL_ERROR_NOT_INITIALIZED);
}

uint64_t cellNetCtlGetInfo(uint64_t code, uint64_t info, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
    if (!s_netctl_initialized) return cell_plain_code(CELL_NET_CTL_ERROR_NOT_INITIALIZED);
    const uint32_t out = (uint32_t)info;
    if (!out || !vm_host_range(out, NETCTL_INFO_SIZE)) return cell_plain_code(CELL_NET_CTL_ERROR_INVALID_ADDR);
    // Short answers are followed by zeros, and an unknown code leaves a cleared buffer.
    vm_fill_guest(out, 0, NETCTL_INFO_SIZE);
    const int32_t c = (int32_t)code;
    switch (c) {
    case 1: case 13: case 21: vm_hle_write32(out, 0); break;
    case 2: {
        const char* id = np_psnr_identity();
        // The low 24 bits of the hash become the last three bytes, so one identity keeps one
        // address. Without an identity they are AB, CD and EF.
        const uint32_t h = id ? netctl_fnv1a(id) : 0xABCDEFu;
        const uint8_t mac[6] = {0x00, 0x04, 0x1F, (uint8_t)(h >> 16), (uint8_t)(h >> 8), (uint8_t)h};
        vm_copy_to_guest(out, mac, sizeof mac);
        break;
    }
    case 3: vm_hle_write32(out, 1500); break;
    // Follows the same switch as GetState, so the two answers agree.
    case 4: vm_hle_write32(out, netctl_online() ? 1 : 0); break;
    case 5: vm_hle_write32(out, 5); break;
    case 16: {
        // Fits the longest dotted IPv4 text, 15 characters and the zero.
        char ip[16];
        own_address(ip);
        put_text(out, ip);
        break;
    }
    case 17: put_text(out, "255.255.255.0"); break;
    case 18: put_text(out, "192.168.1.1"); break;
    // The setting's name is passed along with its value so that a refusal can be reported under
    // it.
    case 19: put_text(out, resolver_setting(ps3_env_text("PS3_NET_DNS1"), "PS3_NET_DNS1", "192.0.2.1")); break;
    case 20: put_text(out, resolver_setting(ps3_env_text("PS3_NET_DNS2"), "PS3_NET_DNS2", "192.0.2.2")); break;
    case 24: vm_hle_write32(out, 1); break;
    default:
        printf("[cellNetCtl] GetInfo(code=%d) - unknown code\n", c);
        return cell_plain_code(CELL_NET_CTL_ERROR_INVALID_CODE);
    }
    printf("[cellNetCtl] GetInfo(code=%d) -> OK\n", c);
    return CELL_OK;
}

uint64_t cellNetCtlGetNatInfo(uint64_t nat, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
    if (!s_netctl_initialized) return cell_plain_code(CELL_NET_CTL_ERROR_NOT_INITIALIZED);
    const uint32_t out = (uint32_t)nat;
    if (!out || !vm_host_range(out, 20)) return cell_plain_code(CELL_NET_CTL_ERROR_INVALID_ADDR);
    // The first word equals the 20 bytes checked above, and the fourth is the type named in the
    // log line.
    const uint32_t words[5] = {20, 0, 0, 2, 0};
    for (uint32_t i = 0; i < 5; i++) vm_hle_write32(out + 4 * i, words[i]);
    printf("[cellNetCtl] GetNatInfo() -> NAT Type 2\n");
    return CELL_OK;
}

uint64_t cellNetCtlAddHandler(uint64_t handler, uint64_t arg, uint64_t hid, uint64_t, uint64_t, uint64_t, uint64_t,
                              uint64_t) {
    if (!s_netctl_initialized) return cell_plain_code(CELL_NET_CTL_ERROR_NOT_INITIALIZED);
    if (!(uint32_t)handler || !(uint32_t)hid || !vm_host_range((uint32_t)hid, 4))
        return cell_plain_code(CELL_NET_CTL_ERROR_INVALID_ADDR);
    // Takes the lowest free entry, so ids start at 0 and a deleted one is given out again. A
    // fourth handler is refused.
    for (uint32_t i = 0; i < NETCTL_HANDLERS; i++) {
        if (s_handlers[i].in_use) continue;
        s_handlers[i] = {true, (uint32_t)handler, (uint32_t)arg};
        vm_hle_write32((uint32_t)hid, i);
        printf("[cellNetCtl] AddHandler(hid=%d)\n", (int)i);
        return CELL_OK;
    }
    return cell_plain_code(CELL_NET_CTL_ERROR_HANDLER_MAX);
}

uint64_t cellNetCtlDelHandler(uint64_t hid, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
    if (!s_netctl_initialized) return cell_plain_code(CELL_NET_CTL_ERROR_NOT_INITIALIZED);
    // The range test must precede the table access. An id outside the table and an id not in use
    // get different errors.
    if ((uint32_t)hid >= NETCTL_HANDLERS) return cell_plain_code(CELL_NET_CTL_ERROR_INVALID_ID);
    if (!s_handlers[(uint32_t)hid].in_use) return cell_plain_code(CELL_NET_CTL_ERROR_ID_NOT_FOUND);
    s_handlers[(uint32_t)hid] = {};
    printf("[cellNetCtl] DelHandler(hid=%d)\n", (int)(uint32_t)hid);
    return CELL_OK;
}

uint64_t cellNetCtlNetStartDialogLoadAsync(PS3_HLE_PARAMS) {
    printf("[cellNetCtl] NetStartDialogLoadAsync() -> auto-connect\n");
    // Both events are queued at once, loaded before finished, so the guest sees a dialog that has
    // already run its course.
    queue_dialog_event(0x801);  // loaded
    queue_dialog_event(0x802);  // finished
    return CELL_OK;
}

// There is nothing to stop: Load has queued its finished event before it returns.
uint64_t cellNetCtlNetStartDialogAbortAsync(PS3_HLE_PARAMS) {
    printf("[cellNetCtl] NetStartDialogAbortAsync()\n");
    return CELL_OK;
}

uint64_t cellNetCtlNetStartDialogUnloadAsync(uint64_t result, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                             uint64_t, uint64_t) {
    // The result record is optional. Its second word alone is written, so just those four bytes
    // are checked.
    if ((uint32_t)result && vm_host_range((uint32_t)result + 4, 4)) vm_hle_write32((uint32_t)result + 4, 0);
    printf("[cellNetCtl] NetStartDialogUnloadAsync() -> result=0 (connected)\n");
    queue_dialog_event(0x803);  // unloaded
    return CELL_OK;
}

// ---- cellNet -------------------------------------------------------------------

uint64_t cellNetInitialize(PS3_HLE_PARAMS) {
    printf("[cellNet] Initialize()\n");
    if (s_net_initialized) return cell_plain_code(CELL_NET_CTL_ERROR_NOT_TERMINATED);
    // Brings up the socket layer as well, so a guest that calls this need not do so itself. Its
    // return value is not used.
    sys_net_initialize_network_ex(0, 0, 0, 0, 0, 0, 0, 0);
    // Resolver ids from before an earlier Finalize stop being valid here, since Finalize leaves
    // the table alone.
    memset(s_resolvers, 0, sizeof s_resolvers);
    s_net_initialized = true;
    return CELL_OK;
}

uint64_t cellNetFinalize(PS3_HLE_PARAMS) {
    printf("[cellNet] Finalize()\n");
    if (!s_net_initialized) return cell_plain_code(CELL_NET_CTL_ERROR_NOT_INITIALIZED);
    s_net_initialized = false;
    return CELL_OK;
}

namespace {

// Turns a guest id into its slot, or null if it is out of range or free. The range test comes
// first and guards the index.
net_resolver_slot* resolver(uint64_t id) {
    return (uint32_t)id < NET_RESOLVERS && s_resolvers[(uint32_t)id].in_use ? &s_resolvers[(uint32_t)id] : nullptr;
}

}  // namespace

uint64_t cellNetResolverCreate(uint64_t id_out, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                               uint64_t) {
    printf("[cellNet] ResolverCreate()\n");
    if (!(uint32_t)id_out || !vm_host_range((uint32_t)id_out, 4)) return cell_plain_code(CELL_NET_CTL_ERROR_HANDLER_MAX);
    for (uint32_t i = 0; i < NET_RESOLVERS; i++) {
        if (s_resolvers[i].in_use) continue;
        s_resolvers[i] = {true, 0, false};
        // The first id is 0, so a zero id is a valid resolver.
        vm_hle_write32((uint32_t)id_out, i);
        return CELL_OK;
    }
    return cell_plain_code(CELL_NET_CTL_ERROR_ID_NOT_FOUND);
}

uint64_t cellNetResolverDestroy(uint64_t id, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
    printf("[cellNet] ResolverDestroy(id=%u)\n", (uint32_t)id);
    net_resolver_slot* r = resolver(id);
    if (!r) return cell_plain_code(CELL_NET_CTL_ERROR_HANDLER_MAX);
    *r = {};
    return CELL_OK;
}

uint64_t cellNetResolverStartAsynDNS(uint64_t id, uint64_t host, uint64_t out, uint64_t, uint64_t, uint64_t,
                                     uint64_t, uint64_t) {
    char name[256];
    // The name is fetched before the checks so that refused calls are logged with it too.
    np_guest_text((uint32_t)host, sizeof name - 1, name);
    printf("[cellNet] ResolverStartAsynDNS(id=%u, host=%s)\n", (uint32_t)id, name);
    net_resolver_slot* r = resolver(id);
    if (!r || !(uint32_t)host || !vm_host_range((uint32_t)host, 1) || !(uint32_t)out ||
        !vm_host_range((uint32_t)out, 4))
        return cell_plain_code(CELL_NET_CTL_ERROR_HANDLER_MAX);
    addrinfo hints = {};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    // Set before the lookup, so a poll reports completion after a failure too; the failure itself
    // shows in this call's return code.
    r->done = true;
    if (net_lookup(name, nullptr, &hints, &res) != 0 || !res) {
        net_lookup_free(res);
        printf("[cellNet] DNS lookup failed for %s\n", name);
        return cell_plain_code(CELL_NET_CTL_ERROR_HANDLER_MAX);
    }
    // The address is copied out before the list that holds it is freed.
    const in_addr a = ((const sockaddr_in*)res->ai_addr)->sin_addr;
    net_lookup_free(res);
    // The word holds the address in network order, as every address record
    // of the platform does.
    r->addr = ntohl(a.s_addr);
    vm_hle_write32((uint32_t)out, r->addr);
    printf("[cellNet] Resolved %s -> 0x%08X\n", name, r->addr);
    return CELL_OK;
}

uint64_t cellNetResolverPollDNS(uint64_t id, uint64_t status, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                uint64_t) {
    net_resolver_slot* r = resolver(id);
    if (!r) return cell_plain_code(CELL_NET_CTL_ERROR_HANDLER_MAX);
    // Writes 0 once a lookup has run and 1 before that, so a resolver that was created but never
    // started keeps reporting 1.
    if ((uint32_t)status) vm_hle_write32((uint32_t)status, r->done ? 0 : 1);
    return CELL_OK;
}
