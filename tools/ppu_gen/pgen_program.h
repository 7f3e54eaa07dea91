// From an executable and its lists to the generated sources: where each
// generated function begins and ends, which addresses become entries of
// their own, which file each function goes to, and the text of the sixteen
// files, their common header and the function table.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tools/ppu_gen/pgen_elf.h"

// The guest code is split by address into this many files of equal span.
constexpr unsigned PGEN_FILE_COUNT = 16;

// A firmware-import stub: its guest address and the import's NID.
struct pgen_stub {
    uint32_t addr;
    uint32_t nid;
    std::string name;  // may be empty
};

struct pgen_input {
    const pgen_elf* elf = nullptr;
    std::vector<uint32_t> entries;  // the sorted entry list
    std::vector<pgen_stub> stubs;
    uint32_t toc = 0;
    uint32_t code_start = 0;  // the code range [code_start, code_end)
    uint32_t code_end = 0;
    std::string source_name;  // named in the generated files' first line
};

struct pgen_function {
    uint32_t addr;
    uint32_t end;   // its code runs to the next entry of the sorted list
    bool added;     // entered by a branch into the middle of another function
    int stub;       // index into pgen_input::stubs, or -1
    unsigned file;  // 1 .. PGEN_FILE_COUNT
};

// An instruction the generator did not translate, or a boundary it could not
// honour.
struct pgen_issue {
    uint32_t addr;
    uint32_t word;
    uint32_t func;
    std::string what;
};

struct pgen_program {
    // Function-table order: the sorted entries, then the added ones in the
    // order they were found.
    std::vector<pgen_function> functions;
    std::vector<std::string> bodies;  // host definition of each function, same order
    std::vector<pgen_issue> issues;
    uint64_t instructions = 0;        // guest instructions translated
};

// The file (1-based) of the function entered at addr: floor(16 (addr - lo) / span) + 1.
unsigned pgen_file_of(uint32_t addr, uint32_t lo, uint32_t hi);

// Entries from the executable's function symbols (a symbol in an executable
// section is an entry, one in a descriptor section names its code address),
// plus the code address of the entry descriptor.
std::vector<uint32_t> pgen_entries_from_symbols(const pgen_elf& elf);

// The code range and TOC an executable implies when not given: from the
// lowest entry to the end of the section (or segment) holding the highest,
// and the TOC word of the entry descriptor.
void pgen_default_range(const pgen_elf& elf, const std::vector<uint32_t>& entries, uint32_t* start, uint32_t* end);
bool pgen_default_toc(const pgen_elf& elf, uint32_t* toc);

// Text forms of the lists: '#' starts a comment. Entries: one address per
// line, in hexadecimal. Stubs: one per line, "<address or symbol> <NID>
// [name]" or "<address or symbol> <name>", the NID then being nid_of(name)
// (names are refused when nid_of is null); addresses and NIDs in
// hexadecimal with a 0x prefix.
typedef uint32_t (*pgen_nid_fn)(const char* name);
bool pgen_parse_entries(const std::string& text, std::vector<uint32_t>* out, std::string* err);
bool pgen_parse_stubs(const std::string& text, const pgen_elf* elf, pgen_nid_fn nid_of, std::vector<pgen_stub>* out,
                      std::string* err);

// Cuts and translates every function. False only for input that cannot
// describe a program (an entry outside the code, no entries); everything
// the translation could not honour is listed in program->issues.
bool pgen_generate(const pgen_input& in, pgen_program* program, std::string* err);

// Names and texts of the outputs.
extern const char* const pgen_header_name;  // the common header
std::string pgen_file_name(unsigned file);  // 1-based
extern const char* const pgen_table_file_name;
std::string pgen_header_text(const pgen_input& in, const pgen_program& program);
std::string pgen_file_text(const pgen_input& in, const pgen_program& program, unsigned file);
std::string pgen_table_text(const pgen_input& in, const pgen_program& program);
std::string pgen_report_text(const pgen_program& program);

// Writes the header, the sixteen files and the table into dir, leaving a
// file untouched when its text is unchanged (so that the build does not
// recompile it).
bool pgen_write_outputs(const std::string& dir, const pgen_input& in, const pgen_program& program, std::string* err);
