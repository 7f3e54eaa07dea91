// The pass dump over the recording backend: passes by target, its stop
// after the maximum, images netpbm reads, and a bounded description.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "../hle/gcm_fifo_kit.h"
#include "eng_rec.h"
#include "runtime/rsx/metal/rsx_draw_engine.h"
#include "runtime/rsx/rsx_draw_passdump.h"

namespace {

std::string slurp(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

std::string run(const std::string& cmd) {
    std::string out;
    if (FILE* p = popen(cmd.c_str(), "r")) {
        char buf[512];
        while (fgets(buf, sizeof buf, p)) out += buf;
        pclose(p);
    }
    return out;
}

class PassDump : public gcmkit::FifoTest {
protected:
    void SetUp() override {
        FifoTest::SetUp();
        char tmpl[] = "/tmp/passdumpXXXXXX";
        ASSERT_NE(nullptr, mkdtemp(tmpl));
        dir = tmpl;
        kt::set_switch("RSX_ENGINE_PASS_DUMP", dir.c_str());
        kt::set_switch("RSX_ENGINE_PASS_DUMP_MINDRAWS", "0");
        rsx_draw_engine_set_backend(&table);
        ASSERT_EQ(0, rsx_draw_engine_init(0, 0));
    }
    void TearDown() override {
        rsx_draw_engine_shutdown();
        rsx_draw_engine_set_backend(nullptr);
        run("rm -rf '" + dir + "'");
    }
    static void m(uint32_t method, uint32_t value) { rsx_draw_engine_method(method, value); }
    static void target(uint32_t offset, uint32_t w = 64, uint32_t h = 32) {
        m(0x208, 8 | 2 << 5 | 1 << 8);
        m(0x200, w << 16);
        m(0x204, h << 16);
        m(0x194, 0xFEED0000);
        m(0x210, offset);
        m(0x20C, w * 4);
        m(0x220, 1);
        m(0x198, 0xFEED0000);
        m(0x214, 0x800000);
        m(0x22C, w * 4);
    }
    std::string dir;
    kt::eng_rec rec;
    rsx_engine_backend table = kt::eng_rec_table(&rec);
};

TEST_F(PassDump, StopsAfterTheMaximumWithImagesAtTheirSize) {
    kt::set_switch("RSX_ENGINE_PASS_DUMP_MAX", "2");
    target(0x100000);
    m(0x1D94, 0xF3);
    rsx_draw_engine_present(); // arms the capture for the next frame
    m(0x1D94, 0xF3);           // pass 0 on A
    target(0x200000, 48, 16);
    m(0x1D94, 0xF0);           // pass 1 on B
    target(0x100000);
    kt::StdCapture err(2);
    m(0x1D94, 0xF0);           // closes pass 1: the last
    m(0x1D94, 0xF0);
    rsx_draw_engine_present();
    const std::string out = err.take();
    EXPECT_NE(std::string::npos, out.find("[rsx engine] pass dump: 2 passes written to " + dir + "\n")) << out;
    const std::string passes = slurp(dir + "/passes.txt");
    ASSERT_GE(passes.size(), 24u) << passes;
    EXPECT_EQ("stopped after 2 passes\n", passes.substr(passes.size() - 23)) << passes;
    EXPECT_EQ(0u, passes.find("frame 1 (after a frame of 0 guest draws)\n")) << passes;
    EXPECT_NE(std::string::npos, passes.find("pass 000: draws 0 clears 1 | A 0x00100000 fmt 3 64x32 p256")) << passes;
    EXPECT_NE(std::string::npos, passes.find("pass 001: draws 0 clears 1 | A 0x00200000 fmt 3 48x16 p192")) << passes;
    struct Image {
        const char* name;
        const char* size;
    } images[] = {{"pass000_t0.ppm", "64 by 32"}, {"pass000_z.pgm", "64 by 32"}, {"pass001_t0.ppm", "48 by 16"}};
    for (const Image& i : images) {
        const std::string info = run("pamfile '" + dir + "/" + i.name + "' 2>&1");
        EXPECT_NE(std::string::npos, info.find(i.size)) << i.name << ": " << info;
    }
    EXPECT_EQ("", run("ls '" + dir + "' | grep pass002")) << "nothing more is captured";
}

TEST_F(PassDump, TheDescriptionOfAPassStaysWithinItsBuffer) {
    target(0x100000);
    m(0x1D94, 0xF0);
    rsx_draw_engine_present();
    for (int i = 0; i < 10000; ++i) m(0x1D94, 0xF0);
    target(0x200000);
    m(0x1D94, 0xF0); // closes the pass of 10,000 clears
    rsx_draw_engine_shutdown();
    std::istringstream lines(slurp(dir + "/passes.txt"));
    std::string line;
    bool found = false;
    while (std::getline(lines, line)) {
        if (line.rfind("pass 000: draws 0 clears 10000 |", 0) != 0) continue;
        found = true;
        const size_t desc = line.find(" | [clear after");
        ASSERT_NE(std::string::npos, desc) << line.substr(0, 200);
        EXPECT_LE(line.size() - desc - 2, 2047u) << "the description is cut at its buffer";
        EXPECT_GT(line.size() - desc - 2, 2000u);
    }
    EXPECT_TRUE(found);
}

void draw_triangle() {
    rsx_draw_engine_method(0x1808, 5);
    rsx_draw_engine_method(0x1814, 2u << 24);
    rsx_draw_engine_method(0x1808, 0);
}

TEST_F(PassDump, DrawsAreDescribedOncePerPassAndLinedInTheDrawsFile) {
    kt::set_switch("RSX_ENGINE_PASS_DUMP_DRAWS", "1");
    target(0x100000);
    rsx_draw_engine_present();
    m(0x0A74, 1); // depth test
    m(0x0A38, 0x3F000000); // viewport z scale 0.5
    draw_triangle();
    draw_triangle();
    rsx_draw_engine_shutdown();
    const std::string passes = slurp(dir + "/passes.txt");
    EXPECT_NE(std::string::npos,
              passes.find("pass 000: draws 2 clears 0 | A 0x00100000 fmt 3 64x32 p256 | zeta 0x00800000 p0 depth 1..1 "
                          "(64x32, written 0x0) |"))
        << passes;
    const std::string desc = " | rt_sel 1 cfmt 8 zfmt 2 clip 64x32 | pipe 1 dt 1 dw 0 df 0 cmask 01010101 blend 0 0/0 "
                             "stencil 0 vpz 0.5+0 |\n";
    EXPECT_NE(std::string::npos, passes.find(desc)) << passes;
    EXPECT_EQ("pass 000 draw 0: pipe 1 cmask 01010101 blend 0 0/0 dt 1 dw 0 at 0 |\n"
              "pass 000 draw 1: pipe 1 cmask 01010101 blend 0 0/0 dt 1 dw 0 at 0 |\n",
              slurp(dir + "/draws.txt"));
}

uint64_t s_now_ms;
uint64_t test_clock() { return s_now_ms; }

TEST_F(PassDump, AStartTimeCapturesFromTheFirstDrawAfterIt) {
    rsx_draw_engine_shutdown();
    kt::set_switch("RSX_ENGINE_PASS_DUMP_AFTER", "5");
    s_now_ms = 1000;
    pd_set_clock(test_clock);
    ASSERT_EQ(0, rsx_draw_engine_init(0, 0));
    target(0x100000);
    draw_triangle();
    rsx_draw_engine_present();
    rsx_draw_engine_present();
    s_now_ms = 5999;
    draw_triangle();
    EXPECT_EQ("", slurp(dir + "/passes.txt")) << "not before its time, whatever the frames drew";
    s_now_ms = 6000;
    draw_triangle();
    rsx_draw_engine_shutdown();
    pd_set_clock(nullptr);
    const std::string passes = slurp(dir + "/passes.txt");
    EXPECT_EQ(0u, passes.find("from a draw of frame 2, 5 s in\npass 000: draws 1 clears 0 |")) << passes;
}

} // namespace
