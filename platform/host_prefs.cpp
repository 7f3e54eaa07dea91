// Preferences over one JSON file.
#include "platform/host_prefs.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>

#include "platform/host_folders.h"

namespace {

using json = nlohmann::json;

// Checked on the raw text before it is parsed. The reason given in parse_object spells the number
// out, so the two change together.
constexpr int k_max_depth = 64;

void report_stderr(const char* line) { fputs(line, stderr); }

std::mutex s_lock;
// Defaults live here apart from s_values, because save_locked writes s_values whole and a default
// must not end up in the file.
json s_registered = json::object();  // under s_lock
json s_values = json::object();      // under s_lock
bool s_loaded = false;               // under s_lock
// A damaged file that could not be moved aside: never written over.
bool s_damaged_in_place = false;  // under s_lock
std::string s_failure;            // under s_lock: why the last write failed
// Called with s_lock held while the file loads, so a reporter must not call back into a function
// here that takes the lock: it would deadlock.
void (*s_report)(const char* line) = report_stderr;

std::string file_path(bool create) {
    char dir[4096];
    // An empty string means there is no usable folder, and both callers that go on to open the
    // file test for it first.
    if (!host_folder_path(HOST_FOLDER_CONFIG, create, dir, sizeof dir)) return "";
    return std::string(dir) + "/preferences.json";
}

__attribute__((format(printf, 1, 2))) void report(const char* fmt, ...) {
    char line[1024];
    va_list ap;
    va_start(ap, fmt);
    // A line longer than 1023 characters is cut, still terminated.
    vsnprintf(line, sizeof line, fmt, ap);
    va_end(ap);
    s_report(line);
}

// How deeply arrays and objects nest in JSON text (strings skipped).
int nesting(const std::string& text) {
    // {"a":[1,{}]} reaches 3, while {"a":"[["} stays at 1 because brackets in strings do not
    // count. Unbalanced text is not refused here; the parser does that.
    int depth = 0, deepest = 0;
    bool in_string = false;
    for (size_t i = 0; i < text.size(); i++) {
        const char c = text[i];
        if (in_string) {
            // Steps over the escaped character, so that \" does not end the string.
            if (c == '\\') i++;
            else if (c == '"') in_string = false;
        } else if (c == '"') {
            in_string = true;
        } else if (c == '{' || c == '[') {
            deepest = std::max(deepest, ++depth);
        } else if (c == '}' || c == ']') {
            depth--;
        }
    }
    return deepest;
}

// The JSON object of `text`; false, with the reason, for anything else.
bool parse_object(const std::string& text, json* out, std::string* why) {
    if (nesting(text) > k_max_depth) {
        *why = "it nests deeper than 64 levels";
        return false;
    }
    try {
        // Parsed into a local first, so *out keeps its old value when the text throws or is not an
        // object.
        json parsed = json::parse(text);
        if (!parsed.is_object()) {
            *why = "it is not a JSON object";
            return false;
        }
        *out = std::move(parsed);
        return true;
    } catch (const json::exception& e) {
        *why = e.what();
        return false;
    }
}

// Removes the temporary files that writers ended before their rename left,
// but not those of a writer that still runs.
void remove_stale_temporaries(const std::string& path) {
    // The path needs a slash; file_path puts one before the file name.
    const size_t slash = path.rfind('/');
    const std::string dir = path.substr(0, slash), prefix = path.substr(slash + 1) + ".tmp.";
    DIR* d = opendir(dir.c_str());
    if (!d) return;
    while (const struct dirent* e = readdir(d)) {
        const std::string name = e->d_name;
        if (name.compare(0, prefix.size(), prefix) != 0) continue;
        char* end = nullptr;
        const long pid = strtol(name.c_str() + prefix.size(), &end, 10);
        // Only a name ending in a whole positive number counts as ours. Signal 0 sends nothing and
        // just tests whether the process exists. A file with our own id is a leftover too, perhaps
        // of an earlier process with the same id, since loading and saving exclude each other
        // under s_lock.
        if (!end || *end || pid <= 0 || (pid != getpid() && kill((pid_t)pid, 0) == 0)) continue;
        unlink((dir + "/" + name).c_str());
    }
    closedir(d);
}

// Moves a damaged file aside as <path>.bad-<time>, so that no write drops
// what it held; true when it went.
bool keep_aside(const std::string& path, std::string* kept) {
    char stamp[32];
    const time_t now = time(nullptr);
    struct tm tm;
    localtime_r(&now, &tm);
    strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &tm);
    // A second damaged file within the same second gets "-1", the next "-2". The name is tested
    // first because rename would silently replace a file already kept there. With all 100 names
    // taken the damaged file stays where it is.
    for (int n = 0; n < 100; n++) {
        *kept = path + ".bad-" + stamp + (n ? "-" + std::to_string(n) : "");
        if (access(kept->c_str(), F_OK) == 0) continue;
        return rename(path.c_str(), kept->c_str()) == 0;
    }
    return false;
}

void load_locked() {
    // Set before anything can return early, so a missing folder or file counts as loaded with no
    // values and is not looked for again until a reload.
    s_loaded = true;
    s_values = json::object();
    s_damaged_in_place = false;
    const std::string path = file_path(false);
    if (path.empty()) return;
    remove_stale_temporaries(path);
    std::ifstream in(path, std::ios::binary);
    if (!in) return;
    std::stringstream text;
    text << in.rdbuf();
    std::string why;
    if (parse_object(text.str(), &s_values, &why)) return;
    s_values = json::object();
    std::string kept;
    if (keep_aside(path, &kept)) {
        report("[prefs] %s is damaged (%s); kept as %s, the settings start from their defaults\n", path.c_str(),
               why.c_str(), kept.c_str());
    } else {
        s_damaged_in_place = true;
        report("[prefs] %s is damaged (%s) and cannot be moved aside (%s); the settings are not saved until it "
               "is mended or removed\n",
               path.c_str(), why.c_str(), strerror(errno));
    }
}

void ensure_loaded_locked() {
    if (!s_loaded) load_locked();
}

// Writes the whole domain to a temporary file beside the real one, then
// renames it over: a reader sees the old file or the new one.
bool save_locked() {
    // A later success does not clear s_failure, so the text means something only right after a
    // write that returned false.
    const auto fail = [](const std::string& why) {
        s_failure = why;
        return false;
    };
    // Only load_locked clears this flag, so writes go through again after a reload that finds the
    // file mended or gone.
    if (s_damaged_in_place) return fail(file_path(false) + " is damaged and was kept as it is");
    const std::string path = file_path(true);
    if (path.empty()) {
        char dir[4096];
        // Asked again without creating, to tell a folder that has a name but could not be made
        // from one that has no name at all.
        const bool named = host_folder_path(HOST_FOLDER_CONFIG, false, dir, sizeof dir);
        return fail(named ? std::string("cannot make the folder ") + dir + ": " + strerror(errno)
                          : "no folder for the preferences (HOME is not set)");
    }
    // The process id keeps two processes from writing the same temporary file, and
    // remove_stale_temporaries reads it back to find out whether the writer still runs.
    const std::string tmp = path + ".tmp." + std::to_string(getpid());
    const std::string text = s_values.dump(2) + "\n";
    const int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return fail("cannot write " + tmp + ": " + strerror(errno));
    size_t done = 0;
    // One write may take only part of the text, so it goes on from where the last one ended.
    while (done < text.size()) {
        const ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n <= 0) break;
        done += (size_t)n;
    }
    // The data is synced before the rename, so that a crash does not leave the real name on a file
    // whose contents never reached the disk. EIO stands in when a short write left no error
    // number.
    const int err = done == text.size() ? (fsync(fd) == 0 ? 0 : errno) : (errno ? errno : EIO);
    close(fd);
    if (err || rename(tmp.c_str(), path.c_str()) != 0) {
        // The reason is built before the unlink, which could change errno.
        const std::string why = std::string("cannot write ") + path + ": " + strerror(err ? err : errno);
        unlink(tmp.c_str());
        return fail(why);
    }
    return true;
}

bool fits(const json& v, host_pref_type want) {
    // Numbers pass for each other: a stored 2.5 fits an integer read, and host_prefs_integer
    // converts it. A boolean does not fit a number read, though a number fits a boolean one.
    switch (want) {
        case HOST_PREF_STRING: return v.is_string();
        case HOST_PREF_BOOL: return v.is_boolean() || v.is_number();
        case HOST_PREF_INTEGER:
        case HOST_PREF_DOUBLE: return v.is_number();
        case HOST_PREF_DICTIONARY: return v.is_object();
        default: return false;
    }
}

host_pref_type type_of(const json& v) {
    if (v.is_string()) return HOST_PREF_STRING;
    if (v.is_boolean()) return HOST_PREF_BOOL;
    // Must come before is_number, which is true for integers as well. Null and arrays fall through
    // to HOST_PREF_NONE.
    if (v.is_number_integer()) return HOST_PREF_INTEGER;
    if (v.is_number()) return HOST_PREF_DOUBLE;
    if (v.is_object()) return HOST_PREF_DICTIONARY;
    return HOST_PREF_NONE;
}

// The value a read of type `want` uses, or null. Under s_lock.
const json* pick_locked(const char* key, host_pref_type want) {
    ensure_loaded_locked();
    // The application's values go first. If the file holds "yes" for a key registered as true, a
    // boolean read skips the string and finds the default. The pointer returned leads into the
    // domain itself, so it may be used only while s_lock is held.
    for (const json* domain : {&s_values, &s_registered}) {
        auto it = domain->find(key);
        if (it != domain->end() && fits(*it, want)) return &*it;
    }
    return nullptr;
}

void register_value(const char* key, json value) {
    std::lock_guard<std::mutex> lk(s_lock);
    // Neither loads nor saves the file, so defaults can be registered before the first read.
    s_registered[key] = std::move(value);
}

bool set_value(const char* key, json value) {
    std::lock_guard<std::mutex> lk(s_lock);
    // Loading has to come first: otherwise the save would replace the file with this one key, and
    // the other stored values would be lost.
    ensure_loaded_locked();
    s_values[key] = std::move(value);
    return save_locked();
}

double number_of(const json& v) {
    // Booleans are turned by hand, because the library's get<double> throws for them.
    if (v.is_boolean()) return v.get<bool>() ? 1.0 : 0.0;
    return v.get<double>();
}

}  // namespace

void host_prefs_register_string(const char* key, const char* value) { register_value(key, value ? value : ""); }
void host_prefs_register_bool(const char* key, bool value) { register_value(key, value); }
void host_prefs_register_integer(const char* key, int64_t value) { register_value(key, value); }
void host_prefs_register_double(const char* key, double value) { register_value(key, value); }

host_pref_type host_prefs_type(const char* key) {
    std::lock_guard<std::mutex> lk(s_lock);
    ensure_loaded_locked();
    // Unlike pick_locked, this stops at the first domain that has the key, whatever its type. An
    // application value that is an array gives HOST_PREF_NONE even over a registered default.
    for (const json* domain : {&s_values, &s_registered}) {
        auto it = domain->find(key);
        if (it != domain->end()) return type_of(*it);
    }
    return HOST_PREF_NONE;
}

bool host_prefs_is_set(const char* key) {
    std::lock_guard<std::mutex> lk(s_lock);
    ensure_loaded_locked();
    return s_values.contains(key);
}

bool host_prefs_string(const char* key, char* out, size_t size) {
    if (!out || !size) return false;
    out[0] = '\0';
    std::lock_guard<std::mutex> lk(s_lock);
    const json* v = pick_locked(key, HOST_PREF_STRING);
    if (!v) return false;
    const std::string& s = v->get_ref<const std::string&>();
    // One byte is kept for the terminator: "hello" with size 4 gives "hel".
    const size_t keep = s.size() < size - 1 ? s.size() : size - 1;
    memcpy(out, s.data(), keep);
    out[keep] = '\0';
    return true;
}

bool host_prefs_bool(const char* key, bool fallback) {
    std::lock_guard<std::mutex> lk(s_lock);
    const json* v = pick_locked(key, HOST_PREF_BOOL);
    return v ? number_of(*v) != 0.0 : fallback;
}

int64_t host_prefs_integer(const char* key, int64_t fallback) {
    std::lock_guard<std::mutex> lk(s_lock);
    const json* v = pick_locked(key, HOST_PREF_INTEGER);
    if (!v) return fallback;
    // Integers skip the double, which cannot hold each one exactly beyond 2^53.
    if (v->is_number_integer()) return v->get<int64_t>();
    const double d = v->get<double>();
    // Out-of-range doubles saturate rather than overflow the conversion.
    if (!(d == d)) return fallback;
    // The bound lies a little below 2^63, about 9.223e18, so values between the two saturate as
    // well.
    if (d >= 9.2e18) return INT64_MAX;
    if (d <= -9.2e18) return INT64_MIN;
    // Drops the fraction towards zero: 2.9 gives 2 and -2.9 gives -2.
    return (int64_t)d;
}

double host_prefs_double(const char* key, double fallback) {
    std::lock_guard<std::mutex> lk(s_lock);
    const json* v = pick_locked(key, HOST_PREF_DOUBLE);
    return v ? v->get<double>() : fallback;
}

size_t host_prefs_dictionary(const char* key, char* out, size_t size) {
    std::lock_guard<std::mutex> lk(s_lock);
    const json* v = pick_locked(key, HOST_PREF_DICTIONARY);
    if (!v) {
        if (out && size) out[0] = '\0';
        return 0;
    }
    const std::string text = v->dump();
    // Copied whole or not at all, since cut JSON would not parse. {"a":1} has 7 characters and
    // needs a size of 8. A call with a null out just asks for the length, and an empty dictionary
    // gives 2, so 0 stays free to mean none.
    if (out && size > text.size()) memcpy(out, text.c_str(), text.size() + 1);
    else if (out && size) out[0] = '\0';
    return text.size();
}

// Null is stored as an empty string; it does not remove the key.
bool host_prefs_set_string(const char* key, const char* value) { return set_value(key, value ? value : ""); }
bool host_prefs_set_bool(const char* key, bool value) { return set_value(key, value); }
bool host_prefs_set_integer(const char* key, int64_t value) { return set_value(key, value); }
bool host_prefs_set_double(const char* key, double value) { return set_value(key, value); }

bool host_prefs_set_dictionary(const char* key, const char* json_object) {
    json v;
    std::string why;
    // Parsed before the lock is taken, so refused text changes neither memory nor file. The reason
    // is dropped here and does not reach host_prefs_failure. Null is read as empty text, which
    // does not parse.
    if (!parse_object(json_object ? json_object : "", &v, &why)) return false;
    return set_value(key, std::move(v));
}

bool host_prefs_remove(const char* key) {
    std::lock_guard<std::mutex> lk(s_lock);
    ensure_loaded_locked();
    // A key that was not there leaves nothing to write, so this succeeds without touching the
    // file.
    if (!s_values.erase(key)) return true;
    return save_locked();
}

void host_prefs_reload(void) {
    std::lock_guard<std::mutex> lk(s_lock);
    // Loads even when already loaded. Registered defaults stay.
    load_locked();
}

std::string host_prefs_failure(void) {
    std::lock_guard<std::mutex> lk(s_lock);
    return s_failure;
}

void host_prefs_set_reporter(void (*reporter)(const char* line)) { s_report = reporter ? reporter : report_stderr; }
