// HLSL to MSL through glslang and SPIRV-Cross: the preamble, the precise
// maths rewrite, the output capacity, the messages, and the SPIR-V kept in
// the Metal-shaped layer's registry.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fresh_process.h"
#include "kit.h"
#include "platform/mtl_spirv.h"
#include "rsx_prog.h"
#include "runtime/rsx/rsx_fp_translate.h"
#include "runtime/rsx/rsx_hlsl_msl.h"
#include "text.h"

namespace {

using kt::FpProg;
using kt::fp_input;
using kt::fp_temp;
using kt::fp_w0;

// MOV r1, tc0 (perspective-corrected); NRM r2, r1; MOV r0, r2.
std::string perspective_normalize_shader() {
    // Chosen to exercise both rewrites tested below: the perspective input brings in the w macro,
    // and the normalize is a function with fast and precise variants in Metal.
    FpProg p;
    p.op(fp_w0(RSX_UC_FP_MOV, 1) | RSX_UC_FP_INPUT(RSX_UC_FP_IN_TC(0)), fp_input(), 0, RSX_UC_FP_PERSPECTIVE);
    p.op(fp_w0(57, 2), fp_temp(1));
    p.op(fp_w0(RSX_UC_FP_MOV, 0, RSX_UC_FP_END), fp_temp(2));
    std::vector<char> out(256 * 1024);
    // An EXPECT, because the ASSERT macros need a function that returns void.
    EXPECT_EQ(rsx_fp_decompile(p.data(), p.size(), 0x40, out.data(), (uint32_t)out.size()), 3);
    return out.data();
}

// result is 0 on success and -1 on failure. log is empty after a success.
struct conversion {
    int result;
    std::string msl, log;
};

conversion convert(const std::string& hlsl, int fragment, uint32_t cap = 512 * 1024) {
    // The buffers start filled with x, so output that was never written or cleared shows up in the
    // comparisons. A capacity of 0 still allocates one byte, which keeps the pointer valid, but
    // the text is not read then.
    std::vector<char> msl(cap ? cap : 1, 'x'), log(8192, 'x');
    int r = rsx_hlsl_to_msl(hlsl.c_str(), fragment, msl.data(), cap, log.data(), (uint32_t)log.size());
    return {r, cap ? std::string(msl.data()) : std::string(), log.data()};
}

bool has(const std::string& text, const std::string& what) { return text.find(what) != std::string::npos; }

TEST(RsxHlslMsl, PreambleTakesTheFragmentWAsItsReciprocal) {
    EXPECT_EQ(rsx_hlsl_to_msl_available(), 1);
    std::string hlsl = perspective_normalize_shader();
    // Guards the test itself: without the macro in the source, the checks on w below would prove
    // nothing.
    ASSERT_TRUE(has(hlsl, "_rsx_inv_w(input.position)"));
    conversion c = convert(hlsl, 1);
    ASSERT_EQ(c.result, 0) << c.log;
    EXPECT_EQ(c.log, "");
    EXPECT_TRUE(has(c.msl, "fragment main0_out main0(")) << c.msl;
    // The fragment position's w already holds 1/w here, so perspective correction has to be a
    // multiplication. A division would undo it.
    EXPECT_TRUE(has(c.msl, "in.input_tc0 * gl_FragCoord.w")) << c.msl;
    EXPECT_FALSE(has(c.msl, "/ gl_FragCoord.w"));
    // Without the precise rewrite's switch: no fast:: left.
    EXPECT_FALSE(has(c.msl, "fast::"));
    EXPECT_TRUE(has(c.msl, "precise::normalize"));
}

TEST(RsxHlslMsl, FastMathsKeptWhenTheSwitchIsSetToAnything) {
    KT_NEEDS_FRESH_PROCESS("KESTRUNE_MSL_FAST");
    // Even the value 0 turns fast maths on, since it is the presence of the switch that counts.
    kt::set_switch("KESTRUNE_MSL_FAST", "0");
    conversion c = convert(perspective_normalize_shader(), 1);
    ASSERT_EQ(c.result, 0) << c.log;
    EXPECT_TRUE(has(c.msl, "fast::normalize")) << c.msl;
    EXPECT_FALSE(has(c.msl, "precise::"));
}

TEST(RsxHlslMsl, OutputCapacity) {
    std::string hlsl = perspective_normalize_shader();
    conversion whole = convert(hlsl, 1);
    ASSERT_EQ(whole.result, 0);
    // The capacity includes the terminating NUL.
    uint32_t need = (uint32_t)whole.msl.size() + 1;
    conversion exact = convert(hlsl, 1, need);
    EXPECT_EQ(exact.result, 0);
    EXPECT_EQ(exact.msl, whole.msl);
    conversion short_by_one = convert(hlsl, 1, need - 1);
    EXPECT_EQ(short_by_one.result, -1);
    EXPECT_EQ(short_by_one.log, "MSL output buffer too small");
    // On overflow the output is an empty string, not a truncated shader that might still be
    // compiled.
    EXPECT_EQ(short_by_one.msl, "");
}

TEST(RsxHlslMsl, FailureMessages) {
    conversion parse = convert("float4 main( : SV_TARGET { return 1; }\n", 1);
    EXPECT_EQ(parse.result, -1);
    EXPECT_EQ(parse.log.rfind("HLSL parse: ", 0), 0u) << parse.log;
    // The prefix must be followed by the parser's own message.
    EXPECT_GT(parse.log.size(), std::string("HLSL parse: ").size());
    EXPECT_EQ(parse.msl, "");

    // A log that is too small is cut; a null log is silent.
    std::vector<char> msl(4096), log(6, 'x');
    EXPECT_EQ(rsx_hlsl_to_msl("float4 main( {", 1, msl.data(), 4096, log.data(), 6), -1);
    EXPECT_STREQ(log.data(), "HLSL ");
    EXPECT_EQ(rsx_hlsl_to_msl("float4 main( {", 1, msl.data(), 4096, nullptr, 0), -1);
    // The output is emptied even when there is no log to report to.
    EXPECT_STREQ(msl.data(), "");

    // One bad argument per row: no source, no output buffer, no capacity.
    struct row {
        const char* hlsl;
        char* out;
        uint32_t cap;
    } bad[] = {{nullptr, msl.data(), 4096}, {"x", nullptr, 4096}, {"x", msl.data(), 0}};
    for (const row& b : bad) {
        std::vector<char> l(64, 'x');
        EXPECT_EQ(rsx_hlsl_to_msl(b.hlsl, 0, b.out, b.cap, l.data(), (uint32_t)l.size()), -1);
        EXPECT_STREQ(l.data(), "bad arguments");
    }
    EXPECT_EQ(rsx_hlsl_to_msl(nullptr, 0, msl.data(), 4096, nullptr, 0), -1);
}

TEST(RsxHlslMsl, SpirvIsKeptUnderTheMsl) {
    // The registry is shared by the whole process, so the test compares counts instead of
    // expecting a fixed number.
    size_t before = mtl_spirv_count();
    conversion c = convert(perspective_normalize_shader(), 1);
    ASSERT_EQ(c.result, 0) << c.log;
    // One entry more, or none when an earlier test of this process kept the same text.
    const size_t kept = mtl_spirv_count();
    EXPECT_LE(kept, before + 1);
    // With a null buffer the lookup returns the size in words, which is then used to allocate for
    // the second call.
    size_t n = mtl_spirv_lookup(c.msl.c_str(), nullptr, 0);
    // A SPIR-V header takes five words, so a module with any content is longer.
    ASSERT_GT(n, 5u);
    std::vector<uint32_t> words(n);
    ASSERT_EQ(mtl_spirv_lookup(c.msl.c_str(), words.data(), n), n);
    EXPECT_EQ(words[0], 0x07230203u);  // the SPIR-V magic
    EXPECT_EQ(words[1], 0x00010300u);  // version 1.3
    // The same text again: one entry. A failure records nothing.
    convert(perspective_normalize_shader(), 1);
    convert("float4 main( {", 1);
    EXPECT_EQ(mtl_spirv_count(), kept);
    kt::TempDir dir;
    std::string path = dir.path() + "/kept.spv";
    FILE* f = fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    fwrite(words.data(), 4, n, f);
    fclose(f);
    // Needs spirv-val on the path. The exit code is echoed after the merged output, so the exact
    // match requires both success and no diagnostics.
    EXPECT_EQ(kt::command_output("spirv-val --target-env vulkan1.1 '" + path + "' 2>&1; echo rc=$?"), "rc=0\n");
}

}  // namespace
