// Portrait and model PAR patching.
#include "title/par_patch.h"

#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <unordered_set>

#include "runtime/core/switches.h"
#include "runtime/core/vm.h"
#include "title/d00_index.h"
#include "title/par_format.h"
#include "title/portrait_cache.h"
#include "title/recolor.h"
#include "title/title_data.h"

namespace telvoro {
namespace {

constexpr size_t k_digest_set_max = 8192;
constexpr uint32_t k_window_min = 128, k_window_max = 0x800000;
constexpr uint32_t k_guest_low = 0x10000;
constexpr uint32_t k_container_tag = 0x18, k_container_guest_tag = 0x80000018;
constexpr size_t k_container_min = 128, k_container_ref_min = 100;

std::mutex s_patched_mtx;
// Digests of textures as they were after a recolour to a target attribute.
// patch_telvoro_model_par_for_attr skips a texture whose digest is listed, at whatever address it
// turns up and for whatever target.
std::unordered_set<uint64_t> s_patched_hashes;

const char* const k_attr_codes[6] = {"FI", "WA", "EA", "LI", "DA", "WI"};

// The first name of a pack, or null when the names do not fit.
const char* first_name(const uint8_t* par, size_t len, uint32_t count, char (&out)[kParNameSize + 1]) {
    // The name field may use all 32 bytes with no NUL, so the copy adds one and can then be
    // compared as a C string.
    const uint64_t at = par_names_at(count);
    if (at + kParNameSize > len) return nullptr;
    memcpy(out, par + at, kParNameSize);
    out[kParNameSize] = '\0';
    return out;
}

// The portrait fills below write to a texture only when this holds, so finished art in a pack
// stays as it is.
bool is_placeholder(const GtfTexels& t, uint32_t k) {
    return portrait_detail::is_dummy_portrait_payload(t.data, t.size, k);
}

GtfTexels portrait_gtf(uint8_t* par, size_t len, uint32_t k) { return par_gtf(par, len, k, kGtfDxt5Linear); }

size_t patch_three(uint8_t* par, size_t len, const char* name, const PortraitPatchCache* cache) {
    if (!cache) return 0;
    const PortraitPack3* src = nullptr;
    // 255 marks a source that needs no recolouring: the three packs named below are copied as they
    // are.
    uint32_t from = 255, to = 255;
    if (strcmp(name, "telv1_56_WA.gtf") == 0) src = &cache->base[0];
    else if (strcmp(name, "telv1_56_DA.gtf") == 0) src = &cache->base[1];
    else if (strcmp(name, "telv1_50_WI.gtf") == 0) src = &cache->base[2];
    else {
        uint32_t sp = 0;
        // sp is checked against 95 before it indexes the cache, so the order of these tests
        // matters.
        if (!portrait_detail::parse_telv1_name(name, &sp, &to) || sp > 95 || !cache->species[sp].valid ||
            cache->attribute[sp] > 5)
            return 0;
        src = &cache->species[sp];
        from = cache->attribute[sp];
    }
    if (!src->valid) return 0;
    size_t count = 0;
    for (uint32_t k = 0; k < 3; k++) {
        const GtfTexels t = portrait_gtf(par, len, k);
        if (!t.data || src->textures[k].size() != t.size || !is_placeholder(t, k)) continue;
        memcpy(t.data, src->textures[k].data(), t.size);
        if (from <= 5) recolor_dxt5_rgb565_attr(t.data, t.size, from, to);
        count++;
    }
    return count;
}

// Copies attribute `sa`'s placeholder-free textures over `ta`'s placeholders
// with a fixed style.
size_t fixed_fill(uint8_t* par, size_t len, uint32_t sa, uint32_t ta, uint32_t style) {
    size_t count = 0;
    for (uint32_t k = 0; k < 3; k++) {
        // In an 18-file pack, attribute a at size k is file a + 6 * k: attribute 5's third texture
        // is file 17.
        const GtfTexels s = portrait_gtf(par, len, sa + 6 * k), t = portrait_gtf(par, len, ta + 6 * k);
        if (!s.data || !t.data || s.size != t.size || !is_placeholder(t, k)) continue;
        memcpy(t.data, s.data, t.size);
        if (t.size >= 16) portrait_detail::map_dxt5_blocks(t.data, t.size, style);
        count++;
    }
    return count;
}

void map_dxt5_attr(uint8_t* data, size_t size, uint32_t src, uint32_t dst) {
    if (size >= 16) recolor_dxt5_rgb565_attr(data, size, src, dst);
}

size_t patch_eighteen(uint8_t* par, size_t len, const char* name, const PortraitPatchCache* cache) {
    size_t count = 0;
    // These two packs get fixed styles for certain attributes: the textures of attribute 5 fill 1
    // and 4, or those of 1 fill 5. The general fill below leaves the same attributes out.
    if (strcmp(name, "telv1_56_FI.gtf") == 0) {
        count += fixed_fill(par, len, 5, 1, kStylePelgarWa);
        count += fixed_fill(par, len, 5, 4, kStylePelgarDa);
    } else if (strcmp(name, "telv1_50_FI.gtf") == 0) {
        count += fixed_fill(par, len, 1, 5, kStyleHulvenmoorWi);
    }
    uint32_t sp = 0, name_attr = 0;
    if (!portrait_detail::parse_telv1_name(name, &sp, &name_attr)) return count;
    const PortraitPack3* cached = nullptr;
    uint32_t i = 255;
    // A valid cached pack is the preferred source for species 67 to 95. Otherwise the pack
    // supplies itself, from the lowest attribute whose three textures are all usable and real: if
    // 0 and 1 have a placeholder and 2 has none, i is 2.
    if (cache && sp >= 67 && sp <= 95 && cache->species[sp].valid && cache->attribute[sp] <= 5) {
        cached = &cache->species[sp];
        i = cache->attribute[sp];
    } else {
        for (uint32_t a = 0; a < 6 && i == 255; a++) {
            bool real = true;
            for (uint32_t k = 0; k < 3 && real; k++) {
                const GtfTexels t = portrait_gtf(par, len, a + 6 * k);
                real = t.data && !is_placeholder(t, k);
            }
            if (real) i = a;
        }
        if (i == 255) return count;
    }
    for (uint32_t j = 0; j < 6; j++) {
        // When the source lies in this pack, j == i would copy it onto itself. A cached source may
        // still fill that attribute, and it keeps its colours there because the recolour below
        // runs only for j != i.
        if (!cached && j == i) continue;
        if (sp == 56 && (j == 1 || j == 4)) continue;
        if (sp == 50 && j == 5) break;
        for (uint32_t k = 0; k < 3; k++) {
            const GtfTexels t = portrait_gtf(par, len, j + 6 * k);
            if (!t.data || t.size != kExpectedSizes[k] || !is_placeholder(t, k)) continue;
            const uint8_t* from = nullptr;
            if (cached) {
                if (cached->textures[k].size() == t.size) from = cached->textures[k].data();
            } else {
                const GtfTexels s = portrait_gtf(par, len, i + 6 * k);
                if (s.data && s.size == t.size) from = s.data;
            }
            if (!from) continue;
            memcpy(t.data, from, t.size);
            if (j != i) map_dxt5_attr(t.data, t.size, i, j);
            count++;
        }
    }
    return count;
}

// A model pack is recognised by its file count and its first file's name. Only the first
// nrecoloured entries of recoloured count, so the zeros that fill the rest are not taken for file
// 0.
struct model_row {
    uint32_t files;
    const char* name;
    uint32_t recoloured[4];
    uint32_t nrecoloured;
    uint32_t style;
};
const model_row k_model_rows[] = {
    {2, "50_Hulvenmoor_P_A_WI.gtf", {0}, 1, kStyleHulvenmoorWi},
    {2, "56_Pelgar_P_A_WA.gtf", {0}, 1, kStylePelgarModelWa},
    {2, "56_Pelgar_P_A_DA.gtf", {0}, 1, kStylePelgarModelDa},
    {5, "56_Pelgar_U_A_03_WA.gtf", {0, 2, 3, 4}, 4, kStylePelgarWa},
    {5, "56_Pelgar_U_A_03_DA.gtf", {0, 2, 3, 4}, 4, kStylePelgarModelDa},
};

// The vanilla digest of (pack, file): whether the table lists this one.
bool is_vanilla(const char* pack, uint32_t file, uint64_t digest) {
    const TitleData& d = title_data();
    for (size_t i = 0; i < d.vanilla_count; i++)
        if (d.vanilla[i].file == file && d.vanilla[i].digest == digest && strcmp(d.vanilla[i].pack, pack) == 0)
            return true;
    return false;
}

bool contains(const char* s, const char* part) { return strstr(s, part) != nullptr; }

size_t patch_container(uint8_t* obj, uint32_t guest_addr, size_t len, uint32_t target, bool for_attr) {
    if (!obj || len < k_container_min) return 0;
    const uint32_t tag = d00_be32(obj);
    if (tag != k_container_tag && tag != k_container_guest_tag) return 0;
    static const uint32_t k_refs[2][2] = {{20, 24}, {68, 72}};
    size_t count = 0;
    for (const auto& ref : k_refs) {
        const uint32_t off = d00_be32(obj + ref[0]), size = d00_be32(obj + ref[1]);
        if (off == 0 || size < kParMin) continue;
        uint64_t rel = off;
        // The tag's top bit means that references are guest addresses, not offsets. With the
        // container at 0x30001000, a reference of 0x30001080 becomes 0x80. Anything below the
        // container is skipped before the subtraction could wrap.
        if (tag & 0x80000000u) {
            if (off < guest_addr) continue;
            rel = (uint64_t)off - guest_addr;
        }
        // An embedded pack may not start in the first 100 bytes, where both references lie, and
        // has to end within len. rel < len is settled first, so len - rel cannot wrap.
        if (rel < k_container_ref_min || rel >= len || size > len - rel) continue;
        count += for_attr ? patch_telvoro_model_par_for_attr(obj + rel, size, target)
                          : patch_telvoro_model_par(obj + rel, size);
    }
    return count;
}

}  // namespace

namespace portrait_detail {

bool parse_telv1_name(const char* name, uint32_t* species, uint32_t* attr) {
    if (!name || strncmp(name, "telv1_", 6) != 0) return false;
    if (!(name[6] >= '0' && name[6] <= '9') || !(name[7] >= '0' && name[7] <= '9') || name[8] != '_') return false;
    // name[10] is read only if name[9] is not the NUL, so a short name such as "telv1_56_" is not
    // read past its end.
    const uint8_t a = parse_attr_code2(name[9], name[9] ? name[10] : '\0');
    // For "telv1_56_WA.gtf" the species is 56. Both outputs are written even when the attribute is
    // unknown and the result is false.
    if (species) *species = (uint32_t)(name[6] - '0') * 10 + (uint32_t)(name[7] - '0');
    if (attr) *attr = a;
    return a <= 5;
}

bool model_trace_enabled(void) { return PS3_SWITCH("TELVORO_MODEL_TRACE"); }

size_t patched_hash_count(void) {
    std::lock_guard<std::mutex> hold(s_patched_mtx);
    return s_patched_hashes.size();
}

void forget_patched_hashes(void) {
    std::lock_guard<std::mutex> hold(s_patched_mtx);
    s_patched_hashes.clear();
}

}  // namespace portrait_detail

size_t patch_telvoro_portrait_par(uint8_t* par, size_t len, const PortraitPatchCache* cache) {
    if (!par_magic_ok(par, len)) return 0;
    const uint32_t n = par_file_count(par);
    // The file count picks the treatment: 2 or 5 for models, 3 for one attribute's portraits, 18
    // for all six attributes at three sizes.
    if (n == 2 || n == 5) return patch_telvoro_model_par(par, len);
    if (n != 3 && n != 18) return 0;
    char name[kParNameSize + 1];
    if (!first_name(par, len, n, name)) return 0;
    return n == 3 ? patch_three(par, len, name, cache) : patch_eighteen(par, len, name, cache);
}

size_t patch_telvoro_model_par(uint8_t* par, size_t len) {
    if (!par_magic_ok(par, len)) return 0;
    const uint32_t n = par_file_count(par);
    if (n != 2 && n != 5) return 0;
    char name[kParNameSize + 1];
    if (!first_name(par, len, n, name)) return 0;
    const model_row* row = nullptr;
    for (const model_row& r : k_model_rows)
        if (r.files == n && strcmp(r.name, name) == 0) row = &r;
    if (!row) return 0;
    size_t count = 0;
    for (uint32_t i = 0; i < row->nrecoloured; i++) {
        const uint32_t f = row->recoloured[i];
        if (f >= n) continue;
        const GtfTexels t = par_gtf(par, len, f, kGtfDxt1);
        // Only texels with a listed digest are recoloured. Once a recolour has changed them they
        // no longer match that entry, so a second pass over the same buffer leaves them.
        if (!t.data || !is_vanilla(row->name, f, fnv1a64(t.data, t.size))) continue;
        recolor_dxt1_rgb565(t.data, t.size, row->style);
        count++;
    }
    return count;
}

size_t patch_telvoro_model_par_for_attr(uint8_t* par, size_t len, uint32_t target) {
    if (!par_magic_ok(par, len) || target > 5) return 0;
    const uint32_t n = par_file_count(par);
    const uint64_t names = par_names_at(n);
    if (n < 1 || n > 16 || names + (uint64_t)kParNameSize * n > len) return 0;
    const bool trace = portrait_detail::model_trace_enabled();
    if (trace) fprintf(stderr, "[modeltrace] par_begin par=%p target=%u count=%u\n", (void*)par, target, n);
    static const uint8_t k_formats[] = {kGtfDxt1, kGtfDxt3, kGtfDxt5};
    size_t count = 0;
    for (uint32_t i = 0; i < n; i++) {
        char* field = (char*)par + names + (uint64_t)kParNameSize * i;
        char name[kParNameSize + 1], lower[kParNameSize + 1];
        memcpy(name, field, kParNameSize);
        name[kParNameSize] = '\0';
        if (!name[0]) continue;
        const size_t nl = strlen(name);
        for (size_t c = 0; c <= nl; c++) lower[c] = (char)((name[c] >= 'A' && name[c] <= 'Z') ? name[c] + 32 : name[c]);
        if (strncmp(lower, "ramp", 4) == 0 || contains(lower, "_n_") || contains(lower, "_n.")) continue;
        const char* dot = strrchr(name, '.');
        // d is the length of the name without its extension. For "06_Thulix_P_EA.gtf" it is 14, so
        // name[11] is the underscore and name[12] and name[13] are the code. A name without that
        // underscore gets 255 and is passed over.
        const size_t d = dot ? (size_t)(dot - name) : nl;
        const bool coded = d >= 3 && name[d - 3] == '_';
        uint32_t s = coded ? portrait_detail::parse_attr_code2(name[d - 2], name[d - 1]) : 255;
        // These two are treated as attribute 1 whatever code their names carry.
        if (strcmp(name, "06_Thulix_P_EA.gtf") == 0 || strcmp(name, "06_Thulix_P_DA.gtf") == 0) s = 1;
        // "_U_" textures of 08 and 82 that are coded 1 count as source 0, and are left alone when
        // the target is 1.
        if ((strncmp(name, "08_", 3) == 0 || strncmp(name, "82_", 3) == 0) && s == 1 &&
            (contains(name, "_U_") || contains(name, "_u_"))) {
            if (target == 1) continue;
            s = 0;
        }
        if (s > 5 || s == target) continue;
        const GtfTexels t = par_gtf(par, len, i, k_formats, 3);
        if (!t.data) continue;
        const uint64_t pre = fnv1a64(t.data, t.size);
        bool seen;
        {
            std::lock_guard<std::mutex> hold(s_patched_mtx);
            seen = s_patched_hashes.count(pre) != 0;
        }
        if (trace)
            fprintf(stderr, "[modeltrace] tex par=%p target=%u name=%.31s src=%u pre=%016llX skip=%d\n", (void*)par,
                    target, name, s, (unsigned long long)pre, seen ? 1 : 0);
        // Checked before the rename, so a skipped texture keeps its name too.
        if (seen) continue;
        if (coded) {
            if (trace)
                fprintf(stderr, "[modeltrace] rename par=%p src=%u target=%u name=%.31s\n", (void*)par, s, target,
                        name);
            field[d - 2] = k_attr_codes[target][0];
            field[d - 1] = k_attr_codes[target][1];
        }
        if (t.format == kGtfDxt1) recolor_dxt1_rgb565_attr(t.data, t.size, s, target);
        else map_dxt5_attr(t.data, t.size, s, target);
        // The digest after the recolour is kept, not the one before: a fresh copy of the original
        // texture must still be recoloured, while this result must not be shifted a second time.
        const uint64_t post = fnv1a64(t.data, t.size);
        {
            std::lock_guard<std::mutex> hold(s_patched_mtx);
            // Emptied once it is past 8192 entries, so it holds 8193 at most; earlier results are
            // then no longer recognised.
            if (s_patched_hashes.size() > k_digest_set_max) s_patched_hashes.clear();
            s_patched_hashes.insert(post);
        }
        count++;
    }
    if (trace) fprintf(stderr, "[modeltrace] par_done par=%p target=%u patched=%zu\n", (void*)par, target, count);
    return count;
}

size_t patch_telvoro_model_container(uint8_t* obj, uint32_t guest_addr, size_t len) {
    return patch_container(obj, guest_addr, len, 255, false);
}

size_t patch_telvoro_model_container_for_attr(uint8_t* obj, uint32_t guest_addr, size_t len, uint32_t target) {
    return patch_container(obj, guest_addr, len, target, true);
}

void patch_guest_asset_buffer(uint32_t ea, uint32_t size, uint32_t target, const PortraitPatchCache* cache) {
    // Guest memory ends at the bound in force: nothing at or past it.
    const uint64_t end = vm_limit();
    if (!vm_base || ea < k_guest_low || ea >= end) return;
    // A size outside 128 to 0x800000, such as the 0 passed by hook_asset_direct_r4, gives the full
    // 0x800000 window, which is then cut to end with guest memory.
    uint64_t window = (size >= k_window_min && size <= k_window_max) ? size : k_window_max;
    if (window > end - ea) window = end - ea;
    uint8_t* p = vm_host_range(ea, window);
    if (!p) return;
    if (window >= 4 && memcmp(p, "PAR\x02", 4) == 0) {
        // This runs first because its model fixes go by the first file's name and listed digests,
        // and the attribute pass can change both by renaming and recolouring the same textures.
        patch_telvoro_portrait_par(p, window, cache);
        if (target <= 5) patch_telvoro_model_par_for_attr(p, window, target);
    } else {
        patch_telvoro_model_container(p, ea, window);
        if (target <= 5) patch_telvoro_model_container_for_attr(p, ea, window, target);
    }
}

}  // namespace telvoro
