// Save folders for the save-data tests: saves with a PARAM.SFO, stubs, plain
// files and pinned modification times, under a temporary save root that
// PS3_SAVEDATA_ROOT names. The library reads the root once per process, so
// every test of the process has the same root, emptied for each.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "fixtures.h"
#include "guest_callback.h"
#include "kit.h"
#include "runtime/hle/sysutil/param_sfo.h"
#include "runtime/lv2/lv2_syscalls.h"
#include "text.h"

namespace kt {

class SaveRoot {
public:
    SaveRoot() : root_(parent() + "/savedata") {
        empty_parent();
        mkdir(root_.c_str(), 0755);
        set_switch("PS3_SAVEDATA_ROOT", root_.c_str());
        set_switch("PS3_GAMEDATA_ROOT", nullptr);
        set_switch("PS3_SAVEDATA_HIDE_LOAD", nullptr);
    }
    ~SaveRoot() { empty_parent(); }
    SaveRoot(const SaveRoot&) = delete;
    SaveRoot& operator=(const SaveRoot&) = delete;
    const std::string& root() const { return root_; }
    // The temporary folder that holds the root: the root's parent.
    static const std::string& parent() {
        static TempDir dir;
        return dir.path();
    }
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
    static void empty_parent() {
        std::error_code ec;
        for (const auto& e : std::filesystem::directory_iterator(parent(), ec)) std::filesystem::remove_all(e.path(), ec);
    }
    std::string root_;
};

// Runs the independent Python reader of PARAM.SFO on a file: its
// KEY=value lines.
inline std::string sfo_python_read(const std::string& file) {
    return command_output("python3 " + source_dir() + "/tests/kit/sfo_read.py '" + file + "'");
}

// The game's side of a transaction: its set-buffer and save parameters in
// guest memory, and scripted status and file callbacks that record what
// they were handed.
class SaveGame {
public:
    static constexpr uint32_t SETBUF = 0x0A100000;  // dirListMax, fileListMax, ..., bufSize at 32, buf at 36
    static constexpr uint32_t PARAMS = 0x0A101000;  // the 1,552-byte parameter record
    static constexpr uint32_t NAMES = 0x0A102000;   // file names, 64 bytes each
    static constexpr uint32_t BUF = 0x0A110000;     // data buffers

    // One answer of funcFile: the operation it sets, or a result.
    struct Step {
        uint32_t op = 0, type = 1;
        std::string name;
        uint32_t off = 0, size = 0, buf_size = 0, buf = BUF;
        std::string data;       // put in the buffer before the callback answers
        int32_t result = 0;     // cbResult.result of this call
        uint32_t name_ea = 0;   // given: used instead of `name`
    };

    // What funcStat was shown.
    struct Seen {
        uint32_t free_kb = 0, is_new = 0, files = 0, listed = 0, list_ea = 0, get = 0, set = 0;
        uint64_t atime = 0, mtime = 0, ctime = 0;
        std::string dir;
        std::string params;  // the 1,552 bytes at offset 64
    };

    GuestCallback stat{0x0A3F0000, 0x00013F00};
    GuestCallback file{0x0A3F0010, 0x00013F10};
    int32_t stat_result = 0;
    uint32_t stat_params = 0;       // what funcStat puts in statSet: the new parameters
    std::vector<Step> steps;        // after the last, funcFile answers 1
    bool always_zero = false;       // funcFile answers 0 with `steps[0]` forever
    Seen seen;
    std::vector<uint32_t> prev;     // fileGet's previous result at each funcFile call
    std::vector<uint32_t> user;     // cbResult's user data at each call, both callbacks

    SaveGame() {
        lv2_install_core_hooks();  // the callback stacks of guest calls
        vm_fill_guest(SETBUF, 0, 0x1000);
        set_buf(0);
        stat.on_call = [this](const GuestCallback::args& a) {
            const uint32_t cb = (uint32_t)a[0], get = (uint32_t)a[1], set = (uint32_t)a[2];
            user.push_back(peek32(cb + 16));
            seen.get = get;
            seen.set = set;
            seen.free_kb = peek32(get);
            seen.is_new = peek32(get + 4);
            seen.atime = peek64(get + 8);
            seen.mtime = peek64(get + 16);
            seen.ctime = peek64(get + 24);
            seen.dir = peek_bytes(get + 32, 32).c_str();
            seen.params = peek_bytes(get + 64, 1552);
            seen.files = peek32(get + 1628);
            seen.listed = peek32(get + 1632);
            seen.list_ea = peek32(get + 1636);
            poke32(cb, (uint32_t)stat_result);
            poke32(cb + 16, peek32(cb + 16) + 1);  // the game may change its user data
            poke32(set, stat_params);
            return 0;
        };
        file.on_call = [this](const GuestCallback::args& a) {
            const uint32_t cb = (uint32_t)a[0], get = (uint32_t)a[1], set = (uint32_t)a[2];
            user.push_back(peek32(cb + 16));
            const size_t i = prev.size();
            prev.push_back(peek32(get));
            if (!always_zero && i >= steps.size()) {
                poke32(cb, 1);
                return 0;
            }
            const Step& s = steps[always_zero ? 0 : i];
            poke32(cb, (uint32_t)s.result);
            poke32(set, s.op);
            poke32(set + 8, s.type);
            uint32_t name_ea = s.name_ea;
            if (!name_ea && !s.name.empty()) {
                name_ea = NAMES + (uint32_t)(i % 32) * 64;
                poke_bytes(name_ea, s.name.c_str(), s.name.size() + 1);
            }
            if (!s.data.empty()) poke_bytes(s.buf, s.data.data(), s.data.size());
            poke32(set + 28, name_ea);
            poke32(set + 32, s.off);
            poke32(set + 36, s.size);
            poke32(set + 40, s.buf_size);
            poke32(set + 44, s.buf);
            return 0;
        };
    }

    void set_buf(uint32_t file_list_max, uint32_t dir_list_max = 0, uint32_t buf_size = 0, uint32_t buf = 0) {
        poke32(SETBUF, dir_list_max);
        poke32(SETBUF + 4, file_list_max);
        poke32(SETBUF + 32, buf_size);
        poke32(SETBUF + 36, buf);
    }

    // The game's new save parameters, named by statSet from now on.
    void params(const std::string& title, const std::string& subtitle, const std::string& detail,
                uint32_t attribute, const std::string& list = "") {
        vm_fill_guest(PARAMS, 0, 1552);
        poke_bytes(PARAMS, title.c_str(), title.size() + 1);
        poke_bytes(PARAMS + 128, subtitle.c_str(), subtitle.size() + 1);
        poke_bytes(PARAMS + 256, detail.c_str(), detail.size() + 1);
        poke32(PARAMS + 1280, attribute);
        poke_bytes(PARAMS + 1288, list.c_str(), list.size() + 1);
        stat_params = PARAMS;
    }

    static Step write(const std::string& name, const std::string& bytes, uint32_t type = 1, uint32_t op = 1,
                      uint32_t off = 0) {
        Step s;
        s.data = bytes;
        s.op = op;
        s.type = type;
        s.name = name;
        s.off = off;
        s.size = s.buf_size = (uint32_t)bytes.size();
        return s;
    }
    static Step read(const std::string& name, uint32_t size, uint32_t buf_size, uint32_t type = 1) {
        Step s;
        s.op = 0;
        s.type = type;
        s.name = name;
        s.size = size;
        s.buf_size = buf_size;
        return s;
    }
};

}  // namespace kt
