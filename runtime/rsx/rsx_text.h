// Bounded text building for the shader translators: appends into a
// caller-supplied buffer that fail, rather than truncate, when the text and
// its NUL would not fit. A failed append leaves the text as it was and
// marks the buffer failed for good.
#pragma once

#include <cstdint>

struct rsx_text {
    char* p;
    uint32_t cap;  // bytes, the NUL included
    uint32_t len;
    int failed;
};

// Starts an empty text in buf (nothing is written when cap is 0).
void rsx_text_init(rsx_text* t, char* buf, uint32_t cap);
// Appends formatted text; 1 when it fit, 0 otherwise.
int rsx_text_append(rsx_text* t, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
// Appends n bytes of s.
int rsx_text_append_n(rsx_text* t, const char* s, uint32_t n);
// Formats into a fixed buffer of cap bytes; 1 when the whole text fit.
int rsx_text_format(char* buf, uint32_t cap, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
