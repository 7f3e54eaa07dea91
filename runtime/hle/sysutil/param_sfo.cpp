// PARAM.SFO parameter files: see param_sfo.h.
#include "runtime/hle/sysutil/param_sfo.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "runtime/core/vm.h"

namespace {

// Converts between PARAM.SFO bytes and the save parameter record. Reading loads the file into a
// buffer and picks a form by its magic: text goes line by line through parse_text, binary goes
// through sfo_walk, which calls visit_save_entry for each usable index entry. Writing builds a
// fixed-size image in memory and then puts it on disk through a temporary file. Integers are
// assembled byte by byte, so host byte order and alignment don't matter.
uint32_t le16(const uint8_t* p) { return (uint32_t)p[0] | (uint32_t)p[1] << 8; }
uint32_t le32(const uint8_t* p) { return le16(p) | le16(p + 2) << 16; }
void put16(uint8_t* p, uint32_t v) {
    p[0] = (uint8_t)v;
    p[1] = (uint8_t)(v >> 8);
}
void put32(uint8_t* p, uint32_t v) {
    put16(p, v & 0xFFFF);
    put16(p + 2, v >> 16);
}

// Copies at most `max` characters of `src` (of at most `len` bytes, ending
// early at a NUL) into `dst` and terminates it.
void copy_text(char* dst, size_t max, const char* src, size_t len) {
    size_t k = 0;
    while (k < len && k < max && src[k]) k++;
    // The destination needs max + 1 bytes, which is why callers pass 127 for a 128-byte field.
    memcpy(dst, src, k);
    dst[k] = '\0';
}

// Reads KEY=value lines ending in LF or CRLF; the last line needs no line end. Unknown keys are
// ignored, and a repeated key overwrites the earlier value.
void parse_text(const char* b, size_t n, ps3_save_params* out) {
    size_t at = 0;
    while (at < n) {
        const char* nl = static_cast<const char*>(memchr(b + at, '\n', n - at));
        size_t end = nl ? (size_t)(nl - b) : n;
        size_t len = end - at;
        while (len && b[at + len - 1] == '\r') len--;
        std::string line(b + at, len);
        at = end + 1;
        auto value = [&](const char* key, char* dst, size_t max) {
            size_t k = strlen(key);
            // The key must start the line, so "SUB_TITLE=x" is not taken for "TITLE=".
            if (line.compare(0, k, key) != 0) return false;
            copy_text(dst, max, line.c_str() + k, line.size() - k);
            return true;
        };
        if (value("TITLE=", out->title, 127) || value("SUB_TITLE=", out->subtitle, 127) ||
            value("DETAIL=", out->detail, 1023) || value("LIST_PARAM=", out->list_param, 7))
            continue;
        if (line.compare(0, 10, "ATTRIBUTE=") == 0) {
            // Leading digits with an optional sign; 0 when there are none.
            const char* s = line.c_str() + 10;
            bool neg = *s == '-';
            if (*s == '-' || *s == '+') s++;
            uint32_t v = 0;
            while (*s >= '0' && *s <= '9') v = v * 10 + (uint32_t)(*s++ - '0');
            // Unsigned arithmetic makes overflow wrap instead of being undefined; "-1" gives
            // 0xFFFFFFFF.
            out->attribute = neg ? 0u - v : v;
        }
    }
}

// Returns true even for entries it can't use, so one bad entry doesn't stop the walk.
bool visit_save_entry(void* user, const uint8_t* b, size_t n, const sfo_entry& e) {
    auto* out = static_cast<ps3_save_params*>(user);
    // 64-bit sum: the offsets are the file's, any value at all.
    if (e.data + e.used > n) return true;
    const char* v = reinterpret_cast<const char*>(b + e.data);
    struct text_key {
        const char* key;
        char* dst;
        size_t max;
    };
    const text_key texts[] = {{"TITLE", out->title, 127},
                              {"SUB_TITLE", out->subtitle, 127},
                              {"DETAIL", out->detail, 1023},
                              {"SAVEDATA_LIST_PARAM", out->list_param, 7}};
    for (const text_key& t : texts) {
        if (strcmp(e.key, t.key) == 0) {
            // A known key with another format is passed over, leaving its field as it was.
            if (e.format == SFO_FMT_TEXT) copy_text(t.dst, t.max, v, e.used);
            return true;
        }
    }
    if (strcmp(e.key, "ATTRIBUTE") == 0 && e.format == SFO_FMT_U32 && e.used == 4) out->attribute = le32(b + e.data);
    return true;
}

}  // namespace

bool sfo_walk(const uint8_t* b, size_t n, bool (*visit)(void* user, const uint8_t* b, size_t n, const sfo_entry& e),
              void* user) {
    if (n < 20 || memcmp(b, "\0PSF", 4) != 0) return false;
    const uint64_t keys = le32(b + 8), data = le32(b + 12), count = le32(b + 16);
    // The count comes from the file, so the second test ends the walk at the last index entry that
    // fits: with n = 60, two entries fit (20 + 32 = 52) and a third would need 68.
    for (uint64_t i = 0; i < count && 20 + 16 * (i + 1) <= n; i++) {
        const uint8_t* ix = b + 20 + 16 * i;
        const uint64_t k = keys + le16(ix);
        // The key must start inside the file and find its NUL there, so visitors can use strcmp on
        // it. The data range is left for the visitor to check.
        if (k >= n || !memchr(b + k, 0, (size_t)(n - k))) continue;
        sfo_entry e{reinterpret_cast<const char*>(b + k), (uint16_t)le16(ix + 2), le32(ix + 4), data + le32(ix + 12)};
        if (!visit(user, b, n, e)) break;
    }
    return true;
}

void read_param_sfo(const char* folder, ps3_save_params* out) {
    // Clearing first means every early return below leaves a valid, empty record.
    memset(out, 0, sizeof *out);
    char path[4096];
    if (snprintf(path, sizeof path, "%s/PARAM.SFO", folder) >= (int)sizeof path) return;
    FILE* f = fopen(path, "rb");
    if (!f) return;
    static constexpr size_t k_max = 8192;
    uint8_t* b = static_cast<uint8_t*>(malloc(k_max));
    if (!b) {
        fclose(f);
        return;
    }
    // Reads at most 8192 bytes; whatever lies beyond is not seen, and all later bounds use the
    // count actually read.
    const size_t n = fread(b, 1, k_max, f);
    fclose(f);
    // Without the magic the bytes are taken as text, even when there are fewer than four. With the
    // magic but a header that fails the checks below, the record stays zero.
    if (n < 4 || memcmp(b, "\0PSF", 4) != 0) {
        parse_text(reinterpret_cast<const char*>(b), n, out);
    } else if (n >= 20 && le32(b + 16) <= 256 && le32(b + 8) <= n && le32(b + 12) <= n &&
               20 + 16 * (uint64_t)le32(b + 16) <= n) {
        sfo_walk(b, n, visit_save_entry, out);
    }
    free(b);
}

void sfo_build_save(const ps3_save_params* p, const char* dir_name, uint8_t out[SFO_SAVE_SIZE]) {
    memset(out, 0, SFO_SAVE_SIZE);
    // The 20-byte header and 11 index entries of 16 bytes end at 196, where the keys start. The
    // keys take 122 bytes with their NULs, ending at 318, so the data table starts at 320. The row
    // sizes add up to 2416, which gives SFO_SAVE_SIZE, 2736. Changing a row means recomputing all
    // of these.
    constexpr uint32_t k_keys = 196, k_data = 320, k_count = 11;
    memcpy(out, "\0PSF", 4);
    put32(out + 4, 0x0101);
    put32(out + 8, k_keys);
    put32(out + 12, k_data);
    put32(out + 16, k_count);

    uint8_t params[1024] = {1};
    uint8_t attribute[4], zero4[4] = {0, 0, 0, 0};
    put32(attribute, p->attribute);
    // Text values as the game's record holds them, each within its field.
    auto text = [](const char* s, size_t field) { return std::string(s, strnlen(s, field - 1)); };
    const std::string detail = text(p->detail, sizeof p->detail), title = text(p->title, sizeof p->title),
                      subtitle = text(p->subtitle, sizeof p->subtitle),
                      list = text(p->list_param, sizeof p->list_param);
    struct row {
        const char* key;
        uint16_t format;
        uint32_t max;
        const void* value;  // raw and integer values: `max` bytes
        const char* text;   // text values
    };
    // Rows are in ascending key order, and their order fixes the key and data offsets.
    const row rows[k_count] = {
        {"ACCOUNT_ID", SFO_FMT_RAW, 16, "0000000000000000", nullptr},
        {"ATTRIBUTE", SFO_FMT_U32, 4, attribute, nullptr},
        {"CATEGORY", SFO_FMT_TEXT, 4, nullptr, "SD"},
        {"DETAIL", SFO_FMT_TEXT, 1024, nullptr, detail.c_str()},
        {"PARAMS", SFO_FMT_RAW, 1024, params, nullptr},
        {"PARAMS2", SFO_FMT_RAW, 12, params + 1, nullptr},
        {"PARENTAL_LEVEL", SFO_FMT_U32, 4, zero4, nullptr},
        {"SAVEDATA_DIRECTORY", SFO_FMT_TEXT, 64, nullptr, dir_name},
        {"SAVEDATA_LIST_PARAM", SFO_FMT_TEXT, 8, nullptr, list.c_str()},
        {"SUB_TITLE", SFO_FMT_TEXT, 128, nullptr, subtitle.c_str()},
        {"TITLE", SFO_FMT_TEXT, 128, nullptr, title.c_str()},
    };
    uint32_t key_at = 0, data_at = 0;
    for (uint32_t i = 0; i < k_count; i++) {
        const row& r = rows[i];
        uint32_t used = r.max;
        uint8_t* d = out + k_data + data_at;
        if (r.text) {
            // At most max - 1 characters, so the NUL always fits.
            size_t len = strnlen(r.text, r.max - 1);
            memcpy(d, r.text, len);
            used = (uint32_t)len + 1;
        } else {
            memcpy(d, r.value, r.max);
        }
        uint8_t* ix = out + 20 + 16 * i;
        put16(ix, key_at);
        put16(ix + 2, r.format);
        put32(ix + 4, used);
        put32(ix + 8, r.max);
        put32(ix + 12, data_at);
        const size_t klen = strlen(r.key) + 1;
        memcpy(out + k_keys + key_at, r.key, klen);
        key_at += (uint32_t)klen;
        // Advances by the reserved size, not the used one, so each value's offset stays the same
        // whatever the text lengths; the gap stays zero from the memset.
        data_at += r.max;
    }
}

bool write_param_sfo(const char* folder, const ps3_save_params* p) {
    const std::string dir(folder);
    // Trailing slashes are dropped before the last component is taken: "/a/SAVE01/" gives
    // "SAVE01".
    std::string name = dir;
    while (name.size() > 1 && name.back() == '/') name.pop_back();
    const size_t slash = name.find_last_of('/');
    if (slash != std::string::npos) name = name.substr(slash + 1);
    uint8_t buf[SFO_SAVE_SIZE];
    sfo_build_save(p, name.c_str(), buf);

    const std::string path = dir + "/PARAM.SFO", tmp = path + ".tmp";
    FILE* f = fopen(tmp.c_str(), "wb");
    if (!f) return false;
    bool ok = fwrite(buf, 1, sizeof buf, f) == sizeof buf;
    // fclose comes first in the condition so the file is closed even after a short write; it can
    // also report a failure in flushing buffered data.
    ok = fclose(f) == 0 && ok;
    if (ok && rename(tmp.c_str(), path.c_str()) == 0) return true;
    remove(tmp.c_str());
    return false;
}

bool sfo_params_from_guest(uint32_t ea, ps3_save_params* out) {
    if (!vm_copy_from_guest(out, ea, sizeof *out)) return false;
    // Text needs no conversion, and the reserved words are left in guest order.
    out->attribute = vm_bswap32(out->attribute);
    return true;
}
