// The trophy file (see trophy_file.h).
#include "runtime/hle/net/trophy_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <nlohmann/json.hpp>
#include <string_view>

namespace {

// A line of the line reader holds at most this many characters; a longer
// one is read as several.
constexpr size_t k_line_max = 255;

// The unsigned decimal after `key` and optional white space in `line`; false
// when the key or the digits are missing. Saturates rather than wraps.
bool number_after(std::string_view line, std::string_view key, uint64_t* out) {
    const size_t at = line.find(key);
    if (at == std::string_view::npos) return false;
    size_t i = at + key.size();
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t' || line[i] == '\r' || line[i] == '\n')) i++;
    if (i >= line.size() || line[i] < '0' || line[i] > '9') return false;
    uint64_t v = 0;
    for (; i < line.size() && line[i] >= '0' && line[i] <= '9'; i++) {
        const uint64_t d = (uint64_t)(line[i] - '0');
        // The bound is tested before multiplying, so the product cannot wrap: with v at
        // 1844674407370955161, a next digit 5 gives exactly UINT64_MAX, while 6 saturates. Once
        // saturated, v stays there for the remaining digits.
        v = v > (UINT64_MAX - d) / 10 ? UINT64_MAX : v * 10 + d;
    }
    *out = v;
    return true;
}

void mark(trophy_set* set, uint64_t id, uint64_t time) {
    // Ids come straight from the file, so they are checked at full 64-bit width before they index
    // the arrays. If an id appears twice, the later entry's time wins.
    if (id >= TROPHY_MAX) return;
    set->unlocked[id] = 1;
    set->time[id] = time;
}

void parse_lines(std::string_view text, trophy_set* set) {
    while (!text.empty()) {
        size_t n = text.find('\n');
        n = n == std::string_view::npos ? text.size() : n + 1;
        // A 300-character line is taken as 255 characters and then 45, and each piece is searched
        // on its own, so an id and its timestamp pair up only within one piece.
        if (n > k_line_max) n = k_line_max;
        const std::string_view line = text.substr(0, n);
        text.remove_prefix(n);
        uint64_t id = 0, time = 0;
        if (!number_after(line, "\"id\":", &id)) continue;
        // An entry without a readable timestamp still counts as unlocked, with time 0.
        if (!number_after(line, "\"timestamp\":", &time)) time = 0;
        mark(set, id, time);
    }
}

// True when the text is JSON with a "trophies" array, whose entries it then
// took.
bool parse_json(const char* text, size_t len, trophy_set* set) {
    // The final false turns exceptions off; malformed text yields a discarded value instead.
    const nlohmann::json doc = nlohmann::json::parse(text, text + len, nullptr, false);
    if (doc.is_discarded() || !doc.is_object()) return false;
    const auto list = doc.find("trophies");
    // Every false return comes before the first mark, so the line reader starts from a set this
    // parse has not touched. An empty array returns true and skips the line reader.
    if (list == doc.end() || !list->is_array()) return false;
    for (const nlohmann::json& e : *list) {
        if (!e.is_object()) continue;
        const auto id = e.find("id");
        // Negative, fractional and quoted ids are skipped, not converted.
        if (id == e.end() || !id->is_number_unsigned()) continue;
        const auto ts = e.find("timestamp");
        const uint64_t time = ts != e.end() && ts->is_number_unsigned() ? ts->get<uint64_t>() : 0;
        mark(set, id->get<uint64_t>(), time);
    }
    return true;
}

std::string with_suffix(const char* path, const char* suffix) { return std::string(path) + suffix; }

}  // namespace

void trophy_parse(const char* text, size_t len, trophy_set* set) {
    if (!parse_json(text, len, set)) parse_lines(std::string_view(text, len), set);
}

bool trophy_read(const char* path, trophy_set* set) {
    FILE* f = fopen(path, "rb");
    // A missing file counts as a successful read that leaves the set as it was; any other open
    // error is a failure.
    if (!f) return errno == ENOENT;
    std::string text;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
    const bool ok = !ferror(f);
    fclose(f);
    if (ok) trophy_parse(text.data(), text.size(), set);
    return ok;
}

std::string trophy_format(const trophy_set& set) {
    std::string out = "{\n  \"trophies\": [\n";
    // JSON allows no trailing comma, so the last unlocked id is found first: with 2 and 5
    // unlocked, only 2 gets a comma.
    uint32_t last = TROPHY_MAX;
    for (uint32_t i = 0; i < TROPHY_MAX; i++)
        if (set.unlocked[i]) last = i;
    for (uint32_t i = 0; i < TROPHY_MAX; i++) {
        if (!set.unlocked[i]) continue;
        // The longest entry is 61 characters, with a 10-digit id and a 20-digit time, so it fits.
        char line[96];
        snprintf(line, sizeof line, "    { \"id\": %u, \"timestamp\": %llu }%s\n", i, (unsigned long long)set.time[i],
                 i == last ? "" : ",");
        out += line;
    }
    out += "  ]\n}\n";
    return out;
}

bool trophy_save(const char* path, const trophy_set& set) {
    // The text goes to a sibling file that is renamed over the target, so a failed write leaves
    // the old file intact.
    const std::string tmp = with_suffix(path, ".tmp");
    FILE* f = fopen(tmp.c_str(), "wb");
    if (!f) return false;
    const std::string text = trophy_format(set);
    const bool written = fwrite(text.data(), 1, text.size(), f) == text.size() && fflush(f) == 0;
    if (!written) {
        fclose(f);
        unlink(tmp.c_str());
        return false;
    }
    // The data is synced before the rename, so the final name is not given to contents still
    // waiting to be written.
    const bool synced = fsync(fileno(f)) == 0;
    const bool closed = fclose(f) == 0;
    if (!synced || !closed || rename(tmp.c_str(), path) != 0) {
        unlink(tmp.c_str());
        return false;
    }
    return true;
}

int trophy_lock(const char* path) {
    // The lock sits on its own file because trophy_save replaces the target by rename, and a lock
    // held on the target would stay with the replaced file.
    const std::string lock = with_suffix(path, ".lock");
    const int fd = open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return -1;
    int r;
    // Waits until the lock is free, retrying when a signal interrupts the wait.
    while ((r = flock(fd, LOCK_EX)) != 0 && errno == EINTR) {
    }
    if (r != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

void trophy_unlock(int fd) {
    // Accepts the -1 of a failed trophy_lock.
    if (fd < 0) return;
    flock(fd, LOCK_UN);
    close(fd);
}

void trophy_make_folders(const char* folder) {
    const std::string p(folder);
    // Starts at 1 so a leading slash gives no empty prefix: "/a/b" makes "/a" here and "/a/b"
    // below. Results are ignored, since folders that already exist make mkdir fail.
    for (size_t i = 1; i < p.size(); i++)
        if (p[i] == '/' || p[i] == '\\') mkdir(p.substr(0, i).c_str(), 0755);
    if (!p.empty()) mkdir(p.c_str(), 0755);
}
