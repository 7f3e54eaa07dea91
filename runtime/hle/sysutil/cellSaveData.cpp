// The cellSaveData firmware library: the list, fixed, automatic and delete
// flows. Each lists the saves, lets the game's selection callback, the
// PS3_SAVEDATA_CHOICE setting or the shell's slot chooser pick a folder, and
// runs the transaction on it (savedata_exec.h) or removes it.
//
// Every folder name, whoever gave it, is held to savedata_dir_name_ok before
// it becomes a host path.
#include "runtime/hle/sysutil/cellSaveData.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "runtime/core/cell_result.h"
#include "runtime/core/hle_registry.h"
#include "runtime/core/ppu_run.h"
#include "runtime/core/switches.h"
#include "runtime/core/vm.h"
#include "runtime/core/vm_access.h"
#include "runtime/hle/sysutil/savedata_exec.h"
#include "runtime/hle/sysutil/savedata_store.h"

// Turns the game's save calls into one pattern: check the guest records, list the matching
// folders, call the game's callback with records built in scratch memory, read back its choice and
// act on that folder. List calls go through list_and_select and fixed calls through
// run_func_fixed, while calls that name their folder go straight to savedata_execute. The user
// data a selection callback leaves behind is carried into the next stage. s_chooser and
// s_select_cancelled are shared by the list flows, and each selection clears the second before it
// starts.
#define PS3_HLE_LIBRARY "cellSaveData"

namespace {

// The fixed flows refuse a larger list maximum; the list flows use this as their capacity when the
// game gives 0.
constexpr uint32_t k_dirlist_max = 2048;
constexpr uint32_t k_cancelled = 1;  // the selection was cancelled
// The free space in KB told to funcDone, 0x100000 KB being 1 GB. It is a constant, not a
// measurement of the host's disk.
constexpr uint32_t k_free_kb = 0x100000;
// Must stay above 32, because dispatch_func_select writes a terminator at index 32 of a buffer
// this size.
constexpr size_t k_name_cap = 64;    // names are read whole, then checked

// While this is null, a selection skips the chooser and falls through to the game's own hints.
ps3_savedata_chooser_fn s_chooser = nullptr;
// Tells a cancelled selection from one that merely found no folder; both leave the name empty.
bool s_select_cancelled = false;

// Passing a null pointer to printf for %s is undefined, so log lines go through this.
const char* shown(const char* s) { return s ? s : "<null>"; }

// An optional guest name: true when the address is 0 (out empty) or the
// text was read; false when it lies outside guest memory.
bool optional_name(uint32_t ea, char* out, size_t cap) {
    // Cleared first, so that an absent name leaves a valid empty string.
    out[0] = '\0';
    return !ea || savedata_guest_text(ea, out, cap);
}

// The game's set-list (sort type, sort order, prefix address) and set-buffer
// (list maximums, buffer size and address) must lie in guest memory.
bool records_ok(uint32_t set_list, uint32_t set_buf) {
    // The set-list is three words. The set-buffer is read at offset 0 for the maximum, 32 for the
    // buffer's size and 36 for its address, which ends at byte 40.
    return vm_host_range(set_list, 12) && vm_host_range(set_buf, 40);
}

// The prefix list the set-list names; false when it lies outside guest
// memory.
bool read_prefixes(uint32_t set_list, char* out, size_t cap) {
    return optional_name(vm_read32(set_list + 8), out, cap);
}

// What a selection made of the game's list callback.
struct selection {
    int32_t result;       // the callback's; -2 when it could not be called
    uint32_t user_data;   // as the callback left it
    uint32_t bad;         // CELL_SAVEDATA_ERROR_PARAM: a record outside guest memory
    char name[k_name_cap];// chosen folder; empty for none
};

// The entry of `n` listed by a PS3_SAVEDATA_CHOICE word, or -1 for none.
int32_t choice_index(const char* c, uint32_t n) {
    if (!strcmp(c, "first")) return 0;
    // With nothing listed this gives -1, which the caller treats as a cancel.
    if (!strcmp(c, "last")) return (int32_t)n - 1;
    char* end = nullptr;
    // strtoul returns its largest value on overflow, so an overlong number fails the bound below
    // like any other index past the end.
    unsigned long v = strtoul(c, &end, 10);
    // With three entries, 2 picks the last one and 3 gives -1.
    return v < n ? (int32_t)v : -1;
}

bool all_digits(const char* s) {
    // An empty string holds no digit that fails, so it needs its own test to count as not a
    // number.
    if (!*s) return false;
    for (; *s; s++)
        if (!isdigit((unsigned char)*s)) return false;
    return true;
}

// dispatch_func_select: funcList with the listed saves, then the choice of
// a folder: the game's new data for a save, else the setting, else the
// chooser, else the game's fixed list, new data, focus or first entry.
void dispatch_func_select(bool is_save, uint32_t set_buf, uint32_t max, uint32_t func_list, uint32_t user_data,
                          const ps3_savedata_dir_entry* list, const ps3_savedata_detail* details, uint32_t dir_num,
                          selection* out) {
    memset(out, 0, sizeof *out);
    // The -2 and the incoming user data stand until the callback has run, so each early return
    // below reads as a failed callback unless it also sets bad.
    out->result = -2;
    out->user_data = user_data;
    s_select_cancelled = false;
    if (!g_ps3_guest_caller) return;
    savedata_scratch_reset();
    // One record for the callback's result, one for what it is told and one for what it sets. A
    // size of 0 bytes is never asked for, so a zero address means the space ran out.
    const uint32_t cb = savedata_scratch_take(32), get = savedata_scratch_take(1712), set = savedata_scratch_take(24);
    if (!cb || !get || !set) return;

    uint32_t n = 0;
    const uint32_t buf_size = vm_read32(set_buf + 32), buf = vm_read32(set_buf + 36);
    if (buf && buf_size / 48 >= 1) {
        // The smallest of three limits wins: with 10 saves, a maximum of 5 and a buffer of 100
        // bytes, n is 2, since 48-byte entries fit twice.
        n = dir_num < max ? dir_num : max;
        if (n > buf_size / 48) n = buf_size / 48;
        // The whole block is checked before the copy, so a buffer that runs past guest memory is
        // refused instead of partly filled.
        if (!vm_host_range(buf, (uint64_t)n * 48)) {
            out->bad = CELL_SAVEDATA_ERROR_PARAM;
            return;
        }
        // Entries are copied as raw bytes, so a host entry has to be 48 bytes long and already in
        // the guest's layout.
        vm_copy_to_guest(buf, list, (uint64_t)n * 48);
    }
    marshal_cbresult_init(cb, user_data);
    // The game is told both the number found and the number listed, which differ when its buffer
    // or maximum is too small. The list address is 0 when nothing was listed.
    vm_write32(get + 0, dir_num);
    vm_write32(get + 4, n);
    vm_write32(get + 8, n ? buf : 0);
    printf("[cellSaveData] dispatching %s OPD=0x%08X (dirNum=%u listed=%u)%c", "funcList", func_list, dir_num, n,
           '\n');
    g_ps3_guest_caller(func_list, cb, get, set, 0, 0, 0, 0, 0);

    // The result is the record's first word and the user data sits at offset 16; run_func_fixed
    // and savedata_delete_one read the result at the same place.
    const int32_t r = (int32_t)vm_read32(cb);
    out->user_data = vm_read32(cb + 16);
    const uint32_t focus_pos = vm_read32(set + 0), focus_ea = vm_read32(set + 4), fixed_n = vm_read32(set + 8),
                   fixed_ea = vm_read32(set + 12), new_ea = vm_read32(set + 16);
    // fixed starts empty because it is filled only when the game supplies a fixed list; the other
    // two are cleared by optional_name.
    char focus[k_name_cap], new_name[k_name_cap], fixed[k_name_cap] = "";
    bool ok = optional_name(focus_ea, focus, sizeof focus);
    uint32_t new_name_ea = 0;
    if (new_ea) {
        // The new-data record is two words, of which the second is the name's address. It must be
        // checked before that word is read.
        ok = ok && vm_host_range(new_ea, 8);
        if (ok) new_name_ea = vm_read32(new_ea + 4);
    }
    // When ok is already false this leaves new_name unset, which does no harm because the function
    // returns before reading it.
    ok = ok && optional_name(new_name_ea, new_name, sizeof new_name);
    // Only the first entry of the fixed list is read, however many the game counts.
    if (ok && fixed_n && fixed_ea) {
        // A fixed-list entry's name fills at most its 32 bytes.
        ok = vm_copy_from_guest(fixed, fixed_ea, 32);
        // A name that fills its 32 bytes has no terminator of its own.
        fixed[32] = '\0';
    }
    if (!ok) {
        out->bad = CELL_SAVEDATA_ERROR_PARAM;
        return;
    }

    int32_t focus_index = -1;
    // A focus name outranks the focus position. If it is not among the n listed entries, the index
    // stays -1, and the position is not tried.
    if (focus[0]) {
        for (uint32_t i = 0; i < n; i++)
            if (!strcmp(list[i].dir_name, focus)) focus_index = (int32_t)i;
    } else if (n && (focus_pos == 1 || focus_pos == 3 || focus_pos == 5)) {
        focus_index = 0;
    } else if (n && (focus_pos == 2 || focus_pos == 4)) {
        focus_index = (int32_t)n - 1;
    }

    out->result = r;
    // A negative result ends the selection with the name still empty, before the setting or the
    // chooser is asked.
    if (r < 0) {
        printf("[cellSaveData] %s returned cbResult.result=%d%c", "funcList", r, '\n');
        return;
    }

    bool cancel = false, chosen = false;
    // Marks a choice as made even when the text is empty, which keeps the fallbacks further down
    // from replacing it.
    auto take = [&](const char* s) {
        snprintf(out->name, sizeof out->name, "%s", s);
        chosen = true;
    };
    const char* choice = ps3_env_text("PS3_SAVEDATA_CHOICE");
    // In a save, a new name from the game wins over the setting, even when the setting says
    // cancel.
    if (is_save && new_name[0]) {
        take(new_name);
    } else if (choice && choice[0]) {
        // The fixed words are tried before the digits, and whatever remains is taken as a folder
        // name. A folder named only with digits thus cannot be chosen by name, since 2 means the
        // third entry.
        if (!strcmp(choice, "cancel")) {
            cancel = true;
        } else if (!strcmp(choice, "new")) {
            if (new_name[0]) take(new_name);
            else cancel = true;
        } else if (!strcmp(choice, "first") || !strcmp(choice, "last") || all_digits(choice)) {
            const int32_t i = choice_index(choice, n);
            // An index past the end of the list cancels instead of falling back to another save.
            if (i < 0) cancel = true;
            else take(list[i].dir_name);
        } else {
            take(choice);
        }
    } else if (s_chooser) {
        char buf[32] = "";
        // The chooser gets the details array, which runs parallel to the list, so an index means
        // the same save in both. Its answer is three-way: 0 cancels, a positive value takes the
        // name in buf and a negative value leaves the decision to the fallbacks below.
        const int c = s_chooser(is_save ? 1 : 0, details, (int)n, focus_index, new_name[0] ? new_name : nullptr, buf,
                                (int)sizeof buf);
        if (c == 0) {
            cancel = true;
        } else if (c > 0) {
            // One byte longer than buf, so a name that fills all 32 bytes still ends in a
            // terminator.
            char got[33];
            memcpy(got, buf, sizeof buf);
            got[32] = '\0';
            take(got);
        }
    }
    // Reached without a choice when there is neither setting nor chooser, or when the chooser
    // declined. If no candidate exists either, the name stays empty and the caller decides.
    if (!cancel && !chosen) {
        if (fixed[0]) take(fixed);
        else if (new_name[0]) take(new_name);
        else if (focus[0]) take(focus);
        else if (n) take(list[0].dir_name);
    }
    if (cancel) {
        printf("[cellSaveData] %s: selection cancelled%c", "funcList", '\n');
        // A cancel is not a callback failure, so the result becomes 0 and the flag alone carries
        // the news to the flow.
        s_select_cancelled = true;
        out->result = 0;
        return;
    }
    printf("[cellSaveData] %s returned cbResult.result=%d fixed=%u newData=%s -> '%s'%c", "funcList", r, fixed_n,
           new_name[0] ? "yes" : "no", out->name, '\n');
}

// The listing and selection of the list and list-delete flows.
struct list_run {
    // Both arrays have the same capacity and order: entry i of one describes the same folder as
    // entry i of the other.
    ps3_savedata_dir_entry* list;
    ps3_savedata_detail* details;
    // Entries held in the arrays, already cut to their capacity.
    uint32_t dir_num;
    selection sel;
};

// 0 with `lr` filled (its arrays are the caller's to free), or a code.
uint32_t list_and_select(bool is_save, bool for_load, uint32_t set_list, uint32_t set_buf, uint32_t func_list,
                         uint32_t user_data, list_run* lr) {
    // Zeroed before the first check, so that the caller can pass lr to list_free after any return,
    // including one before the arrays exist.
    memset(lr, 0, sizeof *lr);
    if (!records_ok(set_list, set_buf)) return CELL_SAVEDATA_ERROR_PARAM;
    uint32_t cap = vm_read32(set_buf);
    if (!cap) cap = k_dirlist_max;
    char prefixes[256];
    if (!read_prefixes(set_list, prefixes, sizeof prefixes)) return CELL_SAVEDATA_ERROR_PARAM;
    lr->list = static_cast<ps3_savedata_dir_entry*>(calloc(cap, sizeof(ps3_savedata_dir_entry)));
    lr->details = static_cast<ps3_savedata_detail*>(calloc(cap, sizeof(ps3_savedata_detail)));
    // If only one allocation failed, the other stays in lr and is released by the caller's
    // list_free.
    if (!lr->list || !lr->details) return CELL_SAVEDATA_ERROR_INTERNAL;
    const uint32_t found = enumerate_save_dirs(prefixes, lr->list, lr->details, cap, vm_read32(set_list),
                                               vm_read32(set_list + 4), for_load ? 1 : 0);
    // The count found can exceed the capacity, so it is cut before anything uses it as an index
    // limit.
    lr->dir_num = found < cap ? found : cap;
    dispatch_func_select(is_save, set_buf, cap, func_list, user_data, lr->list, lr->details, lr->dir_num, &lr->sel);
    return lr->sel.bad;
}

// Releases only the arrays. The selection stays usable afterwards, because it holds its name by
// value.
void list_free(list_run* lr) {
    free(lr->list);
    free(lr->details);
}

uint32_t list_flow(bool is_save, uint32_t set_list, uint32_t set_buf, uint32_t func_list, uint32_t func_stat,
                   uint32_t func_file, uint32_t user_data) {
    // A zero func_file is not refused here; it goes on to savedata_execute as it is.
    if (!set_list || !set_buf || !func_list || !func_stat) return CELL_SAVEDATA_ERROR_PARAM;
    list_run lr;
    uint32_t rc = list_and_select(is_save, !is_save, set_list, set_buf, func_list, user_data, &lr);
    char name[k_name_cap];
    snprintf(name, sizeof name, "%s", lr.sel.name);
    // Falls back to the first save when the selection ended without a name. This must happen
    // before list_free, as the text lives in the array.
    if (!rc && !name[0] && lr.dir_num) snprintf(name, sizeof name, "%s", lr.list[0].dir_name);
    list_free(&lr);
    // The error is tested before the cancel flag, because an early error return never reaches the
    // selection and leaves the flag from a previous call.
    if (rc) return rc;
    if (s_select_cancelled) return k_cancelled;
    // Tested after the cancel, so that a cancelled selection is not mistaken for an empty or
    // failed one.
    if (lr.sel.result < 0) return CELL_SAVEDATA_ERROR_CBRESULT;
    if (!name[0]) return CELL_SAVEDATA_ERROR_NODATA;
    return savedata_execute(name, is_save, set_buf, func_stat, func_file, lr.sel.user_data);
}

// The game's fixed callback over the listed saves.
struct fixed_run {
    int32_t result;
    // found counts the matching saves and n those passed to the callback, at most the game's
    // maximum.
    uint32_t found, n;
    // The name is kept as a guest address; fixed_name reads and checks the text only once the
    // callback's result has been accepted.
    uint32_t name_ea, option;
    uint32_t user_data;
    char prefixes[256];
};

// FIXED_CALLED says only that the callback ran, so its result must still be looked at. The save
// and load flows and the delete flow map the two failures to different codes.
enum fixed_status { FIXED_CALLED, FIXED_NO_MEMORY, FIXED_BAD_RECORD };

// Shared by the fixed save, load and delete flows. The caller must already have checked both
// records, the maximum and g_ps3_guest_caller, none of which is tested again here.
fixed_status run_func_fixed(bool for_load, uint32_t set_list, uint32_t set_buf, uint32_t func_fixed,
                            uint32_t user_data, fixed_run* fr) {
    memset(fr, 0, sizeof *fr);
    fr->user_data = user_data;
    if (!read_prefixes(set_list, fr->prefixes, sizeof fr->prefixes)) return FIXED_BAD_RECORD;
    const uint32_t max = vm_read32(set_buf);
    ps3_savedata_dir_entry* list = nullptr;
    // With a maximum of 0 nothing is allocated and n ends as 0, so the callback sees the number
    // found beside an empty list.
    if (max) {
        list = static_cast<ps3_savedata_dir_entry*>(calloc(max, sizeof *list));
        if (!list) return FIXED_NO_MEMORY;
    }
    // No details are collected, since the fixed flow never opens the chooser.
    fr->found = enumerate_save_dirs(fr->prefixes, list, nullptr, max, vm_read32(set_list), vm_read32(set_list + 4),
                                    for_load ? 1 : 0);
    fr->n = fr->found < max ? fr->found : max;
    savedata_scratch_reset();
    const uint32_t cb = savedata_scratch_take(32), get = savedata_scratch_take(80), set = savedata_scratch_take(16);
    // The list goes into scratch memory, not into a buffer of the game's as in the list flow. At
    // the maximum of 2048 entries it takes 98304 bytes.
    const uint32_t block = fr->n ? savedata_scratch_take(fr->n * 48) : 0;
    if (!cb || !get || !set || (fr->n && !block)) {
        free(list);
        return FIXED_NO_MEMORY;
    }
    marshal_cbresult_init(cb, user_data);
    vm_write32(get + 0, fr->found);
    vm_write32(get + 4, fr->n);
    vm_write32(get + 8, block);
    // Copied while the host array still exists; it is freed before the callback, so nothing is
    // left to release after it.
    if (fr->n) vm_copy_to_guest(block, list, (uint64_t)fr->n * 48);
    free(list);
    g_ps3_guest_caller(func_fixed, cb, get, set, 0, 0, 0, 0, 0);
    fr->result = (int32_t)vm_read32(cb);
    fr->user_data = vm_read32(cb + 16);
    fr->name_ea = vm_read32(set + 0);
    fr->option = vm_read32(set + 8);
    return FIXED_CALLED;
}

// The folder funcFixed named: true when it is usable.
bool fixed_name(const fixed_run& fr, char* out, size_t cap) {
    out[0] = '\0';
    // Only options 0 and 1 are accepted, and a missing name counts as unusable.
    if (!fr.name_ea || fr.option > 1) return false;
    return savedata_guest_text(fr.name_ea, out, cap) && savedata_dir_name_ok(out);
}

// Returns the code it was given, so that a failure can be logged and returned in one statement.
uint32_t fixed_fail(const char* text, uint32_t rc) {
    printf("[cellSaveData] %s: %s (rc=0x%08X)\n", "savedata_fixed", text, rc);
    return rc;
}

// savedata_fixed: the fixed flow; new slots only for the fixed saves.
uint32_t savedata_fixed(bool is_save, uint32_t set_list, uint32_t set_buf, uint32_t func_fixed, uint32_t func_stat,
                        uint32_t func_file, uint32_t user_data, bool new_slots) {
    if (!set_list || !set_buf || !func_fixed || !records_ok(set_list, set_buf))
        return fixed_fail("setList/setBuf/funcFixed is NULL", CELL_SAVEDATA_ERROR_PARAM);
    if (!g_ps3_guest_caller) return fixed_fail("no guest caller installed", CELL_SAVEDATA_ERROR_INTERNAL);
    // Checked before run_func_fixed, which allocates that many entries and needs scratch room for
    // them.
    if (vm_read32(set_buf) > k_dirlist_max)
        return fixed_fail("dirListMax over CELL_SAVEDATA_DIRLIST_MAX", CELL_SAVEDATA_ERROR_PARAM);
    fixed_run fr;
    const fixed_status st = run_func_fixed(!is_save, set_list, set_buf, func_fixed, user_data, &fr);
    if (st == FIXED_BAD_RECORD) return CELL_SAVEDATA_ERROR_PARAM;
    if (st == FIXED_NO_MEMORY) return CELL_SAVEDATA_ERROR_INTERNAL;
    // The callback may end the flow itself: 1 and 2 finish successfully without opening a folder.
    if (fr.result == 1 || fr.result == 2) return CELL_OK;
    if (fr.result == 0) {
        if (!func_stat) return fixed_fail("funcStat is NULL", CELL_SAVEDATA_ERROR_PARAM);
        // fixed_name makes these tests as well, but testing here first lets the log tell a missing
        // name from an unusable one.
        if (!fr.name_ea || fr.option > 1)
            return fixed_fail("funcFixed set no dirName, or an out-of-range option", CELL_SAVEDATA_ERROR_PARAM);
        char name[k_name_cap];
        if (!fixed_name(fr, name, sizeof name))
            return fixed_fail("funcFixed set an unusable dirName", CELL_SAVEDATA_ERROR_PARAM);
        // -1 means the setting has not been read yet. It is read once and then kept as 0 or 1, so
        // later changes to it have no effect.
        static int s_new_slot = -1;
        if (s_new_slot < 0) {
            const char* v = ps3_env_text("PS3_SAVEDATA_NEW_SLOT_FIXED");
            s_new_slot = v && v[0] == '1';
        }
        char path[1024], slot[32];
        // All conditions must hold: a save, a flow that allows new slots, the setting on, and a
        // folder that already holds a save. The cheap tests come first, so the disk is not touched
        // when the feature is off.
        if (is_save && new_slots && s_new_slot && build_save_path(path, sizeof path, name) && dir_has_save(path) &&
            savedata_next_slot(name, slot)) {
            printf("[cellSaveData] %s: '%s' exists, saving to new slot '%s'\n", "savedata_fixed", name, slot);
            snprintf(name, sizeof name, "%s", slot);
        }
        printf("[cellSaveData] %s: proceeding with dir='%s' (%u listed)\n", "savedata_fixed", name, fr.n);
        return savedata_execute(name, is_save, set_buf, func_stat, func_file, fr.user_data);
    }
    const char* text = fr.result == -1   ? "funcFixed: ERR_NOSPACE"
                       : fr.result == -2 ? "funcFixed: ERR_FAILURE"
                       : fr.result == -3 ? "funcFixed: ERR_BROKEN"
                       : fr.result == -4 ? "funcFixed: ERR_NODATA -- it found nothing it wanted in our dirList"
                       : fr.result == -5 ? "funcFixed: ERR_INVALID"
                                         : "funcFixed returned an unknown cbresult";
    printf("[cellSaveData] savedata_fixed: cbresult=%d listed=%u/%u prefix='%s' root='%s'\n", fr.result, fr.n,
           fr.found, fr.prefixes, adopt_gamedata_root());
    // Reached for every result other than 0, 1 and 2; the text differs, but the code is the same.
    return fixed_fail(text, CELL_SAVEDATA_ERROR_CBRESULT);
}

// savedata_delete_one: removes the folder, then tells funcDone.
uint32_t savedata_delete_one(const char* name, uint32_t func_done, uint32_t user_data) {
    // Lives until the function returns, so it spans the removal and the funcDone call alike.
    const savedata_transaction_hold hold;
    char path[1024];
    // Stays -1 when no path can be built, which is then reported as no data.
    int removed = -1;
    uint32_t size_kb = 0;
    if (build_save_path(path, sizeof path, name)) {
        // Measured before the removal, because afterwards there is nothing left to measure.
        size_kb = savedata_dir_size_kb(path);
        removed = remove_dir_recursive(path);
    }
    printf("[cellSaveData] delete dir='%s' -> %d%c", name, removed, '\n');
    if (!func_done || !g_ps3_guest_caller) return CELL_SAVEDATA_ERROR_CBRESULT;
    savedata_scratch_reset();
    const uint32_t cb = savedata_scratch_take(32), done = savedata_scratch_take(112);
    if (!cb || !done) return CELL_SAVEDATA_ERROR_CBRESULT;
    marshal_cbresult_init(cb, user_data);
    vm_write32(done + 0, removed == 0 ? CELL_OK : CELL_SAVEDATA_ERROR_NODATA);
    char field[32];
    // The name field is 32 bytes at offset 4, which is why the size follows at 36; longer names
    // are cut to 31 characters.
    snprintf(field, sizeof field, "%s", name);
    vm_copy_to_guest(done + 4, field, strlen(field));
    vm_write32(done + 36, size_kb);
    vm_write32(done + 40, k_free_kb);
    g_ps3_guest_caller(func_done, cb, done, 0, 0, 0, 0, 0, 0);
    // A negative answer from funcDone outranks the outcome of the removal, even a successful one.
    if ((int32_t)vm_read32(cb) < 0) return CELL_SAVEDATA_ERROR_CBRESULT;
    return removed == 0 ? CELL_OK : CELL_SAVEDATA_ERROR_NODATA;
}

// The automatic flows on a named folder; loads treat no data as done.
uint32_t auto_flow(bool is_save, uint32_t dir_ea, uint32_t set_buf, uint32_t func_stat, uint32_t func_file,
                   uint32_t user_data) {
    char name[k_name_cap];
    if (!set_buf || !func_stat || !savedata_guest_text(dir_ea, name, sizeof name)) return CELL_SAVEDATA_ERROR_PARAM;
    const uint32_t rc = savedata_execute(name, is_save, set_buf, func_stat, func_file, user_data);
    // Only loads are softened this way; a save passes the same code on unchanged.
    return !is_save && rc == CELL_SAVEDATA_ERROR_NODATA ? CELL_OK : rc;
}

// The folder name of an automatic call's line: "<null>" when absent.
const char* line_name(uint32_t dir_ea, char* buf, size_t cap) {
    // On success the result points into buf, so buf must outlive the use of the returned text.
    return savedata_guest_text(dir_ea, buf, cap) ? buf : shown(nullptr);
}

uint32_t auto_save(uint32_t version, uint32_t dir_ea, uint32_t set_buf, uint32_t func_stat, uint32_t func_file,
                   uint32_t user_data) {
    char buf[k_name_cap];
    // This buffer serves the log line alone; auto_flow reads the name from guest memory again for
    // the actual work.
    printf("[cellSaveData] AutoSave(version=%u, dir='%s')\n", version, line_name(dir_ea, buf, sizeof buf));
    return auto_flow(true, dir_ea, set_buf, func_stat, func_file, user_data);
}

uint32_t auto_load(const char* fn, uint32_t version, uint32_t dir_ea, uint32_t set_buf, uint32_t func_stat,
                   uint32_t func_file, uint32_t user_data) {
    char buf[k_name_cap];
    printf("[cellSaveData] %s(version=%u, dir='%s')\n", fn, version, line_name(dir_ea, buf, sizeof buf));
    return auto_flow(false, dir_ea, set_buf, func_stat, func_file, user_data);
}

uint32_t list_auto(bool is_save, uint32_t version, uint32_t err_dialog, uint32_t set_list, uint32_t set_buf,
                   uint32_t func_fixed, uint32_t func_stat, uint32_t func_file, uint32_t user_data) {
    // The dialog argument is checked for the range 0 to 2 and has no other effect here.
    if (err_dialog > 2) return CELL_SAVEDATA_ERROR_PARAM;
    printf("[cellSaveData] %s(version=%u)\n", is_save ? "ListAutoSave" : "ListAutoLoad", version);
    // New slots are off, so a list auto-save writes to the folder the callback named even when it
    // already holds a save.
    return savedata_fixed(is_save, set_list, set_buf, func_fixed, func_stat, func_file, user_data, false);
}

uint32_t user_auto(bool is_save, uint32_t version, uint32_t user, uint32_t dir_ea, uint32_t set_buf,
                   uint32_t func_stat, uint32_t func_file, uint32_t user_data) {
    // The user number is only logged; it plays no part in choosing the folder.
    printf("[cellSaveData] %s(user=%u, userdata=0x%08X)\n", is_save ? "UserAutoSave" : "UserAutoLoad", user,
           user_data);
    if (is_save) return auto_save(version, dir_ea, set_buf, func_stat, func_file, user_data);
    return auto_load("AutoLoad2", version, dir_ea, set_buf, func_stat, func_file, user_data);
}

// savedata_arg9: the ninth argument of a context row, from the caller's
// parameter save area.
uint32_t savedata_arg9(const ppu_context* ctx) {
    // In the 64-bit PowerPC ABI the parameter save area starts 48 bytes above the stack pointer
    // with 8 bytes per argument, so the ninth lies at 48 + 8 x 8 = 112. The setting is read once
    // and kept.
    static const uint64_t s_off = ps3_env_u64("PS3_SAVEDATA_ARG9_OFF", 112);
    const uint32_t sp = (uint32_t)ctx->gpr[1];
    static ps3_cap s_window;
    if (ps3_cap_first(&s_window, 1)) {
        printf("[cellSaveData] caller SP=0x%08X param-save-area window:\n", sp);
        // Shows twelve slots, from the first argument's at 48 to the twelfth's at 136, so a wrong
        // offset can be spotted in the log.
        for (uint32_t off = 48; off <= 136; off += 8)
            printf("    SP+%3u = 0x%016llX%s\n", off, (unsigned long long)vm_read64((uint64_t)sp + off),
                   off == s_off ? "   <- taking as arg9 (userdata)" : "");
    }
    return (uint32_t)vm_read64((uint64_t)sp + s_off);
}

// Register 3 carries the return value. Context handlers return nothing themselves, so their answer
// has to be written there.
void ctx_result(ppu_context* ctx, uint32_t rc) { ctx->gpr[3] = (uint64_t)cell_ctx_code(rc); }

void ctx_user_auto_load(ppu_context* ctx) {
    const uint64_t* g = ctx->gpr;
    // Arguments start at register 3. Register 6 is passed over, matching the unnamed fourth
    // parameter of the plain call, and register 3 is overwritten only after all arguments have
    // been read.
    ctx_result(ctx, user_auto(false, (uint32_t)g[3], (uint32_t)g[4], (uint32_t)g[5], (uint32_t)g[7], (uint32_t)g[8],
                              (uint32_t)g[9], savedata_arg9(ctx)));
}

void ctx_user_auto_save(ppu_context* ctx) {
    const uint64_t* g = ctx->gpr;
    ctx_result(ctx, user_auto(true, (uint32_t)g[3], (uint32_t)g[4], (uint32_t)g[5], (uint32_t)g[7], (uint32_t)g[8],
                              (uint32_t)g[9], savedata_arg9(ctx)));
}

void ctx_list_auto_save(ppu_context* ctx) {
    const uint64_t* g = ctx->gpr;
    // No register is skipped here: the eight arguments in registers 3 to 10 begin with the version
    // and the dialog, and the ones used end at register 9.
    ctx_result(ctx, list_auto(true, (uint32_t)g[3], (uint32_t)g[4], (uint32_t)g[5], (uint32_t)g[6], (uint32_t)g[7],
                              (uint32_t)g[8], (uint32_t)g[9], savedata_arg9(ctx)));
}

}  // namespace

// Passing null removes the chooser, and selections then go straight from the setting to the game's
// own hints.
void ps3_savedata_set_chooser(ps3_savedata_chooser_fn fn) { s_chooser = fn; }

// ---- Entry points ----------------------------------------------------------

uint64_t cellSaveDataListSave2(uint64_t version, uint64_t set_list, uint64_t set_buf, uint64_t func_list,
                               uint64_t func_stat, uint64_t func_file, uint64_t, uint64_t user_data) {
    printf("[cellSaveData] ListSave2(version=%u)\n", (uint32_t)version);
    return cell_plain_code(list_flow(true, (uint32_t)set_list, (uint32_t)set_buf, (uint32_t)func_list,
                                     (uint32_t)func_stat, (uint32_t)func_file, (uint32_t)user_data));
}

uint64_t cellSaveDataListLoad2(uint64_t version, uint64_t set_list, uint64_t set_buf, uint64_t func_list,
                               uint64_t func_stat, uint64_t func_file, uint64_t, uint64_t user_data) {
    printf("[cellSaveData] ListLoad2(version=%u)\n", (uint32_t)version);
    return cell_plain_code(list_flow(false, (uint32_t)set_list, (uint32_t)set_buf, (uint32_t)func_list,
                                     (uint32_t)func_stat, (uint32_t)func_file, (uint32_t)user_data));
}

uint64_t cellSaveDataListSave(uint64_t version, uint64_t set_list, uint64_t set_buf, uint64_t func_list,
                              uint64_t func_stat, uint64_t func_file, uint64_t, uint64_t) {
    // This form has no user data in its handler, so the callbacks receive 0.
    return cellSaveDataListSave2(version, set_list, set_buf, func_list, func_stat, func_file, 0, 0);
}

uint64_t cellSaveDataListLoad(uint64_t version, uint64_t set_list, uint64_t set_buf, uint64_t func_list,
                              uint64_t func_stat, uint64_t func_file, uint64_t, uint64_t) {
    return cellSaveDataListLoad2(version, set_list, set_buf, func_list, func_stat, func_file, 0, 0);
}

uint64_t cellSaveDataFixedSave2(uint64_t version, uint64_t set_list, uint64_t set_buf, uint64_t func_fixed,
                                uint64_t func_stat, uint64_t func_file, uint64_t, uint64_t user_data) {
    printf("[cellSaveData] FixedSave2(version=%u)\n", (uint32_t)version);
    // The one call that allows a new slot; the setting still has to switch it on.
    return cell_plain_code(savedata_fixed(true, (uint32_t)set_list, (uint32_t)set_buf, (uint32_t)func_fixed,
                                          (uint32_t)func_stat, (uint32_t)func_file, (uint32_t)user_data, true));
}

uint64_t cellSaveDataFixedLoad2(uint64_t version, uint64_t set_list, uint64_t set_buf, uint64_t func_fixed,
                                uint64_t func_stat, uint64_t func_file, uint64_t, uint64_t user_data) {
    printf("[cellSaveData] FixedLoad2(version=%u)\n", (uint32_t)version);
    return cell_plain_code(savedata_fixed(false, (uint32_t)set_list, (uint32_t)set_buf, (uint32_t)func_fixed,
                                          (uint32_t)func_stat, (uint32_t)func_file, (uint32_t)user_data, false));
}

uint64_t cellSaveDataFixedSave(uint64_t version, uint64_t set_list, uint64_t set_buf, uint64_t func_fixed,
                               uint64_t func_stat, uint64_t func_file, uint64_t, uint64_t) {
    return cellSaveDataFixedSave2(version, set_list, set_buf, func_fixed, func_stat, func_file, 0, 0);
}

uint64_t cellSaveDataFixedLoad(uint64_t version, uint64_t set_list, uint64_t set_buf, uint64_t func_fixed,
                               uint64_t func_stat, uint64_t func_file, uint64_t, uint64_t) {
    return cellSaveDataFixedLoad2(version, set_list, set_buf, func_fixed, func_stat, func_file, 0, 0);
}

uint64_t cellSaveDataAutoSave(uint64_t version, uint64_t dir, uint64_t, uint64_t set_buf, uint64_t func_stat,
                              uint64_t func_file, uint64_t, uint64_t user_data) {
    return cell_plain_code(auto_save((uint32_t)version, (uint32_t)dir, (uint32_t)set_buf, (uint32_t)func_stat,
                                     (uint32_t)func_file, (uint32_t)user_data));
}

uint64_t cellSaveDataAutoSave2(uint64_t version, uint64_t dir, uint64_t err_dialog, uint64_t set_buf,
                               uint64_t func_stat, uint64_t func_file, uint64_t container, uint64_t user_data) {
    char buf[k_name_cap];
    printf("[cellSaveData] AutoSave2(version=%u, dir='%s')\n", (uint32_t)version,
           line_name((uint32_t)dir, buf, sizeof buf));
    // Forwards to the first form, so one call leaves two log lines, AutoSave2 and then AutoSave.
    return cellSaveDataAutoSave(version, dir, err_dialog, set_buf, func_stat, func_file, container, user_data);
}

uint64_t cellSaveDataAutoLoad2(uint64_t version, uint64_t dir, uint64_t, uint64_t set_buf, uint64_t func_stat,
                               uint64_t func_file, uint64_t, uint64_t user_data) {
    return cell_plain_code(auto_load("AutoLoad2", (uint32_t)version, (uint32_t)dir, (uint32_t)set_buf,
                                     (uint32_t)func_stat, (uint32_t)func_file, (uint32_t)user_data));
}

uint64_t cellSaveDataAutoLoad(uint64_t version, uint64_t dir, uint64_t, uint64_t set_buf, uint64_t func_stat,
                              uint64_t func_file, uint64_t, uint64_t user_data) {
    return cell_plain_code(auto_load("AutoLoad", (uint32_t)version, (uint32_t)dir, (uint32_t)set_buf,
                                     (uint32_t)func_stat, (uint32_t)func_file, (uint32_t)user_data));
}

uint64_t cellSaveDataListDelete(uint64_t set_list, uint64_t set_buf, uint64_t func_list, uint64_t func_done,
                                uint64_t, uint64_t user_data, uint64_t, uint64_t) {
    printf("[cellSaveData] ListDelete()\n");
    // The guest caller and funcDone are required before anything is listed, so no folder is
    // removed without a way to report it.
    if (!(uint32_t)set_list || !(uint32_t)set_buf || !(uint32_t)func_list || !(uint32_t)func_done ||
        !g_ps3_guest_caller)
        return cell_plain_code(CELL_SAVEDATA_ERROR_PARAM);
    list_run lr;
    // With is_save false, a new name from the game gets no precedence over the setting or the
    // chooser.
    uint32_t rc = list_and_select(false, false, (uint32_t)set_list, (uint32_t)set_buf, (uint32_t)func_list,
                                  (uint32_t)user_data, &lr);
    list_free(&lr);
    if (rc) return cell_plain_code(rc);
    if (s_select_cancelled) return k_cancelled;
    if (lr.sel.result < 0) return cell_plain_code(CELL_SAVEDATA_ERROR_CBRESULT);
    if (!lr.sel.name[0]) return cell_plain_code(CELL_SAVEDATA_ERROR_NODATA);
    // The name may come from the callback, the setting or the chooser, so it is checked here,
    // before it can become the path that is deleted.
    if (!savedata_dir_name_ok(lr.sel.name)) return cell_plain_code(CELL_SAVEDATA_ERROR_PARAM);
    return cell_plain_code(savedata_delete_one(lr.sel.name, (uint32_t)func_done, lr.sel.user_data));
}

uint64_t cellSaveDataFixedDelete(uint64_t set_list, uint64_t set_buf, uint64_t func_fixed, uint64_t func_done,
                                 uint64_t, uint64_t user_data, uint64_t, uint64_t) {
    printf("[cellSaveData] FixedDelete()\n");
    if (!(uint32_t)set_list || !(uint32_t)set_buf || !(uint32_t)func_fixed || !(uint32_t)func_done ||
        !g_ps3_guest_caller || !records_ok((uint32_t)set_list, (uint32_t)set_buf))
        return cell_plain_code(CELL_SAVEDATA_ERROR_PARAM);
    // An oversized maximum gives the callback error here, whereas savedata_fixed answers it with
    // the parameter error.
    if (vm_read32((uint32_t)set_buf) > k_dirlist_max) return cell_plain_code(CELL_SAVEDATA_ERROR_CBRESULT);
    fixed_run fr;
    const fixed_status st =
        run_func_fixed(false, (uint32_t)set_list, (uint32_t)set_buf, (uint32_t)func_fixed, (uint32_t)user_data, &fr);
    if (st == FIXED_BAD_RECORD) return cell_plain_code(CELL_SAVEDATA_ERROR_PARAM);
    if (st == FIXED_NO_MEMORY) return cell_plain_code(CELL_SAVEDATA_ERROR_CBRESULT);
    if (fr.result < 0) return cell_plain_code(CELL_SAVEDATA_ERROR_CBRESULT);
    // Every positive result means nothing to delete, unlike in savedata_fixed, where 1 and 2 count
    // as success.
    if (fr.result > 0) return cell_plain_code(CELL_SAVEDATA_ERROR_NODATA);
    char name[k_name_cap];
    if (!fixed_name(fr, name, sizeof name)) return cell_plain_code(CELL_SAVEDATA_ERROR_CBRESULT);
    return cell_plain_code(savedata_delete_one(name, (uint32_t)func_done, fr.user_data));
}

uint64_t cellSaveDataDelete(uint64_t, uint64_t dir, uint64_t container, uint64_t, uint64_t, uint64_t, uint64_t,
                            uint64_t) {
    char buf[k_name_cap];
    printf("[cellSaveData] Delete(dir='%s', container=%u)\n", line_name((uint32_t)dir, buf, sizeof buf),
           (uint32_t)container);
    return CELL_OK;
}

uint64_t cellSaveDataDelete2(uint64_t container, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                             uint64_t) {
    printf("[cellSaveData] Delete2(container=%u)\n", (uint32_t)container);
    return CELL_OK;
}

// The plain rows of the four calls that have context rows: the context rows
// are searched first, so these serve only a table without them; the ninth
// argument is then not at hand and counts as 0.
uint64_t cellSaveDataListAutoSave(uint64_t version, uint64_t err_dialog, uint64_t set_list, uint64_t set_buf,
                                  uint64_t func_fixed, uint64_t func_stat, uint64_t func_file, uint64_t) {
    return cell_plain_code(list_auto(true, (uint32_t)version, (uint32_t)err_dialog, (uint32_t)set_list,
                                     (uint32_t)set_buf, (uint32_t)func_fixed, (uint32_t)func_stat,
                                     (uint32_t)func_file, 0));
}

uint64_t cellSaveDataListAutoLoad(uint64_t version, uint64_t err_dialog, uint64_t set_list, uint64_t set_buf,
                                  uint64_t func_fixed, uint64_t func_stat, uint64_t func_file, uint64_t) {
    return cell_plain_code(list_auto(false, (uint32_t)version, (uint32_t)err_dialog, (uint32_t)set_list,
                                     (uint32_t)set_buf, (uint32_t)func_fixed, (uint32_t)func_stat,
                                     (uint32_t)func_file, 0));
}

uint64_t cellSaveDataUserAutoSave(uint64_t version, uint64_t user, uint64_t dir, uint64_t, uint64_t set_buf,
                                  uint64_t func_stat, uint64_t func_file, uint64_t) {
    return cell_plain_code(user_auto(true, (uint32_t)version, (uint32_t)user, (uint32_t)dir, (uint32_t)set_buf,
                                     (uint32_t)func_stat, (uint32_t)func_file, 0));
}

uint64_t cellSaveDataUserAutoLoad(uint64_t version, uint64_t user, uint64_t dir, uint64_t, uint64_t set_buf,
                                  uint64_t func_stat, uint64_t func_file, uint64_t) {
    return cell_plain_code(user_auto(false, (uint32_t)version, (uint32_t)user, (uint32_t)dir, (uint32_t)set_buf,
                                     (uint32_t)func_stat, (uint32_t)func_file, 0));
}

PS3_HLE_DEFAULT_AS(hle_cellSaveData_register_ctx_handlers, cellSaveData_register_ctx_handlers)

void ps3_savedata_list_auto_load(ppu_context* ctx) {
    // Defined outside the unnamed namespace, so other files can use this handler; the registration
    // below covers the other three.
    const uint64_t* g = ctx->gpr;
    ctx_result(ctx, list_auto(false, (uint32_t)g[3], (uint32_t)g[4], (uint32_t)g[5], (uint32_t)g[6], (uint32_t)g[7],
                              (uint32_t)g[8], (uint32_t)g[9], savedata_arg9(ctx)));
}

// These calls have a ninth argument, one more than the plain handler signature carries, so they
// are registered with handlers that see the whole register context.
void cellSaveData_register_ctx_handlers(void) {
    ps3_hle_register_ctx(0xCDC6AEFDu, "cellSaveDataUserAutoLoad", ctx_user_auto_load);
    ps3_hle_register_ctx(0x52AAC4FAu, "cellSaveDataUserAutoSave", ctx_user_auto_save);
    ps3_hle_register_ctx(0x4DD03A4Eu, "cellSaveDataListAutoSave", ctx_list_auto_save);
}
