// The texture-upload hook on a 1 MiB texture that none of 4,096 HD assets
// replaces, against hashing the same texture alone: the lookup must cost
// next to nothing beside the hash every upload pays.
#include <stdlib.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "app/tex_override.h"
#include "kit/ratio.h"

namespace {

// Builds a temporary directory of 4,096 small asset files and one synthetic texture, and has the
// override code scan the directory once. One benchmark then hashes the texture and the other
// passes it to the upload hook with the same dimensions, format and pitch. The ratio of their
// times shows what the hook adds to the hash.
constexpr uint32_t kSide = 512, kFormat = 0x85;  // 512 x 512 x 4 bytes

struct setup_state {
    bool ok = false;
    std::vector<uint8_t> texels;
};

const setup_state& setup() {
    static const setup_state s = [] {
        setup_state r;
        r.texels.resize((size_t)kSide * kSide * 4);
        for (size_t i = 0; i < r.texels.size(); i++) r.texels[i] = (uint8_t)(i * 13 >> 2);
        char tmpl[] = "/tmp/kestrune-tex-bench-XXXXXX";
        // mkdtemp replaces the X characters in place, so tmpl has to be a writable array; it holds
        // the real path afterwards.
        if (!mkdtemp(tmpl)) return r;
        const std::string dir = std::string(tmpl) + "/hd_textures";
        if (mkdir(dir.c_str(), 0755) != 0) return r;
        // Block patches of no records: the smallest assets the scan keeps.
        uint8_t hdp[32] = {'H', 'D', 'P', '1'};
        hdp[16] = 4, hdp[20] = 4, hdp[24] = 1;
        for (uint32_t i = 0; i < 4096; i++) {
            char name[64];
            // Multiplying by an odd constant modulo 2^64 maps different i to different values, so
            // the 4,096 names never collide: 0 gives sixteen zeros and 1 gives 9e3779b97f4a7c15.
            snprintf(name, sizeof name, "%s/%016llx.hdp", dir.c_str(), (unsigned long long)(i * 0x9E3779B97F4A7C15ull));
            FILE* f = fopen(name, "wb");
            if (!f || fwrite(hdp, 1, sizeof hdp, f) != sizeof hdp) return r;
            fclose(f);
        }
        // Done before the scan so that its messages are dropped; standard error stays redirected
        // for the rest of the process.
        if (!freopen("/dev/null", "w", stderr)) return r;
        telvoro_ios_tex_override_init(tmpl, nullptr, 1, 1);
        uint32_t assets = 0;
        telvoro_ios_tex_override_stats(&assets, nullptr, nullptr, nullptr, nullptr);
        // A scan that kept fewer files would time the lookup in a smaller set, so the count must
        // match exactly.
        r.ok = assets == 4096;
        return r;
    }();
    return s;
}

void BM_texture_hash(benchmark::State& state) {
    const setup_state& s = setup();
    if (!s.ok) return state.SkipWithError("setup failed");
    for (auto _ : state) benchmark::DoNotOptimize(tex_override_hash(s.texels.data(), kSide, kSide, kFormat, kSide * 4));
    state.SetBytesProcessed((int64_t)(state.iterations() * s.texels.size()));
}

void BM_hook_miss(benchmark::State& state) {
    const setup_state& s = setup();
    if (!s.ok) return state.SkipWithError("setup failed");
    int fmt, w, h, levels, compressed, prompt;
    const void* data;
    uint64_t bytes;
    void* to_free;
    for (auto _ : state) {
        // A nonzero return means a replacement was supplied, which would no longer measure a miss,
        // so the run stops with an error.
        if (tex_override_callback(s.texels.data(), kSide, kSide, kFormat, kSide * 4, 0, &fmt, &w, &h, &levels, &data,
                                  &bytes, &compressed, &prompt, &to_free))
            return state.SkipWithError("a replacement was found");
    }
    state.SetBytesProcessed((int64_t)(state.iterations() * s.texels.size()));
}

}  // namespace

BENCHMARK(BM_texture_hash)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_hook_miss)->Unit(benchmark::kMicrosecond);
KESTRUNE_RATIO("hook missing among 4,096 assets / hashing the 1 MiB texture (goal <= 1.05)", "BM_hook_miss",
               "BM_texture_hash");
KESTRUNE_BENCH_MAIN();
