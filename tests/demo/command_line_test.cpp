// The command line of the built `kestrune`, run as a process: each case's
// exit status and what lands on standard output and standard error, and
// that a refused command line leaves nothing on disk.
#include <filesystem>
#include <fstream>
#include <string>

#include "demo_run.h"
#include "child.h"

namespace {

using namespace demo;

// Unlike run_output, which merges both streams, this lets a test tell which one a message went to.
struct streams {
    int status = -1;
    std::string out, err;
};

// `kestrune ARGS` with HOME and the XDG folders in `home`, its standard
// streams kept apart.
streams run_apart(const std::string& home, const std::string& args) {
    // The capture files sit beside the home folder, not in it, since the callers check afterwards
    // that the home is still empty.
    const std::string out = home + ".out", err = home + ".err";
    // run() appends its own 2>&1. The parentheses confine that to the subshell; without them it
    // would come after 2>err and send standard error into the .out file. `args` is pasted in
    // unquoted, so the shell splits it at spaces.
    const run_output r = run("(env -u XDG_DATA_HOME -u XDG_CONFIG_HOME -u XDG_CACHE_HOME HOME=" + home + " " +
                             KT_KESTRUNE + " " + args + " >" + out + " 2>" + err + ")");
    streams s{r.status, kt::file_text(out), kt::file_text(err)};
    // temp_folder removes only the home itself, so these two siblings have to be removed here.
    std::filesystem::remove(out);
    std::filesystem::remove(err);
    return s;
}

// With the error_code overload a folder that is gone or unreadable gives false instead of
// throwing, so it fails the check as a non-empty one would.
bool empty_folder(const std::string& path) {
    std::error_code ec;
    return std::filesystem::is_empty(path, ec) && !ec;
}

// Spelled as the help text lists them, with the name of the value an option takes.
const char* const k_options[] = {"--data DIR", "--game PATH", "--force",   "--console", "--quiet",
                                 "--settings", "--set KEY=VALUE", "--share-log FILE", "--probe", "--headless", "-h, --help", "--version"};

TEST(CommandLine, EachLineGivesItsStatusAndStreams) {
    // What the two streams must hold. In the table a malformed command line exits with 2 and shows
    // the usage, while a well-formed one whose --data folder cannot be used exits with 1 and
    // prints its reason alone.
    enum expect { USAGE_OUT, VERSION, USAGE_ERROR, PLAIN_ERROR };
    const struct {
        const char* args;
        int status;
        expect what;
        const char* reason;  // the first line of standard error
    } cases[] = {
        {"--help", 0, USAGE_OUT, ""},
        {"-h", 0, USAGE_OUT, ""},
        {"--version", 0, VERSION, ""},
        {"-x", 2, USAGE_ERROR, "kestrune: unknown option -x"},
        {"--bogus", 2, USAGE_ERROR, "kestrune: unknown option --bogus"},
        {"extra", 2, USAGE_ERROR, "kestrune: unexpected argument 'extra'"},
        {"--console extra more", 2, USAGE_ERROR, "kestrune: unexpected argument 'extra'"},
        {"--game /a --game /b", 2, USAGE_ERROR, "kestrune: --game is given twice"},
        {"--console --console", 2, USAGE_ERROR, "kestrune: --console is given twice"},
        {"--headless=yes", 2, USAGE_ERROR, "kestrune: --headless takes no value"},
        {"--data", 2, USAGE_ERROR, "kestrune: --data needs its DIR"},
        {"--game=", 2, USAGE_ERROR, "kestrune: --game needs its PATH, not an empty one"},
        {"--set", 2, USAGE_ERROR, "kestrune: --set needs its KEY=VALUE"},
        {"--help=yes", 2, USAGE_ERROR, "kestrune: --help takes no value"},
        {"--force", 2, USAGE_ERROR, "kestrune: --force goes with --game"},
        {"--console --quiet", 2, USAGE_ERROR, "kestrune: --console and --quiet exclude each other"},
        {"--data /nonexistent/kestrune-docs", 1, PLAIN_ERROR,
         "kestrune: the --data folder /nonexistent/kestrune-docs does not exist"},
        {"--data=/etc/hostname", 1, PLAIN_ERROR, "kestrune: the --data folder /etc/hostname is not a folder"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args);
        // A new home for each case, removed at the end of the iteration, so nothing one case
        // leaves can affect the next.
        temp_folder home("kestrune-cli-home");
        const streams s = run_apart(home.path, c.args);
        EXPECT_EQ(s.status, c.status) << s.out << s.err;
        EXPECT_TRUE(empty_folder(home.path)) << "a command line that only answers makes nothing";
        switch (c.what) {
            case USAGE_OUT:
                EXPECT_EQ(s.err, "");
                // rfind with position 0 finds a match only at the very start, so this is a prefix
                // test.
                EXPECT_EQ(s.out.rfind("usage: kestrune [--data DIR] [options]", 0), 0u) << s.out;
                // The two spaces before and the one after pin the whole entry: "  --force " would
                // not match a longer option name.
                for (const char* o : k_options) EXPECT_NE(s.out.find("  " + std::string(o) + " "), std::string::npos) << o;
                // The variables, file names and default folders the help has to mention; whatever
                // precedes the last two paths is left unchecked.
                for (const char* where : {"PS3_VFS_ROOT", "PS3_SAVEDATA_PICKER_TIMEOUT", "TelvoroMetal.log",
                                          "dev_hdd0/home/00000001/savedata",
                                          "/.config/kestrune/preferences.json", "/.local/share/kestrune/documents"})
                    EXPECT_NE(s.out.find(where), std::string::npos) << where;
                break;
            case VERSION:
                EXPECT_EQ(s.err, "");
                EXPECT_EQ(s.out, "kestrune 1.0 (build 1, kestrune linux): Telvoro Vandrell KXPA41862\n");
                break;
            case USAGE_ERROR:
                EXPECT_EQ(s.out, "");
                // The reason comes first, then a blank line, then the usage; the usage text beyond
                // its opening is not compared here.
                EXPECT_EQ(s.err.rfind(std::string(c.reason) + "\n\nusage: kestrune ", 0), 0u) << s.err;
                break;
            case PLAIN_ERROR:
                EXPECT_EQ(s.out, "");
                // The whole stream is compared, so a usage text after the reason would fail.
                EXPECT_EQ(s.err, std::string(c.reason) + "\n");
                break;
        }
    }
}

// Share Log from the command line: the Documents log copied where asked,
// with a line saying where; without a log, an error and nothing made.
TEST(CommandLine, ShareLogCopiesTheLogOfTheDataFolder) {
    // The three runs share these folders and their order matters: the first needs a data folder
    // without a log, the later two the log written in between.
    temp_folder home("kestrune-cli-home"), data("kestrune-cli-data");
    const std::string log = data.path + "/TelvoroMetal.log", copy = home.path + "/shared.log";
    streams s = run_apart(home.path, "--data " + data.path + " --share-log " + copy);
    EXPECT_EQ(s.status, 1);
    EXPECT_EQ(s.out, "");
    EXPECT_EQ(s.err, "kestrune: the log was not shared: there is no log at " + log +
                         " (a run without --console writes it)\n");
    // A failed share must not leave an empty or partial copy behind.
    EXPECT_FALSE(std::filesystem::exists(copy));

    // The temporary stream closes at the end of this statement, so the text is on disk before the
    // next process starts. It is 17 bytes long, newline included, the count the message below must
    // give.
    std::ofstream(log) << "[launcher] a run\n";
    s = run_apart(home.path, "--data " + data.path + " --share-log " + copy);
    EXPECT_EQ(s.status, 0) << s.err;
    EXPECT_EQ(s.err, "");
    EXPECT_EQ(s.out, "kestrune: " + log + " (17 bytes) copied to " + copy + "\n");
    EXPECT_EQ(kt::file_text(copy), "[launcher] a run\n");
    // With "-" as the destination the log itself goes to standard output, without the "copied to"
    // line.
    s = run_apart(home.path, "--data " + data.path + " --share-log -");
    EXPECT_EQ(s.status, 0) << s.err;
    EXPECT_EQ(s.out, "[launcher] a run\n");
    // Checked after both shares, so neither the copy to a file nor the one to standard output may
    // have added to the log.
    EXPECT_EQ(kt::file_text(log), "[launcher] a run\n") << "sharing writes nothing to the log";
}

}  // namespace
