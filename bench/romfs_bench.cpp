// Reading a file of the game image against reading a plain host file: 64 MiB
// in 1 MiB chunks, both files in the page cache after the first round.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "kit/ratio.h"
#include "runtime/hle/fs/romfs.h"
#include "runtime/hle/fs/romfs_pack.h"

namespace {

// Writes the same bytes to a plain file and into a packed image, then times reading each through
// its own pread. Set-up runs once, mounts the image and looks up where the file lies in it; that
// offset and size are what the image reads are given. Both benchmarks go through chunked_rounds,
// so they differ only in the read call they pass in.
constexpr uint64_t kSize = 64ull << 20;
constexpr uint64_t kChunk = 1ull << 20;

struct files {
    bool ok = false;
    std::string dir;
    int plain = -1;
    uint64_t offset = 0, size = 0;
};

const files& setup() {
    static const files f = [] {
        files r;
        // A writable array, because mkdtemp replaces the X characters in place.
        char tmpl[] = "/tmp/kestrune-romfs-bench-XXXXXX";
        if (!mkdtemp(tmpl)) return r;
        r.dir = tmpl;
        romfs_node root;
        root.is_dir = true;
        romfs_node big;
        big.name = "big.bin";
        big.data.resize(kSize);
        for (uint64_t i = 0; i < kSize; i++) big.data[i] = (char)(i * 31 >> 3);
        const std::string plain = r.dir + "/plain.bin", img = r.dir + "/game.img";
        FILE* p = fopen(plain.c_str(), "wb");
        // fclose is checked too, since buffered bytes may fail to reach the file only then.
        if (!p || fwrite(big.data.data(), 1, kSize, p) != kSize || fclose(p) != 0) return r;
        // The move gives the bytes to the tree, so the plain file has to be written first.
        root.children.push_back(std::move(big));
        std::string err;
        if (romfs_write_image(root, img, &err) != 0 || telvoro_ios_romfs_mount(img.c_str()) != 0) return r;
        // The files stay open and mounted; their names can go now.
        r.plain = open(plain.c_str(), O_RDONLY);
        unlink(plain.c_str());
        unlink(img.c_str());
        rmdir(r.dir.c_str());
        if (r.plain < 0 || telvoro_ios_romfs_lookup("big.bin", nullptr, nullptr, &r.offset, &r.size) != 0) return r;
        // A size other than 64 MiB leaves ok false, and both benchmarks skip.
        r.ok = r.size == kSize;
        return r;
    }();
    return f;
}

// Reads the 64 MiB in 1 MiB chunks with `read(buffer, position)` per round.
template <typename Read>
void chunked_rounds(benchmark::State& st, Read read) {
    if (!setup().ok) return st.SkipWithError("no files");
    std::vector<char> buf(kChunk);
    for (auto _ : st) {
        // The size is an exact multiple of the chunk, so a round is 64 full reads and any shorter
        // result is an error.
        for (uint64_t pos = 0; pos < kSize; pos += kChunk)
            if (read(buf.data(), pos) != (int64_t)kChunk) return st.SkipWithError("short read");
        benchmark::DoNotOptimize(buf.data());
    }
    st.SetBytesProcessed((int64_t)(st.iterations() * kSize));
}

void BM_plain_pread(benchmark::State& st) {
    chunked_rounds(st, [](char* buf, uint64_t pos) { return (int64_t)pread(setup().plain, buf, kChunk, (off_t)pos); });
}

void BM_romfs_pread(benchmark::State& st) {
    chunked_rounds(st, [](char* buf, uint64_t pos) {
        return telvoro_ios_romfs_pread(setup().offset, setup().size, pos, buf, kChunk);
    });
}

}  // namespace

BENCHMARK(BM_plain_pread)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_romfs_pread)->Unit(benchmark::kMillisecond);
KESTRUNE_RATIO("romfs pread / plain pread (64 MiB in 1 MiB chunks)", "BM_romfs_pread", "BM_plain_pread");
KESTRUNE_BENCH_MAIN();
