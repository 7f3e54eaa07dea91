// The cellHttpUtil helpers: URI parsing and building, escaping and Base64,
// on guest texts and buffers, without any network.
#include <cstdio>
#include <cstring>
#include <string>

#include "runtime/core/cell_result.h"
#include "runtime/core/hle_registry.h"
#include "runtime/core/vm_access.h"

namespace {

// The guest URI record of ParseUri and BuildUri.
constexpr uint32_t URI_SCHEME = 0, URI_HOST = 16, URI_PATH = 272, URI_QUERY = 1296, URI_FRAGMENT = 2320,
                   URI_USER = 2576, URI_PASSWORD = 2640, URI_PORT = 2704, URI_SIZE = 2708;
// Longer texts are cut here and still accepted: guest_text stops after this many bytes whether or
// not it has met a zero.
constexpr uint32_t URI_TEXT_MAX = 0x10000;  // the longest guest text taken

// The position of a character is its 6-bit value, so the encoder indexes this table and b64_value
// searches it. The order must not change.
const char k_b64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// A zero-terminated guest text (at most URI_TEXT_MAX bytes); false when it
// does not start inside guest memory.
bool guest_text(uint32_t ea, std::string* out) {
    out->clear();
    // On false `out` is already empty. Callers turn this into their NO_MEMORY code.
    if (!ea || !vm_host_range(ea, 1)) return false;
    for (uint32_t n = 0; n < URI_TEXT_MAX; n++) {
        // Bytes are looked up one at a time, so a short text just before the end of guest memory
        // is still readable. The 64-bit sum keeps the address from wrapping to 0.
        const uint8_t* p = vm_host_range((uint64_t)ea + n, 1);
        // An unreadable byte ends the text just as a zero does, and the result is still true.
        if (!p || !*p) break;
        out->push_back((char)*p);
    }
    return true;
}

// Copies at most size - 1 bytes and writes no terminator, so the record must have been zeroed
// first. A 16-byte scheme field holds 15 characters; the rest is dropped.
void put_field(uint8_t* rec, uint32_t off, uint32_t size, const std::string& s) {
    const size_t n = s.size() < size - 1 ? s.size() : size - 1;
    memcpy(rec + off, s.data(), n);
}

// The length search stops at the field's size, so a field the guest filled without a zero does not
// run into the next one.
std::string field(const uint8_t* rec, uint32_t off, uint32_t size) {
    return std::string((const char*)rec + off, strnlen((const char*)rec + off, size));
}

// The length output is optional: a zero address skips it.
void put_length(uint64_t ea, uint32_t n) {
    if ((uint32_t)ea) vm_hle_write32((uint32_t)ea, n);
}

// Plain range tests keep the result independent of the host's locale. Whatever fails here is
// escaped, '/' and space included.
bool unreserved(uint8_t c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_' || c == '~';
}

// Escapes `in` onto `out` (room `size`, from `*at`): false when a byte does
// not fit.
bool escape_into(uint8_t* out, uint32_t size, uint32_t* at, const uint8_t* in, uint32_t len) {
    static const char hex[] = "0123456789ABCDEF";
    for (uint32_t i = 0; i < len; i++) {
        const uint8_t c = in[i];
        if (unreserved(c)) {
            // Room is tested before each write, so a null `out` is never touched when `size` is 0.
            if (*at + 1 > size) return false;
            out[(*at)++] = c;
        } else {
            // An escape goes in whole or not at all: '/' (0x2F) needs room for "%2F". Bytes
            // written before a failure stay in the output.
            if (*at + 3 > size) return false;
            out[(*at)++] = '%';
            out[(*at)++] = (uint8_t)hex[c >> 4];
            out[(*at)++] = (uint8_t)hex[c & 15];
        }
    }
    return true;
}

// Gives 0 to 15 for either letter case, and -1 for other characters, which the unescaper takes as
// "not an escape".
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

int b64_value(uint8_t c) {
    // The zero byte is kept from strchr, which would match the table's own terminator and return
    // 64. '=' is not in the table and so gives -1.
    const char* p = c ? strchr(k_b64, c) : nullptr;
    return p ? (int)(p - k_b64) : -1;
}

}  // namespace

uint64_t cellHttpUtilParseUri(uint64_t record, uint64_t text, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                              uint64_t) {
    uint8_t* rec = (uint32_t)record ? vm_host_range((uint32_t)record, URI_SIZE) : nullptr;
    std::string s;
    // Both inputs are checked before anything is written, so a refused call leaves the record as
    // it was. The text is by now a host copy, so clearing the record cannot damage it.
    if (!rec || !guest_text((uint32_t)text, &s)) return cell_plain_code(CELL_HTTP_UTIL_ERROR_NO_MEMORY);
    // Supplies the terminators put_field leaves out and makes absent parts read as empty.
    memset(rec, 0, URI_SIZE);
    std::string scheme;
    size_t at = 0;
    // Without "://" the scheme stays empty and parsing starts at the host: "host/x" gives host
    // "host" and path "/x".
    if (size_t k = s.find("://"); k != std::string::npos) {
        scheme = s.substr(0, k);
        put_field(rec, URI_SCHEME, 16, scheme);
        at = k + 3;
    }
    const size_t slash = s.find('/', at), atsign = s.find('@', at);
    if (atsign != std::string::npos && (slash == std::string::npos || atsign < slash)) {
        const std::string info = s.substr(at, atsign - at);
        const size_t colon = info.find(':');
        // The first colon splits, so a password may itself contain colons. With no colon, substr
        // takes the whole text as the user.
        put_field(rec, URI_USER, 64, info.substr(0, colon));
        if (colon != std::string::npos) put_field(rec, URI_PASSWORD, 64, info.substr(colon + 1));
        at = atsign + 1;
    }
    size_t end = s.find_first_of("/?#", at);
    if (end == std::string::npos) end = s.size();
    const std::string authority = s.substr(at, end - at);
    uint32_t port = 0;
    if (size_t colon = authority.rfind(':'); colon != std::string::npos) {
        put_field(rec, URI_HOST, 256, authority.substr(0, colon));
        for (size_t i = colon + 1; i < authority.size(); i++) port = port * 10 + (uint32_t)(authority[i] - '0');
    } else {
        put_field(rec, URI_HOST, 256, authority);
        // The default port applies when no colon was given; an empty or other scheme gets 0, which
        // BuildUri leaves out.
        port = scheme == "https" ? 443 : scheme == "http" ? 80 : 0;
    }
    at = end;
    if (at < s.size() && s[at] == '/') {
        end = s.find_first_of("?#", at);
        if (end == std::string::npos) end = s.size();
        put_field(rec, URI_PATH, 1024, s.substr(at, end - at));
        at = end;
    } else {
        put_field(rec, URI_PATH, 1024, "/");
    }
    if (at < s.size() && s[at] == '?') {
        end = s.find('#', at);
        if (end == std::string::npos) end = s.size();
        // The '?' itself is not stored; BuildUri puts it back. The same goes for '#' below.
        put_field(rec, URI_QUERY, 1024, s.substr(at + 1, end - at - 1));
        at = end;
    }
    if (at < s.size() && s[at] == '#') put_field(rec, URI_FRAGMENT, 256, s.substr(at + 1));
    vm_hle_write32((uint32_t)record + URI_PORT, port);
    return CELL_OK;
}

// Joins the record back into one text, without the user and password fields. The output is
// optional, so a guest can ask for the length first and then call again with a buffer.
uint64_t cellHttpUtilBuildUri(uint64_t buf, uint64_t size, uint64_t record, uint64_t length, uint64_t, uint64_t,
                              uint64_t, uint64_t) {
    const uint8_t* rec = (uint32_t)record ? vm_host_range((uint32_t)record, URI_SIZE) : nullptr;
    if (!rec) return cell_plain_code(CELL_HTTP_UTIL_ERROR_NO_MEMORY);
    std::string scheme = field(rec, URI_SCHEME, 16);
    // Must come before the port test, which depends on the scheme.
    if (scheme.empty()) scheme = "http";
    // The port is assembled most significant byte first, the guest's byte order, whatever the
    // host's own order is.
    const uint32_t port = (uint32_t)rec[URI_PORT] << 24 | rec[URI_PORT + 1] << 16 | rec[URI_PORT + 2] << 8 |
                          rec[URI_PORT + 3];
    std::string uri = scheme + "://" + field(rec, URI_HOST, 256);
    // A port is written unless it is 0 or the default, which is 443 for https and 80 for other
    // schemes: https with 8443 gives ":8443".
    if (port && port != (scheme == "https" ? 443u : 80u)) uri += ":" + std::to_string(port);
    const std::string path = field(rec, URI_PATH, 1024), query = field(rec, URI_QUERY, 1024),
                      fragment = field(rec, URI_FRAGMENT, 256);
    uri += path.empty() ? "/" : path;
    if (!query.empty()) uri += "?" + query;
    if (!fragment.empty()) uri += "#" + fragment;
    const uint32_t room = (uint32_t)size;
    if ((uint32_t)buf && room) {
        uint8_t* out = vm_host_range((uint32_t)buf, room);
        if (!out) return cell_plain_code(CELL_HTTP_UTIL_ERROR_NO_BUFFER);
        // A long URI is cut to room - 1 bytes plus the zero, and the call still succeeds.
        const size_t n = uri.size() < room - 1 ? uri.size() : room - 1;
        memcpy(out, uri.data(), n);
        out[n] = 0;
    }
    // This is the full length without the terminator, even after a cut, so a value of `size` or
    // more tells the guest that its buffer was too small.
    put_length(length, (uint32_t)uri.size());
    return CELL_OK;
}

uint64_t cellHttpUtilEscapeUri(uint64_t out, uint64_t out_size, uint64_t in, uint64_t in_len, uint64_t length,
                               uint64_t, uint64_t, uint64_t) {
    const uint32_t size = (uint32_t)out_size, len = (uint32_t)in_len;
    uint8_t* o = (uint32_t)out && size ? vm_host_range((uint32_t)out, size) : nullptr;
    // An empty input still needs a readable address, hence the range of at least one byte.
    const uint8_t* i = (uint32_t)in ? vm_host_range((uint32_t)in, len ? len : 1) : nullptr;
    if (!(uint32_t)out || !i) return cell_plain_code(CELL_HTTP_UTIL_ERROR_NO_MEMORY);
    // A size of 0 passes here with `o` null; escape_into then refuses any non-empty input before
    // writing.
    if (!o && size) return cell_plain_code(CELL_HTTP_UTIL_ERROR_NO_BUFFER);
    uint32_t at = 0;
    if (!escape_into(o, size, &at, i, len)) return cell_plain_code(CELL_HTTP_UTIL_ERROR_NO_BUFFER);
    // The terminator is written only if room is left. Output that fills the buffer exactly
    // succeeds without one, and the length does not count it.
    if (at < size) o[at] = 0;
    put_length(length, at);
    return CELL_OK;
}

uint64_t cellHttpUtilUnescapeUri(uint64_t out, uint64_t out_size, uint64_t in, uint64_t length, uint64_t, uint64_t,
                                 uint64_t, uint64_t) {
    std::string s;
    // Either output may be missing, but not both. With no buffer the loop just counts the bytes.
    if ((!(uint32_t)out && !(uint32_t)length) || !guest_text((uint32_t)in, &s))
        return cell_plain_code(CELL_HTTP_UTIL_ERROR_NO_MEMORY);
    const uint32_t size = (uint32_t)out_size;
    uint8_t* o = nullptr;
    if ((uint32_t)out && size && !(o = vm_host_range((uint32_t)out, size)))
        return cell_plain_code(CELL_HTTP_UTIL_ERROR_NO_BUFFER);
    uint32_t n = 0;
    // `k` walks the input and `n` the output: "a%20b" is five characters in and three bytes out.
    for (size_t k = 0; k < s.size(); n++) {
        uint8_t c = (uint8_t)s[k];
        int hi, lo;
        // A '%' without two hex digits after it is copied as it stands, as in "%zz" or a final
        // "%4". The bound comes first, so both digits lie inside the text.
        if (c == '%' && k + 2 < s.size() && (hi = hex_value(s[k + 1])) >= 0 && (lo = hex_value(s[k + 2])) >= 0) {
            c = (uint8_t)(hi << 4 | lo);
            k += 3;
        } else {
            k++;
        }
        if ((uint32_t)out) {
            // With size 0 `o` is null, and this test returns before the write. No terminator is
            // added after the output.
            if (n >= size) return cell_plain_code(CELL_HTTP_UTIL_ERROR_NO_BUFFER);
            o[n] = c;
        }
    }
    put_length(length, n);
    return CELL_OK;
}

// Encodes a single name=value pair. Both sides go through escape_into, so a space becomes "%20"
// and an '=' inside either side becomes "%3D", leaving the separator unambiguous.
uint64_t cellHttpUtilFormUrlEncode(uint64_t out, uint64_t out_size, uint64_t name, uint64_t value, uint64_t length,
                                   uint64_t, uint64_t, uint64_t) {
    std::string n, v;
    if (!(uint32_t)out || !guest_text((uint32_t)name, &n) || !guest_text((uint32_t)value, &v))
        return cell_plain_code(CELL_HTTP_UTIL_ERROR_NO_MEMORY);
    const uint32_t size = (uint32_t)out_size;
    uint8_t* o = size ? vm_host_range((uint32_t)out, size) : nullptr;
    if (size && !o) return cell_plain_code(CELL_HTTP_UTIL_ERROR_NO_BUFFER);
    uint32_t at = 0;
    const uint8_t eq = '=';
    if (!escape_into(o, size, &at, (const uint8_t*)n.data(), (uint32_t)n.size()) || at + 1 > size)
        return cell_plain_code(CELL_HTTP_UTIL_ERROR_NO_BUFFER);
    o[at++] = eq;
    if (!escape_into(o, size, &at, (const uint8_t*)v.data(), (uint32_t)v.size()))
        return cell_plain_code(CELL_HTTP_UTIL_ERROR_NO_BUFFER);
    if (at < size) o[at] = 0;
    put_length(length, at);
    return CELL_OK;
}

uint64_t cellHttpUtilBase64Encode(uint64_t out, uint64_t out_size, uint64_t in, uint64_t in_len, uint64_t length,
                                  uint64_t, uint64_t, uint64_t) {
    const uint32_t len = (uint32_t)in_len, size = (uint32_t)out_size;
    // Four characters for each started group of three bytes, in 64 bits so that a large length
    // cannot wrap: 4 bytes need 8 characters.
    const uint64_t need = 4ull * ((len + 2ull) / 3);
    const uint8_t* i = (uint32_t)in ? vm_host_range((uint32_t)in, len ? len : 1) : nullptr;
    if (!(uint32_t)out || !i) return cell_plain_code(CELL_HTTP_UTIL_ERROR_NO_MEMORY);
    // Equality is refused too, since the terminator needs a byte of its own: 3 input bytes need a
    // size of at least 5. The loop can then write without further tests.
    if (size <= need) return cell_plain_code(CELL_HTTP_UTIL_ERROR_NO_BUFFER);
    uint8_t* o = vm_host_range((uint32_t)out, size);
    if (!o) return cell_plain_code(CELL_HTTP_UTIL_ERROR_NO_BUFFER);
    uint32_t at = 0;
    for (uint32_t k = 0; k < len; k += 3) {
        const uint32_t rest = len - k;
        // Bytes past the end count as zero bits. The single byte 0x4D gives v = 0x4D0000, whose
        // top two groups are 19 and 16, and the result is "TQ==".
        const uint32_t v = (uint32_t)i[k] << 16 | (rest > 1 ? (uint32_t)i[k + 1] << 8 : 0) | (rest > 2 ? i[k + 2] : 0);
        o[at++] = (uint8_t)k_b64[v >> 18 & 63];
        o[at++] = (uint8_t)k_b64[v >> 12 & 63];
        o[at++] = rest > 1 ? (uint8_t)k_b64[v >> 6 & 63] : '=';
        o[at++] = rest > 2 ? (uint8_t)k_b64[v & 63] : '=';
    }
    o[at] = 0;
    put_length(length, at);
    return CELL_OK;
}

uint64_t cellHttpUtilBase64Decode(uint64_t out, uint64_t out_size, uint64_t in, uint64_t in_len, uint64_t length,
                                  uint64_t, uint64_t, uint64_t) {
    const uint32_t len = (uint32_t)in_len, size = (uint32_t)out_size;
    const uint8_t* i = (uint32_t)in ? vm_host_range((uint32_t)in, len ? len : 1) : nullptr;
    if (!(uint32_t)out || !i) return cell_plain_code(CELL_HTTP_UTIL_ERROR_NO_MEMORY);
    uint8_t* o = size ? vm_host_range((uint32_t)out, size) : nullptr;
    if (size && !o) return cell_plain_code(CELL_HTTP_UTIL_ERROR_NO_BUFFER);
    uint32_t at = 0;
    for (uint32_t k = 0; k < len; k += 4) {
        const int a = b64_value(i[k]);
        const int b = k + 1 < len ? b64_value(i[k + 1]) : 0;
        // The first two characters of a group must be in the alphabet, so line breaks there, or
        // '=' in either place, fail the call.
        if (a < 0 || b < 0) return cell_plain_code(CELL_HTTP_UTIL_ERROR_BAD_BASE64);
        // A missing third character or a '=' gives -1 and the group yields one byte: "TQ==" has a
        // = 19 and b = 16, and 19 << 2 | 16 >> 4 is 0x4D.
        const int c = k + 2 < len ? b64_value(i[k + 2]) : -1;
        const int d = c >= 0 && k + 3 < len ? b64_value(i[k + 3]) : -1;
        if (at >= size) return cell_plain_code(CELL_HTTP_UTIL_ERROR_NO_BUFFER);
        o[at++] = (uint8_t)(a << 2 | b >> 4);
        if (c >= 0 && at < size) o[at++] = (uint8_t)((b & 15) << 4 | c >> 2);
        if (c >= 0 && d >= 0 && at < size) o[at++] = (uint8_t)((c & 3) << 6 | d);
    }
    put_length(length, at);
    return CELL_OK;
}
