// Rows whose handler is named apart from the row (hle_NAME): the table keeps
// the row's name and NID and calls the renamed handler, and no handler the
// table declares shares its name with a function of another parameter list.
#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "kit.h"
#include "root/composition_root.h"
#include "runtime/core/hle_dispatch.h"
#include "runtime/core/hle_registry.h"
#include "tools/gen_hle_nids/hle_table_gen.h"

namespace {

// Two rows are parsed, one with a handler of its own name and one without. The library keeps the
// row names alone, while the rendered table declares and points at hle_cellFsOpen beside the NID
// and string of cellFsOpen.
TEST(HleNames, RowNamedApartKeepsItsNameAndNidAndCallsItsHandler) {
    hle_rows rows;
    std::string err;
    ASSERT_TRUE(hle_rows_parse("library x\ncellFsOpen hle_cellFsOpen\ncellFsClose\ncontext a b\n", &rows, &err))
        << err;
    ASSERT_EQ(rows.libraries.size(), 1u);
    EXPECT_EQ(rows.libraries[0].second, (std::vector<std::string>{"cellFsOpen", "cellFsClose"}));
    std::string table = hle_table_render(rows);
    EXPECT_NE(table.find("\nuint64_t hle_cellFsOpen(PS3_HLE_PARAMS);\n"), std::string::npos) << table;
    EXPECT_NE(table.find("\n    {0x718BF5F8u, \"cellFsOpen\", hle_cellFsOpen},\n"), std::string::npos) << table;
    EXPECT_NE(table.find("\n    {0x2CB51F0Du, \"cellFsClose\", cellFsClose},\n"), std::string::npos) << table;
    // The leading space and the "(" match a declaration or call of the bare name. The string
    // "cellFsOpen" in the table follows a quote, so it does not trip this.
    EXPECT_EQ(table.find(" cellFsOpen("), std::string::npos) << table;
}

TEST(HleNames, GeneratorRefusesAHandlerNamedOtherwise) {
    // The text after the row's name must be exactly "hle_" plus that name, so an extra word is
    // refused as well. A repeated name is refused even when the second row names another handler,
    // since rows are told apart by name.
    struct { const char* text; const char* error; } cases[] = {
        {"library x\ncellFsOpen fs_open\ncontext a b\n",
         "line 2: handler of cellFsOpen must be hle_cellFsOpen: cellFsOpen fs_open"},
        {"library x\ncellFsOpen hle_cellFsOpen x\ncontext a b\n",
         "line 2: handler of cellFsOpen must be hle_cellFsOpen: cellFsOpen hle_cellFsOpen x"},
        {"library x\ncellFsOpen\ncellFsOpen hle_cellFsOpen\ncontext a b\n", "line 3: name given twice: cellFsOpen"},
    };
    for (const auto& k : cases) {
        hle_rows rows;
        std::string err;
        EXPECT_FALSE(hle_rows_parse(k.text, &rows, &err)) << k.text;
        EXPECT_EQ(err, k.error) << k.text;
    }
}

TEST(HleNames, RenamedDefaultHandlerLogsTheRowsName) {
    kt::guest_memory_init();
    ppu_hle_init();
    ppu_context c{};
    c.gpr[1] = 0x0FEFF000;
    c.gpr[3] = 1;
    c.gpr[4] = 2;
    c.gpr[5] = 3;
    // Capture starts after the table is set up, so the exact comparison below sees the output of
    // this one call.
    kt::StdCapture err(2);
    ps3_hle_call(ps3_compute_nid("cellSaveData_register_ctx_handlers"), &c);
    EXPECT_EQ(err.take(),
              "[cellSaveData] cellSaveData_register_ctx_handlers(0x1, 0x2, 0x3): not built yet, answering CELL_OK\n");
    EXPECT_EQ(c.gpr[3], 0u);
}

// ---- no handler of the table is overloaded ----------------------------------

std::string read_file(const std::string& path) {
    // Binary mode keeps the bytes as they are on disk. A file that cannot be opened gives an empty
    // string and no error, so callers must notice that themselves.
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The cast matters: isalnum is undefined for negative values, and bytes of UTF-8 text are negative
// where char is signed.
bool ident_char(char c) { return c == '_' || isalnum((unsigned char)c); }

// The text with comments, literals and preprocessor lines blanked, keeping
// the line breaks so positions still give line numbers.
std::string code_only(const std::string& t) {
    std::string s = t;
    size_t i = 0;
    bool line_start = true;
    // The end is clamped because an unterminated literal ending in a backslash can put it past the
    // text. Blanking never changes the length, so an index into the result is also an index into
    // the original.
    auto blank = [&](size_t from, size_t to) {
        for (size_t k = from; k < to && k < s.size(); k++)
            if (s[k] != '\n') s[k] = ' ';
    };
    while (i < s.size()) {
        char c = s[i];
        // A "#" opens a directive only when nothing but spaces and tabs stands before it on its
        // line. A newline after a backslash continues the directive, so a macro of several lines
        // is blanked whole.
        if (line_start && c == '#') {
            size_t e = i;
            while (e < s.size() && !(s[e] == '\n' && s[e - 1] != '\\')) e++;
            blank(i, e);
            i = e;
        } else if (c == '/' && i + 1 < s.size() && s[i + 1] == '/') {
            size_t e = s.find('\n', i);
            if (e == std::string::npos) e = s.size();
            blank(i, e);
            i = e;
        } else if (c == '/' && i + 1 < s.size() && s[i + 1] == '*') {
            size_t e = s.find("*/", i + 2);
            e = e == std::string::npos ? s.size() : e + 2;
            blank(i, e);
            i = e;
        } else if (c == '"' || (c == '\'' && !(i > 0 && ident_char(s[i - 1])))) {  // not 1'000
            // A backslash steps over two characters, so in '\'' the escaped quote does not end the
            // literal. The quotes stay and only the inside is blanked: "(" becomes " ", which
            // keeps its parenthesis out of the counting in overloads().
            size_t e = i + 1;
            while (e < s.size() && s[e] != c) e += s[e] == '\\' ? 2 : 1;
            blank(i + 1, e);
            i = e + 1;
        } else {
            i++;
        }
        // c is the character this round began with, so leading spaces and tabs keep the flag and a
        // newline sets it again. After an unterminated literal i may lie past the end, hence the
        // bound before s[i - 1] is read.
        if (i > 0 && i <= s.size()) line_start = (s[i - 1] == '\n') || (line_start && (c == ' ' || c == '\t'));
    }
    return s;
}

// A parameter list with the parameter names dropped: "uint64_t r3, uint64_t"
// and "PS3_HLE_PARAMS" give eight "uint64_t", "ppu_context* ctx" gives
// "ppu_context *", "void" and "" give "".
std::string shape(const std::string& params) {
    std::vector<std::string> out;
    std::string p;
    // Nesting depth of brackets: the comma in "std::map<int, int> m" is at depth 1 and does not
    // split the parameter.
    int depth = 0;
    auto flush = [&] {
        // A default value is not part of the shape, so "int n = 3" is cut to "int n " before it is
        // split into words.
        size_t eq = p.find('=');
        if (eq != std::string::npos) p.resize(eq);
        std::vector<std::string> toks;
        // A run of identifier characters is one token and any other visible character is a token
        // by itself, so "ppu_context* ctx" gives "ppu_context", "*" and "ctx".
        for (size_t i = 0; i < p.size();) {
            size_t e = i + 1;
            if (ident_char(p[i]))
                while (e < p.size() && ident_char(p[e])) e++;
            if (!isspace((unsigned char)p[i])) toks.push_back(p.substr(i, e - i));
            i = e;
        }
        if (toks.size() > 1 && ident_char(toks.back()[0]) && toks[toks.size() - 2] != "::") toks.pop_back();
        std::string one;
        // Joining with single spaces makes the source's spacing irrelevant: "ppu_context *ctx" and
        // "ppu_context* ctx" compare equal.
        for (const std::string& t : toks) one += (one.empty() ? "" : " ") + t;
        // The scan reads unpreprocessed text, so the macro has to be expanded here to match a
        // handler that spells out its eight parameters.
        if (one == "PS3_HLE_PARAMS")
            for (int k = 0; k < 8; k++) out.push_back("uint64_t");
        else if (one != "void" && !one.empty())
            out.push_back(one);
        p.clear();
    };
    for (char c : params) {
        if (c == '(' || c == '<' || c == '[') depth++;
        if (c == ')' || c == '>' || c == ']') depth--;
        if (c == ',' && depth == 0) flush();
        else p += c;
    }
    // No comma follows the last parameter, so it is still waiting in p.
    flush();
    std::string s;
    for (const std::string& t : out) s += (s.empty() ? "" : ", ") + t;
    return s;
}

// Whether the ">" before end closes a template's arguments ("vector<int>"),
// not a comparison ("a < b && c > d", spaced) or "->".
bool template_end(const std::string& s, size_t end) {
    // end is the position just past the ">", and the character before it tells "->" apart.
    if (end < 2 || s[end - 1] != '>' || s[end - 2] == '-') return false;
    int depth = 0;
    // Walks back to the "<" that pairs with this ">", counting nested pairs. An identifier must
    // touch that "<", which is what separates "vector<int>" from a spaced comparison.
    for (size_t k = end; k-- > 0;) {
        if (s[k] == '>') depth++;
        if (s[k] == '<' && --depth == 0) return k > 0 && ident_char(s[k - 1]);
        // These characters end the search. In "p->f(1) && x > f(1)" the walk back from the last
        // ">" meets the "(" of the first call and answers no.
        if (s[k] == ';' || s[k] == '{' || s[k] == '}' || s[k] == '(') return false;
    }
    return false;
}

// Every declaration or definition in text of a function named in shapes
// whose parameter list has another shape, as "FILE:LINE: NAME(PARAMS)". A
// declaration is the name and "(" after a type (a word, "*", "&" or a
// template's ">"); calls, members and qualified names are not.
std::vector<std::string> overloads(const std::string& file, const std::string& text,
                                   const std::map<std::string, std::string>& shapes) {
    // Words that can stand right before a call. Without this list "return f(1)" would read as a
    // declaration of f returning a type named "return".
    static const std::set<std::string> not_types = {"return", "else", "case", "do", "throw", "new", "delete",
                                                    "sizeof", "co_return", "co_await", "co_yield", "and", "or",
                                                    "not"};
    std::vector<std::string> found;
    const std::string s = code_only(text);
    for (size_t i = 0; i < s.size();) {
        // Stops only at the first character of a word, so a handler's name inside a longer
        // identifier is not matched.
        if (!ident_char(s[i]) || (i > 0 && ident_char(s[i - 1]))) {
            i++;
            continue;
        }
        size_t e = i;
        while (e < s.size() && ident_char(s[e])) e++;
        auto want = shapes.find(s.substr(i, e - i));
        size_t open = e;
        while (open < s.size() && isspace((unsigned char)s[open])) open++;
        // From here the scan looks backwards from the name: b ends up behind the preceding word,
        // past blanks, "*" and "&", and a at that word's start. When a equals b, no word stands
        // there.
        size_t b = i;
        while (b > 0 && isspace((unsigned char)s[b - 1])) b--;
        bool pointer = b > 0 && (s[b - 1] == '*' || s[b - 1] == '&');
        while (b > 0 && (isspace((unsigned char)s[b - 1]) || s[b - 1] == '*' || s[b - 1] == '&')) b--;
        size_t a = b;
        while (a > 0 && ident_char(s[a - 1])) a--;
        // "uint64_t f(" has a type word before the name. "2 * f(1)" has a digit there and "x.f(1)"
        // has no word at all, so both count as calls.
        bool after_type = a < b ? !isdigit((unsigned char)s[a]) && !not_types.count(s.substr(a, b - a))
                                : !pointer && template_end(s, b);
        if (want == shapes.end() || open == s.size() || s[open] != '(' || !after_type) {
            i = e;
            continue;
        }
        size_t close = open + 1;
        // Leaves close one past the matching ")". For "f(void)" open is 1 and close is 7, so the
        // parameters are 7 - 1 - 2 = 4 characters long.
        for (int depth = 1; close < s.size() && depth; close++) depth += s[close] == '(' ? 1 : s[close] == ')' ? -1 : 0;
        std::string params = s.substr(open + 1, close - open - 2);
        if (shape(params) != want->second) {
            // Runs of white space shrink to one space and leading ones go, so a declaration spread
            // over several lines is reported on one.
            std::string one_line;
            for (char c : params)
                if (!isspace((unsigned char)c)) one_line += c;
                else if (!one_line.empty() && one_line.back() != ' ') one_line += ' ';
            // The line is that of the name, counted as the newlines before it plus one.
            found.push_back(file + ":" + std::to_string(std::count(s.begin(), s.begin() + i, '\n') + 1) + ": " +
                            want->first + "(" + one_line + ")");
        }
        // Continues behind the parameter list, so nothing inside it is examined as a declaration.
        i = close;
    }
    return found;
}

// The text mixes matching declarations, calls of other shapes, and declarations inside a comment,
// a string and a macro. Just the four real declarations of another shape may be reported, in
// source order.
TEST(HleNames, OverloadScanFindsDeclarationsOfAnotherShapeOnly) {
    const std::map<std::string, std::string> shapes = {{"f", shape("PS3_HLE_PARAMS")}, {"g", shape("ppu_context*")}};
    EXPECT_EQ(shapes.at("f"), "uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t");
    const char* text =
        "uint64_t f(PS3_HLE_PARAMS);\n"
        "uint64_t f(uint64_t r3, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {\n"
        "    return f(1, 2, 3, 4, 5, 6, 7, 8) + x.f(1) + ns::f(2);\n"
        "}\n"
        "// uint32_t f(void);\n"
        "const char* s = \"void f(int)\";\n"
        "#define F void f(int)\n"
        "void g(ppu_context* ctx);\n"
        "[[noreturn]] void f(int32_t code);\n"
        "static inline const char* g(\n    const char* path, int n = 3);\n"
        "std::vector<int> f(void); bool b = 1 < 2 && p->f(1) && x > f(1, 2, 3, 4, 5, 6, 7, 8);\n"
        "char c = '\\''; std::string f(const char* s = \"(\");\n";
    std::vector<std::string> want = {"t.cpp:9: f(int32_t code)", "t.cpp:10: g(const char* path, int n = 3)",
                                     "t.cpp:12: f(void)", "t.cpp:13: f(const char* s = \" \")"};
    EXPECT_EQ(overloads("t.cpp", text, shapes), want);
}

TEST(HleNames, NoHandlerOfTheTableIsOverloaded) {
    hle_rows rows;
    std::string err;
    const std::string root = kt::source_dir();
    ASSERT_TRUE(hle_rows_parse(read_file(root + "/tools/gen_hle_nids/hle_rows.txt"), &rows, &err)) << err;
    std::map<std::string, std::string> shapes;
    // Starts at one for the context handler, which is added after the loop.
    size_t handlers = 1;
    for (const auto& lib : rows.libraries)
        for (const std::string& name : lib.second) {
            // Keyed by the symbol the table calls, so a row with a handler of its own leaves its
            // plain name free for other functions.
            shapes[hle_row_symbol(rows, name)] = shape("PS3_HLE_PARAMS");
            handlers++;
        }
    shapes[rows.ctx_handler] = shape("ppu_context*");
    // Assigning to a key that exists adds no entry, so a symbol used twice leaves the map smaller
    // than the count.
    ASSERT_EQ(shapes.size(), handlers) << "two rows name one handler";

    std::vector<std::string> found;
    size_t files = 0;
    for (const char* dir : {"runtime", "title", "app"})
        for (const auto& entry : std::filesystem::recursive_directory_iterator(root + "/" + dir)) {
            const std::string ext = entry.path().extension().string();
            if (!entry.is_regular_file() || (ext != ".h" && ext != ".cpp" && ext != ".hpp" && ext != ".inc")) continue;
            const std::string path = entry.path().string();
            for (std::string& f : overloads(path.substr(root.size() + 1), read_file(path), shapes)) found.push_back(f);
            files++;
        }
    // Guards against an empty pass: a walk that found hardly any sources would report no overloads
    // either.
    EXPECT_GT(files, 100u);
    std::string list;
    for (const std::string& f : found) list += f + "\n";
    EXPECT_TRUE(found.empty()) << "functions named like handlers of the table, with other parameters "
                                  "(name the row's handler hle_NAME in tools/gen_hle_nids/hle_rows.txt):\n"
                               << list;
}

}  // namespace
