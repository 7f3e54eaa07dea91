// The game image writer (romfs_pack.h).
#include "runtime/hle/fs/romfs_pack.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace {

// Longest accepted name in bytes; any length up to it fits the entry's two-byte length field.
constexpr size_t k_max_name = 768;

// `source` decides: when it is set, the recorded `size` counts, otherwise the length of `data`,
// and `size` is ignored.
uint64_t file_size(const romfs_node& n) { return n.source.empty() ? n.data.size() : n.size; }

// Appends the low `bytes` bytes of `v`, lowest first: 0x0102 in 4 bytes becomes 02 01 00 00.
// Higher bits are dropped silently, so the range has to be checked beforehand.
void put_le(std::string* s, uint64_t v, int bytes) {
    for (int i = 0; i < bytes; i++) s->push_back((char)(v >> (8 * i) & 0xFF));
}

// Must add exactly n.size bytes: the table, built earlier from that size, already fixes where
// every later file starts.
bool copy_source(FILE* out, const romfs_node& n, std::string* err) {
    FILE* in = fopen(n.source.c_str(), "rb");
    if (!in) {
        *err = "cannot open " + n.source;
        return false;
    }
    std::vector<char> buf(1 << 20);
    uint64_t left = n.size;
    bool ok = true;
    while (ok && left > 0) {
        size_t want = left < buf.size() ? (size_t)left : buf.size();
        // A source that shrank since the scan shows up as a short read here.
        size_t got = fread(buf.data(), 1, want, in);
        if (got != want || fwrite(buf.data(), 1, got, out) != got) ok = false;
        left -= got;
    }
    // One more byte after the expected size means the source grew; end of file is the only good
    // outcome.
    if (ok && fgetc(in) != EOF) ok = false;
    fclose(in);
    if (!ok) *err = "cannot copy " + n.source + " (changed size or unreadable)";
    return ok;
}

}  // namespace

// Fills `root` depth first but leaves its own name to the caller. On failure the children gathered
// so far stay in it.
int romfs_scan_folder(const std::string& folder, romfs_node* root, std::string* err) {
    DIR* d = opendir(folder.c_str());
    if (!d) {
        *err = "cannot open folder " + folder;
        return -1;
    }
    root->is_dir = true;
    root->children.clear();
    int rc = 0;
    while (struct dirent* de = readdir(d)) {
        if (!strcmp(de->d_name, ".") || !strcmp(de->d_name, "..")) continue;
        std::string path = folder + "/" + de->d_name;
        struct stat st;
        if (stat(path.c_str(), &st) != 0) {
            *err = "cannot stat " + path;
            rc = -1;
            break;
        }
        romfs_node n;
        n.name = de->d_name;
        if (S_ISDIR(st.st_mode)) {
            if (romfs_scan_folder(path, &n, err) != 0) {
                // Leaves the loop instead of returning, so that closedir still runs; *err keeps
                // the inner call's reason.
                rc = -1;
                break;
            }
        } else if (S_ISREG(st.st_mode)) {
            n.source = path;
            n.size = (uint64_t)st.st_size;
        } else {
            *err = path + " is neither a file nor a folder";
            rc = -1;
            break;
        }
        root->children.push_back(std::move(n));
    }
    closedir(d);
    return rc;
}

int romfs_write_image(const romfs_node& root, const std::string& out, std::string* err) {
    if (!root.is_dir) {
        *err = "the root must be a folder";
        return -1;
    }
    // Breadth-first: each directory's children follow those of every
    // directory before it, so child ranges come in entry order.
    std::vector<const romfs_node*> entries{&root};
    std::vector<uint64_t> first_child{0};
    // Goes by index because the loop appends to `entries` while walking it.
    for (size_t i = 0; i < entries.size(); i++) {
        const romfs_node* n = entries[i];
        // The next free index is where this directory's children will land. With root {a/ {c}, b}
        // the entries are root 0, a 1, b 2, c 3, so root gets 1 and a gets 3. A file's value here
        // is never used.
        first_child[i] = entries.size();
        if (!n->is_dir) continue;
        std::vector<const romfs_node*> kids;
        for (const romfs_node& c : n->children) {
            if (c.name.empty() || c.name.size() > k_max_name || c.name.find('/') != std::string::npos ||
                c.name.find('\0') != std::string::npos) {
                *err = "name not storable: \"" + c.name + "\"";
                return -1;
            }
            kids.push_back(&c);
        }
        // std::string compares as unsigned bytes, a prefix first.
        std::sort(kids.begin(), kids.end(), [](const romfs_node* a, const romfs_node* b) { return a->name < b->name; });
        // After the sort equal names are neighbours, so comparing adjacent pairs finds every
        // duplicate.
        for (size_t k = 1; k < kids.size(); k++) {
            if (kids[k]->name == kids[k - 1]->name) {
                *err = "name twice in one folder: \"" + kids[k]->name + "\"";
                return -1;
            }
        }
        entries.insert(entries.end(), kids.begin(), kids.end());
        first_child.resize(entries.size(), 0);
    }
    if (entries.size() > 0xFFFFFFFFull) {
        *err = "too many entries";
        return -1;
    }

    std::string table, names;
    // Data starts right behind the header: 8 bytes of magic and three 8-byte fields.
    uint64_t data_end = 32;
    for (size_t i = 0; i < entries.size(); i++) {
        const romfs_node* n = entries[i];
        // The name offset is stored in four bytes, so it is checked before each entry is written.
        if (names.size() > 0xFFFFFFFFull) {
            *err = "name area above 4 GiB";
            return -1;
        }
        uint64_t a = n->is_dir ? first_child[i] : data_end;
        uint64_t b = n->is_dir ? n->children.size() : file_size(*n);
        // Files of 10 and 5 bytes get offsets 32 and 42 and leave data_end at 47, the table's
        // offset. An empty file takes no space and shares its offset with whatever follows.
        if (!n->is_dir) data_end += b;
        put_le(&table, a, 8);
        put_le(&table, b, 8);
        put_le(&table, names.size(), 4);
        put_le(&table, n->name.size(), 2);
        table.push_back(n->is_dir ? 0 : 1);
        table.push_back(0);
        names += n->name;
    }
    table += names;

    std::string header = "DMROMFS1";
    put_le(&header, data_end, 8);
    put_le(&header, table.size(), 8);
    put_le(&header, entries.size(), 8);

    FILE* f = fopen(out.c_str(), "wb");
    if (!f) {
        *err = "cannot create " + out;
        return -1;
    }
    bool ok = fwrite(header.data(), 1, header.size(), f) == header.size();
    // Same order as the table pass, which is what makes the computed offsets true.
    for (const romfs_node* n : entries) {
        if (!ok || n->is_dir) continue;
        if (!n->source.empty())
            ok = copy_source(f, *n, err);
        else if (fwrite(n->data.data(), 1, n->data.size(), f) != n->data.size())
            ok = false;
    }
    if (ok) ok = fwrite(table.data(), 1, table.size(), f) == table.size();
    // Closing flushes buffered bytes, so a full disk may show only now.
    if (fclose(f) != 0) ok = false;
    if (!ok) {
        // Keeps the more exact reason from copy_source; text already in *err at the call would
        // stay too.
        if (err->empty()) *err = "cannot write " + out;
        unlink(out.c_str());
        return -1;
    }
    return 0;
}
