/* The demo's output, shared by its base program and its roads: one line
 * through the TTY per call, and the platform's form of a function
 * descriptor. */
#include <stdarg.h>
#include <stdint.h>

#include "demo.h"

/* ---- Output ------------------------------------------------------------ */

static char s_line[256];

static uint32_t put_str(uint32_t n, const char* s) {
    while (*s && n < sizeof s_line - 1) s_line[n++] = *s++;
    return n;
}

static uint32_t put_num(uint32_t n, uint64_t v, uint32_t base, int upper, uint32_t width, char pad) {
    const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
    char tmp[24];
    uint32_t k = 0;
    do {
        tmp[k++] = digits[v % base];
        v /= base;
    } while (v);
    while (k < width && k < sizeof tmp) tmp[k++] = pad;
    while (k && n < sizeof s_line - 1) s_line[n++] = tmp[--k];
    return n;
}

/* printf's %s %c %d %u %x %X with an optional 0 flag, width and l or ll;
 * one call writes one line through the TTY. */
void out(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    uint32_t n = 0;
    for (const char* p = fmt; *p && n < sizeof s_line - 1; p++) {
        if (*p != '%') {
            s_line[n++] = *p;
            continue;
        }
        p++;
        char pad = ' ';
        uint32_t width = 0, longs = 0;
        if (*p == '0') {
            pad = '0';
            p++;
        }
        while (*p >= '0' && *p <= '9') width = width * 10 + (uint32_t)(*p++ - '0');
        while (*p == 'l') {
            longs++;
            p++;
        }
        if (*p == 's') {
            n = put_str(n, va_arg(ap, const char*));
        } else if (*p == 'c') {
            s_line[n++] = (char)va_arg(ap, int);
        } else if (*p == 'd') {
            int64_t v = longs ? va_arg(ap, int64_t) : va_arg(ap, int32_t);
            if (v < 0) {
                s_line[n++] = '-';
                v = -v;
            }
            n = put_num(n, (uint64_t)v, 10, 0, width, pad);
        } else if (*p == 'u' || *p == 'x' || *p == 'X') {
            uint64_t v = longs ? va_arg(ap, uint64_t) : va_arg(ap, uint32_t);
            n = put_num(n, v, *p == 'u' ? 10 : 16, *p == 'X', width, pad);
        } else if (*p == '%') {
            s_line[n++] = '%';
        } else {
            break;
        }
    }
    va_end(ap);
    s_line[n++] = '\n';
    uint32_t written = 0;
    sys_tty_write(0, s_line, n, &written);
}

const char* yes(int ok) { return ok ? "yes" : "NO"; }

uint64_t demo_hang_deadline(void) { return sys_time_get_system_time() + DEMO_HANG_US; }
int demo_past(uint64_t deadline) { return sys_time_get_system_time() >= deadline; }

/* The compiler's function descriptors are 24 bytes (64-bit code address,
 * 64-bit TOC, environment); the kernel takes the platform's 8-byte form. */
void demo_entry_of(sys_ppu_entry_t* entry, uintptr_t fn) {
    const uint64_t* d = (const uint64_t*)fn;
    entry->code = (uint32_t)d[0];
    entry->toc = (uint32_t)d[1];
}

