// The HD texture and button-prompt override: the texture hash, the file
// checks, the folder scans and the upload hook's answers, on fixture files
// in temporary folders.
#include <gtest/gtest.h>
#include <stb_image_write.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "app/tex_override.h"
#include "kit.h"
#include "runtime/rsx/metal/rsx_draw_engine.h"

namespace {

// Writes replacement files into a temporary folder, points the override at it and checks what the
// upload hook hands back. Guest texels are hashed and the 16 hex digits of that hash name the
// replacement, so a test writes its files before it calls init, which picks them up. After that
// call_hook asks for the texture and gathers the answer in one struct. Style, assets and hit
// counters outlive a test, so the tests that use the hook call init for their own folders and
// compare counters as differences. When to_free is not null the caller frees it, after the last
// read of data.
constexpr uint32_t k_argb = 0x85;  // A8R8G8B8, swizzled when the sides are powers of two

// Little-endian, lowest byte first, and b must already reach at + 4 because nothing is grown here.
void put32(std::vector<uint8_t>& b, size_t at, uint32_t v) {
    for (int i = 0; i < 4; i++) b[at + i] = (uint8_t)(v >> (8 * i));
}

void write_file(const std::string& path, const std::vector<uint8_t>& bytes) {
    FILE* f = fopen(path.c_str(), "wb");
    // A failed ASSERT leaves this helper alone, and the calling test carries on without the file.
    ASSERT_NE(f, nullptr) << path;
    if (!bytes.empty()) fwrite(bytes.data(), 1, bytes.size(), f);
    fclose(f);
}

void make_dirs(const std::string& path) {
    // Creates each prefix in turn: "/a/b" gives "/a" at i = 2 and "/a/b" at the end. A folder that
    // exists already makes mkdir fail, which is ignored, so overlapping paths can be made one
    // after the other.
    for (size_t i = 0; i <= path.size(); i++) {
        if (i == path.size() || (path[i] == '/' && i > 0)) mkdir(path.substr(0, i).c_str(), 0755);
    }
}

// A one-colour PNG of w by h (RGBA bytes r, g, b, 255).
void write_png(const std::string& path, int w, int h, uint32_t rgb) {
    std::vector<uint8_t> px((size_t)w * h * 4);
    for (size_t i = 0; i < px.size(); i += 4) {
        // The colour is 0xRRGGBB: 0x112233 becomes the bytes 0x11, 0x22, 0x33.
        px[i] = (uint8_t)(rgb >> 16);
        px[i + 1] = (uint8_t)(rgb >> 8);
        px[i + 2] = (uint8_t)rgb;
        px[i + 3] = 0xFF;
    }
    ASSERT_TRUE(stbi_write_png(path.c_str(), w, h, 4, px.data(), w * 4));
}

// A DDS of a BC7 chain whose block k holds k in its first word.
std::vector<uint8_t> dds(uint32_t w, uint32_t h, uint32_t levels, const char* fourcc, uint32_t dxgi = 0) {
    const bool dx10 = strcmp(fourcc, "DX10") == 0;
    // The 4-byte magic and the 124-byte header end at 128, and a DX10 extension adds 20 bytes. A
    // level count of 0 still gets the data of one level, while the header keeps the 0.
    const uint32_t offset = dx10 ? 148 : 128, chain = bc7_chain_bytes(w, h, levels ? levels : 1);
    std::vector<uint8_t> b(offset + chain);
    memcpy(b.data(), "DDS ", 4);
    // In a DDS header the height comes before the width.
    put32(b, 12, h);
    put32(b, 16, w);
    put32(b, 28, levels);
    memcpy(b.data() + 84, fourcc, 4);
    if (dx10) put32(b, 128, dxgi);
    // Numbering the 16-byte blocks lets a test tell from one byte which block it reads and whether
    // a patch replaced it.
    for (uint32_t k = 0; k < chain / 16; k++) put32(b, offset + k * 16, k);
    return b;
}

// One block replacement: the index of the 16-byte block in the chain, and the byte that fills all
// of it.
struct patch_record {
    uint32_t index;
    uint8_t fill;
};

// Lays out a patch file: a 32-byte header, then 20 bytes a record, a 4-byte block index followed
// by the 16 bytes of the new block. The 64-bit base hash is stored low half first, and bytes 4 to
// 7 stay zero.
std::vector<uint8_t> hdp(uint64_t base, uint32_t w, uint32_t h, uint32_t levels, const std::vector<patch_record>& recs) {
    std::vector<uint8_t> b(32 + 20 * recs.size());
    memcpy(b.data(), "HDP1", 4);
    put32(b, 8, (uint32_t)base);
    put32(b, 12, (uint32_t)(base >> 32));
    put32(b, 16, w);
    put32(b, 20, h);
    put32(b, 24, levels);
    put32(b, 28, (uint32_t)recs.size());
    for (size_t k = 0; k < recs.size(); k++) {
        put32(b, 32 + 20 * k, recs[k].index);
        memset(b.data() + 32 + 20 * k + 4, recs[k].fill, 16);
    }
    return b;
}

// Zero-padded to 16 lowercase digits, since a name with fewer digits is not taken as a hash; the
// 17th char holds the terminator.
std::string hex(uint64_t h) {
    char s[17];
    snprintf(s, sizeof s, "%016llx", (unsigned long long)h);
    return s;
}

// A guest texture of w by h texels, each byte (i * 7 + seed).
std::vector<uint8_t> texels(uint32_t w, uint32_t h, uint8_t seed) {
    std::vector<uint8_t> t((size_t)w * h * 4);
    // Two seeds that differ as bytes give images that differ in every byte, so one test can have
    // several distinct textures of the same size.
    for (size_t i = 0; i < t.size(); i++) t[i] = (uint8_t)(i * 7 + seed);
    return t;
}

// The hook's return code and out-parameters. data points either into to_free or into memory the
// override keeps, so it must not be read after to_free is freed.
struct hook_result {
    int rc, format, width, height, levels, compressed, is_prompt;
    const uint8_t* data;
    uint64_t bytes;
    void* to_free;
};

hook_result call_hook(const std::vector<uint8_t>& tex, uint32_t w, uint32_t h, uint32_t format = k_argb) {
    hook_result r = {};
    const void* data = nullptr;
    // The pitch is that of tightly packed rows of 4-byte texels, and the 0 after it is the
    // argument that makes the hook refuse when it is 1.
    r.rc = tex_override_callback(tex.data(), w, h, format, w * 4, 0, &r.format, &r.width, &r.height, &r.levels, &data,
                                 &r.bytes, &r.compressed, &r.is_prompt, &r.to_free);
    r.data = static_cast<const uint8_t*>(data);
    return r;
}

std::string init(const char* docs, const char* bundle, int hd, int style) {
    // Standard error is captured during the call alone, so the string returned is what init logged
    // and later hook messages are not in it.
    kt::StdCapture err(2);
    telvoro_ios_tex_override_init(docs, bundle, hd, style);
    return err.take();
}

TEST(TexOverrideHash, FnvAndTheLayoutRule) {
    // Hashing no bytes returns the basis itself; both values are the standard 64-bit FNV-1a
    // results.
    EXPECT_EQ(tex_fnv1a64(k_tex_fnv_basis, "", 0), 0xcbf29ce484222325ull);
    EXPECT_EQ(tex_fnv1a64(k_tex_fnv_basis, "a", 1), 0xaf63dc4c8601ec8cull);
    // Levels below 4 by 4 still take a whole block: 65536 + 16384 + 4096 + 1024 + 256 + 64 + 16 +
    // 16 + 16 = 87408.
    EXPECT_EQ(bc7_chain_bytes(256, 256, 9), 87408u);
    EXPECT_EQ(bc7_chain_bytes(8192, 8192, 14), 89478512u);
    // Sides too large for the 32-bit result give 0 and not a wrapped size that would look usable.
    EXPECT_EQ(bc7_chain_bytes(0xFFFFFFFF, 0xFFFFFFFF, 1), 0u);

    const std::vector<uint8_t> tight = texels(16, 16, 3);
    const uint64_t h = tex_override_hash(tight.data(), 16, 16, k_argb, 64);
    // The 0x40 bit of the format does not enter the hash, nor does 0x20 below, so one file name
    // serves all these variants.
    EXPECT_EQ(h, tex_override_hash(tight.data(), 16, 16, k_argb | 0x40, 64));
    // The same image as a linear texture with 32 bytes of junk after each row.
    std::vector<uint8_t> padded(16 * 96, 0xEE);
    for (int y = 0; y < 16; y++) memcpy(&padded[y * 96], &tight[y * 64], 64);
    EXPECT_EQ(h, tex_override_hash(padded.data(), 16, 16, k_argb | 0x20, 96));
    EXPECT_EQ(h, tex_override_hash(padded.data(), 16, 16, k_argb | 0x60, 96));
    // Byte 10 of row 5 lies within the 64 bytes of texels, so the hash has to change; the junk
    // starts at byte 64 of each row.
    padded[5 * 96 + 10] ^= 1;
    EXPECT_NE(h, tex_override_hash(padded.data(), 16, 16, k_argb | 0x20, 96));
    // The format without those two bits does count: the same bytes as 0x86 are another texture.
    EXPECT_NE(h, tex_override_hash(tight.data(), 16, 16, 0x86, 64));
}

TEST(TexOverrideFiles, DdsHeaders) {
    uint32_t w, h, levels, offset;
    const struct {
        std::vector<uint8_t> file;
        int ok;
        uint32_t offset, levels;
    } cases[] = {
        {dds(256, 256, 9, "BC7 "), 1, 128, 9},
        {dds(256, 256, 0, "BC7 "), 1, 128, 1},
        {dds(64, 64, 9, "DX10", 98), 1, 148, 7},  // clamped to the full chain
        {dds(64, 64, 1, "DX10", 99), 1, 148, 1},
        {dds(64, 64, 1, "DX10", 97), 0, 0, 0},
        {dds(64, 64, 1, "DXT5"), 0, 0, 0},
        {dds(16384, 4, 1, "BC7 "), 0, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.offset);
        EXPECT_EQ(parse_dds_bc7(c.file.data(), c.file.size(), &w, &h, &levels, &offset), c.ok);
        // The zeros in the refused rows are fillers. On a refusal the out-parameters are not
        // looked at, as they may never have been set.
        if (c.ok) {
            EXPECT_EQ(offset, c.offset);
            EXPECT_EQ(levels, c.levels);
        }
    }
    std::vector<uint8_t> cut = dds(64, 64, 1, "BC7 ");
    // One level of 64 by 64 is 256 blocks, 4096 bytes, so the file has 4224 bytes and a length of
    // 4223 must fail.
    EXPECT_EQ(parse_dds_bc7(cut.data(), cut.size() - 1, &w, &h, &levels, &offset), 0);
}

// 20 × 0x0CCCCCCD wraps to 4 in 32 bits: a 36-byte file would pass and the
// patch loop would read gigabytes past it.
TEST(TexOverrideFiles, AnHdpRecordCountThatWrapsIsRefused) {
    // Starts as a valid file of 52 bytes; the cut to 36 matches the wrapped size, 32 + 4.
    std::vector<uint8_t> bad = hdp(1, 64, 64, 1, {{0, 0xAB}});
    bad.resize(36);
    put32(bad, 28, 0x0CCCCCCD);
    uint64_t base;
    uint32_t w, h, levels;
    EXPECT_EQ(parse_hdp(bad.data(), bad.size(), &base, &w, &h, &levels), 0);
    std::vector<uint8_t> chain(bc7_chain_bytes(64, 64, 1), 0x11);
    // The patch step is called even though the parser refused the file, because it must do its own
    // check and leave the chain untouched.
    tex_apply_patch(chain.data(), (uint32_t)chain.size(), bad.data(), bad.size());
    EXPECT_EQ(chain, std::vector<uint8_t>(chain.size(), 0x11));

    // The chain has 256 blocks, so record 999999 points past its end. The file is still accepted;
    // that record is skipped and the one for block 2 is applied.
    const std::vector<uint8_t> good = hdp(0x1234, 64, 64, 1, {{2, 0xAB}, {999999, 0xCD}});
    ASSERT_EQ(parse_hdp(good.data(), good.size(), &base, &w, &h, &levels), 1);
    EXPECT_EQ(base, 0x1234u);
    tex_apply_patch(chain.data(), (uint32_t)chain.size(), good.data(), good.size());
    EXPECT_EQ(chain[2 * 16], 0xAB);
    EXPECT_EQ(chain[3 * 16], 0x11);
}

// The hit counters, which count for the process.
struct counts {
    uint32_t hd, prompt;
};
// Taken before and after the calls under test and subtracted, so hits from earlier tests do not
// matter. Counters that are not wanted are passed as null.
counts hit_counts() {
    counts c{};
    telvoro_ios_tex_override_stats(nullptr, nullptr, nullptr, &c.hd, &c.prompt);
    return c;
}

class TexOverride : public ::testing::Test {
protected:
    // Must stay declared before docs and bundle, whose initialisers read its path.
    kt::TempDir tmp;
    std::string docs = tmp.path() + "/docs", bundle = tmp.path() + "/bundle";
    void SetUp() override {
        make_dirs(docs + "/hd_textures");
        make_dirs(bundle + "/hd_textures");
    }
};

TEST_F(TexOverride, ScanSkipsOversizedPngsAndPathsThatDoNotFit) {
    const std::vector<uint8_t> tex = texels(4, 4, 1);
    // The name has to be the real hash of tex, or the hook's refusal at the end would prove
    // nothing about the two bad files.
    const std::string name = hex(tex_override_hash(tex.data(), 4, 4, k_argb, 16));
    // A PNG whose header claims 20000 by 20000: its IHDR patched.
    const std::string big = docs + "/hd_textures/" + name + ".png";
    write_png(big, 1, 1, 0x102030);
    FILE* f = fopen(big.c_str(), "r+b");
    ASSERT_NE(f, nullptr);
    const uint8_t side[8] = {0, 0, 0x4E, 0x20, 0, 0, 0x4E, 0x20};
    // Width and height start at byte 16, after the 8-byte signature and the chunk's length and
    // type. PNG numbers are big-endian, so 20000 is 00 00 4E 20.
    fseek(f, 16, SEEK_SET);
    fwrite(side, 1, 8, f);
    fclose(f);
    // A folder deep enough that "<folder>/<name>" exceeds 511 characters.
    std::string deep = bundle + "/" + std::string(200, 'd') + "/" + std::string(200, 'e');
    make_dirs(deep + "/hd_textures");
    write_png(deep + "/hd_textures/" + name + std::string(200, 'x') + ".png", 4, 4, 0x405060);
    ASSERT_GT((deep + "/hd_textures/" + name + std::string(200, 'x') + ".png").size(), 511u);

    init(docs.c_str(), deep.c_str(), 1, 0);
    // Starts at 99 so that the 0 expected below has to come from the call.
    uint32_t assets = 99;
    telvoro_ios_tex_override_stats(&assets, nullptr, nullptr, nullptr, nullptr);
    EXPECT_EQ(assets, 0u);
    EXPECT_EQ(call_hook(tex, 4, 4).rc, 0);
}

TEST_F(TexOverride, DocumentsBeatTheBundleAndTheAspectMustMatch) {
    const std::vector<uint8_t> square = texels(256, 256, 1), other = texels(256, 256, 2);
    const std::string a = hex(tex_override_hash(square.data(), 256, 256, k_argb, 1024));
    const std::string b = hex(tex_override_hash(other.data(), 256, 256, k_argb, 1024));
    write_png(docs + "/hd_textures/" + a + ".png", 512, 512, 0x112233);
    write_png(bundle + "/hd_textures/" + a + "_anything.PNG", 512, 512, 0x445566);
    // Twice as wide as high, against a square guest texture. It still counts as an asset; the
    // shape is checked when the hook is asked.
    write_png(bundle + "/hd_textures/" + b + ".png", 512, 256, 0x778899);
    write_png(bundle + "/hd_textures/" + a.substr(1) + ".png", 512, 512, 0);  // 15 digits
    init(docs.c_str(), bundle.c_str(), 1, 0);
    const counts before = hit_counts();

    kt::StdCapture err(2);
    hook_result r = call_hook(square, 256, 256);
    EXPECT_EQ(err.take(), "[tex_override] hd hit 1: " + a + " 256x256 served 512x512\n");
    ASSERT_EQ(r.rc, 1);
    // A PNG is served as format 3 with a single level, uncompressed, in a buffer the caller owns.
    EXPECT_EQ(r.format, 3);
    EXPECT_EQ(r.width, 512);
    EXPECT_EQ(r.height, 512);
    EXPECT_EQ(r.levels, 1);
    EXPECT_EQ(r.bytes, 512u * 512 * 4) << "the hook reports its data's length";
    EXPECT_EQ(r.compressed, 0);
    EXPECT_EQ(r.is_prompt, 0);
    ASSERT_NE(r.to_free, nullptr);
    // 0x11 and 0x33 come from the file in docs; the bundle's copy would give 0x44 and 0x66.
    EXPECT_EQ(r.data[0], 0x11);
    EXPECT_EQ(r.data[2], 0x33);
    free(r.to_free);
    EXPECT_EQ(call_hook(other, 256, 256).rc, 0);

    uint32_t assets = 0;
    telvoro_ios_tex_override_stats(&assets, nullptr, nullptr, nullptr, nullptr);
    // One for each usable hash: the bundle's second file for the first hash and the 15-digit name
    // add nothing.
    EXPECT_EQ(assets, 2u);
    EXPECT_EQ(hit_counts().hd - before.hd, 1u);
}

TEST_F(TexOverride, HdOffServesNothingAndTheHookRefusesBadCalls) {
    const std::vector<uint8_t> tex = texels(8, 8, 1);
    write_png(docs + "/hd_textures/" + hex(tex_override_hash(tex.data(), 8, 8, k_argb, 32)) + ".png", 16, 16, 1);
    init(docs.c_str(), nullptr, 0, 0);
    // The file matches, so the 0 is due to HD being off; the same texture is served at the end of
    // the test.
    EXPECT_EQ(call_hook(tex, 8, 8).rc, 0);
    init(docs.c_str(), nullptr, 1, 0);
    EXPECT_EQ(rsx_draw_engine_tex_override(), &tex_override_callback);
    int fmt = 0, w = 0, h = 0, lv = 0, comp = 0, prompt = 0;
    const void* data = nullptr;
    uint64_t bytes = 0;
    void* to_free = nullptr;
    // Each of these three calls spoils one argument of a request that would otherwise be served:
    // the flag after the pitch, the texel pointer, then the width.
    EXPECT_EQ(tex_override_callback(tex.data(), 8, 8, k_argb, 32, 1, &fmt, &w, &h, &lv, &data, &bytes, &comp, &prompt, &to_free), 0);
    EXPECT_EQ(tex_override_callback(nullptr, 8, 8, k_argb, 32, 0, &fmt, &w, &h, &lv, &data, &bytes, &comp, &prompt, &to_free), 0);
    EXPECT_EQ(tex_override_callback(tex.data(), 0, 8, k_argb, 32, 0, &fmt, &w, &h, &lv, &data, &bytes, &comp, &prompt, &to_free), 0);
    hook_result r = call_hook(tex, 8, 8);
    EXPECT_EQ(r.rc, 1);
    free(r.to_free);
}

TEST_F(TexOverride, DdsStreamsAndAnHdpPatchesItsResidentBase) {
    const std::vector<uint8_t> base_tex = texels(64, 64, 1), patched_tex = texels(64, 64, 2);
    const uint64_t base = tex_override_hash(base_tex.data(), 64, 64, k_argb, 256);
    write_file(docs + "/hd_textures/" + hex(base) + ".dds", dds(128, 128, 8, "BC7 "));
    write_file(docs + "/hd_textures/" + hex(tex_override_hash(patched_tex.data(), 64, 64, k_argb, 256)) + ".hdp",
               hdp(base, 128, 128, 8, {{1, 0xAA}, {100000, 0xBB}}));
    init(docs.c_str(), nullptr, 1, 0);

    // Eight levels take 128 by 128 down to 1 by 1, 21872 bytes or 1367 blocks, so the patch record
    // for block 100000 is out of range and is skipped.
    const uint32_t chain = bc7_chain_bytes(128, 128, 8);
    hook_result r = call_hook(base_tex, 64, 64);
    ASSERT_EQ(r.rc, 1);
    EXPECT_EQ(r.format, 7);
    EXPECT_EQ(r.compressed, 1);
    EXPECT_EQ(r.levels, 8);
    EXPECT_EQ(r.to_free, nullptr);  // the base is resident: its data stays here
    EXPECT_EQ(r.bytes, uint64_t(chain));
    EXPECT_EQ(r.data[16], 1);       // block 1 holds 1
    // The patched texture has no image of its own: its file names the base's hash, and the answer
    // is a copy of the base chain with block 1 replaced.
    hook_result p = call_hook(patched_tex, 64, 64);
    ASSERT_EQ(p.rc, 1);
    ASSERT_NE(p.to_free, nullptr);
    EXPECT_EQ(p.bytes, uint64_t(chain));
    EXPECT_EQ(p.data[16], 0xAA);
    // Block 2 still holds its own number, and from byte 48, block 3, the copy equals the base, so
    // the patch did not spill over.
    EXPECT_EQ(p.data[32], 2);
    EXPECT_EQ(memcmp(p.data + 48, r.data + 48, chain - 48), 0);
    EXPECT_EQ(r.data[16], 1);  // the resident base is unchanged
    free(p.to_free);
}

TEST_F(TexOverride, PromptsReportThemselvesAndFollowTheStyle) {
    const std::vector<uint8_t> tex = texels(32, 32, 5);
    const std::string name = hex(tex_override_hash(tex.data(), 32, 32, k_argb, 128)) + ".png";
    make_dirs(docs + "/button_prompts/xbox");
    make_dirs(bundle + "/button_prompts/nintendo");
    write_png(docs + "/button_prompts/xbox/" + name, 32, 32, 0x00FF00);
    write_png(bundle + "/button_prompts/nintendo/" + name, 32, 32, 0xFF0000);
    // HD is off here, which shows that prompts do not depend on it.
    const std::string line = init(docs.c_str(), bundle.c_str(), 0, 0);
    const counts before = hit_counts();
    EXPECT_NE(line.find("prompts=(xbox=1, nintendo=1) style=0"), std::string::npos) << line;

    hook_result r = call_hook(tex, 32, 32);
    // Style 0 serves nothing, yet the texture is still reported as a prompt.
    EXPECT_EQ(r.rc, 0);
    EXPECT_EQ(r.is_prompt, 1);
    // 64 by 16 holds the same 4096 bytes as 32 by 32, so the dimensions alone make the difference.
    EXPECT_EQ(call_hook(tex, 64, 16).is_prompt, 0);  // another size never matches

    const uint32_t gen = rsx_draw_engine_prompt_gen();
    telvoro_ios_set_button_prompts(1);
    telvoro_ios_set_button_prompts(1);
    // Two calls with the same style raise the generation once: it moves when the style changes,
    // not on each call.
    EXPECT_EQ(rsx_draw_engine_prompt_gen(), gen + 1);
    r = call_hook(tex, 32, 32);
    ASSERT_EQ(r.rc, 1);
    EXPECT_EQ(r.format, 3);
    // A prompt image stays with the override, so there is nothing to free.
    EXPECT_EQ(r.to_free, nullptr);
    EXPECT_EQ(r.data[1], 0xFF);
    telvoro_ios_set_button_prompts(2);
    r = call_hook(tex, 32, 32);
    ASSERT_EQ(r.rc, 1);
    EXPECT_EQ(r.data[0], 0xFF);
    telvoro_ios_set_button_prompts(7);
    // A style out of range falls back to 0.
    EXPECT_EQ(telvoro_ios_get_button_prompts(), 0);
    // The two served calls count; the ones answered with 0 do not.
    EXPECT_EQ(hit_counts().prompt - before.prompt, 2u);
}

// An HD texture with an active prompt takes the prompt's sibling patch over
// its BC7 chain; a patch of another shape leaves the prompt image.
TEST_F(TexOverride, APromptPatchGoesOverTheHdChain) {
    const std::vector<uint8_t> a = texels(32, 32, 1), b = texels(32, 32, 2);
    const std::string ha = hex(tex_override_hash(a.data(), 32, 32, k_argb, 128)),
                      hb = hex(tex_override_hash(b.data(), 32, 32, k_argb, 128));
    make_dirs(docs + "/button_prompts/xbox");
    // Both textures get the same kind of HD chain and prompt image, so the patches written below
    // are the one difference that matters.
    for (const std::string& h : {ha, hb}) {
        write_file(docs + "/hd_textures/" + h + ".dds", dds(64, 64, 7, "BC7 "));
        write_png(docs + "/button_prompts/xbox/" + h + ".png", 32, 32, 0x0000FF);
    }
    // Size and level count equal those of the chain, 64 by 64 with 7 levels. The base field is 0
    // and the patch is still used.
    write_file(docs + "/button_prompts/xbox/" + ha + ".hdp", hdp(0, 64, 64, 7, {{0, 0x5A}}));
    // Six levels against the chain's seven, so this patch does not fit.
    write_file(docs + "/button_prompts/xbox/" + hb + ".hdp", hdp(0, 64, 64, 6, {{0, 0x5A}}));
    init(docs.c_str(), nullptr, 1, 1);
    const counts before = hit_counts();

    hook_result r = call_hook(a, 32, 32);
    ASSERT_EQ(r.rc, 1);
    EXPECT_EQ(r.format, 7);
    EXPECT_EQ(r.levels, 7);
    EXPECT_EQ(r.is_prompt, 1);
    // The chain is copied before the patch goes in, and the caller frees the copy.
    ASSERT_NE(r.to_free, nullptr);
    EXPECT_EQ(r.data[0], 0x5A);
    EXPECT_EQ(r.data[16], 1);
    free(r.to_free);
    r = call_hook(b, 32, 32);
    ASSERT_EQ(r.rc, 1);
    EXPECT_EQ(r.format, 3);
    // Blue comes from the prompt's PNG, since the patch was not usable.
    EXPECT_EQ(r.data[2], 0xFF);
    // Both answers count as prompt hits, even the one built on the HD chain.
    EXPECT_EQ(hit_counts().hd - before.hd, 0u);
    EXPECT_EQ(hit_counts().prompt - before.prompt, 2u);
}

TEST_F(TexOverride, TheBudgetAndTheLogLine) {
    // Any name of 16 hex digits counts as an asset, with no texture to match it.
    write_png(docs + "/hd_textures/0123456789abcdef.png", 4, 4, 1);
    const struct {
        // A budget of 8 is reported as 512 MB, while 1024 is kept as given.
        const char* budget;
        const char* line;
    } cases[] = {
        {"8", "[tex_override] hd=on (1 assets, 512 MB budget) prompts=(xbox=0, nintendo=0) style=0\n"},
        {"1024", "[tex_override] hd=on (1 assets, 1024 MB budget) prompts=(xbox=0, nintendo=0) style=0\n"},
    };
    for (const auto& c : cases) {
        // Set before init, whose log line reports the budget. The comparison takes the whole
        // capture, so init may log nothing else.
        kt::set_switch("PS3_HD_TEX_BUDGET_MB", c.budget);
        EXPECT_EQ(init(docs.c_str(), nullptr, 1, 0), c.line);
    }
}

}  // namespace
