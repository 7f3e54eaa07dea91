// SHA-256 against the FIPS vector and against sha256sum.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "kit.h"
#include "platform/host_hash.h"

namespace {

// Two digits for each byte and one place for the terminator, since the result is read back as a C
// string.
std::string hex(const uint8_t* d, size_t n) {
    std::vector<char> out(2 * n + 1);
    host_hash_hex(d, n, out.data());
    return out.data();
}

// sha256sum's digest of each named file in `dir`, by name.
std::map<std::string, std::string> sha256sum(const std::string& dir, const std::string& pattern) {
    // If the tool cannot be run the map stays empty or short. The callers check its size first, so
    // that shows as a clear failure and not as an exception from at().
    std::map<std::string, std::string> out;
    // The folder is quoted, but the pattern is left bare so that the shell expands "m*".
    FILE* p = popen(("cd '" + dir + "' && sha256sum " + pattern).c_str(), "r");
    if (!p) return out;
    char line[512];
    while (fgets(line, sizeof line, p)) {
        // "DIGEST  NAME", or "DIGEST *NAME" for a binary read.
        char digest[65], name[256];
        if (sscanf(line, "%64s %255s", digest, name) == 2) out[name[0] == '*' ? name + 1 : name] = digest;
    }
    pclose(p);
    return out;
}

TEST(Sha256, FipsAbcVector) {
    uint8_t d[32];
    host_sha256("abc", 3, d);
    EXPECT_EQ(hex(d, 32), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

// Every length from 0 to 200 crosses the block (64) and padding (56)
// boundaries several times, whole and fed in uneven pieces.
TEST(Sha256, MatchesSha256sumForEveryLengthUpTo200) {
    kt::TempDir dir;
    std::vector<std::string> msgs;
    for (int len = 0; len <= 200; len++) {
        std::string m;
        // The bytes depend on the length as well as the position, so no message is just the start
        // of a longer one. Zero bytes occur: length 23 begins with 23 * 11 + 3 = 256, which is cut
        // to 0. Lengths must therefore come from size().
        for (int i = 0; i < len; i++) m += (char)(i * 29 + len * 11 + 3);
        msgs.push_back(m);
        char name[32];
        snprintf(name, sizeof name, "/m%03d", len);
        // The temporary stream closes at the end of this statement, so the data is on disk before
        // sha256sum reads it.
        std::ofstream(dir.path() + name, std::ios::binary) << m;
    }
    const auto want = sha256sum(dir.path(), "m*");
    ASSERT_EQ(want.size(), msgs.size()) << "sha256sum did not answer for every file";
    for (int len = 0; len <= 200; len++) {
        char name[32];
        snprintf(name, sizeof name, "m%03d", len);
        const std::string& m = msgs[len];
        uint8_t d[32];
        host_sha256(m.data(), m.size(), d);
        EXPECT_EQ(hex(d, 32), want.at(name)) << "length " << len;
        host_sha256_ctx c;
        host_sha256_init(&c);
        // Piece sizes run from 1 to 13 and depend on the position: 1, 2, 4, 8, 3, 6, 12 and so on,
        // the last cut to what remains. For length 0 there is no update at all, and the final step
        // must still give the digest of the empty message.
        for (size_t at = 0; at < m.size();) {
            const size_t n = std::min<size_t>(1 + at % 13, m.size() - at);
            host_sha256_update(&c, m.data() + at, n);
            at += n;
        }
        host_sha256_final(&c, d);
        EXPECT_EQ(hex(d, 32), want.at(name)) << "length " << len << " in pieces";
    }
}

// 5 MiB, whole and in 4,097-byte pieces that never line up with a block.
TEST(Sha256, MatchesSha256sumForFiveMebibytes) {
    kt::TempDir dir;
    std::string m(5u << 20, 0);
    // A fixed seed makes the same data on every run. The top byte is used because the low bits of
    // such a generator repeat after short periods.
    uint32_t x = 0x12345678;
    for (char& ch : m) {
        x = x * 1664525u + 1013904223u;
        ch = (char)(x >> 24);
    }
    std::ofstream(dir.path() + "/big", std::ios::binary) << m;
    const auto want = sha256sum(dir.path(), "big");
    ASSERT_EQ(want.count("big"), 1u);
    uint8_t d[32];
    host_sha256(m.data(), m.size(), d);
    EXPECT_EQ(hex(d, 32), want.at("big"));
    host_sha256_ctx c;
    host_sha256_init(&c);
    // 4,097 is 64 * 64 + 1, so each piece starts one byte further into a block than the one
    // before. The last of the 1,280 pieces has only 2,817 bytes.
    for (size_t at = 0; at < m.size(); at += 4097)
        host_sha256_update(&c, m.data() + at, std::min<size_t>(4097, m.size() - at));
    host_sha256_final(&c, d);
    EXPECT_EQ(hex(d, 32), want.at("big"));
}

}  // namespace
