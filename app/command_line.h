// The command line of `kestrune`: one table row per option, read before
// anything touches the disk, and the usage text the same table prints.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

// What the options asked for.
struct command_line {
    bool help = false;
    bool version = false;
    bool console = false;  // everything to the terminal, no log file
    bool quiet = false;    // the terminal gets errors only
    bool settings = false;
    bool probe = false;
    bool headless = false;  // no window even where a display is
    bool force = false;    // run an executable whose code is not the translated one
    const char* data = nullptr;
    const char* game = nullptr;
    const char* share_log = nullptr;  // where Share Log copies the log
    std::vector<const char*> sets;
};

// One option: its name ("--data"), a short form or null, the name of its
// value (null when it takes none), whether it may be given more than once,
// its line of help and what it sets.
struct command_line_option {
    const char* name;
    const char* short_name;
    const char* value;
    bool repeatable;
    const char* help;
    void (*take)(command_line* out, const char* value);
};

extern const command_line_option g_command_line_options[];
extern const int g_command_line_option_count;

// Reads argv[1..argc). False, with the reason in *error, for an unknown
// option, an argument that is no option, an option given twice that may
// not be, an option without its value (or a value given to one that takes
// none), and options that exclude each other. Values are `--name VALUE` or
// `--name=VALUE`; pointers are into argv.
bool command_line_read(int argc, char** argv, command_line* out, std::string* error);

// The usage: the synopsis, one line per option, the environment settings
// that matter most and where the log, the preferences and the saves live.
void command_line_usage(FILE* out);
