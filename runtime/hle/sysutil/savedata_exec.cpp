// The save-data transaction: see savedata_exec.h.
#include "runtime/hle/sysutil/savedata_exec.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "runtime/core/cell_result.h"
#include "runtime/core/ppu_run.h"
#include "runtime/core/vm.h"
#include "runtime/core/vm_access.h"
#include "runtime/core/vm_stamp.h"
#include "runtime/hle/sysutil/param_sfo.h"
#include "runtime/hle/sysutil/savedata_store.h"
#include "runtime/lv2/sys_libc.h"

namespace {

size_t host_write(void*, FILE* f, const void* p, size_t n) { return fwrite(p, 1, n, f); }
int host_rename(void*, const char* from, const char* to) { return rename(from, to); }
const savedata_file_ops k_host_ops = {nullptr, host_write, host_rename};
const savedata_file_ops* s_ops = &k_host_ops;

size_t ops_write(FILE* f, const void* p, size_t n) { return s_ops->write(s_ops->user, f, p, n); }
int ops_rename(const char* from, const char* to) { return s_ops->rename(s_ops->user, from, to); }

uint32_t s_scratch_base = SAVEDATA_SCRATCH_BASE;
uint32_t s_scratch_size = SAVEDATA_SCRATCH_SIZE;
uint32_t s_scratch_next = SAVEDATA_SCRATCH_BASE;
ps3_savedata_read_fn s_on_savedata_read = nullptr;

constexpr uint32_t k_file_list_max = 2048;
constexpr uint32_t k_file_rounds = 1024;
constexpr uint32_t k_free_kb = 0x100000;
constexpr uint32_t k_stat_get_size = 1712;
constexpr uint32_t k_file_entry_size = 56;

// One plain file of the folder, as the file list tells it.
struct file_info {
    uint32_t type;
    uint64_t size;
    int64_t atime, mtime, ctime;
    char name[13];
};

const char* verb(bool is_save) { return is_save ? "SAVE" : "LOAD"; }

uint32_t content_type(const char* folder, const char* name) {
    static const char* const k_content[] = {"ICON0.PNG", "ICON1.PAM", "PIC1.PNG", "SND0.AT3"};
    for (uint32_t i = 0; i < 4; i++)
        if (!strcmp(name, k_content[i])) return i + 2;
    return pfd_has(folder, name) ? 0 : 1;
}

// The folder's plain files besides PARAM.SFO and PARAM.PFD: the count, and
// the first `max` of them in `out` (allocated; the caller frees it).
bool list_files(const char* folder, uint32_t max, file_info** out, uint32_t* count) {
    *out = nullptr;
    *count = 0;
    if (!max) return true;
    *out = static_cast<file_info*>(calloc(max, sizeof(file_info)));
    if (!*out) return false;
    DIR* d = opendir(folder);
    if (!d) return true;
    while (struct dirent* e = readdir(d)) {
        const char* n = e->d_name;
        if (n[0] == '.' || !strcmp(n, "PARAM.SFO") || !strcmp(n, "PARAM.PFD")) continue;
        char p[1024];
        struct stat st;
        if (snprintf(p, sizeof p, "%s/%s", folder, n) >= (int)sizeof p || stat(p, &st) != 0 || S_ISDIR(st.st_mode))
            continue;
        if (*count < max) {
            file_info& f = (*out)[*count];
            f.type = content_type(folder, n);
            f.size = (uint64_t)st.st_size;
            f.atime = st.st_atime;
            f.mtime = st.st_mtime;
            f.ctime = st.st_ctime;
            // At most 12 characters of the name.
            const size_t len = strnlen(n, sizeof f.name - 1);
            memcpy(f.name, n, len);
            f.name[len] = '\0';
        }
        (*count)++;
    }
    closedir(d);
    return true;
}

void put_text(uint32_t ea, const char* s, size_t field) {
    vm_copy_to_guest(ea, s, strnlen(s, field - 1));
}

// The status record of the folder, written field by field.
void write_stat_get(uint32_t ea, const char* name, bool is_new, const struct stat* st, const ps3_save_params* sp,
                    uint32_t files, uint32_t listed, uint32_t list_ea) {
    vm_write32(ea + 0, k_free_kb);
    vm_write32(ea + 4, is_new ? 1 : 0);
    vm_write64(ea + 8, st ? (uint64_t)st->st_atime : 0);
    vm_write64(ea + 16, st ? (uint64_t)st->st_mtime : 0);
    vm_write64(ea + 24, st ? (uint64_t)st->st_ctime : 0);
    put_text(ea + 32, name, 32);
    ps3_save_params guest = *sp;
    guest.attribute = vm_bswap32(guest.attribute);
    vm_copy_to_guest(ea + 64, &guest, sizeof guest);
    vm_write32(ea + 1628, files);
    vm_write32(ea + 1632, listed);
    vm_write32(ea + 1636, list_ea);
}

void write_file_list(uint32_t ea, const file_info* fs, uint32_t n) {
    for (uint32_t i = 0; i < n; i++) {
        const uint32_t e = ea + i * k_file_entry_size;
        vm_write32(e + 0, fs[i].type);
        vm_write64(e + 8, fs[i].size);
        vm_write64(e + 16, (uint64_t)fs[i].atime);
        vm_write64(e + 24, (uint64_t)fs[i].mtime);
        vm_write64(e + 32, (uint64_t)fs[i].ctime);
        put_text(e + 40, fs[i].name, 13);
    }
}

// ---- The save transaction ----
//
// A save writes every file to a temporary name beside it (".new." and the
// name: hidden, so no listing or size counts it) and changes nothing the
// folder's readers see until all writes have succeeded. Then it renames the
// new files over the old ones, PARAM.PFD and PARAM.SFO last, each old file
// first moved aside to ".old." and its name; a failed rename moves back
// what was moved, so a failure at any point leaves the previous save as it
// was. Deletions wait for the commit too.

constexpr const char* k_new = ".new.", *k_old = ".old.";

struct staged_file {
    std::string name;
    bool written = false;  // the temporary file holds its new content
    bool deleted = false;  // to be removed at the commit
};

struct save_txn {
    std::string folder;
    std::vector<staged_file> files;
    std::vector<std::string> secure;  // names PARAM.PFD is to list
    bool sfo = false;                 // a new PARAM.SFO is staged
};

std::string in_folder(const save_txn& t, const char* prefix, const std::string& name) {
    return t.folder + "/" + prefix + name;
}

staged_file& staged(save_txn& t, const char* name) {
    for (staged_file& f : t.files)
        if (f.name == name) return f;
    t.files.push_back({name});
    return t.files.back();
}

bool is_file(const std::string& p) {
    struct stat st;
    return stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Writes `n` bytes to a new file at `path`; false (nothing left) on failure.
bool write_new(const std::string& path, const void* p, size_t n) {
    FILE* f = fopen(path.c_str(), "wb");
    if (!f) return false;
    const bool put = n == 0 || ops_write(f, p, n) == n;
    if (fclose(f) == 0 && put) return true;
    remove(path.c_str());
    return false;
}

// The temporary file of `name`, made on its first write: empty for a write
// that truncates, otherwise holding the file's content so far.
bool stage_file(save_txn& t, staged_file& f, bool truncate) {
    if (f.written) return true;
    const std::string tmp = in_folder(t, k_new, f.name), cur = t.folder + "/" + f.name;
    std::string bytes;
    if (!truncate && !f.deleted && is_file(cur)) {
        FILE* in = fopen(cur.c_str(), "rb");
        if (!in) return false;
        char block[8192];
        size_t n;
        while ((n = fread(block, 1, sizeof block, in)) > 0) bytes.append(block, n);
        const bool bad = ferror(in) != 0;
        fclose(in);
        if (bad) return false;
    }
    if (!write_new(tmp, bytes.data(), bytes.size())) return false;
    f.written = true;
    f.deleted = false;
    return true;
}

// Removes every temporary file of the transaction.
void txn_discard(const save_txn& t) {
    for (const staged_file& f : t.files)
        if (f.written) remove(in_folder(t, k_new, f.name).c_str());
    remove(in_folder(t, k_new, "PARAM.PFD").c_str());
    remove(in_folder(t, k_new, "PARAM.SFO").c_str());
}

// PARAM.PFD with the secure names the transaction adds, staged.
bool stage_pfd(save_txn& t) {
    std::vector<std::string> add;
    for (const std::string& n : t.secure)
        if (!pfd_has(t.folder.c_str(), n.c_str())) add.push_back(n);
    if (add.empty()) return true;
    std::string text;
    if (FILE* in = fopen((t.folder + "/PARAM.PFD").c_str(), "rb")) {
        char block[4096];
        size_t n;
        while ((n = fread(block, 1, sizeof block, in)) > 0) text.append(block, n);
        fclose(in);
        if (!text.empty() && text.back() != '\n') text += '\n';
    }
    for (const std::string& n : add) text += n + "\n";
    if (!write_new(in_folder(t, k_new, "PARAM.PFD"), text.data(), text.size())) return false;
    staged(t, "PARAM.PFD").written = true;
    return true;
}

// One step of the commit, undone in reverse order when a later one fails.
struct commit_step {
    std::string from, to;
};

bool commit_rename(std::vector<commit_step>& done, const std::string& from, const std::string& to) {
    if (ops_rename(from.c_str(), to.c_str()) != 0) return false;
    done.push_back({from, to});
    return true;
}

// Renames every new file over its old one (PARAM.PFD, then PARAM.SFO last)
// and makes the deletions; false, with the folder as it was, on failure.
bool txn_commit(save_txn& t) {
    if (t.sfo) staged(t, "PARAM.SFO").written = true;
    // The game's files first, then PARAM.PFD, then PARAM.SFO.
    auto rank = [](const staged_file& f) { return f.name == "PARAM.SFO" ? 2 : f.name == "PARAM.PFD" ? 1 : 0; };
    std::vector<const staged_file*> order;
    for (int r = 0; r < 3; r++)
        for (const staged_file& f : t.files)
            if (rank(f) == r) order.push_back(&f);
    std::vector<commit_step> done;
    bool ok = true;
    for (const staged_file* f : order) {
        if (!f->written && !f->deleted) continue;
        const std::string cur = t.folder + "/" + f->name, old = in_folder(t, k_old, f->name);
        if (is_file(cur) && !commit_rename(done, cur, old)) {
            ok = false;
            break;
        }
        if (f->written && !commit_rename(done, in_folder(t, k_new, f->name), cur)) {
            ok = false;
            break;
        }
    }
    if (!ok) {
        for (auto it = done.rbegin(); it != done.rend(); ++it) ops_rename(it->to.c_str(), it->from.c_str());
        txn_discard(t);
        return false;
    }
    for (const staged_file& f : t.files) remove(in_folder(t, k_old, f.name).c_str());
    return true;
}

uint32_t callback_failure(int32_t r) {
    return r == -4 ? CELL_SAVEDATA_ERROR_NODATA : CELL_SAVEDATA_ERROR_CBRESULT;
}

// The status step: the status callback's result (-2 when it could not be
// made), and the address of new parameters it named.
int32_t run_func_stat(const char* name, bool is_new, const char* folder, uint32_t setbuf, uint32_t func_stat,
                      uint32_t* user_data, uint32_t* params_ea, uint32_t* fail) {
    const uint32_t max = vm_read32(setbuf + 4);
    if (max > k_file_list_max) {
        *fail = CELL_SAVEDATA_ERROR_PARAM;
        return 0;
    }
    file_info* files = nullptr;
    uint32_t count = 0;
    if (!is_new && !list_files(folder, max, &files, &count)) {
        *fail = CELL_SAVEDATA_ERROR_INTERNAL;
        return 0;
    }
    const uint32_t listed = count < max ? count : max;
    struct stat st;
    const bool have_st = !is_new && stat(folder, &st) == 0;
    ps3_save_params sp;
    if (is_new) memset(&sp, 0, sizeof sp);
    else read_param_sfo(folder, &sp);

    int32_t r = -2;
    if (g_ps3_guest_caller) {
        savedata_scratch_reset();
        const uint32_t cb = savedata_scratch_take(32), get = savedata_scratch_take(k_stat_get_size),
                       set = savedata_scratch_take(16);
        uint32_t list_ea = 0;
        if (!cb || !get || !set) {
            printf("[cellSaveData] scratch alloc failed\n");
        } else if (listed && !(list_ea = savedata_scratch_take(listed * k_file_entry_size))) {
            // The file list does not fit: the status step fails quietly.
        } else {
            marshal_cbresult_init(cb, *user_data);
            write_stat_get(get, name, is_new, have_st ? &st : nullptr, &sp, count, listed, list_ea);
            write_file_list(list_ea, files, listed);
            printf("[cellSaveData] dispatching funcStat OPD=0x%08X (cb=0x%X get=0x%X set=0x%X, isNew=%d, "
                   "userdata=0x%08X)\n",
                   func_stat, cb, get, set, is_new ? 1 : 0, *user_data);
            g_ps3_guest_caller(func_stat, cb, get, set, 0, 0, 0, 0, 0);
            r = (int32_t)vm_read32(cb);
            *user_data = vm_read32(cb + 16);
            *params_ea = vm_read32(set);
            printf("[cellSaveData] funcStat returned cbResult.result=%d\n", r);
        }
    }
    free(files);
    return r;
}

// One file operation of the loop; its result for the next fileGet, or a
// CELL_SAVEDATA_ERROR_* code (negative as int32). In a save (`txn` given)
// writes and deletions go to the transaction, and reads see its files.
int32_t file_op(const char* folder, save_txn* txn, uint32_t op, const char* fname, uint32_t type, uint32_t off,
                uint32_t size, uint32_t buf_size, uint32_t buf) {
    staged_file* st = txn ? &staged(*txn, fname) : nullptr;
    // The file itself, or in a save the new one once it is written.
    char path[1024];
    const bool to_new = st && (op != 0 || st->written);
    if (snprintf(path, sizeof path, "%s/%s%s", folder, to_new ? k_new : "", fname) >= (int)sizeof path)
        return (int32_t)CELL_SAVEDATA_ERROR_ACCESS_ERROR;
    const uint32_t n = size < buf_size ? size : buf_size;
    if (op == 0) {
        FILE* f = st && st->deleted ? nullptr : fopen(path, "rb");
        if (!f) {
            printf("[cellSaveData] file read: cannot open '%s'\n", path);
            return (int32_t)CELL_SAVEDATA_ERROR_ACCESS_ERROR;
        }
        if (off) fseek(f, (long)off, SEEK_SET);
        uint8_t* dst = vm_host_range(buf, n);
        const size_t got = dst && n ? fread(dst, 1, n, f) : 0;
        const bool err = ferror(f) != 0;
        if (fclose(f) != 0 || err || !dst) return (int32_t)CELL_SAVEDATA_ERROR_ACCESS_ERROR;
        if (got) {
            ps3_guest_stamp(buf, got);
            if (s_on_savedata_read) s_on_savedata_read(path, buf, (uint32_t)got);
        }
        return (int32_t)got;
    }
    if (op == 1 || op == 3) {
        ensure_dirs(folder);
        const bool truncate = op == 1 && off == 0;
        if (st && !stage_file(*txn, *st, truncate)) {
            printf("[cellSaveData] file write: cannot open '%s'\n", path);
            return (int32_t)CELL_SAVEDATA_ERROR_ACCESS_ERROR;
        }
        FILE* f = fopen(path, truncate ? "wb" : "r+b");
        if (!f) f = fopen(path, "wb");
        if (!f) {
            printf("[cellSaveData] file write: cannot open '%s'\n", path);
            return (int32_t)CELL_SAVEDATA_ERROR_ACCESS_ERROR;
        }
        if (off) fseek(f, (long)off, SEEK_SET);
        const uint8_t* src = vm_host_range(buf, n);
        const size_t put = src && n ? ops_write(f, src, n) : 0;
        const bool closed = fclose(f) == 0;
        if (!src || put != n || !closed) return (int32_t)CELL_SAVEDATA_ERROR_ACCESS_ERROR;
        if (type == 0) {
            if (txn && std::find(txn->secure.begin(), txn->secure.end(), fname) == txn->secure.end())
                txn->secure.push_back(fname);
            else pfd_add(folder, fname);
        }
        return (int32_t)put;
    }
    if (op == 2) {
        if (!st) {
            remove(path);
        } else {
            if (st->written) remove(path);
            st->written = false;
            st->deleted = true;
        }
    }
    return 0;
}

// A name with a line feed would add a line to PARAM.PFD: no control
// characters in file names.
bool has_control(const char* name) {
    for (const unsigned char* p = (const unsigned char*)name; *p; p++)
        if (*p < 0x20 || *p == 0x7F) return true;
    return false;
}

// The file callback's rounds: 0 or a CELL_SAVEDATA_ERROR_* code.
uint32_t file_loop(const char* name, bool is_save, const char* folder, save_txn* txn, uint32_t func_file,
                   uint32_t user_data) {
    static const char* const k_fixed_names[] = {"ICON0.PNG", "ICON1.PAM", "PIC1.PNG", "SND0.AT3"};
    int32_t prev = 0;
    for (uint32_t round = 0; round < k_file_rounds; round++) {
        if (!g_ps3_guest_caller) return CELL_SAVEDATA_ERROR_CBRESULT;
        savedata_scratch_reset();
        const uint32_t cb = savedata_scratch_take(32), get = savedata_scratch_take(80),
                       set = savedata_scratch_take(48);
        if (!cb || !get || !set) return CELL_SAVEDATA_ERROR_CBRESULT;
        marshal_cbresult_init(cb, user_data);
        vm_write32(get, (uint32_t)prev);
        g_ps3_guest_caller(func_file, cb, get, set, 0, 0, 0, 0, 0);
        const int32_t r = (int32_t)vm_read32(cb);
        user_data = vm_read32(cb + 16);
        const uint32_t op = vm_read32(set), type = vm_read32(set + 8), name_ea = vm_read32(set + 28),
                       off = vm_read32(set + 32), size = vm_read32(set + 36), buf_size = vm_read32(set + 40),
                       buf = vm_read32(set + 44);
        if (r < 0) return callback_failure(r);
        if (r > 0) {
            printf("[cellSaveData] %s complete for '%s'\n", verb(is_save), name);
            return 0;
        }

        // The name must be one plain component of the folder; every range
        // the game names must lie in guest memory.
        char given[64] = "";
        const char* fname = nullptr;
        bool bad = false;
        if (type <= 1) {
            bad = !savedata_guest_text(name_ea, given, sizeof given);
            fname = given;
        } else if (type <= 5) {
            fname = k_fixed_names[type - 2];
        } else {
            bad = true;
        }
        if (!bad) {
            const size_t len = strlen(fname);
            bad = len == 0 || len > 12 || strpbrk(fname, "/\\") || !strcmp(fname, ".") || !strcmp(fname, "..") ||
                  has_control(fname);
        }
        const bool uses_buf = op == 0 || op == 1 || op == 3;
        if (!bad && uses_buf) bad = !buf || !vm_host_range(buf, buf_size);
        if (!bad && op != 2 && !uses_buf) bad = !buf;
        if (bad) return CELL_SAVEDATA_ERROR_PARAM;

        const int32_t res = file_op(folder, txn, op, fname, type, off, size, buf_size, buf);
        printf("[cellSaveData] file op=%u type=%u name='%s' off=%u size=%u buf=%u -> %d\n", op, type, given, off,
               size, buf_size, res);
        if (res < 0) return (uint32_t)res;
        prev = res;
    }
    printf("[cellSaveData] %s complete for '%s'\n", verb(is_save), name);
    return 0;
}

}  // namespace

void savedata_scratch_reset(void) { s_scratch_next = s_scratch_base; }

uint32_t savedata_scratch_take(uint32_t size) {
    const uint64_t at = s_scratch_next, len = ((uint64_t)size + 15) & ~15ull;
    if (at + len > (uint64_t)s_scratch_base + s_scratch_size || !vm_fill_guest(at, 0, len)) return 0;
    s_scratch_next = (uint32_t)(at + len);
    return (uint32_t)at;
}

void marshal_cbresult_init(uint32_t ea, uint32_t user_data) {
    for (uint32_t i = 0; i < 4; i++) vm_write32(ea + 4 * i, 0);
    vm_write32(ea + 16, user_data);
}

bool savedata_guest_text(uint32_t ea, char* out, size_t cap) {
    out[0] = '\0';
    if (!ea || !vm_host_range(ea, 1)) return false;
    uint64_t len = 0;
    sys_guest_strlen(ea, cap - 1, &len);
    vm_copy_from_guest(out, ea, len);
    out[len] = '\0';
    return true;
}

void ps3_savedata_set_read_callback(ps3_savedata_read_fn fn) { s_on_savedata_read = fn; }

namespace {

// Transactions in flight, and the end of the process closing the door on
// new ones (they wait for it).
std::mutex s_gate_mu;
std::condition_variable s_gate_cv;
int s_in_flight = 0;     // under s_gate_mu
bool s_closing = false;  // under s_gate_mu

}  // namespace

savedata_transaction_hold::savedata_transaction_hold() {
    std::unique_lock<std::mutex> lk(s_gate_mu);
    s_gate_cv.wait(lk, [] { return !s_closing; });
    s_in_flight++;
}

savedata_transaction_hold::~savedata_transaction_hold() {
    std::lock_guard<std::mutex> lk(s_gate_mu);
    s_in_flight--;
    s_gate_cv.notify_all();
}

bool ps3_savedata_quiesce(uint64_t timeout_ns) {
    std::unique_lock<std::mutex> lk(s_gate_mu);
    s_closing = true;
    return s_gate_cv.wait_for(lk, std::chrono::nanoseconds(timeout_ns), [] { return s_in_flight == 0; });
}

uint32_t savedata_execute(const char* name, bool is_save, uint32_t setbuf, uint32_t func_stat, uint32_t func_file,
                          uint32_t user_data) {
    const savedata_transaction_hold hold;
    if (!savedata_dir_name_ok(name) || !setbuf || !vm_host_range(setbuf, 8)) return CELL_SAVEDATA_ERROR_PARAM;
    char dir[32];
    snprintf(dir, sizeof dir, "%s", name);
    char folder[1024];
    bool is_new = false;
    if (is_save && savedata_incomplete_slot(name, dir)) {
        printf("[cellSaveData] SAVE: incomplete slot '%s', using it instead of '%s'\n", dir, name);
        is_new = true;
    }
    if (!build_save_path(folder, sizeof folder, dir)) return CELL_SAVEDATA_ERROR_PARAM;
    if (!is_new) is_new = !dir_has_save(folder);
    printf("[cellSaveData] %s dir='%s' (new=%d)\n", verb(is_save), dir, is_new ? 1 : 0);

    uint32_t params_ea = 0, fail = 0;
    const int32_t r = run_func_stat(dir, is_new, folder, setbuf, func_stat, &user_data, &params_ea, &fail);
    if (fail) return fail;
    if (r < 0) {
        printf("[cellSaveData] stat callback returned error %d\n", r);
        return callback_failure(r);
    }
    save_txn txn;
    txn.folder = folder;
    if (is_save && params_ea) {
        ps3_save_params sp;
        if (!sfo_params_from_guest(params_ea, &sp)) return CELL_SAVEDATA_ERROR_PARAM;
        ensure_dirs(folder);
        uint8_t sfo[SFO_SAVE_SIZE];
        sfo_build_save(&sp, dir, sfo);
        if (!write_new(in_folder(txn, k_new, "PARAM.SFO"), sfo, sizeof sfo)) {
            fprintf(stderr, "[cellSaveData] PARAM.SFO of '%s' not written\n", dir);
            return CELL_SAVEDATA_ERROR_ACCESS_ERROR;
        }
        txn.sfo = true;
    }
    uint32_t rc = 0;
    if (!func_file || !(r == 0 || (is_save && r == 1)))
        printf("[cellSaveData] %s complete for '%s'\n", verb(is_save), dir);
    else
        rc = file_loop(dir, is_save, folder, is_save ? &txn : nullptr, func_file, user_data);
    if (!is_save) return rc;
    if (rc != 0) {
        txn_discard(txn);
        return rc;
    }
    if (!stage_pfd(txn) || !txn_commit(txn)) {
        txn_discard(txn);
        fprintf(stderr, "[cellSaveData] save of '%s' not completed; the previous one stays\n", dir);
        return CELL_SAVEDATA_ERROR_ACCESS_ERROR;
    }
    return 0;
}

void savedata_set_file_ops(const savedata_file_ops* ops) { s_ops = ops ? ops : &k_host_ops; }

uint64_t cellSaveData_set_scratch_region(uint64_t base, uint64_t size, uint64_t, uint64_t, uint64_t, uint64_t,
                                         uint64_t, uint64_t) {
    const uint32_t b = (uint32_t)base, s = (uint32_t)size;
    if (!b || (b & 15) || s < SAVEDATA_SCRATCH_SIZE || (uint64_t)b + s > 0x100000000ull)
        return cell_plain_code(CELL_SAVEDATA_ERROR_PARAM);
    s_scratch_base = s_scratch_next = b;
    s_scratch_size = s;
    return CELL_OK;
}
