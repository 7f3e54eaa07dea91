// The post-passes over translated pixel shaders: unnormalised coordinates,
// sRGB output and the alpha test.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "rsx_prog.h"
#include "runtime/rsx/rsx_fp_postpass.h"
#include "runtime/rsx/rsx_fp_translate.h"
#include "text.h"

namespace {

// The passes rewrite the last "    return " statement, so the sample keeps the indentation, the
// semicolon and the closing brace with its newline. The expression contains parentheses and a
// conditional, so it has to be carried over whole.
const char kSingle[] =
    "float4 main(PSInput input) : SV_TARGET {\n"
    "    float4 _o = r[0];\n"
    "    return (_o == _o) ? _o : (float4)0;\n}\n";

// Here main returns a struct, so the passes must declare their copy as PSOutput and reach the
// colours through t0 and t1.
const char kTwoTargets[] =
    "struct PSOutput {\n    float4 t0 : SV_TARGET0;\n    float4 t1 : SV_TARGET1;\n};\n"
    "PSOutput main(PSInput input) {\n"
    "    PSOutput _out;\n"
    "    return _out;\n}\n";

struct text_buf {
    std::vector<char> b;
    // The buffer has exactly cap bytes, zero-filled, and the text is copied with its NUL. cap must
    // be at least the length plus one, or the copy runs past the vector.
    text_buf(const char* s, size_t cap) : b(cap, 0) { std::memcpy(b.data(), s, std::strlen(s) + 1); }
    char* p() { return b.data(); }
    uint32_t cap() const { return (uint32_t)b.size(); }
    std::string str() const { return std::string(b.data()); }
};

bool ends_with(const std::string& s, const std::string& tail) {
    // The size check has to come first: with a tail longer than s, the unsigned subtraction would
    // wrap and compare would throw.
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

TEST(RsxFpPostpass, AlphaTest) {
    struct row {
        const char* text;
        // The functions use the OpenGL comparison numbers, from 512 for never to 519 for always.
        // 512 becomes a constant false, so every pixel is discarded, while 519 and 0 need no test
        // and return 0.
        uint32_t func;
        // Quantising rounds the alpha to the nearest of 256 levels before comparing. An alpha of
        // 0.5 gives floor(127.5 + 0.5) = 128 and so 128 / 255, the same value an 8-bit reference
        // of 0x80 has.
        int quantise;
        int result;
        const char* tail;
    } rows[] = {
        {kSingle, 516, 0, 1,
         "    float4 _rsx_out = (_o == _o) ? _o : (float4)0;\n    const float _rsx_alpha_ref = fp_alpha.x;\n"
         "    if (!(_rsx_out.a > _rsx_alpha_ref)) discard;\n    return _rsx_out;\n}\n"},
        {kSingle, 513, 1, 1,
         "    if (!((floor(saturate(_rsx_out.a) * 255.0 + 0.5) / 255.0) < _rsx_alpha_ref)) discard;\n"
         "    return _rsx_out;\n}\n"},
        {kSingle, 512, 0, 1, "    if (!(false)) discard;\n    return _rsx_out;\n}\n"},
        {kTwoTargets, 518, 0, 1,
         "    PSOutput _rsx_out = _out;\n    const float _rsx_alpha_ref = fp_alpha.x;\n"
         "    if (!(_rsx_out.t0.a >= _rsx_alpha_ref)) discard;\n    return _rsx_out;\n}\n"},
        {kSingle, 519, 0, 0, "    return (_o == _o) ? _o : (float4)0;\n}\n"},
        {kSingle, 0, 0, 0, "    return (_o == _o) ? _o : (float4)0;\n}\n"},
        {"float4 main() { return 1; }", 516, 0, -1, nullptr},  // no "    return "
        {"    return ;\n}\n", 516, 0, -1, nullptr},              // empty expression
    };
    for (const row& r : rows) {
        text_buf t(r.text, 4096);
        EXPECT_EQ(rsx_fp_apply_alpha_test_buffered_format(t.p(), t.cap(), r.func, r.quantise), r.result) << r.func;
        // Rows that fail have no expected tail. The tail check is enough for the others because
        // the pass replaces only the end of the text.
        if (r.tail) {
            EXPECT_TRUE(ends_with(t.str(), r.tail)) << r.func << "\n" << t.str();
        }
        // A result of 0 promises that the whole text is untouched, not just its end.
        if (r.result == 0) {
            EXPECT_EQ(t.str(), r.text);
        }
    }
    // The literal form writes the reference; the plain buffered one never quantises.
    text_buf lit(kSingle, 4096);
    // Here the reference is a number written into the shader, while the buffered forms read
    // fp_alpha.x and leave the value to be supplied at draw time.
    ASSERT_EQ(rsx_fp_apply_alpha_test(lit.p(), lit.cap(), 517, 0.25f), 1);
    EXPECT_TRUE(ends_with(lit.str(), "    const float _rsx_alpha_ref = 0.25;\n    if (!(_rsx_out.a != _rsx_alpha_ref)) discard;\n"
                                     "    return _rsx_out;\n}\n"))
        << lit.str();
    text_buf plain(kSingle, 4096);
    ASSERT_EQ(rsx_fp_apply_alpha_test_buffered(plain.p(), plain.cap(), 514), 1);
    EXPECT_TRUE(plain.str().find("if (!(_rsx_out.a == _rsx_alpha_ref)) discard;") != std::string::npos);
    // Capacity: the head and the new tail with its NUL must fit.
    text_buf tight(kSingle, 4096);
    ASSERT_EQ(rsx_fp_apply_alpha_test_buffered(tight.p(), tight.cap(), 516), 1);
    // The first run in a roomy buffer measures the finished text; one more byte for the NUL gives
    // the smallest capacity that can work.
    size_t need = tight.str().size() + 1;
    text_buf exact(kSingle, need), short_by_one(kSingle, need - 1);
    EXPECT_EQ(rsx_fp_apply_alpha_test_buffered(exact.p(), exact.cap(), 516), 1);
    // One byte less must be reported as -1 instead of cutting the shader short.
    EXPECT_EQ(rsx_fp_apply_alpha_test_buffered(short_by_one.p(), short_by_one.cap(), 516), -1);
    EXPECT_EQ(rsx_fp_apply_alpha_test(nullptr, 100, 516, 0.5f), -1);
    // A valid pointer with capacity 0 fails in the same way as a null one.
    EXPECT_EQ(rsx_fp_apply_alpha_test(lit.p(), 0, 516, 0.5f), -1);
}

TEST(RsxFpPostpass, SrgbOutput) {
    const char kFour[] =
        "struct PSOutput {\n    float4 t0 : SV_TARGET0;\n    float4 t1 : SV_TARGET1;\n};\n"
        "PSOutput main(PSInput input) {\n    PSOutput _out;\n    return _out;\n}\n";
    // The text declares two targets, t0 and t1, and each must get its own conversion line.
    text_buf two(kFour, 4096);
    ASSERT_EQ(rsx_fp_apply_srgb_output(two.p(), two.cap()), 1);
    std::string s = two.str();
    // rfind with position 0 can match only at the start, so this checks that the helper function
    // is placed before everything else, where the code that calls it can see it.
    EXPECT_EQ(s.rfind("float4 _rsx_srgb_output(float4 v) {\n", 0), 0u) << s;
    EXPECT_TRUE(ends_with(s, "    PSOutput _rsx_color_out = _out;\n"
                             "    _rsx_color_out.t0 = _rsx_srgb_output(_rsx_color_out.t0);\n"
                             "    _rsx_color_out.t1 = _rsx_srgb_output(_rsx_color_out.t1);\n"
                             "    return _rsx_color_out;\n}\n"))
        << s;
    // The pattern includes the argument, so the definition of the helper is not counted: exactly
    // one call per declared target remains.
    EXPECT_EQ(kt::count_of(s, "_rsx_srgb_output(_rsx_color_out.t"), 2u);
    // Twice fails.
    EXPECT_EQ(rsx_fp_apply_srgb_output(two.p(), two.cap()), -1);

    text_buf one(kSingle, 4096);
    ASSERT_EQ(rsx_fp_apply_srgb_output(one.p(), one.cap()), 1);
    EXPECT_TRUE(ends_with(one.str(), "    float4 _rsx_color_out = (_o == _o) ? _o : (float4)0;\n"
                                     "    _rsx_color_out = _rsx_srgb_output(_rsx_color_out);\n"
                                     "    return _rsx_color_out;\n}\n"));
    // The function is 357 characters; the new text and NUL must fit.
    size_t need = one.str().size() + 1;
    // The size is the helper, plus the sample without its old return, plus the three new lines,
    // plus the NUL. Changing the text of the helper means changing 357 here.
    EXPECT_EQ(need, 357 + std::strlen(kSingle) - std::strlen("    return (_o == _o) ? _o : (float4)0;\n}\n") +
                        std::strlen("    float4 _rsx_color_out = (_o == _o) ? _o : (float4)0;\n"
                                    "    _rsx_color_out = _rsx_srgb_output(_rsx_color_out);\n"
                                    "    return _rsx_color_out;\n}\n") +
                        1);
    text_buf exact(kSingle, need), short_by_one(kSingle, need - 1);
    EXPECT_EQ(rsx_fp_apply_srgb_output(exact.p(), exact.cap()), 1);
    EXPECT_EQ(rsx_fp_apply_srgb_output(short_by_one.p(), short_by_one.cap()), -1);

    // Each text breaks one condition the pass depends on: a declared target for a struct result,
    // and a return followed only by the closing brace and a newline.
    const char* bad[] = {
        "struct PSOutput {\n};\nPSOutput main() {\n    return _out;\n}\n",  // no target declared
        "float4 main() {\n    return x;\n}\nfloat4 more;\n",                 // text after the function
        "float4 main() {\n    return x;\n}",                                  // no final newline
    };
    for (const char* b : bad) {
        text_buf t(b, 4096);
        EXPECT_EQ(rsx_fp_apply_srgb_output(t.p(), t.cap()), -1) << b;
    }
    // The returned expression is limited in length. 96 characters are refused even though the
    // 4096-byte buffer has plenty of room.
    std::string long_expr = "float4 main() {\n    return " + std::string(96, 'x') + ";\n}\n";
    text_buf lt(long_expr.c_str(), 4096);
    EXPECT_EQ(rsx_fp_apply_srgb_output(lt.p(), lt.cap()), -1);
    char unterminated[8];
    // All eight bytes are filled, so there is no NUL within the capacity and the pass must report
    // failure.
    std::memset(unterminated, 'a', sizeof unterminated);
    EXPECT_EQ(rsx_fp_apply_srgb_output(unterminated, sizeof unterminated), -1);
    EXPECT_EQ(rsx_fp_apply_srgb_output(nullptr, 100), -1);
}

TEST(RsxFpPostpass, UnnormalisedScale) {
    // The table is indexed by texture unit. Entries left at zero mean that the unit has no known
    // size and cannot be scaled.
    rsx_fp_tex_size sizes[16] = {};
    // The factors are the reciprocals: 1 / 256 = 0.00390625 and 1 / 128 = 0.0078125. The two sides
    // differ so that swapped axes would show; unit 3 uses 1 / 64 = 0.015625 for both.
    sizes[2] = {256, 128};
    sizes[3] = {64, 64};
    // The coordinates contain nested parentheses, so the pass must find the one that closes the
    // call and not the first it meets. Line c uses SampleLevel and stays as it is; line d uses the
    // other spelling of the texture name and is scaled.
    const std::string text =
        "    a = rsx_tex[2].Sample(rsx_samp[2], ((r[0]).xyzw).xy);\n"
        "    b = rsx_tex[2].Sample(rsx_samp[2], f((r[1]).xyzw).xy);\n"
        "    c = rsx_tex[2].SampleLevel(rsx_samp[2], ((r[0]).xyzw).xy, 0.0);\n"
        "    d = rsx_tex3.Sample(rsx_samp[3], ((r[0]).xyzw).xy);\n";
    text_buf t(text.c_str(), 4096);
    // The return value is the number of calls changed: a, b and d.
    EXPECT_EQ(rsx_fp_apply_unnorm_scale(t.p(), (int32_t)t.cap(), (1u << 2) | (1u << 3), sizes, 0), 3);
    EXPECT_EQ(t.str(),
              "    a = rsx_tex[2].Sample(rsx_samp[2], ((r[0]).xyzw).xy * float2(0.00390625, 0.0078125));\n"
              "    b = rsx_tex[2].Sample(rsx_samp[2], f((r[1]).xyzw).xy * float2(0.00390625, 0.0078125));\n"
              "    c = rsx_tex[2].SampleLevel(rsx_samp[2], ((r[0]).xyzw).xy, 0.0);\n"
              "    d = rsx_tex3.Sample(rsx_samp[3], ((r[0]).xyzw).xy * float2(0.015625, 0.015625));\n");

    // A cube unit, a unit without a size, a unit not in the mask: untouched.
    struct row {
        uint32_t mask, cube;
    } rows[] = {{1u << 2, 1u << 2}, {1u << 5, 0}, {0, 0}};
    for (const row& r : rows) {
        text_buf u(text.c_str(), 4096);
        EXPECT_EQ(rsx_fp_apply_unnorm_scale(u.p(), (int32_t)u.cap(), r.mask, sizes, r.cube), 0);
        EXPECT_EQ(u.str(), text);
    }
    // One call, exactly at capacity and one byte short.
    const std::string one = "rsx_tex[2].Sample(rsx_samp[2], uv)";
    // The call has 34 characters and the factor adds 32, so with the NUL the buffer needs 67
    // bytes.
    size_t need = one.size() + std::strlen(" * float2(0.00390625, 0.0078125)") + 1;
    text_buf fits(one.c_str(), need), short_by_one(one.c_str(), need - 1);
    EXPECT_EQ(rsx_fp_apply_unnorm_scale(fits.p(), (int32_t)fits.cap(), 1u << 2, sizes, 0), 1);
    // Lack of room gives -1, which keeps it apart from 0, the result when nothing matched.
    EXPECT_EQ(rsx_fp_apply_unnorm_scale(short_by_one.p(), (int32_t)short_by_one.cap(), 1u << 2, sizes, 0), -1);
    // An unclosed call stops the pattern; the marks are undone.
    text_buf open("rsx_tex[2].Sample(rsx_samp[2], uv", 4096);
    // Nothing was scaled, so the result is 0, and the comparison below makes sure no temporary
    // change stays in the text.
    EXPECT_EQ(rsx_fp_apply_unnorm_scale(open.p(), (int32_t)open.cap(), 1u << 2, sizes, 0), 0);
    EXPECT_EQ(open.str(), "rsx_tex[2].Sample(rsx_samp[2], uv");
    // A null text counts as nothing to do and returns 0, unlike the other two passes, which return
    // -1 for it.
    EXPECT_EQ(rsx_fp_apply_unnorm_scale(nullptr, 10, 4, sizes, 0), 0);
}

// The passes on real translator output, in the draw engine's order.
TEST(RsxFpPostpass, OnTranslatedShaders) {
    kt::FpProg p;
    // The coordinate comes from r0, which is why the scaled call below contains ((r[0]).xyzw).xy.
    p.op(kt::fp_w0(RSX_UC_FP_TEX, 1, RSX_UC_FP_TEX_UNIT(2)), kt::fp_temp(0));
    p.op(kt::fp_w0(RSX_UC_FP_MOV, 2), kt::fp_temp(1));
    p.op(kt::fp_w0(RSX_UC_FP_MOV, 0, RSX_UC_FP_END), kt::fp_temp(1));
    // The passes grow the text in place, so the buffer is made far larger than the translated
    // shader needs.
    std::vector<char> out(256 * 1024);
    uint32_t n;
    ASSERT_EQ(rsx_fp_decompile_buffered_ex(p.data(), p.size(), 0x40, 0, out.data(), (uint32_t)out.size(), &n), 3);
    rsx_fp_tex_size sizes[16] = {};
    sizes[2] = {256, 128};
    EXPECT_EQ(rsx_fp_apply_unnorm_scale(out.data(), (int32_t)out.size(), 1u << 2, sizes, 0), 1);
    std::string s(out.data());
    EXPECT_NE(s.find("rsx_tex[2].Sample(rsx_samp[2], ((r[0]).xyzw).xy * float2(0.00390625, 0.0078125))"),
              std::string::npos)
        << s;
    // sRGB output runs before the alpha test. Each pass wraps the return statement it finds, so
    // the alpha test then works on _rsx_color_out, the converted result; in the reverse order the
    // discard would come before the conversion.
    EXPECT_EQ(rsx_fp_apply_srgb_output(out.data(), (uint32_t)out.size()), 1);
    EXPECT_EQ(rsx_fp_apply_alpha_test_buffered_format(out.data(), (uint32_t)out.size(), 516, 1), 1);
    s = out.data();
    EXPECT_NE(s.find("    _rsx_color_out.t1 = _rsx_srgb_output(_rsx_color_out.t1);\n"), std::string::npos) << s;
    // The shader has only the targets t0 and t1, so a line for t2 would name a member that does
    // not exist.
    EXPECT_EQ(s.find("_rsx_color_out.t2"), std::string::npos);
    // The final text shows both wrappers chained, with the quantised comparison reading the alpha
    // of the first target only.
    EXPECT_TRUE(ends_with(s, "    PSOutput _rsx_out = _rsx_color_out;\n    const float _rsx_alpha_ref = fp_alpha.x;\n"
                             "    if (!((floor(saturate(_rsx_out.t0.a) * 255.0 + 0.5) / 255.0) > _rsx_alpha_ref)) "
                             "discard;\n    return _rsx_out;\n}\n"))
        << s;
}

}  // namespace
