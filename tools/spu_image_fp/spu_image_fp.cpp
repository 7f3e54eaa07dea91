// spu_image_fp ELF NAME HEADER: writes HEADER with the two fingerprints the
// image registration stores for the SPU ELF file ELF: NAME_FP_IMAGE over
// the bytes the ELF occupies, as the thread start measures them in guest
// memory, and NAME_FP_TEXT over its text (the first loadable segment).
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "runtime/hle/spurs/spu_workload.h"
#include "tools/spu_asm/spu_asm.h"

int main(int argc, char** argv) {
    if (argc != 4) {
        fprintf(stderr, "usage: spu_image_fp ELF NAME HEADER\n");
        return 2;
    }
    std::ifstream in(argv[1], std::ios::binary);
    std::vector<uint8_t> elf((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    spu_asm_program p;
    std::string error;
    if (!spu_asm_read_elf(elf.data(), elf.size(), &p, &error) || p.segments.empty()) {
        fprintf(stderr, "spu_image_fp: %s: %s\n", argv[1], error.empty() ? "no segment" : error.c_str());
        return 1;
    }
    uint64_t size = spu_elf_image_size(elf.data(), elf.size());
    uint64_t fp_image = spu_workload_fingerprint(elf.data(), size);
    const std::vector<uint8_t>& text = p.segments[0].bytes;
    uint64_t fp_text = spu_workload_fingerprint(text.data(), text.size());
    FILE* out = fopen(argv[3], "w");
    if (!out) return 1;
    fprintf(out,
            "// Written by spu_image_fp from %s.\n#pragma once\n\n"
            "#define %s_FP_IMAGE 0x%016llXull\n#define %s_FP_TEXT 0x%016llXull\n",
            argv[1], argv[2], (unsigned long long)fp_image, argv[2], (unsigned long long)fp_text);
    return fclose(out) == 0 ? 0 : 1;
}
