// The switch table against the source: every name the code hands to an
// environment helper has a row, every row is read somewhere, and no code
// outside switches.cpp reads the environment itself.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "kit.h"
#include "runtime/core/switch_table.h"
#include "runtime/core/switches.h"
#include "runtime/core/vm_access.h"

namespace {

// The helpers that take a variable's name as a literal argument: the name's
// argument index. A new wrapper that passes its name on belongs here.
struct name_helper {
    const char* fn;
    int arg;
};
// Names match as whole identifiers, so a helper and its longer sibling each need an entry: the
// ps3_env_u64 row does not cover ps3_env_u64_base. A helper absent from this list is invisible to
// the scan, and a row read only through it would be reported as unread.
constexpr name_helper k_helpers[] = {
    {"PS3_SWITCH", 0},   {"PS3_SWITCH_MODE", 0}, {"ps3_switch_on", 1}, {"ps3_env_u64", 0},
    {"ps3_env_i64", 0},  {"ps3_env_text", 0},    {"vm_env_hex", 0},    {"vm_env_dec", 0},
    {"env_decimal", 0},  {"env_us_as_ns", 0},    {"ps3_env_u64_base", 0}, {"ps3_env_i64_base", 0},
    {"ps3_switch_refused", 0}, {"mtl_env_text", 0}, {"host_env_text", 0},
};

// Folders whose code reads switches; those marked may not call getenv.
struct scan_dir {
    // Relative to the source root and scanned recursively; a folder that does not exist is passed
    // over without a failure.
    const char* path;
    bool no_getenv;
};
constexpr scan_dir k_dirs[] = {
    {"runtime", true}, {"app", true}, {"title", true}, {"generated", true}, {"input", true}, {"platform", false},
};

// Compared as text with source_file::rel, so it must keep forward slashes and be relative to the
// source root.
const char* const k_getenv_home = "runtime/core/switches.cpp";

bool ident_char(char c) { return isalnum((unsigned char)c) || c == '_'; }

// The text with comments blanked and, with `literals`, the contents of string
// and character literals too. Newlines stay, so offsets keep their lines.
std::string blank(const std::string& s, bool literals) {
    // Wiping happens in this copy while the scan reads the untouched input, so blanked text can't
    // change what the scanner sees next. The result has the same length as the input, which lets
    // an offset found in it stand for the same place in the source.
    std::string o = s;
    size_t i = 0, n = s.size();
    auto wipe = [&](size_t from, size_t to) {
        for (size_t k = from; k < to && k < n; k++)
            if (o[k] != '\n') o[k] = ' ';
    };
    // Each branch consumes one whole comment or literal before moving on, so a comment opener
    // inside a string, or a quote inside a comment, is never taken for a start of its own.
    while (i < n) {
        char c = s[i];
        if (c == '/' && i + 1 < n && s[i + 1] == '/') {
            // The newline itself is left for the next round; a comment on the last line without
            // one runs to the end of the text.
            size_t e = s.find('\n', i);
            if (e == std::string::npos) e = n;
            wipe(i, e);
            i = e;
        } else if (c == '/' && i + 1 < n && s[i + 1] == '*') {
            size_t e = s.find("*/", i + 2);
            e = e == std::string::npos ? n : e + 2;
            wipe(i, e);
            i = e;
        } else if (c == 'R' && i + 1 < n && s[i + 1] == '"' && (i == 0 || !ident_char(s[i - 1]))) {
            // A raw string has no escapes and ends only at its own delimiter, so it can't go
            // through the quote branch below. For R"code( the text between the quote and the
            // parenthesis is "code", and the closing sequence searched for becomes )code" with the
            // quote included.
            size_t open = s.find('(', i + 2);
            if (open == std::string::npos) break;
            std::string close = ")" + s.substr(i + 2, open - i - 2) + "\"";
            size_t e = s.find(close, open);
            e = e == std::string::npos ? n : e + close.size();
            if (literals) wipe(open + 1, e - close.size());
            i = e;
        } else if (c == '"' || (c == '\'' && (i == 0 || !isxdigit((unsigned char)s[i - 1])))) {
            // A quote after a hex digit is a digit separator (0xFFFF'FFFF).
            size_t e = i + 1;
            while (e < n && s[e] != c && s[e] != '\n') e += s[e] == '\\' ? 2 : 1;
            // The quotes themselves stay and only the contents go. The loop above steps two
            // characters over a backslash, so an escaped quote does not end the literal, and it
            // stops at a newline, so an unpaired quote affects no more than its own line.
            if (literals) wipe(i + 1, e);
            i = e + 1;
        } else {
            i++;
        }
    }
    return o;
}

size_t skip_space(const std::string& s, size_t i) {
    while (i < s.size() && isspace((unsigned char)s[i])) i++;
    return i;
}

// The string literal at `i`, if there is one.
bool literal_at(const std::string& s, size_t i, std::string* out) {
    // The offset may be at or past the end, as skip_space returns the size when only blanks
    // remain. `out` is written only on success.
    if (i >= s.size() || s[i] != '"') return false;
    size_t e = s.find('"', i + 1);
    if (e == std::string::npos) return false;
    *out = s.substr(i + 1, e - i - 1);
    return true;
}

// Offsets of `word` as a whole identifier.
std::vector<size_t> word_offsets(const std::string& s, const char* word) {
    // Both neighbours of a hit are tested, so searching PS3_SWITCH skips PS3_SWITCH_MODE and
    // PS3_SWITCH_NONZERO, and searching getenv skips secure_getenv. std::getenv is still found,
    // because a colon is not an identifier character.
    std::vector<size_t> at;
    size_t len = strlen(word);
    for (size_t i = s.find(word); i != std::string::npos; i = s.find(word, i + 1)) {
        if (i > 0 && ident_char(s[i - 1])) continue;
        if (i + len < s.size() && ident_char(s[i + len])) continue;
        at.push_back(i);
    }
    return at;
}

struct name_use {
    std::string name;
    // Offset into the scanned text: the helper's name for a call, the opening quote for an array
    // element. line_of turns it into a line number.
    size_t offset;
};

// Literal names passed to the helpers, and those in arrays named *switches.
std::vector<name_use> names_read(const std::string& code) {
    // Needs text with comments blanked but literals intact, since the names are the literals. Uses
    // come out grouped by helper and then by array, not in source order, and a name read twice
    // appears twice.
    std::vector<name_use> uses;
    for (const name_helper& h : k_helpers) {
        for (size_t at : word_offsets(code, h.fn)) {
            // Blanks may stand between the name and its parenthesis. A mention without a call,
            // such as taking the helper's address, is dropped here.
            size_t i = skip_space(code, at + strlen(h.fn));
            if (i >= code.size() || code[i] != '(') continue;
            i++;
            // Walks over the arguments before the name. In ps3_switch_on(&s_sw[f(1, 2)], "SW_C",
            // ...) the comma between 1 and 2 is at depth 2 and is ignored; the one after the
            // closing bracket is at depth 0 and ends argument 0. The loop's own i++ then steps
            // over that comma.
            for (int arg = 0; arg < h.arg && i < code.size(); i++) {
                int depth = 0;
                for (; i < code.size(); i++) {
                    char c = code[i];
                    if (c == '(' || c == '[' || c == '{') depth++;
                    else if (c == ')' || c == ']' || c == '}') {
                        // A closing bracket at depth 0 belongs to the call itself: it has fewer
                        // arguments than the index asks for. The check below then leaves the walk,
                        // and as `i` rests on that bracket, no literal is found.
                        if (depth-- == 0) break;
                    } else if (c == ',' && depth == 0) break;
                }
                if (i >= code.size() || code[i] != ',') break;
                arg++;
            }
            std::string name;
            // Declarations, definitions and calls that pass a variable have no quote at this
            // position and yield no name.
            if (literal_at(code, skip_space(code, i), &name)) uses.push_back({name, at});
        }
    }
    // Some code keeps its names in an array and hands them to a helper through a variable, which
    // the call scan can't see. The naming convention makes them visible: an unsized array whose
    // identifier ends in "switches" and that has a braced initializer.
    for (size_t at = code.find("[]"); at != std::string::npos; at = code.find("[]", at + 2)) {
        size_t b = at;
        while (b > 0 && ident_char(code[b - 1])) b--;
        std::string ident = code.substr(b, at - b);
        // The length test keeps the subtraction from wrapping below zero for short identifiers.
        // k_probe_switches passes; not_a_list is long enough but has another ending.
        if (ident.size() < 8 || ident.compare(ident.size() - 8, 8, "switches") != 0) continue;
        size_t eq = skip_space(code, at + 2);
        if (eq >= code.size() || code[eq] != '=') continue;
        size_t open = skip_space(code, eq + 1);
        if (open >= code.size() || code[open] != '{') continue;
        // The first closing brace ends the list, so the array has to be a flat list of strings.
        size_t close = code.find('}', open);
        for (size_t i = open; i < close; i++) {
            std::string name;
            if (!literal_at(code, i, &name)) continue;
            uses.push_back({name, i});
            // Moves to the closing quote, and the loop's i++ then passes it; otherwise that quote
            // would open a false literal reaching to the next name. For "LIST_A" the step is 6 + 1
            // from the opening quote.
            i += name.size() + 1;
        }
    }
    return uses;
}

// Offsets of calls of the C library's environment readers.
std::vector<size_t> raw_reads(const std::string& code) {
    // Expects text with comments and literals both blanked, or a getenv( quoted in a message would
    // count. Only a name followed by a parenthesis is a call; setenv does not contain the word and
    // never matches.
    std::vector<size_t> at;
    for (const char* fn : {"getenv", "secure_getenv"})
        for (size_t i : word_offsets(code, fn))
            if (size_t p = skip_space(code, i + strlen(fn)); p < code.size() && code[p] == '(') at.push_back(i);
    return at;
}

int line_of(const std::string& s, size_t offset) {
    // Lines count from 1, and a newline belongs to the line it ends. Works on blanked text as
    // well, since blanking keeps the newlines.
    int line = 1;
    for (size_t i = 0; i < offset && i < s.size(); i++) line += s[i] == '\n';
    return line;
}

struct source_file {
    std::string rel;
    std::string text;
    bool no_getenv;
};

std::vector<source_file> source_files() {
    namespace fs = std::filesystem;
    const fs::path root = kt::source_dir();
    std::vector<source_file> files;
    for (const scan_dir& d : k_dirs) {
        std::error_code ec;
        // The error_code overload makes a missing folder a plain false instead of an exception.
        // The tests guard against finding nothing at all by asserting that the list is not empty.
        if (!fs::is_directory(root / d.path, ec)) continue;
        for (const fs::directory_entry& e : fs::recursive_directory_iterator(root / d.path, ec)) {
            if (!e.is_regular_file()) continue;
            std::string ext = e.path().extension().string();
            if (ext != ".cpp" && ext != ".cc" && ext != ".c" && ext != ".h" && ext != ".hpp" && ext != ".mm" &&
                ext != ".inc")
                continue;
            std::ifstream in(e.path(), std::ios::binary);
            std::stringstream text;
            text << in.rdbuf();
            // The path is stored with forward slashes on any host, which the comparison with
            // k_getenv_home relies on.
            files.push_back({fs::relative(e.path(), root).generic_string(), text.str(), d.no_getenv});
        }
    }
    return files;
}

}  // namespace

TEST(SwitchTable, RowsAreSortedUniqueAndComplete) {
    // An empty table would pass every check in the loop, so it is ruled out first.
    ASSERT_GT(g_ps3_switch_row_count, 0u);
    for (uint32_t i = 0; i < g_ps3_switch_row_count; i++) {
        const ps3_switch_row& r = g_ps3_switch_rows[i];
        SCOPED_TRACE(r.name);
        ASSERT_NE(r.name, nullptr);
        EXPECT_GT(strlen(r.name), 0u);
        EXPECT_GT(strlen(r.fallback), 0u);
        EXPECT_GT(strlen(r.what), 0u);
        if (i > 0) {
            // Strictly less, so one comparison of neighbours proves both the order and the absence
            // of duplicates.
            EXPECT_LT(strcmp(g_ps3_switch_rows[i - 1].name, r.name), 0) << "sorted, each name once";
        }
        // The printed fallback must agree with the behaviour of the kind: a switch of this kind is
        // on when its variable is unset.
        if (r.kind == PS3_KIND_DEFAULT_ON) {
            EXPECT_STREQ(r.fallback, "on");
        }
        if (r.kind == PS3_KIND_PRESENT) {
            EXPECT_STREQ(r.fallback, "off");
        }
        // Compares addresses, not contents: the lookup has to return this very row, for the first
        // and last rows too.
        EXPECT_EQ(ps3_switch_row_find(r.name), &r);
    }
    EXPECT_EQ(ps3_switch_row_find("KESTRUNE_T_NOT_A_SWITCH"), nullptr);
    EXPECT_EQ(ps3_switch_row_find(""), nullptr);
}

TEST(SwitchTable, ScannerFindsHelperNamesAndRawReads) {
    const std::string code = R"code(
        static const char* const k_probe_switches[] = {"LIST_A", "LIST_B"};
        const char* const not_a_list[] = {"NOT_LISTED"};
        bool a = PS3_SWITCH("SW_A") || PS3_SWITCH_MODE ( "SW_B", PS3_SWITCH_DEFAULT_ON);
        bool c = ps3_switch_on(&s_sw[f(1, 2)], "SW_C", PS3_SWITCH_NONZERO);
        uint64_t d = ps3_env_u64("NUM_D", 0) + vm_env_hex("NUM_E", 0);
        const char* e = ps3_env_text(name);  // not a literal: no name
        // PS3_SWITCH("IN_COMMENT") getenv("IN_COMMENT")
        /* ps3_env_text("IN_BLOCK") */ const char* q = "getenv(\"IN_TEXT\")";
        const char* r = getenv("RAW");
        int x = setenv("W", "1", 1) + 0xFFFF'FFFF;
        const char* t = std::getenv ("RAW2");
    )code";
    const std::string no_comments = blank(code, false);
    std::vector<std::string> names;
    for (const name_use& u : names_read(no_comments)) names.push_back(u.name);
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"LIST_A", "LIST_B", "NUM_D", "NUM_E", "SW_A", "SW_B", "SW_C"}));
    const std::string bare = blank(code, true);
    std::vector<int> lines;
    for (size_t at : raw_reads(bare)) lines.push_back(line_of(bare, at));
    EXPECT_EQ(lines, (std::vector<int>{10, 12}));
}

TEST(SwitchTable, MatchesTheNamesTheCodeReads) {
    const std::vector<source_file> files = source_files();
    ASSERT_FALSE(files.empty()) << "no sources under " << kt::source_dir();
    std::map<std::string, std::string> read;  // name -> first place it is read
    for (const source_file& f : files) {
        // Literals are kept, as they carry the names; a call inside a comment does not count as a
        // read.
        const std::string code = blank(f.text, false);
        for (const name_use& u : names_read(code))
            read.emplace(u.name, f.rel + ":" + std::to_string(line_of(code, u.offset)));
    }
    // The two loops check opposite directions: a name read without a row, then a row without a
    // reader. Removing the last read of a switch therefore means removing its row as well.
    for (const auto& [name, where] : read)
        if (!ps3_switch_row_find(name.c_str())) ADD_FAILURE() << name << " is read at " << where << " but has no row";
    for (uint32_t i = 0; i < g_ps3_switch_row_count; i++)
        if (!read.count(g_ps3_switch_rows[i].name))
            ADD_FAILURE() << g_ps3_switch_rows[i].name << " has a row but nothing reads it";
}

TEST(SwitchTable, NoRawEnvironmentReadsOutsideTheHelpers) {
    const std::vector<source_file> files = source_files();
    ASSERT_FALSE(files.empty());
    bool saw_home = false;
    for (const source_file& f : files) {
        // This file is exempt by its path even though its folder forbids getenv. Seeing it also
        // proves that the scan reached the runtime sources, without which finding no calls would
        // mean nothing.
        if (f.rel == k_getenv_home) {
            saw_home = true;
            continue;
        }
        if (!f.no_getenv) continue;
        const std::string code = blank(f.text, true);
        for (size_t at : raw_reads(code))
            ADD_FAILURE() << f.rel << ":" << line_of(code, at) << " reads the environment; use switches.h";
    }
    EXPECT_TRUE(saw_home) << k_getenv_home << " not found: the scan misses the runtime";
}

TEST(SwitchTable, TextHelperReadsAtEachCall) {
    // The same name is changed between reads to show that nothing is cached, unlike ps3_switch_on.
    // Null unsets the variable, which reads as null; an empty value reads as an empty string.
    kt::set_switch("KESTRUNE_T_TEXT", nullptr);
    EXPECT_EQ(ps3_env_text("KESTRUNE_T_TEXT"), nullptr);
    kt::set_switch("KESTRUNE_T_TEXT", "");
    ASSERT_NE(ps3_env_text("KESTRUNE_T_TEXT"), nullptr) << "an empty value is set";
    EXPECT_STREQ(ps3_env_text("KESTRUNE_T_TEXT"), "");
    kt::set_switch("KESTRUNE_T_TEXT", "fail");
    EXPECT_STREQ(ps3_env_text("KESTRUNE_T_TEXT"), "fail");
}

// A numeric setting that is not wholly a number is refused for the default,
// said once per variable however often it is read; good values, trailing
// blanks and unset or empty values are taken silently.
TEST(SwitchValues, MalformedNumbersAreRefusedWithOneLinePerVariable) {
    // The default passed to each read is 7, so a `got` of 7 means the value was not used. "010"
    // read as decimal gives 10, not the octal 8, and "-1" is refused by the unsigned reader while
    // "-5" passes the decimal one.
    struct {
        const char* value;
        int base;  // 0: ps3_env_u64, 10: vm_env_dec, 16: vm_env_hex
        int64_t got;
        const char* line;  // null: silent
    } cases[] = {
        {"0x10 ", 0, 16, nullptr},
        {"", 0, 7, nullptr},
        {"zz", 0, 7, "is not a number; the default is used"},
        {"12abc", 0, 7, "is not a number; the default is used"},
        {"-1", 0, 7, "is not a number; the default is used"},
        {"99999999999999999999999", 0, 7, "is not a number; the default is used"},
        {"0x20", 16, 0x20, nullptr},
        {"BEEF", 16, 0xBEEF, nullptr},
        {"xyz", 16, 7, "is not a hex number; the default is used"},
        {"010", 10, 10, nullptr},
        {"-5", 10, -5, nullptr},
        {"5s", 10, 7, "is not a decimal number; the default is used"},
    };
    int i = 0;
    for (auto& c : cases) {
        // A fresh name for each case, because the report is given once per variable: a shared name
        // would silence every malformed case after the first.
        std::string name = "KESTRUNE_T_NUMBER_" + std::to_string(i++);
        kt::set_switch(name.c_str(), c.value);
        kt::StdCapture err(2);
        // The second read must return the same value and add no second line to the captured text.
        for (int read = 0; read < 2; read++) {
            int64_t got = c.base == 0    ? (int64_t)ps3_env_u64(name.c_str(), 7)
                          : c.base == 16 ? (int64_t)vm_env_hex(name.c_str(), 7)
                                         : vm_env_dec(name.c_str(), 7);
            EXPECT_EQ(got, c.got) << c.value;
        }
        // The whole captured text is compared, so any extra output fails too. The third case
        // expects: [switch] KESTRUNE_T_NUMBER_2='zz' is not a number; the default is used.
        std::string want = c.line ? "[switch] " + name + "='" + c.value + "' " + c.line + "\n" : "";
        EXPECT_EQ(err.take(), want) << c.value;
        kt::set_switch(name.c_str(), nullptr);
    }
}
