// The HTTP client against the tests' own server (tests/kit/http_server):
// the request head as the server parsed it, the response's header block and
// body rules, answers no server would give (raw mode), bodies against
// curl's; and the URI and encoding helpers against Python's and RFC 4648's.
#include <gtest/gtest.h>
#include <netdb.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "http_server.h"
#include "kit.h"
#include "waits.h"
#include "platform/host_hash.h"
#include "runtime/core/hle_registry.h"
#include "runtime/hle/net/net_host.h"

// Drives the HTTP client entry points as a guest would, with integer arguments and texts, bodies
// and out words placed in guest memory. The Http fixture starts the library and creates one
// client, then a test opens a transaction, adds headers or limits, sends, and reads status, length
// and body. A server built with true leaves the answer to the test, which takes the request first
// and then sends bytes of its own choosing. The HttpUtil tests skip the fixture, since the URI and
// encoding helpers need no started library, just guest memory.
#define HTTP_ROW(name) uint64_t name(PS3_HLE_PARAMS);
HTTP_ROW(cellHttpInit)
HTTP_ROW(cellHttpEnd)
HTTP_ROW(cellHttpCreateClient)
HTTP_ROW(cellHttpCreateTransaction)
HTTP_ROW(cellHttpDestroyTransaction)
HTTP_ROW(cellHttpSendRequest)
HTTP_ROW(cellHttpRecvResponse)
HTTP_ROW(cellHttpResponseGetStatusCode)
HTTP_ROW(cellHttpResponseGetContentLength)
HTTP_ROW(cellHttpResponseGetAllHeaders)
HTTP_ROW(cellHttpSetRequestContentLength)
HTTP_ROW(cellHttpAddRequestHeader)
HTTP_ROW(cellHttpAbortTransaction)
HTTP_ROW(cellHttpSetRecvTimeOut)
HTTP_ROW(cellHttpUtilParseUri)
HTTP_ROW(cellHttpUtilBuildUri)
HTTP_ROW(cellHttpUtilEscapeUri)
HTTP_ROW(cellHttpUtilUnescapeUri)
HTTP_ROW(cellHttpUtilFormUrlEncode)
HTTP_ROW(cellHttpUtilBase64Encode)
HTTP_ROW(cellHttpUtilBase64Decode)

namespace {

// Helpers and tests share fixed slots here: +0 new ids, +8 bytes sent, +12 bytes received, +16
// status, +24 the 64-bit content length. The length fills +24 to +31, so the header test may reuse
// +28 only after reading it.
constexpr uint32_t OUT = 0x01000000;    // out words
constexpr uint32_t URI = 0x01001000;    // the transaction's URI record and its texts
constexpr uint32_t TEXT = 0x01002000;   // other texts
// Request bodies and received bytes share this area, so a receive overwrites what was sent. POOL
// starts 1 MiB further on, which bounds the size of one receive.
constexpr uint32_t BODY = 0x01100000;   // bodies
constexpr uint32_t POOL = 0x01200000;   // header pools, parse records
// With the 64-byte size the tests pass, a range from here ends at 0xE0000030, so its start alone
// does not show that it is bad.
constexpr uint32_t OUTSIDE = 0xDFFFFFF0;

uint64_t call(ps3_hle_fn fn, uint64_t a = 0, uint64_t b = 0, uint64_t c = 0, uint64_t d = 0, uint64_t e = 0,
              uint64_t f = 0) {
    // Arguments a test leaves out reach the function as 0, so a short call also passes null for
    // every optional address.
    return fn(a, b, c, d, e, f, 0, 0);
}

// The extra byte copies the terminating zero, which ends the text even where a longer one stood
// before.
void put_text(uint32_t ea, const std::string& s) { kt::poke_bytes(ea, s.c_str(), s.size() + 1); }

// The platform's URI record at URI: six words (scheme, host, user, password,
// path, port), texts after it; an empty text is address 0.
void put_uri(const std::string& host, const std::string& path, uint32_t port) {
    // The record takes 24 bytes, so texts from +64 on cannot touch it.
    uint32_t at = URI + 64;
    auto text = [&](const std::string& s) -> uint32_t {
        if (s.empty()) return 0;
        const uint32_t ea = at;
        put_text(ea, s);
        at += (uint32_t)s.size() + 16;
        return ea;
    };
    // A braced list is evaluated left to right, so the texts are laid out in this order and each
    // call sees the address the last one left.
    const uint32_t words[6] = {text("http"), text(host), 0, 0, text(path), port};
    for (int i = 0; i < 6; i++) kt::poke32(URI + 4 * i, words[i]);
}

class Http : public kt::GuestMemoryTest {
protected:
    void SetUp() override {
        kt::StdCapture quiet(1);
        ASSERT_EQ(call(cellHttpInit, 0, 0), 0u);
        ASSERT_EQ(call(cellHttpCreateClient, OUT), 0u);
        client_ = kt::peek32(OUT);
    }
    void TearDown() override {
        // One test installs its own resolver; clearing it here keeps it from answering lookups in
        // later tests.
        net_resolver_set(nullptr);
        // The result is ignored because a test may already have ended the library itself.
        call(cellHttpEnd);
    }

    // A transaction to 127.0.0.1:port.
    uint32_t open(const char* method, uint16_t port, const std::string& path) {
        put_uri("127.0.0.1", path, port);
        // The method shares TEXT with header(), which overwrites it before the send. The request
        // line can still carry the method only because the transaction keeps its own copy from
        // creation.
        put_text(TEXT, method);
        EXPECT_EQ(call(cellHttpCreateTransaction, OUT, client_, TEXT, URI), 0u);
        return kt::peek32(OUT);
    }
    // An empty body is passed as address 0 and size 0, the case in which a stored content length
    // counts. The number of bytes sent arrives at OUT+8.
    uint64_t send(uint32_t t, const std::string& body = "") {
        if (!body.empty()) kt::poke_bytes(BODY, body.data(), body.size());
        return call(cellHttpSendRequest, t, body.empty() ? 0 : BODY, body.size(), OUT + 8);
    }
    // One receive of at most n bytes: its code and the bytes.
    uint64_t recv(uint32_t t, uint32_t n, std::string* got) {
        // A count left from an earlier receive must not pass for a new one. The call has to store
        // a count even when it fails, because the peek below uses this word as its length.
        kt::poke32(OUT + 12, 0xFFFFFFFF);
        uint64_t r = call(cellHttpRecvResponse, t, BODY, n, OUT + 12);
        *got = kt::peek_bytes(BODY, kt::peek32(OUT + 12));
        return r;
    }
    // The loop stops at an empty receive and also at an error, and does not tell them apart.
    // Callers notice a failed receive by comparing the text or its size.
    std::string body(uint32_t t, uint32_t chunk = 4096) {
        std::string all, got;
        while (recv(t, chunk, &got) == 0 && !got.empty()) all += got;
        return all;
    }
    void header(uint32_t t, const std::string& name, const std::string& value) {
        put_text(TEXT, name);
        // The value sits 0x400 bytes after the name, so a name must stay below 1024 bytes with its
        // zero. The 600-byte value one test uses has free space after it.
        put_text(TEXT + 0x400, value);
        EXPECT_EQ(call(cellHttpAddRequestHeader, t, TEXT, TEXT + 0x400), 0u);
    }
    // Needs no earlier receive: asked first after a send, the call itself reads the response head.
    // Raw-mode tests must therefore have sent a complete head before they come here.
    uint32_t status(uint32_t t) {
        EXPECT_EQ(call(cellHttpResponseGetStatusCode, t, OUT + 16), 0u);
        return kt::peek32(OUT + 16);
    }
    uint32_t client_ = 0;
    // Lives as long as the test and keeps collecting, so a search for a log line has to start from
    // a mark taken before the step under test.
    kt::StdCapture out_{1};
};

// Each pointer is copied into a string, so the c_str() of a temporary is good enough as long as it
// lives through the call.
std::vector<std::string> request_lines(std::initializer_list<const char*> l) { return {l.begin(), l.end()}; }

TEST_F(Http, RequestHeadAsTheServerParsedIt) {
    kt::HttpServer server;
    const uint32_t t = open("POST", server.port(), "/hello");
    // The body's real size wins over this stored 100: the server sees Content-Length: 5 for
    // "abcde".
    EXPECT_EQ(call(cellHttpSetRequestContentLength, t, 100), 0u);
    header(t, "X-One", "1");
    header(t, "X-Two", "two words");
    ASSERT_EQ(send(t, "abcde"), 0u);
    EXPECT_EQ(kt::peek32(OUT + 8), 5u);
    EXPECT_EQ(status(t), 200u);
    // Headers must come in the order they were added, after Host and Content-Length. The server
    // reports the body in hex, so 6162636465 is "abcde".
    EXPECT_EQ(server.next_request(), request_lines({"REQUEST POST /hello HTTP/1.1", "HEADER Host: 127.0.0.1",
                                                    "HEADER Content-Length: 5", "HEADER X-One: 1",
                                                    "HEADER X-Two: two words", "BODY 6162636465"}));
    EXPECT_EQ(body(t), "hello world\n");
    EXPECT_EQ(call(cellHttpResponseGetContentLength, t, OUT + 24), 0u);
    EXPECT_EQ(kt::peek64(OUT + 24), 12u);
}

TEST_F(Http, StoredLengthWithoutBodyAndTextsCutAtTheirFirstLineEnd) {
    kt::HttpServer server(true);
    // Path, method and header value each carry a line end with more text behind it. Sent whole,
    // that text would become extra header lines; a bare \n cuts as well as \r\n.
    put_uri("127.0.0.1", "/p\r\nX-Path: 1", server.port());
    put_text(TEXT, "GET\nX");
    ASSERT_EQ(call(cellHttpCreateTransaction, OUT, client_, TEXT, URI), 0u);
    const uint32_t t = kt::peek32(OUT);
    EXPECT_EQ(call(cellHttpSetRequestContentLength, t, 100), 0u);
    header(t, "X-Cut", "abc\r\nX-Injected: 1");
    // A value is cut to 511 characters, which with its zero makes 512 bytes.
    header(t, "X-Long", std::string(600, 'v'));
    ASSERT_EQ(send(t), 0u);
    EXPECT_EQ(server.next_request(),
              request_lines({"REQUEST GET /p HTTP/1.1", "HEADER Host: 127.0.0.1", "HEADER Content-Length: 100",
                             "HEADER X-Cut: abc", ("HEADER X-Long: " + std::string(511, 'v')).c_str(), "BODY "}));
    // Two headers exist already, and 2 to 15 adds fourteen, which makes sixteen. The next one is
    // refused with 0x80710106.
    for (int i = 2; i < 16; i++) header(t, "X-" + std::to_string(i), "x");
    put_text(TEXT, "X-17");
    EXPECT_EQ(call(cellHttpAddRequestHeader, t, TEXT, TEXT), 0x80710106u);
    server.close_connection();
}

TEST_F(Http, LeftoverBodyBytesComeFirstThenTheSocket) {
    kt::HttpServer server(true);
    const uint32_t t = open("GET", server.port(), "/");
    ASSERT_EQ(send(t), 0u);
    server.next_request();
    // Four body bytes travel with the head. Reading the status consumes the head, so "abcd" has to
    // be kept for the first receive.
    server.send("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabcd");
    EXPECT_EQ(status(t), 200u);
    server.send("efghij");
    std::string got;
    // One receive has to join both sources: four kept bytes and six from the socket.
    EXPECT_EQ(recv(t, 10, &got), 0u);
    EXPECT_EQ(got, "abcdefghij");
    // The server still holds the connection open here, so a read of the socket would wait instead
    // of returning an empty success.
    EXPECT_EQ(recv(t, 10, &got), 0u);
    EXPECT_EQ(got, "") << "the known length is reached: the socket is not read";
    server.close_connection();
}

TEST_F(Http, EndOfStreamFixesAnUnknownLength) {
    kt::HttpServer server(true);
    const uint32_t t = open("GET", server.port(), "/");
    ASSERT_EQ(send(t), 0u);
    server.next_request();
    // Neither a Content-Length nor chunking is given, so the close is the sole end of this body.
    // Until a receive meets it, the length query answers 0x80710017.
    server.send("HTTP/1.0 200 OK\r\nServer: raw\r\n\r\nxyz");
    server.close_connection();
    EXPECT_EQ(call(cellHttpResponseGetContentLength, t, OUT + 24), 0x80710017u);
    EXPECT_EQ(body(t, 100), "xyz");
    EXPECT_EQ(call(cellHttpResponseGetContentLength, t, OUT + 24), 0u);
    EXPECT_EQ(kt::peek64(OUT + 24), 3u);
}

// A chunked body comes out without its framing, whatever the receives cut
// it into and wherever the socket's pieces end; the last chunk ends it and
// fixes the length.
TEST_F(Http, ChunkedBodiesAreDecoded) {
    const std::string head = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
    // The cuts fall at awkward places: between the \r and \n after a chunk, and between a size
    // line and its data. 1A is 26, the length of the second chunk, with an extension to skip; the
    // zero chunk brings a trailer that must not reach the body.
    const std::vector<std::string> pieces = {"5\r\nhello\r", "\n1A;name=value\r\n",
                                             " and twenty-one more bytes\r\n", "0\r\nX-Trailer: t\r\n\r\n"};
    const std::string want = "hello and twenty-one more bytes";
    // Receives of 3 bytes split each chunk over several calls, while 4096 lets one call run across
    // all of them.
    for (uint32_t chunk : {3u, 4096u}) {
        kt::HttpServer server(true);
        const uint32_t t = open("GET", server.port(), "/");
        ASSERT_EQ(call(cellHttpSetRecvTimeOut, t, 5000000), 0u);  // a body read past its end fails soon
        ASSERT_EQ(send(t), 0u);
        server.next_request();
        server.send(head + pieces[0]);
        EXPECT_EQ(status(t), 200u);
        EXPECT_EQ(call(cellHttpResponseGetContentLength, t, OUT + 24), 0x80710017u) << "not known yet";
        std::string got, all;
        // The rest is sent after the length check, so that check runs with just the first chunk on
        // its way and cannot have seen the end.
        for (size_t i = 1; i < pieces.size(); i++) server.send(pieces[i]);
        while (recv(t, chunk, &got) == 0 && !got.empty()) all += got;
        EXPECT_EQ(all, want) << chunk;
        EXPECT_EQ(call(cellHttpResponseGetContentLength, t, OUT + 24), 0u);
        EXPECT_EQ(kt::peek64(OUT + 24), want.size());
        server.close_connection();
        call(cellHttpDestroyTransaction, t);
    }
}

// Framing that is not a chunk size fails the receive.
TEST_F(Http, BrokenChunkFramingFailsTheReceive) {
    kt::HttpServer server(true);
    const uint32_t t = open("GET", server.port(), "/");
    ASSERT_EQ(send(t), 0u);
    server.next_request();
    // The head is valid and "zz" stands where a hex size belongs, so it is the body decoding that
    // has to fail.
    server.send("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nhello\r\n");
    server.close_connection();
    std::string got;
    EXPECT_EQ(recv(t, 64, &got), 0x80710109u);
}

// A server that accepts and never answers: the receive ends when the
// client's receive limit passes, as a receive error.
TEST_F(Http, AStalledServerEndsTheReceiveAtItsTimeOut) {
    kt::HttpServer server(true);
    const uint32_t t = open("GET", server.port(), "/");
    ASSERT_EQ(call(cellHttpSetRecvTimeOut, t, 200000), 0u);
    ASSERT_EQ(send(t), 0u);
    server.next_request();
    std::atomic<bool> back{false};
    uint64_t r = 0;
    // The receive runs on its own thread so that this one can limit the wait. The plain r is
    // written before back is set and read after the join, so the two threads do not race on it.
    std::thread receiver([&] {
        std::string got;
        r = recv(t, 64, &got);
        back = true;
    });
    if (!kt::eventually([&] { return back.load(); }, std::chrono::seconds(60))) {
        ADD_FAILURE() << "the receive never timed out";
        // The receiver is still blocked, so it can be neither joined nor destroyed while joinable;
        // leaving the process is the way out that cannot hang.
        std::_Exit(1);
    }
    receiver.join();
    EXPECT_EQ(r, 0x80710109u);
    server.close_connection();
}

TEST_F(Http, BadAnswersFailTheHeaderRead) {
    // Each answer breaks the head in its own way: a status line that is not HTTP, a head too large
    // for the buffer, and a stream that ends before the blank line. All give the same code, so the
    // log line tells which path was taken.
    const struct {
        std::string answer;
        const char* line;
    } cases[] = {
        {"ICY 200 OK\r\n\r\n", "[cellHttp]   Failed to parse status line\n"},
        {"HTTP/1.1 200 OK\r\nX-Pad: " + std::string(8192, 'p') + "\r\n\r\n",
         "[cellHttp]   Header buffer overflow, no \\r\\n\\r\\n found\n"},
        {"HTTP/1.1 200 OK\r\nX-Pad: short", "[cellHttp]   recv() failed during header read (n=0)\n"},
    };
    for (const auto& k : cases) {
        kt::HttpServer server(true);
        const uint32_t t = open("GET", server.port(), "/");
        ASSERT_EQ(send(t), 0u);
        server.next_request();
        server.send(k.answer);
        server.close_connection();
        // The capture still holds the lines of earlier cases; searching from here accepts only
        // what this case prints.
        const size_t mark = out_.peek().size();
        std::string got;
        EXPECT_EQ(recv(t, 16, &got), 0x80710109u) << k.line;
        // A failed receive still stores a count of 0 over the marker that recv() put there.
        EXPECT_EQ(kt::peek32(OUT + 12), 0u);
        EXPECT_NE(out_.peek().find(k.line, mark), std::string::npos) << k.line;
        EXPECT_EQ(recv(t, 16, &got), 0x80710107u) << "the connection is gone";
        call(cellHttpDestroyTransaction, t);
    }
}

TEST_F(Http, StatusLengthZeroAndADecoyHeader) {
    kt::HttpServer server;
    uint32_t t = open("GET", server.port(), "/status/404");
    ASSERT_EQ(send(t), 0u);
    EXPECT_EQ(status(t), 404u);
    call(cellHttpDestroyTransaction, t);
    t = open("GET", server.port(), "/empty");
    ASSERT_EQ(send(t), 0u);
    std::string got;
    // A declared length of zero is a success with no bytes, and the length query then answers 0
    // rather than "not known".
    EXPECT_EQ(recv(t, 16, &got), 0u);
    EXPECT_EQ(got, "");
    EXPECT_EQ(call(cellHttpResponseGetContentLength, t, OUT + 24), 0u);
    EXPECT_EQ(kt::peek64(OUT + 24), 0u);
    call(cellHttpDestroyTransaction, t);
    t = open("GET", server.port(), "/decoy");
    ASSERT_EQ(send(t), 0u);
    EXPECT_EQ(call(cellHttpResponseGetContentLength, t, OUT + 24), 0u);
    EXPECT_EQ(kt::peek64(OUT + 24), 5u) << "not X-Original-Content-Length's 999";
    EXPECT_EQ(body(t), "12345");
    // Every header line with a name, in order; pool 0 only sizes them.
    kt::poke32(OUT + 32, 0xFFFF);
    // With no pool the call stores the bytes needed at OUT+36 and a header count of 0, replacing
    // the 0xFFFF set above.
    EXPECT_EQ(call(cellHttpResponseGetAllHeaders, t, OUT + 28, OUT + 32, 0, 0, OUT + 36), 0u);
    EXPECT_EQ(kt::peek32(OUT + 32), 0u);
    const uint32_t need = kt::peek32(OUT + 36);
    // One byte less than the reported need is refused, so the reported size is exact.
    EXPECT_EQ(call(cellHttpResponseGetAllHeaders, t, OUT + 28, OUT + 32, POOL, need - 1, OUT + 36), 0x80710106u);
    EXPECT_EQ(call(cellHttpResponseGetAllHeaders, t, OUT + 28, OUT + 32, POOL, need, OUT + 36), 0u);
    EXPECT_EQ(kt::peek32(OUT + 28), POOL);
    const uint32_t n = kt::peek32(OUT + 32);
    // Recomputes the need: two address words per header, then name and value with a zero each.
    // "Content-Length" with "5" takes 8 + 14 + 1 + 2 = 25 bytes.
    uint32_t size = 8 * n;
    bool decoy = false, length = false;
    for (uint32_t i = 0; i < n; i++) {
        const std::string name = kt::peek_bytes(kt::peek32(POOL + 8 * i), 64).c_str();
        const std::string value = kt::peek_bytes(kt::peek32(POOL + 8 * i + 4), 64).c_str();
        size += (uint32_t)(name.size() + value.size() + 2);
        decoy |= name == "X-Original-Content-Length" && value == "999";
        length |= name == "Content-Length" && value == "5";
    }
    EXPECT_TRUE(decoy && length);
    EXPECT_EQ(size, need);
}

// Names that give an address nothing listens on before the one that
// serves: ::1 first, then 127.0.0.1.
int both_families(void*, const char*, const char* service, const addrinfo* hints, addrinfo** out) {
    // The caller's family and socket type are kept, but its flags are replaced: both addresses are
    // numeric, so no real lookup takes place. The requested name is ignored.
    addrinfo h = *hints;
    h.ai_flags = AI_NUMERICHOST;
    addrinfo *six = nullptr, *four = nullptr;
    if (getaddrinfo("127.0.0.1", service, &h, &four) != 0) return EAI_NONAME;
    h.ai_family = AF_INET6;
    // On a host without IPv6 the IPv4 list is returned alone; the transfer still works, but no
    // first address fails.
    if (getaddrinfo("::1", service, &h, &six) != 0) {
        *out = four;
        return 0;
    }
    // The IPv4 list is hung on the tail of the IPv6 one, which fixes the order of the attempts.
    // The caller owns the joined list and hands it back through release().
    addrinfo* last = six;
    while (last->ai_next) last = last->ai_next;
    last->ai_next = four;
    *out = six;
    return 0;
}
void release(void*, addrinfo* list) { freeaddrinfo(list); }
const net_resolver k_both = {nullptr, both_families, release};

std::string sha1_hex(const std::string& s) {
    uint8_t d[20];
    host_sha1(s.data(), s.size(), d);
    char h[41];
    // Each call writes two digits and a zero that the next call overwrites. The last one starts at
    // h + 38 and puts its zero at h[40], the end of the array.
    for (int i = 0; i < 20; i++) snprintf(h + 2 * i, 3, "%02x", d[i]);
    return h;
}

TEST_F(Http, BodiesEqualCurlsAndEachAddressIsTriedInTurn) {
    kt::HttpServer server;
    net_resolver_set(&k_both);
    put_uri("both.test", "/bytes/100000", server.port());
    put_text(TEXT, "GET");
    ASSERT_EQ(call(cellHttpCreateTransaction, OUT, client_, TEXT, URI), 0u);
    const uint32_t t = kt::peek32(OUT);
    ASSERT_EQ(send(t), 0u);
    // 100000 is not a multiple of 3000, so the body also ends in a receive that cannot be filled.
    const std::string ours = body(t, 3000);
    EXPECT_EQ(ours.size(), 100000u);
    // curl makes a separate request, so the comparison relies on the server giving the same bytes
    // for this path each time.
    const std::string cmd = "curl -s http://127.0.0.1:" + std::to_string(server.port()) + "/bytes/100000 | sha1sum";
    FILE* p = popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    char line[128] = {};
    ASSERT_NE(fgets(line, sizeof line, p), nullptr);
    pclose(p);
    // sha1sum prints the 40 hex digits first and a file name after them, which is left out.
    EXPECT_EQ(std::string(line, 40), sha1_hex(ours));
}

TEST_F(Http, BodyRangesLeavingGuestMemoryAreRefused) {
    kt::HttpServer server;
    const uint32_t t = open("POST", server.port(), "/hello");
    // The refusal stores 0 as the sent count and leaves the transaction usable: the next send on
    // it succeeds.
    EXPECT_EQ(call(cellHttpSendRequest, t, OUTSIDE, 64, OUT + 8), 0x80710105u);
    EXPECT_EQ(kt::peek32(OUT + 8), 0u);
    ASSERT_EQ(send(t, "abc"), 0u);
    EXPECT_EQ(call(cellHttpRecvResponse, t, OUTSIDE, 64, OUT + 12), 0x80710105u);
    EXPECT_EQ(body(t), "hello world\n") << "nothing was read for the refused receive";
}

TEST_F(Http, AbortIsFinalAndIdsAreChecked) {
    kt::HttpServer server;
    const uint32_t t = open("GET", server.port(), "/hello");
    // After an abort, send and receive both answer 0x8071010C, though nothing was ever sent.
    EXPECT_EQ(call(cellHttpAbortTransaction, t), 0u);
    EXPECT_EQ(send(t), 0x8071010Cu);
    std::string got;
    EXPECT_EQ(recv(t, 4, &got), 0x8071010Cu);
    // Ids without a live object give 0x80710104, for transactions and clients alike; a null out
    // address gives 0x80710105 instead.
    EXPECT_EQ(call(cellHttpSendRequest, 32, 0, 0, 0), 0x80710104u);
    EXPECT_EQ(call(cellHttpCreateTransaction, OUT, 7, TEXT, URI), 0x80710104u);
    EXPECT_EQ(call(cellHttpCreateTransaction, 0, client_, TEXT, URI), 0x80710105u);
    EXPECT_EQ(call(cellHttpEnd), 0u);
    // The same aborted transaction now gives 0x80710101, so the check for a started library comes
    // before the transaction's own state.
    EXPECT_EQ(send(t), 0x80710101u);
}

// ---- utilities -------------------------------------------------------------------

std::string field(uint32_t off, uint32_t size) { return kt::peek_bytes(POOL + off, size).c_str(); }

TEST(HttpUtil, ParseUriAgreesWithPythonsUrlsplit) {
    kt::guest_memory_init();
    const char* const uris[] = {
        "http://user:pw@example.com:8080/a/b?x=1&y=2#frag",
        "https://example.org/index.html",
        "http://example.net",
        "https://host.test?q=1",
        "ftp://files.test/pub/#top",
        "http://alice@h.test/p",
    };
    // Python prints one line per URI with eight fields split by bars, and None becomes an empty
    // field. The order here is the order of the f indexes below.
    std::string cmd = "python3 -c \"import sys, urllib.parse as u\nfor a in sys.argv[1:]:\n s = u.urlsplit(a)\n "
                      "print('|'.join(str(x) if x is not None else '' for x in (s.scheme, s.hostname, s.port, "
                      "s.path, s.query, s.fragment, s.username, s.password)))\"";
    // Single quotes keep the shell from acting on & and ? in the URIs.
    for (const char* uri : uris) cmd += std::string(" '") + uri + "'";
    FILE* p = popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    for (const char* uri : uris) {
        char line[1024] = {};
        ASSERT_NE(fgets(line, sizeof line, p), nullptr) << uri;
        std::string want(line);
        want.pop_back();
        std::vector<std::string> f;
        for (size_t at = 0;;) {
            size_t bar = want.find('|', at);
            f.push_back(want.substr(at, bar - at));
            if (bar == std::string::npos) break;
            at = bar + 1;
        }
        ASSERT_EQ(f.size(), 8u) << want;
        put_text(TEXT, uri);
        ASSERT_EQ(call(cellHttpUtilParseUri, POOL, TEXT), 0u) << uri;
        // Python reports no port when the text has none, while the record holds the scheme's
        // default: 443, 80, or 0 for ftp.
        const uint32_t port = f[2].empty() ? (f[0] == "https" ? 443 : f[0] == "http" ? 80 : 0) : std::stoul(f[2]);
        // Fields lie back to back, each offset being the last one plus its size: 16 + 256 = 272
        // for the path, 272 + 1024 = 1296 for the query. The port word follows the password at
        // 2640 + 64 = 2704.
        EXPECT_EQ(field(0, 16), f[0]) << uri;
        EXPECT_EQ(field(16, 256), f[1]) << uri;
        EXPECT_EQ(kt::peek32(POOL + 2704), port) << uri;
        EXPECT_EQ(field(272, 1024), f[3].empty() ? "/" : f[3]) << uri;
        EXPECT_EQ(field(1296, 1024), f[4]) << uri;
        EXPECT_EQ(field(2320, 256), f[5]) << uri;
        EXPECT_EQ(field(2576, 64), f[6]) << uri;
        EXPECT_EQ(field(2640, 64), f[7]) << uri;
    }
    pclose(p);
    // Text without a scheme is taken as a host, where urlsplit would call it a path, so this case
    // is checked by hand.
    put_text(TEXT, "just.a.host");
    ASSERT_EQ(call(cellHttpUtilParseUri, POOL, TEXT), 0u);
    EXPECT_EQ(field(16, 256), "just.a.host");
    EXPECT_EQ(kt::peek32(POOL + 2704), 0u);
    EXPECT_EQ(field(272, 1024), "/");
}

TEST(HttpUtil, BuildUriWritesOnlyPortsThatAreNotTheSchemesDefault) {
    kt::guest_memory_init();
    // The default belongs to the scheme, so 443 is written for http and dropped for https. Port 0
    // is not written, and an empty scheme becomes http.
    const struct {
        const char* scheme;
        uint32_t port;
        const char* uri;
    } cases[] = {{"https", 443, "https://h.test/p?q#f"}, {"http", 443, "http://h.test:443/p?q#f"},
                 {"http", 80, "http://h.test/p?q#f"},     {"", 8080, "http://h.test:8080/p?q#f"},
                 {"https", 0, "https://h.test/p?q#f"}};
    for (const auto& k : cases) {
        // Clears all 2708 bytes of the record, so the user and password, which no case sets, are
        // empty.
        for (uint32_t i = 0; i < 2708; i += 4) kt::poke32(POOL + i, 0);
        put_text(POOL, k.scheme);
        put_text(POOL + 16, "h.test");
        put_text(POOL + 272, "/p");
        put_text(POOL + 1296, "q");
        put_text(POOL + 2320, "f");
        kt::poke32(POOL + 2704, k.port);
        ASSERT_EQ(call(cellHttpUtilBuildUri, TEXT, 256, POOL, OUT), 0u);
        EXPECT_EQ(kt::peek_bytes(TEXT, 64).c_str(), std::string(k.uri));
        EXPECT_EQ(kt::peek32(OUT), strlen(k.uri));
        // Unlike the escape helpers, a short buffer still succeeds here: seven characters and a
        // zero are stored. OUT keeps the uncut length, 20 for the first case, so a caller can see
        // the cut.
        ASSERT_EQ(call(cellHttpUtilBuildUri, TEXT + 512, 8, POOL, OUT), 0u);
        EXPECT_EQ(kt::peek_bytes(TEXT + 512, 8), std::string(k.uri, 7) + '\0') << "cut at the buffer";
        EXPECT_EQ(kt::peek32(OUT), strlen(k.uri)) << "the full length";
    }
}

TEST(HttpUtil, EscapingUnescapingAndFormEncoding) {
    kt::guest_memory_init();
    // No zero is stored after these two bytes; the escape call takes its source by length.
    kt::poke_bytes(TEXT, " ~", 2);
    ASSERT_EQ(call(cellHttpUtilEscapeUri, BODY, 16, TEXT, 2, OUT), 0u);
    EXPECT_EQ(kt::peek_bytes(BODY, 5), std::string("%20~\0", 5));
    EXPECT_EQ(kt::peek32(OUT), 4u);
    EXPECT_EQ(call(cellHttpUtilEscapeUri, BODY, 3, TEXT, 2, OUT), 0x80711003u);
    // "%4g" has a digit that is not hex and the last "%2" is incomplete, so both stay as they are.
    // "%41" becomes "A", which gives 3 + 1 + 2 = 6 characters.
    put_text(TEXT, "%4g%41%2");
    ASSERT_EQ(call(cellHttpUtilUnescapeUri, BODY, 16, TEXT, OUT), 0u);
    EXPECT_EQ(kt::peek32(OUT), 6u);
    EXPECT_EQ(kt::peek_bytes(BODY, 6), "%4gA%2");
    // Without a destination the call just reports the size; without a count address as well there
    // is nothing to report, and it fails below.
    ASSERT_EQ(call(cellHttpUtilUnescapeUri, 0, 0, TEXT, OUT), 0u);
    EXPECT_EQ(kt::peek32(OUT), 6u);
    EXPECT_EQ(call(cellHttpUtilUnescapeUri, BODY, 5, TEXT, OUT), 0x80711003u);
    EXPECT_EQ(call(cellHttpUtilUnescapeUri, 0, 0, TEXT, 0), 0x80711001u);
    put_text(TEXT, "a b");
    put_text(TEXT + 16, "c&d");
    // The fill shows where writing stops: eleven characters and a zero, then untouched 0xEE bytes.
    // A space is coded as %20, not as a plus.
    kt::poke_bytes(BODY, std::string(32, '\xEE').data(), 32);
    ASSERT_EQ(call(cellHttpUtilFormUrlEncode, BODY, 32, TEXT, TEXT + 16, OUT), 0u);
    EXPECT_EQ(kt::peek_bytes(BODY, 14), std::string("a%20b=c%26d\0\xEE\xEE", 14));
    EXPECT_EQ(kt::peek32(OUT), 11u);
    EXPECT_EQ(call(cellHttpUtilFormUrlEncode, BODY, 6, TEXT, TEXT + 16, OUT), 0x80711003u);
}

TEST(HttpUtil, Base64OfTheRfcVectorsBothWays) {
    kt::guest_memory_init();
    const struct {
        const char* plain;
        const char* coded;
    } vectors[] = {{"", ""},          {"f", "Zg=="},         {"fo", "Zm8="},        {"foo", "Zm9v"},
                   {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}};
    for (const auto& v : vectors) {
        const uint32_t n = (uint32_t)strlen(v.plain), m = (uint32_t)strlen(v.coded);
        kt::poke_bytes(TEXT, v.plain, n + 1);
        ASSERT_EQ(call(cellHttpUtilBase64Encode, BODY, m + 1, TEXT, n, OUT), 0u) << v.plain;
        EXPECT_EQ(kt::peek_bytes(BODY, m + 1), std::string(v.coded, m + 1)) << v.plain;
        EXPECT_EQ(kt::peek32(OUT), m);
        // The count in OUT leaves out the terminating zero, yet the buffer must have room for it:
        // m bytes fail where m + 1 were enough.
        EXPECT_EQ(call(cellHttpUtilBase64Encode, BODY, m, TEXT, n, OUT), 0x80711003u) << "no room for the zero";
        kt::poke_bytes(TEXT, v.coded, m + 1);
        ASSERT_EQ(call(cellHttpUtilBase64Decode, BODY, 16, TEXT, m, OUT), 0u) << v.coded;
        EXPECT_EQ(kt::peek32(OUT), n) << v.coded;
        EXPECT_EQ(kt::peek_bytes(BODY, n), std::string(v.plain)) << v.coded;
    }
    // "!" is outside the Base64 alphabet and has its own code, 0x80711004, apart from the ones for
    // a short buffer or a bad address.
    put_text(TEXT, "Z!==");
    EXPECT_EQ(call(cellHttpUtilBase64Decode, BODY, 16, TEXT, 4, OUT), 0x80711004u);
    EXPECT_EQ(call(cellHttpUtilBase64Encode, BODY, 16, OUTSIDE, 64, OUT), 0x80711001u);
}

}  // namespace
