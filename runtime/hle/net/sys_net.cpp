// The sys_net firmware library: guest sockets over host sockets (the plain
// rows always, the context rows of the library's own export names when
// PS3_NET_ONLINE is set), and the system library's offline stubs, which
// answer those names otherwise: sockets are numbered and never connect,
// every receive would block, poll and select report nothing ready after a
// short wait.
//
// A guest socket is an index 1..127 into s_sockets; the guest's numbers
// (errors, options, flags) are BSD's, translated through net_host.h. Every
// failure records its error number (the guest error word too, once it
// exists) and answers 0x80010200 | number.
#include "runtime/hle/net/sys_net.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "runtime/core/hle_registry.h"
#include "runtime/core/ps3_nid.h"
#include "runtime/core/switches.h"
#include "runtime/core/vm_access.h"
#include "runtime/hle/net/net_host.h"
#include "runtime/hle/net/np_psnr.h"
#include "runtime/hle/net/sceNp.h"
#include "runtime/lv2/sysPrxForUser.h"

namespace {

// Index 0 is never handed out, which leaves 127 usable sockets and lets table_take return 0 for a
// full table.
constexpr uint32_t NET_SOCKETS = 128;
// Sizes the stack arrays in run_poll, net_poll and net_select. Both callers refuse a larger
// request before run_poll is reached.
constexpr uint32_t NET_POLL_MAX = 64;
constexpr uint32_t NET_RELAYED_MAX = 8;
constexpr uint32_t NET_ERROR_BASE = 0x80010200u;
constexpr int32_t GUEST_SOL_SOCKET = 0xFFFF;

// Guest socket types.
enum : int32_t { GUEST_STREAM = 1, GUEST_DGRAM = 2, GUEST_P2P_DGRAM = 6, GUEST_P2P_STREAM = 10 };
// Guest flags: do not wait (emulated on blocking sockets); peek and wait
// for all pass to the host.
constexpr uint32_t GUEST_MSG_DONTWAIT = 0x80;
constexpr uint32_t GUEST_RECV_PASS = 0x2 | 0x40;

// The guest's poll bits are the host's.
static_assert(POLLIN == 0x1 && POLLPRI == 0x2 && POLLOUT == 0x4 && POLLERR == 0x8 && POLLHUP == 0x10 &&
              POLLNVAL == 0x20);
// Set by run_poll for a number that names no open socket; the host never sees such an entry.
constexpr uint16_t GUEST_POLL_INVALID = 0x20;

// One guest socket. Another thread may close it at any time, so in_use and, in net_close and
// net_recvfrom, fd go through atomic operations.
struct net_sock {
    // The host descriptor, or -1 for an entry that is closed or was never used. net_connect may
    // swap it while the guest's number stays the same.
    int fd;
    uint32_t in_use;
    // The guest's wish, remembered here because the do-not-wait flag needs emulation only when
    // this is 0.
    uint32_t nonblocking;
    uint32_t p2p;
    uint32_t stream;
    // In host order. Taken from the guest's record by net_bind, passed on to accepted sockets, and
    // reported as part of the address by a receive.
    uint16_t vport;
    uint32_t listening;
};

net_sock s_sockets[NET_SOCKETS];
// Guards taking and freeing entries (and the one reset).
std::mutex s_table_lock;
// Under the table lock: the receives in flight on each entry, and a host
// descriptor whose close waits for them to end (plus one; 0: none). Closing
// a descriptor another thread is receiving on could hand its number to a
// new socket under the receiver.
uint32_t s_receivers[NET_SOCKETS];
int s_late_close[NET_SOCKETS];
// Set once and not cleared, not even by net_finalize, so the table is filled only a single time.
bool s_net_initialized = false;

// The last failure's guest error number, one for the whole process and not one for each thread.
std::atomic<int32_t> s_errno{0};
// The addresses from here on are guest memory, 0 until guest_buffer allocates them on first use.
std::atomic<uint32_t> s_errno_ea{0};
std::atomic<uint32_t> s_h_errno_ea{0};
std::atomic<uint32_t> s_ntoa_ea{0};
std::atomic<uint32_t> s_hostent_ea{0};
// The guest number of the peer-to-peer datagram socket that p2p_send transmits through, or -1.
// net_bind claims it and net_close gives it up.
std::atomic<int> s_p2p_dgram{-1};
// Null until ps3_net_host_register stores one; until then guest_buffer yields 0 and the calls that
// need guest memory answer 0.
uint32_t (*s_alloc)(uint32_t, uint32_t) = nullptr;

// A stream connection delivered by np_psnr and waiting for a guest accept.
struct net_relayed {
    int fd;
    uint32_t ip;  // network order
    // In host order, unlike ip: net_accept passes it through htons when it builds the peer
    // address.
    uint16_t port;
};
// A queue with the oldest connection at index 0; only the first s_nrelayed entries are meaningful,
// and s_relayed_lock guards both.
net_relayed s_relayed[NET_RELAYED_MAX];
uint32_t s_nrelayed = 0;
std::mutex s_relayed_lock;

bool trace_on(void) {
    static ps3_switch s_sw;
    return ps3_switch_on(&s_sw, "PS3_NET_TRACE");
}

// The caller holds s_table_lock. Only the first call fills the table; a second fill would forget
// descriptors that are still open.
void table_reset_locked(void) {
    if (s_net_initialized) return;
    for (net_sock& e : s_sockets) e = {-1, 0, 0, 0, 0, 0, 0};
    s_net_initialized = true;
}

void table_reset(void) {
    std::lock_guard<std::mutex> lk(s_table_lock);
    table_reset_locked();
}

// Takes the first free entry from 1 upward for a host descriptor; 0 when
// the table is full.
int table_take(int fd, uint32_t p2p, uint32_t stream, uint16_t vport) {
    std::lock_guard<std::mutex> lk(s_table_lock);
    // Done here as well, so that an entry can be taken even if nothing has initialised the table
    // before.
    table_reset_locked();
    // An entry with a close still pending is passed over: its receiver count and late descriptor
    // are kept by index, and a new socket there would get mixed up with the old one.
    for (uint32_t i = 1; i < NET_SOCKETS; i++)
        if (!s_sockets[i].in_use && !s_late_close[i]) {
            // New sockets start out blocking and not listening, accepted ones included.
            s_sockets[i] = {fd, 1, 0, p2p, stream, vport, 0};
            return (int)i;
        }
    return 0;
}

// Maps a guest number to its entry, or null when it is out of range or not open. No lock is taken:
// the pointer stays valid because the table is static, but the socket may be closed right after,
// so a caller that blocks must look again.
net_sock* sock(int64_t d) {
    if (d < 1 || d >= (int64_t)NET_SOCKETS) return nullptr;
    net_sock* e = &s_sockets[d];
    // Pairs with the release store in net_close, so a thread that sees the entry free also sees
    // its descriptor gone.
    return __atomic_load_n(&e->in_use, __ATOMIC_ACQUIRE) ? e : nullptr;
}

// A guest buffer taken from the allocator once; 0 without an allocator.
uint32_t guest_buffer(std::atomic<uint32_t>* slot, uint32_t size) {
    // The usual case is answered without the lock. The second load under the lock keeps two racing
    // first callers from allocating twice.
    uint32_t ea = slot->load(std::memory_order_acquire);
    if (ea || !s_alloc) return ea;
    std::lock_guard<std::mutex> lk(s_table_lock);
    ea = slot->load(std::memory_order_relaxed);
    if (!ea) {
        // Runs with s_table_lock held, so the allocator must not come back into the socket table,
        // and no caller may hold that lock. A result of 0 is stored as it is, and the next call
        // tries again.
        ea = s_alloc(size, 16);
        slot->store(ea, std::memory_order_release);
    }
    return ea;
}

// Callers return this value directly, and test it with r < 0. Number 22 gives 0x80010216,
// sign-extended to a negative 64-bit result. It takes no lock, so net_close can use it while
// holding the table lock.
int64_t fail(int32_t e) {
    s_errno.store(e, std::memory_order_relaxed);
    // The guest's error word exists only after net_errno_loc has run; an earlier failure stays in
    // s_errno and is copied in then.
    if (uint32_t ea = s_errno_ea.load(std::memory_order_acquire)) vm_hle_write32(ea, (uint32_t)e);
    return (int64_t)(int32_t)(NET_ERROR_BASE | (uint32_t)e);
}

// Callers pass errno at once or from a saved copy, since a later host call or printf could
// overwrite it.
int64_t host_fail(int host_errno) { return fail(net_guest_errno(host_errno)); }

void set_host_nonblocking(int fd, bool on) {
    int fl = fcntl(fd, F_GETFL, 0);
    // Reads the flags before writing them so the descriptor's other flags survive; if the read
    // fails nothing is changed.
    if (fl >= 0) fcntl(fd, F_SETFL, on ? fl | O_NONBLOCK : fl & ~O_NONBLOCK);
}

// The host address of a guest address record (port and address pass
// unchanged: both are in network order there and here).
sockaddr_in host_addr(const uint8_t* rec) {
    // Only the port and address are read from the record; the family is fixed to IPv4 whatever the
    // guest wrote. memcpy is used because guest memory need not be aligned for the host types.
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    memcpy(&a.sin_port, rec + 2, 2);
    memcpy(&a.sin_addr, rec + 4, 4);
    return a;
}

// Bytes 8 and 9, big-endian. The record must be the full 16 bytes, which every caller has checked.
uint16_t rec_vport(const uint8_t* rec) { return (uint16_t)(rec[8] << 8 | rec[9]); }

void put_record(uint8_t* rec, const sockaddr_in& a, uint16_t vport) {
    // The BSD layout begins with a length byte (16) and a family byte (2). Bytes 10 to 15 stay
    // zero, and the finished record goes to the guest in one copy.
    uint8_t r[16] = {16, 2};
    memcpy(r + 2, &a.sin_port, 2);
    memcpy(r + 4, &a.sin_addr, 4);
    r[8] = (uint8_t)(vport >> 8);
    r[9] = (uint8_t)vport;
    memcpy(rec, r, sizeof r);
}

const char* dotted(const void* addr, char* buf) {
    const uint8_t* b = (const uint8_t*)addr;
    snprintf(buf, 16, "%u.%u.%u.%u", b[0], b[1], b[2], b[3]);
    return buf;
}

// The places an out address record and its length word name: null record
// when none was given; false when a given one leaves guest memory.
bool out_record(uint32_t rec_ea, uint32_t len_ea, uint8_t** rec) {
    *rec = nullptr;
    // Run before the host operation, so a bad address fails the call before a connection is
    // accepted or a datagram consumed.
    if (rec_ea && !(*rec = vm_host_range(rec_ea, 16))) return false;
    return !len_ea || vm_host_range(len_ea, 4);
}

// The address record bind and connect read: 0 with its bytes, or the error
// number of a missing one (22) or one that leaves guest memory (14).
int32_t in_record(uint32_t rec_ea, const uint8_t** rec) {
    if (!rec_ea) return NET_EINVAL;
    return (*rec = vm_host_range(rec_ea, 16)) ? 0 : NET_EFAULT;
}

void write_record(uint8_t* rec, uint32_t len_ea, const sockaddr_in& a, uint16_t vport) {
    if (rec) put_record(rec, a, vport);
    // The length word is always set to 16, whatever the guest had put there, and it is written
    // even when no record was asked for.
    if (len_ea) vm_hle_write32(len_ea, 16);
}

void trace_io(const char* op, int d, const sockaddr_in* a, ssize_t r, int host_errno) {
    // host_errno comes as an argument because errno itself may have changed by the time this
    // prints.
    if (!trace_on()) return;
    timeval tv;
    gettimeofday(&tv, nullptr);
    tm lt;
    localtime_r(&tv.tv_sec, &lt);
    char ip[16] = "-";
    unsigned port = 0;
    if (a) {
        dotted(&a->sin_addr, ip);
        port = ntohs(a->sin_port);
    }
    printf("[sys_net %02u:%02u:%02u.%03u] %s(%d) %s:%u -> %d (host error %d)\n", (unsigned)lt.tm_hour,
           (unsigned)lt.tm_min, (unsigned)lt.tm_sec, (unsigned)(tv.tv_usec / 1000), op, d, ip, port, (int)r,
           r < 0 ? host_errno : 0);
}

// The do-not-wait flag on a blocking socket: whether the host has the
// event ready now.
bool ready_now(int fd, short ev) {
    pollfd p = {fd, ev, 0};
    // An error or hang-up on the socket also makes the count positive. The real call then goes
    // ahead and reports that condition instead of a would-block.
    return poll(&p, 1, 0) > 0;
}

// The sender given to np_psnr, which sends its own datagrams through the guest's socket. ip holds
// four bytes in network order, port is in host order, and the result of the send is not reported.
void p2p_send(const void* data, uint32_t len, const uint8_t* ip, uint16_t port) {
    int d = s_p2p_dgram.load();
    // No peer-to-peer datagram socket is bound at the moment, so the datagram is dropped.
    if (d < 1) return;
    sockaddr_in to = {};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    memcpy(&to.sin_addr, ip, 4);
    sendto(s_sockets[d].fd, data, len, MSG_NOSIGNAL, (const sockaddr*)&to, sizeof to);
}

// The sink given to np_psnr by net_listen. It takes ownership of fd, which passes to the queue and
// then to the accepting socket.
void relayed_stream(int fd, const uint8_t* ip, uint16_t port) {
    std::lock_guard<std::mutex> lk(s_relayed_lock);
    // With eight connections already waiting the new one is closed, as nothing else holds its
    // descriptor. A negative fd has nothing to close.
    if (s_nrelayed >= NET_RELAYED_MAX) {
        if (fd >= 0) close(fd);
        return;
    }
    net_relayed& r = s_relayed[s_nrelayed++];
    r.fd = fd;
    memcpy(&r.ip, ip, 4);
    r.port = port;
}

bool relayed_waiting(void) {
    std::lock_guard<std::mutex> lk(s_relayed_lock);
    return s_nrelayed > 0;
}

bool relayed_take(net_relayed* out) {
    std::lock_guard<std::mutex> lk(s_relayed_lock);
    if (!s_nrelayed) return false;
    *out = s_relayed[0];
    // Shifting the rest down keeps arrival order; the caller now owns the descriptor it was given.
    memmove(s_relayed, s_relayed + 1, (s_nrelayed - 1) * sizeof s_relayed[0]);
    s_nrelayed--;
    return true;
}

// Relayed connections are only of interest to a socket that is peer-to-peer, a stream and
// listening, all three.
bool listens_p2p_stream(const net_sock* e) { return e->p2p && e->stream && e->listening; }

int64_t be_s64(const uint8_t* p) {
    uint64_t v = 0;
    for (int i = 0; i < 8; i++) v = v << 8 | p[i];
    return (int64_t)v;
}

uint32_t be_u32(const uint8_t* p) { return (uint32_t)p[0] << 24 | p[1] << 16 | p[2] << 8 | p[3]; }

}  // namespace

// ---- the socket calls ---------------------------------------------------------

static int64_t net_socket(int64_t family, int64_t type, int64_t protocol) {
    table_reset();
    int host_type;
    uint32_t p2p = 0, stream = 0;
    int proto = (int)protocol;
    switch ((int32_t)type) {
    case GUEST_STREAM: host_type = SOCK_STREAM, stream = 1; break;
    case GUEST_DGRAM: host_type = SOCK_DGRAM; break;
    // The peer-to-peer kinds are ordinary host datagram and stream sockets; the p2p flag makes the
    // later calls treat them differently. The guest's protocol number is replaced by 0, the host's
    // default for the type.
    case GUEST_P2P_DGRAM: host_type = SOCK_DGRAM, p2p = 1, proto = 0; break;
    case GUEST_P2P_STREAM: host_type = SOCK_STREAM, p2p = 1, stream = 1, proto = 0; break;
    default: return fail(NET_EINVAL);
    }
    // Only IPv4 is accepted, and the family number needs no translation, as it is 2 on both sides.
    if ((int32_t)family != AF_INET) return fail(NET_EINVAL);
    int fd = ::socket(AF_INET, host_type | SOCK_CLOEXEC, proto);
    if (fd < 0) return host_fail(errno);
    int d = table_take(fd, p2p, stream, 0);
    if (!d) {
        // The table had no room, and the descriptor is not recorded anywhere, so it must be closed
        // here.
        close(fd);
        return fail(NET_ENOMEM);
    }
    printf("[sys_net] socket(%d, %d, %d) -> %d\n", (int)family, (int)type, (int)protocol, d);
    return d;
}

static int64_t net_close(int64_t d) {
    // Held to the end, so no receive can count itself in between the look at s_receivers and the
    // close below.
    std::lock_guard<std::mutex> lk(s_table_lock);
    net_sock* e = sock(d);
    if (!e) return fail(NET_EBADF);
    // np_psnr loses its sender before the descriptor goes away, so it is not left with a socket
    // that is closed.
    if (s_p2p_dgram.load() == (int)d) {
        s_p2p_dgram.store(-1);
        np_psnr_set_p2p_sender(nullptr);
    }
    // The entry is free before the shutdown: the receive it wakes finds it
    // so. The other fields stay for a receive that is still returning; the
    // next socket of the entry (taken under the table lock, after this
    // close) sets them all.
    const int fd = e->fd;
    __atomic_store_n(&e->fd, -1, __ATOMIC_RELAXED);
    __atomic_store_n(&e->in_use, 0, __ATOMIC_RELEASE);
    // A host close leaves a thread blocked receiving or accepting on the
    // socket where it is; shutting its receiving side first wakes it (also
    // on an unconnected datagram socket) and tells the peer nothing, so a
    // close with linger 0 still resets the connection.
    shutdown(fd, SHUT_RD);
    // A receive is still using the descriptor, so closing it is left to the last receiving object
    // that ends. One is added so that 0 can mean that nothing is pending.
    if (s_receivers[d])
        s_late_close[d] = fd + 1;
    else
        close(fd);
    return 0;
}

static int64_t net_bind(int64_t d, uint32_t rec_ea) {
    net_sock* e = sock(d);
    if (!e) return fail(NET_EBADF);
    const uint8_t* rec;
    if (int32_t err = in_record(rec_ea, &rec)) return fail(err);
    sockaddr_in a = host_addr(rec);
    // Peer-to-peer sockets share one host port. The guest's address and port are replaced by any
    // address and that port, and the guest's own choice lives on in vport.
    if (e->p2p) {
        e->vport = rec_vport(rec);
        a.sin_port = htons(np_psnr_p2p_port());
        a.sin_addr.s_addr = htonl(INADDR_ANY);
        if (e->stream) {
            // Without these a second stream socket could not bind the shared port while another
            // one holds it.
            int one = 1;
            setsockopt(e->fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
            setsockopt(e->fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
        }
    }
    int r = ::bind(e->fd, (const sockaddr*)&a, sizeof a);
    if (r < 0 && e->p2p && e->stream) {
        // If the shared port still cannot be had, a stream takes whatever free port the host
        // picks. A datagram socket has no such fallback and the bind fails.
        a.sin_port = 0;
        r = ::bind(e->fd, (const sockaddr*)&a, sizeof a);
    }
    if (r < 0) return host_fail(errno);
    char ip[16];
    printf("[sys_net] bind(%d, %s:%u%s)\n", (int)d, dotted(&a.sin_addr, ip), ntohs(a.sin_port),
           e->p2p ? ", p2p" : "");
    if (e->p2p && !e->stream) {
        int none = -1;
        // The first peer-to-peer datagram socket bound becomes np_psnr's sender. A later one finds
        // the place taken and changes nothing until the first is closed.
        if (s_p2p_dgram.compare_exchange_strong(none, (int)d)) np_psnr_set_p2p_sender(p2p_send);
    }
    return 0;
}

static int64_t net_listen(int64_t d, int64_t backlog) {
    net_sock* e = sock(d);
    if (!e) return fail(NET_EBADF);
    if (::listen(e->fd, (int)backlog) < 0) return host_fail(errno);
    // Set only after the host agreed, since net_accept and run_poll take relayed connections on
    // the strength of this flag.
    e->listening = 1;
    // From now on np_psnr can hand over connections it made itself. Listening again just registers
    // the same function.
    if (e->p2p) np_psnr_set_stream_sink(relayed_stream);
    printf("[sys_net] listen(%d)\n", (int)d);
    return 0;
}

static int64_t net_accept(int64_t d, uint32_t rec_ea, uint32_t len_ea) {
    net_sock* e = sock(d);
    if (!e) return fail(NET_EBADF);
    uint8_t* rec;
    if (!out_record(rec_ea, len_ea, &rec)) return fail(NET_EFAULT);
    // A relayed connection arrives in the queue and not on the host descriptor, so a blocking host
    // accept would miss it. The wait therefore runs in slices of 100 ms and looks at the queue
    // before each one.
    if (e->p2p && e->stream && !e->nonblocking) {
        for (;;) {
            if (e->listening && relayed_waiting()) break;
            pollfd p = {e->fd, POLLIN, 0};
            int r = poll(&p, 1, 100);
            // The guest may have closed the socket from another thread during the slice.
            if (!__atomic_load_n(&e->in_use, __ATOMIC_ACQUIRE)) return fail(NET_EBADF);
            // Either a host connection is ready or poll failed; the host accept below picks up the
            // one or reports the other. Only 0, a slice that ran out, goes round again.
            if (r != 0) break;
        }
    }
    sockaddr_in peer = {};
    int fd = -1;
    net_relayed q;
    // Queued connections are preferred over host ones. The loop goes on past dead entries until it
    // finds a live one or the queue is empty.
    while (listens_p2p_stream(e) && relayed_take(&q)) {
        if (q.fd < 0) continue;  // a dead entry: the host accept serves
        fd = q.fd;
        set_host_nonblocking(fd, e->nonblocking != 0);
        peer.sin_family = AF_INET;
        peer.sin_port = htons(q.port);
        memcpy(&peer.sin_addr, &q.ip, 4);
        break;
    }
    // Nothing usable was queued. On a non-blocking socket this returns at once, and the host's
    // would-block error goes back to the guest.
    if (fd < 0) {
        socklen_t pl = sizeof peer;
        fd = ::accept4(e->fd, (sockaddr*)&peer, &pl, SOCK_CLOEXEC);
        if (fd < 0) return host_fail(errno);
    }
    // The new socket inherits the listener's peer-to-peer mark and vport and is always a stream.
    int nd = table_take(fd, e->p2p, 1, e->vport);
    if (!nd) {
        close(fd);
        return fail(NET_ENOMEM);
    }
    if (trace_on()) printf("[sys_net] accept(%d) -> %d\n", (int)d, nd);
    // For a peer-to-peer socket the peer's port is also written as the record's vport; other
    // sockets get 0 there.
    write_record(rec, len_ea, peer, e->p2p ? ntohs(peer.sin_port) : 0);
    return nd;
}

static int64_t net_connect(int64_t d, uint32_t rec_ea) {
    net_sock* e = sock(d);
    if (!e) return fail(NET_EBADF);
    const uint8_t* rec;
    if (int32_t err = in_record(rec_ea, &rec)) return fail(err);
    sockaddr_in a = host_addr(rec);
    const bool p2p_stream = e->p2p && e->stream;
    // A non-zero vport in the record replaces the port: port 1000 with vport 2000 connects to
    // 2000, and with vport 0 to 1000.
    if (p2p_stream && rec_vport(rec)) a.sin_port = htons(rec_vport(rec));
    char ip[16];
    printf("[sys_net] connect(%d, %s:%u)\n", (int)d, dotted(&a.sin_addr, ip), ntohs(a.sin_port));
    if (p2p_stream) {
        // Three outcomes: -1 refuses the connection, a descriptor is a finished connection, and
        // any other negative value falls through to the direct connect below.
        int fd = np_psnr_stream_connect((const uint8_t*)&a.sin_addr, ntohs(a.sin_port));
        if (fd == -1) return fail(NET_ECONNREFUSED);
        if (fd >= 0) {
            close(e->fd);
            // The connected descriptor takes the place of the one net_socket made, so the guest
            // goes on using the same number.
            e->fd = fd;
            // The new descriptor does not know the mode the guest chose earlier, so it is applied
            // again.
            set_host_nonblocking(fd, e->nonblocking != 0);
            return 0;
        }
    }
    if (::connect(e->fd, (const sockaddr*)&a, sizeof a) < 0) {
        // Saved because host_fail and printf may both change errno before the trace line uses it.
        int err = errno;
        int64_t r = host_fail(err);
        if (trace_on()) printf("[sys_net] connect(%d) failed, errno %d\n", (int)d, net_guest_errno(err));
        return r;
    }
    return 0;
}

static int64_t net_shutdown(int64_t d, int64_t how) {
    net_sock* e = sock(d);
    if (!e) return fail(NET_EBADF);
    // The how values 0, 1 and 2 mean receive, send and both on either side, so they pass
    // unchanged.
    if (::shutdown(e->fd, (int)how) < 0) return host_fail(errno);
    return 0;
}

namespace {

// A guest data buffer: null for address 0 (passed on to the host as it is);
// false when a given one leaves guest memory.
bool data_range(uint32_t ea, uint32_t len, uint8_t** p) {
    *p = nullptr;
    // A length of 0 is checked as one byte, so an empty buffer at a real address still gives a
    // usable pointer.
    return !ea || (*p = vm_host_range(ea, len ? len : 1)) != nullptr;
}

}  // namespace

static int64_t net_sendto(int64_t d, uint32_t buf, uint32_t len, uint32_t flags, uint32_t rec_ea, const char* op) {
    net_sock* e = sock(d);
    if (!e) return fail(NET_EBADF);
    uint8_t* p;
    if (!data_range(buf, len, &p)) return fail(NET_EFAULT);
    const uint8_t* rec = nullptr;
    if (rec_ea && !(rec = vm_host_range(rec_ea, 16))) return fail(NET_EFAULT);
    // The wait is avoided by asking first. A non-blocking socket needs no question, as the host
    // call itself returns would-block.
    if ((flags & GUEST_MSG_DONTWAIT) && !e->nonblocking && !ready_now(e->fd, POLLOUT))
        return fail(NET_EWOULDBLOCK);
    ssize_t r;
    sockaddr_in a;
    if (rec) {
        a = host_addr(rec);
        // np_psnr may carry the datagram itself. A true answer means that nothing is left for the
        // host socket, and the guest is told that all len bytes were sent.
        if (e->p2p && np_psnr_p2p_route(p, len, (const uint8_t*)&a.sin_addr, ntohs(a.sin_port))) return len;
        // MSG_NOSIGNAL turns a write to a closed connection into an error return; otherwise the
        // host would raise SIGPIPE, which ends the process by default. None of the guest's own
        // flags reach the host.
        r = ::sendto(e->fd, p, len, MSG_NOSIGNAL, (const sockaddr*)&a, sizeof a);
    } else {
        r = ::send(e->fd, p, len, MSG_NOSIGNAL);
    }
    // Kept before trace_io, whose time and print calls could replace it.
    int err = errno;
    trace_io(op, (int)d, rec ? &a : nullptr, r, err);
    return r < 0 ? host_fail(err) : (int64_t)r;
}

// A receive in flight on an entry, from its start to its end; a close
// meanwhile leaves the host descriptor to the last receive's end.
struct receiving {
    int64_t d;
    // d indexes s_receivers unchecked, so it must already have passed sock().
    explicit receiving(int64_t d_) : d(d_) {
        std::lock_guard<std::mutex> lk(s_table_lock);
        s_receivers[d]++;
    }
    ~receiving() {
        std::lock_guard<std::mutex> lk(s_table_lock);
        // Only the last receive to leave does the postponed close. Clearing the mark afterwards
        // lets table_take use the entry again, and both happen under the lock.
        if (--s_receivers[d] == 0 && s_late_close[d]) {
            close(s_late_close[d] - 1);
            s_late_close[d] = 0;
        }
    }
    receiving(const receiving&) = delete;
    receiving& operator=(const receiving&) = delete;
};

static int64_t net_recvfrom(int64_t d, uint32_t buf, uint32_t size, uint32_t flags, uint32_t rec_ea, uint32_t len_ea,
                     bool from_call) {
    if (!sock(d)) return fail(NET_EBADF);
    // Its destructor runs on every return below, so no exit can leave the count raised.
    receiving in_flight(d);
    // Looked at again once counted in: a close before that closed it.
    net_sock* e = sock(d);
    if (!e) return fail(NET_EBADF);
    uint8_t* p;
    if (!data_range(buf, size, &p)) return fail(NET_EFAULT);
    uint8_t* rec;
    if (!out_record(rec_ea, len_ea, &rec)) return fail(NET_EFAULT);
    const int host_flags = net_host_flags(flags, GUEST_RECV_PASS);
    // Only recvfrom on a peer-to-peer socket is filtered; a plain recv hands over what arrived.
    const bool filtered = e->p2p && from_call;
    const char* op = from_call ? "recvfrom" : "recv";
    sockaddr_in from;
    ssize_t r;
    // Copied before the wait because net_close sets the entry's descriptor to -1. The copy stays
    // open for as long as this receive is counted.
    const int fd = __atomic_load_n(&e->fd, __ATOMIC_RELAXED);
    const bool nonblocking = e->nonblocking;
    const uint16_t vport = e->p2p ? e->vport : 0;
    for (;;) {
        // Asked on each turn: after a datagram has been filtered out, the next host receive could
        // block although the first did not.
        if ((flags & GUEST_MSG_DONTWAIT) && !nonblocking && !ready_now(fd, POLLIN)) return fail(NET_EWOULDBLOCK);
        from = {};
        socklen_t fl = sizeof from;
        r = ::recvfrom(fd, p, size, host_flags, (sockaddr*)&from, &fl);
        // Closed while it waited: the socket is gone, whatever the host said.
        if (!__atomic_load_n(&e->in_use, __ATOMIC_ACQUIRE)) return fail(NET_EBADF);
        if (r < 0) return host_fail(errno);
        if (filtered && r >= 1) {
            uint32_t n = (uint32_t)r;
            uint16_t port = ntohs(from.sin_port);
            // A true answer means np_psnr kept the datagram for itself, so the guest must not see
            // it and the loop waits for another. Otherwise the length, address and port may have
            // been rewritten in place and are carried back into r and from.
            if (np_psnr_p2p_filter(p, &n, (uint8_t*)&from.sin_addr, &port)) continue;
            r = n;
            from.sin_port = htons(port);
        }
        break;
    }
    trace_io(op, (int)d, from_call ? &from : nullptr, r, 0);
    write_record(rec, len_ea, from, vport);
    return r;
}

static int64_t net_setsockopt(int64_t d, int64_t level, int64_t option, uint32_t val, uint32_t len) {
    net_sock* e = sock(d);
    if (!e) return fail(NET_EBADF);
    const int32_t lv = (int32_t)level, opt = (int32_t)option;
    // The value's bytes as the option reads them (16 for a time value, 8
    // for linger, 4 otherwise); a value address of 0 reads as zero.
    uint8_t raw[16] = {};
    // Sizes round down to what an option can use: 12 reads 8 bytes and 2 reads none, leaving the
    // value zero. Only the bytes that are read have to lie in guest memory.
    const uint32_t want = len >= 16 ? 16 : len >= 8 ? 8 : len >= 4 ? 4 : 0;
    if (val && want) {
        const uint8_t* p = vm_host_range(val, want);
        if (!p) return fail(NET_EFAULT);
        memcpy(raw, p, want);
    }
    const int v = (int)be_u32(raw);
    int hl, ho, r = 0;
    if (lv == GUEST_SOL_SOCKET) {
        switch (opt) {
        case 0x4: case 0x8: case 0x20: case 0x200: case 0x1001: case 0x1002:
            // The integer options: level and name are translated, and the value has already been
            // turned from big-endian into a host int.
            net_host_option(lv, opt, &hl, &ho);
            r = setsockopt(e->fd, hl, ho, &v, sizeof v);
            break;
        case 0x80: {
            // Two big-endian words, on/off and seconds, each cut to its low 16 bits. If the guest
            // passed fewer than 8 bytes the seconds are 0.
            linger lg = {(int)(be_u32(raw) & 0xFFFF), (int)(be_u32(raw + 4) & 0xFFFF)};
            r = setsockopt(e->fd, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
            break;
        }
        case 0x1005: case 0x1006: {
            timeval tv;
            // Two forms of time are accepted. Sixteen bytes are 64-bit seconds and microseconds; a
            // shorter value is a count of milliseconds, so 1500 becomes 1 second and 500000
            // microseconds.
            if (len >= 16) {
                tv.tv_sec = (time_t)be_s64(raw);
                tv.tv_usec = (suseconds_t)be_s64(raw + 8);
            } else {
                tv.tv_sec = (time_t)((uint32_t)v / 1000);
                tv.tv_usec = (suseconds_t)((uint32_t)v % 1000 * 1000);
            }
            net_host_option(lv, opt, &hl, &ho);
            r = setsockopt(e->fd, hl, ho, &tv, sizeof tv);
            break;
        }
        case 0x1100:
            // The mode is both remembered and applied to the descriptor, since accept, send,
            // receive and connect consult the remembered one.
            e->nonblocking = v != 0;
            set_host_nonblocking(e->fd, v != 0);
            break;
        // Accepted without effect; like the unknown options that are only logged, these leave r at
        // 0 and report success.
        case 0x1101: case 0x1102: break;
        default: printf("[sys_net] setsockopt(%d, SOL_SOCKET, 0x%X) ignored\n", (int)d, (unsigned)opt);
        }
    } else if (lv == 6 && opt == 1) {
        net_host_option(lv, opt, &hl, &ho);
        r = setsockopt(e->fd, hl, ho, &v, sizeof v);
    } else {
        printf("[sys_net] setsockopt(%d, level %d, 0x%X) ignored\n", (int)d, (int)lv, (unsigned)opt);
    }
    return r < 0 ? host_fail(errno) : 0;
}

static int64_t net_getsockopt(int64_t d, int64_t level, int64_t option, uint32_t val, uint32_t len_ea) {
    net_sock* e = sock(d);
    if (!e) return fail(NET_EBADF);
    if ((val && !vm_host_range(val, 4)) || (len_ea && !vm_host_range(len_ea, 4))) return fail(NET_EFAULT);
    // An option or level not handled below reads as 0 and still succeeds.
    uint32_t v = 0;
    if ((int32_t)level == GUEST_SOL_SOCKET) {
        const int32_t opt = (int32_t)option;
        int hl, ho, hv = 0;
        socklen_t hs = sizeof hv;
        if (opt == 0x1001 || opt == 0x1002 || opt == 0x1007 || opt == 0x1008) {
            net_host_option(GUEST_SOL_SOCKET, opt, &hl, &ho);
            if (getsockopt(e->fd, hl, ho, &hv, &hs) < 0) return host_fail(errno);
            v = (uint32_t)hv;
            // This option's value is itself a host error number and needs translating like any
            // other; 0 means no error and is left alone.
            if (opt == 0x1007 && hv) v = (uint32_t)net_guest_errno(hv);
            // Back to the guest's type numbers. A peer-to-peer socket reports the plain type, 1 or
            // 2, not 10 or 6.
            if (opt == 0x1008) v = hv == SOCK_STREAM ? 1 : 2;
        } else if (opt == 0x1100) {
            v = e->nonblocking;
        }
    }
    if (val) vm_hle_write32(val, v);
    // Every option is answered as one 32-bit word, so the length is always 4.
    if (len_ea) vm_hle_write32(len_ea, 4);
    return 0;
}

static int64_t net_sockname(int64_t d, uint32_t rec_ea, uint32_t len_ea, bool peer) {
    net_sock* e = sock(d);
    if (!e) return fail(NET_EBADF);
    uint8_t* rec;
    if (!out_record(rec_ea, len_ea, &rec)) return fail(NET_EFAULT);
    // The answer is the host's own view: a peer-to-peer socket reports the port it is really bound
    // to, with 0 as vport.
    sockaddr_in a = {};
    socklen_t al = sizeof a;
    int r = peer ? getpeername(e->fd, (sockaddr*)&a, &al) : getsockname(e->fd, (sockaddr*)&a, &al);
    if (r < 0) return host_fail(errno);
    write_record(rec, len_ea, a, 0);
    return 0;
}

// ---- polling ------------------------------------------------------------------

namespace {

// A host-order copy of a poll request. net_poll fills it from the guest's 8-byte records and
// net_select from its bit sets.
struct net_poll_entry {
    int32_t fd;
    uint16_t events;
    uint16_t revents;
};

// The shared poll of socketpoll and socketselect: the ready count, or a
// failure's code.
int64_t run_poll(net_poll_entry* ent, uint32_t n, int timeout_ms) {
    pollfd hp[NET_POLL_MAX];
    // Maps a place in the host array back to the request it came from. With request 1 closed,
    // request 2 sits in hp[1] and of[1] is 2.
    uint32_t of[NET_POLL_MAX];
    bool relayed[NET_POLL_MAX];
    uint32_t k = 0, invalid = 0, queued = 0;
    const bool waiting = relayed_waiting();
    for (uint32_t i = 0; i < n; i++) {
        ent[i].revents = 0;
        const net_sock* e = sock(ent[i].fd);
        if (!e) {
            ent[i].revents = GUEST_POLL_INVALID;
            invalid++;
            continue;
        }
        // The host cannot see connections waiting in the relay queue, so a listening peer-to-peer
        // stream asked for input is marked ready from the queue's state.
        relayed[k] = (ent[i].events & POLLIN) && listens_p2p_stream(e) && waiting;
        queued += relayed[k];
        hp[k] = {e->fd, (short)(ent[i].events & (POLLIN | POLLOUT)), 0};
        of[k++] = i;
    }
    // Something can already be reported, so the host is only asked for its present state and not
    // waited on.
    const int t = invalid || queued ? 0 : timeout_ms;
    if (!k) {
        if (t > 0) {
            timespec ts = {t / 1000, (long)(t % 1000) * 1000000L};
            // With no socket to watch, a positive timeout is still slept out in full; nanosleep
            // stores the remaining time, so a signal does not shorten it. A negative timeout
            // returns at once here.
            while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {}
        }
        return invalid;
    }
    if (poll(hp, k, t) < 0) return host_fail(errno);
    int64_t ready = invalid;
    for (uint32_t j = 0; j < k; j++) {
        // The mask 0x3D keeps 0x1, 0x4, 0x8, 0x10 and 0x20 and drops only POLLPRI (0x2).
        uint16_t rev = (uint16_t)(hp[j].revents & 0x3D);
        if (relayed[j]) rev |= POLLIN;
        ent[of[j]].revents = rev;
        // Counts sockets with something to report, not single bits, on top of the invalid entries
        // counted earlier.
        ready += rev != 0;
    }
    return ready;
}

}  // namespace

static int64_t net_poll(uint32_t fds, int64_t count, int64_t timeout_ms) {
    const int32_t n = (int32_t)count;
    // More than 64 entries would not fit the local array. A negative count passes and is treated
    // as no entries, which makes the call a plain sleep.
    if (n > (int32_t)NET_POLL_MAX || (n > 0 && !fds)) return fail(NET_EINVAL);
    const uint32_t m = n > 0 ? (uint32_t)n : 0;
    uint8_t* p = m ? vm_host_range(fds, 8ull * m) : nullptr;
    if (m && !p) return fail(NET_EFAULT);
    net_poll_entry ent[NET_POLL_MAX];
    for (uint32_t i = 0; i < m; i++) {
        // A record is the socket number at offset 0, the events at 4 and the results at 6, all
        // big-endian.
        ent[i].fd = (int32_t)be_u32(p + 8 * i);
        ent[i].events = (uint16_t)(p[8 * i + 4] << 8 | p[8 * i + 5]);
    }
    const int32_t t = (int32_t)timeout_ms;
    int64_t r = run_poll(ent, m, t < 0 ? -1 : t);
    // On a failure the guest's result fields are left as they were.
    if (r < 0) return r;
    for (uint32_t i = 0; i < m; i++) vm_hle_write16(fds + 8 * i + 6, ent[i].revents);
    return r;
}

static int64_t net_select(int64_t nfds, uint32_t rset, uint32_t wset, uint32_t eset, uint32_t tv_ea) {
    // A set is 128 bytes, or 1024 bits, so a larger limit would read beyond it.
    const int32_t n = (int32_t)nfds < 0 ? 0 : (int32_t)nfds > 1024 ? 1024 : (int32_t)nfds;
    const uint8_t* rs = rset ? vm_host_range(rset, 128) : nullptr;
    const uint8_t* ws = wset ? vm_host_range(wset, 128) : nullptr;
    const uint8_t* tv = tv_ea ? vm_host_range(tv_ea, 16) : nullptr;
    if ((rset && !rs) || (wset && !ws) || (eset && !vm_host_range(eset, 128)) || (tv_ea && !tv))
        return fail(NET_EFAULT);
    // Sets are arrays of big-endian 32-bit words counted from the lowest bit: descriptor 37 is bit
    // 5 of the word at offset 4. A set that was not given has no bits.
    auto bit = [](const uint8_t* set, int32_t fd) {
        return set && (be_u32(set + 4 * (fd / 32)) >> (fd % 32) & 1) != 0;
    };
    int timeout_ms = -1;
    if (tv) {
        const int64_t sec = be_s64(tv), usec = be_s64(tv + 8);
        // The longest wait an int of milliseconds can express, in microseconds. Seconds are
        // compared with it before the multiplication, so that cannot overflow.
        constexpr int64_t max_us = (int64_t)INT_MAX * 1000;
        int64_t us;
        if (sec < 0) us = 0;
        else if (sec > max_us / 1000000) us = max_us;
        else us = sec * 1000000 + (usec < 0 ? 0 : usec > max_us ? max_us : usec);
        if (us > max_us) us = max_us;
        // Rounded up, so a wait of 1 microsecond becomes 1 ms and not a poll that returns at once;
        // 1500 becomes 2 ms.
        timeout_ms = (int)((us + 999) / 1000);
    }
    net_poll_entry ent[NET_POLL_MAX];
    uint32_t m = 0;
    bool closed = false;
    for (int32_t fd = 0; fd < n; fd++) {
        // The third set takes no part in the wait; it is only checked and cleared.
        const uint16_t ev = (uint16_t)((bit(rs, fd) ? POLLIN : 0) | (bit(ws, fd) ? POLLOUT : 0));
        if (!ev) continue;
        // A 65th descriptor does not fit, and the call fails instead of watching only some of
        // them.
        if (m == NET_POLL_MAX) return fail(NET_EINVAL);
        closed |= sock(fd) == nullptr;
        ent[m++] = {fd, ev, 0};
    }
    // A descriptor that is not open can never become ready: answering it
    // at once with nothing set would make a waiting guest spin.
    if (closed) return fail(NET_EBADF);
    int64_t r = run_poll(ent, m, timeout_ms);
    if (r < 0) return r;
    uint32_t rw[32] = {}, ww[32] = {};
    int64_t bits = 0;
    for (uint32_t i = 0; i < m; i++) {
        const int32_t fd = ent[i].fd;
        // An error or hang-up counts as readable, because a receive would return at once in that
        // case too.
        if ((ent[i].events & POLLIN) && (ent[i].revents & (POLLIN | POLLERR | POLLHUP))) {
            rw[fd / 32] |= 1u << (fd % 32);
            // Set bits are counted, not sockets, so one that is ready both ways adds 2.
            bits++;
        }
        if ((ent[i].events & POLLOUT) && (ent[i].revents & (POLLOUT | POLLERR))) {
            ww[fd / 32] |= 1u << (fd % 32);
            bits++;
        }
    }
    // All 1024 bits are written, so bits the guest had set at or above nfds come back clear. This
    // happens only after a successful poll; a failure leaves the sets untouched.
    for (uint32_t w = 0; w < 32; w++) {
        if (rset) vm_hle_write32(rset + 4 * w, rw[w]);
        if (wset) vm_hle_write32(wset + 4 * w, ww[w]);
        if (eset) vm_hle_write32(eset + 4 * w, 0);
    }
    static std::atomic<int64_t> s_last{-1};
    if (trace_on()) {
        int64_t last = s_last.exchange(bits);
        // Prints while something is ready and once more when that ends, so a guest that polls in a
        // loop with nothing ready does not flood the log. The starting value of -1 lets the first
        // call through.
        if (bits || last) printf("[sys_net] socketselect(nfds %d, %u fds asked) -> %d ready\n", (int)n, m, (int)bits);
    }
    return bits;
}

// ---- addresses and names --------------------------------------------------------

namespace {

constexpr uint32_t NET_TEXT_MAX = 255;
// The structure and its lists take the first 64 bytes; the other 256 hold a name of 255 characters
// and its NUL.
constexpr uint32_t NET_HOSTENT_SIZE = 320;

// A guest text of at most NET_TEXT_MAX characters; false for address 0.
bool guest_text(uint32_t ea, char out[NET_TEXT_MAX + 1]) {
    if (!ea || !vm_host_range(ea, 1)) return false;
    np_guest_text(ea, NET_TEXT_MAX, out);
    return true;
}

}  // namespace

static int64_t net_inet_aton(uint32_t text, uint32_t out) {
    char s[NET_TEXT_MAX + 1];
    in_addr a;
    // This call answers 1 or 0 only and records no error number. The address is stored in network
    // order, and a null output just tests the text.
    if (!guest_text(text, s) || inet_pton(AF_INET, s, &a) != 1) return 0;
    if (out && !vm_copy_to_guest(out, &a, 4)) return 0;
    return 1;
}

static uint64_t net_inet_addr(uint32_t text) {
    char s[NET_TEXT_MAX + 1];
    in_addr a;
    if (!guest_text(text, s) || inet_pton(AF_INET, s, &a) != 1) return 0xFFFFFFFFu;
    return ntohl(a.s_addr);
}

static uint64_t net_inet_ntoa(uint32_t value) {
    // One buffer serves all calls, so each result is overwritten by the next.
    uint32_t ea = guest_buffer(&s_ntoa_ea, 16);
    if (!ea) return 0;
    char s[16];
    snprintf(s, sizeof s, "%u.%u.%u.%u", value >> 24, value >> 16 & 0xFF, value >> 8 & 0xFF, value & 0xFF);
    vm_copy_to_guest(ea, s, strlen(s) + 1);
    return ea;
}

static int64_t net_inet_pton(int64_t family, uint32_t text, uint32_t out) {
    if ((int32_t)family != AF_INET) {
        // Called for its side effect of recording the error; this function answers a plain -1
        // instead of the usual code.
        fail(NET_EAFNOSUPPORT);
        return -1;
    }
    char s[NET_TEXT_MAX + 1];
    if (!text || !out || !guest_text(text, s)) {
        fail(NET_EFAULT);
        return -1;
    }
    in_addr a;
    int r = inet_pton(AF_INET, s, &a);
    if (r == 1 && !vm_copy_to_guest(out, &a, 4)) {
        fail(NET_EFAULT);
        return -1;
    }
    // 1 for an address stored, or 0 for text that is not an address, which records no error.
    return r;
}

static uint64_t net_gethostbyname(uint32_t name) {
    char s[NET_TEXT_MAX + 1];
    if (!guest_text(name, s)) return 0;
    // Shared by all calls, so the guest must use or copy a result before the next lookup.
    const uint32_t b = guest_buffer(&s_hostent_ea, NET_HOSTENT_SIZE);
    if (!b) return 0;
    addrinfo hints = {};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    if (net_lookup(s, nullptr, &hints, &res) != 0 || !res) {
        net_lookup_free(res);
        printf("[sys_net] gethostbyname('%s') failed\n", s);
        // The host-error word is created here if needed, and 1 is the traditional HOST_NOT_FOUND.
        if (uint32_t h = guest_buffer(&s_h_errno_ea, 4)) vm_hle_write32(h, 1);
        return 0;
    }
    // Only the first address found is used, and it is copied out before the list is released.
    in_addr a = ((const sockaddr_in*)res->ai_addr)->sin_addr;
    net_lookup_free(res);
    // The zero fill also provides the empty alias list at offset 32, a single null word.
    vm_fill_guest(b, 0, NET_HOSTENT_SIZE);
    // Every pointer in the structure is a guest address into this same buffer. The name is at 64,
    // and the address list at 40 points to the 4 address bytes at 48 and ends with the null at 44.
    vm_hle_write32(b + 0, b + 64);
    vm_hle_write32(b + 4, b + 32);
    vm_hle_write32(b + 8, 2);
    vm_hle_write32(b + 12, 4);
    vm_hle_write32(b + 16, b + 40);
    vm_hle_write32(b + 40, b + 48);
    vm_hle_write32(b + 44, 0);
    vm_copy_to_guest(b + 48, &a, 4);
    vm_copy_to_guest(b + 64, s, strlen(s) + 1);
    char ip[16];
    printf("[sys_net] gethostbyname('%s') -> %s\n", s, dotted(&a, ip));
    return b;
}

static uint64_t net_errno_loc(void) {
    uint32_t ea = guest_buffer(&s_errno_ea, 4);
    // Written on every call, so the word is current even for failures that came before it was
    // allocated.
    if (ea) vm_hle_write32(ea, (uint32_t)s_errno.load(std::memory_order_relaxed));
    return ea;
}

static uint64_t net_h_errno_loc(void) { return guest_buffer(&s_h_errno_ea, 4); }

// Host-side access to the number that fail() stored last; successful calls do not reset it.
int32_t net_last_errno(void) { return s_errno.load(std::memory_order_relaxed); }

// ---- the network as a whole --------------------------------------------------------

static int64_t net_initialize(void) {
    table_reset();
    return 0;
}

static int64_t net_finalize(void) {
    // net_close takes the table lock itself for each socket, so it must not be held around this
    // loop. The table stays initialised and its numbers can be used again.
    for (uint32_t d = 1; d < NET_SOCKETS; d++)
        if (s_sockets[d].in_use) net_close(d);
    return 0;
}

// ---- the plain rows ----------------------------------------------------------------

#define NET_PLAIN(name) uint64_t name(uint64_t a, uint64_t b, uint64_t c, uint64_t d_, uint64_t e_, uint64_t f_, uint64_t, uint64_t)
#define NET_UNUSED (void)a, (void)b, (void)c, (void)d_, (void)e_, (void)f_

// In these rows the guest's 64-bit registers are cut to 32 bits: numbers become int32_t so that -1
// stays negative, and addresses and lengths uint32_t. Results are widened back with their sign, so
// error codes stay negative.
NET_PLAIN(sys_net_initialize_network_ex) { NET_UNUSED; return (uint64_t)net_initialize(); }
NET_PLAIN(sys_net_finalize_network) { NET_UNUSED; return (uint64_t)net_finalize(); }
NET_PLAIN(sys_net_bnet_socket) { NET_UNUSED; return (uint64_t)net_socket((int32_t)a, (int32_t)b, (int32_t)c); }
NET_PLAIN(sys_net_bnet_close) { NET_UNUSED; return (uint64_t)net_close((int32_t)a); }
NET_PLAIN(sys_net_bnet_bind) { NET_UNUSED; return (uint64_t)net_bind((int32_t)a, (uint32_t)b); }
NET_PLAIN(sys_net_bnet_listen) { NET_UNUSED; return (uint64_t)net_listen((int32_t)a, (int32_t)b); }
NET_PLAIN(sys_net_bnet_accept) { NET_UNUSED; return (uint64_t)net_accept((int32_t)a, (uint32_t)b, (uint32_t)c); }
NET_PLAIN(sys_net_bnet_connect) { NET_UNUSED; return (uint64_t)net_connect((int32_t)a, (uint32_t)b); }
NET_PLAIN(sys_net_bnet_shutdown) { NET_UNUSED; return (uint64_t)net_shutdown((int32_t)a, (int32_t)b); }
NET_PLAIN(sys_net_bnet_send) {
    NET_UNUSED;
    // A send is a sendto without an address record, which makes net_sendto use the connected form.
    return (uint64_t)net_sendto((int32_t)a, (uint32_t)b, (uint32_t)c, (uint32_t)d_, 0, "send");
}
NET_PLAIN(sys_net_bnet_sendto) {
    NET_UNUSED;
    return (uint64_t)net_sendto((int32_t)a, (uint32_t)b, (uint32_t)c, (uint32_t)d_, (uint32_t)e_, "sendto");
}
NET_PLAIN(sys_net_bnet_recv) {
    NET_UNUSED;
    // Passing false turns off the peer-to-peer filter, and no address is reported.
    return (uint64_t)net_recvfrom((int32_t)a, (uint32_t)b, (uint32_t)c, (uint32_t)d_, 0, 0, false);
}
NET_PLAIN(sys_net_bnet_recvfrom) {
    NET_UNUSED;
    return (uint64_t)net_recvfrom((int32_t)a, (uint32_t)b, (uint32_t)c, (uint32_t)d_, (uint32_t)e_, (uint32_t)f_,
                                  true);
}
NET_PLAIN(sys_net_bnet_setsockopt) {
    NET_UNUSED;
    return (uint64_t)net_setsockopt((int32_t)a, (int32_t)b, (int32_t)c, (uint32_t)d_, (uint32_t)e_);
}
NET_PLAIN(sys_net_bnet_getsockopt) {
    NET_UNUSED;
    return (uint64_t)net_getsockopt((int32_t)a, (int32_t)b, (int32_t)c, (uint32_t)d_, (uint32_t)e_);
}
NET_PLAIN(sys_net_bnet_getsockname) { NET_UNUSED; return (uint64_t)net_sockname((int32_t)a, (uint32_t)b, (uint32_t)c, false); }
NET_PLAIN(sys_net_bnet_getpeername) { NET_UNUSED; return (uint64_t)net_sockname((int32_t)a, (uint32_t)b, (uint32_t)c, true); }
NET_PLAIN(sys_net_bnet_poll) { NET_UNUSED; return (uint64_t)net_poll((uint32_t)a, (int32_t)b, (int32_t)c); }
NET_PLAIN(sys_net_bnet_select) {
    NET_UNUSED;
    return (uint64_t)net_select((int32_t)a, (uint32_t)b, (uint32_t)c, (uint32_t)d_, (uint32_t)e_);
}
NET_PLAIN(sys_net_bnet_inet_pton) { NET_UNUSED; return (uint64_t)net_inet_pton((int32_t)a, (uint32_t)b, (uint32_t)c); }
NET_PLAIN(sys_net_bnet_inet_aton) { NET_UNUSED; return (uint64_t)net_inet_aton((uint32_t)a, (uint32_t)b); }
NET_PLAIN(sys_net_bnet_inet_addr) { NET_UNUSED; return net_inet_addr((uint32_t)a); }
NET_PLAIN(sys_net_bnet_inet_ntoa) { NET_UNUSED; return net_inet_ntoa((uint32_t)a); }
NET_PLAIN(sys_net_bnet_gethostbyname) { NET_UNUSED; return net_gethostbyname((uint32_t)a); }
NET_PLAIN(sys_net_errno_loc) { NET_UNUSED; return net_errno_loc(); }

// ---- the context rows ----------------------------------------------------------------

namespace {

// A context row over the plain row of the same operation: r3 onward are its
// arguments, and the result (sign-extended where it is a count or a code) goes
// to r3 as the plain row hands it back.
#define NET_CTX(fn) [](ppu_context* ctx) { \
        uint64_t* g = ctx->gpr; \
        ctx->gpr[3] = fn(g[3], g[4], g[5], g[6], g[7], g[8], g[9], g[10]); \
    }

// For exports with nothing to do here: success is all the guest gets.
void net_zero_ctx(ppu_context* ctx) { ctx->gpr[3] = 0; }

struct net_ctx_row {
    const char* name;
    ps3_hle_ctx_fn fn;
};

// The lambdas capture nothing, so each converts to the plain function pointer that the row stores.
const net_ctx_row k_ctx_rows[] = {
    {"socket", NET_CTX(sys_net_bnet_socket)},
    {"socketclose", NET_CTX(sys_net_bnet_close)},
    {"bind", NET_CTX(sys_net_bnet_bind)},
    {"listen", NET_CTX(sys_net_bnet_listen)},
    {"accept", NET_CTX(sys_net_bnet_accept)},
    {"connect", NET_CTX(sys_net_bnet_connect)},
    {"shutdown", NET_CTX(sys_net_bnet_shutdown)},
    {"send", NET_CTX(sys_net_bnet_send)},
    {"sendto", NET_CTX(sys_net_bnet_sendto)},
    {"recv", NET_CTX(sys_net_bnet_recv)},
    {"recvfrom", NET_CTX(sys_net_bnet_recvfrom)},
    {"setsockopt", NET_CTX(sys_net_bnet_setsockopt)},
    {"getsockopt", NET_CTX(sys_net_bnet_getsockopt)},
    {"getsockname", NET_CTX(sys_net_bnet_getsockname)},
    {"getpeername", NET_CTX(sys_net_bnet_getpeername)},
    {"socketpoll", NET_CTX(sys_net_bnet_poll)},
    {"socketselect", NET_CTX(sys_net_bnet_select)},
    {"inet_aton", NET_CTX(sys_net_bnet_inet_aton)},
    {"inet_addr", NET_CTX(sys_net_bnet_inet_addr)},
    {"inet_ntoa", NET_CTX(sys_net_bnet_inet_ntoa)},
    {"inet_pton", NET_CTX(sys_net_bnet_inet_pton)},
    {"gethostbyname", NET_CTX(sys_net_bnet_gethostbyname)},
    {"_sys_net_errno_loc", NET_CTX(sys_net_errno_loc)},
    {"_sys_net_h_errno_loc", [](ppu_context* ctx) { ctx->gpr[3] = net_h_errno_loc(); }},
    {"sys_net_initialize_network_ex", NET_CTX(sys_net_initialize_network_ex)},
    {"sys_net_finalize_network", NET_CTX(sys_net_finalize_network)},
    {"sys_net_free_thread_context", net_zero_ctx},
    {"sys_net_abort_resolver", net_zero_ctx},
};

}  // namespace

void ps3_net_host_register(uint32_t (*alloc)(uint32_t size, uint32_t align)) {
    // Stored before the exports are registered, so no guest call can arrive while the allocator is
    // still missing.
    s_alloc = alloc;
    table_reset();
    const uint32_t n = sizeof k_ctx_rows / sizeof k_ctx_rows[0];
    // The guest's imports are matched by an id computed from the export name, so the names in the
    // table must be spelled exactly.
    for (const net_ctx_row& r : k_ctx_rows) ps3_hle_register_ctx(ps3_compute_nid(r.name), r.name, r.fn);
    printf("[sys_net] PS3_NET_ONLINE: host sockets registered (%u exports)\n", n);
}

// ---- offline stubs ----------------------------------------------------------

void (*g_sys_net_sleep_ms)(uint32_t) = nullptr;

namespace {

// The guest's number for would-block, the one error the offline calls report.
constexpr uint32_t k_ewouldblock = 35;
constexpr uint32_t k_poll_max = 64;

// The guest word of the network errno, taken on first use.
std::atomic<uint32_t> g_net_errno_ea{0};
// Offline socket numbers simply count up from 3; closing gives none back, and no offline call
// looks at them.
std::atomic<uint32_t> s_fd{3};

void sleep_ms(uint32_t ms) {
    // The hook takes over the waiting when one is installed; otherwise the host thread sleeps.
    if (g_sys_net_sleep_ms) g_sys_net_sleep_ms(ms);
    else usleep(ms * 1000u);
}

}  // namespace

void hle_net_errno_loc(ppu_context* ctx) {
    uint32_t ea = g_net_errno_ea.load(std::memory_order_acquire);
    if (!ea) {
        // Allocated before it is known whether this thread is first, because the exchange below
        // needs a finished address to install.
        uint32_t fresh = gcm_guest_alloc(16, 16);
        // A racing first call keeps the word the other thread installed.
        if (fresh && !g_net_errno_ea.compare_exchange_strong(ea, fresh, std::memory_order_acq_rel)) fresh = ea;
        ea = fresh ? fresh : ea;
    }
    // Set again on each call, so a guest that looks up its error after a failed receive always
    // finds would-block. With no memory the guest gets 0.
    if (ea) vm_hle_write32(ea, k_ewouldblock);
    ctx->gpr[3] = ea;
}

void hle_net_wouldblock(ppu_context* ctx) {
    // Until the guest has asked for the error word there is nowhere to write, and
    // hle_net_errno_loc fills it in when asked.
    if (uint32_t ea = g_net_errno_ea.load(std::memory_order_acquire)) vm_hle_write32(ea, k_ewouldblock);
    ctx->gpr[3] = ~0ull;
}

void hle_net_poll(ppu_context* ctx) {
    uint32_t fds = (uint32_t)ctx->gpr[3];
    int32_t count = (int32_t)ctx->gpr[4];
    int32_t t = (int32_t)ctx->gpr[5];
    // An endless wait becomes 10 ms and a long one at most 100 ms. Nothing will ever become ready,
    // so the guest gets control back soon but cannot spin; a timeout of 0 does not sleep.
    if (t < 0) t = 10;
    if (t > 100) t = 100;
    if (t) sleep_ms((uint32_t)t);
    if (fds && count > 0) {
        uint32_t n = (uint32_t)count < k_poll_max ? (uint32_t)count : k_poll_max;
        // Clears only the result field at offset 6 of each 8-byte record; the guest's number and
        // events stay for its next call.
        for (uint32_t i = 0; i < n; i++) vm_hle_write16(fds + 8 * i + 6, 0);
    }
    ctx->gpr[3] = 0;
}

void hle_net_select(ppu_context* ctx) {
    // Register 7 is the fifth argument, the address of the timeout; a null one means wait for ever
    // and is answered after 10 ms.
    uint32_t timeout = (uint32_t)ctx->gpr[7];
    if (!timeout) {
        sleep_ms(10);
    } else {
        int64_t sec = (int64_t)vm_read64(timeout), usec = (int64_t)vm_read64(timeout + 8), t = 0;
        // Seconds too large for 64-bit microseconds count as the longest wait and negative ones as
        // none.
        if (__builtin_mul_overflow(sec, (int64_t)1000000, &t) || __builtin_add_overflow(t, usec, &t))
            t = sec < 0 ? -1 : INT64_MAX;
        // 2 seconds are cut to 100000 microseconds and sleep 100 ms; 1 microsecond is rounded up
        // to 1 ms.
        if (t > 100000) t = 100000;
        if (t > 0) sleep_ms((uint32_t)((t + 999) / 1000));
    }
    // Registers 4 to 6 hold the read, write and exception sets. Each one given is cleared in full,
    // 32 words, to agree with the answer of 0 ready.
    for (int r = 4; r <= 6; r++) {
        uint32_t set = (uint32_t)ctx->gpr[r];
        if (!set) continue;
        for (uint32_t w = 0; w < 32; w++) vm_hle_write32(set + 4 * w, 0);
    }
    ctx->gpr[3] = 0;
}

void hle_net_zero(ppu_context* ctx) { ctx->gpr[3] = 0; }

void hle_net_socket(ppu_context* ctx) { ctx->gpr[3] = s_fd.fetch_add(1, std::memory_order_relaxed); }

// Register 5 is the length, so the guest is told that everything was sent although the data goes
// nowhere.
void hle_net_sendto(ppu_context* ctx) { ctx->gpr[3] = (uint32_t)ctx->gpr[5]; }

namespace {

// Calls that share an answer share a function: the three receives would block, and setup, bind,
// option and close calls succeed with 0. For the name lookup that same 0 is a null pointer,
// meaning no host was found.
const sysprx_row k_offline_rows[] = {
    {"_sys_net_errno_loc", "_sys_net_errno_loc", hle_net_errno_loc},
    {"sys_net_bnet_recvfrom", "recvfrom", hle_net_wouldblock},
    {"sys_net_bnet_recv", "recv", hle_net_wouldblock},
    {"sys_net_bnet_recvmsg", "recvmsg", hle_net_wouldblock},
    {"sys_net_bnet_poll", "socketpoll", hle_net_poll},
    {"sys_net_bnet_select", "socketselect", hle_net_select},
    {"netInitializeNetworkEx", "sys_net_initialize_network_ex", hle_net_zero},
    {"netSocket", "socket", hle_net_socket},
    {"netBind", "bind", hle_net_zero},
    {"netSetSockOpt", "setsockopt", hle_net_zero},
    {"netSendTo", "sendto", hle_net_sendto},
    {"netClose", "socketclose", hle_net_zero},
    {"netGetHostByName", "gethostbyname", hle_net_zero},
    {"netFinalizeNetwork", "sys_net_finalize_network", hle_net_zero},
    {"netFreethreadContext", "sys_net_free_thread_context", hle_net_zero},
};

}  // namespace

void sys_net_register_offline_rows(void) {
    sysprx_register_rows(k_offline_rows, sizeof k_offline_rows / sizeof k_offline_rows[0]);
}
