// title_fixture demo OUT: writes the demo's D00 pair (4,017 small entries)
// under OUT/USRDIR and the content mod's seven required replacement files
// under OUT/mods/qeth.
#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "tools/title_fixture/title_fixture.h"

namespace tf = title_fixture;

namespace {

// Entries are numbered 0 to 4016, so the last required file stands for the last entry.
constexpr uint32_t kEntries = 4017;
constexpr uint32_t kRequired[] = {811, 812, 813, 814, 815, 816, 4016};

bool make_dirs(const std::string& path) {
    // Makes each parent in turn, "out" before "out/USRDIR". Errors from mkdir are ignored because
    // an existing directory gives one too; the stat below decides.
    for (size_t at = 1; at <= path.size(); at++)
        if (at == path.size() || path[at] == '/') mkdir(path.substr(0, at).c_str(), 0755);
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3 || strcmp(argv[1], "demo") != 0) {
        fprintf(stderr, "usage: %s demo OUT\n", argv[0]);
        return 2;
    }
    const std::string out = argv[2];
    std::vector<std::pair<std::string, tf::bytes>> entries;
    // Seeding with the index makes each entry reproducible. At 16 bytes apiece after a 16-byte
    // header, entry 2 starts at archive offset 48.
    for (uint32_t i = 0; i < kEntries; i++)
        entries.push_back({"data/" + std::to_string(i) + ".dat", tf::dxt_texels(16, i)});
    const tf::d00_pair pair = tf::d00(entries);
    if (!make_dirs(out + "/USRDIR") || !make_dirs(out + "/mods/qeth")) return 1;
    tf::write_file(out + "/USRDIR/D00.BIN", pair.index);
    tf::write_file(out + "/USRDIR/D00.ARC", pair.archive);
    // Seeds from 7811 up stay clear of the entries' 0 to 4016, so a replacement draws from a
    // different stream than its entry.
    for (uint32_t i : kRequired)
        tf::write_file(out + "/mods/qeth/" + std::to_string(i) + ".bin", tf::dxt_texels(4096, 7000 + i));
    return 0;
}
