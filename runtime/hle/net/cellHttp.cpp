// The cellHttp firmware library: a small blocking HTTP/1.1 client on host
// sockets. A transaction's send opens a fresh TCP connection and writes the
// request head and body; its receives read and parse the response's header
// block, then hand the body to the guest piece by piece. No TLS, no
// redirect, no connection reuse.
#include <netinet/in.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "runtime/core/cell_result.h"
#include "runtime/core/hle_registry.h"
#include "runtime/core/vm_access.h"
#include "runtime/hle/net/net_host.h"

namespace {

// A client's or transaction's id is its index in a fixed table, so ids run from 0 to 7 and from 0
// to 31, and a create call fails when its table is full.
constexpr uint32_t HTTP_CLIENTS = 8;
constexpr uint32_t HTTP_TRANSACTIONS = 32;
constexpr uint32_t HTTP_HEADERS = 16;
// Longest texts without the closing zero byte; the arrays below add one byte for it.
constexpr uint32_t HTTP_METHOD_MAX = 15, HTTP_HOST_MAX = 255, HTTP_PATH_MAX = 511, HTTP_NAME_MAX = 127,
                   HTTP_VALUE_MAX = 511, HTTP_SCHEME_MAX = 15;
// The whole request head must fit here. Method, path and host at their longest take 801 bytes with
// the fixed words, but 16 headers at their longest add 10272, so the custom headers can exceed it.
constexpr uint32_t HTTP_HEAD_ROOM = 4096;
constexpr uint32_t HTTP_HEADER_BUFFER = 8191;

// The time limits are kept per client, so the transactions of one client share them.
struct http_client {
    bool in_use;
    // Microseconds. cellHttpSendRequest puts the send and receive limits on the sockets it opens.
    uint32_t resolve_us, connect_us, send_us, recv_us;
};

struct http_header {
    char name[HTTP_NAME_MAX + 1];
    char value[HTTP_VALUE_MAX + 1];
};

// The fields up to nheaders describe the request and survive from one send to the next; the
// response fields are reset by clear_response, so a transaction can be sent again. The slot owns
// its socket and the memory of left.
struct http_trans {
    bool in_use;
    // An index into s_clients. It stays valid while the slot is in use, because destroying a
    // client drops its transactions.
    uint32_t client;
    // Stays set until the slot is created anew, so an aborted transaction cannot be sent again.
    bool aborted;
    char method[HTTP_METHOD_MAX + 1];
    char host[HTTP_HOST_MAX + 1];
    char path[HTTP_PATH_MAX + 1];
    uint32_t port;
    // For the log alone; the request is built from host, port and path. The longest texts take 781
    // bytes and the separators, a ten-digit port and the zero byte 15 more, which is 796 of the
    // 797 here.
    char url[HTTP_SCHEME_MAX + HTTP_HOST_MAX + HTTP_PATH_MAX + 16];
    // Announced as Content-Length when a send has no body size of its own.
    uint64_t req_length;
    bool req_length_set;
    http_header headers[HTTP_HEADERS];
    uint32_t nheaders;
    // -1 when there is no connection; 0 would be a valid descriptor.
    int sock;
    // The response of the current exchange.
    bool head_done;
    // 0 until a status line has been parsed.
    uint32_t status;
    // Meaningful once length_known is set: from Content-Length when the head is read, or from the
    // bytes delivered once a body without one has ended.
    uint64_t length;
    bool length_known;
    // Body bytes handed to the guest in this exchange, without chunk framing.
    uint64_t delivered;
    bool eos;
    // Has no closing zero byte, so searches in it go by hlen. It keeps the header block for
    // cellHttpResponseGetAllHeaders and may hold the first body bytes behind it.
    char hbuf[HTTP_HEADER_BUFFER];
    uint32_t hlen;
    // Allocated by read_head; freed by raw_read once used up, or by clear_response.
    uint8_t* left;  // body bytes that came with the header block
    uint32_t left_len, left_at;
    // A chunked body: where its decoding stands.
    bool chunked;
    uint32_t chunk_state;  // CHUNK_*
    uint64_t chunk_left;   // data bytes left in the current chunk
    char chunk_line[80];   // the size or trailer line read so far
    uint32_t chunk_line_len;
};

// A chunk goes SIZE, DATA, DATA_END and back to SIZE; a size of 0 leads to TRAILER and then DONE.
// BROKEN can be entered from any state before DONE and lasts until the response is cleared.
enum : uint32_t { CHUNK_SIZE, CHUNK_DATA, CHUNK_DATA_END, CHUNK_TRAILER, CHUNK_DONE, CHUNK_BROKEN };

bool s_http_initialized = false;
http_client s_clients[HTTP_CLIENTS];
http_trans s_transactions[HTTP_TRANSACTIONS];

// A guest text cut at `max` characters and at its first CR or LF, so that
// no text can end a line of the request head early.
void cut_text(uint32_t ea, uint32_t max, char* out) {
    // The caller's array needs max + 1 bytes, since the closing zero byte may land at out[max].
    uint32_t n = 0;
    // The range is checked again for each byte, so a text that runs into unmapped guest memory is
    // cut there and its full length need not be known beforehand.
    for (const uint8_t* p; n < max && (p = vm_host_range((uint64_t)ea + n, 1)) && *p && *p != '\r' && *p != '\n';
         n++)
        out[n] = (char)*p;
    out[n] = 0;
}

// For optional out pointers: 0 means the guest does not want the value. The range is not checked
// here, so callers run word_ok first.
void put32(uint64_t ea, uint32_t v) {
    if ((uint32_t)ea) vm_hle_write32((uint32_t)ea, v);
}

// A null pointer passes, as put32 skips it; any other must have its whole range mapped.
bool word_ok(uint64_t ea, uint32_t size) { return !(uint32_t)ea || vm_host_range((uint32_t)ea, size); }

// Resets the response and leaves the request as it was. hbuf keeps its old bytes, but hlen of 0
// makes them count for nothing. It must run before a slot is overwritten, or the memory of left is
// lost.
void clear_response(http_trans* t) {
    free(t->left);
    t->left = nullptr;
    t->left_len = t->left_at = 0;
    t->head_done = false;
    t->status = 0;
    t->length = 0;
    t->length_known = false;
    t->delivered = 0;
    t->eos = false;
    t->hlen = 0;
    t->chunked = false;
    t->chunk_state = CHUNK_SIZE;
    t->chunk_left = 0;
    t->chunk_line_len = 0;
}

// Can be called twice: the -1 keeps a second call from closing a descriptor that may have been
// given out again.
void close_socket(http_trans* t) {
    if (t->sock >= 0) close(t->sock);
    t->sock = -1;
}

// Releases what the slot owns before marking it free, since cellHttpCreateTransaction overwrites a
// free slot without closing or freeing anything.
void drop(http_trans* t) {
    close_socket(t);
    clear_response(t);
    t->in_use = false;
}

// 1500000 us becomes 1 s and 500000 us, as tv_usec must stay below one million. A limit of 0 means
// that the socket waits without end.
void set_timeout(int fd, int option, uint32_t us) {
    timeval tv = {(time_t)(us / 1000000), (suseconds_t)(us % 1000000)};
    setsockopt(fd, SOL_SOCKET, option, &tv, sizeof tv);
}

// The transaction of an id, or the code that refuses it.
http_trans* transaction(uint64_t id, uint64_t* code) {
    // Checked before the id, so a call ahead of cellHttpInit gets the not-initialized code
    // whatever id it passes.
    if (!s_http_initialized) {
        *code = cell_plain_code(CELL_HTTP_ERROR_NOT_INITIALIZED);
        return nullptr;
    }
    // Just the low 32 bits of a guest register count. The bound comes first, as it guards the
    // table access.
    if ((uint32_t)id >= HTTP_TRANSACTIONS || !s_transactions[(uint32_t)id].in_use) {
        *code = cell_plain_code(CELL_HTTP_ERROR_BAD_ID);
        return nullptr;
    }
    return &s_transactions[(uint32_t)id];
}

// send may take part of the data, so this goes on from where it stopped. MSG_NOSIGNAL turns a
// closed peer into an error instead of a SIGPIPE that would end the process. After false, part of
// the data may have gone out, which is why the callers close the socket.
bool send_all(int fd, const uint8_t* p, size_t n) {
    while (n) {
        ssize_t k = send(fd, p, n, MSG_NOSIGNAL);
        if (k < 0 && errno == EINTR) continue;
        if (k <= 0) return false;
        p += k;
        n -= (size_t)k;
    }
    return true;
}

// Points at the first of the four bytes, which is the CR of the last header line. Callers add 2 to
// include that line's ending, or 4 to reach the body.
const char* header_end(const char* buf, uint32_t n) {
    for (uint32_t i = 0; i + 4 <= n; i++)
        if (!memcmp(buf + i, "\r\n\r\n", 4)) return buf + i;
    return nullptr;
}

// The value of a header of the block [block, end), matched by name at the
// start of a line (after the status line), in any letter case.
const char* find_header(const char* block, const char* end, const char* name) {
    const size_t n = strlen(name);
    for (const char* line = block; line < end;) {
        const char* nl = (const char*)memchr(line, '\n', (size_t)(end - line));
        const char* next = nl ? nl + 1 : end;
        // The name carries its colon, so "content-length:" cannot match a longer name. The length
        // test comes before the compare because the block has no closing zero byte. The first
        // match wins.
        if (line != block && (size_t)(end - line) >= n && !strncasecmp(line, name, n)) return line + n;
        line = next;
    }
    return nullptr;
}

// Fails the header read: socket closed, response cleared.
uint64_t header_failure(http_trans* t) {
    // With socket and response gone, a later receive answers that there is no connection until the
    // guest sends again.
    close_socket(t);
    clear_response(t);
    return cell_plain_code(CELL_HTTP_ERROR_RECV);
}

// Reads until the header block is complete; 0 or the code of a failure.
uint64_t read_head(http_trans* t, uint32_t id) {
    // Makes repeated calls cheap: the status, length and header getters and cellHttpRecvResponse
    // all come through here, and the first one does the reading.
    if (t->head_done) return CELL_OK;
    if (t->sock < 0) {
        printf("[cellHttp] RecvResponse(trans=%u) - no socket (send first)\n", id);
        return cell_plain_code(CELL_HTTP_ERROR_NO_CONNECTION);
    }
    printf("[cellHttp] RecvResponse(trans=%u) - reading response headers\n", id);
    // The whole buffer is searched after each receive, because the blank line may arrive split
    // over two of them.
    while (t->hlen < HTTP_HEADER_BUFFER) {
        ssize_t k = recv(t->sock, t->hbuf + t->hlen, HTTP_HEADER_BUFFER - t->hlen, 0);
        if (k < 0 && errno == EINTR) continue;
        // 0 means the peer closed before the block was complete; a negative count includes the
        // receive limit running out.
        if (k <= 0) {
            printf("[cellHttp]   recv() failed during header read (n=%d)\n", (int)k);
            return header_failure(t);
        }
        t->hlen += (uint32_t)k;
        const char* end = t->hlen >= 4 ? header_end(t->hbuf, t->hlen) : nullptr;
        if (!end) continue;
        int major, minor, status;
        char line[64];
        // sscanf needs a closing zero byte and hbuf has none, so the start of the block, 63 bytes
        // at most, is copied out.
        const size_t ll = (size_t)(end - t->hbuf) < sizeof line - 1 ? (size_t)(end - t->hbuf) : sizeof line - 1;
        memcpy(line, t->hbuf, ll);
        line[ll] = 0;
        // "HTTP/1.1 200 OK" gives 1, 1 and 200; the text after the status is not needed.
        if (sscanf(line, "HTTP/%d.%d %d", &major, &minor, &status) != 3) {
            printf("[cellHttp]   Failed to parse status line\n");
            return header_failure(t);
        }
        t->status = (uint32_t)status;
        printf("[cellHttp]   Response status: %d\n", status);
        // A chunked body carries its own length: a Content-Length beside
        // it does not count.
        if (const char* v = find_header(t->hbuf, end + 2, "transfer-encoding:")) {
            // The block was passed up to end + 2 so that this CR is found even when the header is
            // the last one.
            const char* eol = (const char*)memchr(v, '\r', (size_t)(end + 2 - v));
            // The word may stand behind other codings, as in "gzip, chunked", so each position of
            // the value is tried, in any letter case.
            for (const char* c = v; eol && !t->chunked && c + 7 <= eol; c++) t->chunked = !strncasecmp(c, "chunked", 7);
        }
        if (t->chunked) {
            printf("[cellHttp]   Transfer-Encoding: chunked\n");
        } else if (const char* v = find_header(t->hbuf, end + 2, "content-length:")) {
            while (*v == ' ') v++;
            char* stop;
            // The number ends at the latest at the line's CR, so the parse stays inside the
            // buffer.
            t->length = strtoull(v, &stop, 10);
            t->length_known = true;
            printf("[cellHttp]   Content-Length: %llu\n", (unsigned long long)t->length);
        }
        // Size of the block with its blank line. With end at offset 116 it is 120; if 500 bytes
        // have come, the other 380 are body.
        const uint32_t head = (uint32_t)(end + 4 - t->hbuf);
        // A receive takes whatever has arrived, so it can run past the blank line. Those bytes are
        // gone from the socket and must be kept for raw_read.
        if (t->hlen > head) {
            t->left_len = t->hlen - head;
            t->left = (uint8_t*)malloc(t->left_len);
            memcpy(t->left, t->hbuf + head, t->left_len);
            t->left_at = 0;
        }
        // Set last, so a head that failed to parse does not count as read.
        t->head_done = true;
        return CELL_OK;
    }
    printf("[cellHttp]   Header buffer overflow, no \\r\\n\\r\\n found\n");
    return header_failure(t);
}

// Up to `n` bytes of the body as it travels: the bytes that came with the
// header block first, then the socket. The count, 0 at the end of the
// stream, -1 on a receive error.
ssize_t raw_read(http_trans* t, uint8_t* p, size_t n) {
    // Leftover and socket bytes are not mixed in one call, so the count can be below n without the
    // stream having ended; callers loop or ask again.
    if (t->left) {
        size_t k = t->left_len - t->left_at;
        if (k > n) k = n;
        memcpy(p, t->left + t->left_at, k);
        t->left_at += (uint32_t)k;
        // A null left is what sends the next call to the socket, so it is cleared as soon as the
        // last byte is out.
        if (t->left_at >= t->left_len) {
            free(t->left);
            t->left = nullptr;
            t->left_len = t->left_at = 0;
        }
        return (ssize_t)k;
    }
    if (t->sock < 0) return 0;
    for (;;) {
        const ssize_t k = recv(t->sock, p, n, 0);
        if (k < 0 && errno == EINTR) continue;
        return k < 0 ? -1 : k;
    }
}

// Reads one line of the chunk framing (a size line or a trailer line) into
// chunk_line, a byte at a time from what has come, so that no data byte is
// taken: 1 when it is complete, 0 at the end of the stream, -1 on an error
// or a line too long.
int chunk_line(http_trans* t) {
    for (;;) {
        uint8_t c;
        const ssize_t k = raw_read(t, &c, 1);
        if (k <= 0) return (int)k;
        if (c == '\n') {
            // The CR is dropped here, so an empty line has length 0 whether it ended in CR LF or
            // in LF alone.
            if (t->chunk_line_len && t->chunk_line[t->chunk_line_len - 1] == '\r') t->chunk_line_len--;
            t->chunk_line[t->chunk_line_len] = 0;
            return 1;
        }
        // Keeps one byte for the closing zero, so a line holds at most 79 characters, its CR
        // included.
        if (t->chunk_line_len + 1 >= sizeof t->chunk_line) return -1;
        t->chunk_line[t->chunk_line_len++] = (char)c;
    }
}

// Decodes a chunked body into out (room bytes): the data bytes delivered,
// or -1 when the framing is broken or a receive failed before any byte.
int64_t read_chunked(http_trans* t, uint8_t* out, uint32_t room) {
    // With room for 10, "4 CRLF Wiki CRLF 0 CRLF CRLF" passes through all the states in one call
    // and returns 4 with eos set. With room for 4 the loop stops after the data, and the next call
    // reads the rest of the framing and returns 0.
    uint32_t got = 0;
    while (got < room && t->chunk_state != CHUNK_DONE) {
        int r = 1;
        if (t->chunk_state == CHUNK_DATA) {
            uint64_t want = room - got;
            // Stops at the chunk's end, so the framing behind it is left for chunk_line and does
            // not land in the guest's buffer.
            if (want > t->chunk_left) want = t->chunk_left;
            const ssize_t k = raw_read(t, out + got, (size_t)want);
            if (k <= 0) {
                // Even 0 is a failure here: the stream ended inside a chunk.
                r = (int)k;
            } else {
                got += (uint32_t)k;
                t->delivered += (uint64_t)k;
                t->chunk_left -= (uint64_t)k;
                if (!t->chunk_left) t->chunk_state = CHUNK_DATA_END;
            }
        } else if ((r = chunk_line(t)) == 1) {
            const uint32_t state = t->chunk_state;
            // The text stays in chunk_line, closed by its zero byte, for the tests below; the
            // length is reset so that the next line starts at the front.
            t->chunk_line_len = 0;
            if (state == CHUNK_DATA_END) {
                // The line after a chunk's data is empty.
                if (t->chunk_line[0]) r = -1;
                else t->chunk_state = CHUNK_SIZE;
            } else if (state == CHUNK_TRAILER) {
                // Trailer lines with text are skipped; the empty one ends the body.
                if (!t->chunk_line[0]) t->chunk_state = CHUNK_DONE;
            } else {
                // A size in hexadecimal, perhaps with extensions after ';'.
                char* stop = nullptr;
                // "1a;name=x" gives 26 and stops at the semicolon.
                const unsigned long long size = strtoull(t->chunk_line, &stop, 16);
                // Refuses a line without a hexadecimal digit at its start, or with anything but an
                // extension or blank space after the number.
                if (stop == t->chunk_line || (*stop && *stop != ';' && *stop != ' ' && *stop != '\t')) {
                    r = -1;
                } else {
                    t->chunk_left = size;
                    t->chunk_state = size ? CHUNK_DATA : CHUNK_TRAILER;
                }
            }
        }
        if (r == 1) continue;
        // The stream ended inside the framing, or it broke: what came
        // counts, and the next receive fails.
        t->chunk_state = CHUNK_BROKEN;
        break;
    }
    // The total is known now, so the length getters can answer from here on.
    if (t->chunk_state == CHUNK_DONE) {
        t->eos = true;
        t->length = t->delivered;
        t->length_known = true;
    }
    // Bytes decoded before a break are still returned; -1 needs a break with nothing decoded. A
    // finished body with no new bytes gives 0.
    return got || t->chunk_state != CHUNK_BROKEN ? (int64_t)got : -1;
}

// A required out value of `width` (4 or 8) bytes.
uint64_t put_value(uint64_t out, uint64_t value, uint32_t width) {
    // Unlike put32, a null pointer is refused here.
    if (!(uint32_t)out || !vm_host_range((uint32_t)out, width)) return cell_plain_code(CELL_HTTP_ERROR_NO_BUFFER);
    if (width == 8) vm_hle_write64((uint32_t)out, value);
    else vm_hle_write32((uint32_t)out, (uint32_t)value);
    return CELL_OK;
}

// The transaction of an id with its header block complete (read now when
// needed), or the code that refuses it.
http_trans* with_head(uint64_t id, uint64_t* code) {
    http_trans* t = transaction(id, code);
    if (!t) return nullptr;
    // An abort also clears head_done, so this answers with the abort code where read_head would
    // report a missing connection.
    if (!t->head_done && t->aborted) {
        *code = cell_plain_code(CELL_HTTP_ERROR_ABORTED);
        return nullptr;
    }
    // This may block on the socket up to the receive limit. On success it leaves 0 in code.
    if ((*code = read_head(t, (uint32_t)id)) != 0) return nullptr;
    return t;
}

}  // namespace

// The guest's pool is logged and otherwise unused; the tables here are static.
uint64_t cellHttpInit(uint64_t pool, uint64_t size, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
    printf("[cellHttp] Init(pool=%p, poolSize=%u)\n", (void*)(uintptr_t)(uint32_t)pool, (uint32_t)size);
    if (s_http_initialized) return cell_plain_code(CELL_HTTP_ERROR_ALREADY_INITIALIZED);
    for (http_trans& t : s_transactions) t = {};
    for (http_client& c : s_clients) c = {};
    s_http_initialized = true;
    return CELL_OK;
}

// In-use transactions are dropped before the flag is cleared, which closes their sockets and frees
// their leftover bytes.
uint64_t cellHttpEnd(PS3_HLE_PARAMS) {
    printf("[cellHttp] End()\n");
    if (!s_http_initialized) return cell_plain_code(CELL_HTTP_ERROR_NOT_INITIALIZED);
    for (http_trans& t : s_transactions)
        if (t.in_use) drop(&t);
    for (http_client& c : s_clients) c = {};
    s_http_initialized = false;
    return CELL_OK;
}

uint64_t cellHttpCreateClient(uint64_t id_out, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                              uint64_t) {
    if (!s_http_initialized) return cell_plain_code(CELL_HTTP_ERROR_NOT_INITIALIZED);
    // Checked before a slot is taken, so a refused call leaves no client behind whose id the guest
    // never learned.
    if (!(uint32_t)id_out || !vm_host_range((uint32_t)id_out, 4)) return cell_plain_code(CELL_HTTP_ERROR_NO_BUFFER);
    for (uint32_t i = 0; i < HTTP_CLIENTS; i++) {
        if (s_clients[i].in_use) continue;
        // Starts with 30 s to resolve and to connect, and 120 s to send and to receive.
        s_clients[i] = {true, 30000000, 30000000, 120000000, 120000000};
        vm_hle_write32((uint32_t)id_out, i);
        printf("[cellHttp] CreateClient(id=%u)\n", i);
        return CELL_OK;
    }
    return cell_plain_code(CELL_HTTP_ERROR_NO_MEMORY);
}

uint64_t cellHttpDestroyClient(uint64_t id, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
    if (!s_http_initialized) return cell_plain_code(CELL_HTTP_ERROR_NOT_INITIALIZED);
    const uint32_t c = (uint32_t)id;
    if (c >= HTTP_CLIENTS || !s_clients[c].in_use) return cell_plain_code(CELL_HTTP_ERROR_BAD_ID);
    // They must go before the slot is freed: they hold its index, and a new client in the same
    // slot would otherwise take them over.
    for (http_trans& t : s_transactions)
        if (t.in_use && t.client == c) drop(&t);
    s_clients[c] = {};
    printf("[cellHttp] DestroyClient(id=%u)\n", c);
    return CELL_OK;
}

uint64_t cellHttpCreateTransaction(uint64_t id_out, uint64_t client, uint64_t method, uint64_t uri, uint64_t,
                                   uint64_t, uint64_t, uint64_t) {
    if (!s_http_initialized) return cell_plain_code(CELL_HTTP_ERROR_NOT_INITIALIZED);
    // The URI record is six big-endian words. Word 0 points at the scheme, 1 at the host and 4 at
    // the path; 5 is the port. Words 2 and 3 are not read.
    const uint8_t* rec = (uint32_t)uri ? vm_host_range((uint32_t)uri, 24) : nullptr;
    // For the method just the first byte is checked here; cut_text checks the others as it copies.
    if (!(uint32_t)id_out || !vm_host_range((uint32_t)id_out, 4) || !(uint32_t)method ||
        !vm_host_range((uint32_t)method, 1) || !rec)
        return cell_plain_code(CELL_HTTP_ERROR_NO_BUFFER);
    const uint32_t c = (uint32_t)client;
    if (c >= HTTP_CLIENTS || !s_clients[c].in_use) return cell_plain_code(CELL_HTTP_ERROR_BAD_ID);
    uint32_t id = 0;
    while (id < HTTP_TRANSACTIONS && s_transactions[id].in_use) id++;
    if (id == HTTP_TRANSACTIONS) return cell_plain_code(CELL_HTTP_ERROR_NO_MEMORY);
    http_trans* t = &s_transactions[id];
    *t = {};
    t->in_use = true;
    t->client = c;
    // The reset above leaves 0, which is a valid descriptor that close_socket would close.
    t->sock = -1;
    // Puts the bytes together by hand, so the result does not depend on the host's byte order: 00
    // 00 1F 90 gives 8080.
    auto word = [&](uint32_t i) { return (uint32_t)rec[4 * i] << 24 | rec[4 * i + 1] << 16 | rec[4 * i + 2] << 8 | rec[4 * i + 3]; };
    cut_text((uint32_t)method, HTTP_METHOD_MAX, t->method);
    if (word(1)) cut_text(word(1), HTTP_HOST_MAX, t->host);
    else strcpy(t->host, "unknown");
    if (word(4)) cut_text(word(4), HTTP_PATH_MAX, t->path);
    else strcpy(t->path, "/");
    // A port of 0 means the HTTP default.
    t->port = word(5) ? word(5) : 80;
    char scheme[HTTP_SCHEME_MAX + 1];
    if (word(0)) cut_text(word(0), HTTP_SCHEME_MAX, scheme);
    else strcpy(scheme, "http");
    char url[sizeof t->url];
    snprintf(url, sizeof url, "%s://%s:%u%s", scheme, t->host, t->port, t->path);
    memcpy(t->url, url, sizeof url);
    vm_hle_write32((uint32_t)id_out, id);
    printf("[cellHttp] CreateTransaction(client=%u, %s %s) -> trans=%u\n", c, t->method, t->url, id);
    return CELL_OK;
}

uint64_t cellHttpDestroyTransaction(uint64_t id, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                    uint64_t) {
    uint64_t code;
    http_trans* t = transaction(id, &code);
    if (!t) return code;
    drop(t);
    printf("[cellHttp] DestroyTransaction(trans=%u)\n", (uint32_t)id);
    return CELL_OK;
}

uint64_t cellHttpSendRequest(uint64_t id, uint64_t body, uint64_t body_size, uint64_t sent, uint64_t, uint64_t,
                             uint64_t, uint64_t) {
    uint64_t code;
    http_trans* t = transaction(id, &code);
    if (!t) return code;
    const uint32_t tid = (uint32_t)id, size = (uint32_t)body_size;
    // Comes before the old exchange is cleared; the abort has already done that.
    if (t->aborted) {
        printf("[cellHttp] SendRequest(trans=%u) - transaction aborted\n", tid);
        return cell_plain_code(CELL_HTTP_ERROR_ABORTED);
    }
    printf("[cellHttp] SendRequest(trans=%u, %s %s, bodySize=%u)\n", tid, t->method, t->url, size);
    // The earlier exchange ends here, before the checks below, so a send that fails leaves no old
    // response to be read.
    close_socket(t);
    clear_response(t);
    // The failures after this point tell the guest that 0 bytes went out, when its pointer can be
    // written.
    auto failed = [&](uint32_t c) {
        if (word_ok(sent, 4)) put32(sent, 0);
        return cell_plain_code(c);
    };
    const uint8_t* data = nullptr;
    // A null body with a size passes: the head then announces the length and no data follows.
    if ((uint32_t)body && size && !(data = vm_host_range((uint32_t)body, size))) return failed(CELL_HTTP_ERROR_NO_BUFFER);
    if (!word_ok(sent, 4)) return cell_plain_code(CELL_HTTP_ERROR_NO_BUFFER);

    char port[12];
    snprintf(port, sizeof port, "%u", t->port);
    addrinfo hints = {};
    // Lets the lookup return both IPv4 and IPv6 addresses.
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    addrinfo* res = nullptr;
    if (int e = net_lookup(t->host, port, &hints, &res); e != 0 || !res) {
        printf("[cellHttp]   getaddrinfo failed for '%s': %d\n", t->host, e);
        net_lookup_free(res);
        return failed(CELL_HTTP_ERROR_NO_CONNECTION);
    }
    // Each result in turn: a name may give an address family or address
    // that nothing listens on before the one that serves.
    const http_client& cl = s_clients[t->client];
    bool made = false;
    // The loop ends at the first address that accepts, as sock is then no longer -1.
    for (addrinfo* a = res; a && t->sock < 0; a = a->ai_next) {
        int fd = socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
        if (fd < 0) continue;
        made = true;
        // Set before connect, because on Linux the send limit also bounds how long connect may
        // block.
        set_timeout(fd, SO_SNDTIMEO, cl.send_us);
        set_timeout(fd, SO_RCVTIMEO, cl.recv_us);
        if (connect(fd, a->ai_addr, a->ai_addrlen) == 0) t->sock = fd;
        else close(fd);
    }
    // Freed after the loop, which walks this list, and on both outcomes.
    net_lookup_free(res);
    if (t->sock < 0) {
        if (!made) printf("[cellHttp]   socket() failed\n");
        else printf("[cellHttp]   connect() failed to %s:%u\n", t->host, t->port);
        return failed(CELL_HTTP_ERROR_NO_CONNECTION);
    }
    printf("[cellHttp]   Connected to %s:%u\n", t->host, t->port);

    char head[HTTP_HEAD_ROOM];
    int n = snprintf(head, sizeof head, "%s %s HTTP/1.1\r\nHost: %s\r\n", t->method, t->path, t->host);
    // snprintf returns the length it wanted, not what it wrote. A step that does not fit sets n to
    // 4096, which marks the head as too long: at 4000, a header of 120 bytes gives 4120 and so
    // 4096.
    auto add = [&](int k) { n = k < 0 || n + k >= (int)sizeof head ? (int)sizeof head : n + k; };
    // The size of the body passed with this call wins over a length set earlier, so at most one of
    // the two is written.
    if (size) add(snprintf(head + n, sizeof head - (size_t)n, "Content-Length: %u\r\n", size));
    else if (t->req_length_set)
        add(snprintf(head + n, sizeof head - (size_t)n, "Content-Length: %llu\r\n", (unsigned long long)t->req_length));
    // Stops once the head is too long, as no room is left to write to.
    for (uint32_t i = 0; i < t->nheaders && n < (int)sizeof head; i++)
        add(snprintf(head + n, sizeof head - (size_t)n, "%s: %s\r\n", t->headers[i].name, t->headers[i].value));
    if (n < (int)sizeof head) add(snprintf(head + n, sizeof head - (size_t)n, "\r\n"));
    // Checked before anything is sent, since a cut head would leave the server waiting for its
    // end.
    if (n >= (int)sizeof head) {
        // Nothing of a head that does not fit is sent.
        printf("[cellHttp]   Request head exceeds %u bytes\n", HTTP_HEAD_ROOM);
        close_socket(t);
        return failed(CELL_HTTP_ERROR_SEND);
    }
    if (!send_all(t->sock, (const uint8_t*)head, (size_t)n)) {
        printf("[cellHttp]   Failed to send request headers\n");
        close_socket(t);
        return failed(CELL_HTTP_ERROR_SEND);
    }
    // The head has gone out by now, so the connection cannot be used for another try and is
    // closed.
    if (data && !send_all(t->sock, data, size)) {
        printf("[cellHttp]   Failed to send request body\n");
        close_socket(t);
        return failed(CELL_HTTP_ERROR_SEND);
    }
    printf("[cellHttp]   Request sent (%d header bytes + %u body bytes)\n", n, data ? size : 0);
    clear_response(t);
    put32(sent, size);
    return CELL_OK;
}

// Blocks until the buffer is full, the body ends or a receive fails, so a short count does not
// just mean that little had arrived. A success with 0 bytes into a real buffer tells the guest
// that the body is over.
uint64_t cellHttpRecvResponse(uint64_t id, uint64_t buf, uint64_t size, uint64_t received, uint64_t, uint64_t,
                              uint64_t, uint64_t) {
    uint64_t code;
    http_trans* t = transaction(id, &code);
    if (!t) return code;
    const uint32_t tid = (uint32_t)id, room = (uint32_t)size;
    if (!word_ok(received, 4)) return cell_plain_code(CELL_HTTP_ERROR_NO_BUFFER);
    // Written first, so the early returns below all leave a count of 0.
    put32(received, 0);
    if (t->aborted) {
        printf("[cellHttp] RecvResponse(trans=%u) - transaction aborted\n", tid);
        return cell_plain_code(CELL_HTTP_ERROR_ABORTED);
    }
    uint8_t* out = (uint32_t)buf && room ? vm_host_range((uint32_t)buf, room) : nullptr;
    if ((uint32_t)buf && room && !out) return cell_plain_code(CELL_HTTP_ERROR_NO_BUFFER);
    if (t->sock < 0 && !t->head_done) {
        printf("[cellHttp] RecvResponse(trans=%u) - no socket (send first)\n", tid);
        return cell_plain_code(CELL_HTTP_ERROR_NO_CONNECTION);
    }
    if (uint64_t r = read_head(t, tid)) return r;
    // Without a buffer, or with a size of 0, the call just completes the header block.
    if (!out || (t->length_known && t->delivered >= t->length) || t->eos) return CELL_OK;
    if (t->chunked) {
        // The break may have come in a call that still returned bytes; this is where the guest
        // hears of it.
        if (t->chunk_state == CHUNK_BROKEN) {
            printf("[cellHttp]   recv() error during body read\n");
            return cell_plain_code(CELL_HTTP_ERROR_RECV);
        }
        const int64_t n = read_chunked(t, out, room);
        if (n < 0) {
            printf("[cellHttp]   recv() error during body read\n");
            return cell_plain_code(CELL_HTTP_ERROR_RECV);
        }
        put32(received, (uint32_t)n);
        return CELL_OK;
    }
    uint32_t got = 0;
    if (t->left) {
        uint64_t want = room;
        // Bytes beyond the announced length do not belong to this body and are not handed out.
        if (t->length_known && want > t->length - t->delivered) want = t->length - t->delivered;
        const ssize_t k = raw_read(t, out, (size_t)want);  // the leftover alone
        got += (uint32_t)k;
        t->delivered += (uint64_t)k;
    }
    while (got < room && t->sock >= 0) {
        uint64_t want = room - got;
        if (t->length_known) {
            // The end comes from the count, not from the peer closing: an HTTP/1.1 server may keep
            // the connection open, and another recv would wait for the receive limit.
            if (t->delivered >= t->length) break;
            // With 1000 announced, 900 delivered and room for 4096, it asks for 100.
            if (want > t->length - t->delivered) want = t->length - t->delivered;
        }
        ssize_t k = recv(t->sock, out + got, (size_t)want, 0);
        if (k < 0 && errno == EINTR) continue;
        if (k == 0) {
            t->eos = true;
            // Without an announced length the close marks the end, so the total is what was
            // delivered. An announced length is kept even if the body was shorter.
            if (!t->length_known) {
                t->length = t->delivered;
                t->length_known = true;
            }
            break;
        }
        if (k < 0) {
            // Bytes already in the guest's buffer must be reported, so the error is passed over
            // here and this call succeeds.
            if (got) break;
            printf("[cellHttp]   recv() error during body read\n");
            return cell_plain_code(CELL_HTTP_ERROR_RECV);
        }
        got += (uint32_t)k;
        t->delivered += (uint64_t)k;
    }
    put32(received, got);
    return CELL_OK;
}

// Completes the header block first and so may block, unlike cellHttpGetStatusCode.
uint64_t cellHttpResponseGetStatusCode(uint64_t id, uint64_t out, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                       uint64_t) {
    uint64_t code;
    http_trans* t = with_head(id, &code);
    return t ? put_value(out, t->status, 4) : code;
}

uint64_t cellHttpResponseGetContentLength(uint64_t id, uint64_t out, uint64_t, uint64_t, uint64_t, uint64_t,
                                          uint64_t, uint64_t) {
    uint64_t code;
    http_trans* t = with_head(id, &code);
    if (!t) return code;
    if (!(uint32_t)out || !vm_host_range((uint32_t)out, 8)) return cell_plain_code(CELL_HTTP_ERROR_NO_BUFFER);
    // A chunked body, or one that ends with the connection, has no length until it has been read
    // to its end.
    if (!t->length_known) return cell_plain_code(CELL_HTTP_ERROR_NO_CONTENT_LENGTH);
    return put_value(out, t->length, 8);
}

// Reports what is known without touching the socket: 0 before the header block has been read.
uint64_t cellHttpGetStatusCode(uint64_t id, uint64_t out, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                               uint64_t) {
    uint64_t code;
    http_trans* t = transaction(id, &code);
    return t ? put_value(out, t->status, 4) : code;
}

// Does not read either, and gives 0 while the length is unknown, where
// cellHttpResponseGetContentLength returns an error.
uint64_t cellHttpGetResponseContentLength(uint64_t id, uint64_t out, uint64_t, uint64_t, uint64_t, uint64_t,
                                          uint64_t, uint64_t) {
    uint64_t code;
    http_trans* t = transaction(id, &code);
    return t ? put_value(out, t->length, 8) : code;
}

uint64_t cellHttpResponseGetAllHeaders(uint64_t id, uint64_t array_out, uint64_t count_out, uint64_t pool,
                                       uint64_t pool_size, uint64_t required_out, uint64_t, uint64_t) {
    // The pointers are checked before the transaction, so the not-initialized code is chosen here
    // to keep its precedence.
    if (!word_ok(array_out, 4) || !word_ok(count_out, 4) || !word_ok(required_out, 4))
        return cell_plain_code(s_http_initialized ? CELL_HTTP_ERROR_NO_BUFFER : CELL_HTTP_ERROR_NOT_INITIALIZED);
    uint64_t code;
    http_trans* t = with_head(id, &code);
    if (!t) return code;
    const char* end = header_end(t->hbuf, t->hlen);
    if (!end) return cell_plain_code(CELL_HTTP_ERROR_RECV);
    // Points into hbuf without copying, so it holds as long as the response is not cleared.
    struct span {
        const char* name;
        uint32_t nlen;
        const char* value;
        uint32_t vlen;
    };
    span lines[HTTP_HEADER_BUFFER / 4];
    uint32_t count = 0, required = 0;
    // Skips the status line; a block with nothing else leaves the list empty.
    const char* line = (const char*)memchr(t->hbuf, '\n', (size_t)(end - t->hbuf));
    for (line = line ? line + 1 : end; line < end;) {
        // Searches to end + 2, so the last header's own line ending is found too.
        const char* nl = (const char*)memchr(line, '\n', (size_t)(end + 2 - line));
        const char* stop = nl ? nl : end;
        const char* last = stop > line && stop[-1] == '\r' ? stop - 1 : stop;
        const char* colon = (const char*)memchr(line, ':', (size_t)(last - line));
        // Lines without a colon, or with nothing before it, are left out.
        if (colon && colon != line) {
            const char* v = colon + 1;
            while (v < last && (*v == ' ' || *v == '\t')) v++;
            lines[count] = {line, (uint32_t)(colon - line), v, (uint32_t)(last - v)};
            // Two 4-byte pointers, both texts and a zero byte for each: "Server: x" takes 8 + 6 +
            // 1 + 2 = 17.
            required += 8 + lines[count].nlen + lines[count].vlen + 2;
            count++;
        }
        line = nl ? nl + 1 : end;
    }
    // Written before the pool is looked at, so the guest can call with a null pool, or one too
    // small, to learn the size it needs.
    put32(required_out, required);
    if (!(uint32_t)pool) {
        put32(count_out, 0);
        return CELL_OK;
    }
    // With no headers the size is 0, so one byte is asked for to check the address all the same.
    uint8_t* p = (uint32_t)pool_size >= required ? vm_host_range((uint32_t)pool, required ? required : 1) : nullptr;
    if ((uint32_t)pool_size < required) {
        put32(count_out, 0);
        return cell_plain_code(CELL_HTTP_ERROR_TOO_MANY);
    }
    if (!p) return cell_plain_code(CELL_HTTP_ERROR_NO_BUFFER);
    // The pointer pairs fill the front of the pool and the texts follow: with two headers the
    // first text starts at byte 16.
    uint32_t text = 8 * count;
    for (uint32_t i = 0; i < count; i++) {
        const uint32_t name_ea = (uint32_t)pool + text;
        memcpy(p + text, lines[i].name, lines[i].nlen);
        p[text + lines[i].nlen] = 0;
        text += lines[i].nlen + 1;
        const uint32_t value_ea = (uint32_t)pool + text;
        memcpy(p + text, lines[i].value, lines[i].vlen);
        p[text + lines[i].vlen] = 0;
        text += lines[i].vlen + 1;
        // The table holds guest addresses, not host pointers, since the guest follows them itself.
        vm_hle_write32((uint32_t)pool + 8 * i, name_ea);
        vm_hle_write32((uint32_t)pool + 8 * i + 4, value_ea);
    }
    put32(array_out, (uint32_t)pool);
    put32(count_out, count);
    return CELL_OK;
}

namespace {

uint64_t set_time_limit(uint64_t id, uint64_t us, const char* what, uint32_t http_client::*limit, int option) {
    uint64_t code;
    http_trans* t = transaction(id, &code);
    if (!t) return code;
    // Reaches the client through a transaction's id, so the limit holds for all its transactions;
    // the others take it up at their next send.
    s_clients[t->client].*limit = (uint32_t)us;
    // A connection already open gets the new limit at once. An option of 0 stands for a limit that
    // has no socket option.
    if (option && t->sock >= 0) set_timeout(t->sock, option, (uint32_t)us);
    printf("[cellHttp] %s(trans=%u, %u us)\n", what, (uint32_t)id, (uint32_t)us);
    return CELL_OK;
}

}  // namespace

uint64_t cellHttpSetResolveTimeOut(uint64_t id, uint64_t us, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                   uint64_t) {
    return set_time_limit(id, us, "SetResolveTimeOut", &http_client::resolve_us, 0);
}

uint64_t cellHttpSetConnectTimeOut(uint64_t id, uint64_t us, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                   uint64_t) {
    return set_time_limit(id, us, "SetConnectTimeOut", &http_client::connect_us, 0);
}

uint64_t cellHttpSetSendTimeOut(uint64_t id, uint64_t us, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                uint64_t) {
    return set_time_limit(id, us, "SetSendTimeOut", &http_client::send_us, SO_SNDTIMEO);
}

uint64_t cellHttpSetRecvTimeOut(uint64_t id, uint64_t us, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                uint64_t) {
    return set_time_limit(id, us, "SetRecvTimeOut", &http_client::recv_us, SO_RCVTIMEO);
}

uint64_t cellHttpSetRequestContentLength(uint64_t id, uint64_t length, uint64_t, uint64_t, uint64_t, uint64_t,
                                         uint64_t, uint64_t) {
    uint64_t code;
    http_trans* t = transaction(id, &code);
    if (!t) return code;
    // Kept for later sends too, until it is set again.
    t->req_length = length;
    t->req_length_set = true;
    printf("[cellHttp] SetRequestContentLength(trans=%u, %llu)\n", (uint32_t)id, (unsigned long long)length);
    return CELL_OK;
}

uint64_t cellHttpAddRequestHeader(uint64_t id, uint64_t name, uint64_t value, uint64_t, uint64_t, uint64_t,
                                  uint64_t, uint64_t) {
    uint64_t code;
    http_trans* t = transaction(id, &code);
    if (!t) return code;
    if (!(uint32_t)name || !vm_host_range((uint32_t)name, 1) || !(uint32_t)value || !vm_host_range((uint32_t)value, 1))
        return cell_plain_code(CELL_HTTP_ERROR_NO_BUFFER);
    // Checked before the count goes up, so a refused header changes nothing.
    if (t->nheaders >= HTTP_HEADERS) {
        printf("[cellHttp] AddRequestHeader - too many custom headers\n");
        return cell_plain_code(CELL_HTTP_ERROR_TOO_MANY);
    }
    // Headers are added in call order and kept for every later send. A repeated name is not merged
    // with the earlier one; both lines go out.
    http_header& h = t->headers[t->nheaders++];
    cut_text((uint32_t)name, HTTP_NAME_MAX, h.name);
    cut_text((uint32_t)value, HTTP_VALUE_MAX, h.value);
    printf("[cellHttp] AddRequestHeader(trans=%u, '%s: %s')\n", (uint32_t)id, h.name, h.value);
    return CELL_OK;
}

// The transaction keeps its slot and its id until it is destroyed, but sends, receives and the
// getters that read the header block now return the abort code.
uint64_t cellHttpAbortTransaction(uint64_t id, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                  uint64_t) {
    uint64_t code;
    http_trans* t = transaction(id, &code);
    if (!t) return code;
    t->aborted = true;
    close_socket(t);
    clear_response(t);
    printf("[cellHttp] AbortTransaction(trans=%u)\n", (uint32_t)id);
    return CELL_OK;
}
