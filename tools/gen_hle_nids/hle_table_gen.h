// Reading the rows file and writing the HLE registration table. Shared by the
// generator and by the test that checks the checked-in table against it.
#pragma once

#include <cstdint>
#include <cstdio>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "runtime/core/ps3_nid.h"

// Carries the rows from text to generated C++: hle_rows_parse fills this structure line by line,
// and hle_table_render turns it into handler declarations, a table and a registration function.
// Libraries and names keep the order of the rows file, so the same rows give the same output.
// Names are checked while parsing, because the renderer pastes them into source code as they are.
struct hle_rows {
    std::vector<std::pair<std::string, std::vector<std::string>>> libraries;  // label, names
    std::map<std::string, std::string> symbols;  // name -> handler, for handlers not named as their row
    std::string ctx_name;
    std::string ctx_handler;
};

inline bool hle_identifier(const std::string& s) {
    // A leading digit or an empty name could not stand as a C++ symbol in the generated file.
    if (s.empty() || (s[0] >= '0' && s[0] <= '9')) return false;
    for (char c : s)
        if (!(c == '_' || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) return false;
    return true;
}

// The C++ symbol of a plain row's handler.
inline std::string hle_row_symbol(const hle_rows& rows, const std::string& name) {
    auto it = rows.symbols.find(name);
    return it == rows.symbols.end() ? name : it->second;
}

// Parses the rows file; false with a message naming the line on any fault
// (a row outside a library, a name that is not an identifier, a handler
// other than hle_NAME, a name or NID given twice, no context row or more
// than one).
inline bool hle_rows_parse(const std::string& text, hle_rows* out, std::string* err) {
    // Rows are added to *out as they are read, so the caller passes an empty hle_rows and drops it
    // when the result is false.
    std::istringstream in(text);
    std::string line;
    std::set<std::string> names;
    // Two different names may hash to one NID; the table is keyed by NID, so that is refused as
    // well as a repeated name.
    std::set<uint32_t> nids;
    int lineno = 0;
    // Captures lineno by reference, so a message names the line read last; for a lacking context
    // row that is the end of the text.
    auto fail = [&](const std::string& why) {
        *err = "line " + std::to_string(lineno) + ": " + why;
        return false;
    };
    while (std::getline(in, line)) {
        lineno++;
        while (!line.empty() && (line.back() == ' ' || line.back() == '\r')) line.pop_back();
        if (line.empty() || line[0] == '#') continue;
        if (line.rfind("library ", 0) == 0) {
            // The label is the rest of the line, spaces included; it reaches the output only
            // inside comments.
            out->libraries.push_back({line.substr(8), {}});
            continue;
        }
        // Handled ahead of the library check, so the context row may stand before the first
        // library.
        if (line.rfind("context ", 0) == 0) {
            std::istringstream w(line.substr(8));
            std::string name, fn, extra;
            w >> name >> fn >> extra;
            if (!out->ctx_name.empty()) return fail("a second context row");
            if (!hle_identifier(fn) || name.empty() || !extra.empty()) return fail("context NAME HANDLER expected");
            out->ctx_name = name;
            out->ctx_handler = fn;
            continue;
        }
        if (out->libraries.empty()) return fail("row before any library");
        std::string name = line, symbol;
        size_t gap = line.find(' ');
        // Only the first space splits the row: "abc hle_abc" passes, while two spaces leave a
        // symbol that starts with a space and is refused.
        if (gap != std::string::npos) {
            name = line.substr(0, gap);
            symbol = line.substr(gap + 1);
            if (symbol != "hle_" + name) return fail("handler of " + name + " must be hle_" + name + ": " + line);
        }
        if (!hle_identifier(name)) return fail("not a function name: " + line);
        if (!names.insert(name).second) return fail("name given twice: " + name);
        if (!nids.insert(ps3_compute_nid(name.c_str())).second) return fail("NID given twice: " + name);
        // Plain names stay out of the map, and hle_row_symbol then falls back to the name itself.
        if (!symbol.empty()) out->symbols[name] = symbol;
        out->libraries.back().second.push_back(name);
    }
    if (out->ctx_name.empty()) return fail("no context row");
    return true;
}

inline std::string hle_nid_text(const std::string& name) {
    // The text takes 11 characters and a NUL: "0x", eight digits and "u".
    char buf[16];
    snprintf(buf, sizeof buf, "0x%08Xu", ps3_compute_nid(name.c_str()));
    return buf;
}

inline std::string hle_table_render(const hle_rows& rows) {
    size_t total = 0;
    for (const auto& lib : rows.libraries) total += lib.second.size();
    std::string s;
    s += "// The firmware functions served by plain handlers, by library, and the\n"
         "// table's context row. Written by tools/gen_hle_nids from\n"
         "// tools/gen_hle_nids/hle_rows.txt: change the rows there and regenerate\n"
         "// with `gen_hle_nids --all --out root/hle_table.cpp`.\n"
         "#include \"root/composition_root.h\"\n"
         "#include \"runtime/core/hle_registry.h\"\n\n"
         "// The handlers, each defined in its library's file.\n";
    for (const auto& lib : rows.libraries) {
        s += "// " + lib.first + "\n";
        for (const std::string& n : lib.second) s += "uint64_t " + hle_row_symbol(rows, n) + "(PS3_HLE_PARAMS);\n";
    }
    s += "void " + rows.ctx_handler + "(ppu_context* ctx);\n\n";
    // The total counts the library rows alone; the context handler has another signature and is
    // registered by its own call below.
    s += "static const ps3_hle_entry k_rows[" + std::to_string(total) + "] = {\n";
    for (const auto& lib : rows.libraries) {
        s += "    // " + lib.first + " (" + std::to_string(lib.second.size()) + ")\n";
        for (const std::string& n : lib.second)
            s += "    {" + hle_nid_text(n) + ", \"" + n + "\", " + hle_row_symbol(rows, n) + "},\n";
    }
    s += "};\n\n"
         "void ppu_hle_register_all(void) {\n"
         "    for (const ps3_hle_entry& row : k_rows) ps3_hle_register(row.nid, row.name, row.fn);\n"
         "    ps3_hle_register_ctx(" + hle_nid_text(rows.ctx_name) + ", \"" + rows.ctx_name + "\", " +
         rows.ctx_handler + ");\n"
         "}\n";
    return s;
}
