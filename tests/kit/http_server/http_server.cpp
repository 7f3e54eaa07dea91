// The HTTP client tests' server: listens on 127.0.0.1 on a port of its
// own choosing, prints "port N" first, then one report per request as it
// parsed it:
//   REQUEST <method> <path> <version>
//   HEADER <name>: <value>      (each, in the order received)
//   BODY <hex of the body>
//   END
// Normal mode answers through libmicrohttpd by path: /hello, /bytes/N (N
// bytes of a fixed pattern), /status/404, /empty (Content-Length 0) and
// /decoy (a header whose name ends in "Content-Length" before the real
// one). Raw mode (--raw) answers what the test writes on standard input,
// for answers no HTTP server would give: per connection, lines
// "SEND <hex>" write bytes, "CLOSE" ends the connection.
#include <arpa/inet.h>
#include <microhttpd.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

std::string hex(const std::string& s) {
    static const char d[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : s) {
        out += d[c >> 4];
        out += d[c & 15];
    }
    return out;
}

std::string unhex(const char* s) {
    std::string out;
    for (; s[0] && s[1] && s[0] != '\n'; s += 2) out += (char)std::stoi(std::string(s, 2), nullptr, 16);
    return out;
}

struct request {
    std::string body;
};

MHD_Result report_header(void*, MHD_ValueKind, const char* key, const char* value) {
    printf("HEADER %s: %s\n", key, value ? value : "");
    return MHD_YES;
}

std::string pattern(size_t n) {
    std::string s(n, 0);
    for (size_t i = 0; i < n; i++) s[i] = (char)((i * 7 + 3) & 0xFF);
    return s;
}

MHD_Result answer(void*, MHD_Connection* c, const char* url, const char* method, const char* version,
                  const char* upload, size_t* upload_size, void** state) {
    if (!*state) {
        *state = new request;
        return MHD_YES;
    }
    request* r = (request*)*state;
    if (*upload_size) {
        r->body.append(upload, *upload_size);
        *upload_size = 0;
        return MHD_YES;
    }
    printf("REQUEST %s %s %s\n", method, url, version);
    MHD_get_connection_values(c, MHD_HEADER_KIND, report_header, nullptr);
    printf("BODY %s\nEND\n", hex(r->body).c_str());
    fflush(stdout);
    std::string body = "not found\n";
    unsigned status = MHD_HTTP_NOT_FOUND;
    const char* decoy = nullptr;
    if (!strcmp(url, "/hello")) body = "hello world\n", status = MHD_HTTP_OK;
    else if (!strncmp(url, "/bytes/", 7)) body = pattern(strtoul(url + 7, nullptr, 10)), status = MHD_HTTP_OK;
    else if (!strcmp(url, "/empty")) body.clear(), status = MHD_HTTP_OK;
    else if (!strcmp(url, "/decoy")) body = "12345", status = MHD_HTTP_OK, decoy = "999";
    MHD_Response* resp = MHD_create_response_from_buffer(body.size(), body.data(), MHD_RESPMEM_MUST_COPY);
    if (decoy) MHD_add_response_header(resp, "X-Original-Content-Length", decoy);
    MHD_Result ok = MHD_queue_response(c, status, resp);
    MHD_destroy_response(resp);
    return ok;
}

void done(void*, MHD_Connection*, void** state, MHD_RequestTerminationCode) { delete (request*)*state; }

int listen_loopback(uint16_t* port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(fd, (sockaddr*)&a, sizeof a) != 0 || listen(fd, 8) != 0) return -1;
    socklen_t al = sizeof a;
    getsockname(fd, (sockaddr*)&a, &al);
    *port = ntohs(a.sin_port);
    return fd;
}

// Raw mode: the request head as it came, reported line by line.
int raw_mode(void) {
    uint16_t port;
    int l = listen_loopback(&port);
    if (l < 0) return 1;
    printf("port %u\n", port);
    fflush(stdout);
    char line[65536];
    for (;;) {
        int c = accept(l, nullptr, nullptr);
        if (c < 0) return 1;
        std::string head;
        char ch;
        while (head.size() < 65536 && head.find("\r\n\r\n") == std::string::npos && read(c, &ch, 1) == 1) head += ch;
        size_t at = 0, nl;
        bool first = true;
        while ((nl = head.find("\r\n", at)) != std::string::npos && nl > at) {
            const std::string l1 = head.substr(at, nl - at);
            printf(first ? "REQUEST %s\n" : "HEADER %s\n", l1.c_str());
            first = false;
            at = nl + 2;
        }
        printf("BODY \nEND\n");
        fflush(stdout);
        while (fgets(line, sizeof line, stdin)) {
            if (!strncmp(line, "SEND ", 5)) {
                const std::string bytes = unhex(line + 5);
                if (write(c, bytes.data(), bytes.size()) < 0) break;
            } else if (!strncmp(line, "CLOSE", 5)) {
                break;
            }
        }
        close(c);
        if (feof(stdin)) return 0;
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 1 && !strcmp(argv[1], "--raw")) return raw_mode();
    uint16_t port;
    int l = listen_loopback(&port);
    if (l < 0) return 1;
    MHD_Daemon* d = MHD_start_daemon(MHD_USE_INTERNAL_POLLING_THREAD, 0, nullptr, nullptr, answer, nullptr,
                                     MHD_OPTION_LISTEN_SOCKET, l, MHD_OPTION_NOTIFY_COMPLETED, done, nullptr,
                                     MHD_OPTION_END);
    if (!d) return 1;
    printf("port %u\n", port);
    fflush(stdout);
    // Runs until the test closes standard input.
    char buf[256];
    while (fgets(buf, sizeof buf, stdin)) {}
    MHD_stop_daemon(d);
    return 0;
}
