// Save folders for the save-data tests: saves with a PARAM.SFO, stubs, plain
// files and pinned modification times, under a temporary save root that
// PS3_SAVEDATA_ROOT names (set before the library first looks at it).
#pragma once

#include <fcntl.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fixtures.h"
#include "kit.h"
#include "runtime/hle/sysutil/param_sfo.h"
#include "text.h"

namespace kt {

class SaveRoot {
public:
    SaveRoot() : root_(dir_.path() + "/savedata") {
        mkdir(root_.c_str(), 0755);
        set_switch("PS3_SAVEDATA_ROOT", root_.c_str());
        set_switch("PS3_GAMEDATA_ROOT", nullptr);
        set_switch("PS3_SAVEDATA_HIDE_LOAD", nullptr);
    }
    const std::string& root() const { return root_; }
    // The temporary folder that holds the root: the root's parent.
    const std::string& parent() const { return dir_.path(); }
    std::string path(const std::string& name) const { return root_ + "/" + name; }

    // A save: the folder with a PARAM.SFO of this subtitle (and title).
    std::string save(const std::string& name, const std::string& subtitle = "", const std::string& title = "") const {
        const std::string p = path(name);
        mkdir(p.c_str(), 0755);
        ps3_save_params sp{};
        snprintf(sp.title, sizeof sp.title, "%s", title.c_str());
        snprintf(sp.subtitle, sizeof sp.subtitle, "%s", subtitle.c_str());
        EXPECT_TRUE(write_param_sfo(p.c_str(), &sp));
        return p;
    }
    // A save whose game files were written: PARAM.SFO and one more file.
    std::string full(const std::string& name) const {
        const std::string p = save(name);
        write_file(p + "/DATA.BIN", "data");
        return p;
    }
    // A stub: PARAM.SFO and PARAM.PFD only.
    std::string stub(const std::string& name) const {
        const std::string p = save(name);
        write_file(p + "/PARAM.PFD", "");
        return p;
    }
    // Pins the folder's modification time (seconds since 1970).
    static void set_mtime(const std::string& p, int64_t seconds) {
        struct timespec ts[2];
        ts[0].tv_sec = ts[1].tv_sec = (time_t)seconds;
        ts[0].tv_nsec = ts[1].tv_nsec = 0;
        EXPECT_EQ(utimensat(AT_FDCWD, p.c_str(), ts, 0), 0);
    }
    static bool exists(const std::string& p) {
        struct stat st;
        return lstat(p.c_str(), &st) == 0;
    }

private:
    TempDir dir_;
    std::string root_;
};

// Runs the independent Python reader of PARAM.SFO on a file: its
// KEY=value lines.
inline std::string sfo_python_read(const std::string& file) {
    return command_output("python3 " + source_dir() + "/tests/kit/sfo_read.py '" + file + "'");
}

}  // namespace kt
