// The SPU assembler: encodings by form and opcode, the text forms, and the
// SPU ELF files it writes, read back by readelf and by its own reader.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <random>
#include <string>

#include "kit.h"
#include "spu_kit.h"
#include "tools/spu_asm/spu_asm.h"

namespace {

// A refused line is a non-fatal failure that names the line and the assembler's message, and the
// caller then gets whatever is in w, which starts at 0. EXPECT is used because gtest's ASSERT
// macros need a function returning void.
uint32_t word_of(const std::string& line, uint32_t pc = 0) {
    uint32_t w = 0;
    std::string err;
    EXPECT_TRUE(spu_asm_line(line, pc, &w, &err)) << line << ": " << err;
    return w;
}

struct enc_case {
    const char* text;
    // The address the line is assembled at. It matters for relative operands: "br .+16" at 0x100
    // gives the same word as "br 0x10" at 0, since both store a distance of 4 words.
    uint32_t pc;
    uint32_t word;
};

// Register fields: RT bits 0-6, RA 7-13, RB 14-20; RRR: RC bits 0-6, RT
// 21-27. Opcodes: 4-bit RRR, 7-bit RI18, 9-bit RI16, 8-bit RI10, 10-bit RI8,
// 11-bit RR and RI7.
const enc_case k_cases[] = {
    {"stop 0", 0, 0x00000000},
    {"stop 0x101", 0, 0x00000101},
    {"stop 0x3FFF", 0, 0x00003FFF},
    {"br 0x10", 0, 0x32000200},
    {"br .+16", 0x100, 0x32000200},
    {"br .-4", 0x100, 0x327FFF80},
    {"bra 0x40", 0, 0x30000800},
    {"brsl $0, 0x140", 0x100, 0x33000800},
    {"brasl $1, 0x80", 0, 0x31001001},
    {"brz $3, .+8", 0, 0x20000103},
    {"brnz $3, .+8", 0, 0x21000103},
    {"brhz $3, .+8", 0, 0x22000103},
    {"brhnz $3, .+8", 0, 0x23000103},
    {"lqa $4, 0x100", 0, 0x30802004},
    {"stqa $4, 0x100", 0, 0x20802004},
    {"lqr $4, .+0x20", 0, 0x33800404},
    {"stqr $4, .+0x20", 0, 0x23800404},
    {"fsmbi $5, 0xF00F", 0, 0x32F80785},
    {"il $3, -1", 0, 0x40FFFF83},
    {"il $3, 0x1234", 0, 0x40891A03},
    {"ilhu $3, 0x1234", 0, 0x41091A03},
    {"ilh $3, 0x1234", 0, 0x41891A03},
    {"iohl $3, 0x5678", 0, 0x60AB3C03},
    {"ila $3, 0x3FFFF", 0, 0x43FFFF83},
    {"hbra .+8, 0x200", 0, 0x10004002},
    {"hbrr .+8, .+0x40", 0, 0x12000802},
    {"ai $3, $4, -1", 0, 0x1CFFC203},
    {"ai $3, $3, 0x10", 0, 0x1C040183},
    {"xori $3, $4, 0x1FF", 0, 0x447FC203},
    {"ori $3, $4, 0", 0, 0x04000203},
    {"orhi $3, $4, 1", 0, 0x05004203},
    {"orbi $3, $4, 1", 0, 0x06004203},
    {"sfi $3, $4, 1", 0, 0x0C004203},
    {"sfhi $3, $4, 1", 0, 0x0D004203},
    {"andi $3, $4, 1", 0, 0x14004203},
    {"andhi $3, $4, 1", 0, 0x15004203},
    {"andbi $3, $4, 1", 0, 0x16004203},
    {"ahi $3, $4, 1", 0, 0x1D004203},
    {"stqd $3, 0x20($1)", 0, 0x24008083},
    {"lqd $3, -16($sp)", 0, 0x34FFC083},
    {"xorhi $3, $4, 1", 0, 0x45004203},
    {"xorbi $3, $4, 1", 0, 0x46004203},
    {"cgti $3, $4, 1", 0, 0x4C004203},
    {"cgthi $3, $4, 1", 0, 0x4D004203},
    {"cgtbi $3, $4, 1", 0, 0x4E004203},
    {"hgti $4, 1", 0, 0x4F004200},
    {"clgti $3, $4, 1", 0, 0x5C004203},
    {"clgthi $3, $4, 1", 0, 0x5D004203},
    {"clgtbi $3, $4, 1", 0, 0x5E004203},
    {"hlgti $4, 1", 0, 0x5F004200},
    {"mpyi $3, $4, 1", 0, 0x74004203},
    {"mpyui $3, $4, 1", 0, 0x75004203},
    {"ceqi $3, $4, 1", 0, 0x7C004203},
    {"ceqhi $3, $4, 1", 0, 0x7D004203},
    {"ceqbi $3, $4, 1", 0, 0x7E004203},
    {"heqi $4, 1", 0, 0x7F004200},
    {"selb $3, $4, $5, $6", 0, 0x80614206},
    {"shufb $3, $4, $5, $6", 0, 0xB0614206},
    {"mpya $3, $4, $5, $6", 0, 0xC0614206},
    {"fnms $3, $4, $5, $6", 0, 0xD0614206},
    {"fma $3, $4, $5, $6", 0, 0xE0614206},
    {"fms $3, $4, $5, $6", 0, 0xF0614206},
    {"cflts $3, $4, 173", 0, 0x762B4203},
    {"cfltu $3, $4, 173", 0, 0x766B4203},
    {"csflt $3, $4, 155", 0, 0x76A6C203},
    {"cuflt $3, $4, 155", 0, 0x76E6C203},
    {"a $3, $4, $5", 0, 0x18014203},
    {"sf $3, $4, $5", 0, 0x08014203},
    {"heq $4, $5", 0, 0x7B014200},
    {"dftsv $3, $4, 0x7F", 0, 0x77FFC203},
    {"roti $3, $4, -1", 0, 0x0F1FC203},
    {"shlqbyi $3, $4, 3", 0, 0x3FE0C203},
    {"cwd $3, 4($1)", 0, 0x3EC10083},
    {"rdch $3, $ch23", 0, 0x01A00B83},
    {"rchcnt $3, 23", 0, 0x01E00B83},
    {"wrch $ch16, $3", 0, 0x21A00803},
    {"lnop", 0, 0x00200000},
    {"sync", 0, 0x00400000},
    {"dsync", 0, 0x00600000},
    {"nop", 0, 0x40200000},
    {"bi $0", 0, 0x35000000},
    {"bie $2", 0, 0x35040100},
    {"bid $2", 0, 0x35080100},
    {"bisl $0, $3", 0, 0x35200180},
    {"bisle $0, $3", 0, 0x35240180},
    {"iret", 0, 0x35400000},
    {"irete", 0, 0x35440000},
    {"iretd", 0, 0x35480000},
    {"bisled $0, $3", 0, 0x35600180},
    {"bisledd $0, $3", 0, 0x35680180},
    {"biz $3, $4", 0, 0x25000203},
    {"binz $3, $4", 0, 0x25200203},
    {"bihz $3, $4", 0, 0x25400203},
    {"bihnze $3, $4", 0, 0x25640203},
    {"hbr .+12, $3", 0, 0x35800183},
    {"lqx $3, $4, $5", 0, 0x38814203},
    {"stqx $3, $4, $5", 0, 0x28814203},
    {"clz $3, $4", 0, 0x54A00203},
    {"stopd", 0, 0x28000000},
};

// Two rows worked by hand: "ai $3, $4, -1" is 0x1C << 24, the ten-bit -1 (0x3FF) << 14, 4 << 7 and
// 3, which makes 0x1CFFC203. "lqd $3, -16($sp)" holds -1 in that same field, because the offset is
// stored in units of 16 bytes, while "cwd $3, 4($1)" stores its 4 unscaled.
TEST(SpuAsm, EncodesEachFormWithItsOpcodeAndFields) {
    for (const enc_case& c : k_cases) {
        // The comparison below prints just two words, so the trace adds which row they belong to.
        SCOPED_TRACE(c.text);
        EXPECT_EQ(word_of(c.text, c.pc), c.word);
    }
}

// Most calls fill one field with ones and leave the others zero, so a wrong shift or width shows
// up as a different mask. The encoders take field values, not byte addresses: a branch of 0x10
// bytes is passed to spu_asm_ri16 as 4.
TEST(SpuAsm, FieldEncodersPlaceFieldsAtTheirBits) {
    EXPECT_EQ(spu_asm_rr(0x7FF, 0, 0, 0), 0xFFE00000u);
    EXPECT_EQ(spu_asm_rr(0, 127, 0, 0), 0x0000007Fu);
    EXPECT_EQ(spu_asm_rr(0, 0, 127, 0), 0x00003F80u);
    EXPECT_EQ(spu_asm_rr(0, 0, 0, 127), 0x001FC000u);
    // In the RRR form the target is at bits 21-27, right below the opcode: 0xF << 28 | 127 << 21
    // is 0xFFE00000. The last argument takes the low seven bits, where the other forms have RT.
    EXPECT_EQ(spu_asm_rrr(0xF, 127, 0, 0, 0), 0xFFE00000u);
    EXPECT_EQ(spu_asm_rrr(0, 0, 0, 0, 127), 0x0000007Fu);
    EXPECT_EQ(spu_asm_ri16(0x064, 0, 4), 0x32000200u);
    EXPECT_EQ(spu_asm_ri18(0x7F, 0, 0x3FFFF), 0xFFFFFF80u);
    // -1 fills the ten-bit field: 0xFF << 24 | 0x3FF << 14.
    EXPECT_EQ(spu_asm_ri10(0xFF, 0, 0, -1), 0xFFFFC000u);
    EXPECT_EQ(spu_asm_ri8(0x3FF, 0, 0, 0xFF), 0xFFFFC000u);
    EXPECT_EQ(spu_asm_ri7(0x7FF, 0, 0, -1), 0xFFFFC000u);
    // The flags are ORed into an indirect branch: "bie $2" is 0x35000000 | 0x00040000 | 2 << 7,
    // the 0x35040100 of the table above.
    EXPECT_EQ(SPU_ASM_FLAG_E, 0x00040000u);
    EXPECT_EQ(SPU_ASM_FLAG_D, 0x00080000u);
}

// Every instruction of the table disassembles to a line that assembles
// back to the same instruction, whatever its operand fields hold (fields
// the form does not use come back zero, and the line then stays the same).
TEST(SpuAsm, EveryInstructionDisassemblesToALineThatAssemblesBack) {
    // The fixed seed makes each run draw the same words, so a failure can be repeated.
    std::mt19937 rng(0x5350);
    for (size_t i = 0; i < spu_asm_mnemonic_count(); i++) {
        uint32_t base = 0, operands = 0;
        const char* name = spu_asm_mnemonic(i, &base, &operands);
        for (int k = 0; k < 64; k++) {
            // A word-aligned address from 0x1000 to 0x13FC. The same pc goes to the disassembler
            // and the assembler, since a relative target is resolved against it in both
            // directions.
            const uint32_t pc = 0x1000 + 4 * (rng() % 256);
            // Random bits are let in only through the operand mask, so the opcode in base stays
            // intact.
            const std::string line = spu_asm_disassemble(base | (rng() & operands), pc);
            uint32_t word = 0;
            std::string err;
            // Fatal, because the word compared below means nothing when the line was refused.
            ASSERT_TRUE(spu_asm_line(line, pc, &word, &err)) << name << ": '" << line << "': " << err;
            EXPECT_EQ(spu_asm_disassemble(word, pc), line) << name;
            // Outside the operand mask the word must equal base, which catches a line that
            // assembles to another instruction with the same operands.
            EXPECT_EQ(word & ~operands, base) << line;
        }
    }
    // A word that matches no instruction comes out as data.
    EXPECT_EQ(spu_asm_disassemble(0x00800000, 0), ".word 0x00800000");
}

TEST(SpuAsm, RefusesWhatCannotBeEncoded) {
    // The limits behind the numbers: a ten-bit signed immediate ends at 511, il takes 16 bits, lqd
    // offsets are multiples of 16 and branch distances multiples of 4, registers end at $127 and
    // stop codes at 0x3FFF. The branch of 0x20000 bytes is 0x8000 words, one more than a signed
    // 16-bit field holds, and 200 is too large for the seven-bit offset of cbd.
    const char* bad[] = {"ai $3, $4, 512",  "il $3, 0x10000",  "lqd $3, 8($1)", "br .+2",
                         "frob $1",         "a $3, $4",        "a $128, $1, $2", "stop 0x4000",
                         "bie2 $3",         "brz $3, .+0x20000", "cbd $3, 200($1)"};
    for (const char* b : bad) {
        uint32_t w;
        std::string err;
        EXPECT_FALSE(spu_asm_line(b, 0, &w, &err)) << b;
        EXPECT_FALSE(err.empty()) << b;
    }
    spu_asm_program p;
    std::string err;
    EXPECT_FALSE(spu_asm_text("start:\n  br nowhere\n", &p, &err));
    // Lines count from 1, and the undefined label is reported at the line that uses it.
    EXPECT_NE(err.find("line 2"), std::string::npos) << err;
    // A label defined twice is refused, even at the same address.
    EXPECT_FALSE(spu_asm_text("a:\na:\n", &p, &err));
}

TEST(SpuAsm, TextLaysOutSegmentsLabelsAndEntry) {
    spu_asm_program p = kt::spu_assemble(R"(
        # two pieces of code
        .org 0x100
    top:    il $3, 1
            br top      // back
        .org 0x200
    tail:   .word 0xDEADBEEF, top
            .align 16
    after:  stop
        .entry tail
    )");
    // Fatal, because the checks below index both segments.
    ASSERT_EQ(p.segments.size(), 2u);
    EXPECT_EQ(p.segments[0].addr, 0x100u);
    EXPECT_EQ(p.segments[0].bytes.size(), 8u);
    EXPECT_EQ(p.segments[1].addr, 0x200u);
    // Two words take 8 bytes, the alignment pads up to 0x210 and stop adds 4, so 20 bytes in all.
    EXPECT_EQ(p.segments[1].bytes.size(), 20u);
    EXPECT_EQ(p.entry, 0x200u);
    EXPECT_EQ(kt::spu_label(p, "after"), 0x210u);
    const std::vector<uint8_t>& b = p.segments[0].bytes;
    // The bytes are in big-endian order. The branch sits at 0x104 and goes back to 0x100, a
    // distance of -1 word, hence 0xFFFF << 7 in the field.
    EXPECT_EQ((uint32_t)b[4] << 24 | (uint32_t)b[5] << 16 | (uint32_t)b[6] << 8 | b[7], 0x327FFF80u);
    const std::vector<uint8_t>& t = p.segments[1].bytes;
    // The second data word is the label itself, stored as its absolute address 0x00000100.
    EXPECT_EQ(t[7], 0x00);
    EXPECT_EQ(t[6], 0x01);
}

// Returns what the command writes to its standard output; standard error is included only if the
// command redirects it. If popen fails the result is empty, and the searches for expected text
// then fail.
std::string run(const std::string& cmd) {
    std::string out;
    if (FILE* f = popen(cmd.c_str(), "r")) {
        char buf[4096];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
        pclose(f);
    }
    return out;
}

TEST(SpuAsm, ElfFilesReadBackAsWritten) {
    spu_asm_program p = kt::spu_assemble(".org 0x80\nstart: nop\nstop 0x10\n.org 0x1000\n.word 1, 2, 3\n.entry start\n");
    std::vector<uint8_t> elf = spu_asm_write_elf(p);
    kt::TempDir dir;
    std::string path = dir.path() + "/prog.elf";
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before readelf opens it.
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(elf.data()), (std::streamsize)elf.size());

    // Standard error is merged in so that the searches for "Warning" and "Error" below also see
    // readelf's complaints.
    std::string text = run("powerpc64-linux-gnu-readelf -hlS " + path + " 2>&1");
    EXPECT_NE(text.find("ELF32"), std::string::npos) << text;
    EXPECT_NE(text.find("big endian"), std::string::npos) << text;
    EXPECT_NE(text.find("SPU"), std::string::npos) << text;
    EXPECT_NE(text.find("EXEC"), std::string::npos) << text;
    EXPECT_NE(text.find("Entry point address:               0x80"), std::string::npos) << text;
    EXPECT_NE(text.find(".text"), std::string::npos) << text;
    EXPECT_NE(text.find(".shstrtab"), std::string::npos) << text;
    EXPECT_EQ(text.find("Warning"), std::string::npos) << text;
    EXPECT_EQ(text.find("Error"), std::string::npos) << text;
    // Two loadable segments at their addresses with their sizes.
    EXPECT_NE(text.find("0x00000080 0x00000080 0x00008 0x00008 RWE"), std::string::npos) << text;
    // Three words are 12 bytes, shown as 0x0000c for both the file size and the memory size.
    EXPECT_NE(text.find("0x00001000 0x00001000 0x0000c 0x0000c RWE"), std::string::npos) << text;

    spu_asm_program back;
    std::string err;
    ASSERT_TRUE(spu_asm_read_elf(elf.data(), elf.size(), &back, &err)) << err;
    EXPECT_EQ(back.entry, 0x80u);
    ASSERT_EQ(back.segments.size(), 2u);
    for (size_t i = 0; i < 2; i++) {
        EXPECT_EQ(back.segments[i].addr, p.segments[i].addr);
        EXPECT_EQ(back.segments[i].bytes, p.segments[i].bytes);
    }
}

TEST(SpuAsm, ReaderRefusesFilesThatAreNoSpuProgram) {
    // One instruction 16 bytes below the end of the 0x40000-byte local store, so a small growth of
    // the segment crosses the end.
    spu_asm_program p = kt::spu_assemble(".org 0x3FFF0\nnop\n");
    std::vector<uint8_t> elf = spu_asm_write_elf(p);
    spu_asm_program out;
    std::string err;
    // The unchanged file has to be accepted first; only then do the refusals below come from the
    // single change each of them makes.
    ASSERT_TRUE(spu_asm_read_elf(elf.data(), elf.size(), &out, &err)) << err;
    std::vector<uint8_t> machine = elf;
    // Byte 19 is the low byte of the big-endian machine field in the ELF header, and 21 is the
    // number for 64-bit PowerPC.
    machine[19] = 21;
    EXPECT_FALSE(spu_asm_read_elf(machine.data(), machine.size(), &out, &err));
    std::vector<uint8_t> past_ls = elf;
    // The ELF32 header is 52 bytes, the program header follows it and has memsz at offset 20.
    // Setting the third byte turns 4 into 0x104, and 0x3FFF0 + 0x104 is 0x400F4.
    past_ls[52 + 20 + 2] = 0x01;  // memsz of the segment grows past the LS end
    EXPECT_FALSE(spu_asm_read_elf(past_ls.data(), past_ls.size(), &out, &err));
    // 40 bytes end inside the ELF header.
    EXPECT_FALSE(spu_asm_read_elf(elf.data(), 40, &out, &err));
    // 60 bytes hold the whole ELF header but just 8 bytes of the first program header.
    std::vector<uint8_t> short_file(elf.begin(), elf.begin() + 60);
    EXPECT_FALSE(spu_asm_read_elf(short_file.data(), short_file.size(), &out, &err));
}

TEST(SpuAsm, BuildTimeFixturesAreSpuElfFiles) {
    spu_asm_program p = kt::spu_fixture("interrupt_vector");
    ASSERT_EQ(p.segments.size(), 2u);
    EXPECT_EQ(p.segments[0].addr, 0u);
    const std::vector<uint8_t>& b = p.segments[0].bytes;
    // The word at address 0 is "br 0x10". The interrupt tests load this fixture and register their
    // handlers at 0x10 because of it.
    EXPECT_EQ((uint32_t)b[0] << 24 | (uint32_t)b[1] << 16 | (uint32_t)b[2] << 8 | b[3], 0x32000200u);
}

}  // namespace
