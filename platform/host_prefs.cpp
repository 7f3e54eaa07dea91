// Preferences over one JSON file.
#include "platform/host_prefs.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>

#include "platform/host_folders.h"

namespace {

using json = nlohmann::json;

std::mutex s_lock;
json s_registered = json::object();  // under s_lock
json s_values = json::object();      // under s_lock
bool s_loaded = false;               // under s_lock
bool s_reported = false;             // under s_lock: the one unparsable-file line

std::string file_path(bool create) {
    char dir[4096];
    if (!host_folder_path(HOST_FOLDER_CONFIG, create, dir, sizeof dir)) return "";
    return std::string(dir) + "/preferences.json";
}

void load_locked() {
    s_loaded = true;
    s_values = json::object();
    const std::string path = file_path(false);
    if (path.empty()) return;
    std::ifstream in(path, std::ios::binary);
    if (!in) return;
    std::stringstream text;
    text << in.rdbuf();
    json parsed = json::parse(text.str(), nullptr, false);
    if (parsed.is_object()) {
        s_values = std::move(parsed);
    } else if (!s_reported) {
        s_reported = true;
        fprintf(stderr, "[prefs] %s is not a preferences file; read as empty\n", path.c_str());
    }
}

void ensure_loaded_locked() {
    if (!s_loaded) load_locked();
}

// Writes the whole domain to a temporary file beside the real one, then
// renames it over: a reader sees the old file or the new one.
bool save_locked() {
    const std::string path = file_path(true);
    if (path.empty()) return false;
    const std::string tmp = path + ".tmp." + std::to_string(getpid());
    const std::string text = s_values.dump(2) + "\n";
    const int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n <= 0) break;
        done += (size_t)n;
    }
    const bool written = done == text.size() && fsync(fd) == 0;
    close(fd);
    if (!written || rename(tmp.c_str(), path.c_str()) != 0) {
        unlink(tmp.c_str());
        return false;
    }
    return true;
}

bool fits(const json& v, host_pref_type want) {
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
    if (v.is_number_integer()) return HOST_PREF_INTEGER;
    if (v.is_number()) return HOST_PREF_DOUBLE;
    if (v.is_object()) return HOST_PREF_DICTIONARY;
    return HOST_PREF_NONE;
}

// The value a read of type `want` uses, or null. Under s_lock.
const json* pick_locked(const char* key, host_pref_type want) {
    ensure_loaded_locked();
    for (const json* domain : {&s_values, &s_registered}) {
        auto it = domain->find(key);
        if (it != domain->end() && fits(*it, want)) return &*it;
    }
    return nullptr;
}

void register_value(const char* key, json value) {
    std::lock_guard<std::mutex> lk(s_lock);
    s_registered[key] = std::move(value);
}

bool set_value(const char* key, json value) {
    std::lock_guard<std::mutex> lk(s_lock);
    ensure_loaded_locked();
    s_values[key] = std::move(value);
    return save_locked();
}

double number_of(const json& v) {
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
    if (v->is_number_integer()) return v->get<int64_t>();
    const double d = v->get<double>();
    // Out-of-range doubles saturate rather than overflow the conversion.
    if (!(d == d)) return fallback;
    if (d >= 9.2e18) return INT64_MAX;
    if (d <= -9.2e18) return INT64_MIN;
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
    if (out && size > text.size()) memcpy(out, text.c_str(), text.size() + 1);
    else if (out && size) out[0] = '\0';
    return text.size();
}

bool host_prefs_set_string(const char* key, const char* value) { return set_value(key, value ? value : ""); }
bool host_prefs_set_bool(const char* key, bool value) { return set_value(key, value); }
bool host_prefs_set_integer(const char* key, int64_t value) { return set_value(key, value); }
bool host_prefs_set_double(const char* key, double value) { return set_value(key, value); }

bool host_prefs_set_dictionary(const char* key, const char* json_object) {
    json v = json::parse(json_object ? json_object : "", nullptr, false);
    if (!v.is_object()) return false;
    return set_value(key, std::move(v));
}

bool host_prefs_remove(const char* key) {
    std::lock_guard<std::mutex> lk(s_lock);
    ensure_loaded_locked();
    if (!s_values.erase(key)) return true;
    return save_locked();
}

void host_prefs_reload(void) {
    std::lock_guard<std::mutex> lk(s_lock);
    load_locked();
}
