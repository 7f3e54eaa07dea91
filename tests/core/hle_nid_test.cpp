/*
 * Checks the hashing behind NIDs and the table that looks them up. Known function names are
 * compared with their NIDs, the SHA-1 code is compared with the sha1sum command both in one call
 * and in pieces, and the open-addressed index is filled until no slot is free. The SHA-1 test
 * needs popen and sha1sum on the host.
 */
#include <cstdio>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "kit.h"
#include "platform/host_hash.h"
#include "runtime/core/ps3_nid.h"

namespace {

TEST(Nid, KnownNamesGiveTheirPlatformNids) {
    struct { const char* name; uint32_t nid; } cases[] = {
        {"cellFsOpen", 0x718BF5F8},
        {"cellSaveDataListAutoLoad", 0x21425307},
        {"sys_spu_image_import", 0xEBE5F72F},
        {"sys_process_exit", 0xE6F2C1E7},
        {"cellSpursInitialize", 0xACFC8DBC},
        {"cellPadGetData", 0x8B72CDA1},
        {"cellVideoOutSetGamma", 0xC7020F62},
        {"cellSaveDataUserAutoLoad", 0xCDC6AEFD},
        {"cellSaveDataUserAutoSave", 0x52AAC4FA},
        {"cellSaveDataListAutoSave", 0x4DD03A4E},
        {"cellFsAioRead", 0xC1C507E7},
        {"recvmsg", 0xC9D09C34},
    };
    for (const auto& c : cases) EXPECT_EQ(ps3_compute_nid(c.name), c.nid) << c.name;
}

std::string hex(const uint8_t* d, size_t n) {
    std::string s;
    char b[3];
    for (size_t i = 0; i < n; i++) {
        snprintf(b, sizeof b, "%02x", d[i]);
        s += b;
    }
    return s;
}

// Every length from 0 to 200 bytes crosses the block (64) and padding (56)
// boundaries several times; sha1sum is the reference.
TEST(Sha1, MatchesSha1sumForEveryLengthUpTo200) {
    kt::TempDir dir;
    std::vector<std::string> msgs;
    for (int len = 0; len <= 200; len++) {
        std::string m;
        // The byte depends on position and length, so no file is merely the beginning of another
        // and a mixed-up length gives a different digest.
        for (int i = 0; i < len; i++) m += (char)(i * 31 + len * 7 + 5);
        msgs.push_back(m);
        char name[32];
        snprintf(name, sizeof name, "/m%03d", len);
        std::ofstream(dir.path() + name, std::ios::binary) << m;
    }
    std::string cmd = "cd '" + dir.path() + "' && sha1sum m*";
    FILE* p = popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::map<int, std::string> want;
    char line[256];
    while (fgets(line, sizeof line, p)) {
        char digest[64];
        int len;
        // The names are padded with zeros, and %d reads m010 as 10, where %i would take it as
        // octal 8. The digest is limited to 40 characters, which fits the buffer with its
        // terminator.
        if (sscanf(line, "%40s m%d", digest, &len) == 2) want[len] = digest;
    }
    pclose(p);
    ASSERT_EQ(want.size(), msgs.size()) << "sha1sum did not answer for every file";
    for (int len = 0; len <= 200; len++) {
        const std::string& m = msgs[len];
        uint8_t d[20];
        host_sha1(m.data(), m.size(), d);
        EXPECT_EQ(hex(d, 20), want[len]) << "length " << len;
        // The same message fed in uneven pieces.
        host_sha1_ctx c;
        host_sha1_init(&c);
        for (size_t at = 0; at < m.size();) {
            // Piece sizes run 1, 2, 4, 8, 3 and so on, so blocks are filled from uneven
            // remainders; the minimum stops the last piece at the end of the message.
            size_t n = std::min<size_t>(1 + at % 13, m.size() - at);
            host_sha1_update(&c, m.data() + at, n);
            at += n;
        }
        host_sha1_final(&c, d);
        EXPECT_EQ(hex(d, 20), want[len]) << "length " << len << " in pieces";
    }
}

TEST(NidIndex, CollidingKeysFillEverySlotAndAreAllFound) {
    uint32_t keys[16] = {}, vals[16] = {};
    // The last member is the size as a power of two: 4 gives the 16 slots of the arrays.
    ps3_nid_index ix = {keys, vals, 4};
    // Keys whose first slot is the same, so that probing wraps.
    std::vector<uint32_t> same;
    // Slot 15 is the last one, so the second key already has to wrap round to slot 0.
    for (uint32_t k = 1; same.size() < 16; k++)
        if (ps3_nid_index_first(&ix, k) == 15) same.push_back(k);
    for (uint32_t i = 0; i < 16; i++) {
        uint32_t* v = ps3_nid_index_slot(&ix, same[i]);
        ASSERT_NE(v, nullptr) << i;
        *v = i + 1;
    }
    for (uint32_t i = 0; i < 16; i++) EXPECT_EQ(ps3_nid_index_get(&ix, same[i]), i + 1);
    // With no empty slot left to end the probe, a search for an absent key must stop after one
    // round. It yields 0, which is why the stored values start at 1.
    EXPECT_EQ(ps3_nid_index_get(&ix, 0xDEADBEEF), 0u);
    EXPECT_EQ(ps3_nid_index_slot(&ix, 0xDEADBEEF), nullptr);
    // A full table refuses new keys but still hands out the slot of a key it holds.
    EXPECT_EQ(*ps3_nid_index_slot(&ix, same[3]), 4u);
}

}  // namespace
