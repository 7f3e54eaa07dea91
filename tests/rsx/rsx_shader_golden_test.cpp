// Every shader fixture (tests/fixtures/rsx_shaders/*.txt): its HLSL passes
// glslangValidator, the SPIR-V of both glslang runs passes spirv-val, and
// its MSL is the checked-in golden file (regenerated only by
// `rsx_shader --golden`, and reviewed as a diff). The MSL interface the
// Metal side relies on is checked on its own.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "kit.h"
#include "platform/mtl_spirv.h"
#include "text.h"
#include "tools/rsx_shader/rsx_program_file.h"

namespace {

namespace fs = std::filesystem;

std::vector<std::string> fixtures() {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(kt::source_dir() + "/tests/fixtures/rsx_shaders"))
        if (e.path().extension() == ".txt") out.push_back(e.path().string());
    std::sort(out.begin(), out.end());
    return out;
}

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

void write_file(const std::string& path, const void* data, size_t n) {
    std::ofstream out(path, std::ios::binary);
    out.write(static_cast<const char*>(data), (std::streamsize)n);
}

std::string q(const std::string& s) { return "'" + s + "'"; }

// Whether the text declares `prefix` NAME `suffix` for some identifier NAME.
bool declares(const std::string& text, const std::string& prefix, const std::string& suffix) {
    for (size_t at = text.find(prefix); at != std::string::npos; at = text.find(prefix, at + 1)) {
        size_t end = at + prefix.size();
        while (end < text.size() && (std::isalnum((unsigned char)text[end]) || text[end] == '_')) end++;
        if (end > at + prefix.size() && text.compare(end, suffix.size(), suffix) == 0) return true;
    }
    return false;
}

// The attribute names (a0 .. a15) of VSInput, in declaration order.
std::vector<std::string> vsinput_members(const std::string& hlsl) {
    std::vector<std::string> out;
    size_t at = hlsl.find("struct VSInput {\n");
    if (at == std::string::npos) return out;
    size_t end = hlsl.find("};", at);
    std::istringstream lines(hlsl.substr(at, end - at));
    std::string line;
    while (std::getline(lines, line)) {
        unsigned n;
        if (std::sscanf(line.c_str(), " float4 a%u", &n) == 1) out.push_back("a" + std::to_string(n));
    }
    return out;
}

TEST(RsxShaderGolden, EveryFixtureCompilesValidatesAndMatchesItsGolden) {
    std::vector<std::string> files = fixtures();
    ASSERT_GE(files.size(), 8u);
    kt::TempDir dir;
    for (const std::string& path : files) {
        SCOPED_TRACE(path);
        rsx_program_run run;
        std::string error;
        ASSERT_TRUE(rsx_program_file_run(path, &run, &error)) << error;
        std::string hlsl = dir.path() + "/shader.hlsl", spv = dir.path() + "/shader.spv";
        write_file(hlsl, run.hlsl.data(), run.hlsl.size());
        std::string cmd = "glslangValidator -D -V --target-env vulkan1.1 --amb --aml -S " +
                          std::string(run.fragment ? "frag -DRSX_FRAGCOORD_W_IS_RCP=1" : "vert") + " -e main -o " +
                          q(spv) + " " + q(hlsl) + " >/dev/null 2>&1; echo rc=$?";
        EXPECT_EQ(kt::command_output(cmd), "rc=0\n") << run.hlsl;
        EXPECT_EQ(kt::command_output("spirv-val --target-env vulkan1.1 " + q(spv) + " 2>&1; echo rc=$?"), "rc=0\n");

        size_t n = mtl_spirv_lookup(run.msl.c_str(), nullptr, 0);
        ASSERT_GT(n, 0u);
        std::vector<uint32_t> words(n);
        mtl_spirv_lookup(run.msl.c_str(), words.data(), n);
        std::string kept = dir.path() + "/kept.spv";
        write_file(kept, words.data(), n * 4);
        EXPECT_EQ(kt::command_output("spirv-val --target-env vulkan1.1 " + q(kept) + " 2>&1; echo rc=$?"), "rc=0\n");

        std::string golden = path.substr(0, path.size() - 4) + ".msl";
        EXPECT_EQ(run.msl, read_file(golden)) << "regenerate with rsx_shader --golden and review the diff";
    }
}

// The interface the Metal engine relies on, in the MSL of the fixtures.
TEST(RsxShaderGolden, MslInterface) {
    for (const std::string& path : fixtures()) {
        SCOPED_TRACE(path);
        rsx_program_run run;
        std::string error;
        ASSERT_TRUE(rsx_program_file_run(path, &run, &error)) << error;
        const std::string& m = run.msl;
        EXPECT_NE(m.find(run.fragment ? "fragment main0_out main0(" : "vertex main0_out main0("), std::string::npos);
        if (!run.fragment) {
            EXPECT_TRUE(declares(m, "constant VPConst& ", " [[buffer(0)]]"));
        }
        if (m.find("constant PSConstants& ") != std::string::npos) {
            EXPECT_TRUE(declares(m, "constant PSConstants& ", " [[buffer(1)]]"));
        }
        if (run.fragment) continue;
        // The k-th VSInput member is vertex attribute k.
        std::vector<std::string> members = vsinput_members(run.hlsl);
        ASSERT_FALSE(members.empty());
        for (size_t k = 0; k < members.size(); k++) {
            std::string want = "input_" + members[k] + " [[attribute(" + std::to_string(k) + ")]]";
            // Attributes the optimiser removed as unread do not appear at all.
            if (m.find("input_" + members[k] + " ") != std::string::npos) {
                EXPECT_NE(m.find(want), std::string::npos) << want;
            }
        }
    }
    // The fixtures cover a PSConstants buffer, a vertex texture and a compact VSInput.
    rsx_program_run vt, ps, vc;
    std::string error;
    const std::string dir = kt::source_dir() + "/tests/fixtures/rsx_shaders/";
    ASSERT_TRUE(rsx_program_file_run(dir + "vp_full_vtex.txt", &vt, &error)) << error;
    EXPECT_NE(vt.msl.find("texture2d<float> rsx_vtex0 [[texture(16)]]"), std::string::npos);
    EXPECT_NE(vt.msl.find("input_a8 [[attribute(8)]]"), std::string::npos);
    ASSERT_TRUE(rsx_program_file_run(dir + "fp_postpasses.txt", &ps, &error)) << error;
    EXPECT_TRUE(declares(ps.msl, "constant PSConstants& ", " [[buffer(1)]]"));
    ASSERT_TRUE(rsx_program_file_run(dir + "vp_compact_branch.txt", &vc, &error)) << error;
    EXPECT_NE(vc.msl.find("input_a3 [[attribute(1)]]"), std::string::npos);
}

}  // namespace
