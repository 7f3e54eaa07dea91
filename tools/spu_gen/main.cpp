// spu_gen: translates one SPU image into the generated C++ file of the
// generated-code contract, or writes the registration lists of a build's
// images.
//
//   spu_gen --name NAME --float host|exact
//           (--elf SPU_ELF | --executable EXE --at ADDRESS|SYMBOL
//            | --executable EXE --range ADDRESS LENGTH --ls LS_ADDRESS)
//           [--entry LS_ADDRESS]... --out FILE.cpp [--facts FILE]
//   spu_gen --list FILE.cpp FACTS...
//
// Numbers are hexadecimal. The image name and the float mode are the
// caller's: nothing is guessed from the image. A bad input is refused with
// its reason and exit status 1; the outputs are then removed, so that no
// half or stale file is left for the build to compile.
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "tools/spu_gen/sgen_emit.h"
#include "tools/spu_gen/sgen_image.h"
#include "tools/spu_gen/sgen_regions.h"

namespace {

int usage() {
    fprintf(stderr,
            "usage: spu_gen --name NAME --float host|exact\n"
            "               (--elf SPU_ELF | --executable EXE --at ADDRESS|SYMBOL\n"
            "                | --executable EXE --range ADDRESS LENGTH --ls LS_ADDRESS)\n"
            "               [--entry LS_ADDRESS]... --out FILE.cpp [--facts FILE]\n"
            "       spu_gen --list FILE.cpp FACTS...\n");
    return 2;
}

int refuse(const std::vector<std::string>& outputs, const std::string& why) {
    fprintf(stderr, "spu_gen: %s\n", why.c_str());
    for (const std::string& o : outputs) {
        remove(o.c_str());
        remove((o + ".part").c_str());
    }
    return 1;
}

bool hex_arg(const std::string& s, uint32_t* v) {
    if (s.empty()) return false;
    char* end = nullptr;
    const unsigned long long x = strtoull(s.c_str(), &end, 16);
    if (*end || x > 0xFFFFFFFFull) return false;
    *v = (uint32_t)x;
    return true;
}

bool identifier(const std::string& s) {
    if (s.empty() || isdigit((unsigned char)s[0])) return false;
    for (char c : s)
        if (!isalnum((unsigned char)c) && c != '_') return false;
    return true;
}

bool read_text(const std::string& path, std::string* out) {
    std::vector<uint8_t> bytes;
    if (!sgen_read_file(path, &bytes)) return false;
    out->assign(bytes.begin(), bytes.end());
    return true;
}

// Written whole or not at all: a partial file is renamed into place only
// once complete; an unchanged file is left alone, so it is not rebuilt.
bool write_text(const std::string& path, const std::string& text) {
    std::string old;
    if (read_text(path, &old) && old == text) return true;
    const std::string part = path + ".part";
    FILE* f = fopen(part.c_str(), "wb");
    if (!f) return false;
    const bool ok = fwrite(text.data(), 1, text.size(), f) == text.size();
    if (fclose(f) != 0 || !ok || rename(part.c_str(), path.c_str()) != 0) {
        remove(part.c_str());
        return false;
    }
    return true;
}

int list_mode(int argc, char** argv) {
    if (argc < 3) return usage();
    const std::string out = argv[2];
    std::vector<std::string> facts;
    for (int i = 3; i < argc; i++) {
        std::string text;
        if (!read_text(argv[i], &text)) return refuse({out}, std::string(argv[i]) + ": cannot read the file");
        for (size_t at = 0; at < text.size();) {
            size_t nl = text.find('\n', at);
            if (nl == std::string::npos) nl = text.size();
            if (nl > at) facts.push_back(text.substr(at, nl - at));
            at = nl + 1;
        }
    }
    std::string list, err;
    if (!sgen_image_list(facts, &list, &err)) return refuse({out}, err);
    if (!write_text(out, list)) return refuse({out}, out + ": cannot write the file");
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc >= 2 && std::string(argv[1]) == "--list") return list_mode(argc, argv);
    std::string name, mode, elf, exe, at, out, facts;
    bool have_range = false;
    uint32_t range_address = 0, range_length = 0, range_ls = 0;
    bool have_ls = false;
    std::vector<uint32_t> entries;
    for (int i = 1; i < argc; i++) {
        const std::string a = argv[i];
        auto take = [&](std::string* dst) {
            if (i + 1 >= argc) return false;
            *dst = argv[++i];
            return true;
        };
        auto take_hex = [&](uint32_t* dst) {
            std::string v;
            return take(&v) && hex_arg(v, dst);
        };
        bool ok;
        if (a == "--name") ok = take(&name);
        else if (a == "--float") ok = take(&mode);
        else if (a == "--elf") ok = take(&elf);
        else if (a == "--executable") ok = take(&exe);
        else if (a == "--at") ok = take(&at);
        else if (a == "--range") ok = (have_range = true) && take_hex(&range_address) && take_hex(&range_length);
        else if (a == "--ls") ok = (have_ls = true) && take_hex(&range_ls);
        else if (a == "--out") ok = take(&out);
        else if (a == "--facts") ok = take(&facts);
        else if (a == "--entry") {
            uint32_t e = 0;
            ok = take_hex(&e);
            entries.push_back(e);
        } else ok = false;
        if (!ok) return usage();
    }
    const bool one_input = !elf.empty() ? exe.empty() : !exe.empty() && (at.empty() != !have_range);
    if (name.empty() || out.empty() || !one_input || have_range != have_ls || (mode != "host" && mode != "exact"))
        return usage();
    std::vector<std::string> outputs = {out};
    if (!facts.empty()) outputs.push_back(facts);
    if (!identifier(name)) return refuse(outputs, "image name '" + name + "' is not a C identifier");

    sgen_image im;
    std::string err;
    bool read;
    if (!elf.empty()) read = sgen_read_elf_file(elf, &im, &err);
    else if (!at.empty()) read = sgen_read_executable_at(exe, at, &im, &err);
    else read = sgen_read_executable_range(exe, range_address, range_length, range_ls, &im, &err);
    if (!read) return refuse(outputs, err);
    for (uint32_t e : entries) {
        if ((e & 3) || !sgen_in_text(im, e)) {
            char b[64];
            snprintf(b, sizeof b, ": entry 0x%X lies outside its text", e);
            return refuse(outputs, im.source + b);
        }
    }

    const sgen_program p = sgen_cut(im, entries);
    const std::string code = sgen_emit(im, p, name, mode == "exact" ? SGEN_FLOAT_EXACT : SGEN_FLOAT_HOST);
    if (!write_text(out, code)) return refuse(outputs, out + ": cannot write the file");
    if (!facts.empty() && !write_text(facts, sgen_facts(im, name)))
        return refuse(outputs, facts + ": cannot write the file");
    return 0;
}
