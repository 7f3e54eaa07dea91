// spu_asm: assembles SPU source text into an SPU ELF file.
//
//   spu_asm SOURCE OUTPUT        writes the ELF
//   spu_asm -l SOURCE            prints "ADDRESS WORD" per assembled word
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "tools/spu_asm/spu_asm.h"

namespace {

int usage() {
    fprintf(stderr, "usage: spu_asm SOURCE OUTPUT | spu_asm -l SOURCE\n");
    return 2;
}

// Binary mode leaves line ends as they are; the assembler trims a carriage return with the other
// white space. Only a failed open returns false.
bool read_file(const char* path, std::string* out) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    std::stringstream s;
    s << in.rdbuf();
    *out = s.str();
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    // Both forms take two arguments, so the first one alone tells them apart.
    bool list = argc == 3 && std::string(argv[1]) == "-l";
    if (argc != 3) return usage();
    const char* src = list ? argv[2] : argv[1];
    std::string text, err;
    if (!read_file(src, &text)) {
        fprintf(stderr, "spu_asm: cannot read %s\n", src);
        return 1;
    }
    spu_asm_program p;
    if (!spu_asm_text(text, &p, &err)) {
        fprintf(stderr, "%s: %s\n", src, err.c_str());
        return 1;
    }
    if (list) {
        // Each segment prints from its own address, so a gap left by .org shows as a jump in the
        // listing.
        for (const spu_asm_segment& s : p.segments)
            for (size_t i = 0; i + 4 <= s.bytes.size(); i += 4)
                printf("%05X %02X%02X%02X%02X\n", (unsigned)(s.addr + i), s.bytes[i], s.bytes[i + 1], s.bytes[i + 2],
                       s.bytes[i + 3]);
        return 0;
    }
    std::vector<uint8_t> elf = spu_asm_write_elf(p);
    FILE* f = fopen(argv[2], "wb");
    // The tests run left to right, and fclose is one of them because buffered bytes may fail to be
    // written only at that point.
    if (!f || fwrite(elf.data(), 1, elf.size(), f) != elf.size() || fclose(f) != 0) {
        fprintf(stderr, "spu_asm: cannot write %s\n", argv[2]);
        return 1;
    }
    return 0;
}
