/*
 * Both append calls write at len and advance it only after checking that the NUL fits too, so len
 * stays below cap and a later append continues from there.
 */
#include "runtime/rsx/rsx_text.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

void rsx_text_init(rsx_text* t, char* buf, uint32_t cap) {
    t->p = buf;
    t->cap = cap;
    t->len = 0;
    t->failed = 0;
    if (buf && cap) buf[0] = 0;
}

int rsx_text_append(rsx_text* t, const char* fmt, ...) {
    if (t->failed || !t->p || t->cap == 0) {
        t->failed = 1;
        return 0;
    }
    uint32_t room = t->cap - t->len;
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(t->p + t->len, room, fmt, ap);
    va_end(ap);
    // vsnprintf returns the length without the NUL, so n equal to room is already too long. By
    // then it has written a cut-off piece, which the NUL at len removes.
    if (n < 0 || (uint32_t)n >= room) {
        t->p[t->len] = 0;
        t->failed = 1;
        return 0;
    }
    t->len += (uint32_t)n;
    return 1;
}

int rsx_text_append_n(rsx_text* t, const char* s, uint32_t n) {
    if (t->failed || !t->p || t->cap == 0 || n >= t->cap - t->len) {
        t->failed = 1;
        return 0;
    }
    std::memcpy(t->p + t->len, s, n);
    t->len += n;
    t->p[t->len] = 0;
    return 1;
}

int rsx_text_format(char* buf, uint32_t cap, const char* fmt, ...) {
    if (!buf || cap == 0) return 0;
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(buf, cap, fmt, ap);
    va_end(ap);
    if (n < 0 || (uint32_t)n >= cap) {
        buf[0] = 0;
        return 0;
    }
    return 1;
}
