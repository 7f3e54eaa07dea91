/*
 * Turns a text description of a shader into HLSL and then MSL, all in memory. The parser fills one
 * struct with the microcode and the render state, and the run function uses that struct once the
 * whole text has been accepted. Fragment microcode is kept as bytes and vertex microcode as 32-bit
 * words; the kind decides which of the two is translated. The HLSL sits in one fixed buffer that
 * the post-passes edit in place, so they must follow the translation and come before the MSL step.
 */
#include "tools/rsx_shader/rsx_program_file.h"

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>

#include "demo/rsx_ucode.h"
#include "runtime/rsx/rsx_fp_postpass.h"
#include "runtime/rsx/rsx_fp_translate.h"
#include "runtime/rsx/rsx_hlsl_msl.h"
#include "runtime/rsx/rsx_vp_translate.h"

namespace {

// The any_ flags tell a table that was never set from one set to zeros. Only a table that was set
// is handed to the translator, which otherwise gets a null pointer.
struct program {
    bool fragment = false, kind_seen = false;
    std::vector<uint8_t> fp;
    std::vector<uint32_t> vp;
    uint32_t control = 0x40, cube = 0, volume = 0, vtex = 0;
    bool buffered = false, compact = false, srgb_output = false, any_shadow = false, any_srgb = false,
         any_expand = false;
    uint32_t available = 0xFFFF;
    rsx_fp_shadow_desc shadow[16] = {};
    uint8_t srgb[16] = {}, expand[16] = {};
    uint32_t unnorm = 0;
    rsx_fp_tex_size sizes[16] = {};
    uint32_t alpha = 0;
    bool quantise = false;
};

bool parse(const std::string& path, program* p, std::string* error) {
    std::ifstream in(path);
    if (!in) {
        *error = "cannot read " + path;
        return false;
    }
    std::string line;
    for (int n = 1; std::getline(in, line); n++) {
        size_t hash = line.find('#');
        if (hash != std::string::npos) line.resize(hash);
        std::istringstream words(line);
        std::string key;
        if (!(words >> key)) continue;
        std::vector<std::string> args;
        for (std::string a; words >> a;) args.push_back(a);
        // Base 0 reads 0x10 as 16 and 010 as 8. An absent value reads as 0, so directives that
        // skip need() accept a bare keyword: control alone gives 0, not the default 0x40.
        auto num = [&](size_t i) { return i < args.size() ? (uint32_t)std::strtoul(args[i].c_str(), nullptr, 0) : 0u; };
        // Checks only the minimum; extra values on a line are ignored.
        auto need = [&](size_t count) {
            if (args.size() >= count) return true;
            *error = path + ":" + std::to_string(n) + ": " + key + " needs " + std::to_string(count) + " values";
            return false;
        };
        if (key == "fragment" || key == "vertex") {
            p->fragment = key == "fragment";
            p->kind_seen = true;
        } else if (key == "slot") {
            if (!need(4)) return false;
            // Instructions and constants go into the same byte stream, 16 bytes each, so the order
            // of the lines is the order of the slots.
            size_t at = p->fp.size();
            p->fp.resize(at + 16);
            rsx_uc_fp_store_slot(p->fp.data() + at, num(0), num(1), num(2), num(3));
        } else if (key == "const") {
            if (!need(4)) return false;
            uint32_t bits[4];
            for (int i = 0; i < 4; i++) {
                float f = std::strtof(args[i].c_str(), nullptr);
                // Keeps the bit pattern of the float: 1.0 becomes 0x3F800000.
                std::memcpy(&bits[i], &f, 4);
            }
            size_t at = p->fp.size();
            p->fp.resize(at + 16);
            rsx_uc_fp_store_const(p->fp.data() + at, bits[0], bits[1], bits[2], bits[3]);
        } else if (key == "ins") {
            if (!need(4)) return false;
            for (int i = 0; i < 4; i++) p->vp.push_back(num(i));
        } else if (key == "control") {
            p->control = num(0);
        } else if (key == "cube") {
            p->cube = num(0);
        } else if (key == "volume") {
            p->volume = num(0);
        } else if (key == "buffered") {
            p->buffered = true;
        } else if (key == "shadow") {
            if (!need(5)) return false;
            // The mask keeps the index within the 16 units; unit 17 lands on unit 1.
            rsx_fp_shadow_desc& d = p->shadow[num(0) & 15];
            d.mode = (uint8_t)num(1);
            d.compare = (uint8_t)num(2);
            d.bilinear = (uint8_t)num(3);
            d.unnormalized = (uint8_t)num(4);
            p->any_shadow = true;
        } else if (key == "srgb") {
            if (!need(2)) return false;
            p->srgb[num(0) & 15] = (uint8_t)num(1);
            p->any_srgb = true;
        } else if (key == "expand") {
            if (!need(2)) return false;
            p->expand[num(0) & 15] = (uint8_t)num(1);
            p->any_expand = true;
        } else if (key == "unnorm") {
            if (!need(3)) return false;
            // Unit 3 sets bit 0x8, and its size goes to the same index in sizes.
            p->unnorm |= 1u << (num(0) & 15);
            p->sizes[num(0) & 15] = {num(1), num(2)};
        } else if (key == "srgb_output") {
            p->srgb_output = true;
        } else if (key == "alpha") {
            if (!need(1)) return false;
            p->alpha = num(0);
            p->quantise = args.size() > 1 && args[1] == "quantise";
        } else if (key == "vtex") {
            p->vtex = num(0);
        } else if (key == "compact") {
            p->compact = true;
            // A bare compact makes this mask 0, not the default 0xFFFF.
            p->available = num(0);
        } else {
            *error = path + ":" + std::to_string(n) + ": unknown directive " + key;
            return false;
        }
    }
    if (!p->kind_seen) {
        *error = path + ": no 'fragment' or 'vertex' line";
        return false;
    }
    return true;
}

}  // namespace

bool rsx_program_file_run(const std::string& path, rsx_program_run* out, std::string* error) {
    program p;
    if (!parse(path, &p, error)) return false;
    std::vector<char> text(256 * 1024);
    const uint32_t cap = (uint32_t)text.size();
    int n;
    if (p.fragment) {
        uint32_t constants = 0;
        const uint32_t length = (uint32_t)p.fp.size();
        // Only the buffered translation takes the volume mask and the shadow, srgb and expand
        // tables; without buffered they do not change the output.
        if (p.buffered)
            n = rsx_fp_decompile_buffered_shadow_color_expand_vol_ex(
                p.fp.data(), length, p.control, p.cube, p.volume, p.any_shadow ? p.shadow : nullptr,
                p.any_srgb ? p.srgb : nullptr, p.any_expand ? p.expand : nullptr, text.data(), cap, &constants);
        else
            n = rsx_fp_decompile_ex(p.fp.data(), length, p.control, p.cube, text.data(), cap);
        // Each pass runs only while n is non-negative, and a pass that fails sets n to -1 so that
        // the later ones are skipped. An alpha value of 0 leaves its pass out.
        if (n >= 0 && p.unnorm && rsx_fp_apply_unnorm_scale(text.data(), (int32_t)cap, p.unnorm, p.sizes, p.cube) < 0)
            n = -1;
        if (n >= 0 && p.srgb_output && rsx_fp_apply_srgb_output(text.data(), cap) < 0) n = -1;
        if (n >= 0 && p.alpha && rsx_fp_apply_alpha_test_buffered_format(text.data(), cap, p.alpha, p.quantise) < 0)
            n = -1;
    } else if (p.compact) {
        // The length is in bytes: one ins line is four words, so 16.
        n = rsx_vp_decompile_compact_ex(p.vp.data(), (uint32_t)(p.vp.size() * 4), p.vtex, p.available, text.data(),
                                        cap);
    } else {
        n = rsx_vp_decompile_ex(p.vp.data(), (uint32_t)(p.vp.size() * 4), p.vtex, text.data(), cap);
    }
    if (n < 0) {
        *error = path + ": the translation failed";
        return false;
    }
    // These two are filled before the MSL step, so a failed conversion still leaves the HLSL in
    // out.
    out->fragment = p.fragment;
    out->hlsl = text.data();
    std::vector<char> msl(512 * 1024), log(8192);
    if (rsx_hlsl_to_msl(out->hlsl.c_str(), p.fragment, msl.data(), (uint32_t)msl.size(), log.data(),
                        (uint32_t)log.size()) != 0) {
        *error = path + ": " + log.data();
        return false;
    }
    out->msl = msl.data();
    return true;
}
