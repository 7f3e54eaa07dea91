// The guest runner: arguments, guest memory, the executable, the title check,
// the registrations in their fixed order, the frame clock and the entry. The
// steps that belong to the layers above the core come through the installed
// runner_services.
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/host_file.h"
#include "platform/host_hash.h"
#include "runtime/core/compat/win32.h"
#include "runtime/core/frame_clock.h"
#include "runtime/core/hle_registry.h"
#include "runtime/core/ppu_functions.h"
#include "runtime/core/ppu_loader.h"
#include "runtime/core/ppu_run.h"
#include "runtime/core/stubs.h"
#include "runtime/core/switches.h"
#include "runtime/core/vm.h"

// Boots the guest and stays with it until it ends. telvoro_ios_run_guest checks the command line,
// reserves memory, loads the executable and refuses one with the wrong title id or, unless forced,
// the wrong code; then it patches, finds the VFS root and parameters, runs the registration steps
// and starts the frame clock thread. The guest's entry runs on the calling thread, and when it
// returns the clock is stopped and joined. Work of the higher layers goes through the installed
// runner_services record, so runner_install must come first. Failures are reported through fail,
// which uses the same record.
const char* ppu_vfs_root = ".";
// Static because ppu_vfs_root keeps pointing into it after the boot function has gone on.
static char s_vfs_root[1024];
void (*g_runner_trace)(const char* step) = nullptr;

namespace {

int idle_patches(void*) { return 0; }
void idle_text(void*, const char*) {}
const char* idle_title(void*) { return ""; }
// Zero means that the guest gave no exit code; *code is then left alone and the runner decides
// from ppu_run's result.
int idle_exit(void*, int* code) {
    (void)code;
    return 0;
}
void idle_shutdown(void*) {}
// Not silent like its neighbours, so a failed boot still says why when no record is installed.
void idle_failure(void*, const char* text) { fputs(text, stderr); }

const runner_services k_idle = {nullptr,   idle_patches, idle_text, idle_text,     idle_title,   idle_text,
                                nullptr,   0,            idle_exit, idle_shutdown, idle_failure, nullptr,
                                nullptr};
const runner_services* s_services = &k_idle;

}  // namespace

// telvoro_ios_run_guest keeps the pointer it reads after the title check, while fail and
// shutdown_subsystems read it afresh, so the record must not be swapped during a run.
void runner_install(const runner_services* sv) { s_services = sv ? sv : &k_idle; }

const char* runner_game_path(int argc, char** argv, std::string* error) {
    std::string why;
    const char* path = nullptr;
    // Sets path even on an error; that is harmless because a non-empty `why` ends the loop and
    // makes the function return null.
    auto take = [&](const char* p, const char* arg) {
        if (path) why = std::string("a second game path ") + arg;
        else if (!*p) why = std::string("an empty game path ") + arg;
        path = p;
    };
    for (int i = 1; i < argc && why.empty(); i++) {
        const char* a = argv[i];
        bool has_value = i + 1 < argc;
        if (strcmp(a, "--game") == 0 || strcmp(a, "--data") == 0) {
            if (!has_value) {
                why = std::string(a) + " without its path";
            } else {
                i++;
                // The third character tells --game from --data, whose value is skipped. The word
                // after either option is taken as its value even if it starts with a dash.
                if (a[2] == 'g') take(argv[i], argv[i]);
            }
        } else if (strncmp(a, "--game=", 7) == 0) {
            take(a + 7, a);
        } else if (strncmp(a, "--data=", 7) == 0 || strcmp(a, "--console") == 0 || strcmp(a, "--force") == 0) {
            // the shell's own options
        } else if (a[0] == '-') {
            why = std::string("unknown option ") + a;
        } else {
            take(a, a);
        }
    }
    if (why.empty() && !path) why = "no game path";
    if (why.empty()) return path;
    if (error) *error = why;
    return nullptr;
}

bool runner_vfs_root_from_path(const char* exe_path, char* out, uint32_t out_size) {
    if (!out_size) return false;
    if (strlen(exe_path) >= out_size) {
        out[0] = '\0';
        return false;
    }
    // "/x/PS3_GAME/USRDIR/EBOOT.elf" loses its file name, USRDIR and PS3_GAME in turn and leaves
    // "/x". A path with nothing before PS3_GAME but the slash ends up empty and becomes ".".
    snprintf(out, out_size, "%s", exe_path);
    for (char* p = out; *p; p++)
        if (*p == '\\') *p = '/';
    for (int round = 0; round < 3; round++) {
        char* slash = strrchr(out, '/');
        if (slash) *slash = '\0';
    }
    if (!out[0]) snprintf(out, out_size, ".");
    return true;
}

bool elf_has_title_id(const char* path, const char* title_id) {
    size_t id_len = title_id ? strlen(title_id) : 0;
    // An empty id would match at the first byte of any file, so it is refused here.
    if (!id_len) return false;
    uint8_t* buf = nullptr;
    uint64_t size = 0;
    // A file that cannot be read also answers false, so false alone does not prove that the id is
    // absent.
    if (host_file_read(path, VM_RESERVATION_SIZE, &buf, &size) != HOST_FILE_OK) return false;
    bool found = false;
    // The bound is written as a sum because size - id_len would wrap around for a file shorter
    // than the id.
    for (uint64_t i = 0; i + id_len <= size && !found; i++) found = memcmp(buf + i, title_id, id_len) == 0;
    free(buf);
    return found;
}

// The SHA-256 text of guest memory [start, end); empty when it is not all
// guest memory.
static std::string guest_code_sha256(uint32_t start, uint32_t end) {
    // The order is tested before subtracting, since end - start is unsigned and would wrap.
    const uint8_t* code = end > start ? vm_host_range(start, end - start) : nullptr;
    if (!code) return "";
    uint8_t digest[32];
    host_sha256(code, end - start, digest);
    char text[65];
    host_hash_hex(digest, 32, text);
    return text;
}

static bool has_argument(int argc, char** argv, const char* arg) {
    for (int i = 1; i < argc; i++)
        if (strcmp(argv[i], arg) == 0) return true;
    return false;
}

// ---- The boot sequence --------------------------------------------------

void shutdown_subsystems(void) { s_services->shutdown(s_services->user); }

static const char* const k_title_id = "KXPA41862";
// Only chooses the wording of the error; this edition is refused like an unknown one.
static const char* const k_other_title_id = "KXNA52973";

static void trace(const char* step) {
    if (g_runner_trace) g_runner_trace(step);
}

static void line_out(const char* text) {
    printf("%s\n", text);
    fflush(stdout);
}

static DWORD frame_clock_routine(void* arg) { return frame_clock(arg); }

// Formats twice, first to measure and then to write. The first pass uses up `ap`, so the second
// needs the copy. A format error, n < 0, reports an empty text.
__attribute__((format(printf, 1, 2))) static void fail(const char* fmt, ...) {
    va_list ap, again;
    va_start(ap, fmt);
    va_copy(again, ap);
    const int n = vsnprintf(nullptr, 0, fmt, ap);
    va_end(ap);
    std::string text(n > 0 ? (size_t)n + 1 : 1, '\0');
    if (n > 0) vsnprintf(text.data(), text.size(), fmt, again);
    va_end(again);
    s_services->report_failure(s_services->user, text.c_str());
}

int telvoro_ios_run_guest(int argc, char** argv) {
    // 1. Arguments: anything but one game path is a usage error.
    std::string why;
    const char* arg_path = runner_game_path(argc, argv, &why);
    if (!arg_path) {
        const char* self = argc > 0 ? argv[0] : "kestrune";
        fail("%s: %s\nusage: %s <PPU ELF | --game <path>> [--data <path>]\n", self, why.c_str(), self);
        return 2;
    }
    // 2.
    std::string path = arg_path;
    line_out("=== kestrune game runner ===");
    // 3. Guest memory: the bound is in force before anything is loaded.
    ppu_vm_size = (uint32_t)VM_RESERVATION_SIZE;
    if (!vm_reserve()) {
        fail("ERROR: could not allocate the guest address space\n");
        return 1;
    }
    vm_install_fault_report();
    // 4.
    uint32_t entry = ppu_load_elf(path.c_str());
    if (!entry) {
        fail("ERROR: could not load %s\n", path.c_str());
        return 1;
    }
    // 5. Only the supported regional edition runs.
    if (!elf_has_title_id(path.c_str(), k_title_id)) {
        bool other = elf_has_title_id(path.c_str(), k_other_title_id);
        fail("ERROR: the selected EBOOT.elf is %s but this build is %s.\nBuild kestrune for that edition: "
             "configure with -DKESTRUNE_PPU_ELF=<its EBOOT.elf> and its lists, as the README shows.\n",
             other ? "KXNA52973 (NTSC-U)" : "an unknown title", k_title_id);
        return 1;
    }
    // The translation runs this code only: another executable's would run
    // the translation over data it does not match.
    const runner_services* sv = s_services;
    // No identity, or an empty range, skips the comparison. It has to come before the store
    // patches, which change the loaded image and could alter the hash.
    if (const ppu_code_identity* code = sv->translated_code; code && code->end > code->start) {
        const std::string found = guest_code_sha256(code->start, code->end);
        // An empty `found`, from a range that is not all guest memory, counts as a mismatch too,
        // so it also needs --force.
        if (found != code->sha256) {
            if (!has_argument(argc, argv, "--force")) {
                fail("ERROR: %s is not the executable this build translated: its code 0x%08X..0x%08X has SHA-256 "
                     "%s, the translation's %s.\nRun it anyway with --force, or build kestrune for it "
                     "(-DKESTRUNE_PPU_ELF).\n",
                     path.c_str(), code->start, code->end, found.empty() ? "(not loaded)" : found.c_str(),
                     code->sha256);
                return 1;
            }
            fprintf(stderr, "[boot] --force: %s runs although its code (SHA-256 %s) is not the translation's (%s)\n",
                    path.c_str(), found.c_str(), code->sha256);
        }
    }
    // 6. Store patches.
    int hidden = sv->apply_store_patches(sv->user);
    // 7. VFS root.
    const char* env_root = ps3_env_text("PS3_VFS_ROOT");
    if (env_root && *env_root) {
        ppu_vfs_root = env_root;
    } else {
        // Resolved first, so that a bare name run inside USRDIR (or a path
        // through links) still finds the folder that holds PS3_GAME.
        char* resolved = realpath(path.c_str(), nullptr);
        // realpath returns null when it cannot resolve the path, and the path as typed is used
        // then. Its result is heap memory, copied here before the free.
        std::string exe = resolved ? resolved : path;
        free(resolved);
        if (!runner_vfs_root_from_path(exe.c_str(), s_vfs_root, sizeof s_vfs_root)) {
            fail("ERROR: the game path %s is longer than %u bytes\n", exe.c_str(), (unsigned)sizeof s_vfs_root - 1);
            return 1;
        }
        ppu_vfs_root = s_vfs_root;
    }
    printf("[boot] VFS root: %s\n", ppu_vfs_root);
    // 8. Content mod.
    sv->install_content_mod(sv->user, ppu_vfs_root);
    // 9. PARAM.SFO: the first candidate that is a regular file, else the
    // first form.
    static const char* const sfo_forms[] = {"%s/PS3_GAME/PARAM.SFO", "%s/../PARAM.SFO", "%s/PARAM.SFO"};
    // A root derived from the path has at most 1023 bytes; the longest form adds 19 and the NUL,
    // 1043 in all.
    char sfo[1100];
    char chosen[1100];
    snprintf(chosen, sizeof chosen, sfo_forms[0], ppu_vfs_root);
    for (const char* form : sfo_forms) {
        snprintf(sfo, sizeof sfo, form, ppu_vfs_root);
        host_file_status st = host_file_probe(sfo);
        if (st == HOST_FILE_OK) {
            memcpy(chosen, sfo, sizeof chosen);
            break;
        }
        // A candidate that cannot be opened is passed over quietly, as trying several places makes
        // that normal; other reasons are printed.
        if (st != HOST_FILE_CANNOT_OPEN) fprintf(stderr, "[boot] %s %s, skipped\n", sfo, host_file_reason(st));
    }
    sv->load_param_sfo(sv->user, chosen);
    // 10. The default hidden load folder; an empty value counts as set.
    if (!ps3_env_text("PS3_SAVEDATA_HIDE_LOAD")) {
        char hide[96];
        // Must follow load_param_sfo, which the title id depends on. KXPA41862 gives
        // "KXPA41862-PLAYER-DATA-00". Being set before the registrations, the variable is visible
        // to them.
        snprintf(hide, sizeof hide, "%s-PLAYER-DATA-00", sv->title_id(sv->user));
        setenv("PS3_SAVEDATA_HIDE_LOAD", hide, 1);
    }
    // 11.
    const char* player = ps3_env_text("PS3_PLAYER_NAME");
    // Only an unset variable gets the default; an empty one passes an empty text.
    sv->set_osk_default(sv->user, player ? player : "PLAYER");
    // 12-15. Registrations: the table first, so hooks replace its entries.
    for (uint32_t i = 0; i < sv->step_count; i++) {
        const runner_step& step = sv->steps[i];
        // Tested before the trace call, so a skipped step does not show up in the trace.
        if (step.needs_hidden_patch && !hidden) continue;
        trace(step.name);
        step.run(sv->user, ppu_vfs_root);
    }
    // 16.
    trace("g_ps3_guest_caller");
    // In place before the clock thread and the guest start, so a host-to-guest call from either
    // finds it.
    g_ps3_guest_caller = harness_guest_caller;
    // 17. Frame clock.
    HANDLE clock = CreateThread(nullptr, 0x400000, frame_clock_routine, nullptr, 0, nullptr);
    // Normally the clock thread shuts the subsystems down as it ends. Without that thread the
    // runner has to do it here.
    if (!clock) {
        fail("[frame_clock] thread creation failed\n");
        shutdown_subsystems();
        return 1;
    }
    // 18. The debug threads whose variables are set.
    runner_start_debug_threads(sv->lfq_state, sv->user);
    // 19. The entry runs on this thread.
    printf("\n[boot] dispatching entry OPD 0x%08X (stack top 0x%08X)\n\n", entry, VM_MAIN_STACK_TOP);
    fflush(stdout);
    // Blocks for as long as the guest's main thread runs.
    int rc = ppu_run(entry, VM_MAIN_STACK_TOP);
    // 20.
    printf("\n[boot] ppu_run returned %d (entry function unwound)\n", rc);
    fflush(stdout);
    s_frame_clock_stop.exchange(1);
    // The join lets the clock finish its shutdown sequence before this function returns. The clock
    // looks at the flag once per pass, or about every 16 ms in the background.
    WaitForSingleObject(clock, INFINITE);
    CloseHandle(clock);
    // 21. An entry that could not be started is a failure, not a normal end.
    int exit_code = 0;
    // A code given by the guest wins over ppu_run's result. Without one, only -1 turns into 1;
    // other results count as a normal end.
    if (sv->process_exit_code(sv->user, &exit_code)) return exit_code;
    return rc == -1 ? 1 : 0;
}
