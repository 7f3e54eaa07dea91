// A D00 pair of 4,017 entries for the title's tests, written by the fixture
// writer: five portrait packs first (real 56 WI, 50 WA and 12 WA; a 12 EA
// pack of placeholders; a real 13 FI pack), then small data entries. The
// placeholder textures' digests are put in force as the placeholder table.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "title/recolor.h"
#include "title/title_data.h"
#include "tools/title_fixture/title_fixture.h"

namespace d00fx {

namespace tf = title_fixture;

constexpr uint32_t kEntries = 4017;
constexpr uint8_t kDxt5Linear = 0xA8;

inline tf::bytes texture(uint32_t k, uint64_t seed) { return tf::dxt_texels(telvoro::kExpectedSizes[k], seed); }

// A 3-file portrait pack named `first` (then two further names) from seeds.
inline tf::bytes pack3(const std::string& first, uint64_t seed) {
    return tf::par({{first, tf::gtf(kDxt5Linear, texture(0, seed))},
                    {first + ".1", tf::gtf(kDxt5Linear, texture(1, seed + 1))},
                    {first + ".2", tf::gtf(kDxt5Linear, texture(2, seed + 2))}});
}

// The placeholder textures: seed 900 for every k.
constexpr uint64_t kFillerSeed = 900;
inline tf::bytes filler_pack(const std::string& first) {
    return tf::par({{first, tf::gtf(kDxt5Linear, texture(0, kFillerSeed))},
                    {first + ".1", tf::gtf(kDxt5Linear, texture(1, kFillerSeed))},
                    {first + ".2", tf::gtf(kDxt5Linear, texture(2, kFillerSeed))}});
}

struct placeholder_table {
    telvoro::PlaceholderDigestRow rows[3];
    telvoro::TitleData data;
    placeholder_table() {
        for (uint32_t k = 0; k < 3; k++) {
            const tf::bytes t = texture(k, kFillerSeed);
            rows[k] = {k, telvoro::fnv1a64(t.data(), t.size())};
        }
        data = {nullptr, 0, rows, 3, nullptr, 0};
        telvoro::title_data_use(&data);
    }
    ~placeholder_table() { telvoro::title_data_use(nullptr); }
};

constexpr uint64_t kSeed56 = 100, kSeed50 = 200, kSeed12 = 300, kSeed13 = 400;

inline std::vector<std::pair<std::string, tf::bytes>> entries() {
    std::vector<std::pair<std::string, tf::bytes>> e;
    e.push_back({"texture/telvoro/56_WI.bin", pack3("telv1_56_WI.gtf", kSeed56)});
    e.push_back({"texture/telvoro/50_WA.bin", pack3("telv1_50_WA.gtf", kSeed50)});
    e.push_back({"texture/telvoro/12_WA.bin", pack3("telv1_12_WA.gtf", kSeed12)});
    e.push_back({"texture/telvoro/12_EA.bin", filler_pack("telv1_12_EA.gtf")});
    e.push_back({"texture/telvoro/13_FI.bin", pack3("telv1_13_FI.gtf", kSeed13)});
    for (uint32_t i = (uint32_t)e.size(); i < kEntries; i++)
        e.push_back({"data/" + std::to_string(i) + ".dat", tf::dxt_texels(40 + i % 24, i)});
    return e;
}

// The 12 EA pack as the bridge must deliver it: 12 WA's textures moved from
// WA to EA, in the layout of the placeholder pack.
inline tf::bytes patched_12_ea() {
    std::vector<std::pair<std::string, tf::bytes>> files;
    const char* names[3] = {"telv1_12_EA.gtf", "telv1_12_EA.gtf.1", "telv1_12_EA.gtf.2"};
    for (uint32_t k = 0; k < 3; k++) {
        tf::bytes t = texture(k, kSeed12 + k);
        telvoro::recolor_dxt5_rgb565_attr(t.data(), t.size(), 1, 2);
        files.push_back({names[k], tf::gtf(kDxt5Linear, t)});
    }
    return tf::par(files);
}

// Writes the pair under root/PS3_GAME/USRDIR (either file may be left out).
inline tf::d00_pair write_pair(const std::string& root, bool bin = true, bool arc = true) {
    tf::d00_pair p = tf::d00(entries());
    const std::string dir = root + "/PS3_GAME/USRDIR";
    std::filesystem::create_directories(dir);
    if (bin) tf::write_file(dir + "/D00.BIN", p.index);
    if (arc) tf::write_file(dir + "/D00.ARC", p.archive);
    return p;
}

// mods/qeth beside the root with the seven required files (sizes 4096 and
// up, seeded by their index).
inline tf::bytes mod_file(uint32_t index) { return tf::dxt_texels(4096 + index % 7, index * 31); }
inline std::string write_mod(const std::string& dir, std::vector<uint32_t> extra = {}) {
    std::filesystem::create_directories(dir);
    std::vector<uint32_t> all = {811, 812, 813, 814, 815, 816, 4016};
    all.insert(all.end(), extra.begin(), extra.end());
    for (uint32_t i : all) tf::write_file(dir + "/" + std::to_string(i) + ".bin", mod_file(i));
    return dir;
}

}  // namespace d00fx
