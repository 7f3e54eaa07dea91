// Loading the portrait patch cache from D00.BIN and D00.ARC.
#include "title/portrait_cache.h"

#include <cstring>
#include <string>
#include <string_view>

#include "title/d00_index.h"
#include "title/d00_overlay.h"
#include "title/par_format.h"
#include "title/recolor.h"

namespace telvoro {
namespace {

// Loads portrait texture packs from the D00.BIN index and the D00.ARC archive into three base
// packs and one slot per species. The loader looks up two named entries and recolours them into
// the base packs, then walks the index again for species packs, leaving out placeholders, and
// lastly copies packs between partner slots. An entry's offset is worked out from the sizes before
// it, so each walk has to step over entries in index order, including those it does not want.
constexpr uint64_t k_index_max = 0x4000000;  // 64 MiB
constexpr uint32_t k_species_min = 256, k_species_max = 0x80000;
constexpr std::string_view k_prefix = "texture/telvoro/";

struct partner_row {
    uint32_t dst, src;
};
// Sources lie in 0 to 14 and destinations in 67 to 82, so no row reads a slot that another row
// writes and their order does not matter.
constexpr partner_row k_pm_partner_pairs[] = {{67, 0}, {68, 0},  {69, 0},  {70, 0},  {71, 4},  {72, 6},
                                              {73, 9}, {74, 11}, {75, 13}, {76, 1},  {77, 5},  {78, 10},
                                              {79, 12}, {80, 14}, {81, 7}, {82, 8}};

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// "texture/telvoro/NN_XX.bin": species and attribute; false otherwise.
bool species_entry_name(std::string_view name, uint32_t* species, uint8_t* attr) {
    // Sixteen prefix characters, two digits, an underscore, two letters and ".bin" make 25;
    // testing the length first keeps the indexing below in range. "texture/telvoro/56_WI.bin"
    // gives 56 and 5.
    if (name.size() != 25 || name.substr(0, 16) != k_prefix || !is_digit(name[16]) || !is_digit(name[17]) ||
        name[18] != '_' || name.substr(21) != ".bin")
        return false;
    *species = (uint32_t)(name[16] - '0') * 10 + (uint32_t)(name[17] - '0');
    *attr = portrait_detail::parse_attr_code2(name[19], name[20]);
    // Both outputs are already written here and mean nothing when this is false. The limit of 95
    // keeps the species inside the 96 slots, and an unknown code, 255, fails the second test.
    return *species <= 95 && *attr <= 5;
}

bool read_at(std::istream& arc, uint64_t offset, std::vector<uint8_t>& out, uint32_t size) {
    // A read that ran past the end leaves the stream failed, and the seeks for later entries would
    // then fail too.
    arc.clear();
    arc.seekg((std::streamoff)offset);
    if (!arc) return false;
    // A size the index claims (up to 4 GiB) is held against the archive
    // before anything is allocated for it.
    arc.seekg(0, std::ios::end);
    const std::streamoff end = arc.tellg();
    // Subtracting after the offset test avoids the wrap that offset plus size could give. With an
    // end of 1000 and an offset of 900, size 100 passes and 101 fails.
    if (end < 0 || offset > (uint64_t)end || size > (uint64_t)end - offset) return false;
    arc.seekg((std::streamoff)offset);
    if (!arc) return false;
    out.assign(size, 0);
    if (size == 0) return true;
    arc.read((char*)out.data(), size);
    return arc.gcount() == (std::streamsize)size;
}

bool read_index(const D00File& bin, std::vector<uint8_t>& out) {
    return d00_detail::read_file_bytes(bin, out, k_index_max - 1) && out.size() >= 33;
}

}  // namespace

namespace portrait_detail {

uint8_t parse_attr_code2(char a, char b) {
    static const char k_codes[6][3] = {"FI", "WA", "EA", "LI", "DA", "WI"};
    auto up = [](char c) { return (c >= 'a' && c <= 'z') ? (char)(c - 32) : c; };
    for (uint8_t i = 0; i < 6; i++)
        if (up(a) == k_codes[i][0] && up(b) == k_codes[i][1]) return i;
    return 255;
}

bool read_d00_entry(const std::vector<uint8_t>& index, std::istream& arc, const char* name,
                    std::vector<uint8_t>& out) {
    const D00Index ix = {index.data(), index.size()};
    if (index.size() < 32 || !name || !d00_index_header_ok(ix) || !d00_index_holds(ix, false)) return false;
    const uint32_t n = d00_index_count(ix);
    uint64_t offset = kD00FirstData;
    for (uint32_t i = 0; i < n; i++) {
        const uint32_t size = d00_entry_size(ix, i);
        bool terminated = false;
        const std::string_view entry = d00_entry_name(ix, i, &terminated);
        if (terminated && entry == name) return read_at(arc, offset, out, size);
        offset = d00_next_running(offset, size);
    }
    return false;
}

bool extract_pack3_from_par(const uint8_t* par, size_t len, PortraitPack3& pack) {
    if (!par_magic_ok(par, len) || par_file_count(par) != 3) return false;
    for (uint32_t k = 0; k < 3; k++) {
        const GtfTexels t = par_gtf(const_cast<uint8_t*>(par), len, k, kGtfDxt5Linear);
        if (!t.data || t.size != kExpectedSizes[k]) return false;
        // A failure at a later texture leaves the earlier ones replaced while valid keeps its old
        // value, so the loader passes packs that start invalid.
        pack.textures[k].assign(t.data, t.data + t.size);
    }
    pack.valid = true;
    return true;
}

}  // namespace portrait_detail

bool load_portrait_patch_cache(const char* root, PortraitPatchCache& cache) {
    cache = PortraitPatchCache();
    if (!root || !*root) return false;
    const D00File bin = resolve_d00_file(root, "D00.BIN");
    if (bin.empty()) return false;
    std::vector<uint8_t> index;
    if (!read_index(bin, index)) return false;
    const std::unique_ptr<std::istream> opened = bin.sibling("D00.ARC").open();
    if (!opened) return false;
    std::istream& arc = *opened;

    std::vector<uint8_t> bytes;
    if (portrait_detail::read_d00_entry(index, arc, "texture/telvoro/56_WI.bin", bytes) &&
        portrait_detail::extract_pack3_from_par(bytes.data(), bytes.size(), cache.base[0])) {
        // The copy comes before either recolour; otherwise the second style would be applied on
        // top of the first.
        cache.base[1] = cache.base[0];
        recolor_pack3(cache.base[0], kStylePelgarWa);
        recolor_pack3(cache.base[1], kStylePelgarDa);
    }
    if (portrait_detail::read_d00_entry(index, arc, "texture/telvoro/50_WA.bin", bytes) &&
        portrait_detail::extract_pack3_from_par(bytes.data(), bytes.size(), cache.base[2]))
        recolor_pack3(cache.base[2], kStyleHulvenmoorWi);

    // The index is checked again because the lookups above report a bad index and a missing entry
    // alike, as false, and loading carries on after either.
    const D00Index ix = {index.data(), index.size()};
    if (d00_index_header_ok(ix) && d00_index_holds(ix, false)) {
        const uint32_t n = d00_index_count(ix);
        uint64_t offset = kD00FirstData;
        for (uint32_t i = 0; i < n; i++) {
            const uint32_t size = d00_entry_size(ix, i);
            const uint64_t at = offset;
            // Moving on before the filters lets each continue below skip an entry without losing
            // the position of the next.
            offset = d00_next_running(offset, size);
            uint32_t sp = 0;
            uint8_t attr = 255;
            if (!species_entry_name(d00_entry_name(ix, i), &sp, &attr)) continue;
            // The first pack accepted for a species keeps the slot, so of 12_FI and 12_WA the one
            // earlier in the index wins.
            if (size < k_species_min || size > k_species_max || cache.species[sp].valid) continue;
            if (!read_at(arc, at, bytes, size)) continue;
            PortraitPack3 pack;
            if (!portrait_detail::extract_pack3_from_par(bytes.data(), bytes.size(), pack)) continue;
            bool placeholder = false;
            for (uint32_t k = 0; k < 3; k++)
                placeholder |= portrait_detail::is_dummy_portrait_payload(pack.textures[k].data(),
                                                                           pack.textures[k].size(), k);
            if (placeholder) continue;
            cache.species[sp] = std::move(pack);
            cache.attribute[sp] = attr;
            cache.species_count++;
        }
    }
    for (const partner_row& r : k_pm_partner_pairs) {
        if (r.dst > 95 || r.src > 95 || !cache.species[r.src].valid) continue;
        // A partner slot that already held its own pack is overwritten but must not be counted
        // twice.
        const bool was = cache.species[r.dst].valid;
        if (r.dst != r.src) cache.species[r.dst].textures = cache.species[r.src].textures;
        cache.species[r.dst].valid = true;
        cache.attribute[r.dst] = cache.attribute[r.src];
        if (!was) cache.species_count++;
    }
    return cache.base[0].valid && cache.base[1].valid && cache.base[2].valid;
}

}  // namespace telvoro
