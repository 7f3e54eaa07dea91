// The application's folders after the XDG variables, and the host's
// preferred languages.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "kit.h"
#include "platform/host_folders.h"
#include "platform/host_language.h"

namespace {

std::string folder(host_folder which, bool create = false) {
    char buf[4096];
    return host_folder_path(which, create, buf, sizeof buf) ? buf : "<none>";
}

TEST(Folders, FollowTheXdgVariablesAndTheDataFolder) {
    // Each row is a complete environment plus the data folder setting. The data folder replaces
    // the documents folder only: support stays under XDG_DATA_HOME, and documents then need
    // neither the XDG variables nor HOME. Without HOME and without a variable there is no path at
    // all.
    struct {
        const char* data_home;
        const char* cache_home;
        const char* config_home;
        const char* home;
        const char* data;  // --data
        host_folder which;
        std::string want;
    } cases[] = {
        {"/x/data", "/x/cache", "/x/config", "/h", nullptr, HOST_FOLDER_DOCUMENTS, "/x/data/kestrune/documents"},
        {"/x/data", "/x/cache", "/x/config", "/h", "/games/run", HOST_FOLDER_DOCUMENTS, "/games/run"},
        {"/x/data", "/x/cache", "/x/config", "/h", "/games/run", HOST_FOLDER_SUPPORT, "/x/data/kestrune/support"},
        {"/x/data", "/x/cache", "/x/config", "/h", nullptr, HOST_FOLDER_CACHES, "/x/cache/kestrune"},
        {"/x/data", "/x/cache", "/x/config", "/h", nullptr, HOST_FOLDER_CONFIG, "/x/config/kestrune"},
        // Unset, empty or relative: the default under HOME.
        {nullptr, nullptr, nullptr, "/h", nullptr, HOST_FOLDER_DOCUMENTS, "/h/.local/share/kestrune/documents"},
        {"", "", "", "/h", nullptr, HOST_FOLDER_SUPPORT, "/h/.local/share/kestrune/support"},
        {"rel", "rel", "rel", "/h", nullptr, HOST_FOLDER_CACHES, "/h/.cache/kestrune"},
        {nullptr, nullptr, nullptr, "/h", nullptr, HOST_FOLDER_CONFIG, "/h/.config/kestrune"},
        {nullptr, nullptr, nullptr, nullptr, nullptr, HOST_FOLDER_CONFIG, "<none>"},
        {nullptr, nullptr, nullptr, nullptr, "/games/run", HOST_FOLDER_DOCUMENTS, "/games/run"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.want);
        // Every row sets all four variables, null ones included, so neither the host's environment
        // nor the row before can affect the result.
        kt::set_switch("XDG_DATA_HOME", c.data_home);
        kt::set_switch("XDG_CACHE_HOME", c.cache_home);
        kt::set_switch("XDG_CONFIG_HOME", c.config_home);
        kt::set_switch("HOME", c.home);
        host_folders_set_data(c.data);
        EXPECT_EQ(folder(c.which), c.want);
    }
    // The data folder is state of the process. Left set, it would override the XDG path that the
    // next test expects for documents.
    host_folders_set_data(nullptr);
}

TEST(Folders, CreatesMissingFoldersAndRefusesWhatDoesNotFit) {
    kt::TempDir tmp;
    // Neither "deep" nor "er" exists yet, so the call has to make the whole chain of parents and
    // not just the last folder.
    kt::set_switch("XDG_DATA_HOME", (tmp.path() + "/deep/er").c_str());
    const std::string docs = folder(HOST_FOLDER_DOCUMENTS, true);
    ASSERT_EQ(docs, tmp.path() + "/deep/er/kestrune/documents");
    struct stat st;
    ASSERT_EQ(stat(docs.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    // The new folder is open to its owner alone.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    char small[8];
    // Seven characters and the terminator cannot hold the path. The call must fail and leave an
    // empty string, not a cut path that a caller might use.
    EXPECT_FALSE(host_folder_path(HOST_FOLDER_DOCUMENTS, false, small, sizeof small));
    EXPECT_STREQ(small, "");
    // A file where a folder should be: nothing to make.
    const std::string blocked = tmp.path() + "/file";
    // One check covers both calls: if creat fails it returns -1, and close(-1) fails too.
    ASSERT_EQ(close(creat(blocked.c_str(), 0600)), 0);
    kt::set_switch("XDG_CACHE_HOME", blocked.c_str());
    // The caches folder would be "file/kestrune", which cannot be made below a regular file.
    EXPECT_EQ(folder(HOST_FOLDER_CACHES, true), "<none>");
}

TEST(Folders, ResourcesLieBesideTheExecutable) {
    char exe[4096];
    // readlink adds no terminator, so the string below is built from the returned length.
    const ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    ASSERT_GT(n, 0);
    std::string dir(exe, (size_t)n);
    // Cuts at the last slash: "/b/run_tests" becomes "/b".
    dir = dir.substr(0, dir.rfind('/'));
    EXPECT_EQ(folder(HOST_FOLDER_RESOURCES), dir + "/resources");
}

TEST(Languages, FromLanguageElseTheFirstLocaleSet) {
    // LANGUAGE is a colon-separated list that wins over the locale variables; empty entries are
    // dropped and an empty value counts as unset. After it come LC_ALL, LC_MESSAGES and LANG,
    // where the first non-empty one decides and loses its encoding and modifier:
    // "de_DE.UTF-8@euro" gives "de_DE". C and POSIX give no language and do not pass the choice
    // on. The last row has ten entries and keeps eight.
    struct {
        const char* language;
        const char* lc_all;
        const char* lc_messages;
        const char* lang;
        std::vector<std::string> want;
    } cases[] = {
        {"pt_BR:pt:en", "de_DE.UTF-8", nullptr, nullptr, {"pt_BR", "pt", "en"}},
        {"it", nullptr, nullptr, "fr_FR", {"it"}},
        {"::sv_SE::", nullptr, nullptr, nullptr, {"sv_SE"}},
        {"", nullptr, nullptr, "es_MX.UTF-8", {"es_MX"}},
        {nullptr, "de_DE.UTF-8@euro", "fr_FR", "it_IT", {"de_DE"}},
        {nullptr, nullptr, "fr_FR", "it_IT", {"fr_FR"}},
        {nullptr, "", "", "nl_NL", {"nl_NL"}},
        {nullptr, "C", nullptr, "it_IT", {}},  // the first set decides
        {nullptr, nullptr, "POSIX", nullptr, {}},
        {nullptr, nullptr, nullptr, "C.UTF-8", {}},
        {nullptr, nullptr, nullptr, nullptr, {}},
        {"a:b:c:d:e:f:g:h:i:j", nullptr, nullptr, nullptr, {"a", "b", "c", "d", "e", "f", "g", "h"}},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.language ? c.language : c.lc_all ? c.lc_all : c.lang ? c.lang : "none");
        kt::set_switch("LANGUAGE", c.language);
        kt::set_switch("LC_ALL", c.lc_all);
        kt::set_switch("LC_MESSAGES", c.lc_messages);
        kt::set_switch("LANG", c.lang);
        host_languages got;
        host_preferred_languages(&got);
        std::vector<std::string> names(got.names, got.names + got.count);
        EXPECT_EQ(names, c.want);
        // Four bytes hold three characters and the terminator, so "pt_BR" comes back as "pt_". The
        // initial "x" shows that the buffer is emptied when there is no language.
        char first[4] = "x";
        EXPECT_EQ(host_preferred_language(first, sizeof first), !c.want.empty());
        EXPECT_EQ(std::string(first), c.want.empty() ? "" : c.want[0].substr(0, 3)) << "cut to fit";
    }
}

}  // namespace
