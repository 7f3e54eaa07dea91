// The guest's socket numbers against the host's, and the name lookups.
#include "runtime/hle/net/net_host.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>

namespace {

// Translates socket errors, options and message flags between the guest's numbers and the host's
// by scanning one constant table, and routes name lookups through a replaceable resolver. Each row
// carries a kind, and a translator looks only at rows of its own kind, so the error and flag rows
// serve both directions. The current resolver is an atomic pointer that starts at the host's
// getaddrinfo and is read again on each lookup and each release.
enum net_kind : uint8_t { NET_ERROR, NET_OPTION, NET_FLAG };

// One row per name: the guest's number (level and option for options) and
// the host's. The errors are the ones the guest may see of a host call.
struct net_row {
    // Needed in the match because guest numbers repeat between kinds: 32 is EPIPE as an error and
    // SO_BROADCAST (0x20) as an option.
    net_kind kind;
    const char* name;
    int32_t guest_level;
    int32_t guest;
    int host_level;
    int host;
};

constexpr int32_t GUEST_SOL_SOCKET = 0xFFFF;

const net_row k_rows[] = {
    {NET_ERROR, "EBADF", 0, 9, 0, EBADF},
    {NET_ERROR, "ENOMEM", 0, 12, 0, ENOMEM},
    {NET_ERROR, "EPIPE", 0, 32, 0, EPIPE},
    {NET_ERROR, "EWOULDBLOCK", 0, 35, 0, EWOULDBLOCK},
    {NET_ERROR, "EINPROGRESS", 0, 36, 0, EINPROGRESS},
    {NET_ERROR, "EALREADY", 0, 37, 0, EALREADY},
    {NET_ERROR, "ENOTSOCK", 0, 38, 0, ENOTSOCK},
    {NET_ERROR, "EMSGSIZE", 0, 40, 0, EMSGSIZE},
    {NET_ERROR, "EADDRINUSE", 0, 48, 0, EADDRINUSE},
    {NET_ERROR, "EADDRNOTAVAIL", 0, 49, 0, EADDRNOTAVAIL},
    {NET_ERROR, "ENETUNREACH", 0, 51, 0, ENETUNREACH},
    {NET_ERROR, "ECONNABORTED", 0, 53, 0, ECONNABORTED},
    {NET_ERROR, "ECONNRESET", 0, 54, 0, ECONNRESET},
    {NET_ERROR, "EISCONN", 0, 56, 0, EISCONN},
    {NET_ERROR, "ENOTCONN", 0, 57, 0, ENOTCONN},
    {NET_ERROR, "ETIMEDOUT", 0, 60, 0, ETIMEDOUT},
    {NET_ERROR, "ECONNREFUSED", 0, 61, 0, ECONNREFUSED},
    {NET_ERROR, "EHOSTUNREACH", 0, 65, 0, EHOSTUNREACH},
    {NET_OPTION, "SO_REUSEADDR", GUEST_SOL_SOCKET, 0x4, SOL_SOCKET, SO_REUSEADDR},
    {NET_OPTION, "SO_KEEPALIVE", GUEST_SOL_SOCKET, 0x8, SOL_SOCKET, SO_KEEPALIVE},
    {NET_OPTION, "SO_BROADCAST", GUEST_SOL_SOCKET, 0x20, SOL_SOCKET, SO_BROADCAST},
    {NET_OPTION, "SO_LINGER", GUEST_SOL_SOCKET, 0x80, SOL_SOCKET, SO_LINGER},
    // The guest's reuse-port shares the port as reuse-address does.
    {NET_OPTION, "SO_REUSEPORT", GUEST_SOL_SOCKET, 0x200, SOL_SOCKET, SO_REUSEADDR},
    {NET_OPTION, "SO_SNDBUF", GUEST_SOL_SOCKET, 0x1001, SOL_SOCKET, SO_SNDBUF},
    {NET_OPTION, "SO_RCVBUF", GUEST_SOL_SOCKET, 0x1002, SOL_SOCKET, SO_RCVBUF},
    {NET_OPTION, "SO_SNDTIMEO", GUEST_SOL_SOCKET, 0x1005, SOL_SOCKET, SO_SNDTIMEO},
    {NET_OPTION, "SO_RCVTIMEO", GUEST_SOL_SOCKET, 0x1006, SOL_SOCKET, SO_RCVTIMEO},
    {NET_OPTION, "SO_ERROR", GUEST_SOL_SOCKET, 0x1007, SOL_SOCKET, SO_ERROR},
    {NET_OPTION, "SO_TYPE", GUEST_SOL_SOCKET, 0x1008, SOL_SOCKET, SO_TYPE},
    {NET_OPTION, "TCP_NODELAY", 6, 1, IPPROTO_TCP, TCP_NODELAY},
    {NET_FLAG, "MSG_PEEK", 0, 0x2, 0, MSG_PEEK},
    {NET_FLAG, "MSG_WAITALL", 0, 0x40, 0, MSG_WAITALL},
    {NET_FLAG, "MSG_DONTWAIT", 0, 0x80, 0, MSG_DONTWAIT},
};

int host_lookup(void*, const char* host, const char* service, const addrinfo* hints, addrinfo** out) {
    return getaddrinfo(host, service, hints, out);
}
void host_release(void*, addrinfo* list) { freeaddrinfo(list); }

const net_resolver k_host_resolver = {nullptr, host_lookup, host_release};
std::atomic<const net_resolver*> s_resolver{&k_host_resolver};

}  // namespace

int32_t net_guest_errno(int host_errno) {
    // The host's ECONNREFUSED comes back as 61; EINTR has no row and falls through to 22. On Linux
    // EAGAIN equals EWOULDBLOCK, so it becomes 35.
    for (const net_row& r : k_rows)
        if (r.kind == NET_ERROR && r.host == host_errno) return r.guest;
    return NET_EINVAL;
}

int net_host_errno(int32_t guest_errno) {
    for (const net_row& r : k_rows)
        if (r.kind == NET_ERROR && r.guest == guest_errno) return r.host;
    return -1;
}

bool net_host_option(int32_t guest_level, int32_t guest_option, int* level, int* option) {
    // Level and option must both match: option 1 is TCP_NODELAY at level 6 but has no row at level
    // 0xFFFF. On a miss the outputs are left unwritten.
    for (const net_row& r : k_rows)
        if (r.kind == NET_OPTION && r.guest_level == guest_level && r.guest == guest_option) {
            *level = r.host_level;
            *option = r.host;
            return true;
        }
    return false;
}

int net_host_flags(uint32_t guest_flags, uint32_t pass) {
    if (!(guest_flags & pass)) return 0;  // the common case of every receive
    int host = 0;
    // Only bits in both masks count: guest flags 0xC2 with pass 0x42 give MSG_PEEK | MSG_WAITALL,
    // and 0x80 is dropped.
    for (const net_row& r : k_rows)
        if (r.kind == NET_FLAG && (guest_flags & pass & (uint32_t)r.guest)) host |= r.host;
    return host;
}

uint32_t net_guest_flags(int host_flags) {
    // Host bits without a row are dropped, so MSG_TRUNC, for one, does not reach the guest.
    uint32_t guest = 0;
    for (const net_row& r : k_rows)
        if (r.kind == NET_FLAG && (host_flags & r.host)) guest |= (uint32_t)r.guest;
    return guest;
}

// The resolver object must stay alive while it is installed and while a lookup or release through
// it is still running.
void net_resolver_set(const net_resolver* r) { s_resolver.store(r ? r : &k_host_resolver); }

int net_lookup(const char* host, const char* service, const addrinfo* hints, addrinfo** out) {
    const net_resolver* r = s_resolver.load();
    return r->lookup(r->user, host, service, hints, out);
}

void net_lookup_free(addrinfo* list) {
    if (!list) return;
    // The list goes to the resolver installed now, not the one that made it, so a resolver should
    // be swapped only when no list is outstanding.
    const net_resolver* r = s_resolver.load();
    r->release(r->user, list);
}
