// Network control, the resolver and the libraries that only answer: the
// connection state and information, the network-start dialog's events,
// handler and resolver slots, HTTPS certificates, SSL numbers, RUDP
// contexts and silent voice chat.
#include "fresh_process.h"
#include "runtime/hle/net/cellNetCtl.h"

#include <gtest/gtest.h>
#include <netdb.h>

#include <cstring>
#include <string>

#include "guest_callback.h"
#include "kit.h"
#include "sysutil_kit.h"
#include "runtime/core/hle_registry.h"
#include "runtime/hle/net/net_host.h"
#include "runtime/lv2/lv2_syscalls.h"

// Calls the network entry points the way a guest does and judges each by its return code, the
// big-endian bytes left in guest memory and the log on standard output. The fixture swaps in a
// resolver that knows a single name, so lookups do not depend on the network. The libraries keep
// state from one call to the next, so the order within a test is part of what is tested: a call
// before Init, a second Init and one slot too many each have their own code. Dialog and voice chat
// events are queued and reach the guest callbacks at cellSysutilCheckCallback.
#define NET_ROW(name) uint64_t name(PS3_HLE_PARAMS);
NET_ROW(cellNetCtlInit)
NET_ROW(cellNetCtlTerm)
NET_ROW(cellNetCtlGetState)
NET_ROW(cellNetCtlGetInfo)
NET_ROW(cellNetCtlGetNatInfo)
NET_ROW(cellNetCtlAddHandler)
NET_ROW(cellNetCtlDelHandler)
NET_ROW(cellNetCtlNetStartDialogLoadAsync)
NET_ROW(cellNetCtlNetStartDialogUnloadAsync)
NET_ROW(cellNetInitialize)
NET_ROW(cellNetFinalize)
NET_ROW(cellNetResolverCreate)
NET_ROW(cellNetResolverDestroy)
NET_ROW(cellNetResolverStartAsynDNS)
NET_ROW(cellNetResolverPollDNS)
NET_ROW(cellHttpsInit)
NET_ROW(cellHttpsEnd)
NET_ROW(cellHttpsSetCACert)
NET_ROW(cellSslInit)
NET_ROW(cellSslEnd)
NET_ROW(cellSslCertGetSerialNumber)
NET_ROW(cellSslCertGetNotAfter)
NET_ROW(cellSslGetRandomNumber)
NET_ROW(cellRudpInit)
NET_ROW(cellRudpCreateContext)
NET_ROW(cellRudpConnect)
NET_ROW(cellRudpRecv)
NET_ROW(cellRudpGetState)
NET_ROW(cellSysutilAvc2LoadAsync)
NET_ROW(cellSysutilAvc2JoinChatRequest)
NET_ROW(cellSysutilAvc2IsMicAttached)
NET_ROW(cellSysutilRegisterCallback)
NET_ROW(cellSysutilCheckCallback)

namespace {

// Results go here and names go to TEXT, 0x1000 higher, so clearing a 256-byte information record
// at OUT cannot touch a host name.
constexpr uint32_t OUT = 0x01000000;
constexpr uint32_t TEXT = 0x01001000;
// Sixteen bytes below 0xE0000000: a longer write that starts here leaves guest memory and has to
// be refused.
constexpr uint32_t OUTSIDE = 0xDFFFFFF0;

// Fills the argument slots a test leaves out with 0, so an omitted pointer reaches the entry point
// as null.
uint64_t call(ps3_hle_fn fn, uint64_t a = 0, uint64_t b = 0, uint64_t c = 0, uint64_t d = 0) {
    return fn(a, b, c, d, 0, 0, 0, 0);
}

void put_text(uint32_t ea, const char* s) { kt::poke_bytes(ea, s, strlen(s) + 1); }

// Any name but localhost fails at once, which makes the failure path the same on every host. A
// list it does return comes from getaddrinfo and so has to go back through freeaddrinfo, which is
// why the two functions are installed as a pair.
int local_only(void*, const char* host, const char* service, const addrinfo* hints, addrinfo** out) {
    if (strcmp(host, "localhost") != 0) return EAI_NONAME;
    return getaddrinfo(host, service, hints, out);
}
void local_release(void*, addrinfo* list) { freeaddrinfo(list); }
const net_resolver k_local = {nullptr, local_only, local_release};

class NetCtl : public kt::GuestMemoryTest {
protected:
    void SetUp() override {
        lv2_install_core_hooks();
        net_resolver_set(&k_local);
    }
    // The code of Term is ignored because a test may never have called Init or may have called
    // Term itself. The capture keeps what it prints out of the test output.
    void TearDown() override {
        net_resolver_set(nullptr);
        kt::StdCapture quiet(1);
        call(cellNetCtlTerm);
        sysutil_kit::forget();
    }
};

// The empty text returns the 32-bit FNV offset basis unchanged. One letter runs one round: xor
// with 0x61, then multiply by 0x01000193, modulo 2^32.
TEST(NetCtlHash, FnvOneAOfKnownTexts) {
    EXPECT_EQ(netctl_fnv1a(""), 0x811C9DC5u);
    EXPECT_EQ(netctl_fnv1a("a"), 0xE40C292Cu);
    EXPECT_EQ(netctl_fnv1a("foobar"), 0xBF9CF968u);
}

TEST_F(NetCtl, OfflineStateAndTheInformationCodes) {
    EXPECT_EQ(call(cellNetCtlGetState, OUT), 0x80130101u) << "before Init";
    kt::StdCapture out(1);
    EXPECT_EQ(call(cellNetCtlInit), 0u);
    EXPECT_EQ(call(cellNetCtlInit), 0x80130102u);
    // A nonzero value first, so the 0 read back proves a write. Offline, GetState returns the same
    // code as before Init but still stores state 0.
    kt::poke32(OUT, 0xFFFF);
    EXPECT_EQ(call(cellNetCtlGetState, OUT), 0x80130101u);
    EXPECT_EQ(kt::peek32(OUT), 0u);
    EXPECT_EQ(call(cellNetCtlGetState, 0), 0x80130107u);
    EXPECT_NE(out.take().find("[cellNetCtl] GetState() -> error NOT_INITIALIZED (offline mode)\n"), std::string::npos);

    // Each row is an information code and the first bytes expected for it. The lengths are spelled
    // out because a std::string built from a bare literal would stop at the first NUL. Code 3, for
    // example, is the big-endian word 0x000005DC, 1500.
    const struct {
        int code;
        std::string bytes;
    } words[] = {{1, std::string(4, 0)},           {3, std::string("\0\0\x05\xDC", 4)}, {4, std::string(4, 0)},
                 {5, std::string("\0\0\0\x05", 4)}, {13, std::string(4, 0)},             {21, std::string(4, 0)},
                 {24, std::string("\0\0\0\x01", 4)}, {17, std::string("255.255.255.0\0", 14)},
                 {18, std::string("192.168.1.1\0", 12)}, {19, std::string("192.0.2.1\0", 10)},
                 {20, std::string("192.0.2.2\0", 10)},
                 {2, std::string("\x00\x04\x1F\xAB\xCD\xEF", 6)}};
    for (const auto& w : words) {
        // The pattern makes untouched bytes visible, so a zero found afterwards was written by
        // this call.
        for (uint32_t i = 0; i < 256; i += 4) kt::poke32(OUT + i, 0x5A5A5A5A);
        EXPECT_EQ(call(cellNetCtlGetInfo, (uint64_t)w.code, OUT), 0u) << w.code;
        EXPECT_EQ(kt::peek_bytes(OUT, w.bytes.size()), w.bytes) << w.code;
        // The longest answer has 14 bytes, so everything from byte 64 to 255 must come from
        // clearing the record.
        EXPECT_EQ(kt::peek_bytes(OUT + 64, 192), std::string(192, 0)) << w.code;
    }
    for (uint32_t i = 0; i < 256; i += 4) kt::poke32(OUT + i, 0x5A5A5A5A);
    kt::StdCapture unknown(1);
    EXPECT_EQ(call(cellNetCtlGetInfo, 6, OUT), 0x80130106u);
    EXPECT_EQ(kt::peek_bytes(OUT, 256), std::string(256, 0)) << "cleared before the code is refused";
    EXPECT_EQ(unknown.take(), "[cellNetCtl] GetInfo(code=6) - unknown code\n");
    // The answer to code 3 is four bytes and would fit in the 16 that are left; the refusal shows
    // that room for the whole record is required.
    EXPECT_EQ(call(cellNetCtlGetInfo, 3, OUTSIDE), 0x80130107u);
    EXPECT_EQ(call(cellNetCtlGetNatInfo, OUT), 0u);
    // Five big-endian words: 20, which is also the number of bytes compared, then 0, 0, 2 and 0.
    EXPECT_EQ(kt::peek_bytes(OUT, 20), std::string("\0\0\0\x14\0\0\0\0\0\0\0\0\0\0\0\x02\0\0\0\0", 20));
}

TEST_F(NetCtl, OnlineStateAndResolverSettings) {
    KT_NEEDS_FRESH_PROCESS("PS3_NET_ONLINE, PS3_NET_DNS1 and PS3_NET_DNS2");
    // The switches are set before the first cellNetCtl call of the fresh process, so no earlier
    // test can have settled the connection state.
    kt::set_switch("PS3_NET_ONLINE", "1");
    kt::set_switch("PS3_NET_DNS1", "198.51.100.7");
    kt::set_switch("PS3_NET_DNS2", "not an address");
    kt::StdCapture out(1);
    call(cellNetCtlInit);
    EXPECT_EQ(call(cellNetCtlGetState, OUT), 0u);
    EXPECT_EQ(kt::peek32(OUT), 3u);
    EXPECT_EQ(call(cellNetCtlGetInfo, 4, OUT), 0u);
    EXPECT_EQ(kt::peek32(OUT), 1u);
    EXPECT_EQ(call(cellNetCtlGetInfo, 19, OUT), 0u);
    EXPECT_EQ(kt::peek_bytes(OUT, 13), std::string("198.51.100.7\0", 13));
    EXPECT_EQ(call(cellNetCtlGetInfo, 20, OUT), 0u);
    EXPECT_EQ(kt::peek_bytes(OUT, 10), std::string("192.0.2.2\0", 10));
    EXPECT_NE(out.take().find("[cellNetCtl] GetState() -> IPObtained\n"), std::string::npos);
}

TEST_F(NetCtl, DialogEventsReachEverySlotAtOneCheck) {
    // Each callback has its own pair of guest addresses, spaced 0x10 apart, so a call is recorded
    // by the slot it was meant for.
    kt::GuestCallback cbs[4] = {kt::GuestCallback(0x0A3F0000, 0x00013F00), kt::GuestCallback(0x0A3F0010, 0x00013F10),
                                kt::GuestCallback(0x0A3F0020, 0x00013F20), kt::GuestCallback(0x0A3F0030, 0x00013F30)};
    kt::StdCapture out(1);
    // The last argument differs per slot (100 to 103) and comes back as the third callback
    // argument, which exposes slots that are mixed up.
    for (uint32_t s = 0; s < 4; s++) call(cellSysutilRegisterCallback, s, cbs[s].opd(), 100 + s);
    EXPECT_EQ(call(cellNetCtlNetStartDialogLoadAsync), 0u);
    for (auto& cb : cbs) EXPECT_TRUE(cb.calls.empty()) << "nothing before the guest's check";
    call(cellSysutilCheckCallback);
    for (uint32_t s = 0; s < 4; s++) {
        // One load queues two events, 0x801 and then 0x802, and a single check delivers both to
        // each slot.
        ASSERT_EQ(cbs[s].calls.size(), 2u) << s;
        EXPECT_EQ(cbs[s].calls[0][0], 0x801u);
        EXPECT_EQ(cbs[s].calls[1][0], 0x802u);
        EXPECT_EQ(cbs[s].calls[1][1], 0u);
        EXPECT_EQ(cbs[s].calls[1][2], 100u + s);
    }
    // Unload clears the second word of its result record; the preset value shows that it was
    // written.
    kt::poke32(OUT + 4, 0xFFFFFFFF);
    EXPECT_EQ(call(cellNetCtlNetStartDialogUnloadAsync, OUT), 0u);
    EXPECT_EQ(kt::peek32(OUT + 4), 0u);
    call(cellSysutilCheckCallback);
    // The two load events are still recorded, so the unload event is the last entry and not the
    // first.
    EXPECT_EQ(cbs[3].calls.back()[0], 0x803u);
    EXPECT_NE(out.take().find("[cellNetCtl] NetStartDialogLoadAsync() -> auto-connect\n"), std::string::npos);
}

TEST_F(NetCtl, ResolverWritesTheAddressInNetworkOrder) {
    kt::StdCapture out(1);
    ASSERT_EQ(call(cellNetResolverCreate, OUT), 0u);
    const uint32_t id = kt::peek32(OUT);
    put_text(TEXT, "localhost");
    EXPECT_EQ(call(cellNetResolverStartAsynDNS, id, TEXT, OUT + 8), 0u);
    EXPECT_EQ(kt::peek_bytes(OUT + 8, 4), std::string("\x7F\0\0\x01", 4));
    kt::poke32(OUT + 16, 9);
    EXPECT_EQ(call(cellNetResolverPollDNS, id, OUT + 16), 0u);
    EXPECT_EQ(kt::peek32(OUT + 16), 0u);
    put_text(TEXT, "nothing.invalid");
    EXPECT_EQ(call(cellNetResolverStartAsynDNS, id, TEXT, OUT + 8), 0x80130103u);
    EXPECT_EQ(call(cellNetResolverStartAsynDNS, id, 0, OUT + 8), 0x80130103u);
    // 0xDFFFFFFE leaves two bytes for a four-byte address.
    EXPECT_EQ(call(cellNetResolverStartAsynDNS, id, TEXT, OUTSIDE + 14), 0x80130103u);
    // The whole log is compared. The last two calls print their start line but no lookup failure,
    // so a null name and a bad result address are turned down before the resolver is asked.
    EXPECT_EQ(out.take(), "[cellNet] ResolverCreate()\n"
                          "[cellNet] ResolverStartAsynDNS(id=0, host=localhost)\n"
                          "[cellNet] Resolved localhost -> 0x7F000001\n"
                          "[cellNet] ResolverStartAsynDNS(id=0, host=nothing.invalid)\n"
                          "[cellNet] DNS lookup failed for nothing.invalid\n"
                          "[cellNet] ResolverStartAsynDNS(id=0, host=(null))\n"
                          "[cellNet] ResolverStartAsynDNS(id=0, host=nothing.invalid)\n");
}

// The slot tables and fixed answers, one row per call.
TEST_F(NetCtl, SlotTablesAndFixedAnswers) {
    kt::StdCapture out(1);
    call(cellNetCtlInit);
    for (uint32_t i = 0; i < 3; i++) EXPECT_EQ(call(cellNetCtlAddHandler, 0x1000, 0, OUT), 0u);
    EXPECT_EQ(call(cellNetCtlAddHandler, 0x1000, 0, OUT), 0x80130103u);
    // The table is still full here, so a null handler is recognised before a free slot is looked
    // for.
    EXPECT_EQ(call(cellNetCtlAddHandler, 0, 0, OUT), 0x80130107u);
    // Three codes tell the cases apart: id 3 is past the table, id 1 is in use and is freed, and a
    // second delete finds it empty.
    EXPECT_EQ(call(cellNetCtlDelHandler, 3), 0x80130105u);
    EXPECT_EQ(call(cellNetCtlDelHandler, 1), 0u);
    EXPECT_EQ(call(cellNetCtlDelHandler, 1), 0x80130104u);
    call(cellNetCtlTerm);
    EXPECT_EQ(call(cellNetCtlAddHandler, 0x1000, 0, OUT), 0x80130101u);

    EXPECT_EQ(call(cellNetFinalize), 0x80130101u);
    EXPECT_EQ(call(cellNetInitialize), 0u);
    EXPECT_EQ(call(cellNetInitialize), 0x80130102u);
    // Eight resolvers fit; the ninth is refused, and id 8 is the first one outside the table.
    for (uint32_t i = 0; i < 8; i++) EXPECT_EQ(call(cellNetResolverCreate, OUT), 0u);
    EXPECT_EQ(call(cellNetResolverCreate, OUT), 0x80130104u);
    EXPECT_EQ(call(cellNetResolverDestroy, 8), 0x80130103u);

    EXPECT_EQ(call(cellHttpsEnd), 0x80711101u);
    EXPECT_EQ(call(cellHttpsInit, 2), 0u);
    EXPECT_EQ(call(cellHttpsSetCACert, 0, OUT, 16, 1), 0x80711103u);
    EXPECT_EQ(call(cellHttpsInit, 2), 0x80711102u);

    EXPECT_EQ(call(cellSslInit, 0, 4096), 0u);
    EXPECT_EQ(call(cellSslInit, 0, 4096), 0x80720102u);
    EXPECT_EQ(call(cellSslEnd), 0u);
    EXPECT_EQ(call(cellSslEnd), 0x80720101u);
    // The length word is both input and output: room on entry, bytes written on return. Three
    // bytes cannot hold the four-byte number, yet the call still returns 0.
    kt::poke32(OUT, 3);
    kt::poke32(OUT + 8, 0xAAAAAAAA);
    EXPECT_EQ(call(cellSslCertGetSerialNumber, 0, OUT + 8, OUT), 0u);
    EXPECT_EQ(kt::peek32(OUT + 8), 0xAAAAAAAAu) << "a length of 3 writes nothing";
    kt::poke32(OUT, 8);
    EXPECT_EQ(call(cellSslCertGetSerialNumber, 0, OUT + 8, OUT), 0u);
    EXPECT_EQ(kt::peek32(OUT + 8), 0x01000001u);
    EXPECT_EQ(kt::peek32(OUT), 4u);
    EXPECT_EQ(call(cellSslCertGetSerialNumber, 0, 0, OUT), 0x80720103u);
    EXPECT_EQ(call(cellSslCertGetNotAfter, 0, OUT), 0u);
    EXPECT_EQ(kt::peek64(OUT), ~0ull);

    EXPECT_EQ(call(cellRudpCreateContext, 0, 0, 0, OUT), 0x80770001u);
    EXPECT_EQ(call(cellRudpInit), 0u);
    EXPECT_EQ(call(cellRudpInit), 0x80770002u);
    EXPECT_EQ(call(cellRudpCreateContext, 0, 0x2000, 5, OUT), 0u);
    const uint32_t ctx = kt::peek32(OUT);
    // A live context answers that it has no connection, while id 8, just past the table, gets a
    // different code.
    EXPECT_EQ(call(cellRudpConnect, ctx), 0x80770005u);
    EXPECT_EQ(call(cellRudpConnect, 8), 0x80770006u);
    // Recv fails too, but it must still set the received length to 0 so that a guest reading only
    // the length sees no data.
    kt::poke32(OUT + 4, 77);
    EXPECT_EQ(call(cellRudpRecv, ctx, OUT + 16, 16, OUT + 4), 0x80770005u);
    EXPECT_EQ(kt::peek32(OUT + 4), 0u);
    EXPECT_EQ(call(cellRudpGetState, ctx, 0), 0x80770003u);
    // Starts at 1 because one context exists already; these seven fill the table of eight.
    for (uint32_t i = 1; i < 8; i++) EXPECT_EQ(call(cellRudpCreateContext, 0, 0, 0, OUT), 0u);
    EXPECT_EQ(call(cellRudpCreateContext, 0, 0, 0, OUT), 0x80770004u);
}

TEST_F(NetCtl, RandomNumbersFillOnlyAGuestRange) {
    for (uint32_t i = 0; i < 64; i += 4) kt::poke32(OUT + i, 0);
    EXPECT_EQ(call(cellSslGetRandomNumber, OUT, 64), 0u);
    // Sixty-four random bytes are all zero with a chance of 2^-512, so this comparison does not
    // fail by luck.
    EXPECT_NE(kt::peek_bytes(OUT, 64), std::string(64, 0));
    EXPECT_EQ(call(cellSslGetRandomNumber, OUT, 0), 0x80720103u);
    EXPECT_EQ(call(cellSslGetRandomNumber, 0, 16), 0x80720103u);
    EXPECT_EQ(call(cellSslGetRandomNumber, OUTSIDE, 64), 0x80720103u);
}

TEST_F(NetCtl, VoiceChatIsSilentAndQueuesOnlyForAKeptCallback) {
    kt::GuestCallback cb;
    // Join succeeds without a loaded callback, but it queues nothing that could be delivered
    // later.
    EXPECT_EQ(call(cellSysutilAvc2JoinChatRequest), 0u);
    call(cellSysutilCheckCallback);
    EXPECT_TRUE(cb.calls.empty());
    kt::StdCapture out(1);
    EXPECT_EQ(call(cellSysutilAvc2LoadAsync, 0, 0, cb.opd(), 0x55), 0u);
    EXPECT_EQ(call(cellSysutilAvc2JoinChatRequest), 0u);
    call(cellSysutilCheckCallback);
    // The load event 1 and the join event 5 wait in call order and arrive at the same check, with
    // the load's last argument handed back as the third value.
    ASSERT_EQ(cb.calls.size(), 2u);
    EXPECT_EQ(cb.calls[0][0], 1u);
    EXPECT_EQ(cb.calls[0][2], 0x55u);
    EXPECT_EQ(cb.calls[1][0], 5u);
    kt::poke8(OUT, 1);
    EXPECT_EQ(call(cellSysutilAvc2IsMicAttached, 0, OUT), 0u);
    EXPECT_EQ(kt::peek8(OUT), 0u);
    EXPECT_NE(out.take().find("[cellSysutilAvc2] LoadAsync: voice chat up, silent\n"), std::string::npos);
}

}  // namespace
