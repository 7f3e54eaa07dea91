/*
 * Finds the file count, the names and the GTF texel ranges of a PAR pack in memory. par_magic_ok
 * has to pass before par_file_count, which reads at 8 without a length check; par_gtf checks its
 * own offsets against the length.
 */
#include "title/par_format.h"

#include <cstring>

#include "title/d00_index.h"

namespace telvoro {

bool par_magic_ok(const uint8_t* par, size_t len) {
    return par && len >= kParMin && memcmp(par, "PAR\x02", 4) == 0;
}

uint32_t par_file_count(const uint8_t* par) { return d00_be32(par + 8); }

uint64_t par_names_at(uint32_t count) { return (16 + 4 * (uint64_t)count + 15) & ~15ull; }

GtfTexels par_gtf(uint8_t* par, size_t len, uint32_t k, const uint8_t* formats, size_t nformats) {
    const GtfTexels none = {nullptr, 0, 0};
    const uint64_t word = 16 + 4 * (uint64_t)k;
    if (word + 4 > len) return none;
    const uint64_t file = d00_be32(par + word);
    if (file + kGtfHeader > len) return none;
    const uint8_t* gtf = par + file;
    const uint64_t data = file + d00_be32(gtf + 16);
    const uint64_t size = d00_be32(gtf + 20);
    const uint8_t format = gtf[24];
    // data >= len is tested first, so len - data cannot wrap when it is compared with the size.
    if (size == 0 || data >= len || size > len - data) return none;
    bool known = false;
    for (size_t i = 0; i < nformats; i++) known |= formats[i] == format;
    if (!known) return none;
    return {par + data, (size_t)size, format};
}

}  // namespace telvoro
