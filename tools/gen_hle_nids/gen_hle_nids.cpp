// Writes the HLE registration table from the rows file:
//   gen_hle_nids [--rows FILE] --all --out FILE
// The rows file defaults to tools/gen_hle_nids/hle_rows.txt; "--out -"
// writes to standard output.
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

#include "tools/gen_hle_nids/hle_table_gen.h"

// Turns the rows file into the registration table in one pass: the arguments are checked, the
// whole input is read and parsed into an hle_rows, and hle_table_render builds the complete text
// in memory before the output is opened. A bad row therefore leaves an existing table as it was.
// The exit status is 2 for wrong usage and 1 for a file or parse error.
static int usage() {
    fputs("usage: gen_hle_nids [--rows FILE] --all --out FILE|-\n", stderr);
    return 2;
}

int main(int argc, char** argv) {
    const char* rows_path = "tools/gen_hle_nids/hle_rows.txt";
    const char* out_path = nullptr;
    bool all = false;
    for (int i = 1; i < argc; i++) {
        if (strcmp(argv[i], "--all") == 0) all = true;
        else if (strcmp(argv[i], "--rows") == 0 && i + 1 < argc) rows_path = argv[++i];
        else if (strcmp(argv[i], "--out") == 0 && i + 1 < argc) out_path = argv[++i];
        else return usage();
    }
    if (!all || !out_path) return usage();
    std::ifstream in(rows_path, std::ios::binary);
    if (!in) {
        fprintf(stderr, "gen_hle_nids: cannot read %s\n", rows_path);
        return 1;
    }
    std::stringstream text;
    text << in.rdbuf();
    hle_rows rows;
    std::string err;
    if (!hle_rows_parse(text.str(), &rows, &err)) {
        fprintf(stderr, "gen_hle_nids: %s: %s\n", rows_path, err.c_str());
        return 1;
    }
    std::string table = hle_table_render(rows);
    if (strcmp(out_path, "-") == 0) {
        fwrite(table.data(), 1, table.size(), stdout);
        return 0;
    }
    std::ofstream out(out_path, std::ios::binary | std::ios::trunc);
    out << table;
    // Closing flushes the buffer, so a write that fails only at this point still shows in the
    // state tested next.
    out.close();
    if (!out) {
        fprintf(stderr, "gen_hle_nids: cannot write %s\n", out_path);
        return 1;
    }
    return 0;
}
