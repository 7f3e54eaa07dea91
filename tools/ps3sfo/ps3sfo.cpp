// ps3sfo: writes a PARAM.SFO parameter file.
//
//   ps3sfo OUT KEY=TEXT... KEY:int=NUMBER...
//
// TEXT becomes a NUL-terminated UTF-8 value, NUMBER an unsigned 32-bit one.
// The keys are stored sorted, as the platform's own files have them.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Turns the command line into a complete binary image in memory, then writes it out in one call.
// Arguments become params whose values already hold their final bytes; one pass over the sorted
// list then grows the index, key and data tables together. The header comes last because its
// offsets depend on the table sizes. The output is opened only after every argument has parsed, so
// a bad one leaves an existing file untouched.
struct param {
    std::string key;
    uint16_t format;  // 0x0204 text, 0x0404 integer
    std::string value;
};

// Low byte first: 0x0204 is stored as 04 02.
void put16(std::string* s, uint32_t v) {
    s->push_back((char)(v & 0xFF));
    s->push_back((char)(v >> 8 & 0xFF));
}

void put32(std::string* s, uint32_t v) {
    put16(s, v & 0xFFFF);
    put16(s, v >> 16);
}

uint32_t round4(uint32_t v) { return (v + 3) & ~3u; }

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        fprintf(stderr, "usage: ps3sfo OUT KEY=TEXT... KEY:int=NUMBER...\n");
        return 1;
    }
    std::vector<param> params;
    for (int i = 2; i < argc; i++) {
        const char* eq = strchr(argv[i], '=');
        if (!eq || eq == argv[i]) {
            fprintf(stderr, "ps3sfo: \"%s\" is not KEY=VALUE\n", argv[i]);
            return 1;
        }
        std::string key(argv[i], (size_t)(eq - argv[i]));
        // The added NUL counts towards the stored size: "AB" has size 3 and is padded to 4.
        param p{key, 0x0204, std::string(eq + 1) + '\0'};
        const std::string tag = ":int";
        if (key.size() > tag.size() && key.compare(key.size() - tag.size(), tag.size(), tag) == 0) {
            char* end = nullptr;
            unsigned long long v = strtoull(eq + 1, &end, 0);
            // On overflow strtoull returns its 64-bit maximum, so the range test catches that too.
            if (!eq[1] || *end || v > 0xFFFFFFFFull) {
                fprintf(stderr, "ps3sfo: \"%s\" is not a 32-bit number\n", eq + 1);
                return 1;
            }
            p.key = key.substr(0, key.size() - tag.size());
            p.format = 0x0404;
            p.value.clear();
            put32(&p.value, (uint32_t)v);
        }
        params.push_back(p);
    }
    // Sorting waits until the ":int" suffixes are gone, so the stored names decide the order.
    std::sort(params.begin(), params.end(), [](const param& a, const param& b) { return a.key < b.key; });

    std::string keys, data, index;
    for (const param& p : params) {
        uint32_t max = round4((uint32_t)p.value.size());
        // Offsets are taken before appending and count from the start of their own table.
        put16(&index, (uint32_t)keys.size());
        put16(&index, p.format);
        put32(&index, (uint32_t)p.value.size());
        put32(&index, max);
        put32(&index, (uint32_t)data.size());
        keys += p.key;
        keys.push_back('\0');
        data += p.value;
        data.append(max - p.value.size(), '\0');
    }
    keys.append(round4((uint32_t)keys.size()) - keys.size(), '\0');

    // The header takes 20 bytes and an index entry 16, so two params put the keys at 52.
    const uint32_t key_off = 20 + (uint32_t)index.size();
    // The explicit length is needed because the literal begins with a NUL.
    std::string file("\0PSF", 4);
    put32(&file, 0x0101);
    put32(&file, key_off);
    put32(&file, key_off + (uint32_t)keys.size());
    put32(&file, (uint32_t)params.size());
    file += index + keys + data;

    FILE* f = fopen(argv[1], "wb");
    if (!f) {
        fprintf(stderr, "ps3sfo: cannot write %s\n", argv[1]);
        return 1;
    }
    bool ok = fwrite(file.data(), 1, file.size(), f) == file.size();
    // fclose comes first so that it runs even after a short write; it can also report a failed
    // flush.
    if (fclose(f) != 0 || !ok) {
        fprintf(stderr, "ps3sfo: cannot write %s\n", argv[1]);
        return 1;
    }
    return 0;
}
