// The executable must be the one the build translated: another build of it
// (here the demo's with one byte of its code changed) is refused with both
// digests of its code range, unless --force lets it run.
#include <string>

#include "demo_run.h"
#include "fixtures.h"

namespace {

using namespace demo;

// Reads n bytes at offset `at` as one big-endian number, the byte order of the PS3's ELF files:
// the bytes 00 36 give 0x36. The cast to uint8_t matters because a negative char would be
// sign-extended and overwrite the higher bytes. Nothing checks that at + n stays inside the
// string.
uint64_t be(const std::string& b, size_t at, int n) {
    uint64_t v = 0;
    for (int i = 0; i < n; i++) v = v << 8 | (uint8_t)b[at + i];
    return v;
}

// The demo's executable with a byte in the middle of its code segment
// changed.
std::string another_build() {
    std::string b = kt::read_file(KT_DEMO_EBOOT);
    // ELF64 header fields: e_phoff at 0x20, e_phentsize at 0x36 and e_phnum at 0x38 locate the
    // program headers.
    const uint64_t phoff = be(b, 0x20, 8), phentsize = be(b, 0x36, 2), phnum = be(b, 0x38, 2);
    for (uint64_t i = 0; i < phnum; i++) {
        const size_t ph = (size_t)(phoff + i * phentsize);
        // p_type 1 is PT_LOAD, and bit 0 of p_flags is PF_X.
        const bool load = be(b, ph, 4) == 1, exec = be(b, ph + 4, 4) & 1;
        if (!load || !exec) continue;
        // p_offset plus half of p_filesz, so this is a position in the file, not a guest address.
        const uint64_t at = be(b, ph + 8, 8) + be(b, ph + 32, 8) / 2;
        // Rounding down to a multiple of 4 hits the first byte of an instruction word; XOR with a
        // non-zero value always changes it, and the file keeps its size.
        b[(size_t)(at & ~3ull)] ^= 0x5A;
        return b;
    }
    return "";
}

TEST_F(Demo, AnotherBuildsExecutableIsRefusedUnlessForced) {
    temp_folder dir("kestrune-other-build");
    const std::string other = another_build();
    ASSERT_FALSE(other.empty());
    const std::string exe = dir.path + "/EBOOT.elf";
    kt::write_file(exe, other);
    // Both runs share this command, so they differ only in --force.
    const std::string app = run_env() + "XDG_CONFIG_HOME=" + prefs_root() + " SDL_AUDIODRIVER=dummy " + KT_KESTRUNE +
                            " --console --game " + exe;

    const run_output refused = run(app);
    EXPECT_EQ(refused.status, 1) << refused.text;
    const std::string head = "ERROR: " + exe + " is not the executable this build translated: its code 0x";
    const size_t at = refused.text.find(head);
    ASSERT_NE(at, std::string::npos) << refused.text;
    // The rest of the message's line after `head`, without its newline.
    const std::string line = refused.text.substr(at + head.size(), refused.text.find('\n', at) - at - head.size());
    // "00010200..0x0001B3C0 has SHA-256 <64>, the translation's <64>."
    const size_t found_at = line.find(" has SHA-256 "), translated_at = line.find(", the translation's ");
    ASSERT_NE(found_at, std::string::npos) << line;
    ASSERT_NE(translated_at, std::string::npos) << line;
    // 13 and 20 are the lengths of the two separators searched for above; a SHA-256 digest is 64
    // hex digits.
    const std::string found = line.substr(found_at + 13, 64), translated = line.substr(translated_at + 20, 64);
    for (const std::string& digest : {found, translated})
        EXPECT_EQ(digest.find_first_not_of("0123456789abcdef"), std::string::npos) << line;
    // After the second digest only the closing full stop may follow.
    EXPECT_EQ(line.size(), translated_at + 20 + 64 + 1) << line;
    EXPECT_NE(found, translated);
    EXPECT_NE(refused.text.find(line + "\nRun it anyway with --force, or build kestrune for it (-DKESTRUNE_PPU_ELF).\n"),
              std::string::npos)
        << refused.text;
    // The refusal has to come before the guest's entry is dispatched.
    EXPECT_EQ(refused.text.find("[boot] dispatching entry"), std::string::npos) << refused.text;

    const run_output forced = run(app + " --force");
    EXPECT_EQ(forced.status, 0) << forced.text;
    // The forced run must quote the same two digests, in the same order, as the refusal did.
    EXPECT_NE(forced.text.find("[boot] --force: " + exe + " runs although its code (SHA-256 " + found +
                               ") is not the translation's (" + translated + ")\n"),
              std::string::npos)
        << forced.text;
    EXPECT_NE(forced.text.find("\n[demo] done: every check held\n"), std::string::npos) << forced.text;
}

}  // namespace
