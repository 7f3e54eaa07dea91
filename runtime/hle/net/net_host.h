// What the network libraries share about the host: the one table that maps
// the guest's socket numbers (errors, option levels and names, message
// flags, numbered as BSD numbers them) to the host's constants by name, and
// the host's name lookups.
#pragma once

#include <netdb.h>

#include <cstdint>

// The guest's error numbers that the socket calls hand back.
enum : int32_t {
    NET_EBADF = 9,
    NET_ENOMEM = 12,
    NET_EFAULT = 14,
    NET_EINVAL = 22,
    NET_EWOULDBLOCK = 35,
    NET_EAFNOSUPPORT = 47,
    NET_ECONNREFUSED = 61,
};

// The guest number of a host error; 22 for one the guest has no number for.
int32_t net_guest_errno(int host_errno);
// The host's constant of a guest error number, -1 when there is none.
int net_host_errno(int32_t guest_errno);

// The host's level and option of a guest option; false when the table has
// no row for it.
bool net_host_option(int32_t guest_level, int32_t guest_option, int* level, int* option);
// The host's flags of the guest's message flags that pass to the host, of
// those in `pass` (a mask of guest flags).
int net_host_flags(uint32_t guest_flags, uint32_t pass);
// The guest's flags of host message flags (those the table names).
uint32_t net_guest_flags(int host_flags);

// Name lookups: the host's getaddrinfo, or the stand-in a test installs.
struct net_resolver {
    void* user;
    int (*lookup)(void* user, const char* host, const char* service, const addrinfo* hints, addrinfo** out);
    void (*release)(void* user, addrinfo* list);
};
// Installs a resolver (kept by pointer; null restores the host's).
void net_resolver_set(const net_resolver* r);
int net_lookup(const char* host, const char* service, const addrinfo* hints, addrinfo** out);
void net_lookup_free(addrinfo* list);
