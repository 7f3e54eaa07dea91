/*
 * Turns argv into a command_line by way of one option table, and prints the usage from the same
 * table. command_line_read resolves an argument to a table row with find_option, settles where its
 * value comes from, and lets the row's take function store it. Rules that concern two options at
 * once wait until the whole line is read, so the order of options does not matter. Nothing is
 * opened or run here: a failure comes back as false with a sentence the caller can print.
 */
#include "app/command_line.h"

#include <cstring>

#include "platform/host_folders.h"

// A new option needs a row here and a field in command_line for its take function to set; parser
// and usage both walk the table. The lambdas capture nothing, which is what lets them convert to
// the plain function pointer in take. Rows without a value name can ignore v, since the parser has
// refused a value for them by then.
const command_line_option g_command_line_options[] = {
    {"--data", nullptr, "DIR", false, "the Documents folder: romfs.img or game/PS3_GAME, the log, the saves",
     [](command_line* o, const char* v) { o->data = v; }},
    {"--game", nullptr, "PATH", false, "developer mode: run this executable, without the identity check",
     [](command_line* o, const char* v) { o->game = v; }},
    {"--force", nullptr, nullptr, false, "with --game: run an executable whose code this build did not translate",
     [](command_line* o, const char*) { o->force = true; }},
    {"--console", nullptr, nullptr, false, "every line to the terminal, no diagnostic log",
     [](command_line* o, const char*) { o->console = true; }},
    {"--quiet", nullptr, nullptr, false, "only errors on the terminal (the log keeps everything)",
     [](command_line* o, const char*) { o->quiet = true; }},
    {"--settings", nullptr, nullptr, false, "print the settings card and exit",
     [](command_line* o, const char*) { o->settings = true; }},
    {"--set", nullptr, "KEY=VALUE", true, "change one setting (sharpen=40, sixaxisMode=rstick) and exit",
     [](command_line* o, const char* v) { o->sets.push_back(v); }},
    {"--share-log", nullptr, "FILE", false, "Share Log: copy the diagnostic log to FILE (a folder, or - for the terminal)",
     [](command_line* o, const char* v) { o->share_log = v; }},
    {"--probe", nullptr, nullptr, false, "the Metal probe (Test Metal): exit 0 when the pixel came back",
     [](command_line* o, const char*) { o->probe = true; }},
    {"--headless", nullptr, nullptr, false, "no window, even where a display is",
     [](command_line* o, const char*) { o->headless = true; }},
    {"--help", "-h", nullptr, false, "this text", [](command_line* o, const char*) { o->help = true; }},
    {"--version", nullptr, nullptr, false, "the name, version and build",
     [](command_line* o, const char*) { o->version = true; }},
};
// The header declares the array without its size, so code outside cannot use sizeof on it and
// needs this count.
const int g_command_line_option_count = (int)(sizeof g_command_line_options / sizeof g_command_line_options[0]);

namespace {

const command_line_option* find_option(const char* arg, const char** inline_value) {
    *inline_value = nullptr;
    for (const command_line_option& o : g_command_line_options) {
        if (o.short_name && strcmp(arg, o.short_name) == 0) return &o;
        // The character after the matched name decides, so row order is free although --set is a
        // prefix of --settings. With "--settings", the --set row finds 't' at index 5 and is
        // passed over; with "--set=sharpen=40" it finds '=' there, and the value is all that
        // follows, "sharpen=40". A short form has to match whole.
        const size_t n = strlen(o.name);
        if (strncmp(arg, o.name, n) != 0) continue;
        if (arg[n] == '\0') return &o;
        if (arg[n] == '=') {
            *inline_value = arg + n + 1;
            return &o;
        }
    }
    return nullptr;
}

}  // namespace

bool command_line_read(int argc, char** argv, command_line* out, std::string* error) {
    *out = command_line{};
    std::vector<const command_line_option*> seen;
    auto fail = [&](const std::string& why) {
        if (error) *error = why;
        return false;
    };
    for (int i = 1; i < argc; i++) {
        const char* arg = argv[i];
        const char* value = nullptr;
        const command_line_option* o = arg[0] == '-' ? find_option(arg, &value) : nullptr;
        if (!o) return fail(arg[0] == '-' ? std::string("unknown option ") + arg
                                          : std::string("unexpected argument '") + arg + "'");
        // Rows are compared by address, so "-h --help" counts as the same option given twice.
        for (const command_line_option* s : seen)
            if (s == o && !o->repeatable) return fail(std::string(o->name) + " is given twice");
        seen.push_back(o);
        // Without an inline value the next argument is taken whatever it begins with, which is how
        // "--share-log -" gets its dash. Advancing i keeps the loop from reading it as an option.
        if (o->value && !value) {
            if (i + 1 >= argc) return fail(std::string(o->name) + " needs its " + o->value);
            value = argv[++i];
        } else if (!o->value && value) {
            return fail(std::string(o->name) + " takes no value");
        }
        // Catches both "--data=" and an empty argument after --data.
        if (o->value && !*value) return fail(std::string(o->name) + " needs its " + o->value + ", not an empty one");
        o->take(out, value);
    }
    if (out->console && out->quiet) return fail("--console and --quiet exclude each other");
    if (out->force && !out->game) return fail("--force goes with --game");
    return true;
}

void command_line_usage(FILE* out) {
    fprintf(out,
            "usage: kestrune [--data DIR] [options]       the launcher: finds the game and plays it\n"
            "       kestrune --game PATH [options]        developer mode: runs one executable\n"
            "\noptions:\n");
    for (const command_line_option& o : g_command_line_options) {
        // Four spaces stand in for "-h, ", so the long names line up.
        std::string form = o.short_name ? std::string(o.short_name) + ", " + o.name : std::string("    ") + o.name;
        if (o.value) form += std::string(" ") + o.value;
        fprintf(out, "  %-22s %s\n", form.c_str(), o.help);
    }
    char documents[4096], config[4096];
    // When a lookup fails its buffer is not read; the text names the XDG variable form instead.
    const bool docs = host_folder_path(HOST_FOLDER_DOCUMENTS, false, documents, sizeof documents);
    const bool conf = host_folder_path(HOST_FOLDER_CONFIG, false, config, sizeof config);
    fprintf(out,
            "\nenvironment:\n"
            "  PS3_VFS_ROOT            the folder that holds the game's PS3_GAME (default: from the executable)\n"
            "  PS3_SAVEDATA_ROOT       the save folder\n"
            "  PS3_SAVEDATA_PICKER_TIMEOUT=S  the save picker answers no choice after S seconds\n"
            "  PAD_REPLAY=FILE         replay a pad recording into port 0 (PAD_RECORD=FILE records one)\n"
            "  SDL_AUDIODRIVER         the sound output (disk, with SDL_DISKAUDIOFILE=FILE, writes a file)\n"
            "  KESTRUNE_METAL_HEADLESS=1 KESTRUNE_FRAME_PNG=DIR  each presented frame as a PNG in DIR\n"
            "  PS3_NET_ONLINE=1 PSNR_SERVER=HOST:PORT  online play through a relay server\n"
            "\nfiles:\n"
            "  Documents    --data DIR, else %s\n"
            "  log          Documents/TelvoroMetal.log (the previous one: TelvoroMetal.previous.log)\n"
            "  saves        Documents/game/dev_hdd0/home/00000001/savedata\n"
            "  preferences  %s/preferences.json\n",
            docs ? documents : "$XDG_DATA_HOME/kestrune/documents", conf ? config : "$XDG_CONFIG_HOME/kestrune");
}
