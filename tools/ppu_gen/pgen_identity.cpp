#include "tools/ppu_gen/pgen_identity.h"

#include <algorithm>
#include <cstdint>

#include "platform/host_hash.h"
#include "tools/ppu_gen/pgen_elf.h"
#include "tools/ppu_gen/pgen_emit.h"
#include "tools/ppu_gen/pgen_names.h"

std::string pgen_code_sha256(const pgen_input& in) {
    if (!in.elf || in.code_end <= in.code_start) return "";
    host_sha256_ctx c;
    host_sha256_init(&c);
    uint8_t chunk[4096];
    for (uint64_t a = in.code_start; a < in.code_end;) {
        const uint64_t n = std::min<uint64_t>(in.code_end - a, sizeof chunk);
        if (!pgen_elf_read(*in.elf, a, chunk, n)) return "";
        host_sha256_update(&c, chunk, n);
        a += n;
    }
    uint8_t digest[32];
    host_sha256_final(&c, digest);
    char text[65];
    host_hash_hex(digest, 32, text);
    return text;
}

std::string pgen_identity_text(const pgen_input& in) {
    return pgen_fmt(
        "// Generated from %s; do not edit.\n"
        "// The code this translation was made from: its range and the SHA-256 of\n"
        "// its bytes.\n"
        "#include \"%s\"\n\n"
        "extern const %s %s = {0x%08Xu, 0x%08Xu, \"%s\"};\n",
        in.source_name.c_str(), PGEN_NAME(TABLE_HEADER), PGEN_NAME(IDENTITY_TYPE), PGEN_NAME(TABLE_IDENTITY),
        in.code_start, in.code_end, pgen_code_sha256(in).c_str());
}
