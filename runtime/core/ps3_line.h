// A log line built piece by piece in a fixed buffer: appends never write
// past the buffer and the text stays NUL-terminated. Diagnostics that print
// a variable number of items (frames, words) build their line here first so
// that it reaches standard error in one piece.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdio>

template <size_t N>
struct ps3_line {
    char buf[N];
    size_t len = 0;

    ps3_line() { buf[0] = '\0'; }

    void add(const char* format, ...) __attribute__((format(printf, 2, 3))) {
        if (len + 1 >= N) return;
        va_list ap;
        va_start(ap, format);
        int n = vsnprintf(buf + len, N - len, format, ap);
        va_end(ap);
        if (n < 0) return;
        len += (size_t)n < N - len ? (size_t)n : N - 1 - len;
    }

    const char* c_str() const { return buf; }
};
