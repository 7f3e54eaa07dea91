/*
 * Edits finished pixel shader text at its Sample calls and at its final return. The coordinate
 * pass inserts a factor in front of a call's closing parenthesis. The colour and alpha passes
 * locate the last return with final_return, put its expression into a local variable and compose a
 * new function tail in a stack buffer. They compose that tail before touching the text, because
 * the expression still points into it. Both leave a return of the same form at the end, so either
 * can run after the other.
 */
#include "runtime/rsx/rsx_fp_postpass.h"

#include "runtime/rsx/rsx_text.h"

#include <cstdio>
#include <cstring>

namespace {

const char kReturn[] = "    return ";

const char kSrgbOutput[] =
    "float4 _rsx_srgb_output(float4 v) {\n"
    "    // Linear to sRGB; alpha passes as is.\n"
    "    float3 lo = v.rgb * 12.92;\n"
    "    float3 hi = 1.055 * pow(max(v.rgb, 0.0), 1.0 / 2.4) - 0.055;\n"
    "    float3 c;\n"
    "    c.r = (v.r < 0.0031308) ? lo.r : hi.r;\n"
    "    c.g = (v.g < 0.0031308) ? lo.g : hi.g;\n"
    "    c.b = (v.b < 0.0031308) ? lo.b : hi.b;\n"
    "    return float4(saturate(c), v.a);\n"
    "}\n";
// This length is also the distance by which rsx_fp_apply_srgb_output shifts the text, so a change
// to the function above has to change 357 as well.
static_assert(sizeof kSrgbOutput - 1 == 357);

// The last "    return " of the text, or null.
char* last_return(char* text) {
    char* found = nullptr;
    // Searching on from p + 1 keeps the last match, so a return in a support function higher up
    // does not win over the entry point's.
    for (char* p = std::strstr(text, kReturn); p; p = std::strstr(p + 1, kReturn)) found = p;
    return found;
}

// The expression after the last return: it ends at the first ";\n}\n", is
// not empty and is shorter than 96 characters. Answers the return, or null.
char* final_return(char* text, const char** expr, size_t* expr_len, const char** after) {
    char* ret = last_return(text);
    if (!ret) return nullptr;
    // sizeof counts the terminating NUL, hence the - 1: the expression starts 11 characters after
    // ret.
    const char* e = ret + sizeof kReturn - 1;
    const char* close = std::strstr(e, ";\n}\n");
    if (!close || close == e || close - e >= 96) return nullptr;
    *expr = e;
    *expr_len = (size_t)(close - e);
    *after = close + 4;
    // Nothing is copied: expr and after point into the text and become stale once it is edited.
    return ret;
}

}  // namespace

int rsx_fp_apply_unnorm_scale(char* text, int32_t capacity, uint32_t unnorm_mask, const rsx_fp_tex_size sizes[16],
                              uint32_t cube_mask) {
    if (!text || unnorm_mask == 0 || !sizes) return 0;
    int inserted = 0;
    size_t len = std::strlen(text);
    for (uint32_t u = 0; u < 16; u++) {
        // Cube lookups take a direction, not a position in texels, so they are left alone. A zero
        // width or height would make the factor a division by zero.
        if (!((unnorm_mask >> u) & 1) || ((cube_mask >> u) & 1) || !sizes[u].width || !sizes[u].height) continue;
        char patterns[2][64], suffix[64];
        // The translator writes an array element or a separately named texture, depending on the
        // program. The closing bracket or the dot after the number keeps unit 1 from matching unit
        // 11.
        std::snprintf(patterns[0], sizeof patterns[0], "rsx_tex[%u].Sample(rsx_samp[%u],", u, u);
        std::snprintf(patterns[1], sizeof patterns[1], "rsx_tex%u.Sample(rsx_samp[%u],", u, u);
        // A 1280 by 720 texture gives " * float2(0.00078125, 0.00138888889)".
        int sn = std::snprintf(suffix, sizeof suffix, " * float2(%.9g, %.9g)", 1.0 / sizes[u].width,
                               1.0 / sizes[u].height);
        for (const char* pattern : patterns) {
            for (char* at = std::strstr(text, pattern); at; at = std::strstr(text, pattern)) {
                // The Sample call's opening parenthesis is the last one of the pattern.
                char* open = std::strrchr(pattern, '(') - pattern + at;
                // The coordinate has parentheses of its own, as in "(r[0]).xy", so the call's end
                // is where the nesting returns to zero.
                int depth = 0;
                char* close = nullptr;
                for (char* p = open; *p; p++) {
                    if (*p == '(') depth++;
                    else if (*p == ')' && --depth == 0) {
                        close = p;
                        break;
                    }
                }
                if (!close) break;
                // One byte stays reserved for the NUL: with capacity 100 and length 60, a suffix
                // of 39 characters just fits.
                if (capacity <= 0 || len + (size_t)sn > (size_t)capacity - 1) return -1;
                std::memmove(close + sn, close, len - (size_t)(close - text) + 1);
                std::memcpy(close, suffix, (size_t)sn);
                len += (size_t)sn;
                std::memcpy(at, "rsx_TEX", 7);  // not found again
                inserted++;
            }
        }
    }
    // The marker is as long as the name it replaced, so restoring it moves no text.
    for (char* p = std::strstr(text, "rsx_TEX"); p; p = std::strstr(p + 7, "rsx_TEX")) std::memcpy(p, "rsx_tex", 7);
    return inserted;
}

int rsx_fp_apply_srgb_output(char* text, uint32_t capacity) {
    if (!text || capacity == 0 || !std::memchr(text, 0, capacity)) return -1;
    if (std::strstr(text, "_rsx_srgb_output")) return -1;
    const char* expr;
    const char* after;
    size_t expr_len;
    char* ret = final_return(text, &expr, &expr_len, &after);
    // Text after the entry point's closing brace is refused, since the new tail would overwrite
    // it.
    if (!ret || *after) return -1;
    bool multi = std::strstr(text, "struct PSOutput") != nullptr;
    char tail_buf[1024];
    rsx_text tail;
    rsx_text_init(&tail, tail_buf, sizeof tail_buf);
    rsx_text_append(&tail, "    %s _rsx_color_out = %.*s;\n", multi ? "PSOutput" : "float4", (int)expr_len, expr);
    if (multi) {
        int found = 0;
        for (uint32_t l = 0; l < 4; l++) {
            char decl[40];
            std::snprintf(decl, sizeof decl, "    float4 t%u : SV_TARGET%u;", l, l);
            // The declarations in the text decide which targets get encoded; a depth member is
            // left as it is.
            if (!std::strstr(text, decl)) continue;
            found++;
            rsx_text_append(&tail, "    _rsx_color_out.t%u = _rsx_srgb_output(_rsx_color_out.t%u);\n", l, l);
        }
        if (!found) return -1;
    } else {
        rsx_text_append(&tail, "    _rsx_color_out = _rsx_srgb_output(_rsx_color_out);\n");
    }
    rsx_text_append(&tail, "    return _rsx_color_out;\n}\n");
    if (tail.failed) return -1;
    size_t head = (size_t)(ret - text), fn = sizeof kSrgbOutput - 1;
    if (fn + head + tail.len + 1 > capacity) return -1;
    // The head moves up first; the tail then lands behind it, over the old return.
    std::memmove(text + fn, text, head);
    std::memcpy(text, kSrgbOutput, fn);
    std::memcpy(text + fn + head, tail_buf, tail.len + 1);
    return 1;
}

static int apply_alpha(char* text, uint32_t capacity, uint32_t func, bool literal, float reference, int quantise) {
    static const char* const kOps[8] = {"", "<", "==", "<=", ">", "!=", ">=", ""};
    if (!text || capacity == 0) return -1;
    // 512 to 518 index kOps from 0 to 6; 519 passes every pixel and needs no code.
    if (func < 512 || func > 518) return 0;
    const char* expr;
    const char* after;
    size_t expr_len;
    char* ret = final_return(text, &expr, &expr_len, &after);
    if (!ret) return -1;
    bool multi = std::strstr(text, "struct PSOutput") != nullptr;
    char operand[96], cond[160];
    const char* alpha = multi ? "_rsx_out.t0.a" : "_rsx_out.a";
    // An alpha of 0.5 becomes floor(128.0) / 255, about 0.50196, the value an 8-bit target would
    // hold.
    if (quantise)
        std::snprintf(operand, sizeof operand, "(floor(saturate(%s) * 255.0 + 0.5) / 255.0)", alpha);
    else
        std::snprintf(operand, sizeof operand, "%s", alpha);
    // The condition says when a pixel is kept, so "false" discards them all. For 516 it reads
    // "_rsx_out.a > _rsx_alpha_ref".
    if (func == 512)
        std::snprintf(cond, sizeof cond, "false");
    else
        std::snprintf(cond, sizeof cond, "%s %s _rsx_alpha_ref", operand, kOps[func - 512]);
    char tail_buf[512];
    rsx_text tail;
    rsx_text_init(&tail, tail_buf, sizeof tail_buf);
    const char* type = multi ? "PSOutput" : "float4";
    if (literal)
        rsx_text_append(&tail,
                        "    %s _rsx_out = %.*s;\n    const float _rsx_alpha_ref = %.9g;\n    if (!(%s)) discard;\n"
                        "    return _rsx_out;\n}\n",
                        type, (int)expr_len, expr, (double)reference, cond);
    else
        rsx_text_append(&tail,
                        "    %s _rsx_out = %.*s;\n    const float _rsx_alpha_ref = fp_alpha.x;\n"
                        "    if (!(%s)) discard;\n    return _rsx_out;\n}\n",
                        type, (int)expr_len, expr, cond);
    if (tail.failed) return -1;
    size_t head = (size_t)(ret - text);
    if (head + tail.len + 1 > capacity) return -1;
    // The expression was already copied into the tail, so the old return can be overwritten in
    // place.
    std::memcpy(ret, tail_buf, tail.len + 1);
    return 1;
}

int rsx_fp_apply_alpha_test(char* text, uint32_t capacity, uint32_t func, float reference) {
    return apply_alpha(text, capacity, func, true, reference, 0);
}

int rsx_fp_apply_alpha_test_buffered(char* text, uint32_t capacity, uint32_t func) {
    // The reference is read from fp_alpha.x at run time, so one text serves all reference values;
    // the shader has to declare fp_alpha.
    return apply_alpha(text, capacity, func, false, 0.0f, 0);
}

int rsx_fp_apply_alpha_test_buffered_format(char* text, uint32_t capacity, uint32_t func, int quantise) {
    return apply_alpha(text, capacity, func, false, 0.0f, quantise);
}
