// Formatted output and the C-library functions of the system library.
//
// The formatter walks the guest format itself and hands each conversion to
// the host's snprintf, but never the guest's conversion as written: each one
// is parsed and rebuilt, so that a guest format cannot make the host read an
// argument that was not passed ('*', 'L', wide 'l' conversions), store
// through one ('n'), or read a string outside guest memory ('s').
#include "runtime/lv2/sys_libc.h"

#include <cstdio>
#include <cstring>

#include "runtime/core/cell_result.h"
#include "runtime/core/ppu_context.h"
#include "runtime/core/vm.h"
#include "runtime/core/vm_access.h"

namespace {

constexpr uint32_t k_conv_max = 1023;      // characters one conversion can yield
constexpr uint32_t k_directive_chars_max = 37;  // between '%' and the conversion
constexpr uint32_t k_width_max = 4096;
constexpr uint32_t k_prec_max = 1100;

// Cutting a width or precision here leaves the first 1,023 characters of a
// conversion as they were: a double has fewer than 1,100 exact decimals, and
// past 4,096 the padding alone fills the scratch.
uint32_t clamp_u32(uint64_t v, uint32_t max) { return v > max ? max : (uint32_t)v; }

// A guest byte range readable from the host, cut at the end of guest memory.
struct guest_view {
    const uint8_t* p;
    uint64_t n;
};

guest_view view(uint64_t ea) {
    if (!vm_range_ok(ea, 1)) return {nullptr, 0};
    return {vm_base + ea, vm_limit() - ea};
}

uint8_t byte_at(const guest_view& v, uint64_t k) { return k < v.n ? v.p[k] : 0; }

uint64_t sext32(int32_t v) { return (uint64_t)(int64_t)v; }

// ---- the formatter ------------------------------------------------------

bool in_directive_set(uint8_t c) { return c && strchr("-+ #0123456789.*lhLqjzt", c) != nullptr; }

// A conversion directive as parsed from the guest's characters.
struct directive {
    char flags[6];
    uint32_t nflags;
    uint64_t width;
    bool width_star;
    bool has_prec;
    uint64_t prec;
    bool prec_star;
    uint32_t int_bits;  // 8, 16, 32 or 64
};

void add_flag(directive* s, char f) {
    for (uint32_t i = 0; i < s->nflags; i++)
        if (s->flags[i] == f) return;
    s->flags[s->nflags++] = f;
}

directive parse_directive(const char* chars, uint32_t n) {
    directive s = {};
    bool width_digits = false;
    uint32_t h = 0;
    bool wide = false;
    for (uint32_t i = 0; i < n; i++) {
        char c = chars[i];
        if (c >= '0' && c <= '9') {
            if (c == '0' && !s.has_prec && !width_digits) {
                add_flag(&s, '0');
                continue;
            }
            uint64_t* num = s.has_prec ? &s.prec : &s.width;
            if (*num < 1000000) *num = *num * 10 + (uint64_t)(c - '0');
            if (!s.has_prec) width_digits = true;
        } else if (c == '.') {
            s.has_prec = true;
        } else if (c == '*') {
            (s.has_prec ? s.prec_star : s.width_star) = true;
        } else if (c == 'h') {
            h++;
        } else if (c == 'l' || c == 'L' || c == 'q' || c == 'j' || c == 'z' || c == 't') {
            wide = true;
        } else {
            add_flag(&s, c);
        }
    }
    s.int_bits = wide ? 64 : h >= 2 ? 8 : h == 1 ? 16 : 32;
    return s;
}

// "%<flags><width>.<prec><length><conv>" in the host's own terms.
void build_directive(char* out, size_t size, const directive& s, char conv, const char* length) {
    char w[16] = "", p[16] = "";
    if (s.width) snprintf(w, sizeof w, "%u", clamp_u32(s.width, k_width_max));
    if (s.has_prec) snprintf(p, sizeof p, ".%u", clamp_u32(s.prec, k_prec_max));
    snprintf(out, size, "%%%.*s%s%s%s%c", (int)s.nflags, s.flags, w, p, length, conv);
}

struct slot_reader {
    const xq_slots* slots;
    uint32_t next;

    uint64_t take() {
        uint32_t k = next++;
        if (!slots) return 0;
        if (k < slots->count) return slots->regs[k];
        if (!slots->stack_ea) return 0;
        uint64_t v = 0;
        if (!vm_copy_from_guest(&v, slots->stack_ea + 8ull * (k - slots->count), 8)) return 0;
        return vm_bswap64(v);
    }
};

// A '*' takes the next slot as an int: a negative width means '-', a
// negative precision none.
void take_stars(directive* s, slot_reader* args) {
    if (s->width_star) {
        int32_t w = (int32_t)args->take();
        if (w < 0) {
            add_flag(s, '-');
            s->width = (uint64_t)(-(int64_t)w);
        } else {
            s->width = (uint64_t)w;
        }
    }
    if (s->prec_star) {
        int32_t p = (int32_t)args->take();
        s->has_prec = p >= 0;
        s->prec = p >= 0 ? (uint64_t)p : 0;
    }
}

// %n: the count so far, at the guest address of the slot, in the width the
// length gives; a store outside guest memory is dropped by the store path.
void store_count(uint64_t slot, uint32_t bits, uint32_t count) {
    uint32_t ea = (uint32_t)slot;
    if (!ea) return;
    switch (bits) {
        case 8: vm_hle_write8(ea, count); break;
        case 16: vm_hle_write16(ea, count); break;
        case 64: vm_hle_write64(ea, count); break;
        default: vm_hle_write32(ea, count); break;
    }
}

// Formats one conversion into scratch (1,024 bytes); the characters it
// yielded there, or -1 when the conversion yields nothing.
int format_one(char* scratch, char conv, directive s, slot_reader* args, uint32_t count) {
    char host_format[64];
    const uint32_t size = k_conv_max + 1;
    switch (conv) {
        case 's': {
            take_stars(&s, args);
            uint32_t ea = (uint32_t)args->take();
            char str[k_conv_max + 1];
            uint64_t cap = s.has_prec && s.prec < k_conv_max ? s.prec : k_conv_max;
            const char* text = "(null)";
            if (ea) {
                guest_view v = view(ea);
                uint64_t len = 0;
                if (!v.p) {
                    text = "(bad ptr)";
                } else {
                    sys_guest_strlen(ea, cap, &len);
                    memcpy(str, v.p, len);
                    str[len] = '\0';
                    text = str;
                }
            }
            build_directive(host_format, sizeof host_format, s, 's', "");
            return snprintf(scratch, size, host_format, text);
        }
        case 'p':
            take_stars(&s, args);
            return snprintf(scratch, size, "0x%08X", (uint32_t)args->take());
        case 'c': {
            take_stars(&s, args);
            s.has_prec = false;
            build_directive(host_format, sizeof host_format, s, 'c', "");
            return snprintf(scratch, size, host_format, (int)(uint8_t)args->take());
        }
        case 'd': case 'i': case 'o': case 'u': case 'x': case 'X': {
            take_stars(&s, args);
            uint64_t v = args->take();
            const char* length = s.int_bits == 64 ? "ll" : s.int_bits == 16 ? "h" : s.int_bits == 8 ? "hh" : "";
            build_directive(host_format, sizeof host_format, s, conv, length);
            if (s.int_bits == 64) return snprintf(scratch, size, host_format, (long long)v);
            return snprintf(scratch, size, host_format, (int)(uint32_t)v);
        }
        case 'e': case 'E': case 'f': case 'F': case 'g': case 'G': case 'a': case 'A': {
            take_stars(&s, args);
            uint64_t bits = args->take();
            double d;
            memcpy(&d, &bits, sizeof d);
            build_directive(host_format, sizeof host_format, s, conv, "");
            return snprintf(scratch, size, host_format, d);
        }
        case 'n':
            take_stars(&s, args);
            store_count(args->take(), s.int_bits, count);
            return -1;
        default:
            // Not a conversion this library knows: it yields nothing and
            // takes no argument.
            return -1;
    }
}

}  // namespace

bool sys_guest_strlen(uint64_t ea, uint64_t cap, uint64_t* len) {
    guest_view v = view(ea);
    uint64_t n = v.n < cap ? v.n : cap;
    const void* nul = n ? memchr(v.p, 0, n) : nullptr;
    *len = nul ? (uint64_t)((const uint8_t*)nul - v.p) : n;
    return nul != nullptr;
}

const char* sys_guest_string(uint64_t ea, char* out, uint32_t size) {
    if (!ea) {
        snprintf(out, size, "(null)");
        return out;
    }
    uint64_t len = 0;
    sys_guest_strlen(ea, size - 1, &len);
    if (len) memcpy(out, vm_base + ea, len);
    out[len] = '\0';
    return out;
}

uint32_t xq_format(char* out, uint32_t limit, uint32_t format_ea, const xq_slots* slots) {
    guest_view f = format_ea ? view(format_ea) : guest_view{nullptr, 0};
    if (!f.p) {
        if (limit) out[0] = '\0';
        return 0;
    }
    if (limit < 2 || byte_at(f, 0) == 0) {
        if (limit) out[0] = '\0';
        return 0;
    }
    slot_reader args = {slots, 0};
    char scratch[k_conv_max + 1];
    uint32_t i = 0;
    uint64_t k = 0;
    for (uint8_t c; (c = byte_at(f, k)) != 0 && i + 1 < limit;) {
        k++;
        if (c != '%') {
            out[i++] = (char)c;
            continue;
        }
        char chars[k_directive_chars_max];
        uint32_t n = 0;
        while (n < k_directive_chars_max && in_directive_set(byte_at(f, k))) chars[n++] = (char)byte_at(f, k++);
        uint8_t conv = byte_at(f, k);
        if (conv == 0) break;
        k++;
        if (conv == '%') {
            out[i++] = '%';
            continue;
        }
        int len = format_one(scratch, (char)conv, parse_directive(chars, n), &args, i);
        if (len <= 0) continue;
        uint32_t got = len > (int)k_conv_max ? k_conv_max : (uint32_t)len;
        uint32_t room = limit - 1 - i;
        if (got > room) got = room;
        memcpy(out + i, scratch, got);
        i += got;
    }
    out[i] = '\0';
    return i;
}

// ---- the printf family --------------------------------------------------

namespace {

// Arguments beyond r10 lie in the caller's parameter save area, after the
// eight doublewords that stand for r3 to r10.
uint64_t overflow_args(void) {
    ppu_context* ctx = g_active_ctx;
    return ctx ? (uint64_t)(uint32_t)ctx->gpr[1] + 48 + 64 : 0;
}

// The guest destination of sprintf and snprintf, cut at the end of guest
// memory; its room in bytes, 0 when there is none.
char* guest_dest(uint64_t ea, uint64_t want, uint32_t* room) {
    *room = 0;
    if (!ea || !vm_range_ok(ea, 1)) return nullptr;
    uint64_t avail = vm_limit() - ea;
    *room = (uint32_t)(want < avail ? want : avail);
    return (char*)(vm_base + ea);
}

uint64_t format_to_guest(uint64_t dest, uint64_t limit, uint32_t format_ea, const uint64_t* regs, uint32_t count) {
    uint32_t room = 0;
    char* out = guest_dest(dest, limit, &room);
    if (!out) return 0;
    xq_slots slots = {regs, count, overflow_args()};
    return xq_format(out, room, format_ea, &slots);
}

}  // namespace

uint64_t _sys_printf(uint64_t r3, uint64_t r4, uint64_t r5, uint64_t r6, uint64_t r7, uint64_t r8, uint64_t r9,
                     uint64_t r10) {
    const uint64_t regs[7] = {r4, r5, r6, r7, r8, r9, r10};
    xq_slots slots = {regs, 7, overflow_args()};
    char buf[2048];
    uint32_t n = xq_format(buf, sizeof buf, (uint32_t)r3, &slots);
    printf("[PS3] %s", buf);
    return n;
}

uint64_t _sys_sprintf(uint64_t r3, uint64_t r4, uint64_t r5, uint64_t r6, uint64_t r7, uint64_t r8, uint64_t r9,
                      uint64_t r10) {
    const uint64_t regs[6] = {r5, r6, r7, r8, r9, r10};
    return format_to_guest(r3, 65536, (uint32_t)r4, regs, 6);
}

uint64_t _sys_snprintf(uint64_t r3, uint64_t r4, uint64_t r5, uint64_t r6, uint64_t r7, uint64_t r8, uint64_t r9,
                       uint64_t r10) {
    const uint64_t regs[5] = {r6, r7, r8, r9, r10};
    uint32_t size = (uint32_t)r4;
    return format_to_guest(r3, size < 2 ? 1 : size, (uint32_t)r5, regs, 5);
}

uint64_t _sys_trap_process(uint64_t r3, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
    if (!r3) {
        printf("[PS3] (trap)\n");
        return 0;
    }
    uint64_t len = 0;
    sys_guest_strlen(r3, ~0ull, &len);
    printf("[PS3] %.*s", (int)clamp_u32(len, 0x7FFFFFFF), len ? (const char*)(vm_base + r3) : "");
    return 0;
}

// ---- strings and memory -------------------------------------------------

namespace {

// The guest string at ea with its terminator, when all of it lies in guest
// memory.
bool whole_string(uint64_t ea, uint64_t* len) { return ea && sys_guest_strlen(ea, ~0ull, len); }

// Compares at most n bytes of two guest strings; bytes outside guest memory
// read as NUL. The difference of the first differing bytes.
int32_t compare(uint64_t a, uint64_t b, uint64_t n) {
    guest_view va = view(a), vb = view(b);
    for (uint64_t k = 0; k < n; k++) {
        uint8_t ca = byte_at(va, k), cb = byte_at(vb, k);
        if (ca != cb) return (int32_t)ca - (int32_t)cb;
        if (!ca) return 0;
    }
    return 0;
}

}  // namespace

uint64_t _sys_strlen(uint64_t r3, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
    uint64_t len = 0;
    if (r3) sys_guest_strlen(r3, ~0ull, &len);
    return len;
}

uint64_t _sys_strcpy(uint64_t r3, uint64_t r4, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
    uint64_t len = 0;
    if (!r3 || !whole_string(r4, &len)) return r3;
    if (uint8_t* dst = vm_host_range(r3, len + 1)) memmove(dst, vm_base + r4, len + 1);
    return r3;
}

uint64_t _sys_strncpy(uint64_t r3, uint64_t r4, uint64_t r5, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
    uint32_t n = (uint32_t)r5;
    uint64_t len = 0;
    if (!r3 || !r4) return cell_plain_code(CELL_EFAULT);
    sys_guest_strlen(r4, n, &len);
    uint8_t* dst = vm_host_range(r3, n);
    if (!dst || !vm_range_ok(r4, len)) return cell_plain_code(CELL_EFAULT);
    memmove(dst, vm_base + r4, len);
    memset(dst + len, 0, n - len);
    return 0;
}

uint64_t _sys_strcat(uint64_t r3, uint64_t r4, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
    uint64_t dlen = 0, slen = 0;
    if (!r3 || !r4) return cell_plain_code(CELL_EFAULT);
    if (!whole_string(r3, &dlen) || !whole_string(r4, &slen)) return cell_plain_code(CELL_EFAULT);
    uint8_t* dst = vm_host_range(r3 + dlen, slen + 1);
    if (!dst) return cell_plain_code(CELL_EFAULT);
    memmove(dst, vm_base + r4, slen + 1);
    return 0;
}

uint64_t _sys_strncat(uint64_t r3, uint64_t r4, uint64_t r5, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
    uint64_t dlen = 0, slen = 0;
    if (!r3 || !r4 || !whole_string(r3, &dlen)) return r3;
    sys_guest_strlen(r4, (uint32_t)r5, &slen);
    uint8_t* dst = vm_host_range(r3 + dlen, slen + 1);
    if (!dst) return r3;
    memmove(dst, vm_base + r4, slen);
    dst[slen] = 0;
    return r3;
}

uint64_t _sys_strcmp(uint64_t r3, uint64_t r4, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
    if (!r3 || !r4) return sext32(-1);
    return sext32(compare(r3, r4, ~0ull));
}

uint64_t _sys_strncmp(uint64_t r3, uint64_t r4, uint64_t r5, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
    if (!r3 || !r4) return sext32(-1);
    return sext32(compare(r3, r4, (uint32_t)r5));
}

uint64_t _sys_memset(uint64_t r3, uint64_t r4, uint64_t r5, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
    if (r3) vm_fill_guest(r3, (uint8_t)r4, (uint32_t)r5);
    return r3;
}

uint64_t _sys_memcpy(uint64_t r3, uint64_t r4, uint64_t r5, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
    uint32_t n = (uint32_t)r5;
    if (!r3 || !r4) return r3;
    uint8_t* dst = vm_host_range(r3, n);
    const uint8_t* src = vm_host_range(r4, n);
    if (dst && src && n) memmove(dst, src, n);
    return r3;
}

uint64_t _sys_memcmp(uint64_t r3, uint64_t r4, uint64_t r5, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
    uint32_t n = (uint32_t)r5;
    if (!r3 || !r4) return 0;
    const uint8_t* a = vm_host_range(r3, n);
    const uint8_t* b = vm_host_range(r4, n);
    if (!a || !b) return 0;
    for (uint32_t k = 0; k < n; k++)
        if (a[k] != b[k]) return sext32((int32_t)a[k] - (int32_t)b[k]);
    return 0;
}

// ASCII letters only, as in the default locale; other values come back as
// they were (the host's functions are undefined outside unsigned char).
uint64_t _sys_toupper(uint64_t r3, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
    int32_t c = (int32_t)r3;
    return sext32(c >= 'a' && c <= 'z' ? c - 32 : c);
}

uint64_t _sys_tolower(uint64_t r3, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
    int32_t c = (int32_t)r3;
    return sext32(c >= 'A' && c <= 'Z' ? c + 32 : c);
}
