// kestrune_ppu_gen: translates the PowerPC code of an executable into the
// generated PPU sources (sixteen files, their common header and the function
// table).
//
//   kestrune_ppu_gen --elf EXE --out DIR
//                    (--entries FILE | --entries-from-symbols)
//                    [--stubs FILE] [--toc HEX] [--code-start HEX --code-end HEX]
//                    [--report FILE] [--write-entries FILE] [--keep-going]
//
// Every instruction that is not translated is listed with its address and
// word on standard error and in the report; unless --keep-going is given the
// outputs are then not written and the exit status is 2.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "runtime/core/ps3_nid.h"
#include "tools/ppu_gen/pgen_elf.h"
#include "tools/ppu_gen/pgen_emit.h"
#include "tools/ppu_gen/pgen_program.h"

namespace {

// Drives the translation from command line to written sources. The options and the executable are
// checked first; entries, stubs, TOC and code range are then gathered into a pgen_input, which
// pgen_generate turns into a pgen_program. The entry list and the report are written before the
// untranslated instructions are judged, so both exist even when the run ends with status 2 and no
// sources. Usage errors and failures of files or steps give status 1.
int usage() {
    fprintf(stderr,
            "usage: kestrune_ppu_gen --elf EXE --out DIR (--entries FILE | --entries-from-symbols)\n"
            "       [--stubs FILE] [--toc HEX] [--code-start HEX --code-end HEX]\n"
            "       [--report FILE] [--write-entries FILE] [--keep-going]\n");
    return 1;
}

bool read_text(const std::string& path, std::string* out) {
    FILE* f = fopen(path.c_str(), "rb");
    if (!f) return false;
    char buf[65536];
    size_t n;
    out->clear();
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) out->append(buf, n);
    // fread returns 0 both at the end and on an error; ferror tells them apart, so a partly read
    // file is not taken as whole.
    bool ok = !ferror(f);
    fclose(f);
    return ok;
}

bool write_text(const std::string& path, const std::string& text) {
    FILE* f = fopen(path.c_str(), "wb");
    if (!f) return false;
    bool ok = fwrite(text.data(), 1, text.size(), f) == text.size();
    // fclose stands first so that the file is closed after a short write too, and its result
    // counts because buffered data may fail only then.
    return fclose(f) == 0 && ok;
}

bool hex_arg(const char* s, uint32_t* v) {
    char* end = nullptr;
    unsigned long long x = strtoull(s, &end, 16);
    // Refuses an empty string, trailing characters and values beyond 32 bits; *v is then left
    // alone. Base 16 takes the digits with or without "0x", so "10200" and "0x10200" give the same
    // value.
    if (!*s || *end || x > 0xFFFFFFFFull) return false;
    *v = (uint32_t)x;
    return true;
}

int fail(const std::string& what) {
    fprintf(stderr, "kestrune_ppu_gen: %s\n", what.c_str());
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    std::string elf_path, out_dir, entries_path, stubs_path, report_path, write_entries_path;
    bool from_symbols = false, keep_going = false, have_toc = false, have_start = false, have_end = false;
    uint32_t toc = 0, code_start = 0, code_end = 0;
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        const char* v = i + 1 < argc ? argv[i + 1] : nullptr;
        // Takes the next argument as the option's value and steps over it; with none left it
        // returns false, which ends in the usage text.
        auto take = [&](std::string* dst) {
            if (!v) return false;
            *dst = v;
            i++;
            return true;
        };
        auto take_hex = [&](uint32_t* dst, bool* have) {
            if (!v || !hex_arg(v, dst)) return false;
            *have = true;
            i++;
            return true;
        };
        bool ok = true;
        if (a == "--elf") ok = take(&elf_path);
        else if (a == "--out") ok = take(&out_dir);
        else if (a == "--entries") ok = take(&entries_path);
        else if (a == "--stubs") ok = take(&stubs_path);
        else if (a == "--report") ok = take(&report_path);
        else if (a == "--write-entries") ok = take(&write_entries_path);
        else if (a == "--toc") ok = take_hex(&toc, &have_toc);
        else if (a == "--code-start") ok = take_hex(&code_start, &have_start);
        else if (a == "--code-end") ok = take_hex(&code_end, &have_end);
        else if (a == "--entries-from-symbols") from_symbols = true;
        else if (a == "--keep-going") keep_going = true;
        else ok = false;
        if (!ok) return usage();
    }
    // The equality holds when both entry sources are given or neither is, so exactly one is
    // required. The code range likewise needs both ends or none.
    if (elf_path.empty() || out_dir.empty() || from_symbols == !entries_path.empty() || have_start != have_end)
        return usage();

    pgen_elf elf;
    std::string err;
    if (!pgen_elf_load(elf_path, &elf, &err)) return fail(elf_path + ": " + err);
    if (!elf.big_endian || elf.machine != PGEN_EM_PPC64) return fail(elf_path + ": not a 64-bit big-endian PowerPC executable");

    pgen_input in;
    // Only a pointer is stored, so elf has to stay alive as long as this input is in use.
    in.elf = &elf;
    // Without a slash find_last_of gives npos, and npos + 1 wraps to 0, which keeps the whole
    // path.
    in.source_name = elf_path.substr(elf_path.find_last_of('/') + 1);
    if (from_symbols) {
        in.entries = pgen_entries_from_symbols(elf);
    } else {
        std::string text;
        if (!read_text(entries_path, &text)) return fail("cannot read " + entries_path);
        if (!pgen_parse_entries(text, &in.entries, &err)) return fail(entries_path + ": " + err);
    }
    if (!stubs_path.empty()) {
        std::string text;
        if (!read_text(stubs_path, &text)) return fail("cannot read " + stubs_path);
        if (!pgen_parse_stubs(text, &elf, ps3_compute_nid, &in.stubs, &err)) return fail(stubs_path + ": " + err);
    }
    if (have_toc) in.toc = toc;
    else if (!pgen_default_toc(elf, &in.toc)) return fail("no --toc given and the entry descriptor holds none");
    if (have_start) {
        in.code_start = code_start;
        in.code_end = code_end;
    } else {
        // A copy, so that stub addresses help to find the default range without becoming entries
        // themselves.
        std::vector<uint32_t> all = in.entries;
        for (const pgen_stub& s : in.stubs) all.push_back(s.addr);
        pgen_default_range(elf, all, &in.code_start, &in.code_end);
    }

    pgen_program program;
    if (!pgen_generate(in, &program, &err)) return fail(err);

    if (!write_entries_path.empty()) {
        std::string text;
        for (const pgen_function& f : program.functions)
            if (!f.added) text += pgen_fmt("0x%08X\n", f.addr);
        if (!write_text(write_entries_path, text)) return fail("cannot write " + write_entries_path);
    }
    std::string report = pgen_report_text(program);
    if (!report_path.empty() && !write_text(report_path, report)) return fail("cannot write " + report_path);
    size_t added = 0;
    for (const pgen_function& f : program.functions) added += f.added;
    printf("[ppu_gen] %s: %zu functions (%zu added), %llu instructions, code 0x%08X..0x%08X, TOC 0x%08X, %zu not translated\n",
           in.source_name.c_str(), program.functions.size(), added, (unsigned long long)program.instructions,
           in.code_start, in.code_end, in.toc, program.issues.size());
    // Flushes the summary before the report goes to standard error, so the two keep their order
    // when both streams share one destination.
    fflush(stdout);
    if (!program.issues.empty()) {
        fputs(report.c_str(), stderr);
        // With --keep-going the run goes on to write the sources and ends with status 0 in spite
        // of the issues.
        if (!keep_going) return 2;
    }
    if (!pgen_write_outputs(out_dir, in, program, &err)) return fail(err);
    return 0;
}
