// The SPU generator as the build runs it: its three inputs, and the inputs
// it refuses with the reason (exit status 1, no output file left behind,
// so the build step fails and nothing half-written gets compiled).
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "kit.h"
#include "spu_kit.h"
#include "tools/spu_asm/spu_asm.h"

namespace {

void put32(std::vector<uint8_t>* v, size_t at, uint32_t x) {
    for (int i = 0; i < 4; i++) (*v)[at + i] = (uint8_t)(x >> (24 - 8 * i));
}
void put64(std::vector<uint8_t>* v, size_t at, uint64_t x) {
    put32(v, at, (uint32_t)(x >> 32));
    put32(v, at + 4, (uint32_t)x);
}

// A small SPU ELF: two instructions at LS 0x100.
std::vector<uint8_t> spu_elf() {
    return spu_asm_write_elf(kt::spu_assemble(".org 0x100\nstart:\nil $3, 1\nstop 0x102\n.entry start\n"));
}

// A 64-bit big-endian PowerPC executable with one loadable segment at
// guest address 0x10000 holding `payload` at 0x10100.
std::vector<uint8_t> executable(const std::vector<uint8_t>& payload) {
    std::vector<uint8_t> f(0x100 + payload.size(), 0);
    const uint8_t ident[8] = {0x7F, 'E', 'L', 'F', 2, 2, 1, 0};
    memcpy(f.data(), ident, 8);
    f[17] = 2;   // ET_EXEC
    f[19] = 21;  // EM_PPC64
    put64(&f, 32, 64);  // e_phoff
    f[53] = 64;         // e_ehsize
    f[55] = 56;         // e_phentsize
    f[57] = 1;          // e_phnum
    put32(&f, 64, 1);   // PT_LOAD
    put32(&f, 68, 5);   // read, execute
    put64(&f, 72, 0);   // p_offset
    put64(&f, 80, 0x10000);
    put64(&f, 88, 0x10000);
    put64(&f, 96, f.size());
    put64(&f, 104, f.size());
    memcpy(f.data() + 0x100, payload.data(), payload.size());
    return f;
}

struct run_result {
    int status;
    std::string err;
};

class SpuGenTool : public ::testing::Test {
protected:
    kt::TempDir dir;
    std::string path(const std::string& name) const { return dir.path() + "/" + name; }
    std::string write(const std::string& name, const std::vector<uint8_t>& bytes) const {
        std::ofstream(path(name), std::ios::binary).write((const char*)bytes.data(), (std::streamsize)bytes.size());
        return path(name);
    }
    bool exists(const std::string& name) const {
        struct stat st;
        return stat(path(name).c_str(), &st) == 0;
    }
    std::string read(const std::string& name) const {
        std::ifstream in(path(name), std::ios::binary);
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }
    // The generator on `input` (its arguments), writing out.cpp and out.facts.
    run_result gen(const std::string& input, const std::string& mode = "host") const {
        const std::string cmd = std::string(KT_SPU_GEN) + " --name img --float " + mode + " " + input + " --out " +
                                path("out.cpp") + " --facts " + path("out.facts") + " 2>" + path("err.txt");
        const int rc = system(cmd.c_str());
        return {WIFEXITED(rc) ? WEXITSTATUS(rc) : -1, read("err.txt")};
    }
};

TEST_F(SpuGenTool, TranslatesAnElfFileAnElfInAnExecutableAndACodeRange) {
    const std::vector<uint8_t> elf = spu_elf();
    const std::string file = write("prog.elf", elf), exe = write("exe.elf", executable(elf));
    for (const std::string& input :
         {"--elf " + file, "--executable " + exe + " --at 10100", "--executable " + exe + " --at 0x10100"}) {
        ASSERT_EQ(gen(input).status, 0) << input << ": " << read("err.txt");
        const std::string code = read("out.cpp");
        EXPECT_NE(code.find("void img_spu_func_00000100(spu_context* ctx) {"), std::string::npos) << input;
        EXPECT_NE(code.find("{0x00100, 0, img_spu_func_00000100, \"img_spu_func_00000100\"},"), std::string::npos);
        EXPECT_NE(code.find("void img_spu_recomp_register(void) {"), std::string::npos);
        EXPECT_EQ(read("out.facts").rfind("program img 0x", 0), 0u) << read("out.facts");
        EXPECT_NE(read("out.facts").find(" 0x00100\n"), std::string::npos);
    }
    // A code range: its guest address, length and first 16 bytes.
    ASSERT_EQ(gen("--executable " + exe + " --range 10100 40 --ls 32D80").status, 0) << read("err.txt");
    EXPECT_NE(read("out.cpp").find("void img_spu_func_00032D80(spu_context* ctx) {"), std::string::npos);
    EXPECT_EQ(read("out.facts").rfind("audio img 0x00010100 64 7F454C46010201", 0), 0u) << read("out.facts");
    // The float mode is the caller's.
    ASSERT_EQ(gen("--elf " + file, "exact").status, 0);
    EXPECT_NE(read("out.cpp").find("exact float mode"), std::string::npos);
}

TEST_F(SpuGenTool, RefusesBadInputWithTheReasonAndLeavesNoOutput) {
    const std::vector<uint8_t> elf = spu_elf();
    std::vector<uint8_t> truncated(elf.begin(), elf.begin() + 40);
    std::vector<uint8_t> outside = elf, wild_entry = elf;
    const uint32_t phoff = (uint32_t)elf[28] << 24 | elf[29] << 16 | elf[30] << 8 | elf[31];
    put32(&outside, phoff + 8, 0x3FFFC);  // p_vaddr: the segment's 8 bytes pass the end of the LS
    put32(&wild_entry, 24, 0x2000);       // e_entry
    const std::string exe = write("exe.elf", executable(elf));
    struct {
        std::string input, reason;
    } cases[] = {
        {"--elf " + write("t.elf", truncated), "truncated ELF header (40 bytes, 52 needed)"},
        {"--elf " + write("o.elf", outside), "segment 0 at LS 0x3FFFC (0x8 bytes) lies outside local store"},
        {"--elf " + write("e.elf", wild_entry), "entry 0x2000 lies outside its text"},
        {"--executable " + exe + " --range 10100 400 --ls 1000", "code range 0x10100+0x400 runs past the executable's end"},
        {"--executable " + exe + " --at 20000", "guest address 0x20000 is not in the executable's loaded data"},
        {"--executable " + exe + " --at no_such_symbol", "no symbol 'no_such_symbol' and not a guest address"},
        {"--elf " + write("prog.elf", elf) + " --entry 3000", "entry 0x3000 lies outside its text"},
    };
    for (auto& c : cases) {
        // A stale output from an earlier run must not survive the refusal.
        std::ofstream(path("out.cpp")) << "stale";
        std::ofstream(path("out.facts")) << "stale";
        const run_result r = gen(c.input);
        EXPECT_EQ(r.status, 1) << c.input;
        EXPECT_NE(r.err.find("spu_gen: "), std::string::npos) << r.err;
        EXPECT_NE(r.err.find(c.reason), std::string::npos) << c.input << ": " << r.err;
        EXPECT_FALSE(exists("out.cpp")) << c.input;
        EXPECT_FALSE(exists("out.facts")) << c.input;
        EXPECT_FALSE(exists("out.cpp.part")) << c.input;
    }
}

}  // namespace
